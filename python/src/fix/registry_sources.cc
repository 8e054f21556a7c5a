#include "kspy/fix/registry_sources.h"

#include <string>
#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/fix/viveva.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/types.h"
#include "kestrum/uri/uri.h"
#include "kspy/glue/errors.h"
#include "kspy/storage/handle_object.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {
namespace {

// A handle object's handle under its shared borrow, or nothing for any other object.
PyResult<std::optional<FixLocation>> handle_argument(Borrowed o) {
  if (!storage::is_handle_object(o)) return std::optional<FixLocation>();
  storage::HandleObject* handle = storage::handle_object(o);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(handle->borrow));
  KS_PY_ASSIGN(iobase::IOBaseVariant * held, storage::held_handle(handle));
  return std::optional<FixLocation>(FixLocation(held, std::move(hold)));
}

}  // namespace

PyResult<FixLocation> folder_location(const Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::optional<FixLocation> given, handle_argument(c.arg(i)));
  if (given) return std::move(*given);
  KS_PY_ASSIGN(uri::Url location, url_from_python(c.arg(i)));
  // A folder is addressed with its closing slash, however it was written.
  std::string text = location.to_string();
  if (!text.ends_with('/')) {
    text.push_back('/');
    KS_PY_ASSIGN(location, from_core(uri::Url::from_str(text)));
  }
  KS_PY_ASSIGN(iobase::IOBaseVariant folder, storage::open_folder_location(location));
  return FixLocation(std::move(folder));
}

PyResult<FixLocation> file_location(const Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::optional<FixLocation> given, handle_argument(c.arg(i)));
  if (given) return std::move(*given);
  KS_PY_ASSIGN(uri::Url location, url_from_python(c.arg(i)));
  KS_PY_ASSIGN(iobase::IOBaseVariant file, storage::open_location(location));
  return FixLocation(std::move(file));
}

Result<fix::FoldCounts> fold_json_file(fix::FixRegistry& target, const iobase::IOBase& file) {
  auto at_file = [&](Error error) { return fix::locate_error(std::move(error), file); };
  // A missing file would read as no bytes and pass for a malformed
  // snapshot: it is refused as absent, as a missing VIveva file is.
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, file.checked_kind());
  if (kind == iobase::StorageKind::Unknown)
    return std::unexpected(error_expected_at("file", iobase::handle_location_text(file)));
  Result<std::string> text = file.read_bytes();
  if (!text) return at_file(std::move(text.error()));
  Result<fix::FixRegistry> source = fix::read_registry_json(*text);
  if (!source) return at_file(std::move(source.error()));
  // The fold's refusal is about the target, not the file: it comes as it is.
  return fix::merge_registries(target, *source);
}

}  // namespace kestrum::py
