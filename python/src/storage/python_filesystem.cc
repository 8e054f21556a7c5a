/*
 * Lets the system use a pyarrow filesystem object through its own FileSystem interface. An
 * operation takes the interpreter lock, calls the Python method, converts the answer and turns a
 * raised exception into a storage error before the lock is given up. Opened files are wrapped in
 * PythonInput or PythonOutput, which hold their own reference to the native file and take the lock
 * again for their calls into it. foreign_location is the way in from Python: it checks the object,
 * builds the adapter and binds it to a path. python_filesystem_of finds the adapter again behind a
 * bound location.
 */
#include "kspy/storage/python_filesystem.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrum/iobase/location.h"
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/glue/text.h"

namespace kestrum::py::storage {
namespace {

using iobase::FileInfo;
using iobase::StorageKind;

// The value of a Python step, or the system's error for the exception it
// left pending (fetched and converted, the indicator cleared).
template <class T>
Result<T> storage_result(PyResult<T> step, Word operation, std::string_view path, std::string_view filesystem) {
  if (step) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*step);
    }
  }
  // The exception sits in the interpreter, not in `step`. The caller must therefore still hold the
  // lock here, and nothing between the failing step and this line may clear the indicator.
  return std::unexpected(fetch_storage_error(operation, path, filesystem));
}

// Takes borrowed arguments, which the caller keeps alive for the length of the call. An empty list
// still makes an empty tuple, because PyObject_Call accepts no null there; null `keywords` means
// no keyword arguments.
PyResult<Ref> call_method(Borrowed object, const char* name, std::initializer_list<PyObject*> args,
                          PyObject* keywords = nullptr) {
  KS_PY_ASSIGN(Ref method, checked(PyObject_GetAttrString(object.get(), name)));
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference, so each borrowed argument is first turned into an owned
  // one. Without that, freeing the tuple would drop a reference the caller still counts on.
  for (PyObject* arg : args) PyTuple_SET_ITEM(tuple.get(), i++, Borrowed(arg).to_ref().release());
  return checked(PyObject_Call(method.get(), tuple.get(), keywords));
}

// The dictionary takes its own reference to each value, so borrowed ones such as Py_True can be
// passed as they are.
PyResult<Ref> keywords(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [key, value] : items) KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), key, value)));
  return dict;
}

// The result only tells success from failure. For None it is 0 while `out` stays empty, so callers
// must read `out` and not the returned number.
PyResult<int64_t> optional_i64(Borrowed value, std::optional<int64_t>& out) {
  if (value.get() == Py_None) return 0;
  long long v = PyLong_AsLongLong(value.get());
  // PyLong_AsLongLong uses -1 both as a value and as its error mark. A time of -1, one nanosecond
  // before the epoch, is kept because no exception is pending.
  if (v == -1 && PyErr_Occurred()) return error_set();
  out = v;
  return v;
}

// A pyarrow FileInfo as the system's: File, Directory or NotFound.
PyResult<FileInfo> file_info_from_python(Borrowed info) {
  FileInfo out;
  KS_PY_ASSIGN(Ref path, checked(PyObject_GetAttrString(info.get(), "path")));
  if (!PyUnicode_Check(path.get())) return raise_downcast_error(path.borrow(), &PyUnicode_Type);
  KS_PY_ASSIGN(std::string_view path_text, str_utf8(path.borrow()));
  out.path = Text::copy_unchecked(path_text);
  KS_PY_ASSIGN(Ref type, checked(PyObject_GetAttrString(info.get(), "type")));
  KS_PY_ASSIGN(Ref name, checked(PyObject_GetAttrString(type.get(), "name")));
  if (!PyUnicode_Check(name.get())) return raise_downcast_error(name.borrow(), &PyUnicode_Type);
  // This is a view that owns no bytes, so `name` has to stay alive until the last comparison
  // below.
  KS_PY_ASSIGN(std::string_view type_name, str_utf8(name.borrow()));
  std::optional<int64_t> size, mtime;
  KS_PY_ASSIGN(Ref size_object, checked(PyObject_GetAttrString(info.get(), "size")));
  KS_PY_TRY(optional_i64(size_object.borrow(), size));
  KS_PY_ASSIGN(Ref mtime_object, checked(PyObject_GetAttrString(info.get(), "mtime_ns")));
  KS_PY_TRY(optional_i64(mtime_object.borrow(), mtime));
  if (type_name == "File") {
    out.kind = StorageKind::File;
    // A negative size is left unset rather than turned into a huge unsigned number: -1 gives no
    // size, 0 gives an empty file's size of 0.
    if (size && *size >= 0) out.size = static_cast<uint64_t>(*size);
    out.modified_ns = mtime;
  } else if (type_name == "Directory") {
    out.kind = StorageKind::Directory;
    out.modified_ns = mtime;
  } else if (type_name == "NotFound") {
    // A missing path is a normal answer with this kind, not an error. pyarrow's own type named
    // "Unknown" is something else and falls to the ValueError below.
    out.kind = StorageKind::Unknown;
  } else {
    return raise_message(PyExc_ValueError, "unsupported Arrow file type " + std::string(type_name));
  }
  return out;
}

