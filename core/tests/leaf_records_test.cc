// Records read across the leaves of a folder: Parquet and Arrow IPC leaves
// in partition folders, leaves of other types ignored, empty leaves, leaves
// that cannot take the settled root, a declared root and an empty folder.
#include "kestrum/iobase/leaf_records.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <parquet/arrow/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/options/record_options.h"
#include "kestrum/parquet/reader.h"
#include "record_fixtures.h"
#include "scratch_folder.h"

namespace kestrum::iobase {
namespace {

using options::RecordOptions;
using testing_support::array_of;
using testing_support::ScratchFolder;

// Initialising this constant runs the installer before any test body starts. The comma operator
// drops the installer's own result and stores true, so the constant exists for its side effect;
// the value itself is not read here.
const bool kInstalled = (parquet_bridge::install_parquet_records(), true);

// Takes one JSON array per field, in field order: a schema of id and year needs two texts. The
// loop indexes columns_json by field number, so a shorter vector would be read past its end. The
// table's row count comes from the first column, so the arrays must be equally long.
std::shared_ptr<arrow::Table> table_of(const std::shared_ptr<arrow::Schema>& schema,
                                       const std::vector<std::string>& columns_json) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < schema->num_fields(); ++i) columns.push_back(array_of(schema->field(i)->type(), columns_json[i]));
  return arrow::Table::Make(schema, columns);
}

std::string parquet_bytes(const std::shared_ptr<arrow::Table>& table) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // The last argument caps a row group at two rows, so a table of three rows is stored as groups
  // of 2 and 1. That gives the reader a leaf with more than one group to cross.
  EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 2).ok());
  return sink->Finish().ValueOrDie()->ToString();
}

std::string ipc_bytes(const std::shared_ptr<arrow::Table>& table) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, table->schema()).ValueOrDie();
  EXPECT_TRUE(writer->WriteTable(*table).ok());
  // Close writes the end-of-stream marker, so it has to come before the sink's buffer is finished
  // and copied out.
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie()->ToString();
}

IOBaseVariant folder_of(const ScratchFolder& scratch) {
  // The closing slash makes the location name a folder rather than a file.
  auto url = local::location_of_path(scratch.dir.string() + "/");
  EXPECT_TRUE(url.has_value());
  return IOBaseVariant(HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(*url));
}

RecordOptions options_of(mime_type::KnownMime known) {
  // The lookup result is dereferenced unchecked, so known must be a type that has record options,
  // as Parquet and ArrowStream do.
  return *options::record_options_for_media_type(mime_type::MimeType(known));
}

// Every batch of the reader as one table, or the failure's text.
std::string drain(const BatchReaderPtr& reader, std::shared_ptr<arrow::Table>* out) {
  // ToTable pulls the reader to its end, so a failure in a late leaf surfaces here even when
  // earlier leaves read well. On failure out is left as it was and the text is returned; the empty
  // text means success.
  auto table = reader->ToTable();
  if (!table.ok()) return arrow_bridge::error_from_arrow_status(table.status()).message();
  *out = *table;
  return "";
}

std::shared_ptr<arrow::Schema> ids() { return arrow::schema({arrow::field("id", arrow::int64())}); }

TEST(LeafRecords, PartitionFoldersAddTheirColumnsAndOtherTypesAreIgnored) {
  struct Case {
    const char* name;
    mime_type::KnownMime mime;
    const char* extension;
    // The encoder travels with its type and extension, so both formats run through one body and
    // must give the same table.
    std::string (*encode)(const std::shared_ptr<arrow::Table>&);
  };
  for (const Case& c : {Case{"parquet", mime_type::KnownMime::Parquet, ".parquet", parquet_bytes},
                        Case{"ipc", mime_type::KnownMime::ArrowStream, ".arrows", ipc_bytes}}) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    // An empty leaf first in the listing: the root comes from the next one,
    // and the empty leaf still reads (as nothing).
    scratch.write(std::string("year=2023/a-empty") + c.extension, "");
    // Three rows make two row groups in the Parquet case, and the partition value 2023 has to be
    // repeated for each of the three rows, not once per leaf or group.
    scratch.write(std::string("year=2023/b") + c.extension, c.encode(table_of(ids(), {"[1, 2, 3]"})));
    scratch.write(std::string("year=2024/c") + c.extension, c.encode(table_of(ids(), {"[4, 5]"})));
    // The id here is text that is no int64, so reading this leaf would either fail the drain or
    // add a row to the result.
    scratch.write("year=2024/notes.json", "{\"id\": \"not a record\"}");
    IOBaseVariant folder = folder_of(scratch);
    auto reader = read_leaf_records(folder, options_of(c.mime));
    ASSERT_TRUE(reader) << reader.error().message();
    std::shared_ptr<arrow::Table> got;
    ASSERT_EQ(drain(*reader, &got), "");
    // Any leaf may stand under the null level peers write, so the tree's
    // partition column is nullable text.
    auto expected_schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("year", arrow::utf8())});
    auto expected = table_of(expected_schema, {"[1, 2, 3, 4, 5]", R"(["2023", "2023", "2023", "2024", "2024"])"});
    // The false leaves metadata out of the comparison, since a Parquet round trip attaches field
    // metadata that the hand-built schema lacks. Names, types and nullability still have to match.
    EXPECT_TRUE(got->schema()->Equals(*expected_schema, false)) << got->schema()->ToString();
    EXPECT_TRUE(got->Equals(*expected, false)) << got->ToString();
  }
}

