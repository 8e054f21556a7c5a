// Test hooks over the storage handles: whole reads of a local file (for the
// benchmark against pyarrow and plain Python reads), round trips between
// handle kinds with every digest of both sides, listings and globs.
#include "kestrum/coded/coded.h"
#include "kestrum/digest/digest.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/iobase/memory_fs.h"
#include "kestrum/local/names.h"
#include "kestrum/zip/folder.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

using iobase::HandleKind;
using iobase::IOBaseVariant;

PyResult<Ref> str_of(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> bytes_of(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> list_of(std::vector<Ref> items) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return list;
}

PyResult<std::string_view> bytes_argument(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &length) != 0) return std::unexpected(ErrorSet{});
  return std::string_view(data, static_cast<std::size_t>(length));
}

Result<IOBaseVariant> local_path_at(const std::string& path) {
  KS_ASSIGN_OR_RETURN(uri::Url location, local::location_of_path(path));
  KS_ASSIGN_OR_RETURN(auto handle, local::LocalPath::make(std::move(location)));
  return IOBaseVariant(HandleKind::LocalPath, std::move(handle));
}

Result<IOBaseVariant> local_file_at(const std::string& path) {
  KS_ASSIGN_OR_RETURN(auto file, local::LocalFile::from_path(path));
  return IOBaseVariant(HandleKind::LocalFile, std::move(file));
}

// A handle of a named kind: "buffer", "file", "path" or "folder-child" (a
// child of the folder, reached through its joinpath); "memory" (a file of
// `memory`, reached as a foreign filesystem); "zip-member" (the member
// "inner/NAME" of the archive NAME.zip, through a local path); "gzip" and
// "zstd" (coded handles over NAME.gz, a local file, and NAME.zst, a local
// path); "buffered" (NAME, a local file, behind a page cache) and
// "buffered-gzip" (NAME.gz decoded behind a page cache).
Result<IOBaseVariant> handle_of(std::string_view kind, const std::string& folder, const std::string& name,
                                const iobase::FileSystemPtr& memory) {
  const std::string path = folder + "/" + name;
  const holder::CacheOptions cache = holder::CacheOptions::from_requests(4096, 65536, std::nullopt);
  if (kind == "buffer") return IOBaseVariant(HandleKind::Buffer, std::make_unique<holder::Buffer>());
  if (kind == "memory") {
    KS_ASSIGN_OR_RETURN(iobase::BoundLocation location, iobase::bind_location(memory, name, std::nullopt));
    return IOBaseVariant(HandleKind::FsFile, std::make_unique<fs::FsFile>(std::move(location)));
  }
  if (kind == "zip-member") {
    KS_ASSIGN_OR_RETURN(IOBaseVariant archive, local_path_at(path + ".zip"));
    return zip::zip_file_at(zip::mount_zip_archive(std::move(archive)), "inner/" + name);
  }
  if (kind == "gzip") {
    KS_ASSIGN_OR_RETURN(IOBaseVariant file, local_file_at(path + ".gz"));
    return coded::wrap_in_coding(std::move(file), iobase::ContentCoding::Gzip);
  }
  if (kind == "zstd") {
    KS_ASSIGN_OR_RETURN(IOBaseVariant file, local_path_at(path + ".zst"));
    return coded::wrap_in_coding(std::move(file), iobase::ContentCoding::Zstd);
  }
  if (kind == "buffered") {
    KS_ASSIGN_OR_RETURN(IOBaseVariant file, local_file_at(path));
    return holder::make_buffered(std::move(file), cache);
  }
  if (kind == "buffered-gzip") {
    KS_ASSIGN_OR_RETURN(IOBaseVariant file, local_file_at(path + ".gz"));
    return coded::wrap_in_coding(holder::make_buffered(std::move(file), cache), iobase::ContentCoding::Gzip);
  }
  if (kind == "file") return local_file_at(path);
  if (kind == "path") return local_path_at(path);
  KS_ASSIGN_OR_RETURN(uri::Url location, local::location_of_path(folder + "/"));
  return local::LocalFolder(std::move(location)).joinpath("nested/" + name);
}

