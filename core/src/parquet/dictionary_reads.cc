/*
 * Chooses from the file footer which text and byte leaves can be decoded as dictionaries, then
 * turns the decoded batches into the columns a schema names. The reader made by gathered_reader
 * pulls a batch from the reader it wraps, converts columns according to the type the schema field
 * asks for, and queues the result until the caller takes it. A view target copies fixed-size views
 * and shares the value bytes; a plain target copies the bytes and may split the batch by rows.
 * Dictionary value types and indices are checked while reading, so a mismatch comes back as an
 * error from ReadNext.
 */
#include "kestrum/parquet/dictionary_reads.h"

#include <arrow/array.h>
#include <arrow/compute/api_vector.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/binary_view_util.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <deque>
#include <limits>

namespace kestrum::parquet_bridge {

namespace {

// Needs at least one counted data page as proof, so a chunk with no encoding statistics gives
// false. Five RLE_DICTIONARY data pages plus the dictionary page give true; one further PLAIN data
// page gives false. The dictionary page is skipped because its own encoding says nothing about how
// the rows are stored.
bool all_data_pages_dictionary_encoded(const ::parquet::ColumnChunkMetaData& chunk) {
  const std::vector<::parquet::PageEncodingStats>& stats = chunk.encoding_stats();
  bool any_data = false;
  for (const ::parquet::PageEncodingStats& page : stats) {
    if (page.page_type != ::parquet::PageType::DATA_PAGE && page.page_type != ::parquet::PageType::DATA_PAGE_V2) {
      continue;
    }
    if (page.count <= 0) continue;
    if (page.encoding != ::parquet::Encoding::PLAIN_DICTIONARY &&
        page.encoding != ::parquet::Encoding::RLE_DICTIONARY) {
      return false;
    }
    any_data = true;
  }
  return any_data;
}

bool plain_bytes(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRING || type.id() == arrow::Type::BINARY;
}

// The bytes the values at the indices take once gathered; nothing past the
// most 32-bit offsets can address.
bool gathered_bytes_fit(const arrow::DictionaryArray& column, int64_t offset, int64_t length) {
  // A value counts once for every row that refers to it, so a small dictionary can still gather
  // into too much text. With a value of 2^30 bytes, the first row brings the total to 2^30 and the
  // second to 2^31, one past the limit of 2^31 - 1, and the answer is false. Stopping there also
  // keeps the 64-bit total far from overflow.
  const auto& values = static_cast<const arrow::BinaryArray&>(*column.dictionary());
  const auto& indices = *column.indices();
  constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
  int64_t total = 0;
  auto add = [&](auto* raw) {
    // raw_values() already starts at the array's own offset, so i counts from the first row of
    // this slice, as IsNull(i) does.
    for (int64_t i = offset; i < offset + length; ++i) {
      if (indices.IsNull(i)) continue;
      const int64_t k = static_cast<int64_t>(raw[i]);
      if (k < 0 || k >= values.length()) continue;  // the gather refuses it
      total += values.value_length(k);
      if (total > kMost) return false;
    }
    return true;
  };
  switch (indices.type_id()) {
    case arrow::Type::INT8: return add(static_cast<const arrow::Int8Array&>(indices).raw_values());
    case arrow::Type::INT16: return add(static_cast<const arrow::Int16Array&>(indices).raw_values());
    case arrow::Type::INT32: return add(static_cast<const arrow::Int32Array&>(indices).raw_values());
    case arrow::Type::INT64: return add(static_cast<const arrow::Int64Array&>(indices).raw_values());
    default: return true;
  }
}

// Text pairs with text and bytes with bytes. The large variants match neither pair, which matters
// because callers cast a matching array to BinaryArray and read 32-bit offsets.
bool view_of(const arrow::DataType& view, const arrow::DataType& plain) {
  return (view.id() == arrow::Type::STRING_VIEW && plain.id() == arrow::Type::STRING) ||
         (view.id() == arrow::Type::BINARY_VIEW && plain.id() == arrow::Type::BINARY);
}

// The validity of `length` rows from `offset` of a bitmap, as a buffer of
// its own offset 0 (shared when the offset falls on a byte).
arrow::Result<std::shared_ptr<arrow::Buffer>> validity_from(const arrow::ArrayData& data) {
  // A null buffer means that all rows are valid. An unknown null count is not 0, so in that case
  // the bitmap is still passed on.
  if (data.null_count == 0 || data.buffers.empty() || data.buffers[0] == nullptr) return nullptr;
  // With offset 16 and length 10 the slice starts at byte 2 and spans (10 + 7) / 8 = 2 bytes. Bits
  // after the tenth may belong to later rows, but the new array's length keeps them out of use.
  if (data.offset % 8 == 0) return arrow::SliceBuffer(data.buffers[0], data.offset / 8, (data.length + 7) / 8);
  // An offset such as 3 falls inside a byte, where a buffer cannot start, so the bits are copied
  // and shifted down to bit 0.
  return arrow::internal::CopyBitmap(arrow::default_memory_pool(), data.buffers[0]->data(), data.offset, data.length);
}

// The views of a plain array's values, each into its value bytes (buffer 0
// of the view array), which the view array shares.
arrow::Result<std::shared_ptr<arrow::Buffer>> value_views(const arrow::BinaryArray& values) {
  using View = arrow::BinaryViewType::c_type;
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> views,
                        arrow::AllocateBuffer(values.length() * static_cast<int64_t>(sizeof(View))));
  View* out = reinterpret_cast<View*>(views->mutable_data());
  const uint8_t* bytes = values.value_data() == nullptr ? nullptr : values.value_data()->data();
  for (int64_t i = 0; i < values.length(); ++i) {
    // The offset is counted from the start of the whole value buffer, even for a sliced array, so
    // the views stay right as long as that buffer is shared unsliced.
    const int32_t at = values.value_offset(i);
    const int32_t size = values.value_length(i);
    // A value of up to 12 bytes is stored inside the view itself. A longer one, say 20 bytes at
    // offset 100, keeps its size, a 4-byte prefix, buffer index 0 and offset 100. That index
    // counts data buffers after the validity and the views, so it means the third buffer of the
    // array data.
    out[i] = arrow::util::ToBinaryView(bytes + at, size, 0, at);
  }
  return std::shared_ptr<arrow::Buffer>(std::move(views));
}

arrow::Result<std::shared_ptr<arrow::Array>> plain_as_views(const arrow::Array& column,
                                                            const std::shared_ptr<arrow::DataType>& type) {
  // The new array has offset 0, so both the views and the validity are rebuilt to start at the
  // column's first row; keeping the old offset for either would shift nulls against values.
  const auto& values = static_cast<const arrow::BinaryArray&>(column);
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> views, value_views(values));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> validity, validity_from(*column.data()));
  std::shared_ptr<arrow::Buffer> data = values.value_data();
  if (data == nullptr) {
    ARROW_ASSIGN_OR_RAISE(data, arrow::AllocateBuffer(0));
  }
  return arrow::MakeArray(arrow::ArrayData::Make(type, column.length(), {std::move(validity), std::move(views), data},
                                                 column.null_count()));
}

