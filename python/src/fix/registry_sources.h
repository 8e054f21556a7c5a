#pragma once
// Where a registry is read from and written to: location arguments (a
// storage handle, or anything a URL is read from) and the folds of another
// registry or a registry document file into a registry.
#include <cstddef>
#include <optional>
#include <utility>

#include "kestrum/fix/registry.h"
#include "kestrum/fix/viveva.h"
#include "kestrum/iobase/iobase.h"
#include "kspy/fix/fix_objects.h"

namespace kestrum::py {

// A handle for one call: a handle object's own (held under its shared
// borrow, so no conversion consumes it meanwhile) or one opened on a URL.
class FixLocation {
 public:
  FixLocation(iobase::IOBaseVariant* borrowed, SharedBorrow hold) : handle_(borrowed), hold_(std::move(hold)) {}
  explicit FixLocation(iobase::IOBaseVariant opened) : owned_(std::move(opened)), handle_(&*owned_) {}
  FixLocation(FixLocation&& o) noexcept
      : owned_(std::move(o.owned_)), handle_(owned_ ? &*owned_ : o.handle_), hold_(std::move(o.hold_)) {}
  iobase::IOBaseVariant& handle() const noexcept { return *handle_; }

 private:
  std::optional<iobase::IOBaseVariant> owned_;
  iobase::IOBaseVariant* handle_;
  std::optional<SharedBorrow> hold_;
};

// A registry folder: a handle object, or a URL opened as a folder.
PyResult<FixLocation> folder_location(const Call& c, std::size_t i);
// A file: a handle object, or a URL opened as a path.
PyResult<FixLocation> file_location(const Call& c, std::size_t i);

// The registry document a file holds, folded in as merge_registries folds
// any registry; a refusal names the file.
Result<fix::FoldCounts> fold_json_file(fix::FixRegistry& target, const iobase::IOBase& file);

}  // namespace kestrum::py
