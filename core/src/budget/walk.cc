/*
 * Charges a SizeBudget for the columns a data type would need, from the type alone. level_layout
 * describes a type's own buffers, charge_level charges them for a number of rows, and three walks
 * add the children: charge_expanded gives each row its own value, charge_nulls fills with nulls
 * and charge_defaults with default values, switching to nulls at a nullable field. The walks call
 * one another, and a dense union asks union_physical_branch, which may run charge_expanded on a
 * budget of its own. The first failure is returned, and charges already made are not taken back
 * here.
 */
#include "kestrum/error/try.h"
#include "kestrum/budget/walk.h"

#include <fmt/format.h>

#include "kestrum/budget/defaults.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {

namespace {

using datatype::DataTypeKindTag;
using datatype::UnionMember;
using datatype::UnionMode;
using Tag = DataTypeKindTag;

LevelLayout shape(LevelShape s, uint64_t width = 0) {
  LevelLayout l;
  l.shape = s;
  l.width = width;
  return l;
}

LevelLayout bytes_shape(ByteLayout layout, uint64_t width) {
  LevelLayout l = shape(LevelShape::Bytes, width);
  l.bytes = layout;
  return l;
}

bool dense(const DataType& dtype) { return dtype.union_mode() == UnionMode::Dense; }

// The size of a fixed_size_serie's child level, with the size checks.
ArrowResult<uint64_t> serie_child_rows(const DataType& dtype, uint64_t rows) {
  return fixed_size_child_rows(rows, static_cast<int32_t>(dtype.width_word()));
}

ArrowResult<RunEndWidth> run_end_width(const DataType& run_ends) {
  switch (run_ends.tag()) {
    case Tag::Int16:
      return RunEndWidth::Int16;
    case Tag::Int32:
      return RunEndWidth::Int32;
    case Tag::Int64:
      return RunEndWidth::Int64;
    default:
      return invalid_run_end_type(Word::from_static(run_ends.name()));
  }
}

// A non-nullable child continues with default rows, a nullable one is null.
ArrowStatus charge_placeholder_rows(SizeBudget& budget, const Field& field, uint64_t rows,
                                    bool with_dictionary_values) {
  // Null rows take no dictionary flag, since charge_nulls charges a dictionary's keys and no
  // values.
  if (field.nullable()) return charge_nulls(budget, field.dtype(), rows, true);
  return charge_defaults(budget, field.dtype(), rows, with_dictionary_values);
}

// The members of a union filled with default rows: the physical branch gets
// default rows (null rows when nullable), the other members of a sparse union
// null rows, those of a dense union nothing.
ArrowStatus charge_union_default_members(SizeBudget& budget, const DataType& dtype, uint64_t rows,
                                         bool with_dictionary_values) {
  auto members = dtype.union_members();
  // A sparse union without members has nothing to fill. A dense one goes on, and
  // union_physical_branch refuses it.
  if (members.empty() && !dense(dtype)) return {};
  auto branch = union_physical_branch(dtype);
  if (!branch) return std::move(branch).error();
  for (const UnionMember& member : members) {
    if (member.type_id == (*branch)->type_id) {
      // In a sparse union each child is as long as the union: for 10 rows and members a and b with
      // a as the branch, a non-nullable a gets 10 default rows and b 10 nulls. In a dense union b
      // is not charged.
      KS_TRY(charge_placeholder_rows(budget, member.field, rows, with_dictionary_values));
    } else if (!dense(dtype)) {
      KS_TRY(charge_nulls(budget, member.field.dtype(), rows, true));
    }
  }
  return {};
}

// The stored dictionary value of a default column, unless the value type's
// default is null.
ArrowStatus charge_dictionary_default_value(SizeBudget& budget, const DataType& dtype) {
  // One value is enough for any number of rows, because all default keys can refer to it.
  const DataType& value = dtype.dictionary_type()->value;
  auto is_null = default_is_null(value);
  if (!is_null) return ArrowRecordError::core(std::move(is_null).error());
  if (*is_null) return {};
  return charge_defaults(budget, value, 1, true);
}

}  // namespace

