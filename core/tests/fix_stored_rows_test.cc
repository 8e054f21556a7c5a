/*
 * Tests three stages of handling FIX rows: fitting a value to a column, writing values into a
 * parsed message, and taking batches and columns from a capture. The fitting tests build a Field
 * and look at what fit_column_value returns, while the placement tests parse a line through
 * placed() and write to the message by tag. The capture tests use an in-memory Arrow reader whose
 * batches may depart from its declared schema. The last test covers instrument codes, first
 * through the helper functions and then through a whole parsed message.
 */
#include <gtest/gtest.h>

#include "kestrum/datatype/grammar.h"
#include "kestrum/fix/capture.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/rows.h"
#include "kestrum/fix/stored_rows.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/canonical/walk.h"

namespace {

using namespace kestrum;

// The type text must parse, since the result is dereferenced without a check.
Field column(const char* type, bool nullable = true) {
  return field::new_field("c", *datatype::parse_datatype(type), nullable);
}

Scalar text(const char* t) { return Scalar::string(Text::from_lossy(t)); }

Field member(const char* name, const char* type, bool nullable) {
  return field::new_field(name, *datatype::parse_datatype(type), nullable);
}

// The column itself is nullable, so a struct value that cannot be fitted has a null to fall back
// on.
Field struct_column(std::vector<Field> members) {
  return field::new_field("c", datatype::struct_datatype(std::move(members)), true);
}

TEST(FixStoredRows, FitConvertsSalvagesOrNulls) {
  // The text is first coerced to a decimal, so the fit under test is decimal to float64. 1.5 has
  // an exact binary form, which makes the plain equality below sound.
  Result<Scalar> half = fix::fit_column_value(column("float64"), *value::coerce_to_field(column("decimal(18,4)"), text("1.5")));
  ASSERT_TRUE(half) << half.error().message();
  EXPECT_EQ(half->as_f64(), 1.5);

  // "abc" is no integer. The nullable column answers a successful result holding null, and the
  // same text in a non-nullable column is an error.
  Result<Scalar> nulled = fix::fit_column_value(column("int64"), text("abc"));
  ASSERT_TRUE(nulled);
  EXPECT_TRUE(nulled->is_null());
  EXPECT_FALSE(fix::fit_column_value(column("int64", false), text("abc"))) << "a non-nullable column refuses";

  // The item field is a non-nullable int64, so "x" can neither convert nor become null and is
  // dropped: 1, "x", 3 comes out as 1, 3, with 3 at index 1.
  Scalar list = scalar::serie_scalar_from_values({Scalar::i64(1), text("x"), Scalar::i64(3)});
  Result<Scalar> kept = fix::fit_column_value(field::new_field("c", datatype::serie_datatype(datatype::DataTypeKindTag::Serie, member("item", "int64", false)), true), list);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->serie_items().size(), 2u);
  EXPECT_EQ(kept->serie_items()[1].as_i128(), 3);

  // A struct value shorter than its field: the missing member is null where it may be.
  Scalar shorter = scalar::serie_scalar_from_values({Scalar::i64(7)});
  Result<Scalar> padded = fix::fit_column_value(
      struct_column({member("a", "int64", false), member("b", "utf8", true)}), shorter);
  ASSERT_TRUE(padded) << padded.error().message();
  ASSERT_EQ(padded->serie_items().size(), 2u);
  EXPECT_TRUE(padded->serie_items()[1].is_null());
  Result<Scalar> refused = fix::fit_column_value(
      struct_column({member("a", "int64", false), member("b", "utf8", false)}), shorter);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_null()) << "the struct refused as a whole, nulled in its nullable column";
}

}  // namespace

namespace {

// Parses one line and hands back its first message. The line must hold a message: EXPECT records a
// failure without stopping, and the result is dereferenced right after.
fix::FixMsg placed(const std::string& line) {
  // Built on the first call and shared by the later ones, so messages from different tests refer
  // to the same registry.
  static auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  fix::CodecOptions codec = fix::new_codec_options(registry);
  auto reading = fix::parse_line(codec, line);
  EXPECT_TRUE(reading.has_value()) << line;
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value()) << line;
  // The first star opens the optional, the second the result inside it; the message is then moved
  // out of the local.
  return std::move(**message);
}

