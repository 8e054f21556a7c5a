/*
 * Moves bytes between native code and Python file objects. The reader hands out kept surplus
 * first, then makes one Python call for as much as the destination holds. The writer offers bytes,
 * switches to text if its first offer is refused with TypeError, and reports how much was taken. A
 * Python exception goes into the reader's shared slot or the writer's own field, and the native
 * caller sees only a generic I/O error. The writer then stays failed for good, while the reader is
 * blocked only as long as the slot holds an exception.
 */
#include "kspy/pyfs/python_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kspy/glue/errors.h"
#include "kspy/pyfs/calls.h"

namespace kestrum::py {
namespace {

Error io_other(std::string_view message) { return Error::io(IoError::custom(IoKind::Other, Text::copy_unchecked(message))); }

// The length of the longest prefix of `bytes` that does not end inside a
// UTF-8 sequence (at most three bytes are held back).
std::size_t whole_utf8_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // The lead byte gives the length of its sequence. For 61 E2 82, back 1 is a continuation byte
    // and back 2 finds E2, which needs 3 bytes but has 2, so the prefix is 1 byte long. With AC
    // appended, E2 is found at back 3 and all 4 bytes count.
    std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return need > back ? size - back : size;
  }
  // Reached for empty input, or when no lead byte turns up in the last three bytes: a complete
  // four-byte sequence, or malformed text that the strict decode in write_text refuses.
  return size;
}

// A failure on the way answers false with the Python error cleared; write() then counts a None
// answer as all bytes taken.
bool is_raw_file(Borrowed file) {
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  if (!io) {
    PyErr_Clear();
    return false;
  }
  Ref raw = Ref::steal(PyObject_GetAttrString(io.get(), "RawIOBase"));
  if (!raw) {
    PyErr_Clear();
    return false;
  }
  const int answer = PyObject_IsInstance(file.get(), raw.get());
  if (answer < 0) PyErr_Clear();
  return answer == 1;
}

}  // namespace

void PythonFailureSlot::put(Ref exception) {
  // Declared outside the locked block so that the replaced exception is released after the mutex:
  // releasing it may run Python code, which must not happen under the lock.
  Ref dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(exception_, std::move(exception));
  }
}

Ref PythonFailureSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(exception_);
}

bool PythonFailureSlot::holds() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(exception_);
}

Error record_python_read_failure(PythonFailureSlot& slot, Ref exception) {
  slot.put(std::move(exception));
  return io_other("Python stream read failed");
}

namespace {

// A read() answer the adapter refuses is raised to the caller as the Python
// exception it is, like a failure of read() itself, never as the decoder's
// I/O error. The message names the method called.
Error refuse_python_answer(PythonFailureSlot& slot, PyObject* type, std::string_view before, const char* method,
                           std::string_view after) {
  std::string message(before);
  message += method;
  message += after;
  PyErr_SetString(type, message.c_str());
  return record_python_read_failure(slot, take_exception());
}

}  // namespace

// read() gets here only once surplus_ is empty, which keeps the bytes in stream order.
uint64_t PythonFileReader::deliver_python_chunk(std::string_view chunk, std::span<char> destination) {
  return surplus_.place(chunk, destination);
}

