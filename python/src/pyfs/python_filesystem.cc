/*
 * Lets native storage code work on a Python filesystem object with the methods of
 * pyarrow.fs.FileSystem. foreign_location checks such an object, wraps it in the adapter and binds
 * it to a path. An operation that reaches Python takes the interpreter lock, converts its paths,
 * calls the method and turns the answer or the exception into a native result. For calls on files
 * and directories, some exceptions first lead to a second query of the path, so that the error can
 * say that a folder stood where a file was expected, or the reverse. That query needs the original
 * exception taken out of the interpreter beforehand.
 */
#include "kspy/pyfs/python_filesystem.h"

#include <algorithm>
#include <vector>

#include "kestrum/uri/uri.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/glue/text.h"
#include "kspy/pyfs/calls.h"
#include "kspy/pyfs/python_stream.h"

namespace kestrum::py {
namespace {

using iobase::FileInfo;
using iobase::FileInfoIter;
using iobase::FileSelector;
using iobase::StorageKind;

// Stands in for the path in errors about the root, whose real path is the empty string.
constexpr std::string_view kRootName = "<root>";

// Gives messages such as "expected a file at data/x, got a directory", with the path passed
// through mask_secrets first.
Error expected_got(IoKind kind, std::string_view expected, std::string_view path, std::string_view got) {
  return Error::io(IoError::custom(
      kind, Text::from_lossy("expected a " + std::string(expected) + " at " + iobase::mask_secrets(path) + ", got a " +
                             std::string(got))));
}

Error is_a_directory(std::string_view path) { return expected_got(IoKind::IsADirectory, "file", path, "directory"); }

// Takes a new reference because Ref gives one back when it dies; the PyResult wrapper lets callers
// unwrap it with KS_PY_ASSIGN like the other conversions.
PyResult<Ref> bool_object(bool value) { return Ref::incref(value ? Py_True : Py_False); }

// A listing collected before it is handed out: no Python call is made
// while it is drained.
class CollectedInfos final : public FileInfoIter {
 public:
  explicit CollectedInfos(std::vector<FileInfo> infos) : infos_(std::move(infos)) {}
  explicit CollectedInfos(Error failure) : failure_(std::move(failure)) {}

  // A stored failure is handed out once and then cleared. As infos_ is empty in that case, the
  // next call ends the iteration. Infos are moved out, so a listing can be drained only once.
  std::optional<Result<FileInfo>> next() override {
    if (failure_) {
      Error failure = std::move(*failure_);
      failure_.reset();
      return Result<FileInfo>(std::move(failure));
    }
    if (at_ == infos_.size()) return std::nullopt;
    return Result<FileInfo>(std::move(infos_[at_++]));
  }

 private:
  std::vector<FileInfo> infos_;
  // Index of the next info to hand out; never above infos_.size().
  std::size_t at_ = 0;
  std::optional<Error> failure_;
};

PyResult<std::optional<int64_t>> optional_i64(Borrowed info, const char* name) {
  KS_PY_ASSIGN(Ref value, checked(PyObject_GetAttrString(info.get(), name)));
  if (value.get() == Py_None) return std::optional<int64_t>();
  const long long number = PyLong_AsLongLong(value.get());
  // -1 is both a valid number and the error mark of PyLong_AsLongLong, so only a set exception
  // makes it a failure; an mtime_ns of -1 is returned as it is.
  if (number == -1 && PyErr_Occurred()) return error_set();
  return std::optional<int64_t>(number);
}

PyResult<std::string> str_attribute(Borrowed object, const char* name) {
  KS_PY_ASSIGN(Ref value, checked(PyObject_GetAttrString(object.get(), name)));
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(value.get())->tp_name);
    return error_set();
  }
  KS_PY_ASSIGN(std::string_view text, str_utf8(value.borrow()));
  // Copied because the view points into the Python str, which `value` releases on return.
  return std::string(text);
}

