// The iterators and the file object of the storage handles: Listing (a lazy
// native listing), IOCursor (a positioned Python file over one handle) and
// ByteIterator (byte batches from a handle or a cursor).
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "kestrum/iobase/pull.h"
#include "kestrum/media/local_target.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/objstore/handles.h"
#include "kspy/glue/gil.h"

#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/storage/arguments.h"
#include "kspy/storage/handle_object.h"

namespace kestrum::py::storage {
namespace {

using iobase::IOBaseVariant;

// ---- Listing ---------------------------------------------------------------------

using ListingObject = MutableObject<iobase::HandleIterPtr>;

PyObject* listing_next(PyObject* self) noexcept {
  return iterator_step([&]() -> PyResult<std::optional<Ref>> {
    ListingObject* o = as_object<ListingObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    auto item = iobase::pull_next_owned(o->value);
    if (!item) return std::optional<Ref>();
    if (!*item) return raise_storage(std::move(item->error()));
    KS_PY_ASSIGN(Ref handle, new_described_handle_object(std::move(**item)));
    return std::optional<Ref>(std::move(handle));
  });
}

const MemberRow kListingMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &listing_next),
};

const ClassSpec kListingSpec{
    "Listing",
    "The iterator `for entry in handle`, `iterdir`, `ls`, and `glob` all walk.\n\nIt wraps the native listing "
    "directly, so nothing is collected on the way into Python; a failure raises at the entry where it happened, "
    "after which the iterator is exhausted.",
    nullptr,
    false,
    sizeof(ListingObject),
    &dealloc_shim<ListingObject>,
    kListingMembers};

// ---- IOCursor ----------------------------------------------------------------------

struct CursorStart {
  Ref handle;
  uint64_t position;
  CursorWrites writes;
};

// The handle object, the position, and the once-only close with its outcome.
// Position and flag are atomic; the close lock makes the flush happen once.
struct CursorState {
  explicit CursorState(CursorStart&& start)
      : handle(std::move(start.handle)), position(start.position), writes(start.writes) {}
  Ref handle;
  std::atomic<uint64_t> position;
  const CursorWrites writes;
  // The bytes a cursor that gathers its writes has not appended yet; only
  // touched with the handle borrowed exclusively.
  std::string gathered;
  std::mutex close_lock;
  std::optional<Error> close_outcome;
  std::atomic<bool> closed{false};
  // A handle on a pyarrow filesystem is read through one input file, opened
  // at the first read or seek and kept until a write or the close.
  std::mutex reader_lock;
  std::unique_ptr<iobase::InputFile> cached_input;
};

// Takes `mutex`, letting the interpreter lock go while waiting for it, so a
// holder that needs the interpreter lock can finish.
std::unique_lock<std::mutex> lock_without_waiting_on_python(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    gil::Released release;
    lock.lock();
  }
  return lock;
}

// The bound location of a handle of the foreign-filesystem kinds, copied
// under a shared borrow; wrappers (caches, codings) are read through their
// own positional reads instead, so a cursor reads what the handle presents.
PyResult<std::optional<iobase::BoundLocation>> cursor_binding(CursorState& state) {
  HandleObject* o = handle_object(state.handle.borrow());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  const auto kind = h->handle_kind();
  if (kind != iobase::HandleKind::FsFile && kind != iobase::HandleKind::FsPath && kind != iobase::HandleKind::FsFolder) {
    return std::optional<iobase::BoundLocation>();
  }
  return h->bound_location();
}

// The cached input file, opened at the cursor's position when there is none;
// the reader lock is held by the caller.
PyResult<iobase::InputFile*> cached_input(CursorState& state, const iobase::BoundLocation& bound) {
  if (!state.cached_input) {
    KS_PY_ASSIGN(auto opened, from_storage(bound.filesystem()->open_input_file(bound.path())));
    auto placed = opened->seek(iobase::SeekFrom::Start, static_cast<int64_t>(state.position.load()));
    if (!placed) {
      (void)opened->close();
      return raise_storage(std::move(placed.error()));
    }
    state.cached_input = std::move(opened);
  }
  return state.cached_input.get();
}

// Closes and drops the cached input file; its close failure is answered.
Status drop_cached_input(CursorState& state) {
  std::unique_ptr<iobase::InputFile> file = std::move(state.cached_input);
  if (!file) return ok();
  return file->close();
}

