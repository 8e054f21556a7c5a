#pragma once
// Column-level schema evolution: the six edits of one struct column reached
// by a chain of struct names (add, drop, rename, document, make optional,
// promote), and the evolution request that replays recorded changes against
// a table's current schema, numbering added columns above its
// last-column-id.
//
// Thread-safety: pure functions over values the caller owns.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/metadata.h"

namespace kestrum::iceberg {

// Each edit walks from `root` down the struct columns `parents` names and
// changes the child list of the last one; `path` is the text quoted in
// messages. On a refusal `root` is unchanged.
Status add_column_at(Field& root, std::span<const std::string_view> parents, std::string_view path, Field column);
Status drop_column_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                      std::string_view name);
Status rename_column_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                        std::string_view name, std::string_view new_name);
Status update_doc_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                     std::string_view name, std::string_view doc);
Status make_nullable_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                        std::string_view name);
Status update_type_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                      std::string_view name, DataType dtype);

// Gives every field below the root that has no identifier one, depth first
// in child order, counting from `next`; a map's entries field is passed
// over (its key and value carry the identifiers). Answers the next free
// identifier; on a refusal the root is unchanged.
Result<int32_t> assign_column_ids(Field& root, int32_t next);

// One recorded change of a schema update.
struct AddColumnChange {
  std::string parent;  // "" is the root
  Field column;
};
struct DropColumnChange {
  std::string path;
};
struct RenameColumnChange {
  std::string path;
  std::string name;
};
struct UpdateDocChange {
  std::string path;
  std::string doc;
};
struct MakeNullableChange {
  std::string path;
};
struct UpdateTypeChange {
  std::string path;
  DataType dtype;
};
using SchemaChange = std::variant<AddColumnChange, DropColumnChange, RenameColumnChange, UpdateDocChange,
                                  MakeNullableChange, UpdateTypeChange>;

struct SchemaEvolution {
  Field base;
  std::vector<SchemaChange> changes;
  int32_t next_column_id = 1;
};

// A request over the current schema with no changes yet.
Result<SchemaEvolution> start_schema_evolution(const TableMetadata& metadata);
// Replays the changes in order; answers the evolved root.
Result<Field> apply_schema_evolution(SchemaEvolution request);

}  // namespace kestrum::iceberg
