/*
 * Turns the target's tag into a row test once, then runs a kernel instantiated for that test, so
 * the row loop never switches on the kind. By the input's Arrow type, the kernel either walks the
 * rows into a new utf8 column or first scans a utf8 column in place and falls back to the walk
 * when a row has to change. Both loops judge a row with `check_row`, which builds no message;
 * `refusal_detail` repeats the checks for the single row that fails the cast. The checked column
 * is cast once more at the end when the target's Arrow type is not utf8.
 */
#include "kestrum/cast/code_kernel.h"

#include <arrow/array.h>
#include <arrow/builder.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "kestrum/ascii/ascii.h"
#include "kestrum/budget/walk.h"
#include "kestrum/cast/errors.h"
#include "kestrum/cast/masked.h"
#include "kestrum/cast/text_kernels.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/record_error.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/string/expected_got.h"

namespace kestrum::cast {
namespace {

using Tag = datatype::DataTypeKindTag;

// The row test of a kind after the width check.
enum class RowTest : uint8_t { None, Isin, Cusip, Sedol, Figi, Bloomberg, Side };

bool has_lower(std::string_view text) noexcept {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

// The outcome of one row: the text to write, or a refusal (text unset).
struct RowOutcome {
  bool accepted;
  std::string_view text;
};

// The width check without allocating: trailing NULs dropped, then at most
// `width` bytes, no NUL, nothing above 0x7F. Answers the checked text.
inline std::optional<std::string_view> ascii_within(std::string_view bytes, std::size_t width) noexcept {
  // With a width of 2, `AB\0\0` shrinks to n = 2 and passes, while `A\0B` keeps n = 3 and is
  // refused for its length. Bytes that are all NUL come out as the empty text, not as a refusal.
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == '\0') --n;
  if (n > width) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0 || c >= 0x80) return std::nullopt;
  }
  return bytes.substr(0, n);
}

// The accepted text is a slice of `bytes`, except for a side, whose text is the name `side_name`
// gives. `in_place` compares the two to learn whether a row would change.
template <RowTest kTest>
inline RowOutcome check_row(std::string_view bytes, std::size_t width) noexcept {
  std::optional<std::string_view> t = ascii_within(bytes, width);
  // The codes held only to their width take the empty text (NUL padding
  // alone included) as a value; every row test refuses it.
  if (!t) return {false, {}};
  bool ok = true;
  if constexpr (kTest == RowTest::Bloomberg) {
    ok = !t->empty();
  } else if constexpr (kTest == RowTest::Isin) {
    ok = security_code::is_canonical_isin(*t);
  } else if constexpr (kTest == RowTest::Cusip) {
    // The length is tested first, so the check behind it only sees nine characters. It answers
    // something true on failure, hence the negation.
    ok = t->size() == 9 && !has_lower(*t) && !security_code::check_cusip(*t);
  } else if constexpr (kTest == RowTest::Sedol) {
    ok = t->size() == 7 && !has_lower(*t) && !security_code::check_sedol(*t);
  } else if constexpr (kTest == RowTest::Figi) {
    ok = security_code::is_canonical_figi(*t);
  } else if constexpr (kTest == RowTest::Side) {
    std::optional<uint8_t> side = security_code::side_from_text(*t);
    if (!side) return {false, {}};
    return {true, security_code::side_name(*side)};
  }
  if (!ok) return {false, {}};
  return {true, *t};
}

// Why a refused row was refused: the width check's error, the side parser's
// error, or the canonical spelling a securities identifier must stand in.
std::string refusal_detail(RowTest test, std::string_view bytes, std::size_t width) {
  std::string detail;
  // Runs in the same order as `check_row`, width before row test, so the message names the check
  // that really refused the row.
  Result<std::string_view> t = ascii::check_ascii_text(width, bytes);
  if (!t) {
    t.error().write_message(detail);
    return detail;
  }
  if (test == RowTest::Side) {
    Result<uint8_t> side = security_code::parse_side(*t);
    if (!side) {
      side.error().write_message(detail);
      return detail;
    }
  }
  detail = "expected a securities identifier in its canonical spelling, got ";
  write_quoted(detail, *t);
  return detail;
}

