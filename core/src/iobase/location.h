#pragma once
// Handle locations: a filesystem and a raw path on it (BoundLocation), with
// the caller's URI text, a masked copy of it for diagnostics, and the Url the
// location shows ("<type name>://bound/<escaped path>"); children, parents,
// listing entries and the staging location of copies are derived from one.
//
// Locations are immutable; copies share their texts and the filesystem, so
// any thread may read or derive from them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/iobase/filesystem.h"
#include "kestrum/string/text.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iobase {

class BoundLocation {
 public:
  // The URI text the caller gave for this location, byte for byte.
  const std::optional<Text>& uri() const noexcept { return uri_; }
  // The same text with credentials masked; present exactly when uri is.
  const std::optional<Text>& masked_uri() const noexcept { return masked_uri_; }
  const FileSystemPtr& filesystem() const noexcept { return filesystem_; }
  // The raw path on the filesystem, as given.
  std::string_view path() const noexcept { return path_.view(); }
  const uri::Url& url() const noexcept { return url_; }

 private:
  friend Result<BoundLocation> bind_location(FileSystemPtr, std::string_view,
                                             std::optional<std::string_view>);
  BoundLocation(std::optional<Text> uri, std::optional<Text> masked, FileSystemPtr filesystem, Text path,
                uri::Url url)
      : uri_(std::move(uri)), masked_uri_(std::move(masked)), filesystem_(std::move(filesystem)),
        path_(std::move(path)), url_(std::move(url)) {}

  std::optional<Text> uri_;
  std::optional<Text> masked_uri_;
  FileSystemPtr filesystem_;
  Text path_;
  uri::Url url_;
};

// The URI a handle on the location answers: the caller's URI text with its
// credentials masked, when one was given and it parses; else the Url the
// location shows.
uri::Uri location_uri(const BoundLocation& location);

// A location of `path` on `filesystem`; fails only when the derived Url does
// not parse.
Result<BoundLocation> bind_location(FileSystemPtr filesystem, std::string_view path,
                                    std::optional<std::string_view> uri);

// The Url a location shows: the filesystem's type name when it reads as a
// scheme (else "fs"), "://bound/", and the masked path with every byte but
// "/", letters, digits and "+-.=_~" percent-escaped.
Result<uri::Url> bound_location_url(const FileSystem& filesystem, std::string_view path);

// A copy of any text with credentials masked ("***"). Never fails.
std::string mask_secrets(std::string_view text);

// The containing location, nothing when the path has no parent.
Result<std::optional<BoundLocation>> location_parent(const BoundLocation& location);
// The child `name` ("" and "." give the location itself). The name is used
// as given: neither split, escaped nor resolved.
Result<BoundLocation> location_join(const BoundLocation& location, std::string_view name);
// The URI text of the child `name` of `uri` (query and fragment kept after it).
std::string join_uri_text(std::string_view uri, std::string_view name);
// The text before the first "?" or "#", and the rest from that character.
std::pair<std::string_view, std::string_view> split_at_query_or_fragment(std::string_view text) noexcept;
// The part of the raw path `entry` below `base`: empty when they are equal,
// `entry` when the base is empty; otherwise `entry` must continue `base`
// with a "/" (one "/" is dropped after a base ending in "/"). Nothing when
// the entry is not below the base.
std::optional<std::string_view> relative_bound_path(std::string_view entry, std::string_view base) noexcept;
// Equal raw paths and equal filesystems.
Result<bool> same_location(const BoundLocation& first, const BoundLocation& second);

// What a folder's listing was asked for.
struct ListingContext {
  Text base_path;
  BoundLocation folder;
  bool include_private = false;
};

// One listing entry turned into the location of the handle that addresses
// it, with the entry's kind (File, Directory, or Unknown for anything else);
// nothing for an entry the listing skips (the base itself, an entry not below
// the base, a private entry unless asked for).
Result<std::optional<std::pair<BoundLocation, StorageKind>>> listing_entry_location(
    const ListingContext& context, Result<FileInfo> entry);

// Empties the whole filesystem, only through a location at its root (the
// empty path); any other location is refused with Unsupported and nothing
// is deleted.
Status delete_root_dir_contents(const BoundLocation& location);

}  // namespace kestrum::iobase
