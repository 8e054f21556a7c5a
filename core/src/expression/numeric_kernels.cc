/*
 * Computes arithmetic, negation, casts and conditional selection over whole Arrow columns instead
 * of one row at a time. Each entry point picks a C++ type from the type tag or byte width, then
 * runs a typed loop over the raw value buffers and pairs the output with a validity bitmap that
 * starts at bit 0. A success holding a null array pointer means the kernel gives no answer,
 * because the layout is not handled or a valid row failed; an error is returned only for a failed
 * Arrow call. Null rows run through the numeric loops like the others, and their failures are
 * masked out afterwards. Operands flagged constant are read at element 0 only, so a null constant
 * has to be dealt with before the arithmetic loops start.
 */
#include "kestrum/expression/numeric_kernels.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/value/canonical/coerce.h"

namespace kestrum::expression {

namespace {

using Tag = datatype::DataTypeKindTag;
using ArrayPtr = std::shared_ptr<arrow::Array>;
using Op = ArithmeticOperator;

// The one bit pattern per width that canonical() writes for NaN. The sign and payload of a
// computed NaN can differ with the operands and the processor, so without this equal results could
// differ byte for byte.
constexpr double kNaN64 = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
constexpr float kNaN32 = std::bit_cast<float>(uint32_t{0x7FC00000});

// ---- Buffers ----------------------------------------------------------------

ArrowResult<std::shared_ptr<arrow::Buffer>> allocate(int64_t bytes) {
  // The new memory is not cleared, so the loops that fill it must write every slot, including
  // those of null and failing rows.
  auto buffer = arrow::AllocateBuffer(bytes);
  if (!buffer.ok()) return ArrowRecordError::arrow(buffer.status());
  return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

// The validity of a column as a bitmap from bit 0, or none when every row
// is valid.
ArrowResult<std::shared_ptr<arrow::Buffer>> own_validity(const arrow::Array& a) {
  // The second test covers arrays that report nulls but carry no bitmap, as Arrow's null type
  // does; those come back as no bitmap too, and with_values then turns the layout down.
  if (a.null_count() == 0 || a.null_bitmap_data() == nullptr) return std::shared_ptr<arrow::Buffer>();
  // This shares the input's own buffer, so a caller must not write to it; integer_cast compares
  // pointers and copies before it clears a bit.
  if (a.offset() == 0) return a.null_bitmap();
  // A slice starts in the middle of its parent's bitmap. Copying moves its first row to bit 0,
  // which is what is_set(valid, i) and the bit counts below rely on.
  auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), a.null_bitmap_data(), a.offset(), a.length());
  if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
  return std::shared_ptr<arrow::Buffer>(std::move(*copied));
}

// The rows valid on both sides; a constant side adds nothing (its null was
// answered before).
ArrowResult<std::shared_ptr<arrow::Buffer>> joint_validity(NumericOperand l, NumericOperand r, int64_t rows) {
  const bool ln = !l.constant && l.array->null_count() > 0;
  const bool rn = !r.constant && r.array->null_count() > 0;
  if (ln && rn) {
    // Each side brings its own offset and the result is written from bit 0, so two differently
    // sliced columns still line up row by row.
    auto both = arrow::internal::BitmapAnd(arrow::default_memory_pool(), l.array->null_bitmap_data(), l.array->offset(),
                                           r.array->null_bitmap_data(), r.array->offset(), rows, 0);
    if (!both.ok()) return ArrowRecordError::arrow(both.status());
    return std::shared_ptr<arrow::Buffer>(std::move(*both));
  }
  if (ln) return own_validity(*l.array);
  if (rn) return own_validity(*r.array);
  return std::shared_ptr<arrow::Buffer>();
}

// Counts from bit 0, so it takes only bitmaps already moved there, such as those from own_validity
// and joint_validity. With 10 rows and 7 set bits the answer is 3.
int64_t null_count_of(const std::shared_ptr<arrow::Buffer>& validity, int64_t rows) {
  return validity ? rows - arrow::internal::CountSetBits(validity->data(), 0, rows) : 0;
}

// Doubles as the test of whether a tag is numeric here: arithmetic_column and negate_column give
// up when they get nullptr.
std::shared_ptr<arrow::DataType> arrow_number_type(Tag t) {
  switch (t) {
    case Tag::Int8: return arrow::int8();
    case Tag::Int16: return arrow::int16();
    case Tag::Int32: return arrow::int32();
    case Tag::Int64: return arrow::int64();
    case Tag::UInt8: return arrow::uint8();
    case Tag::UInt16: return arrow::uint16();
    case Tag::UInt32: return arrow::uint32();
    case Tag::UInt64: return arrow::uint64();
    case Tag::Float32: return arrow::float32();
    case Tag::Float64: return arrow::float64();
    default: return nullptr;
  }
}

// Assembles the result with offset 0. The nulls are counted again from the final bitmap, so rows
// cleared by a try_cast are included, and a bitmap without any null is dropped.
ArrayPtr make_array(std::shared_ptr<arrow::DataType> type, int64_t rows, std::shared_ptr<arrow::Buffer> validity,
                    std::shared_ptr<arrow::Buffer> values) {
  const int64_t nulls = null_count_of(validity, rows);
  if (nulls == 0) validity = nullptr;
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), rows, {std::move(validity), std::move(values)}, nulls));
}

