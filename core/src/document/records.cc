#include "kestrum/document/records.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <array>
#include <memory>
#include <span>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/arrow/values.h"
#include "kestrum/datatype/merge.h"
#include "kestrum/document/handles.h"
#include "kestrum/document/json_lines_rows.h"
#include "kestrum/document/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/infer.h"

namespace kestrum::document {
namespace {

const Scalar* record_member(const Scalar& value, std::string_view name) noexcept {
  if (value.kind() != scalar::ScalarKind::Struct) return nullptr;
  for (const auto& [key, member] : value.record_entries()) {
    if (key.view() == name) return &member;
  }
  return nullptr;
}

std::vector<Scalar> items_of(const Scalar& sequence) {
  std::span<const Scalar> items = sequence.serie_items();
  return std::vector<Scalar>(items.begin(), items.end());
}

}  // namespace

std::vector<Scalar> document_root_rows(std::vector<Scalar> values, Format format, std::string_view root_name) {
  if (values.size() != 1) return values;
  const Scalar& only = values.front();
  if (format == Format::Toml) {
    const Scalar* member = record_member(only, root_name);
    if (member != nullptr && scalar::is_serie_kind(member->kind())) return items_of(*member);
    return values;
  }
  if (scalar::is_serie_kind(only.kind())) return items_of(only);
  return values;
}

Result<serie::Serie> read_document_records(const iobase::IOBase& handle, const Field* declared) {
  const std::string_view root_name = declared != nullptr ? declared->name().view() : std::string_view("row");

  const DocumentLimits limits;  // 128 levels, 64 MiB, 1,000,000 nodes, 1,024 documents
  KS_ASSIGN_OR_RETURN(DocumentText document, open_document_text(handle, limits));
  std::vector<Scalar> values;
  switch (document.format) {
    case Format::Json: {
      KS_ASSIGN_OR_RETURN(values, parse_json_stream(document.text, limits));
      break;
    }
    case Format::JsonLines: {
      // The lines of a record read are its rows, as many as the input holds:
      // the count of documents bounds a value read, not a table. The input
      // byte limit and each line's depth and node limits still hold.
      DocumentLimits rows = limits;
      rows.max_documents = UINT64_MAX;
      if (declared == nullptr) {
        if (std::optional<serie::Serie> direct = json_lines_rows_direct(document.text, rows)) return std::move(*direct);
      }
      KS_ASSIGN_OR_RETURN(values, parse_json_lines(document.text, rows));
      break;
    }
    case Format::Yaml:
    case Format::Toml: {
      KS_ASSIGN_OR_RETURN(values, read_all_documents(document.text, document.format, limits, true));
      break;
    }
  }
  std::vector<Scalar> rows = document_root_rows(std::move(values), document.format, root_name);

  KS_ASSIGN_OR_RETURN(Field root, declared != nullptr ? Result<Field>(*declared)
                                                      : serie::infer_struct_field(scalar::serie_scalar_from_values(rows)));
  std::vector<Scalar> typed;
  typed.reserve(rows.size());
  for (Scalar& row : rows) {
    KS_ASSIGN_OR_RETURN(Scalar value, record_read::field_value_from_document(root, std::move(row)));
    typed.push_back(std::move(value));
  }
  KS_ASSIGN_OR_RETURN(auto built, arrow_bridge::arrow_array_from_scalars(root, typed));
  return std::move(built.first);
}

namespace {

// The rows of one run of whole JSON lines under `declared`, else under the
// root they infer. A run that is the whole document gives its rows as a
// whole read does: one line holding an array is the array's items.
Result<serie::Serie> json_lines_rows(std::string_view text, const Field* declared, const DocumentLimits& rows,
                                     bool whole) {
  if (declared == nullptr) {
    if (std::optional<serie::Serie> direct = json_lines_rows_direct(text, rows)) return std::move(*direct);
  }
  KS_ASSIGN_OR_RETURN(std::vector<Scalar> values, parse_json_lines(text, rows));
  if (whole) values = document_root_rows(std::move(values), Format::JsonLines, "row");
  KS_ASSIGN_OR_RETURN(Field root, declared != nullptr ? Result<Field>(*declared)
                                                      : serie::infer_struct_field(scalar::serie_scalar_from_values(values)));
  std::vector<Scalar> typed;
  typed.reserve(values.size());
  for (Scalar& row : values) {
    KS_ASSIGN_OR_RETURN(Scalar value, record_read::field_value_from_document(root, std::move(row)));
    typed.push_back(std::move(value));
  }
  KS_ASSIGN_OR_RETURN(auto built, arrow_bridge::arrow_array_from_scalars(root, typed));
  return std::move(built.first);
}

// The decoded content of a JSON lines document in runs of whole lines of
// about `target` bytes (a byte-order mark passed over); a line longer than
// that makes its run longer, up to `limit`, the byte limit of one document,
// past which it is refused.
constexpr std::size_t kRunBytes = 8 * 1024 * 1024;

class LineWindows {
 public:
  LineWindows(std::unique_ptr<coding::ByteSource> source, std::size_t target, std::size_t limit)
      : source_(std::move(source)), target_(target), limit_(limit) {}

