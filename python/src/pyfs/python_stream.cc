/*
 * Adapts a Python file object to the core's input file, input stream and output stream interfaces.
 * The three classes only forward to a shared StreamCore, which holds the object, a running
 * position, the first failure and the bytes Python returned beyond a request. Reads, writes, seeks
 * and flushes first ask refusal(), then call the Python method under the interpreter lock. An
 * exception goes through fail(), after which these operations answer the same error without
 * reaching Python. Reads drain the kept bytes before calling Python, and a seek has to allow for
 * them and then drop them.
 */
#include "kspy/pyfs/python_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "kspy/glue/gil.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/pyfs/calls.h"

namespace kestrum::py {
namespace {

using iobase::SeekFrom;

// A stream is handed only its Python object, not the path it was opened from, so the storage
// errors made by fail() carry these fixed names.
constexpr std::string_view kStreamPath = "<stream>";
constexpr std::string_view kStreamFilesystem = "pyarrow";

// The sum, held at the largest uint64_t instead of wrapping, so a huge count reported by Python
// cannot make the position jump back.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// What the three roles share: the Python object, the first failure, the
// position and whether close was called.
class StreamCore {
 public:
  StreamCore(Ref stream, std::string_view noun, uint64_t position)
      : stream_(std::move(stream)), noun_(noun), position_(position) {}

  // The stored failure again, or the closed-stream error; nothing when the
  // stream may be used.
  std::optional<Error> refusal() const {
    // The failure is tested before closed_, so a stream that failed and was then closed keeps
    // answering its first error.
    if (failure_) return failure_->clone();
    if (closed_) {
      return Error::io(IoError::custom(IoKind::Other,
                                       Text::copy_unchecked("I/O operation on closed " + std::string(noun_))));
    }
    return std::nullopt;
  }

  // Stores the pending exception as the stream's failure and answers it.
  Error fail(Word operation) {
    // Needs the interpreter lock and a pending Python exception. Callers get here only after
    // refusal() found no failure, or from close() with none stored, so an earlier failure is never
    // overwritten.
    failure_ = fetch_storage_error(operation, kStreamPath, kStreamFilesystem);
    return failure_->clone();
  }

  // Bytes of one read answer (bytes, bytearray or any buffer, or a sequence
  // of integers 0-255; a str is refused), as a bytes object.
  PyResult<Ref> chunk_of(Ref answer) {
    if (PyBytes_CheckExact(answer.get())) return answer;
    // Refused by hand so that the message names read(). Other types that PyBytes_FromObject cannot
    // turn into bytes, such as None or an int, raise its TypeError.
    if (PyUnicode_Check(answer.get())) {
      PyErr_SetString(PyExc_TypeError, "read() should return bytes, not str");
      return error_set();
    }
    return checked(PyBytes_FromObject(answer.get()));
  }

  // Hands out what an earlier answer left over first, then asks Python for
  // at most the rest; bytes beyond the request are kept for the next read.
  Result<uint64_t> read(std::span<char> destination) {
    if (auto refused = refusal()) return std::move(*refused);
    if (destination.empty()) return uint64_t{0};
    // A read served from kept bytes returns without the lock or a Python call, even when it fills
    // only part of the destination. If 4 bytes are asked for and Python answers 6, 4 are handed
    // out and 2 kept; the next read of 4 returns those 2.
    if (!surplus_.empty()) {
      const std::size_t n = surplus_.take(destination);
      position_ = saturating_add(position_, n);
      return uint64_t{n};
    }
    gil::Acquired gil;
    Ref size = Ref::steal(PyLong_FromSize_t(destination.size()));
    if (!size) return fail(Word("read"));
    PyResult<Ref> answer = call_method(stream_.borrow(), "read", {size.get()});
    if (!answer) return fail(Word("read"));
    PyResult<Ref> chunk = chunk_of(std::move(*answer));
    if (!chunk) return fail(Word("read"));
    const std::string_view bytes(PyBytes_AS_STRING(chunk->get()), static_cast<std::size_t>(PyBytes_GET_SIZE(chunk->get())));
    const std::size_t n = surplus_.place(bytes, destination);
    position_ = saturating_add(position_, n);
    return uint64_t{n};
  }

  // Leaves position_ and the kept bytes alone, so positioned reads do not disturb sequential ones.
  // An answer longer than the destination is cut to fit, and its excess is dropped.
  Result<uint64_t> read_at(uint64_t offset, std::span<char> destination) {
    if (auto refused = refusal()) return std::move(*refused);
    gil::Acquired gil;
    Ref size = Ref::steal(PyLong_FromSize_t(destination.size()));
    Ref at = Ref::steal(PyLong_FromUnsignedLongLong(offset));
    if (!size || !at) return fail(Word("read_at"));
    PyResult<Ref> answer = call_method(stream_.borrow(), "read_at", {size.get(), at.get()});
    if (!answer) return fail(Word("read_at"));
    PyResult<Ref> chunk = chunk_of(std::move(*answer));
    if (!chunk) return fail(Word("read_at"));
    const std::size_t n = std::min(static_cast<std::size_t>(PyBytes_GET_SIZE(chunk->get())), destination.size());
    std::memcpy(destination.data(), PyBytes_AS_STRING(chunk->get()), n);
    return uint64_t{n};
  }

