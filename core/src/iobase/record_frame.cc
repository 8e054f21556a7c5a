#include "kestrum/iobase/record_frame.h"

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/mapped.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/coding/stream.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/handle_sink.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/location.h"
#include "kestrum/ipc/frame.h"
#include "kestrum/ipc/peeked.h"
#include "kestrum/ipc/scan.h"
#include "kestrum/ipc/stream.h"
#include "kestrum/ipc/writer.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/shaping.h"
#include "kestrum/string/fold.h"
#include "kestrum/uri/escape.h"

namespace kestrum::iobase {

using options::CommonRecordSettings;
using options::RecordEncoding;
using options::RecordOptions;

namespace {

// What a reader owns to read from: the reopened handle, or the snapshot of
// the stored bytes, with the stored byte source over it (which may refer to
// either, so both stay in place as long as the source).
class OwnedStoredSource final : public coding::ByteSource {
 public:
  std::unique_ptr<IOBaseVariant> handle;
  // The stored bytes in one piece when `stored` reads them in place (the
  // snapshot, a local file's map).
  std::shared_ptr<arrow::Buffer> whole;
  std::unique_ptr<coding::ByteSource> stored;
  bool started = false;

  Result<uint64_t> read(std::span<char> into) override {
    started = true;
    return stored->read(into);
  }
};

// The names the handle's parent may hand out the same resource again under:
// the last segment of the handle's location as the URL holds it (the local
// handles join URL path text), then decoded (the handles that join stored
// names). None for a location without one; a location with a fragment names
// a member inside the archive its path names: the path's last segment is the
// archive, not the member.
std::vector<std::string> reopen_names(const IOBase& handle) {
  std::vector<std::string> names;
  std::optional<uri::Url> url = handle.url();
  if (!url || url->uri().fragment()) return names;
  std::optional<std::string_view> segment = uri::uri_file_name(url->uri());
  if (!segment || segment->empty()) return names;
  names.emplace_back(*segment);
  if (segment->find('%') == std::string_view::npos) return names;
  Result<Text> decoded = uri::percent_decode(Text::copy_unchecked(*segment), "uri path");
  if (!decoded) return names;
  std::string name(decoded->view());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return names;
  names.push_back(std::move(name));
  return names;
}

// The coding the location's file name implies, when the handle reports
// none: such bytes are read as they are stored, never reopened (a second
// handle would infer the coding from the same name and decode them).
bool name_implies_coding(const IOBase& handle) {
  std::optional<uri::Url> url = handle.url();
  return url && coding_of_location(url->uri().path()) != ContentCoding::Identity;
}

// A second handle on the handle's resource, carrying its media type: the
// parent's child of the first name whose location is the handle's own.
// Nothing when the handle has no parent or no name leads back to it; the
// caller then reads a snapshot, so a name the parent refuses never stands in
// for the resource's own read.
Result<std::unique_ptr<IOBaseVariant>> reopen(const IOBase& handle) {
  // A handle whose writes wait to be published reads them; a second handle
  // would read the resource as it stands.
  if (handle.holds_unpublished()) return nullptr;
  std::vector<std::string> names = reopen_names(handle);
  if (names.empty()) return nullptr;
  KS_ASSIGN_OR_RETURN(std::optional<IOBaseVariant> parent, handle.parent());
  if (!parent) return nullptr;
  const std::string own = handle.url()->to_string();
  for (const std::string& name : names) {
    Result<IOBaseVariant> child = parent->joinpath(name);
    if (!child) continue;
    std::optional<uri::Url> at = child->url();
    if (!at || at->to_string() != own) continue;
    child->set_media_type(handle.media_type());
    return std::make_unique<IOBaseVariant>(std::move(*child));
  }
  return nullptr;
}

std::atomic<DecodedLayers> g_decoded_layers{nullptr};
std::atomic<MappedBytes> g_mapped_bytes{nullptr};

bool plain_kind(HandleKind kind) {
  return kind != HandleKind::Coded && kind != HandleKind::Text && kind != HandleKind::Media &&
         kind != HandleKind::Buffered;
}

// The handle's byte view from a second handle on its stored bytes, each of
// the handle's coded layers undone over them as the stream goes (outermost
// first); nothing when the handle has no coded layer, one of them holds
// content of its own, or no plain second handle leads back to the resource.
Result<bool> reopen_decoded(const IOBase& handle, OwnedStoredSource& owned) {
  const DecodedLayers layers_of = g_decoded_layers.load(std::memory_order_acquire);
  if (layers_of == nullptr) return false;
  std::optional<std::vector<ContentCoding>> layers = layers_of(handle);
  if (!layers || layers->empty()) return false;
  KS_ASSIGN_OR_RETURN(std::unique_ptr<IOBaseVariant> stored, reopen(handle));
  if (!stored || !plain_kind(stored->handle_kind())) return false;
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stream, stored->pstream_bytes(0, kStreamBatchSize));
  std::unique_ptr<coding::ByteSource> source = batch_stream_source(std::move(stream));
  for (ContentCoding layer : *layers) {
    if (layer == ContentCoding::Identity) continue;
    source = coding::make_decoder(to_content_encoding(layer), std::move(source));
  }
  owned.handle = std::move(stored);
  owned.stored = std::move(source);
  return true;
}

// The stored bytes of the handle's resource from a source the reader owns,
// in the codings the handle's media type still lists (its coded layers
// already undone).
// With `map_local`, an uncoded local file is read through its map, in place.
Result<std::unique_ptr<OwnedStoredSource>> owned_stored_source(const IOBase& handle, ContentCoding coding,
                                                               bool map_local = false) {
  auto owned = std::make_unique<OwnedStoredSource>();
  KS_ASSIGN_OR_RETURN(bool decoded, reopen_decoded(handle, *owned));
  if (decoded) return owned;
  if (coding != ContentCoding::Identity || !name_implies_coding(handle)) {
    KS_ASSIGN_OR_RETURN(owned->handle, reopen(handle));
  }
  if (owned->handle) {
    const HandleKind kind = owned->handle->handle_kind();
    const MappedBytes map = g_mapped_bytes.load(std::memory_order_acquire);
    if (map_local && map != nullptr && coding == ContentCoding::Identity && !name_implies_coding(handle) &&
        (kind == HandleKind::LocalFile || kind == HandleKind::LocalPath) &&
        owned->handle->codec().value_or(ContentCoding::Identity) == ContentCoding::Identity) {
      KS_ASSIGN_OR_RETURN(owned->whole, map(owned->handle->held()));
      if (owned->whole != nullptr) {
        owned->stored = std::make_unique<coding::ViewSource>(
            std::string_view(reinterpret_cast<const char*>(owned->whole->data()), static_cast<std::size_t>(owned->whole->size())));
        return owned;
      }
    }
    KS_ASSIGN_OR_RETURN(ByteStreamPtr stream, owned->handle->pstream_bytes(0, kStreamBatchSize));
    owned->stored = batch_stream_source(std::move(stream));
  } else {
    KS_ASSIGN_OR_RETURN(ByteStreamPtr stream, handle.pstream_bytes(0, kStreamBatchSize));
    std::unique_ptr<coding::ByteSource> source = batch_stream_source(std::move(stream));
    std::string snapshot;
    KS_TRY(coding::read_to_end(*source, snapshot, kStreamBatchSize));
    owned->whole = arrow::Buffer::FromString(std::move(snapshot));
    owned->stored = std::make_unique<coding::ViewSource>(
        std::string_view(reinterpret_cast<const char*>(owned->whole->data()), static_cast<std::size_t>(owned->whole->size())));
  }
  return owned;
}

// A local file read in place: each read is one positional read of the
// file (small ones out of its shared map), straight into the reader's
// buffer, so a message body is copied once.
class LocalFileSource final : public ipc::ByteSource {
 public:
  explicit LocalFileSource(std::unique_ptr<IOBaseVariant> file) : file_(std::move(file)) {}
  uint64_t read_cap() const noexcept override { return uint64_t{1} << 30; }
  Result<uint64_t> read(std::span<uint8_t> into) override {
    KS_ASSIGN_OR_RETURN(uint64_t got,
                        file_->pread(position_, std::span<char>(reinterpret_cast<char*>(into.data()), into.size())));
    KS_TRY(ipc::check_read_count(got, into.size()));
    position_ += got;
    return got;
  }
  Result<uint64_t> skip(uint64_t n) override {
    const uint64_t size = file_->size();
    const uint64_t passed = position_ < size ? std::min(n, size - position_) : 0;
    position_ += passed;
    return passed;
  }

