#include "kestrum/expression/eval_batch.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/util/bit_run_reader.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/thread_pool.h>

#include <atomic>
#include <bit>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/values.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/function_values_kernels.h"
#include "kestrum/expression/like_kernels.h"
#include "kestrum/expression/numeric_kernels.h"
#include "kestrum/expression/text_kernels.h"
#include "kestrum/expression/typing.h"
#include "kestrum/once/once.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/serie/serie.h"
#include "kestrum/string/fold.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/timezone/calendar.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/expression/coerce.h"

namespace kestrum::expression {

namespace {

using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;
using ArrayPtr = std::shared_ptr<arrow::Array>;

std::atomic<UserFunctionBatchCaller> g_batch_caller{nullptr};

// Initialize's failure text, empty once the kernels are registered.
constinit once::Immortal<once::OnceCell<std::string>> g_compute_ready;

// The answer of one node: a column of the batch's length, or one value that
// stands for every row.
struct BatchValue {
  ArrayPtr array;
  bool constant = false;
};

struct Context {
  const Bound& bound;
  const arrow::RecordBatch& batch;
  int64_t rows = 0;
  // Batch column position of each root column, found by name.
  std::vector<std::optional<int>> column_map;
  // The columns read so far, checked against their bound fields.
  std::vector<std::optional<Serie>> columns;
  ColumnCheck check = ColumnCheck::Full;
};

std::span<const Field> root_columns(const Field& root) {
  return root.dtype().tag() == Tag::Struct ? root.dtype().struct_fields() : std::span<const Field>();
}

Context make_context(const Bound& bound, const arrow::RecordBatch& batch, ColumnCheck check) {
  Context ctx{bound, batch, batch.num_rows(), {}, {}, check};
  const auto children = root_columns(bound.schema);
  const auto& fields = batch.schema()->fields();
  ctx.column_map.resize(children.size());
  ctx.columns.resize(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (string::equal_ignoring_ascii_case(fields[j]->name(), children[i].name().view())) {
        ctx.column_map[i] = static_cast<int>(j);
        break;
      }
    }
  }
  return ctx;
}

ArrowResult<const Serie*> context_column(Context& ctx, uint64_t position) {
  const auto children = root_columns(ctx.bound.schema);
  if (position >= ctx.column_map.size() || !ctx.column_map[position]) {
    const std::string name = position < children.size() ? std::string(children[position].name().view()) : "?";
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked("expected the batch to carry column " + name));
  }
  if (!ctx.columns[position]) {
    const serie::BufferCheck buffers = ctx.check == ColumnCheck::Done ? serie::BufferCheck::Done : serie::BufferCheck::Full;
    KS_ASSIGN_OR_RETURN(Serie s, arrow_bridge::serie_from_arrow_array(children[position],
                                                                      ctx.batch.column(*ctx.column_map[position]),
                                                                      std::nullopt, serie::ProvenValues::unknown(),
                                                                      buffers));
    ctx.columns[position] = std::move(s);
  }
  return &*ctx.columns[position];
}

ArrowResult<ArrayPtr> array_of_values(const Field& field, std::span<const Scalar> values) {
  Field nullable = field;
  nullable.set_nullable(true);
  auto built = arrow_bridge::arrow_array_from_scalars(nullable, values);
  if (!built) return ArrowRecordError::core(std::move(built).error());
  return std::move(built->second);
}

// The node over every row by the row evaluator.
ArrowResult<ArrayPtr> by_rows(const BoundTerm& node, Context& ctx) {
  const std::vector<uint64_t> used = column_indices(node);
  std::vector<const Serie*> series;
  series.reserve(used.size());
  for (uint64_t c : used) {
    KS_ASSIGN_OR_RETURN(const Serie* s, context_column(ctx, c));
    series.push_back(s);
  }
  std::vector<Scalar> row(root_columns(ctx.bound.schema).size());
  // The answers are held as values a slice of rows at a time, so a large
  // batch costs memory for one slice of values beside its columns.
  constexpr int64_t kSliceRows = 65'536;
  std::vector<Scalar> out;
  out.reserve(static_cast<std::size_t>(std::min(ctx.rows, kSliceRows)));
  arrow::ArrayVector slices;
  for (int64_t start = 0; start < ctx.rows || slices.empty(); start += kSliceRows) {
    const int64_t end = std::min(ctx.rows, start + kSliceRows);
    out.clear();
    for (int64_t r = start; r < end; ++r) {
      for (std::size_t i = 0; i < used.size(); ++i) {
        auto v = serie::serie_get(*series[i], static_cast<uint64_t>(r));
        if (!v) return ArrowRecordError::core(std::move(v).error());
        row[used[i]] = std::move(*v);
      }
      auto value = eval_term(node, RowView::of(row));
      if (!value) return ArrowRecordError::core(std::move(value).error());
      out.push_back(std::move(*value));
    }
    KS_ASSIGN_OR_RETURN(ArrayPtr slice, array_of_values(node.field, out));
    slices.push_back(std::move(slice));
  }
  if (slices.size() == 1) return std::move(slices[0]);
  auto joined = arrow::Concatenate(slices);
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  return *joined;
}

ArrowResult<ArrayPtr> materialise(const BatchValue& v, int64_t rows) {
  if (!v.constant) return v.array;
  auto scalar = v.array->GetScalar(0);
  if (!scalar.ok()) return ArrowRecordError::arrow(scalar.status());
  auto repeated = arrow::MakeArrayFromScalar(**scalar, rows);
  if (!repeated.ok()) return ArrowRecordError::arrow(repeated.status());
  return *repeated;
}

arrow::Datum as_datum(const BatchValue& v) {
  if (v.constant) {
    auto s = v.array->GetScalar(0);
    if (s.ok()) return arrow::Datum(*s);
  }
  return arrow::Datum(v.array);
}

ArrowResult<ArrayPtr> call_kernel(const std::string& name, std::vector<arrow::Datum> args,
                                  const arrow::compute::FunctionOptions* options = nullptr) {
  auto result = arrow::compute::CallFunction(name, args, options);
  if (!result.ok()) return ArrowRecordError::arrow(result.status());
  if (result->is_array()) return result->make_array();
  if (result->is_scalar()) {
    auto a = arrow::MakeArrayFromScalar(*result->scalar(), 1);
    if (!a.ok()) return ArrowRecordError::arrow(a.status());
    return *a;
  }
  return ArrowRecordError::incompatible_schema(Text::from_static("expected an array from a kernel"));
}

// A boolean array of `rows` built bit by bit: value(i) -> optional<bool>.
template <class F>
ArrowResult<ArrayPtr> build_booleans(int64_t rows, F&& value) {
  auto values = arrow::AllocateEmptyBitmap(rows);
  auto validity = arrow::AllocateEmptyBitmap(rows);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  if (!validity.ok()) return ArrowRecordError::arrow(validity.status());
  uint8_t* vbits = (*values)->mutable_data();
  uint8_t* nbits = (*validity)->mutable_data();
  int64_t nulls = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const std::optional<bool> b = value(i);
    if (!b) {
      ++nulls;
      continue;
    }
    arrow::bit_util::SetBit(nbits, i);
    if (*b) arrow::bit_util::SetBit(vbits, i);
  }
  std::shared_ptr<arrow::Buffer> null_buffer = nulls == 0 ? nullptr : std::shared_ptr<arrow::Buffer>(std::move(*validity));
  return std::make_shared<arrow::BooleanArray>(rows, std::shared_ptr<arrow::Buffer>(std::move(*values)), null_buffer,
                                               nulls);
}

// One answer for every row: true, false, or null.
ArrowResult<ArrayPtr> constant_booleans(int64_t rows, std::optional<bool> value) {
  if (!value) {
    auto nulls = arrow::MakeArrayOfNull(arrow::boolean(), rows);
    if (!nulls.ok()) return ArrowRecordError::arrow(nulls.status());
    return *nulls;
  }
  auto bits = arrow::AllocateBitmap(rows);
  if (!bits.ok()) return ArrowRecordError::arrow(bits.status());
  std::shared_ptr<arrow::Buffer> values(std::move(*bits));
  if (rows > 0) std::memset(values->mutable_data(), *value ? 0xFF : 0, static_cast<std::size_t>(values->size()));
  return std::make_shared<arrow::BooleanArray>(rows, std::move(values));
}

ArrowResult<std::shared_ptr<arrow::BooleanArray>> boolean_operand(const ArrayPtr& array) {
  if (array->type_id() == arrow::Type::BOOL) return std::static_pointer_cast<arrow::BooleanArray>(array);
  if (array->type_id() == arrow::Type::NA) {
    KS_ASSIGN_OR_RETURN(ArrayPtr nulls, build_booleans(array->length(), [](int64_t) { return std::optional<bool>(); }));
    return std::static_pointer_cast<arrow::BooleanArray>(nulls);
  }
  return ArrowRecordError::incompatible_schema(
      Text::copy_unchecked("expected a boolean operand, got " + array->type()->ToString()));
}