struct Kernel {
  const PlanNode& node;
  const Exposure& mask;
  budget::SizeBudget& budget;
  RowTest test;
  std::size_t width;

  // "row {} of column {}: {}", the row counted in the whole column.
  ArrowRecordError refused(int64_t row, std::string_view bytes) const {
    std::string text = "row ";
    text.append(std::to_string(column_row(row))).append(" of column ");
    text.append(node.target.name().view()).append(": ");
    text.append(refusal_detail(test, bytes, width));
    return ArrowRecordError::incompatible_schema(Text::from_lossy(text));
  }

  // A new utf8 column over every row of a layout; `value(i)` reads row i.
  template <RowTest kTest, class Array>
  ArrowResult<std::shared_ptr<arrow::Array>> walk(const Array& source) const {
    const int64_t n = source.length();
    // The column is charged to the budget before any memory is reserved, so a refusal by the
    // budget costs no allocation.
    KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(n), true));
    arrow::StringBuilder builder;
    uint64_t bytes = static_cast<uint64_t>(n) * width;
    // The unsigned product may wrap; dividing it back reveals that, and the size is then taken as
    // the maximum. The next line caps it at the largest int32, since utf8 offsets are 32 bits
    // wide. 1000 rows of width 12 reserve 12000 bytes.
    if (width != 0 && bytes / width != static_cast<uint64_t>(n)) bytes = std::numeric_limits<uint64_t>::max();
    bytes = std::min<uint64_t>(bytes, std::numeric_limits<int32_t>::max());
    // Room for n slots is what makes the `UnsafeAppendNull` calls below legal: each row appends
    // exactly one slot.
    if (auto st = builder.Reserve(n); !st.ok()) return ArrowRecordError::arrow(st);
    if (auto st = builder.ReserveData(static_cast<int64_t>(bytes)); !st.ok()) return ArrowRecordError::arrow(st);
    for (int64_t i = 0; i < n; ++i) {
      // A hidden row is skipped before its bytes are read, so bad content under it can't fail the
      // cast.
      if (!is_exposed_row(mask, i) || source.IsNull(i)) {
        builder.UnsafeAppendNull();
        continue;
      }
      std::string_view value = source.GetView(i);
      RowOutcome out = check_row<kTest>(value, width);
      if (!out.accepted) {
        if (!node.safe) return refused(i, value);
        builder.UnsafeAppendNull();
        continue;
      }
      // Uses the checking append, because the reserved bytes may have been capped below what the
      // rows need.
      if (auto st = builder.Append(out.text); !st.ok()) return ArrowRecordError::arrow(st);
    }
    std::shared_ptr<arrow::Array> result;
    if (auto st = builder.Finish(&result); !st.ok()) return ArrowRecordError::arrow(st);
    return result;
  }

  // A utf8 column checked in place: the array itself when every row stands
  // as it is and none is hidden, otherwise a walk from row 0.
  template <RowTest kTest>
  ArrowResult<std::shared_ptr<arrow::Array>> in_place(const std::shared_ptr<arrow::Array>& utf8) const {
    const auto& source = static_cast<const arrow::StringArray&>(*utf8);
    const int64_t n = source.length();
    for (int64_t i = 0; i < n; ++i) {
      // A null row comes out null either way, so it is passed over before the mask is asked and
      // never forces a copy.
      if (source.IsNull(i)) continue;
      // A hidden row comes out null, as from every other kernel.
      if (!is_exposed_row(mask, i)) return walk<kTest>(source);
      std::string_view value = source.GetView(i);
      RowOutcome out = check_row<kTest>(value, width);
      if (!out.accepted && !node.safe) return refused(i, value);
      // Three things force a copy: a row refused under `safe`, a shorter text after NULs were
      // dropped (`AB\0` gives 2 bytes against 3), and a side spelled differently from its stored
      // name. The pointer test comes first so that a plain slice needs no byte comparison.
      if (!out.accepted || out.text.size() != value.size() ||
          (out.text.data() != value.data() && out.text != value)) {
        return walk<kTest>(source);
      }
    }
    // No new column was built on this path, so nothing is charged to the budget here.
    return utf8;
  }

  template <RowTest kTest>
  ArrowResult<std::shared_ptr<arrow::Array>> run(const std::shared_ptr<arrow::Array>& input) const {
    switch (input->type_id()) {
      case arrow::Type::FIXED_SIZE_BINARY:
        return walk<kTest>(static_cast<const arrow::FixedSizeBinaryArray&>(*input));
      case arrow::Type::BINARY:
        return walk<kTest>(static_cast<const arrow::BinaryArray&>(*input));
      case arrow::Type::LARGE_BINARY:
      case arrow::Type::BINARY_VIEW: {
        PlanNode binary = utf8_node(node);
        binary.target = field::new_field(node.target.name(), DataType::of(Tag::Binary), true);
        binary.target_type = arrow::binary();
        // This copy of the node serves the change of layout alone. A failure there is an error,
        // not a null, while the walk below still follows the original node's `safe`.
        binary.safe = false;
        KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast,
                            cast_masked(input, arrow::binary(), false, mask, binary, budget));
        return walk<kTest>(static_cast<const arrow::BinaryArray&>(*cast));
      }
      case arrow::Type::STRING:
        return in_place<kTest>(input);
      default: {
        KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast,
                            cast_masked(input, arrow::utf8(), node.safe, mask, utf8_node(node), budget));
        // Rows the utf8 cast already made null are skipped by the scan, so only real text is
        // tested.
        return in_place<kTest>(cast);
      }
    }
  }
};

