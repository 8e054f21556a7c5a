/*
 * Replays a list of recorded column changes on a copy of a table's schema tree and hands back the
 * new struct root. The edits share one recursive walk, which copies child lists on the way down,
 * lets a small lambda change the last one and rebuilds the structs on the way up. Changes apply in
 * order, so a later one sees the names and columns that earlier ones left behind. An added column
 * loses the identifiers it came with and is numbered at once from a counter that starts above the
 * table's last column id.
 */
#include "kestrum/iceberg/evolve.h"

#include <fmt/format.h>

#include <limits>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/uri/scheme.h"

namespace kestrum::iceberg {

namespace {

using datatype::DataTypeKindTag;

// A type's grammar text within 64 bytes, cut at a character boundary with
// "…" appended when it does not fit.
std::string type_within(const DataType& dtype) {
  std::string text;
  datatype::datatype_to_text(text, dtype);
  constexpr std::size_t kLimit = 64;
  if (text.size() <= kLimit) return text;
  // text[cut] is the first byte to be dropped. While it has the bit pattern 10xxxxxx it continues
  // a character begun earlier, so the cut moves left to that character's lead byte. With a
  // two-byte character at bytes 63 and 64, the cut goes from 64 to 63 and the whole character is
  // left out.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026";
  return text;
}

// Any type but a struct yields an empty list, so a name looked up below it is reported as missing.
// The fields are copied, which lets the walk edit them without touching the source.
std::vector<Field> children_of(const Field& field) {
  if (field.tag() != DataTypeKindTag::Struct) return {};
  std::span<const Field> children = field.dtype().struct_fields();
  return std::vector<Field>(children.begin(), children.end());
}

Error missing_column(std::string_view name, std::string_view path, std::span<const Field> level) {
  std::vector<std::string_view> names;
  names.reserve(level.size());
  for (const Field& child : level) names.push_back(child.name().view());
  return column_not_found_error(name, names, path);
}

// The pointer refers into the vector and goes stale once an element is added or erased. Matching
// is exact, and the first of several equal names wins.
Field* first_named(std::vector<Field>& children, std::string_view name) {
  for (Field& child : children) {
    if (child.name().view() == name) return &child;
  }
  return nullptr;
}

// Walks the struct chain from `field`, applies `step` to the child list of
// the last struct on it and rebuilds every struct on the way back up. Every
// change is made in copies; `field` itself changes only at the very end.
template <class Step>
Status walk(Field& field, std::span<const std::string_view> parents, std::string_view path, const Step& step) {
  // For parents {a, b} the root's list is copied, then a's, then b's, and step edits b's list. The
  // rebuilt struct types are then set on b, a and the root in that order. An early return at one
  // level skips the assignments above it.
  std::vector<Field> children = children_of(field);
  if (!parents.empty()) {
    std::string_view name = parents.front();
    Field* child = first_named(children, name);
    if (child == nullptr) return missing_column(name, path, children);
    if (child->tag() != DataTypeKindTag::Struct) {
      return iceberg_codec_error(fmt::format("expected a struct column {} at {}, got {}", quoted_within(name),
                                             quoted_within(path), type_within(child->dtype())));
    }
    // child points into the local copy, so the recursive call changes this level's list, which the
    // rebuild below then takes over.
    KS_TRY(walk(*child, parents.subspan(1), path, step));
  } else {
    KS_TRY(step(children));
  }
  KS_ASSIGN_OR_RETURN(DataType rebuilt, datatype::struct_type_from_fields(std::move(children)));
  return field::set_field_dtype(field, std::move(rebuilt));
}

// The column `name` of a level, or the missing-column refusal.
Result<Field*> column_in(std::vector<Field>& children, std::string_view name, std::string_view path) {
  Field* column = first_named(children, name);
  if (column == nullptr) return missing_column(name, path, children);
  return column;
}

const uri::UriScheme& iceberg_scheme() {
  static const uri::UriScheme scheme(uri::KnownScheme::Iceberg);
  return scheme;
}

// Splits a dotted path at every "." (empty pieces kept).
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t dot = path.find('.');
    pieces.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return pieces;
}

}  // namespace