// The info of `path`, the Python exception set on failure.
PyResult<FileInfo> info_at(Borrowed filesystem, std::string_view path) {
  KS_PY_ASSIGN(Ref text, path_text(path));
  KS_PY_ASSIGN(Ref info, call_method(filesystem, "get_file_info", {text.get()}));
  return file_info_from_python(info.borrow());
}

// Whether a folder stands at `path`; any failure answers false.
bool is_directory_at(Borrowed filesystem, std::string_view path) {
  PyResult<FileInfo> info = info_at(filesystem, path);
  if (!info) {
    PyErr_Clear();
    return false;
  }
  return info->kind == StorageKind::Directory;
}

// A bool answer of pyarrow's equals (numpy's bool accepted too).
std::optional<bool> bool_answer(Borrowed answer) {
  if (PyBool_Check(answer.get())) return answer.get() == Py_True;
  // numpy's bool is not a subclass of Python's, so PyBool_Check does not recognise it. If numpy or
  // the attribute cannot be had, the answer counts as not a bool.
  Ref numpy_bool = module_attribute_or_null("numpy", "bool_");
  if (numpy_bool && PyObject_IsInstance(answer.get(), numpy_bool.get()) == 1) {
    const int truth = PyObject_IsTrue(answer.get());
    if (truth >= 0) return truth == 1;
  }
  // Clears what the numpy check may have left, so that the caller can set its own TypeError.
  PyErr_Clear();
  return std::nullopt;
}

}  // namespace

// The address of the static serves as the type's tag; its value is never read. An equal type_id()
// is what permits the static_casts to PythonFileSystem in this code.
const void* PythonFileSystem::type_identity() noexcept {
  static const char identity = 0;
  return &identity;
}

// True only for two adapters over the very same Python object. It compares pointers and so needs
// neither the interpreter lock nor a Python call; equals() goes on to ask the objects themselves.
bool PythonFileSystem::same_filesystem(const FileSystem& other) const {
  return other.type_id() == type_identity() &&
         static_cast<const PythonFileSystem&>(other).filesystem_.get() == filesystem_.get();
}

Result<bool> PythonFileSystem::equals(const FileSystem& other) const {
  if (other.type_id() != type_identity()) return false;
  const auto& python = static_cast<const PythonFileSystem&>(other);
  // Both quick answers come before the lock is taken, so Python is asked only about two distinct
  // objects.
  if (python.filesystem_.get() == filesystem_.get()) return true;
  gil::Acquired gil;
  PyResult<Ref> answer = call_method(object(), "equals", {python.filesystem_.get()});
  if (!answer) return fetch_storage_error(Word("equals"), "<filesystem>", type_name_);
  if (std::optional<bool> equal = bool_answer(answer->borrow())) return *equal;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(answer->get())->tp_name);
  return fetch_storage_error(Word("equals"), "<filesystem>", type_name_);
}

Result<std::string> PythonFileSystem::normalize_path(std::string_view path) const {
  gil::Acquired gil;
  // The lambda gives KS_PY_ASSIGN a function returning PyResult to leave early from. Whichever
  // step fails, the exception is still set and is converted in one place after it. Other
  // operations here use the same form.
  auto normalized = [&]() -> PyResult<std::string> {
    KS_PY_ASSIGN(Ref text, path_text(path));
    KS_PY_ASSIGN(Ref answer, call_method(object(), "normalize_path", {text.get()}));
    if (!PyUnicode_Check(answer.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(answer.get())->tp_name);
      return error_set();
    }
    KS_PY_ASSIGN(std::string_view utf8, str_utf8(answer.borrow()));
    return std::string(utf8);
  }();
  if (!normalized) return fetch_storage_error(Word("normalize_path"), path, type_name_);
  return std::move(*normalized);
}

Result<FileInfo> PythonFileSystem::get_file_info(std::string_view path) {
  gil::Acquired gil;
  PyResult<FileInfo> info = info_at(object(), path);
  if (!info) return fetch_storage_error(Word("get_file_info"), path, type_name_);
  return std::move(*info);
}