 private:
  std::unique_ptr<IOBaseVariant> file_;
  uint64_t position_ = 0;
};

// The handle's resource as a local file read in place, when it is an
// uncoded local file (a null source when the file is empty); nothing for
// any other resource. `whole` says the messages past the schema will be
// read too: the file is then mapped when it can be (and the system told to
// bring it in), which a read of the schema alone does not need.
Result<std::optional<std::unique_ptr<ipc::ByteSource>>> local_ipc_source(const IOBase& handle, ContentCoding coding,
                                                                          bool whole = true) {
  using None = std::optional<std::unique_ptr<ipc::ByteSource>>;
  if (coding != ContentCoding::Identity || name_implies_coding(handle)) return None();
  KS_ASSIGN_OR_RETURN(std::unique_ptr<IOBaseVariant> file, reopen(handle));
  if (!file || (file->handle_kind() != HandleKind::LocalFile && file->handle_kind() != HandleKind::LocalPath)) {
    return None();
  }
  if (file->codec().value_or(ContentCoding::Identity) != ContentCoding::Identity) return None();
  char probe = 0;
  KS_ASSIGN_OR_RETURN(uint64_t got, file->pread(0, std::span<char>(&probe, 1)));
  if (got == 0) return None(std::unique_ptr<ipc::ByteSource>());
  // Mapped when it can be: message bodies are then the file's own bytes.
  if (const MappedBytes map = g_mapped_bytes.load(std::memory_order_acquire); whole && map != nullptr) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bytes, map(file->held()));
    if (bytes != nullptr) return None(std::make_unique<ipc::BufferSource>(std::move(bytes), uint64_t{1} << 30));
  }
  return None(std::make_unique<LocalFileSource>(std::move(file)));
}

