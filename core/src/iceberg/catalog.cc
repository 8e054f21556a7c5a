/*
 * Gives dotted names to the namespaces and tables that stand as folders below a warehouse folder,
 * with no index beside the storage itself. An operation on a name checks it, joins its segments to
 * a folder handle, classifies what stands there and then acts on the kind found. Listings run
 * lazily and open a child folder to learn whether it is a table or a namespace. Namespace
 * properties live in a small JSON document, which an update reads, merges and writes back whole.
 * Classification and the following write are separate steps, so what was found absent may have
 * been made by another process in between.
 */
#include "kestrum/iceberg/catalog.h"

#include <arrow/record_batch.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iobase/filesystem.h"
#include "kestrum/iobase/pull.h"
#include "kestrum/json/writer.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/uri/escape.h"

namespace kestrum::iceberg {

namespace {

using iobase::HandleKind;

// For messages only. A handle without a URL is shown as memory too.
std::string location_text(const IOBaseVariant& handle) {
  std::optional<uri::Url> url = handle.url();
  if (!url || handle.kind() == iobase::StorageKind::Memory) return "<memory>";
  return url->to_string();
}

bool is_io_kind(const Error& error, IoKind kind) noexcept {
  const auto* io = error_as<errors::Io>(error);
  return io != nullptr && io->error.kind() == kind;
}

// Absence comes in two forms: the Absent error that the openers here answer with, and the NotFound
// of a storage call.
bool is_not_found(const Error& error) noexcept {
  return error.kind() == ErrorKind::Absent || is_io_kind(error, IoKind::NotFound);
}

// The one "/" that ends the location of a folder on an object store.
std::string_view without_folder_slash(std::string_view path) {
  // "a/b/" becomes "a/b". A lone "/" and a path ending in "//" stay as they are, so child_segment
  // still sees their trailing slash and gives them no name.
  if (path.size() > 1 && path.ends_with('/') && !path.ends_with("//")) path.remove_suffix(1);
  return path;
}

// The last "/"-separated segment of a child's path: the raw path on a
// foreign filesystem, the decoded URL path elsewhere. Nothing for an empty
// path or one that ends with "/" (beyond the single "/" with which an
// object store spells a folder).
std::optional<std::string> child_segment(const IOBaseVariant& child) {
  if (std::optional<iobase::BoundLocation> bound = child.bound_location()) {
    // The path of a foreign filesystem is no URL, so it is split as it stands and not decoded: a
    // "%" in it belongs to the name.
    std::string_view path = bound->path();
    if (path.empty() || path.ends_with('/')) return std::nullopt;
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  std::optional<uri::Url> url = child.url();
  if (!url) return std::nullopt;
  std::string_view path = url->uri().path();
  if (child.handle_kind() == HandleKind::S3Folder) path = without_folder_slash(path);
  if (path.empty() || path.ends_with('/')) return std::nullopt;
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Decoding comes after the split, so that an escaped slash inside a segment cannot cut the name.
  // A segment that does not decode keeps its raw spelling instead of failing the listing.
  Result<std::string> decoded = uri::decode_escape_bytes(last, Word::from_static("catalog name"));
  if (!decoded) return std::string(last);
  return std::move(*decoded);
}

// Whether anything stands at a folder: a directory on local disk (a file
// there does not count), any entry on a foreign filesystem (a file there is
// answered as File), else the first item of its listing.
Result<std::optional<CatalogEntryKind>> probe_folder(const IOBaseVariant& folder) {
  // An empty answer means that something stands there and must be opened to learn whether it is a
  // table or a namespace. Absent and File are final answers, after which classify_catalog_entry
  // opens nothing.
  switch (folder.handle_kind()) {
    case HandleKind::LocalFolder:
    case HandleKind::LocalPath:
    case HandleKind::LocalFile: {
      std::optional<uri::Url> url = folder.url();
      if (!url) return std::optional<CatalogEntryKind>(CatalogEntryKind::Absent);
      KS_ASSIGN_OR_RETURN(std::string path, local::path_of_location(*url));
      struct stat status;
      // stat follows symbolic links, so a link to a directory counts as a folder and a dangling
      // link as absent.
      if (::stat(path.c_str(), &status) != 0) {
        // ENOTDIR means that a parent in the path is no directory, so nothing can stand below it.
        // Other failures, such as a denied permission, are passed on, since taking them for
        // absence would let a creation go ahead.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<CatalogEntryKind>(CatalogEntryKind::Absent);
        return Error::io(IoError::from_os(errno));
      }
      if (!S_ISDIR(status.st_mode)) return std::optional<CatalogEntryKind>(CatalogEntryKind::Absent);
      return std::optional<CatalogEntryKind>();
    }
    case HandleKind::FsFolder:
    case HandleKind::FsPath:
    case HandleKind::FsFile: {
      std::optional<iobase::BoundLocation> bound = folder.bound_location();
      if (!bound) return std::optional<CatalogEntryKind>(CatalogEntryKind::Absent);
      KS_ASSIGN_OR_RETURN(iobase::FileInfo info, bound->filesystem()->get_file_info(bound->path()));
      if (info.kind == iobase::StorageKind::Unknown) return std::optional<CatalogEntryKind>(CatalogEntryKind::Absent);
      if (info.kind == iobase::StorageKind::File) return std::optional<CatalogEntryKind>(CatalogEntryKind::File);
      return std::optional<CatalogEntryKind>();
    }
    default: {
      iobase::HandleIterPtr listing = folder.ls(false, false);
      // Only one item is pulled: a single entry proves that the folder is there, and the rest of
      // the listing is not needed.
      std::optional<Result<IOBaseVariant>> first = listing->next();
      if (!first) return std::optional<CatalogEntryKind>(CatalogEntryKind::Absent);
      if (!*first) {
        if (is_io_kind(first->error(), IoKind::NotADirectory)) {
          return std::optional<CatalogEntryKind>(CatalogEntryKind::Absent);
        }
        return std::move(first->error());
      }
      return std::optional<CatalogEntryKind>();
    }
  }
}

Error refusal_at(std::string_view format, std::string_view name) {
  // The format is checked only at run time, so it must hold no more than the one "{}" that the
  // quoted name fills; fmt throws on a second one.
  return iceberg_codec_error(fmt::format(fmt::runtime(format), quoted(name)));
}

Error conflict_at(std::string_view expected, std::string_view name, CatalogEntryKind found) {
  // The expected word goes to Word::from_static and so must be text that lives as long as the
  // program; the callers pass literals. The name belongs to the caller's request and is copied.
  return Error::conflict(Word::from_static(expected), Word::from_static(catalog_entry_word(found)),
                         Text::copy_unchecked(name));
}

class EmptyNames final : public CatalogNames {
 public:
  std::optional<Result<std::string>> next() override { return std::nullopt; }
};

class FailedNames final : public CatalogNames {
 public:
  explicit FailedNames(Error error) : error_(std::move(error)) {}
  std::optional<Result<std::string>> next() override {
    if (!error_) return std::nullopt;
    Error e = std::move(*error_);
    error_.reset();
    return Result<std::string>(std::move(e));
  }

 private:
  std::optional<Error> error_;
};

// The names of one container's listing (a listing owns what it walks).
class EntryNames final : public CatalogNames {
 public:
  EntryNames(iobase::HandleIterPtr listing, CatalogListing mode) : listing_(std::move(listing)), mode_(mode) {}

  std::optional<Result<std::string>> next() override {
    // Loops over children that are of the other kind or have no usable name, so one call may open
    // several folders before it answers. Nothing is answered only when the listing has ended.
    while (std::optional<Result<IOBaseVariant>> item = iobase::pull_next_owned(listing_)) {
      if (!*item) return Result<std::string>(std::move(item->error()));
      Result<std::optional<std::string>> name = catalog_child_name(std::move(**item), mode_);
      if (!name) {
        // A child that cannot be classified ends the listing with its failure: the rest is
        // dropped, not skipped over.
        listing_.reset();
        return Result<std::string>(std::move(name.error()));
      }
      if (*name) return Result<std::string>(std::move(**name));
    }
    return std::nullopt;
  }

 private:
  iobase::HandleIterPtr listing_;
  CatalogListing mode_;
};

// Rows of a write, checked for repeated keys the way a map value is built.
Status check_unique_keys(std::span<const std::pair<std::string, std::string>> pairs) {
  // Names the position of the later one of two equal keys: for the keys a, b, a it is 2. Both ways
  // below stop at the first such position, so the answer does not depend on the number of pairs.
  auto duplicate = [](std::size_t at) {
    return Error::codec(Word::from_static("value"), at, Text::from_static("mapping contains a duplicate key"));
  };
  // Up to 16 pairs take at most 120 comparisons and need no allocation. Longer lists use a hash
  // set, whose views borrow the keys from the caller's pairs.
  if (pairs.size() <= 16) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (pairs[j].first == pairs[i].first) return duplicate(i);
      }
    }
    return ok();
  }
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!seen.insert(pairs[i].first).second) return duplicate(i);
  }
  return ok();
}

