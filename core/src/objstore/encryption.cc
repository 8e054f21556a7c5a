/*
 * Turns the encryption settings of the storage options into one variant value, refuses it where a
 * store has no such mode, and writes it onto requests as headers. Options enter through
 * encryption_from_properties, which yields a customer key with its digests or one of the other
 * alternatives. check_encryption_for_store has to run before the apply functions, because those
 * silently add nothing for a mode the store lacks. Writes carry the configured mode; reads carry
 * only a customer key, which the store needs again to decrypt.
 */
#include "kestrum/objstore/encryption.h"

#include <fmt/format.h>

#include "kestrum/auth/digest.h"
#include "kestrum/error/try.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/request.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::objstore {

namespace {

Error invalid_input(std::string message) {
  return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_lossy(message)));
}

std::string base64_of(std::span<const uint8_t> digest) {
  return auth::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

// Takes the raw key, not its text. Both digests are computed over the 32 raw bytes, before
// encoding, because the stores compare them with the decoded key. The three base64 texts come out
// 44, 24 and 44 characters long.
Result<CustomerKey> customer_key_from_bytes(std::string_view bytes) {
  if (bytes.size() != 32) return invalid_input(fmt::format("expected an AES256 key of 32 bytes, got {}", bytes.size()));
  auto md5 = auth::md5(bytes);
  auto sha = auth::sha256(bytes);
  return CustomerKey{auth::base64_encode(bytes), base64_of(md5), base64_of(sha)};
}

// Surrounding white space is dropped first, so a key read from a file with a trailing newline
// still decodes. Well-formed base64 of another length gets through here and is refused by the size
// check of customer_key_from_bytes.
Result<CustomerKey> customer_key_from_base64(std::string_view text) {
  std::optional<std::string> bytes = auth::base64_decode(string::trim_unicode_white_space(text));
  if (!bytes) return invalid_input("expected a base64 AES256 key: the text is not standard padded base64");
  return customer_key_from_bytes(*bytes);
}

// The given MD5 is only compared with the one computed from the key, never stored. The match is
// exact on the base64 text, so an MD5 written in hex is refused.
Result<CustomerKey> customer_key_with_md5(std::string_view text, std::string_view md5) {
  KS_ASSIGN_OR_RETURN(CustomerKey key, customer_key_from_base64(text));
  if (string::trim_unicode_white_space(md5) != key.key_md5)
    return invalid_input("expected the customer key's MD5 to match the key it came with");
  return key;
}

// An sse type that names a mode decides first. With no sse type set the keys decide: sse_key alone
// is read as a customer key, kms_key_id selects single-layer KMS, and neither gives an empty
// optional, which the apply functions treat as nothing to send.
Result<std::optional<ServerSideEncryption>> encryption_from_properties(const s3::StorageProperties& p) {
  const std::optional<std::string>& k = p.sse_key;
  // Dereferences k, so each call has to stay behind a check that sse_key is set.
  auto customer = [&]() -> Result<CustomerKey> {
    return p.sse_key_digest ? customer_key_with_md5(*k, *p.sse_key_digest) : customer_key_from_base64(*k);
  };
  // A KMS key may also arrive in the generic key option: type "aws:kms" with only sse_key "abc"
  // gives key_id "abc". If both are set, kms_key_id wins; if neither is, key_id stays empty.
  auto kms = [&](bool dual) {
    KmsKey key;
    key.key_id = p.kms_key_id ? p.kms_key_id : k;
    key.context = p.encryption_context;
    key.bucket_key = p.bucket_key_enabled;
    key.dual_layer = dual;
    return std::optional<ServerSideEncryption>(std::move(key));
  };
  std::string type;
  if (p.sse_type) type = string::ascii_lowercase(string::trim_unicode_white_space(*p.sse_type));
  if (p.sse_type && type != "none" && type != "false" && type != "disabled") {
    if (type == "s3" || type == "aes256" || type == "sse-s3" || type == "sse_s3" || type == "managed") {
      // AES256 is also the algorithm of customer keys, so a key given next to this type switches
      // to the customer's key; only without one does the store manage the keys.
      if (!k) return std::optional<ServerSideEncryption>(S3Managed{});
      KS_ASSIGN_OR_RETURN(CustomerKey key, customer());
      return std::optional<ServerSideEncryption>(std::move(key));
    }
    if (type == "kms" || type == "cmek" || type == "aws:kms" || type == "sse-kms" || type == "sse_kms") return kms(false);
    if (type == "dsse" || type == "dsse-kms" || type == "aws:kms:dsse") return kms(true);
    if (type == "sse-c" || type == "sse_c" || type == "cpk" || type == "custom" || type == "customer") {
      if (!k) return invalid_input("expected a customer key alongside an sse type of sse-c");
      KS_ASSIGN_OR_RETURN(CustomerKey key, customer());
      return std::optional<ServerSideEncryption>(std::move(key));
    }
    if (type == "scope") {
      if (!k) return invalid_input("expected an encryption scope name alongside an sse type of scope");
      return std::optional<ServerSideEncryption>(EncryptionScope{*k});
    }
    return invalid_input(
        fmt::format("expected an sse type of none, AES256, aws:kms, aws:kms:dsse, sse-c, or scope, got {}", type));
  }
  if (k && !p.kms_key_id) {
    Result<CustomerKey> key = customer();
    // With neither a type nor an MD5, the text may really be a managed key's id, which fails to
    // decode as a 32-byte key, so the error adds a hint. An MD5 marks it as a customer key, and
    // its error passes unchanged.
    if (!key && !p.sse_key_digest) {
      std::string message = key.error().message();
      // The message is wrapped in a new Io error below, so the prefix is cut off to keep it from
      // appearing twice.
      constexpr std::string_view prefix = "codec I/O error: ";
      if (message.starts_with(prefix)) message.erase(0, prefix.size());
      return invalid_input(message + "; name an sse type of aws:kms if the key is a managed key");
    }
    if (!key) return std::move(key).error();
    return std::optional<ServerSideEncryption>(std::move(*key));
  }
  if (p.kms_key_id) return kms(false);
  return std::optional<ServerSideEncryption>();
}

// Store-managed encryption and customer keys pass for every store; only scopes outside Azure,
// dual-layer KMS on Google and KMS of either kind on Azure are refused.
Status check_encryption_for_store(const ServerSideEncryption& encryption, StoreKind kind) {
  std::string_view store = store_display_name(kind);
  if (std::holds_alternative<EncryptionScope>(encryption) && kind != StoreKind::AzureBlobStorage)
    return invalid_input(fmt::format("{}: an encryption scope is Azure's shape for a managed key; on this store name the "
                                     "key itself with Encryption::kms",
                                     store));
  if (const auto* kms = std::get_if<KmsKey>(&encryption)) {
    if (kind == StoreKind::GoogleCloudStorage && kms->dual_layer)
      return invalid_input("Google Cloud Storage: dual-layer encryption is Amazon S3's; Google Cloud Storage encrypts a "
                           "CMEK object once");
    if (kind == StoreKind::AzureBlobStorage)
      return invalid_input("Azure Blob Storage: a managed encryption key on Azure is configured as an account encryption "
                           "scope; name one with Encryption::scope");
  }
  return ok();
}

namespace {

// Amazon S3 checks the key against its MD5, the other two against its SHA-256, which is why
// CustomerKey holds both digests.
void customer_key_headers(StoreRequest& r, StoreKind kind, const CustomerKey& key) {
  switch (kind) {
    case StoreKind::AmazonS3:
      r.with_header("x-amz-server-side-encryption-customer-algorithm", "AES256")
          .with_header("x-amz-server-side-encryption-customer-key", key.key)
          .with_header("x-amz-server-side-encryption-customer-key-MD5", key.key_md5);
      break;
    case StoreKind::GoogleCloudStorage:
      r.with_header("x-goog-encryption-algorithm", "AES256")
          .with_header("x-goog-encryption-key", key.key)
          .with_header("x-goog-encryption-key-sha256", key.key_sha256);
      break;
    case StoreKind::AzureBlobStorage:
      r.with_header("x-ms-encryption-algorithm", "AES256")
          .with_header("x-ms-encryption-key", key.key)
          .with_header("x-ms-encryption-key-sha256", key.key_sha256);
      break;
  }
}

}  // namespace

void apply_write_encryption(StoreRequest& r, StoreKind kind, const std::optional<ServerSideEncryption>& encryption) {
  if (!encryption) return;
  if (const auto* key = std::get_if<CustomerKey>(&*encryption)) return customer_key_headers(r, kind, *key);
  if (std::holds_alternative<S3Managed>(*encryption)) {
    if (kind == StoreKind::AmazonS3) r.with_header("x-amz-server-side-encryption", "AES256");
    return;
  }
  if (const auto* scope = std::get_if<EncryptionScope>(&*encryption)) {
    if (kind == StoreKind::AzureBlobStorage) r.with_header("x-ms-encryption-scope", scope->name);
    return;
  }
  // The three other alternatives have returned by now. A new alternative in the variant needs its
  // own branch above, or std::get throws here.
  const auto& kms = std::get<KmsKey>(*encryption);
  if (kind == StoreKind::AmazonS3) {
    r.with_header("x-amz-server-side-encryption", kms.dual_layer ? "aws:kms:dsse" : "aws:kms");
    if (kms.key_id) r.with_header("x-amz-server-side-encryption-aws-kms-key-id", *kms.key_id);
    // S3 expects the context base64-encoded in this header, so the setting holds the plain text
    // and is encoded only here.
    if (kms.context) r.with_header("x-amz-server-side-encryption-context", auth::base64_encode(*kms.context));
    // Three states: unset sends no header and leaves the choice to the bucket's configuration,
    // while an explicit false is sent as "false".
    if (kms.bucket_key)
      r.with_header("x-amz-server-side-encryption-bucket-key-enabled", *kms.bucket_key ? "true" : "false");
  } else if (kind == StoreKind::GoogleCloudStorage && kms.key_id) {
    r.with_header("x-goog-encryption-kms-key-name", *kms.key_id);
    r.with_query("kmsKeyName", *kms.key_id);
  }
}

// Objects under managed keys are decrypted by the store itself, so those modes add nothing to a
// read.
void apply_read_encryption(StoreRequest& r, StoreKind kind, const std::optional<ServerSideEncryption>& encryption) {
  if (encryption)
    if (const auto* key = std::get_if<CustomerKey>(&*encryption)) customer_key_headers(r, kind, *key);
}

}  // namespace kestrum::objstore