bool is_plain_kernel_type(const DataType& t) {
  switch (t.tag()) {
    case Tag::Int8:
    case Tag::Int16:
    case Tag::Int32:
    case Tag::Int64:
    case Tag::UInt8:
    case Tag::UInt16:
    case Tag::UInt32:
    case Tag::UInt64:
    case Tag::Date32:
    case Tag::Date64:
    case Tag::DateTime64:
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
    case Tag::Utf8String:
    case Tag::LargeUtf8String:
    case Tag::Binary:
    case Tag::LargeBinary:
    // Both sides of a decimal comparison are bound at one precision and
    // scale, so the stored integers compare as the values do.
    case Tag::Decimal128:
    case Tag::Decimal256:
      return true;
    default:
      return false;
  }
}

// The integer and float types whose columns the number loops read.
bool is_number_kernel_type(const DataType& t) {
  const Tag tag = t.tag();
  return (tag >= Tag::Int8 && tag <= Tag::UInt64) || tag == Tag::Float32 || tag == Tag::Float64;
}

// The term an arithmetic loop reads for one operand: an integer cast to the
// node's float type is read as its integers, which the loop converts as the
// cast does (through binary64), so the cast's own pass over the column is
// skipped.
const BoundTerm& arithmetic_operand(const BoundTerm& node, const BoundTerm& operand) {
  const Tag tag = node.dtype().tag();
  if (operand.kind != BoundKind::Cast || (tag != Tag::Float32 && tag != Tag::Float64) || operand.dtype().tag() != tag) {
    return operand;
  }
  const Tag source = operand.operands[0].dtype().tag();
  return source >= Tag::Int8 && source <= Tag::UInt64 ? operand.operands[0] : operand;
}

// Dates, and datetimes whose civil time is their UTC time (UTC, naive, or a
// zone without rules): their fields are read straight off the counts.
bool reads_civil_time_in_utc(const DataType& type) {
  switch (type.tag()) {
    case Tag::Date32:
    case Tag::Date64:
      return true;
    case Tag::DateTime64: {
      const timezone::Timezone zone(type.timezone());
      return temporal::counts_per_second(type.unit()).has_value() && (zone.is_utc() || !timezone::has_rules(zone));
    }
    default:
      return false;
  }
}

bool is_float_array(const arrow::Array& a) {
  return a.type_id() == arrow::Type::DOUBLE || a.type_id() == arrow::Type::FLOAT;
}

// A float cell as the row evaluator reads it: every NaN is the one quiet
// NaN with its sign clear.
double float_at(const arrow::Array& a, int64_t i) {
  const double v = a.type_id() == arrow::Type::DOUBLE ? static_cast<const arrow::DoubleArray&>(a).Value(i)
                                                      : static_cast<double>(static_cast<const arrow::FloatArray&>(a).Value(i));
  return std::isnan(v) ? std::bit_cast<double>(uint64_t{0x7FF8000000000000}) : v;
}

std::optional<bool> satisfies(int order, Comparison c) {
  switch (c) {
    case Comparison::Eq: return order == 0;
    case Comparison::NotEq: return order != 0;
    case Comparison::Lt: return order < 0;
    case Comparison::LtEq: return order <= 0;
    case Comparison::Gt: return order > 0;
    case Comparison::GtEq: return order >= 0;
    case Comparison::IsDistinctFrom: return order != 0;
    case Comparison::IsNotDistinctFrom: return order == 0;
  }
  return std::nullopt;
}

// Floats in the total order: NaN equal to NaN and above +infinity, -0.0
// below 0.0, as the row evaluator orders them.
// A float's place in that order as one signed integer: NaN above all,
// negative values (-0.0 among them) below the positive ones.
inline int64_t float_order_key(double v) noexcept {
  if (std::isnan(v)) return std::numeric_limits<int64_t>::max();
  const auto bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

template <class T>
const T* float_values(const arrow::Array& a) {
  return a.data()->GetValues<T>(1);
}

// The answers of `keep(i)` for every row as a bitmap, eight rows a byte.
template <class Keep>
void fill_bitmap(uint8_t* bits, int64_t rows, Keep&& keep) {
  int64_t i = 0;
  // 64 answers a block, one byte each (a loop the compiler turns into vector
  // compares), then packed eight bytes to a bitmap byte by one multiply:
  // bit k of byte k lands in the top byte.
  for (; i + 64 <= rows; i += 64) {
    uint8_t answers[64];
    for (int k = 0; k < 64; ++k) answers[k] = static_cast<uint8_t>(keep(i + k));
    for (int b = 0; b < 8; ++b) {
      uint64_t lanes;
      std::memcpy(&lanes, answers + 8 * b, sizeof lanes);
      bits[i / 8 + b] = static_cast<uint8_t>((lanes * 0x0102040810204080ULL) >> 56);
    }
  }
  for (; i + 8 <= rows; i += 8) {
    uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) byte |= static_cast<uint8_t>(keep(i + k)) << k;
    bits[i / 8] = byte;
  }
  for (; i < rows; ++i) {
    if (keep(i)) arrow::bit_util::SetBit(bits, i);
  }
}

// A comparison's answer bits as a boolean column, null where either side
// (a column) is.
ArrowResult<ArrayPtr> compared(const BatchValue& l, const BatchValue& r, int64_t rows,
                               std::shared_ptr<arrow::Buffer> values) {
  const arrow::Array& a = *l.array;
  const arrow::Array& b = *r.array;
  std::shared_ptr<arrow::Buffer> validity;
  const bool left_nulls = !l.constant && a.null_count() > 0;
  const bool right_nulls = !r.constant && b.null_count() > 0;
  if (left_nulls && right_nulls) {
    auto both = arrow::internal::BitmapAnd(arrow::default_memory_pool(), a.null_bitmap_data(), a.offset(),
                                           b.null_bitmap_data(), b.offset(), rows, 0);
    if (!both.ok()) return ArrowRecordError::arrow(both.status());
    validity = std::move(*both);
  } else if (left_nulls || right_nulls) {
    const arrow::Array& side = left_nulls ? a : b;
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), side.null_bitmap_data(), side.offset(), rows);
    if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
    validity = std::move(*copied);
  }
  const int64_t nulls = validity ? rows - arrow::internal::CountSetBits(validity->data(), 0, rows) : 0;
  return std::make_shared<arrow::BooleanArray>(rows, std::move(values), std::move(validity), nulls);
}

// The plain comparisons of two float columns (or a column and a constant)
// by their order keys, the validity of both combined.
template <class L, class R>
ArrowResult<ArrayPtr> compare_float_keys(const BatchValue& l, Comparison c, const BatchValue& r, int64_t rows) {
  const arrow::Array& a = *l.array;
  const arrow::Array& b = *r.array;
  if ((l.constant && a.IsNull(0)) || (r.constant && b.IsNull(0))) {
    return build_booleans(rows, [](int64_t) { return std::optional<bool>(); });
  }
  const L* x = float_values<L>(a);
  const R* y = float_values<R>(b);
  auto values = arrow::AllocateEmptyBitmap(rows);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  uint8_t* bits = (*values)->mutable_data();
  // A column against one number that is neither NaN nor zero: the order
  // keys rank the column's values as the plain comparisons do (a NaN above
  // every number, both zeros alike against the constant), so each row is
  // one comparison without its key. Written in the forms that read a NaN
  // row as greater.
  const bool one_side = l.constant != r.constant;
  const double k = one_side ? (l.constant ? static_cast<double>(x[0]) : static_cast<double>(y[0])) : 0.0;
  const bool plain = one_side && k == k && k != 0.0;
  if (plain) {
    const auto* column = l.constant ? y : nullptr;
    const auto* left = l.constant ? nullptr : x;
    // The comparison as column-op-constant.
    Comparison op = c;
    if (l.constant) {
      switch (c) {
        case Comparison::Lt: op = Comparison::Gt; break;
        case Comparison::LtEq: op = Comparison::GtEq; break;
        case Comparison::Gt: op = Comparison::Lt; break;
        case Comparison::GtEq: op = Comparison::LtEq; break;
        default: break;
      }
    }
    auto direct = [&](auto values, auto cmp) { fill_bitmap(bits, rows, [&](int64_t i) { return cmp(static_cast<double>(values[i])); }); };
    auto each = [&](auto values) {
      switch (op) {
        case Comparison::Eq: direct(values, [k](double v) { return v == k; }); break;
        case Comparison::NotEq: direct(values, [k](double v) { return !(v == k); }); break;
        case Comparison::Lt: direct(values, [k](double v) { return v < k; }); break;
        case Comparison::LtEq: direct(values, [k](double v) { return v <= k; }); break;
        case Comparison::Gt: direct(values, [k](double v) { return !(v <= k); }); break;
        default: direct(values, [k](double v) { return !(v < k); }); break;
      }
    };
    if (column != nullptr) each(column);
    else each(left);
  }
  auto run = [&](auto order) {
    if (l.constant && r.constant) {
      // Both sides hold one value: one answer for every row.
      const bool answer = order(float_order_key(static_cast<double>(x[0])), float_order_key(static_cast<double>(y[0])));
      fill_bitmap(bits, rows, [&](int64_t) { return answer; });
    } else if (l.constant) {
      const int64_t kx = float_order_key(static_cast<double>(x[0]));
      fill_bitmap(bits, rows, [&](int64_t i) { return order(kx, float_order_key(static_cast<double>(y[i]))); });
    } else if (r.constant) {
      const int64_t ky = float_order_key(static_cast<double>(y[0]));
      fill_bitmap(bits, rows, [&](int64_t i) { return order(float_order_key(static_cast<double>(x[i])), ky); });
    } else {
      fill_bitmap(bits, rows, [&](int64_t i) {
        return order(float_order_key(static_cast<double>(x[i])), float_order_key(static_cast<double>(y[i])));
      });
    }
  };
  if (!plain) {
    switch (c) {
      case Comparison::Eq: run([](int64_t p, int64_t q) { return p == q; }); break;
      case Comparison::NotEq: run([](int64_t p, int64_t q) { return p != q; }); break;
      case Comparison::Lt: run([](int64_t p, int64_t q) { return p < q; }); break;
      case Comparison::LtEq: run([](int64_t p, int64_t q) { return p <= q; }); break;
      case Comparison::Gt: run([](int64_t p, int64_t q) { return p > q; }); break;
      default: run([](int64_t p, int64_t q) { return p >= q; }); break;
    }
  }
  return compared(l, r, rows, std::shared_ptr<arrow::Buffer>(std::move(*values)));
}

