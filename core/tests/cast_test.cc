/*
 * Checks casts of Arrow arrays, record batches and columns to typed target fields. A cast runs in
 * two steps: a plan is compiled from a source Arrow field and a target, then its tree of nodes is
 * applied to data, optionally under an exposure mask that hides rows and under a byte budget that
 * is charged as it goes. The plan helpers feed the run helper, and expected data is written as
 * JSON; kernels for text, dictionaries, filling and retyping are also called directly. Refusals
 * are pinned by message text, so rewording an error breaks tests here. Where a result must be the
 * untouched input, the tests compare shared pointers, not contents.
 */
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/builder_binary.h>
#include <arrow/extension/uuid.h>
#include <arrow/extension_type.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/key_value_metadata.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "kestrum/arrow/columns.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/batch.h"
#include "kestrum/cast/bytes.h"
#include "kestrum/cast/cache.h"
#include "kestrum/cast/dictionary.h"
#include "kestrum/cast/fill.h"
#include "kestrum/cast/masked.h"
#include "kestrum/cast/options.h"
#include "kestrum/cast/plan.h"
#include "kestrum/cast/text_kernels.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/arrow.h"

namespace {

using namespace kestrum;
using namespace kestrum::cast;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// A type text that does not parse is recorded as a non-fatal failure with the parser's message,
// and a default DataType comes back so the calling test runs on. Later failures in the same test
// may then just be a consequence of this one.
DataType parsed(std::string_view text) {
  Result<DataType> t = datatype::parse_datatype(text);
  if (!t) ADD_FAILURE() << text << ": " << t.error().message();
  return t ? std::move(*t) : DataType();
}

// The type is written in the library's own grammar, where nested fields can say "not null" inside
// the text. The outer field's nullability is not part of that text: it is the last argument, and
// required columns and table roots must pass false.
Field field_of(std::string_view name, std::string_view type, bool nullable = true) {
  return field::new_field(name, parsed(type), nullable);
}

// Rows are written as JSON: null is a null row, a list row is a nested array, and a map row is an
// array of pairs. For a map of text to int32, [[["a", 1]], null] is one row with one entry,
// followed by a null row.
ArrayPtr array_of(const std::shared_ptr<arrow::DataType>& type, std::string_view text) {
  auto array = arrow::json::ArrayFromJSONString(type, text);
  if (!array.ok()) ADD_FAILURE() << array.status().ToString();
  return *array;
}

// The source field borrows the target's name and is left nullable, Arrow's default, even when the
// target is required. A compile refusal is recorded as a test failure and gives a null pointer, so
// tests that expect a refusal call compile_cast_plan themselves.
std::shared_ptr<ArrowCastPlan> plan_for(const std::shared_ptr<arrow::DataType>& source, const Field& target,
                                        CastOptions options = {}) {
  auto plan = compile_cast_plan(arrow::field(std::string(target.name().view()), source), target, options);
  if (!plan) ADD_FAILURE() << plan.error().message();
  return plan ? *plan : nullptr;
}

// Each call starts a new budget, so charges from one cast do not count against the next. Tests
// that need a nearly spent budget, or want to read what was charged, call the kernels with a
// budget of their own. Without a mask the whole input counts as exposed.
ArrowResult<ArrayPtr> run(const ArrowCastPlan& plan, const ArrayPtr& input, const Exposure& mask = std::nullopt) {
  budget::SizeBudget budget;
  return apply_array_cast(plan.root(), input, mask, budget);
}

// A mask over the rows with the given bits set.
Exposure mask_of(std::vector<bool> bits) {
  // The bitmap starts out zeroed, so the loop sets bits just for exposed rows. Arrow numbers bits
  // from the least significant end: {true, false, true} becomes the byte 0x05.
  const auto rows = static_cast<int64_t>(bits.size());
  auto buffer = arrow::AllocateEmptyBitmap(rows);
  EXPECT_TRUE(buffer.ok());
  for (int64_t i = 0; i < rows; ++i)
    if (bits[static_cast<std::size_t>(i)]) arrow::bit_util::SetBit((*buffer)->mutable_data(), i);
  // The row count travels with the bits because the bitmap's own size is rounded to bytes. Casts
  // compare it with the length of the array and refuse a difference.
  return ExposureMask{std::shared_ptr<arrow::Buffer>(std::move(*buffer)), 0, rows};
}

// Gives the error message, or a fixed marker when the cast succeeded. A test expecting a refusal
// then fails with a readable text mismatch instead of asking a successful result for its error.
std::string failure(const ArrowResult<ArrayPtr>& result) {
  return result ? std::string("<success>") : result.error().message();
}

// ---- Options ----------------------------------------------------------------------------

TEST(CastOptions, ParseWordsLooselyAndRefuseOthers) {
  // Blanks, tabs and line ends around the word are dropped and letter case does not matter.
  EXPECT_EQ(*parse_nullability("  Strict \t\n"), CastNullability::Strict);
  // The bytes c2 a0 are a no-break space in UTF-8, so trimming goes beyond ASCII blanks. The
  // literal is split in two because D, E, F and A are hex digits and would otherwise be read as
  // part of the \xa0 escape.
  EXPECT_EQ(*parse_nullability("\xc2\xa0" "DEFAULT"), CastNullability::Default);
  EXPECT_EQ(*parse_representation("bItS"), CastRepresentation::Bits);
  struct Case {
    // Selects the parser under test: true for the nullability words, false for the representation
    // words.
    bool nullability;
    std::string text;
    std::string message;
  };
  // Trimming stops at the ends, so " de fault " is refused for its inner blank. The message quotes
  // the text as it was given, outer blanks included, and reports byte 0 wherever the odd character
  // sits.
  const std::vector<Case> cases = {
      {true, "lenient", "invalid nullability expression at byte 0: expected one of default, strict, got \"lenient\""},
      {true, " de fault ", "invalid nullability expression at byte 0: expected one of default, strict, got \" de fault \""},
      {true, "", "invalid nullability expression at byte 0: expected one of default, strict, got \"\""},
      {false, "bit", "invalid representation expression at byte 0: expected one of value, bits, got \"bit\""},
      {false, "bits value", "invalid representation expression at byte 0: expected one of value, bits, got \"bits value\""},
  };
  for (const Case& c : cases) {
    std::string message = c.nullability ? parse_nullability(c.text).error().message()
                                        : parse_representation(c.text).error().message();
    EXPECT_EQ(message, c.message) << c.text;
  }
}

// ---- Compilation ----------------------------------------------------------------------

TEST(CastPlanCompile, ChoosesTheKernelOfEachPair) {
  struct Case {
    std::shared_ptr<arrow::DataType> source;
    std::string target;
    CastRepresentation representation;
    PlanNodeKind kind;
  };
  // Bits turns int32 to float32 into a relabel because both are four bytes wide. For int32 to
  // int64 the widths differ, so the same option still ends in Arrow's value cast. A list to uuid
  // compiles too, as NullsOnly: that pair is refused when a value turns up, not at compile time.
  const std::vector<Case> cases = {
      {arrow::int32(), "int32", CastRepresentation::Value, PlanNodeKind::Pass},
      {arrow::int32(), "int64", CastRepresentation::Value, PlanNodeKind::ArrowCast},
      {arrow::int32(), "float32", CastRepresentation::Bits, PlanNodeKind::Relabel},
      {arrow::int32(), "float32", CastRepresentation::Value, PlanNodeKind::ArrowCast},
      {arrow::int32(), "int64", CastRepresentation::Bits, PlanNodeKind::ArrowCast},
      {arrow::utf8(), "uuid", CastRepresentation::Value, PlanNodeKind::UuidValues},
      {arrow::fixed_size_binary(16), "uuid", CastRepresentation::Value, PlanNodeKind::UuidValues},
      {arrow::list(arrow::int8()), "uuid", CastRepresentation::Value, PlanNodeKind::NullsOnly},
      {arrow::list(arrow::int32()), "serie<int64>", CastRepresentation::Value, PlanNodeKind::List},
      {arrow::struct_({arrow::field("a", arrow::int32())}), "struct<a: int64>", CastRepresentation::Value,
       PlanNodeKind::Struct},
      {arrow::dictionary(arrow::int8(), arrow::utf8()), "utf8", CastRepresentation::Value, PlanNodeKind::ViaType},
      {arrow::utf8(), "dictionary<int16, utf8>", CastRepresentation::Value, PlanNodeKind::DictionaryValues},
  };
  for (const Case& c : cases) {
    CastOptions options;
    options.representation = c.representation;
    auto plan = plan_for(c.source, field_of("v", c.target), options);
    ASSERT_NE(plan, nullptr) << c.target;
    // The kinds are compared by name so that a mismatch prints words instead of enum numbers.
    EXPECT_EQ(plan_node_kind_name(plan->root().kind), plan_node_kind_name(c.kind))
        << c.source->ToString() << " -> " << c.target;
  }
}

// An identity plan promises that nothing has to be done, so each thing that may change or check
// the data must take the promise away: another type, Strict nullability, or extension metadata the
// target does not carry.
TEST(CastPlanCompile, IdentityFollowsTypeExtensionAndNullability) {
  Field target = field_of("v", "int32");
  auto same = plan_for(arrow::int32(), target);
  EXPECT_TRUE(same->is_identity());
  CastOptions strict;
  strict.nullability = CastNullability::Strict;
  // Types and names are equal and the target even accepts nulls, yet Strict alone is enough to
  // make the plan something other than an identity.
  EXPECT_FALSE(plan_for(arrow::int32(), target, strict)->is_identity());
  EXPECT_FALSE(plan_for(arrow::int64(), target)->is_identity());

  // Extension entries count; other metadata keys do not.
  auto other_key = arrow::field("v", arrow::int32(), true, arrow::key_value_metadata({"note"}, {"x"}));
  EXPECT_TRUE((*compile_cast_plan(other_key, target, {}))->is_identity());
  auto extension = arrow::field("v", arrow::int32(), true,
                                arrow::key_value_metadata({"ARROW:extension:name"}, {"somewhere.else"}));
  EXPECT_FALSE((*compile_cast_plan(extension, target, {}))->is_identity());
}

// A plan counts as a table plan when its target is a struct that cannot be null. Such a plan has a
// target schema; the same struct declared nullable has none, since a batch has no place for a null
// row.
TEST(CastPlanCompile, TablePlansAndTheirRefusals) {
  auto source = arrow::struct_({arrow::field("a", arrow::int32())});
  auto nullable_root = plan_for(source, field_of("row", "struct<a: int32>", true));
  EXPECT_EQ(nullable_root->target_schema(), nullptr);
  auto root = plan_for(source, field_of("row", "struct<a: int32>", false));
  ASSERT_NE(root->target_schema(), nullptr);
  // The root of a table is the bare "$" and its columns hang below it, as in "$.b". A plan for a
  // single column starts one step down instead, as the "$.v" in the strict null message shows.
  EXPECT_EQ(root->root().path, "$");

  CastOptions strict;
  strict.nullability = CastNullability::Strict;
  // Strict refuses an absent required child while compiling, before there is data. Under the
  // default mode the same gap compiles and is filled later with the type's empty value.
  auto missing = compile_cast_plan(arrow::field("row", source, false),
                                   field_of("row", "struct<a: int32, b: int32 not null>", false), strict);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "required Arrow field $.b is missing from the source");

  // The source is a plain int32 and the target a list of structs, so the cast would have to add a
  // list layer around struct values. That is refused at compile time, whatever the rows hold.
  auto wrapped = compile_cast_plan(arrow::field("v", arrow::int32()), field_of("v", "serie<struct<a: int32>>"), {});
  ASSERT_FALSE(wrapped);
  EXPECT_NE(wrapped.error().message().find("a wrapper/layout change around Struct values is not supported"),
            std::string::npos)
      << wrapped.error().message();

  // Three items per row cannot become two without dropping one. The sizes are part of the types,
  // so the plan is refused without looking at a row.
  auto fixed = compile_cast_plan(arrow::field("v", arrow::fixed_size_list(arrow::int32(), 3)),
                                 field_of("v", "fixed_size_serie<int32, 2>"), {});
  ASSERT_FALSE(fixed);
  EXPECT_NE(fixed.error().message().find("a fixed-size list of 3 items holds a different row than one of 2 items"),
            std::string::npos)
      << fixed.error().message();
}