ArrowResult<ArrayPtr> all_null(const std::shared_ptr<arrow::DataType>& type, int64_t rows) {
  auto nulls = arrow::MakeArrayOfNull(type, rows);
  if (!nulls.ok()) return ArrowRecordError::arrow(nulls.status());
  return *nulls;
}

// A missing bitmap means that every row is valid, the same convention own_validity uses for its
// result.
bool is_set(const uint8_t* bits, int64_t i) noexcept { return bits == nullptr || arrow::bit_util::GetBit(bits, i); }

// ---- Reading operands in a compute type ----------------------------------------

// Calls `f` with a typed pointer to the array's values, for the plain
// integer and float layouts; false for any other layout.
template <class F>
bool with_values(const arrow::Array& a, F&& f) {
  // GetValues already adds the array's offset, so the pointer given to `f` is at the first row of
  // the slice. Callers index it from 0 and must not add the offset again.
  const arrow::ArrayData& d = *a.data();
  switch (a.type_id()) {
    case arrow::Type::INT8: f(d.GetValues<int8_t>(1)); return true;
    case arrow::Type::INT16: f(d.GetValues<int16_t>(1)); return true;
    case arrow::Type::INT32: f(d.GetValues<int32_t>(1)); return true;
    case arrow::Type::INT64: f(d.GetValues<int64_t>(1)); return true;
    case arrow::Type::UINT8: f(d.GetValues<uint8_t>(1)); return true;
    case arrow::Type::UINT16: f(d.GetValues<uint16_t>(1)); return true;
    case arrow::Type::UINT32: f(d.GetValues<uint32_t>(1)); return true;
    case arrow::Type::UINT64: f(d.GetValues<uint64_t>(1)); return true;
    case arrow::Type::FLOAT: f(d.GetValues<float>(1)); return true;
    case arrow::Type::DOUBLE: f(d.GetValues<double>(1)); return true;
    default: return false;
  }
}

// How a value of type S is read in the compute type C, as the row evaluator
// reads it: integers exactly, floats widened, and a narrow float from an
// integer through binary64 first.
template <class C, class S>
C convert(S v) noexcept {
  // Going through binary64 can round twice for large 64-bit integers, so the result may differ
  // from a direct cast to float. cast_to_float takes the same route, which keeps arithmetic and
  // casts in step.
  if constexpr (std::is_same_v<C, float> && std::is_integral_v<S>) {
    return static_cast<float>(static_cast<double>(v));
  } else {
    return static_cast<C>(v);
  }
}

// Whether values of S read in C without loss of meaning for the row
// evaluator's arithmetic in that class.
template <class C, class S>
constexpr bool readable_as() {
  // For integers the whole range of S must fit in C. With C as int64_t a uint32_t column is
  // accepted, being narrower, while uint64_t is not; with C as uint64_t any signed column is
  // refused, whatever values it holds.
  if constexpr (std::is_floating_point_v<C>) return true;
  else if constexpr (std::is_floating_point_v<S>) return false;
  else if constexpr (std::is_signed_v<C>) return std::is_signed_v<S> || sizeof(S) < sizeof(C);
  else return std::is_unsigned_v<S>;
}

// One operand's values in the compute type: its own buffer when it already
// holds C, else a converted copy kept in `scratch`.
template <class C>
const C* operand_values(NumericOperand o, int64_t rows, std::vector<C>& scratch) {
  const C* out = nullptr;
  // A constant has one element, so only that one is converted; run_binary must then be told that
  // the side is constant.
  const int64_t n = o.constant ? 1 : rows;
  const bool known = with_values(*o.array, [&]<class S>(const S* p) {
    if constexpr (std::is_same_v<S, C>) {
      out = p;
    } else if constexpr (readable_as<C, S>()) {
      scratch.resize(static_cast<std::size_t>(n));
      for (int64_t i = 0; i < n; ++i) scratch[i] = convert<C>(p[i]);
      out = scratch.data();
    }
  });
  // `out` also stays null when the layout is known but readable_as refuses it, so the caller needs
  // only one null check for both cases.
  return known ? out : nullptr;
}

// ---- The loops ----------------------------------------------------------------