// The plain comparisons of two integer columns of one type (or a column and
// a constant), each row one compare of the stored values.
template <class T>
ArrowResult<ArrayPtr> compare_integers(const BatchValue& l, Comparison c, const BatchValue& r, int64_t rows) {
  const arrow::Array& a = *l.array;
  const arrow::Array& b = *r.array;
  if ((l.constant && a.IsNull(0)) || (r.constant && b.IsNull(0))) {
    return build_booleans(rows, [](int64_t) { return std::optional<bool>(); });
  }
  const T* x = a.data()->GetValues<T>(1);
  const T* y = b.data()->GetValues<T>(1);
  auto values = arrow::AllocateEmptyBitmap(rows);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  uint8_t* bits = (*values)->mutable_data();
  auto run = [&](auto order) {
    if (l.constant && r.constant) {
      const bool answer = order(x[0], y[0]);
      fill_bitmap(bits, rows, [&](int64_t) { return answer; });
    } else if (l.constant) {
      const T kx = x[0];
      fill_bitmap(bits, rows, [&](int64_t i) { return order(kx, y[i]); });
    } else if (r.constant) {
      const T ky = y[0];
      fill_bitmap(bits, rows, [&](int64_t i) { return order(x[i], ky); });
    } else {
      fill_bitmap(bits, rows, [&](int64_t i) { return order(x[i], y[i]); });
    }
  };
  switch (c) {
    case Comparison::Eq: run([](T p, T q) { return p == q; }); break;
    case Comparison::NotEq: run([](T p, T q) { return p != q; }); break;
    case Comparison::Lt: run([](T p, T q) { return p < q; }); break;
    case Comparison::LtEq: run([](T p, T q) { return p <= q; }); break;
    case Comparison::Gt: run([](T p, T q) { return p > q; }); break;
    default: run([](T p, T q) { return p >= q; }); break;
  }
  return compared(l, r, rows, std::shared_ptr<arrow::Buffer>(std::move(*values)));
}

ArrowResult<ArrayPtr> compare_floats(const BatchValue& l, Comparison c, const BatchValue& r, int64_t rows) {
  const arrow::Array& a = *l.array;
  const arrow::Array& b = *r.array;
  const bool distinctness = c == Comparison::IsDistinctFrom || c == Comparison::IsNotDistinctFrom;
  const bool doubles_left = a.type_id() == arrow::Type::DOUBLE;
  const bool doubles_right = b.type_id() == arrow::Type::DOUBLE;
  if (!distinctness && is_float_array(b)) {
    if (doubles_left && doubles_right) return compare_float_keys<double, double>(l, c, r, rows);
    if (!doubles_left && !doubles_right) return compare_float_keys<float, float>(l, c, r, rows);
    if (doubles_left) return compare_float_keys<double, float>(l, c, r, rows);
    return compare_float_keys<float, double>(l, c, r, rows);
  }
  return build_booleans(rows, [&](int64_t i) -> std::optional<bool> {
    const int64_t x = l.constant ? 0 : i;
    const int64_t y = r.constant ? 0 : i;
    const bool ln = a.IsNull(x);
    const bool rn = b.IsNull(y);
    if (ln || rn) {
      if (!distinctness) return std::nullopt;
      const bool same = ln && rn;
      return c == Comparison::IsDistinctFrom ? !same : same;
    }
    return satisfies(compare_floats_total(float_at(a, x), float_at(b, y)), c);
  });
}

ArrowResult<ArrayPtr> compare_values(const BatchValue& l, Comparison c, const BatchValue& r, int64_t rows) {
  if (is_float_array(*l.array)) return compare_floats(l, c, r, rows);
  static const char* const kNames[] = {"equal", "not_equal", "less", "less_equal", "greater", "greater_equal"};
  if (c == Comparison::IsDistinctFrom || c == Comparison::IsNotDistinctFrom) {
    KS_ASSIGN_OR_RETURN(ArrayPtr eq_array, call_kernel("equal", {as_datum(l), as_datum(r)}));
    const auto& eq = static_cast<const arrow::BooleanArray&>(*eq_array);
    const bool distinct = c == Comparison::IsDistinctFrom;
    const arrow::Array& a = *l.array;
    const arrow::Array& b = *r.array;
    return build_booleans(rows, [&](int64_t i) -> std::optional<bool> {
      const bool ln = a.IsNull(l.constant ? 0 : i);
      const bool rn = b.IsNull(r.constant ? 0 : i);
      if (ln || rn) return distinct ? !(ln && rn) : (ln && rn);
      const bool same = eq.Value(eq.length() == 1 ? 0 : i);
      return distinct ? !same : same;
    });
  }
  // Two sides of one plain integer type: the stored values compared in place.
  if (l.array->type_id() == r.array->type_id()) {
    switch (l.array->type_id()) {
      case arrow::Type::INT8: return compare_integers<int8_t>(l, c, r, rows);
      case arrow::Type::INT16: return compare_integers<int16_t>(l, c, r, rows);
      case arrow::Type::INT32: return compare_integers<int32_t>(l, c, r, rows);
      case arrow::Type::INT64: return compare_integers<int64_t>(l, c, r, rows);
      case arrow::Type::UINT8: return compare_integers<uint8_t>(l, c, r, rows);
      case arrow::Type::UINT16: return compare_integers<uint16_t>(l, c, r, rows);
      case arrow::Type::UINT32: return compare_integers<uint32_t>(l, c, r, rows);
      case arrow::Type::UINT64: return compare_integers<uint64_t>(l, c, r, rows);
      default: break;
    }
  }
  // A utf8 column against one text: its bytes compared in place.
  if (l.constant != r.constant && l.array->type_id() == arrow::Type::STRING &&
      r.array->type_id() == arrow::Type::STRING) {
    const BatchValue& column = l.constant ? r : l;
    const BatchValue& one = l.constant ? l : r;
    if (one.array->IsNull(0)) return build_booleans(rows, [](int64_t) { return std::optional<bool>(); });
    return compare_text_column(static_cast<const arrow::StringArray&>(*column.array), static_cast<int>(c),
                               static_cast<const arrow::StringArray&>(*one.array).GetView(0), l.constant);
  }
  KS_ASSIGN_OR_RETURN(ArrayPtr out, call_kernel(kNames[static_cast<int>(c)], {as_datum(l), as_datum(r)}));
  if (out->length() == rows) return out;
  return materialise(BatchValue{out, true}, rows);
}

// SQL's three-valued and/or over two boolean columns: Arrow's Kleene
// kernels, which answer exactly these truth tables.
ArrowResult<ArrayPtr> kleene_combine(const std::shared_ptr<arrow::BooleanArray>& a,
                                     const std::shared_ptr<arrow::BooleanArray>& b, bool is_and) {
  return call_kernel(is_and ? "and_kleene" : "or_kleene", {arrow::Datum(a), arrow::Datum(b)});
}

ArrowResult<BatchValue> evaluate(const BoundTerm& node, Context& ctx);

ArrowResult<ArrayPtr> evaluate_rows(const BoundTerm& node, Context& ctx);