// The result has one entry per target field, in target order: the position of the matching source
// field, or nothing if the source lacks it.
TEST(CastPlanCompile, ChildrenPairByNameIgnoringAsciiCase) {
  auto fields = [](std::vector<std::string> names) {
    arrow::FieldVector out;
    for (auto& n : names) out.push_back(arrow::field(n, arrow::int8()));
    return out;
  };
  auto targets = [](std::vector<std::string> names) {
    std::vector<Field> out;
    for (auto& n : names) out.push_back(field::new_field(std::string_view(n), DataType::of(datatype::DataTypeKindTag::Int8), true));
    return out;
  };
  // Id pairs with ID at position 0 and name with NAME at position 1. "extra" and the accented
  // letter find no partner, which is not an error at this stage.
  auto paired = match_fields_ascii_case_insensitive(fields({"Id", "name"}), targets({"ID", "NAME", "extra", "\xc3\xa9"}));
  ASSERT_TRUE(paired);
  EXPECT_EQ(*paired, (std::vector<std::optional<int>>{0, 1, std::nullopt, std::nullopt}));
  // These are the UTF-8 bytes of a capital and a small accented e. Folding covers ASCII letters
  // alone, so the two stay different names.
  auto accents = match_fields_ascii_case_insensitive(fields({"\xc3\x89"}), targets({"\xc3\xa9"}));
  EXPECT_EQ(*accents, (std::vector<std::optional<int>>{std::nullopt}));
  // Two source names that fold to the same text are refused even though the one target, "x",
  // matches neither. The message names the later of the two.
  EXPECT_EQ(match_fields_ascii_case_insensitive(fields({"Price", "PRICE"}), targets({"x"})).error().message(),
            "incompatible Arrow record schema: ASCII-case-insensitive field name \"PRICE\" is ambiguous");
  // The same rule holds among the targets, again without regard to whether the source has such a
  // field.
  EXPECT_EQ(match_fields_ascii_case_insensitive(fields({"a"}), targets({"b", "B"})).error().message(),
            "incompatible Arrow record schema: ASCII-case-insensitive target field name \"B\" is ambiguous");
}

// field_cast_options derives the options for one field from those of the whole cast. It relaxes
// Strict to Default for fields marked in their metadata as filled elsewhere, since a source can
// hardly be required to bring them.
TEST(CastPlanCompile, FieldsTheSystemFillsAreNotHeldStrict) {
  auto with = [](std::string key, std::string value) {
    // Each marked field is a required int32 with one metadata entry, so the key and value alone
    // decide the outcome in the table below.
    field::MetadataEntries m{{Text::copy_unchecked(key), Text::copy_unchecked(value)}};
    return Field(Text::from_static("v"), parsed("int32"), false, Arc<field::MetadataEntries>::make(std::move(m)));
  };
  CastOptions strict;
  strict.nullability = CastNullability::Strict;
  // Safe and representation are moved off the values the other tests rely on, so the checks at the
  // end can tell whether they were carried over or reset.
  strict.safe = false;
  strict.representation = CastRepresentation::Bits;
  CastOptions with_transform = strict;
  with_transform.transform = true;
  struct Case {
    Field field;
    CastOptions options;
    CastNullability expected;
  };
  // The role key counts only with the value "holder". An expression relaxes the field only while
  // the transform option is on; without it the same field stays Strict. The last row shows that
  // the option alone, on an unmarked field, changes nothing.
  const std::vector<Case> cases = {
      {with("DIGEST:role", "holder"), strict, CastNullability::Default},
      {with("DIGEST:role", "other"), strict, CastNullability::Strict},
      {with("TRANSFORM:expression", "a + 1"), strict, CastNullability::Strict},
      {with("TRANSFORM:expression", "a + 1"), with_transform, CastNullability::Default},
      {field_of("v", "int32", false), with_transform, CastNullability::Strict},
  };
  for (const Case& c : cases) {
    CastOptions derived = field_cast_options(c.options, c.field);
    EXPECT_EQ(derived.nullability, c.expected) << c.field.metadata().size();
    EXPECT_FALSE(derived.safe);
    EXPECT_EQ(derived.representation, CastRepresentation::Bits);
  }
}

// Both questions look inside containers: a list or a dictionary of utf8 accepts empty text because
// its values do. A map answers yes to the nested record question although no struct is spelled out
// in its type.
TEST(CastPlanCompile, EmptyTextAndNestedRecordQuestions) {
  struct Case {
    std::string type;
    bool empty_text;
    bool nested_record;
  };
  const std::vector<Case> cases = {
      {"serie<utf8>", true, false},        {"dictionary<int8, binary>", true, false},
      {"int32", false, false},             {"decimal128(10, 2)", false, false},
      {"uuid", false, false},              {"struct<a: int8>", false, true},
      {"serie<map<utf8, int8>>", false, true},
      // A code kind takes the empty text exactly when its value reading does.
      {"country", true, false},            {"dictionary<int32, mic>", true, false},
      {"isin", false, false},              {"bloomberg", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepts_empty_text(parsed(c.type)), c.empty_text) << c.type;
    EXPECT_EQ(has_nested_record(parsed(c.type)), c.nested_record) << c.type;
  }
}

// ---- Application ----------------------------------------------------------------------

TEST(ArrayCast, RefusesInputsOfAnotherLayoutOrMaskLength) {
  // The array's type is compared with the planned source type when the plan is applied, because
  // the kernels were chosen for that layout. An int64 array is refused here even though int64 is
  // what the target asks for.
  auto plan = plan_for(arrow::int32(), field_of("v", "int64"));
  EXPECT_EQ(failure(run(*plan, array_of(arrow::int64(), "[1]"))),
            "incompatible Arrow record schema: array changed datatype after cast planning: expected int32, got "
            "int64");
  // A mask of one bit over two rows is refused rather than read as hiding the second row.
  EXPECT_EQ(failure(run(*plan, array_of(arrow::int32(), "[1, 2]"), mask_of({true}))),
            "incompatible Arrow record schema: nested Arrow exposure mask length differs from its child array");
}

// Runs each input twice. With safe on, a value that has no exact counterpart becomes null and the
// others convert; with safe off, one such value refuses the whole array.
TEST(ArrayCast, SafeNullsWhatDoesNotConvertAndUnsafeFails) {
  struct Case {
    std::shared_ptr<arrow::DataType> source;
    std::string input;
    std::string target;
    std::string safe_result;
  };
  // 300 is above 127, the int8 maximum; 2.5 has a fraction; "x" and the empty text are no numbers;
  // -1 has no unsigned form. Each input mixes such a value with good ones to show that the
  // neighbours survive.
  const std::vector<Case> cases = {
      {arrow::int32(), "[1, 300, -2, null]", "int8", "[1,null,-2,null]"},
      {arrow::float64(), "[1.0, 2.5, 3.0]", "int32", "[1,null,3]"},
      {arrow::utf8(), R"(["12", "x", "", "-4"])", "int16", "[12,null,null,-4]"},
      {arrow::int64(), "[-1, 5]", "uint32", "[null,5]"},
  };
  for (const Case& c : cases) {
    Field target = field_of("v", c.target);
    auto input = array_of(c.source, c.input);
    // The plan is a temporary here. It lives until the end of the full expression, which is long
    // enough for run to use it by reference.
    auto safe = run(*plan_for(c.source, target), input);
    ASSERT_TRUE(safe) << failure(safe);
    // The expected array borrows the type of the result, so this comparison covers values and
    // nulls but would not notice a wrong result type.
    auto expected = array_of((*safe)->type(), c.safe_result);
    EXPECT_TRUE((*safe)->Equals(*expected)) << c.target << ": " << (*safe)->ToString();
    CastOptions unsafe;
    unsafe.safe = false;
    auto refused = run(*plan_for(c.source, target, unsafe), input);
    EXPECT_FALSE(refused) << c.target;
    if (!refused) {
      // The refusal must name the field, since a cast over many columns is otherwise hard to trace
      // to its cause.
      EXPECT_NE(refused.error().message().find("field v: "), std::string::npos) << refused.error().message();
    }
  }
}

// 300 does not fit int8 and safe is off, so this input fails as a whole when its middle row is
// exposed. Hiding that row makes the cast succeed and leaves a null in its place.
TEST(ArrayCast, MaskedRowsAreNeitherConvertedNorRefused) {
  CastOptions unsafe;
  unsafe.safe = false;
  auto plan = plan_for(arrow::int32(), field_of("v", "int8"), unsafe);
  auto input = array_of(arrow::int32(), "[1, 300, 3]");
  auto cast = run(*plan, input, mask_of({true, false, true}));
  ASSERT_TRUE(cast) << failure(cast);
  EXPECT_TRUE((*cast)->Equals(*array_of(arrow::int8(), "[1, null, 3]"))) << (*cast)->ToString();
  // No row exposed: nothing converted at all.
  auto none = run(*plan, input, mask_of({false, false, false}));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->null_count(), 3);
}

// The payload a cast into bytes would write is summed before the cast runs:
// rows that share one large dictionary value sum past 64 bits and are
// refused, without a byte of them read.
TEST(ArrayCast, OutputPayloadPastSixtyFourBitsIsRefused) {
  // One large binary value whose offsets claim 2^62 bytes (never read).
  const int64_t claimed[] = {0, int64_t{1} << 62};
  // Wrap does not copy: the buffer points at the local array, which therefore has to outlive each
  // use of the values below.
  auto offsets = arrow::Buffer::Wrap(claimed, 2);
  auto values = std::make_shared<arrow::LargeBinaryArray>(1, offsets, std::make_shared<arrow::Buffer>(nullptr, 0));
  // Four rows share the one value, so the output would need 4 times 2^62 bytes, which is 2^64 and
  // just one more than an unsigned 64-bit count can hold. Three rows would still add up without
  // overflow.
  auto keys = array_of(arrow::int8(), "[0, 0, 0, 0]");
  auto input = std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int8(), arrow::large_binary()), keys,
                                                        values);
  // The node is filled in by hand because cast_masked is called without a compiled plan. It gets
  // just the target and the two types.
  PlanNode node;
  node.target = field_of("v", "large_binary");
  node.source_type = input->type();
  node.target_type = arrow::large_binary();
  budget::SizeBudget budget;
  auto cast = cast_masked(input, arrow::large_binary(), true, std::nullopt, node, budget);
  EXPECT_EQ(failure(cast), "incompatible Arrow record schema: Arrow cast output payload exceeds usize");
  // The masked call gets its own budget so that nothing charged by the first can influence it. The
  // mask exposes each row, so the sum is the same and must overflow in the same way.
  budget::SizeBudget masked_budget;
  auto masked =
      cast_masked(input, arrow::large_binary(), true, mask_of({true, true, true, true}), node, masked_budget);
  EXPECT_EQ(failure(masked), "incompatible Arrow record schema: Arrow cast output payload exceeds usize");
}

// A required target must come out without nulls. Default replaces an exposed null with the empty
// value of the type, here 0, while Strict reports how many nulls there are and refuses.
TEST(ArrayCast, RequiredFieldsFillUnderDefaultAndRefuseUnderStrict) {
  Field required = field_of("v", "int32", false);
  auto input = array_of(arrow::int64(), "[1, null, 3]");
  auto filled = run(*plan_for(arrow::int64(), required), input);
  ASSERT_TRUE(filled) << failure(filled);
  EXPECT_TRUE((*filled)->Equals(*array_of(arrow::int32(), "[1, 0, 3]"))) << (*filled)->ToString();
  // A hidden row holds the type's empty value, as a required column holds
  // where no row of it is seen: Arrow's writers refuse a null there.
  auto hidden = run(*plan_for(arrow::int64(), required), input, mask_of({true, false, true}));
  ASSERT_TRUE(hidden) << failure(hidden);
  EXPECT_TRUE((*hidden)->Equals(*array_of(arrow::int32(), "[1, 0, 3]"))) << (*hidden)->ToString();

  CastOptions strict;
  strict.nullability = CastNullability::Strict;
  // The message counts the nulls and gives the path from the root, not just the field name.
  EXPECT_EQ(failure(run(*plan_for(arrow::int64(), required, strict), input)),
            "required Arrow field $.v holds 1 null values");
}

