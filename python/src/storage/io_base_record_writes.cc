// The record writes of IOBase: four modes (an explicit one, overwrite,
// append, merge) over eight input kinds, and the generic `write_arrow`.
//
// Every member checks its mode and options before it looks at its input, so
// a refused write, or one a zero bound settles, never reads the input. The
// rows reach the handle through the record encoding the options name (a
// plain handle is written through a media handle of that encoding for the
// call), which builds the whole content and stores it once per commit: a
// write that fails part-way leaves what was stored before it.
//
// The members run with the interpreter lock held; a stream over Python
// values takes the lock itself for each pull.
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <string>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/reader.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/media/media.h"
#include "kestrum/serie/reader.h"
#include "kspy/glue/errors.h"
#include "kspy/serie/record_sources.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/record_options_arg.h"
#include "kspy/storage/record_writes.h"

namespace kestrum::py::storage {
namespace {

using iobase::BatchPtr;
using iobase::BatchReaderPtr;
using iobase::HandleKind;
using iobase::IOBaseVariant;
using iomode::WriteMode;
using options::RecordEncoding;
using options::RecordOptions;

// Asks the interruption check before every batch it hands on.
class InterruptibleReader final : public arrow::RecordBatchReader {
 public:
  explicit InterruptibleReader(BatchReaderPtr inner) : inner_(std::move(inner)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    if (Status go_on = iobase::check_interrupt(); !go_on) {
      return arrow_bridge::external_arrow_status(std::move(go_on).error());
    }
    return inner_->ReadNext(out);
  }

