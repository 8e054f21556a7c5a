/*
 * Reshapes scalars read from a document to suit a typed field, following the field's type
 * downwards: base64 text becomes bytes, integers become doubles, and containers are rebuilt from
 * their converted parts. value_from_document picks the step for a type, and the struct, union, map
 * and dictionary functions call back into it for what they hold, so the type drives the recursion.
 * Values whose type has no byte or float leaf pass through untouched. field_value_from_document
 * runs this decoding and then coerces the result to the field. The first failure ends the whole
 * conversion.
 */
#include "kestrum/record_read/document_values.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/auth/digest.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::record_read {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;
using Tag = DataTypeKindTag;

// The path holds only the name of the field at hand, so a failure in child b of struct a reads
// "$.b".
Error typed_field_error(const Field& field, std::string_view reason) {
  std::string path = "$.";
  path.append(field.name().view());
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(reason));
}

bool is_serie_tag(Tag t) noexcept {
  return t == Tag::Serie || t == Tag::SerieView || t == Tag::FixedSizeSerie || t == Tag::LargeSerie ||
         t == Tag::LargeSerieView;
}

// Geometry and Geography count as bytes here, so text given for them is decoded as base64.
bool is_byte_leaf(Tag t) noexcept {
  return t == Tag::Binary || t == Tag::LargeBinary || t == Tag::BinaryView || t == Tag::LargeBinaryView ||
         t == Tag::FixedBinary || t == Tag::SizedBinary || t == Tag::Geometry || t == Tag::Geography;
}

bool is_float_leaf(Tag t) noexcept { return t == Tag::Float16 || t == Tag::Float32 || t == Tag::Float64; }

// Searches the type for a byte or float leaf and stops at the first one: a series of Float32
// answers true, a struct of integers alone false. Past the depth limit the answer is false, which
// leaves such values unconverted.
bool needs(const DataType& t, unsigned depth) noexcept {
  if (depth > 256) return false;  // deeper than any valid type
  const Tag tag = t.tag();
  if (is_byte_leaf(tag) || is_float_leaf(tag)) return true;
  if (is_serie_tag(tag)) return needs(t.item_field()->dtype(), depth + 1);
  switch (tag) {
    case Tag::Struct:
      for (const Field& child : t.struct_fields())
        if (needs(child.dtype(), depth + 1)) return true;
      return false;
    case Tag::Union:
      for (const datatype::UnionMember& member : t.union_members())
        if (needs(member.field.dtype(), depth + 1)) return true;
      return false;
    case Tag::Dictionary: return needs(t.dictionary_type()->value, depth + 1);
    case Tag::Map:
    case Tag::SortedMap: return needs(t.map_type()->entries.dtype(), depth + 1);
    // Only the values can call for decoding; the run ends are not looked at.
    case Tag::RunEndEncoded: return needs(t.run_end_type()->values.dtype(), depth + 1);
    default: return false;
  }
}

// A struct's children by name: the child after the last one found first
// (documents usually spell the children in their order), else the first
// child of that name, through an index built once when the struct is wide.
class ChildFinder {
 public:
  explicit ChildFinder(std::span<const Field> children) : children_(children) {}

