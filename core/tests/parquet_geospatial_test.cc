/*
 * Checks geospatial statistics for WKB columns, from single values up to whole Parquet files.
 * Hand-built geometries go through an accumulator that collects a bounding box and the set of
 * geometry type codes; its result then serves as the expected answer for statistics stored in
 * written files and for those found by scanning a column. The file tests write through the record
 * writer and read the footer with the Parquet library, so the two sides check each other. The last
 * group covers schema mapping: which Arrow extension fields become geometry, geography or variant
 * columns, and how the variant mark is put back on reading.
 */
#include "kestrum/parquet/geospatial.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/types.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "iobase_fake.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/media/media.h"
#include "kestrum/options/record_options.h"
#include "kestrum/parquet/extension.h"
#include "kestrum/parquet/writer.h"
#include "kestrum/wkb/wkb.h"

namespace {

using namespace kestrum;
using parquet_bridge::BoundingBox;
using parquet_bridge::GeospatialAccumulator;
using parquet_bridge::GeospatialStatistics;

// A WKB point has no count that could be zero, so an empty point is written with NaN coordinates.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Little-endian WKB, written field by field.
struct Wkb {
  // The constructor writes the byte order mark 01 (little-endian) and the type word, which is how
  // each WKB geometry begins, nested ones included. Counts and coordinates are then chained on in
  // the order the format expects; nothing here checks that they agree, which lets tests build
  // broken values too.
  std::string bytes;
  explicit Wkb(uint32_t type) { bytes.push_back('\x01'), u32(type); }
  Wkb& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // The doubles are copied in the host's byte order, which agrees with the leading 01 mark on a
  // little-endian host.
  Wkb& f64(std::initializer_list<double> values) {
    for (double v : values) {
      char raw[8];
      std::memcpy(raw, &v, 8);
      bytes.append(raw, 8);
    }
    return *this;
  }
  // Members of a multi-geometry or collection bring their own byte order mark and type word, so
  // they are appended as they are.
  Wkb& raw(const std::string& nested) {
    bytes += nested;
    return *this;
  }
  // The conversion is implicit so that a finished chain can be used directly where a string is
  // wanted.
  operator std::string() const { return bytes; }
};

// Without a type the number of coordinates decides: two give 1, three give 1001 (z) and four give
// 3001 (z and m). A point with m alone also has three numbers, so its type 2001 has to be passed
// explicitly.
std::string point(std::initializer_list<double> xyzm, uint32_t type = 0) {
  if (type == 0) type = xyzm.size() == 2 ? 1 : xyzm.size() == 3 ? 1001 : 3001;
  return Wkb(type).f64(xyzm);
}

// Geometries of every kind and dimension, with the box and codes each gives
// alone.
struct Shape {
  // A missing box means that no usable coordinate was found; the type codes are still expected
  // then. Codes are listed in ascending order, as the accumulator returns them.
  const char* name;
  std::string wkb;
  std::optional<BoundingBox> box;
  std::vector<int32_t> types;
};

const std::vector<Shape>& shapes() {
  // Codes are the kind plus 1000 for z, 2000 for m or 3000 for both. The high bit of the type word
  // is the extended z flag: 0x80000001 reports as 1001, and the flag on 2001 reports as 3001.
  // Nested members add their own codes, so a collection holding a multipolygon gives 3, 6 and 7. A
  // NaN z leaves the z range absent but keeps x and y.
  static const std::vector<Shape> rows = {
      {"point", point({1, 2}), BoundingBox{1, 1, 2, 2, {}, {}, {}, {}}, {1}},
      {"point z", point({3, -4, 5}), BoundingBox{3, 3, -4, -4, 5, 5, {}, {}}, {1001}},
      {"point m", point({0, 0, 7}, 2001), BoundingBox{0, 0, 0, 0, {}, {}, 7, 7}, {2001}},
      {"point zm", point({-1, 9, 2, 8}), BoundingBox{-1, -1, 9, 9, 2, 2, 8, 8}, {3001}},
      {"extended z flag", point({1, 1, 4}, 0x80000001u), BoundingBox{1, 1, 1, 1, 4, 4, {}, {}}, {1001}},
      {"z flag on an iso m", point({1, 1, 4, 6}, 0x80000000u | 2001), BoundingBox{1, 1, 1, 1, 4, 4, 6, 6}, {3001}},
      {"empty point", point({kNaN, kNaN}), std::nullopt, {1}},
      {"point z with nan z", point({2, 3, kNaN}), BoundingBox{2, 2, 3, 3, {}, {}, {}, {}}, {1001}},
      {"line z", Wkb(1002).u32(2).f64({0, 0, 1, 10, 5, -1}), BoundingBox{0, 10, 0, 5, -1, 1, {}, {}}, {1002}},
      {"empty line", Wkb(2).u32(0), std::nullopt, {2}},
      {"polygon m", Wkb(2003).u32(1).u32(4).f64({0, 0, 1, 4, 0, 2, 4, 4, 3, 0, 0, 1}),
       BoundingBox{0, 4, 0, 4, {}, {}, 1, 3}, {2003}},
      {"polygon zm", Wkb(3003).u32(1).u32(4).f64({0, 0, 0, 0, 2, 0, 1, 1, 0, 2, 2, 2, 0, 0, 0, 0}),
       BoundingBox{0, 2, 0, 2, 0, 2, 0, 2}, {3003}},
      {"multipoint", Wkb(4).u32(2).raw(point({5, 5})).raw(point({-5, 6})), BoundingBox{-5, 5, 5, 6, {}, {}, {}, {}},
       {1, 4}},
      {"collection of a multipolygon", Wkb(7).u32(1).raw(Wkb(6).u32(1).raw(Wkb(3).u32(1).u32(4).f64(
                                                                            {0, 0, 1, 0, 1, 1, 0, 0}))),
       BoundingBox{0, 1, 0, 1, {}, {}, {}, {}}, {3, 6, 7}},
      {"collection of an empty multipolygon", Wkb(7).u32(1).raw(Wkb(6).u32(0)), std::nullopt, {6, 7}},
      {"infinite x", point({std::numeric_limits<double>::infinity(), 0}),
       BoundingBox{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0, 0, {}, {}, {}, {}},
       {1}},
  };
  return rows;
}

// Renders statistics as text so that a mismatch is readable in the test output. Numbers are
// printed with six decimals, so smaller differences do not show.
std::string show(const std::optional<GeospatialStatistics>& s) {
  if (!s) return "none";
  std::string out = "box ";
  if (const auto& b = s->bounding_box) {
    for (double v : {b->xmin, b->xmax, b->ymin, b->ymax}) out += std::to_string(v) + " ";
    // An absent bound prints as a dash, which keeps it apart from a bound of 0.
    for (const auto& v : {b->zmin, b->zmax, b->mmin, b->mmax}) out += v ? std::to_string(*v) + " " : "- ";
  } else {
    out += "none ";
  }
  out += "types";
  for (int32_t t : s->geometry_types) out += " " + std::to_string(t);
  return out;
}

// Finishing consumes the accumulator, hence the move; each call starts from a fresh one.
GeospatialStatistics statistics_of(const std::vector<std::string>& values) {
  GeospatialAccumulator acc;
  for (const auto& v : values) EXPECT_TRUE(acc.add_wkb_value(v).has_value());
  return std::move(acc).finish();
}

TEST(GeospatialAccumulator, EachShapeAloneGivesItsBoxAndCodes) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    GeospatialStatistics got = statistics_of({s.wkb});
    EXPECT_EQ(got.bounding_box, s.box);
    EXPECT_EQ(got.geometry_types, s.types);
  }
}