  Result<uint64_t> seek(SeekFrom from, int64_t offset) {
    if (auto refused = refusal()) return std::move(*refused);
    gil::Acquired gil;
    const int whence = from == SeekFrom::Start ? 0 : from == SeekFrom::Current ? 1 : 2;
    // Bytes kept from an earlier read lie ahead of the object's own
    // position: a seek from here counts from where the caller stands.
    int64_t target = offset;
    // With 3 bytes kept, a seek of +5 from the current position is sent to Python as +2, because
    // the object already stands 3 bytes further on. A result below the int64_t range is held at
    // its minimum.
    if (from == SeekFrom::Current) {
      const auto ahead = static_cast<int64_t>(std::min<uint64_t>(surplus_.size(), std::numeric_limits<int64_t>::max()));
      target = offset < std::numeric_limits<int64_t>::min() + ahead ? std::numeric_limits<int64_t>::min()
                                                                     : offset - ahead;
    }
    Ref at = Ref::steal(PyLong_FromLongLong(target));
    Ref how = Ref::steal(PyLong_FromLong(whence));
    if (!at || !how) return fail(Word("seek"));
    if (!call_method(stream_.borrow(), "seek", {at.get(), how.get()})) return fail(Word("seek"));
    // The kept bytes belong to the old position. Without this, the next read would hand them out
    // as if they stood at the new one.
    surplus_.clear();
    // The new position is asked for, not computed, since a seek from the end depends on a size
    // that is unknown here.
    PyResult<Ref> told = call_method(stream_.borrow(), "tell");
    if (!told) return fail(Word("seek"));
    PyResult<uint64_t> position = index_u64(told->borrow());
    if (!position) return fail(Word("seek"));
    position_ = *position;
    return position_;
  }

  // The position advances by the count Python reports, not by bytes.size(). That count is returned
  // as well, so a caller can see a short write.
  Result<uint64_t> write(std::string_view bytes) {
    if (auto refused = refusal()) return std::move(*refused);
    gil::Acquired gil;
    Ref data = Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!data) return fail(Word("write"));
    PyResult<Ref> answer = call_method(stream_.borrow(), "write", {data.get()});
    if (!answer) return fail(Word("write"));
    PyResult<uint64_t> count = index_u64(answer->borrow());
    if (!count) return fail(Word("write"));
    position_ = saturating_add(position_, *count);
    return *count;
  }

  Status flush() {
    if (auto refused = refusal()) return std::move(*refused);
    gil::Acquired gil;
    if (!call_method(stream_.borrow(), "flush")) return fail(Word("flush"));
    return ok();
  }

  Status close() {
    if (closed_) {
      if (failure_) return failure_->clone();
      return ok();
    }
    // Set before the call, so a close that raises is not tried again; later calls answer the
    // stored failure.
    closed_ = true;
    gil::Acquired gil;
    PyResult<Ref> answer = call_method(stream_.borrow(), "close");
    // The Python object is closed even after a failure, but the first failure stays the answer. An
    // exception raised by this close is cleared so that it does not remain pending.
    if (failure_) {
      if (!answer) PyErr_Clear();
      return failure_->clone();
    }
    if (!answer) return fail(Word("close"));
    return ok();
  }

  // Answered from the stream's own count without Python, so it still works after a failure or a
  // close.
  uint64_t tell() const noexcept { return position_; }
  bool closed() const noexcept { return closed_; }

 private:
  Ref stream_;
  // Only a view: the text passed in must outlive the stream. The classes below pass string
  // literals.
  std::string_view noun_;
  uint64_t position_;
  bool closed_ = false;
  std::optional<Error> failure_;
  SurplusBytes surplus_;
};

class InputFileOverPython final : public iobase::InputFile {
 public:
  explicit InputFileOverPython(Ref stream) : core_(std::move(stream), "input file", 0) {}
  Result<uint64_t> read(std::span<char> destination) override { return core_.read(destination); }
  Result<uint64_t> tell() const override { return core_.tell(); }
  Status close() override { return core_.close(); }
  bool closed() const override { return core_.closed(); }
  Result<uint64_t> read_at(uint64_t offset, std::span<char> destination) override {
    return core_.read_at(offset, destination);
  }
  Result<uint64_t> seek(SeekFrom from, int64_t offset) override { return core_.seek(from, offset); }

 private:
  StreamCore core_;
};

class InputStreamOverPython final : public iobase::InputStream {
 public:
  explicit InputStreamOverPython(Ref stream) : core_(std::move(stream), "input stream", 0) {}
  Result<uint64_t> read(std::span<char> destination) override { return core_.read(destination); }
  Result<uint64_t> tell() const override { return core_.tell(); }
  Status close() override { return core_.close(); }
  bool closed() const override { return core_.closed(); }

 private:
  StreamCore core_;
};

class OutputStreamOverPython final : public iobase::OutputStream {
 public:
  // The object is not asked for its position, so the caller must give the right one; writes add to
  // it.
  OutputStreamOverPython(Ref stream, uint64_t position) : core_(std::move(stream), "output stream", position) {}
  Result<uint64_t> write(std::string_view bytes) override { return core_.write(bytes); }
  Result<uint64_t> tell() const override { return core_.tell(); }
  Status flush() override { return core_.flush(); }
  Status close() override { return core_.close(); }
  bool closed() const override { return core_.closed(); }

 private:
  StreamCore core_;
};

}  // namespace

std::unique_ptr<iobase::InputFile> python_input_file(Ref stream) {
  return std::make_unique<InputFileOverPython>(std::move(stream));
}
std::unique_ptr<iobase::InputStream> python_input_stream(Ref stream) {
  return std::make_unique<InputStreamOverPython>(std::move(stream));
}
std::unique_ptr<iobase::OutputStream> python_output_stream(Ref stream, uint64_t position) {
  return std::make_unique<OutputStreamOverPython>(std::move(stream), position);
}

}  // namespace kestrum::py