// The debug form of a JSON value in a refusal: texts quoted, the rest as
// compact JSON.
std::string shown_value(const json::DocumentNode& node) {
  if (node.kind() == json::NodeKind::String) return quoted(node.as_string().view());
  std::string out;
  if (!json::write_document_json(out, node)) return "<value>";
  return out;
}

}  // namespace

// ---- Names ----------------------------------------------------------------------

Result<std::vector<std::string_view>> check_catalog_name(std::string_view name) {
  // The segments are views into the given name, which must outlive them.
  std::vector<std::string_view> segments;
  std::string_view rest = name;
  while (true) {
    std::size_t dot = rest.find('.');
    // Without a further dot this takes the whole rest, so there is at least one segment. Both ""
    // and "a..b" yield an empty segment and are refused below. As dots separate, no segment can be
    // "." or "..".
    segments.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (std::string_view segment : segments) {
    if (segment.empty()) {
      return iceberg_codec_error(
          fmt::format("expected non-empty dot-separated segments in the name {}, got an empty one", quoted(name)));
    }
    if (segment.find('/') != std::string_view::npos) {
      return iceberg_codec_error(fmt::format(
          "expected a segment without '/' in the name {}, got {}; a namespace nests with dots, not path separators",
          quoted(name), quoted(segment)));
    }
    if (segment.find('=') != std::string_view::npos) {
      return iceberg_codec_error(
          fmt::format("expected a segment without '=' in the name {}, got {}; a column=value folder is a partition "
                      "directory, not a name",
                      quoted(name), quoted(segment)));
    }
    // Only the exact word is reserved. A table or namespace of that name would share the folder in
    // which its parent keeps its documents.
    if (segment == "metadata") {
      return iceberg_codec_error(fmt::format(
          "expected a segment other than {} in the name {}; that folder is where each level keeps its own metadata "
          "document",
          quoted("metadata"), quoted(name)));
    }
  }
  return segments;
}

std::string qualify_catalog_name(const std::optional<std::string>& level, std::string_view name) {
  if (!level) return std::string(name);
  return fmt::format("{}.{}", *level, name);
}

Result<IOBaseVariant> resolve_catalog_name(const IOBaseVariant& warehouse, std::string_view name) {
  KS_ASSIGN_OR_RETURN(std::vector<std::string_view> segments, check_catalog_name(name));
  std::string relative;
  // "sales.eu" becomes "sales/eu", one folder per segment. The result does not tell whether
  // anything stands there; classify_catalog_entry finds that out.
  for (std::string_view segment : segments) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
  }
  // The segments are literal folder names: a "%2e%2e" stays that name and
  // never becomes a step up.
  KS_ASSIGN_OR_RETURN(IOBaseVariant child, join_in_table(warehouse, relative));
  return catalog_folder_of(std::move(child));
}

