#pragma once
// Server-side encryption of the objects a client writes: the setting read
// from the storage options, the customer key with its digests, and the
// headers (and one query pair) each store expects on writes and reads.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrum/error/error.h"
#include "kestrum/s3/properties.h"

namespace kestrum::objstore {

enum class StoreKind : uint8_t;
struct StoreRequest;

// A customer-supplied AES-256 key: the key, its MD5 and its SHA-256, each in
// standard base64. The key bytes themselves are not kept.
struct CustomerKey {
  std::string key, key_md5, key_sha256;
};
Result<CustomerKey> customer_key_from_bytes(std::string_view bytes);
Result<CustomerKey> customer_key_from_base64(std::string_view text);
Result<CustomerKey> customer_key_with_md5(std::string_view text, std::string_view md5);

struct S3Managed {};
struct KmsKey {
  std::optional<std::string> key_id{}, context{};
  std::optional<bool> bucket_key{};
  bool dual_layer = false;
};
struct EncryptionScope {
  std::string name;
};
using ServerSideEncryption = std::variant<S3Managed, KmsKey, CustomerKey, EncryptionScope>;

// The setting the storage options name (sse_type, the key, its MD5, the KMS
// key id, context and bucket-key switch); none when they name none.
Result<std::optional<ServerSideEncryption>> encryption_from_properties(const s3::StorageProperties& properties);

// Refuses a setting the store does not offer (Io invalid input).
Status check_encryption_for_store(const ServerSideEncryption& encryption, StoreKind kind);

// Appends the headers of an object write (and Google's kmsKeyName).
void apply_write_encryption(StoreRequest& request, StoreKind kind, const std::optional<ServerSideEncryption>& encryption);
// Appends the customer-key headers of a read (or of a part upload).
void apply_read_encryption(StoreRequest& request, StoreKind kind, const std::optional<ServerSideEncryption>& encryption);

}  // namespace kestrum::objstore
