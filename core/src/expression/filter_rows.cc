// The rows a predicate keeps of a batch: the mask, then every column gathered
// along it. Fixed-width values, byte strings and views are gathered here; any
// other layout goes through Arrow's filter kernel.
#include <arrow/api.h>
#include <arrow/compute/api_scalar.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/thread_pool.h>

#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/serie/serie.h"

namespace kestrum::expression {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Calls `kept(position)` for every set bit of a mask without nulls, in
// order. Whole words are skipped where nothing is kept, so a selective mask
// costs a word per 64 rows plus a step per kept row.
template <class Kept>
void for_each_kept(const arrow::BooleanArray& mask, Kept&& kept) {
  const uint8_t* bits = mask.values()->data();
  const int64_t offset = mask.offset();
  const int64_t length = mask.length();
  int64_t i = 0;
  if (offset % 8 == 0) {
    const uint8_t* bytes = bits + offset / 8;
    for (; i + 64 <= length; i += 64) {
      uint64_t word;
      std::memcpy(&word, bytes + i / 8, sizeof word);
      while (word != 0) {
        kept(i + std::countr_zero(word));
        word &= word - 1;
      }
    }
  }
  for (; i < length; ++i) {
    if (arrow::bit_util::GetBit(bits, offset + i)) kept(i);
  }
}

template <class T>
void gather_values(const T* in, const uint8_t* in_valid, int64_t in_offset, const arrow::BooleanArray& mask, T* out,
                   uint8_t* out_valid) {
  int64_t n = 0;
  if (out_valid == nullptr) {
    for_each_kept(mask, [&](int64_t at) { out[n++] = in[at]; });
    return;
  }
  for_each_kept(mask, [&](int64_t at) {
    out[n] = in[at];
    arrow::bit_util::SetBitTo(out_valid, n, arrow::bit_util::GetBit(in_valid, in_offset + at));
    ++n;
  });
}

// The validity of the kept rows, or none when no kept row is null.
arrow::Result<std::shared_ptr<arrow::Buffer>> gather_validity(const arrow::Array& column, const arrow::BooleanArray& mask,
                                                              int64_t kept, int64_t& null_count) {
  null_count = 0;
  if (column.null_count() == 0 || column.null_bitmap_data() == nullptr) return std::shared_ptr<arrow::Buffer>();
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> validity, arrow::AllocateEmptyBitmap(kept));
  const uint8_t* in = column.null_bitmap_data();
  const int64_t in_offset = column.offset();
  uint8_t* out = validity->mutable_data();
  int64_t n = 0;
  for_each_kept(mask, [&](int64_t at) { arrow::bit_util::SetBitTo(out, n++, arrow::bit_util::GetBit(in, in_offset + at)); });
  null_count = kept - arrow::internal::CountSetBits(validity->data(), 0, kept);
  if (null_count == 0) return std::shared_ptr<arrow::Buffer>();
  return validity;
}

// The rows a mask without nulls keeps of a column of 1, 2, 4 or 8 byte
// values, copied value by value; nothing for any other layout.
ArrayPtr gather_fixed_width(const arrow::Array& column, const arrow::BooleanArray& mask, int64_t kept) {
  const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(column.type().get());
  const arrow::Type::type id = column.type_id();
  if (fixed == nullptr || id == arrow::Type::BOOL || id == arrow::Type::FIXED_SIZE_BINARY ||
      id == arrow::Type::DICTIONARY || id == arrow::Type::EXTENSION || mask.null_count() > 0 ||
      column.length() != mask.length() || column.data()->buffers.size() != 2) {
    return nullptr;
  }
  const int width = fixed->bit_width();
  if (width != 8 && width != 16 && width != 32 && width != 64) return nullptr;
  auto values = arrow::AllocateBuffer(kept * (width / 8));
  if (!values.ok()) return nullptr;
  std::shared_ptr<arrow::Buffer> validity;
  const bool nulls = column.null_count() > 0 && column.null_bitmap_data() != nullptr;
  if (nulls) {
    auto bits = arrow::AllocateEmptyBitmap(kept);
    if (!bits.ok()) return nullptr;
    validity = std::move(*bits);
  }
  const uint8_t* in_valid = nulls ? column.null_bitmap_data() : nullptr;
  uint8_t* out_valid = nulls ? validity->mutable_data() : nullptr;
  uint8_t* out = (*values)->mutable_data();
  const arrow::ArrayData& d = *column.data();
  switch (width) {
    case 8: gather_values(d.GetValues<uint8_t>(1), in_valid, d.offset, mask, out, out_valid); break;
    case 16: gather_values(d.GetValues<uint16_t>(1), in_valid, d.offset, mask, reinterpret_cast<uint16_t*>(out), out_valid); break;
    case 32: gather_values(d.GetValues<uint32_t>(1), in_valid, d.offset, mask, reinterpret_cast<uint32_t*>(out), out_valid); break;
    default: gather_values(d.GetValues<uint64_t>(1), in_valid, d.offset, mask, reinterpret_cast<uint64_t*>(out), out_valid); break;
  }
  int64_t null_count = 0;
  if (nulls) {
    null_count = kept - arrow::internal::CountSetBits(validity->data(), 0, kept);
    if (null_count == 0) validity = nullptr;
  }
  return arrow::MakeArray(arrow::ArrayData::Make(column.type(), kept,
                                                 {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*values))},
                                                 null_count));
}