Result<IOBaseVariant> catalog_folder_of(IOBaseVariant child) {
  // The join may give a path or file handle, depending on the backend, while a creation needs a
  // folder handle. Local and foreign handles are therefore rebuilt as folders at the same
  // location. A handle that lacks its URL or bound location leaves the switch and meets the
  // refusal at the end.
  switch (child.handle_kind()) {
    case HandleKind::LocalFolder:
    case HandleKind::FsFolder: return child;
    case HandleKind::LocalPath:
    case HandleKind::LocalFile: {
      std::optional<uri::Url> url = child.url();
      if (!url) break;
      KS_ASSIGN_OR_RETURN(uri::Url location, local::require_local_location(std::move(*url)));
      return IOBaseVariant(HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(std::move(location)));
    }
    case HandleKind::FsPath:
    case HandleKind::FsFile: {
      std::optional<iobase::BoundLocation> bound = child.bound_location();
      if (!bound) break;
      return fs::fs_folder(std::move(*bound));
    }
    default: break;
  }
  return iceberg_codec_error(
      fmt::format("expected a backend that can hold a folder for a catalog name, got {}", location_text(child)));
}

// ---- What a folder holds -----------------------------------------------------------

std::string_view catalog_entry_word(CatalogEntryKind kind) noexcept {
  switch (kind) {
    case CatalogEntryKind::Table: return "table";
    case CatalogEntryKind::Namespace: return "namespace";
    case CatalogEntryKind::Absent: return "nothing";
    case CatalogEntryKind::File: return "file";
  }
  // Reached only by a value outside the enumeration, since the switch covers its members.
  return "nothing";
}