// Runs `f(x, y, out)` for every row, the constant sides read once; answers
// whether some valid row failed.
template <class C, class Out, class F, class X = C, class Y = C>
bool run_binary(const X* x, bool x_constant, const Y* y, bool y_constant, Out* out, int64_t rows,
                const uint8_t* valid, F&& f) {
  // The accessors are passed as generic lambdas, so each mix of constant and column gets its own
  // loop and no row tests which side is constant. Failures are gathered with |= and do not end the
  // loop early, so every output slot is written.
  auto body = [&](auto x_at, auto y_at) {
    bool bad = false;
    if (valid == nullptr) {
      for (int64_t i = 0; i < rows; ++i) bad |= !f(x_at(i), y_at(i), out[i]);
    } else {
      for (int64_t i = 0; i < rows; ++i) {
        // `f` runs on null rows as well, over whatever value lies beneath them. A zero divisor
        // under a null row therefore stores 0 and does not fail the column.
        const bool ok = f(x_at(i), y_at(i), out[i]);
        bad |= !ok && arrow::bit_util::GetBit(valid, i);
      }
    }
    return bad;
  };
  // Each side read in C as it is loaded.
  if (x_constant) {
    // In this branch y is still indexed by row, so it must hold a value for each row; a left
    // constant is expected to meet a full column.
    const C a = convert<C>(x[0]);
    return body([a](int64_t) { return a; }, [y](int64_t i) { return convert<C>(y[i]); });
  }
  if (y_constant) {
    const C b = convert<C>(y[0]);
    return body([x](int64_t i) { return convert<C>(x[i]); }, [b](int64_t) { return b; });
  }
  return body([x](int64_t i) { return convert<C>(x[i]); }, [y](int64_t i) { return convert<C>(y[i]); });
}

// Narrows a result from the compute type and compares by mathematical value, so signedness cannot
// mislead it. For example, 200 does not fit int8_t and -1 does not fit uint64_t; both store 0 and
// answer false. When Out is C the check falls away, because the caller has already caught overflow
// in C.
template <class Out, class C>
bool store_integer(C r, Out& out) noexcept {
  if constexpr (!std::is_same_v<Out, C>) {
    if (!std::in_range<Out>(r)) {
      out = 0;
      return false;
    }
  }
  out = static_cast<Out>(r);
  return true;
}

// Integer arithmetic in C (int64_t or uint64_t), each result checked
// against Out's range; a failing row stores 0.
template <class C, class Out>
bool integer_loop(Op op, const C* x, bool xc, const C* y, bool yc, Out* out, int64_t rows, const uint8_t* valid) {
  // Two checks work together: the overflow builtins catch results that leave C, and store_integer
  // those that fit C but not Out. For an Int8 result, 100 + 100 gives 200 in int64_t without
  // overflow and is then refused; for UInt64, 3 - 5 is caught by the builtin.
  switch (op) {
    case Op::Add:
      return run_binary<C, Out>(x, xc, y, yc, out, rows, valid, [](C a, C b, Out& o) {
        C r;
        if (__builtin_add_overflow(a, b, &r)) return (o = 0, false);
        return store_integer<Out>(r, o);
      });
    case Op::Sub:
      return run_binary<C, Out>(x, xc, y, yc, out, rows, valid, [](C a, C b, Out& o) {
        C r;
        if (__builtin_sub_overflow(a, b, &r)) return (o = 0, false);
        return store_integer<Out>(r, o);
      });
    case Op::Mul:
      return run_binary<C, Out>(x, xc, y, yc, out, rows, valid, [](C a, C b, Out& o) {
        C r;
        if (__builtin_mul_overflow(a, b, &r)) return (o = 0, false);
        return store_integer<Out>(r, o);
      });
    case Op::Div:
      return run_binary<C, Out>(x, xc, y, yc, out, rows, valid, [](C a, C b, Out& o) {
        // Tested inside the loop because an integer division by zero is undefined and can stop the
        // process, even when the row is null and its result would be ignored.
        if (b == 0) return (o = 0, false);
        if constexpr (std::is_signed_v<C>) {
          // The one quotient past the widest width.
          if (a == std::numeric_limits<C>::min() && b == -1) return (o = 0, false);
        }
        return store_integer<Out>(static_cast<C>(a / b), o);
      });
    case Op::Rem:
      return run_binary<C, Out>(x, xc, y, yc, out, rows, valid, [](C a, C b, Out& o) {
        if (b == 0) return (o = 0, false);
        if constexpr (std::is_signed_v<C>) {
          // The remainder by -1 is 0 for every dividend, but computing it for the minimum of C
          // overflows in the implied quotient. Answering directly avoids that without failing the
          // row.
          if (b == -1) return store_integer<Out>(C{0}, o);
        }
        return store_integer<Out>(static_cast<C>(a % b), o);
      });
  }
  return true;
}

// Passes ordinary values and infinities through untouched and replaces any NaN by the fixed
// pattern of its width.
template <class F>
F canonical(F v) noexcept {
  if constexpr (std::is_same_v<F, double>) {
    return std::isnan(v) ? kNaN64 : v;
  } else {
    return std::isnan(v) ? kNaN32 : v;
  }
}

// Float arithmetic in F; only a zero divisor fails.
template <class F, class X = F, class Y = F>
bool float_loop(Op op, const X* x, bool xc, const Y* y, bool yc, F* out, int64_t rows, const uint8_t* valid) {
  switch (op) {
    case Op::Add:
      return run_binary<F, F>(x, xc, y, yc, out, rows, valid, [](F a, F b, F& o) { return (o = canonical<F>(a + b), true); });
    case Op::Sub:
      return run_binary<F, F>(x, xc, y, yc, out, rows, valid, [](F a, F b, F& o) { return (o = canonical<F>(a - b), true); });
    case Op::Mul:
      return run_binary<F, F>(x, xc, y, yc, out, rows, valid, [](F a, F b, F& o) { return (o = canonical<F>(a * b), true); });
    case Op::Div:
      return run_binary<F, F>(x, xc, y, yc, out, rows, valid, [](F a, F b, F& o) {
        // Negative zero compares equal to zero, so it fails as well. A NaN divisor does not, and
        // yields the fixed NaN.
        if (b == F{0}) return (o = 0, false);
        return (o = canonical<F>(a / b), true);
      });
    case Op::Rem:
      return run_binary<F, F>(x, xc, y, yc, out, rows, valid, [](F a, F b, F& o) {
        if (b == F{0}) return (o = 0, false);
        // std::fmod keeps the sign of the dividend, as % does for integers: -7.5 by 2 gives -1.5.
        return (o = canonical<F>(std::fmod(a, b)), true);
      });
  }
  return true;
}

