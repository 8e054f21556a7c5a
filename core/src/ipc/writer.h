#pragma once
// Arrow IPC record writers: the stream format and the file format, each
// message encoded into the sink as its batch arrives.
//
// Both write the schema message first and each record batch (after the
// dictionaries it needs) as it is given. A trailer ends what was written so
// far as a whole, readable unit: the end-of-stream marker for a stream; for
// a file, the marker and then the footer (the schema and the blocks of every
// dictionary and record batch), its length and the closing magic. The
// trailer can be cut off again (`RewindableSink::rewind`) and writing goes
// on after the last batch, so each commit of a long write publishes a whole
// stream or file without re-encoding what came before.
//
// A file holds one dictionary per dictionary-encoded field: a batch whose
// dictionary differs from the one already written is refused (the format's
// readers would otherwise see it replaced).
//
// Thread-safety: a writer belongs to one thread at a time.
#include <arrow/io/interfaces.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::ipc {

enum class IpcFormat : uint8_t { Stream, File };

// An output stream whose end can be moved back to an earlier position,
// dropping what was written past it.
class RewindableSink : public arrow::io::OutputStream {
 public:
  virtual arrow::Status rewind(int64_t position) = 0;
};

// A sink over a string held in memory.
class StringSink final : public RewindableSink {
 public:
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(bytes_.size()); }
  arrow::Status Write(const void* data, int64_t nbytes) override;
  arrow::Status rewind(int64_t position) override;

  const std::string& bytes() const noexcept { return bytes_; }
  std::string take() noexcept { return std::move(bytes_); }

 private:
  std::string bytes_;
  bool closed_ = false;
};

// The batch with every array of no rows, at any depth, made afresh at
// offset 0: what Arrow's IPC encoder needs of the child of a list (the
// batch itself when nothing changes).
arrow::Result<std::shared_ptr<arrow::RecordBatch>> with_fresh_empty_arrays(
    const std::shared_ptr<arrow::RecordBatch>& batch);

class IpcRecordWriter {
 public:
  // Opens a writer of `format` over `sink` (which must outlive it) for
  // batches of the root's children, the dictionary ids beneath the root
  // carried in the schema's transport entry; the file's magic and the schema
  // message are written at once.
  static ArrowResult<std::unique_ptr<IpcRecordWriter>> open(RewindableSink& sink, const Field& root, IpcFormat format);

  IpcRecordWriter(const IpcRecordWriter&) = delete;
  IpcRecordWriter& operator=(const IpcRecordWriter&) = delete;
  ~IpcRecordWriter();

  // The schema every batch is written under.
  const std::shared_ptr<arrow::Schema>& schema() const noexcept;

  // Writes one batch (columns of types that lay out alike seen under the
  // schema's; any other batch refused). A trailer written before is cut off
  // first.
  ArrowStatus write(const std::shared_ptr<arrow::RecordBatch>& batch);

  // Writes the trailer after everything written so far; the sink then holds
  // a whole stream or file.
  ArrowStatus write_trailer();

  // What the writer keeps (its messages' places in the sink).
  struct State;

 private:
  explicit IpcRecordWriter(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace kestrum::ipc