TEST(FixValuePlacement, BatchesSkipWhatCannotBeWrittenAndLaterValuesWin) {
  fix::FixMsg m = placed("8=FIX.4.4|35=8|11=C1|5001=old|10=000|");
  // A single write reports the refusal to its caller. The batch below holds the same pair, skips
  // it and still succeeds.
  EXPECT_FALSE(m.set_by_tag(65026, text("file:///x"))) << "the capture's own column is refused";
  // Order matters here: 5001 is "old" on the line, then "first", then "second", and the last one
  // must be read back.
  std::vector<std::pair<int32_t, Scalar>> batch = {
      {65026, text("file:///x")}, {5001, text("first")}, {5001, text("second")}, {5002, Scalar::null()}};
  ASSERT_TRUE(m.put_field_values(batch));
  EXPECT_EQ(scalar::scalar_text(*m.get_by_tag(5001)), "second");
  // A filled optional holding a null scalar differs from an empty optional, which would mean that
  // nothing is stated under the tag.
  std::optional<Scalar> stated_null = m.get_by_tag(5002);
  ASSERT_TRUE(stated_null) << "a null under a content tag is stated";
  EXPECT_TRUE(stated_null->is_null());
  EXPECT_FALSE(m.get_by_tag(65026) && !m.get_by_tag(65026)->is_null());
  // Null under a tag the holders own clears the fact.
  ASSERT_TRUE(m.set_by_tag(11, Scalar::null()));
  // Unlike 5002 above, tag 11 answers an empty optional after a null write.
  EXPECT_FALSE(m.get_by_tag(11));
}

TEST(FixValuePlacement, AValueAHolderRefusesClearsTheFact) {
  struct Case {
    int32_t tag;
    Scalar refused;
    bool kept;  // the fact stated before stays
  };
  const Case cases[] = {
      {34, Scalar::i64(-1), false},
      {43, text("YES"), false},
      {43, Scalar::i64(1), false},
      {44, text("cheap"), false},
      {52, text("noon"), true},
      {65054, text("x"), false},
  };
  // The message is parsed anew for each case, so a fact cleared or an anomaly recorded by one case
  // cannot reach the next.
  for (const Case& c : cases) {
    // The line states 34, 43, 44 and 52. Tag 65054 is not on it, yet typed_fact must already
    // answer for that tag before the write.
    fix::FixMsg m = placed("8=FIX.4.4|35=8|34=5|43=Y|44=10.5|52=20240131-10:00:00|11=C1|10=000|");
    ASSERT_TRUE(m.typed_fact(c.tag)) << c.tag;
    // Copied before the write, so that the comparison for a kept fact is against the old value.
    const Scalar before = *m.typed_fact(c.tag);
    const std::pair<int32_t, Scalar> write{c.tag, c.refused};
    // The pair is passed as a span of one. The call succeeds although the value is refused; the
    // refusal shows as an anomaly instead.
    ASSERT_TRUE(m.put_field_values({&write, 1})) << c.tag;
    std::optional<Scalar> after = m.typed_fact(c.tag);
    if (c.kept) {
      ASSERT_TRUE(after) << c.tag;
      EXPECT_TRUE(*after == before) << c.tag;
    } else {
      EXPECT_TRUE(!after || after->is_null()) << c.tag << " keeps the value the refused one replaced";
    }
    ASSERT_FALSE(m.anomalies().empty()) << c.tag;
    // The newest anomaly belongs to this write and is named by the tag in decimal, such as "34".
    EXPECT_EQ(m.anomalies().back().name, std::to_string(c.tag));
  }
}

}  // namespace

namespace {

TEST(FixCaptureColumns, OnlyColumnsStatingFixFieldsAreAnswered) {
  Field sender = field::new_field("SenderCompID", *datatype::parse_datatype("utf8"), true);
  // The tag goes on the field before it is inserted. The capture column carries no tag itself and
  // matches this field by name.
  ASSERT_TRUE(fix::set_fix_tag(sender, 49));
  fix::FixRegistry made = fix::FixRegistry::make();
  ASSERT_TRUE(made.insert_field(sender).has_value());
  auto registry = std::make_shared<fix::FixRegistry>(std::move(made));
  fix::CodecOptions codec = fix::new_codec_options(registry);
  std::vector<Field> columns;
  for (const char* name : {"body", "BeginString", "MsgDirection", "seqnum", "sourceurl", "SenderCompID", "Foo"})
    columns.push_back(field::new_field(name, *datatype::parse_datatype("utf8"), true));
  Field root = field::new_field("capture", datatype::struct_datatype(std::move(columns)), false);
  std::vector<fix::CaptureFixColumn> found = fix::capture_fix_columns(codec, root);
  // Of the seven columns just SenderCompID is answered, at zero-based position 5. BeginString and
  // MsgDirection are passed over here, as is the unknown Foo.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].position, 5u);
  EXPECT_EQ(found[0].tag, 49);

  // Text is trimmed and an integer is printed in decimal. Blank text and a float give no cell
  // text.
  EXPECT_EQ(fix::capture_cell_text(text(" A ")), "A");
  EXPECT_EQ(fix::capture_cell_text(Scalar::i64(-7)), "-7");
  EXPECT_FALSE(fix::capture_cell_text(text("   ")));
  EXPECT_FALSE(fix::capture_cell_text(Scalar::f64(1.5)));
}

}  // namespace

#include <arrow/array/builder_primitive.h>
#include <arrow/record_batch.h>

