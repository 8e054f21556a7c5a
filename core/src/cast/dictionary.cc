#include "kestrum/cast/dictionary.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <span>

#include "kestrum/budget/walk.h"
#include "kestrum/datatype/params.h"
#include "kestrum/serie/serie.h"

namespace kestrum::cast {
namespace {

// A side's values re-pointed with fewer than this many live values are
// searched pair by pair in the other side's values.
constexpr std::size_t kRepointLimit = 16;

ArrowRecordError incompatible(std::string message) {
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(message));
}

// The live values of one side read as the system's values.
struct Side {
  const arrow::DictionaryArray* array;
  std::vector<int64_t> live;
  std::vector<scalar::Scalar> values;  // parallel to `live`
};

ArrowResult<Side> read_side(const arrow::Array& array, const Exposure& mask, const DataType& value_type) {
  Side side{static_cast<const arrow::DictionaryArray*>(&array), {}, {}};
  KS_ASSIGN_OR_RETURN(side.live, dictionary_live_values(array, mask));
  const arrow::Array& values = *side.array->dictionary();
  side.values.reserve(side.live.size());
  for (int64_t index : side.live) {
    if (values.IsNull(index)) {
      side.values.push_back(scalar::Scalar::null());
      continue;
    }
    auto value = serie::arrow_row_scalar(value_type, values, index);
    if (!value) return ArrowRecordError::core(std::move(value).error());
    side.values.push_back(std::move(*value));
  }
  return side;
}

// Old value index → new key, sorted by the old index.
using Remap = std::vector<std::pair<int64_t, int64_t>>;

ArrowResult<std::shared_ptr<arrow::Array>> remap_dictionary_keys(const arrow::DictionaryArray& array,
                                                                 const Exposure& mask, Remap pairs,
                                                                 const std::shared_ptr<arrow::Array>& values,
                                                                 budget::SizeBudget& budget) {
  std::sort(pairs.begin(), pairs.end());
  int64_t n = array.length();
  KS_TRY(budget::charge_level(budget, DataType::of(datatype::DataTypeKindTag::Int64), static_cast<uint64_t>(n), true));
  arrow::Int64Builder keys;
  if (arrow::Status st = keys.Reserve(n); !st.ok()) return ArrowRecordError::arrow(st);
  for (int64_t row = 0; row < n; ++row) {
    if (array.indices()->IsNull(row)) {
      keys.UnsafeAppendNull();
    } else if (!is_exposed_row(mask, row)) {
      if (values->length() == 0) {
        keys.UnsafeAppendNull();
      } else {
        keys.UnsafeAppend(0);
      }
    } else {
      int64_t old = array.GetValueIndex(row);
      auto found = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(old, INT64_MIN));
      if (found == pairs.end() || found->first != old) {
        return incompatible("live dictionary key is absent from its vocabulary remap");
      }
      keys.UnsafeAppend(found->second);
    }
  }
  auto wide = keys.Finish();
  if (!wide.ok()) return ArrowRecordError::arrow(wide.status());
  const auto& type = static_cast<const arrow::DictionaryType&>(*array.type());
  auto narrow = arrow::compute::Cast(**wide, type.index_type(), arrow::compute::CastOptions::Safe());
  if (!narrow.ok()) return incompatible("dictionary compact key exceeds its physical key type");
  return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::DictionaryArray>(array.type(), *narrow, values));
}

