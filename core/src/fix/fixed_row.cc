/*
 * Builds the fixed row of FIX columns and joins it to the columns of another root. row_tags sets
 * the order, fixed_root asks the registry for the schema of those tags and appends the residual
 * column, whose entry type entry_struct builds three levels deep. carry_fix_root works on finished
 * roots, with the carried columns first and the FIX column winning where names meet. Failures pass
 * to the caller, except in row_tags, which skips what it cannot read.
 */
#include "kestrum/fix/fixed_row.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/own_definitions.h"
#include "kestrum/fix/properties.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

// The fixed sequences, in row order; a tag met again keeps its first place.
constexpr std::array kSequences = {
    // The own clocks, then the standard clocks.
    std::initializer_list<int32_t>{65003, 65062, 65063, 65023, 65021, 65025, 65053, 52, 122, 60, 64, 75, 126, 62, 432},
    // The own identities.
    std::initializer_list<int32_t>{65039, 65040, 65048, 65017, 65018, 65022, 65042, 65051},
    // Message kind, session and capture.
    std::initializer_list<int32_t>{8, 35, 65054, 34, 49, 56, 43, 385, 65009, 65066, 65008, 65032, 65065, 65067},
    // The instrument.
    std::initializer_list<int32_t>{55, 48, 22, 65055, 65059, 65061, 65060, 167, 762, 207, 100, 30, 461, 541, 460, 326,
                                   340, 965},
    // Order, trade and quote identifiers.
    std::initializer_list<int32_t>{1, 11, 41, 526, 37, 198, 17, 1003, 131, 117, 262, 693},
    // Side, prices, quantities and currencies.
    std::initializer_list<int32_t>{54, 44,  140, 31,  6,   38,  53,  32,  14,  151, 996, 15,  120,
                                   854, 40, 59,  132, 134, 133, 135, 194, 195, 188, 189, 190, 191},
    // State, statuses, reasons and text.
    std::initializer_list<int32_t>{65052, 39, 150, 297, 301, 368, 103, 102, 58},
    // The counters of the four groups kept whole.
    std::initializer_list<int32_t>{453, 454, 768, 1907},
    // The standard header.
    std::initializer_list<int32_t>{8, 9, 35, 49, 56, 115, 128, 90, 91, 34, 50, 142, 57, 143, 116, 144, 129, 145, 43, 97,
                                   52, 122, 212, 213},
    // The fields a consumer reads.
    std::initializer_list<int32_t>{1,   11,  41,  526, 37,  198, 17,  1003, 131, 117, 693, 55,  48,  22,
                                   167, 762, 207, 461, 541, 460, 326, 340,  965, 54,  40,  59,  854, 15,
                                   120, 132, 133, 134, 135, 188, 189, 190,  191, 31,  32,  6,   14,  151,
                                   194, 195, 60,  64,  75,  126, 39,  150,  297, 301, 368, 103, 102, 58},
    // The trailer.
    std::initializer_list<int32_t>{93, 89, 10},
};

// Own definitions the row leaves to the capture (sourceurl), places itself
// last (nofixentries, metadata), or never projects (the bridge identifiers).
bool kept_out_of_own_step(int32_t tag) {
  return tag == 65026 || tag == 65027 || tag == 65049 || (tag >= 65068 && tag <= 65077);
}

// The first place wins, so the order of kSequences matters. Tag 8 opens the session sequence and
// the header sequence as well; the second meeting adds nothing, and 9 is the first tag the header
// contributes.
void append_once(std::vector<int32_t>& tags, int32_t tag) {
  if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(tag);
}

Result<Field> with_display(std::string_view name, std::string_view display, DataType dtype, bool nullable) {
  Field field = field::new_field(name, std::move(dtype), nullable);
  KS_TRY(field::set_metadata_entry(field, "display", display));
  return field;
}