// The kept rows of a byte-string column whose buffers were checked for size
// only: each kept row's offsets are checked against the data before its
// bytes are copied, and the kept text of a utf8 column is checked to be
// UTF-8 (unless the whole column was checked), so rows the mask drops are
// never read.
template <class Offset>
arrow::Result<ArrayPtr> gather_bytes(const arrow::Array& column, const arrow::BooleanArray& mask, int64_t kept,
                                     bool whole) {
  const arrow::ArrayData& d = *column.data();
  const Offset* offsets = d.GetValues<Offset>(1);
  const uint8_t* data = d.buffers[2] ? d.buffers[2]->data() : nullptr;
  const int64_t size = d.buffers[2] ? d.buffers[2]->size() : 0;
  int64_t bytes = 0;
  bool sound = true;
  for_each_kept(mask, [&](int64_t at) {
    const int64_t start = offsets[at];
    const int64_t end = offsets[at + 1];
    if (start < 0 || end < start || end > size) sound = false;
    else bytes += end - start;
  });
  if (!sound) return arrow::Status::Invalid("a kept row of a ", column.type()->ToString(), " column has offsets outside its data");
  if (bytes > std::numeric_limits<Offset>::max()) {
    return arrow::Status::CapacityError("the kept rows of a ", column.type()->ToString(), " column exceed its offset range");
  }
  int64_t null_count = 0;
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> validity, gather_validity(column, mask, kept, null_count));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> out_offsets, arrow::AllocateBuffer((kept + 1) * sizeof(Offset)));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> out_data, arrow::AllocateBuffer(bytes));
  auto* o = reinterpret_cast<Offset*>(out_offsets->mutable_data());
  uint8_t* v = out_data->mutable_data();
  Offset written = 0;
  int64_t n = 0;
  o[0] = 0;
  for_each_kept(mask, [&](int64_t at) {
    const Offset start = offsets[at];
    const Offset length = offsets[at + 1] - start;
    // Short values byte by byte: a call per value would cost more.
    if (length <= 16) {
      for (Offset b = 0; b < length; ++b) v[written + b] = data[start + b];
    } else {
      std::memcpy(v + written, data + start, static_cast<std::size_t>(length));
    }
    written += length;
    o[++n] = written;
  });
  ArrayPtr out = arrow::MakeArray(arrow::ArrayData::Make(
      column.type(), kept, {std::move(validity), std::move(out_offsets), std::move(out_data)}, null_count));
  if (!whole && (column.type_id() == arrow::Type::STRING || column.type_id() == arrow::Type::LARGE_STRING)) {
    ARROW_RETURN_NOT_OK(serie::validate_arrow_array_full(*out));
  }
  return out;
}

// The kept rows of a string or binary view column: the kept views, copied,
// over the column's own data buffers, shared.
arrow::Result<ArrayPtr> gather_views(const arrow::Array& column, const arrow::BooleanArray& mask, int64_t kept) {
  using View = arrow::BinaryViewType::c_type;
  const arrow::ArrayData& d = *column.data();
  const View* views = d.GetValues<View>(1);
  int64_t null_count = 0;
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> validity, gather_validity(column, mask, kept, null_count));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> out_views, arrow::AllocateBuffer(kept * sizeof(View)));
  auto* out = reinterpret_cast<View*>(out_views->mutable_data());
  int64_t n = 0;
  for_each_kept(mask, [&](int64_t at) { out[n++] = views[at]; });
  std::vector<std::shared_ptr<arrow::Buffer>> buffers{std::move(validity), std::move(out_views)};
  buffers.insert(buffers.end(), d.buffers.begin() + 2, d.buffers.end());
  return arrow::MakeArray(arrow::ArrayData::Make(column.type(), kept, std::move(buffers), null_count));
}