// Re-points every live value of `from` at an equal value of `onto`, or
// nothing when one has none (or `from` has too many live values to search).
std::optional<Remap> repoint(const Side& from, const Side& onto) {
  if (from.live.size() > kRepointLimit) return std::nullopt;
  Remap pairs;
  for (std::size_t i = 0; i < from.live.size(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < onto.live.size() && !found; ++j) {
      if (scalar::compare_scalars(from.values[i], onto.values[j]) == 0) {
        pairs.emplace_back(from.live[i], onto.live[j]);
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return pairs;
}

// A struct array laid out from row 0: itself, or its sliced columns under a
// copied validity.
ArrowResult<std::shared_ptr<arrow::Array>> struct_from_row_zero(const std::shared_ptr<arrow::Array>& array) {
  if (array->type_id() != arrow::Type::STRUCT) {
    return incompatible("Arrow array implementation does not match datatype " + array->type()->ToString());
  }
  if (array->offset() == 0) return array;
  const auto& rows = static_cast<const arrow::StructArray&>(*array);
  arrow::ArrayVector columns;
  for (int i = 0; i < rows.num_fields(); ++i) columns.push_back(rows.field(i));
  std::shared_ptr<arrow::Buffer> validity;
  if (array->null_count() > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), array->null_bitmap_data(), array->offset(),
                                              array->length());
    if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
    validity = std::move(*copied);
  }
  auto built = std::make_shared<arrow::StructArray>(array->type(), array->length(), columns, validity,
                                                    array->null_count());
  return std::static_pointer_cast<arrow::Array>(built);
}

ArrowResult<std::shared_ptr<arrow::Array>> take_values(const arrow::Array& values, const std::vector<int64_t>& indices) {
  if (indices.empty()) {
    auto empty = arrow::MakeEmptyArray(values.type());
    if (!empty.ok()) return ArrowRecordError::arrow(empty.status());
    return std::move(*empty);
  }
  arrow::UInt32Builder positions;
  if (arrow::Status st = positions.Reserve(static_cast<int64_t>(indices.size())); !st.ok()) {
    return ArrowRecordError::arrow(st);
  }
  for (int64_t index : indices) {
    if (static_cast<uint64_t>(index) > UINT32_MAX) {
      return incompatible("dictionary value index exceeds Arrow UInt32 take capacity");
    }
    positions.UnsafeAppend(static_cast<uint32_t>(index));
  }
  auto taken_from = positions.Finish();
  if (!taken_from.ok()) return ArrowRecordError::arrow(taken_from.status());
  auto taken = arrow::compute::Take(values, **taken_from);
  if (!taken.ok()) return ArrowRecordError::arrow(taken.status());
  return std::move(*taken);
}

}  // namespace

std::optional<uint64_t> key_capacity(const arrow::DataType& key_type) {
  switch (key_type.id()) {
    case arrow::Type::INT8: return uint64_t{1} << 7;
    case arrow::Type::UINT8: return uint64_t{1} << 8;
    case arrow::Type::INT16: return uint64_t{1} << 15;
    case arrow::Type::UINT16: return uint64_t{1} << 16;
    case arrow::Type::INT32: return uint64_t{1} << 31;
    case arrow::Type::UINT32: return uint64_t{1} << 32;
    default: return std::nullopt;
  }
}

ArrowResult<std::vector<int64_t>> dictionary_live_values(const arrow::Array& array, const Exposure& mask) {
  if (array.type_id() != arrow::Type::DICTIONARY) {
    return incompatible("Arrow array implementation does not match datatype " + array.type()->ToString());
  }
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(array);
  int64_t values = dictionary.dictionary()->length();
  std::vector<bool> seen(static_cast<std::size_t>(values), false);
  for (int64_t row = 0; row < array.length(); ++row) {
    if (!is_exposed_row(mask, row) || dictionary.indices()->IsNull(row)) continue;
    int64_t key = dictionary.GetValueIndex(row);
    if (key < 0 || key >= values) return incompatible("dictionary key points outside its values array");
    seen[static_cast<std::size_t>(key)] = true;
  }
  std::vector<int64_t> live;
  for (int64_t index = 0; index < values; ++index) {
    if (seen[static_cast<std::size_t>(index)]) live.push_back(index);
  }
  return live;
}

