// The tree members of IOBase: navigation, tree changes and the role tests
// of any handle, and the operations of the filesystem a handle is bound to.
#include <vector>

#include "kestrum/error/rep.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/iobase/location.h"
#include "kestrum/zip/folder.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/storage/arguments.h"
#include "kspy/storage/io_base_access.h"
#include "kspy/storage/object_store_class.h"
#include "kspy/uri/path_arg.h"

namespace kestrum::py::storage {
namespace {

using iobase::HandleKind;
using iobase::StorageKind;

// ---- Navigation --------------------------------------------------------------------

PyResult<Ref> parent(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // A memory handle answers None here, before its parent is asked for; the second None below is
  // for a located handle that has nothing above it.
  if (h->kind() == StorageKind::Memory) return none();
  KS_PY_ASSIGN(std::optional<IOBaseVariant> up, from_storage(h->parent()));
  if (!up) return none();
  return new_described_handle_object(std::move(*up));
}

// A Python path component names what is stored, as pathlib's does: a local
// handle gets it escaped into its location's form.
PyResult<IOBaseVariant> join_one(const iobase::IOBase& from, Borrowed segment) {
  KS_PY_ASSIGN(std::string text, path_text_from_python(segment));
  return from_storage(from.join_name(text));
}

// Folds the segments from left to right: for `joinpath("a", "b")`, "a" is joined to the held
// handle and "b" to the handle that came out of that. A segment that fails ends the call, and the
// handles built so far are dropped.
PyResult<Ref> joinpath(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  Borrowed others = c.star();
  const Py_ssize_t count = PyTuple_GET_SIZE(others.get());
  std::optional<IOBaseVariant> current;
  for (Py_ssize_t k = 0; k < count; ++k) {
    Borrowed segment = PyTuple_GET_ITEM(others.get(), k);
    if (!current) {
      // The segment is turned into text before the handle is fetched, so a segment that is no path
      // is reported ahead of a handle that cannot be had.
      KS_PY_ASSIGN(std::string text, path_text_from_python(segment));
      KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
      KS_PY_ASSIGN(IOBaseVariant next, from_storage(h->join_name(text)));
      current.emplace(std::move(next));
    } else {
      // The next handle must be complete before `emplace` runs, because the join reads from
      // `*current` and `emplace` destroys that value first.
      KS_PY_ASSIGN(IOBaseVariant next, join_one(*current, segment));
      current.emplace(std::move(next));
    }
  }
  // With no segments the loop never ran. The handle is rebuilt, so the caller still gets an object
  // of its own rather than `self` back.
  if (!current) {
    KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
    KS_PY_ASSIGN(IOBaseVariant rebuilt, rebuild_handle(*h));
    current.emplace(std::move(rebuilt));
  }
  return new_described_handle_object(std::move(*current));
}

}  // namespace

// Python calls this slot when either operand is a handle, so `left` may be something else
// entirely. NotImplemented then lets Python try the other operand and raise its own TypeError if
// nobody takes the division.
PyResult<Ref> truediv(Borrowed left, Borrowed right) {
  if (!is_handle_object(left)) return not_implemented();
  HandleObject* o = handle_object(left);
  auto borrow = SharedBorrow::take(o->borrow);
  if (!borrow) {
    // The failed borrow left a Python exception set. It has to be cleared, since returning a
    // value, NotImplemented included, with an exception pending is an error to the interpreter.
    // Failures further down are raised as they are.
    PyErr_Clear();
    return not_implemented();
  }
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  KS_PY_ASSIGN(IOBaseVariant child, join_one(*h, right));
  return new_described_handle_object(std::move(child));
}

namespace {

// `private_index` is the position of `include_private` in the caller's signature, and 0 also means
// that the signature has no `recursive`. For `ls(True, True)` the index is 1: argument 0 sets
// `recursive` and argument 1 sets `include_private`. For `iterdir(True)` it is 0: `recursive`
// stays false and argument 0 sets `include_private`.
PyResult<Ref> listing_of(Call& c, bool recursive, std::size_t private_index) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  // Without the test on `private_index`, `iterdir(True)` would read its one flag twice and descend
  // as well as show private entries.
  if (c.given(0) && private_index != 0) {
    KS_PY_ASSIGN(recursive, c.get<bool>(0));
  }
  bool include_private = false;
  if (c.given(private_index)) {
    KS_PY_ASSIGN(include_private, c.get<bool>(private_index));
  }
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return new_listing(h->ls(recursive, include_private));
}

PyResult<Ref> iterdir(Call& c) { return listing_of(c, false, 0); }
PyResult<Ref> ls(Call& c) { return listing_of(c, false, 1); }

PyResult<Ref> glob_with(Call& c, std::string_view prefix) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(0));
  bool include_private = false;
  if (c.given(1)) {
    KS_PY_ASSIGN(include_private, c.get<bool>(1));
  }
  std::string full = std::string(prefix) + std::string(pattern);
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // A glob that the handle refuses is raised by this call, before the caller has an iterator in
  // hand.
  KS_PY_ASSIGN(iobase::HandleIterPtr listing, from_storage(h->glob(full, include_private)));
  return new_listing(std::move(listing));
}

