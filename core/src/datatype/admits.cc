/*
 * Walks a data type down to its leaves and answers whether they all take whatever their layout can
 * hold. The walk descends into item, member, key and value types, and leaf_admits decides at the
 * bottom; the first child that does not admit settles the answer as false.
 */
#include "kestrum/datatype/admits.h"

#include "kestrum/datatype/params.h"

namespace kestrum::datatype {

namespace {
using Tag = DataTypeKindTag;

// A kind left out here answers false, so its values get tested one by one: a new kind is checked
// until it is listed.
bool leaf_admits(Tag t) noexcept {
  switch (t) {
    case Tag::Null:
    case Tag::Boolean:
    case Tag::Int8:
    case Tag::Int16:
    case Tag::Int32:
    case Tag::Int64:
    case Tag::UInt8:
    case Tag::UInt16:
    case Tag::UInt32:
    case Tag::UInt64:
    case Tag::Float16:
    case Tag::Float32:
    case Tag::Float64:
    case Tag::DateTime64:
    case Tag::Date32:
    case Tag::Duration64:
    case Tag::Interval:
    case Tag::Binary:
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::FixedBinary:
    case Tag::Utf8String:
    case Tag::LargeUtf8String:
    case Tag::Utf8StringView:
    case Tag::Uuid:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Struct and union members recurse, as do dictionary keys and run ends. A serie of Struct{Int32,
// Uuid} gives true and a serie of Decimal32 false; a map reaches the default case and gives false.
bool layout_admits_every_value(const DataType& type) noexcept {
  // Single-child kinds continue with their child instead of recursing.
  const DataType* t = &type;
  while (true) {
    switch (t->tag()) {
      case Tag::Serie:
      case Tag::SerieView:
      case Tag::FixedSizeSerie:
      case Tag::LargeSerie:
      case Tag::LargeSerieView:
        t = &t->item_field()->dtype();
        continue;
      case Tag::Struct:
        for (const Field& f : t->struct_fields()) {
          if (!layout_admits_every_value(f.dtype())) return false;
        }
        return true;
      case Tag::Union:
        for (const UnionMember& m : t->union_members()) {
          if (!layout_admits_every_value(m.field.dtype())) return false;
        }
        return true;
      case Tag::Dictionary:
        if (!layout_admits_every_value(t->dictionary_type()->key)) return false;
        t = &t->dictionary_type()->value;
        continue;
      case Tag::RunEndEncoded:
        if (!layout_admits_every_value(t->run_end_type()->run_ends.dtype())) return false;
        t = &t->run_end_type()->values.dtype();
        continue;
      default:
        return leaf_admits(t->tag());
    }
  }
}

}  // namespace kestrum::datatype
