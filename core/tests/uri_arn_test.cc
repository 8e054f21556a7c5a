/*
 * Checks reading, building, changing and converting ARNs. An ARN is held as a URI with scheme arn,
 * so some refusals come from the URI grammar and others from ARN rules, and the expected messages
 * tell them apart. Text, JSON and separate parts all lead to the same normalized form, from which
 * the tests read single fields, derive storage URLs and swap the resource. Error positions are
 * part of the expected text, so they have to be recounted when an input changes.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/uri/arn.h"
#include "kestrum/uri/document.h"

namespace kestrum::uri {
namespace {

// Positions count from the start of the whole ARN text, with the arn: prefix included.
std::string arn_error(int position, std::string_view reason) {
  return "invalid arn expression at byte " + std::to_string(position) + ": " + std::string(reason);
}

TEST(Arn, FromJson) {
  // Leaves the path open and takes the query and fragment as a tail with its closing brace, so a
  // case can replace just that end.
  auto document = [](std::string_view path, std::string_view rest = R"("query":null,"fragment":null})") {
    return R"({"scheme":"arn","authority":"","path":")" + std::string(path) + R"(","has_authority":false,)" +
           std::string(rest);
  };
  // Partition and service come back in lower case, and whitespace after the closing brace is
  // accepted.
  const std::pair<std::string, std::string> read[] = {
      {document("AWS:S3:::b/k"), "arn:aws:s3:::b/k"},
      {document("aws:s3:::b") + "\r\n\t ", "arn:aws:s3:::b"},
  };
  for (const auto& [json, text] : read) {
    SCOPED_TRACE(json);
    auto arn = arn_from_json(json);
    ASSERT_TRUE(arn) << arn.error().message();
    EXPECT_EQ(arn->to_string(), text);
    // Writing the ARN's URI as JSON and reading it again must give an equal ARN, so normalizing a
    // second time changes nothing.
    auto back = arn_from_json(uri_into_json(arn->uri()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *arn);
  }
  // Every refusal is a Json error; an ARN rule's keeps its own message.
  const std::pair<std::string, std::string> refused[] = {
      {document("aws:s3"), arn_error(10, "ARN must contain a partition, service, region, account, and resource")},
      {document("aws:s3:::b", R"("query":"v=1","fragment":null})"),
       arn_error(14, "ARN must not contain a query; percent-encode a `?` the resource holds")},
      {document("aws:s3:::b") + " ]", "trailing characters"},
      {document("aws:s3:::a b"), "character is not permitted in this URI component"},
      {R"({"scheme":"arn","path":"aws:s3:::b"})", "missing field"},
  };
  // The inputs fail at different stages: JSON syntax, missing fields, URI characters and ARN
  // rules. The search is for a part of the message because the JSON layer may add text around it.
  for (const auto& [json, message] : refused) {
    SCOPED_TRACE(json);
    auto arn = arn_from_json(json);
    ASSERT_FALSE(arn);
    EXPECT_EQ(arn.error().kind(), ErrorKind::Json);
    EXPECT_NE(arn.error().message().find(message), std::string::npos) << arn.error().message();
  }
}

TEST(Arn, Rules) {
  const std::string chars =
      "ARN partition, service, region, and account carry only ASCII letters, digits, hyphens, underscores, and the "
      "`*` and `?` wildcards";
  // Case is folded in partition, service and region, but kept in account and resource. A missing
  // part is reported where it should begin: in arn:aws::::b the service would start at byte 8. A
  // raw space is refused by the URI grammar, while %3F passes that and then fails the ARN
  // character rule, both at byte 13.
  const std::pair<std::string_view, std::string> cases[] = {
      {"arn:AWS:S3:US-EAST-1:AbC:Res", "arn:aws:s3:us-east-1:AbC:Res"},
      {"arn:aws:s3:::b/k:x/y", "arn:aws:s3:::b/k:x/y"},
      {"arn:aws:lambda:us-east-1:123456789012:function:f:1", "arn:aws:lambda:us-east-1:123456789012:function:f:1"},
      {"arn:aws:iam::*:role/r_1", "arn:aws:iam::*:role/r_1"},
      {"arn:aws:s3:::", arn_error(13, "ARN resource must not be empty")},
      {"arn:aws:s3", arn_error(10, "ARN must contain a partition, service, region, account, and resource")},
      {"arn::s3:::b", arn_error(4, "ARN partition must not be empty")},
      {"arn:aws::::b", arn_error(8, "ARN service must not be empty")},
      {"arn:aws:s3:us east:1:b", "invalid uri expression at byte 13: character is not permitted in this URI component"},
      {"arn:aws:s3:us%3Feast:1:b", arn_error(13, chars)},
      {"arn:aws:s3.x:::b", arn_error(10, chars)},
      {"arn:aws:s3:::bucket?versionId=1", arn_error(19, "ARN must not contain a query; percent-encode a `?` the resource holds")},
      {"arn:aws:s3:::bucket#x", arn_error(19, "ARN must not contain a fragment; percent-encode a `#` the resource holds")},
      {"arn://aws/x", arn_error(4, "ARN must not contain an authority")},
      {"arn:///x", arn_error(4, "ARN must not contain an authority")},
      {"urn:aws:s3:::b", arn_error(0, "ARN scheme must be `arn`")},
  };
  for (const auto& [text, expected] : cases) {
    auto arn = arn_from_text(text);
    EXPECT_EQ(arn ? arn->to_string() : arn.error().message(), expected) << text;
  }
  auto arn = *arn_from_text("arn:aws:lambda:us-east-1:123456789012:function:f:1");
  EXPECT_EQ(arn_field(arn, ArnField::Region), "us-east-1");
  // The resource is everything after the fifth colon of the text, so its own colons stay in it.
  EXPECT_EQ(arn_field(arn, ArnField::Resource), "function:f:1");
}

TEST(Arn, Locations) {
  // For S3 the resource becomes authority and path as it stands. For S3 Tables the words bucket
  // and table are dropped, leaving the two names. The bucket text b:x parses as an ARN, but as an
  // authority it has the port x, which is refused at byte 2.
  const std::pair<std::string_view, std::string> cases[] = {
      {"arn:aws:s3:::my-bucket/data/part-0.csv", "s3://my-bucket/data/part-0.csv"},
      {"arn:aws:s3:::my-bucket", "s3://my-bucket"},
      {"arn:aws:s3tables:us-east-1:111122223333:bucket/analytics/table/orders", "s3tables://analytics/orders"},
      {"arn:aws:s3tables:us-east-1:111122223333:bucket/analytics", "s3tables://analytics"},
      {"arn:aws:s3:us-east-1:123456789012:accesspoint/ap",
       arn_error(4, "only an Amazon S3 bucket or an Amazon S3 Tables ARN names a location a URL can address")},
      {"arn:aws:s3:::/key",
       arn_error(4, "only an Amazon S3 bucket or an Amazon S3 Tables ARN names a location a URL can address")},
      {"arn:aws:s3tables:r:a:bucket//x",
       arn_error(4, "only an Amazon S3 bucket or an Amazon S3 Tables ARN names a location a URL can address")},
      {"arn:aws:s3:::b:x/k", "invalid authority expression at byte 2: authority port must contain one or more decimal digits"},
  };
  for (const auto& [text, expected] : cases) {
    auto arn = arn_from_text(text);
    // Even the cases without a location are valid ARNs, so a failure expected here has to come
    // from arn_to_url.
    ASSERT_TRUE(arn) << text;
    auto url = arn_to_url(*arn);
    EXPECT_EQ(url ? url->to_string() : url.error().message(), expected) << text;
  }
  EXPECT_EQ(arn_table(*arn_from_text("arn:aws:s3tables:r:a:bucket/an/table/orders")), "orders");
  // A bucket without a table part gives nullopt, and so does an ARN of another service.
  EXPECT_EQ(arn_table(*arn_from_text("arn:aws:s3tables:r:a:bucket/an")), std::nullopt);
  EXPECT_EQ(arn_table(*arn_from_text("arn:aws:s3:::b/k")), std::nullopt);
}

TEST(Arn, FromPartsAndNewResource) {
  auto arn = arn_from_parts("AWS", "s3", "", "", "b/k%2f");
  ASSERT_TRUE(arn);
  EXPECT_EQ(arn->to_string(), "arn:aws:s3:::b/k%2F");
  // This error counts within the URI path, without arn: in front. In aws:s3:::my bucket the space
  // is at byte 11, whereas the empty resource below is counted in the whole text, at byte 13.
  EXPECT_EQ(arn_from_parts("aws", "s3", "", "", "my bucket").error().message(),
            "invalid uri path expression at byte 11: character is not permitted in this URI component");
  EXPECT_EQ(arn_from_parts("aws", "s3", "", "", "").error().message(), arn_error(13, "ARN resource must not be empty"));
  // A ":" inside a field moves the rest into the next fields.
  EXPECT_EQ(arn_field(*arn_from_parts("aws", "s3:x", "", "", "r"), ArnField::Region), "x");
  auto changed = arn_with_resource(*arn, "other/key");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->to_string(), "arn:aws:s3:::other/key");
  EXPECT_EQ(arn_with_resource(*arn, "").error().message(), arn_error(13, "ARN resource must not be empty"));
  // Again a path position: aws:s3::: takes bytes 0 to 8 and a is byte 9, so the space is at 10.
  EXPECT_EQ(arn_with_resource(*arn, "a b").error().message(),
            "invalid uri path expression at byte 10: character is not permitted in this URI component");
  // Changing the resource returns a new ARN, and neither the successful nor the failed calls above
  // touched the source.
  EXPECT_EQ(arn->to_string(), "arn:aws:s3:::b/k%2F");
}

TEST(Arn, ResourceSplit) {
  using Split = std::optional<std::tuple<std::string_view, char, std::string_view>>;
  // The split is at the first separator, which is returned too, because a slash and a colon are
  // both possible. Later ones stay in the tail, as in key/x.
  EXPECT_EQ(split_arn_resource("bucket/key/x"), (Split{{"bucket", '/', "key/x"}}));
  EXPECT_EQ(split_arn_resource("function:f:1"), (Split{{"function", ':', "f:1"}}));
  EXPECT_EQ(split_arn_resource("mytable"), std::nullopt);
  // A leading separator gives an empty head, which differs from nullopt for a text without a
  // separator.
  EXPECT_EQ(split_arn_resource("/x"), (Split{{"", '/', "x"}}));
}

}  // namespace
}  // namespace kestrum::uri