// The decoded bytes of the handle's resource from a source the reader owns,
// or nothing when not a byte decodes.
Result<std::unique_ptr<ipc::ByteSource>> owned_ipc_source(const IOBase& handle, bool whole = true) {
  const ContentCoding coding = handle.codec().value_or(ContentCoding::Identity);
  KS_ASSIGN_OR_RETURN(auto local, local_ipc_source(handle, coding, whole));
  if (local) return std::move(*local);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedStoredSource> stored, owned_stored_source(handle, coding));
  ArrowResult<std::unique_ptr<ipc::ByteSource>> peeked =
      ipc::open_peeked_reader(std::move(stored), to_content_encoding(coding));
  if (!peeked) return arrow_bridge::error_from_record_error(std::move(peeked.error()));
  return std::move(*peeked);
}

BatchReaderPtr projected_reader(BatchReaderPtr reader, std::vector<int> positions) {
  const std::shared_ptr<arrow::Schema>& stored = reader->schema();
  arrow::FieldVector fields;
  fields.reserve(positions.size());
  for (int i : positions) fields.push_back(stored->field(i));
  auto schema = arrow::schema(std::move(fields), stored->metadata());
  return arrow_bridge::mapped_reader(
      std::move(reader), schema,
      [schema, positions = std::move(positions)](
          const std::shared_ptr<arrow::RecordBatch>& batch) -> ArrowResult<std::shared_ptr<arrow::RecordBatch>> {
        arrow::ArrayVector columns;
        columns.reserve(positions.size());
        for (int i : positions) columns.push_back(batch->column(i));
        return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
      });
}

Result<BatchReaderPtr> empty_reader(const Field* declared) {
  std::shared_ptr<arrow::Schema> schema = arrow::schema(arrow::FieldVector{});
  if (declared != nullptr) {
    ArrowResult<std::shared_ptr<arrow::Schema>> tabular = arrow_bridge::expect_tabular_field(*declared);
    if (!tabular) return arrow_bridge::error_from_record_error(std::move(tabular.error()));
    schema = std::move(*tabular);
  }
  arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> made = arrow::RecordBatchReader::Make({}, schema);
  if (!made.ok()) return Error::arrow(made.status());
  return std::move(made).ValueUnsafe();
}