RowTest row_test_of(Tag tag) noexcept {
  switch (tag) {
    case Tag::IsinCode: return RowTest::Isin;
    case Tag::CusipCode: return RowTest::Cusip;
    case Tag::SedolCode: return RowTest::Sedol;
    case Tag::FIGICode: return RowTest::Figi;
    case Tag::BloombergCode: return RowTest::Bloomberg;
    case Tag::Side: return RowTest::Side;
    // The remaining kinds are held to their width alone.
    default: return RowTest::None;
  }
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> cast_code_array(const std::shared_ptr<arrow::Array>& input,
                                                           const PlanNode& node, const Exposure& mask,
                                                           budget::SizeBudget& budget) {
  const DataType& dtype = node.target.dtype();
  std::optional<uint32_t> width = dtype.code_width();
  if (!width) return ArrowRecordError::internal("code cast of a kind without a code width");
  Kernel kernel{node, mask, budget, row_test_of(dtype.tag()), *width};
  // Maps the runtime test to a template argument. `None` leaves the switch and is run after it.
  ArrowResult<std::shared_ptr<arrow::Array>> checked = [&]() -> ArrowResult<std::shared_ptr<arrow::Array>> {
    switch (kernel.test) {
      case RowTest::Isin: return kernel.run<RowTest::Isin>(input);
      case RowTest::Cusip: return kernel.run<RowTest::Cusip>(input);
      case RowTest::Sedol: return kernel.run<RowTest::Sedol>(input);
      case RowTest::Figi: return kernel.run<RowTest::Figi>(input);
      case RowTest::Bloomberg: return kernel.run<RowTest::Bloomberg>(input);
      case RowTest::Side: return kernel.run<RowTest::Side>(input);
      case RowTest::None: break;
    }
    return kernel.run<RowTest::None>(input);
  }();
  if (!checked) return checked;
  // Returning early keeps the identity of an untouched utf8 input; a further cast would lose it.
  if ((*checked)->type()->Equals(*node.target_type)) return checked;
  return cast_masked(*checked, node.target_type, node.safe, mask, node, budget);
}

}  // namespace kestrum::cast