using CursorObject = FrozenObject<CursorState>;

CursorState& cursor_state(Borrowed self) { return as_object<CursorObject>(self)->value; }

std::unexpected<ErrorSet> closed_file() { return raise_message(PyExc_ValueError, "I/O operation on closed file"); }

PyStatus check_open(const CursorState& state) {
  if (state.closed.load(std::memory_order_acquire)) return closed_file();
  return {};
}

// Up to `destination.size()` bytes at the position, read into the caller's
// memory; the position advances by what was read.
PyResult<uint64_t> cursor_read_into(CursorState& state, std::span<char> destination) {
  const uint64_t n = destination.size();
  if (n == 0) return uint64_t{0};
  KS_PY_ASSIGN(auto bound, cursor_binding(state));
  const uint64_t position = state.position.load(std::memory_order_acquire);
  uint64_t count = 0;
  if (bound) {
    auto lock = lock_without_waiting_on_python(state.reader_lock);
    KS_PY_ASSIGN(iobase::InputFile * file, cached_input(state, *bound));
    KS_PY_ASSIGN(count, from_storage(file->read(destination)));
  } else {
    HandleObject* o = handle_object(state.handle.borrow());
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
    KS_PY_ASSIGN(count, from_storage(h->pread(position, destination)));
  }
  if (count > n) {
    return raise_message(PyExc_ValueError, "backend reported reading " + std::to_string(count) + " bytes into a " +
                                               std::to_string(n) + "-byte buffer");
  }
  if (position > UINT64_MAX - count) return raise_message(PyExc_ValueError, "read position exceeds u64::MAX");
  state.position.store(position + count, std::memory_order_release);
  return count;
}

// Up to `n` bytes at the position as a new bytes object, read straight into
// the object's storage (no copy through a buffer of our own).
PyResult<Ref> cursor_read(CursorState& state, uint64_t n) {
  if (n == 0) return py_bytes({});
  Ref out;
  if (n <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  if (!out) {
    PyErr_Clear();
    return raise_message(PyExc_ValueError, "cannot allocate a " + std::to_string(n) +
                                               "-byte cursor read: memory allocation failed because the memory "
                                               "allocator returned an error");
  }
  KS_PY_ASSIGN(uint64_t count, cursor_read_into(state, {PyBytes_AS_STRING(out.get()), static_cast<std::size_t>(n)}));
  if (count < n) {
    PyObject* raw = out.release();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(count)) < 0) return error_set();
    out = Ref::steal(raw);
  }
  return out;
}

PyResult<uint64_t> cursor_write(CursorState& state, std::string_view bytes) {
  {
    auto lock = lock_without_waiting_on_python(state.reader_lock);
    KS_PY_TRY(from_storage(drop_cached_input(state)));
  }
  HandleObject* o = handle_object(state.handle.borrow());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  const uint64_t position = state.position.load(std::memory_order_acquire);
  if (position > UINT64_MAX - bytes.size()) return raise_message(PyExc_ValueError, "write position exceeds u64::MAX");
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  switch (state.writes) {
    case CursorWrites::AtPosition: break;
    case CursorWrites::AtEnd: {
      // Where the file ends as the bytes are written, not where it ended
      // when the stream opened: other writers may have appended since. The
      // append takes the turn of the file's writers, as their record
      // appends do.
      if (bytes.empty()) return uint64_t{0};
      KS_PY_ASSIGN(uint64_t landed, from_storage(media::append_in_writers_turn(*h, bytes)));
      if (landed > UINT64_MAX - bytes.size()) {
        return raise_message(PyExc_ValueError, "write position exceeds u64::MAX");
      }
      state.position.store(landed + bytes.size(), std::memory_order_release);
      return uint64_t{bytes.size()};
    }
    case CursorWrites::Gathered: {
      try {
        state.gathered.append(bytes);
      } catch (const std::bad_alloc&) {
        return raise_message(PyExc_MemoryError, "cannot hold " + std::to_string(bytes.size()) +
                                                    " more bytes of an append stream");
      }
      state.position.store(position + bytes.size(), std::memory_order_release);
      return uint64_t{bytes.size()};
    }
  }
  KS_PY_ASSIGN(uint64_t count, from_storage(h->pwrite(position, bytes)));
  if (count > bytes.size()) {
    return raise_message(PyExc_ValueError, "backend reported writing beyond the supplied buffer");
  }
  state.position.store(position + count, std::memory_order_release);
  return count;
}

