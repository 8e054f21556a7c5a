/*
 * Serves record reads and writes over a wrapped byte handle: it picks the options, refuses those
 * of another encoding and passes the call inwards. Reads called with no options build temporary
 * ones from the retained text options, while a write must bring its own. Row counts take another
 * path, through the text record services, which may be absent. The free functions wrap and unwrap
 * such handles and walk a stack of wrappers to list the codings in it.
 */
#include "kestrum/media/text_handle.h"

#include <memory>
#include <string>
#include <utility>

#include "kestrum/coded/coded.h"
#include "kestrum/error/try.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/media/media.h"

namespace kestrum::media {

using iobase::BatchReaderPtr;
using iobase::HandleKind;
using iobase::IOBaseVariant;
using options::RecordOptions;

namespace {

// Options of another encoding are refused before anything is read or
// written; a refused writer's reader is released unread.
Status check_text_options(const RecordOptions& options) {
  if (options.text() != nullptr) return ok();
  std::string reason = "expected plain-text record options, got ";
  reason.append(options.mime_type().text());
  return Error::invalid_record(Text::from_static("$.encoding"), Text::copy_unchecked(reason));
}

}  // namespace

std::optional<std::vector<iobase::ContentCoding>> decoded_layers(const iobase::IOBase& handle) {
  std::vector<iobase::ContentCoding> layers;
  const iobase::IOBase* at = &handle;
  for (;;) {
    // A text handle returns its inner handle as the union, so the union has to be stepped through
    // as well; otherwise the walk would stop there, before reaching the class it holds.
    if (const auto* variant = dynamic_cast<const IOBaseVariant*>(at)) {
      at = &variant->held();
    } else if (const auto* coded = dynamic_cast<const coded::Coded*>(at)) {
      if (coded->opened()) return std::nullopt;
      layers.push_back(coded->coding());
      at = &coded->inner();
    } else if (const auto* text = dynamic_cast<const TextHandle*>(at)) {
      at = &text->inner();
    } else if (const auto* media = dynamic_cast<const MediaHandle*>(at)) {
      at = &media->inner();
    } else if (const auto* cached = dynamic_cast<const holder::Buffered*>(at)) {
      at = &cached->inner();
    } else {
      // The first handle that is none of these wrappers ends the walk. An empty list then means
      // that no coding was met, which callers must keep apart from the empty optional of an opened
      // coded layer.
      return layers;
    }
  }
}

IOBaseVariant make_text(IOBaseVariant inner, options::TextOptions options) {
  return IOBaseVariant(HandleKind::Text, std::make_unique<TextHandle>(std::move(inner), std::move(options)));
}

IOBaseVariant text_into_inner(IOBaseVariant handle) {
  if (handle.handle_kind() != HandleKind::Text) return handle;
  // The kind alone does not prove the class, so the cast is tested too, and a Text-kind handle of
  // another class falls through unchanged.
  if (auto* text = dynamic_cast<TextHandle*>(&handle.held())) return std::move(*text).release_inner();
  return handle;
}

TextHandle::TextHandle(IOBaseVariant inner, options::TextOptions options)
    : options_(std::move(options)), inner_(std::move(inner)) {}

Result<uint64_t> TextHandle::row_size() const {
  const iobase::TextRecordServices* services = iobase::text_record_services();
  if (services == nullptr) return iobase::defaults::record_operation_unavailable(*this, "row_size");
  return services->row_count(inner_, options_);
}

// Every column a record has, whatever sections and bounds the options carry.
Result<uint64_t> TextHandle::column_size() const {
  KS_ASSIGN_OR_RETURN(RecordOptions counting, iobase::unshaped_record_options(*this));
  KS_ASSIGN_OR_RETURN(iobase::Field root, read_arrow_field(&counting));
  return field_column_count(root);
}

Result<iobase::RecordOptionsPtr> TextHandle::record_options() const {
  return std::make_shared<const RecordOptions>(RecordOptions(options_));
}

Result<iobase::Field> TextHandle::read_arrow_field(const RecordOptions* options) const {
  if (options == nullptr) {
    const RecordOptions own(options_);
    return read_arrow_field(&own);
  }
  KS_TRY(check_text_options(*options));
  // A declared field is the answer as it stands; the byte handle is asked only when the options
  // carry none.
  if (options->common().field) return *options->common().field;
  return inner_.read_arrow_field(options);
}

Result<BatchReaderPtr> TextHandle::read_arrow_reader(const RecordOptions* options) const {
  if (options == nullptr) {
    const RecordOptions own(options_);
    return inner_.read_arrow_reader(&own);
  }
  KS_TRY(check_text_options(*options));
  return inner_.read_arrow_reader(options);
}

// The check comes before the reader is moved on, so a refused write does not reach the byte
// handle; the three writes below keep the same order.
Status TextHandle::overwrite_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) {
  KS_TRY(check_text_options(options));
  return inner_.overwrite_arrow_reader(std::move(reader), options);
}

Status TextHandle::write_arrow_records(BatchReaderPtr reader, const RecordOptions& options) {
  KS_TRY(check_text_options(options));
  return inner_.write_arrow_records(std::move(reader), options);
}

Status TextHandle::append_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) {
  KS_TRY(check_text_options(options));
  return inner_.append_arrow_reader(std::move(reader), options);
}

Status TextHandle::merge_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) {
  KS_TRY(check_text_options(options));
  return inner_.merge_arrow_reader(std::move(reader), options);
}

}  // namespace kestrum::media