// Computes in C and stores in Out. The validity is joined first because the loops need it to tell
// a real failure from one under a null row. One failing valid row discards the whole column and
// answers a null pointer, without saying which row it was.
template <class C, class Out>
ArrowResult<ArrayPtr> binary_in(Op op, NumericOperand l, NumericOperand r, int64_t rows,
                                const std::shared_ptr<arrow::DataType>& type) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> validity, joint_validity(l, r, rows));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> values, allocate(rows * static_cast<int64_t>(sizeof(Out))));
  Out* out = reinterpret_cast<Out*>(values->mutable_data());
  const uint8_t* valid = validity ? validity->data() : nullptr;
  if constexpr (std::is_same_v<C, double>) {
    // binary64 with an int64 side, the commonest mix, reads the integers in
    // place.
    const bool li = l.array->type_id() == arrow::Type::INT64;
    const bool ri = r.array->type_id() == arrow::Type::INT64;
    const bool ld = l.array->type_id() == arrow::Type::DOUBLE;
    const bool rd = r.array->type_id() == arrow::Type::DOUBLE;
    const arrow::ArrayData& lp = *l.array->data();
    const arrow::ArrayData& rp = *r.array->data();
    bool mixed = true;
    bool bad = false;
    if (li && rd) {
      bad = float_loop<double>(op, lp.GetValues<int64_t>(1), l.constant, rp.GetValues<double>(1), r.constant, out, rows, valid);
    } else if (ld && ri) {
      bad = float_loop<double>(op, lp.GetValues<double>(1), l.constant, rp.GetValues<int64_t>(1), r.constant, out, rows, valid);
    } else {
      mixed = false;
    }
    // The mixed path has already filled `out`, so it must return here; falling through would
    // compute the column a second time. Two int64 sides are not mixed and take the general path,
    // converted into the scratch vectors.
    if (mixed) {
      if (bad) return ArrayPtr();
      return make_array(type, rows, std::move(validity), std::move(values));
    }
  }
  // x and y may point into these vectors, so they have to outlive the loop below.
  std::vector<C> left_scratch;
  std::vector<C> right_scratch;
  const C* x = operand_values<C>(l, rows, left_scratch);
  const C* y = operand_values<C>(r, rows, right_scratch);
  if (x == nullptr || y == nullptr) return ArrayPtr();
  bool bad = false;
  if constexpr (std::is_floating_point_v<C>) {
    bad = float_loop<C>(op, x, l.constant, y, r.constant, out, rows, valid);
  } else {
    bad = integer_loop<C, Out>(op, x, l.constant, y, r.constant, out, rows, valid);
  }
  if (bad) return ArrayPtr();
  return make_array(type, rows, std::move(validity), std::move(values));
}

// ---- Casts ----------------------------------------------------------------------

// A float truncated toward zero into Out, or none: NaN, and whole numbers
// Out cannot hold (the infinities among them).
template <class Out>
bool store_whole(double v, Out& out) noexcept {
  out = 0;
  if (std::isnan(v)) return false;
  v = std::trunc(v);
  // Both bounds are powers of two, exact in binary64.
  constexpr double lo = static_cast<double>(std::numeric_limits<Out>::min());
  // The maximum of a 64-bit type is not exact in binary64 and would round up to the first value
  // out of range, so the limit is built as an exclusive bound. For int8_t it is (127 / 2 + 1) * 2
  // = 128: 127.9 truncates to 127 and is kept, 128.0 is refused, and -128.9 truncates to -128 and
  // is kept.
  constexpr double past = static_cast<double>(std::numeric_limits<Out>::max() / 2 + 1) * 2.0;
  if (v < lo || v >= past) return false;
  out = static_cast<Out>(v);
  return true;
}

