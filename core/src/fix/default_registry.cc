#include "kestrum/fix/default_registry.h"

#include <mutex>

#include "kestrum/error/try.h"
#include "kestrum/fix/registry_folder.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

std::mutex& cell_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<FixRegistry>& cell() {
  static std::shared_ptr<FixRegistry> registry;
  return registry;
}

Result<FixRegistry> load_local_folder(const uri::Url& location) {
  KS_ASSIGN_OR_RETURN(std::string path, local::path_of_location(location));
  std::string folder_text = location.to_string();
  if (!folder_text.ends_with('/')) folder_text.push_back('/');
  KS_ASSIGN_OR_RETURN(uri::Url folder_url, uri::Url::from_str(folder_text));
  iobase::IOBaseVariant folder(iobase::HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(folder_url));
  return read_registry_folder(folder);
}

// Whether the text starts with a URI scheme of two or more characters (a
// single letter before ":" is a drive, not a scheme).
std::optional<std::string_view> scheme_of(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return scheme;
}

}  // namespace

Result<FixRegistry> load_registry_from_environment(const env::EnvironmentSource& source) {
  std::optional<Text> named = source.raw(kRegistryVariable);
  if (named) {
    // Only a local folder is ever read: a remote scheme is refused rather
    // than fetched, and nothing falls back to another registry.
    std::string_view text = named->view();
    uri::Url location = *uri::Url::from_str("file:///");
    if (std::optional<std::string_view> scheme = scheme_of(text)) {
      std::string lowered = string::ascii_lowercase(*scheme);
      if (lowered != "file")
        return Error::absent("storage backend", Text::copy_unchecked("scheme " + lowered));
      KS_ASSIGN_OR_RETURN(location, uri::Url::from_str(text));
    } else {
      if (text.empty()) return Error::absent("fix registry folder", Text::from_static(""));
      KS_ASSIGN_OR_RETURN(location, local::location_of_path(text));
    }
    if (!uri::url_is_dir(location)) {
      Result<std::string> path = local::path_of_location(location);
      return Error::absent("fix registry folder", Text::copy_unchecked(path ? *path : location.to_string()));
    }
    return load_local_folder(location);
  }
  Result<uri::Url> config = local::user_config_dir();
  if (!config) return FixRegistry::make();
  std::string fix_folder = config->to_string();
  if (!fix_folder.ends_with('/')) fix_folder.push_back('/');
  fix_folder.append("fix/");
  KS_ASSIGN_OR_RETURN(uri::Url location, uri::Url::from_str(fix_folder));
  if (!uri::url_is_dir(location)) return FixRegistry::make();
  return load_local_folder(location);
}

Result<std::shared_ptr<FixRegistry>> resolve_default_registry() {
  {
    std::lock_guard guard(cell_lock());
    if (cell()) return cell();
  }
  KS_ASSIGN_OR_RETURN(FixRegistry loaded, load_registry_from_environment(env::EnvironmentSource::process()));
  std::lock_guard guard(cell_lock());
  if (!cell()) cell() = std::make_shared<FixRegistry>(std::move(loaded));
  return cell();
}

Status install_default_registry(FixRegistry registry) {
  std::lock_guard guard(cell_lock());
  if (cell())
    return Error::conflict("fix registry", "fix registry", Text::from_static("the process default, already resolved"));
  cell() = std::make_shared<FixRegistry>(std::move(registry));
  return ok();
}

}  // namespace kestrum::fix