  // Reads until `want` bytes are held or the content ends.
  Status fill(std::size_t want) {
    std::array<char, 65'536> buffer;
    while (!ended_ && held() < want) {
      const std::size_t room = std::min(buffer.size(), want - held());
      KS_ASSIGN_OR_RETURN(uint64_t got, source_->read(std::span<char>(buffer.data(), room)));
      if (got == 0) {
        ended_ = true;
        break;
      }
      held_.append(buffer.data(), got);
    }
    if (first_ && (held() >= 3 || ended_)) {
      first_ = false;
      if (std::string_view(held_).substr(at_).starts_with("\xEF\xBB\xBF")) at_ += 3;
    }
    return {};
  }

  // Every byte of the content is held.
  bool ended() const noexcept { return ended_; }
  std::size_t held() const noexcept { return held_.size() - at_; }
  std::string_view peek() const noexcept { return std::string_view(held_).substr(at_); }

  // The next run; nothing at the end. With `whole`, everything held.
  Result<std::optional<std::string>> next(bool whole = false) {
    if (!whole) {
      KS_TRY(fill(target_));
    }
    if (held() == 0) return std::optional<std::string>();
    std::size_t cut = held();
    if (!whole && !(ended_ && held() <= target_)) {
      std::string_view view = peek();
      std::size_t feed = view.rfind('\n', target_ - 1);
      if (feed == std::string_view::npos) {
        // One line longer than a run: held whole up to the limit.
        while ((feed = peek().find('\n', target_)) == std::string_view::npos && !ended_ && held() < limit_) {
          KS_TRY(fill(std::min(limit_, held() + target_)));
        }
        if (feed == std::string_view::npos && !ended_) {
          return Error::codec(Word::from_static("json"), consumed_ + limit_, Text::from_static("input byte limit exceeded"));
        }
      }
      cut = feed == std::string_view::npos ? held() : feed + 1;
    }
    std::optional<std::string> run(std::in_place, peek().substr(0, cut));
    at_ += cut;
    consumed_ += cut;
    if (at_ > held_.size() / 2) {
      held_.erase(0, at_);
      at_ = 0;
    }
    return run;
  }

 private:
  std::unique_ptr<coding::ByteSource> source_;
  std::size_t target_;
  std::size_t limit_;
  std::string held_;
  std::size_t at_ = 0;
  uint64_t consumed_ = 0;
  bool ended_ = false;
  bool first_ = true;
};

Result<std::shared_ptr<arrow::RecordBatch>> batch_of(const serie::Serie& rows,
                                                     const std::shared_ptr<arrow::Schema>& schema) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> array, serie::serie_to_arrow(rows));
  const auto& record = static_cast<const arrow::StructArray&>(*array);
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(record.num_fields()));
  for (int i = 0; i < record.num_fields(); ++i) {
    arrow::Result<std::shared_ptr<arrow::Array>> column = record.GetFlattenedField(i);
    if (!column.ok()) return Error::arrow(column.status());
    columns.push_back(std::move(*column));
  }
  return arrow::RecordBatch::Make(schema, record.length(), std::move(columns));
}

// The runs of a document read as batches under one root, one run held at a time.
class JsonLinesBatches final : public arrow::RecordBatchReader {
 public:
  JsonLinesBatches(LineWindows windows, std::optional<std::string> first, Field root, bool inferred,
                   std::shared_ptr<arrow::Schema> schema, DocumentLimits rows)
      : windows_(std::move(windows)), first_(std::move(first)), root_(std::move(root)), inferred_(inferred),
        schema_(std::move(schema)), rows_(rows) {}