PyResult<Ref> glob(Call& c) { return glob_with(c, ""); }
PyResult<Ref> rglob(Call& c) { return glob_with(c, "**/"); }

// A dict's items in its order, or a sequence (not a str) of 2-tuples of str.
PyResult<std::vector<iobase::PartitionPair>> partition_filters(Borrowed filters) {
  // Pairs keep the order in which they were given. A sequence may name one column twice and both
  // pairs are passed on; nothing is merged here.
  std::vector<iobase::PartitionPair> pairs;
  auto text_of = [](Borrowed o) -> PyResult<Text> {
    // Keys and values must already be `str`, as nothing is converted: `{"year": "2024"}` is
    // accepted and `{"year": 2024}` is refused with a downcast error.
    if (!PyUnicode_Check(o.get())) return raise_downcast_error(o, &PyUnicode_Type);
    KS_PY_ASSIGN(std::string_view view, str_utf8(o));
    return Text::copy_unchecked(view);
  };
  if (PyDict_Check(filters.get())) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // `PyDict_Next` lends the key and the value without a new reference and needs the dict to keep
    // its size during the walk, so the body should do no more than read the two strings.
    while (PyDict_Next(filters.get(), &pos, &key, &value)) {
      KS_PY_ASSIGN(Text column, text_of(key));
      KS_PY_ASSIGN(Text text, text_of(value));
      pairs.emplace_back(std::move(column), std::move(text));
    }
    return pairs;
  }
  // A `str` is itself a sequence and would pass the check below, to be taken apart character by
  // character, so it is turned away first.
  if (PyUnicode_Check(filters.get())) return raise_message(PyExc_TypeError, "Can't extract `str` to `Vec`");
  // `PySequence_Fast` takes any iterable. This check is what keeps out generators and sets, which
  // have no sequence protocol.
  if (!PySequence_Check(filters.get())) return raise_downcast_error(filters, &PyList_Type);
  // A list or tuple comes back as the same object with one more reference, anything else as a new
  // list. The items read below are borrowed from it, so `sequence` has to outlive the loop.
  KS_PY_ASSIGN(Ref sequence, checked(PySequence_Fast(filters.get(), "expected a sequence of pairs")));
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(sequence.get()); ++k) {
    Borrowed item = PySequence_Fast_GET_ITEM(sequence.get(), k);
    // The pair itself must be a tuple: `[("year", "2024")]` passes and `[["year", "2024"]]` does
    // not.
    if (!PyTuple_Check(item.get())) return raise_downcast_error(item, &PyTuple_Type);
    // The length is checked before the unchecked `PyTuple_GET_ITEM` reads slots 0 and 1. A triple
    // gives a ValueError that names length 3.
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      return raise_message(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " +
                                                 std::to_string(PyTuple_GET_SIZE(item.get())));
    }
    KS_PY_ASSIGN(Text column, text_of(PyTuple_GET_ITEM(item.get(), 0)));
    KS_PY_ASSIGN(Text text, text_of(PyTuple_GET_ITEM(item.get(), 1)));
    pairs.emplace_back(std::move(column), std::move(text));
  }
  return pairs;
}

