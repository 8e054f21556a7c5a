#include "kestrum/serie/dictionary_order.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrum/error/record_error.h"
#include "kestrum/serie/serie.h"

namespace kestrum::serie {
namespace {

using scalar::Scalar;

// The largest position a key of this Arrow integer type holds; positions are
// counted as signed 64-bit numbers, so uint64 keys stop where int64 keys do.
uint64_t largest_position(const arrow::DataType& key) {
  switch (key.id()) {
    case arrow::Type::INT8: return INT8_MAX;
    case arrow::Type::INT16: return INT16_MAX;
    case arrow::Type::INT32: return INT32_MAX;
    case arrow::Type::UINT8: return UINT8_MAX;
    case arrow::Type::UINT16: return UINT16_MAX;
    case arrow::Type::UINT32: return UINT32_MAX;
    default: return INT64_MAX;
  }
}

// More distinct values than the key type numbers: no key can be laid.
arrow::Status past_key_capacity() {
  return boxed_error_status(ArrowRecordError::internal(Word::from_static("dictionary_array::key_capacity")));
}

template <class T>
void write_keys(uint8_t* out, std::span<const int64_t> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    T key = keys[i] < 0 ? T{0} : static_cast<T>(keys[i]);
    std::memcpy(out + i * sizeof(T), &key, sizeof(T));
  }
}

// The keys as an Arrow array of `key_type`; a negative key is a null row.
arrow::Result<std::shared_ptr<arrow::Array>> key_array(const std::shared_ptr<arrow::DataType>& key_type,
                                                       std::span<const int64_t> keys) {
  const auto n = static_cast<int64_t>(keys.size());
  const int width = static_cast<const arrow::FixedWidthType&>(*key_type).byte_width();
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBuffer(n * width));
  uint8_t* out = data->mutable_data();
  switch (width) {
    case 1: write_keys<uint8_t>(out, keys); break;
    case 2: write_keys<uint16_t>(out, keys); break;
    case 4: write_keys<uint32_t>(out, keys); break;
    default: write_keys<uint64_t>(out, keys); break;
  }
  int64_t nulls = std::count_if(keys.begin(), keys.end(), [](int64_t k) { return k < 0; });
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls > 0) {
    ARROW_ASSIGN_OR_RAISE(validity, arrow::AllocateBitmap(n));
    uint8_t* bits = validity->mutable_data();
    for (int64_t i = 0; i < n; ++i) arrow::bit_util::SetBitTo(bits, i, keys[static_cast<std::size_t>(i)] >= 0);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(key_type, n, {std::move(validity), std::move(data)}, nulls));
}

// Whether the library's interning of values of this type tells them apart
// exactly by their bytes, as the total order does: it takes -0.0 for 0.0,
// so floats are not, and nested values it does not intern.
bool interned_by_bytes(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
    case arrow::Type::DATE32: case arrow::Type::DATE64: case arrow::Type::TIME32: case arrow::Type::TIME64:
    case arrow::Type::TIMESTAMP: case arrow::Type::DURATION:
    case arrow::Type::DECIMAL128: case arrow::Type::DECIMAL256:
    case arrow::Type::STRING: case arrow::Type::LARGE_STRING: case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY: case arrow::Type::FIXED_SIZE_BINARY:
      return true;
    default:
      return false;
  }
}

// Where each row's value sits in the vocabulary (negative for a null row)
// and, per entry in value order, the position in `source` that holds it.
struct Keyed {
  std::shared_ptr<arrow::Array> source;
  std::vector<int64_t> entries;
  std::vector<int64_t> keys;
};

