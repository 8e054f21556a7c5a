#pragma once
// The listings the defaults build, for the kinds that answer with them: the
// empty listing, one handle, and the depth-first walk below a folder.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kestrum/iobase/iobase.h"
#include "kestrum/media_type/media_type.h"

namespace kestrum::iobase {

// The handle `segments` address below `start`, joined one at a time with
// joinpath; nothing for no segments, or below a folder that does not exist.
// Segments come from patterns and data, so a ".." or empty segment, or one
// holding "/", is refused before any join: a join never leaves the start.
Result<std::optional<IOBaseVariant>> join_segments(const IOBase& start, std::span<const std::string_view> segments);

// A listing that yields nothing.
HandleIterPtr empty_listing();
// A listing that yields `handle` once.
HandleIterPtr single_listing(IOBaseVariant handle);
// A listing that yields `error` once, then ends.
HandleIterPtr failed_listing(Error error);

// What makes two containers the same place on their storage (a local
// folder's device and inode), or nothing when it cannot be told.
using ContainerIdentity = std::function<std::optional<std::string>(const IOBase&)>;

// The recursive walk over a folder's own non-recursive listing: depth first,
// a container before its contents (each listed with its own non-recursive
// ls and `include_private`). It ends after its first failure. With an
// identity, a container that is one of its own ancestors (reached through a
// link back up the tree) is yielded as a failure instead of being entered,
// so the walk never loops; `top_identity`, the identity of the folder whose
// listing `top` is, counts as the first ancestor.
HandleIterPtr tree_walk(HandleIterPtr top, bool include_private, ContainerIdentity identity = nullptr,
                        std::optional<std::string> top_identity = std::nullopt);

// The media type every folder answers: "inode/directory", no encodings, no
// charset; built once per process.
const media_type::MediaType& folder_media_type();

}  // namespace kestrum::iobase