Result<CatalogEntry> classify_catalog_entry(IOBaseVariant folder) {
  // The kind decides which part of the entry is filled: a Table has the table, a Namespace or an
  // Absent has the folder, and a File has neither. Callers dereference these without a check and
  // rely on that.
  KS_ASSIGN_OR_RETURN(std::optional<CatalogEntryKind> probed, probe_folder(folder));
  // Absence must be settled before the opening, which answers with the bare folder when it finds
  // no table; a missing folder could then pass for a namespace.
  if (probed == CatalogEntryKind::Absent) return CatalogEntry{CatalogEntryKind::Absent, std::nullopt, std::move(folder)};
  if (probed == CatalogEntryKind::File) return CatalogEntry{CatalogEntryKind::File, std::nullopt, std::nullopt};
  Result<OpenOutcome> opened = open_table_at(std::move(folder));
  if (!opened) {
    // Covers the backends whose probe cannot tell a file from a folder: the opening itself reports
    // that it is no directory.
    if (is_io_kind(opened.error(), IoKind::NotADirectory)) {
      return CatalogEntry{CatalogEntryKind::File, std::nullopt, std::nullopt};
    }
    return std::move(opened.error());
  }
  if (Table* table = std::get_if<Table>(&*opened)) {
    return CatalogEntry{CatalogEntryKind::Table, std::move(*table), std::nullopt};
  }
  return CatalogEntry{CatalogEntryKind::Namespace, std::nullopt, std::move(std::get<IOBaseVariant>(*opened))};
}

// ---- Listings -----------------------------------------------------------------

Result<std::optional<std::string>> catalog_child_name(IOBaseVariant child, CatalogListing mode) {
  if (!iobase::is_container_kind(child.kind())) return std::optional<std::string>();
  std::optional<std::string> name = child_segment(child);
  // The "metadata" folder belongs to the level being listed and is no child of it. This and the
  // kind check come before the opening, which is the costly step.
  if (!name || *name == "metadata") return std::optional<std::string>();
  KS_ASSIGN_OR_RETURN(OpenOutcome opened, open_table_at(std::move(child)));
  const bool table = std::holds_alternative<Table>(opened);
  // True on both sides for a table in a listing of tables, false on both for a namespace in a
  // listing of namespaces. The mixed cases fall through to no name.
  if (table == (mode == CatalogListing::Tables)) return name;
  return std::optional<std::string>();
}

CatalogNamesPtr catalog_entry_names(const IOBaseVariant& container, CatalogListing mode) {
  return std::make_unique<EntryNames>(container.ls(false, false), mode);
}

CatalogNamesPtr empty_catalog_names() { return std::make_unique<EmptyNames>(); }

Result<CatalogNamesPtr> catalog_view_names(const IOBaseVariant& warehouse, const std::optional<std::string>& level,
                                           CatalogListing mode) {
  if (!level) return catalog_entry_names(warehouse, mode);
  Result<IOBaseVariant> folder = open_namespace_by_name(warehouse, *level);
  if (!folder) {
    // A level that does not exist lists as empty. A level that turns out to be a table or a file
    // is still an error, as is a storage failure.
    if (is_not_found(folder.error())) return empty_catalog_names();
    return std::move(folder.error());
  }
  return catalog_entry_names(*folder, mode);
}

// ---- Namespaces -----------------------------------------------------------------

