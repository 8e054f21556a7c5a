// Test hooks over the pyarrow filesystem adapter: foreign-filesystem handles
// run on it with the interpreter lock released (the adapter takes it back
// for each call), and its operations called one by one.
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "kestrum/fs/foreign.h"
#include "kestrum/iobase/iobase.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/text.h"
#include "kspy/module.h"
#include "kspy/pyfs/python_file.h"
#include "kspy/pyfs/python_filesystem.h"
#include "kspy/uri/path_arg.h"

namespace kestrum::py {
namespace {

using iobase::BoundLocation;
using iobase::FileInfo;
using iobase::IOBaseVariant;
using iobase::StorageKind;

// The bound location of a filesystem and a path, as the handle classes make it.
PyResult<BoundLocation> bound_location_of(Borrowed filesystem, Borrowed path) {
  KS_PY_ASSIGN(std::string text, path_text_from_python(path));
  return foreign_location(filesystem, text, std::nullopt);
}

// The view points into the buffer of the Python object itself, so the object must stay alive as
// long as the view is used. A value that is not bytes leaves a TypeError set; because the length
// is asked for, zero bytes inside the data are accepted.
PyResult<std::string_view> bytes_argument(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &length) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(length));
}

// Copies the bytes into a new Python object, so the source may go away afterwards. The explicit
// length keeps zero bytes inside the data. Needs the interpreter lock.
PyResult<Ref> bytes_of(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The names are string literals, so the pointer stays good without an owner and can go straight
// into Py_BuildValue. Any kind besides the three named ones reads as "other".
const char* kind_name(StorageKind kind) {
  switch (kind) {
    case StorageKind::File: return "file";
    case StorageKind::Directory: return "directory";
    case StorageKind::Unknown: return "unknown";
    default: return "other";
  }
}

// Builds (path, kind, size, mtime in nanoseconds). A size or time the entry does not carry becomes
// None, which keeps it apart from a real 0.
PyResult<Ref> info_tuple(const FileInfo& info) {
  KS_PY_ASSIGN(Ref path, py_text(info.path.view()));
  Ref size = info.size ? Ref::steal(PyLong_FromUnsignedLongLong(*info.size)) : Ref::none();
  Ref mtime = info.modified_ns ? Ref::steal(PyLong_FromLongLong(*info.modified_ns)) : Ref::none();
  // An empty Ref here can only be a failed integer allocation, since an absent value already
  // became None; Python has its exception set by then.
  if (!size || !mtime) return error_set();
  // The "O" format takes references of its own, so the local Refs can drop theirs on return.
  return checked(Py_BuildValue("(OsOO)", path.get(), kind_name(info.kind), size.get(), mtime.get()));
}

// Carries a storage result over to the Python side, turning an error into a Python one. It must
// run with the interpreter lock held, which is why the hooks call it outside their released
// scopes.
template <class T>
PyResult<T> from_storage(Result<T> result) {
  if (!result) return storage_error_to_python(std::move(result.error()));
  // A void result has no value to dereference, so the choice is made at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// What one handle operation answers, computed without the lock.
struct Answer {
  // At most one of the answers is filled by an operation. Those that only act, such as "write" or
  // "clear", fill none, and pyfs_handle then returns None.
  std::optional<std::string> bytes;
  std::optional<uint64_t> number;
  std::optional<std::string> text;
  std::vector<std::string> paths;
  // Tells an empty directory, answered as an empty list, from an operation that has no answer at
  // all.
  bool listing = false;
};

// Works on plain C++ values and builds no Python object, so it can run without the lock and on any
// thread. The first failure returns at once as the error of the whole operation.
Result<Answer> run_handle_op(IOBaseVariant& handle, std::string_view op, std::string_view data) {
  Answer answer;
  if (op == "write") {
    KS_TRY(handle.write_bytes(data));
  } else if (op == "append") {
    KS_ASSIGN_OR_RETURN(uint64_t count, handle.append_bytes(data));
    answer.number = count;
  } else if (op == "read") {
    KS_ASSIGN_OR_RETURN(std::string bytes, handle.read_bytes());
    answer.bytes = std::move(bytes);
  } else if (op == "read_tail") {
    KS_ASSIGN_OR_RETURN(std::string bytes, handle.read_range(2, 1 << 20));
    answer.bytes = std::move(bytes);
  } else if (op == "size") {
    answer.number = handle.size();
  } else if (op == "kind") {
    answer.text = kind_name(handle.kind());
  } else if (op == "ls" || op == "ls_recursive") {
    answer.listing = true;
    iobase::HandleIterPtr children = handle.ls(op == "ls_recursive", true);
    // The iterator ends with an empty pull. A child that is a failure ends the listing, and the
    // paths gathered before it are dropped with the answer.
    while (auto child = children->next()) {
      if (!*child) return std::move(*child).error();
      std::optional<BoundLocation> bound = (*child)->bound_location();
      // A child without a bound location is listed as an empty string, so the list still has one
      // entry per child.
      answer.paths.emplace_back(bound ? std::string(bound->path()) : std::string());
    }
  } else if (op == "remove" || op == "remove_recursive") {
    KS_TRY(handle.remove(op == "remove_recursive"));
  } else if (op == "clear") {
    KS_TRY(handle.clear());
  } else {
    return Error::unsupported(Word("unknown hook operation"), Text::from_lossy(op));
  }
  return answer;
}

// pyfs_handle(filesystem, path, kind, op, data=b""): one operation of an
// FsFile, FsFolder or FsPath ("file", "folder", "path") on the filesystem.
PyResult<Ref> pyfs_handle(Call& c) {
  KS_PY_ASSIGN(BoundLocation bound, bound_location_of(c.arg(0), c.arg(1)));
  KS_PY_ASSIGN(std::string_view kind, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::string_view op, c.get<std::string_view>(3));
  // Stays an empty view when the argument is left out. Otherwise it looks into the caller's bytes
  // object, which is immutable and can therefore be read while the lock is released.
  std::string_view data;
  if (c.given(4)) {
    KS_PY_ASSIGN(data, bytes_argument(c.arg(4)));
  }
  // The three factories fill one variant type, so the rest of the hook does not depend on the
  // kind. Any text other than "file" or "folder" gives a path handle and is not refused.
  std::optional<IOBaseVariant> handle;
  if (kind == "file") handle.emplace(fs::fs_file(std::move(bound)));
  else if (kind == "folder") handle.emplace(fs::fs_folder(std::move(bound)));
  else handle.emplace(fs::fs_path(std::move(bound)));
  // Declared outside the released scope so that the outcome survives until the lock is held again
  // and can be turned into Python objects.
  Result<Answer> answer = Answer();
  {
    // The release also covers the join below. A worker whose filesystem calls need the lock would
    // wait forever if this thread kept it while joining.
    gil::Released released;
    // "thread:<op>" runs the operation on a native thread of its own.
    constexpr std::string_view kThread = "thread:";
    // The prefix is seven characters long, so "thread:read" runs "read" on the worker.
    if (op.starts_with(kThread)) {
      // Capturing by reference is sound because the join comes before any captured local goes
      // away. The join also makes the worker's write to the answer visible here.
      std::thread worker([&] { answer = run_handle_op(*handle, op.substr(kThread.size()), data); });
      worker.join();
    } else {
      answer = run_handle_op(*handle, op, data);
    }
  }
  KS_PY_ASSIGN(Answer got, from_storage(std::move(answer)));
  // The test is for presence, not content: reading an empty file gives b"" and not None.
  if (got.bytes) return bytes_of(*got.bytes);
  if (got.number) return checked(PyLong_FromUnsignedLongLong(*got.number));
  if (got.text) return py_text(*got.text);
  if (got.listing) {
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    for (const std::string& path : got.paths) {
      KS_PY_ASSIGN(Ref item, py_text(path));
      KS_PY_TRY(checked_status(PyList_Append(list.get(), item.get())));
    }
    return list;
  }
  return Ref::none();
}

// Only a count of zero ends the loop; a short read does not. With a piece of 3, seven bytes from a
// stream that fills each request arrive as 3, 3, 1 and then 0. Only the first n bytes of the chunk
// are appended, as the rest may be left from an earlier round.
Result<std::string> read_input(iobase::InputStream& stream, std::size_t piece) {
  std::string out;
  std::string chunk(piece, '\0');
  for (;;) {
    KS_ASSIGN_OR_RETURN(uint64_t n, stream.read(std::span<char>(chunk.data(), chunk.size())));
    if (n == 0) break;
    out.append(chunk.data(), n);
  }
  // A failure to close replaces the bytes already read, so a caller gets content only from a
  // stream that also closed well.
  KS_TRY(stream.close());
  return out;
}

// pyfs_adapter(filesystem, op, path="", other=None): one adapter operation.
PyResult<Ref> pyfs_adapter(Call& c) {
  KS_PY_ASSIGN(BoundLocation bound, bound_location_of(c.arg(0), c.arg(2)));
  KS_PY_ASSIGN(std::string_view op, c.get<std::string_view>(1));
  std::string path(bound.path());
  iobase::FileSystem& fs = *bound.filesystem();
  Borrowed other = c.given(3) ? c.arg(3) : Borrowed(Py_None);
  // Holds a copy of a str or bytes argument: the destination for "copy" and "move", the content
  // for "write" and "append". Any other type leaves it empty without an error, as "equals" passes
  // a filesystem in the same place.
  std::string other_text;
  if (PyUnicode_Check(other.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(other));
    other_text = std::string(text);
  } else if (PyBytes_Check(other.get())) {
    KS_PY_ASSIGN(std::string_view bytes, bytes_argument(other));
    other_text = std::string(bytes);
  }
  // From here to "type_name" the operations run with the lock held, since they turn results into
  // Python objects as they go.
  if (op == "info") {
    KS_PY_ASSIGN(FileInfo info, from_storage(fs.get_file_info(path)));
    return info_tuple(info);
  }
  if (op == "select" || op == "select_recursive" || op == "select_missing_ok") {
    // Plain "select" leaves both flags false, and each of the other two names sets exactly one of
    // them.
    iobase::FileSelector selector{Text::from_lossy(path), op == "select_recursive", op == "select_missing_ok"};
    KS_PY_ASSIGN(auto listing, from_storage(fs.select_file_info(selector)));
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    // Unlike the handle listing, a failed item does not end this loop. Its message takes the
    // entry's place as a str among the tuples, and the pulls go on until an empty one.
    while (auto item = listing->next()) {
      if (!*item) {
        // A failure item is answered in place of the entry.
        KS_PY_ASSIGN(Ref message, py_text((*item).error().message()));
        KS_PY_TRY(checked_status(PyList_Append(list.get(), message.get())));
        continue;
      }
      KS_PY_ASSIGN(Ref entry, info_tuple(**item));
      KS_PY_TRY(checked_status(PyList_Append(list.get(), entry.get())));
    }
    return list;
  }
  if (op == "equals") {
    // The second filesystem is bound with the same path only because binding asks for one; the
    // comparison uses the filesystem alone.
    KS_PY_ASSIGN(BoundLocation second, bound_location_of(other, c.arg(2)));
    KS_PY_ASSIGN(bool equal, from_storage(fs.equals(*second.filesystem())));
    return Ref::incref(equal ? Py_True : Py_False);
  }
  if (op == "normalize") {
    KS_PY_ASSIGN(std::string normalized, from_storage(fs.normalize_path(path)));
    return py_text(normalized);
  }
  if (op == "type_name") return py_text(fs.type_name());
  // Has three outcomes: an error to raise, an empty optional that becomes None, and a string that
  // becomes bytes.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  {
    gil::Released released;
    // The macros inside return early on failure. Within the lambda such a return only fills the
    // answer, so the error is converted after the released scope has ended and the lock is back.
    answer = [&]() -> Result<std::optional<std::string>> {
      if (op == "create_dir") KS_TRY(fs.create_dir(path, true));
      else if (op == "delete_empty_dir") KS_TRY(fs.delete_dir(path));
      else if (op == "delete_dir") KS_TRY(fs.delete_dir_recursive(path));
      else if (op == "delete_dir_contents") KS_TRY(fs.delete_dir_contents(path, false));
      else if (op == "delete_file") KS_TRY(fs.delete_file(path));
      else if (op == "copy") KS_TRY(fs.copy_file(path, other_text));
      else if (op == "move") KS_TRY(fs.move(path, other_text));
      else if (op == "read_file" || op == "read_file_small") {
        KS_ASSIGN_OR_RETURN(auto file, fs.open_input_file(path));
        // The piece of 3 makes even a short file take several reads, while 65536 takes a small one
        // in few.
        return read_input(*file, op == "read_file" ? 1 << 16 : 3);
      } else if (op == "read_stream") {
        KS_ASSIGN_OR_RETURN(auto stream, fs.open_input_stream(path));
        return read_input(*stream, 1 << 16);
      } else if (op == "read_at") {
        // Mixes a read at a position with a seek from the end. For the content "abcdefgh", four
        // bytes at 1 are "bcde", the seek to -2 from the end lands on 6, and the answer is
        // b"bcde|6|gh".
        KS_ASSIGN_OR_RETURN(auto file, fs.open_input_file(path));
        std::string chunk(4, '\0');
        KS_ASSIGN_OR_RETURN(uint64_t n, file->read_at(1, std::span<char>(chunk.data(), chunk.size())));
        KS_ASSIGN_OR_RETURN(uint64_t seeked, file->seek(iobase::SeekFrom::End, -2));
        std::string tail(8, '\0');
        KS_ASSIGN_OR_RETURN(uint64_t m, file->read(std::span<char>(tail.data(), tail.size())));
        KS_TRY(file->close());
        return chunk.substr(0, n) + "|" + std::to_string(seeked) + "|" + tail.substr(0, m);
      } else if (op == "write" || op == "append") {
        KS_ASSIGN_OR_RETURN(auto stream, op == "write" ? fs.open_output_stream(path) : fs.open_append_stream(path));
        // Taken before the write, so the answer shows where the stream began. Five bytes written
        // from position 3 give b"3+5".
        const uint64_t start = *stream->tell();
        KS_ASSIGN_OR_RETURN(uint64_t n, stream->write(other_text));
        // Closing comes before the answer is put together, so a failure that shows only at close
        // is reported in place of the counts.
        KS_TRY(stream->close());
        return std::to_string(start) + "+" + std::to_string(n);
      } else if (op == "read_seek_current") {
        // Three bytes read, a seek by +0 and -1 from the current position,
        // two more read: positions and bytes as the caller sees them.
        KS_ASSIGN_OR_RETURN(auto file, fs.open_input_file(path));
        // For the content "abcdefgh" this reads "abc", reports 3, steps back to 2 and reads "cd",
        // which gives b"abc|3|2|cd".
        std::string seen(3, '\0');
        KS_ASSIGN_OR_RETURN(uint64_t n, file->read(std::span<char>(seen.data(), 3)));
        seen.resize(n);
        KS_ASSIGN_OR_RETURN(uint64_t here, file->seek(iobase::SeekFrom::Current, 0));
        KS_ASSIGN_OR_RETURN(uint64_t back, file->seek(iobase::SeekFrom::Current, -1));
        std::string next(2, '\0');
        KS_ASSIGN_OR_RETURN(uint64_t m, file->read(std::span<char>(next.data(), 2)));
        return seen + "|" + std::to_string(here) + "|" + std::to_string(back) + "|" + next.substr(0, m);
      } else if (op == "read_twice") {
        // A failed stream answers its first failure again, and its close too.
        KS_ASSIGN_OR_RETURN(auto stream, fs.open_input_stream(path));
        std::string chunk(4, '\0');
        std::string seen;
        for (int i = 0; i < 2; ++i) {
          // The result is kept instead of being passed to a macro, because a failure must end up
          // in the text and let the second read and the close still run. A stream with no failure
          // gives "ok" on three lines.
          Result<uint64_t> n = stream->read(std::span<char>(chunk.data(), chunk.size()));
          seen += n ? std::string("ok") : n.error().message();
          seen += "\n";
        }
        Status closed = stream->close();
        seen += closed ? std::string("ok") : closed.error().message();
        return seen;
      } else if (op == "closed_twice") {
        // The second close must succeed for the read to be reached. A failure of that read is the
        // outcome of the operation; if it succeeds, the hook returns None.
        KS_ASSIGN_OR_RETURN(auto stream, fs.open_input_stream(path));
        KS_TRY(stream->close());
        KS_TRY(stream->close());
        std::string chunk(4, '\0');
        KS_TRY(stream->read(std::span<char>(chunk.data(), chunk.size())));
      } else {
        return Error::unsupported(Word("unknown hook operation"), Text::from_lossy(op));
      }
      return std::optional<std::string>();
    }();
  }
  KS_PY_ASSIGN(std::optional<std::string> got, from_storage(std::move(answer)));
  if (got) return bytes_of(*got);
  return Ref::none();
}

// pyfs_open_exception(filesystem, exception, path): what an open member
// raises for pyarrow's exception.
PyResult<Ref> pyfs_open_exception(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(2));
  return open_call_exception(c.arg(0), c.arg(1), path);
}