// Builds one view per dictionary entry and then copies that view to each row that refers to it.
// Repeated rows point at the same bytes, so the text does not grow with the row count and the
// batch needs no splitting here. The result keeps the dictionary's whole value buffer alive.
arrow::Result<std::shared_ptr<arrow::Array>> dictionary_as_views(const arrow::DictionaryArray& column,
                                                                 const std::shared_ptr<arrow::DataType>& type) {
  using View = arrow::BinaryViewType::c_type;
  const auto& values = static_cast<const arrow::BinaryArray&>(*column.dictionary());
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> entry_views, value_views(values));
  const View* entries = reinterpret_cast<const View*>(entry_views->data());
  const int64_t count = values.length();
  const arrow::Array& indices = *column.indices();
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> views,
                        arrow::AllocateBuffer(column.length() * static_cast<int64_t>(sizeof(View))));
  View* out = reinterpret_cast<View*>(views->mutable_data());
  // The validity bits read straight from the bitmap: a call per row to the
  // array's own check costs more than the gather itself.
  const uint8_t* valid = indices.null_count() > 0 ? indices.null_bitmap_data() : nullptr;
  // The bitmap pointer ignores the array's offset while raw_values() includes it, so validity is
  // read at `at + i` and the index at plain i.
  const int64_t at = indices.offset();
  auto gather = [&](auto* raw) -> arrow::Status {
    for (int64_t i = 0; i < column.length(); ++i) {
      if (valid != nullptr && !arrow::bit_util::GetBit(valid, at + i)) {
        // The index under a null may hold anything and is not looked at; an empty view keeps
        // uninitialised memory out of the result.
        out[i] = View{};
        continue;
      }
      const int64_t k = static_cast<int64_t>(raw[i]);
      // The index addresses the entries directly, so this check is what prevents a read past them.
      // With 5 values, index 4 is the last one accepted.
      if (k < 0 || k >= count) {
        return arrow::Status::Invalid("a Parquet dictionary index ", k, " lies outside its ", count, " values");
      }
      out[i] = entries[k];
    }
    return arrow::Status::OK();
  };
  switch (indices.type_id()) {
    case arrow::Type::INT8: ARROW_RETURN_NOT_OK(gather(static_cast<const arrow::Int8Array&>(indices).raw_values())); break;
    case arrow::Type::INT16: ARROW_RETURN_NOT_OK(gather(static_cast<const arrow::Int16Array&>(indices).raw_values())); break;
    case arrow::Type::INT32: ARROW_RETURN_NOT_OK(gather(static_cast<const arrow::Int32Array&>(indices).raw_values())); break;
    case arrow::Type::INT64: ARROW_RETURN_NOT_OK(gather(static_cast<const arrow::Int64Array&>(indices).raw_values())); break;
    default: return arrow::Status::Invalid("a Parquet dictionary has indices of type ", indices.type()->ToString());
  }
  // Nulls come from the indices, because it is they that have one slot per row.
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> validity, validity_from(*indices.data()));
  std::shared_ptr<arrow::Buffer> data = values.value_data();
  if (data == nullptr) {
    ARROW_ASSIGN_OR_RAISE(data, arrow::AllocateBuffer(0));
  }
  return arrow::MakeArray(arrow::ArrayData::Make(
      type, column.length(), {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(views)), data},
      indices.null_count()));
}

