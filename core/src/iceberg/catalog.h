#pragma once
// The warehouse catalog: a folder, reached through a storage handle, in
// which Iceberg tables are grouped into namespaces. A dotted name such as
// "nyc.taxis" addresses the folder nyc/taxis below the warehouse; what a
// folder is follows from what it holds (a table when its "metadata" folder
// holds a metadata version, a namespace when it exists and holds none).
//
// Layout below the warehouse: "metadata/catalog.json" (the catalog's
// properties), one folder per name segment, a namespace's
// "metadata/namespace.json" (its properties), a table's "metadata" folder.
// No segment may therefore be "metadata"; nor may it be empty or hold "/" or
// "=", so that no name reaches outside the warehouse or into a partition
// folder. Segments reach storage as literal folder names: escapes in them
// are never decoded.
//
// Nothing is cached: every operation resolves its name and looks at storage
// when it runs. Properties documents are replaced whole, without a version
// check, so two writers of one document race and the last one wins; a
// reader never meets a partly written document on local disk.
//
// Thread-safety: plain functions over the caller's handles; a names
// iterator is pulled by one caller at a time.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/metadata/metadata.h"

namespace kestrum::iceberg {

inline constexpr std::string_view kCatalogPropertiesPath = "metadata/catalog.json";
inline constexpr std::string_view kNamespacePropertiesPath = "metadata/namespace.json";
inline constexpr std::string_view kReservedPropertyPrefix = "ICEBERG:";

// ---- Names ----------------------------------------------------------------------

// The segments of a dotted name, or the refusal of its first bad segment:
// empty, holding "/", holding "=", or exactly "metadata".
Result<std::vector<std::string_view>> check_catalog_name(std::string_view name);
// The name below a level: the name itself at the root, "{level}.{name}"
// below a namespace.
std::string qualify_catalog_name(const std::optional<std::string>& level, std::string_view name);
// The folder handle a checked name addresses below the warehouse; nothing is
// read. Only local and foreign-filesystem handles hold such folders.
Result<IOBaseVariant> resolve_catalog_name(const IOBaseVariant& warehouse, std::string_view name);
// The folder of the same backend at a child handle's location.
Result<IOBaseVariant> catalog_folder_of(IOBaseVariant child);

// ---- What a folder holds -----------------------------------------------------------

enum class CatalogEntryKind : uint8_t { Table, Namespace, Absent, File };

struct CatalogEntry {
  CatalogEntryKind kind = CatalogEntryKind::Absent;
  std::optional<Table> table;          // Table
  std::optional<IOBaseVariant> folder;  // Namespace and Absent
};

// "table", "namespace", "nothing" or "file".
std::string_view catalog_entry_word(CatalogEntryKind kind) noexcept;

Result<CatalogEntry> classify_catalog_entry(IOBaseVariant folder);

// ---- Listings -----------------------------------------------------------------

enum class CatalogListing : uint8_t { Namespaces, Tables };

// The name under which a listed child counts at its level, or nothing: only
// containers count, named by the last segment of their location path, never
// "metadata"; in tables mode a child where a table opens, in namespaces mode
// one without a metadata version. A failure to open the child is answered.
Result<std::optional<std::string>> catalog_child_name(IOBaseVariant child, CatalogListing mode);

// A lazy pull source of level names; a failure is an item, and after the
// end or a failure it keeps answering the end.
class CatalogNames {
 public:
  virtual ~CatalogNames() = default;
  virtual std::optional<Result<std::string>> next() = 0;
};
using CatalogNamesPtr = std::unique_ptr<CatalogNames>;

// The names one level down in a container, in the order its listing gives
// them (private entries skipped). The listing owns what it walks.
CatalogNamesPtr catalog_entry_names(const IOBaseVariant& container, CatalogListing mode);
// A source that yields nothing.
CatalogNamesPtr empty_catalog_names();

// The names iterator of a view: the warehouse root's listing, or, below a
// namespace, the listing of the namespace's folder. A namespace with nothing
// at its name lists nothing; a name that is refused or addresses a table or
// a file fails here.
Result<CatalogNamesPtr> catalog_view_names(const IOBaseVariant& warehouse, const std::optional<std::string>& level,
                                           CatalogListing mode);

// ---- Namespaces -----------------------------------------------------------------

// The folder of the namespace at a qualified name; a table, a file or
// nothing there is refused.
Result<IOBaseVariant> open_namespace_by_name(const IOBaseVariant& warehouse, std::string_view name);
// Creates the namespace by writing its empty properties document (which
// brings its folders into being). Something already there is a Conflict,
// except that `open_existing` accepts an existing namespace (and refuses a
// table or a file as opening does).
Status create_namespace_by_name(const IOBaseVariant& warehouse, std::string_view name, bool open_existing);

// ---- Tables --------------------------------------------------------------------

// The table at a qualified name; a namespace, a file or nothing there is
// refused.
Result<Table> open_table_by_name(const IOBaseVariant& warehouse, std::string_view name);
// Version 1 of a new format version 2 table in a resolved folder: unnumbered
// columns numbered above the largest id, identity partitions on the
// top-level columns marked "FIELD:partition" = "true", in column order.
Result<Table> create_table_in_folder(IOBaseVariant folder, Field root);
// Creates the table at a qualified name; something already there is a
// Conflict, except that `open_existing` answers an existing table (and
// refuses a namespace or a file as opening does).
Result<Table> create_table_by_name(const IOBaseVariant& warehouse, std::string_view name, Field root,
                                   bool open_existing);
// Appends or overwrites (every row) the batches at a qualified name, the
// table created first from the batches' own schema when nothing is there.
// Given options become the table's explicit options override. A table
// created here stays when the write fails.
Result<Table> write_table_by_name(const IOBaseVariant& warehouse, std::string_view name,
                                  arrow::RecordBatchReader& reader, WriteKind kind,
                                  std::optional<IcebergOptions> options);

// ---- Properties documents --------------------------------------------------------

// The properties a document holds: no bytes (a missing document) is none;
// otherwise a JSON object whose "properties" member maps texts to texts.
Result<metadata::Metadata> read_properties_document(const IOBaseVariant& document);
Result<metadata::Metadata> read_properties_at(const IOBaseVariant& folder, std::string_view relative);
// Replaces the document with the pairs, in their order, as compact JSON.
Status write_properties_document(IOBaseVariant& document, std::span<const std::pair<std::string, std::string>> pairs);
Status write_properties_at(const IOBaseVariant& folder, std::string_view relative,
                           std::span<const std::pair<std::string, std::string>> pairs);
// Reads the document, sets the updates in order, then removes the keys, and
// writes the whole document back: stored keys in order, new keys after them
// as added. A key under the reserved prefix is refused and nothing written.
Status update_properties_document(IOBaseVariant& document,
                                  std::span<const std::pair<std::string, std::string>> updates,
                                  std::span<const std::string> removes);

}  // namespace kestrum::iceberg