// Raises the kept Python exception when there is one, else the error.
std::unexpected<ErrorSet> raise_kept(Ref kept, Error error) {
  // PyErr_SetRaisedException takes over the reference, hence the release(). The lock must be held
  // here.
  if (kept) {
    PyErr_SetRaisedException(kept.release());
    return error_set();
  }
  return storage_error_to_python(std::move(error));
}

// pyfs_file_write(file, chunks): the counts a Python file writer answers.
PyResult<Ref> pyfs_file_write(Call& c) {
  PythonFileWriter writer(c.arg(0).to_ref());
  KS_PY_ASSIGN(Ref counts, checked(PyList_New(0)));
  KS_PY_ASSIGN(Ref items, checked(PyObject_GetIter(c.arg(1).get())));
  // The item stays owned for the whole round, which keeps the view into its bytes good while the
  // lock is released for the write.
  while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
    KS_PY_ASSIGN(std::string_view bytes, bytes_argument(item.borrow()));
    Result<uint64_t> count = uint64_t{0};
    {
      gil::Released released;
      count = writer.write(bytes);
    }
    // The lock is held again at this point, as raising needs it. The counts of earlier chunks are
    // dropped.
    if (!count) return raise_kept(writer.take_failure(), std::move(count.error()));
    KS_PY_ASSIGN(Ref number, checked(PyLong_FromUnsignedLongLong(*count)));
    KS_PY_TRY(checked_status(PyList_Append(counts.get(), number.get())));
  }
  // PyIter_Next answers null both at the end and on failure; only the pending exception tells them
  // apart.
  if (PyErr_Occurred()) return error_set();
  return counts;
}