PyResult<Ref> py_path(std::string_view path) { return py_text(path); }

// The kind a pyarrow filesystem reports at `path`; nothing when it cannot
// tell (the failure is discarded). Needs the interpreter lock.
std::optional<StorageKind> kind_at(PyObject* filesystem, std::string_view path) {
  auto info = [&]() -> PyResult<FileInfo> {
    KS_PY_ASSIGN(Ref text, py_path(path));
    KS_PY_ASSIGN(Ref answer, call_method(filesystem, "get_file_info", {text.get()}));
    return file_info_from_python(answer.borrow());
  }();
  if (!info) {
    // This drops whatever exception is pending, so a caller that is handling a failure must have
    // taken its own exception out of the interpreter first, as the two functions below do.
    PyErr_Clear();
    return std::nullopt;
  }
  return info->kind;
}

// "expected a {expected} at {path}, got a {got}", masked, as an Io error of `kind`.
Error wrong_kind_error(IoKind kind, std::string_view expected, std::string_view path, std::string_view got) {
  return Error::io(IoError::custom(kind, Text::copy_unchecked("expected a " + std::string(expected) + " at " +
                                                              iobase::mask_secrets(path) + ", got a " +
                                                              std::string(got))));
}

// The error of a failed call that expected a file at `path`: a directory
// standing there is said so; anything else is the exception's mapping.
// `second` is a further path the call named (the destination of a copy).
Error file_call_error(PyObject* filesystem, Word operation, std::string_view path, std::string_view type_name,
                      std::optional<std::string_view> second = std::nullopt) {
  // Needs a pending exception and the lock. Taking the exception out also clears the indicator,
  // which kind_at needs, since it calls into Python again.
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  if (may_be_directory_error(exception.borrow())) {
    // The filesystem is asked again only after an exception that may mean a directory. When a copy
    // from file `a` to directory `b` fails, `a` is probed first and found to be a file, so the
    // error names `b`; were both directories, it would name `a`.
    for (std::optional<std::string_view> at : {std::optional<std::string_view>(path), second}) {
      if (at && kind_at(filesystem, *at) == StorageKind::Directory) {
        return wrong_kind_error(IoKind::IsADirectory, "file", *at, "directory");
      }
    }
  }
  return exception_to_storage_error(exception.borrow(), operation, path, type_name);
}

// The same for a call that expected a directory at `path`.
Error directory_call_error(PyObject* filesystem, Word operation, std::string_view path, std::string_view type_name) {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  // Only a file standing at the path changes the error. A missing path, or one whose kind can't be
  // told, keeps the mapping of the original exception.
  if (may_be_directory_error(exception.borrow()) && kind_at(filesystem, path) == StorageKind::File) {
    return wrong_kind_error(IoKind::NotADirectory, "directory", path, "file");
  }
  return exception_to_storage_error(exception.borrow(), operation, path, type_name);
}



// ---- Streams over pyarrow native files --------------------------------------------

// The `closed` attribute of a native file; false when it cannot be read.
bool native_file_closed(const Ref& file) {
  // Takes the lock itself, since closed() may be asked from a thread that doesn't hold it.
  gil::Acquired held;
  Ref answer = Ref::steal(PyObject_GetAttrString(file.get(), "closed"));
  if (!answer) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(answer.get()) == 1;
}