TEST(GeospatialAccumulator, ValuesWidenTheBoxAndUniteTheCodes) {
  // Two points.
  GeospatialStatistics two = statistics_of({point({1, 2}), point({3, -4})});
  // x runs over 1 and 3, y over 2 and -4. Each axis is widened separately, so the box corners need
  // not be points that were added.
  EXPECT_EQ(two.bounding_box, (BoundingBox{1, 3, -4, 2, {}, {}, {}, {}}));
  // A 2D point and a 3D one: the z range comes from the one that has it.
  GeospatialStatistics mixed = statistics_of({point({0, 0}), point({1, 1, 5})});
  EXPECT_EQ(mixed.bounding_box, (BoundingBox{0, 1, 0, 1, 5, 5, {}, {}}));
  EXPECT_EQ(mixed.geometry_types, (std::vector<int32_t>{1, 1001}));
  // Every shape together: the union of the boxes and of the codes.
  std::vector<std::string> all;
  // The infinite point is left out because it would push the upper x bound to infinity and hide
  // the contribution of the other shapes.
  for (const Shape& s : shapes())
    if (std::string(s.name) != "infinite x") all.push_back(s.wkb);
  GeospatialStatistics every = statistics_of(all);
  // x runs from -5 (multipoint) to 10 (line z), y from -4 (point z) to 9 (point zm), z from -1
  // (line z) to 5 (point z), and m from 0 (polygon zm) to 8 (point zm).
  EXPECT_EQ(every.bounding_box, (BoundingBox{-5, 10, -4, 9, -1, 5, 0, 8}));
  EXPECT_EQ(every.geometry_types,
            (std::vector<int32_t>{1, 2, 3, 4, 6, 7, 1001, 1002, 2001, 2003, 3001, 3003}));
  // Nothing added: no box, no codes.
  EXPECT_EQ(statistics_of({}), GeospatialStatistics{});
}