// Appends what a gathering cursor holds, in one append at the content's end
// as it stands then; the bytes stay held when the append fails, for the
// next flush or the close to try again.
Status append_gathered(CursorState& state, IOBaseVariant& handle) {
  if (state.gathered.empty()) return ok();
  KS_TRY(handle.append_bytes(state.gathered));
  state.gathered.clear();
  state.gathered.shrink_to_fit();
  return ok();
}

// The bytes from the position to the end of an object-store handle's
// object as its store states them (0 for other handles, and when the size
// cannot be had: the reads that follow meet that failure themselves).
PyResult<uint64_t> object_bytes_left(CursorState& state) {
  HandleObject* o = handle_object(state.handle.borrow());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  Result<std::optional<uint64_t>> size = std::optional<uint64_t>();
  if (const auto* file = dynamic_cast<const objstore::S3File*>(&h->held())) size = file->read_size();
  else if (const auto* path = dynamic_cast<const objstore::S3Path*>(&h->held())) size = path->read_size();
  if (!size || !*size) return uint64_t{0};
  const uint64_t position = state.position.load(std::memory_order_acquire);
  return **size > position ? **size - position : 0;
}

PyResult<Ref> cursor_read_member(Call& c) {
  CursorState& state = cursor_state(c.self());
  std::optional<int64_t> size;
  if (c.given(0)) {
    KS_PY_ASSIGN(int64_t given, c.get<int64_t>(0));
    size = given;
  }
  KS_PY_TRY(check_open(state));
  if (size && *size >= 0) return cursor_read(state, static_cast<uint64_t>(*size));
  // What is left of a stored object is asked for in one request, not batch
  // by batch: every request costs a round trip to the store.
  Ref first;
  KS_PY_ASSIGN(uint64_t left, object_bytes_left(state));
  if (left > 0) {
    KS_PY_ASSIGN(first, cursor_read(state, left));
    if (static_cast<uint64_t>(PyBytes_GET_SIZE(first.get())) < left) return first;  // the end came first
  }
  std::string all;
  std::string piece(iobase::kStreamBatchSize, '\0');
  for (;;) {
    KS_PY_ASSIGN(uint64_t count, cursor_read_into(state, {piece.data(), piece.size()}));
    if (count == 0) break;
    all.append(piece.data(), count);
  }
  if (first && all.empty()) return first;
  if (first) all.insert(0, PyBytes_AS_STRING(first.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(first.get())));
  return py_bytes(all);
}

PyResult<Ref> cursor_readinto(Call& c) {
  CursorState& state = cursor_state(c.self());
  KS_PY_TRY(check_open(state));
  Py_buffer view;
  if (PyObject_GetBuffer(c.arg(0).get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError, "readinto() argument must be a writable contiguous byte buffer");
  }
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  const char* format = view.format == nullptr ? "B" : view.format;
  if (view.itemsize != 1 || (std::strcmp(format, "B") != 0 && std::strcmp(format, "c") != 0)) {
    return raise_message(PyExc_TypeError, "readinto() argument must be a writable contiguous byte buffer");
  }
  KS_PY_ASSIGN(uint64_t count,
               cursor_read_into(state, {static_cast<char*>(view.buf), static_cast<std::size_t>(view.len)}));
  return py_u64(count);
}

PyResult<Ref> cursor_write_member(Call& c) {
  CursorState& state = cursor_state(c.self());
  KS_PY_TRY(check_open(state));
  PyObject* data = c.arg(0).get();
  if (PyBytes_Check(data)) {
    KS_PY_ASSIGN(uint64_t count, cursor_write(state, std::string_view(PyBytes_AS_STRING(data),
                                                                      static_cast<std::size_t>(PyBytes_GET_SIZE(data)))));
    return py_u64(count);
  }
  Ref view = Ref::steal(PyMemoryView_FromObject(data));
  Ref cast = view ? Ref::steal(PyObject_CallMethod(view.get(), "cast", "s", "B")) : Ref();
  if (!cast) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError, "write() argument must support the contiguous byte buffer protocol");
  }
  Py_buffer* buffer = PyMemoryView_GET_BUFFER(cast.get());
  if (!PyBuffer_IsContiguous(buffer, 'C')) {
    return raise_message(PyExc_TypeError, "write() argument must be a contiguous byte buffer");
  }
  const auto* bytes = static_cast<const char*>(buffer->buf);
  const auto length = static_cast<uint64_t>(buffer->len);
  if (state.position.load() > UINT64_MAX - length) {
    return raise_message(PyExc_ValueError, "write position exceeds u64::MAX");
  }
  // Written in place, in one call as bytes are: the view stays held, and
  // the interpreter lock with it, until the handle has taken the bytes.
  KS_PY_ASSIGN(uint64_t count, cursor_write(state, std::string_view(bytes, static_cast<std::size_t>(length))));
  return py_u64(count);
}