Result<IOBaseVariant> open_namespace_by_name(const IOBaseVariant& warehouse, std::string_view name) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, resolve_catalog_name(warehouse, name));
  KS_ASSIGN_OR_RETURN(CatalogEntry entry, classify_catalog_entry(std::move(folder)));
  switch (entry.kind) {
    case CatalogEntryKind::Namespace: return std::move(*entry.folder);
    case CatalogEntryKind::Table: return refusal_at("expected a namespace at {}, got a table", name);
    case CatalogEntryKind::File: return refusal_at("expected a namespace folder at {}, got a file", name);
    case CatalogEntryKind::Absent: break;
  }
  // An absent namespace has its own kind of error, apart from the refusals above, and
  // catalog_view_names relies on it to answer with an empty listing.
  return Error::absent(Word::from_static("namespace"), Text::copy_unchecked(name));
}

Status create_namespace_by_name(const IOBaseVariant& warehouse, std::string_view name, bool open_existing) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, resolve_catalog_name(warehouse, name));
  KS_ASSIGN_OR_RETURN(CatalogEntry entry, classify_catalog_entry(std::move(folder)));
  if (entry.kind == CatalogEntryKind::Absent) {
    // Writing the document is what makes the namespace: with no pairs it holds {"properties":{}},
    // and the folder then has content that a later probe finds.
    return write_properties_at(*entry.folder, kNamespacePropertiesPath, {});
  }
  // Without open_existing whatever was found is a conflict, an existing namespace included. With
  // it, only a namespace is accepted, and its properties stay untouched.
  if (!open_existing) return conflict_at("namespace", name, entry.kind);
  switch (entry.kind) {
    case CatalogEntryKind::Table: return refusal_at("expected a namespace at {}, got a table", name);
    case CatalogEntryKind::File: return refusal_at("expected a namespace folder at {}, got a file", name);
    default: return ok();
  }
}

// ---- Tables --------------------------------------------------------------------

Result<Table> open_table_by_name(const IOBaseVariant& warehouse, std::string_view name) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, resolve_catalog_name(warehouse, name));
  KS_ASSIGN_OR_RETURN(CatalogEntry entry, classify_catalog_entry(std::move(folder)));
  switch (entry.kind) {
    // The table was already opened by the classification, so it is handed on and not opened again.
    case CatalogEntryKind::Table: return std::move(*entry.table);
    case CatalogEntryKind::Namespace: return refusal_at("expected a table at {}, got a namespace", name);
    case CatalogEntryKind::File: return refusal_at("expected a table folder at {}, got a file", name);
    case CatalogEntryKind::Absent: break;
  }
  return Error::absent(Word::from_static("table"), Text::copy_unchecked(name));
}

namespace {

// Whether a folder read as a namespace may be a table whose first version
// another creator is publishing: it holds nothing yet (its creator made the
// folders down to "metadata" one after another), or a "metadata" folder
// (where a creator claims version 1) without a namespace properties
// document. A creation goes on there as in an absent folder, and the
// publication of version 1 settles between the creators.
Result<bool> first_version_pending(const IOBaseVariant& folder) {
  // The folder is listed before "metadata" is looked for: a creator makes
  // that folder and never removes it, so a folder empty when listed and
  // without it afterwards was empty throughout.
  iobase::HandleIterPtr listing = folder.ls(false, true);
  std::optional<Result<IOBaseVariant>> first = listing->next();
  // A listing that fails must not be taken for an empty one, since an empty folder lets a creation
  // go ahead.
  if (first && !*first) return std::move(first->error());
  if (!first) return true;
  KS_ASSIGN_OR_RETURN(IOBaseVariant metadata, folder.joinpath("metadata"));
  // A folder with content but no "metadata" folder, for instance one holding only child tables, is
  // an ordinary namespace, and no table may be made in it.
  if (!iobase::is_container_kind(metadata.kind())) return false;
  KS_ASSIGN_OR_RETURN(IOBaseVariant document, folder.joinpath(kNamespacePropertiesPath));
  return document.kind() != iobase::StorageKind::File;
}

}  // namespace

Result<Table> create_table_in_folder(IOBaseVariant folder, Field root) {
  // The caller gives no partitioning: it is derived from the root's own fields, each partition
  // column getting a default Transform. The names are collected before the root is moved into the
  // creation below. The root must be a struct.
  PartitionRequest partition;
  for (Text& name : partition_column_names(root.dtype().struct_fields())) {
    partition.fields.push_back(PartitionRequest::Field{std::move(name), Transform{}, std::nullopt});
  }
  return create_table_at(std::move(folder), std::move(root), partition, FormatVersion::V2);
}