Status add_column_at(Field& root, std::span<const std::string_view> parents, std::string_view path, Field column) {
  return walk(root, parents, path, [&](std::vector<Field>& children) -> Status {
    // This check must come before the move, since it reads the name from column. Moving out of the
    // captured column works because walk calls step at most once.
    if (first_named(children, column.name().view()) != nullptr) {
      return iceberg_codec_error(fmt::format("expected a column name not already under {}, got {}",
                                             quoted_within(path), quoted_within(column.name().view())));
    }
    children.push_back(std::move(column));
    return ok();
  });
}

Status drop_column_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                      std::string_view name) {
  return walk(root, parents, path, [&](std::vector<Field>& children) -> Status {
    KS_ASSIGN_OR_RETURN(Field * column, column_in(children, name, path));
    // The pointer's distance from the start of the vector is the column's index, which erase needs
    // as an iterator.
    children.erase(children.begin() + (column - children.data()));
    return ok();
  });
}

Status rename_column_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                        std::string_view name, std::string_view new_name) {
  return walk(root, parents, path, [&](std::vector<Field>& children) -> Status {
    // Renaming a column to its own name passes, as the sibling found would be the column itself.
    // This check runs before the look-up, so a taken new name is reported even when the old name
    // is missing.
    if (new_name != name && first_named(children, new_name) != nullptr) {
      return iceberg_codec_error(fmt::format("expected an unused name for {}, got {} which a sibling already carries",
                                             quoted_within(path), quoted_within(new_name)));
    }
    KS_ASSIGN_OR_RETURN(Field * column, column_in(children, name, path));
    column->set_name(new_name);
    return ok();
  });
}

Status update_doc_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                     std::string_view name, std::string_view doc) {
  return walk(root, parents, path, [&](std::vector<Field>& children) -> Status {
    KS_ASSIGN_OR_RETURN(Field * column, column_in(children, name, path));
    KS_TRY(field::set_protocol_property(*column, iceberg_scheme(), "doc", doc));
    return ok();
  });
}

Status make_nullable_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                        std::string_view name) {
  return walk(root, parents, path, [&](std::vector<Field>& children) -> Status {
    KS_ASSIGN_OR_RETURN(Field * column, column_in(children, name, path));
    field::set_field_nullable(*column, true);
    return ok();
  });
}

Status update_type_at(Field& root, std::span<const std::string_view> parents, std::string_view path,
                      std::string_view name, DataType dtype) {
  return walk(root, parents, path, [&](std::vector<Field>& children) -> Status {
    KS_ASSIGN_OR_RETURN(Field * column, column_in(children, name, path));
    // The promotion is judged against the column's type at this point of the replay, so an earlier
    // type change in the same request counts.
    Status allowed = can_promote(column->dtype(), dtype);
    if (!allowed) {
      // can_promote sees only the two types, so the column path is added to its reason here, with
      // format and position carried over. Errors of another kind pass through unchanged.
      if (const auto* codec = error_as<errors::Codec>(allowed.error())) {
        return Error::codec(codec->format, codec->position,
                            Text::copy_unchecked(fmt::format("{} at {}", codec->reason.view(), quoted_within(path))));
      }
      return allowed;
    }
    return field::set_field_dtype(*column, std::move(dtype));
  });
}

Result<int32_t> assign_column_ids(Field& root, int32_t next) {
  std::vector<Field> children = datatype::clone_children(root.dtype());
  // Ends the recursion at types without children: no identifier is used and the counter goes back
  // as it came.
  if (children.empty()) return next;
  const bool map = root.tag() == DataTypeKindTag::Map;
  for (Field& child : children) {
    // Identifiers already present are kept and do not move the counter. With next = 5 and children
    // a (id 1), b (a struct holding c) and d, the last three without ids, b gets 5, c gets 6, d
    // gets 7 and the answer is 8.
    if (!map) {
      KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(child));
      if (!id) {
        // The largest int32 value is never handed out, because the increment after it would
        // overflow.
        if (next == std::numeric_limits<int32_t>::max()) {
          return iceberg_codec_error(
              fmt::format("expected a free column id for {}, got none below {}", quoted_within(child.name().view()), next));
        }
        KS_TRY(field::set_field_parquet_field_id(child, next));
        ++next;
      }
    }
    KS_ASSIGN_OR_RETURN(next, assign_column_ids(child, next));
  }
  // The children were numbered in a clone, so root takes the new identifiers only after the whole
  // subtree has succeeded.
  KS_ASSIGN_OR_RETURN(DataType rebuilt, datatype::with_children(root.dtype(), std::move(children)));
  KS_TRY(field::set_field_dtype(root, std::move(rebuilt)));
  return next;
}

