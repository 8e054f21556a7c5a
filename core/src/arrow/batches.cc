/*
 * Measures how many bytes Arrow arrays reference, compares field names, and assembles validated
 * record batches. Sizing starts per column and dispatches on the array's type; nested layouts
 * recurse into their children, list-like ones by slicing the child to the rows their offsets
 * reach. A child's size is therefore measured by the same rules as a top-level column's. Nothing
 * is cached or shared between calls.
 */
#include "kestrum/arrow/batches.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/key_value_metadata.h>

#include <algorithm>
#include <unordered_map>

#include "kestrum/string/fold.h"

namespace kestrum::arrow_bridge {

namespace {

// The offsets window of the rows (a slice counts only its own offsets) and
// the child rows they reach.
template <class Offset>
uint64_t offsets_and_child(const arrow::Array& array, const arrow::Array& child) {
  const arrow::ArrayData& data = *array.data();
  if (data.buffers.size() < 2 || data.buffers[1] == nullptr) return 0;
  uint64_t total = (static_cast<uint64_t>(array.length()) + 1) * sizeof(Offset);
  // An empty array may come with an empty offsets buffer, so the offsets are not read.
  if (array.length() == 0) return total;
  // GetValues already applies the array's own offset, so index 0 is the slice's first row.
  const Offset* offsets = data.GetValues<Offset>(1);
  int64_t first = static_cast<int64_t>(offsets[0]);
  int64_t last = static_cast<int64_t>(offsets[array.length()]);
  // Three rows with 32-bit offsets 4, 6, 6, 10 cost 16 bytes of offsets plus child rows 4 to 9.
  if (last > first) total += array_kind_bytes(*child.Slice(first, last - first));
  return total;
}

}  // namespace

uint64_t array_kind_bytes(const arrow::Array& array) {
  uint64_t total = 0;
  const arrow::ArrayData& data = *array.data();
  if (!data.buffers.empty() && data.buffers[0] != nullptr) total += (static_cast<uint64_t>(array.length()) + 7) / 8;
  switch (array.type_id()) {
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING_VIEW: {
      const auto& views = static_cast<const arrow::BinaryViewArray&>(array);
      const arrow::BinaryViewType::c_type* raw = views.raw_values();
      for (int64_t i = 0; i < array.length(); ++i) {
        total += 16;
        // Short values live inside the 16-byte view: 12 bytes of text cost 16, 13 bytes cost 29.
        // Views that share the same bytes each count them.
        if (raw[i].size() > arrow::BinaryViewType::kInlineSize) total += static_cast<uint64_t>(raw[i].size());
      }
      return total;
    }
    case arrow::Type::LIST:
    case arrow::Type::MAP:
      return total + list_array_bytes(array);
    case arrow::Type::LARGE_LIST:
      return total + offsets_and_child<int64_t>(array, *static_cast<const arrow::LargeListArray&>(array).values());
    case arrow::Type::STRUCT: {
      const auto& record = static_cast<const arrow::StructArray&>(array);
      for (int i = 0; i < record.num_fields(); ++i) {
        // StructArray::field returns the child already cut to the struct's offset and length, so
        // no slicing is needed here.
        std::shared_ptr<arrow::Array> child = record.field(i);
        total += array_kind_bytes(*child);
      }
      return total;
    }
    case arrow::Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(array);
      // A slice narrows only the indices; the whole dictionary is counted however few keys are
      // used.
      return total + array_kind_bytes(*dictionary.indices()) + array_kind_bytes(*dictionary.dictionary());
    }
    default: {
      // The validity counted above is part of both Arrow measures: only the
      // layout's own bytes are added here.
      uint64_t whole = static_cast<uint64_t>(arrow::util::TotalBufferSize(data));
      arrow::Result<int64_t> viewed = arrow::util::ReferencedBufferSize(array);
      // For 10 int64 rows sliced from 1000 without nulls, the buffers hold at least 8000 bytes but
      // the slice views 80, so 80 wins. If Arrow cannot measure the view, the full buffers count.
      uint64_t own = viewed.ok() ? std::min(whole, static_cast<uint64_t>(*viewed)) : whole;
      return own;
    }
  }
}

uint64_t list_array_bytes(const arrow::Array& array) {
  return offsets_and_child<int32_t>(array, *static_cast<const arrow::ListArray&>(array).values());
}

uint64_t batch_byte_size(std::span<const std::shared_ptr<arrow::Array>> columns) {
  uint64_t total = 0;
  for (const std::shared_ptr<arrow::Array>& column : columns) total += array_kind_bytes(*column);
  return total;
}

bool column_names_match(std::span<const std::shared_ptr<arrow::Field>> a,
                        std::span<const std::shared_ptr<arrow::Field>> b) {
  // Equal lengths keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!string::equal_ignoring_ascii_case(a[i]->name(), b[i]->name())) return false;
  }
  return true;
}

Result<std::shared_ptr<arrow::RecordBatch>> record_batch_from_columns(
    const arrow::Schema& source, int64_t rows, std::vector<std::shared_ptr<arrow::Field>> fields,
    std::vector<std::shared_ptr<arrow::Array>> columns) {
  std::shared_ptr<const arrow::KeyValueMetadata> metadata = source.metadata();
  auto schema = std::make_shared<arrow::Schema>(std::move(fields), metadata ? metadata->Copy() : nullptr);
  std::shared_ptr<arrow::RecordBatch> batch = arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
  // Make checks nothing itself; Validate catches column lengths that differ from `rows` and types
  // that differ from the fields, without scanning all the values.
  if (arrow::Status valid = batch->Validate(); !valid.ok()) return Error::arrow(valid);
  return batch;
}

}  // namespace kestrum::arrow_bridge
