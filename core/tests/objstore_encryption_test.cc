#include <gtest/gtest.h>

#include <string>

#include "kestrum/auth/digest.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/encryption.h"
#include "kestrum/objstore/request.h"

namespace kestrum::objstore {
namespace {

const std::string kKeyBytes(32, 'k');
const std::string kKey = auth::base64_encode(kKeyBytes);

std::string io_message(const Error& e) {
  std::string m = e.message();
  constexpr std::string_view prefix = "codec I/O error: ";
  return m.starts_with(prefix) ? m.substr(prefix.size()) : m;
}

TEST(ObjstoreEncryption, AcceptsCustomerKeysWithTheirDigests) {
  auto key = customer_key_from_base64(" " + kKey + "\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, kKey);
  auto md5 = auth::md5(kKeyBytes);
  std::string md5_text = auth::base64_encode(std::string_view(reinterpret_cast<const char*>(md5.data()), 16));
  EXPECT_EQ(key->key_md5, md5_text);
  EXPECT_TRUE(customer_key_with_md5(kKey, "  " + md5_text + " "));
  const std::pair<Result<CustomerKey>, std::string> refused[] = {
      {customer_key_from_base64(kKey.substr(0, kKey.size() - 1)), "expected a base64 AES256 key: "},
      {customer_key_from_bytes(std::string(16, 'k')), "expected an AES256 key of 32 bytes, got 16"},
      {customer_key_from_bytes(std::string(33, 'k')), "expected an AES256 key of 32 bytes, got 33"},
      {customer_key_with_md5(kKey, key->key_sha256), "expected the customer key's MD5 to match the key it came with"},
  };
  for (const auto& [result, message] : refused) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(io_message(result.error()).starts_with(message)) << result.error().message();
    EXPECT_EQ(result.error().message().find(kKey), std::string::npos);
  }
}

TEST(ObjstoreEncryption, ReadsTheSettingFromTheOptions) {
  struct Case {
    std::optional<std::string> type, key, kms;
    std::string expected;  // variant index, or the start of the refusal
  };
  const Case cases[] = {
      {"AES256", std::nullopt, std::nullopt, "0"},
      {" SSE-S3 ", kKey, std::nullopt, "2"},
      {"aws:kms", std::nullopt, "arn:key", "1"},
      {"aws:kms:dsse", "key-from-K", std::nullopt, "1"},
      {"sse-c", kKey, std::nullopt, "2"},
      {"scope", "my-scope", std::nullopt, "3"},
      {"none", std::nullopt, "arn:key", "1"},
      {std::nullopt, kKey, std::nullopt, "2"},
      {std::nullopt, std::nullopt, std::nullopt, "none"},
      {"sse-c", std::nullopt, std::nullopt, "expected a customer key alongside an sse type of sse-c"},
      {"scope", std::nullopt, std::nullopt, "expected an encryption scope name alongside an sse type of scope"},
      {"rot13", std::nullopt, std::nullopt,
       "expected an sse type of none, AES256, aws:kms, aws:kms:dsse, sse-c, or scope, got rot13"},
      {std::nullopt, "not-a-key", std::nullopt, "expected a base64 AES256 key: "},
  };
  for (const Case& c : cases) {
    s3::StorageProperties p;
    p.sse_type = c.type;
    p.sse_key = c.key;
    p.kms_key_id = c.kms;
    auto got = encryption_from_properties(p);
    if (c.expected.size() > 4) {
      ASSERT_FALSE(got) << c.expected;
      EXPECT_TRUE(io_message(got.error()).starts_with(c.expected)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got ? std::to_string((*got)->index()) : "none", c.expected) << c.type.value_or("-");
    }
  }
  s3::StorageProperties managed;
  managed.sse_key = "arn:aws:kms:key";
  auto hint = encryption_from_properties(managed);
  ASSERT_FALSE(hint);
  EXPECT_TRUE(io_message(hint.error()).ends_with("; name an sse type of aws:kms if the key is a managed key"));
}

TEST(ObjstoreEncryption, SendsEachStoresHeaders) {
  CustomerKey key = *customer_key_from_bytes(kKeyBytes);
  auto names = [](const StoreRequest& r) {
    std::string out;
    for (const auto& [name, value] : r.headers) out += name + "=" + value + ";";
    for (const auto& [name, value] : r.query) out += "?" + name + "=" + value + ";";
    return out;
  };
  auto write = [&](StoreKind kind, ServerSideEncryption e) {
    StoreRequest r;
    apply_write_encryption(r, kind, e);
    return names(r);
  };
  EXPECT_EQ(write(StoreKind::AmazonS3, KmsKey{}), "x-amz-server-side-encryption=aws:kms;");
  EXPECT_EQ(write(StoreKind::AmazonS3, KmsKey{"id", "{}", false, true}),
            "x-amz-server-side-encryption=aws:kms:dsse;x-amz-server-side-encryption-aws-kms-key-id=id;"
            "x-amz-server-side-encryption-context=e30=;x-amz-server-side-encryption-bucket-key-enabled=false;");
  EXPECT_EQ(write(StoreKind::GoogleCloudStorage, KmsKey{"k1"}), "x-goog-encryption-kms-key-name=k1;?kmsKeyName=k1;");
  EXPECT_EQ(write(StoreKind::GoogleCloudStorage, KmsKey{}), "");
  EXPECT_EQ(write(StoreKind::GoogleCloudStorage, S3Managed{}), "");
  EXPECT_EQ(write(StoreKind::AzureBlobStorage, EncryptionScope{"s"}), "x-ms-encryption-scope=s;");
  EXPECT_EQ(write(StoreKind::AmazonS3, key),
            "x-amz-server-side-encryption-customer-algorithm=AES256;x-amz-server-side-encryption-customer-key=" + kKey +
                ";x-amz-server-side-encryption-customer-key-MD5=" + key.key_md5 + ";");
  StoreRequest read;
  apply_read_encryption(read, StoreKind::AzureBlobStorage, ServerSideEncryption(key));
  EXPECT_EQ(names(read), "x-ms-encryption-algorithm=AES256;x-ms-encryption-key=" + kKey +
                             ";x-ms-encryption-key-sha256=" + key.key_sha256 + ";");
  StoreRequest plain;
  apply_read_encryption(plain, StoreKind::AmazonS3, ServerSideEncryption(KmsKey{"id"}));
  EXPECT_TRUE(plain.headers.empty());

  const std::pair<ServerSideEncryption, StoreKind> refused[] = {
      {EncryptionScope{"s"}, StoreKind::AmazonS3},
      {EncryptionScope{"s"}, StoreKind::GoogleCloudStorage},
      {KmsKey{std::nullopt, std::nullopt, std::nullopt, true}, StoreKind::GoogleCloudStorage},
      {KmsKey{}, StoreKind::AzureBlobStorage},
  };
  for (const auto& [e, kind] : refused) EXPECT_FALSE(check_encryption_for_store(e, kind));
  EXPECT_TRUE(check_encryption_for_store(KmsKey{}, StoreKind::GoogleCloudStorage));
  EXPECT_TRUE(check_encryption_for_store(key, StoreKind::AzureBlobStorage));
}

}  // namespace
}  // namespace kestrum::objstore