 private:
  BatchReaderPtr inner_;
};

// Runs `write` on the held handle as the record encoding the options name:
// a plain handle goes behind a media handle of that encoding for the call
// and comes back out after it, whatever the outcome. A media or text handle
// already is one encoding's records and judges the options itself (a text
// handle refuses another encoding's before anything is written).
template <class Write>
Status through_media(HandleObject* o, const RecordOptions& options, Write&& write) {
  IOBaseVariant& held = *o->value;
  if (held.handle_kind() == HandleKind::Media || held.handle_kind() == HandleKind::Text) return write(held);
  const std::optional<media::MediaEncoding> encoding = media::media_encoding_of(options.encoding());
  if (!encoding) return write(held);
  IOBaseVariant wrapped(HandleKind::Media,
                        std::make_unique<media::MediaHandle>(std::move(*o->value), options, *encoding));
  o->value.reset();
  Status written = write(wrapped);
  o->value.emplace(media::into_inner(std::move(wrapped)));
  return written;
}

// A failed stream write as Python sees it: an interruption the stream met
// in Python is raised as it is; everything else through the storage route.
std::unexpected<ErrorSet> raise_stream_failure(Error&& error, const BatchReaderPtr& source) {
  if (Ref interrupt = take_stream_interrupt(source)) {
    PyErr_SetRaisedException(interrupt.release());
    return error_set();
  }
  return raise_storage(std::move(error));
}

PyStatus handle_write_arrow_reader(HandleObject* o, BatchReaderPtr source, WriteMode mode,
                                   const RecordOptions& options) {
  KS_PY_TRY(held_handle(o));
  auto reader = std::make_shared<InterruptibleReader>(source);
  Status written = through_media(
      o, options, [&](IOBaseVariant& target) { return target.write_arrow_reader(reader, mode, options); });
  if (!written) return raise_stream_failure(std::move(written.error()), source);
  return {};
}

PyResult<WriteMode> mode_of_text(std::string_view text) {
  Result<WriteMode> mode = iomode::parse_write_mode(text);
  if (!mode) return render_error(std::move(mode.error()));
  return *mode;
}

PyStatus core_check(Status status) {
  if (!status) return render_error(std::move(status.error()));
  return {};
}

// The options of a write, or nothing when the write is settled already
// (a zero bound: nothing to add, or the resource replaced by no rows).
PyResult<std::optional<RecordOptions>> prepare_record_write(HandleObject* o, WriteMode mode, Borrowed options,
                                                            Borrowed properties) {
  KS_PY_ASSIGN(RecordOptions effective, effective_record_options(o, options, properties));
  KS_PY_TRY(core_check(options::check_merge_by_for_mode(effective, mode)));
  KS_PY_TRY(core_check(options::check_commit_row_size(effective)));
  KS_PY_TRY(core_check(options::check_write_limits(effective)));
  const options::CommonRecordSettings& common = effective.common();
  // Readonly and random are no write modes: the write itself refuses them,
  // bound or not.
  bool writes = mode != WriteMode::ReadOnly && mode != WriteMode::Random;
  if (!writes || (common.max_row_size != uint64_t{0} && common.max_byte_size != uint64_t{0})) {
    return std::optional<RecordOptions>(std::move(effective));
  }
  if (mode != WriteMode::Overwrite) return std::optional<RecordOptions>();
  // Without a declared field the input's own schema shapes the empty
  // content, so the input is opened (and no row of it taken).
  if (!common.field) return std::optional<RecordOptions>(std::move(effective));
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(*common.field);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  auto none = arrow::RecordBatchReader::Make({}, std::move(*schema));
  if (!none.ok()) return render_error(Error::arrow(none.status()));
  KS_PY_TRY(handle_write_arrow_reader(o, std::move(*none), WriteMode::Overwrite, effective));
  return std::optional<RecordOptions>();
}

enum class Input : uint8_t { Batch, Table, Reader, Pandas, PandasFrame, Polars, PolarsFrame, Records };

template <Input In>
PyResult<BatchReaderPtr> input_stream(Borrowed value, RecordOptions& options) {
  if constexpr (In == Input::Table) return table_reader_from_python(value);
  if constexpr (In == Input::Reader) return reader_from_python(value);
  if constexpr (In == Input::Pandas) return frames_reader_from_python(value, FrameKind::Pandas, options);
  if constexpr (In == Input::PandasFrame) return frame_reader_from_python(value, FrameKind::Pandas);
  if constexpr (In == Input::Polars) return frames_reader_from_python(value, FrameKind::Polars, options);
  if constexpr (In == Input::PolarsFrame) return frame_reader_from_python(value, FrameKind::Polars);
  if constexpr (In == Input::Records) return records_reader_from_python(value, options);
}

// One family member: `Mode` is the fixed mode's code, or -1 for the members
// that take the mode as their second argument.
template <Input In, int Mode>
PyResult<Ref> record_write(Call& c) {
  constexpr bool kExplicit = Mode < 0;
  constexpr std::size_t kOptions = kExplicit ? 2 : 1;
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  WriteMode mode = static_cast<WriteMode>(kExplicit ? 0 : Mode);
  if constexpr (kExplicit) {
    KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(1));
    KS_PY_ASSIGN(mode, mode_of_text(text));
  }
  Borrowed options = c.given(kOptions) ? c.arg(kOptions) : Borrowed(nullptr);
  KS_PY_ASSIGN(std::optional<RecordOptions> prepared, prepare_record_write(o, mode, options, c.star_star()));
  if (!prepared) return Ref::none();
  // A table, a frame or a batch stays alive until the call returns, so an
  // overwrite may gather its rows without copying them.
  constexpr bool kHeld = In == Input::Table || In == Input::Batch || In == Input::PandasFrame || In == Input::PolarsFrame;
  if (kHeld && mode == WriteMode::Overwrite) prepared->common().input_held = true;
  if constexpr (In == Input::Batch) {
    KS_PY_ASSIGN(BatchPtr batch, record_batch_from_python(c.arg(0)));
    KS_PY_TRY(held_handle(o));
    Status written = through_media(
        o, *prepared, [&](IOBaseVariant& target) { return target.write_arrow_batch(batch, mode, *prepared); });
    // A batch write reports every failure with the error's own message.
    if (!written) return render_error(std::move(written.error()));
  } else {
    KS_PY_ASSIGN(BatchReaderPtr reader, input_stream<In>(c.arg(0), *prepared));
    KS_PY_TRY(handle_write_arrow_reader(o, std::move(reader), mode, *prepared));
  }
  return Ref::none();
}

PyResult<Ref> write_arrow(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  std::string_view mode_text = "overwrite";
  if (c.given(1)) { KS_PY_ASSIGN(mode_text, c.get<std::string_view>(1)); }
  Borrowed options = c.given(2) ? c.arg(2) : Borrowed(nullptr);
  KS_PY_ASSIGN(std::optional<RecordOptions> given, effective_record_options_or_none(o, options, c.star_star()));
  KS_PY_ASSIGN(SerieStream stream, serie_stream_from_python(c.arg(0)));
  KS_PY_ASSIGN(WriteMode mode, mode_of_text(mode_text));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  BatchReaderPtr source = stream.batches;
  // Rows about to be written: a null where the field is not nullable is
  // refused, never read as the field's default.
  cast::CastOptions cast_options;
  cast_options.refuse_required_nulls = true;
  ArrowResult<serie::SerieReader> columns = cast::reader_from_arrow_reader(
      std::move(stream.root), std::make_shared<InterruptibleReader>(source), cast_options);
  if (!columns) return render_arrow_record_error(std::move(columns.error()));
  auto value = std::make_shared<serie::SerieReader>(std::move(*columns));
  const RecordOptions* passed = given ? &*given : nullptr;
  auto write = [&](IOBaseVariant& target) { return target.write_arrow(value, mode, passed); };
  // The encoding the write lands in: the options', else the handle's own
  // (a Text handle's line terminator and charset are what its reads expect),
  // else the one the media type names; a media type naming none is left to
  // the handle to answer.
  if (!given) {
    if (Result<iobase::RecordOptionsPtr> own = h->record_options(); own && *own) given.emplace(**own);
    passed = given ? &*given : nullptr;
  }
  Status written = ok();
  if (given) {
    written = through_media(o, *given, write);
  } else if (Result<RecordOptions> named = options::record_options_for_media_type(h->media_type().base())) {
    written = through_media(o, *named, write);
  } else {
    written = write(*h);
  }
  if (!written) return raise_stream_failure(std::move(written.error()), source);
  return Ref::none();
}

using M = Members<"IOBase">;

constexpr int kOverwrite = 0;
constexpr int kAppend = 1;
constexpr int kMerge = 2;
constexpr int kExplicitMode = -1;

}  // namespace