// A user function over whole argument columns, once per batch; its answer is
// brought to the call's data type as a row answer would be.
ArrowResult<ArrayPtr> call_user_function(const BoundTerm& node, Context& ctx, UserFunctionBatchCaller caller) {
  auto looked = lookup_user_function(node.function.user_name.view());
  if (!looked) return ArrowRecordError::core(std::move(looked).error());
  const UserFunctionRef function = std::move(*looked);
  std::vector<Serie> arguments;
  arguments.reserve(node.operands.size());
  for (const BoundTerm& argument : node.operands) {
    KS_ASSIGN_OR_RETURN(ArrayPtr column, evaluate_rows(argument, ctx));
    Field field = argument.field;
    field.set_nullable(true);
    KS_ASSIGN_OR_RETURN(Serie s, arrow_bridge::serie_from_arrow_array(field, std::move(column)));
    arguments.push_back(std::move(s));
  }
  auto answer = caller(*function, arguments, static_cast<uint64_t>(ctx.rows));
  if (!answer) return ArrowRecordError::core(std::move(answer).error());
  const Field* field = serie::serie_field(*answer);
  if (field == nullptr) {
    return ArrowRecordError::core(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  const uint64_t count = serie::serie_len(*answer);
  if (count != static_cast<uint64_t>(ctx.rows)) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "user function " + std::string(node.function.user_name.view()) + " answered " + std::to_string(count) +
        " rows for a batch of " + std::to_string(ctx.rows)));
  }
  if (field->dtype() == node.dtype()) {
    auto array = serie::serie_to_arrow(*answer);
    if (!array) return ArrowRecordError::core(std::move(array).error());
    return std::move(*array);
  }
  std::vector<Scalar> values;
  values.reserve(count);
  for (uint64_t r = 0; r < count; ++r) {
    auto v = serie::serie_get(*answer, r);
    if (!v) return ArrowRecordError::core(std::move(v).error());
    if (v->is_null()) {
      values.push_back(Scalar::null());
      continue;
    }
    auto cast = cast_value(node.dtype(), *v, false);
    if (!cast) return ArrowRecordError::core(std::move(cast).error());
    values.push_back(std::move(*cast));
  }
  return array_of_values(node.field, values);
}

ArrowResult<ArrayPtr> evaluate_rows(const BoundTerm& node, Context& ctx) {
  KS_ASSIGN_OR_RETURN(BatchValue v, evaluate(node, ctx));
  return materialise(v, ctx.rows);
}

ArrowResult<std::shared_ptr<arrow::BooleanArray>> evaluate_boolean(const BoundTerm& node, Context& ctx) {
  KS_ASSIGN_OR_RETURN(ArrayPtr a, evaluate_rows(node, ctx));
  return boolean_operand(a);
}

bool is_literal_list(std::span<const BoundTerm> items) {
  for (const BoundTerm& i : items) {
    if (!i.is_literal()) return false;
  }
  return true;
}

bool is_text_array(const arrow::Array& a) {
  const auto id = a.type_id();
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW;
}

ArrowResult<BatchValue> rows_value(ArrowResult<ArrayPtr> array) {
  if (!array) return std::move(array).error();
  return BatchValue{std::move(*array), false};
}

// The node answered by the row evaluator, as a kernel's answer.
ArrowResult<std::optional<BatchValue>> answered_by_rows(const BoundTerm& node, Context& ctx) {
  KS_ASSIGN_OR_RETURN(ArrayPtr array, by_rows(node, ctx));
  return std::optional<BatchValue>(BatchValue{std::move(array), false});
}

// `substring` of a utf8 column by literal bounds, as the row evaluator reads
// them: a bound that is no 64-bit integer is 1 for the start and no limit for
// the length; a negative length is the row evaluator's error.
ArrowResult<std::optional<BatchValue>> substring_kernel(const BoundTerm& node, Context& ctx) {
  using Answer = std::optional<BatchValue>;
  const auto& ops = node.operands;
  if (ops[0].dtype().tag() != Tag::Utf8String || node.dtype().tag() != Tag::Utf8String) return Answer();
  for (std::size_t i = 1; i < ops.size(); ++i) {
    if (!ops[i].is_literal()) return Answer();
  }
  const Scalar& start = ops[1].value;
  const Scalar* length = ops.size() > 2 ? &ops[2].value : nullptr;
  KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
  if (v->type_id() != arrow::Type::STRING) return Answer();
  if (start.is_null() || (length != nullptr && length->is_null())) {
    auto nulls = arrow::MakeArrayOfNull(arrow::utf8(), ctx.rows);
    if (!nulls.ok()) return ArrowRecordError::arrow(nulls.status());
    return Answer(BatchValue{*nulls, false});
  }
  const int64_t from = fits_i64(start) ? static_cast<int64_t>(start.as_i128()) : 1;
  std::optional<int64_t> count;
  if (length != nullptr && fits_i64(*length)) count = static_cast<int64_t>(length->as_i128());
  if (count && *count < 0 && v->null_count() < v->length()) return answered_by_rows(node, ctx);
  KS_ASSIGN_OR_RETURN(ArrayPtr out, substring_column(static_cast<const arrow::StringArray&>(*v), from, count));
  if (!out) return answered_by_rows(node, ctx);
  return Answer(BatchValue{std::move(out), false});
}

// `concat` of utf8 arguments, columns or constants.
ArrowResult<std::optional<BatchValue>> concat_kernel(const BoundTerm& node, Context& ctx) {
  using Answer = std::optional<BatchValue>;
  if (node.dtype().tag() != Tag::Utf8String) return Answer();
  for (const BoundTerm& o : node.operands) {
    if (o.dtype().tag() != Tag::Utf8String) return Answer();
  }
  std::vector<BatchValue> values;
  std::vector<TextOperand> parts;
  values.reserve(node.operands.size());
  for (const BoundTerm& o : node.operands) {
    KS_ASSIGN_OR_RETURN(BatchValue v, evaluate(o, ctx));
    if (v.array->type_id() != arrow::Type::STRING) return Answer();
    values.push_back(std::move(v));
  }
  for (const BatchValue& v : values) {
    parts.push_back(TextOperand{static_cast<const arrow::StringArray*>(v.array.get()), v.constant});
  }
  KS_ASSIGN_OR_RETURN(ArrayPtr out, concat_column(parts, ctx.rows));
  if (!out) return answered_by_rows(node, ctx);
  return Answer(BatchValue{std::move(out), false});
}

// A case picks its branch row by row: a branch that fails over the whole
// batch may fail only on rows it does not select, so the node is answered by
// rows; a batch that does not fit the root fails either way.
ArrowResult<std::optional<BatchValue>> case_by_rows(const BoundTerm& node, Context& ctx, ArrowRecordError error) {
  if (error.kind() == RecordErrorKind::IncompatibleSchema) return error;
  return answered_by_rows(node, ctx);
}

// The 64 bits of a bitmap from bit `64 * w` on (offset 0), the bits past
// `rows` cleared; all set for a missing bitmap.
uint64_t bitmap_word(const uint8_t* bits, int64_t w, int64_t rows) {
  const int64_t first = w * 64;
  const int64_t left = std::min<int64_t>(64, rows - first);
  const uint64_t mask = left == 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
  if (bits == nullptr) return mask;
  uint64_t word = 0;
  std::memcpy(&word, bits + first / 8, static_cast<std::size_t>((left + 7) / 8));
  return word & mask;
}

// The 64 bits of a bitmap from bit `offset + 64 * w` on, the bits past
// `rows` cleared; all set for a missing bitmap.
uint64_t bitmap_word_at(const uint8_t* bits, int64_t offset, int64_t w, int64_t rows) {
  if (bits == nullptr || (offset & 7) == 0) return bitmap_word(bits == nullptr ? nullptr : bits + offset / 8, w, rows);
  const int64_t first = w * 64;
  const int64_t left = std::min<int64_t>(64, rows - first);
  const uint64_t mask = left == 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
  const int64_t start = offset + first;
  const int shift = static_cast<int>(start & 7);
  uint8_t held[16] = {};
  std::memcpy(held, bits + start / 8, static_cast<std::size_t>((shift + left + 7) / 8));
  uint64_t low = 0;
  std::memcpy(&low, held, 8);
  const uint64_t word = (low >> shift) | (static_cast<uint64_t>(held[8]) << (64 - shift));
  return word & mask;
}

// Whether at most eight bits of the word are set (counted without the
// popcount instruction, which the target may lack).
inline bool few_bits(uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return ((x * 0x0101010101010101ULL) >> 56) <= 8;
}

// Copies the values at the rows of `pick` (one word of rows from `base`,
// `n` of them in the batch) from `from` (one value for every row when
// `constant`) into `to`.
template <class T>
void copy_picked(T* to, const T* from, bool constant, int64_t base, int64_t n, uint64_t pick) {
  if (pick == ~uint64_t{0} && !constant) {
    std::memcpy(to + base, from + base, sizeof(T) * 64);
    return;
  }
  if (few_bits(pick)) {
    while (pick != 0) {
      const int64_t i = base + std::countr_zero(pick);
      pick &= pick - 1;
      to[i] = from[constant ? 0 : i];
    }
    return;
  }
  // Dense: eight rows a byte of the word, each chosen by a mask without a
  // branch; a byte that picks no row is skipped.
  T* out = to + base;
  const T* in = from + (constant ? 0 : base);
  for (int64_t at = 0; at < n; at += 8) {
    const auto byte = static_cast<unsigned>((pick >> at) & 0xFF);
    if (byte == 0) continue;
    T* o = out + at;
    const T* v = in + (constant ? 0 : at);
    auto take = [&](int j) {
      const T m = static_cast<T>(T{0} - static_cast<T>((byte >> j) & 1));
      o[j] = static_cast<T>((v[constant ? 0 : j] & m) | (o[j] & static_cast<T>(~m)));
    };
    if (at + 8 <= n) {
      for (int j = 0; j < 8; ++j) take(j);
    } else {
      for (int j = 0; j < static_cast<int>(n - at); ++j) take(j);
    }
  }
}

