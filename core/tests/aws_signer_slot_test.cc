#include <gtest/gtest.h>

#include <string>

#include "kestrum/aws/signer_slot.h"

namespace kestrum::aws {
namespace {

TEST(SignerSlot, ReusesTheSignerOnlyForTheSameCredentialsAndRegion) {
  SignerSlot slot;
  AwsCredentials a = new_aws_credentials("AK1", "S1");
  auto first = slot.signer_for(a, "us-east-1");
  EXPECT_EQ(slot.signer_for(a, "us-east-1"), first);
  EXPECT_NE(slot.signer_for(a, "eu-west-1"), first);

  AwsCredentials expiring = a;
  expiring.expiration = env::Instant{1700000000, 0};
  auto region_signer = slot.signer_for(a, "us-east-1");
  auto with_expiry = slot.signer_for(expiring, "us-east-1");
  EXPECT_NE(with_expiry, region_signer);  // differs only in its expiry
  EXPECT_EQ(with_expiry->region(), "us-east-1");
  EXPECT_EQ(with_expiry->service(), "s3");
  EXPECT_NE(with_expiry->display().find("session_token: none"), std::string::npos);
  EXPECT_NE(slot.signer_for(with_session_token(a, "T"), "us-east-1")->display().find("session_token: ***"),
            std::string::npos);
}

TEST(SignerSlot, InvalidationForgetsOnlyTheCredentialThatSigned) {
  int calls = 0;
  AwsLease lease(kAwsLeaseLabel, kAwsLeaseTimings, [&](env::Instant) -> Result<std::optional<AwsCredentials>> {
    ++calls;
    return std::optional<AwsCredentials>(new_aws_credentials("AK" + std::to_string(calls), "S"));
  });
  SignerSlot slot;
  AwsCredentials held = **lease.current_credential({0, 0});
  auto old_signer = slot.signer_for(new_aws_credentials("AK0", "S"), "r");  // an older credential signed
  slot.invalidate(lease);
  EXPECT_EQ((*lease.current_credential({1, 0}))->access_key_id, held.access_key_id);  // kept
  EXPECT_EQ(calls, 1);

  slot.signer_for(held, "r");
  slot.invalidate(lease);
  EXPECT_TRUE(lease.forced_refresh());
  EXPECT_EQ((*lease.current_credential({2, 0}))->access_key_id, "AK2");
  // The slot was emptied: the next request builds a new signer.
  EXPECT_NE(slot.signer_for(new_aws_credentials("AK0", "S"), "r"), old_signer);
  slot.invalidate(lease);  // a signer is cached for AK0, not the held AK2
  EXPECT_EQ((*lease.current_credential({3, 0}))->access_key_id, "AK2");
}

}  // namespace
}  // namespace kestrum::aws

namespace kestrum::aws {
namespace {

TEST(SignerSlot, AuthorizesS3Requests) {
  AwsLease lease(kAwsLeaseLabel, kAwsLeaseTimings, [](env::Instant) -> Result<std::optional<AwsCredentials>> {
    return std::optional<AwsCredentials>();
  });
  SignerSlot slot;
  S3RequestToSign put{"PUT", "b.s3.amazonaws.com", "/k", {}, {}, std::string_view("body")};

  // Nothing found: unsigned.
  auto unsigned_headers = authorize_s3_request(lease, slot, "us-east-1", "https", auth::PayloadSigning::Automatic,
                                               put, {0, 0});
  ASSERT_TRUE(unsigned_headers.has_value());
  EXPECT_TRUE(unsigned_headers->empty());

  AwsLease keyed(kAwsLeaseLabel, kAwsLeaseTimings, [](env::Instant) -> Result<std::optional<AwsCredentials>> {
    return std::optional<AwsCredentials>(with_session_token(new_aws_credentials("AK", "S"), "TOK"));
  });
  auto signed_headers = authorize_s3_request(keyed, slot, "us-east-1", "http", auth::PayloadSigning::Automatic, put,
                                             {1700000000, 0});
  ASSERT_TRUE(signed_headers.has_value());
  ASSERT_EQ(signed_headers->size(), 4u);
  EXPECT_EQ((*signed_headers)[1].second, auth::hex_lower(auth::sha256("body")));  // plain http hashes the body
  EXPECT_EQ((*signed_headers)[2], auth::HeaderPair("x-amz-security-token", "TOK"));
  EXPECT_TRUE((*signed_headers)[3].second.starts_with("AWS4-HMAC-SHA256 Credential=AK/20231114/us-east-1/s3/"));

  AwsLease failing(kAwsLeaseLabel, kAwsLeaseTimings, [](env::Instant) -> Result<std::optional<AwsCredentials>> {
    return Error::io(IoError::custom(IoKind::PermissionDenied, Text::from_static("no way")));
  });
  auto refused = authorize_s3_request(failing, slot, "us-east-1", "https", auth::PayloadSigning::Automatic, put,
                                      {0, 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().source_message(), "no way");
}

}  // namespace
}  // namespace kestrum::aws