// A struct whose children need no work is handed back as it is. Otherwise the children are rebuilt
// in target order, matched by name and not by position.
TEST(ArrayCast, StructsKeepUnchangedInputsAndFillAbsentChildren) {
  auto source = arrow::struct_({arrow::field("A", arrow::int32()), arrow::field("b", arrow::utf8())});
  auto input = array_of(source, R"([{"A": 1, "b": "x"}, null, {"A": 3, "b": null}])");
  auto same = run(*plan_for(source, field_of("v", "struct<A: int32, b: utf8>")), input);
  ASSERT_TRUE(same) << failure(same);
  // Comparing the shared pointers proves that no copy was made; equal contents would not be
  // enough.
  EXPECT_EQ(*same, input) << "nothing changes, the very input comes back";

  // The target swaps the order, asks for "a" where the source says "A", widens it to int64, and
  // adds a required "c" that the source does not have. Child 0 is therefore b, child 1 is a, and
  // child 2 is filled.
  auto widened = run(*plan_for(source, field_of("v", "struct<b: utf8, a: int64, c: int8 not null>")), input);
  ASSERT_TRUE(widened) << failure(widened);
  const auto& rows = static_cast<const arrow::StructArray&>(**widened);
  EXPECT_TRUE(rows.IsNull(1));
  // Arrow's writers refuse a null in a required column even under a null
  // parent, so the hidden row holds the type's empty value.
  EXPECT_EQ(rows.field(2)->ToString(), array_of(arrow::int8(), "[0, 0, 0]")->ToString());
  // The middle value of the nullable child is null because its parent row is null. The required
  // child next to it holds 0 in that row instead.
  EXPECT_EQ(rows.field(1)->ToString(), array_of(arrow::int64(), "[1, null, 3]")->ToString());
}

// No conversion exists for this pair, so the plan accepts just columns without exposed values. A
// column that happens to be empty or null can thus still pass through a schema change.
TEST(ArrayCast, NullsOnlyAcceptsNullsAndRefusesTheFirstValue) {
  auto lists = arrow::list(arrow::int8());
  auto plan = plan_for(lists, field_of("v", "uuid"));
  ASSERT_EQ(plan->root().kind, PlanNodeKind::NullsOnly);
  auto nulls = run(*plan, array_of(lists, "[null, null]"));
  ASSERT_TRUE(nulls) << failure(nulls);
  EXPECT_EQ((*nulls)->null_count(), 2);
  // The first row is null and passes; the second holds a value and triggers the refusal, which
  // names both types.
  EXPECT_EQ(failure(run(*plan, array_of(lists, "[null, [1]]"))),
            "unsupported Arrow record datatype uuid: casting list<item: int8> to uuid is not supported");
  // The same array passes once the mask hides the row that holds the value.
  EXPECT_TRUE(run(*plan, array_of(lists, "[null, [1]]"), mask_of({true, false})));
}

// Casts lists, maps and dictionaries by casting the values inside them while nulls and empty rows
// at the outer level stay where they were.
TEST(ArrayCast, NestedLayoutsCastTheirValues) {
  struct Case {
    std::shared_ptr<arrow::DataType> source;
    std::string input;
    std::string target;
    std::string expected;
  };
  // An empty expected text means that the row has no value comparison and rests on the type and
  // validation checks. The dictionary source also leaves its input text empty, because its array
  // is put together by hand below.
  const std::vector<Case> cases = {
      {arrow::list(arrow::int32()), "[[1, 2], null, [], [3]]", "serie<int64>", "[[1, 2], null, [], [3]]"},
      {arrow::list(arrow::int32()), "[[1, 2], [3]]", "large_serie<int16>", "[[1, 2], [3]]"},
      {arrow::map(arrow::utf8(), arrow::int32()), R"([[["a", 1]], null])", "map<utf8, int64>",
       R"([[["a", 1]], null])"},
      {arrow::dictionary(arrow::int8(), arrow::utf8()), "", "dictionary<int8, large_utf8>", ""},
      {arrow::utf8(), R"(["x", "y", "x", null])", "dictionary<int16, utf8>", ""},
  };
  for (const Case& c : cases) {
    Field target = field_of("v", c.target);
    auto plan = plan_for(c.source, target);
    ArrayPtr input;
    if (c.source->id() == arrow::Type::DICTIONARY) {
      // The keys use both values, repeat one and include a null, so the rows read q, p, null, q.
      auto values = array_of(arrow::utf8(), R"(["p", "q"])");
      auto indices = array_of(arrow::int8(), "[1, 0, null, 1]");
      input = *arrow::DictionaryArray::FromArrays(c.source, indices, values);
    } else {
      input = array_of(c.source, c.input);
    }
    auto cast = run(*plan, input);
    ASSERT_TRUE(cast) << c.target << ": " << failure(cast);
    // The result type is checked against the plan separately, because the expected array below is
    // built with whatever type the cast returned.
    EXPECT_TRUE((*cast)->type()->Equals(*plan->root().target_type)) << (*cast)->type()->ToString();
    if (!c.expected.empty()) {
      auto expected = array_of((*cast)->type(), c.expected);
      EXPECT_TRUE((*cast)->Equals(*expected)) << c.target << ": " << (*cast)->ToString();
    }
    // Full validation walks offsets and keys, not just lengths. For the two dictionary targets it
    // is the check that would catch a key outside its values.
    EXPECT_TRUE((*cast)->ValidateFull().ok()) << c.target;
  }
}

// Retyping puts a new type on existing buffers instead of converting values, so it works just
// where both types read the same bytes.
TEST(Retype, KeepsBuffersWhereTheyFitAndRefusesWhereNot) {
  auto ints = array_of(arrow::int32(), "[1, null, 3]");
  auto dates = retype_array(ints, arrow::date32(), false);
  ASSERT_TRUE(dates) << failure(dates);
  EXPECT_EQ((*dates)->null_count(), 1);
  // Buffer 0 is validity and buffer 1 holds the values. Pointer equality shows that date32 reads
  // the very four-byte numbers of the int32 array.
  EXPECT_EQ((*dates)->data()->buffers[1], ints->data()->buffers[1]);
  // int64 needs eight bytes per row where the buffer holds four, so there is nothing to share and
  // the call refuses.
  EXPECT_FALSE(retype_array(ints, arrow::int64(), false));
  auto rows = array_of(arrow::struct_({arrow::field("a", arrow::int8())}), R"([{"a": 1}])");
  auto renamed = retype_array(rows, arrow::struct_({arrow::field("b", arrow::int8())}), false);
  ASSERT_TRUE(renamed) << failure(renamed);
  // Renaming a struct's child touches the type alone; the child's value buffer is still the same
  // one.
  EXPECT_EQ((*renamed)->data()->child_data[0]->buffers[1], rows->data()->child_data[0]->buffers[1]);
  // Counts that name no time of day are nulled under safe, refused without.
  auto counts = array_of(arrow::int64(), "[-1, 5, null]");
  auto times = retype_array(counts, arrow::time64(arrow::TimeUnit::MICRO), true);
  ASSERT_TRUE(times) << failure(times);
  EXPECT_TRUE((*times)->Equals(*array_of(arrow::time64(arrow::TimeUnit::MICRO), "[null, 5, null]")));
  EXPECT_TRUE((*times)->ValidateFull().ok());
  // The same counts with the last argument off are refused because of the -1, where the call above
  // turned it into a null.
  EXPECT_FALSE(retype_array(counts, arrow::time64(arrow::TimeUnit::MICRO), false));
}

// byte_projection says how many bytes one row may take as text or bytes before anything is
// written. Byte values give their exact length, numbers a bound fixed by their type, and nulls 0.
TEST(ByteProjection, RowsProjectTheirTextBound) {
  struct Case {
    ArrayPtr array;
    std::string type;
    int64_t row;
    uint64_t bytes;
  };
  // Key 1 reaches "four", so row 0 measures 4 bytes. Row 1 is a null key and measures 0.
  auto dictionary = *arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()),
                                                        array_of(arrow::int8(), "[1, null]"), array_of(arrow::utf8(), R"(["a", "four"])"));
  // The run ends 1 and 3 make row 0 "x" and rows 1 and 2 "yyy". A slice starting at 1 must add its
  // offset before looking for the run, so its row 0 measures 3 and not 1.
  auto runs = *arrow::RunEndEncodedArray::Make(3, array_of(arrow::int16(), "[1, 3]"), array_of(arrow::utf8(), R"(["x", "yyy"])"));
  // Values of an extension type (pyarrow's dictionary of uuids) are measured
  // on their storage.
  auto uuids = arrow::ExtensionType::WrapArray(
      arrow::extension::uuid(), array_of(arrow::fixed_size_binary(16), R"(["0123456789abcdef", null])"));
  // Key 0 reaches a uuid of 16 bytes. Key 1 is valid but points at a null value, and the last key
  // is itself null; both must measure 0.
  auto uuid_dictionary = *arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::extension::uuid()),
                                                             array_of(arrow::int32(), "[0, 1, null]"), uuids);
  // The int rows hold the single digit 5 and still give 12 and 21: the bound depends on the type,
  // not on the number. A list row gives 0, since it has no text of its own.
  const std::vector<Case> cases = {
      {uuids, "uuid", 0, 16},
      {uuids, "uuid", 1, 0},
      {uuid_dictionary, "dictionary<int32, uuid>", 0, 16},
      {uuid_dictionary, "dictionary<int32, uuid>", 1, 0},
      {uuid_dictionary, "dictionary<int32, uuid>", 2, 0},
      {array_of(arrow::int32(), "[5]"), "int32", 0, 12},
      {array_of(arrow::int64(), "[5]"), "int64", 0, 21},
      {array_of(arrow::int32(), "[null]"), "int32", 0, 0},
      {array_of(arrow::utf8(), R"(["abc"])"), "utf8", 0, 3},
      {array_of(arrow::binary_view(), R"(["abcdefghijklmnopq"])"), "binary_view", 0, 17},
      {array_of(arrow::float64(), "[1.5]"), "float64", 0, 32},
      {array_of(arrow::list(arrow::int8()), "[[1]]"), "serie<int8>", 0, 0},
      {dictionary, "dictionary<int8, utf8>", 0, 4},
      {dictionary, "dictionary<int8, utf8>", 1, 0},
      {runs, "run_end_encoded<int16, utf8>", 2, 3},
      {runs->Slice(1), "run_end_encoded<int16, utf8>", 0, 3},
  };
  for (const Case& c : cases) {
    auto bytes = byte_projection(*c.array, parsed(c.type), c.row);
    ASSERT_TRUE(bytes) << c.type << ": " << bytes.error().message();
    EXPECT_EQ(*bytes, c.bytes) << c.type << " row " << c.row;
  }
  // Row 1 of a one-row array is one past the end and is refused, not treated as null.
  EXPECT_EQ(byte_projection(*array_of(arrow::int8(), "[1]"), parsed("int8"), 1).error().message(),
            "incompatible Arrow record schema: Arrow byte projection index exceeds its source array");
  // arrow_byte_len measures stored byte payloads only, so an int8 array is an error here although
  // byte_projection can give a bound for it.
  EXPECT_EQ(arrow_byte_len(*array_of(arrow::int8(), "[1]"), 0).error().message(),
            "incompatible Arrow record schema: Arrow byte projection over a int8 array, which holds no byte payload");
}

// Whether two byte arrays share one byte payload: the validity may differ, the
// offsets and values must be the very buffers.
bool same_byte_payload(const arrow::Array& a, const arrow::Array& b) {
  // Equal buffers are not enough on their own: with another offset or length the same buffers show
  // other rows, so these are compared first.
  if (a.type_id() != b.type_id() || a.length() != b.length() || a.offset() != b.offset()) return false;
  const auto& da = a.data()->buffers;
  const auto& db = b.data()->buffers;
  if (da.size() != db.size()) return false;
  // The loop starts at 1 because Arrow keeps the validity bitmap in buffer 0, and validity is
  // allowed to differ.
  for (std::size_t i = 1; i < da.size(); ++i) {
    if (da[i] != db[i]) return false;
  }
  return true;
}