// Describes the buffers of one level and leaves the children to the walks. The outer switch has no
// default, so a kind without a case ends in the panic below instead of getting a made-up layout.
ArrowResult<LevelLayout> level_layout(const DataType& dtype) {
  switch (dtype.tag()) {
    case Tag::Null:
    case Tag::FixedSizeSerie:
    case Tag::Struct:
    case Tag::RunEndEncoded:
      // These kinds hold no values buffer of their own; apart from the null type, their data sits
      // in child arrays.
      return shape(LevelShape::None);
    case Tag::Boolean:
      return shape(LevelShape::Bits);
    case Tag::Int8:
    case Tag::UInt8:
      return shape(LevelShape::Fixed, 1);
    case Tag::Int16:
    case Tag::UInt16:
    case Tag::Float16:
      return shape(LevelShape::Fixed, 2);
    case Tag::Int32:
    case Tag::UInt32:
    case Tag::Float32:
    case Tag::Date32:
    case Tag::Time32:
    case Tag::Decimal32:
      return shape(LevelShape::Fixed, 4);
    case Tag::Int64:
    case Tag::UInt64:
    case Tag::Float64:
    case Tag::DateTime64:
    case Tag::Date64:
    case Tag::Time64:
    // Arrow stores a duration in 64 bits, so Duration32 takes 8 bytes although Time32 takes 4.
    case Tag::Duration32:
    case Tag::Duration64:
    case Tag::Decimal64:
    case Tag::SerieView:
      return shape(LevelShape::Fixed, 8);
    case Tag::Uuid:
    case Tag::Decimal128:
    case Tag::LargeSerieView:
      return shape(LevelShape::Fixed, 16);
    case Tag::Decimal256:
      return shape(LevelShape::Fixed, 32);
    case Tag::Interval:
      // The unit decides the width: months are one 32-bit number, days and milliseconds two, and
      // months, days and nanoseconds two 32-bit numbers and one of 64, 16 bytes in all.
      switch (dtype.unit()) {
        case TimeUnit::YearMonth:
          return shape(LevelShape::Fixed, 4);
        case TimeUnit::DayTime:
          return shape(LevelShape::Fixed, 8);
        case TimeUnit::MonthDayNano:
          return shape(LevelShape::Fixed, 16);
        default:
          return invalid_interval_layout();
      }
    case Tag::Utf8String:
    case Tag::SizedUtf8String:
    case Tag::AsciiString:
    case Tag::SizedAsciiString:
    case Tag::Cp1252String:
    case Tag::SizedCp1252String:
    case Tag::Version:
    case Tag::Url:
    case Tag::Urn:
    case Tag::Timezone:
    case Tag::MimeType:
    case Tag::MediaType:
    case Tag::Geometry:
    case Tag::Geography:
    case Tag::Serie:
    case Tag::Map:
    case Tag::SortedMap:
      return shape(LevelShape::Offsets32);
    case Tag::LargeUtf8String:
    case Tag::LargeAsciiString:
    case Tag::LargeCp1252String:
    case Tag::LargeSerie:
      return shape(LevelShape::Offsets64);
    case Tag::Utf8StringView:
    case Tag::LargeUtf8StringView:
    case Tag::AsciiStringView:
    case Tag::LargeAsciiStringView:
    case Tag::Cp1252StringView:
    case Tag::LargeCp1252StringView:
      return shape(LevelShape::Views);
    case Tag::FixedUtf8String:
    case Tag::FixedAsciiString:
    case Tag::FixedCp1252String:
      // Among the strings only the fixed ones pass their width on; a sized string is laid out like
      // a plain one.
      return shape(LevelShape::Fixed, dtype.width_word());
    case Tag::Binary:
      return bytes_shape(ByteLayout::Binary, 0);
    case Tag::LargeBinary:
      return bytes_shape(ByteLayout::LargeBinary, 0);
    case Tag::BinaryView:
      return bytes_shape(ByteLayout::BinaryView, 0);
    case Tag::LargeBinaryView:
      return bytes_shape(ByteLayout::LargeBinaryView, 0);
    case Tag::FixedBinary:
      return bytes_shape(ByteLayout::FixedBinary, dtype.width_word());
    case Tag::SizedBinary:
      return bytes_shape(ByteLayout::SizedBinary, dtype.width_word());
    case Tag::Country:
    case Tag::Ccy:
    case Tag::MicCode:
    case Tag::CfiCode:
    case Tag::IsinCode:
    case Tag::Side:
    case Tag::State:
    case Tag::TimeInForce:
    case Tag::CusipCode:
    case Tag::SedolCode:
    case Tag::BloombergCode:
    case Tag::FIGICode:
    case Tag::Unit:
      // Each kind listed here has to report a code width, since the optional is read directly.
      return shape(LevelShape::CodeOffsets, *dtype.code_width());
    case Tag::Variant:
      return shape(LevelShape::TwoOffsets32);
    case Tag::Union: {
      LevelLayout l = shape(LevelShape::Union);
      l.dense = dense(dtype);
      return l;
    }
    case Tag::Dictionary: {
      // A dictionary's own level is its keys, one integer per row; the values are a separate level
      // that the walks charge.
      const DataType& key = dtype.dictionary_type()->key;
      switch (key.tag()) {
        case Tag::Int8:
        case Tag::UInt8:
          return shape(LevelShape::DictionaryKeys, 1);
        case Tag::Int16:
        case Tag::UInt16:
          return shape(LevelShape::DictionaryKeys, 2);
        case Tag::Int32:
        case Tag::UInt32:
          return shape(LevelShape::DictionaryKeys, 4);
        case Tag::Int64:
        case Tag::UInt64:
          return shape(LevelShape::DictionaryKeys, 8);
        default:
          return ArrowRecordError::unsupported(
              "dictionary",
              Text::copy_unchecked(fmt::format("expected an integer dictionary key datatype (int8, int16, "
                                               "int32, int64, uint8, uint16, uint32, or uint64), got {}",
                                               key.to_string())));
      }
    }
  }
  panic("a data type's kind tag lies between 0 and 82");
}