std::atomic<const ParquetRecordServices*> g_parquet_services{nullptr};

Error error_not_one_parquet_leaf() {
  return Error::invalid_record(Text::from_static("$"),
                               Text::from_static("expected one Parquet leaf for file statistics, got a container"));
}

}  // namespace

std::optional<std::vector<int>> declared_projection(const Field* declared, const arrow::Schema& stored) {
  if (declared == nullptr || declared->nullable() || declared->dtype().tag() != datatype::DataTypeKindTag::Struct) {
    return std::nullopt;
  }
  Result<std::span<const Field>> children = datatype::struct_root_fields(*declared);
  if (!children || children->empty() || children->size() >= static_cast<std::size_t>(stored.num_fields())) {
    return std::nullopt;
  }
  std::vector<int> positions;
  positions.reserve(children->size());
  for (const Field& child : *children) {
    int found = -1;
    for (int i = 0; i < stored.num_fields(); ++i) {
      if (string::equal_ignoring_ascii_case(stored.field(i)->name(), child.name())) {
        found = i;
        break;
      }
    }
    if (found < 0) return std::nullopt;
    positions.push_back(found);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

void install_parquet_record_services(const ParquetRecordServices* services) noexcept {
  g_parquet_services.store(services, std::memory_order_release);
}

const ParquetRecordServices* parquet_record_services() noexcept {
  return g_parquet_services.load(std::memory_order_acquire);
}

namespace {
std::atomic<const TextRecordServices*> g_text_services{nullptr};
}  // namespace

void install_decoded_layers(DecodedLayers layers) noexcept {
  g_decoded_layers.store(layers, std::memory_order_release);
}

void install_mapped_bytes(MappedBytes mapped) noexcept { g_mapped_bytes.store(mapped, std::memory_order_release); }

MappedBytes mapped_bytes() noexcept { return g_mapped_bytes.load(std::memory_order_acquire); }

void install_text_record_services(const TextRecordServices* services) noexcept {
  g_text_services.store(services, std::memory_order_release);
}

const TextRecordServices* text_record_services() noexcept { return g_text_services.load(std::memory_order_acquire); }

namespace {
std::atomic<const DocumentServices*> g_document_services{nullptr};
}  // namespace

void install_document_services(const DocumentServices* services) noexcept {
  g_document_services.store(services, std::memory_order_release);
}

const DocumentServices* document_services() noexcept { return g_document_services.load(std::memory_order_acquire); }

namespace {
std::atomic<const AvroRecordServices*> g_avro_services{nullptr};
}  // namespace

void install_avro_record_services(const AvroRecordServices* services) noexcept {
  g_avro_services.store(services, std::memory_order_release);
}

const AvroRecordServices* avro_record_services() noexcept { return g_avro_services.load(std::memory_order_acquire); }

Status require_parquet_media(const IOBase& handle) {
  const bool container = handle.is_dir() || is_container_kind(handle.kind());
  Result<RecordOptionsPtr> options = handle.record_options();
  // A container whose leaves are not walked for their options yet can only
  // be the container it is.
  if (!options && container && options.error().kind() == ErrorKind::Unsupported) {
    return error_not_one_parquet_leaf();
  }
  if (!options) return std::move(options).error();
  if ((*options)->encoding() != options::RecordEncoding::Parquet) {
    std::string reason = "expected Parquet media, got ";
    reason.append((*options)->mime_type().text());
    return Error::invalid_record(Text::from_static("$.encoding"), Text::copy_unchecked(reason));
  }
  if (container) return error_not_one_parquet_leaf();
  return {};
}

Result<BatchReaderPtr> read_ipc_record_batches(const IOBase& handle, const CommonRecordSettings& settings) {
  const Field* declared = settings.field ? &*settings.field : nullptr;
  KS_ASSIGN_OR_RETURN(std::unique_ptr<ipc::ByteSource> source, owned_ipc_source(handle));
  if (!source) return empty_reader(declared);
  KS_ASSIGN_OR_RETURN(BatchReaderPtr reader,
                      ipc::ipc_record_reader(std::move(source), declared != nullptr, handle_location_text(handle)));
  if (auto positions = declared_projection(declared, *reader->schema())) {
    return projected_reader(std::move(reader), std::move(*positions));
  }
  return reader;
}

Result<uint64_t> ipc_row_count(const IOBase& handle) {
  const ContentCoding coding = handle.codec().value_or(ContentCoding::Identity);
  // An uncoded local file is counted in place: each body is passed over by
  // its declared length, never read.
  KS_ASSIGN_OR_RETURN(auto local, local_ipc_source(handle, coding));
  if (local) {
    if (*local == nullptr) return uint64_t{0};
    return ipc::ipc_stream_row_count(std::move(*local), handle_location_text(handle));
  }
  KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedStoredSource> stored, owned_stored_source(handle, coding));
  return ipc::stored_stream_row_count(std::move(stored), to_content_encoding(coding), handle_location_text(handle));
}

Result<Field> stored_root_field_of(const IOBase& handle, const RecordOptions& options) {
  const CommonRecordSettings& common = options.common();
  if (common.field) return *common.field;
  const std::string_view name = options::record_options_name(options);
  switch (options.encoding()) {
    case RecordEncoding::IpcStream: {
      // Only the messages up to the schema are read.
      KS_ASSIGN_OR_RETURN(std::unique_ptr<ipc::ByteSource> source, owned_ipc_source(handle, false));
      if (!source) {
        return Error::arrow(ipc_status("an IPC stream has no schema message"));
      }
      ArrowResult<Field> root = ipc::ipc_source_root_field(std::move(source), nullptr, name);
      if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
      return std::move(*root);
    }
    case RecordEncoding::Parquet: {
      const ParquetRecordServices* services = parquet_record_services();
      if (services == nullptr) return defaults::record_operation_unavailable(handle, "read_stored_schema");
      return services->stored_root_field(handle, name);
    }
    case RecordEncoding::Avro: {
      const AvroRecordServices* services = avro_record_services();
      if (services == nullptr) return defaults::record_operation_unavailable(handle, "read_stored_schema");
      return services->stored_root_field(handle, name);
    }
    case RecordEncoding::Text: break;
  }
  return defaults::record_operation_unavailable(handle, "read_stored_schema");
}

Result<bool> stores_nothing(const IOBase& handle) {
  char probe = 0;
  KS_ASSIGN_OR_RETURN(uint64_t got, handle.pread(0, std::span<char>(&probe, 1)));
  return got == 0;
}

Result<RecordOptions> unshaped_record_options(const IOBase& handle) {
  KS_ASSIGN_OR_RETURN(RecordOptionsPtr own, handle.record_options());
  RecordOptions unshaped = *own;
  options::CommonRecordSettings& common = unshaped.common();
  common.filter = options::Filter();
  common.select = options::Selector();
  common.max_row_size.reset();
  common.max_byte_size.reset();
  return unshaped;
}

Result<std::optional<Field>> read_stored_root_field(const IOBase& handle, const RecordOptions& options) {
  KS_ASSIGN_OR_RETURN(bool empty, stores_nothing(handle));
  if (empty) return std::optional<Field>();
  if (options.encoding() == RecordEncoding::Text) return std::optional<Field>();
  KS_ASSIGN_OR_RETURN(RecordOptions defaults, options::record_options_for_media_type(options.mime_type()));
  options::set_record_options_name(defaults, Text::copy_unchecked(options::record_options_name(options)));
  KS_ASSIGN_OR_RETURN(Field root, stored_root_field_of(handle, defaults));
  return std::optional<Field>(std::move(root));
}

namespace {

// The text road: the options' refusals first, then the provenance every
// line carries, then a source the reader owns (the resource reopened, else
// its bytes copied) handed to the text layer.
Result<BatchReaderPtr> read_text_record_batches(const IOBase& handle, const options::TextOptions& options) {
  const TextRecordServices* services = text_record_services();
  if (services == nullptr || services->read == nullptr) {
    return defaults::record_operation_unavailable(handle, "read_text_records");
  }
  KS_TRY(services->check(options));
  std::optional<Text> name;
  std::optional<Text> location;
  text_provenance(handle, name, location);
  std::optional<int64_t> mtime;
  if (options.parse_mtime) mtime = handle.modified_ns();
  const ContentCoding coding = handle.codec().value_or(ContentCoding::Identity);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedStoredSource> stored, owned_stored_source(handle, coding, true));
  return services->read(std::move(stored), handle.media_type(), std::move(name), std::move(location), mtime, options);
}

}  // namespace