// A case whose values are all of one fixed-width type, filled branch by
// branch in order into one answer: each row takes the value of the first
// branch whose condition holds there (the rows decided are kept as a
// bitmap), the rest the otherwise value or null. Nothing when a value is of
// another layout.
ArrowResult<std::optional<BatchValue>> case_filled(const BoundTerm& node, Context& ctx) {
  using Answer = std::optional<BatchValue>;
  const auto& ops = node.operands;
  for (std::size_t b = 0; b < node.branch_count(); ++b) {
    if (ops[2 * b + 1].dtype() != node.dtype()) return Answer();
  }
  if (node.has_otherwise && ops.back().dtype() != node.dtype()) return Answer();
  const int64_t rows = ctx.rows;
  const int64_t words = (rows + 63) / 64;
  std::shared_ptr<arrow::DataType> type;
  int64_t width = 0;
  std::shared_ptr<arrow::Buffer> values, validity;
  std::vector<uint64_t> decided(static_cast<std::size_t>(words), 0);
  // The last value type found equal to the answer's.
  const arrow::DataType* checked = nullptr;
  // Copies the value of `v` at each row of `pick` (one word of rows).
  auto fill = [&](const BatchValue& v, int64_t w, uint64_t pick) -> bool {
    const arrow::ArrayData& d = *v.array->data();
    if (type == nullptr) {
      if (!arrow::is_fixed_width(d.type->id()) || d.type->id() == arrow::Type::BOOL ||
          d.type->id() == arrow::Type::DICTIONARY) {
        return false;
      }
      type = d.type;
      width = d.type->byte_width();
      if (width <= 0) return false;
      auto made = arrow::AllocateBuffer(rows * width);
      auto bits = arrow::AllocateEmptyBitmap(rows);
      if (!made.ok() || !bits.ok()) return false;
      values = std::move(*made);
      std::memset(values->mutable_data(), 0, static_cast<std::size_t>(rows * width));
      validity = std::move(*bits);
    }
    if (d.type.get() != checked) {
      if (!d.type->Equals(*type)) return false;
      checked = d.type.get();
    }
    const uint8_t* from = d.buffers[1]->data() + d.offset * width;
    uint8_t* to = values->mutable_data();
    uint8_t* valid = validity->mutable_data();
    // Rows whose value is null stay null.
    const uint8_t* known = v.array->null_count() > 0 ? v.array->null_bitmap_data() : nullptr;
    if (v.constant) {
      if (!v.array->IsValid(0)) return true;
    } else {
      pick &= bitmap_word_at(known, d.offset, w, rows);
    }
    if (pick == 0) return true;
    const int64_t base = w * 64;
    const int64_t n = std::min<int64_t>(64, rows - base);
    switch (width) {
      case 1: copy_picked(to, from, v.constant, base, n, pick); break;
      case 2:
        copy_picked(reinterpret_cast<uint16_t*>(to), reinterpret_cast<const uint16_t*>(from), v.constant, base, n, pick);
        break;
      case 4:
        copy_picked(reinterpret_cast<uint32_t*>(to), reinterpret_cast<const uint32_t*>(from), v.constant, base, n, pick);
        break;
      case 8:
        copy_picked(reinterpret_cast<uint64_t*>(to), reinterpret_cast<const uint64_t*>(from), v.constant, base, n, pick);
        break;
      default:
        for (uint64_t left = pick; left != 0; left &= left - 1) {
          const int64_t i = base + std::countr_zero(left);
          const int64_t at = v.constant ? 0 : i;
          std::memcpy(to + i * width, from + at * width, static_cast<std::size_t>(width));
        }
        break;
    }
    // The word's validity bits, set where a value was copied.
    uint64_t bits_now = 0;
    const auto span = static_cast<std::size_t>((n + 7) / 8);
    std::memcpy(&bits_now, valid + base / 8, span);
    bits_now |= pick;
    std::memcpy(valid + base / 8, &bits_now, span);
    return true;
  };
  for (std::size_t b = 0; b < node.branch_count(); ++b) {
    auto when = evaluate_boolean(ops[2 * b], ctx);
    if (!when) return case_by_rows(node, ctx, std::move(when).error());
    auto then = evaluate(ops[2 * b + 1], ctx);
    if (!then) return case_by_rows(node, ctx, std::move(then).error());
    std::shared_ptr<arrow::BooleanArray> holds = *when;
    if (holds->offset() != 0) return Answer();
    const uint8_t* set = holds->values()->data();
    const uint8_t* known = holds->null_count() > 0 ? holds->null_bitmap_data() : nullptr;
    checked = nullptr;
    for (int64_t w = 0; w < words; ++w) {
      const uint64_t pick = bitmap_word(set, w, rows) & bitmap_word(known, w, rows) & ~decided[static_cast<std::size_t>(w)];
      if (pick == 0) continue;
      if (!fill(*then, w, pick)) return Answer();
      decided[static_cast<std::size_t>(w)] |= pick;
    }
  }
  if (node.has_otherwise) {
    auto otherwise = evaluate(ops.back(), ctx);
    if (!otherwise) return case_by_rows(node, ctx, std::move(otherwise).error());
    checked = nullptr;
    for (int64_t w = 0; w < words; ++w) {
      const uint64_t pick = bitmap_word(nullptr, w, rows) & ~decided[static_cast<std::size_t>(w)];
      if (pick != 0 && !fill(*otherwise, w, pick)) return Answer();
    }
  }
  if (type == nullptr) return Answer();
  auto data = arrow::ArrayData::Make(type, rows, {validity, values}, arrow::kUnknownNullCount);
  return Answer(BatchValue{arrow::MakeArray(std::move(data)), false});
}