std::span<const MemberRow> record_write_members() {
  static const MemberRow rows[] = {
      M::method<"write_arrow($self, value, mode=\"overwrite\", *, options=None, **properties)", &write_arrow>(
          "Write any Arrow-convertible object as this resource's rows.\n\nThe value crosses as a `SerieReader`, so a "
          "`Serie`, a `pyarrow` container, a pandas or polars frame, a `NumPy` array, and an Arrow C stream "
          "exporter all reach the same publication path. A structured text document is one frame around its rows, "
          "so only `overwrite` applies to one.\n\nThis is the generic write: whatever shape the value holds reaches "
          "the primitive that takes it as it stands, so `options` and the properties beside it - `field`, `select`, "
          "`filter`, `merge_by`, a row bound - apply exactly as they do to every record write."),
      M::method<"write_arrow_batch($self, batch, mode, *, options=None, **properties)",
                &record_write<Input::Batch, kExplicitMode>>(
          "Write exactly one `pyarrow.RecordBatch` using an explicit mode."),
      M::method<"overwrite_arrow_batch($self, batch, *, options=None, **properties)",
                &record_write<Input::Batch, kOverwrite>>("Replace this resource from one held `pyarrow.RecordBatch`."),
      M::method<"append_arrow_batch($self, batch, *, options=None, **properties)",
                &record_write<Input::Batch, kAppend>>(
          "Append one held `pyarrow.RecordBatch` after this resource's rows."),
      M::method<"merge_arrow_batch($self, batch, *, options=None, **properties)",
                &record_write<Input::Batch, kMerge>>("Merge one held `pyarrow.RecordBatch` by `merge_by_names`."),
      M::method<"write_arrow_table($self, table, mode, *, options=None, **properties)",
                &record_write<Input::Table, kExplicitMode>>("Write exactly one `pyarrow.Table` using an explicit mode."),
      M::method<"overwrite_arrow_table($self, table, *, options=None, **properties)",
                &record_write<Input::Table, kOverwrite>>("Replace this resource from exactly one `pyarrow.Table`."),
      M::method<"append_arrow_table($self, table, *, options=None, **properties)",
                &record_write<Input::Table, kAppend>>("Append exactly one `pyarrow.Table` after this resource's rows."),
      M::method<"merge_arrow_table($self, table, *, options=None, **properties)",
                &record_write<Input::Table, kMerge>>("Merge exactly one `pyarrow.Table` by `merge_by_names`."),
      M::method<"write_arrow_reader($self, reader, mode, *, options=None, **properties)",
                &record_write<Input::Reader, kExplicitMode>>(
          "Write the batches `reader` yields using an explicit mode.\n\nThe canonical argument order is input, mode, "
          "then optional settings."),
      M::method<"overwrite_arrow_reader($self, reader, *, options=None, **properties)",
                &record_write<Input::Reader, kOverwrite>>(
          "Replace this resource with the batches `reader` yields.\n\nThis typed entry point accepts a "
          "`pyarrow.RecordBatchReader` or another Arrow C stream reader. Tables, held record batches, and row records "
          "use their dedicated adapters. The explicit method name is authoritative; `merge_by_names` never changes "
          "overwrite into merge."),
      M::method<"append_arrow_reader($self, reader, *, options=None, **properties)",
                &record_write<Input::Reader, kAppend>>(
          "Append the batches `reader` yields after this resource's stored rows."),
      M::method<"merge_arrow_reader($self, reader, *, options=None, **properties)",
                &record_write<Input::Reader, kMerge>>("Merge the batches `reader` yields by the non-empty match key."),
      M::method<"write_pandas($self, frames, mode, *, options=None, **properties)",
                &record_write<Input::Pandas, kExplicitMode>>("Write a stream of pandas frames using an explicit mode."),
      M::method<"overwrite_pandas($self, frames, *, options=None, **properties)",
                &record_write<Input::Pandas, kOverwrite>>(
          "Replace this resource with a stream of `pandas` frames.\n\n`frames` is one frame or any iterable of them, "
          "and an iterable is consumed one frame at a time. Anything that is not a `pandas` frame is refused by name; "
          "Arrow readers, tables, batches, and row records use their correspondingly named adapters."),
      M::method<"append_pandas($self, frames, *, options=None, **properties)",
                &record_write<Input::Pandas, kAppend>>("Append a stream of `pandas` frames after this resource's rows."),
      M::method<"merge_pandas($self, frames, *, options=None, **properties)", &record_write<Input::Pandas, kMerge>>(
          "Merge a stream of `pandas` frames by `merge_by_names`."),
      M::method<"write_pandas_frame($self, frame, mode, *, options=None, **properties)",
                &record_write<Input::PandasFrame, kExplicitMode>>("Write exactly one pandas frame using an explicit mode."),
      M::method<"overwrite_pandas_frame($self, frame, *, options=None, **properties)",
                &record_write<Input::PandasFrame, kOverwrite>>("Replace this resource with exactly one `pandas` frame."),
      M::method<"append_pandas_frame($self, frame, *, options=None, **properties)",
                &record_write<Input::PandasFrame, kAppend>>(
          "Append exactly one `pandas` frame after this resource's rows."),
      M::method<"merge_pandas_frame($self, frame, *, options=None, **properties)",
                &record_write<Input::PandasFrame, kMerge>>("Merge exactly one `pandas` frame by `merge_by_names`."),
      M::method<"write_polars($self, frames, mode, *, options=None, **properties)",
                &record_write<Input::Polars, kExplicitMode>>("Write a stream of polars frames using an explicit mode."),
      M::method<"overwrite_polars($self, frames, *, options=None, **properties)",
                &record_write<Input::Polars, kOverwrite>>(
          "Replace this resource with a stream of `polars` frames.\n\nA `polars.LazyFrame` is accepted and collected, "
          "because polars offers no way to hand its rows over a batch at a time."),
      M::method<"append_polars($self, frames, *, options=None, **properties)",
                &record_write<Input::Polars, kAppend>>("Append a stream of `polars` frames after this resource's rows."),
      M::method<"merge_polars($self, frames, *, options=None, **properties)", &record_write<Input::Polars, kMerge>>(
          "Merge a stream of `polars` frames by `merge_by_names`."),
      M::method<"write_polars_frame($self, frame, mode, *, options=None, **properties)",
                &record_write<Input::PolarsFrame, kExplicitMode>>("Write exactly one polars frame using an explicit mode."),
      M::method<"overwrite_polars_frame($self, frame, *, options=None, **properties)",
                &record_write<Input::PolarsFrame, kOverwrite>>("Replace this resource with exactly one `polars` frame."),
      M::method<"append_polars_frame($self, frame, *, options=None, **properties)",
                &record_write<Input::PolarsFrame, kAppend>>(
          "Append exactly one `polars` frame after this resource's rows."),
      M::method<"merge_polars_frame($self, frame, *, options=None, **properties)",
                &record_write<Input::PolarsFrame, kMerge>>("Merge exactly one `polars` frame by `merge_by_names`."),
      M::method<"write_records($self, records, mode, *, options=None, **properties)",
                &record_write<Input::Records, kExplicitMode>>(
          "Write an iterable of Python row records using an explicit mode."),
      M::method<"overwrite_records($self, records, *, options=None, **properties)",
                &record_write<Input::Records, kOverwrite>>(
          "Replace this resource from an iterable of Python row records.\n\nA decorated dataclass instance infers its "
          "class's cached `into_field()` when no field was declared. Empty input has no class to inspect and therefore "
          "requires `options.field`."),
      M::method<"append_records($self, records, *, options=None, **properties)",
                &record_write<Input::Records, kAppend>>(
          "Append an iterable of Python row records after this resource's rows."),
      M::method<"merge_records($self, records, *, options=None, **properties)",
                &record_write<Input::Records, kMerge>>("Merge an iterable of Python row records by `merge_by_names`."),
  };
  return rows;
}

}  // namespace kestrum::py::storage