void text_provenance(const IOBase& handle, std::optional<Text>& name, std::optional<Text>& location) {
  // Lines name their source by the handle's own identifier, never by the Url
  // a wrapper shows for its filesystem (a foreign filesystem's handle shows
  // "scheme://bound/..." beside the URI it was opened by).
  const auto* variant = dynamic_cast<const IOBaseVariant*>(&handle);
  const uri::Uri addressed = variant != nullptr ? variant->identifier() : handle.uri();
  const std::string spelled = addressed.to_string();
  if (spelled.empty()) return;
  // An identifier that is a location is both what the lines were read under
  // and the object read.
  if (Result<uri::Url> url = addressed.into_url()) {
    location = Text::copy_unchecked(mask_secrets(url->to_string()));
    return;
  }
  // A name (a URN or an ARN) is kept beside the location the handle opened
  // it at; a name that resolves to no location leaves the location out.
  name = Text::copy_unchecked(mask_secrets(spelled));
  if (Result<uri::Url> opened = handle.uri().into_url()) location = Text::copy_unchecked(mask_secrets(opened->to_string()));
}

Result<std::unique_ptr<coding::ByteSource>> owned_stored_bytes(const IOBase& handle) {
  const ContentCoding coding = handle.codec().value_or(ContentCoding::Identity);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedStoredSource> stored, owned_stored_source(handle, coding, true));
  return std::unique_ptr<coding::ByteSource>(std::move(stored));
}