// The integer cast of every row to Out: `fits(i, out)` answers whether row
// i's value has a place in Out (and stores it). A refused row is null under
// try_cast and fails the kernel otherwise.
template <class Out, class Fits>
ArrowResult<ArrayPtr> integer_cast(const arrow::Array& values, bool try_cast, Fits&& fits,
                                   const std::shared_ptr<arrow::DataType>& type) {
  const int64_t rows = values.length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> validity, own_validity(values));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer, allocate(rows * static_cast<int64_t>(sizeof(Out))));
  Out* out = reinterpret_cast<Out*>(buffer->mutable_data());
  std::vector<int64_t> refused;
  const uint8_t* valid = validity ? validity->data() : nullptr;
  for (int64_t i = 0; i < rows; ++i) {
    // `fits` comes first so that the slot is written even for a null row; validity only decides
    // whether a refusal counts.
    if (!fits(i, out[i]) && is_set(valid, i)) {
      if (!try_cast) return ArrayPtr();
      refused.push_back(i);
    }
  }
  // Refusals are collected and applied after the loop, so a column without any keeps sharing its
  // input bitmap. Three cases lead to a bitmap that may be written: none existed, so one is made
  // with all rows set; it is the input's, so it is copied; or own_validity already made a private
  // copy for a slice.
  if (!refused.empty()) {
    if (!validity) {
      auto all = arrow::AllocateBitmap(rows);
      if (!all.ok()) return ArrowRecordError::arrow(all.status());
      validity = std::shared_ptr<arrow::Buffer>(std::move(*all));
      arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, rows, true);
    } else if (validity.get() == values.null_bitmap().get()) {
      // Shared with the input: copy before clearing bits.
      auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), validity->data(), 0, rows);
      if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
      validity = std::shared_ptr<arrow::Buffer>(std::move(*copied));
    }
    for (int64_t i : refused) arrow::bit_util::ClearBit(validity->mutable_data(), i);
  }
  return make_array(type, rows, std::move(validity), std::move(buffer));
}

// Source integers are widened to int64_t or uint64_t by their own signedness, which loses nothing,
// so store_integer sees the exact value. Floats go through store_whole and are truncated before
// the range check.
template <class Out>
ArrowResult<ArrayPtr> cast_to_integer(const arrow::Array& values, bool try_cast,
                                      const std::shared_ptr<arrow::DataType>& type) {
  ArrowResult<ArrayPtr> answer = ArrayPtr();
  const bool known = with_values(values, [&]<class S>(const S* p) {
    if constexpr (std::is_floating_point_v<S>) {
      answer = integer_cast<Out>(values, try_cast, [p](int64_t i, Out& o) {
        return store_whole<Out>(static_cast<double>(p[i]), o);
      }, type);
    } else if constexpr (std::is_signed_v<S>) {
      answer = integer_cast<Out>(values, try_cast, [p](int64_t i, Out& o) {
        return store_integer<Out>(static_cast<int64_t>(p[i]), o);
      }, type);
    } else {
      answer = integer_cast<Out>(values, try_cast, [p](int64_t i, Out& o) {
        return store_integer<Out>(static_cast<uint64_t>(p[i]), o);
      }, type);
    }
  });
  if (!known) return ArrayPtr();
  return answer;
}

// No row is refused here, which is why there is no try_cast parameter: a large integer is rounded
// to a nearby float.
template <class F>
ArrowResult<ArrayPtr> cast_to_float(const arrow::Array& values, const std::shared_ptr<arrow::DataType>& type) {
  const int64_t rows = values.length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> validity, own_validity(values));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> buffer, allocate(rows * static_cast<int64_t>(sizeof(F))));
  F* out = reinterpret_cast<F*>(buffer->mutable_data());
  const bool known = with_values(values, [&]<class S>(const S* p) {
    for (int64_t i = 0; i < rows; ++i) {
      // Read as binary64 first, then narrowed: NaN is the one quiet NaN.
      const double v = static_cast<double>(p[i]);
      out[i] = std::isnan(v) ? std::numeric_limits<F>::quiet_NaN() : static_cast<F>(v);
    }
  });
  if (!known) return ArrayPtr();
  return make_array(type, rows, std::move(validity), std::move(buffer));
}

// A column of text from one written form per valid row.
template <class Write>
ArrowResult<ArrayPtr> text_column(const arrow::Array& values, Write&& write, std::size_t bytes_per_row = 8) {
  // Builds the Arrow text layout, where row i spans offset[i] to offset[i + 1]. A null row writes
  // nothing and repeats the previous offset: the rows 7, null, 42 give the bytes "742" and the
  // offsets 0, 1, 1, 3. `bytes_per_row` only sizes the first reservation, and longer text still
  // fits.
  const int64_t rows = values.length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> validity, own_validity(values));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> offsets, allocate((rows + 1) * static_cast<int64_t>(sizeof(int32_t))));
  auto* offset = reinterpret_cast<int32_t*>(offsets->mutable_data());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(rows) * bytes_per_row);
  const uint8_t* valid = validity ? validity->data() : nullptr;
  offset[0] = 0;
  for (int64_t i = 0; i < rows; ++i) {
    if (is_set(valid, i)) write(i, bytes);
    // utf8 offsets are 32-bit, so the size is tested before it is narrowed. Text beyond 2147483647
    // bytes gives up with a null pointer and no error.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return ArrayPtr();
    offset[i + 1] = static_cast<int32_t>(bytes.size());
  }
  std::shared_ptr<arrow::Buffer> data = arrow::Buffer::FromString(std::move(bytes));
  const int64_t nulls = null_count_of(validity, rows);
  if (nulls == 0) validity = nullptr;
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), rows, {validity, offsets, data}, nulls));
}