// Reads through a native file's `read(n)`; bytes answered beyond n are kept
// for the next read rather than lost.
class PythonInput final : public iobase::InputFile {
 public:
  PythonInput(Ref file, std::string path, std::string filesystem)
      : file_(std::move(file)), path_(std::move(path)), filesystem_(std::move(filesystem)) {}
  ~PythonInput() override {
    gil::Acquired held;
    // The reference is dropped here because members are destroyed after this body, when `held` is
    // already gone, and releasing a Python object without the lock is not allowed.
    file_.reset();
  }

  Result<uint64_t> read(std::span<char> destination) override {
    // Held-over bytes come first in file order and are served without the lock or a Python call.
    // The read may then be short: with 2 bytes held, a read for 10 answers 2, and the next one
    // reaches the file.
    if (!surplus_.empty()) return take_surplus(destination);
    gil::Acquired held;
    PyResult<uint64_t> step = [&]() -> PyResult<uint64_t> {
      KS_PY_ASSIGN(Ref size, checked(PyLong_FromSize_t(destination.size())));
      KS_PY_ASSIGN(Ref bytes, call_method(file_.borrow(), "read", {size.get()}));
      return place(bytes.borrow(), destination, true);
    }();
    return storage_result(std::move(step), "read", path_, filesystem_);
  }

  Result<uint64_t> read_at(uint64_t offset, std::span<char> destination) override {
    gil::Acquired held;
    // The threshold is 1,048,576 bytes. Below it one read_at call and a copy is enough; from it
    // on, the extra tell and seek calls are accepted to avoid a large temporary object.
    if (destination.size() >= kDirectReadSize) {
      return storage_result(read_into(offset, destination), "read_at", path_, filesystem_);
    }
    PyResult<uint64_t> step = [&]() -> PyResult<uint64_t> {
      KS_PY_ASSIGN(Ref size, checked(PyLong_FromSize_t(destination.size())));
      KS_PY_ASSIGN(Ref at, checked(PyLong_FromUnsignedLongLong(offset)));
      // pyarrow's read_at takes the byte count first and the offset second, the reverse of this
      // method's own order.
      KS_PY_ASSIGN(Ref bytes, call_method(file_.borrow(), "read_at", {size.get(), at.get()}));
      // Bytes beyond the window are dropped here. Keeping them would put bytes from `offset` in
      // front of the next sequential read.
      return place(bytes.borrow(), destination, false);
    }();
    return storage_result(std::move(step), "read_at", path_, filesystem_);
  }

  Result<uint64_t> seek(iobase::SeekFrom from, int64_t offset) override {
    gil::Acquired held;
    surplus_.clear();
    PyResult<uint64_t> step = [&]() -> PyResult<uint64_t> {
      KS_PY_ASSIGN(Ref at, checked(PyLong_FromLongLong(offset)));
      // Python's whence: 0 from the start, 1 from the current position, 2 from the end.
      const long code = from == iobase::SeekFrom::Start ? 0 : from == iobase::SeekFrom::Current ? 1 : 2;
      KS_PY_ASSIGN(Ref whence, checked(PyLong_FromLong(code)));
      KS_PY_ASSIGN(Ref answer, call_method(file_.borrow(), "seek", {at.get(), whence.get()}));
      return FromPython<uint64_t>::convert(answer.borrow());
    }();
    return storage_result(std::move(step), "seek", path_, filesystem_);
  }

  Result<uint64_t> tell() const override {
    gil::Acquired held;
    PyResult<uint64_t> step = [&]() -> PyResult<uint64_t> {
      KS_PY_ASSIGN(Ref answer, call_method(file_.borrow(), "tell", {}));
      KS_PY_ASSIGN(uint64_t position, FromPython<uint64_t>::convert(answer.borrow()));
      // The file is ahead of the reader by the bytes held over. If a read for 4 was answered with
      // 6, the file tells 6, 2 are held and the answer is 4. The minimum keeps the unsigned
      // subtraction from wrapping.
      return position - std::min<uint64_t>(position, surplus_.size());
    }();
    return storage_result(std::move(step), "tell", path_, filesystem_);
  }