Result<uint64_t> PythonFileReader::read(std::span<char> destination) {
  if (!surplus_.empty()) return uint64_t{surplus_.take(destination)};
  if (slot_->holds()) return io_other("Python stream read already failed");
  if (destination.empty()) return uint64_t{0};
  gil::Acquired gil;
  Ref size = Ref::steal(PyLong_FromSize_t(destination.size()));
  // A failed size conversion becomes the same kind of result as a failed call, so the next line
  // records either exception.
  PyResult<Ref> answer = size ? call_method(file_.borrow(), method_, {size.get()}) : PyResult<Ref>(error_set());
  if (!answer) return record_python_read_failure(*slot_, take_exception());
  if (PyUnicode_Check(answer->get())) {
    // A text file counts characters, and one character may take up to four bytes of UTF-8. With
    // room for 4 bytes, "ééé" passes as 3 characters, encodes to 6 bytes, fills the 4 and leaves 2
    // as surplus.
    if (PyUnicode_GET_LENGTH(answer->get()) > static_cast<Py_ssize_t>(destination.size())) {
      return refuse_python_answer(*slot_, PyExc_OSError, "text file ", method_,
                                  "() returned more characters than requested");
    }
    Py_ssize_t length = 0;
    // The bytes belong to the str and last only as long as `answer`. A lone surrogate cannot be
    // encoded and fails here.
    const char* utf8 = PyUnicode_AsUTF8AndSize(answer->get(), &length);
    if (utf8 == nullptr) return record_python_read_failure(*slot_, take_exception());
    return deliver_python_chunk(std::string_view(utf8, static_cast<std::size_t>(length)), destination);
  }
  Py_buffer view;
  if (PyObject_GetBuffer(answer->get(), &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    return refuse_python_answer(*slot_, PyExc_TypeError, "file ", method_, "() must return str or bytes-like data");
  }
  const std::string_view chunk(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  // `chunk` points into the object's own memory, so it has to be placed before the view is
  // released; both outcomes pass through the single release below.
  Result<uint64_t> placed = chunk.size() > destination.size()
                                ? Result<uint64_t>(refuse_python_answer(*slot_, PyExc_OSError, "binary file ", method_,
                                                                        "() returned more data than requested"))
                                : Result<uint64_t>(deliver_python_chunk(chunk, destination));
  PyBuffer_Release(&view);
  return placed;
}

Error PythonFileWriter::fail(Ref exception) {
  failure_ = std::move(exception);
  // Stays set after take_failure() has emptied failure_, so a later write cannot reach the file
  // again.
  failed_ = true;
  return io_other("Python stream write failed");
}

// The caller must hold the interpreter lock, since exceptions are set here. `piece` must be above
// 0: an empty slice makes write() answer 0, which raises `short_write`.
PyStatus write_whole(PythonFileWriter& writer, std::string_view bytes, PyObject* failure_type,
                     std::string_view short_write, std::size_t piece) {
  while (!bytes.empty()) {
    Result<uint64_t> wrote = writer.write(bytes.substr(0, std::min(piece, bytes.size())));
    if (!wrote) {
      if (Ref failure = writer.take_failure()) {
        PyErr_SetRaisedException(failure.release());
        return error_set();
      }
      return raise_message(failure_type, wrote.error().message());
    }
    if (*wrote == 0) return raise_message(failure_type, short_write);
    bytes.remove_prefix(static_cast<std::size_t>(std::min<uint64_t>(*wrote, bytes.size())));
  }
  return {};
}

Result<uint64_t> PythonFileWriter::write(std::string_view bytes) {
  if (failed_) return io_other("Python stream write already failed");
  if (bytes.empty()) return uint64_t{0};
  if (mode_ == Mode::Text) return write_text(bytes);
  gil::Acquired gil;
  Ref data = Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!data) return fail(take_exception());
  PyResult<Ref> answer = call_method(file_.borrow(), "write", {data.get()});
  if (!answer) {
    // Only an undecided writer may fall back to text. Once a bytes write has gone through, a
    // TypeError is a real failure of the file.
    if (mode_ == Mode::Undecided && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      mode_ = Mode::Text;
      return write_text(bytes);
    }
    return fail(take_exception());
  }
  mode_ = Mode::Bytes;
  if (answer->get() == Py_None) {
    // A buffered file takes every byte; a raw file answers None when it
    // took nothing (it would block), and those bytes were not written.
    if (!is_raw_file(file_.borrow())) return uint64_t{bytes.size()};
    PyErr_SetString(PyExc_BlockingIOError, "file write() took no bytes: the raw stream would block");
    return fail(take_exception());
  }
  // bool is a subclass of int in Python, so True would otherwise pass as a count of 1.
  if (PyBool_Check(answer->get()) || !PyLong_Check(answer->get())) {
    PyErr_SetString(PyExc_TypeError, "file write() must return an integer or None");
    return fail(take_exception());
  }
  const unsigned long long count = PyLong_AsUnsignedLongLong(answer->get());
  if (!PyErr_Occurred() && count == 0 && zero_ == ZeroCount::TookNothing) return uint64_t{0};
  // A negative or oversized integer leaves an OverflowError set, which is replaced by the OSError.
  // For 10 bytes offered, -1, 0 and 11 all end here, except that 0 was already answered above
  // under TookNothing.
  if (PyErr_Occurred() || count == 0 || count > bytes.size()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OSError, "file write() returned an invalid byte count");
    return fail(take_exception());
  }
  return uint64_t{count};
}

// Text route: the pending bytes' whole UTF-8 prefix is written as text, a
// cut-off tail waits for the next write; the file may take fewer characters
// than offered, and the rest is offered again.
Result<uint64_t> PythonFileWriter::write_text(std::string_view bytes) {
  gil::Acquired gil;
  text_tail_.append(bytes);
  const std::size_t whole = whole_utf8_prefix(text_tail_);
  // The held-back bytes are reported as taken because text_tail_ now owns them. For "é" split as
  // C3 and A9, the first write answers 1 without calling the file, and the second writes the whole
  // character.
  if (whole == 0) return uint64_t{bytes.size()};
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(text_tail_.data(), static_cast<Py_ssize_t>(whole), "strict"));
  if (!text) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "native codec emitted invalid UTF-8");
    return fail(take_exception());
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
  Py_ssize_t written = 0;
  while (written < length) {
    // `written` counts characters, not bytes, so the rest is cut from the str and not from
    // text_tail_.
    Ref rest = written == 0 ? Ref::incref(text.get()) : Ref::steal(PyUnicode_Substring(text.get(), written, length));
    if (!rest) return fail(take_exception());
    PyResult<Ref> answer = call_method(file_.borrow(), "write", {rest.get()});
    if (!answer) return fail(take_exception());
    // On the text route None means that everything offered was taken.
    if (answer->get() == Py_None) break;
    if (PyBool_Check(answer->get()) || !PyLong_Check(answer->get())) {
      PyErr_SetString(PyExc_TypeError, "file write() must return an integer or None");
      return fail(take_exception());
    }
    const unsigned long long count = PyLong_AsUnsignedLongLong(answer->get());
    const auto remaining = static_cast<unsigned long long>(length - written);
    if (PyErr_Occurred() || count == 0 || count > remaining) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OSError, "file write() returned an invalid character count");
      return fail(take_exception());
    }
    written += static_cast<Py_ssize_t>(count);
  }
  // Only the unfinished tail, at most three bytes, stays for the next write. The answer is the
  // size of this call's input, whatever number of characters the file counted.
  text_tail_.erase(0, whole);
  return uint64_t{bytes.size()};
}

}  // namespace kestrum::py