TEST(LeafRecords, ReadsThroughTheFolderHandleWithItsShaping) {
  ScratchFolder scratch;
  scratch.write("a.parquet", parquet_bytes(table_of(ids(), {"[1, 2]"})));
  scratch.write("b.parquet", parquet_bytes(table_of(ids(), {"[3]"})));
  IOBaseVariant folder = folder_of(scratch);
  RecordOptions options = options_of(mime_type::KnownMime::Parquet);
  // The limit spans the whole folder: the two rows of a.parquet use it up, so the 3 in b.parquet
  // does not appear. Counted per leaf, the same limit would let all three rows through.
  options.common().max_row_size = 2;
  auto reader = folder.read_arrow_reader(&options);
  ASSERT_TRUE(reader) << reader.error().message();
  std::shared_ptr<arrow::Table> got;
  ASSERT_EQ(drain(*reader, &got), "");
  EXPECT_TRUE(got->Equals(*table_of(ids(), {"[1, 2]"}), false)) << got->ToString();
}

TEST(LeafRecords, DeclaredRootTypesPartitionColumnsAndMustBeAStruct) {
  ScratchFolder scratch;
  scratch.write("year=2024/a.parquet", parquet_bytes(table_of(ids(), {"[7]"})));
  IOBaseVariant folder = folder_of(scratch);
  // Declaring year as int32 changes how the folder name is read: the 2024 in year=2024 comes back
  // as a number, where the undeclared read above gives text.
  auto declared_schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("year", arrow::int32())});
  // The options take one root field, so the schema's columns are wrapped as the children of a
  // field named root.
  auto root = arrow_bridge::field_from_arrow_schema("root", *declared_schema);
  ASSERT_TRUE(root);
  RecordOptions options = options_of(mime_type::KnownMime::Parquet);
  options::set_options_field(options.common(), *root);
  auto reader = read_leaf_records(folder, options);
  ASSERT_TRUE(reader) << reader.error().message();
  std::shared_ptr<arrow::Table> got;
  ASSERT_EQ(drain(*reader, &got), "");
  EXPECT_TRUE(got->Equals(*table_of(declared_schema, {"[7]", "[2024]"}), false)) << got->ToString();

  // A root that is no struct is refused before any leaf is opened: a leaf
  // that is no Parquet file at all is never reached.
  scratch.write("year=2024/broken.parquet", "not parquet");
  // Replaces the struct root set earlier on the same options object, so the refusal below stems
  // from this Int64 field alone.
  options::set_options_field(options.common(),
                             field::new_field("root", datatype::DataType::of(datatype::DataTypeKindTag::Int64), false));
  // The refusal arrives from this call, not from a later pull, and its text speaks of the root;
  // opening broken.parquet first would have given a different message.
  auto refused = read_leaf_records(folder, options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("must have a Struct datatype"), std::string::npos)
      << refused.error().message();
}

TEST(LeafRecords, ALeafThatCannotTakeTheRootFailsThePullReachingIt) {
  ScratchFolder scratch;
  scratch.write("a.parquet", parquet_bytes(table_of(ids(), {"[1]"})));
  // The column has the same name as in a.parquet but holds lists of int64, which cannot be cast to
  // the plain int64 that a.parquet settles for the root.
  scratch.write("b.parquet",
                parquet_bytes(table_of(arrow::schema({arrow::field("id", arrow::list(arrow::int64()))}), {"[[1, 2]]"})));
  IOBaseVariant folder = folder_of(scratch);
  // Opening succeeds because the root comes from a.parquet; the clash in b.parquet is not met
  // until its rows are pulled.
  auto reader = read_leaf_records(folder, options_of(mime_type::KnownMime::Parquet));
  ASSERT_TRUE(reader) << reader.error().message();
  std::shared_ptr<arrow::RecordBatch> batch;
  // The first pull yields the single row of a.parquet, so rows ahead of the bad leaf still reach
  // the caller.
  ASSERT_TRUE((*reader)->ReadNext(&batch).ok());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->num_rows(), 1);
  // The second pull crosses into b.parquet and reports the failed cast as its status, instead of
  // ending the stream as if the folder held one leaf.
  arrow::Status second = (*reader)->ReadNext(&batch);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.ToString().find("cannot cast source datatype list"), std::string::npos) << second.ToString();
}

TEST(LeafRecords, AFolderWithoutLeavesHoldsNoColumnsAndNoBatch) {
  ScratchFolder scratch;
  // A leaf of another type is present on purpose: the folder is not empty on disk, yet it counts
  // as having no leaves for either format.
  scratch.write("notes.json", "{}");
  IOBaseVariant folder = folder_of(scratch);
  for (mime_type::KnownMime mime : {mime_type::KnownMime::Parquet, mime_type::KnownMime::ArrowStream}) {
    auto reader = read_leaf_records(folder, options_of(mime));
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ((*reader)->schema()->num_fields(), 0);
    std::shared_ptr<arrow::RecordBatch> batch;
    ASSERT_TRUE((*reader)->ReadNext(&batch).ok());
    // A good status with a null batch is Arrow's sign for the end of the stream, so the reader is
    // finished on its first pull rather than handing out an empty batch.
    EXPECT_EQ(batch, nullptr);
  }
}

}  // namespace
}  // namespace kestrum::iobase