// A failure while collecting is not returned from here: it becomes the first and only item of the
// iterator, so callers have to check the items as well as this result.
Result<std::unique_ptr<FileInfoIter>> PythonFileSystem::select_file_info(const FileSelector& selector) {
  gil::Acquired gil;
  auto collected = [&]() -> PyResult<std::vector<FileInfo>> {
    KS_PY_ASSIGN(Ref selector_type, checked(PyImport_ImportModule("pyarrow.fs")));
    // The variable holds the module first and then the class; the attribute is fetched before the
    // module reference is replaced.
    KS_PY_ASSIGN(selector_type, checked(PyObject_GetAttrString(selector_type.get(), "FileSelector")));
    KS_PY_ASSIGN(Ref base, path_text(selector.base_dir.view()));
    KS_PY_ASSIGN(Ref recursive, bool_object(selector.recursive));
    KS_PY_ASSIGN(Ref allow, bool_object(selector.allow_not_found));
    // "__call__" looked up on the class constructs an instance, which lets call_method build the
    // selector with keyword arguments.
    KS_PY_ASSIGN(Ref made, call_method(selector_type.borrow(), "__call__", {},
                                       {{"base_dir", base.get()},
                                        {"recursive", recursive.get()},
                                        {"allow_not_found", allow.get()}}));
    // Given a selector instead of a path, get_file_info answers a sequence of infos.
    KS_PY_ASSIGN(Ref answer, call_method(object(), "get_file_info", {made.get()}));
    KS_PY_ASSIGN(Ref items, checked(PyObject_GetIter(answer.get())));
    std::vector<FileInfo> infos;
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
      // One info that cannot be converted fails the whole listing; those collected before it are
      // dropped.
      KS_PY_ASSIGN(FileInfo info, file_info_from_python(item.borrow()));
      infos.push_back(std::move(info));
    }
    // PyIter_Next answers null both at the end and on an error; only the set exception tells them
    // apart, and without this check a broken listing would look complete.
    if (PyErr_Occurred()) return error_set();
    return infos;
  }();
  if (!collected) {
    return std::unique_ptr<FileInfoIter>(std::make_unique<CollectedInfos>(
        fetch_storage_error(Word("get_file_info"), selector.base_dir.view(), type_name_)));
  }
  std::vector<FileInfo> infos = std::move(*collected);
  // Makes the order independent of the one the Python object answered in. Paths compare as plain
  // strings, so "b/10" comes before "b/2".
  std::stable_sort(infos.begin(), infos.end(),
                   [](const FileInfo& a, const FileInfo& b) { return a.path.view() < b.path.view(); });
  return std::unique_ptr<FileInfoIter>(std::make_unique<CollectedInfos>(std::move(infos)));
}

Status PythonFileSystem::create_dir(std::string_view path, bool recursive) {
  gil::Acquired gil;
  auto made = [&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref text, path_text(path));
    KS_PY_ASSIGN(Ref flag, bool_object(recursive));
    return call_method(object(), "create_dir", {text.get()}, {{"recursive", flag.get()}});
  }();
  if (!made) return fetch_storage_error(Word("create_dir"), path, type_name_);
  return ok();
}

// Refused without asking Python: the object's delete_dir removes the contents too, which is why
// delete_dir_recursive is the one that calls it.
Status PythonFileSystem::delete_dir(std::string_view) {
  return error_unsupported(Word("non-recursive directory deletion"), type_name_);
}

Status PythonFileSystem::delete_dir_recursive(std::string_view path) {
  gil::Acquired gil;
  auto deleted = [&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref text, path_text(path));
    return call_method(object(), "delete_dir", {text.get()});
  }();
  if (!deleted) {
    // Taken out before the error is built, because directory_call_error may call Python again and
    // that must not happen with an exception set.
    Ref exception = take_exception();
    return directory_call_error(exception.borrow(), Word("delete_dir"), path);
  }
  return ok();
}

