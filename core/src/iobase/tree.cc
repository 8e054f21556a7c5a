// Tree defaults: listings, glob, partitions and the predicates computed from
// a handle's primitive answers; and the constant answers of handles that
// have nothing to do for an operation.
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/iobase/partition_text.h"
#include "kestrum/iobase/pull.h"
#include "kestrum/uri/pattern.h"
#include "kestrum/uri/url_path.h"

namespace kestrum::iobase {
namespace {

// One segment pattern matches a path's last segment at any depth; more are
// matched against every segment, anchored at the first.
bool glob_match_path(std::string_view path, std::string_view pattern) {
  const auto patterns = uri::split_segments(pattern);
  const auto segments = uri::split_segments(path);
  if (patterns.empty()) return segments.empty();
  // With the pattern "*.csv" the path "a/b/c.csv" matches through "c.csv" alone. A path without
  // segments has no last one to compare, so it does not match.
  if (patterns.size() == 1) return !segments.empty() && uri::glob_segment_match(segments.back(), patterns.front());
  return uri::match_path_segments(segments, patterns);
}

class EmptyListing final : public HandleIter {
 public:
  std::optional<Result<IOBaseVariant>> next() override { return std::nullopt; }
};

class SingleListing final : public HandleIter {
 public:
  explicit SingleListing(IOBaseVariant handle) : handle_(std::move(handle)) {}
  std::optional<Result<IOBaseVariant>> next() override {
    if (!handle_) return std::nullopt;
    std::optional<Result<IOBaseVariant>> out(std::in_place, std::move(*handle_));
    // Moving out of an optional leaves it engaged, so this reset is what makes the next call
    // answer the end.
    handle_.reset();
    return out;
  }

 private:
  std::optional<IOBaseVariant> handle_;
};

class FailedListing final : public HandleIter {
 public:
  explicit FailedListing(Error error) : error_(std::move(error)) {}
  std::optional<Result<IOBaseVariant>> next() override {
    if (!error_) return std::nullopt;
    Error error = std::move(*error_);
    error_.reset();
    return Result<IOBaseVariant>(std::move(error));
  }

 private:
  std::optional<Error> error_;
};

// Filters a listing lazily: each call pulls from the inner listing until an entry matches, a
// failure turns up or the listing ends. Failures pass through unfiltered, while an entry without a
// URL, or with one that is not below the base, is skipped.
class GlobListing final : public HandleIter {
 public:
  GlobListing(std::string pattern, uri::Url base, HandleIterPtr inner)
      : pattern_(std::move(pattern)), base_(std::move(base)), inner_(std::move(inner)) {}

  std::optional<Result<IOBaseVariant>> next() override {
    while (auto item = pull_next_owned(inner_)) {
      if (!*item) return item;
      auto url = (*item)->url();
      if (url && matches_below(*url)) return item;
    }
    return std::nullopt;
  }

 private:
  // The entry's segments below the base, as the names they store (a URL
  // holds "a b.csv" as "a%20b.csv"), against the pattern's segments.
  bool matches_below(const uri::Url& url) const {
    auto below = uri::url_relative_to(url, base_);
    if (!below) return false;
    std::vector<std::string> names;
    names.reserve(below->size());
    for (std::string_view segment : *below) names.push_back(stored_segment_name(segment));
    // These views point into the strings of names, which must be complete before the views are
    // taken and must outlive the match.
    const std::vector<std::string_view> segments(names.begin(), names.end());
    return uri::match_path_segments(segments, uri::split_segments(pattern_));
  }

  std::string pattern_;
  uri::Url base_;
  HandleIterPtr inner_;
};

// Bound paths below a base whose relative path matches the pattern.
class BoundGlobListing final : public HandleIter {
 public:
  BoundGlobListing(std::string pattern, std::string base, HandleIterPtr inner)
      : pattern_(std::move(pattern)), base_(std::move(base)), inner_(std::move(inner)) {}