PyResult<Ref> children_where(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  bool include_private = false;
  if (c.given(1)) {
    KS_PY_ASSIGN(include_private, c.get<bool>(1));
  }
  // The flag was converted before the filters, so when both are bad the flag's error is the one
  // raised. Empty filters give an empty list of pairs, which is handed to the handle as it is.
  KS_PY_ASSIGN(auto pairs, partition_filters(c.arg(0)));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(iobase::HandleIterPtr listing, from_storage(h->children_where(pairs, include_private)));
  return new_listing(std::move(listing));
}

PyResult<Ref> partitions(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // A memory handle has no location to spell out pairs, so it answers an empty tuple without being
  // asked for any.
  iobase::Partitions pairs = h->kind() == StorageKind::Memory ? iobase::Partitions() : h->partitions();
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(pairs.size()))));
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    KS_PY_ASSIGN(Ref pair, py_text_tuple({pairs[k].first.view(), pairs[k].second.view()}));
    // `PyTuple_SET_ITEM` steals the reference, hence the `release()`. If a later pair fails, the
    // tuple is dropped with its remaining slots still null, which a tuple's deallocation allows.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), pair.release());
  }
  return tuple;
}

// ---- Tree changes ------------------------------------------------------------------

template <bool (*Test)(StorageKind bound, bool is_bound)>
PyResult<Ref> kind_test(Borrowed self) {
  // The kind comes from one of two places. A bound handle is judged by what `bound_info` found and
  // passes `true` to the test; any other handle goes through the presence check and `present_kind`
  // and passes `false`.
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(auto info, bound_info(*h));
  if (info) return bool_object(Test(info->kind, true));
  // A bucket, container or key prefix is a directory by its name alone;
  // whether it is there is the store's to say.
  KS_PY_ASSIGN(bool present, store_container_exists(*h));
  // A container that is not there is put to the test as `Unknown`, so `exists` and `is_file`
  // answer false whatever kind its name suggests.
  if (!present) return bool_object(Test(StorageKind::Unknown, false));
  KS_PY_ASSIGN(StorageKind kind, present_kind(*h));
  return bool_object(Test(kind, false));
}

bool exists_test(StorageKind k, bool) { return k != StorageKind::Unknown; }
// On a bound filesystem `Directory` is the one kind that counts. Without a binding the wider
// `is_container_kind` decides, so the same kind can get a different answer depending on `bound`.
bool is_dir_test(StorageKind k, bool bound) {
  return bound ? k == StorageKind::Directory : iobase::is_container_kind(k);
}
bool is_file_test(StorageKind k, bool) { return k == StorageKind::File; }

// Tries four routes in a fixed order and the first that applies settles the call: the bound
// filesystem, an object store, a zip archive, then the handle's plain location. Each answers with
// a new handle object and leaves the one in `self` in place.
PyResult<Ref> mkdir(Borrowed self) {
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  if (auto bound = h->bound_location()) {
    // The `true` asks for missing parents as well. `bound` is moved into the folder handle
    // afterwards, because this call still needs its filesystem and path.
    KS_PY_TRY(from_storage(bound->filesystem()->create_dir(bound->path(), true)));
    return new_handle_object(fs::fs_folder(std::move(*bound)));
  }
  // A handle on a store keeps its client and settings.
  if (std::optional<IOBaseVariant> same_store = rebuild_object_store_handle(*h, true)) {
    Status made = ok();
    {
      // The interpreter lock is released for the store call alone. `made` is declared outside the
      // block so that `from_storage`, which may have to raise a Python exception, runs with the
      // lock held again.
      gil::Released release;
      // Emptying the container handle is this branch's one request to the store, and so the step
      // that creates the container.
      made = same_store->truncate(0);
    }
    KS_PY_TRY(from_storage(std::move(made)));
    return new_handle_object(std::move(*same_store));
  }
  // A place in a zip archive becomes a folder of the same archive.
  std::optional<Result<IOBaseVariant>> in_archive;
  {
    gil::Released release;
    in_archive = zip::make_zip_folder(stored_handle(*h).held());
  }
  // Three outcomes are kept apart: an empty optional means the archive route does not apply and
  // the next one is tried, an error inside it is raised, and a handle inside it is the answer.
  if (in_archive) {
    KS_PY_ASSIGN(IOBaseVariant folder, from_storage(std::move(*in_archive)));
    return new_handle_object(std::move(folder));
  }
  auto location = handle_location(*h);
  // No route is left for a handle without a location, which is where a memory handle ends up.
  if (!location) return raise_message(PyExc_ValueError, "an in-memory resource cannot become a directory");
  KS_PY_ASSIGN(IOBaseVariant folder, open_folder_location(*location));
  KS_PY_TRY(from_storage(folder.truncate(0)));
  return new_handle_object(std::move(folder));
}