Status PythonFileSystem::delete_dir_contents(std::string_view path, bool missing_dir_ok) {
  gil::Acquired gil;
  auto deleted = [&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref text, path_text(path));
    KS_PY_ASSIGN(Ref flag, bool_object(missing_dir_ok));
    return call_method(object(), "delete_dir_contents", {text.get()}, {{"missing_dir_ok", flag.get()}});
  }();
  if (!deleted) {
    Ref exception = take_exception();
    return directory_call_error(exception.borrow(), Word("delete_dir_contents"), path);
  }
  return ok();
}

// The root is passed as an empty path, which pyarrow refuses to empty unless accept_root_dir is
// true. No query of the path follows a failure, unlike in delete_dir_contents.
Status PythonFileSystem::delete_root_dir_contents() {
  gil::Acquired gil;
  auto deleted = [&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref text, path_text(""));
    return call_method(object(), "delete_dir_contents", {text.get()}, {{"accept_root_dir", Py_True}});
  }();
  if (!deleted) return fetch_storage_error(Word("delete_root_dir_contents"), kRootName, type_name_);
  return ok();
}

Status PythonFileSystem::delete_file(std::string_view path) {
  gil::Acquired gil;
  KS_TRY(call_on_file("delete_file", path, {}));
  return ok();
}

Status PythonFileSystem::copy_file(std::string_view source, std::string_view destination) {
  return transfer("copy_file", source, destination);
}

Status PythonFileSystem::move(std::string_view source, std::string_view destination) {
  return transfer("move", source, destination);
}

// `method` is both the name of the Python method called and the operation named in the error. Both
// callers pass string literals.
Status PythonFileSystem::transfer(const char* method, std::string_view source, std::string_view destination) {
  gil::Acquired gil;
  auto done = [&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref from, path_text(source));
    KS_PY_ASSIGN(Ref to, path_text(destination));
    return call_method(object(), method, {from.get(), to.get()});
  }();
  if (!done) {
    Ref exception = take_exception();
    return copy_call_error(exception.borrow(), Word::from_static(method), source, destination);
  }
  return ok();
}

Result<std::unique_ptr<iobase::InputFile>> PythonFileSystem::open_input_file(std::string_view path) {
  gil::Acquired gil;
  KS_ASSIGN_OR_RETURN(Ref opened, call_on_file("open_input_file", path, {}));
  return python_input_file(std::move(opened));
}

Result<std::unique_ptr<iobase::InputStream>> PythonFileSystem::open_input_stream(std::string_view path) {
  gil::Acquired gil;
  // pyarrow would otherwise guess a compression from the file name and decode "a.csv.gz" while
  // reading. None keeps the stored bytes as they are; the two output opens pass it for the same
  // reason.
  KS_ASSIGN_OR_RETURN(Ref opened, call_on_file("open_input_stream", path, {{"compression", Py_None}}));
  return python_input_stream(std::move(opened));
}

Result<std::unique_ptr<iobase::OutputStream>> PythonFileSystem::open_output_stream(std::string_view path) {
  gil::Acquired gil;
  KS_ASSIGN_OR_RETURN(Ref opened, call_on_file("open_output_stream", path, {{"compression", Py_None}}));
  return python_output_stream(std::move(opened), 0);
}

Result<std::unique_ptr<iobase::OutputStream>> PythonFileSystem::open_append_stream(std::string_view path) {
  gil::Acquired gil;
  KS_ASSIGN_OR_RETURN(Ref opened, call_on_file("open_append_stream", path, {{"compression", Py_None}}));
  // Appended bytes start where the stream stands right after the open.
  auto told = [&]() -> PyResult<uint64_t> {
    KS_PY_ASSIGN(Ref answer, call_method(opened.borrow(), "tell"));
    return index_u64(answer.borrow());
  }();
  if (!told) {
    // The exception from tell() is taken first so that close() can run without one set. The stream
    // is closed because it is not handed on, and a failure of close() is dropped in favour of the
    // first error.
    Ref exception = take_exception();
    if (!call_method(opened.borrow(), "close")) PyErr_Clear();
    return file_call_error(exception.borrow(), Word("open_append_stream"), path);
  }
  return python_output_stream(std::move(opened), *told);
}