  const Field* find(std::string_view name) {
    // With children a, b, c and a document spelling a, c: a matches at 0, c misses at 1, the
    // search finds it at 2 and next_ becomes 3. Because this test comes first, two adjacent
    // children of the same name are matched in turn by two entries of that name.
    if (next_ < children_.size() && children_[next_].name().view() == name) return &children_[next_++];
    std::optional<std::size_t> at;
    if (children_.size() <= kScanLimit) {
      for (std::size_t i = 0; i < children_.size() && !at; ++i)
        if (children_[i].name().view() == name) at = i;
    } else {
      // Empty can only mean not built yet, since this branch has more than 16 children.
      if (index_.empty()) {
        index_.reserve(children_.size());
        // emplace keeps an existing key, so a repeated name stays at its first position, as in the
        // scan above.
        for (std::size_t i = 0; i < children_.size(); ++i) index_.emplace(children_[i].name().view(), i);
      }
      if (auto it = index_.find(name); it != index_.end()) at = it->second;
    }
    if (!at) return nullptr;
    next_ = *at + 1;
    return &children_[*at];
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  std::span<const Field> children_;
  std::size_t next_ = 0;
  // The keys are views of the children's names, so the fields must outlive the finder.
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The key and value fields of a map's entries.
Result<std::pair<const Field*, const Field*>> map_entry_fields(const Field& field) {
  const Field& entries = field.dtype().map_type()->entries;
  std::span<const Field> children = entries.dtype().struct_fields();
  if (entries.tag() != Tag::Struct || children.size() != 2)
    return typed_field_error(field, "map entries do not contain key and value fields");
  // Position decides which is key and which is value; the names are not compared. The pointers
  // lead into the map's type, so they are valid only while that type lives.
  return std::pair{&children[0], &children[1]};
}

}  // namespace

bool datatype_needs_document_decoding(const DataType& dtype) noexcept { return needs(dtype, 0); }

// Takes a record, a mapping with text keys or an array. In the first two, entries keep the
// document's order and an unknown name is an error, while children the document leaves out are
// neither added nor reported here.
Result<Scalar> struct_value_from_document(Scalar value, const Field& field) {
  std::span<const Field> children = field.dtype().struct_fields();
  if (value.kind() == ScalarKind::Struct) {
    std::vector<scalar::OwnedNamedValue> entries;
    entries.reserve(value.record_entries().size());
    ChildFinder finder(children);
    for (const auto& [name, item] : value.record_entries()) {
      const Field* child = finder.find(name.view());
      if (child == nullptr) return typed_field_error(field, "unknown field " + std::string(name.view()));
      KS_ASSIGN_OR_RETURN(Scalar converted, value_from_document(item, *child));
      entries.emplace_back(name, std::move(converted));
    }
    return scalar::record_scalar_from_fields(std::move(entries));
  }
  if (scalar::is_mapping_kind(value.kind())) {
    // A mapping keyed by text is the record a document spells.
    std::vector<scalar::OwnedNamedValue> entries;
    ChildFinder finder(children);
    for (const auto& [key, item] : value.mapping_pairs()) {
      if (!scalar::is_string_kind(key.kind())) return typed_field_error(field, "expected an object or ordered struct array");
      const Field* child = finder.find(key.text_payload().view());
      if (child == nullptr)
        return typed_field_error(field, "unknown field " + std::string(key.text_payload().view()));
      KS_ASSIGN_OR_RETURN(Scalar converted, value_from_document(item, *child));
      entries.emplace_back(key.text_payload(), std::move(converted));
    }
    return scalar::record_scalar_from_fields(std::move(entries));
  }
  if (scalar::is_serie_kind(value.kind())) {
    std::span<const Scalar> items = value.serie_items();
    // Array items pair with children by position, so two items for three children are refused:
    // nothing would tell which one is absent.
    if (items.size() != children.size()) return typed_field_error(field, "struct array has the wrong length");
    std::vector<Scalar> converted;
    converted.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      KS_ASSIGN_OR_RETURN(Scalar item, value_from_document(items[i], children[i]));
      converted.push_back(std::move(item));
    }
    return scalar::serie_scalar_from_values(std::move(converted));
  }
  return typed_field_error(field, "expected an object or ordered struct array");
}

// The value must be a pair such as [7, x]. The first item is compared with the declared type ids,
// not with member positions: with ids 5 and 7 it selects the second member.
Result<Scalar> union_value_from_document(Scalar value, const Field& field) {
  if (!scalar::is_serie_kind(value.kind()) || value.serie_items().size() != 2)
    return typed_field_error(field, "expected [type_id, value] for a union");
  const Scalar& id = value.serie_items()[0];
  // Negative and other integers are tested through different accessors, so a huge unsigned id is
  // compared at its full value. -128 and 127 pass, -129 and 128 do not, and the narrowing below
  // therefore loses nothing.
  if (!scalar::is_integer_kind(id.kind()) || (id.is_negative_integer() ? id.as_i128() < -128 : id.as_u128() > 127))
    return typed_field_error(field, "union type id must fit i8");
  const auto type_id = static_cast<int8_t>(id.as_i128());
  for (const datatype::UnionMember& member : field.dtype().union_members()) {
    if (member.type_id != type_id) continue;
    KS_ASSIGN_OR_RETURN(Scalar payload, value_from_document(value.serie_items()[1], member.field));
    return scalar::serie_scalar_from_pair(id, std::move(payload));
  }
  return typed_field_error(field, "union type id is not declared");
}