// Booleans are handled apart because their values are packed as bits, which with_values does not
// read; Value(i) applies the slice offset itself.
ArrowResult<ArrayPtr> cast_to_text(const arrow::Array& values) {
  if (values.type_id() == arrow::Type::BOOL) {
    const auto& b = static_cast<const arrow::BooleanArray&>(values);
    return text_column(values, [&](int64_t i, std::string& out) { out.append(b.Value(i) ? "true" : "false"); });
  }
  ArrowResult<ArrayPtr> answer = ArrayPtr();
  const bool known = with_values(values, [&]<class S>(const S* p) {
    if constexpr (std::is_integral_v<S>) {
      answer = text_column(values, [p](int64_t i, std::string& out) {
        // The longest 64-bit integer takes 20 characters with its sign, so to_chars always has
        // room and its error code needs no check.
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, p[i]);
        out.append(digits, r.ptr);
      });
    } else {
      // A float is written as every value's text is: its shortest digits
      // widened to float64, with a digit after the point in plain notation.
      answer = text_column(values, [p](int64_t i, std::string& out) { write_float_text(out, static_cast<double>(p[i])); },
                           std::is_same_v<S, double> ? 20 : 12);
    }
  });
  if (!known) return ArrayPtr();
  return answer;
}

}  // namespace

// Integers are computed in the 64-bit type of the result's signedness and floats in the result
// type itself. An operand that cannot be read in that type, such as a signed column for an
// unsigned result, leaves the answer a null pointer.
ArrowResult<ArrayPtr> arithmetic_column(const DataType& node, ArithmeticOperator op, NumericOperand left,
                                        NumericOperand right, int64_t rows) {
  const Tag t = node.tag();
  const std::shared_ptr<arrow::DataType> type = arrow_number_type(t);
  if (type == nullptr) return ArrayPtr();
  // This has to come before the loops: joint_validity ignores constant sides, so a null constant
  // would otherwise be computed with as if it were a value.
  if ((left.constant && left.array->IsNull(0)) || (right.constant && right.array->IsNull(0))) return all_null(type, rows);
  switch (t) {
    case Tag::Int8: return binary_in<int64_t, int8_t>(op, left, right, rows, type);
    case Tag::Int16: return binary_in<int64_t, int16_t>(op, left, right, rows, type);
    case Tag::Int32: return binary_in<int64_t, int32_t>(op, left, right, rows, type);
    case Tag::Int64: return binary_in<int64_t, int64_t>(op, left, right, rows, type);
    case Tag::UInt8: return binary_in<uint64_t, uint8_t>(op, left, right, rows, type);
    case Tag::UInt16: return binary_in<uint64_t, uint16_t>(op, left, right, rows, type);
    case Tag::UInt32: return binary_in<uint64_t, uint32_t>(op, left, right, rows, type);
    case Tag::UInt64: return binary_in<uint64_t, uint64_t>(op, left, right, rows, type);
    case Tag::Float32: return binary_in<float, float>(op, left, right, rows, type);
    case Tag::Float64: return binary_in<double, double>(op, left, right, rows, type);
    default: return ArrayPtr();
  }
}

// Takes only a column whose type is exactly the result type. `answer` starts as a null pointer and
// is replaced only by a finished column or an allocation error, so unsigned input and a valid
// minimum both leave it null.
ArrowResult<ArrayPtr> negate_column(const DataType& node, const arrow::Array& values) {
  const std::shared_ptr<arrow::DataType> type = arrow_number_type(node.tag());
  if (type == nullptr || !values.type()->Equals(*type)) return ArrayPtr();
  const int64_t rows = values.length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> validity, own_validity(values));
  const uint8_t* valid = validity ? validity->data() : nullptr;
  ArrowResult<ArrayPtr> answer = ArrayPtr();
  with_values(values, [&]<class S>(const S* p) {
    if constexpr (std::is_unsigned_v<S>) {
      return;  // unsigned columns negate into a wider type: answered by rows
    } else {
      auto buffer = allocate(rows * static_cast<int64_t>(sizeof(S)));
      if (!buffer) {
        answer = std::move(buffer).error();
        return;
      }
      S* out = reinterpret_cast<S*>((*buffer)->mutable_data());
      bool bad = false;
      if constexpr (std::is_floating_point_v<S>) {
        // Flipping the sign, not subtracting from zero, turns 0.0 into -0.0.
        for (int64_t i = 0; i < rows; ++i) out[i] = std::isnan(p[i]) ? canonical<S>(p[i]) : -p[i];
      } else {
        // The minimum has no negation; whether a valid row holds it is asked
        // only when some row does.
        using U = std::make_unsigned_t<S>;
        bool minimum = false;
        for (int64_t i = 0; i < rows; ++i) {
          const S v = p[i];
          minimum |= v == std::numeric_limits<S>::min();
          // Negating through the unsigned type wraps where signed negation would be undefined. For
          // int8_t the value 5 becomes -5, while -128 comes back as -128, which is why the minimum
          // is tracked apart.
          out[i] = static_cast<S>(U{0} - static_cast<U>(v));
        }
        for (int64_t i = 0; minimum && !bad && i < rows; ++i) bad = p[i] == std::numeric_limits<S>::min() && is_set(valid, i);
      }
      if (!bad) answer = make_array(type, rows, validity, std::move(*buffer));
    }
  });
  return answer;
}