namespace {

// A reader that declares one schema and hands out the batches it is given.
class GivenBatches final : public arrow::RecordBatchReader {
 public:
  GivenBatches(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  // A null batch with an OK status is how Arrow signals the end. Batches are not compared with
  // schema_, which lets a test hand out one that differs.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    *out = next_ < batches_.size() ? batches_[next_++] : nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  // Moves forward only, so a reader can be run through once.
  std::size_t next_ = 0;
};

// Makes a one-row batch in which column i holds the number i.
std::shared_ptr<arrow::RecordBatch> ints(std::shared_ptr<arrow::Schema> schema) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < schema->num_fields(); ++i) {
    arrow::Int64Builder b;
    EXPECT_TRUE(b.Append(i).ok());
    columns.push_back(*b.Finish());
  }
  // The schema is moved in this last step because the loop above still reads its field count. The
  // row count of 1 matches the single append per column.
  return arrow::RecordBatch::Make(std::move(schema), 1, std::move(columns));
}

TEST(FixCaptureBatches, LaterBatchesHoldToTheDeclaredSchema) {
  auto declared = arrow::schema({arrow::field("a", arrow::int64())});
  auto equal = arrow::schema({arrow::field("a", arrow::int64())});
  auto wider = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())});
  GivenBatches reader(declared, {ints(declared), ints(equal), ints(wider)});
  auto first = fix::next_capture_batch(reader);
  // The answer has two layers: an empty optional is the end of the reader, and a filled one holds
  // either a batch or an error.
  ASSERT_TRUE(first && *first);
  auto second = fix::next_capture_batch(reader);
  ASSERT_TRUE(second && *second) << "an equal schema of another object passes";
  auto third = fix::next_capture_batch(reader);
  ASSERT_TRUE(third);
  ASSERT_FALSE(*third);
  EXPECT_NE(third->error().message().find("the capture reader's declared Arrow schema"), std::string::npos)
      << third->error().message();
  // The three given batches are used up, so the next read finds the end and not another error.
  EXPECT_FALSE(fix::next_capture_batch(reader));
}

// A reader of FIX rows names itself in the same refusal.
TEST(FixCaptureBatches, AReaderOfFixRowsNamesItselfInTheRefusal) {
  auto declared = arrow::schema({arrow::field("a", arrow::int64())});
  auto wider = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())});
  GivenBatches reader(declared, {ints(declared), ints(wider)});
  // The names argument changes the wording of a refusal: "the FIX reader's declared Arrow schema"
  // in place of "the capture reader's".
  auto first = fix::next_capture_batch(reader, fix::kFixRowReaderNames);
  ASSERT_TRUE(first && *first);
  auto second = fix::next_capture_batch(reader, fix::kFixRowReaderNames);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  const Error& refused = second->error();
  EXPECT_EQ(refused.kind(), ErrorKind::Conflict);
  const std::string message = refused.message();
  EXPECT_NE(message.find("the FIX reader's declared Arrow schema"), std::string::npos) << message;
  EXPECT_NE(message.find("a different batch schema"), std::string::npos) << message;
  EXPECT_NE(message.find("FIX rows"), std::string::npos) << message;
}

}  // namespace

#include "kestrum/fix/instrument_codes.h"

namespace {

TEST(FixInstrumentCodes, OptionGroupsAndMarketCodes) {
  // The group letter replaces the second letter while that is M. A code already reading OP keeps
  // its P even when C is given, and the one-letter "O" comes back unchanged.
  EXPECT_EQ(fix::option_cfi_with_group("OMXXXX", 'P'), "OPXXXX");
  EXPECT_EQ(fix::option_cfi_with_group("OMXXXX", 'C'), "OCXXXX");
  EXPECT_EQ(fix::option_cfi_with_group("OMXXXX", 'M'), "OMXXXX");
  EXPECT_EQ(fix::option_cfi_with_group("OMXXXX", std::nullopt), "OMXXXX");
  EXPECT_EQ(fix::option_cfi_with_group("OPXXXX", 'C'), "OPXXXX");
  EXPECT_EQ(fix::option_cfi_with_group("O", 'C'), "O");
  for (const char* ok : {"XNYS", "XS01"}) EXPECT_EQ(fix::mic_code_from_text(ok), ok);
  // These fail in turn by lower case, by three characters, by five, and by a hyphen.
  for (const char* bad : {"xnys", "XNY", "XNYSE", "X-YS"}) EXPECT_FALSE(fix::mic_code_from_text(bad)) << bad;
  // 1 means call and 0 means put, taken from an integer or from text; 7 gives no group.
  EXPECT_EQ(fix::put_or_call_group(Scalar::i64(1)), 'C');
  EXPECT_EQ(fix::put_or_call_group(text("0")), 'P');
  EXPECT_FALSE(fix::put_or_call_group(Scalar::i64(7)));
  // A message stating an option's CFI code and its side settles the refined code.
  fix::FixMsg m = placed("8=FIX.4.4|35=8|461=OMAXXX|201=1|10=000|");
  // 201=1 gives the group C, which takes the place of the M in OMAXXX.
  EXPECT_EQ(m.event().cficode, "OCAXXX");
}

}  // namespace