  std::optional<Result<IOBaseVariant>> next() override {
    while (auto item = pull_next_owned(inner_)) {
      if (!*item) return item;
      auto bound = (*item)->bound_location();
      if (!bound) continue;
      auto relative = relative_bound_path(bound->path(), base_);
      if (relative && glob_match_path(*relative, pattern_)) return item;
    }
    return std::nullopt;
  }

 private:
  std::string pattern_;
  std::string base_;
  HandleIterPtr inner_;
};

// The first pair of each filter's key decides.
bool carries_partitions(const IOBase& handle, std::span<const PartitionPair> filters) {
  // Without filters the URL is not asked for, so a handle that has none can still pass.
  if (!filters.empty()) {
    auto url = handle.url();
    if (!url) return false;
    const auto pairs = uri::url_partitions(*url);
    for (const auto& [key, value] : filters) {
      const PartitionPair* found = nullptr;
      for (const auto& pair : pairs) {
        if (pair.first == key) {
          found = &pair;
          break;
        }
      }
      // With the pairs year=2023 and year=2024, the filter year=2024 fails, because the search
      // stops at year=2023. Every filter must hold, so one missing key or different value rejects
      // the handle.
      if (found == nullptr || found->second != value) return false;
    }
  }
  // Containers are left out even when their partitions match.
  return !is_container_kind(handle.kind());
}

class PartitionListing final : public HandleIter {
 public:
  PartitionListing(Partitions filters, HandleIterPtr inner) : filters_(std::move(filters)), inner_(std::move(inner)) {}

  std::optional<Result<IOBaseVariant>> next() override {
    while (auto item = pull_next_owned(inner_)) {
      if (!*item || carries_partitions(**item, filters_)) return item;
    }
    return std::nullopt;
  }

 private:
  Partitions filters_;
  HandleIterPtr inner_;
};

// Walks a tree depth first with a stack of listings, the innermost at the front. A container is
// returned before its contents, and its contents before its next sibling. ancestors_ holds the
// known identities of the containers now being listed, and meeting one of them again is reported
// as a loop. A failure, whether it comes from a listing or from a loop, sets done_ and ends the
// walk.
class TreeWalk final : public HandleIter {
 public:
  TreeWalk(HandleIterPtr top, bool include_private, ContainerIdentity identity, std::optional<std::string> top_identity)
      : include_private_(include_private), identity_(std::move(identity)) {
    if (top_identity) ancestors_.insert(*top_identity);
    levels_.push_front(Level{std::move(top), std::move(top_identity)});
  }

  std::optional<Result<IOBaseVariant>> next() override {
    while (!done_ && !levels_.empty()) {
      auto item = levels_.front().listing->next();
      if (!item) {
        // A finished container is no longer an ancestor. Dropping its identity lets two sibling
        // links to the same folder both be listed, while a link to a folder still being listed is
        // caught.
        if (levels_.front().identity) ancestors_.erase(*levels_.front().identity);
        levels_.pop_front();
        continue;
      }
      if (!*item) {
        done_ = true;
        return item;
      }
      const IOBase& handle = **item;
      if (is_container_kind(handle.kind())) {
        std::optional<std::string> id;
        if (identity_) {
          id = identity_(handle);
          if (id && ancestors_.contains(*id)) {
            done_ = true;
            return Result<IOBaseVariant>(Error::io(IoError::custom(
                IoKind::Other, Text::from_lossy("a folder link leads back to a folder above it: " +
                                                handle_location_text(handle)))));
          }
          if (id) ancestors_.insert(*id);
        }
        // The listing is made before the item is returned, because the handle then passes to the
        // caller. It is asked for one level only, since the walk itself goes down into each
        // container.
        levels_.push_front(Level{handle.ls(false, include_private_), std::move(id)});
      }
      return item;
    }
    return std::nullopt;
  }