// Nothing when the node has no column kernel here.
ArrowResult<std::optional<BatchValue>> kernel(const BoundTerm& node, Context& ctx) {
  using Answer = std::optional<BatchValue>;
  const auto& ops = node.operands;
  switch (node.kind) {
    case BoundKind::Column: {
      KS_ASSIGN_OR_RETURN(const Serie* s, context_column(ctx, node.column));
      (void)s;
      return Answer(BatchValue{ctx.batch.column(*ctx.column_map[node.column]), false});
    }
    case BoundKind::And:
    case BoundKind::Or: {
      const bool is_and = node.kind == BoundKind::And;
      if (ops.empty()) {
        KS_ASSIGN_OR_RETURN(ArrayPtr all, constant_booleans(ctx.rows, is_and));
        return Answer(BatchValue{all, false});
      }
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::BooleanArray> running, evaluate_boolean(ops[0], ctx));
      for (std::size_t i = 1; i < ops.size(); ++i) {
        KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::BooleanArray> next, evaluate_boolean(ops[i], ctx));
        KS_ASSIGN_OR_RETURN(ArrayPtr combined, kleene_combine(running, next, is_and));
        running = std::static_pointer_cast<arrow::BooleanArray>(combined);
      }
      return Answer(BatchValue{running, false});
    }
    case BoundKind::Not: {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::BooleanArray> v, evaluate_boolean(ops[0], ctx));
      // Every value bit inverted, the validity kept.
      auto inverted = arrow::internal::InvertBitmap(arrow::default_memory_pool(), v->values()->data(), v->offset(),
                                                    v->length());
      if (!inverted.ok()) return ArrowRecordError::arrow(inverted.status());
      std::shared_ptr<arrow::Buffer> validity;
      if (v->null_count() > 0) {
        auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), v->null_bitmap_data(), v->offset(),
                                                  v->length());
        if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
        validity = std::move(*copied);
      }
      return Answer(BatchValue{std::make_shared<arrow::BooleanArray>(v->length(), std::move(*inverted),
                                                                     std::move(validity), v->null_count()),
                               false});
    }
    case BoundKind::IsNull:
    case BoundKind::IsNotNull: {
      const Tag t = ops[0].dtype().tag();
      if (t == Tag::Dictionary || t == Tag::RunEndEncoded || t == Tag::Union) return Answer();
      KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
      const bool want_null = node.kind == BoundKind::IsNull;
      // The validity bits themselves, or their inverse; never null.
      if (v->null_count() == 0 || v->null_bitmap_data() == nullptr ||
          v->type_id() == arrow::Type::NA) {
        const bool answer = v->type_id() == arrow::Type::NA ? want_null : !want_null;
        KS_ASSIGN_OR_RETURN(ArrayPtr all, constant_booleans(ctx.rows, answer));
        return Answer(BatchValue{all, false});
      }
      auto bits = want_null ? arrow::internal::InvertBitmap(arrow::default_memory_pool(), v->null_bitmap_data(),
                                                            v->offset(), v->length())
                            : arrow::internal::CopyBitmap(arrow::default_memory_pool(), v->null_bitmap_data(),
                                                          v->offset(), v->length());
      if (!bits.ok()) return ArrowRecordError::arrow(bits.status());
      return Answer(BatchValue{std::make_shared<arrow::BooleanArray>(v->length(), std::move(*bits)), false});
    }
    case BoundKind::Compare: {
      const DataType& t = ops[0].dtype();
      const bool floats = t.tag() == Tag::Float64 || t.tag() == Tag::Float32;
      if (!floats && !is_plain_kernel_type(t)) return Answer();
      KS_ASSIGN_OR_RETURN(BatchValue l, evaluate(ops[0], ctx));
      KS_ASSIGN_OR_RETURN(BatchValue r, evaluate(ops[1], ctx));
      KS_ASSIGN_OR_RETURN(ArrayPtr out, compare_values(l, static_cast<Comparison>(node.op), r, ctx.rows));
      return Answer(BatchValue{out, false});
    }
    case BoundKind::Between: {
      const DataType& t = ops[0].dtype();
      const bool floats = t.tag() == Tag::Float64 || t.tag() == Tag::Float32;
      if (!floats && !is_plain_kernel_type(t)) return Answer();
      KS_ASSIGN_OR_RETURN(BatchValue v, evaluate(ops[0], ctx));
      KS_ASSIGN_OR_RETURN(BatchValue lo, evaluate(ops[1], ctx));
      KS_ASSIGN_OR_RETURN(BatchValue hi, evaluate(ops[2], ctx));
      KS_ASSIGN_OR_RETURN(ArrayPtr above, compare_values(v, Comparison::GtEq, lo, ctx.rows));
      KS_ASSIGN_OR_RETURN(ArrayPtr below, compare_values(v, Comparison::LtEq, hi, ctx.rows));
      KS_ASSIGN_OR_RETURN(ArrayPtr out, kleene_combine(std::static_pointer_cast<arrow::BooleanArray>(above),
                                                      std::static_pointer_cast<arrow::BooleanArray>(below), true));
      return Answer(BatchValue{out, false});
    }
    case BoundKind::In: {
      const DataType& t = ops[0].dtype();
      const auto items = std::span<const BoundTerm>(ops).subspan(1);
      if (!is_plain_kernel_type(t) || !is_literal_list(items)) return Answer();
      KS_ASSIGN_OR_RETURN(ArrayPtr tested, evaluate_rows(ops[0], ctx));
      // The candidates' array built at binding, or built here.
      ArrayPtr value_set = std::const_pointer_cast<arrow::Array>(node.candidate_array);
      bool has_null = node.has_null_candidate;
      if (!value_set) {
        std::vector<Scalar> candidates;
        has_null = false;
        for (const BoundTerm& item : items) {
          if (item.value.is_null()) {
            has_null = true;
          } else {
            candidates.push_back(item.value);
          }
        }
        if (!candidates.empty()) {
          KS_ASSIGN_OR_RETURN(value_set, array_of_values(ops[0].field, candidates));
        }
      }
      ArrayPtr found;
      if (value_set && value_set->length() > 0) {
        arrow::compute::SetLookupOptions options(value_set, arrow::compute::SetLookupOptions::NullMatchingBehavior::SKIP);
        KS_ASSIGN_OR_RETURN(found, call_kernel("is_in", {arrow::Datum(tested)}, &options));
      }
      const auto* hits = static_cast<const arrow::BooleanArray*>(found.get());
      // Without a null candidate the answer is the lookup's, null where the
      // tested value is: the lookup's bits under the tested validity.
      if (!has_null && hits != nullptr && hits->null_count() == 0 && hits->offset() == 0 && tested->length() == ctx.rows) {
        if (tested->null_count() == 0) return Answer(BatchValue{found, false});
        std::shared_ptr<arrow::Buffer> validity = tested->null_bitmap();
        if (tested->offset() != 0) {
          auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), tested->null_bitmap_data(),
                                                    tested->offset(), tested->length());
          if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
          validity = std::move(*copied);
        }
        return Answer(BatchValue{std::make_shared<arrow::BooleanArray>(ctx.rows, hits->values(), std::move(validity),
                                                                       tested->null_count()),
                                 false});
      }
      KS_ASSIGN_OR_RETURN(ArrayPtr out, build_booleans(ctx.rows, [&](int64_t i) -> std::optional<bool> {
                            if (tested->IsNull(i)) return std::nullopt;
                            if (hits != nullptr && hits->IsValid(i) && hits->Value(i)) return true;
                            if (has_null) return std::nullopt;
                            return false;
                          }));
      return Answer(BatchValue{out, false});
    }
    case BoundKind::Like: {
      if (ops[0].dtype().tag() != Tag::Utf8String) return Answer();
      KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
      if (!is_text_array(*v)) return Answer();
      auto out = like_column(*v, *node.matcher);
      if (!out) return ArrowRecordError::core(std::move(out).error());
      return Answer(BatchValue{std::move(*out), false});
    }
    case BoundKind::Case: {
      const DataType& t = node.dtype();
      const bool floats = t.tag() == Tag::Float64 || t.tag() == Tag::Float32;
      if (!floats && !is_plain_kernel_type(t)) return Answer();
      for (const BoundTerm& o : ops) {
        if (o.kind == BoundKind::Cast) return Answer();
      }
      // Every branch is computed over the whole batch; a branch that fails
      // on rows it does not select sends the batch to the row evaluator.
      if (node.branch_count() == 1 && node.has_otherwise && ops[1].dtype() == t && ops[2].dtype() == t) {
        auto when = evaluate_boolean(ops[0], ctx);
        if (!when) return case_by_rows(node, ctx, std::move(when).error());
        auto then = evaluate(ops[1], ctx);
        if (!then) return case_by_rows(node, ctx, std::move(then).error());
        auto otherwise = evaluate(ops[2], ctx);
        if (!otherwise) return case_by_rows(node, ctx, std::move(otherwise).error());
        KS_ASSIGN_OR_RETURN(ArrayPtr picked, select_column(**when, {then->array.get(), then->constant},
                                                           {otherwise->array.get(), otherwise->constant}, ctx.rows));
        if (picked) return Answer(BatchValue{std::move(picked), false});
      }
      KS_ASSIGN_OR_RETURN(Answer filled, case_filled(node, ctx));
      if (filled) return filled;
      // The branches fold from the last to the first (the answer so far
      // replaced where a condition holds), so a batch holds one answer, one
      // condition and one value at a time, whatever the branch count.
      std::optional<BatchValue> answer;
      if (node.has_otherwise) {
        auto otherwise = evaluate(ops.back(), ctx);
        if (!otherwise) return case_by_rows(node, ctx, std::move(otherwise).error());
        answer = std::move(*otherwise);
      }
      for (std::size_t b = node.branch_count(); b-- > 0;) {
        auto when = evaluate_boolean(ops[2 * b], ctx);
        if (!when) return case_by_rows(node, ctx, std::move(when).error());
        auto then = evaluate(ops[2 * b + 1], ctx);
        if (!then) return case_by_rows(node, ctx, std::move(then).error());
        arrow::Datum holds(*when);
        if ((*when)->null_count() > 0) {
          // A null condition selects nothing.
          KS_ASSIGN_OR_RETURN(ArrayPtr filled,
                              call_kernel("coalesce", {holds, arrow::Datum(std::make_shared<arrow::BooleanScalar>(false))}));
          holds = arrow::Datum(std::move(filled));
        }
        arrow::Datum otherwise = answer ? as_datum(*answer) : arrow::Datum(arrow::MakeNullScalar(then->array->type()));
        KS_ASSIGN_OR_RETURN(ArrayPtr folded, call_kernel("if_else", {std::move(holds), as_datum(*then), std::move(otherwise)}));
        answer = BatchValue{folded, folded->length() != ctx.rows};
      }
      if (!answer) return Answer();
      KS_ASSIGN_OR_RETURN(ArrayPtr out, materialise(*answer, ctx.rows));
      return Answer(BatchValue{out, false});
    }
    case BoundKind::Function: {
      if (node.function.is_user) {
        const UserFunctionBatchCaller caller = g_batch_caller.load(std::memory_order_acquire);
        if (caller == nullptr) return Answer();
        KS_ASSIGN_OR_RETURN(ArrayPtr out, call_user_function(node, ctx, caller));
        return Answer(BatchValue{out, false});
      }
      const BuiltinFunction f = node.function.builtin;
      if (f == BuiltinFunction::Coalesce || f == BuiltinFunction::IfNull) {
        for (const BoundTerm& o : ops) {
          if (o.dtype() != node.dtype() || o.kind == BoundKind::Cast) return Answer();
        }
        const DataType& t = node.dtype();
        if (t.tag() != Tag::Float64 && t.tag() != Tag::Float32 && !is_plain_kernel_type(t)) return Answer();
        std::vector<arrow::Datum> args;
        for (const BoundTerm& o : ops) {
          KS_ASSIGN_OR_RETURN(BatchValue v, evaluate(o, ctx));
          args.push_back(as_datum(v));
        }
        KS_ASSIGN_OR_RETURN(ArrayPtr out, call_kernel("coalesce", std::move(args)));
        KS_ASSIGN_OR_RETURN(ArrayPtr rows, materialise(BatchValue{out, out->length() != ctx.rows}, ctx.rows));
        return Answer(BatchValue{rows, false});
      }
      const bool date_field = f == BuiltinFunction::Year || f == BuiltinFunction::Month || f == BuiltinFunction::Day ||
                              f == BuiltinFunction::Hour;
      if (date_field && reads_civil_time_in_utc(ops[0].dtype())) {
        KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
        const DataType& type = ops[0].dtype();
        const auto& counts = *v->data();
        const bool narrow = type.tag() == Tag::Date32;
        // Seconds per stored count: date32 counts days, date64 milliseconds,
        // a datetime its unit.
        int64_t per_second = 1;
        if (type.tag() == Tag::Date64) per_second = 1000;
        if (type.tag() == Tag::DateTime64) per_second = *temporal::counts_per_second(type.unit());
        arrow::Int32Builder builder;
        if (auto st = builder.Reserve(ctx.rows); !st.ok()) return ArrowRecordError::arrow(st);
        for (int64_t i = 0; i < ctx.rows; ++i) {
          if (v->IsNull(i)) {
            builder.UnsafeAppendNull();
            continue;
          }
          int64_t days = 0;
          int64_t second_of_day = 0;
          if (narrow) {
            days = counts.GetValues<int32_t>(1)[i];
          } else {
            const int64_t seconds = temporal::div_floor(counts.GetValues<int64_t>(1)[i], per_second);
            days = temporal::div_floor(seconds, 86'400);
            second_of_day = temporal::mod_floor(seconds, 86'400);
          }
          if (f == BuiltinFunction::Hour) {
            builder.UnsafeAppend(static_cast<int32_t>(second_of_day / 3600));
            continue;
          }
          const temporal::CivilDate date = temporal::civil_from_days(days);
          if (f == BuiltinFunction::Year) {
            if (date.year < INT32_MIN || date.year > INT32_MAX) {
              builder.UnsafeAppendNull();
            } else {
              builder.UnsafeAppend(static_cast<int32_t>(date.year));
            }
          } else {
            builder.UnsafeAppend(static_cast<int32_t>(f == BuiltinFunction::Month ? date.month : date.day));
          }
        }
        std::shared_ptr<arrow::Array> out;
        if (auto st = builder.Finish(&out); !st.ok()) return ArrowRecordError::arrow(st);
        return Answer(BatchValue{out, false});
      }
      if (f == BuiltinFunction::Length && ops[0].dtype().tag() == Tag::Utf8String) {
        KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
        if (v->type_id() != arrow::Type::STRING) return Answer();
        KS_ASSIGN_OR_RETURN(ArrayPtr out, length_column(static_cast<const arrow::StringArray&>(*v)));
        return Answer(BatchValue{std::move(out), false});
      }
      if (f == BuiltinFunction::Substring) return substring_kernel(node, ctx);
      if (f == BuiltinFunction::Concat) return concat_kernel(node, ctx);
      if (f != BuiltinFunction::Lower && f != BuiltinFunction::Upper) return Answer();
      if (ops[0].dtype().tag() != Tag::Utf8String && ops[0].dtype().tag() != Tag::LargeUtf8String) return Answer();
      KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
      if (!is_text_array(*v)) return Answer();
      auto out = f == BuiltinFunction::Lower ? lower_column(*v) : upper_column(*v);
      if (!out) return ArrowRecordError::core(std::move(out).error());
      return Answer(BatchValue{std::move(*out), false});
    }
    case BoundKind::Arithmetic: {
      if (!is_number_kernel_type(node.dtype()) || !is_number_kernel_type(ops[0].dtype()) ||
          !is_number_kernel_type(ops[1].dtype())) {
        return Answer();
      }
      KS_ASSIGN_OR_RETURN(BatchValue l, evaluate(arithmetic_operand(node, ops[0]), ctx));
      KS_ASSIGN_OR_RETURN(BatchValue r, evaluate(arithmetic_operand(node, ops[1]), ctx));
      KS_ASSIGN_OR_RETURN(ArrayPtr out, arithmetic_column(node.dtype(), static_cast<ArithmeticOperator>(node.op),
                                                          NumericOperand{l.array.get(), l.constant},
                                                          NumericOperand{r.array.get(), r.constant}, ctx.rows));
      if (!out) return answered_by_rows(node, ctx);
      return Answer(BatchValue{std::move(out), false});
    }
    case BoundKind::Negate: {
      if (!is_number_kernel_type(node.dtype()) || ops[0].dtype() != node.dtype()) return Answer();
      KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
      KS_ASSIGN_OR_RETURN(ArrayPtr out, negate_column(node.dtype(), *v));
      if (!out) return answered_by_rows(node, ctx);
      return Answer(BatchValue{std::move(out), false});
    }
    case BoundKind::Cast: {
      const Tag target = node.dtype().tag();
      const Tag source = ops[0].dtype().tag();
      const bool to_number = is_number_kernel_type(node.dtype());
      const bool to_text = target == Tag::Utf8String;
      if (!(to_number || to_text) || !(is_number_kernel_type(ops[0].dtype()) || (to_text && source == Tag::Boolean))) {
        return Answer();
      }
      KS_ASSIGN_OR_RETURN(ArrayPtr v, evaluate_rows(ops[0], ctx));
      KS_ASSIGN_OR_RETURN(ArrayPtr out, cast_column(node.dtype(), node.op != 0, *v));
      if (!out) return answered_by_rows(node, ctx);
      return Answer(BatchValue{std::move(out), false});
    }
    case BoundKind::Path: {
      // Steps are read by rows; a where step that has no serie of structs to
      // keep elements of is refused here, before any row is read.
      for (const BoundStep& step : node.steps) {
        if (step.predicate && !is_serie_type(step.field.dtype())) {
          return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
              "expected a serie of structs to keep elements of, got " + type_text(step.field.dtype())));
        }
      }
      if (node.steps.empty() || !node.steps.front().predicate) return Answer();
      KS_ASSIGN_OR_RETURN(ArrayPtr start, evaluate_rows(ops[0], ctx));
      std::shared_ptr<arrow::DataType> items;
      const arrow::DataType& layout = *start->type();
      if (layout.id() == arrow::Type::LIST || layout.id() == arrow::Type::LARGE_LIST ||
          layout.id() == arrow::Type::FIXED_SIZE_LIST) {
        items = static_cast<const arrow::BaseListType&>(layout).value_type();
      }
      if (items && items->id() != arrow::Type::STRUCT) {
        return ArrowRecordError::incompatible_schema(
            Text::copy_unchecked("expected a serie of structs to keep elements of, got a serie of " + items->ToString()));
      }
      return Answer();
    }
    default:
      return Answer();
  }
}