  Status close() override {
    gil::Acquired held;
    // Since read() serves held-over bytes before it asks the file, leaving them would let a read
    // succeed after the close.
    surplus_.clear();
    PyResult<void> step = [&]() -> PyResult<void> {
      KS_PY_TRY(call_method(file_.borrow(), "close", {}));
      return {};
    }();
    return storage_result(std::move(step), "close", path_, filesystem_);
  }

  bool closed() const override { return native_file_closed(file_); }

 private:
  // Windows this large are read straight into the destination (seek,
  // readinto, seek back) rather than through an intermediate bytes object.
  static constexpr std::size_t kDirectReadSize = 1 << 20;

  // Runs under the lock that read_at has taken. It moves the file's own position for a while,
  // whereas the read_at call of the smaller windows does not.
  PyResult<uint64_t> read_into(uint64_t offset, std::span<char> destination) {
    // This is the file's own position, already past any held-over bytes, so going back to it keeps
    // `surplus_` and the file in step.
    KS_PY_ASSIGN(Ref told, call_method(file_.borrow(), "tell", {}));
    KS_PY_ASSIGN(Ref at, checked(PyLong_FromUnsignedLongLong(offset)));
    KS_PY_TRY(call_method(file_.borrow(), "seek", {at.get()}));
    KS_PY_ASSIGN(Ref view, checked(PyMemoryView_FromMemory(destination.data(),
                                                           static_cast<Py_ssize_t>(destination.size()), PyBUF_WRITE)));
    KS_PY_ASSIGN(Ref answer, call_method(file_.borrow(), "readinto", {view.get()}));
    KS_PY_ASSIGN(uint64_t count, FromPython<uint64_t>::convert(answer.borrow()));
    KS_PY_TRY(call_method(file_.borrow(), "seek", {told.get()}));
    // A count larger than the window is cut to it, so the caller is never told of more bytes than
    // `destination` can hold.
    return std::min<uint64_t>(count, destination.size());
  }

  Result<uint64_t> take_surplus(std::span<char> destination) {
    // Serves what fits and keeps the rest in order: with 5 bytes held and room for 3, it copies 3
    // and leaves 2 for the next read.
    const std::size_t n = std::min(destination.size(), surplus_.size());
    std::memcpy(destination.data(), surplus_.data(), n);
    surplus_.erase(0, n);
    return n;
  }

  PyResult<uint64_t> place(Borrowed bytes, std::span<char> destination, bool keep_surplus) {
    Py_buffer view;
    // Anything that offers a contiguous buffer is accepted, not just bytes. Another answer, such
    // as None, fails here with Python's TypeError.
    if (PyObject_GetBuffer(bytes.get(), &view, PyBUF_SIMPLE) < 0) return error_set();
    const auto length = static_cast<std::size_t>(view.len);
    const std::size_t n = std::min(length, destination.size());
    std::memcpy(destination.data(), view.buf, n);
    // The rest is copied before the release, after which `view.buf` may no longer be used. Nothing
    // is overwritten by the assignment, because read() only gets here with `surplus_` empty.
    if (keep_surplus && length > n) surplus_.assign(static_cast<const char*>(view.buf) + n, length - n);
    PyBuffer_Release(&view);
    return n;
  }

  Ref file_;
  std::string path_;
  std::string filesystem_;
  std::string surplus_;
};

// Writes through a native file and counts the position itself, so tell() needs neither the lock
// nor a Python call. The count starts at the position given on opening: 0 for a new stream, the
// file's own tell for an append.
class PythonOutput final : public iobase::OutputStream {
 public:
  PythonOutput(Ref file, std::string path, std::string filesystem, uint64_t position)
      : file_(std::move(file)), path_(std::move(path)), filesystem_(std::move(filesystem)), position_(position) {}
  ~PythonOutput() override {
    gil::Acquired held;
    file_.reset();
  }