ArrowResult<DictionaryPair> unify_dictionaries(const Field& field, const std::shared_ptr<arrow::Array>& left,
                                               const std::shared_ptr<arrow::Array>& right, const Exposure& left_mask,
                                               const Exposure& right_mask, budget::SizeBudget& budget) {
  for (const auto* side : {&left, &right}) {
    if ((*side)->type_id() != arrow::Type::DICTIONARY || !(*side)->type()->Equals(*left->type())) {
      return incompatible("Arrow array implementation does not match datatype " + (*side)->type()->ToString());
    }
  }
  const auto& l = static_cast<const arrow::DictionaryArray&>(*left);
  const auto& r = static_cast<const arrow::DictionaryArray&>(*right);
  if (l.dictionary()->data() == r.dictionary()->data()) return DictionaryPair{left, right};
  const DataType& value_type = *field.dtype().dictionary_value();
  KS_ASSIGN_OR_RETURN(Side ls, read_side(*left, left_mask, value_type));
  KS_ASSIGN_OR_RETURN(Side rs, read_side(*right, right_mask, value_type));
  KS_TRY(budget::add_buffer(budget, ls.live.size() + rs.live.size(), 16));

  if (auto pairs = repoint(rs, ls)) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> moved,
                        remap_dictionary_keys(r, right_mask, std::move(*pairs), l.dictionary(), budget));
    return DictionaryPair{left, std::move(moved)};
  }
  if (auto pairs = repoint(ls, rs)) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> moved,
                        remap_dictionary_keys(l, left_mask, std::move(*pairs), r.dictionary(), budget));
    return DictionaryPair{std::move(moved), right};
  }

  // General merge: every live value of both sides in semantic order, equal
  // values grouped under one representative.
  struct Entry {
    bool right;
    std::size_t at;  // position in the side's live list
  };
  std::vector<Entry> vocabulary;
  vocabulary.reserve(ls.live.size() + rs.live.size());
  for (std::size_t i = 0; i < ls.live.size(); ++i) vocabulary.push_back({false, i});
  for (std::size_t i = 0; i < rs.live.size(); ++i) vocabulary.push_back({true, i});
  auto value_of = [&](const Entry& e) -> const scalar::Scalar& { return e.right ? rs.values[e.at] : ls.values[e.at]; };
  std::stable_sort(vocabulary.begin(), vocabulary.end(),
                   [&](const Entry& a, const Entry& b) { return scalar::compare_scalars(value_of(a), value_of(b)) < 0; });
  std::vector<Entry> representatives;
  std::vector<std::size_t> group(vocabulary.size());
  for (std::size_t k = 0; k < vocabulary.size(); ++k) {
    if (representatives.empty() || scalar::compare_scalars(value_of(representatives.back()), value_of(vocabulary[k])) != 0) {
      representatives.push_back(vocabulary[k]);
    }
    group[k] = representatives.size() - 1;
  }
  const auto& key_type = *static_cast<const arrow::DictionaryType&>(*left->type()).index_type();
  if (auto capacity = key_capacity(key_type); capacity && representatives.size() > *capacity) {
    return incompatible("dictionary reachable values exceed the " + key_type.ToString() + " key capacity");
  }
  // New keys: the left side's representatives first, then the right side's.
  std::vector<int64_t> new_key(representatives.size());
  std::vector<int64_t> left_take;
  std::vector<int64_t> right_take;
  for (std::size_t g = 0; g < representatives.size(); ++g) {
    if (!representatives[g].right) {
      new_key[g] = static_cast<int64_t>(left_take.size());
      left_take.push_back(ls.live[representatives[g].at]);
    }
  }
  for (std::size_t g = 0; g < representatives.size(); ++g) {
    if (representatives[g].right) {
      new_key[g] = static_cast<int64_t>(left_take.size() + right_take.size());
      right_take.push_back(rs.live[representatives[g].at]);
    }
  }
  Remap left_pairs;
  Remap right_pairs;
  for (std::size_t k = 0; k < vocabulary.size(); ++k) {
    const Entry& e = vocabulary[k];
    (e.right ? right_pairs : left_pairs).emplace_back(e.right ? rs.live[e.at] : ls.live[e.at], new_key[group[k]]);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> left_part, take_values(*l.dictionary(), left_take));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> right_part, take_values(*r.dictionary(), right_take));
  std::shared_ptr<arrow::Array> values;
  if (right_part->length() == 0) {
    values = left_part;
  } else if (left_part->length() == 0) {
    values = right_part;
  } else {
    auto joined = arrow::Concatenate({left_part, right_part});
    if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
    values = std::move(*joined);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_left,
                      remap_dictionary_keys(l, left_mask, std::move(left_pairs), values, budget));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_right,
                      remap_dictionary_keys(r, right_mask, std::move(right_pairs), values, budget));
  return DictionaryPair{std::move(new_left), std::move(new_right)};
}