PyResult<Ref> touch(Borrowed self) {
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // Writes no bytes at offset 0 instead of truncating, so the request itself asks for no stored
  // content to be dropped.
  auto written = h->pwrite(0, {});
  if (!written) {
    // A directory in the way is singled out, so that Python callers can catch IsADirectoryError;
    // every other failure takes the general storage route.
    if (const auto* io = error_as<errors::Io>(written.error()); io && io->error.kind() == IoKind::IsADirectory) {
      return raise_message(PyExc_IsADirectoryError, io->error.message());
    }
    return raise_storage(std::move(written.error()));
  }
  // The flush belongs to the call: if it fails, `touch` raises and does not return as though the
  // leaf were stored.
  KS_PY_TRY(from_storage(h->flush()));
  return none();
}

PyResult<Ref> unlink(Borrowed self) {
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // A bound handle uses the filesystem's own file deletion. Elsewhere `remove(false)` is the
  // non-recursive form, so `unlink` does not ask for children to be deleted.
  if (auto bound = h->bound_location()) {
    KS_PY_TRY(from_storage(bound->filesystem()->delete_file(bound->path())));
  } else {
    KS_PY_TRY(from_storage(h->remove(false)));
  }
  return none();
}

PyResult<Ref> remove(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  bool recursive = false;
  if (c.given(0)) {
    KS_PY_ASSIGN(recursive, c.get<bool>(0));
  }
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // Bound handles come this way too, unlike in `unlink`, because `remove` may be asked to take a
  // whole directory and `delete_file` has no recursive form.
  KS_PY_TRY(from_storage(h->remove(recursive)));
  return none();
}

