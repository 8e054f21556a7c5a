#include <arrow/status.h>
#include <gtest/gtest.h>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"

namespace kestrum {
namespace {

TEST(RecordErrorSource, TheWrappingVariantsReportWhatTheyWrap) {
  ArrowRecordError core = ArrowRecordError::core(Error::division_by_zero("division"));
  ASSERT_TRUE(core.source());
  EXPECT_EQ(std::get<const Error*>(*core.source()), core.core_error());

  ArrowRecordError arrow = ArrowRecordError::arrow(arrow::Status::Invalid("bad offsets"));
  ASSERT_TRUE(arrow.source());
  EXPECT_EQ(std::get<const arrow::Status*>(*arrow.source())->message(), "bad offsets");

  ArrowRecordError allocation = ArrowRecordError::allocation("column", 1024, Text::from_static("the pool is full"));
  ASSERT_TRUE(allocation.source());
  EXPECT_EQ(std::get<const Text*>(*allocation.source())->view(), "the pool is full");

  ArrowRecordError external = error_from_parquet("Couldn't deserialize thrift");
  ASSERT_TRUE(external.source());
  EXPECT_EQ(std::get<const BoxedError*>(*external.source())->message(), external.message());
  // A boxed record error keeps its own cause beneath it.
  ArrowRecordError boxed = ArrowRecordError::external(box_record_error(ArrowRecordError::internal("site")));
  ASSERT_TRUE(boxed.source());
}

TEST(RecordErrorSource, TheOtherVariantsWrapNothing) {
  const Text t = Text::from_static("x");
  ArrowRecordError cases[] = {
      ArrowRecordError::unsupported("interval", t),
      ArrowRecordError::invalid_value(t, t, t),
      ArrowRecordError::required_field(t, 3),
      ArrowRecordError::schema_mismatch(1, t, t),
      ArrowRecordError::invalid_root_field("source", std::nullopt, t, t, t),
      ArrowRecordError::physical_limit("bytes", 1, 2),
      ArrowRecordError::internal("site"),
      ArrowRecordError::incompatible_schema(t),
  };
  for (const ArrowRecordError& error : cases) EXPECT_FALSE(error.source()) << error.message();
}

TEST(RecordErrorTexts, VersionCellsAndRangeCounts) {
  struct Case {
    ArrowRecordError error;
    std::string_view message;
  };
  const Error reading = Error::invalid_record(Text::from_static("$"), Text::from_static("expected digits"));
  Case cases[] = {
      {error_version_cell("ver", 3, "1.x", reading.clone()),
       "incompatible Arrow record schema: field \"ver\" row 3: \"1.x\" does not read as version: "
       "invalid record value at $: expected digits"},
      {error_version_cell("a \"b\"", UINT64_MAX, "", reading.clone()),
       "incompatible Arrow record schema: field \"a \\\"b\\\"\" row 18446744073709551615: \"\" does not read as "
       "version: invalid record value at $: expected digits"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), RecordErrorKind::IncompatibleSchema);
    EXPECT_EQ(c.error.message(), c.message);
  }

  uint64_t counter = 0;
  ASSERT_TRUE(count_extended_range(counter));
  EXPECT_EQ(counter, 1u);
  counter = UINT64_MAX - 1;
  ASSERT_TRUE(count_extended_range(counter));
  EXPECT_EQ(counter, UINT64_MAX);
  ArrowStatus full = count_extended_range(counter);
  ASSERT_FALSE(full);
  EXPECT_EQ(counter, UINT64_MAX);
  EXPECT_EQ(full.error().kind(), RecordErrorKind::IncompatibleSchema);
  EXPECT_EQ(full.error().message(), "incompatible Arrow record schema: extended range count exceeds usize");
}

}  // namespace
}  // namespace kestrum