bool contains_dictionary(const DataType& dtype) {
  using datatype::DataTypeKindTag;
  switch (dtype.tag()) {
    case DataTypeKindTag::Dictionary: return true;
    case DataTypeKindTag::Serie: case DataTypeKindTag::SerieView: case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::LargeSerie: case DataTypeKindTag::LargeSerieView:
      return contains_dictionary(dtype.item_field()->dtype());
    case DataTypeKindTag::Struct:
      return std::any_of(dtype.struct_fields().begin(), dtype.struct_fields().end(),
                         [](const Field& f) { return contains_dictionary(f.dtype()); });
    case DataTypeKindTag::Union:
      return std::any_of(dtype.union_members().begin(), dtype.union_members().end(),
                         [](const auto& m) { return contains_dictionary(m.field.dtype()); });
    case DataTypeKindTag::Map: case DataTypeKindTag::SortedMap:
      return contains_dictionary(dtype.map_type()->entries.dtype());
    case DataTypeKindTag::RunEndEncoded:
      return contains_dictionary(dtype.run_end_type()->values.dtype());
    default:
      return false;
  }
}

ArrowResult<std::shared_ptr<arrow::Array>> replace_child_arrays(const std::shared_ptr<arrow::Array>& array,
                                                                const std::vector<std::shared_ptr<arrow::Array>>& children,
                                                                budget::SizeBudget& budget) {
  const auto& data = *array->data();
  if (data.child_data.size() != children.size()) {
    return incompatible("dictionary alignment produced the wrong child count");
  }
  bool same = true;
  for (std::size_t i = 0; i < children.size() && same; ++i) same = children[i]->data() == data.child_data[i];
  if (same) return array;
  KS_TRY(budget::add_buffer(budget, children.size(), 136));
  std::shared_ptr<arrow::ArrayData> rebuilt = data.Copy();
  for (std::size_t i = 0; i < children.size(); ++i) rebuilt->child_data[i] = children[i]->data();
  std::shared_ptr<arrow::Array> out = arrow::MakeArray(rebuilt);
  if (arrow::Status valid = out->Validate(); !valid.ok()) return ArrowRecordError::arrow(valid);
  return out;
}

