#pragma once
// Where a handle keeps its bytes on the local disk, for the writes that
// serialize or stage through the file system itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/location.h"

namespace kestrum::objstore {
class S3File;
}
namespace kestrum::zip {
class ZipArchive;
}

namespace kestrum::media {

// The storage beneath the handle's held-variant, record, text, coding and
// buffer wrappers: the handle that keeps the bytes.
const iobase::IOBase& storage_beneath_wrappers(const iobase::IOBase& handle);

// The platform path of the local file beneath the handle's record, text,
// coding and buffer wrappers; nothing for any other storage.
std::optional<std::string> local_file_path(const iobase::IOBase& handle);

// The platform path of the local file the handle keeps its bytes in,
// beneath every wrapper, held directly or through the local filesystem of
// the foreign-filesystem handles: the file whose writers' turn its writes
// take. Nothing for any other storage.
std::optional<std::string> local_storage_path_of(const iobase::IOBase& handle);

// How bytes appended to the handle reach the local file beneath its
// record, text, coding and buffer wrappers (held directly or through the
// local filesystem of the foreign-filesystem handles): each append lands at
// the file's end as it is then (an uncoded file), or goes into the content
// read whole and coded again (a file under a content coding). Nothing for
// any other storage.
enum class LocalAppends { AtEnd, RecodesWhole };
std::optional<LocalAppends> local_appends(const iobase::IOBase& handle);

// Appends the bytes where the handle's content ends, as `append_bytes`
// does; on an uncoded local file (held directly or through the local
// filesystem) in the turn of the file's writers, so that a writer that
// reads where the file ends and writes there in its turn, such as an
// append of text lines, never writes over bytes appended meanwhile. A coded file takes that turn in
// its own append. Answers where the bytes landed.
Result<uint64_t> append_in_writers_turn(iobase::IOBase& handle, std::string_view bytes);

// The platform path of the local folder the handle names, directly or
// behind a record handle (a wrapper that changes how its leaves are stored,
// such as a coding, gives nothing); nothing for any other storage.
std::optional<std::string> local_folder_path(const iobase::IOBase& handle);

// The object-store object beneath the handle's held-variant, record and text
// wrappers (which keep no bytes of their own), made for writing when the
// location holds nothing yet; none for any other storage, or beneath a
// wrapper that changes or caches the bytes.
Result<objstore::S3File*> object_written_by(iobase::IOBase& handle);

// The location of the foreign-filesystem file beneath the handle's
// held-variant, record and text wrappers (which keep no bytes of their
// own); none for any other storage, or beneath a wrapper that changes or
// caches the bytes.
std::optional<iobase::BoundLocation> foreign_file_written_by(const iobase::IOBase& handle);

// The archive of the zip member or path beneath the handle's wrappers;
// none for any other storage.
std::shared_ptr<zip::ZipArchive> zip_archive_beneath(const iobase::IOBase& handle);

}  // namespace kestrum::media