PyResult<Ref> copy_into(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(HandleObject * target, handle_argument(c, 0));
  // The source is borrowed shared and the target exclusively, since only the target is written.
  // Both borrows last until the return, which matters because other Python threads may reach
  // either object while the lock is released below.
  KS_PY_ASSIGN(ExclusiveBorrow target_hold, ExclusiveBorrow::take(target->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(IOBaseVariant * t, held_handle(target));
  // The optional lets the result be made inside the block that releases the lock and be read after
  // it, where a failure can be turned into a Python exception.
  std::optional<Result<uint64_t>> copied;
  {
    gil::Released release;
    copied.emplace(h->copy_into(*t));
  }
  KS_PY_ASSIGN(uint64_t count, from_storage(std::move(*copied)));
  return py_u64(count);
}

PyResult<Ref> move_into(Call& c) {
  // Both sides are held exclusively, because a move changes the source as well as the target.
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(HandleObject * target, handle_argument(c, 0));
  KS_PY_ASSIGN(ExclusiveBorrow target_hold, ExclusiveBorrow::take(target->borrow));
  KS_PY_ASSIGN(IOBaseVariant * t, held_handle(target));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // The move's own refusals (a side with no bound location) come first; a
  // target it accepts always has a location to hand back.
  KS_PY_TRY(from_storage(h->move_into(*t)));
  // The caller gets a freshly built handle on the target's place, not the `target` object it
  // passed in.
  KS_PY_ASSIGN(IOBaseVariant rebuilt, rebuild_handle(*t));
  return new_described_handle_object(std::move(rebuilt));
}

// ---- Roles -------------------------------------------------------------------------

template <bool (*Answer)(const IOBaseVariant&)>
PyResult<Ref> role_test(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // The info is discarded and does not affect the answer. The call is made for its failure: if the
  // lookup for the handle fails, that error is raised instead of a role being reported.
  KS_PY_TRY(bound_info(*h));
  return bool_object(Answer(*h));
}

bool atomic_answer(const IOBaseVariant& h) { return h.is_atomic(); }
bool tabular_answer(const IOBaseVariant& h) { return h.is_tabular(); }
bool io_answer(const IOBaseVariant& h) { return h.is_atomic() || h.is_tabular(); }

// ---- The filesystem group ------------------------------------------------------------

PyResult<iobase::BoundLocation> require_bound_location(const IOBaseVariant& h) {
  // The shared precondition of the filesystem members: all but `same_location` turn a handle
  // without a binding into this ValueError before they touch any filesystem.
  auto bound = h.bound_location();
  if (!bound) return raise_message(PyExc_ValueError, "this handle has no bound filesystem location");
  return std::move(*bound);
}

PyResult<Ref> info(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(iobase::BoundLocation bound, require_bound_location(*h));
  KS_PY_ASSIGN(iobase::FileInfo found, from_storage(bound.filesystem()->get_file_info(bound.path())));
  // A missing path is an answer and not an error: `Unknown` becomes `NotFound`. Any kind other
  // than these three leaves `member` null and is refused just below, before it could reach
  // `PyObject_GetAttrString` as a null name.
  const char* member = found.kind == StorageKind::File        ? "File"
                       : found.kind == StorageKind::Directory ? "Directory"
                       : found.kind == StorageKind::Unknown   ? "NotFound"
                                                               : nullptr;
  if (member == nullptr) {
    return raise_message(PyExc_ValueError, std::string("a filesystem cannot report the storage kind ") +
                                               std::string(iobase::storage_kind_name(found.kind).view()));
  }
  // `pyarrow.fs` is imported during the call and after the lookup, so a storage failure is raised
  // without needing the import.
  KS_PY_ASSIGN(Ref fs, checked(PyImport_ImportModule("pyarrow.fs")));
  KS_PY_ASSIGN(Ref file_type, checked(PyObject_GetAttrString(fs.get(), "FileType")));
  KS_PY_ASSIGN(Ref type_member, checked(PyObject_GetAttrString(file_type.get(), member)));
  KS_PY_ASSIGN(Ref keywords, checked(PyDict_New()));
  KS_PY_TRY(checked_status(PyDict_SetItemString(keywords.get(), "type", type_member.get())));
  // Tests presence and not value: an empty file passes `size=0`, while an unknown size leaves the
  // keyword out and `FileInfo` keeps its default of None.
  if (found.size) {
    KS_PY_ASSIGN(Ref size, py_u64(*found.size));
    KS_PY_TRY(checked_status(PyDict_SetItemString(keywords.get(), "size", size.get())));
  }
  if (found.modified_ns) {
    // Nanoseconds go over as a signed integer through `mtime_ns`, so no precision is lost to a
    // float and a time before the epoch stays negative.
    KS_PY_ASSIGN(Ref mtime, checked(PyLong_FromLongLong(*found.modified_ns)));
    KS_PY_TRY(checked_status(PyDict_SetItemString(keywords.get(), "mtime_ns", mtime.get())));
  }
  KS_PY_ASSIGN(Ref constructor, checked(PyObject_GetAttrString(fs.get(), "FileInfo")));
  KS_PY_ASSIGN(Ref path, py_text(found.path.view()));
  // `PyTuple_Pack` takes references of its own, so `path` keeps and later drops its own. The path
  // is the one positional argument; type, size and time go by keyword.
  KS_PY_ASSIGN(Ref arguments, checked(PyTuple_Pack(1, path.get())));
  return checked(PyObject_Call(constructor.get(), arguments.get(), keywords.get()));
}

// Stricter than `mkdir`: it needs a bound location, tries no other route, and creates missing
// parents only when `recursive` is given as true.
PyResult<Ref> create_dir(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  bool recursive = false;
  if (c.given(0)) {
    KS_PY_ASSIGN(recursive, c.get<bool>(0));
  }
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(iobase::BoundLocation bound, require_bound_location(*h));
  KS_PY_TRY(from_storage(bound.filesystem()->create_dir(bound.path(), recursive)));
  // `bound` is given away last, once the directory has been made from it.
  return new_handle_object(fs::fs_folder(std::move(bound)));
}

PyResult<Ref> normalize_path(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(std::string text, path_text_from_python(c.arg(0)));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(iobase::BoundLocation bound, require_bound_location(*h));
  // The handle lends its filesystem and nothing else: its own path is not consulted, and `text` is
  // not joined to it.
  KS_PY_ASSIGN(std::string normal, from_storage(bound.filesystem()->normalize_path(text)));
  return py_text(normal);
}

PyResult<Ref> same_location(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(HandleObject * other, handle_argument(c, 0));
  KS_PY_ASSIGN(SharedBorrow other_hold, SharedBorrow::take(other->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(IOBaseVariant * o, held_handle(other));
  auto mine = h->bound_location();
  auto theirs = o->bound_location();
  // A side without a binding gives False here, where the other filesystem members raise. Paths are
  // compared as they are held, without normalizing, and the filesystems are compared only once the
  // paths match.
  if (!mine || !theirs || mine->path() != theirs->path()) return bool_object(false);
  KS_PY_ASSIGN(bool equal, from_storage(mine->filesystem()->equals(*theirs->filesystem())));
  return bool_object(equal);
}

// The frame around every deletion below: borrow exclusively, require a binding, run `step` on it,
// turn a failure into an exception and answer None. `step` runs before this returns, so it may
// capture its caller's locals by reference.
template <class Step>
PyResult<Ref> bound_change(Borrowed self, Step step) {
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(iobase::BoundLocation bound, require_bound_location(*h));
  KS_PY_TRY(from_storage(step(bound)));
  return none();
}

PyResult<Ref> delete_dir(Borrowed self) {
  return bound_change(self, [](const iobase::BoundLocation& b) { return b.filesystem()->delete_dir(b.path()); });
}

PyResult<Ref> delete_file(Borrowed self) {
  return bound_change(self, [](const iobase::BoundLocation& b) { return b.filesystem()->delete_file(b.path()); });
}

PyResult<Ref> delete_root_dir_contents(Borrowed self) {
  return bound_change(self, [](const iobase::BoundLocation& b) { return iobase::delete_root_dir_contents(b); });
}

PyResult<Ref> delete_dir_contents(Call& c) {
  bool missing_dir_ok = false;
  // The flag is read before `bound_change` borrows the handle, so a value that is no bool is
  // reported ahead of a busy or unbound handle.
  if (c.given(0)) {
    KS_PY_ASSIGN(missing_dir_ok, c.get<bool>(0));
  }
  return bound_change(c.self(), [&](const iobase::BoundLocation& b) {
    return b.filesystem()->delete_dir_contents(b.path(), missing_dir_ok);
  });
}

// ---- Class table rows -------------------------------------------------------------------

using M = Members<"IOBase">;

// The order of parameters in each signature has to agree with the indexes its function reads: `ls`
// reads `recursive` at 0 and `include_private` at 1, `iterdir` reads `include_private` at 0.
// Reordering one means changing the other.
const MemberRow kTreeMembers[] = {
    // Navigation.
    getter("parent", &parent, "The containing resource, as `PurePath.parent`."),
    M::method<"joinpath($self, *others)", &joinpath>("Resolve a child of this resource, as `PurePath.joinpath`."),
    M::method<"iterdir($self, include_private=False)", &iterdir>(
        "Iterate the immediate children, as `Path.iterdir`.\n\nEntries whose names begin with a dot are private "
        "and skipped unless `include_private` asks for them; the walk happens only as the iterator is drained."),
    M::method<"ls($self, recursive=False, include_private=False)", &ls>(
        "List the children, optionally descending, as the core `ls`."),
    M::method<"glob($self, pattern, include_private=False)", &glob>("Expand a glob against this resource, as `Path.glob`."),
    M::method<"rglob($self, pattern, include_private=False)", &rglob>("Expand a glob at any depth, as `Path.rglob`."),
    M::method<"children_where($self, filters, include_private=False)", &children_where>(
        "Iterate the leaves beneath this one carrying every given partition."),
    getter("partitions", &partitions, "The Hive partition pairs this resource's location spells out."),
    // Tree changes.
    M::method<"exists($self)", &kind_test<&exists_test>>("Return whether anything is here now, as `Path.exists`."),
    M::method<"is_dir($self)", &kind_test<&is_dir_test>>(
        "Return whether this resource contains others, as `Path.is_dir`."),
    M::method<"is_file($self)", &kind_test<&is_file_test>>("Return whether this resource holds bytes, as `Path.is_file`."),
    M::method<"mkdir($self)", &mkdir>(
        "Create this resource as a container, as `Path.mkdir`.\n\nParents are created too and an existing "
        "container is left alone; the answer is the container's handle."),
    M::method<"touch($self)", &touch>("Create this resource as an empty leaf, as `Path.touch`."),
    M::method<"unlink($self)", &unlink>("Delete the resource here, as `Path.unlink` on a leaf."),
    M::method<"remove($self, recursive=False)", &remove>(
        "Delete the resource completely.\n\nA directory with children needs `recursive=True`; a resource that is "
        "not there is already removed."),
    M::method<"copy_into($self, target)", &copy_into>("Copy every byte here into `target`, returning the count."),
    M::method<"move_into($self, target)", &move_into>(
        "Move this file into `target`, using the backend's native move when equal."),
    M::method<"is_io($self)", &role_test<&io_answer>>("Return whether this handle exposes its byte or record surface."),
    M::method<"is_atomic($self)", &role_test<&atomic_answer>>("Return whether this resource is one whole byte value."),
    M::method<"is_tabular($self)", &role_test<&tabular_answer>>("Return whether this resource holds rows and columns."),
};

// Kept as a table of its own, with its own accessor, because these members need a bound location,
// while those above also serve handles without one.
const MemberRow kBoundFilesystemMembers[] = {
    // The operations of the bound filesystem.
    M::method<"info($self)", &info>("Inspect this exact bound path as a `pyarrow.fs.FileInfo`."),
    M::method<"normalize_path($self, path)", &normalize_path>("Ask the bound filesystem to normalize a path explicitly."),
    M::method<"same_location($self, other)", &same_location>(
        "Return whether both handles bind the same filesystem and raw path."),
    M::method<"create_dir($self, recursive=False)", &create_dir>(
        "Create this bound directory with Arrow's explicit recursive policy."),
    M::method<"delete_dir($self)", &delete_dir>("Delete this empty directory itself."),
    M::method<"delete_file($self)", &delete_file>("Delete this file. Directories are rejected by the backend."),
    M::method<"delete_dir_contents($self, missing_dir_ok=False)", &delete_dir_contents>(
        "Delete descendants while retaining this directory."),
    M::method<"delete_root_dir_contents($self)", &delete_root_dir_contents>(
        "Delete all filesystem-root children while retaining its root."),
};

}  // namespace

// Both spans view arrays with static storage, so they stay valid for the life of the program and
// nobody has to free them.
std::span<const MemberRow> io_base_tree_members() { return kTreeMembers; }
std::span<const MemberRow> io_base_bound_filesystem_members() { return kBoundFilesystemMembers; }

}  // namespace kestrum::py::storage