TEST(GeospatialAccumulator, MalformedValuesAreRefusedAndChangeNothing) {
  struct Bad {
    const char* name;
    std::string bytes;
    const char* message_part;
  };
  // The trailing case is a complete point followed by one extra byte, and the short one announces
  // 5 points but brings a single one. Both fail only after coordinates have been read.
  const Bad cases[] = {
      {"zero bytes", "", "at byte 0"},
      {"trailing bytes", point({1, 1}) + "x", "trailing"},
      {"bad byte order", std::string("\x07") + point({1, 1}).substr(1), "byte order"},
      {"short count", Wkb(2).u32(5).f64({1, 1}), "wkb"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    GeospatialAccumulator acc;
    // A good value goes in first so there is something to disturb. If the coordinates (1, 1) of a
    // refused value leaked in, the lower y bound would drop from 2 to 1.
    ASSERT_TRUE(acc.add_wkb_value(point({1, 2})).has_value());
    Status added = acc.add_wkb_value(c.bytes);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind(), ErrorKind::Codec);
    EXPECT_NE(added.error().message().find(c.message_part), std::string::npos) << added.error().message();
    GeospatialStatistics got = std::move(acc).finish();
    EXPECT_EQ(got.bounding_box, (BoundingBox{1, 1, 2, 2, {}, {}, {}, {}}));
    EXPECT_EQ(got.geometry_types, std::vector<int32_t>{1});
  }
}

TEST(GeospatialAccumulator, ArraysOfEachBinaryLayoutSkipNulls) {
  // The null lies between two values, so skipping it must not end the walk; the second point also
  // brings a z range of 9 to 9.
  const std::vector<std::optional<std::string>> rows = {point({1, 2}), std::nullopt, point({3, -4, 9})};
  // The same rows are stored with 32-bit offsets, with 64-bit offsets and as views; all three must
  // give the same statistics.
  arrow::BinaryBuilder plain;
  arrow::LargeBinaryBuilder large;
  arrow::BinaryViewBuilder view;
  for (const auto& r : rows) {
    ASSERT_TRUE((r ? plain.Append(*r) : plain.AppendNull()).ok());
    ASSERT_TRUE((r ? large.Append(*r) : large.AppendNull()).ok());
    ASSERT_TRUE((r ? view.Append(*r) : view.AppendNull()).ok());
  }
  for (auto array : {plain.Finish().ValueOrDie(), large.Finish().ValueOrDie(), view.Finish().ValueOrDie()}) {
    SCOPED_TRACE(array->type()->ToString());
    GeospatialAccumulator acc;
    ASSERT_TRUE(acc.add_wkb_array(*array).has_value());
    GeospatialStatistics got = std::move(acc).finish();
    EXPECT_EQ(got.bounding_box, (BoundingBox{1, 3, -4, 2, 9, 9, {}, {}}));
    EXPECT_EQ(got.geometry_types, (std::vector<int32_t>{1, 1001}));
  }
  // Text storage is refused by its type, even though the value describes a geometry.
  arrow::StringBuilder text;
  ASSERT_TRUE(text.Append("POINT (1 2)").ok());
  GeospatialAccumulator acc;
  EXPECT_FALSE(acc.add_wkb_array(*text.Finish().ValueOrDie()).has_value());
}

// ---- Writing and scanning ----------------------------------------------------------

std::shared_ptr<arrow::Field> wkb_field(const std::string& name, std::optional<std::string> metadata = std::nullopt,
                                        std::string extension = "geoarrow.wkb",
                                        std::shared_ptr<arrow::DataType> type = arrow::binary()) {
  // The extension is given as field metadata, so the Arrow type stays plain storage. Leaving out
  // the metadata key differs from storing an empty document, which is why the argument is
  // optional. The field is always nullable.
  std::vector<std::string> keys = {"ARROW:extension:name"}, values = {extension};
  if (metadata) keys.push_back("ARROW:extension:metadata"), values.push_back(*metadata);
  return arrow::field(name, std::move(type), true, arrow::key_value_metadata(keys, values));
}

