#pragma once
// What the member files of IOBase share: the receiver access a member takes,
// the handle-object argument, what a bound handle's filesystem reports of its
// path, and the member rows each of them adds to the one class table. Only
// io_base_class.cc, io_base_tree.cc and io_base_kinds.cc include it.
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "kestrum/iobase/iobase.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/storage/handle_object.h"

namespace kestrum::py::storage {

using iobase::IOBaseVariant;

// The receiver of a member, its access taken; `handle()` makes the consumed
// check.
template <class Borrow>
struct Access {
  HandleObject* object;
  Borrow borrow;
  PyResult<IOBaseVariant*> handle() const { return held_handle(object); }
};

inline PyResult<Access<SharedBorrow>> shared(Borrowed self) {
  HandleObject* o = handle_object(self);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  return Access<SharedBorrow>{o, std::move(borrow)};
}

inline PyResult<Access<ExclusiveBorrow>> exclusive(Borrowed self) {
  HandleObject* o = handle_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  return Access<ExclusiveBorrow>{o, std::move(borrow)};
}

// A handle-object argument, or the downcast TypeError naming the parameter.
inline PyResult<HandleObject*> handle_argument(const Call& c, std::size_t i) {
  if (!is_handle_object(c.arg(i))) {
    raise_downcast_error(c.arg(i), io_base_cell.get_or_panic());
    note_processing(c.name(i));
    return error_set();
  }
  return handle_object(c.arg(i));
}

inline Ref none() { return Ref::none(); }

// What a bound handle's filesystem reports of its path now, else nothing.
inline PyResult<std::optional<iobase::FileInfo>> bound_info(const IOBaseVariant& h) {
  auto bound = h.bound_location();
  if (!bound) return std::optional<iobase::FileInfo>();
  KS_PY_ASSIGN(iobase::FileInfo info, from_storage(bound->filesystem()->get_file_info(bound->path())));
  return std::optional<iobase::FileInfo>(std::move(info));
}

inline constexpr Py_ssize_t kHandleSize = sizeof(HandleObject);
inline constexpr destructor kHandleDealloc = &dealloc_shim<HandleObject>;

// The `/` of a handle and a path segment, with the navigation members.
PyResult<Ref> truediv(Borrowed left, Borrowed right);

// Navigation, tree changes and the role tests, in the class table after the
// identity members.
std::span<const MemberRow> io_base_tree_members();
// The operations of the bound filesystem, after the layer members.
std::span<const MemberRow> io_base_bound_filesystem_members();
// buffered, into_coded, into_text, compress_into and decompress_into, after
// the tree members.
std::span<const MemberRow> io_base_layer_members();

}  // namespace kestrum::py::storage
