/*
 * Compares fields and data types by walking both sides in step, once without metadata and once by
 * layout alone. Each level first asks whether both sides hold the same shared block, which settles
 * that branch without descending, then requires equal tags, then compares what the kind carries.
 * Field and data type functions call each other for nested children, while dictionary values, and
 * in the layout walk also the single-child kinds, are followed in a loop. Full equality is left to
 * the operators of the types themselves.
 */
#include "kestrum/field/equality.h"

#include "kestrum/datatype/field_text.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"

namespace kestrum::field {

using datatype::DataTypeKindTag;
using datatype::UnionMember;
using Tag = datatype::DataTypeKindTag;

bool same_datatype_object(const DataType& a, const DataType& b) noexcept {
  // False here means only "not the same object": types without a block end up here even when
  // equal, so callers go on to compare the contents.
  if (a.tag() != b.tag() || a.block() == nullptr || !a.shares_block(b)) return false;
  // The size of a fixed-size serie and the mode of a union sit beside the
  // shared block, so one block may stand in two different types.
  if (a.tag() == Tag::FixedSizeSerie) return a.width_word() == b.width_word();
  if (a.tag() == Tag::Union) return a.union_mode() == b.union_mode();
  return true;
}

namespace {

bool same_dictionary_options(const Field& a, const Field& b) noexcept {
  const bool da = a.tag() == Tag::Dictionary;
  const bool db = b.tag() == Tag::Dictionary;
  if (da != db) return false;
  // For two fields that are not dictionaries the stored id and order flag are not looked at.
  return !da || (a.dictionary_id() == b.dictionary_id() && a.dictionary_ordered() == b.dictionary_ordered());
}

// Declared ahead because fields and data types recurse into each other.
bool datatype_equals_plain(const DataType& a, const DataType& b);

// Names, data types without metadata, nullability and dictionary options;
// the caller has already looked for the same object.
bool field_parts_equal_plain(const Field& a, const Field& b) {
  return a.name() == b.name() && datatype_equals_plain(a.dtype(), b.dtype()) && a.nullable() == b.nullable() &&
         same_dictionary_options(a, b);
}

bool field_equals_plain(const Field& a, const Field& b) {
  // Sharing a rep is enough for true; otherwise each part is compared, with metadata left out.
  return a.shares_rep(b) || field_parts_equal_plain(a, b);
}

bool datatype_equals_plain(const DataType& left, const DataType& right) {
  // Pointers let the loop step down to a nested type without copying it.
  const DataType* a = &left;
  const DataType* b = &right;
  // Dictionaries loop on their value types instead of recursing.
  while (true) {
    if (same_datatype_object(*a, *b)) return true;
    // The accessors below are chosen by the tag of the left side alone, so both tags must agree
    // before the switch.
    if (a->tag() != b->tag()) return false;
    switch (a->tag()) {
      case Tag::Serie:
      case Tag::SerieView:
      case Tag::LargeSerie:
      case Tag::LargeSerieView:
        return field_equals_plain(*a->item_field(), *b->item_field());
      case Tag::FixedSizeSerie:
        return a->width_word() == b->width_word() && field_equals_plain(*a->item_field(), *b->item_field());
      case Tag::Struct: {
        auto x = a->struct_fields();
        auto y = b->struct_fields();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          // Children are matched by position: the same fields in another order are not equal.
          if (!field_parts_equal_plain(x[i], y[i])) return false;
        }
        return true;
      }
      case Tag::Union: {
        if (a->union_mode() != b->union_mode()) return false;
        auto x = a->union_members();
        auto y = b->union_members();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (x[i].type_id != y[i].type_id || !field_parts_equal_plain(x[i].field, y[i].field)) return false;
        }
        return true;
      }
      case Tag::Dictionary: {
        const auto* x = a->dictionary_type();
        const auto* y = b->dictionary_type();
        // Only the key recurses. The value type becomes the next pair of the loop, so a long chain
        // of dictionaries as values does not deepen the call stack.
        if (!datatype_equals_plain(x->key, y->key)) return false;
        a = &x->value;
        b = &y->value;
        continue;
      }
      case Tag::Map:
      case Tag::SortedMap:
        return field_equals_plain(a->map_type()->entries, b->map_type()->entries);
      case Tag::RunEndEncoded: {
        const auto* x = a->run_end_type();
        const auto* y = b->run_end_type();
        return field_equals_plain(x->run_ends, y->run_ends) && field_equals_plain(x->values, y->values);
      }
      default:
        // A kind that holds child fields needs its own case above, since == would count the
        // metadata of its children.
        return *a == *b;
    }
  }
}