// Keys are converted like values, each by its own field. Pairs stay in document order, and
// repeated keys are not looked for here.
Result<Scalar> map_value_from_document(Scalar value, const Field& field) {
  KS_ASSIGN_OR_RETURN(auto kv, map_entry_fields(field));
  std::vector<std::pair<Scalar, Scalar>> pairs;
  if (scalar::is_mapping_kind(value.kind())) {
    pairs.reserve(value.mapping_pairs().size());
    for (const auto& [k, v] : value.mapping_pairs()) {
      KS_ASSIGN_OR_RETURN(Scalar key, value_from_document(k, *kv.first));
      KS_ASSIGN_OR_RETURN(Scalar item, value_from_document(v, *kv.second));
      pairs.emplace_back(std::move(key), std::move(item));
    }
  } else if (value.kind() == ScalarKind::Struct) {
    pairs.reserve(value.record_entries().size());
    for (const auto& [name, v] : value.record_entries()) {
      // A record's names are text, so they go through the key's type as well: under a binary key
      // the name "aGk=" becomes the bytes of "hi".
      KS_ASSIGN_OR_RETURN(Scalar key, value_from_document(Scalar::string(name), *kv.first));
      KS_ASSIGN_OR_RETURN(Scalar item, value_from_document(v, *kv.second));
      pairs.emplace_back(std::move(key), std::move(item));
    }
  } else {
    return typed_field_error(field, "expected an object or mapping");
  }
  return scalar::mapping_scalar_from_pairs(std::move(pairs));
}

// The document spells the value itself, not an index, so it is decoded as the dictionary's value
// type. The temporary field keeps the outer name, so errors still point at the column.
Result<Scalar> dictionary_value_from_document(Scalar value, const Field& field) {
  Field values(field.name(), field.dtype().dictionary_type()->value, field.nullable());
  return value_from_document(std::move(value), values);
}

Result<Scalar> value_from_document(Scalar value, const Field& field) {
  // Null passes for every type, nested ones included; whether the field allows it is not checked
  // at this step.
  if (value.is_null()) return value;
  const DataType& t = field.dtype();
  // Also skips the shape checks below: a struct of integers alone is returned without its names
  // being compared.
  if (!datatype_needs_document_decoding(t)) return value;
  const Tag tag = t.tag();
  if (is_byte_leaf(tag)) {
    // A value that is not text, such as one already held as bytes, is left as it is.
    if (!scalar::is_string_kind(value.kind())) return value;
    std::optional<std::string> bytes = auth::base64_decode(value.text_payload().view());
    if (!bytes) return typed_field_error(field, "expected base64 text");
    return Scalar::bytes(*bytes);
  }
  if (is_float_leaf(tag)) {
    // A document number without a fraction ("2", as many writers spell a
    // whole float) is the same number; the column's width rounds it.
    if (!scalar::is_integer_kind(value.kind())) return value;
    // The sign picks the accessor, so large unsigned values convert from their full width.
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    return Scalar::f64(value.is_negative_integer() ? static_cast<double>(value.as_i128())
                                                   : static_cast<double>(value.as_u128()));
  }
  if (is_serie_tag(tag)) {
    if (!scalar::is_serie_kind(value.kind())) return typed_field_error(field, "expected an array");
    const Field& item_field = *t.item_field();
    std::vector<Scalar> items;
    items.reserve(value.serie_items().size());
    for (const Scalar& item : value.serie_items()) {
      KS_ASSIGN_OR_RETURN(Scalar converted, value_from_document(item, item_field));
      items.push_back(std::move(converted));
    }
    return scalar::serie_scalar_from_values(std::move(items));
  }
  switch (tag) {
    case Tag::Struct: return struct_value_from_document(std::move(value), field);
    case Tag::Union: return union_value_from_document(std::move(value), field);
    case Tag::Dictionary: return dictionary_value_from_document(std::move(value), field);
    case Tag::Map:
    case Tag::SortedMap: return map_value_from_document(std::move(value), field);
    // Errors from here name the values field, not the run-end encoded one.
    case Tag::RunEndEncoded: return value_from_document(std::move(value), t.run_end_type()->values);
    // Each tag that needs answers true for is handled above. A tag added there needs a branch here
    // too, or its values come back unconverted.
    default: return value;
  }
}

// Decoding has to come first, so that the coercion of a byte field receives the bytes and not
// their base64 text.
Result<Scalar> field_value_from_document(const Field& field, Scalar value) {
  KS_ASSIGN_OR_RETURN(Scalar typed, value_from_document(std::move(value), field));
  return value::coerce_to_field(field, std::move(typed));
}

}  // namespace kestrum::record_read