 private:
  struct Level {
    HandleIterPtr listing;
    std::optional<std::string> identity;  // of the container listed
  };
  std::deque<Level> levels_;
  std::unordered_set<std::string> ancestors_;
  bool include_private_;
  bool done_ = false;
  ContainerIdentity identity_;
};

bool is_wildcard_segment(std::string_view segment) noexcept {
  return segment.find_first_of("*?[") != std::string_view::npos;
}

// The bound form: paths are the raw texts of bound locations.
Result<HandleIterPtr> glob_bound(const IOBase& self, const BoundLocation& start, std::string_view pattern,
                                 bool include_private) {
  std::size_t k = 0;
  bool wild = false;
  while (k <= pattern.size()) {
    const std::size_t end = std::min(pattern.find('/', k), pattern.size());
    if (is_wildcard_segment(pattern.substr(k, end - k))) {
      wild = true;
      break;
    }
    k = end + 1;
  }
  if (!wild) {
    KS_ASSIGN_OR_RETURN(IOBaseVariant resolved, self.joinpath(pattern));
    auto bound = resolved.bound_location();
    if (!bound) return empty_listing();
    // A pattern without wildcards names one entry. The filesystem is asked what is there, and the
    // answer Unknown gives an empty listing, not a failure.
    KS_ASSIGN_OR_RETURN(FileInfo info, bound->filesystem()->get_file_info(bound->path()));
    if (info.kind == StorageKind::Unknown) return empty_listing();
    return single_listing(std::move(resolved));
  }
  std::string_view prefix = pattern.substr(0, k);
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  const std::string_view rest = pattern.substr(k);
  if (!prefix.empty()) {
    KS_ASSIGN_OR_RETURN(IOBaseVariant resolved, self.joinpath(prefix));
    return resolved.glob(rest, include_private);
  }
  const bool recursive = rest.find('/') != std::string_view::npos || rest == "**";
  return HandleIterPtr(std::make_unique<BoundGlobListing>(std::string(rest), std::string(start.path()),
                                                          self.ls(recursive, include_private)));
}

}  // namespace

// Resolves plain segments one name at a time below start. An empty optional means there is nothing
// to resolve, either because no segments were given or because a folder on the way does not exist.
// Other join failures are returned as errors.
Result<std::optional<IOBaseVariant>> join_segments(const IOBase& start, std::span<const std::string_view> segments) {
  if (segments.empty()) return std::optional<IOBaseVariant>();
  // All segments are checked before the first join, so a bad one late in the list fails before a
  // handle is made. An empty name, ".." or a name with a slash in it is not a single step down.
  for (std::string_view segment : segments) {
    if (segment == ".." || segment.empty() || segment.find('/') != std::string_view::npos) {
      return Error::io(IoError::custom(
          IoKind::InvalidInput, Text::from_lossy(fmt::format("expected a path segment that stays below {}, got \"{}\"",
                                                             handle_location_text(start), segment))));
    }
  }
  // A pattern's segments are stored names.
  KS_ASSIGN_OR_RETURN(IOBaseVariant handle, start.join_name(segments.front()));
  for (std::size_t i = 1; i < segments.size(); ++i) {
    Result<IOBaseVariant> next = handle.join_name(segments[i]);
    // A folder that does not exist holds nothing: there is nothing below it
    // to resolve, which is no failure.
    if (!next && handle.kind() == StorageKind::Unknown) return std::optional<IOBaseVariant>();
    if (!next) return std::move(next).error();
    // Until here handle is still the parent, whose kind the test above needs, so it is replaced
    // only after the join succeeded.
    handle = std::move(*next);
  }
  return std::optional<IOBaseVariant>(std::move(handle));
}

HandleIterPtr empty_listing() { return std::make_unique<EmptyListing>(); }
HandleIterPtr single_listing(IOBaseVariant handle) { return std::make_unique<SingleListing>(std::move(handle)); }
HandleIterPtr failed_listing(Error error) { return std::make_unique<FailedListing>(std::move(error)); }
HandleIterPtr tree_walk(HandleIterPtr top, bool include_private, ContainerIdentity identity,
                        std::optional<std::string> top_identity) {
  return std::make_unique<TreeWalk>(std::move(top), include_private, std::move(identity), std::move(top_identity));
}

const media_type::MediaType& folder_media_type() {
  static const media_type::MediaType kFolder(mime_type::KnownMime::Directory);
  return kFolder;
}

namespace defaults {

std::optional<BoundLocation> bound_location(const IOBase&) { return std::nullopt; }
std::optional<int64_t> modified_ns(const IOBase&) { return std::nullopt; }
Status flush(IOBase&) { return ok(); }
Status open(IOBase&) { return ok(); }
Status close(IOBase&) { return ok(); }
bool closed(const IOBase& self) { return !self.opened(); }

Result<IOBaseVariant> joinpath(const IOBase& self, std::string_view name) {
  return error_not_a_container(name, handle_location_text(self));
}

HandleIterPtr ls(const IOBase&, bool, bool) { return empty_listing(); }

// Expands a pattern in one of two ways: a handle with a bound location compares raw paths in
// glob_bound, the others compare URL segments. Leading plain segments are resolved by joining, so
// that only the part from the first wildcard on needs a listing.
Result<HandleIterPtr> glob(const IOBase& self, std::string_view pattern, bool include_private) {
  if (auto bound = self.bound_location()) return glob_bound(self, *bound, pattern, include_private);
  const std::vector<std::string_view> segments = uri::split_segments(pattern);
  if (segments.empty()) return empty_listing();
  std::size_t first_wild = 0;
  while (first_wild < segments.size() && !is_wildcard_segment(segments[first_wild])) ++first_wild;
  if (first_wild == 0) {
    const bool recursive = segments.size() >= 2 || segments.front() == "**";
    auto url = self.url();
    if (!url) return empty_listing();
    return HandleIterPtr(
        std::make_unique<GlobListing>(std::string(pattern), std::move(*url), self.ls(recursive, include_private)));
  }
  KS_ASSIGN_OR_RETURN(std::optional<IOBaseVariant> resolved,
                      join_segments(self, std::span<const std::string_view>(segments.data(), first_wild)));
  if (!resolved) return empty_listing();
  IOBaseVariant joined = std::move(*resolved);
  if (first_wild == segments.size()) {
    // Joining can succeed for a name with nothing behind it; the kind Unknown shows this and gives
    // an empty listing.
    if (joined.kind() == StorageKind::Unknown) return empty_listing();
    return single_listing(std::move(joined));
  }
  std::string rest;
  for (std::size_t i = first_wild; i < segments.size(); ++i) {
    if (i > first_wild) rest.push_back('/');
    rest.append(segments[i]);
  }
  return joined.glob(rest, include_private);
}

Partitions partitions(const IOBase& self) {
  auto url = self.url();
  if (!url) return {};
  return uri::url_partitions(*url);
}

Result<HandleIterPtr> children_where(const IOBase& self, std::span<const PartitionPair> filters,
                                     bool include_private) {
  // The listing is pulled after this call has returned, when the caller's span may be gone, so it
  // gets its own copy of the filters.
  Partitions owned(filters.begin(), filters.end());
  return HandleIterPtr(std::make_unique<PartitionListing>(std::move(owned), self.ls(true, include_private)));
}

bool is_dir(const IOBase& self) { return is_container_kind(self.kind()); }
Result<StorageKind> checked_kind(const IOBase& self) { return self.kind(); }
bool is_io(const IOBase& self) { return self.is_atomic() || self.is_tabular(); }
bool is_empty(const IOBase& self) { return self.size() == 0; }

std::optional<ContentCoding> codec(const IOBase& self) {
  const auto encodings = self.media_type().encodings();
  if (encodings.empty()) return std::nullopt;
  // Only the last encoding decides the codec, however many the media type carries.
  return coding_of_mime(encodings.back());
}

}  // namespace defaults
}  // namespace kestrum::iobase