// The caller must already hold the interpreter lock. Used where `path` should name a file, so that
// a folder there gets the clearer error of file_call_error.
Result<Ref> PythonFileSystem::call_on_file(const char* method, std::string_view path,
                                           std::initializer_list<Keyword> keywords) const {
  auto answer = [&]() -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref text, path_text(path));
    return call_method(object(), method, {text.get()}, keywords);
  }();
  if (answer) return std::move(*answer);
  Ref exception = take_exception();
  return file_call_error(exception.borrow(), Word::from_static(method), path);
}

Error PythonFileSystem::file_call_error(Borrowed exception, Word operation, std::string_view path) const {
  // The path is queried only for exceptions that may stem from a folder, so other failures cost no
  // second Python call. If no folder is found, the original exception is translated.
  if (may_be_directory_error(exception) && is_directory_at(object(), path)) return is_a_directory(path);
  return exception_to_storage_error(exception, operation, path, type_name_);
}

// Reports NotADirectory only when the second query finds a file, as when delete_dir is called on
// "a/b.txt". If the query fails, or finds a folder or nothing, the original exception is
// translated instead.
Error PythonFileSystem::directory_call_error(Borrowed exception, Word operation, std::string_view path) const {
  if (may_be_directory_error(exception)) {
    PyResult<FileInfo> info = info_at(object(), path);
    if (!info) {
      PyErr_Clear();
    } else if (info->kind == StorageKind::File) {
      return expected_got(IoKind::NotADirectory, "directory", path, "file");
    }
  }
  return exception_to_storage_error(exception, operation, path, type_name_);
}

Error PythonFileSystem::copy_call_error(Borrowed exception, Word operation, std::string_view source,
                                        std::string_view destination) const {
  if (may_be_directory_error(exception)) {
    // The source is checked first, so if both paths are folders the error names the source. With
    // no folder at either, the translated exception is reported against the source path.
    if (is_directory_at(object(), source)) return is_a_directory(source);
    if (is_directory_at(object(), destination)) return is_a_directory(destination);
  }
  return exception_to_storage_error(exception, operation, source, type_name_);
}

// If pyarrow.fs cannot be imported, that is an error and not an answer of false.
PyResult<bool> is_arrow_filesystem(Borrowed object) {
  KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("pyarrow.fs")));
  KS_PY_ASSIGN(Ref base, checked(PyObject_GetAttrString(module.get(), "FileSystem")));
  const int answer = PyObject_IsInstance(object.get(), base.get());
  if (answer < 0) return error_set();
  return answer == 1;
}

// Goes by the name of the info's type member. The attributes are read before the kind is known, so
// even an info for a missing path must have size and mtime_ns, though they may be None.
PyResult<FileInfo> file_info_from_python(Borrowed info) {
  FileInfo out;
  KS_PY_ASSIGN(std::string path, str_attribute(info, "path"));
  KS_PY_ASSIGN(Ref type, checked(PyObject_GetAttrString(info.get(), "type")));
  KS_PY_ASSIGN(std::string type_name, str_attribute(type.borrow(), "name"));
  KS_PY_ASSIGN(std::optional<int64_t> size, optional_i64(info, "size"));
  KS_PY_ASSIGN(std::optional<int64_t> mtime, optional_i64(info, "mtime_ns"));
  out.path = Text::from_lossy(path);
  if (type_name == "File") {
    out.kind = StorageKind::File;
    // A negative size counts as unknown and leaves out.size untouched, where the cast would turn
    // -1 into a huge number.
    if (size && *size >= 0) out.size = static_cast<uint64_t>(*size);
    out.modified_ns = mtime;
  } else if (type_name == "Directory") {
    out.kind = StorageKind::Directory;
    out.modified_ns = mtime;
  } else if (type_name == "NotFound") {
    // A missing path is a normal answer here and not an error; size and time are not passed on.
    out.kind = StorageKind::Unknown;
  } else {
    PyErr_Format(PyExc_ValueError, "unsupported Arrow file type %s", type_name.c_str());
    return error_set();
  }
  return out;
}