TEST(ByteProjection, PayloadSharingAndPlainBinary) {
  auto bytes = array_of(arrow::binary(), R"(["ab", null, "c"])");
  // The mask byte belongs to a temporary vector that is gone after this statement, so the result
  // must not keep a pointer to it.
  auto nulled = *null_rows(bytes, std::vector<uint8_t>{0x01}.data());
  EXPECT_TRUE(same_byte_payload(*bytes, *nulled)) << "validity aside, one payload";
  // The contents are equal, but the second array was parsed on its own and has its own buffers,
  // which the helper tells apart.
  EXPECT_FALSE(same_byte_payload(*bytes, *array_of(arrow::binary(), R"(["ab", null, "c"])")));
  budget::SizeBudget budget;
  auto large = array_of(arrow::large_binary(), R"(["ab", null])");
  // The answer has two layers: the outer one says whether the call failed, the inner one whether
  // the column could be given as plain binary. Both are tested before the array is used.
  auto plain = as_plain_binary(large, field_of("v", "binary"), std::nullopt, budget);
  ASSERT_TRUE(plain && *plain);
  EXPECT_TRUE((**plain)->Equals(*array_of(arrow::binary(), R"(["ab", null])")));
  // A column that is plain binary already comes back as the same pointer.
  EXPECT_EQ(**as_plain_binary(bytes, field_of("v", "binary"), std::nullopt, budget), bytes);
  // Text is no error: the call succeeds and returns an empty inner value. A caller must therefore
  // check that layer too.
  EXPECT_FALSE(*as_plain_binary(array_of(arrow::utf8(), R"(["x"])"), field_of("v", "binary"), std::nullopt, budget));
}

TEST(ByteProjection, CastsIntoTextChargeTheirPayloadFirst) {
  auto plan = plan_for(arrow::int64(), field_of("v", "utf8"));
  budget::SizeBudget budget;
  // Leaves 30 bytes. By the bound in the projection test, two int64 rows need 2 times 21, so 42
  // bytes, and are refused although "1" and "2" would take two. The charge follows the bound, not
  // the final text.
  budget.bytes = budget::BYTE_BUDGET - 30;
  auto refused = apply_array_cast(plan->root(), array_of(arrow::int64(), "[1, 2]"), std::nullopt, budget);
  EXPECT_NE(failure(refused).find("exceeds the fixed bytes safety limit"), std::string::npos) << failure(refused);
}

// The array constructors used here do not compare offsets with the child, so a malformed list can
// reach the cast. The cast has to find the bad range itself before reading items.
TEST(ArrayCast, OffsetsOutsideTheirChildAreRefusedNotFollowed) {
  // A list row claiming items past its child (as a foreign producer may hand over).
  auto values = array_of(arrow::int32(), "[1, 2]");
  // The offsets are made as an ordinary int32 array whose value buffer is then lent to the list. 0
  // and 5 claim five items where the child has two.
  auto offsets = array_of(arrow::int32(), "[0, 5]");
  auto lists = std::make_shared<arrow::ListArray>(arrow::list(arrow::int32()), 1,
                                                  offsets->data()->buffers[1], values);
  auto plan = plan_for(arrow::list(arrow::int32()), field_of("v", "serie<int64>"));
  EXPECT_EQ(failure(run(*plan, lists)),
            "incompatible Arrow record schema: nested Arrow selection points outside its child array");
}

// ---- UUIDs and blank text -----------------------------------------------------------------

TEST(UuidCast, ReadsEveryFormAndDropsOnlyTrailingZeroBytes) {
  // The last byte is set to something other than zero, so trimming stops exactly at 16 bytes. The
  // zeros between the first and the fifteenth byte show that inner zeros are kept.
  std::string raw(16, '\0');
  raw[0] = '\x12';
  raw[14] = '\x34';
  raw[15] = '\x56';
  EXPECT_EQ(unpadded_uuid_bytes(raw), raw);
  EXPECT_EQ(unpadded_uuid_bytes(raw + std::string(4, '\0')), raw);
  // Padding cannot be told from a raw UUID's own zero bytes: every trailing
  // zero byte goes, so no short value is read as if it were sixteen bytes.
  std::string ends_in_zero = raw;
  // With the last byte zero as well, the 20 padded bytes shrink to 15 and not to 16. The result no
  // longer has the length of a raw UUID and cannot pass for one.
  ends_in_zero[15] = '\0';
  EXPECT_EQ(unpadded_uuid_bytes(ends_in_zero + std::string(4, '\0')), ends_in_zero.substr(0, 15));
  // Written out with hyphens a UUID is 36 characters, and the same trimming removes the padding
  // behind such a text.
  std::string text = "00112233-4455-6677-8899-aabbccddeeff";
  EXPECT_EQ(unpadded_uuid_bytes(text + std::string(4, '\0')), text);

  // A column 20 bytes wide brings the padded form through the whole cast: the padding goes, the 16
  // bytes stay and the null row stays null.
  auto padded_type = arrow::fixed_size_binary(20);
  arrow::FixedSizeBinaryBuilder builder(padded_type);
  ASSERT_TRUE(builder.Append(raw + std::string(4, '\0')).ok());
  ASSERT_TRUE(builder.AppendNull().ok());
  ArrayPtr padded = *builder.Finish();
  auto cast = run(*plan_for(padded_type, field_of("id", "uuid")), padded);
  ASSERT_TRUE(cast) << failure(cast);
  EXPECT_EQ(static_cast<const arrow::FixedSizeBinaryArray&>(**cast).GetView(0), raw);
  EXPECT_TRUE((*cast)->IsNull(1));

  // Both rows spell the same UUID, once as 32 upper-case digits and once in lower case with
  // hyphens, so their stored bytes must agree.
  auto texts = array_of(arrow::utf8(), R"(["00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff"])");
  auto read = run(*plan_for(arrow::utf8(), field_of("id", "uuid")), texts);
  ASSERT_TRUE(read) << failure(read);
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(**read);
  EXPECT_EQ(uuids.GetView(0), uuids.GetView(1));
  EXPECT_EQ((*read)->null_bitmap_data(), nullptr) << "no null, no validity";

  // A present text that is no UUID fails the cast, safe or not; a hidden
  // one is not read.
  for (bool safe : {true, false}) {
    CastOptions options;
    options.safe = safe;
    auto bad = run(*plan_for(arrow::utf8(), field_of("id", "uuid"), options),
                   array_of(arrow::utf8(), R"(["0011", "x"])"), mask_of({true, false}));
    EXPECT_NE(failure(bad).find("column id row 0: expected a UUID"), std::string::npos) << failure(bad);
  }
}

// A 16-byte column already has the bytes of a uuid. Without a mask the input itself is returned;
// with one, the hidden row has to become null, so a new array is needed while exposed bytes stay
// as they were.
TEST(UuidCast, SixteenByteSourcesHonourTheMask) {
  auto type = arrow::fixed_size_binary(16);
  arrow::FixedSizeBinaryBuilder builder(type);
  std::string a(16, 'a');
  std::string b(16, 'b');
  ASSERT_TRUE(builder.Append(a).ok());
  ASSERT_TRUE(builder.Append(b).ok());
  ArrayPtr input = *builder.Finish();
  auto plan = plan_for(type, field_of("id", "uuid"));
  auto whole = run(*plan, input);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, input);
  auto masked = run(*plan, input, mask_of({false, true}));
  ASSERT_TRUE(masked) << failure(masked);
  EXPECT_TRUE((*masked)->IsNull(0));
  EXPECT_EQ(static_cast<const arrow::FixedSizeBinaryArray&>(**masked).GetView(1), b);
}

// blank_to_null turns empty text into null, but just in exposed rows; a hidden empty text is left
// as it is.
TEST(BlankText, EmptyExposedTextBecomesNull) {
  budget::SizeBudget budget;
  auto none = array_of(arrow::utf8(), R"(["a", null])");
  // Nothing is blank, so the very input comes back. An existing null does not count as a change.
  EXPECT_EQ(*blank_to_null(none, std::nullopt, budget), none);
  for (auto type : {arrow::utf8(), arrow::large_utf8(), arrow::utf8_view()}) {
    auto input = array_of(type, R"(["", "a", "", null])");
    // Rows 0 and 2 are both empty, and the mask hides row 2. Row 0 becomes null while row 2 keeps
    // its empty text, in each of the three text layouts.
    auto out = blank_to_null(input, mask_of({true, true, false, true}), budget);
    ASSERT_TRUE(out);
    EXPECT_TRUE((*out)->Equals(*array_of(type, R"([null, "a", "", null])"))) << (*out)->ToString();
  }
  auto refused = blank_to_null(array_of(arrow::int32(), "[1]"), std::nullopt, budget);
  EXPECT_EQ(failure(refused), "incompatible Arrow record schema: expected a text column to blank, got int32");
}

// Encoded text is blanked at different levels. A dictionary gets new nulls among its keys and
// keeps its values array; a run-end encoded array gets them among its run values.
TEST(BlankText, DictionaryKeysAndRunsBlankThroughTheirValues) {
  budget::SizeBudget budget;
  // Value 0 is the empty text, so the keys pointing at 0 are the ones to blank.
  auto values = array_of(arrow::utf8(), R"(["", "a"])");
  auto keys = array_of(arrow::int8(), "[0, 1, null, 0, 7, -1]");
  // Keys past the values are kept as they are (the unchecked constructor allows them).
  ArrayPtr dictionary =
      std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int8(), arrow::utf8()), keys, values);
  // The keys 0, 1, null, 0, 7, -1 become null, kept, null, null, kept, kept. Keys 7 and -1 have no
  // value to look at, so they are left alone instead of being read or refused.
  auto blanked = blank_to_null(dictionary, std::nullopt, budget);
  ASSERT_TRUE(blanked) << failure(blanked);
  const auto& out = static_cast<const arrow::DictionaryArray&>(**blanked);
  EXPECT_EQ(out.dictionary()->data(), values->data()) << "the values are not touched";
  std::vector<bool> nulls;
  for (int64_t i = 0; i < out.length(); ++i) nulls.push_back(out.indices()->IsNull(i));
  EXPECT_EQ(nulls, (std::vector<bool>{true, false, true, true, false, false}));
  // This exact count holds because one call has been charged so far. The budget is shared with the
  // calls below, so the check has to stay ahead of them.
  EXPECT_EQ(budget.bytes, 2u);

  // The message names the type of the values, int32, and not the dictionary around them.
  auto int_values = *arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::int32()),
                                                        array_of(arrow::int8(), "[0]"), array_of(arrow::int32(), "[1]"));
  EXPECT_EQ(failure(blank_to_null(int_values, std::nullopt, budget)),
            "incompatible Arrow record schema: expected a text column to blank, got int32");

  // Rows 0-2 hold "", rows 3-4 hold "b".
  auto runs = *arrow::RunEndEncodedArray::Make(5, array_of(arrow::int32(), "[3, 5]"), array_of(arrow::utf8(), R"(["", "b"])"));
  // One exposed row is enough to blank its run. Row 1 is exposed and empty, so the value shared by
  // rows 0 to 2 becomes null, hidden rows 0 and 2 included.
  auto at_one = blank_to_null(runs, mask_of({false, true, false, false, false}), budget);
  ASSERT_TRUE(at_one) << failure(at_one);
  const auto& first = static_cast<const arrow::RunEndEncodedArray&>(**at_one);
  EXPECT_TRUE(first.values()->IsNull(0));
  EXPECT_TRUE(first.values()->IsValid(1));
  // Just row 4 is exposed and it holds "b". The empty run is not seen at all, so the input is
  // returned unchanged.
  auto at_four = blank_to_null(runs, mask_of({false, false, false, false, true}), budget);
  EXPECT_EQ(*at_four, runs);
  // Slicing leaves rows 1 to 3 of the original, spread over both runs. The result must keep offset
  // 1 and length 3 so that run ends are still counted from the original start.
  auto sliced = runs->Slice(1, 3);
  auto kept = blank_to_null(sliced, std::nullopt, budget);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->offset(), 1);
  EXPECT_EQ((*kept)->length(), 3);
}

// ---- Missing fields and default filling ---------------------------------------------------