ArrowResult<DictionaryPair> align_dictionaries(const Field& field, const std::shared_ptr<arrow::Array>& left,
                                               const std::shared_ptr<arrow::Array>& right, const Exposure& left_mask,
                                               const Exposure& right_mask, budget::SizeBudget& budget) {
  using datatype::DataTypeKindTag;
  const DataType& dtype = field.dtype();
  if (!contains_dictionary(dtype)) return DictionaryPair{left, right};
  if (!left->type()->Equals(*right->type())) {
    return incompatible("dictionary alignment inputs have different physical datatypes");
  }
  if ((left_mask && left_mask->length != left->length()) || (right_mask && right_mask->length != right->length())) {
    return incompatible("dictionary alignment exposure has the wrong length");
  }
  // Aligns one child pair and rebuilds both parents around the results.
  auto rebuild = [&](std::vector<std::shared_ptr<arrow::Array>> lc, std::vector<std::shared_ptr<arrow::Array>> rc)
      -> ArrowResult<DictionaryPair> {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> l, replace_child_arrays(left, lc, budget));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> r, replace_child_arrays(right, rc, budget));
    return DictionaryPair{std::move(l), std::move(r)};
  };
  auto child_of = [](const std::shared_ptr<arrow::Array>& a, std::size_t i) { return arrow::MakeArray(a->data()->child_data[i]); };
  switch (dtype.tag()) {
    case DataTypeKindTag::Dictionary:
      return unify_dictionaries(field, left, right, left_mask, right_mask, budget);
    case DataTypeKindTag::Serie: case DataTypeKindTag::LargeSerie: case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::Map: case DataTypeKindTag::SortedMap: {
      KS_ASSIGN_OR_RETURN(Exposure le, list_child_exposure(*left, left_mask));
      KS_ASSIGN_OR_RETURN(Exposure re, list_child_exposure(*right, right_mask));
      const Field& child = dtype.tag() == DataTypeKindTag::Map || dtype.tag() == DataTypeKindTag::SortedMap
                               ? dtype.map_type()->entries
                               : *dtype.item_field();
      KS_ASSIGN_OR_RETURN(DictionaryPair items,
                          align_dictionaries(child, child_of(left, 0), child_of(right, 0), le, re, budget));
      return rebuild({items.first}, {items.second});
    }
    case DataTypeKindTag::Struct: {
      // Sliced records are first laid out from row 0, their columns sliced with them.
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> l, struct_from_row_zero(left));
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> r, struct_from_row_zero(right));
      KS_ASSIGN_OR_RETURN(Exposure le, struct_child_exposure(*l, left_mask));
      KS_ASSIGN_OR_RETURN(Exposure re, struct_child_exposure(*r, right_mask));
      std::vector<std::shared_ptr<arrow::Array>> lc;
      std::vector<std::shared_ptr<arrow::Array>> rc;
      std::span<const Field> fields = dtype.struct_fields();
      if (l->data()->child_data.size() != fields.size()) {
        return incompatible("Arrow array implementation does not match datatype " + left->type()->ToString());
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        KS_ASSIGN_OR_RETURN(DictionaryPair pair,
                            align_dictionaries(fields[i], child_of(l, i), child_of(r, i), le, re, budget));
        lc.push_back(std::move(pair.first));
        rc.push_back(std::move(pair.second));
      }
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_left, replace_child_arrays(l, lc, budget));
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> new_right, replace_child_arrays(r, rc, budget));
      return DictionaryPair{std::move(new_left), std::move(new_right)};
    }
    case DataTypeKindTag::RunEndEncoded: {
      KS_ASSIGN_OR_RETURN(Exposure le, run_end_value_exposure(*left, left_mask, budget));
      KS_ASSIGN_OR_RETURN(Exposure re, run_end_value_exposure(*right, right_mask, budget));
      KS_ASSIGN_OR_RETURN(DictionaryPair values, align_dictionaries(dtype.run_end_type()->values, child_of(left, 1),
                                                                    child_of(right, 1), le, re, budget));
      return rebuild({child_of(left, 0), values.first}, {child_of(right, 0), values.second});
    }
    case DataTypeKindTag::Union: {
      if (left->type_id() != arrow::Type::SPARSE_UNION && left->type_id() != arrow::Type::DENSE_UNION) {
        return incompatible("Arrow array implementation does not match datatype " + left->type()->ToString());
      }
      const auto& lu = static_cast<const arrow::UnionArray&>(*left);
      const auto& ru = static_cast<const arrow::UnionArray&>(*right);
      const auto& type = static_cast<const arrow::UnionType&>(*left->type());
      std::vector<std::shared_ptr<arrow::Array>> lc(static_cast<std::size_t>(type.num_fields()));
      std::vector<std::shared_ptr<arrow::Array>> rc(lc.size());
      for (std::size_t i = 0; i < lc.size(); ++i) {
        lc[i] = child_of(left, i);
        rc[i] = child_of(right, i);
      }
      for (const auto& member : dtype.union_members()) {
        if (member.type_id < 0) return incompatible("union row holds undeclared type ID " + std::to_string(member.type_id));
        int child = type.child_ids()[static_cast<std::size_t>(member.type_id)];
        if (child < 0) return incompatible("source union is missing target type ID " + std::to_string(member.type_id));
        auto at = static_cast<std::size_t>(child);
        KS_ASSIGN_OR_RETURN(Exposure le, union_member_exposure(lu, member.type_id, *lc[at], left_mask, budget));
        KS_ASSIGN_OR_RETURN(Exposure re, union_member_exposure(ru, member.type_id, *rc[at], right_mask, budget));
        KS_ASSIGN_OR_RETURN(DictionaryPair pair, align_dictionaries(member.field, lc[at], rc[at], le, re, budget));
        lc[at] = std::move(pair.first);
        rc[at] = std::move(pair.second);
      }
      return rebuild(std::move(lc), std::move(rc));
    }
    default:
      return incompatible("Arrow array implementation does not match datatype " + left->type()->ToString());
  }
}

}  // namespace kestrum::cast
