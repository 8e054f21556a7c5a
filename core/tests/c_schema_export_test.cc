// Data types written straight into a C schema: each node exactly what the
// projection's export gives, the block freed however the consumer releases
// the nodes, and the trees left to the projection refused untouched.
#include <gtest/gtest.h>

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/type.h>

#include <string>

#include "kestrum/datatype/c_schema_export.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/arrow.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;

DataType parsed(const std::string& text) {
  auto dtype = datatype::parse_datatype(text);
  if (!dtype) ADD_FAILURE() << text << ": " << dtype.error().message();
  return dtype ? *dtype : DataType();
}

std::shared_ptr<arrow::Field> imported(ArrowSchema* schema) {
  auto field = arrow::ImportField(schema);
  if (!field.ok()) ADD_FAILURE() << field.status().ToString();
  return field.ok() ? *field : nullptr;
}

class PlainExport : public ::testing::TestWithParam<const char*> {};

TEST_P(PlainExport, WritesWhatTheProjectionExports) {
  const DataType dtype = parsed(GetParam());
  ArrowSchema straight{};
  ASSERT_TRUE(datatype::export_plain_c_schema(dtype, "", true, &straight));
  auto through = field::into_arrow_c_schema(Field(Text::from_static(""), dtype, true));
  ASSERT_TRUE(through) << through.error().message();
  auto ours = imported(&straight);
  auto theirs = imported(&*through);
  ASSERT_TRUE(ours && theirs);
  EXPECT_TRUE(ours->Equals(*theirs, /*check_metadata=*/true)) << ours->ToString(true) << " / " << theirs->ToString(true);
  EXPECT_EQ(ours->metadata(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlainExport,
    ::testing::Values("null", "bool", "int8", "uint64", "float16", "float64", "date32", "date64", "binary",
                      "large_binary", "binary_view", "utf8", "large_utf8", "utf8_view", "fixed_size_binary(7)",
                      "decimal32(9, 2)", "decimal64(18, -3)", "decimal128(38, 10)", "decimal256(76, 0)",
                      "timestamp(s)", "timestamp(ns, \"UTC\")", "timestamp(us, \"Europe/Paris\")", "time32(ms)",
                      "time64(ns)", "duration64(s)", "duration32(ms)", "interval(month_day_nano)", "list<int32>", "large_list<utf8>",
                      "fixed_size_list<int16, 3>",
                      "struct<a: int64, b: utf8 not null, \"\": bool, c: list<struct<d: date32, e: binary>>>",
                      "struct<>"));

// The consumer may move any node out and release it on its own, before or
// after the rest; the block outlives every node still held.
TEST(PlainExport, ANodeMovedOutOutlivesTheRoot) {
  const DataType dtype = parsed("struct<a: int64, b: list<utf8 not null>, c: struct<d: float32>>");
  ArrowSchema root{};
  ASSERT_TRUE(datatype::export_plain_c_schema(dtype, "row", false, &root));
  ASSERT_EQ(root.n_children, 3);
  ArrowSchema moved = *root.children[1];
  root.children[1]->release = nullptr;
  ArrowSchema grandchild = *root.children[2]->children[0];
  root.children[2]->children[0]->release = nullptr;
  root.release(&root);
  EXPECT_EQ(root.release, nullptr);

  auto item = imported(&moved);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->Equals(*arrow::field("b", arrow::list(arrow::field("item", arrow::utf8(), false)))))
      << item->ToString();
  auto d = imported(&grandchild);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Equals(*arrow::field("d", arrow::float32())));
}

// Trees the projection writes (extension entries, other kinds, metadata on
// a child) are refused and nothing is written.
TEST(PlainExport, LeavesOtherTreesToTheProjection) {
  for (const char* text : {"uuid", "map<utf8, int8>", "struct<a: int8, b: uuid>", "list<dictionary<int8, utf8>>",
                           R"(struct<field("a", int8, metadata={"k": "v"})>)"}) {
    SCOPED_TRACE(text);
    ArrowSchema out{};
    EXPECT_FALSE(datatype::export_plain_c_schema(parsed(text), "", true, &out));
    EXPECT_EQ(out.release, nullptr);
  }
}

}  // namespace