TEST(MissingField, ColumnsFollowNullabilityAndExposure) {
  // missing_field_array makes a column for a field that the source does not have. A supplied
  // one-row array is repeated over exposed rows; without one, a required field gets its type's
  // empty value and a nullable field gets nulls.
  budget::SizeBudget budget;
  Field required = field_of("c", "int32", false);
  auto shown = missing_field_array(required, std::nullopt, 4, std::nullopt, budget);
  ASSERT_TRUE(shown);
  EXPECT_TRUE((*shown)->Equals(*array_of(arrow::int32(), "[0, 0, 0, 0]")));
  // Hidden rows of a required column hold its type's empty value, never a
  // null Arrow's writers would refuse.
  auto partly =
      missing_field_array(required, array_of(arrow::int32(), "[7]"), 4, mask_of({true, false, true, false}), budget);
  ASSERT_TRUE(partly) << failure(partly);
  EXPECT_TRUE((*partly)->Equals(*array_of(arrow::int32(), "[7, 0, 7, 0]"))) << (*partly)->ToString();
  auto hidden = missing_field_array(field_of("c", "utf8", false), std::nullopt, 2, mask_of({false, false}), budget);
  ASSERT_TRUE(hidden) << failure(hidden);
  EXPECT_TRUE((*hidden)->Equals(*array_of(arrow::utf8(), R"(["", ""])"))) << (*hidden)->ToString();
  auto supplied = missing_field_array(required, array_of(arrow::int32(), "[7]"), 2, std::nullopt, budget);
  EXPECT_TRUE((*supplied)->Equals(*array_of(arrow::int32(), "[7, 7]")));
  // Even with each row exposed, a nullable field without a supplied value stays null and is not
  // filled.
  auto nullable = missing_field_array(field_of("c", "int32"), std::nullopt, 3, mask_of({true, true, true}), budget);
  EXPECT_EQ((*nullable)->null_count(), 3);
  // With no rows to make, the mask's length is not held against the call. The next call has two
  // rows for the same one-bit mask and is refused.
  EXPECT_EQ((*missing_field_array(required, std::nullopt, 0, mask_of({true}), budget))->length(), 0);
  EXPECT_EQ(failure(missing_field_array(required, std::nullopt, 2, mask_of({true}), budget)),
            "incompatible Arrow record schema: missing-field exposure mask has the wrong length");
}

// Filling costs nothing when nothing is missing: a required column without nulls comes back as the
// same pointer and the budget stays at 0.
TEST(MissingField, FillingLeavesCompleteColumnsAndBudgetsAlone) {
  auto plan = plan_for(arrow::int32(), field_of("v", "int32", false));
  auto full = array_of(arrow::int32(), "[1, 2]");
  budget::SizeBudget budget;
  auto same = fill_required_defaults(plan->root(), full, std::nullopt, budget);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, full);
  EXPECT_EQ(budget.bytes, 0u);
  // With the budget exactly used up, the first byte asked for is already too many, which is why
  // the message shows the limit plus one. The null has to be there, or nothing would be charged.
  budget.bytes = budget::BYTE_BUDGET;
  EXPECT_EQ(failure(fill_required_defaults(plan->root(), array_of(arrow::int32(), "[null]"), std::nullopt, budget)),
            "Arrow physical materialization exceeds the fixed bytes safety limit: expected at most 67108864, got "
            "67108865");
}

// ---- Record batches and columns --------------------------------------------------------------

std::shared_ptr<arrow::RecordBatch> batch_of(const std::shared_ptr<arrow::Schema>& schema, std::string_view rows) {
  auto array = array_of(arrow::struct_(schema->fields()), rows);
  auto batch = arrow::RecordBatch::FromStructArray(array);
  EXPECT_TRUE(batch.ok());
  // A batch made from a struct array knows its fields but not the schema's own metadata, so the
  // wanted schema is put back on top. Tests on schema metadata depend on this.
  return (*batch)->ReplaceSchema(schema).ValueOrDie();
}

// A record batch has no validity of its own, so its target must be a struct and must not be
// nullable. Each case breaks one of these rules and keeps the other.
TEST(BatchCast, CompileRefusalsComeInOrder) {
  auto schema = arrow::schema({arrow::field("a", arrow::int32())});
  struct Case {
    Field target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {field_of("row", "struct<a: int32>", true),
       "incompatible Arrow record schema: record-batch cast target Struct Field must be non-nullable"},
      {field_of("row", "int32", false),
       "incompatible Arrow record schema: record-batch cast target \"row\" must have a struct datatype"},
  };
  for (const Case& c : cases) {
    auto plan = compile_batch_cast_plan(schema, c.target, {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.message);
  }
}

TEST(BatchCast, IdentityAndCastAndSchemaChecks) {
  auto schema = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())},
                              arrow::key_value_metadata({"k"}, {"v"}));
  auto batch = batch_of(schema, R"([{"a": 1, "b": "x"}, {"a": null, "b": "y"}])");
  // Compiled from the bare fields, without the schema metadata that the first batch carries. The
  // plan is then applied to one batch without and one batch with that metadata.
  auto same = compile_batch_cast_plan(arrow::schema(schema->fields()), field_of("row", "struct<a: int32, b: utf8>", false), {});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE((*same)->is_identity());
  auto plain = batch_of(arrow::schema(schema->fields()), R"([{"a": 1, "b": "x"}])");
  auto back = apply_cast_plan_to_batch(**same, plain);
  ASSERT_TRUE(back);
  // An identity plan on a batch with the same schema returns the very batch.
  EXPECT_EQ(*back, plain);
  // Other schema metadata: the batch is still accepted and comes out under the target schema.
  auto other = apply_cast_plan_to_batch(**same, batch);
  ASSERT_TRUE(other) << other.error().message();
  const auto& metadata = (*other)->schema()->metadata();
  EXPECT_TRUE(metadata == nullptr || metadata->size() == 0);

  // Drops b, which the target does not name, widens a and makes it required, and adds a nullable
  // c. In the first column the null becomes 0; the second is nothing but nulls.
  auto widen = compile_batch_cast_plan(schema, field_of("row", "struct<a: int64 not null, c: utf8>", false), {});
  ASSERT_TRUE(widen) << widen.error().message();
  auto cast = apply_cast_plan_to_batch(**widen, batch);
  ASSERT_TRUE(cast) << cast.error().message();
  EXPECT_EQ((*cast)->num_columns(), 2);
  EXPECT_TRUE((*cast)->column(0)->Equals(*array_of(arrow::int64(), "[1, 0]")));
  EXPECT_EQ((*cast)->column(1)->null_count(), 2);

  // Pairing names ignores case, but that happens once, when the plan is compiled. A batch is later
  // held to the exact source schema, so "A" in place of "a" is refused.
  auto renamed = batch_of(arrow::schema({arrow::field("A", arrow::int32()), arrow::field("b", arrow::utf8())}),
                          R"([{"A": 1, "b": "x"}])");
  auto refused = apply_cast_plan_to_batch(**widen, renamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: batch schema [A: int32, b: string] differs from the schema this cast "
            "plan was compiled for, [a: int32, b: string]");

  // A plan for a single column compiles and works on arrays, but has no target schema to build a
  // batch from, so it is refused here.
  auto not_table = plan_for(arrow::int32(), field_of("v", "int64"));
  EXPECT_EQ(apply_cast_plan_to_batch(*not_table, batch).error().message(),
            "incompatible Arrow record schema: cast target \"v\" is not a non-null record root, so it is not a table");
}

// cast_serie applies a plan to a column that carries its own field. The column's layout has to
// match the one the plan was compiled for.
TEST(BatchCast, ColumnsCheckTheirLayout) {
  auto plan = compile_cast_plan_for_field(field_of("v", "int32"), field_of("v", "int64"), {});
  ASSERT_TRUE(plan);
  // The column already has the type the plan would produce. It is refused all the same, because
  // the plan reads int32 buffers.
  auto column = serie::serie_from_arrow(field_of("v", "int64"), array_of(arrow::int64(), "[1]"));
  ASSERT_TRUE(column);
  auto refused = cast_serie(**plan, *column);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: column \"v\" lays out as int64, and this cast plan was compiled for "
            "int32");
  auto ints = serie::serie_from_arrow(field_of("v", "int32"), array_of(arrow::int32(), "[1, null]"));
  auto cast = cast_serie(**plan, *ints);
  ASSERT_TRUE(cast) << cast.error().message();
  EXPECT_EQ(serie::serie_field(*cast)->dtype(), parsed("int64"));
  // An identity plan hands back a column sharing its structure with the input, so nothing is
  // copied or checked again.
  auto identity = compile_cast_plan_for_field(field_of("v", "int32"), field_of("v", "int32"), {});
  auto same = cast_serie(**identity, *ints);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->shares_structure_with(*ints));
  // Without chunks there is nothing to cast, but the result must still carry the target field, or
  // an empty column would keep its old type.
  auto chunks = cast_chunked_serie(**plan, chunked_serie::new_chunked_serie(field_of("v", "int32"), {}));
  ASSERT_TRUE(chunks);
  EXPECT_TRUE(chunks->chunks.empty());
  EXPECT_EQ(chunks->field, field_of("v", "int64"));
}

// ---- Dictionary unification ------------------------------------------------------------------

ArrayPtr dict_of(const std::shared_ptr<arrow::DataType>& key, std::vector<std::string> values, std::string keys) {
  // The values are put between quotes as they are, without escaping, so they must not contain
  // quotes or backslashes. {"a", "b"} gives the text ["a", "b"].
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", \"" : "\"") + values[i] + "\"";
  text += "]";
  // This constructor does not compare keys with the values, unlike DictionaryArray::FromArrays.
  // Tests rely on that to build keys that point nowhere, such as 5 over a single value.
  return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(key, arrow::utf8()), array_of(key, keys),
                                                  array_of(arrow::utf8(), text));
}

// Decodes each row through its key, so two arrays with different dictionaries can be compared by
// what they show. The values must be utf8, and an exposed key must lie inside them.
std::vector<std::optional<std::string>> rows_of(const ArrayPtr& array) {
  std::vector<std::optional<std::string>> out;
  const auto& d = static_cast<const arrow::DictionaryArray&>(*array);
  const auto& values = static_cast<const arrow::StringArray&>(*d.dictionary());
  for (int64_t i = 0; i < d.length(); ++i) {
    // Asks the key's validity, not the value's. A null stored among the dictionary values would
    // not be noticed here.
    if (d.IsNull(i)) {
      out.emplace_back();
    } else {
      out.emplace_back(std::string(values.GetView(d.GetValueIndex(i))));
    }
  }
  return out;
}

// Unification gives two dictionary columns one common values array, doing as little as it can:
// nothing if they share one already, new keys for the right side if the left has its values, and a
// merge otherwise.
TEST(DictionaryUnification, SharesOneValuesArrayAndKeepsEveryShownValue) {
  Field f = field_of("d", "dictionary<int8, utf8>");
  budget::SizeBudget budget;
  auto shared = dict_of(arrow::int8(), {"a", "b"}, "[0, 1]");
  // Built over the same values array object as the first, so both sides come back as the same
  // pointers.
  auto also = std::make_shared<arrow::DictionaryArray>(shared->type(), array_of(arrow::int8(), "[1]"),
                                                       static_cast<const arrow::DictionaryArray&>(*shared).dictionary());
  auto same = unify_dictionaries(f, shared, also, std::nullopt, std::nullopt, budget);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, shared);
  EXPECT_EQ(same->second, also);

  // A right side whose values all occur on the left is re-pointed onto the left's values.
  auto left = dict_of(arrow::int8(), {"a", "b"}, "[0, 1, null]");
  // The right side's key 1 shows "b", and "x" is not used by any row. Just the reachable "b" has
  // to occur on the left, so the left array can stay untouched.
  auto right = dict_of(arrow::int8(), {"x", "b"}, "[1, null]");
  auto repointed = unify_dictionaries(f, left, right, std::nullopt, std::nullopt, budget);
  ASSERT_TRUE(repointed) << repointed.error().message();
  EXPECT_EQ(repointed->first, left);
  const auto& r = static_cast<const arrow::DictionaryArray&>(*repointed->second);
  EXPECT_EQ(r.dictionary()->data(), static_cast<const arrow::DictionaryArray&>(*left).dictionary()->data());
  EXPECT_EQ(rows_of(repointed->second), (std::vector<std::optional<std::string>>{"b", std::nullopt}));

  // 3 live values against 17 others: merged, the left's first.
  std::vector<std::string> many;
  std::string keys = "[";
  for (int i = 0; i < 17; ++i) {
    many.push_back("v" + std::to_string(i + 10));
    keys += (i ? ", " : "") + std::to_string(i);
  }
  keys += "]";
  // The left lists c, a, b and uses all three. None of them occurs among the 17 values on the
  // right, so the merged dictionary has 3 plus 17, that is 20 entries.
  auto small = dict_of(arrow::int8(), {"c", "a", "b"}, "[0, 1, 2, 0]");
  auto big = dict_of(arrow::int8(), many, keys);
  auto merged = unify_dictionaries(f, small, big, std::nullopt, std::nullopt, budget);
  ASSERT_TRUE(merged) << merged.error().message();
  const auto& m = static_cast<const arrow::DictionaryArray&>(*merged->first);
  EXPECT_EQ(m.dictionary()->length(), 20);
  EXPECT_EQ(m.dictionary()->data(), static_cast<const arrow::DictionaryArray&>(*merged->second).dictionary()->data());
  // The first entry is "a" although the left's own array starts with "c": the left's values come
  // first as a group, but not in their old order. Old keys are therefore not valid against the
  // merged array.
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*m.dictionary()).GetView(0), "a");
  // Keys and dictionary changed on both sides, so the decoded rows are what must stay equal.
  EXPECT_EQ(rows_of(merged->first), rows_of(small));
  EXPECT_EQ(rows_of(merged->second), rows_of(big));
}

