/*
 * Pins the wording and paths of value mismatches, the container kinds that canonicalisation
 * produces, and the outcome of reading Arrow binary rows under a length bound. Error texts are
 * compared in full where they are fixed, so a change of wording breaks these tests. The byte-read
 * tests build a column with one of two helpers, read single rows, and flatten each result to one
 * string, which lets refusals, missing values and bytes sit in the same table column. A last test
 * covers encoding text into a charset.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/record_error.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/canonical/path.h"
#include "kestrum/value/mismatch.h"

namespace kestrum::value {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

Text txt(std::string_view s) { return Text::copy_unchecked(s); }
Field fld(std::string_view name, DataType type) { return Field(txt(name), std::move(type), true); }
Scalar run(std::vector<Scalar> items) { return scalar::serie_scalar_from_values(std::move(items)); }
// The mapping holds exactly one pair, 1 to 2, whatever the kind; the retag test relies on that
// count.
Scalar mapping(ScalarKind kind) {
  return Scalar::mapping_of(kind, Arc<scalar::Pairs>::make(std::vector<std::pair<Scalar, Scalar>>{
                                      {Scalar::i32(1), Scalar::i32(2)}}));
}

// ---- Mismatch builders and canonical text errors ---------------------------------

TEST(ValueMismatch, ExpectedKindNamesTheWordAndTheValuesKind) {
  struct Case {
    CanonicalTextKind kind;
    std::string message;
  };
  const Case cases[] = {
      {CanonicalTextKind::Version, "expected version, got i32"},
      {CanonicalTextKind::Url, "expected url, got i32"},
      {CanonicalTextKind::Urn, "expected urn, got i32"},
      {CanonicalTextKind::Timezone, "expected timezone, got i32"},
      {CanonicalTextKind::MimeType, "expected mimetype, got i32"},
      {CanonicalTextKind::MediaType, "expected mediatype, got i32"},
  };
  for (const Case& c : cases) {
    ValueMismatch m = mismatch_expected_kind(c.kind, Scalar::i32(7));
    EXPECT_EQ(m.reason, c.message);
    EXPECT_TRUE(m.steps.empty());
  }
  // A parser's refusal handed in is dropped; the message stays the same.
  ValueMismatch with_inner = mismatch_expected_kind(CanonicalTextKind::Url, Scalar::string(txt("x")),
                                                    Error::parse("url", 0, txt("no scheme")));
  EXPECT_EQ(with_inner.reason, "expected url, got string");
}

TEST(ValueMismatch, ExpectedDatatypeCarriesTheConversionMessage) {
  // The reason is the expected and actual kinds, then a colon and the whole message of the
  // conversion error, including its own "$" path. The steps stay empty because no enclosing field
  // has been added yet.
  ValueMismatch m = mismatch_expected_datatype(DataType::of(DataTypeKindTag::Int32), Scalar::string(txt("x")),
                                               Error::invalid_record(txt("$"), txt("not a number")));
  EXPECT_EQ(m.reason, "expected int32, got string: invalid record value at $: not a number");
  EXPECT_TRUE(m.steps.empty());
}

TEST(ValueMismatch, PrependedNamesAreOutermostFirst) {
  ValueMismatch m = path_error("expected url, got i32");
  // Names are added from the inside out, as a caller would while returning through nested fields:
  // the second call puts "odd name" in front of "inner". The path text quotes the name with a
  // space in brackets and writes the plain one after a dot.
  m = mismatch_prepend_name(std::move(m), fld("inner", DataType::of(DataTypeKindTag::Int32)));
  m = mismatch_prepend_name(std::move(m), fld("odd name", DataType::of(DataTypeKindTag::Int32)));
  EXPECT_EQ(path_text(m.steps), "$[\"odd name\"].inner");
  EXPECT_EQ(m.reason, "expected url, got i32");
}

TEST(ValueMismatch, CanonicalTextErrors) {
  struct Case {
    CanonicalTextKind kind;
    std::string message;
  };
  // The inner parse error is the same in each row, so "invalid version expression" also appears
  // under url and mediatype. Only the word before "text" follows the kind passed in.
  const Case cases[] = {
      {CanonicalTextKind::Version, "invalid record value at $: expected version text: invalid version expression at byte 0: bad"},
      {CanonicalTextKind::Url, "invalid record value at $: expected url text: invalid version expression at byte 0: bad"},
      {CanonicalTextKind::MediaType,
       "invalid record value at $: expected mediatype text: invalid version expression at byte 0: bad"},
  };
  for (const Case& c : cases) {
    Error e = error_canonical_text(c.kind, Error::parse("version", 0, txt("bad")));
    EXPECT_EQ(e.kind(), ErrorKind::InvalidRecord);
    EXPECT_EQ(e.message(), c.message);
  }
}

// ---- Canonicalisation steps ------------------------------------------------------------

TEST(CanonicalizeMember, FailureIsReportedUnderTheNameThenThePosition) {
  Field price = fld("price", DataType::of(DataTypeKindTag::Int32));
  std::optional<Scalar> member = Scalar::string(txt("twelve"));
  // The position ends up outside the name, giving $[2].price. Only the start of the message is
  // compared, as the rest is the conversion's own wording.
  Status st = canonicalize_member(price, 2, member);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("invalid record value at $[2].price: ")) << st.error().message();
}

TEST(CanonicalizeMember, AbsentStaysAbsentAndPresentTakesTheCanonicalForm) {
  Field items = fld("items", datatype::serie_datatype(DataTypeKindTag::LargeSerie,
                                                      fld("item", DataType::of(DataTypeKindTag::Int32))));
  std::optional<Scalar> absent;
  ASSERT_TRUE(canonicalize_member(items, 0, absent));
  EXPECT_FALSE(absent.has_value());

  // The field's type is a large serie, so the member is replaced in place by a value of that
  // container kind; the argument is both input and output.
  std::optional<Scalar> present = run({Scalar::i32(1)});
  ASSERT_TRUE(canonicalize_member(items, 1, present));
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->kind(), ScalarKind::LargeSerie);
}

TEST(RetagContainerValue, TakesTheTargetsContainerKind) {
  struct Case {
    const char* name;
    Scalar value;
    DataTypeKindTag target;
    ScalarKind expected;
    bool changed_in;
    ScalarKind kind_out;
    bool changed_out;
  };
  // In each row the flag comes out true if it went in true or if the resulting kind differs from
  // the expected kind. The value's own kind does not set it: a sorted map under a map target, with
  // Map expected, is retagged to Map and still reports false. A struct target has no serie kind of
  // its own, and the large serie falls back to Serie. The integer passes through untouched even
  // though the target is a container.
  const Case cases[] = {
      {"serie to large serie view", run({Scalar::i32(1)}), DataTypeKindTag::LargeSerieView, ScalarKind::Serie, false,
       ScalarKind::LargeSerieView, true},
      {"serie under serie", run({Scalar::i32(1)}), DataTypeKindTag::Serie, ScalarKind::Serie, false,
       ScalarKind::Serie, false},
      {"fixed size serie target", run({Scalar::i32(1)}), DataTypeKindTag::FixedSizeSerie, ScalarKind::FixedSizeSerie,
       false, ScalarKind::FixedSizeSerie, false},
      {"large serie under a struct target", Scalar::serie_of(ScalarKind::LargeSerie, run({Scalar::i32(1)}).run_block()),
       DataTypeKindTag::Struct, ScalarKind::LargeSerie, false, ScalarKind::Serie, true},
      {"map to sorted map", mapping(ScalarKind::Map), DataTypeKindTag::SortedMap, ScalarKind::Map, false,
       ScalarKind::SortedMap, true},
      {"sorted map to map", mapping(ScalarKind::SortedMap), DataTypeKindTag::Map, ScalarKind::Map, false,
       ScalarKind::Map, false},
      {"changed flag kept", mapping(ScalarKind::Map), DataTypeKindTag::Map, ScalarKind::Map, true, ScalarKind::Map,
       true},
      {"leaf kept", Scalar::i32(4), DataTypeKindTag::LargeSerie, ScalarKind::Int32, false, ScalarKind::Int32, false},
  };
  for (const Case& c : cases) {
    auto [value, changed] = retag_container_value(c.value, c.target, c.expected, c.changed_in);
    EXPECT_EQ(value.kind(), c.kind_out) << c.name;
    EXPECT_EQ(changed, c.changed_out) << c.name;
    // The item accessors are called only for matching kinds, since the table also holds a leaf.
    // Retagging must keep the items, so the count is compared with the input's.
    if (scalar::is_serie_kind(value.kind())) {
      EXPECT_EQ(value.serie_items().size(), c.value.serie_items().size()) << c.name;
    }
    if (scalar::is_mapping_kind(value.kind())) {
      EXPECT_EQ(value.mapping_pairs().size(), 1u) << c.name;
    }
  }
}

// ---- Bounded byte reads ------------------------------------------------------------------

std::shared_ptr<arrow::FixedSizeBinaryArray> fixed(int32_t width, std::vector<std::optional<std::string>> rows) {
  // Each present row must be exactly width bytes long, because a fixed-width builder copies that
  // many bytes whatever the string holds. An empty optional becomes a null row.
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(width));
  for (const auto& r : rows) {
    if (r) {
      EXPECT_TRUE(b.Append(*r).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return std::static_pointer_cast<arrow::FixedSizeBinaryArray>(b.Finish().ValueOrDie());
}

std::shared_ptr<arrow::BinaryArray> binary(std::vector<std::optional<std::string>> rows) {
  arrow::BinaryBuilder b;
  for (const auto& r : rows) {
    if (r) {
      EXPECT_TRUE(b.Append(*r).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return std::static_pointer_cast<arrow::BinaryArray>(b.Finish().ValueOrDie());
}

// "ok:<bytes>", "none", or the record error's message.
std::string outcome(const ArrowResult<std::optional<std::string_view>>& r) {
  // The error is tested before the optional, as the result may only be dereferenced on success. A
  // present but empty value gives "ok:", which keeps it apart from "none".
  if (!r) return r.error().message();
  if (!*r) return "none";
  return "ok:" + std::string(**r);
}

TEST(BoundedByteReads, FixedSizeRowsAgainstTheBound) {
  auto column = fixed(12, {std::string(12, 'a'), std::nullopt});
  const std::string too_short =
      "incompatible Arrow record schema: field \"digest\" row 0: expected exactly 16 bytes, got 12 bytes";
  struct Case {
    const char* name;
    ByteBound bound;
    int64_t row;
    std::string outcome;
  };
  // The bound reads as exact or at most, the byte count, then lenient. Row 0 has 12 bytes, so
  // exactly 16 refuses it, the lenient flag turns that refusal into "none", and at most 16 accepts
  // it. Row 1 is null and gives "none" even under the strict bound, so the null check has to come
  // before the length check.
  const Case cases[] = {
      {"strict exact bound refuses a short row", {true, 16, false}, 0, too_short},
      {"lenient field reads it as nothing", {true, 16, true}, 0, "none"},
      {"exact width passes", {true, 12, false}, 0, "ok:" + std::string(12, 'a')},
      {"at most a larger bound passes", {false, 16, false}, 0, "ok:" + std::string(12, 'a')},
      {"null row never reaches the bound", {true, 16, false}, 1, "none"},
  };
  ByteReadContext context{txt("digest")};
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(bounded_fixed_binary_value(*column, c.bound, context, c.row)), c.outcome) << c.name;
  }
}

TEST(BoundedByteReads, BinaryRowsAgainstTheBound) {
  auto column = binary({std::string(16, 'x'), std::string(17, 'y'), std::nullopt, std::string()});
  struct Case {
    const char* name;
    ByteBound bound;
    int64_t row;
    std::string outcome;
  };
  // The limit is inclusive: 16 bytes pass under at most 16 and 17 do not. A null row gives "none",
  // but an empty row is a real value of 0 bytes, so exactly 1 refuses it.
  const Case cases[] = {
      {"16 bytes under at most 16", {false, 16, false}, 0, "ok:" + std::string(16, 'x')},
      {"17 bytes under at most 16", {false, 16, false}, 1,
       "incompatible Arrow record schema: field \"blob\" row 1: expected at most 16 bytes, got 17 bytes"},
      {"17 bytes on a lenient field", {false, 16, true}, 1, "none"},
      {"17 bytes under exactly 16", {true, 16, false}, 1,
       "incompatible Arrow record schema: field \"blob\" row 1: expected exactly 16 bytes, got 17 bytes"},
      {"null row", {true, 1, false}, 2, "none"},
      {"empty row under exactly 1", {true, 1, false}, 3,
       "incompatible Arrow record schema: field \"blob\" row 3: expected exactly 1 bytes, got 0 bytes"},
  };
  ByteReadContext context{txt("blob")};
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(bounded_binary_value(*column, c.bound, context, c.row)), c.outcome) << c.name;
  }
}

TEST(BoundedByteReads, RowMaskAndSlicedColumns) {
  auto column = binary({std::string(20, 'a'), std::string(3, 'b'), std::string(2, 'c')});
  // Only row 1 is selected: row 0 would break the bound but is not read.
  const uint8_t mask[] = {0b010};
  ByteReadContext context{txt("blob"), mask};
  ByteBound bound{false, 4, false};
  EXPECT_EQ(outcome(bounded_binary_value(*column, bound, context, 0)), "none");
  EXPECT_EQ(outcome(bounded_binary_value(*column, bound, context, 1)), "ok:bbb");
  // Row 2 holds two bytes and would fit the bound of 4, so "none" here comes from its clear mask
  // bit alone. Mask bits count from the lowest, which makes 0b010 select row 1.
  EXPECT_EQ(outcome(bounded_binary_value(*column, bound, context, 2)), "none");

  // A slice reads its own rows, not the parent's.
  auto sliced = std::static_pointer_cast<arrow::BinaryArray>(column->Slice(1));
  // Row 1 of the slice is row 2 of the parent, "cc"; a read that ignored the slice offset would
  // return "bbb".
  EXPECT_EQ(outcome(bounded_binary_value(*sliced, bound, ByteReadContext{txt("blob")}, 1)), "ok:cc");
  auto fixed_column = fixed(2, {std::string("ab"), std::string("cd")});
  auto fixed_sliced = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(fixed_column->Slice(1));
  EXPECT_EQ(outcome(bounded_fixed_binary_value(*fixed_sliced, ByteBound{true, 2, false}, ByteReadContext{txt("f")}, 0)),
            "ok:cd");
}

TEST(BoundedByteReads, RowPastTheEndIsABrokenInvariant) {
  auto column = binary({std::string("a")});
  // Row 1 is the first index past a column of length 1. The handler returns after checking the
  // message, so the failure below is reached only when nothing was thrown.
  try {
    (void)bounded_binary_value(*column, ByteBound{false, 4, false}, ByteReadContext{txt("b")}, 1);
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Trying to access an element at index 1 from a BinaryArray of length 1");
    return;
  }
  ADD_FAILURE() << "no panic";
}

TEST(EncodeTextValue, EncodesOrRefuses) {
  auto utf16 = encode_text_value(charset::Charset::Utf16Le, txt("A"));
  ASSERT_TRUE(utf16);
  // The length is given explicitly because the second byte of the UTF-16 little-endian form is
  // zero, and a plain literal would end there after one byte.
  EXPECT_EQ(*utf16, std::string("A\0", 2));
  // The two escaped bytes are the UTF-8 form of an accented e, which ASCII cannot hold; the
  // encoder reports an error instead of a substitute.
  auto ascii = encode_text_value(charset::Charset::Ascii, txt("caf\xc3\xa9"));
  EXPECT_FALSE(ascii);
}

}  // namespace
}  // namespace kestrum::value
