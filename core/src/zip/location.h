#pragma once
// Places inside zip archives addressed by locations: the archive file is
// what the location names without its fragment, and the fragment is the
// path inside the archive, with "//" between the levels of archives stored
// inside archives ("file:///d/outer.zip#inner.zip//part=a/x.parquet").
#include <functional>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/uri/uri.h"

namespace kestrum::zip {

// Opens the local file an archive location names (its fragment removed).
using LocalArchiveOpener = std::function<Result<iobase::IOBaseVariant>(const uri::Url&)>;

// The handle of the place a location names: the archive's root without a
// fragment, else what the fragment's last level names. Only "file"
// locations mount; others are refused as Unsupported naming their scheme.
Result<iobase::IOBaseVariant> open_zip_member_uri(const uri::Uri& location, const LocalArchiveOpener& open_local);
// The same, with the archive file opened as a local path.
Result<iobase::IOBaseVariant> open_zip_member_uri(const uri::Uri& location);
// The local path handle of an archive location (its fragment removed).
Result<iobase::IOBaseVariant> open_local_archive(const uri::Url& archive);

// Whether a zip member or path may be read whole (its recorded sizes claim
// no bomb): readers that fill their own buffer of the recorded size from
// pread call it first, since the member's own read_bytes checks it itself.
// Any other handle passes.
Status check_zip_whole_read(const iobase::IOBaseVariant& handle);

// The root folder of an archive mounted on `handle`.
iobase::IOBaseVariant mount_zip_handle(iobase::IOBaseVariant handle);

}  // namespace kestrum::zip