// align_dictionaries walks nested types and unifies each pair of dictionaries at the same place,
// inside structs and lists alike. Afterwards the two arrays can be concatenated with one values
// array per place.
TEST(DictionaryAlignment, NestedDictionariesShareTheirValuesAfterAlignment) {
  Field f = field_of("r", "struct<n: int8, d: dictionary<int8, utf8>, l: serie<dictionary<int8, utf8>>>");
  auto row_type = arrow::struct_({arrow::field("n", arrow::int8()),
                                  arrow::field("d", arrow::dictionary(arrow::int8(), arrow::utf8())),
                                  arrow::field("l", arrow::list(arrow::dictionary(arrow::int8(), arrow::utf8())))});
  // Builds two struct rows. The offsets cut the dictionary items into two lists: [0, 1, 2] gives
  // one item to each, [0, 0, 1] an empty list and then one item.
  auto make = [&](std::vector<std::string> d_values, std::string d_keys, std::vector<std::string> l_values,
                  std::string l_keys, std::string offsets) {
    auto d = dict_of(arrow::int8(), d_values, d_keys);
    auto items = dict_of(arrow::int8(), l_values, l_keys);
    auto lists = *arrow::ListArray::FromArrays(*array_of(arrow::int32(), offsets), *items);
    return std::static_pointer_cast<arrow::Array>(*arrow::StructArray::Make(
        {array_of(arrow::int8(), "[1, 2]"), d, lists}, row_type->fields()));
  };
  auto left = make({"a", "b"}, "[0, 1]", {"p"}, "[0, 0]", "[0, 1, 2]");
  // The right list column shows just "p", by key 1. Its "q" is in the dictionary but no row
  // reaches it.
  auto right = make({"c"}, "[0, 0]", {"q", "p"}, "[1]", "[0, 0, 1]");
  budget::SizeBudget budget;
  auto aligned = align_dictionaries(f, left, right, std::nullopt, std::nullopt, budget);
  ASSERT_TRUE(aligned) << aligned.error().message();
  const auto& l = static_cast<const arrow::StructArray&>(*aligned->first);
  const auto& r = static_cast<const arrow::StructArray&>(*aligned->second);
  EXPECT_EQ(static_cast<const arrow::DictionaryArray&>(*l.field(1)).dictionary()->data(),
            static_cast<const arrow::DictionaryArray&>(*r.field(1)).dictionary()->data());
  // Same child data pointer: a column without a dictionary passes through alignment without a
  // copy.
  EXPECT_EQ(l.field(0)->data(), left->data()->child_data[0]) << "columns without dictionaries are shared";
  auto joined = arrow::Concatenate({aligned->first, aligned->second});
  ASSERT_TRUE(joined.ok()) << joined.status().ToString();
  EXPECT_TRUE((*joined)->ValidateFull().ok());
  const auto& rows = static_cast<const arrow::StructArray&>(**joined);
  EXPECT_EQ(rows_of(rows.field(1)), (std::vector<std::optional<std::string>>{"a", "b", "c", "c"}));
  const auto& lists = static_cast<const arrow::ListArray&>(*rows.field(2));
  EXPECT_EQ(rows_of(lists.values()), (std::vector<std::optional<std::string>>{"p", "p", "p"}))
      << "only the values shown rows reach are kept";
  // Nothing to align: the very same arrays.
  auto plain = array_of(arrow::int32(), "[1]");
  auto none = align_dictionaries(field_of("v", "int32"), plain, plain, std::nullopt, std::nullopt, budget);
  EXPECT_EQ(none->first, plain);
  // Both inputs must have the same Arrow type, since the walk goes through them in step.
  EXPECT_EQ(align_dictionaries(f, left, plain, std::nullopt, std::nullopt, budget).error().message(),
            "incompatible Arrow record schema: dictionary alignment inputs have different physical datatypes");
}

// Two kinds of refusal: more values than the key type can number, and a key that points past its
// own values.
TEST(DictionaryUnification, RefusesWhatKeysCannotAddressOrReach) {
  Field f = field_of("d", "dictionary<int8, utf8>");
  budget::SizeBudget budget;
  std::vector<std::string> left_values;
  std::vector<std::string> right_values;
  std::string left_keys = "[";
  std::string right_keys = "[";
  // Each side alone fits, but none of the values is shared, so together they are 130. An int8 key
  // counts from 0 to 127 and can address 128.
  for (int i = 0; i < 65; ++i) {
    left_values.push_back("l" + std::to_string(i));
    right_values.push_back("r" + std::to_string(i));
    left_keys += (i ? ", " : "") + std::to_string(i);
    right_keys += (i ? ", " : "") + std::to_string(i);
  }
  left_keys += "]";
  right_keys += "]";
  auto refused = unify_dictionaries(f, dict_of(arrow::int8(), left_values, left_keys),
                                    dict_of(arrow::int8(), right_values, right_keys), std::nullopt, std::nullopt,
                                    budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: dictionary reachable values exceed the int8 key capacity");
  // Key 5 over a single value is an error while its row is exposed. Further down, a mask hides
  // that row and the same arrays unify.
  auto outside = dict_of(arrow::int8(), {"a"}, "[0, 5]");
  auto other = dict_of(arrow::int8(), {"b"}, "[0]");
  EXPECT_EQ(unify_dictionaries(f, outside, other, std::nullopt, std::nullopt, budget).error().message(),
            "incompatible Arrow record schema: dictionary key points outside its values array");
  EXPECT_TRUE(unify_dictionaries(f, outside, other, mask_of({true, false}), std::nullopt, budget));
}

// ---- Plan cache ---------------------------------------------------------------------------

TEST(CastPlanCache, OnePlanAndOneCacheServeManyThreads) {
  // Runs one compiled plan and one plan cache on eight threads at once. Neither may keep state
  // that a parallel cast could disturb.
  auto source = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("s", arrow::utf8())});
  auto plan = plan_for(source, field_of("v", "struct<a: int64 not null, s: large_utf8, z: int8 not null>"));
  auto input = array_of(source, R"([{"a": 1, "s": "x"}, {"a": null, "s": null}, null])");
  // Cast once before the threads start, as the value each later result is compared with.
  auto expected = run(*plan, input);
  ASSERT_TRUE(expected) << failure(expected);
  CastPlanCache cache;
  Field target = field_of("v", "int64");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    // k is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and stays alive until the threads are joined below.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        auto cast = run(*plan, input);
        // Threads count mismatches in an atomic and leave the assertion to the main thread.
        if (!cast || !(*cast)->Equals(**expected)) ++mismatches;
        // The source layout alternates between int32 and int16, shifted by thread number, so the
        // cache is asked for both at the same time. A wrong plan would be refused for its layout
        // and counted.
        auto ints = (k + i) % 2 == 0 ? array_of(arrow::int32(), "[1, null]") : array_of(arrow::int16(), "[1, null]");
        auto cached = cast_with_plan_cache(cache, target, nullptr, ints, {});
        if (!cached || !(*cached)->Equals(*array_of(arrow::int64(), "[1, null]"))) ++mismatches;
      }
    });
  }
  // Joining comes before reading the counter and before the locals used by the threads go out of
  // scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Counts compilations to show what the cache keeps: a plan for the first layout it saw, and one
// more slot for the latest other layout.
TEST(CastPlanCache, FirstLayoutOnceThenOneRecentLayout) {
  CastPlanCache cache;
  Field target = field_of("v", "int64");
  auto ints = array_of(arrow::int32(), "[1]");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cast_with_plan_cache(cache, target, nullptr, ints, {}));
  EXPECT_EQ(cache.compiled(), 1u);
  auto shorts = array_of(arrow::int16(), "[1]");
  auto bytes = array_of(arrow::int8(), "[1]");
  // int32 holds the first slot, so int16 is compiled once and found the second time, which makes
  // two. int8 then takes over the recent slot, and int16 has to be compiled again: four in total.
  ASSERT_TRUE(cast_with_plan_cache(cache, target, nullptr, shorts, {}));
  ASSERT_TRUE(cast_with_plan_cache(cache, target, nullptr, shorts, {}));
  EXPECT_EQ(cache.compiled(), 2u);
  ASSERT_TRUE(cast_with_plan_cache(cache, target, nullptr, bytes, {}));
  ASSERT_TRUE(cast_with_plan_cache(cache, target, nullptr, shorts, {}));
  EXPECT_EQ(cache.compiled(), 4u);

  // A list cannot be cast to a record. The attempt fails both times, and a failed compilation is
  // not counted.
  CastPlanCache failing;
  Field record = field_of("v", "struct<a: int8>");
  EXPECT_FALSE(cast_with_plan_cache(failing, record, nullptr, array_of(arrow::list(arrow::int8()), "[[1]]"), {}));
  EXPECT_FALSE(cast_with_plan_cache(failing, record, nullptr, array_of(arrow::list(arrow::int8()), "[[1]]"), {}));
  EXPECT_EQ(failing.compiled(), 0u);
}


// ---- Dictionary key kernels and utilities --------------------------------------------------------

std::string keys_text(const ArrayPtr& array) {
  return static_cast<const arrow::DictionaryArray&>(*array).indices()->ToString();
}

// dictionary_live_keys lists the keys that exposed, non-null rows use: each once, in ascending
// order. The keys 3, 1, 3, 0 give 0, 1, 3.
TEST(DictionaryKeys, LiveKeysAreExposedValidKeysInOrder) {
  struct Case {
    ArrayPtr source;
    Exposure mask;
    std::vector<uint64_t> live;
    // Part of the expected message, or empty when the call must succeed.
    std::string failure;
  } cases[] = {
      {dict_of(arrow::int8(), {"a", "b", "c", "d"}, "[3, 1, 3, 0]"), std::nullopt, {0, 1, 3}, ""},
      {dict_of(arrow::int8(), {"a"}, "[]"), std::nullopt, {}, ""},
      {dict_of(arrow::int8(), {"a", "b"}, "[null, 1]"), mask_of({true, false}), {}, ""},
      {dict_of(arrow::uint16(), {"a", "b"}, "[2]"), std::nullopt, {}, "dictionary key points outside its values array"},
      {dict_of(arrow::uint16(), {"a", "b"}, "[1]"), std::nullopt, {1}, ""},
      {dict_of(arrow::int8(), {"a", "b"}, "[-1, 0]"), std::nullopt, {}, "dictionary key points outside its values array"},
      {dict_of(arrow::int8(), {"a", "b"}, "[-1, 0]"), mask_of({false, true}), {0}, ""},
      {dict_of(arrow::int8(), {"a", "b"}, "[null, 0]"), std::nullopt, {0}, ""},
  };
  for (const Case& c : cases) {
    budget::SizeBudget budget;
    auto live = dictionary_live_keys(*c.source, c.mask, budget);
    // Key 2 over two values and key -1 are refused when exposed. With the -1 hidden, the same
    // array gives just key 0.
    if (c.failure.empty()) {
      ASSERT_TRUE(live) << live.error().message();
      EXPECT_EQ(*live, c.live) << keys_text(c.source);
    } else {
      ASSERT_FALSE(live);
      EXPECT_NE(live.error().message().find(c.failure), std::string::npos) << live.error().message();
    }
  }
}