  Result<uint64_t> write(std::string_view bytes) override {
    gil::Acquired held;
    PyResult<uint64_t> step = [&]() -> PyResult<uint64_t> {
      // The data is copied into a bytes object of its own, so the Python side may hold on to it
      // after `bytes` is gone.
      KS_PY_ASSIGN(Ref data, checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
      KS_PY_ASSIGN(Ref answer, call_method(file_.borrow(), "write", {data.get()}));
      // A stream that answers None wrote nothing it owns up to.
      if (answer.get() == Py_None) return 0;
      return FromPython<uint64_t>::convert(answer.borrow());
    }();
    auto written = storage_result(std::move(step), "write", path_, filesystem_);
    // Only what the file says it took is counted, and a failed write leaves the position alone. If
    // 10 bytes are offered and 6 accepted, the position moves by 6 and the caller learns of 6.
    if (written) position_ += *written;
    return written;
  }

  Result<uint64_t> tell() const override { return position_; }

  Status flush() override { return call("flush"); }
  Status close() override { return call("close"); }

  bool closed() const override { return native_file_closed(file_); }

 private:
  // `name` is both the Python method and the operation named in the error. It goes through
  // Word::from_static, so pass string literals, as flush and close do.
  Status call(const char* name) {
    gil::Acquired held;
    PyResult<void> step = [&]() -> PyResult<void> {
      KS_PY_TRY(call_method(file_.borrow(), name, {}));
      return {};
    }();
    return storage_result(std::move(step), Word::from_static(name), path_, filesystem_);
  }

  Ref file_;
  std::string path_;
  std::string filesystem_;
  uint64_t position_;
};

// A listing collected whole and sorted by path.
class CollectedListing final : public iobase::FileInfoIter {
 public:
  explicit CollectedListing(std::vector<Result<FileInfo>> items) : items_(std::move(items)) {}
  std::optional<Result<FileInfo>> next() override {
    if (next_ >= items_.size()) return std::nullopt;
    // Each entry is moved out, so the listing can be walked once. The entries are plain values,
    // and no lock is needed here.
    return std::move(items_[next_++]);
  }

 private:
  std::vector<Result<FileInfo>> items_;
  std::size_t next_ = 0;
};

}  // namespace

// `filesystem_` is a raw pointer that owns one reference: a new one is taken and released into it
// here, and the destructor takes it back. The caller must hold the lock.
PythonFileSystem::PythonFileSystem(Borrowed filesystem, std::string type_name)
    : filesystem_(filesystem.to_ref().release()), type_name_(std::move(type_name)) {}

PythonFileSystem::~PythonFileSystem() {
  gil::Acquired held;
  // Wraps the owned pointer again so that its reference is dropped while `held` is still in force.
  Ref::steal(filesystem_).reset();
}

const void* PythonFileSystem::identity() noexcept {
  // The address of this static is the type's tag, unique in the process; its value is never read.
  // Comparing it with type_id() is what permits the static_casts to this class.
  static const char tag = 0;
  return &tag;
}

bool PythonFileSystem::same_filesystem(const iobase::FileSystem& other) const {
  // A comparison that fails counts as "not the same". Use equals() where the failure matters.
  auto answer = equals(other);
  return answer && *answer;
}

Result<bool> PythonFileSystem::equals(const iobase::FileSystem& other) const {
  if (other.type_id() != identity()) return false;
  const auto& theirs = static_cast<const PythonFileSystem&>(other);
  // Two adapters over one Python object are equal without taking the lock or calling Python.
  if (theirs.filesystem_ == filesystem_) return true;
  gil::Acquired held;
  PyResult<bool> step = [&]() -> PyResult<bool> {
    KS_PY_ASSIGN(Ref answer, call_method(filesystem_, "equals", {theirs.filesystem_}));
    int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return error_set();
    return truth == 1;
  }();
  return storage_result(std::move(step), "equals", "<filesystem>", type_name_);
}

Result<std::string> PythonFileSystem::normalize_path(std::string_view path) const {
  gil::Acquired held;
  PyResult<std::string> step = [&]() -> PyResult<std::string> {
    KS_PY_ASSIGN(Ref text, py_path(path));
    KS_PY_ASSIGN(Ref answer, call_method(filesystem_, "normalize_path", {text.get()}));
    if (!PyUnicode_Check(answer.get())) return raise_downcast_error(answer.borrow(), &PyUnicode_Type);
    KS_PY_ASSIGN(std::string_view normal, str_utf8(answer.borrow()));
    // The text is copied out because `answer`, which the view came from, is released when the
    // lambda returns.
    return std::string(normal);
  }();
  return storage_result(std::move(step), "normalize_path", path, type_name_);
}

