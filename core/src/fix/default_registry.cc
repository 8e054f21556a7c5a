#include "kestrum/fix/default_registry.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/fix/registry_folder.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/text.h"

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

// Bytes shown between double quotes: valid UTF-8 as text, every other byte
// as \x and two hex digits, quotes, backslashes and controls escaped.
std::string quoted_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (width > 1 && i + width <= bytes.size() && is_valid_utf8(bytes.substr(i, width))) {
      out.append(bytes.substr(i, width));
      i += width;
      continue;
    }
    switch (lead) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (lead >= 0x80) {
          out += "\\x";
          out.push_back(kHex[lead >> 4]);
          out.push_back(kHex[lead & 0xF]);
        } else if (lead < 0x20 || lead == 0x7F) {
          out += "\\u{";
          if (lead >= 0x10) out.push_back(kHex[lead >> 4]);
          out.push_back(kHex[lead & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(lead));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

// Whether HOME or USERPROFILE names a home folder (set and not empty), the
// two the user's configuration folder is found under.
bool has_home_variable() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

Status check_registry_variable_text(std::string_view value) {
  if (is_valid_utf8(value)) return ok();
  return Error::codec(Word::from_static("text"), 0,
                      Text::copy_unchecked("expected UTF-8 in " + std::string(kRegistryVariable) + ", got " +
                                           quoted_bytes(value)));
}

Result<FixRegistry> load_registry_from_environment(const env::EnvironmentSource& source) {
  // A variable set to bytes that are not UTF-8 is present all the same: it is
  // refused, never read as unset (which would fall back to another registry).
  if (source.is_process()) {
    if (const char* value = std::getenv(std::string(kRegistryVariable).c_str())) {
      KS_TRY(check_registry_variable_text(value));
    }
  }
  std::optional<Text> named = source.raw(kRegistryVariable);
  // The configuration folder is worked out in every case: only the absence
  // of a home folder means there is none; a home that names no folder (a
  // path holding control characters, say) is answered as it fails.
  std::optional<uri::Url> config;
  if (has_home_variable()) {
    KS_ASSIGN_OR_RETURN(uri::Url found, local::user_config_dir());
    config = std::move(found);
  }
  if (named) {
    // Only a local folder is ever read: a remote scheme is refused rather
    // than fetched, and nothing falls back to another registry.
    std::string_view text = named->view();
    uri::Url location = *uri::Url::from_str("file:///");
    // Text that is no URI, or a URI naming no location (a URN, an ARN), is
    // read as a local path that merely holds a colon.
    std::optional<std::string_view> scheme = scheme_of(text);
    if (scheme && uri::Url::from_str(text)) {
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