// `try_cast` matters only for integer targets, the only ones that refuse single values. `type` is
// nullptr for text, where text_column sets utf8 itself.
ArrowResult<ArrayPtr> cast_column(const DataType& target, bool try_cast, const arrow::Array& values) {
  const Tag t = target.tag();
  const std::shared_ptr<arrow::DataType> type = arrow_number_type(t);
  switch (t) {
    case Tag::Int8: return cast_to_integer<int8_t>(values, try_cast, type);
    case Tag::Int16: return cast_to_integer<int16_t>(values, try_cast, type);
    case Tag::Int32: return cast_to_integer<int32_t>(values, try_cast, type);
    case Tag::Int64: return cast_to_integer<int64_t>(values, try_cast, type);
    case Tag::UInt8: return cast_to_integer<uint8_t>(values, try_cast, type);
    case Tag::UInt16: return cast_to_integer<uint16_t>(values, try_cast, type);
    case Tag::UInt32: return cast_to_integer<uint32_t>(values, try_cast, type);
    case Tag::UInt64: return cast_to_integer<uint64_t>(values, try_cast, type);
    case Tag::Float32: return cast_to_float<float>(values, type);
    case Tag::Float64: return cast_to_float<double>(values, type);
    case Tag::Utf8String: return cast_to_text(values);
    default: return ArrayPtr();
  }
}

namespace {

// The `left` bits of a bitmap from bit `start` on, the others cleared; all
// set for a missing bitmap.
uint64_t bits_from(const uint8_t* bits, int64_t start, int64_t left) noexcept {
  // A shift by 64 is undefined, so a full word gets its mask separately.
  const uint64_t mask = left == 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1;
  if (bits == nullptr) return mask;
  const int shift = static_cast<int>(start & 7);
  // 64 bits that begin inside a byte can touch nine bytes. Only the bytes holding requested bits
  // are copied, so the read stays within the bitmap at its end. For start 13 and left 64 the shift
  // is 5 and bytes 1 to 9 are read; the ninth fills the top five bits.
  uint8_t held[9] = {};
  std::memcpy(held, bits + start / 8, static_cast<std::size_t>((shift + left + 7) / 8));
  uint64_t word = 0;
  std::memcpy(&word, held, 8);
  // An unshifted word is complete already, and the left shift by 64 it would need is undefined.
  if (shift != 0) word = (word >> shift) | (static_cast<uint64_t>(held[8]) << (64 - shift));
  return word & mask;
}

// The validity bitmap of a column, or nothing when it holds no null.
const uint8_t* validity_of(const arrow::ArrayData& d) {
  return d.buffers[0] != nullptr && d.GetNullCount() > 0 ? d.buffers[0]->data() : nullptr;
}

// One word of rows: X at the rows of `pick`, Y at the others, each row
// chosen by a mask without a branch. A constant side holds one value.
template <class T, bool XConstant, bool YConstant>
void select_rows(T* out, const T* x, const T* y, uint64_t pick, int64_t n) noexcept {
  // `pick` is cut to n bits, so all ones can occur only in a full word and copying 64 values is
  // within bounds. A constant side has one value and cannot be copied as a block, so it goes to
  // the loop.
  if (!XConstant && pick == ~uint64_t{0}) {
    std::memcpy(out, x, sizeof(T) * 64);
    return;
  }
  if (!YConstant && pick == 0) {
    std::memcpy(out, y, sizeof(T) * static_cast<std::size_t>(n));
    return;
  }
  auto one = [&](int64_t j) {
    // Subtracting the bit from zero gives all ones or all zeros, which keeps one side and blanks
    // the other. T is an unsigned type of the value's width, so floats move as raw bits and a NaN
    // keeps its payload. With pick 0b01 and n 2, out[0] comes from x and out[1] from y.
    const T m = static_cast<T>(T{0} - static_cast<T>((pick >> j) & 1));
    out[j] = static_cast<T>((x[XConstant ? 0 : j] & m) | (y[YConstant ? 0 : j] & static_cast<T>(~m)));
  };
  if (n == 64) {
    for (int64_t j = 0; j < 64; ++j) one(j);
  } else {
    for (int64_t j = 0; j < n; ++j) one(j);
  }
}

// Walks the rows 64 at a time, writes values and validity together, and returns the number of null
// results.
template <class T, bool XConstant, bool YConstant>
int64_t select_typed(const arrow::BooleanArray& condition, const arrow::ArrayData& x, const arrow::ArrayData& y,
                     int64_t rows, T* out, uint8_t* valid) {
  const uint8_t* set = condition.values()->data();
  const uint8_t* known = validity_of(*condition.data());
  const int64_t at = condition.offset();
  const T* xs = x.GetValues<T>(1);
  const T* ys = y.GetValues<T>(1);
  const uint8_t* x_known = XConstant ? nullptr : validity_of(x);
  const uint8_t* y_known = YConstant ? nullptr : validity_of(y);
  // A constant's validity is settled once for the whole column, not read by row: a null constant
  // gives no valid bits, and any other gives all of them through the missing bitmap.
  const bool x_null = XConstant && x.GetNullCount() > 0;
  const bool y_null = YConstant && y.GetNullCount() > 0;
  int64_t nulls = 0;
  for (int64_t first = 0; first < rows; first += 64) {
    const int64_t n = std::min<int64_t>(64, rows - first);
    const uint64_t all = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    // A row with a null condition is cleared here, so it takes the y side just as a false one
    // does. The bitmaps start at the buffer, so each array's offset is added by hand, while
    // GetValues has already applied it to the values.
    const uint64_t pick = bits_from(set, at + first, n) & bits_from(known, at + first, n);
    const uint64_t x_valid = x_null ? 0 : bits_from(x_known, x.offset + first, n);
    const uint64_t y_valid = y_null ? 0 : bits_from(y_known, y.offset + first, n);
    // A row is valid when its chosen side is. With n 4, pick 0b0011, x_valid 0b0001 and y_valid
    // 0b1100 the result is 0b1101, one null.
    const uint64_t ok = ((pick & x_valid) | (~pick & y_valid)) & all;
    nulls += n - std::popcount(ok);
    // `first` is a multiple of 64, so each word starts on a byte boundary. Copying the word as
    // bytes, here and in bits_from, matches Arrow's bit order on a little-endian host.
    std::memcpy(valid + first / 8, &ok, static_cast<std::size_t>((n + 7) / 8));
    select_rows<T, XConstant, YConstant>(out + first, xs + (XConstant ? 0 : first), ys + (YConstant ? 0 : first),
                                         pick, n);
  }
  return nulls;
}

// Turns the two runtime flags into template arguments, so the inner loops do not test them for
// each row.
template <class T>
int64_t select_by_sides(const arrow::BooleanArray& condition, const arrow::ArrayData& x, bool x_constant,
                        const arrow::ArrayData& y, bool y_constant, int64_t rows, T* out, uint8_t* valid) {
  if (x_constant) {
    return y_constant ? select_typed<T, true, true>(condition, x, y, rows, out, valid)
                      : select_typed<T, true, false>(condition, x, y, rows, out, valid);
  }
  return y_constant ? select_typed<T, false, true>(condition, x, y, rows, out, valid)
                    : select_typed<T, false, false>(condition, x, y, rows, out, valid);
}

}  // namespace