// The fixentry struct of one nesting level (1 to 3).
Result<Field> entry_struct(int level) {
  KS_ASSIGN_OR_RETURN(DataType int32, datatype::parse_datatype("int32"));
  KS_ASSIGN_OR_RETURN(DataType utf8, datatype::parse_datatype("utf8"));
  std::vector<Field> members;
  KS_ASSIGN_OR_RETURN(Field tag, with_display("tag", "Tag", int32, false));
  KS_ASSIGN_OR_RETURN(Field name, with_display("name", "Name", utf8, false));
  KS_ASSIGN_OR_RETURN(DataType bytes, datatype::parse_datatype("binary"));
  KS_ASSIGN_OR_RETURN(Field value, with_display("value", "Value", bytes, true));
  members.push_back(std::move(tag));
  members.push_back(std::move(name));
  members.push_back(std::move(value));
  // A type has to state its members to a finite depth, so the recursion ends here: level 1 holds a
  // list of level 2 entries, level 2 a list of level 3 entries, and level 3 holds a nullable text
  // in that place.
  if (level >= 3) {
    members.push_back(field::new_field("fixentries", utf8, true));
  } else {
    KS_ASSIGN_OR_RETURN(Field next, entry_struct(level + 1));
    members.push_back(field::new_field(
        "fixentries", datatype::serie_datatype(datatype::DataTypeKindTag::Serie, std::move(next)), false));
  }
  return field::new_field("fixentry", datatype::struct_datatype(std::move(members)), false);
}

}  // namespace

std::vector<int32_t> row_tags() {
  std::vector<int32_t> tags;
  tags.reserve(136);
  for (const auto& sequence : kSequences)
    for (int32_t tag : sequence) append_once(tags, tag);
  // The function has no way to report an error, so when the own definitions cannot be had this
  // step is left out and the list is shorter. Tags that kSequences already placed stay there; the
  // rest follow in the order of the definitions.
  if (Result<std::span<const Field>> own = own_definitions()) {
    for (const Field& field : *own) {
      Result<std::optional<int32_t>> tag = fix_tag(field);
      if (!tag || !*tag || kept_out_of_own_step(**tag)) continue;
      append_once(tags, **tag);
    }
  }
  // These two end the list only because kSequences does not hold them and the own step keeps them
  // out; append_once would leave them at any earlier place.
  append_once(tags, 65049);
  append_once(tags, 65027);
  return tags;
}

Result<Field> residual_column() {
  KS_ASSIGN_OR_RETURN(Field entry, entry_struct(1));
  KS_ASSIGN_OR_RETURN(Field column, with_display("fixentries", "FixEntries",
                                                 datatype::serie_datatype(datatype::DataTypeKindTag::Serie,
                                                                          std::move(entry)),
                                                 true));
  KS_TRY(field::set_metadata_entry(
      column, "description", "Content not represented by another column, in arrival order, beside what the dictionary made of it."));
  // 65027 is also the last tag of row_tags, and fixed_root appends this column behind the columns
  // of those tags.
  KS_TRY(set_fix_counter(column, 65027));
  return column;
}

Result<Field> fixed_root(const FixRegistry& registry, std::string_view name) {
  const std::vector<int32_t> tags = row_tags();
  KS_ASSIGN_OR_RETURN(Field columns, registry.schema_for_tags(tags, name));
  std::vector<Field> members(columns.dtype().struct_fields().begin(), columns.dtype().struct_fields().end());
  // Only the members of the registry's schema are taken over. The root is made new and not
  // nullable, so whatever else the schema field stated is not carried along.
  KS_ASSIGN_OR_RETURN(Field residual, residual_column());
  members.push_back(std::move(residual));
  return field::new_field(name, datatype::struct_datatype(std::move(members)), false);
}

Result<Field> carry_fix_root(const Field& carried, const Field& read) {
  // The span points into the root's own storage, so the root is taken by reference; a copy could
  // end with the call and leave the span dangling. A root that is not a struct counts as having no
  // columns.
  auto columns_of = [](const Field& root) {
    return root.dtype().tag() == datatype::DataTypeKindTag::Struct ? root.dtype().struct_fields()
                                                                   : std::span<const Field>();
  };
  std::span<const Field> fix_columns = columns_of(read);
  std::vector<Field> members;
  members.reserve(columns_of(carried).size() + fix_columns.size());
  for (const Field& column : columns_of(carried)) {
    // Carried columns a and b with read columns b and c give a, b, c, where b is the one read
    // states and stands among the FIX columns, not at its carried place.
    bool taken = std::ranges::any_of(fix_columns, [&](const Field& f) {
      return string::compare_names_loosely(f.name().view(), column.name().view());
    });
    if (taken) continue;
    Field kept = column;
    // A carried column becomes nullable whatever it stated before, while the FIX columns keep
    // their own nullability.
    kept.set_nullable(true);
    members.push_back(std::move(kept));
  }
  members.insert(members.end(), fix_columns.begin(), fix_columns.end());
  KS_ASSIGN_OR_RETURN(DataType type, datatype::struct_type_from_fields(std::move(members)));
  return field::new_field(read.name().view(), std::move(type), false);
}

}  // namespace kestrum::fix