// Wraps the decoding reader and hands out its rows in the same order. One decoded batch can become
// several, which wait in the queue.
class GatheredReader final : public arrow::RecordBatchReader {
 public:
  GatheredReader(iobase::BatchReaderPtr decoded, std::shared_ptr<arrow::Schema> schema)
      : decoded_(std::move(decoded)), schema_(std::move(schema)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    // A successful gather queues at least one batch, even for zero rows, so an empty decoded batch
    // is passed on as an empty batch. The end is a null batch with an OK status.
    while (pending_.empty()) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ARROW_RETURN_NOT_OK(decoded_->ReadNext(&batch));
      if (batch == nullptr) return arrow::Status::OK();
      ARROW_RETURN_NOT_OK(gather(*batch, 0, batch->num_rows()));
    }
    *out = std::move(pending_.front());
    pending_.pop_front();
    return arrow::Status::OK();
  }

  arrow::Status Close() override { return decoded_->Close(); }

 private:
  // Rows [offset, offset + length) of the batch, gathered, queued in as few
  // parts as the 32-bit offsets allow.
  arrow::Status gather(const arrow::RecordBatch& batch, int64_t offset, int64_t length) {
    // Comes first because the loop uses the batch's column number to look up the schema field.
    if (batch.num_columns() != schema_->num_fields()) {
      return arrow::Status::Invalid("a Parquet batch holds ", batch.num_columns(), " columns where ",
                                    schema_->num_fields(), " were read");
    }
    arrow::ArrayVector columns;
    columns.reserve(static_cast<std::size_t>(batch.num_columns()));
    for (int c = 0; c < batch.num_columns(); ++c) {
      std::shared_ptr<arrow::Array> column = batch.column(c)->Slice(offset, length);
      const std::shared_ptr<arrow::DataType>& wanted_type = schema_->field(c)->type();
      const arrow::DataType& wanted = *wanted_type;
      if (column->type_id() == arrow::Type::DICTIONARY &&
          (wanted.id() == arrow::Type::STRING_VIEW || wanted.id() == arrow::Type::BINARY_VIEW)) {
        const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*column);
        // dictionary_as_views casts the dictionary to BinaryArray unchecked, so its value type has
        // to be settled here.
        if (!view_of(wanted, *dictionary.dictionary()->type())) {
          return arrow::Status::Invalid("a Parquet dictionary column holds ", dictionary.dictionary()->type()->ToString(),
                                        " values where ", wanted.ToString(), " was read");
        }
        ARROW_ASSIGN_OR_RAISE(column, dictionary_as_views(dictionary, wanted_type));
      } else if (view_of(wanted, *column->type())) {
        ARROW_ASSIGN_OR_RAISE(column, plain_as_views(*column, wanted_type));
      } else if (column->type_id() == arrow::Type::DICTIONARY && plain_bytes(wanted)) {
        const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*column);
        if (!dictionary.dictionary()->type()->Equals(wanted)) {
          return arrow::Status::Invalid("a Parquet dictionary column holds ", dictionary.dictionary()->type()->ToString(),
                                        " values where ", wanted.ToString(), " was read");
        }
        // The row check ends the recursion: a single value already fits 32-bit offsets in its
        // dictionary. Five rows that are too large become 2 and then 3, in that order. All columns
        // are sliced again for each half, since the columns of a batch must stay equally long, and
        // the ones converted so far in this call are dropped.
        if (length > 1 && !gathered_bytes_fit(dictionary, 0, length)) {
          const int64_t half = length / 2;
          ARROW_RETURN_NOT_OK(gather(batch, offset, half));
          return gather(batch, offset + half, length - half);
        }
        // Take turns a null index into a null row and, with its default bounds check, fails on an
        // index outside the dictionary.
        ARROW_ASSIGN_OR_RAISE(column, arrow::compute::Take(*dictionary.dictionary(), *dictionary.indices()));
      }
      columns.push_back(std::move(column));
    }
    // Make does not compare columns with the schema, so a column that no branch converted must
    // already have its field's type.
    pending_.push_back(arrow::RecordBatch::Make(schema_, length, std::move(columns)));
    return arrow::Status::OK();
  }

  iobase::BatchReaderPtr decoded_;
  std::shared_ptr<arrow::Schema> schema_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> pending_;
};

}  // namespace

