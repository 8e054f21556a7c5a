/*
 * Checks the parsers that turn option text into keys, booleans, sizes, numbers, durations and enum
 * words. They work alone, with the option key passed in just for the error text, and the callers
 * above them rely on two things: a clear refusal for bad text and a message that repeats the
 * input. How strictly spaces are treated differs: the number and boolean parsers refuse outer
 * spaces, while key normalization and some word parsers trim them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/s3/option_values.h"

namespace kestrum::s3 {
namespace {

// Keys are trimmed and lowered, with - and . read as underscores, before prefixes are cut.
// AWS-S3.Region becomes aws_s3_region, then loses aws_ and s3_ to leave region. A bare prefix such
// as s3_ leaves an empty key, while gs has no underscore and stays whole, as does a trailing _s3.
TEST(OptionValues, NormalizeOptionKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AWS-S3.Region", "region"},       {"azure_client_id", "client_id"},
      {"client_email", "email"},         {"google_service_account", "service_account"},
      {" aws_client_secret ", "client_secret"}, {"s3_", ""},
      {"aws_s3_endpoint_url", "endpoint_url"},  {"endpoint_url_s3", "endpoint_url_s3"},
      {"gs", "gs"},                      {"GOOGLE_ACCESS_TOKEN", "access_token"},
  };
  for (const auto& [key, normal] : cases) EXPECT_EQ(normalize_option_key(key), normal) << key;
}

TEST(OptionValues, Booleans) {
  for (std::string_view yes : {"TRUE", "Yes", "1", "t", "Y", "on"}) EXPECT_TRUE(parse_bool("k", yes).value()) << yes;
  for (std::string_view no : {"false", "OFF", "0", "n"}) EXPECT_FALSE(parse_bool("k", no).value()) << no;
  // The leading space is refused because this parser does not trim; callers must do so first.
  for (std::string_view bad : {" true", "2", ""}) {
    auto got = parse_bool("the_key", bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().source_message(), "expected a boolean for the_key, got " + std::string(bad));
  }
  // The two switches accept a word of their own in any case and otherwise fall back to booleans.
  // The word must match whole, so requesters is refused.
  EXPECT_TRUE(parse_regional_switch("k", "Regional").value());
  EXPECT_FALSE(parse_regional_switch("k", "legacy").value());
  EXPECT_TRUE(parse_regional_switch("k", "1").value());
  EXPECT_TRUE(parse_requester_switch("k", "REQUESTER").value());
  EXPECT_FALSE(parse_requester_switch("k", "requesters").has_value());
}

TEST(OptionValues, ByteCounts) {
  // Units step by 1024 whether written k, kb or KiB: +2m is 2 * 1048576 = 2097152. One space may
  // stand before the unit, but none may follow it. Overflow has two outcomes: digits that do not
  // fit 64 bits are refused, whereas 20000000000g has digits that fit and only its product
  // overflows, so it is held at the maximum.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"10", 10},
      {"10b", 10},
      {"1k", 1024},
      {"1kb", 1024},
      {"1KiB", 1024},
      {"1 kb", 1024},
      {"+2m", 2097152},
      {"16MB", 16777216},
      {"5GB", 5368709120},
      {"20000000000g", UINT64_MAX},
      {"1.5gb", std::nullopt},
      {"-1", std::nullopt},
      {"kb", std::nullopt},
      {"", std::nullopt},
      {"10 mb ", std::nullopt},
      {"1 0", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    auto got = parse_byte_count("part_size", text);
    // Comparing presence first keeps the dereferences below valid for accepted and refused rows
    // alike.
    ASSERT_EQ(got.has_value(), bytes.has_value()) << text;
    if (bytes) {
      EXPECT_EQ(*got, *bytes) << text;
    } else {
      EXPECT_EQ(got.error().source_message(), "expected a byte count for part_size, got " + text);
    }
  }
}

TEST(OptionValues, WholeNumbersAndSeconds) {
  // The range is that of an unsigned 32-bit number, so 4294967295 passes and 4294967296 does not.
  // A plus sign is allowed, but exponents and spaces are not.
  EXPECT_EQ(parse_whole_number("k", "+42").value(), 42u);
  EXPECT_EQ(parse_whole_number("k", "4294967295").value(), 4294967295u);
  for (std::string_view bad : {"4294967296", " 1", "+", "-", "", "-1", "1e3"})
    EXPECT_FALSE(parse_whole_number("k", bad).has_value()) << bad;

  struct Case {
    std::string text;
    std::optional<OptionDuration> duration;
    std::string message;  // for a refusal
  };
  // Durations are whole seconds plus nanoseconds, so 1.5 gives 1 and 500000000. The words inf and
  // NaN do parse as numbers and fail the range check, which is why their message differs from the
  // one for ten. In the last row the doubled space is the input's own, repeated unchanged.
  const std::vector<Case> cases = {
      {"1.5", OptionDuration{1, 500000000}, ""},
      {"1e3", OptionDuration{1000, 0}, ""},
      {"+2", OptionDuration{2, 0}, ""},
      {"-0", OptionDuration{0, 0}, ""},
      {"0.0000000015", OptionDuration{0, 2}, ""},  // a tie goes to the even nanosecond
      {"-1", std::nullopt, "expected a duration of at least zero seconds for timeout, got -1"},
      {"inf", std::nullopt, "expected a duration of at least zero seconds for timeout, got inf"},
      {"NaN", std::nullopt, "expected a duration of at least zero seconds for timeout, got NaN"},
      {"ten", std::nullopt, "expected seconds for timeout, got ten"},
      {" 1", std::nullopt, "expected seconds for timeout, got  1"},
  };
  for (const auto& c : cases) {
    auto got = parse_seconds("timeout", c.text);
    ASSERT_EQ(got.has_value(), c.duration.has_value()) << c.text;
    if (c.duration) {
      EXPECT_EQ(*got, *c.duration) << c.text;
    } else {
      EXPECT_EQ(got.error().source_message(), c.message);
    }
  }
}

TEST(OptionValues, Words) {
  // MinIO maps to the Amazon kind, so providers are grouped by kind of store and not by brand.
  EXPECT_EQ(parse_store_provider(" AWS ").value(), StoreKind::AmazonS3);
  EXPECT_EQ(parse_store_provider("MinIO").value(), StoreKind::AmazonS3);
  EXPECT_EQ(parse_store_provider("gcp").value(), StoreKind::GoogleCloudStorage);
  EXPECT_EQ(parse_store_provider("wasbs").value(), StoreKind::AzureBlobStorage);
  EXPECT_EQ(parse_checksum_algorithm("CRC-32").value(), ChecksumAlgorithm::CRC32);
  EXPECT_EQ(parse_checksum_algorithm("sha_256").value(), ChecksumAlgorithm::SHA256);
  EXPECT_EQ(parse_blob_type("Append_Blob").value(), AzureBlobType::Append);
  EXPECT_EQ(parse_blob_type("page").value(), AzureBlobType::Page);

  // A name that merely starts like a known one is refused. These checks search the message for a
  // part, since the full text also carries other words.
  auto provider = parse_store_provider("s3tables");
  ASSERT_FALSE(provider.has_value());
  EXPECT_NE(provider.error().message().find("object store provider"), std::string::npos);
  EXPECT_NE(provider.error().message().find("expected aws, google, or azure, got \"s3tables\""), std::string::npos)
      << provider.error().message();
  auto checksum = parse_checksum_algorithm("md5");
  ASSERT_FALSE(checksum.has_value());
  EXPECT_NE(checksum.error().message().find("expected CRC32 or SHA256, got \"md5\""), std::string::npos);
  auto blob = parse_blob_type("tape");
  ASSERT_FALSE(blob.has_value());
  EXPECT_NE(blob.error().message().find("expected block, append, or page, got \"tape\""), std::string::npos);
}

}  // namespace
}  // namespace kestrum::s3