Result<SchemaEvolution> start_schema_evolution(const TableMetadata& metadata) {
  KS_ASSIGN_OR_RETURN(const Field* current, schema_by_id(metadata));
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Adding 1 to the largest int32 value would overflow, so such a table is refused before any
  // change is recorded.
  if (metadata.last_column_id == kMax) {
    return iceberg_codec_error(fmt::format("expected a last-column-id below {}, got {}", kMax, kMax));
  }
  return SchemaEvolution{*current, {}, metadata.last_column_id + 1};
}

namespace {

// The path of a change other than add: its parent chain and its name.
Result<std::pair<std::vector<std::string_view>, std::string_view>> column_path(std::string_view path) {
  if (path.empty()) return iceberg_codec_error("expected a dotted column path, got \"\"");
  // "a.b.c" gives the parents {a, b} and the name c; a path without a dot gives no parents, which
  // means the root. The pieces are views into path, so its text must outlive them.
  std::vector<std::string_view> pieces = split_path(path);
  std::string_view name = pieces.back();
  pieces.pop_back();
  return std::pair{std::move(pieces), name};
}

}  // namespace

Result<Field> apply_schema_evolution(SchemaEvolution request) {
  Field root = std::move(request.base);
  int32_t next = request.next_column_id;
  for (SchemaChange& change : request.changes) {
    if (auto* add = std::get_if<AddColumnChange>(&change)) {
      // assign_column_ids leaves existing identifiers alone, so any that came with the new column
      // would stay and could clash with those of the table.
      KS_TRY(field::strip_parquet_field_ids(add->column));
      std::vector<std::string_view> parents;
      // Splitting "" would give one empty piece, and the walk would then look for a column with an
      // empty name instead of stopping at the root.
      if (!add->parent.empty()) parents = split_path(add->parent);
      KS_TRY(add_column_at(root, parents, add->parent, std::move(add->column)));
      // Numbering right after each add gives added columns ascending identifiers in the order of
      // the changes. A column dropped later in the request does not give its number back.
      KS_ASSIGN_OR_RETURN(next, assign_column_ids(root, next));
      continue;
    }
    // Adds have already left through continue, so the empty branch exists only because visit must
    // compile for AddColumnChange, which has no path member. The view borrows from the change,
    // which lives until the loop is done.
    std::string_view path = std::visit([](const auto& c) -> std::string_view {
      if constexpr (requires { c.path; }) {
        return c.path;
      } else {
        return {};
      }
    }, change);
    KS_ASSIGN_OR_RETURN(auto located, column_path(path));
    const auto& [parents, name] = located;
    if (std::holds_alternative<DropColumnChange>(change)) {
      KS_TRY(drop_column_at(root, parents, path, name));
    } else if (auto* rename = std::get_if<RenameColumnChange>(&change)) {
      KS_TRY(rename_column_at(root, parents, path, name, rename->name));
    } else if (auto* doc = std::get_if<UpdateDocChange>(&change)) {
      KS_TRY(update_doc_at(root, parents, path, name, doc->doc));
    } else if (std::holds_alternative<MakeNullableChange>(change)) {
      KS_TRY(make_nullable_at(root, parents, path, name));
    } else if (auto* retype = std::get_if<UpdateTypeChange>(&change)) {
      KS_TRY(update_type_at(root, parents, path, name, std::move(retype->dtype)));
    }
  }
  // The root is checked once, after all changes, so this also covers a request with no changes
  // whose base is not a struct.
  if (root.tag() != DataTypeKindTag::Struct) {
    return iceberg_codec_error(
        fmt::format("expected a struct root, got field {} of {}", quoted(root.name().view()), type_within(root.dtype())));
  }
  if (root.nullable()) {
    return iceberg_codec_error(fmt::format("expected a non-null struct root, got nullable field {}", quoted(root.name().view())));
  }
  return root;
}

}  // namespace kestrum::iceberg