// `candidates` stably sorted by value; each run of equal values is one
// entry, held by its first candidate. Answers each candidate's entry.
std::vector<int64_t> rank_in_value_order(std::span<const Scalar> candidates, std::vector<int64_t>& entries) {
  std::vector<int64_t> order;
  order.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].is_null()) order.push_back(static_cast<int64_t>(i));
  }
  auto at = [&](int64_t i) -> const Scalar& { return candidates[static_cast<std::size_t>(i)]; };
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return scalar::compare_scalars(at(a), at(b)) < 0; });
  std::vector<int64_t> rank(candidates.size(), -1);
  std::vector<int64_t> held;  // candidate holding each entry
  for (int64_t i : order) {
    if (held.empty() || scalar::compare_scalars(at(held.back()), at(i)) != 0) held.push_back(i);
    rank[static_cast<std::size_t>(i)] = static_cast<int64_t>(held.size()) - 1;
  }
  entries = std::move(held);
  return rank;
}

arrow::Result<std::vector<Scalar>> read_values(const DataType& value_type, const arrow::Array& values) {
  std::vector<Scalar> read(static_cast<std::size_t>(values.length()), Scalar::null());
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.IsNull(i)) continue;
    Result<Scalar> value = arrow_row_scalar(value_type, values, i);
    if (!value) return boxed_error_status(std::move(value).error());
    read[static_cast<std::size_t>(i)] = std::move(*value);
  }
  return read;
}

// The library interns the rows first (first appearance, by bytes); only its
// distinct values are then read and ordered.
arrow::Result<Keyed> keyed_after_interning(const DataType& value_type, const std::shared_ptr<arrow::Array>& values) {
  ARROW_ASSIGN_OR_RAISE(arrow::Datum encoded, arrow::compute::DictionaryEncode(values));
  std::shared_ptr<arrow::Array> interned = encoded.make_array();
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*interned);
  ARROW_ASSIGN_OR_RAISE(std::vector<Scalar> distinct, read_values(value_type, *dictionary.dictionary()));
  Keyed keyed{dictionary.dictionary(), {}, {}};
  std::vector<int64_t> rank = rank_in_value_order(distinct, keyed.entries);
  const arrow::Array& indices = *dictionary.indices();
  const auto* first = indices.data()->GetValues<int32_t>(1);
  keyed.keys.assign(static_cast<std::size_t>(values->length()), -1);
  for (int64_t row = 0; row < values->length(); ++row) {
    if (!indices.IsNull(row)) keyed.keys[static_cast<std::size_t>(row)] = rank[static_cast<std::size_t>(first[row])];
  }
  return keyed;
}

}  // namespace

arrow::Result<std::shared_ptr<arrow::Array>> dictionary_in_value_order(const DataType& value_type,
                                                                       const std::shared_ptr<arrow::DataType>& target,
                                                                       const std::shared_ptr<arrow::Array>& values,
                                                                       std::span<const Scalar> rows) {
  const auto& type = static_cast<const arrow::DictionaryType&>(*target);
  Keyed keyed;
  if (interned_by_bytes(*values->type())) {
    ARROW_ASSIGN_OR_RAISE(keyed, keyed_after_interning(value_type, values));
  } else {
    std::vector<Scalar> read;
    if (rows.size() != static_cast<std::size_t>(values->length())) {
      ARROW_ASSIGN_OR_RAISE(read, read_values(value_type, *values));
      rows = read;
    }
    keyed.source = values;
    keyed.keys = rank_in_value_order(rows, keyed.entries);
  }
  if (!keyed.entries.empty() && keyed.entries.size() - 1 > largest_position(*type.index_type())) {
    return past_key_capacity();
  }

  const auto count = static_cast<int64_t>(keyed.entries.size());
  auto positions = std::make_shared<arrow::Int64Array>(count, arrow::Buffer::FromVector(std::move(keyed.entries)));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> vocabulary, arrow::compute::Take(*keyed.source, *positions));
  if (!vocabulary->type()->Equals(*type.value_type())) {
    ARROW_ASSIGN_OR_RAISE(vocabulary, vocabulary->View(type.value_type()));
  }
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Array> indices, key_array(type.index_type(), keyed.keys));
  return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::DictionaryArray>(target, indices, vocabulary));
}

}  // namespace kestrum::serie