// At eight bytes a row, 8388608 rows come to 67108864 bytes, exactly the limit quoted in the
// filling test, and still pass. One more row goes past it, and the error kind marks it as a
// physical limit.
TEST(DictionaryKeys, LiveKeysChargeEightBytesPerRowFirst) {
  auto rows = [](int64_t n) {
    auto keys = *arrow::MakeArrayFromScalar(arrow::Int8Scalar(0), n);
    // One value is enough: the cost follows the number of rows, not the size of the dictionary.
    return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int8(), arrow::utf8()), keys,
                                                    array_of(arrow::utf8(), R"(["a"])"));
  };
  budget::SizeBudget fits;
  EXPECT_TRUE(dictionary_live_keys(*rows(8388608), mask_of(std::vector<bool>(8388608, false)), fits));
  budget::SizeBudget past;
  auto refused = dictionary_live_keys(*rows(8388609), std::nullopt, past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RecordErrorKind::PhysicalLimit) << refused.error().message();
}

// Moving keys onto another values array needs an entry for each live key, and the new key must fit
// the key type.
TEST(DictionaryKeys, RemapTranslatesKeysOntoNewValues) {
  Field f = field_of("d", "dictionary<int8, utf8>");
  auto values = array_of(arrow::utf8(), R"(["p", "q", "r"])");
  auto source = dict_of(arrow::int8(), {"a", "b", "c"}, "[2, null, 0, 2, 1]");
  // Pairs of old and new key. The rows 2, null, 0, 2, 1 become 1, null, 2, 1, 0 and so read q,
  // null, r, q, p. The last row is hidden and is still a valid key, not a null.
  KeyRemap remap{{0, 2}, {1, 0}, {2, 1}};
  budget::SizeBudget budget;
  auto moved = remap_dictionary_keys(f.dtype(), *source, mask_of({true, true, true, true, false}), remap, values,
                                     budget);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(rows_of(*moved), (std::vector<std::optional<std::string>>{"q", std::nullopt, "r", "q", "p"}));
  EXPECT_EQ(static_cast<const arrow::DictionaryArray&>(**moved).dictionary()->data(), values->data());

  // A hidden row over empty values is null; an empty source needs no remap.
  auto empty_values = array_of(arrow::utf8(), "[]");
  auto hidden = remap_dictionary_keys(f.dtype(), *dict_of(arrow::int8(), {"a"}, "[0]"), mask_of({false}), {},
                                      empty_values, budget);
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_TRUE((*hidden)->IsNull(0));
  auto none = remap_dictionary_keys(f.dtype(), *dict_of(arrow::int8(), {"a"}, "[]"), std::nullopt, {}, values, budget);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->length(), 0);

  // Tests each key type at its last valid number and one above: 255 and 256 for uint8, 127 and 128
  // for int8. The limit comes from the source array, as the field itself is keyed by int8 and yet
  // 255 is accepted for uint8.
  struct Refusal {
    std::shared_ptr<arrow::DataType> key;
    uint64_t target;
    std::string failure;
  } refusals[] = {
      {arrow::uint8(), 255, ""},
      {arrow::uint8(), 256, "dictionary compact key exceeds its physical key type"},
      {arrow::int8(), 127, ""},
      {arrow::int8(), 128, "dictionary compact key exceeds its physical key type"},
  };
  std::vector<std::string> many(256, "v");
  for (std::size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
  // The dictionary is built just to get its values array: 256 distinct texts, enough for key 255
  // to point at something.
  ArrayPtr wide_values = dict_of(arrow::int32(), many, "[]");
  wide_values = static_cast<const arrow::DictionaryArray&>(*wide_values).dictionary();
  for (const Refusal& c : refusals) {
    auto one = dict_of(c.key, {"a"}, "[0]");
    auto result = remap_dictionary_keys(f.dtype(), *one, std::nullopt, KeyRemap{{0, c.target}}, wide_values, budget);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find(c.failure), std::string::npos) << result.error().message();
    }
  }
  // The row uses key 1, but the remap knows just key 0. A live key without an entry is an error
  // and does not become null.
  auto absent = remap_dictionary_keys(f.dtype(), *dict_of(arrow::int8(), {"a", "b"}, "[1]"), std::nullopt,
                                      KeyRemap{{0, 0}}, values, budget);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("live dictionary key is absent from its vocabulary remap"), std::string::npos);
}

// dictionary_values_of returns the values array after checking that the array's keys have the type
// the caller expects.
TEST(DictionaryUtilities, ValuesOf) {
  auto keyed32 = dict_of(arrow::int32(), {"a"}, "[0]");
  auto values = dictionary_values_of(*keyed32, parsed("int32"));
  ASSERT_TRUE(values);
  // The same pointer, so the values are lent and not copied.
  EXPECT_EQ(*values, static_cast<const arrow::DictionaryArray&>(*keyed32).dictionary());
  // The array has int32 keys and the caller asks for int16, so array and type disagree. A float32
  // key further down is refused for itself, as no dictionary can have one.
  auto other_width = dictionary_values_of(*keyed32, parsed("int16"));
  ASSERT_FALSE(other_width);
  EXPECT_NE(other_width.error().message().find("Arrow array implementation does not match datatype dictionary<"),
            std::string::npos)
      << other_width.error().message();
  auto float_key = dictionary_values_of(*keyed32, parsed("float32"));
  ASSERT_FALSE(float_key);
  EXPECT_NE(float_key.error().message().find("unsupported Arrow record datatype float32: expected an integer "
                                             "dictionary key datatype (int8, int16, int32, int64, uint8, uint16, "
                                             "uint32, or uint64), got float32"),
            std::string::npos)
      << float_key.error().message();

}

// fill_dictionary_defaults replaces exposed nulls in a required dictionary column with the value
// type's default, here the empty text, and builds a new dictionary of the values still in use.
TEST(DictionaryDefaults, RebuildsTheDictionaryAroundKeptValues) {
  Field target = field_of("d", "dictionary<int8, utf8>", false);
  struct Case {
    // In the first case the rows b, null, c, a keep a, b, c in sorted order, with the default
    // appended as key 3, so the keys read 1, 3, 2, 0. If the empty text is already there it is
    // reused, and its two copies become one.
    std::string name;
    ArrayPtr source;
    Exposure mask;
    std::vector<std::string> values;  // the new dictionary; empty: the source itself
    std::string keys;
  } cases[] = {
      {"appended default", dict_of(arrow::int8(), {"b", "a", "c"}, "[0, null, 2, 1]"), std::nullopt,
       {"a", "b", "c", ""}, "[1, 3, 2, 0]"},
      {"hidden null", dict_of(arrow::int8(), {"b", "a", "c"}, "[0, null, 2, 1]"), mask_of({true, false, true, true}),
       {}, ""},
      {"found default", dict_of(arrow::int8(), {"", "x", ""}, "[0, 1, 2, null]"), std::nullopt, {"", "x"},
       "[0, 1, 0, 0]"},
      {"hidden value kept", dict_of(arrow::int8(), {"z", "y"}, "[0, 1, null]"), mask_of({false, true, true}),
       {"y", "z", ""}, "[1, 0, 2]"},
      {"no kept value", dict_of(arrow::int8(), {"z"}, "[null, null]"), std::nullopt, {""}, "[0, 0]"},
  };
  for (const Case& c : cases) {
    budget::SizeBudget budget;
    auto filled = fill_dictionary_defaults(target, c.source, c.mask, budget);
    ASSERT_TRUE(filled) << c.name << ": " << filled.error().message();
    // No expected values means that nothing had to be filled, and the source must come back as the
    // same pointer. A hidden null is such a case.
    if (c.values.empty()) {
      EXPECT_EQ(*filled, c.source) << c.name;
      continue;
    }
    const auto& d = static_cast<const arrow::DictionaryArray&>(**filled);
    std::vector<std::string> got;
    for (int64_t i = 0; i < d.dictionary()->length(); ++i) {
      got.emplace_back(static_cast<const arrow::StringArray&>(*d.dictionary()).GetView(i));
    }
    EXPECT_EQ(got, c.values) << c.name;
    EXPECT_EQ(keys_text(*filled), array_of(arrow::int8(), c.keys)->ToString()) << c.name;
  }
}

// The default needs a key as well. 127 values plus the default use keys 0 to 127 and just fit
// int8; 128 values leave no key for it.
TEST(DictionaryDefaults, KeyCapacityCountsTheAppendedDefault) {
  Field target = field_of("d", "dictionary<int8, utf8>", false);
  for (int distinct : {127, 128}) {
    std::vector<std::string> values;
    std::string keys = "[";
    for (int i = 0; i < distinct; ++i) {
      values.push_back("v" + std::to_string(i));
      // Each value is used by one row and the closing null is the row to be filled, so its index
      // equals the number of values.
      keys += std::to_string(i) + ", ";
    }
    keys += "null]";
    budget::SizeBudget budget;
    auto filled = fill_dictionary_defaults(target, dict_of(arrow::int8(), values, keys), std::nullopt, budget);
    if (distinct == 127) {
      ASSERT_TRUE(filled) << filled.error().message();
      // Row 127 is the null. Its new key 127 is the last one int8 can hold.
      EXPECT_EQ(static_cast<const arrow::DictionaryArray&>(**filled).GetValueIndex(127), 127)
          << "the default is appended after the kept values";
    } else {
      ASSERT_FALSE(filled);
      EXPECT_NE(filled.error().message().find("dictionary live values plus its default exceed the int8 key capacity"),
                std::string::npos)
          << filled.error().message();
    }
  }
}


// List views carry an offset and a size per row, so rows may take their items in any order.
// Alignment must follow the views to see which items are exposed, and leave the views themselves
// unchanged.
TEST(DictionaryAlignment, ListViewItemsAlignUnderTheirViews) {
  Field f = field_of("l", "serie_view<dictionary<int8, utf8>>");
  auto views = [&](std::vector<std::string> values, std::string keys, std::string offsets, std::string sizes) {
    auto items = dict_of(arrow::int8(), values, keys);
    return std::static_pointer_cast<arrow::Array>(
        *arrow::ListViewArray::FromArrays(*array_of(arrow::int32(), offsets), *array_of(arrow::int32(), sizes), *items));
  };
  // The left's second view is hidden: its item "h" need not reach the shared values.
  auto left = views({"a", "h"}, "[0, 1]", "[0, 1]", "[1, 1]");
  // The items read b, z, and the swapped offsets make the first view show z and the second b.
  auto right = views({"z", "b"}, "[1, 0]", "[1, 0]", "[1, 1]");
  budget::SizeBudget budget;
  auto aligned = align_dictionaries(f, left, right, mask_of({true, false}), std::nullopt, budget);
  ASSERT_TRUE(aligned) << aligned.error().message();
  auto items = [](const ArrayPtr& a) { return static_cast<const arrow::ListViewArray&>(*a).values(); };
  const auto& li = static_cast<const arrow::DictionaryArray&>(*items(aligned->first));
  const auto& ri = static_cast<const arrow::DictionaryArray&>(*items(aligned->second));
  EXPECT_EQ(li.dictionary()->data(), ri.dictionary()->data());
  EXPECT_EQ(rows_of(items(aligned->second)), rows_of(items(right)));
  // Just the first item is checked: the second, "h", belongs to the hidden view and may have lost
  // its value.
  EXPECT_EQ(rows_of(items(aligned->first))[0], "a");
  // The offsets are the same data as before, so the new items must keep their old positions.
  EXPECT_EQ(static_cast<const arrow::ListViewArray&>(*aligned->first).value_offsets()->data(),
            static_cast<const arrow::ListViewArray&>(*left).value_offsets()->data());
}


}  // namespace

// ---- Proven-value trees ----------------------------------------------------------------------

