#pragma once
// The pieces the object requests and the uploads in parts share: building a
// request, reading an answer, and the forms a write condition and a Google
// object description take.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/objstore/request.h"

namespace kestrum::objstore {

// The unit a Google resumable session takes every chunk but the last in.
inline constexpr uint64_t kGcsChunk = 262144;
// The smallest part of an S3 multipart upload but the last.
inline constexpr uint64_t kS3MinPart = 5 * 1024 * 1024;

std::string gcs_bucket_path(std::string_view bucket);
std::string gcs_object_path(std::string_view bucket, std::string_view key);
StoreRequest new_request(std::string_view method, Word operation, std::string_view bucket, std::string_view key);
// A status of 2xx.
bool accepted(const StoreAnswer& answer);
// A Remote "MalformedResponse" error of the request's operation.
Error malformed(const S3Client& client, const StoreRequest& request, uint16_t status, std::string message);
std::optional<uint64_t> read_u64(std::string_view text);
// The answer's body as a JSON object.
Result<json::DocumentNode> json_answer(const S3Client& client, const StoreRequest& request, const StoreAnswer& answer);
std::optional<std::string> json_text(const json::DocumentNode& doc, std::string_view key);
uint64_t json_u64(const json::DocumentNode& doc, std::string_view key);
Error io_error(IoKind kind, std::string message);

// The JSON description of a new Google object.
std::string gcs_object_resource(std::string_view key, std::string_view content_type, UserMetadata metadata);
// The condition of a write as S3 and Azure headers (If-Match on an ETag,
// If-None-Match: * for a new object).
void add_condition_headers(StoreRequest& r, const WriteCondition& condition);
// The condition of a Google upload: the generation it replaces, 0 for none.
void add_generation_condition(StoreRequest& r, const WriteCondition& condition);

}  // namespace kestrum::objstore