// local_read(path): the whole file read through a local file handle, the
// interpreter lock released while it is copied.
PyResult<Ref> local_read(Call& c) {
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(0));
  auto file = local::LocalFile::from_path(std::string(path));
  if (!file) return storage_error_to_python(std::move(file.error()));
  const uint64_t size = (*file)->size();
  KS_PY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
  Status read = ok();
  {
    gil::Released released;
    read = (*file)->pread_exact(0, std::span<char>(PyBytes_AS_STRING(out.get()), size));
  }
  if (!read) return storage_error_to_python(std::move(read.error()));
  return out;
}

// handle_round_trip(source_kind, target_kind, folder, data): data written
// into the source, copied into the target; answers the target's bytes and
// the digest texts of the source and of the target, one per algorithm.
PyResult<Ref> handle_round_trip(Call& c) {
  KS_PY_ASSIGN(std::string_view from, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view to, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string_view folder, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::string_view data, bytes_argument(c.arg(3)));
  auto run = [&]() -> Result<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> {
    const iobase::FileSystemPtr memory = std::make_shared<iobase::MemoryFileSystem>();
    KS_ASSIGN_OR_RETURN(IOBaseVariant source, handle_of(from, std::string(folder), "source.bin", memory));
    KS_ASSIGN_OR_RETURN(IOBaseVariant target, handle_of(to, std::string(folder), "target.bin", memory));
    KS_TRY(source.write_bytes(data));
    KS_TRY(source.copy_into(target));
    KS_TRY(target.flush());
    KS_ASSIGN_OR_RETURN(std::string bytes, target.read_bytes());
    std::vector<std::string> source_digests, target_digests;
    for (int a = 0; a < digest::kDigestAlgorithmCount; ++a) {
      auto algorithm = static_cast<digest::DigestAlgorithm>(a);
      KS_ASSIGN_OR_RETURN(digest::Digest ours, source.read_digest(algorithm));
      KS_ASSIGN_OR_RETURN(digest::Digest theirs, target.read_digest(algorithm));
      source_digests.push_back(digest::digest_text(ours));
      target_digests.push_back(digest::digest_text(theirs));
    }
    KS_TRY(target.close());
    return std::tuple{std::move(bytes), std::move(source_digests), std::move(target_digests)};
  };
  auto result = run();
  if (!result) return storage_error_to_python(std::move(result.error()));
  auto& [bytes, source_digests, target_digests] = *result;
  KS_PY_ASSIGN(Ref out_bytes, bytes_of(bytes));
  std::vector<Ref> lists[2];
  for (int side = 0; side < 2; ++side) {
    for (const std::string& text : side == 0 ? source_digests : target_digests) {
      KS_PY_ASSIGN(Ref item, str_of(text));
      lists[side].push_back(std::move(item));
    }
  }
  KS_PY_ASSIGN(Ref first, list_of(std::move(lists[0])));
  KS_PY_ASSIGN(Ref second, list_of(std::move(lists[1])));
  return checked(PyTuple_Pack(3, out_bytes.get(), first.get(), second.get()));
}

// local_listing(folder, pattern, recursive): the URLs a local folder lists
// (or globs, with a pattern), a failure as "!" and its message.
PyResult<Ref> local_listing(Call& c) {
  KS_PY_ASSIGN(std::string_view folder, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(1));
  KS_PY_ASSIGN(bool recursive, c.get<bool>(2));
  auto location = local::location_of_path(std::string(folder) + "/");
  if (!location) return storage_error_to_python(std::move(location.error()));
  local::LocalFolder handle(std::move(*location));
  iobase::HandleIterPtr listing;
  if (pattern.empty()) {
    listing = handle.ls(recursive, false);
  } else {
    auto globbed = handle.glob(pattern, false);
    if (!globbed) return storage_error_to_python(std::move(globbed.error()));
    listing = std::move(*globbed);
  }
  std::vector<Ref> items;
  while (auto item = listing->next()) {
    std::string text = *item ? (*item)->url()->to_string() : "!" + item->error().message();
    KS_PY_ASSIGN(Ref entry, str_of(text));
    items.push_back(std::move(entry));
  }
  return list_of(std::move(items));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"local_read(path)", &local_read>(),
    F::method<"handle_round_trip(source_kind, target_kind, folder, data)", &handle_round_trip>(),
    F::method<"local_listing(folder, pattern, recursive)", &local_listing>(),
};

}  // namespace

PyStatus add_storage_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