// A type the row evaluator computes but no Arrow column holds: a datetime,
// time or duration counted in days or in an interval layout (a date minus a
// date is a duration in days).
bool has_no_arrow_layout(const DataType& t) {
  switch (t.tag()) {
    case Tag::DateTime64:
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
      return !temporal::counts_per_second(t.unit()).has_value();
    default:
      return false;
  }
}

ArrowResult<BatchValue> evaluate(const BoundTerm& node, Context& ctx) {
  if (!reads_rows(node)) {
    auto value = eval_term(node, RowView::none());
    if (!value) return ArrowRecordError::core(std::move(value).error());
    KS_ASSIGN_OR_RETURN(ArrayPtr one, array_of_values(node.field, std::span<const Scalar>(&*value, 1)));
    return BatchValue{one, true};
  }
  // An operand no column can hold is never built as one: the row evaluator
  // answers the node, so only its own answer needs an Arrow layout.
  for (const BoundTerm& operand : node.operands) {
    if (has_no_arrow_layout(operand.dtype())) return rows_value(by_rows(node, ctx));
  }
  ArrowResult<std::optional<BatchValue>> answered = kernel(node, ctx);
  if (!answered) {
    // An Arrow kernel that refuses its operands leaves the node to the row
    // evaluator; every other failure is the node's answer.
    if (answered.error().kind() != RecordErrorKind::Arrow) return std::move(answered).error();
    return rows_value(by_rows(node, ctx));
  }
  if (*answered) return std::move(**answered);
  return rows_value(by_rows(node, ctx));
}

ArrowResult<std::shared_ptr<arrow::Array>> repeat_to_rows(const BatchValue& v, int64_t rows) { return materialise(v, rows); }


}  // namespace

void set_user_function_batch_caller(UserFunctionBatchCaller caller) noexcept {
  g_batch_caller.store(caller, std::memory_order_release);
}

ArrowStatus ensure_compute_kernels() {
  const std::string& failure = g_compute_ready->get_or_build([] {
    const arrow::Status st = arrow::compute::Initialize();
    return st.ok() ? std::string() : st.ToString();
  });
  if (failure.empty()) return {};
  return ArrowRecordError::core(Error::invalid_record(Text::from_static("$"),
                                                      Text::copy_unchecked("expected Arrow's compute kernels, got " + failure)));
}

ArrowResult<std::shared_ptr<arrow::Array>> evaluate_bound_batch(const Bound& bound, const arrow::RecordBatch& batch,
                                                                ColumnCheck check) {
  KS_TRY(ensure_compute_kernels());
  Context ctx = make_context(bound, batch, check);
  KS_ASSIGN_OR_RETURN(BatchValue value, evaluate(bound.root, ctx));
  return repeat_to_rows(value, ctx.rows);
}