// Missing entries become nulls in the array, not empty values; an empty value would be malformed
// WKB.
std::shared_ptr<arrow::Array> binary_array(const std::vector<std::optional<std::string>>& rows) {
  arrow::BinaryBuilder b;
  for (const auto& r : rows) EXPECT_TRUE((r ? b.Append(*r) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

std::string write_parquet(const std::shared_ptr<arrow::Schema>& schema, const arrow::ArrayVector& columns,
                          uint64_t rows_per_group) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  options::ParquetOptions o;
  // Caps the rows per group, which lets a test decide which values share one set of chunk
  // statistics.
  o.max_row_group_size = rows_per_group;
  auto writer = parquet_bridge::ParquetRecordWriter::open(sink, schema, o, 1);
  EXPECT_TRUE(writer.has_value()) << writer.error().message();
  if (!writer) return "";
  auto batch = arrow::RecordBatch::Make(schema, columns[0]->length(), columns);
  auto w = writer->write(*batch, 0);
  EXPECT_TRUE(w.has_value()) << w.error().message();
  // The footer is written on close, so the sink may be finished only afterwards.
  auto c = writer->close();
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return sink->Finish().ValueOrDie()->ToString();
}

// Opens the bytes with the Parquet library's own reader, so the writer is judged by something
// other than the footer code of this project. The shared metadata outlives the temporary reader.
std::shared_ptr<parquet::FileMetaData> metadata_of(const std::string& bytes) {
  return parquet::ParquetFileReader::Open(
             std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes)))
      ->metadata();
}

std::optional<GeospatialStatistics> chunk_geospatial(const parquet::FileMetaData& meta, int group, int column) {
  // Both indexes count from 0, and the column index counts leaf columns, not top-level fields. An
  // empty answer means that the summary carries no geospatial statistics for that chunk.
  parquet_bridge::ParquetFooterSummary summary = parquet_bridge::summarize_parquet_footer(meta).value();
  return summary.row_groups[static_cast<size_t>(group)].columns[static_cast<size_t>(column)].geospatial;
}

// A handle that counts the bytes its reads deliver.
struct CountingHandle : iobase::fixtures::FakeHandle {
  using FakeHandle::FakeHandle;
  // Reads are const, so the counter has to be mutable. It adds what was delivered, not what was
  // asked for, and failed reads add nothing.
  mutable uint64_t bytes_read = 0;
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override {
    Result<uint64_t> n = FakeHandle::pread(offset, destination);
    if (n) bytes_read += *n;
    return n;
  }
};

TEST(GeospatialWrite, EveryChunkStoresTheStatisticsOfItsOwnValuesAndTheScanAgrees) {
  // ISO type words only: the Parquet library's own statistics do not read
  // the extended flags (the scan does, see below).
  std::vector<std::optional<std::string>> values;
  for (const Shape& s : shapes())
    if (std::string(s.name) != "infinite x" && std::string(s.name).find("flag") == std::string::npos)
      values.push_back(s.wkb);
  // One null goes in among the values and one at the end. The 13 remaining shapes and 2 nulls make
  // 15 rows, which at 6 per group gives groups of 6, 6 and 3.
  values.insert(values.begin() + 3, std::nullopt);
  values.push_back(std::nullopt);
  const int64_t rows = static_cast<int64_t>(values.size());
  // A wide neighbour column of scattered numbers, so reading its chunks
  // would show.
  arrow::ListBuilder pad(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  // The list builder owns its child builder; this reference reaches it so that numbers can be
  // added to the list just opened by Append.
  auto& items = static_cast<arrow::Int64Builder&>(*pad.value_builder());
  // A fixed starting value makes the numbers, and so the file, the same on each run. Scattered
  // bits hardly compress: 15 rows of 4000 eight-byte numbers are about 480 kB of padding.
  uint64_t state = 88172645463325252ull;
  for (int64_t i = 0; i < rows; ++i) {
    ASSERT_TRUE(pad.Append().ok());
    for (int k = 0; k < 4000; ++k) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      ASSERT_TRUE(items.Append(static_cast<int64_t>(state)).ok());
    }
  }
  auto schema = arrow::schema({arrow::field("pad", arrow::list(arrow::int64())), wkb_field("geom")});
  const uint64_t per_group = 6;
  std::string bytes = write_parquet(schema, {pad.Finish().ValueOrDie(), binary_array(values)}, per_group);
  ASSERT_FALSE(bytes.empty());
  auto meta = metadata_of(bytes);
  // The list column has a single leaf, so the geometry column is leaf 1.
  ASSERT_TRUE(meta->schema()->Column(1)->logical_type()->is_geometry());
  for (int g = 0; g < meta->num_row_groups(); ++g) {
    SCOPED_TRACE("row group " + std::to_string(g));
    std::vector<std::string> in_group;
    // The last group is short, so the end is clipped to the number of rows: group 2 covers rows 12
    // to 14, not 12 to 17.
    for (size_t i = g * per_group; i < std::min(values.size(), (g + 1) * per_group); ++i)
      if (values[i]) in_group.push_back(*values[i]);
    // The library lists the codes of the stored values themselves, not of
    // the members nested in them.
    GeospatialStatistics recomputed = statistics_of(in_group);
    // A set both removes repeats and sorts, which gives the ascending order in which the codes are
    // compared.
    std::set<int32_t> own;
    for (const std::string& v : in_group) {
      wkb::WkbReader reader{v};
      auto header = wkb::read_wkb_header(reader);
      ASSERT_TRUE(header.has_value());
      own.insert(static_cast<int32_t>(wkb::iso_type_code(header->kind, header->dimensions)));
    }
    // Only the codes are replaced; the box still comes from the accumulator. For the collection
    // holding a multipolygon this leaves 7 where the accumulator lists 3, 6 and 7.
    recomputed.geometry_types.assign(own.begin(), own.end());
    EXPECT_EQ(show(chunk_geospatial(*meta, g, 1)), show(recomputed));
  }
  CountingHandle handle("mem://host/g.parquet", bytes);
  auto scanned = parquet_bridge::read_parquet_geospatial_statistics(handle, "geom");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  std::vector<std::string> present;
  for (const auto& v : values)
    if (v) present.push_back(*v);
  // The scan decodes the values itself, so here nested codes are expected, and one result covers
  // all row groups together.
  EXPECT_EQ(*scanned, statistics_of(present));
  // The footer and the geometry chunks only: none of the padding.
  int64_t pad_bytes = 0;
  for (int g = 0; g < meta->num_row_groups(); ++g) pad_bytes += meta->RowGroup(g)->ColumnChunk(0)->total_compressed_size();
  // The padding must dominate the file, otherwise the limit on bytes read below would prove
  // little.
  EXPECT_GT(pad_bytes, static_cast<int64_t>(bytes.size()) / 2);
  // Bytes read plus padding may not exceed the file size. A scan that also read the padding chunks
  // would count them twice and go over.
  EXPECT_LE(handle.bytes_read + static_cast<uint64_t>(pad_bytes), bytes.size());
}