PyResult<Ref> cursor_seek(Call& c) {
  CursorState& state = cursor_state(c.self());
  KS_PY_ASSIGN(int64_t offset, c.get<int64_t>(0));
  uint8_t whence = 0;
  if (c.given(1)) {
    KS_PY_ASSIGN(whence, c.get<uint8_t>(1));
  }
  KS_PY_TRY(check_open(state));
  auto before_start = [] { return raise_message(PyExc_ValueError, "a seek cannot land before the start"); };
  if (whence == 0 && offset < 0) return before_start();
  if (whence > 2) return raise_message(PyExc_ValueError, "whence must be 0 (start), 1 (current), or 2 (end)");
  KS_PY_ASSIGN(auto bound, cursor_binding(state));
  if (bound) {
    auto lock = lock_without_waiting_on_python(state.reader_lock);
    KS_PY_ASSIGN(iobase::InputFile * file, cached_input(state, *bound));
    KS_PY_ASSIGN(uint64_t moved, from_storage(file->seek(whence == 0 ? iobase::SeekFrom::Start : whence == 1 ? iobase::SeekFrom::Current : iobase::SeekFrom::End, offset)));
    state.position.store(moved);
    return py_u64(moved);
  }
  uint64_t base = 0;
  if (whence == 1) base = state.position.load();
  if (whence == 2) {
    HandleObject* o = handle_object(state.handle.borrow());
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
    base = h->size();
  }
  __int128 target = static_cast<__int128>(base) + offset;
  if (target < 0 || target > static_cast<__int128>(UINT64_MAX)) return before_start();
  state.position.store(static_cast<uint64_t>(target));
  return py_u64(static_cast<uint64_t>(target));
}

PyResult<Ref> cursor_tell(Borrowed self) {
  CursorState& state = cursor_state(self);
  KS_PY_TRY(check_open(state));
  return py_u64(state.position.load());
}

PyResult<Ref> cursor_position(Borrowed self) { return py_u64(cursor_state(self).position.load()); }

PyStatus cursor_set_position(Borrowed self, Borrowed value) {
  if (!value) return raise_message(PyExc_AttributeError, "property has no deleter");
  CursorState& state = cursor_state(self);
  KS_PY_ASSIGN(uint64_t position, FromPython<uint64_t>::convert(value));
  KS_PY_TRY(check_open(state));
  auto lock = lock_without_waiting_on_python(state.reader_lock);
  if (state.cached_input) {
    KS_PY_TRY(from_storage(state.cached_input->seek(iobase::SeekFrom::Start, static_cast<int64_t>(position))));
  }
  state.position.store(position);
  return {};
}

PyResult<Ref> cursor_flush(Borrowed self) {
  CursorState& state = cursor_state(self);
  KS_PY_TRY(check_open(state));
  HandleObject* o = handle_object(state.handle.borrow());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  KS_PY_TRY(from_storage(append_gathered(state, *h)));
  KS_PY_TRY(from_storage(h->flush()));
  return Ref::none();
}

// The once-only close: the first flushes the handle and keeps a failure,
// which every later close raises again.
PyResult<Ref> close_cursor(CursorState& state) {
  auto lock = lock_without_waiting_on_python(state.close_lock);
  if (state.closed.exchange(true)) {
    if (state.close_outcome) return raise_storage(state.close_outcome->clone());
    return Ref::none();
  }
  Status input_closed = ok();
  {
    auto reader = lock_without_waiting_on_python(state.reader_lock);
    input_closed = drop_cached_input(state);
  }
  HandleObject* o = handle_object(state.handle.borrow());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  Status flushed = append_gathered(state, *h);
  if (flushed) flushed = h->flush();
  // The input file's close failure wins over the flush's.
  Status outcome = !input_closed ? std::move(input_closed) : std::move(flushed);
  if (!outcome) {
    state.close_outcome.emplace(outcome.error().clone());
    return raise_storage(std::move(outcome.error()));
  }
  return Ref::none();
}