  // The whole content already read as rows: handed out as the one batch.
  void hand_out(std::shared_ptr<arrow::RecordBatch> batch) { ready_ = std::move(batch); }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    if (ready_) {
      *out = std::move(ready_);
      ready_.reset();
      return arrow::Status::OK();
    }
    const bool whole = first_.has_value();
    std::optional<std::string> run = std::move(first_);
    first_.reset();
    if (!run) {
      Result<std::optional<std::string>> next = windows_.next();
      if (!next) return arrow_bridge::external_arrow_status(std::move(next.error()));
      run = std::move(*next);
    }
    if (!run) return arrow::Status::OK();
    // A run whose lines infer the root itself reads on the direct road.
    std::optional<serie::Serie> direct = inferred_ ? json_lines_rows_direct(*run, rows_) : std::nullopt;
    const Field* own = direct ? serie::serie_field(*direct) : nullptr;
    Result<serie::Serie> rows = own != nullptr && own->dtype() == root_.dtype() ? Result<serie::Serie>(std::move(*direct))
                                                                                 : json_lines_rows(*run, &root_, rows_, whole);
    if (!rows) return arrow_bridge::external_arrow_status(std::move(rows.error()));
    Result<std::shared_ptr<arrow::RecordBatch>> batch = batch_of(*rows, schema_);
    if (!batch) return arrow_bridge::external_arrow_status(std::move(batch.error()));
    *out = std::move(*batch);
    return arrow::Status::OK();
  }

 private:
  LineWindows windows_;
  std::optional<std::string> first_;
  Field root_;
  bool inferred_;
  std::shared_ptr<arrow::Schema> schema_;
  DocumentLimits rows_;
  std::shared_ptr<arrow::RecordBatch> ready_;
};

}  // namespace

Result<std::optional<RecordStream>> read_json_lines_stream(const iobase::IOBase& handle, const Field* declared) {
  const DocumentLimits limits;
  DocumentLimits rows = limits;
  rows.max_documents = UINT64_MAX;
  const auto limit = static_cast<std::size_t>(limits.max_input_bytes);
  // The batches are read after the call returns, so from a source of
  // their own: the handle's content as its byte view gives it (a coded
  // file decoded as it streams), from a second handle on the resource.
  auto content = [&]() -> Result<DocumentStream> {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<coding::ByteSource> stored, iobase::owned_stored_bytes(handle));
    return open_document_source(std::move(stored), handle.media_type());
  };
  KS_ASSIGN_OR_RETURN(DocumentStream stream, content());
  if (stream.format != Format::JsonLines ||
      (stream.declared && *stream.declared != charset::Charset::Utf8)) {
    return std::optional<RecordStream>();
  }
  LineWindows windows(std::move(stream.decoded), kRunBytes, limit);
  // A content within one document's limit is read whole, as before.
  KS_TRY(windows.fill(limit + 1));
  const std::string_view head = windows.peek();
  if (head.empty() || head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
    return std::optional<RecordStream>();
  }
  std::optional<std::string> first;
  if (windows.ended() && windows.held() <= limit) {
    KS_ASSIGN_OR_RETURN(first, windows.next(true));
  }
  std::optional<Field> root;
  std::optional<serie::Serie> whole;
  if (declared != nullptr) {
    root = *declared;
  } else if (first) {
    // One run holds every line: read once, as before.
    KS_ASSIGN_OR_RETURN(serie::Serie part, json_lines_rows(*first, nullptr, rows, true));
    if (serie::serie_field(part) == nullptr) return std::optional<RecordStream>();
    root = *serie::serie_field(part);
    whole = std::move(part);
    first.reset();
  } else {
    // The root of every line, settled over the whole content one run at a
    // time before a batch is read, as one reading of all the lines infers it.
    LineWindows scan = std::move(windows);
    KS_ASSIGN_OR_RETURN(std::optional<std::string> run, scan.next());
    while (run) {
      KS_ASSIGN_OR_RETURN(serie::Serie part, json_lines_rows(*run, nullptr, rows, false));
      const Field* inferred = serie::serie_field(part);
      if (inferred == nullptr) return std::optional<RecordStream>();
      if (!root) {
        root = *inferred;
      } else if (!(root->dtype() == inferred->dtype())) {
        KS_ASSIGN_OR_RETURN(DataType merged, datatype::merge_datatypes(root->dtype(), inferred->dtype(), true, true));
        root = Field(root->name(), std::move(merged), false);
      }
      KS_ASSIGN_OR_RETURN(run, scan.next());
    }
    KS_ASSIGN_OR_RETURN(DocumentStream again, content());
    windows = LineWindows(std::move(again.decoded), kRunBytes, limit);
  }
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(*root);
  if (!schema) return arrow_bridge::error_from_record_error(std::move(schema.error()));
  auto reader = std::make_shared<JsonLinesBatches>(std::move(windows), std::move(first), *root, declared == nullptr,
                                                   *schema, rows);
  if (whole) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, batch_of(*whole, *schema));
    reader->hand_out(std::move(batch));
  }
  return std::optional<RecordStream>(RecordStream(std::move(*root), std::move(reader)));
}

}  // namespace kestrum::document
