// Filesystem URI resolution: file URIs to local paths, S3 URIs to bucket,
// key and connection settings, with the options of the query and of a
// caller's mapping.
#include <gtest/gtest.h>

#include "kestrum/iobase/fs_uri.h"

namespace kestrum::iobase {
namespace {

// Hands the resolver both the raw text and the parsed URI. An empty mapping goes in as a null
// pointer, so a test that gives no options takes the no-mapping road. The text must be one that
// Uri::from_str accepts: the check records a failure but does not leave the helper, and the parsed
// value is used right after it.
Result<FilesystemTarget> s3(std::string_view text, FilesystemOptions options = {}) {
  auto uri = uri::Uri::from_str(text);
  EXPECT_TRUE(uri) << text;
  return resolve_s3_filesystem_uri(text, *uri, options.empty() ? nullptr : &options);
}

TEST(FilesystemUri, FileUrisGiveLocalPaths) {
  auto uri = uri::Uri::from_str("file:///data/a%20b.csv");
  ASSERT_TRUE(uri);
  auto target = resolve_file_filesystem_uri("file:///data/a%20b.csv", *uri);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->path, "/data/a b.csv");
  EXPECT_EQ(target->kind, FilesystemKind::Local);
  // A local target carries no bucket at all, which is different from an empty one.
  EXPECT_FALSE(target->bucket);
}

TEST(FilesystemUri, S3LocationsSplitIntoBucketAndKey) {
  struct Case {
    std::string uri;
    std::string bucket, key, path;
    std::optional<std::string> endpoint;
    S3Addressing addressing = S3Addressing::Automatic;
  };
  // The fourth row has an authority with a port: it becomes the endpoint, and the first path
  // segment becomes the bucket. In the last row the first host label is the bucket and the rest of
  // the host is the endpoint. Keys keep their percent escapes, so "dir%20x/f" stays as written,
  // while a file path is decoded.
  const Case cases[] = {
      {"s3://bucket/a/b.parquet", "bucket", "a/b.parquet", "bucket/a/b.parquet", std::nullopt},
      {"s3://bucket", "bucket", "", "bucket", std::nullopt},
      {"s3a://bucket/dir%20x/f", "bucket", "dir%20x/f", "bucket/dir%20x/f", std::nullopt},
      {"s3://localhost:9000/bucket/key", "bucket", "key", "bucket/key", "localhost:9000"},
      {"s3://b1.s3.eu-west-1.amazonaws.com/k/x", "b1", "k/x", "b1/k/x", "s3.eu-west-1.amazonaws.com",
       S3Addressing::Virtual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto target = s3(c.uri);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(*target->bucket, c.bucket);
    EXPECT_EQ(*target->key, c.key);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->endpoint_override, c.endpoint);
    EXPECT_EQ(target->addressing, c.addressing);
    EXPECT_EQ(target->scheme, "https");
    EXPECT_EQ(target->kind, FilesystemKind::S3Credentials);
  }
  auto regional = s3("s3://b1.s3.eu-west-1.amazonaws.com/k");
  ASSERT_TRUE(regional);
  // No region option is given here, so the region can come only from the host name.
  EXPECT_EQ(regional->region, "eu-west-1");
}

TEST(FilesystemUri, OptionsAndTheirRefusals) {
  // Option names match without regard to case, which makes "Region" a duplicate of "region".
  // Values differ by option: "TRUE" counts as a boolean, but "Path" is not an addressing style.
  // The endpoint is checked after decoding: "u%40h" becomes "u@h" and is refused for its user
  // part.
  const std::pair<std::string, std::string> refused[] = {
      {"s3://bucket/k?region=eu-west-1&Region=x", "region: duplicate S3 filesystem option"},
      {"s3://bucket/k?regoin=x", "regoin: unknown S3 filesystem option"},
      {"s3://bucket/k?anonymous=maybe", "anonymous: expected a boolean"},
      {"s3://bucket/k?addressing_style=Path", "addressing_style: expected automatic, path, or virtual"},
      {"s3://bucket/k?addressing_style=path&force_virtual_addressing=true",
       "force_virtual_addressing: conflicts with path addressing"},
      {"s3://bucket/k?addressing_style=virtual&force_path_style=TRUE",
       "force_path_style: conflicts with virtual addressing"},
      {"s3://bucket/k?scheme=ftp", "scheme: expected http or https"},
      {"s3://bucket/k?endpoint_override=u%40h", "endpoint_override: user information is not allowed"},
      {"s3://bucket/k?endpoint_override=a%20b", "endpoint_override: expected host or host:port"},
  };
  for (const auto& [text, reason] : refused) {
    auto target = s3(text);
    ASSERT_FALSE(target) << text;
    EXPECT_EQ(target.error().message(), "invalid S3 filesystem options expression at byte 0: " + reason) << text;
  }
  const std::pair<std::string, std::string> refused_uris[] = {
      {"s3://localhost:9000/", "S3 endpoint URI requires a bucket path segment"},
  };
  for (const auto& [text, reason] : refused_uris) {
    auto target = s3(text);
    ASSERT_FALSE(target) << text;
    EXPECT_EQ(target.error().message(), "invalid filesystem URI expression at byte 0: " + reason);
  }

  // The mapping wins over the query, and the same name in both is no duplicate, even when the case
  // differs. The values are normalized on the way: "HTTP" is stored as "http", and "1" means true.
  auto mapped = s3("s3://bucket/k?region=query", {{"Region", "mapping"}, {"scheme", "HTTP"}, {"anonymous", "1"}});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->region, "mapping");
  EXPECT_EQ(mapped->scheme, "http");
  EXPECT_EQ(mapped->kind, FilesystemKind::S3Anonymous);

  // A false force option is the same as none: it does not select the opposite addressing.
  auto unchanged = s3("s3://bucket/k?force_path_style=0");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->addressing, S3Addressing::Automatic);
  auto forced = s3("s3://bucket/k?force_virtual_addressing=true");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->addressing, S3Addressing::Virtual);
}

TEST(FilesystemUri, CredentialsFromTheAuthorityAreDecodedAndMasked) {
  // The escapes matter here: a bare "/" in the key would end the authority. The decoded values go
  // to the credential fields, while the uri field keeps the text exactly as given, secret
  // included, so masked_uri is the form to show.
  auto target = s3("s3://AK%2F1:se%2Bcret@bucket/k");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->access_key, "AK/1");
  EXPECT_EQ(target->secret_key, "se+cret");
  EXPECT_EQ(target->masked_uri, "s3://***@bucket/k");
  EXPECT_EQ(target->uri, "s3://AK%2F1:se%2Bcret@bucket/k");
  auto replaced = s3("s3://AK:SK@bucket/k", {{"access_key", "A2"}, {"secret_key", "S2"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->access_key, "A2");
  EXPECT_EQ(replaced->secret_key, "S2");
}

}  // namespace
}  // namespace kestrum::iobase
