/*
 * Checks how a content coding is read from a file location or media type, written back as a label,
 * and removed again when a decoded view is presented. The cases share one convention: the
 * encodings list runs from innermost to outermost, so its last entry is the one that counts. The
 * tests keep no shared state, and media() turns literals into the values they use.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/coded/media_coding.h"

namespace kestrum::coded {
namespace {

MediaType media(std::string_view text) {
  auto parsed = media_type::parse_media_type(text);
  EXPECT_TRUE(parsed) << text;
  return std::move(*parsed);
}

TEST(MediaCoding, LocationsAndMediaTypesNameTheirOutermostCoding) {
  // The final suffix decides, so a/b/c.json.zst is Zstd. A path ending in a slash gives Identity
  // even when the name before the slash ends in .gz.
  const std::pair<const char*, ContentEncoding> locations[] = {
      {"a/b/c.json.zst", ContentEncoding::Zstd}, {"data.csv.gz", ContentEncoding::Gzip},
      {"x/data.parquet", ContentEncoding::Identity}, {"a/b/", ContentEncoding::Identity},
      {"", ContentEncoding::Identity}, {"logs/app.log.gz/", ContentEncoding::Identity},
  };
  for (auto [path, coding] : locations) EXPECT_EQ(coding_of_location(path), coding) << path;
  // A null media type is accepted and means no coding.
  EXPECT_EQ(coding_of_media_type(nullptr), ContentEncoding::Identity);
  const MediaType two = media("application/json;encodings=application/zstd,application/gzip");
  EXPECT_EQ(coding_of_media_type(&two), ContentEncoding::Gzip);
  // An encoding outside the supported set reads as Identity, not as an error.
  const MediaType brotli = media("text/plain;encodings=application/x-brotli");
  EXPECT_EQ(coding_of_media_type(&brotli), ContentEncoding::Identity);
}

TEST(MediaCoding, EachCodingRecordsALabelThatNamesItAgain) {
  const MediaType json = media("application/json;encodings=application/zstd,application/gzip");
  for (ContentEncoding coding : {ContentEncoding::Identity, ContentEncoding::Gzip, ContentEncoding::Zlib,
                                 ContentEncoding::Deflate, ContentEncoding::Zstd}) {
    SCOPED_TRACE(coding::content_encoding_name(coding));
    const MediaType recorded = media_type_with_coding(json, coding);
    EXPECT_EQ(recorded.base(), json.base());
    // The input already lists two encodings, so appending would give three here instead of one.
    EXPECT_EQ(recorded.encodings().size(), coding == ContentEncoding::Identity ? 0u : 1u) << "the list is replaced";
    EXPECT_EQ(coding_of_media_type(&recorded), coding) << "raw DEFLATE is not labelled zlib";
    // What the label declares is what a presented view removes.
    EXPECT_TRUE(presented_media_type(recorded, coding) == media_type_without_last_encoding(recorded));
  }
}

TEST(MediaCoding, PresentedMediaTypeDropsOnlyAMatchingLastEncoding) {
  const MediaType gz = media("application/json;encodings=application/gzip");
  EXPECT_EQ(presented_media_type(gz, ContentEncoding::Gzip).to_string(), "application/json");
  EXPECT_EQ(presented_media_type(gz, ContentEncoding::Zstd).to_string(), gz.to_string());
  EXPECT_EQ(presented_media_type(gz, ContentEncoding::Identity).to_string(), gz.to_string());
  // The charset parameter and the inner zstd entry have to survive; just the trailing zlib goes.
  const MediaType two = media("text/csv;charset=utf-8;encodings=application/zstd,application/zlib");
  EXPECT_EQ(presented_media_type(two, ContentEncoding::Zlib).to_string(),
            "text/csv;charset=utf-8;encodings=application/zstd");
  EXPECT_EQ(media_type_without_last_encoding(two).to_string(), "text/csv;charset=utf-8;encodings=application/zstd");
  EXPECT_EQ(media_type_without_last_encoding(media("text/csv")).to_string(), "text/csv");
}

}  // namespace
}  // namespace kestrum::coded
