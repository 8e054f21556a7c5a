/*
 * Checks the table that turns one key and value into a change of client options or storage
 * properties, and the parser for Azure connection strings. Each key is normalized first, the row
 * it selects parses the value, and the result lands in the returned options or in the properties
 * passed along. The helper carries both from call to call, so later assertions in a test depend on
 * the earlier calls. A refused value is expected to leave the earlier state as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/s3/option_table.h"

namespace kestrum::s3 {
namespace {

// Applies options the way every source does: trimmed values, normal keys.
struct Applied {
  // Both members live as long as the helper, so successive calls add up as they would for a list
  // of options.
  ClientOptions options = default_client_options();
  StorageProperties properties;
  Status apply(std::string_view given_key, std::string_view value) {
    // The normalized key selects the row, while the key as given is passed too because error
    // messages quote it. The options come back as a new value; the properties are updated through
    // the argument.
    auto got = apply_storage_option(options, normalize_option_key(given_key), given_key, value, properties);
    // Returning here leaves the held options untouched, since they are replaced only after a
    // success.
    if (!got.has_value()) return std::move(got.error());
    options = std::move(*got);
    return ok();
  }
};

// An unknown key is a success, not an error. The part size stays at its default of 16777216 bytes,
// which is 16 MiB.
TEST(OptionTable, UnknownKeysChangeNothing) {
  Applied a;
  ASSERT_TRUE(a.apply("no_such_option", "x").has_value());
  EXPECT_EQ(a.options.part_size, 16777216u);
  EXPECT_FALSE(a.properties.endpoint.has_value());
}

// Several spellings lead to one row, and one row may fill several fields. The _s3 suffix selects a
// separate endpoint, access_token fills both the Google and the Azure token, and oauth2_token
// touches Google alone. Keys that share a field, such as region and location, overwrite each
// other, so the last call wins.
TEST(OptionTable, PrefixedKeysReachTheirRows) {
  Applied a;
  ASSERT_TRUE(a.apply("AWS_S3_ENDPOINT_URL", "http://e").has_value());
  EXPECT_EQ(a.properties.endpoint, "http://e");
  EXPECT_FALSE(a.properties.s3_endpoint.has_value());
  ASSERT_TRUE(a.apply("endpoint_url_s3", "http://s3").has_value());
  EXPECT_EQ(a.properties.s3_endpoint, "http://s3");
  ASSERT_TRUE(a.apply("google_access_token", "tok").has_value());
  EXPECT_EQ(a.properties.google.access_token, "tok");
  EXPECT_EQ(a.properties.azure.bearer_token, "tok");
  ASSERT_TRUE(a.apply("oauth2_token", "only-google").has_value());
  EXPECT_EQ(a.properties.google.access_token, "only-google");
  EXPECT_EQ(a.properties.azure.bearer_token, "tok");
  ASSERT_TRUE(a.apply("region", "r1").has_value());
  ASSERT_TRUE(a.apply("location", "r2").has_value());
  EXPECT_EQ(a.properties.region, "r2");
  ASSERT_TRUE(a.apply("azure_client_id", "cid").has_value());
  EXPECT_EQ(a.properties.client_id, "cid");
}

TEST(OptionTable, ClientCountsAndFlags) {
  Applied a;
  // The three spellings agree because mb and MiB both mean 1048576 bytes: 16 * 1048576 = 16777216.
  for (std::string_view v : {"16mb", "16 MiB", "16777216"}) {
    ASSERT_TRUE(a.apply("part_size", v).has_value()) << v;
    EXPECT_EQ(a.options.part_size, 16777216u);
  }
  // The message repeats Part-Size as typed, not the normalized part_size.
  auto decimal = a.apply("Part-Size", "1.5mb");
  ASSERT_FALSE(decimal.has_value());
  EXPECT_EQ(decimal.error().source_message(), "expected a byte count for Part-Size, got 1.5mb");
  // 20000000000 * 2^30 is about 2.1e19, above the 64-bit limit of about 1.8e19, so the count is
  // held at the maximum and not wrapped.
  ASSERT_TRUE(a.apply("multipart_threshold", "20000000000g").has_value());
  EXPECT_EQ(a.options.multipart_threshold, UINT64_MAX);

  // Attempts include the first try, so retries are stored plus one: 0 gives 1 and 4 gives 5. Zero
  // attempts is raised to 1, and the largest retry count stays at 4294967295 where adding one
  // would wrap to 0.
  ASSERT_TRUE(a.apply("max_attempts", "0").has_value());
  EXPECT_EQ(a.options.max_attempts, 1u);
  ASSERT_TRUE(a.apply("max_retries", "0").has_value());
  EXPECT_EQ(a.options.max_attempts, 1u);
  ASSERT_TRUE(a.apply("num_retries", "4").has_value());
  EXPECT_EQ(a.options.max_attempts, 5u);
  ASSERT_TRUE(a.apply("max_retries", "4294967295").has_value());
  EXPECT_EQ(a.options.max_attempts, 4294967295u);
  // The page size is capped at 65535, so 100000 is lowered and not refused.
  ASSERT_TRUE(a.apply("max_keys", "100000").has_value());
  EXPECT_EQ(a.options.list_page_size, 65535u);

  // This key is the inverse of path_style and writes the same field, so true here stores false.
  ASSERT_TRUE(a.apply("virtual_hosted_style_request", "true").has_value());
  EXPECT_EQ(a.options.path_style, false);
  ASSERT_TRUE(a.apply("path_style", "true").has_value());
  EXPECT_EQ(a.options.path_style, true);

  ASSERT_TRUE(a.apply("timeout", "1e3").has_value());
  EXPECT_EQ(a.options.request_timeout, (OptionDuration{1000, 0}));
  // Negative zero counts as zero and passes, while -1 is a number but out of range and gets a
  // different message from text that is no number.
  ASSERT_TRUE(a.apply("timeout", "-0").has_value());
  EXPECT_EQ(a.options.request_timeout, (OptionDuration{0, 0}));
  EXPECT_EQ(a.apply("timeout", "-1").error().source_message(),
            "expected a duration of at least zero seconds for timeout, got -1");
  EXPECT_EQ(a.apply("timeout", "ten").error().source_message(), "expected seconds for timeout, got ten");

  ASSERT_TRUE(a.apply("proxy", "http://proxy:3128").has_value());
  EXPECT_EQ(a.options.proxy, "http://proxy:3128");
}

// Saying no leaves the credentials in place; saying yes removes them, so that a client marked
// anonymous holds no key to sign with.
TEST(OptionTable, AnonymousRemovesExplicitCredentials) {
  Applied a;
  a.options.credentials = new_aws_credentials("AK", "S");
  ASSERT_TRUE(a.apply("anonymous", "no").has_value());
  EXPECT_TRUE(a.options.credentials.has_value());
  ASSERT_TRUE(a.apply("anonymous", "yes").has_value());
  EXPECT_TRUE(a.options.anonymous);
  EXPECT_FALSE(a.options.credentials.has_value());
}

TEST(OptionTable, PropertiesAndWords) {
  Applied a;
  ASSERT_TRUE(a.apply("sse", "aws:kms").has_value());
  // The scope replaces the earlier aws:kms type: the type becomes the word scope and the key field
  // holds the scope's name.
  ASSERT_TRUE(a.apply("encryption_scope", "my-scope").has_value());
  EXPECT_EQ(a.properties.sse_type, "scope");
  EXPECT_EQ(a.properties.sse_key, "my-scope");
  ASSERT_TRUE(a.apply("storage_class", "GLACIER").has_value());
  EXPECT_EQ(a.properties.s3.storage_class, "GLACIER");
  EXPECT_EQ(a.properties.google.storage_class, "GLACIER");
  ASSERT_TRUE(a.apply("checksum_algorithm", "SHA-256").has_value());
  EXPECT_EQ(a.properties.s3.checksum_algorithm, ChecksumAlgorithm::SHA256);
  ASSERT_TRUE(a.apply("blob_type", "Append_Blob").has_value());
  EXPECT_EQ(a.properties.azure.blob_type, AzureBlobType::Append);
  // Case is ignored for this word but underscores are not, unlike blob_type and checksum_algorithm
  // above.
  ASSERT_TRUE(a.apply("credential_source", "ec2INSTANCEmetadata").has_value());
  EXPECT_EQ(a.properties.credential_source, CredentialSource::Ec2InstanceMetadata);
  auto underscored = a.apply("credential_source", "Ec2_Instance_Metadata");
  ASSERT_FALSE(underscored.has_value());
  EXPECT_NE(underscored.error().message().find("expected Environment, Ec2InstanceMetadata or EcsContainer, got "
                                               "\"Ec2_Instance_Metadata\""),
            std::string::npos);
  // A profile file's value reaches the parser as written.
  EXPECT_EQ(parse_credential_source(" EcsContainer\t"), CredentialSource::EcsContainer);
  // The refusal above and the direct parser call leave the stored source as it was.
  EXPECT_EQ(a.properties.credential_source, CredentialSource::Ec2InstanceMetadata);
  // The next two keys take a word of their own besides the usual booleans: requester means true,
  // and legacy means false.
  ASSERT_TRUE(a.apply("requester_pays", "requester").has_value());
  EXPECT_TRUE(a.properties.s3.requester_pays);
  ASSERT_TRUE(a.apply("sts_regional_endpoints", "legacy").has_value());
  EXPECT_EQ(a.properties.sts_regional_endpoints, false);
  ASSERT_TRUE(a.apply("sts_regional_endpoints", "1").has_value());
  EXPECT_EQ(a.properties.sts_regional_endpoints, true);
  // The leading space and both question marks go, so the token can be appended to a query without
  // doubling the separator.
  ASSERT_TRUE(a.apply("sas_token", " ??sv=1&sig=x").has_value());
  EXPECT_EQ(a.properties.azure.sas_token, "sv=1&sig=x");
  ASSERT_TRUE(a.apply("authority_host", "https://login.example//").has_value());
  EXPECT_EQ(a.properties.azure.authority_host, "https://login.example");
}

// Signer keys are an error, unlike unknown keys, because ignoring them would hide that the request
// is not honoured. The region set before the refusal survives it.
TEST(OptionTable, RefusedSignerKeysChangeNothing) {
  Applied a;
  ASSERT_TRUE(a.apply("region", "r").has_value());
  auto refused = a.apply("AWS_Signer_Endpoint", "http://signer");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().source_message(),
            "AWS_Signer_Endpoint asks for something this object-store client does not do; remove it rather than "
            "have it silently not happen");
  EXPECT_EQ(a.properties.region, "r");
}

TEST(AzureConnectionString, ReadsAccountsEndpointsAndDevelopmentStorage) {
  // Each part is split at its first equals sign, so the key keeps its == padding. With no explicit
  // endpoint the address is built as protocol, account, blob and suffix, with HTTP lowered to
  // http.
  AzureStorageConfig documented = parse_azure_connection_string(
      {}, "DefaultEndpointsProtocol=HTTP;AccountName=acct;AccountKey=a2V5==;EndpointSuffix=core.example.net");
  EXPECT_EQ(documented.account_name, "acct");
  EXPECT_EQ(documented.account_key, "a2V5==");
  EXPECT_EQ(documented.blob_endpoint, "http://acct.blob.core.example.net");

  // Field names ignore case, and the protocol and suffix fall back to https and core.windows.net.
  EXPECT_EQ(parse_azure_connection_string({}, "accountname=only").blob_endpoint,
            "https://only.blob.core.windows.net");
  // An explicit BlobEndpoint is used instead of a built one and loses its trailing slashes. Empty
  // parts and a part without an equals sign are skipped.
  AzureStorageConfig given =
      parse_azure_connection_string({}, ";;AccountName=acct;BlobEndpoint=http://h:1/acct///;junk;");
  EXPECT_EQ(given.blob_endpoint, "http://h:1/acct");

  // An empty account name gives nothing to build an address from, and the endpoint held before is
  // cleared so it cannot be paired with the new key.
  AzureStorageConfig held;
  held.blob_endpoint = "http://old";
  EXPECT_FALSE(parse_azure_connection_string(held, "AccountName=;AccountKey=k").blob_endpoint.has_value());

  AzureStorageConfig before;
  before.sas_token = "sv=earlier";
  // The development flag overrides the account named beside it: name, key and endpoint all come
  // from the built-in storage settings.
  AzureStorageConfig dev = parse_azure_connection_string(
      before, "UseDevelopmentStorage=TRUE;AccountName=real;SharedAccessSignature=??sig=real-secret");
  EXPECT_EQ(dev.account_name, "devstoreaccount1");
  EXPECT_EQ(dev.blob_endpoint, DevelopmentStorage{}.blob_endpoint);
  EXPECT_EQ(dev.account_key, DevelopmentStorage{}.account_key);
  // A signature given with the development flag is kept, its "?" removed.
  EXPECT_EQ(dev.sas_token, "sig=real-secret");
  // Without a signature in the string, the one held before stays.
  EXPECT_EQ(parse_azure_connection_string(before, "UseDevelopmentStorage=1").sas_token, "sv=earlier");
  // The word yes does not switch development storage on here, so the named account is used.
  EXPECT_EQ(parse_azure_connection_string({}, "UseDevelopmentStorage=yes;AccountName=a").account_name, "a");
  EXPECT_EQ(parse_azure_connection_string({}, "SharedAccessSignature=??sv=1").sas_token, "sv=1");
}

}  // namespace
}  // namespace kestrum::s3
