#pragma once
// FIX rows from Python: FixMsg.into_row and FixMsg.from_row, and the Arrow
// readers of VovEzova that turn messages into row batches.
#include <memory>
#include <optional>

#include "arrow/type_fwd.h"

#include "kestrum/arrow/rows.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/held_message.h"
#include "kestrum/fix/message.h"
#include "kestrum/serie/serie.h"
#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// Defined beside the FixMsg and VovEzova classes.
PyResult<Ref> fixmsg_object_of(fix::FixMsg message);
std::shared_ptr<const fix::CodecOptions> vovezova_codec(Borrowed self);

// Row batches as a pyarrow reader, the rows built on the codec's threads:
// a batch closes once its rows' bytes reach batch_byte_size, or at
// batch_row_size rows when that is not 0 (0 sets no row target).
PyResult<Ref> batches_into_pyarrow(const fix::CodecOptions& codec, Field schema, arrow_bridge::RowTasks tasks);

// The message of the next item of a Python iterator, or nothing at the end;
// a failure of the iterable or an item that is not a FixMsg is that item's
// error. Takes the interpreter lock for the one item.
std::optional<Result<fix::FixMsg>> next_fixmsg(Borrowed iterator);
// The same, the message read in place where its object keeps it (see
// held_fixmsg).
std::optional<Result<fix::HeldMessage>> next_held_fixmsg(Borrowed iterator);

// A record-batch stream from an Arrow C stream exporter, or from an iterable
// of batches (read to its end at the call, the first giving the schema).
PyResult<std::shared_ptr<arrow::RecordBatchReader>> batch_stream(Borrowed source);

// The rows of an Arrow stream under the FIX root its schema reads as, one
// at a time; every later batch must carry the schema the stream declared.
class StreamMessages {
 public:
  static PyResult<std::shared_ptr<StreamMessages>> open(Borrowed source, fix::FixMsg::Registry registry);
  // Refuses a schema that cannot be read as a FIX root.
  static Result<std::shared_ptr<StreamMessages>> of_reader(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                           fix::FixMsg::Registry registry);
  const Field& root() const noexcept { return root_; }
  const fix::FixMsg::Registry& registry() const noexcept { return registry_; }
  const std::shared_ptr<arrow::RecordBatchReader>& reader() const noexcept { return reader_; }
  // The next checked batch, whole.
  std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch();
  std::optional<Result<Scalar>> next_row();
  // The next rows of the current batch, at most `most` (at least one): the
  // batch's column and the row range, so that the rows can be read on
  // another thread.
  struct RowSpan {
    Serie column;
    uint64_t begin = 0;
    uint64_t end = 0;
  };
  std::optional<Result<RowSpan>> next_rows(uint64_t most);
  std::optional<Result<fix::FixMsg>> next();

 private:
  static std::shared_ptr<StreamMessages> make(std::shared_ptr<arrow::RecordBatchReader> reader, Field root,
                                              fix::FixMsg::Registry registry);
  std::shared_ptr<arrow::RecordBatchReader> reader_;
  Field root_ = field::new_field("fix", datatype::struct_datatype({}), false);
  fix::FixMsg::Registry registry_;
  std::optional<Serie> column_;
  uint64_t row_ = 0;
  uint64_t rows_ = 0;
  bool done_ = false;
  // Moves to the next batch that holds rows; false at the end.
  std::optional<Status> advance();
};

PyResult<Ref> fixmsg_into_row(Call& c);
PyResult<Ref> fixmsg_from_row(Call& c);
PyResult<Ref> vovezova_arrow_reader(Call& c);
PyResult<Ref> vovezova_format_arrow_reader(Call& c);
PyResult<Ref> vovezova_write_arrow_reader(Call& c);

}  // namespace kestrum::py