Result<Table> create_table_by_name(const IOBaseVariant& warehouse, std::string_view name, Field root,
                                   bool open_existing) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, resolve_catalog_name(warehouse, name));
  KS_ASSIGN_OR_RETURN(CatalogEntry entry, classify_catalog_entry(std::move(folder)));
  if (entry.kind == CatalogEntryKind::Namespace) {
    KS_ASSIGN_OR_RETURN(bool pending, first_version_pending(*entry.folder));
    // Only the kind is changed. The folder is still in the entry, because a Namespace carries one
    // just as an Absent does, and the next step moves it out.
    if (pending) entry.kind = CatalogEntryKind::Absent;
  }
  if (entry.kind == CatalogEntryKind::Absent) return create_table_in_folder(std::move(*entry.folder), std::move(root));
  // As with namespaces, anything found is a conflict unless open_existing is set. An existing
  // table is then returned as it is, without comparing its schema to the given root.
  if (!open_existing) return conflict_at("table", name, entry.kind);
  switch (entry.kind) {
    case CatalogEntryKind::Namespace: return refusal_at("expected a table at {}, got a namespace", name);
    case CatalogEntryKind::File: return refusal_at("expected a table folder at {}, got a file", name);
    default: return std::move(*entry.table);
  }
}

Result<Table> write_table_by_name(const IOBaseVariant& warehouse, std::string_view name,
                                  arrow::RecordBatchReader& reader, WriteKind kind,
                                  std::optional<IcebergOptions> options) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, resolve_catalog_name(warehouse, name));
  KS_ASSIGN_OR_RETURN(CatalogEntry entry, classify_catalog_entry(std::move(folder)));
  if (entry.kind == CatalogEntryKind::Namespace) {
    KS_ASSIGN_OR_RETURN(bool pending, first_version_pending(*entry.folder));
    if (pending) entry.kind = CatalogEntryKind::Absent;
  }
  // Both ways lead to the same write: an existing table is taken from the entry, an absent one is
  // created first from the schema of the reader.
  std::optional<Table> table;
  switch (entry.kind) {
    case CatalogEntryKind::Table: table = std::move(entry.table); break;
    case CatalogEntryKind::Namespace: return refusal_at("expected a table at {}, got a namespace", name);
    case CatalogEntryKind::File: return refusal_at("expected a table folder at {}, got a file", name);
    case CatalogEntryKind::Absent: {
      ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", *reader.schema());
      if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
      // The table is created before a row is read. If the write below fails, this function does
      // not remove the new table, so a repeated call finds it and writes into it.
      KS_ASSIGN_OR_RETURN(Table created, create_table_in_folder(std::move(*entry.folder), std::move(*root)));
      table = std::move(created);
      break;
    }
  }
  // Given options replace the whole set, not single entries. They are put in place before the
  // write, so that it already runs under them, and the returned table keeps them.
  if (options) table->options = std::move(options);
  KS_TRY(write_table(*table, reader, kind, {}));
  return std::move(*table);
}

// ---- Properties documents --------------------------------------------------------

Result<metadata::Metadata> read_properties_document(const IOBaseVariant& document) {
  KS_ASSIGN_OR_RETURN(std::string bytes, document.read_bytes());
  // A document of no bytes is not valid JSON, but it counts as one without properties.
  if (bytes.empty()) return metadata::Metadata();
  // Bounds on depth, size (64 MiB) and node count keep a damaged or oversized document from using
  // up stack or memory while it is parsed.
  json::DocumentLimits limits;
  limits.max_depth = 128;
  limits.max_input_bytes = 67'108'864;
  limits.max_nodes = 1'000'000;
  limits.max_documents = 1024;
  KS_ASSIGN_OR_RETURN(json::DocumentNode root, json::parse_json_document(bytes, limits));
  const std::string at = location_text(document);
  // A root that is no object, such as an array, is reported like an object without the key.
  const json::DocumentNode* properties = root.kind() == json::NodeKind::Object ? root.find("properties") : nullptr;
  if (properties == nullptr) {
    return iceberg_codec_error(
        fmt::format("expected a {{\"properties\": ...}} document at {}, got one without the key", at));
  }
  if (properties->kind() != json::NodeKind::Object) {
    return iceberg_codec_error(fmt::format(
        "expected \"properties\" to hold a mapping at {} (a record or mapping value), got {}", at,
        shown_value(*properties)));
  }
  std::vector<std::pair<Text, Text>> pairs;
  for (const json::DocumentMember& member : properties->as_object()) {
    // Numbers, booleans and null are refused and not turned into text: {"a": 1} fails with the
    // pair shown as a: 1.
    if (member.value.kind() != json::NodeKind::String) {
      return iceberg_codec_error(fmt::format("expected string property pairs at {}, got {}: {}", at,
                                             member.key.view(), shown_value(member.value)));
    }
    pairs.emplace_back(member.key, member.value.as_string());
  }
  // A record value's fields come sorted by name.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  return metadata::validate_metadata_map(pairs);
}

