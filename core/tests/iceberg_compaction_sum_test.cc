/*
 * Checks compacted_byte_size over in-memory entries, from an empty list through an exact fit in
 * int64_t to an overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/iceberg/table.h"

namespace kestrum::iceberg {
namespace {

LiveEntry file(const char* path, int64_t size) {
  LiveEntry e;
  e.entry.data_file.path = Text::copy_unchecked(path);
  e.entry.data_file.file_size_in_bytes = size;
  return e;
}

TEST(IcebergCompaction, ByteSizeSumsTheFiles) {
  EXPECT_EQ(compacted_byte_size({}).value(), 0);
  // 10 + 0 + (INT64_MAX - 10) lands exactly on the largest value, which must still succeed.
  std::vector<LiveEntry> files = {file("a", 10), file("b", 0), file("c", INT64_MAX - 10)};
  EXPECT_EQ(compacted_byte_size(files).value(), INT64_MAX);
}

// The sum past i64 names the file at which it overflowed, not a later one.
TEST(IcebergCompaction, ByteSizeOverflowNamesTheFile) {
  // The first two files reach INT64_MAX exactly, so the third is the one that overflows; the
  // fourth makes a late report distinguishable.
  std::vector<LiveEntry> files = {file("s3://b/a.parquet", INT64_MAX - 1), file("s3://b/b.parquet", 1),
                                  file("s3://b/c.parquet", 1), file("s3://b/d.parquet", 1)};
  auto sum = compacted_byte_size(files);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().kind(), ErrorKind::Codec);
  EXPECT_NE(sum.error().message().find("expected compacted byte size fitting i64, overflowed at s3://b/c.parquet"),
            std::string::npos)
      << sum.error().message();
}

}  // namespace
}  // namespace kestrum::iceberg