std::shared_ptr<arrow::Buffer> held_stored_bytes(const coding::ByteSource& source) noexcept {
  const auto* owned = dynamic_cast<const OwnedStoredSource*>(&source);
  if (owned == nullptr || owned->started) return nullptr;
  return owned->whole;
}

Result<std::unique_ptr<IOBaseVariant>> reopened_stored_handle(const IOBase& handle) {
  if (name_implies_coding(handle)) return nullptr;
  return reopen(handle);
}

Result<BatchReaderPtr> read_record_batches(const IOBase& handle, const RecordOptions& options) {
  const CommonRecordSettings& common = options.common();
  // The road by the options' encoding alone: the media type plays no part.
  BatchReaderPtr reader;
  switch (options.encoding()) {
    case RecordEncoding::IpcStream: {
      KS_ASSIGN_OR_RETURN(reader, read_ipc_record_batches(handle, common));
      break;
    }
    case RecordEncoding::Parquet: {
      const ParquetRecordServices* services = parquet_record_services();
      if (services == nullptr) return defaults::record_operation_unavailable(handle, "read_parquet_records");
      KS_ASSIGN_OR_RETURN(reader, services->read(handle, *options.parquet()));
      break;
    }
    case RecordEncoding::Avro: {
      const AvroRecordServices* services = avro_record_services();
      if (services == nullptr) return defaults::record_operation_unavailable(handle, "read_avro_records");
      KS_ASSIGN_OR_RETURN(reader, services->read(handle, *options.avro()));
      break;
    }
    case RecordEncoding::Text: {
      KS_ASSIGN_OR_RETURN(reader, read_text_record_batches(handle, *options.text()));
      break;
    }
  }
  if (!common.field) return reader;
  return options::apply_options_cast(*common.field, std::move(reader), common.safe);
}

