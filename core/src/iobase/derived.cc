#include "kestrum/iobase/derived.h"

#include <fmt/format.h>
#include <unistd.h>

#include "kestrum/error/panic.h"
#include "kestrum/once/once.h"
#include "kestrum/uri/file_name.h"

namespace kestrum::iobase {
namespace {

// "a/b.csv" gives "b.csv" and "a/" gives an empty view; the result points into `path`.
std::string_view last_segment(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<media_type::MediaType> media_type_from_path_extension(std::string_view path) {
  const std::string_view name = last_segment(path);
  if (!uri::path_extension(name)) return std::nullopt;
  return media_type::media_type_from_filename(name);
}

media_type::MediaType media_type_from_last_segment(std::string_view path) {
  return media_type::media_type_from_filename(last_segment(path));
}

const uri::Url& fallback_identity() {
  static once::Immortal<once::OnceCell<uri::Url>> identity;
  return (*identity).get_or_build([] {
    Result<uri::Url> url = uri::Url::from_str("mem://0/0x0");
    KS_ASSERT(url.has_value(), "the fallback identity is valid");
    return std::move(*url);
  });
}

uri::Url memory_buffer_identity(const void* storage) {
  auto identity = uri::Url::from_str(
      fmt::format("mem://{}/0x{:x}", static_cast<long>(::getpid()), reinterpret_cast<uintptr_t>(storage)));
  if (identity) return std::move(*identity);
  return fallback_identity();
}

}  // namespace kestrum::iobase