TEST(GeospatialWrite, AChunkWithAMalformedValueStoresNoStatisticsAndTheNextStartsFresh) {
  auto schema = arrow::schema({wkb_field("geom")});
  std::string bytes =
      write_parquet(schema, {binary_array({point({1, 1}), std::string("\x01\x02"), point({2, 2}), point({5, 6})})}, 2);
  ASSERT_FALSE(bytes.empty());
  auto meta = metadata_of(bytes);
  ASSERT_EQ(meta->num_row_groups(), 2);
  std::optional<GeospatialStatistics> first = chunk_geospatial(*meta, 0, 0);
  // Either form is accepted for a chunk without usable statistics: none stored, or a stored entry
  // with neither box nor codes.
  EXPECT_TRUE(!first || (!first->bounding_box && first->geometry_types.empty()));
  // Group 1 must show its own two points alone, so neither the failure nor the point (1, 1)
  // carries over from group 0.
  EXPECT_EQ(chunk_geospatial(*meta, 1, 0), statistics_of({point({2, 2}), point({5, 6})}));
  // The scan reports the value it cannot read.
  iobase::fixtures::FakeHandle handle("mem://host/g.parquet", bytes);
  auto scanned = parquet_bridge::read_parquet_geospatial_statistics(handle, "geom");
  ASSERT_FALSE(scanned.has_value());
  EXPECT_NE(scanned.error().message().find("wkb"), std::string::npos) << scanned.error().message();
}

TEST(GeospatialWrite, ExtendedTypeFlagsAreScannedThoughTheLibraryStoresNothingForTheirChunk) {
  auto schema = arrow::schema({wkb_field("geom")});
  // The same 3D point could be written with code 1001; here the z is announced by the high bit of
  // the type word.
  const std::string flagged = point({1, 1, 4}, 0x80000001u);
  std::string bytes = write_parquet(schema, {binary_array({point({0, 0}), flagged})}, 10);
  ASSERT_FALSE(bytes.empty());
  std::optional<GeospatialStatistics> stored = chunk_geospatial(*metadata_of(bytes), 0, 0);
  EXPECT_TRUE(!stored || (!stored->bounding_box && stored->geometry_types.empty()));
  iobase::fixtures::FakeHandle handle("mem://host/g.parquet", bytes);
  auto scanned = parquet_bridge::read_parquet_geospatial_statistics(handle, "geom");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  EXPECT_EQ(*scanned, statistics_of({point({0, 0}), flagged}));
  // The scan reports the flagged point under its ISO code, 1001, not under the raw type word.
  EXPECT_EQ(scanned->geometry_types, (std::vector<int32_t>{1, 1001}));
}

