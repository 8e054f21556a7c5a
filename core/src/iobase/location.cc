/*
 * Binds a filesystem path, and optionally the URI it was reached by, into a BoundLocation, and
 * derives parents, children and listing entries from one. Each derivation computes the new path
 * and the new URI text separately, then goes through bind_location, which masks the URI and builds
 * a synthetic URL from the path. The two stay in step because both are cut or extended by the same
 * names, with a query or fragment carried over at the end of the URI. A location bound without a
 * URI yields relatives without one.
 */
#include "kestrum/error/try.h"
#include "kestrum/iobase/location.h"

#include "kestrum/error/mask.h"
#include "kestrum/uri/scheme.h"

namespace kestrum::iobase {
namespace {

// Bytes that stand unescaped in the synthetic URL. "%" is not among them, so a literal "%20" in a
// path becomes "%2520" and stays distinct from a space.
bool keeps_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '-' || c == '.' || c == '=' || c == '_' || c == '~';
}

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "/" or a drive root such as "C:/".
bool is_root_path(std::string_view path) noexcept {
  // A root already ends in "/", so joins must not add another; "C:" without the slash does not
  // count.
  return path == "/" || (path.size() == 3 && is_letter(path[0]) && path[1] == ':' && path[2] == '/');
}

}  // namespace

// Answers an empty view for the base itself and nothing for a path outside it. The match must end
// at a separator: below "a/b", "a/b/c" gives "c" but "a/bc" gives nothing. The result views into
// `entry`, which must outlive it.
std::optional<std::string_view> relative_bound_path(std::string_view entry, std::string_view base) noexcept {
  if (entry == base) return std::string_view();
  if (base.empty()) return entry;
  if (!entry.starts_with(base)) return std::nullopt;
  std::string_view rest = entry.substr(base.size());
  if (base.back() != '/') {
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  } else if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  return rest;
}