PyResult<iobase::BoundLocation> foreign_location(Borrowed filesystem, std::string_view path,
                                                 std::optional<std::string_view> uri) {
  KS_PY_ASSIGN(bool is_filesystem, is_arrow_filesystem(filesystem));
  if (!is_filesystem) {
    PyErr_Format(PyExc_ValueError, "expected a pyarrow.fs.FileSystem, got %s", _PyType_Name(Py_TYPE(filesystem.get())));
    return error_set();
  }
  KS_PY_ASSIGN(std::string type_name, str_attribute(filesystem, "type_name"));
  // A location given as text must read as one.
  if (uri) {
    // Parsed only to refuse malformed text with its own error; the result is dropped and
    // bind_location gets the original text.
    if (Result<uri::Uri> parsed = uri::Uri::from_str(*uri); !parsed) return storage_error_to_python(std::move(parsed.error()));
  }
  // to_ref gives the adapter its own reference, so the Python object lives as long as the adapter
  // does.
  auto adapter = std::make_shared<PythonFileSystem>(filesystem.to_ref(), std::move(type_name));
  Result<iobase::BoundLocation> bound = iobase::bind_location(std::move(adapter), path, uri);
  if (!bound) return storage_error_to_python(std::move(bound.error()));
  return std::move(*bound);
}

// Answers null for a location on another kind of filesystem. The pointer is borrowed from the
// location's filesystem and must not outlive it.
const PythonFileSystem* python_filesystem_of(const iobase::BoundLocation& location) {
  const iobase::FileSystem& fs = *location.filesystem();
  if (fs.type_id() != PythonFileSystem::type_identity()) return nullptr;
  return static_cast<const PythonFileSystem*>(&fs);
}

// Builds the exception to raise but does not set it. Call it with the interpreter lock held and
// `exception` already taken out, since it calls Python and clears errors on the way.
Ref open_call_exception(Borrowed filesystem, Borrowed exception, std::string_view path) {
  if (may_be_directory_error(exception) && is_directory_at(filesystem, path)) {
    const std::string text = "expected a file at " + iobase::mask_secrets(path) + ", got a directory";
    Ref raised = Ref::steal(PyObject_CallFunction(PyExc_IsADirectoryError, "s#", text.data(),
                                                  static_cast<Py_ssize_t>(text.size())));
    if (raised) return raised;
    PyErr_Clear();
  }
  const std::string text = exception_text(exception);
  // "replace" keeps text that is not valid UTF-8 from failing the decode and hiding the message.
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) {
    // Tries the original type with the text as its only argument, so other attributes, such as an
    // OSError's errno, are not carried over. A type that needs more arguments, such as
    // UnicodeDecodeError, fails here and becomes an OSError with the same text.
    Ref same = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(exception.type()), message.get()));
    // Calling a class may return something that is not an exception, which could not be raised.
    if (same && PyExceptionInstance_Check(same.get())) return same;
    PyErr_Clear();
    Ref fallback = Ref::steal(PyObject_CallOneArg(PyExc_OSError, message.get()));
    if (fallback) return fallback;
  }
  PyErr_Clear();
  // Last resort with a fixed text; if even this fails, the Ref is null and a Python error is set.
  return Ref::steal(PyObject_CallFunction(PyExc_OSError, "s", "the filesystem's open call failed"));
}

}  // namespace kestrum::py