ArrowStatus charge_level(SizeBudget& budget, const DataType& dtype, uint64_t rows, bool count_slots) {
  // Zero rows cost nothing and succeed before the layout is looked up, so even a type without a
  // valid layout passes.
  if (rows == 0) return {};
  auto layout = level_layout(dtype);
  if (!layout) return std::move(layout).error();
  return charge_level_layout(budget, *layout, rows, count_slots);
}

// Charges the widest form, without sharing: 100 rows of a dictionary are 100 keys and 100 values,
// and 100 rows of a run-end type are 100 runs. count_slots applies to the top level alone;
// children are charged with it set. A list kind of variable length stops at its own level, so no
// items are charged.
ArrowStatus charge_expanded(SizeBudget& budget, const DataType& dtype, uint64_t rows, bool count_slots) {
  if (rows == 0) return {};
  KS_TRY(charge_level(budget, dtype, rows, count_slots));
  switch (dtype.tag()) {
    case Tag::FixedSizeSerie: {
      auto child_rows = serie_child_rows(dtype, rows);
      if (!child_rows) return std::move(child_rows).error();
      return charge_expanded(budget, dtype.item_field()->dtype(), *child_rows, true);
    }
    case Tag::Struct:
      for (const Field& child : dtype.struct_fields())
        KS_TRY(charge_expanded(budget, child.dtype(), rows, true));
      return {};
    case Tag::Union:
      // The rows of a dense union all go to one member, the physical branch; a sparse union needs
      // its full length in every member.
      if (dense(dtype)) {
        auto branch = union_physical_branch(dtype);
        if (!branch) return std::move(branch).error();
        return charge_expanded(budget, (*branch)->field.dtype(), rows, true);
      }
      for (const UnionMember& member : dtype.union_members())
        KS_TRY(charge_expanded(budget, member.field.dtype(), rows, true));
      return {};
    case Tag::Dictionary:
      return charge_expanded(budget, dtype.dictionary_type()->value, rows, true);
    case Tag::RunEndEncoded: {
      const auto* ree = dtype.run_end_type();
      KS_TRY(charge_expanded(budget, ree->run_ends.dtype(), rows, true));
      return charge_expanded(budget, ree->values.dtype(), rows, true);
    }
    default:
      return {};
  }
}

ArrowStatus charge_nulls(SizeBudget& budget, const DataType& dtype, uint64_t rows, bool count_slots) {
  if (rows == 0) return {};
  KS_TRY(charge_level(budget, dtype, rows, count_slots));
  switch (dtype.tag()) {
    case Tag::FixedSizeSerie: {
      auto child_rows = serie_child_rows(dtype, rows);
      if (!child_rows) return std::move(child_rows).error();
      return charge_nulls(budget, dtype.item_field()->dtype(), *child_rows, true);
    }
    case Tag::Struct:
      // A null struct still needs its children at full length, so they get null rows whether or
      // not their fields are nullable.
      for (const Field& child : dtype.struct_fields())
        KS_TRY(charge_nulls(budget, child.dtype(), rows, true));
      return {};
    case Tag::Union:
      if (dense(dtype)) {
        auto branch = union_physical_branch(dtype);
        if (!branch) return std::move(branch).error();
        return charge_nulls(budget, (*branch)->field.dtype(), rows, true);
      }
      // An Arrow union has no validity bitmap, so the nulls must come from its members.
      for (const UnionMember& member : dtype.union_members())
        KS_TRY(charge_nulls(budget, member.field.dtype(), rows, true));
      return {};
    case Tag::RunEndEncoded: {
      // A null column is one run.
      const auto* ree = dtype.run_end_type();
      auto width = run_end_width(ree->run_ends.dtype());
      if (!width) return std::move(width).error();
      // The single run ends at the row count, so the run-end type must be able to hold that
      // number: for Int16, at most 32767.
      KS_TRY(check_run_end_rows(*width, rows));
      KS_TRY(charge_expanded(budget, ree->run_ends.dtype(), 1, true));
      return charge_nulls(budget, ree->values.dtype(), 1, true);
    }
    default:
      return {};  // a dictionary of nulls holds keys only
  }
}