// The type with every string and binary view under it in its large layout;
// null when nothing under it is a view.
std::shared_ptr<arrow::DataType> without_views(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case arrow::Type::STRING_VIEW: return arrow::large_utf8();
    case arrow::Type::BINARY_VIEW: return arrow::large_binary();
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::MAP:
    case arrow::Type::STRUCT: {
      arrow::FieldVector children = type->fields();
      bool changed = false;
      for (auto& child : children) {
        if (std::shared_ptr<arrow::DataType> plain = without_views(child->type())) {
          child = child->WithType(std::move(plain));
          changed = true;
        }
      }
      if (!changed) return nullptr;
      switch (type->id()) {
        case arrow::Type::LIST: return arrow::list(children[0]);
        case arrow::Type::LARGE_LIST: return arrow::large_list(children[0]);
        case arrow::Type::FIXED_SIZE_LIST:
          return arrow::fixed_size_list(children[0], static_cast<const arrow::FixedSizeListType&>(*type).list_size());
        case arrow::Type::MAP: {
          const auto& entries = static_cast<const arrow::StructType&>(*children[0]->type());
          return std::make_shared<arrow::MapType>(entries.field(0), entries.field(1),
                                                  static_cast<const arrow::MapType&>(*type).keys_sorted());
        }
        default: return arrow::struct_(std::move(children));
      }
    }
    default: return nullptr;
  }
}

// The kept rows of a column with views nested in it, which Arrow's filter
// kernel does not take: filtered in the large layouts, then laid out in the
// column's own type again.
arrow::Result<ArrayPtr> filter_nested_views(const ArrayPtr& column, const std::shared_ptr<arrow::DataType>& plain,
                                            const arrow::Datum& selection) {
  ARROW_ASSIGN_OR_RAISE(arrow::Datum widened, arrow::compute::Cast(arrow::Datum(column), plain));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum filtered, arrow::compute::Filter(widened, selection));
  ARROW_ASSIGN_OR_RAISE(arrow::Datum back, arrow::compute::Cast(filtered, column->type()));
  return back.make_array();
}

bool is_always_true_root(const Bound& bound) {
  return bound.root.is_literal() && bound.root.value.kind() == scalar::ScalarKind::Boolean && bound.root.value.as_bool();
}

}  // namespace

// The kept rows of one column. With `whole` the column was checked in full
// before; without, only for shape, and it is read only as far as its kept
// rows once they are checked.
ArrowResult<ArrayPtr> gather_kept_rows(const ArrayPtr& column, const arrow::BooleanArray& mask, int64_t kept,
                                       bool whole) {
  if (ArrayPtr gathered = gather_fixed_width(*column, mask, kept)) return gathered;
  const arrow::Type::type id = column->type_id();
  if (mask.null_count() == 0 && (id == arrow::Type::STRING || id == arrow::Type::BINARY)) {
    auto gathered = gather_bytes<int32_t>(*column, mask, kept, whole);
    if (!gathered.ok()) return ArrowRecordError::arrow(gathered.status());
    return std::move(*gathered);
  }
  if (mask.null_count() == 0 && (id == arrow::Type::LARGE_STRING || id == arrow::Type::LARGE_BINARY)) {
    auto gathered = gather_bytes<int64_t>(*column, mask, kept, whole);
    if (!gathered.ok()) return ArrowRecordError::arrow(gathered.status());
    return std::move(*gathered);
  }
  if (!whole) {
    if (arrow::Status st = serie::validate_arrow_array_full(*column); !st.ok()) return ArrowRecordError::arrow(st);
  }
  if (mask.null_count() == 0 && (id == arrow::Type::STRING_VIEW || id == arrow::Type::BINARY_VIEW)) {
    auto gathered = gather_views(*column, mask, kept);
    if (!gathered.ok()) return ArrowRecordError::arrow(gathered.status());
    return std::move(*gathered);
  }
  const arrow::Datum selection(mask.data());
  if (std::shared_ptr<arrow::DataType> plain = without_views(column->type())) {
    auto filtered = filter_nested_views(column, plain, selection);
    if (!filtered.ok()) return ArrowRecordError::arrow(filtered.status());
    return std::move(*filtered);
  }
  auto filtered = arrow::compute::Filter(arrow::Datum(column), selection);
  if (!filtered.ok()) return ArrowRecordError::arrow(filtered.status());
  return filtered->make_array();
}

namespace {

// The kept rows of every column.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> gather_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                              const arrow::BooleanArray& mask, int64_t kept,
                                                              bool whole) {
  arrow::ArrayVector arrays;
  arrays.reserve(static_cast<std::size_t>(batch->num_columns()));
  for (const ArrayPtr& column : batch->columns()) {
    KS_ASSIGN_OR_RETURN(ArrayPtr gathered, gather_kept_rows(column, mask, kept, whole));
    arrays.push_back(std::move(gathered));
  }
  return arrow::RecordBatch::Make(batch->schema(), kept, std::move(arrays));
}

