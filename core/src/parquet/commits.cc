// The commits of one long Parquet write: row groups appended to the staged
// file commit by commit, each commit ending in a footer that lists every row
// group so far.
//
// A commit's rows are written by a fresh Parquet writer whose view of the
// file starts where the footer of the commit before began: the magic it
// opens with is passed over (the file has one), and the positions it asks
// for after it are those of the file, so the offsets its footer records
// hold. Its own
// footer (found by the length the format writes before the closing magic)
// is then replaced by the one of every commit so far.
#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>

#include <array>
#include <cstring>
#include <memory>

#include "kestrum/arrow/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/handle_sink.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/parquet/writer.h"

namespace kestrum::parquet_bridge {

namespace {

constexpr uint64_t kParquetMagicLength = 4;

// One commit's view of the staged file.
class CommitView final : public arrow::io::OutputStream {
 public:
  CommitView(iobase::HandleSink& file, bool skip_magic) : file_(file), skip_(skip_magic ? kParquetMagicLength : 0) {}

  arrow::Status Close() override { return arrow::Status::OK(); }
  bool closed() const override { return false; }
  // Before its first write the view stands at the start of a file (the
  // writer opens only there); from then on at the file's own positions.
  arrow::Result<int64_t> Tell() const override {
    if (!written_) return 0;
    return file_.Tell();
  }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    written_ = true;
    const auto* bytes = static_cast<const uint8_t*>(data);
    auto length = static_cast<uint64_t>(nbytes);
    const uint64_t passed = std::min(skip_, length);
    skip_ -= passed;
    bytes += passed;
    length -= passed;
    if (length == 0) return arrow::Status::OK();
    // The last 8 bytes written: the footer's length and the closing magic.
    for (uint64_t i = length > 8 ? length - 8 : 0; i < length; ++i) {
      std::memmove(tail_.data(), tail_.data() + 1, tail_.size() - 1);
      tail_.back() = bytes[i];
    }
    return file_.Write(bytes, static_cast<int64_t>(length));
  }
  arrow::Status Flush() override { return arrow::Status::OK(); }

  // The length of the footer the last writes ended with.
  uint32_t footer_length() const noexcept {
    uint32_t length = 0;
    std::memcpy(&length, tail_.data(), sizeof length);
    return length;
  }

 private:
  iobase::HandleSink& file_;
  uint64_t skip_;
  bool written_ = false;
  std::array<uint8_t, 8> tail_{};
};

ArrowStatus from_sink(iobase::HandleSink& sink, const arrow::Status& status) {
  if (std::optional<Error> own = sink.take_error()) return ArrowRecordError::core(std::move(*own));
  return ArrowRecordError::arrow(status);
}

}  // namespace

ArrowStatus write_parquet_commits_to_handle(iobase::IOBase& handle, options::CommitSplitter& commits,
                                            const options::ParquetOptions& options, std::optional<uint64_t> workers) {
  if (!iobase::stages_pieces(handle)) {
    return ArrowRecordError::unsupported(Word::from_static("parquet commits"),
                                         Text::from_static("the handle cannot stage a file in pieces"));
  }
  KS_TRY(parquet_writer_properties(options));
  iobase::HandleSink sink(handle);
  if (Status started = sink.start(); !started) return ArrowRecordError::core(std::move(started).error());
  std::shared_ptr<parquet::FileMetaData> so_far;
  // Where the footer of the last published commit begins.
  int64_t footer_at = 0;
  const uint64_t worker_limit = parallel::worker_count(workers);
  auto written = [&]() -> ArrowStatus {
    for (;;) {
      Result<std::shared_ptr<arrow::RecordBatchReader>> part = commits.next_commit();
      if (!part) return ArrowRecordError::core(std::move(part).error());
      if (*part == nullptr && so_far != nullptr) return {};
      if (so_far != nullptr) {
        if (arrow::Status cut = sink.rewind(footer_at); !cut.ok()) return from_sink(sink, cut);
      }
      auto view = std::make_shared<CommitView>(sink, so_far != nullptr);
      KS_ASSIGN_OR_RETURN(ParquetRecordWriter writer,
                          ParquetRecordWriter::open(view, commits.schema(), options, worker_limit));
      if (*part != nullptr) {
        for (uint64_t index = 0;; ++index) {
          std::shared_ptr<arrow::RecordBatch> batch;
          if (arrow::Status next = (*part)->ReadNext(&batch); !next.ok()) {
            return arrow_bridge::recover_wrapped_error(next);
          }
          if (!batch) break;
          if (ArrowStatus put = writer.write(*batch, index); !put) {
            if (std::optional<Error> own = sink.take_error()) return ArrowRecordError::core(std::move(*own));
            return put;
          }
        }
      }
      if (ArrowStatus closed = writer.close(); !closed) {
        if (std::optional<Error> own = sink.take_error()) return ArrowRecordError::core(std::move(*own));
        return closed;
      }
      std::shared_ptr<parquet::FileMetaData> own = writer.metadata();
      if (own == nullptr) return ArrowRecordError::internal("parquet_bridge: a closed writer has no footer");
      arrow::Result<int64_t> end = sink.Tell();
      if (!end.ok()) return from_sink(sink, end.status());
      const int64_t own_footer = *end - 8 - static_cast<int64_t>(view->footer_length());
      if (own_footer < 0) return ArrowRecordError::internal("parquet_bridge: a footer longer than its file");
      if (so_far == nullptr) {
        so_far = std::move(own);
      } else {
        // The footer of every commit so far replaces the commit's own.
        if (arrow::Status cut = sink.rewind(own_footer); !cut.ok()) return from_sink(sink, cut);
        KS_TRY(parquet_call([&] {
          so_far->AppendRowGroups(*own);
          parquet::WriteFileMetaData(*so_far, &sink);
          return arrow::Status::OK();
        }));
      }
      footer_at = own_footer;
      if (arrow::Status flushed = sink.Flush(); !flushed.ok()) return from_sink(sink, flushed);
      if (!handle.in_scope()) {
        if (Status published = handle.flush(); !published) return ArrowRecordError::core(std::move(published).error());
      }
      if (*part == nullptr) return {};
    }
  }();
  if (!written) (void)handle.discard();
  return written;
}

}  // namespace kestrum::parquet_bridge