ArrowStatus charge_defaults(SizeBudget& budget, const DataType& dtype, uint64_t rows,
                            bool with_dictionary_values) {
  // One level at a time; a non-nullable fixed_size_serie item or run-end
  // values field continues the loop instead of recursing.
  const DataType* level = &dtype;
  while (rows != 0) {
    const DataType& t = *level;
    switch (t.tag()) {
      case Tag::FixedSizeSerie: {
        KS_TRY(charge_level(budget, t, rows, true));
        auto child_rows = serie_child_rows(t, rows);
        if (!child_rows) return std::move(child_rows).error();
        const Field& item = *t.item_field();
        if (item.nullable()) return charge_nulls(budget, item.dtype(), *child_rows, true);
        level = &item.dtype();
        rows = *child_rows;
        continue;
      }
      case Tag::Struct:
        KS_TRY(charge_level(budget, t, rows, true));
        for (const Field& child : t.struct_fields())
          KS_TRY(charge_placeholder_rows(budget, child, rows, with_dictionary_values));
        return {};
      case Tag::Union:
        KS_TRY(charge_level(budget, t, rows, true));
        return charge_union_default_members(budget, t, rows, with_dictionary_values);
      case Tag::Dictionary:
        KS_TRY(charge_level(budget, t, rows, true));
        // Without the flag the charge stops at the keys, and the value type's default is not even
        // planned.
        if (!with_dictionary_values) return {};
        return charge_dictionary_default_value(budget, t);
      case Tag::RunEndEncoded: {
        // One run holds every row; the run-end limit is the builder's to check.
        KS_TRY(add_slots(budget, 1));
        const auto* ree = t.run_end_type();
        KS_TRY(charge_expanded(budget, ree->run_ends.dtype(), 1, true));
        if (ree->values.nullable()) return charge_nulls(budget, ree->values.dtype(), 1, true);
        level = &ree->values.dtype();
        rows = 1;
        continue;
      }
      default:
        return charge_expanded(budget, t, rows, true);
    }
  }
  return {};
}

// Charges one default value without counting the slot of its top level, while child levels are
// counted. Otherwise it follows charge_defaults for one row, with dictionary values included: a
// struct of two int32 fields has its own row uncounted and both field rows counted.
ArrowStatus charge_default_value(SizeBudget& budget, const DataType& dtype) {
  switch (dtype.tag()) {
    case Tag::FixedSizeSerie: {
      KS_TRY(charge_level(budget, dtype, 1, false));
      auto child_rows = serie_child_rows(dtype, 1);
      if (!child_rows) return std::move(child_rows).error();
      return charge_placeholder_rows(budget, *dtype.item_field(), *child_rows, true);
    }
    case Tag::Struct:
      KS_TRY(charge_level(budget, dtype, 1, false));
      for (const Field& child : dtype.struct_fields())
        KS_TRY(charge_placeholder_rows(budget, child, 1, true));
      return {};
    case Tag::Union:
      KS_TRY(charge_level(budget, dtype, 1, false));
      return charge_union_default_members(budget, dtype, 1, true);
    case Tag::Dictionary:
      KS_TRY(charge_level(budget, dtype, 1, false));
      return charge_dictionary_default_value(budget, dtype);
    case Tag::RunEndEncoded: {
      // There is no charge_level or add_slots call in this case: the run-end column's own slot is
      // the top one, which stays uncounted.
      const auto* ree = dtype.run_end_type();
      KS_TRY(charge_expanded(budget, ree->run_ends.dtype(), 1, true));
      return charge_placeholder_rows(budget, ree->values, 1, true);
    }
    default:
      return charge_expanded(budget, dtype, 1, false);
  }
}

ArrowStatus charge_field_fill(const Field& field, uint64_t value_rows, uint64_t null_rows,
                              SizeBudget& budget) {
  // A nullable field takes nulls for both counts, so value_rows 3 and null_rows 2 charge 3 nulls
  // and then 2; a non-nullable one charges 3 defaults and 2 nulls. The calls stay separate, so a
  // run-end type is charged one run for each non-zero count.
  if (field.nullable()) {
    KS_TRY(charge_nulls(budget, field.dtype(), value_rows, true));
  } else {
    KS_TRY(charge_defaults(budget, field.dtype(), value_rows, true));
  }
  return charge_nulls(budget, field.dtype(), null_rows, true);
}

ArrowStatus charge_field_placeholder(const Field& field, SizeBudget& budget) {
  // Charges one row whose own slot is not counted, null or default as the field allows.
  if (field.nullable()) return charge_nulls(budget, field.dtype(), 1, false);
  return charge_default_value(budget, field.dtype());
}


}  // namespace kestrum::budget