// pyfs_file_read(file, piece): everything a Python file reader hands out,
// `piece` bytes at a time.
PyResult<Ref> pyfs_file_read(Call& c) {
  KS_PY_ASSIGN(uint64_t piece, c.get<uint64_t>(1));
  // Shared with the reader, so that a Python exception kept during a read can be taken out here
  // once the lock is back.
  auto slot = std::make_shared<PythonFailureSlot>();
  PythonFileReader reader(c.arg(0).to_ref(), slot);
  Result<std::string> all = std::string();
  {
    gil::Released released;
    std::string chunk(piece, '\0');
    for (;;) {
      Result<uint64_t> n = reader.read(std::span<char>(chunk.data(), chunk.size()));
      if (!n) {
        // The error replaces the bytes gathered so far, so a partial read is not handed out.
        // Leaving the loop at once matters, because the append below needs a value in the result.
        all = std::move(n).error();
        break;
      }
      if (*n == 0) break;
      all->append(chunk.data(), *n);
    }
  }
  if (!all) return raise_kept(slot->take(), std::move(all.error()));
  return bytes_of(*all);
}

using F = Members<"">;
// A parameter's place in the signature is the index the hook uses with c.arg, c.get and c.given,
// so the two must change together.
const MemberRow kHooks[] = {
    F::method<"pyfs_handle(filesystem, path, kind, op, data=None)", &pyfs_handle>(),
    F::method<"pyfs_adapter(filesystem, op, path='', other=None)", &pyfs_adapter>(),
    F::method<"pyfs_open_exception(filesystem, exception, path)", &pyfs_open_exception>(),
    F::method<"pyfs_file_write(file, chunks)", &pyfs_file_write>(),
    F::method<"pyfs_file_read(file, piece)", &pyfs_file_read>(),
};

}  // namespace

// Stops at the first row that cannot be added and passes that error on; rows added before it are
// not taken back here.
PyStatus add_pyfs_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