PyResult<Ref> cursor_close(Borrowed self) { return close_cursor(cursor_state(self)); }

PyResult<Ref> cursor_closed(Borrowed self) { return bool_object(cursor_state(self).closed.load()); }

PyResult<Ref> cursor_handle(Borrowed self) { return cursor_state(self).handle.clone(); }

PyResult<Ref> cursor_true(Borrowed self) {
  KS_PY_TRY(check_open(cursor_state(self)));
  return bool_object(true);
}

// The block's writes wait for its end, as in a block over the handle.
PyResult<Ref> cursor_enter(Borrowed self) {
  CursorState& state = cursor_state(self);
  KS_PY_TRY(check_open(state));
  HandleObject* o = handle_object(state.handle.borrow());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  enter_write_scope(*h);
  return self.to_ref();
}

// Leaving by an exception closes the cursor without its flush: the handle
// drops what the block wrote unpublished, and the exception goes on.
PyResult<Ref> cursor_exit(Call& c) {
  PyObject* const raised_type = c.arg(0).get();
  CursorState& state = cursor_state(c.self());
  {
    HandleObject* o = handle_object(state.handle.borrow());
    auto hold = ExclusiveBorrow::take(o->borrow);
    if (!hold) {
      PyErr_Clear();
    } else if (auto h = held_handle(o); h) {
      leave_write_scope(**h);
    } else {
      PyErr_Clear();
    }
  }
  if (raised_type == nullptr || raised_type == Py_None) {
    KS_PY_TRY(close_cursor(state));
    return bool_object(false);
  }
  auto lock = lock_without_waiting_on_python(state.close_lock);
  if (state.closed.exchange(true)) return bool_object(false);
  {
    auto reader = lock_without_waiting_on_python(state.reader_lock);
    (void)drop_cached_input(state);
  }
  HandleObject* o = handle_object(state.handle.borrow());
  auto hold = ExclusiveBorrow::take(o->borrow);
  if (!hold) {
    PyErr_Clear();
    return bool_object(false);
  }
  auto h = held_handle(o);
  if (!h) {
    PyErr_Clear();
    return bool_object(false);
  }
  state.gathered.clear();
  (void)(*h)->discard();
  return bool_object(false);
}

PyResult<Ref> cursor_stream_bytes(Call& c);

using CM = Members<"IOCursor">;