// Equal names, equal nullability and data types of the same layout.
bool named_child_layout_eq(const Field& a, const Field& b, bool compare_names) {
  return a.name() == b.name() && a.nullable() == b.nullable() &&
         datatype_layout_eq(a.dtype(), b.dtype(), compare_names);
}

}  // namespace

bool field_equals(const Field& a, const Field& b, bool with_metadata) {
  // The operator counts metadata at each level; the plain walk never reads it.
  if (with_metadata) return a == b;
  return field_equals_plain(a, b);
}

bool datatype_layout_eq(const DataType& left, const DataType& right, bool compare_names) {
  const DataType* a = &left;
  const DataType* b = &right;
  // The single-child kinds and dictionaries loop down instead of recursing.
  while (true) {
    if (same_datatype_object(*a, *b)) return true;
    if (a->tag() != b->tag()) {
      return false;
    }
    switch (a->tag()) {
      case Tag::Serie:
      case Tag::SerieView:
      case Tag::LargeSerie:
      case Tag::LargeSerieView:
      case Tag::Map:
      case Tag::SortedMap: {
        // map_type() is null for the serie kinds, which picks the item field instead. As the tags
        // are equal, both sides take the same branch.
        const Field& x = a->map_type() ? a->map_type()->entries : *a->item_field();
        const Field& y = b->map_type() ? b->map_type()->entries : *b->item_field();
        // Returning for the whole comparison is right here: whatever the loop passed on its way
        // down has already matched, and nothing is left to compare after this child.
        if (x.shares_rep(y)) return true;
        // Two series whose items are named "item" and "element" have one layout when compare_names
        // is false and differ when it is true.
        if (compare_names && x.name() != y.name()) return false;
        if (x.nullable() != y.nullable()) return false;
        a = &x.dtype();
        b = &y.dtype();
        continue;
      }
      case Tag::FixedSizeSerie:
        // The flag is passed twice: first for the item's own name, then for the single children
        // nested below it.
        return a->width_word() == b->width_word() &&
               child_layout_eq(*a->item_field(), *b->item_field(), compare_names, compare_names);
      case Tag::Struct: {
        auto x = a->struct_fields();
        auto y = b->struct_fields();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          // Struct children count by name whatever the flag says; the flag only travels on to the
          // levels below.
          if (!named_child_layout_eq(x[i], y[i], compare_names)) return false;
        }
        return true;
      }
      case Tag::Union: {
        if (a->union_mode() != b->union_mode()) return false;
        auto x = a->union_members();
        auto y = b->union_members();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          // Members are compared in order with their type ids, so members 0:a, 1:b and 1:b, 0:a
          // are different layouts.
          if (x[i].type_id != y[i].type_id || !named_child_layout_eq(x[i].field, y[i].field, compare_names)) {
            return false;
          }
        }
        return true;
      }
      case Tag::Dictionary: {
        const auto* x = a->dictionary_type();
        const auto* y = b->dictionary_type();
        // Id and order flag belong to the field, not to the type, so this walk never meets them.
        if (!datatype_layout_eq(x->key, y->key, compare_names)) return false;
        a = &x->value;
        b = &y->value;
        continue;
      }
      case Tag::RunEndEncoded: {
        const auto* x = a->run_end_type();
        const auto* y = b->run_end_type();
        if (!named_child_layout_eq(x->run_ends, y->run_ends, compare_names)) return false;
        // The fixed true makes the name of the values child count, as it does for run_ends above;
        // deeper levels follow compare_names.
        return child_layout_eq(x->values, y->values, true, compare_names);
      }
      default:
        return *a == *b;
    }
  }
}

// The cheap tests come first, so the nested types are walked only when the fields' own properties
// agree.
bool child_layout_eq(const Field& a, const Field& b, bool compare_own_name, bool compare_names) {
  if (a.shares_rep(b)) return true;
  if (compare_own_name && a.name() != b.name()) return false;
  if (a.nullable() != b.nullable()) return false;
  return datatype_layout_eq(a.dtype(), b.dtype(), compare_names);
}

// Appends to the text already in out, so a caller can build a longer line around it.
void field_to_text(std::string& out, const Field& field) { datatype::write_field_text(out, field); }

std::string field_to_text(const Field& field) {
  std::string out;
  field_to_text(out, field);
  return out;
}

}  // namespace kestrum::field
