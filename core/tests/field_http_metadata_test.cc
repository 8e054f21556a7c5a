/*
 * Sets, reads back and removes the HTTP content type, content encoding and location that a field
 * holds as text in its metadata. Fixtures go in through with_meta and results come out through
 * value_of, so the stored strings are checked apart from the typed setters and removers. A refused
 * call must leave the field as it was, which shows in the stored text or in the shared rep.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/datatype/params.h"
#include "kestrum/field/field.h"
#include "kestrum/field/http_metadata.h"

namespace {

using namespace kestrum;
using datatype::DataType;
using mime_type::KnownMime;

// Entries go straight into the map, past the typed setters, so a test can plant a value that does
// not parse, such as "text/html;".
Field with_meta(std::vector<std::pair<const char*, const char*>> meta = {}) {
  metadata::MetadataEntries entries;
  for (auto [k, v] : meta) entries.insert_or_assign(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return field::new_field_with_metadata("a", DataType::of(datatype::DataTypeKindTag::Int32), true,
                                        metadata::Metadata(std::move(entries)));
}

std::optional<std::string> value_of(const Field& f, std::string_view key) {
  auto v = metadata::metadata_get(f.metadata_map(), key);
  return v ? std::optional(v->to_string()) : std::nullopt;
}

TEST(FieldHttpMetadata, MediaTypes) {
  Field f = with_meta({{"HTTP:content-encoding", "zstd"}});
  auto csv = *media_type::parse_media_type("text/csv;charset=utf8;encodings=gzip,br");
  ASSERT_TRUE(field::set_field_media_type(f, csv));
  EXPECT_EQ(value_of(f, "HTTP:content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(value_of(f, "HTTP:content-encoding"), "gzip, br");
  // What was stored reads back as the same media type.
  Field copy = f;
  auto back = field::remove_field_media_type(copy);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, csv);
  EXPECT_FALSE(value_of(copy, "HTTP:content-type"));
  EXPECT_FALSE(value_of(copy, "HTTP:content-encoding"));

  // A media type without encodings must also drop the "gzip, br" left by the first call, or the
  // old encoding would describe the new content.
  ASSERT_TRUE(field::set_field_media_type(f, media_type::MediaType(KnownMime::Csv)));
  EXPECT_EQ(value_of(f, "HTTP:content-type"), "text/csv");
  EXPECT_FALSE(value_of(f, "HTTP:content-encoding"));

  // The whole list is refused because of xz, so the content type is not written either.
  auto xz = *media_type::parse_media_type("text/csv;encodings=gz,xz");
  Field before = f;
  auto refused = field::set_field_media_type(f, xz);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid metadata value for \"HTTP:content-encoding\": media encoding has no registered HTTP "
            "Content-Encoding token");
  EXPECT_TRUE(f.shares_rep(before));
}

TEST(FieldHttpMetadata, MimeTypesAndRemovals) {
  Field f = with_meta();
  field::set_field_mime_type(f, KnownMime::Json);
  Field same = f;
  field::set_field_mime_type(f, KnownMime::Json);
  EXPECT_TRUE(f.shares_rep(same));  // an equal value changes nothing
  auto mime = field::remove_field_mime_type(f);
  ASSERT_TRUE(mime && *mime);
  EXPECT_EQ(**mime, mime_type::MimeType(KnownMime::Json));
  EXPECT_FALSE(value_of(f, "HTTP:content-type"));
  // The outer result is a success and the inner optional is empty: removing an absent key is no
  // error.
  EXPECT_FALSE(*field::remove_field_mime_type(f));

  // With no content type stored, the media type falls back to application/octet-stream, and the
  // token zstd comes back as application/zstd.
  Field only_encoding = with_meta({{"HTTP:content-encoding", "zstd"}});
  auto media = field::remove_field_media_type(only_encoding);
  ASSERT_TRUE(media && *media);
  EXPECT_EQ((*media)->to_string(), "application/octet-stream;encodings=application/zstd");
  EXPECT_FALSE(value_of(only_encoding, "HTTP:content-encoding"));

  Field broken = with_meta({{"HTTP:content-type", "text/html;"}});
  EXPECT_FALSE(field::remove_field_mime_type(broken));
  EXPECT_FALSE(field::remove_field_media_type(broken));
  EXPECT_EQ(value_of(broken, "HTTP:content-type"), "text/html;");

  Field located = with_meta({{"HTTP:location", "HTTPS://h/x"}});
  auto url = field::remove_field_http_location(located);
  ASSERT_TRUE(url && *url);
  EXPECT_EQ((*url)->to_string(), "https://h/x");
  Field urn = with_meta({{"HTTP:location", "urn:ab:c"}});
  EXPECT_EQ(field::remove_field_http_location(urn).error().message(),
            "invalid url expression at byte 0: URN values are not URLs");
  EXPECT_EQ(value_of(urn, "HTTP:location"), "urn:ab:c");
}

}  // namespace