// Success doesn't mean that the path exists: a missing one comes back as a value of kind Unknown,
// and only a raised exception is an error.
Result<FileInfo> PythonFileSystem::get_file_info(std::string_view path) {
  gil::Acquired held;
  PyResult<FileInfo> step = [&]() -> PyResult<FileInfo> {
    KS_PY_ASSIGN(Ref text, py_path(path));
    KS_PY_ASSIGN(Ref answer, call_method(filesystem_, "get_file_info", {text.get()}));
    return file_info_from_python(answer.borrow());
  }();
  return storage_result(std::move(step), "get_file_info", path, type_name_);
}

Result<std::unique_ptr<iobase::FileInfoIter>> PythonFileSystem::select_file_info(const iobase::FileSelector& selector) {
  gil::Acquired held;
  PyResult<std::vector<FileInfo>> step = [&]() -> PyResult<std::vector<FileInfo>> {
    KS_PY_ASSIGN(Ref fs, checked(PyImport_ImportModule("pyarrow.fs")));
    KS_PY_ASSIGN(Ref base, py_path(selector.base_dir.view()));
    KS_PY_ASSIGN(Ref named, keywords({{"base_dir", base.get()},
                                      {"recursive", selector.recursive ? Py_True : Py_False},
                                      {"allow_not_found", selector.allow_not_found ? Py_True : Py_False}}));
    KS_PY_ASSIGN(Ref made, call_method(fs.borrow(), "FileSelector", {}, named.get()));
    KS_PY_ASSIGN(Ref answer, call_method(filesystem_, "get_file_info", {made.get()}));
    KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(answer.get())));
    std::vector<FileInfo> entries;
    // The whole listing is drained and converted under this one lock. A single entry that can't be
    // converted fails the listing, and the entries gathered so far are dropped.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      KS_PY_ASSIGN(FileInfo info, file_info_from_python(item.borrow()));
      entries.push_back(std::move(info));
    }
    if (PyErr_Occurred()) return error_set();
    return entries;
  }();
  std::vector<Result<FileInfo>> items;
  if (!step) {
    // A failure is handed over as the listing's only item, while the call itself succeeds. Callers
    // meet the error on the first next().
    items.push_back(std::unexpected(fetch_storage_error("get_file_info", selector.base_dir.view(), type_name_)));
  } else {
    // Paths are compared byte by byte, so `a/10` comes before `a/2`. Entries with equal paths keep
    // the order in which pyarrow gave them.
    std::stable_sort(step->begin(), step->end(),
                     [](const FileInfo& a, const FileInfo& b) { return a.path.view() < b.path.view(); });
    for (FileInfo& info : *step) items.emplace_back(std::move(info));
  }
  return std::make_unique<CollectedListing>(std::move(items));
}

namespace {

// One call of a method that answers nothing.
template <class Build, class OnFailure>
Status void_call(PyObject* filesystem, const char* method, Build build, OnFailure on_failure) {
  gil::Acquired held;
  // The answer object is a temporary that dies within this statement, under the lock. `on_failure`
  // must also run before the lock is given up, since it reads the exception that `build` left
  // pending.
  if (build(filesystem, method)) return ok();
  return std::unexpected(on_failure());
}

PyResult<Ref> path_call(PyObject* filesystem, const char* method, std::string_view path, PyObject* named = nullptr) {
  KS_PY_ASSIGN(Ref text, py_path(path));
  return call_method(filesystem, method, {text.get()}, named);
}

}  // namespace

Status PythonFileSystem::create_dir(std::string_view path, bool recursive) {
  return void_call(
      filesystem_, "create_dir",
      [&](PyObject* fs, const char* m) -> PyResult<Ref> {
        KS_PY_ASSIGN(Ref named, keywords({{"recursive", recursive ? Py_True : Py_False}}));
        return path_call(fs, m, path, named.get());
      },
      [&] { return fetch_storage_error("create_dir", path, type_name_); });
}

Status PythonFileSystem::delete_dir(std::string_view) {
  // Refused without asking Python: pyarrow's delete_dir removes a directory with all its contents,
  // so it can't stand in for a deletion that must spare a directory in use.
  return std::unexpected(error_unsupported("non-recursive directory deletion", type_name_));
}