TEST(GeospatialWrite, GeographyColumnsStoreNoGeospatialStatistics) {
  // The edges entry turns the column into a geography. Both points are well-formed, so the missing
  // statistics follow from the column type and not from the values.
  auto schema = arrow::schema({wkb_field("geog", R"({"edges": "karney"})")});
  std::string bytes = write_parquet(schema, {binary_array({point({1, 1}), point({2, 2})})}, 10);
  ASSERT_FALSE(bytes.empty());
  auto meta = metadata_of(bytes);
  ASSERT_TRUE(meta->schema()->Column(0)->logical_type()->is_geography());
  EXPECT_EQ(chunk_geospatial(*meta, 0, 0), std::nullopt);
}

TEST(GeospatialScan, AParquetMediaHandleScansItsColumn) {
  auto schema = arrow::schema({wkb_field("geom")});
  const std::string bytes = write_parquet(schema, {binary_array({point({1, 2}), std::nullopt, point({3, -4})})}, 10);
  iobase::IOBaseVariant buffer(iobase::HandleKind::Buffer, std::make_unique<holder::Buffer>());
  // The buffer has no file name to tell its format, so the type is set before the bytes are
  // written and the handle is wrapped.
  buffer.set_media_type(media_type::MediaType(mime_type::KnownMime::Parquet));
  ASSERT_TRUE(buffer.write_bytes(bytes));
  iobase::IOBaseVariant handle = media::make_parquet(std::move(buffer));
  auto scanned = handle.read_parquet_geospatial_statistics("geom");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  // The scan through a media handle adds a layer, so the statistics are reached through a second
  // dereference.
  ASSERT_TRUE((*scanned)->bounding_box.has_value());
  const BoundingBox& box = *(*scanned)->bounding_box;
  EXPECT_EQ(box.xmin, 1);
  EXPECT_EQ(box.xmax, 3);
  EXPECT_EQ(box.ymin, -4);
  EXPECT_EQ(box.ymax, 2);
  EXPECT_EQ((*scanned)->geometry_types, std::vector<int32_t>{1});
  // An unknown column makes the call fail; it does not come back as empty statistics.
  EXPECT_FALSE(handle.read_parquet_geospatial_statistics("missing"));
}

TEST(GeospatialScan, EmptyAndAllNullColumnsGiveNothing) {
  auto schema = arrow::schema({wkb_field("geom")});
  // The first table has no rows at all, the second has rows but only nulls. Both are valid
  // columns, so the scan has to succeed with default statistics.
  for (const auto& rows : std::vector<std::vector<std::optional<std::string>>>{{}, {std::nullopt, std::nullopt}}) {
    std::string bytes = write_parquet(schema, {binary_array(rows)}, 10);
    iobase::fixtures::FakeHandle handle("mem://host/g.parquet", bytes);
    auto scanned = parquet_bridge::read_parquet_geospatial_statistics(handle, "geom");
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    EXPECT_EQ(*scanned, GeospatialStatistics{});
  }
}

TEST(GeospatialScan, ColumnsAreFoundByTheirExactNameAndMustBeBinary) {
  arrow::StringBuilder wkt;
  ASSERT_TRUE(wkt.Append("POINT (1 2)").ok());
  // The dot is part of the name and not a path, so a.b is found while a alone is not. The two
  // fields named a.b hold different points, which shows which one was picked.
  auto schema = arrow::schema({arrow::field("a.b", arrow::binary()), arrow::field("text", arrow::utf8()),
                               arrow::field("a.b", arrow::binary())});
  std::string bytes = write_parquet(
      schema, {binary_array({point({1, 2})}), wkt.Finish().ValueOrDie(), binary_array({point({7, 7})})}, 10);
  iobase::fixtures::FakeHandle handle("mem://host/g.parquet", bytes);
  // A plain binary column is scanned like an annotated one; the first of two
  // equal names wins.
  auto first = parquet_bridge::read_parquet_geospatial_statistics(handle, "a.b");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, statistics_of({point({1, 2})}));
  // The two refusals differ: a name that matches no column, and a column that exists but holds
  // text.
  const std::pair<const char*, const char*> refusals[] = {
      {"a", "invalid Arrow record value at $.a: expected a stored geospatial column, got no column named a"},
      {"text", "invalid Arrow record value at $.text: expected WKB binary storage, got string"},
  };
  for (const auto& [column, message] : refusals) {
    auto refused = parquet_bridge::read_parquet_geospatial_statistics(handle, column);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), message);
  }
  iobase::fixtures::FakeHandle not_parquet("mem://host/g.parquet", "not a parquet object at all");
  EXPECT_FALSE(parquet_bridge::read_parquet_geospatial_statistics(not_parquet, "geom").has_value());
}

// ---- Schema mapping ------------------------------------------------------------------

const parquet::schema::Node& leaf_node(const parquet::SchemaDescriptor& schema, int leaf) {
  // The reference points into the descriptor, which must stay alive while the node is used.
  return *schema.Column(leaf)->schema_node();
}