bool calls_user_function(const BoundTerm& node) {
  if (node.kind == BoundKind::Function && node.function.is_user) return true;
  for (const BoundTerm& operand : node.operands)
    if (calls_user_function(operand)) return true;
  for (const BoundStep& step : node.steps)
    if (step.predicate && calls_user_function(*step.predicate)) return true;
  return false;
}

namespace {

// Whether evaluating the term computes a column that another step reads.
bool has_intermediate_columns(const BoundTerm& node) {
  for (const BoundTerm& operand : node.operands) {
    if (operand.kind != BoundKind::Column && operand.kind != BoundKind::Literal && reads_rows(operand)) return true;
  }
  return false;
}

// `case when c then X else Y end` of columns and literals under a condition
// of one step over them: one pass over the whole batch, which slices would
// only copy again.
bool is_two_way_select(const BoundTerm& node) {
  if (node.kind != BoundKind::Case || node.branch_count() != 1 || !node.has_otherwise) return false;
  const auto& ops = node.operands;
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    if (ops[i].kind != BoundKind::Column && ops[i].kind != BoundKind::Literal) return false;
  }
  return !has_intermediate_columns(ops[0]);
}

// A fixed-width answer type whose slices can be copied into one output.
int fixed_width_bits(const arrow::DataType& type) {
  const arrow::Type::type id = type.id();
  if (!arrow::is_primitive(id) && id != arrow::Type::DECIMAL128 && id != arrow::Type::DECIMAL256) return 0;
  const int bits = static_cast<const arrow::FixedWidthType&>(type).bit_width();
  return bits == 1 || bits % 8 == 0 ? bits : 0;
}

// One output of fixed-width slices: each slice is copied in by the worker
// that computed it, while it is still in cache.
class FixedWidthJoin {
 public:
  static ArrowResult<FixedWidthJoin> make(std::shared_ptr<arrow::DataType> type, int bits, int64_t rows) {
    FixedWidthJoin join;
    join.type_ = std::move(type);
    join.bits_ = bits;
    join.rows_ = rows;
    auto values = bits == 1 ? arrow::AllocateBitmap(rows) : arrow::AllocateBuffer(rows * (bits / 8));
    if (!values.ok()) return ArrowRecordError::arrow(values.status());
    auto validity = arrow::AllocateBitmap(rows);
    if (!validity.ok()) return ArrowRecordError::arrow(validity.status());
    join.values_ = std::shared_ptr<arrow::Buffer>(std::move(*values));
    join.validity_ = std::shared_ptr<arrow::Buffer>(std::move(*validity));
    return join;
  }

  // Whether the slice was copied in: false when its layout is not the one
  // the output was made for.
  bool put(int64_t start, const arrow::Array& part) {
    const arrow::ArrayData& d = *part.data();
    if (!d.type->Equals(*type_) || d.buffers.size() < 2 || d.buffers[1] == nullptr) return false;
    const int64_t n = d.length;
    uint8_t* values = values_->mutable_data();
    if (bits_ == 1) {
      arrow::internal::CopyBitmap(d.buffers[1]->data(), d.offset, n, values, start);
    } else {
      const int64_t width = bits_ / 8;
      std::memcpy(values + start * width, d.buffers[1]->data() + d.offset * width, static_cast<std::size_t>(n * width));
    }
    uint8_t* validity = validity_->mutable_data();
    const int64_t nulls = part.null_count();
    if (nulls == 0 || d.buffers[0] == nullptr) {
      arrow::bit_util::SetBitsTo(validity, start, n, true);
    } else {
      arrow::internal::CopyBitmap(d.buffers[0]->data(), d.offset, n, validity, start);
      nulls_.fetch_add(nulls, std::memory_order_relaxed);
    }
    return true;
  }

  std::shared_ptr<arrow::Array> finish() && {
    const int64_t nulls = nulls_.load();
    auto data = arrow::ArrayData::Make(type_, rows_, {nulls == 0 ? nullptr : validity_, values_}, nulls);
    return arrow::MakeArray(std::move(data));
  }

  FixedWidthJoin() = default;
  FixedWidthJoin(FixedWidthJoin&& other) noexcept
      : type_(std::move(other.type_)),
        bits_(other.bits_),
        rows_(other.rows_),
        values_(std::move(other.values_)),
        validity_(std::move(other.validity_)),
        nulls_(other.nulls_.load()) {}

 private:
  std::shared_ptr<arrow::DataType> type_;
  int bits_ = 0;
  int64_t rows_ = 0;
  std::shared_ptr<arrow::Buffer> values_;
  std::shared_ptr<arrow::Buffer> validity_;
  std::atomic<int64_t> nulls_{0};
};

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> evaluate_bound_batch_sliced(const Bound& bound,
                                                                       const arrow::RecordBatch& batch,
                                                                       ColumnCheck check) {
  // Slices small enough that a term's intermediate columns stay in cache.
  constexpr int64_t kSliceRows = int64_t{1} << 16;
  const int64_t rows = batch.num_rows();
  // A user function is called once over the whole batch; a column read as
  // it is answers the batch's own column.
  if (rows < 4 * kSliceRows || !reads_rows(bound.root) || calls_user_function(bound.root) ||
      bound.root.kind == BoundKind::Column) {
    return evaluate_bound_batch(bound, batch, check);
  }
  // Threads pay for starting from about two million rows; a term of one
  // step over columns has no intermediate column to keep in cache.
  const auto workers = rows < int64_t{1} << 21
                           ? uint64_t{1}
                           : static_cast<uint64_t>(std::max(1, arrow::GetCpuThreadPoolCapacity()));
  if (workers == 1 && (!has_intermediate_columns(bound.root) || is_two_way_select(bound.root))) {
    return evaluate_bound_batch(bound, batch, check);
  }
  KS_TRY(ensure_compute_kernels());
  const int64_t count = (rows + kSliceRows - 1) / kSliceRows;
  auto slice_answer = [&](int64_t i) {
    const int64_t start = i * kSliceRows;
    const std::shared_ptr<arrow::RecordBatch> slice = batch.Slice(start, std::min(kSliceRows, rows - start));
    return evaluate_bound_batch(bound, *slice, check);
  };
  // The first slice tells the answer's layout.
  KS_ASSIGN_OR_RETURN(ArrayPtr first, slice_answer(0));
  std::optional<FixedWidthJoin> join;
  if (const int bits = fixed_width_bits(*first->type()); bits != 0) {
    KS_ASSIGN_OR_RETURN(FixedWidthJoin made, FixedWidthJoin::make(first->type(), bits, rows));
    if (made.put(0, *first)) join.emplace(std::move(made));
  }
  // A slice copied into the joined output leaves nothing behind; any other
  // is kept and the slices concatenated at the end.
  std::vector<ArrowResult<ArrayPtr>> parts =
      parallel::scoped_claim_map(workers, static_cast<uint64_t>(count - 1), [&](uint64_t k) -> ArrowResult<ArrayPtr> {
        const auto i = static_cast<int64_t>(k) + 1;
        KS_ASSIGN_OR_RETURN(ArrayPtr part, slice_answer(i));
        if (join && join->put(i * kSliceRows, *part)) return ArrayPtr();
        return part;
      });
  // The first failing slice in row order fails the batch.
  bool all_joined = join.has_value();
  for (auto& part : parts) {
    if (!part) return std::move(part).error();
    if (*part != nullptr) all_joined = false;
  }
  if (all_joined) return std::move(*join).finish();
  arrow::ArrayVector answers;
  answers.reserve(parts.size() + 1);
  answers.push_back(std::move(first));
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (*parts[k] != nullptr) {
      answers.push_back(std::move(*parts[k]));
      continue;
    }
    // Copied into the joined output already: recompute it for the general join.
    KS_ASSIGN_OR_RETURN(ArrayPtr again, slice_answer(static_cast<int64_t>(k) + 1));
    answers.push_back(std::move(again));
  }
  auto joined = arrow::Concatenate(answers);
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  return *joined;
}

ArrowResult<std::shared_ptr<arrow::BooleanArray>> filter_mask(const Bound& bound, const arrow::RecordBatch& batch,
                                                             ColumnCheck check) {
  if (!bound.is_predicate()) {
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked("expected a boolean term to filter with, got " + type_text(bound.root.dtype())));
  }
  KS_ASSIGN_OR_RETURN(ArrayPtr answers, evaluate_bound_batch(bound, batch, check));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::BooleanArray> values, boolean_operand(answers));
  if (values->null_count() == 0) return values;
  if (values->null_bitmap_data() == nullptr) {
    KS_ASSIGN_OR_RETURN(ArrayPtr none, constant_booleans(values->length(), false));
    return std::static_pointer_cast<arrow::BooleanArray>(none);
  }
  // True where the answer is valid and true.
  auto kept = arrow::internal::BitmapAnd(arrow::default_memory_pool(), values->values()->data(), values->offset(),
                                         values->null_bitmap_data(), values->offset(), values->length(), 0);
  if (!kept.ok()) return ArrowRecordError::arrow(kept.status());
  return std::make_shared<arrow::BooleanArray>(values->length(), std::move(*kept));
}

}  // namespace kestrum::expression