namespace {

// The handle's staged content, then the handle's publication unless a
// scope the caller entered is open (it publishes at its end).
Status publish(IOBase& handle) {
  if (handle.in_scope()) return ok();
  return handle.flush();
}

// The system's error of a write into the sink: the handle's own failure
// when it made the write fail, else the encoder's.
Error sink_failure(HandleSink* sink, ArrowRecordError failure) {
  if (sink != nullptr) {
    if (std::optional<Error> own = sink->take_error()) return std::move(*own);
  }
  return arrow_bridge::error_from_record_error(std::move(failure));
}

// The reader's commits encoded into the sink as their batches arrive; after
// each commit the sink holds a whole stream or file, which `commit`
// publishes. A write without rows publishes the schema alone.
Status encode_commits(ipc::RewindableSink& sink, HandleSink* staged, const Field& root, ipc::IpcFormat format,
                      options::CommitSplitter& commits, const std::function<Status()>& commit) {
  ArrowResult<std::unique_ptr<ipc::IpcRecordWriter>> opened = ipc::IpcRecordWriter::open(sink, root, format);
  if (!opened) return sink_failure(staged, std::move(opened.error()));
  ipc::IpcRecordWriter& writer = **opened;
  bool published = false;
  for (;;) {
    KS_ASSIGN_OR_RETURN(BatchReaderPtr part, commits.next_commit());
    if (part == nullptr && published) return ok();
    if (part != nullptr) {
      for (;;) {
        BatchPtr batch;
        if (arrow::Status pulled = part->ReadNext(&batch); !pulled.ok()) {
          return arrow_bridge::error_from_arrow_status(pulled);
        }
        if (batch == nullptr) break;
        if (ArrowStatus written = writer.write(batch); !written) {
          return sink_failure(staged, std::move(written).error());
        }
      }
    }
    if (ArrowStatus ended = writer.write_trailer(); !ended) return sink_failure(staged, std::move(ended).error());
    KS_TRY(commit());
    if (part == nullptr) return ok();
    published = true;
  }
}

}  // namespace

Status write_ipc_records(IOBase& handle, BatchReaderPtr reader, const RecordOptions& options) {
  KS_TRY(options::check_commit_row_size(options));
  const CommonRecordSettings& common = options.common();
  Field root = common.field ? *common.field : Field(Text(), datatype::DataType(), true);
  if (common.field) {
    KS_ASSIGN_OR_RETURN(reader, options::apply_write_cast(root, std::move(reader), common.safe));
  } else {
    ArrowResult<Field> given = arrow_bridge::field_from_arrow_schema(options::record_options_name(options),
                                                                     *reader->schema());
    if (!given) return arrow_bridge::error_from_record_error(std::move(given.error()));
    root = std::move(*given);
  }
  // A handle named as an IPC file holds the file format; any other the stream.
  const ipc::IpcFormat format = handle.media_type().base().is(mime_type::KnownMime::ArrowFile)
                                    ? ipc::IpcFormat::File
                                    : ipc::IpcFormat::Stream;
  options::CommitSplitter commits(std::move(reader), common.commit_row_size);
  if (stages_pieces(handle)) {
    // Each batch goes to the staged content as it is encoded; a commit
    // publishes what is staged.
    HandleSink sink(handle);
    Status written = sink.start();
    if (written) {
      written = encode_commits(sink, &sink, root, format, commits, [&]() -> Status {
        if (arrow::Status flushed = sink.Flush(); !flushed.ok()) {
          return sink_failure(&sink, ArrowRecordError::arrow(flushed));
        }
        return publish(handle);
      });
    }
    if (!written) (void)handle.discard();
    return written;
  }
  // The content is coded whole, or replaced whole: each commit stores the
  // encoded bytes so far.
  const ContentCoding coding = handle.codec().value_or(ContentCoding::Identity);
  ipc::StringSink sink;
  return encode_commits(sink, nullptr, root, format, commits, [&]() -> Status {
    KS_ASSIGN_OR_RETURN(std::string bytes,
                        coding::encode_with_coding(to_content_encoding(coding), sink.bytes(), common.level));
    return handle.write_bytes(bytes);
  });
}

}  // namespace kestrum::iobase

namespace kestrum::iobase {
namespace {
std::atomic<const RecordWriteServices*> g_record_write_services{nullptr};
}  // namespace

void install_record_write_services(const RecordWriteServices* services) noexcept {
  g_record_write_services.store(services, std::memory_order_release);
}

const RecordWriteServices* record_write_services() noexcept {
  return g_record_write_services.load(std::memory_order_acquire);
}

}  // namespace kestrum::iobase
