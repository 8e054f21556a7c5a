#include "kestrum/zip/location.h"

#include <string>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/local/local_path.h"
#include "kestrum/uri/escape.h"
#include "kestrum/zip/folder.h"
#include "kestrum/zip/leaf.h"
#include "kestrum/zip/path.h"

namespace kestrum::zip {

iobase::IOBaseVariant mount_zip_handle(iobase::IOBaseVariant handle) {
  return zip_folder_at(mount_zip_archive(std::move(handle)), "");
}

Result<iobase::IOBaseVariant> open_zip_member_uri(const uri::Uri& location, const LocalArchiveOpener& open_local) {
  std::string inside;
  if (const auto fragment = location.fragment()) {
    KS_ASSIGN_OR_RETURN(const Text decoded, uri::percent_decode(Text::from_lossy(*fragment), Word("uri fragment")));
    inside = std::string(decoded.view());
  }
  KS_ASSIGN_OR_RETURN(const uri::Url archive, location.with_fragment(std::nullopt).into_url());
  // Tested before open_local runs, so an opener is asked for "file" locations only.
  if (!archive.uri().scheme().is(uri::KnownScheme::File)) {
    return error_unsupported(Word("mounting a zip archive from a location this backend cannot hold"),
                             archive.uri().scheme().word());
  }
  // These views point into `inside`, which must stay unchanged until the walk below is done.
  std::vector<std::string_view> levels;
  // "inner.zip//" names the root of the inner archive: the last level is
  // mounted too, as the root's own location spells it.
  bool ends_at_root = false;
  // For "inner.zip//" the first pass pushes [0, 9) and moves start to 11, the text's length; the
  // <= lets one more pass run, which finds an empty tail and sets ends_at_root. An empty fragment
  // leaves no levels, so the outer root is returned.
  for (std::size_t start = 0; start <= inside.size();) {
    const std::size_t separator = inside.find("//", start);
    const std::size_t end = separator == std::string::npos ? inside.size() : separator;
    if (end > start) levels.push_back(std::string_view(inside).substr(start, end - start));
    if (separator == std::string::npos) {
      ends_at_root = !levels.empty() && end == start && start > 0;
      break;
    }
    start = separator + 2;
  }
  KS_ASSIGN_OR_RETURN(iobase::IOBaseVariant file, open_local(archive));
  iobase::IOBaseVariant current = mount_zip_handle(std::move(file));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    KS_ASSIGN_OR_RETURN(iobase::IOBaseVariant next, current.joinpath(levels[i]));
    // A level with another one after it has to be mounted to be looked into; the last is returned
    // as joinpath gave it unless the fragment ended in "//".
    current = i + 1 < levels.size() || ends_at_root ? mount_zip_handle(std::move(next)) : std::move(next);
  }
  return current;
}

Status check_zip_whole_read(const iobase::IOBaseVariant& handle) {
  // The casts below are unchecked, so the handle kind must match the type held.
  switch (handle.handle_kind()) {
    case iobase::HandleKind::ZipMember: return static_cast<const ZipMember&>(handle.held()).check_whole_read();
    case iobase::HandleKind::ZipPath: return static_cast<const ZipPath&>(handle.held()).check_whole_read();
    default: return ok();
  }
}

Result<iobase::IOBaseVariant> open_local_archive(const uri::Url& archive) {
  KS_ASSIGN_OR_RETURN(std::unique_ptr<local::LocalPath> path, local::LocalPath::make(archive));
  return iobase::IOBaseVariant(iobase::HandleKind::LocalPath, std::move(path));
}

Result<iobase::IOBaseVariant> open_zip_member_uri(const uri::Uri& location) {
  return open_zip_member_uri(location, open_local_archive);
}

}  // namespace kestrum::zip
