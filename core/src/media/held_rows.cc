/*
 * Drains a record batch reader into memory and moves to an Arrow IPC stream in an unnamed file
 * once the batches pass a byte limit. From then on descriptor_ is set and batches_ is empty, and
 * reader() uses descriptor_ to tell the two states apart. HeldRows owns that descriptor; the Arrow
 * streams get duplicates, because each closes the one it is given. Every call to reader() starts
 * again from the first row.
 */
#include "kestrum/media/held_rows.h"

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/byte_size.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/local/held_bytes.h"

namespace kestrum::media {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using ReaderPtr = std::shared_ptr<arrow::RecordBatchReader>;

Error arrow_error(const arrow::Status& status) { return arrow_bridge::error_from_arrow_status(status); }

Result<int> duplicate(int fd) {
  // The copy is closed on exec and must be closed by whoever receives it. It shares its file
  // offset with the original.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error::io(IoError::from_os(errno));
  return copy;
}

// The rows read back from the held stream under the schema they were
// pulled with (the stream keeps the types; a read may not restore every
// detail of the schema object itself).
class UnderSchema final : public arrow::RecordBatchReader {
 public:
  UnderSchema(ReaderPtr inner, std::shared_ptr<arrow::Schema> schema)
      : inner_(std::move(inner)), schema_(std::move(schema)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(BatchPtr* out) override {
    ARROW_RETURN_NOT_OK(inner_->ReadNext(out));
    if (*out == nullptr) return arrow::Status::OK();
    // Swaps only the schema object and keeps the columns; Arrow returns an error if the column
    // types differ.
    ARROW_ASSIGN_OR_RAISE(*out, (*out)->ReplaceSchema(schema_));
    return arrow::Status::OK();
  }

 private:
  ReaderPtr inner_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace

Result<HeldRows> HeldRows::pull(arrow::RecordBatchReader& reader, const std::string& file_path,
                                uint64_t memory_limit) {
  // From here each early return destroys held, which closes the descriptor if one was opened.
  HeldRows held(reader.schema(), file_path);
  uint64_t in_memory = 0;
  std::shared_ptr<arrow::io::FileOutputStream> out;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer;
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader.ReadNext(&batch); !pulled.ok()) return arrow_error(pulled);
    if (batch == nullptr) break;
    // Once the writer exists, batches go straight to the file and are no longer counted or kept.
    if (writer != nullptr) {
      if (arrow::Status put = writer->WriteRecordBatch(*batch); !put.ok()) return Error::arrow(put);
      continue;
    }
    in_memory += static_cast<uint64_t>(arrow::util::TotalBufferSize(*batch));
    held.batches_.push_back(std::move(batch));
    // The limit is inclusive and is checked after the batch is kept. With a limit of 64 MiB and
    // batches of 30 MiB, the totals 30 and 60 stay in memory; the third makes 90, and all three go
    // to the file.
    if (in_memory <= memory_limit) continue;
    // Past the bound: what is held so far, and every later batch, go to
    // the unnamed file as they come.
    KS_ASSIGN_OR_RETURN(held.descriptor_, local::open_unnamed_file_beside(file_path));
    // The output stream closes its descriptor when it is closed, so it gets a duplicate and the
    // held one stays open for later reads.
    KS_ASSIGN_OR_RETURN(int written_through, duplicate(held.descriptor_));
    arrow::Result<std::shared_ptr<arrow::io::FileOutputStream>> opened =
        arrow::io::FileOutputStream::Open(written_through);
    if (!opened.ok()) {
      ::close(written_through);
      return Error::arrow(opened.status());
    }
    out = std::move(opened).ValueUnsafe();
    arrow::Result<std::shared_ptr<arrow::ipc::RecordBatchWriter>> made =
        arrow::ipc::MakeStreamWriter(out, held.schema_);
    if (!made.ok()) return Error::arrow(made.status());
    writer = std::move(made).ValueUnsafe();
    // The early batches are written before the next one is pulled, which keeps the rows in their
    // original order.
    for (const BatchPtr& early : held.batches_) {
      if (arrow::Status put = writer->WriteRecordBatch(*early); !put.ok()) return Error::arrow(put);
    }
    held.batches_.clear();
  }
  if (writer != nullptr) {
    // Closing the writer ends the IPC stream, and that must come before the size is taken, or
    // size_ would leave out the end of the stream.
    if (arrow::Status closed = writer->Close(); !closed.ok()) return Error::arrow(closed);
    if (arrow::Status closed = out->Close(); !closed.ok()) return Error::arrow(closed);
    struct stat status;
    if (::fstat(held.descriptor_, &status) != 0) return Error::io(IoError::from_os(errno));
    held.size_ = static_cast<int64_t>(status.st_size);
  }
  return held;
}

Result<ReaderPtr> HeldRows::reader() const {
  if (descriptor_ < 0) {
    // The reader gets its own vector of shared batch pointers, so batches_ stays intact for the
    // next call.
    arrow::Result<ReaderPtr> made = arrow::RecordBatchReader::Make(batches_, schema_);
    if (!made.ok()) return Error::arrow(made.status());
    return std::move(made).ValueUnsafe();
  }
  KS_ASSIGN_OR_RETURN(int read_through, duplicate(descriptor_));
  arrow::Result<std::shared_ptr<arrow::io::ReadableFile>> file = arrow::io::ReadableFile::Open(read_through);
  if (!file.ok()) {
    ::close(read_through);
    return Error::arrow(file.status());
  }
  // The segment reads by position from 0 to size_, so neither the offset the writer left at the
  // end nor another reader on the same file disturbs it.
  arrow::Result<std::shared_ptr<arrow::io::InputStream>> stream =
      arrow::io::RandomAccessFile::GetStream(std::move(file).ValueUnsafe(), 0, size_);
  if (!stream.ok()) return Error::arrow(stream.status());
  arrow::Result<std::shared_ptr<arrow::ipc::RecordBatchStreamReader>> read =
      arrow::ipc::RecordBatchStreamReader::Open(std::move(stream).ValueUnsafe());
  if (!read.ok()) return Error::arrow(read.status());
  ReaderPtr back = std::move(read).ValueUnsafe();
  // The comparison includes metadata, so a schema that differs only there is still wrapped to give
  // back the pulled one.
  if (back->schema()->Equals(*schema_, true)) return back;
  return ReaderPtr(std::make_shared<UnderSchema>(std::move(back), schema_));
}

// The source is left with descriptor -1, so its destructor does not close the file that now
// belongs to the new object.
HeldRows::HeldRows(HeldRows&& other) noexcept
    : schema_(std::move(other.schema_)), file_path_(std::move(other.file_path_)),
      batches_(std::move(other.batches_)), descriptor_(std::exchange(other.descriptor_, -1)),
      size_(std::exchange(other.size_, 0)) {}

HeldRows::~HeldRows() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace kestrum::media