const MemberRow kCursorMembers[] = {
    CM::method<"tell($self)", &cursor_tell>("The current position, in bytes from the start."),
    CM::method<"readable($self)", &cursor_true>(),
    CM::method<"writable($self)", &cursor_true>(),
    CM::method<"seekable($self)", &cursor_true>(),
    CM::method<"seek($self, offset, whence=0)", &cursor_seek>("Move the position, as `io.IOBase.seek` moves one, returning it."),
    CM::method<"read($self, size=...)", &cursor_read_member>("Read from the position, advancing it; `-1` reads to the end."),
    CM::method<"readinto($self, buffer)", &cursor_readinto>("Read bytes into any writable Python buffer."),
    CM::method<"stream_bytes($self, batch_size=65536)", &cursor_stream_bytes>(
        "Stream byte arrays from the current position, advancing as consumed."),
    CM::method<"write($self, data)", &cursor_write_member>("Write at the position, advancing it, returning the bytes written."),
    CM::method<"flush($self)", &cursor_flush>("Flush the handle the cursor writes through."),
    CM::method<"close($self)", &cursor_close>("Flush and close exactly once."),
    CM::method<"__enter__($self)", &cursor_enter>(),
    CM::method<"__exit__($self, exception_type=None, exception=None, traceback=None)", &cursor_exit>(),
    getter("position", &cursor_position, "The same position as an attribute, settable."),
    setter("position", &cursor_set_position),
    getter("closed", &cursor_closed, "Whether this file object has been closed."),
    getter("handle", &cursor_handle, "The resource this cursor rides."),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

const ClassSpec kCursorSpec{"IOCursor",
                            "A positioned file object over one storage handle.",
                            nullptr,
                            false,
                            sizeof(CursorObject),
                            &dealloc_shim<CursorObject>,
                            kCursorMembers};

// ---- ByteIterator --------------------------------------------------------------------

// Batches from a handle object at a position of its own, or from a cursor.
struct ByteIteration {
  Ref source;
  bool from_cursor = false;
  uint64_t position = 0;
  uint64_t batch_size = 0;
  bool done = false;
  // The one stream of an object-store handle, read batch after batch: each
  // request after the first goes on where the last stopped, on the version
  // the first one read, instead of a fresh ranged read for every batch.
  iobase::ByteStreamPtr stream;
};

using ByteIteratorObject = ThreadBoundObject<ByteIteration>;
constexpr char kByteIteratorPath[] = "_native::iobase::PyByteIterator";

// The handles whose byte stream is their pread at a running position: a
// batch is read straight into the bytes object, with no stream and no copy.
// Coded handles and zip members are among them: their pread goes on from
// where the last one stopped, while a stream opened afresh for each batch
// would decode everything before it again, and the whole iteration would
// cost the square of the content. A text handle reads its inner handle's
// bytes.
bool streams_by_pread(const IOBaseVariant& handle) noexcept {
  using iobase::HandleKind;
  const IOBaseVariant* at = &handle;
  while (at->handle_kind() == HandleKind::Text) {
    at = &static_cast<const media::TextHandle&>(at->held()).inner();
  }
  const HandleKind kind = at->handle_kind();
  if (at != &handle && kind != HandleKind::Coded && kind != HandleKind::ZipPath && kind != HandleKind::ZipMember) {
    return false;
  }
  return kind == HandleKind::LocalFile || kind == HandleKind::LocalPath || kind == HandleKind::Buffer ||
         kind == HandleKind::Coded || kind == HandleKind::ZipPath || kind == HandleKind::ZipMember;
}

// The object-store handles: their stream holds its own share of the client
// and a copy of what is pending, never the handle.
bool is_object_store_kind(iobase::HandleKind kind) noexcept {
  using iobase::HandleKind;
  return kind == HandleKind::S3File || kind == HandleKind::S3Path || kind == HandleKind::S3Folder;
}

// The next batch of a pread-streamed handle: full unless the end came first.
PyResult<std::optional<Ref>> next_by_pread(ByteIteration& it, const IOBaseVariant& h) {
  if (it.batch_size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return checked(PyErr_NoMemory());
  KS_PY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(it.batch_size))));
  char* data = PyBytes_AS_STRING(out.get());
  uint64_t got = 0;
  while (got < it.batch_size) {
    if (it.position > UINT64_MAX - got) return raise_message(PyExc_ValueError, "byte stream position exceeds u64::MAX");
    Result<uint64_t> count = h.pread(it.position + got, {data + got, static_cast<std::size_t>(it.batch_size - got)});
    if (!count) {
      if (got > 0) break;  // the bytes read come first; the next pull meets the failure again
      it.done = true;
      return raise_storage(std::move(count.error()));
    }
    if (*count == 0) break;
    got += std::min(*count, it.batch_size - got);
  }
  if (got == 0) {
    it.done = true;
    return std::optional<Ref>();
  }
  if (got < it.batch_size) {
    PyObject* raw = out.release();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(got)) < 0) return error_set();
    out = Ref::steal(raw);
  }
  it.position += got;
  return std::optional<Ref>(std::move(out));
}

PyResult<std::optional<Ref>> next_from_handle(ByteIteration& it) {
  iobase::ByteStreamPtr opened;
  std::optional<Result<std::string>> batch;
  if (it.stream) {
    gil::Released release;
    batch = it.stream->next();
  } else {
    HandleObject* o = handle_object(it.source.borrow());
    SharedBorrow hold = SharedBorrow::take_or_panic(o->borrow);
    KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
    if (streams_by_pread(*h)) return next_by_pread(it, *h);
    KS_PY_ASSIGN(opened, from_core(h->pstream_bytes(it.position, it.batch_size)));
    batch = opened->next();
  }
  if (!batch) {
    it.done = true;
    return std::optional<Ref>();
  }
  if (!*batch) {
    it.done = true;
    return raise_storage(std::move(batch->error()));
  }
  const std::string& bytes = **batch;
  if (it.position > UINT64_MAX - bytes.size()) {
    return raise_message(PyExc_ValueError, "byte stream position exceeds u64::MAX");
  }
  it.position += bytes.size();
  KS_PY_ASSIGN(Ref answer, py_bytes(bytes));
  return std::optional<Ref>(std::move(answer));
}

