// The storage side of plans: a target is opened as the handle its URL names
// (a local file, or an object in a store, configured from the options
// mapping and the environment like every handle Python opens), its `with`
// properties set the record options, and the plan reaches the handle's
// record reader or writer through those options.
//
// Runs with the interpreter lock held (plans are applied from Python); the
// handles' own waits release it while they block.
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include <memory>
#include <optional>
#include <string>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/datatype/children.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/batch_adapters.h"
#include "kestrum/expression/bound_selector.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/plan_apply.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/media/local_target.h"
#include "kestrum/media/media.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/objstore/handles.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/options/shaping.h"
#include "kestrum/options/target_properties.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/object_store_class.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {

namespace ex = expression;
using iobase::HandleKind;
using iobase::IOBaseVariant;
using options::RecordEncoding;
using options::RecordOptions;

namespace {

// The text of a Python exception raised while opening a handle, taken.
std::string taken_python_text() {
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  if (!raised) return "opening the target failed";
  Ref text = Ref::steal(PyObject_Str(raised.get()));
  if (!text) {
    PyErr_Clear();
    return exception_text(raised.borrow());
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return exception_text(raised.borrow());
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

Error taken_python_error() { return Error::invalid_record(Text::from_static("$"), Text::from_lossy(taken_python_text())); }

Result<uri::Url> target_url(const ex::Target& target) {
  KS_ASSIGN_OR_RETURN(uri::Url url, ex::resolve_location(target, std::nullopt));
  if (!url.uri().scheme().is(uri::KnownScheme::File) && !storage::is_object_store_location(url)) {
    return Error::unsupported(Word::from_static("holding a location of this scheme"),
                              Text::copy_unchecked(url.uri().scheme().word()));
  }
  return url;
}

struct OpenedTarget {
  std::unique_ptr<IOBaseVariant> handle;
  RecordOptions options;
};

Result<OpenedTarget> open_target(const ex::Target& target) {
  KS_ASSIGN_OR_RETURN(uri::Url url, target_url(target));
  // An object store is configured from the target's properties over the
  // options mapping and the environment.
  PyResult<IOBaseVariant> opened = storage::is_object_store_location(url)
                                       ? storage::open_object_store_location(url, false, target.properties)
                                       : storage::open_location(url);
  if (!opened) return taken_python_error();
  auto handle = std::make_unique<IOBaseVariant>(std::move(*opened));
  KS_ASSIGN_OR_RETURN(iobase::RecordOptionsPtr own, handle->record_options());
  KS_ASSIGN_OR_RETURN(RecordOptions options, options::record_options_from_properties(*own, target.properties));
  return OpenedTarget{std::move(handle), std::move(options)};
}

// A reader that keeps the handle it reads through alive.
class HandleReader final : public arrow::RecordBatchReader {
 public:
  HandleReader(std::unique_ptr<IOBaseVariant> handle, std::shared_ptr<arrow::RecordBatchReader> inner)
      : handle_(std::move(handle)), inner_(std::move(inner)) {}
  ~HandleReader() override {
    inner_.reset();
    handle_.reset();
  }
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override { return inner_->ReadNext(out); }
  arrow::Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<IOBaseVariant> handle_;
  std::shared_ptr<arrow::RecordBatchReader> inner_;
};

// A write through the media handle of the options' encoding when the held
// handle is a plain one.
template <class Write>
Status write_through_media(std::unique_ptr<IOBaseVariant>& held, const RecordOptions& options, Write&& write) {
  if (held->handle_kind() == HandleKind::Media) return write(*held);
  const std::optional<media::MediaEncoding> encoding = media::media_encoding_of(options.encoding());
  if (!encoding) return write(*held);
  IOBaseVariant wrapped(HandleKind::Media, std::make_unique<media::MediaHandle>(std::move(*held), options, *encoding));
  Status written = write(wrapped);
  *held = media::into_inner(std::move(wrapped));
  return written;
}

Error read_failure(const ex::Target& target, std::string_view reason) {
  std::string path = "$.";
  ex::write_location_text(path, target, true);
  return Error::invalid_record(Text::from_lossy(path), Text::from_lossy(reason));
}

Result<ex::BatchStream> read_plan_target(const ex::Target& target, const ex::Plan& pushdown) {
  KS_ASSIGN_OR_RETURN(OpenedTarget opened, open_target(target));
  // A source that stores nothing is refused before the read is set up.
  if (!storage::require_stored_records(*opened.handle, false)) return read_failure(target, taken_python_text());
  KS_TRY(options::set_options_from_plan(opened.options, pushdown));
  Result<iobase::BatchReaderPtr> reader = opened.handle->read_arrow_reader(&opened.options);
  if (!reader) return read_failure(target, reader.error().message());
  return ex::BatchStream(std::make_shared<HandleReader>(std::move(opened.handle), std::move(*reader)));
}

// The rows a delete keeps: those its predicate answers false for (a row it
// answers null for is removed with the true ones, as the filter `not where`
// keeps only true rows), read whole whatever the read bounds, then written
// back in their place.
Result<Field> write_kept_rows(OpenedTarget& opened, const ex::Plan& plan) {
  RecordOptions read = opened.options;
  ex::Plan kept;
  kept.filter = ex::not_term(plan.filter);
  KS_TRY(options::set_options_from_plan(read, kept));
  read.common().max_row_size.reset();
  read.common().max_byte_size.reset();
  KS_ASSIGN_OR_RETURN(iobase::BatchReaderPtr reader, opened.handle->read_arrow_reader(&read));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> rows, ex::drain_reader_to_batch(*reader));
  reader.reset();
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *rows->schema());
  if (!root) return arrow_bridge::error_from_record_error(std::move(root).error());
  RecordOptions write = opened.options;
  write.common().max_row_size.reset();
  write.common().max_byte_size.reset();
  KS_TRY(write_through_media(opened.handle, write, [&](IOBaseVariant& h) {
    return h.write_arrow_reader(ex::batch_as_reader(rows), iomode::WriteMode::Overwrite, write);
  }));
  return std::move(*root);
}

// An object store serializes nothing: the object is read and written back
// on the condition that it still is the version read, and a delete that
// another writer beat is computed again from what stands then, a bounded
// number of times, then fails with the lost race error.
Result<Field> delete_rows(OpenedTarget& opened, const ex::Plan& plan) {
  KS_ASSIGN_OR_RETURN(objstore::S3File * object, media::object_written_by(*opened.handle));
  if (object == nullptr) return write_kept_rows(opened, plan);
  for (uint32_t attempt = 1;; ++attempt) {
    Result<Field> done = [&]() -> Result<Field> {
      KS_TRY(object->begin_rewrite());
      Result<Field> kept = write_kept_rows(opened, plan);
      object->end_rewrite();
      return kept;
    }();
    if (done || !object->lost_race() || attempt >= objstore::kRewriteAttempts) return done;
    objstore::wait_before_rewrite_attempt(attempt);
  }
}

// A declared partition column the rows do not carry: the record writer
// computes it from its declaration, after the rows took the other columns.
bool computed_partition_column(const Field& child, const Field& rows) {
  const metadata::Metadata& meta = child.metadata_map();
  const bool declared = metadata::metadata_get(meta, "PARTITION:transform").has_value() ||
                        metadata::metadata_get(meta, "PARTITION:sources").has_value();
  return declared && datatype::child_field_by_name(rows.dtype(), child.name().view()) == nullptr;
}

Result<Field> with_children(const Field& root, std::vector<Field> children) {
  KS_ASSIGN_OR_RETURN(datatype::DataType dtype, datatype::struct_type_from_fields(std::move(children)));
  return root.with_dtype(std::move(dtype));
}

Result<Field> write_plan_target(const ex::Target& target, const ex::Plan& plan, ex::BatchStream stream) {
  KS_ASSIGN_OR_RETURN(OpenedTarget opened, open_target(target));
  if (plan.write && plan.write->verb == ex::WriteVerb::Delete) {
    // A delete from a local file reads what the file stores and publishes
    // the rows it keeps in one turn of the file's writers in every process,
    // so that two writers of the file never publish what each read before
    // the other. The other writes are the record writers' appends, merges
    // and overwrites, which pull the plan's rows before they take a turn.
    std::optional<local::WritersTurn> turn;
    if (!opened.handle->is_dir()) {
      if (std::optional<std::string> path = media::local_file_path(*opened.handle)) {
        KS_ASSIGN_OR_RETURN(local::WritersTurn held, local::WritersTurn::for_rewrite(*path));
        turn.emplace(std::move(held));
      }
    }
    if (!storage::require_stored_records(*opened.handle, false)) return taken_python_error();
    return delete_rows(opened, plan);
  }
  ArrowResult<Field> stream_root = arrow_bridge::field_from_arrow_schema("row", *stream->schema());
  if (!stream_root) return arrow_bridge::error_from_record_error(std::move(stream_root).error());
  ex::Plan write_plan;
  write_plan.create = plan.create;
  Field written = *stream_root;
  if (plan.schema) {
    const bool has_columns = !stream_root->dtype().struct_fields().empty();
    KS_ASSIGN_OR_RETURN(Field declared, ex::selector_declared_root(*plan.schema, has_columns ? &*stream_root : nullptr,
                                                                   ex::plan_root_name(plan)));
    // The rows take the declared shape here; the writer then stores them
    // under the declared columns, computing the partition columns that only
    // their declaration gives.
    std::vector<Field> taken;
    std::vector<Field> computed;
    for (const Field& child : declared.dtype().struct_fields()) {
      (computed_partition_column(child, *stream_root) ? computed : taken).push_back(child);
    }
    Field shape = declared;
    if (!computed.empty()) {
      KS_ASSIGN_OR_RETURN(shape, with_children(declared, std::move(taken)));
    }
    ex::Selector reshape = ex::selector_from_field(shape);
    if (!reshape.is_all()) {
      KS_ASSIGN_OR_RETURN(ex::BoundSelector bound, ex::bind_selector(reshape, *stream_root, std::nullopt));
      KS_ASSIGN_OR_RETURN(stream, ex::apply_bound_selector_to_stream(bound, std::move(stream)));
    }
    written = declared;
    ArrowResult<Field> shaped = arrow_bridge::field_from_arrow_schema(declared.name().view(), *stream->schema());
    if (!shaped) return arrow_bridge::error_from_record_error(std::move(shaped).error());
    Field stored = std::move(*shaped);
    if (!computed.empty()) {
      std::vector<Field> children(stored.dtype().struct_fields().begin(), stored.dtype().struct_fields().end());
      for (Field& child : computed) children.push_back(std::move(child));
      KS_ASSIGN_OR_RETURN(stored, with_children(stored, std::move(children)));
    }
    write_plan.schema = ex::selector_from_field(stored);
  }
  iomode::WriteMode mode = iomode::WriteMode::Overwrite;
  if (plan.write) {
    switch (plan.write->verb) {
      case ex::WriteVerb::Insert: mode = iomode::WriteMode::Append; break;
      case ex::WriteVerb::Overwrite: mode = iomode::WriteMode::Overwrite; break;
      case ex::WriteVerb::Upsert:
        mode = iomode::WriteMode::Merge;
        write_plan = ex::plan_with_merge_by(std::move(write_plan), plan.write->merge_by);
        break;
      case ex::WriteVerb::Delete: break;
    }
  }
  KS_TRY(options::set_options_from_plan(opened.options, write_plan));
  KS_TRY(options::check_merge_by_for_mode(opened.options, mode));
  KS_TRY(write_through_media(opened.handle, opened.options, [&](IOBaseVariant& h) {
    return h.write_arrow_reader(stream, mode, opened.options);
  }));
  return written;
}

}  // namespace

void install_plan_target_host() noexcept {
  ex::set_plan_target_host(ex::PlanTargetHost{&read_plan_target, &write_plan_target});
}

}  // namespace kestrum::py
