#pragma once
// Readers and writers over caller-owned Python file objects, and the step
// of a native iterator over a Python iterator. Each takes the interpreter
// lock for its Python calls, so it may run on a native thread. The Python
// exception that stopped one is kept for its owner to raise in place of
// the native error, which only says that the Python side failed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/iobase/stream.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/result.h"
#include "kspy/pyfs/calls.h"

namespace kestrum::py {

// Where a reader or iterator keeps the Python exception that stopped it;
// shared with its owner.
class PythonFailureSlot {
 public:
  // Keeps `exception`, dropping one kept before.
  void put(Ref exception);
  // The kept exception, taken out.
  Ref take();
  bool holds() const;

 private:
  mutable std::mutex mutex_;
  Ref exception_;
};
using PythonFailureSlotPtr = std::shared_ptr<PythonFailureSlot>;

// A byte reader over a Python file object's read(size): bytes-like answers
// are taken as they are (one longer than asked for is refused), str answers
// are encoded as UTF-8 and what does not fit is handed out by the next reads.
class PythonFileReader final : public iobase::ByteSource {
 public:
  // `method` names the reading method, "read" or "readline", called with
  // the size wanted.
  PythonFileReader(Ref file, PythonFailureSlotPtr slot, const char* method = "read")
      : file_(std::move(file)), slot_(std::move(slot)), method_(method) {}
  Result<uint64_t> read(std::span<char> destination) override;

  // Places a chunk the object answered into `destination`; bytes that do
  // not fit are kept for the next reads. The count placed.
  uint64_t deliver_python_chunk(std::string_view chunk, std::span<char> destination);

 private:
  Ref file_;
  PythonFailureSlotPtr slot_;
  const char* method_;
  SurplusBytes surplus_;
};

// Keeps `exception` in the slot and answers the reader's I/O error.
Error record_python_read_failure(PythonFailureSlot& slot, Ref exception);

// A byte writer over a Python file object's write: binary files take bytes;
// a file whose first write refuses bytes with TypeError is written as text
// (UTF-8, a character split across writes held back until it is whole).
class PythonFileWriter {
 public:
  // What a binary file's write() answering 0 means: a count no write may
  // answer (refused), or that the file took nothing (a short write of no
  // bytes, which `write_whole` ends with its own text).
  enum class ZeroCount : uint8_t { Invalid, TookNothing };
  explicit PythonFileWriter(Ref file, ZeroCount zero = ZeroCount::Invalid) : file_(std::move(file)), zero_(zero) {}
  // The count the file accepted: all of it when a buffered file answers
  // None; nothing, and a failure, when a raw file answers None (it would
  // block). Fewer than all bytes is a short write.
  Result<uint64_t> write(std::string_view bytes);
  // The Python exception of the failed write, taken out.
  Ref take_failure() { return std::move(failure_); }
  // Whether text mode still holds the start of an unfinished UTF-8 sequence.
  bool holds_partial_text() const noexcept { return !text_tail_.empty(); }

 private:
  enum class Mode : uint8_t { Undecided, Bytes, Text };
  Result<uint64_t> write_text(std::string_view bytes);
  Error fail(Ref exception);

  Ref file_;
  Ref failure_;
  bool failed_ = false;
  Mode mode_ = Mode::Undecided;
  ZeroCount zero_ = ZeroCount::Invalid;
  std::string text_tail_;
};

// Writes all of `bytes` through `writer` in pieces of at most `piece` bytes,
// continuing short writes. The file's own exception is raised unchanged; any
// other failure raises `failure_type` with the error's message, and a write
// that takes nothing raises it with `short_write`.
PyStatus write_whole(PythonFileWriter& writer, std::string_view bytes, PyObject* failure_type,
                     std::string_view short_write, std::size_t piece = std::string_view::npos);

}  // namespace kestrum::py
