#include "kspy/fix/registry_sources.h"

#include <string>

#include "kestrum/error/try.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/uri/uri.h"
#include "kspy/glue/errors.h"
#include "kspy/storage/handle_object.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {
namespace {

template <class T>
PyResult<T> noted(PyResult<T> value, const Call& c, std::size_t i) {
  if (!value) note_processing(c.name(i));
  return value;
}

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
  KS_PY_ASSIGN(uri::Url location, noted(url_from_python(c.arg(i)), c, i));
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
  KS_PY_ASSIGN(uri::Url location, noted(url_from_python(c.arg(i)), c, i));
  KS_PY_ASSIGN(iobase::IOBaseVariant file, storage::open_location(location));
  return FixLocation(std::move(file));
}

Result<std::pair<std::size_t, std::size_t>> fold_registry(fix::FixRegistry& target, const fix::FixRegistry& source) {
  fix::FixRegistry staged = target;
  // Code sets first, so the fields and definitions that read by them find them.
  for (const auto& [name, text] : source.codesets()) {
    if (name == fix::kMsgCatCodeSet) continue;
    KS_ASSIGN_OR_RETURN(std::vector<fix::CodeEntry> codes, fix::read_code_entries(text));
    KS_TRY(staged.merge_codeset(name, codes));
  }
  std::size_t added = 0;
  std::size_t merged = 0;
  for (const Field& field : source.stored_fields()) {
    KS_ASSIGN_OR_RETURN(fix::FoldOutcome outcome, staged.fold_field(field));
    if (outcome == fix::FoldOutcome::Added) ++added;
    if (outcome == fix::FoldOutcome::Merged) ++merged;
  }
  for (const auto& [key, definition] : source.catalog().definitions()) KS_TRY(staged.fold_field(definition));
  KS_TRY(staged.validate());
  target = std::move(staged);
  return std::make_pair(added, merged);
}

Result<std::pair<std::size_t, std::size_t>> fold_json_file(fix::FixRegistry& target, const iobase::IOBase& file) {
  auto at_file = [&](const Error& error) {
    std::optional<uri::Url> url = file.url();
    return fix::error_at_path(url ? url->to_string() : std::string("<memory>"), error);
  };
  Result<std::string> text = file.read_bytes();
  if (!text) return at_file(text.error());
  Result<fix::FixRegistry> source = fix::read_registry_json(*text);
  if (!source) return at_file(source.error());
  Result<std::pair<std::size_t, std::size_t>> counts = fold_registry(target, *source);
  if (!counts) return at_file(counts.error());
  return counts;
}

}  // namespace kestrum::py