namespace {

// Checks the start of every "/"-separated piece, so "a/.b/c" is private and "a.b/c" is not. Empty
// pieces are passed over.
bool has_private_piece(std::string_view rest) noexcept {
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    // An empty piece has end == start; testing that first keeps rest[start] from being read past
    // the end.
    if (end > start && rest[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string mask_secrets(std::string_view text) { return mask_location_text(text); }

Result<uri::Url> bound_location_url(const FileSystem& filesystem, std::string_view path) {
  std::string text;
  if (auto scheme = uri::read_uri_scheme(filesystem.type_name())) {
    text.append(scheme->word());
  } else {
    text.append("fs");
  }
  text.append("://bound/");
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The byte must be unsigned: a negative char shifted right would index outside kHex.
  for (unsigned char c : mask_secrets(path)) {
    if (keeps_byte(c)) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  return uri::Url::from_str(text);
}

uri::Uri location_uri(const BoundLocation& location) {
  // The masked URI is preferred, but masking or the caller's text may leave something that does
  // not parse; the synthetic URL then stands in.
  if (location.masked_uri()) {
    if (auto parsed = uri::Uri::from_str(location.masked_uri()->view())) return std::move(*parsed);
  }
  return location.url().uri();
}

Result<BoundLocation> bind_location(FileSystemPtr filesystem, std::string_view path,
                                    std::optional<std::string_view> uri) {
  std::optional<Text> raw;
  std::optional<Text> masked;
  if (uri) {
    raw = Text::from_lossy(*uri);
    masked = Text::from_lossy(mask_secrets(*uri));
  }
  // Built while `filesystem` is still owned here, since the return below moves it away. The
  // pointer is dereferenced, so it must not be null.
  KS_ASSIGN_OR_RETURN(uri::Url url, bound_location_url(*filesystem, path));
  return BoundLocation(std::move(raw), std::move(masked), std::move(filesystem), Text::from_lossy(path),
                       std::move(url));
}

// The tail keeps its "?" or "#", so head followed by tail is the input again.
std::pair<std::string_view, std::string_view> split_at_query_or_fragment(std::string_view text) noexcept {
  const std::size_t at = text.find_first_of("?#");
  if (at == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, at), text.substr(at)};
}

std::string join_uri_text(std::string_view uri, std::string_view name) {
  auto [head, tail] = split_at_query_or_fragment(uri);
  bool bare = false;
  if (const std::size_t marker = head.find("://"); marker != std::string_view::npos) {
    const std::size_t slash = head.find('/', marker + 3);
    if (slash != std::string_view::npos) bare = is_root_path(head.substr(slash)) || head.substr(slash) == "/";
    if (slash != std::string_view::npos && !bare) {
      // "/" followed by a drive root: "file:///C:/".
      const std::string_view rest = head.substr(slash);
      bare = rest.size() == 4 && is_letter(rest[1]) && rest[2] == ':' && rest[3] == '/';
    }
  }
  std::string out(head);
  if (!bare) out.push_back('/');
  out.append(name);
  out.append(tail);
  return out;
}

Result<std::optional<BoundLocation>> location_parent(const BoundLocation& location) {
  std::string_view p = location.path();
  // Without this, "a/b/" would give "a/b", the same folder, instead of "a".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  // A single relative piece, the empty path, "/" and "C:/" end here: they have no parent.
  if (slash == std::string_view::npos) return std::optional<BoundLocation>();
  std::string parent;
  if (slash == 0) {
    // The slash is the whole parent here; cutting before it would turn "/a" into the empty path.
    parent = "/";
  } else if (slash == 2 && p[1] == ':') {
    // "C:/a" must give "C:/", keeping the slash that makes it a drive root.
    parent = std::string(p.substr(0, 2)) + "/";
  } else {
    parent = std::string(p.substr(0, slash));
  }
  std::optional<std::string> parent_uri;
  if (location.uri()) {
    auto [head, tail] = split_at_query_or_fragment(location.uri()->view());
    const std::size_t marker = head.find("://");
    const std::size_t start = marker == std::string_view::npos ? 0 : marker + 3;
    std::string_view h = head;
    if (!h.empty() && h.back() == '/') h.remove_suffix(1);
    const std::size_t last = h.rfind('/');
    if (last != std::string_view::npos && last >= start) {
      parent_uri = std::string(h.substr(0, last == start ? last + 1 : last));
      parent_uri->append(tail);
    }
  }
  KS_ASSIGN_OR_RETURN(BoundLocation out,
                      bind_location(location.filesystem(), parent,
                                    parent_uri ? std::optional<std::string_view>(*parent_uri) : std::nullopt));
  return std::optional<BoundLocation>(std::move(out));
}

Result<BoundLocation> location_join(const BoundLocation& location, std::string_view name) {
  // Joining nothing or "." answers the same location. Other names are joined as text; ".." is not
  // resolved here.
  if (name.empty() || name == ".") return location;
  const std::string_view path = location.path();
  std::string child;
  if (path.empty()) {
    // An empty path stays relative: no leading "/" is added, which would name a different path.
    child = std::string(name);
  } else if (is_root_path(path)) {
    child = std::string(path) + std::string(name);
  } else {
    child = std::string(path) + "/" + std::string(name);
  }
  std::optional<std::string> child_uri;
  if (location.uri()) child_uri = join_uri_text(location.uri()->view(), name);
  return bind_location(location.filesystem(), child,
                       child_uri ? std::optional<std::string_view>(*child_uri) : std::nullopt);
}

Result<bool> same_location(const BoundLocation& first, const BoundLocation& second) {
  // Paths compare byte for byte, so two spellings of one place differ; the filesystems are
  // compared only once the paths agree.
  if (first.path() != second.path()) return false;
  return first.filesystem()->equals(*second.filesystem());
}

// Turns one listed entry into a child location. An empty answer means the entry is to be skipped,
// while an error from the listing is passed on.
Result<std::optional<std::pair<BoundLocation, StorageKind>>> listing_entry_location(const ListingContext& context,
                                                                                      Result<FileInfo> entry) {
  using Answer = std::optional<std::pair<BoundLocation, StorageKind>>;
  if (!entry) return std::move(entry).error();
  const std::string_view path = entry->path.view();
  if (path == context.base_path.view()) return Answer();
  auto rest = relative_bound_path(path, context.base_path.view());
  // Also drops the base spelled with a trailing slash: "a/" below "a" leaves an empty rest.
  if (!rest || rest->empty()) return Answer();
  // Only the part below the base is tested, so listing "a/.b" still yields "a/.b/c".
  if (!context.include_private && has_private_piece(*rest)) return Answer();
  std::optional<std::string> child_uri;
  if (context.folder.uri()) {
    // The URI belongs to the folder, so the name joined to it is taken relative to the folder's
    // path, not the listing base. An entry outside the folder is bound without a URI.
    const auto relative = relative_bound_path(path, context.folder.path());
    if (relative) child_uri = join_uri_text(context.folder.uri()->view(), *relative);
  }
  KS_ASSIGN_OR_RETURN(BoundLocation child,
                      bind_location(context.folder.filesystem(), path,
                                    child_uri ? std::optional<std::string_view>(*child_uri) : std::nullopt));
  StorageKind kind = entry->kind == StorageKind::File || entry->kind == StorageKind::Directory ? entry->kind
                                                                                                : StorageKind::Unknown;
  return Answer(std::in_place, std::move(child), kind);
}

Status delete_root_dir_contents(const BoundLocation& location) {
  // Only the empty path counts as the root here; "/" is refused like any other path.
  if (location.path().empty()) return location.filesystem()->delete_root_dir_contents();
  return Error::unsupported("delete_root_dir_contents from a non-root bound location",
                            Text::from_lossy(location.filesystem()->type_name()));
}

}  // namespace kestrum::iobase
