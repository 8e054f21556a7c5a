#pragma once
// The Python storage handle objects: IOBase and its subclasses hold one core
// handle union, or nothing once a conversion took the handle away, with the
// borrow word as the access counter (shared calls count up, one exclusive
// call holds -1; nothing ever waits).
//
// Every handle that reaches Python becomes an object here, of the class its
// kind selects. All routines run with the interpreter lock held.
#include <optional>
#include <string>

#include "kestrum/iobase/iobase.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"
#include "kspy/glue/trampoline.h"

namespace kestrum::py::storage {

using HandleSlot = std::optional<iobase::IOBaseVariant>;
using HandleObject = MutableObject<HandleSlot>;

extern TypeCell io_base_cell;
extern TypeCell buffer_cell;
extern TypeCell local_file_cell;
extern TypeCell local_folder_cell;
extern TypeCell local_path_cell;
extern TypeCell fs_file_cell;
extern TypeCell fs_folder_cell;
extern TypeCell fs_path_cell;
extern TypeCell s3_file_cell;
extern TypeCell s3_folder_cell;
extern TypeCell s3_path_cell;
extern TypeCell buffered_cell;
extern TypeCell coded_cell;
extern TypeCell identity_cell;
extern TypeCell gzip_cell;
extern TypeCell zlib_cell;
extern TypeCell zstd_cell;
extern TypeCell media_cell;
extern TypeCell ipc_cell;
extern TypeCell parquet_cell;
extern TypeCell avro_cell;
extern TypeCell text_cell;
extern TypeCell listing_cell;
extern TypeCell cursor_cell;
extern TypeCell byte_iterator_cell;

inline constexpr std::string_view kConsumedMessage =
    "this handle was consumed by a conversion; use the handle it returned instead";

inline HandleObject* handle_object(Borrowed o) noexcept { return as_object<HandleObject>(o); }
bool is_handle_object(Borrowed o);

// The held handle, or the consumed refusal (ValueError).
PyResult<iobase::IOBaseVariant*> held_handle(HandleObject* o);

// A `with` block over the handle (or a cursor of it) opens or closes: the
// handle and the handles its record wrappers hold keep the block's writes
// waiting for its end, so that a block that raises leaves the stored
// resource as it was.
void enter_write_scope(iobase::IOBaseVariant& handle) noexcept;
void leave_write_scope(iobase::IOBaseVariant& handle) noexcept;

// A new object of the class the handle's kind selects, holding it.
PyResult<Ref> new_handle_object(iobase::IOBaseVariant handle);
// The same after the wrapping the handle's name declares (present_opened_handle).
PyResult<Ref> new_described_handle_object(iobase::IOBaseVariant handle);

// The handle behind the record wrapper `media` selects (Arrow IPC stream or
// file, Parquet, Avro, plain text); a page cache stays outermost and is
// rebuilt empty. A handle already presenting records, or a media type naming
// no record encoding, comes back as it is.
iobase::IOBaseVariant wrap_by_media_type(iobase::IOBaseVariant handle, const media_type::MediaType& media);
// An opened handle as its name declares it: behind the content coding of its
// outermost encoding (level 6; none for a compressed Parquet name, which
// stays plain), then behind the record wrapper of its base type. Paths not
// resolved yet are judged by their name alone, without I/O.
iobase::IOBaseVariant present_opened_handle(iobase::IOBaseVariant handle);

// A path handle (S3Path, LocalPath; a file location with a fragment: the
// place inside the zip archive it names) or a folder handle (S3Folder,
// LocalFolder) on a location; every other scheme is refused with ValueError
// "filesystem {scheme} does not support holding a location of this scheme".
PyResult<iobase::IOBaseVariant> open_location(const uri::Url& location);
PyResult<iobase::IOBaseVariant> open_folder_location(const uri::Url& location);
// A new path handle on the held handle's location.
PyResult<iobase::IOBaseVariant> rebuild_handle(const iobase::IOBaseVariant& handle);
// The storage handle beneath the cache, record and coding wrappers.
const iobase::IOBaseVariant& stored_handle(const iobase::IOBaseVariant& handle);

// The location text of str(): the bound location's masked URI or masked
// path, else the URL of a located handle, else "<memory>".
std::string location_text(const iobase::IOBase& handle);
// An identifier as a handle shows it: the location of an object-store
// handle without the secrets of its user information (an Azure container
// before its account stays), any other without its user information.
uri::Uri shown_identifier(const iobase::IOBase& handle, const uri::Uri& identifier);
// The location a handle addresses; an in-memory buffer addresses none.
std::optional<uri::Url> handle_location(const iobase::IOBase& handle);

// Lets Ctrl-C (any pending signal whose handler raises) stop the long
// transfers between chunks; their interrupted error raises that exception.
// Called once, from the main thread, at start-up.
void install_interrupt_check() noexcept;

// The storage route (message masked, mapped to the OSError family).
std::unexpected<ErrorSet> raise_storage(Error&& error) noexcept;
// The value of a core result, or its error through the storage route.
template <class T>
PyResult<T> from_storage(Result<T> result) {
  if (!result) return raise_storage(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Absent ("file") at the handle's location when nothing stands there, so
// whole reads of a missing resource fail as Path.read_bytes does.
PyStatus require_existing(const iobase::IOBase& handle);

// Runs one step of an iterator slot: an answer, the end (no exception
// set), or a failure.
template <class F>
PyObject* iterator_step(F&& step) noexcept {
  PyObject* answer = nullptr;
  if (run_status([&]() -> PyStatus {
        KS_PY_ASSIGN(std::optional<Ref> item, step());
        if (item) answer = item->release();
        return {};
      }) < 0)
    return nullptr;
  return answer;
}

// A new Listing owning a native listing.
PyResult<Ref> new_listing(iobase::HandleIterPtr source);
// Where the writes of a cursor land: at its position; at the end of the
// content as it is when each is made (an append stream on an uncoded local
// file); or gathered, then appended in one turn at the next flush or the
// close (an append stream on a coded local file, whose content is read and
// coded again whole with every append).
enum class CursorWrites { AtPosition, AtEnd, Gathered };
// A new IOCursor over the handle object at `position`.
PyResult<Ref> new_cursor(Borrowed handle, uint64_t position, CursorWrites writes = CursorWrites::AtPosition);

// IOBase.pstream_bytes(position=0, batch_size=65536): a ByteIterator over
// the handle object from a position of its own.
PyResult<Ref> handle_byte_iterator(const Call& c);

// Registration, in the module's order.
PyStatus register_io_base_class(PyObject* module);
PyStatus register_handle_classes(PyObject* module);
PyStatus register_coded_classes(PyObject* module);
PyStatus register_media_classes(PyObject* module);
PyStatus register_storage_iterators(PyObject* module);

}  // namespace kestrum::py::storage