std::vector<int> dictionary_decoded_leaves(const ::parquet::FileMetaData& metadata, const arrow::Schema& schema,
                                           const std::vector<int>& leaves, const std::vector<int>& row_groups) {
  std::vector<int> chosen;
  // Without row groups the test below would pass for lack of a counterexample.
  if (row_groups.empty()) return chosen;
  const ::parquet::SchemaDescriptor& descriptor = *metadata.schema();
  const ::parquet::schema::GroupNode* root = descriptor.group_node();
  for (int leaf : leaves) {
    if (leaf < 0 || leaf >= descriptor.num_columns()) continue;
    const ::parquet::ColumnDescriptor* column = descriptor.Column(leaf);
    if (column->physical_type() != ::parquet::Type::BYTE_ARRAY) continue;
    const ::parquet::schema::Node* top = descriptor.GetColumnRoot(leaf);
    // A leaf is its own column root when it sits directly under the schema root. One inside a
    // struct or list has the enclosing field as its root and is left out.
    if (top == nullptr || top != column->schema_node().get()) continue;
    // Leaf and field numbers drift apart after a nested field: with a struct of two leaves
    // followed by a string, the string is leaf 2 but field 1.
    const int field = root->FieldIndex(*top);
    if (field < 0 || field >= schema.num_fields() || !plain_bytes(*schema.field(field)->type())) continue;
    bool every = true;
    for (int g : row_groups) {
      if (g < 0 || g >= metadata.num_row_groups()) {
        every = false;
        break;
      }
      std::unique_ptr<::parquet::RowGroupMetaData> group = metadata.RowGroup(g);
      // A single chunk with a plain data page rules the leaf out for the whole read, because the
      // choice holds for all the row groups together.
      if (leaf >= group->num_columns() || !all_data_pages_dictionary_encoded(*group->ColumnChunk(leaf))) {
        every = false;
        break;
      }
    }
    if (every) chosen.push_back(leaf);
  }
  return chosen;
}

// WithType replaces the type alone, so name, nullability and metadata stay.
std::shared_ptr<arrow::Field> as_view_field(const std::shared_ptr<arrow::Field>& field) {
  switch (field->type()->id()) {
    case arrow::Type::STRING: return field->WithType(arrow::utf8_view());
    case arrow::Type::BINARY: return field->WithType(arrow::binary_view());
    default: return field;
  }
}

iobase::BatchReaderPtr gathered_reader(iobase::BatchReaderPtr decoded, std::shared_ptr<arrow::Schema> schema) {
  return std::make_shared<GatheredReader>(std::move(decoded), std::move(schema));
}

}  // namespace kestrum::parquet_bridge