Status PythonFileSystem::delete_dir_recursive(std::string_view path) {
  return void_call(
      filesystem_, "delete_dir", [&](PyObject* fs, const char* m) { return path_call(fs, m, path); },
      [&] { return directory_call_error(filesystem_, "delete_dir", path, type_name_); });
}

Status PythonFileSystem::delete_dir_contents(std::string_view path, bool missing_dir_ok) {
  return void_call(
      filesystem_, "delete_dir_contents",
      [&](PyObject* fs, const char* m) -> PyResult<Ref> {
        KS_PY_ASSIGN(Ref named, keywords({{"missing_dir_ok", missing_dir_ok ? Py_True : Py_False}}));
        return path_call(fs, m, path, named.get());
      },
      [&] { return directory_call_error(filesystem_, "delete_dir_contents", path, type_name_); });
}

Status PythonFileSystem::delete_root_dir_contents() {
  return void_call(
      filesystem_, "delete_dir_contents",
      [&](PyObject* fs, const char* m) -> PyResult<Ref> {
        // pyarrow refuses to empty the root unless this keyword is set. The empty path given below
        // stands for the root.
        KS_PY_ASSIGN(Ref named, keywords({{"accept_root_dir", Py_True}}));
        return path_call(fs, m, "", named.get());
      },
      [&] { return fetch_storage_error("delete_root_dir_contents", "<root>", type_name_); });
}

Status PythonFileSystem::delete_file(std::string_view path) {
  return void_call(
      filesystem_, "delete_file", [&](PyObject* fs, const char* m) { return path_call(fs, m, path); },
      [&] { return file_call_error(filesystem_, "delete_file", path, type_name_); });
}

namespace {

PyResult<Ref> two_path_call(PyObject* filesystem, const char* method, std::string_view source,
                            std::string_view destination) {
  KS_PY_ASSIGN(Ref from, py_path(source));
  KS_PY_ASSIGN(Ref to, py_path(destination));
  return call_method(filesystem, method, {from.get(), to.get()});
}

}  // namespace

Status PythonFileSystem::copy_file(std::string_view source, std::string_view destination) {
  return void_call(
      filesystem_, "copy_file",
      [&](PyObject* fs, const char* m) { return two_path_call(fs, m, source, destination); },
      [&] { return file_call_error(filesystem_, "copy_file", source, type_name_, destination); });
}

Status PythonFileSystem::move(std::string_view source, std::string_view destination) {
  return void_call(
      filesystem_, "move", [&](PyObject* fs, const char* m) { return two_path_call(fs, m, source, destination); },
      [&] { return file_call_error(filesystem_, "move", source, type_name_, destination); });
}

Result<std::unique_ptr<iobase::InputFile>> PythonFileSystem::open_input_file(std::string_view path) {
  gil::Acquired held;
  PyResult<Ref> step = path_call(filesystem_, "open_input_file", path);
  // The lock taken above is still held here, as file_call_error reads the pending exception and
  // may query the filesystem again.
  if (!step) return std::unexpected(file_call_error(filesystem_, "open_input_file", path, type_name_));
  Ref file = std::move(*step);
  return std::make_unique<PythonInput>(std::move(file), std::string(path), type_name_);
}

Result<std::unique_ptr<iobase::InputStream>> PythonFileSystem::open_input_stream(std::string_view path) {
  gil::Acquired held;
  PyResult<Ref> step = [&]() -> PyResult<Ref> {
    // pyarrow's default is to detect compression from the file name, which would decode `x.gz`
    // while reading. None gives the bytes as stored.
    KS_PY_ASSIGN(Ref named, keywords({{"compression", Py_None}}));
    return path_call(filesystem_, "open_input_stream", path, named.get());
  }();
  if (!step) return std::unexpected(file_call_error(filesystem_, "open_input_stream", path, type_name_));
  Ref file = std::move(*step);
  return std::make_unique<PythonInput>(std::move(file), std::string(path), type_name_);
}