TEST(ParquetSchemaOverride, PlainSchemasAndOtherNamesNeedNone) {
  // The extension name has to match exactly: a trailing space, other capitals or a different
  // extension all count as ordinary columns.
  const std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("x", arrow::int64()),
      wkb_field("near miss", std::nullopt, "geoarrow.wkb "),
      wkb_field("case", std::nullopt, "GeoArrow.wkb"),
      wkb_field("other", std::nullopt, "kestrum.bytes"),
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f->name());
    auto answer = parquet_bridge::parquet_schema_override(*arrow::schema({f}));
    ASSERT_TRUE(answer.has_value());
    // Success with an empty value means that no override is needed, which is different from an
    // error.
    EXPECT_FALSE(answer->has_value());
  }
}

TEST(ParquetSchemaOverride, GeoArrowMetadataChoosesTheLogicalType) {
  using Edge = parquet::LogicalType::EdgeInterpolationAlgorithm;
  // The edge algorithm is compared only for geography rows; geometry rows carry a filler value
  // there.
  struct Case {
    const char* name;
    std::optional<std::string> metadata;
    bool geography;
    std::string crs;
    Edge edge;
  };
  // An edges entry selects geography, and without one the column is a geometry. The default
  // OGC:CRS84 is stored as an empty crs, while other names, EPSG:4326 included, are kept as
  // written. A blank document counts as no metadata.
  const Case cases[] = {
      {"no metadata", std::nullopt, false, "", Edge::SPHERICAL},
      {"blank", " ", false, "", Edge::SPHERICAL},
      {"default crs", R"({"crs": "OGC:CRS84"})", false, "", Edge::SPHERICAL},
      {"other crs", R"({"crs": "EPSG:3857"})", false, "EPSG:3857", Edge::SPHERICAL},
      {"spherical", R"({"edges": "spherical"})", true, "", Edge::SPHERICAL},
      {"karney", R"({"crs": "EPSG:4326", "edges": "karney"})", true, "EPSG:4326", Edge::KARNEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = parquet_bridge::parquet_schema_override(*arrow::schema({wkb_field("g", c.metadata)}));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_TRUE(answer->has_value());
    const parquet::schema::Node& node = leaf_node(***answer, 0);
    EXPECT_EQ(node.name(), "g");
    // The field built by wkb_field is nullable, and the override has to keep that.
    EXPECT_EQ(node.repetition(), parquet::Repetition::OPTIONAL);
    const auto& logical = node.logical_type();
    if (c.geography) {
      ASSERT_TRUE(logical->is_geography());
      // The cast relies on the type check just above, which ends the test if the node is not a
      // geography.
      const auto& geo = static_cast<const parquet::GeographyLogicalType&>(*logical);
      EXPECT_EQ(geo.crs(), c.crs);
      EXPECT_EQ(geo.algorithm(), c.edge);
    } else {
      ASSERT_TRUE(logical->is_geometry());
      EXPECT_EQ(static_cast<const parquet::GeometryLogicalType&>(*logical).crs(), c.crs);
    }
  }
  // Broken JSON is an error naming the field, not a silent fall back to a default geometry.
  auto refused = parquet_bridge::parquet_schema_override(*arrow::schema({wkb_field("g", "{not json")}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("at $.g: expected a GeoArrow JSON metadata document, got {not json ("),
            std::string::npos)
      << refused.error().message();
}

TEST(ParquetSchemaOverride, NestedWkbColumnsAreFoundAndNamedByTheirPaths) {
  auto geom = wkb_field("geom");
  auto in_list = arrow::field("shapes", arrow::list(geom));
  auto a = arrow::field("a", arrow::struct_({arrow::field("n", arrow::int32()), in_list}));
  auto m = arrow::field("m", arrow::map(arrow::utf8(), wkb_field("value")));
  // The leaves are numbered depth first: 0 is id, 1 is a.n, 2 is the list element, 3 is the map
  // key and 4 is the map value. The geometries are therefore leaves 2 and 4.
  auto answer = parquet_bridge::parquet_schema_override(*arrow::schema({arrow::field("id", arrow::int64()), a, m}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->has_value());
  const parquet::SchemaDescriptor& schema = ***answer;
  int geometries = 0;
  for (int i = 0; i < schema.num_columns(); ++i) {
    const auto& logical = schema.Column(i)->logical_type();
    if (logical->is_geometry()) ++geometries;
  }
  EXPECT_EQ(geometries, 2);
  // In the Parquet schema the list child is called element, whatever its Arrow name; here that
  // name was geom.
  EXPECT_EQ(schema.Column(2)->path()->ToDotString(), "a.shapes.list.element");
  EXPECT_TRUE(schema.Column(2)->logical_type()->is_geometry());
  EXPECT_TRUE(schema.Column(4)->logical_type()->is_geometry());

  // A WKB field whose storage is not BYTE_ARRAY is refused at its path.
  auto fixed = wkb_field("geom", std::nullopt, "geoarrow.wkb", arrow::fixed_size_binary(21));
  auto bad_list = arrow::field("a", arrow::struct_({arrow::field("shapes", arrow::list(fixed))}));
  auto refused = parquet_bridge::parquet_schema_override(*arrow::schema({bad_list}));
  ASSERT_FALSE(refused.has_value());
  // A list step shows as [] in the error path in place of the child's name.
  EXPECT_EQ(refused.error().message(),
            "invalid Arrow record value at $.a.shapes[]: expected BYTE_ARRAY storage for a geoarrow.wkb column, "
            "got FIXED_LEN_BYTE_ARRAY storage");
  auto bad_map = arrow::field("m", arrow::map(arrow::utf8(), fixed));
  refused = parquet_bridge::parquet_schema_override(*arrow::schema({bad_map}));
  ASSERT_FALSE(refused.has_value());
  // A map value is named by its own field name, so the path ends in geom and not in value.
  EXPECT_NE(refused.error().message().find("at $.m.geom:"), std::string::npos) << refused.error().message();
  // Struct storage has no single physical type to report, so the message speaks of a group node.
  auto group = wkb_field("g", std::nullopt, "geoarrow.wkb", arrow::struct_({arrow::field("x", arrow::binary())}));
  refused = parquet_bridge::parquet_schema_override(*arrow::schema({group}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("got a group node"), std::string::npos);
}

TEST(ParquetSchemaOverride, VariantColumnsBecomeVariantGroupsAndReadBackMarked) {
  // The metadata child is required and the value child is nullable, so the two differ in more than
  // their names.
  auto storage = arrow::struct_({arrow::field("metadata", arrow::binary(), false), arrow::field("value", arrow::binary())});
  // The helper serves for any extension: here it sets the variant name with an empty metadata
  // document.
  auto variant = wkb_field("v", "", "arrow.parquet.variant", storage);
  auto answer = parquet_bridge::parquet_schema_override(*arrow::schema({variant}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->has_value());
  const auto& root = *(**answer)->group_node();
  const auto& group = *root.field(0);
  ASSERT_TRUE(group.is_group());
  EXPECT_TRUE(group.logical_type()->is_variant());
  const auto& g = static_cast<const parquet::schema::GroupNode&>(group);
  ASSERT_EQ(g.field_count(), 2);
  EXPECT_EQ(g.field(0)->name(), "metadata");
  // The children must stay unannotated binaries; the variant type belongs to the group alone.
  EXPECT_TRUE(g.field(0)->logical_type()->is_none());

  // Reading: a VARIANT node puts the extension back, once.
  auto plain = arrow::field("v", storage);
  auto [marked, changed] = parquet_bridge::restore_variant_extension(plain, group);
  EXPECT_TRUE(changed);
  ASSERT_TRUE(marked->metadata());
  EXPECT_EQ(marked->metadata()->Get("ARROW:extension:name").ValueOr(""), "arrow.parquet.variant");
  auto [again, changed_again] = parquet_bridge::restore_variant_extension(marked, group);
  EXPECT_FALSE(changed_again);
  // Compares the shared pointers, so a field that is already marked has to come back as the same
  // object and not as an equal copy.
  EXPECT_EQ(again, marked);
  // Below a list.
  auto listed = arrow::field("l", arrow::list(arrow::field("element", storage)));
  // Builds the three-level list layout by hand: an optional LIST group, a repeated group and the
  // variant node inside. That node is still named v while the Arrow child is named element, so the
  // match must not depend on names.
  auto repeated = parquet::schema::GroupNode::Make("list", parquet::Repetition::REPEATED,
                                                   parquet::schema::NodeVector{root.field(0)});
  auto list_node = parquet::schema::GroupNode::Make("l", parquet::Repetition::OPTIONAL,
                                                    parquet::schema::NodeVector{repeated}, parquet::LogicalType::List());
  auto [list_marked, list_changed] = parquet_bridge::restore_variant_extension(listed, *list_node);
  EXPECT_TRUE(list_changed);
  // The mark belongs on the element field inside the list, so the list type itself has to be
  // rebuilt around it.
  EXPECT_TRUE(list_marked->type()->field(0)->metadata());

  // A variant field that is not a variant group is refused.
  auto flat = wkb_field("v", "", "arrow.parquet.variant", arrow::binary());
  auto refused = parquet_bridge::parquet_schema_override(*arrow::schema({flat}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid Arrow record value at $.v: expected a group of `metadata` and `value` binaries for a variant "
            "column, got BYTE_ARRAY storage");
}

}  // namespace