// Chooses `then` where the condition is true and `otherwise` where it is false or null. Values are
// moved by width and not by meaning, so an int32, a float and a date32 column all share the 4-byte
// path, and the result keeps the type of the `then` side.
ArrowResult<std::shared_ptr<arrow::Array>> select_column(const arrow::BooleanArray& condition, NumericOperand then,
                                                         NumericOperand otherwise, int64_t rows) {
  const arrow::ArrayData& x = *then.array->data();
  const arrow::ArrayData& y = *otherwise.array->data();
  const arrow::Type::type id = x.type->id();
  // The loops below check no bounds, so the lengths are settled here: each column must have
  // exactly `rows` values and each constant at least one. Booleans are bit-packed, and dictionary
  // values are indices that mean something only with their own dictionary, so both are turned
  // down.
  if (!arrow::is_fixed_width(id) || id == arrow::Type::BOOL || id == arrow::Type::DICTIONARY ||
      !x.type->Equals(*y.type) || condition.length() != rows || (!then.constant && x.length != rows) ||
      (!otherwise.constant && y.length != rows) || (then.constant && x.length < 1) ||
      (otherwise.constant && y.length < 1)) {
    return std::shared_ptr<arrow::Array>();
  }
  const int width = x.type->byte_width();
  // Only widths with a matching unsigned integer are handled; a 16-byte decimal, for instance,
  // gets the null pointer.
  if (width != 1 && width != 2 && width != 4 && width != 8) return std::shared_ptr<arrow::Array>();
  auto values = arrow::AllocateBuffer(rows * width);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  auto validity = arrow::AllocateBitmap(rows);
  if (!validity.ok()) return ArrowRecordError::arrow(validity.status());
  uint8_t* out = (*values)->mutable_data();
  uint8_t* valid = (*validity)->mutable_data();
  int64_t nulls = 0;
  switch (width) {
    case 1:
      nulls = select_by_sides(condition, x, then.constant, y, otherwise.constant, rows, out, valid);
      break;
    case 2:
      nulls = select_by_sides(condition, x, then.constant, y, otherwise.constant, rows,
                              reinterpret_cast<uint16_t*>(out), valid);
      break;
    case 4:
      nulls = select_by_sides(condition, x, then.constant, y, otherwise.constant, rows,
                              reinterpret_cast<uint32_t*>(out), valid);
      break;
    default:
      nulls = select_by_sides(condition, x, then.constant, y, otherwise.constant, rows,
                              reinterpret_cast<uint64_t*>(out), valid);
      break;
  }
  // Without nulls the bitmap is left out, as make_array does for the other kernels.
  std::shared_ptr<arrow::Buffer> bitmap = nulls == 0 ? nullptr : std::shared_ptr<arrow::Buffer>(std::move(*validity));
  auto data = arrow::ArrayData::Make(x.type, rows, {std::move(bitmap), std::shared_ptr<arrow::Buffer>(std::move(*values))},
                                     nulls);
  return arrow::MakeArray(std::move(data));
}

}  // namespace kestrum::expression