Result<std::unique_ptr<iobase::OutputStream>> PythonFileSystem::open_output_stream(std::string_view path) {
  gil::Acquired held;
  PyResult<Ref> step = [&]() -> PyResult<Ref> {
    // None again switches the detection off; otherwise writing to `x.gz` would compress the bytes
    // on the way out.
    KS_PY_ASSIGN(Ref named, keywords({{"compression", Py_None}}));
    return path_call(filesystem_, "open_output_stream", path, named.get());
  }();
  if (!step) return std::unexpected(file_call_error(filesystem_, "open_output_stream", path, type_name_));
  Ref file = std::move(*step);
  return std::make_unique<PythonOutput>(std::move(file), std::string(path), type_name_, 0);
}

Result<std::unique_ptr<iobase::OutputStream>> PythonFileSystem::open_append_stream(std::string_view path) {
  gil::Acquired held;
  PyResult<std::pair<Ref, uint64_t>> step = [&]() -> PyResult<std::pair<Ref, uint64_t>> {
    KS_PY_ASSIGN(Ref named, keywords({{"compression", Py_None}}));
    KS_PY_ASSIGN(Ref file, path_call(filesystem_, "open_append_stream", path, named.get()));
    // Appending has to count from the end of what is there: if the file holds 100 bytes, tell
    // answers 100, and a write of 5 brings the position to 105.
    auto told = call_method(file.borrow(), "tell", {});
    auto position = told ? FromPython<uint64_t>::convert(told->borrow()) : PyResult<uint64_t>(error_set());
    if (!position) {
      // The stream is open but unusable without its position, so it is closed. The first exception
      // is set aside meanwhile, because Python code must not be called with one pending, and an
      // exception from the close is dropped in its favour.
      Ref pending = Ref::steal(PyErr_GetRaisedException());
      Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
      // PyErr_SetRaisedException steals the reference, hence the release. The caller then reports
      // why the position was missing, not how the close went.
      PyErr_SetRaisedException(pending.release());
      return error_set();
    }
    return std::pair<Ref, uint64_t>(std::move(file), *position);
  }();
  if (!step) return std::unexpected(file_call_error(filesystem_, "open_append_stream", path, type_name_));
  auto opened = std::move(*step);
  return std::make_unique<PythonOutput>(std::move(opened.first), std::string(path), type_name_, opened.second);
}

PyResult<bool> is_arrow_filesystem(Borrowed value) {
  // A failing import of pyarrow is raised to the caller and not answered as false. Subclasses of
  // FileSystem count as filesystems.
  KS_PY_ASSIGN(Ref fs, checked(PyImport_ImportModule("pyarrow.fs")));
  KS_PY_ASSIGN(Ref base, checked(PyObject_GetAttrString(fs.get(), "FileSystem")));
  int answer = PyObject_IsInstance(value.get(), base.get());
  if (answer < 0) return error_set();
  return answer == 1;
}

PyResult<iobase::BoundLocation> foreign_location(Borrowed filesystem, std::string_view path,
                                                 std::optional<std::string_view> uri) {
  KS_PY_ASSIGN(bool arrow, is_arrow_filesystem(filesystem));
  if (!arrow) {
    return raise_message(PyExc_ValueError,
                         "expected a pyarrow.fs.FileSystem, got " + python_type_name(Py_TYPE(filesystem.get())));
  }
  KS_PY_ASSIGN(Ref name, checked(PyObject_GetAttrString(filesystem.get(), "type_name")));
  if (!PyUnicode_Check(name.get())) return raise_downcast_error(name.borrow(), &PyUnicode_Type);
  KS_PY_ASSIGN(std::string_view type_name, str_utf8(name.borrow()));
  // The adapter takes its own reference and a copy of the name, so the caller's object and `name`
  // may go once the location is bound.
  auto adapter = std::make_shared<PythonFileSystem>(filesystem, std::string(type_name));
  auto bound = iobase::bind_location(std::move(adapter), path, uri);
  if (!bound) return storage_error_to_python(std::move(bound.error()));
  return std::move(*bound);
}

const PythonFileSystem* python_filesystem_of(const iobase::BoundLocation& location) {
  const iobase::FileSystem& fs = *location.filesystem();
  // The tag is checked before the cast, so a location on another kind of filesystem gives null.
  // The pointer returned owns nothing and is valid only as long as the location's filesystem
  // lives.
  if (fs.type_id() != PythonFileSystem::identity()) return nullptr;
  return static_cast<const PythonFileSystem*>(&fs);
}

}  // namespace kestrum::py::storage
