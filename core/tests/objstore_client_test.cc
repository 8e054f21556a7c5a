#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/objstore/request.h"
#include "kestrum/uri/uri.h"

namespace kestrum::objstore {
namespace {

struct StoreSetup {
  std::string location;
  std::optional<std::string> endpoint{};
  std::optional<std::string> region{};
  std::optional<bool> path_style{};
  std::vector<std::pair<std::string, std::string>> environment{};
  std::optional<std::string> account{};
};

ClientConfig config_of(const StoreSetup& s) {
  ClientConfig config;
  env::EnvironmentSource::Map map;
  for (const auto& [name, value] : s.environment) map.emplace(name, Text::from_lossy(value));
  config.environment = env::EnvironmentSource::from_map(std::move(map));
  config.properties.endpoint = s.endpoint;
  config.properties.region = s.region;
  config.options.path_style = s.path_style;
  config.properties.azure.account_name = s.account;
  config.options.credentials = s3::new_aws_credentials("AKID", "c2VjcmV0");
  return config;
}

Result<std::shared_ptr<S3Client>> client_of(const StoreSetup& s) {
  KS_ASSIGN_OR_RETURN(uri::Url url, uri::Url::from_str(s.location));
  return build_s3_client(url, config_of(s));
}

TEST(ObjstoreClient, SettlesStoreEndpointAndAddressing) {
  struct Case {
    StoreSetup setup;
    std::string scheme, host;
    std::optional<uint16_t> port;
    bool path_style, account_in_path = false;
  };
  const Case cases[] = {
      {{"s3://bucket/k", "minio.local:9000"}, "https", "minio.local", 9000, true},
      {{"s3a://bucket/k", "HTTP://MINIO.Local:9000/"}, "http", "minio.local", 9000, true},
      {{"s3n://bucket/k", "[::1]:9000"}, "https", "[::1]", 9000, true},
      {{"s3://bucket/k", "fe80::1"}, "https", "fe80::1", std::nullopt, true},
      {{"s3://bucket/k", std::nullopt, "eu-west-1"}, "https", "s3.eu-west-1.amazonaws.com", std::nullopt, false},
      {{"s3://a.b/k", std::nullopt, "eu-west-1"}, "https", "s3.eu-west-1.amazonaws.com", std::nullopt, true},
      {{"s3://bucket/k", std::nullopt, "cn-north-1"}, "https", "s3.cn-north-1.amazonaws.com.cn", std::nullopt, false},
      {{"s3://bucket/k", std::nullopt, "us-west-2", std::nullopt, {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_USE_DUALSTACK_ENDPOINT", "1"}}},
       "https", "s3-fips.dualstack.us-west-2.amazonaws.com", std::nullopt, false},
      {{"s3://bucket/k", "h:1", std::nullopt, false}, "https", "h", 1, false},
      {{"s3://bucket/k", std::nullopt, "us-east-1", std::nullopt, {{"AWS_S3_FORCE_PATH_STYLE", "yes"}}},
       "https", "s3.us-east-1.amazonaws.com", std::nullopt, true},
      {{"s3://bucket/k", std::nullopt, std::nullopt, std::nullopt, {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:5000"}}},
       "http", "127.0.0.1", 5000, true},
      {{"gcs://bucket/k"}, "https", "storage.googleapis.com", std::nullopt, true},
      {{"gs://bucket/k", std::nullopt, std::nullopt, std::nullopt, {{"STORAGE_EMULATOR_HOST", "http://localhost:4443"}}},
       "http", "localhost", 4443, true},
      {{"az://container/k", std::nullopt, std::nullopt, std::nullopt, {}, "Acct"},
       "https", "acct.blob.core.windows.net", std::nullopt, true, false},
      {{"abfss://container/k", "http://emulator:10000", std::nullopt, std::nullopt, {}, "dev"},
       "http", "emulator", 10000, true, true},
      {{"az://container/k", "http://127.0.0.1:10000/devstoreaccount1/", std::nullopt, std::nullopt, {}, "devstoreaccount1"},
       "http", "127.0.0.1", 10000, true, true},
  };
  for (const Case& c : cases) {
    auto client = client_of(c.setup);
    ASSERT_TRUE(client) << c.setup.location << ": " << client.error().message();
    const StoreEndpoint& e = (*client)->endpoint;
    EXPECT_EQ(e.scheme, c.scheme) << c.setup.location;
    EXPECT_EQ(e.host, c.host) << c.setup.location;
    EXPECT_EQ(e.port, c.port) << c.setup.location;
    EXPECT_EQ(e.path_style, c.path_style) << c.setup.location;
    EXPECT_EQ(e.account_in_path, c.account_in_path) << c.setup.location;
  }
}

TEST(ObjstoreClient, RefusesWhatNamesNoStoreOrEndpoint) {
  const std::pair<StoreSetup, std::string> cases[] = {
      {{"https://host/k"}, "expected a location on an object store, got the scheme https"},
      {{"s3tables://b/k"}, "expected a location on an object store, got the scheme s3tables"},
      {{"s3://b/k", "h:99999"}, "expected a port number in the S3 endpoint h:99999, got 99999"},
      {{"s3://b/k", "h:"}, "expected a port number in the S3 endpoint h:, got "},
      {{"s3://b/k", "h:9x"}, "expected a port number in the S3 endpoint h:9x, got 9x"},
      {{"s3://b/k", "http://"}, "expected a host in the S3 endpoint http://, got none"},
      {{"az://c/k"}, "expected an Azure storage account: name one in the location, in the options, or in "
                     "AZURE_STORAGE_ACCOUNT_NAME"},
  };
  for (const auto& [setup, message] : cases) {
    StoreSetup s = setup;
    auto url = uri::Url::from_str(s.location);
    ASSERT_TRUE(url) << s.location;
    ClientConfig config = config_of(s);
    if (s.location.starts_with("az")) config.options.credentials.reset();
    auto client = build_s3_client(*url, std::move(config));
    ASSERT_FALSE(client) << s.location;
    EXPECT_EQ(client.error().message(), "codec I/O error: " + message) << s.location;
  }
}

TEST(ObjstoreClient, BuildsRequestTargets) {
  struct Case {
    StoreSetup setup;
    std::string bucket, key;
    HeaderList query;
    std::string url;
  };
  const Case cases[] = {
      {{"s3://b/x", "http://h:9000"}, "b", "a/b c.txt", {}, "http://h:9000/b/a/b%20c.txt"},
      {{"s3://b/x", "h", std::nullopt, false}, "b", "a/b c.txt", {}, "https://b.h/a/b%20c.txt"},
      {{"s3://b/x", "h", std::nullopt, false}, "b", "", {}, "https://b.h/"},
      {{"s3://b/x", "h"}, "b", "\xC3\xA9~+", {}, "https://h/b/%C3%A9~%2B"},
      {{"s3://b/x", "h"}, "b", "", {{"prefix", "x"}, {"list-type", "2"}}, "https://h/b?list-type=2&prefix=x"},
      {{"az://c/x", "http://emulator:10000", std::nullopt, std::nullopt, {}, "AKID"}, "c", "blob", {},
       "http://emulator:10000/AKID/c/blob"},
  };
  for (const Case& c : cases) {
    auto client = client_of(c.setup);
    ASSERT_TRUE(client) << client.error().message();
    StoreRequest r;
    r.bucket = c.bucket;
    r.key = c.key;
    r.query = c.query;
    auto target = build_request_target(**client, r, env::Instant{1700000000, 0});
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(target->url, c.url);
  }
}

TEST(ObjstoreClient, SignsForTheHostAndPathSent) {
  auto client = client_of({"s3://b/x", "http://h:9000"});
  ASSERT_TRUE(client);
  StoreRequest r;
  r.bucket = "b";
  r.key = "k";
  auto target = build_request_target(**client, r, env::Instant{1700000000, 0});
  ASSERT_TRUE(target);
  auto auth = std::find_if(target->headers.begin(), target->headers.end(),
                           [](const HeaderPair& h) { return h.first == "authorization"; });
  ASSERT_NE(auth, target->headers.end());
  EXPECT_TRUE(auth->second.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20231114/us-east-1/s3/aws4_request"))
      << auth->second;

  // A complete URL is sent unchanged, without the shared access signature.
  StoreSetup sas{"az://c/x", "http://emulator:10000", std::nullopt, std::nullopt, {}, "dev"};
  ClientConfig config = config_of(sas);
  config.options.credentials.reset();
  config.properties.azure.sas_token = "sv=1&sig=abc";
  auto az = build_s3_client(*uri::Url::from_str(sas.location), std::move(config));
  ASSERT_TRUE(az) << az.error().message();
  StoreRequest plain;
  plain.bucket = "c";
  auto t1 = build_request_target(**az, plain, env::Instant{});
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->url, "http://emulator:10000/dev/c?sv=1&sig=abc");
  plain.query = {{"comp", "list"}};
  EXPECT_EQ(build_request_target(**az, plain, env::Instant{})->url, "http://emulator:10000/dev/c?comp=list&sv=1&sig=abc");
  plain.url = "https://elsewhere/upload?id=1";
  EXPECT_EQ(build_request_target(**az, plain, env::Instant{})->url, "https://elsewhere/upload?id=1");
  EXPECT_EQ(add_store_parameters(**az, StoreRequest{}).headers, (HeaderList{{"x-ms-version", "2025-05-05"}}));

  // Without any Azure credential a request is refused, unless anonymous
  // access was asked for.
  StoreSetup bare{"az://c/x", "http://emulator:10000", std::nullopt, std::nullopt, {}, "dev"};
  ClientConfig unsigned_config = config_of(bare);
  unsigned_config.options.credentials.reset();
  auto refused = build_s3_client(*uri::Url::from_str(bare.location), unsigned_config);
  ASSERT_TRUE(refused);
  auto denied = build_request_target(**refused, StoreRequest{}, env::Instant{});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().find("no Azure credential was configured") != std::string::npos);
  unsigned_config.options.anonymous = true;
  auto anonymous = build_s3_client(*uri::Url::from_str(bare.location), unsigned_config);
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(build_request_target(**anonymous, StoreRequest{}, env::Instant{}));
  EXPECT_TRUE(add_store_parameters(**client, StoreRequest{}).headers.empty());
}

TEST(ObjstoreClient, TakesKeysFromTheLocationUserInformation) {
  for (const auto& [location, expected] : std::vector<std::pair<std::string, std::string>>{
           {"s3://KEY%2F1:SEC@bucket/k", "KEY/1"}, {"s3://KEYONLY@bucket/k", ""}, {"s3://:SEC@bucket/k", ""}}) {
    auto url = uri::Url::from_str(location);
    ASSERT_TRUE(url) << location;
    ClientConfig config;
    config.environment = env::EnvironmentSource::from_map({});
    config.properties.endpoint = "http://h:1";
    config.options.read_environment = false;
    auto client = build_s3_client(*url, std::move(config));
    ASSERT_TRUE(client) << location;
    const auto& explicit_keys = (*client)->session->settings().credentials;
    EXPECT_EQ(explicit_keys ? explicit_keys->access_key_id : "", expected) << location;
  }
}

TEST(ObjstoreErrors, MapsRefusedAnswers) {
  auto client = client_of({"s3://b/x", "http://h:9000"});
  ASSERT_TRUE(client);
  StoreRequest object;
  object.bucket = "b";
  object.key = "k";
  object.operation = "GetObject";
  StoreRequest bucket = object;
  bucket.key = "";
  auto message = [&](const StoreRequest& r, uint16_t status, std::string body) {
    StoreAnswer a;
    a.status = status;
    a.body = std::move(body);
    return store_error(**client, r, a).message();
  };
  EXPECT_EQ(message(object, 503, ""), "s3 GetObject at \"s3://b/k\" failed with 503 ServiceUnavailable: the store answered 503");
  EXPECT_EQ(message(object, 418, "no xml"), "s3 GetObject at \"s3://b/k\" failed with 418 Unknown: the store answered 418");
  EXPECT_EQ(message(object, 403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"),
            "s3 GetObject at \"s3://b/k\" failed with 403 AccessDenied: Access Denied");
  EXPECT_EQ(message(object, 403, "<ErrorResponse><Code>X</Code></ErrorResponse>"),
            "s3 GetObject at \"s3://b/k\" failed with 403 AccessDenied: the store answered 403");
  EXPECT_EQ(message(object, 500, "<Error><Code>E</Code><Message>first\r\nsecond</Message></Error>"),
            "s3 GetObject at \"s3://b/k\" failed with 500 E: first");
  EXPECT_EQ(message(object, 404, "<Error><Code>NoSuchKey</Code></Error>"), "expected a object at \"s3://b/k\", got nothing");
  EXPECT_EQ(message(bucket, 404, ""), "expected a bucket at \"s3://b/\", got nothing");
  EXPECT_EQ(store_error(**client, object, StoreAnswer{412, {}, ""}).kind(), ErrorKind::Conflict);
  EXPECT_EQ(store_error(**client, object, StoreAnswer{409, {}, ""}).kind(), ErrorKind::Conflict);
  std::string long_message(600, 'm');
  EXPECT_EQ(message(object, 500, "<Error><Code>E</Code><Message>" + long_message + "</Message></Error>").size(),
            std::string("s3 GetObject at \"s3://b/k\" failed with 500 E: ").size() + 513);
}

TEST(ObjstoreErrors, ReadsGoogleErrorDocuments) {
  struct Case {
    std::string body;
    std::optional<std::pair<std::string, std::string>> document;  // code, message
  };
  const Case cases[] = {
      {R"({"error": {"code": 404, "message": "No such object", "errors": [{"reason": "notFound"}]}})",
       std::pair<std::string, std::string>{"notFound", "No such object"}},
      {R"({"error": {"code": 404, "message": "gone"}})", std::pair<std::string, std::string>{"404", "gone"}},
      {R"({"error": {"code": "404"}})", std::pair<std::string, std::string>{"404", ""}},
      {R"({"error": {}})", std::pair<std::string, std::string>{"", ""}},
      {R"({"error": "refused"})", std::pair<std::string, std::string>{"", ""}},
      {R"({"kind": "storage#object"})", std::nullopt},
      {"<Error/>", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<StoreErrorDocument> doc = read_json_error_document(c.body);
    ASSERT_EQ(doc.has_value(), c.document.has_value()) << c.body;
    if (!doc) continue;
    EXPECT_EQ(doc->code, c.document->first) << c.body;
    EXPECT_EQ(doc->message, c.document->second) << c.body;
  }
}

TEST(ObjstoreErrors, ReadsRetryAndRegionHints) {
  const std::pair<std::string, std::optional<uint64_t>> retry[] = {
      {"30", 30}, {"31", std::nullopt}, {" +5 ", 5}, {"-1", std::nullopt}, {"5s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}};
  for (const auto& [value, seconds] : retry)
    EXPECT_EQ(retry_after_seconds(HeaderList{{"Retry-After", value}}), seconds) << value;

  auto hint = [](uint16_t status, HeaderList headers, std::string body) {
    return bucket_region_hint(StoreAnswer{status, std::move(headers), std::move(body)});
  };
  EXPECT_EQ(hint(301, {{"x-amz-bucket-region", "eu-west-1"}}, ""), "eu-west-1");
  EXPECT_EQ(hint(301, {{"x-amz-bucket-region", ""}}, ""), std::nullopt);
  EXPECT_EQ(hint(404, {{"x-amz-bucket-region", "eu-west-1"}}, ""), std::nullopt);
  EXPECT_EQ(hint(400, {},
                 "<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region 'us-east-1' is wrong; "
                 "expecting 'eu-central-1'</Message></Error>"),
            "us-east-1");
  EXPECT_EQ(hint(400, {}, "<Error><Code>Other</Code><Message>'a'</Message></Error>"), std::nullopt);
  EXPECT_EQ(hint(400, {}, "<Error><Code>AuthorizationHeaderMalformed</Code><Message>''</Message></Error>"), std::nullopt);

  EXPECT_EQ(metadata_header_name(StoreKind::AmazonS3, " Owner "), "x-amz-meta-owner");
  EXPECT_EQ(metadata_header_name(StoreKind::AmazonS3, "Content-Type"), "content-type");
  EXPECT_EQ(metadata_header_name(StoreKind::GoogleCloudStorage, "x-goog-meta-a"), "x-goog-meta-a");
  EXPECT_EQ(metadata_header_name(StoreKind::AzureBlobStorage, "x-amz-meta-a"), "x-ms-meta-x-amz-meta-a");
  EXPECT_NE(jitter_seed(), jitter_seed());
}


struct PartsCase {
  StoreKind kind;
  uint64_t threshold;
  uint64_t size;
  bool parts;
};

class UploadsInParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(UploadsInParts, FollowsTheThresholdAndTheSingleRequestLimit) {
  const PartsCase& c = GetParam();
  EXPECT_EQ(uploads_in_parts(c.kind, c.threshold, c.size), c.parts);
}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Sizes, UploadsInParts,
    ::testing::Values(
        // Content that reaches the threshold goes in parts, one byte less in one request.
        PartsCase{StoreKind::AmazonS3, 5 * kMiB, 5 * kMiB, true},
        PartsCase{StoreKind::AmazonS3, 5 * kMiB, 5 * kMiB - 1, false},
        // Empty content is one request even under a threshold of 0; anything else is not.
        PartsCase{StoreKind::AmazonS3, 0, 0, false},
        PartsCase{StoreKind::GoogleCloudStorage, 0, 1, true},
        // A threshold above a store's single-request limit gives way to the limit.
        PartsCase{StoreKind::AmazonS3, UINT64_MAX, 5 * kGiB, true},
        PartsCase{StoreKind::AmazonS3, UINT64_MAX, 5 * kGiB - 1, false},
        PartsCase{StoreKind::AzureBlobStorage, UINT64_MAX, 5000 * kMiB, true},
        PartsCase{StoreKind::AzureBlobStorage, UINT64_MAX, 5000 * kMiB - 1, false},
        PartsCase{StoreKind::GoogleCloudStorage, UINT64_MAX, 5 * kGiB, false},
        PartsCase{StoreKind::GoogleCloudStorage, UINT64_MAX, 5 * (kGiB << 10), true}));

// A source of `bytes` that hands out at most `step` bytes a read, and
// answers one interrupted read when it reaches `interrupt_at`.
class ChoppySource final : public coding::ByteSource {
 public:
  ChoppySource(std::string bytes, uint64_t step, uint64_t interrupt_at)
      : bytes_(std::move(bytes)), step_(step), interrupt_at_(interrupt_at) {}
  Result<uint64_t> read(std::span<char> into) override {
    if (position_ == interrupt_at_ && !interrupted_) {
      interrupted_ = true;
      return Error::io(IoError::custom(IoKind::Interrupted, Text::from_static("interrupted")));
    }
    const uint64_t n = std::min<uint64_t>({into.size(), step_, bytes_.size() - position_});
    std::copy_n(bytes_.data() + position_, n, into.data());
    position_ += n;
    return n;
  }

 private:
  std::string bytes_;
  uint64_t step_;
  uint64_t interrupt_at_;
  uint64_t position_ = 0;
  bool interrupted_ = false;
};

struct FillCase {
  const char* label;
  uint64_t total;
  uint64_t part_size;
  uint64_t available;
  std::vector<uint64_t> parts;
  std::string shortfall;
};

TEST(UploadParts, FillsOnePartBufferUntilTheTotalOrAShortfall) {
  const FillCase cases[] = {
      {"whole", 10, 4, 10, {4, 4, 2}, ""},
      {"exact parts", 8, 4, 8, {4, 4}, ""},
      {"nothing", 0, 4, 0, {}, ""},
      {"short", 10, 4, 7, {4}, "expected 10 bytes to upload, got 7"},
      {"empty source", 5, 8, 0, {}, "expected 5 bytes to upload, got 0"},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = "0123456789abcdef";
    // Three bytes a read and an interrupted read inside the second part.
    ChoppySource reader(bytes.substr(0, c.available), 3, 5);
    UploadSource source{reader, c.part_size, c.total, c.total};
    std::string part, read;
    std::vector<uint64_t> sizes;
    Result<bool> filled = true;
    while ((filled = fill_upload_part(source, part)) && *filled) {
      sizes.push_back(part.size());
      read += part;
    }
    EXPECT_EQ(sizes, c.parts);
    EXPECT_EQ(read, bytes.substr(0, read.size()));
    if (c.shortfall.empty()) {
      ASSERT_TRUE(filled) << filled.error().message();
      EXPECT_EQ(read.size(), c.total);
      EXPECT_EQ(source.remaining, 0u);
      // Nothing remains: the last part is left as it was.
      EXPECT_EQ(part, c.parts.empty() ? "" : bytes.substr(c.total - c.parts.back(), c.parts.back()));
    } else {
      ASSERT_FALSE(filled);
      const auto* io = error_as<errors::Io>(filled.error());
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(io->error.kind(), IoKind::UnexpectedEof);
      EXPECT_EQ(filled.error().source_message(), c.shortfall);
      // The failed part leaves the count of what remains as it was.
      EXPECT_EQ(source.remaining, c.total - read.size());
    }
  }
}

}  // namespace
}  // namespace kestrum::objstore
