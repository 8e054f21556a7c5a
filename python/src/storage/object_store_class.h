#pragma once
// The object-store handle classes (S3File, S3Folder, S3Path) over the
// system's own client: their constructors, the options mapping they take,
// and the handles that locations on the stores open to.
#include <optional>
#include <span>
#include <utility>

#include "kestrum/string/text.h"

#include "kestrum/iobase/iobase.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"
#include "kspy/glue/result.h"

namespace kestrum::uri {
class Url;
}

namespace kestrum::py::storage {

// The members of the three classes (their constructors).
std::span<const MemberRow> s3_file_members();
std::span<const MemberRow> s3_folder_members();
std::span<const MemberRow> s3_path_members();

// Gives an object-store object or path handle the user metadata of a
// Python mapping (str or bytes keys and values) for its later publications;
// false, with nothing set, for every other handle kind.
PyResult<bool> set_object_store_upload_metadata(iobase::IOBaseVariant& handle, Borrowed metadata);

// Whether the location's scheme is one of the object-store schemes.
bool is_object_store_location(const uri::Url& location);
// An unresolved path handle (`folder`: a folder handle) on an object-store
// location, with the default options (the environment still applies).
PyResult<iobase::IOBaseVariant> open_object_store_location(const uri::Url& location, bool folder);
// The same with storage options (name, value) applied over the defaults in
// order, values trimmed and empty ones skipped: a plan target's `with` list.
PyResult<iobase::IOBaseVariant> open_object_store_location(const uri::Url& location, bool folder,
                                                           std::span<const std::pair<Text, Text>> options);
// A new unresolved path handle (`folder`: a folder handle) on the same
// store, client and settings as an object-store handle; none when the handle
// is of another kind.
std::optional<iobase::IOBaseVariant> rebuild_object_store_handle(const iobase::IOBaseVariant& handle,
                                                                 bool folder = false);

// The kind of a handle. A handle on a store raises the failure of asking
// the store; only an object the store says is not there is unknown.
PyResult<iobase::StorageKind> checked_kind(const iobase::IOBase& handle);
// The same for the questions of what is here: a not-found answer of the
// store (a key in a bucket that does not exist) is unknown, not a failure.
PyResult<iobase::StorageKind> present_kind(const iobase::IOBase& handle);
// For a handle on a whole bucket or container or on a key prefix: whether
// the store holds it, asked with the interpreter lock released; a failure
// of asking is raised. Every other handle answers true without a question.
PyResult<bool> store_container_exists(const iobase::IOBase& handle);
// The size of a handle, raising the failure of asking the store as above.
PyResult<uint64_t> checked_size(const iobase::IOBase& handle);
// For one record read of an object handle that holds nothing unpublished:
// a handle on the same object whose kind and size come from one question
// to the store, asked here, so the read asks the store nothing more about
// the object. None for any other handle, an opened one, or an object the
// store says is not there (the read then reports the absence itself); the
// failure of asking is raised as above.
PyResult<std::optional<iobase::IOBaseVariant>> object_known_for_read(const iobase::IOBaseVariant& handle);
// Whether the handle reads its whole content best in one read_bytes call
// (an object on a store, which fetches its ranges a few at once).
bool reads_whole_at_once(const iobase::IOBase& handle);
// The whole content of an object handle (an S3File itself, under no
// wrapper) as a new bytes object, its bytes written by the store's answer
// straight into the object's storage without the interpreter lock; none
// for any other handle.
std::optional<PyResult<Ref>> whole_object_content(const iobase::IOBase& handle);

}  // namespace kestrum::py::storage