ArrowResult<std::shared_ptr<arrow::RecordBatch>> filter_checked_batch(const Bound& bound,
                                                                      const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                      bool whole) {
  if (is_always_true_root(bound)) return batch;
  if (!whole) {
    // Shape first: every column holds the batch's rows under its schema
    // field, its buffers as large as its layout needs.
    if (arrow::Status st = arrow_bridge::check_batch_columns(*batch, {}); !st.ok()) return ArrowRecordError::arrow(st);
  }
  // The columns the predicate reads are checked in full as it reads them.
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::BooleanArray> mask, filter_mask(bound, *batch));
  const int64_t kept = mask->true_count();
  if (kept == mask->length()) {
    if (!whole) {
      if (arrow::Status st = arrow_bridge::check_batch_in_full(*batch); !st.ok()) return ArrowRecordError::arrow(st);
    }
    return batch;
  }
  return gather_batch(batch, *mask, kept, whole);
}

// A batch this long or longer is filtered as slices of at least
// kSliceRows rows on scoped workers, one output batch a slice.
constexpr int64_t kSliceRows = int64_t{1} << 20;

// A term calling a user function is filtered on the calling thread.

class FilteringReader final : public arrow::RecordBatchReader {
 public:
  FilteringReader(Bound bound, std::shared_ptr<arrow::RecordBatchReader> inner, bool whole)
      : bound_(std::move(bound)),
        inner_(std::move(inner)),
        schema_(inner_->schema()),
        whole_(whole),
        sliced_(!calls_user_function(bound_.root)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    if (!ready_.empty()) {
      *out = std::move(ready_.front());
      ready_.pop_front();
      return arrow::Status::OK();
    }
    std::shared_ptr<arrow::RecordBatch> next;
    ARROW_RETURN_NOT_OK(inner_->ReadNext(&next));
    if (next == nullptr) {
      *out = nullptr;
      return arrow::Status::OK();
    }
    // The workers: the Arrow CPU pool's capacity (what pyarrow's
    // set_cpu_count sets), on threads of this call's own.
    const uint64_t workers = sliced_ ? static_cast<uint64_t>(std::max(1, arrow::GetCpuThreadPoolCapacity())) : 1;
    const int64_t rows = next->num_rows();
    if (workers < 2 || rows < 2 * kSliceRows) {
      auto filtered = filter_checked_batch(bound_, next, whole_);
      if (!filtered) return arrow_bridge::external_arrow_status(std::move(filtered).error());
      *out = std::move(*filtered);
      return arrow::Status::OK();
    }
    const int64_t count = std::min<int64_t>(static_cast<int64_t>(workers) * 2, rows / kSliceRows);
    const int64_t length = (rows + count - 1) / count;
    std::vector<ArrowResult<std::shared_ptr<arrow::RecordBatch>>> parts =
        parallel::scoped_claim_map(workers, static_cast<uint64_t>(count), [&](uint64_t i) {
          const int64_t start = static_cast<int64_t>(i) * length;
          return filter_checked_batch(bound_, next->Slice(start, std::min(length, rows - start)), whole_);
        });
    // The first failing slice in row order fails the batch.
    for (auto& part : parts)
      if (!part) return arrow_bridge::external_arrow_status(std::move(part).error());
    for (auto& part : parts) ready_.push_back(std::move(*part));
    *out = std::move(ready_.front());
    ready_.pop_front();
    return arrow::Status::OK();
  }

 private:
  Bound bound_;
  std::shared_ptr<arrow::RecordBatchReader> inner_;
  std::shared_ptr<arrow::Schema> schema_;
  bool whole_;
  bool sliced_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> ready_;
};

}  // namespace

ArrowResult<std::shared_ptr<arrow::RecordBatch>> filter_batch(const Bound& bound,
                                                              const std::shared_ptr<arrow::RecordBatch>& batch) {
  return filter_checked_batch(bound, batch, true);
}

std::shared_ptr<arrow::RecordBatchReader> filter_reader(const Bound& bound,
                                                        std::shared_ptr<arrow::RecordBatchReader> reader) {
  if (is_always_true_root(bound)) return reader;
  return std::make_shared<FilteringReader>(bound, std::move(reader), true);
}

std::shared_ptr<arrow::RecordBatchReader> filter_unchecked_reader(const Bound& bound,
                                                                  std::shared_ptr<arrow::RecordBatchReader> reader) {
  if (is_always_true_root(bound)) return arrow_bridge::checked_reader(std::move(reader));
  return std::make_shared<FilteringReader>(bound, std::move(reader), false);
}

}  // namespace kestrum::expression