namespace {

// "P" proven, "?" unknown, "[..]" a list of child entries.
std::string tree_text(const serie::ProvenValues& entry) {
  // A proven entry prints as "P" and its children are not visited, so the order of these two tests
  // matters. An entry without children that is not proven prints as "?".
  if (entry.is_proven()) return "P";
  if (!entry.has_children()) return "?";
  std::string out = "[";
  for (std::size_t i = 0; i < entry.child_count(); ++i) out += (i ? "," : "") + tree_text(entry.child(i));
  return out + "]";
}

}  // namespace

// A proven tree tells which values need no reading back after a cast. It depends on the kernel,
// which may check what it writes, and on whether the input was plain Arrow data or a column whose
// values were already read.
TEST(ProvenValueTrees, FollowTheKernelsAndTheInput) {
  struct Case {
    std::shared_ptr<arrow::DataType> source;
    const char* target;
    const char* for_arrow;
    const char* for_column;
  };
  // int32 to int32 passes values through, so they are proven just for a column. A cast to ccy
  // checks its output and is proven for both. In the struct the absent child c is proven, as it
  // holds no source value. A map prints two levels: its entries, then key and value.
  const Case cases[] = {
      {arrow::int32(), "int32", "?", "P"},
      {arrow::int32(), "int64", "?", "?"},
      {arrow::utf8(), "ccy", "P", "P"},
      {arrow::utf8(), "ascii", "P", "P"},
      {arrow::utf8(), "uuid", "P", "P"},
      {arrow::utf8(), "url", "P", "P"},
      {arrow::utf8(), "timezone", "?", "?"},
      {arrow::utf8(), "date32", "?", "?"},
      {arrow::list(arrow::int8()), "uuid", "P", "P"},
      {arrow::list(arrow::utf8()), "serie<ccy>", "[P]", "[P]"},
      {arrow::list(arrow::int32()), "serie<int32>", "[?]", "[P]"},
      {arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())}),
       "struct<a: int64, b: ascii, c: int32>", "[?,P,P]", "[?,P,P]"},
      {arrow::map(arrow::utf8(), arrow::utf8()), "map<utf8, ccy>", "[[?,P]]", "[[P,P]]"},
      {arrow::dictionary(arrow::int8(), arrow::utf8()), "utf8", "?", "P"},
      {arrow::dictionary(arrow::int8(), arrow::utf8()), "ccy", "P", "P"},
      {arrow::utf8(), "dictionary<int16, ccy>", "[P]", "[P]"},
  };
  for (const Case& c : cases) {
    // Names the pair in each failure message, since the printed trees alone do not tell the cases
    // apart.
    SCOPED_TRACE(c.source->ToString() + " -> " + c.target);
    auto plan = plan_for(c.source, field_of("v", c.target));
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(tree_text(plan->proven_for_arrow()), c.for_arrow);
    EXPECT_EQ(tree_text(plan->proven_for_column()), c.for_column);
  }
}

TEST(ProvenValueTrees, ColumnsFromCastsReadBackOnlyWhatIsUnproven) {
  // A column cast into a code type is built without reading its rows back,
  // and holds what the kernel wrote.
  Field source = field_of("c", "utf8");
  // Holds a lower-case code, an upper-case one, a text that is no code, and a null.
  auto built = serie::serie_from_arrow(source, array_of(arrow::utf8(), R"(["eur", "USD", "no code", null])"));
  ASSERT_TRUE(built) << built.error().message();
  Field target = field_of("c", "ccy");
  auto plan = compile_cast_plan_for_field(source, target, {});
  ASSERT_TRUE(plan) << plan.error().message();
  auto cast = cast_serie(**plan, *built);
  ASSERT_TRUE(cast) << cast.error().message();
  // "eur" counts as a code and keeps its spelling, while "no code" becomes null because the
  // options are safe.
  EXPECT_TRUE(serie::serie_as_arrow(*cast)->Equals(*array_of(arrow::utf8(), R"(["eur", "USD", null, null])")));
  // A source that already carries the code type passes its values through:
  // from plain Arrow data they are read back (and the refused one named),
  // from a column they were read when the column was built.
  auto projection = field::cached_arrow_field(target);
  ASSERT_TRUE(projection);
  auto carried = compile_cast_plan((*projection)->field, target, {});
  ASSERT_TRUE(carried) << carried.error().message();
  // The source field carries the extension of the target, so the plan is a plain pass and its
  // kernel checks nothing.
  ASSERT_EQ((*carried)->root().kind, PlanNodeKind::Pass);
  // The text that is no code goes through the cast unharmed. It is left to the reading back to
  // find it.
  auto passed = run(**carried, array_of(arrow::utf8(), R"(["EUR", "not a code"])"));
  ASSERT_TRUE(passed) << passed.error().message();
  auto as_arrow = arrow_bridge::serie_from_arrow_array(target, *passed, std::nullopt, (*carried)->proven_for_arrow());
  ASSERT_FALSE(as_arrow);
  EXPECT_EQ(as_arrow.error().kind(), RecordErrorKind::Core);
  // With the column tree the same array is accepted, because the tree claims the values were read
  // before. That tree must therefore go only with data that came out of a built column.
  EXPECT_TRUE(arrow_bridge::serie_from_arrow_array(target, *passed, std::nullopt, (*carried)->proven_for_column()));
}

// A Wrapped node runs its child first and casts that result to its own target. It is put together
// by hand here, and the values go from int32 to int64 and then to float64.
TEST(ArrayCast, WrappedNodesCastTheirChildThenToTheTarget) {
  auto inner = plan_for(arrow::int32(), field_of("v", "int64"));
  ASSERT_NE(inner, nullptr);
  PlanNode wrapped;
  wrapped.kind = PlanNodeKind::Wrapped;
  wrapped.target = field_of("v", "float64");
  wrapped.path = "$.v";
  wrapped.source_type = arrow::int32();
  wrapped.target_type = arrow::float64();
  // Moves the root out of the inner plan, which must not be used after this.
  wrapped.child = std::make_unique<PlanNode>(std::move(inner->parts_for_compiler().root));
  budget::SizeBudget budget;
  auto cast = apply_array_cast(wrapped, array_of(arrow::int32(), "[1, null, -3]"), std::nullopt, budget);
  ASSERT_TRUE(cast) << cast.error().message();
  EXPECT_TRUE((*cast)->Equals(*array_of(arrow::float64(), "[1.0, null, -3.0]"))) << (*cast)->ToString();
  // The cast to float64 proves nothing, and the tree has one child entry.
  EXPECT_EQ(tree_text(build_proven_value_tree(wrapped, true)), "[?]");
}

// ---- Geometry and geography ------------------------------------------------------------------

namespace {

// A little-endian WKB point (1, 2).
std::string wkb_point() {
  // The length is given because the header contains zero bytes, at which a constructor taking
  // plain text would stop.
  std::string out("\x01\x01\x00\x00\x00", 5);
  const double xy[2] = {1.0, 2.0};
  // Appends the raw 16 bytes of the two doubles, in the host's byte order, so the point has 21
  // bytes in all.
  out.append(reinterpret_cast<const char*>(xy), sizeof xy);
  return out;
}

// Takes raw bytes that need not be text, with an absent value standing for a null row.
ArrayPtr binary_rows(const std::vector<std::optional<std::string>>& rows) {
  arrow::BinaryBuilder b;
  for (const auto& r : rows) EXPECT_TRUE((r ? b.Append(*r) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

}  // namespace

// Binary sources for geometry and geography are parsed as WKB. The kernel checks the bytes and
// keeps them; it does not rewrite them.
TEST(GeometryCast, BytesAreReadAsWkb) {
  const std::string point = wkb_point();
  // Nine of the 21 bytes: the five header bytes and half of the first number, so the value starts
  // well and ends too soon.
  const std::string broken = point.substr(0, 9);
  for (const char* target : {"geometry", "geography"}) {
    SCOPED_TRACE(target);
    Field f = field_of("g", target);
    auto plan = plan_for(arrow::binary(), f);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->root().kind, PlanNodeKind::WkbGeometry);
    auto input = binary_rows({point, std::nullopt, broken});
    // Safe: the value that is no WKB is null; the point keeps its bytes.
    auto safe = run(*plan, input);
    ASSERT_TRUE(safe) << safe.error().message();
    // Two nulls: the one that was there in row 1 and the broken value in row 2.
    EXPECT_EQ((*safe)->null_count(), 2);
    EXPECT_EQ(serie::arrow_bytes_at(**safe, 0), point);
    // The column is built with the tree for plain Arrow input, which shows that the cast result is
    // accepted as it stands.
    auto column = arrow_bridge::serie_from_arrow_array(f, *safe, std::nullopt, plan->proven_for_arrow());
    ASSERT_TRUE(column) << column.error().message();
    // Hidden by the mask, the broken value is neither read nor kept.
    CastOptions unsafe_options;
    unsafe_options.safe = false;
    auto unsafe = plan_for(arrow::binary(), f, unsafe_options);
    auto masked = run(*unsafe, input, mask_of({true, true, false}));
    ASSERT_TRUE(masked) << masked.error().message();
    EXPECT_TRUE((*masked)->IsNull(2));
    // Without the mask the broken value is exposed and safe is off, so the cast fails and names
    // the field and row 2.
    auto refused = run(*unsafe, input);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("field \"g\" row 2: "), std::string::npos) << refused.error().message();
  }
  // Text holds WKT, which is never read as WKB: the plan refuses any row.
  // Sources of no bytes are refused when the plan is compiled.
  EXPECT_EQ(plan_for(arrow::utf8(), field_of("g", "geometry"))->root().kind, PlanNodeKind::NullsOnly);
  auto no_bytes = compile_cast_plan(arrow::field("g", arrow::int32()), field_of("g", "geometry"), CastOptions{});
  ASSERT_FALSE(no_bytes);
  EXPECT_EQ(no_bytes.error().message(),
            "unsupported Arrow record datatype geometry: expected a binary column of WKB payloads to cast into "
            "geometry, got int32");
  EXPECT_EQ(plan_for(arrow::dictionary(arrow::int8(), arrow::binary()), field_of("g", "geometry"))->root().kind,
            PlanNodeKind::ViaType);
}

// The other direction: geometry written as WKT into each of the three text layouts. Values that
// cannot be parsed become null when safe and refuse the cast when not.
TEST(GeometryCast, GeometryColumnsWriteWkt) {
  Field geometry = field_of("g", "geometry");
  // The Arrow field of the target type carries its extension metadata. Compiling from this field
  // is what makes the source a geometry; a bare binary type gives an ordinary Arrow cast, as the
  // last check shows.
  auto projection = field::cached_arrow_field(geometry);
  ASSERT_TRUE(projection);
  auto source = (*projection)->field;
  // A good point, a null, and two bytes that break off inside the header.
  auto input = binary_rows({wkb_point(), std::nullopt, std::string("\x01\x01", 2)});
  for (const char* target : {"utf8", "large_utf8", "utf8_view"}) {
    SCOPED_TRACE(target);
    Field text = field_of("g", target);
    auto plan = compile_cast_plan(source, text, {});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ((*plan)->root().kind, PlanNodeKind::WktText);
    auto cast = run(**plan, input);
    ASSERT_TRUE(cast) << cast.error().message();
    // Bringing each result to utf8 lets one expected array serve the three layouts.
    auto as_utf8 = arrow_cast_with_safe(*cast, arrow::utf8(), false);
    ASSERT_TRUE(as_utf8);
    // The raw string uses a delimiter because the expected text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_TRUE((*as_utf8)->Equals(*array_of(arrow::utf8(), R"x(["POINT (1 2)", null, null])x"))) << (*as_utf8)->ToString();
  }
  CastOptions unsafe_options;
  unsafe_options.safe = false;
  auto unsafe = compile_cast_plan(source, field_of("g", "utf8"), unsafe_options);
  ASSERT_TRUE(unsafe);
  // Row 2 cannot be parsed and is exposed, so the unsafe cast refuses. The next line hides that
  // row and the cast goes through.
  EXPECT_FALSE(run(**unsafe, input));
  EXPECT_TRUE((run(**unsafe, input, mask_of({true, true, false}))));
  // Plain bytes under a text target are still the Arrow library's cast.
  EXPECT_EQ(plan_for(arrow::binary(), field_of("g", "utf8"))->root().kind, PlanNodeKind::ArrowCast);
}