Result<metadata::Metadata> read_properties_at(const IOBaseVariant& folder, std::string_view relative) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant document, folder.joinpath(relative));
  return read_properties_document(document);
}

Status write_properties_document(IOBaseVariant& document, std::span<const std::pair<std::string, std::string>> pairs) {
  // Checked before the document is touched: JSON with a repeated key would be ambiguous when read
  // back.
  KS_TRY(check_unique_keys(pairs));
  // The pairs are the whole new content, not a change to the old one, and are written in the order
  // given. One pair a, 1 gives {"properties":{"a":"1"}}.
  std::string out = "{\"properties\":{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_json_string(out, pairs[i].first);
    out.push_back(':');
    json::write_json_string(out, pairs[i].second);
  }
  out += "}}";
  // Local files are staged in a private sibling and moved over the
  // document, so a reader meets the old content or the new, never a part.
  return document.write_bytes(out);
}

Status write_properties_at(const IOBaseVariant& folder, std::string_view relative,
                           std::span<const std::pair<std::string, std::string>> pairs) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant document, folder.joinpath(relative));
  return write_properties_document(document, pairs);
}

Status update_properties_document(IOBaseVariant& document,
                                  std::span<const std::pair<std::string, std::string>> updates,
                                  std::span<const std::string> removes) {
  // The changes are made on a copy in memory and written once at the very end, so a refusal on the
  // way leaves the stored document as it was.
  KS_ASSIGN_OR_RETURN(metadata::Metadata stored, read_properties_document(document));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : stored.entries()) pairs.emplace_back(key.view(), value.view());
  // Keys are compared in the canonical form a read gives them, so that
  // "http:x" replaces the stored "HTTP:x" instead of standing beside it, and
  // "iceberg:x", which reads back as "ICEBERG:x", is reserved as well.
  auto canonical = [](std::string_view key) {
    return std::string(metadata::canonical_metadata_key(Text::copy_unchecked(key)).view());
  };
  // Updates run before removes, so a key that stands in both ends up absent. A key updated twice
  // keeps its last value, because the second round finds the entry of the first.
  for (const auto& [given, value] : updates) {
    const std::string key = canonical(given);
    // The test uses the canonical key, since another spelling of the prefix would otherwise slip
    // through here and read back as a reserved key.
    if (key.starts_with(kReservedPropertyPrefix)) {
      return iceberg_codec_error(
          fmt::format("expected a property key outside the reserved {} prefix, got {}", kReservedPropertyPrefix, key));
    }
    auto at = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (at != pairs.end()) {
      at->second = value;
    } else {
      pairs.emplace_back(key, value);
    }
  }
  for (const std::string& given : removes) {
    const std::string key = canonical(given);
    // Removing a key that is not stored changes nothing and is no error.
    std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
  }
  // What is written must read back: an entry the reader would refuse (an
  // empty key, a value its key's family rejects) would leave a document that
  // no later read or update gets past.
  std::vector<std::pair<Text, Text>> checked;
  checked.reserve(pairs.size());
  for (const auto& [key, value] : pairs) checked.emplace_back(Text::copy_unchecked(key), Text::copy_unchecked(value));
  // Only the verdict counts. The validated map is dropped, and the pairs themselves are written.
  KS_TRY(metadata::validate_metadata_map(checked));
  return write_properties_document(document, pairs);
}

}  // namespace kestrum::iceberg