PyResult<std::optional<Ref>> next_from_cursor(ByteIteration& it) {
  auto bytes = cursor_read(cursor_state(it.source.borrow()), it.batch_size);
  if (!bytes) {
    it.done = true;
    return error_set();
  }
  if (PyBytes_GET_SIZE(bytes->get()) == 0) {
    it.done = true;
    return std::optional<Ref>();
  }
  return std::optional<Ref>(std::move(*bytes));
}

PyObject* byte_iterator_next(PyObject* self) noexcept {
  return iterator_step([&]() -> PyResult<std::optional<Ref>> {
    ByteIteratorObject* o = as_object<ByteIteratorObject>(self);
    check_thread(*o, kByteIteratorPath);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    ByteIteration& it = o->value;
    if (it.done) return std::optional<Ref>();
    return it.from_cursor ? next_from_cursor(it) : next_from_handle(it);
  });
}

PyObject* byte_iterator_iter(PyObject* self) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    check_thread(*as_object<ByteIteratorObject>(self), kByteIteratorPath);
    return Borrowed(self).to_ref();
  });
}

const MemberRow kByteIteratorMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &byte_iterator_iter),
    slot(Py_tp_iternext, &byte_iterator_next),
};

const ClassSpec kByteIteratorSpec{"ByteIterator",
                                  nullptr,
                                  nullptr,
                                  false,
                                  sizeof(ByteIteratorObject),
                                  &thread_bound_dealloc_shim<ByteIteratorObject, kByteIteratorPath>,
                                  kByteIteratorMembers};

PyResult<uint64_t> batch_size_argument(const Call& c, std::size_t i) {
  uint64_t batch_size = iobase::kStreamBatchSize;
  if (c.given(i)) {
    KS_PY_ASSIGN(batch_size, c.get<uint64_t>(i));
  }
  // A zero batch size is the caller's argument error: refused before the
  // handle is asked, naming the argument as the caller wrote it.
  if (batch_size == 0) return raise_message(PyExc_ValueError, "byte stream batch_size must be greater than zero");
  return batch_size;
}

PyResult<Ref> cursor_stream_bytes(Call& c) {
  uint64_t batch_size = iobase::kStreamBatchSize;
  if (c.given(0)) {
    KS_PY_ASSIGN(batch_size, c.get<uint64_t>(0));
  }
  KS_PY_TRY(check_open(cursor_state(c.self())));
  if (batch_size == 0) return raise_message(PyExc_ValueError, "byte stream batch_size must be greater than zero");
  ByteIteration it{c.self().to_ref(), true, 0, batch_size, false, nullptr};
  return new_object<ByteIteratorObject>(byte_iterator_cell.get_or_panic(), std::move(it));
}

}  // namespace

TypeCell listing_cell{kListingSpec};
TypeCell cursor_cell{kCursorSpec};
TypeCell byte_iterator_cell{kByteIteratorSpec};

PyResult<Ref> new_listing(iobase::HandleIterPtr source) {
  return new_object<ListingObject>(listing_cell.get_or_panic(), std::move(source));
}

PyResult<Ref> new_cursor(Borrowed handle, uint64_t position, CursorWrites writes) {
  return new_object<CursorObject>(cursor_cell.get_or_panic(), CursorStart{handle.to_ref(), position, writes});
}

// IOBase.pstream_bytes: the handle's stream is opened once here, so a
// handle that cannot be streamed fails at the call.
PyResult<Ref> handle_byte_iterator(const Call& c) {
  uint64_t position = 0;
  if (c.given(0)) {
    KS_PY_ASSIGN(position, c.get<uint64_t>(0));
  }
  KS_PY_ASSIGN(uint64_t batch_size, batch_size_argument(c, 1));
  HandleObject* o = handle_object(c.self());
  iobase::ByteStreamPtr kept;
  {
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
    KS_PY_ASSIGN(iobase::ByteStreamPtr stream, from_storage(h->pstream_bytes(position, batch_size)));
    if (is_object_store_kind(h->handle_kind())) kept = std::move(stream);
  }
  ByteIteration it{c.self().to_ref(), false, position, batch_size, false, std::move(kept)};
  return new_object<ByteIteratorObject>(byte_iterator_cell.get_or_panic(), std::move(it));
}

}  // namespace kestrum::py::storage
