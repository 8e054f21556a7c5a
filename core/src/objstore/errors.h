#pragma once
// Refused answers and failed exchanges of the object stores as the system's
// errors, and the two hints a refused answer can carry (how long to wait,
// which region a bucket lives in).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/http/agent.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/request.h"

namespace kestrum::objstore {

struct StoreErrorDocument {
  std::string code;
  std::string message;
};

// The code name of a status when the body names none ("AccessDenied").
std::string status_code_name(uint16_t status);

// An S3 or Azure error body: root <Error> with <Code> and <Message>.
std::optional<StoreErrorDocument> read_xml_error_document(std::string_view body);
// A Google JSON error body: {"error": {"code", "message", "errors": [{"reason"}]}}.
std::optional<StoreErrorDocument> read_json_error_document(std::string_view body);

// The error of an answer the calling operation did not accept: 404 Absent,
// 409 and 412 Conflict, every other status Remote.
Error store_error(const S3Client& client, const StoreRequest& request, const StoreAnswer& answer);

// The error of a request that got no answer.
Error transport_error(Word store, const StoreRequest& request, std::string_view location,
                      const http::TransportFailure& failure);

// A retry-after header of at most 30 whole seconds.
std::optional<uint64_t> retry_after_seconds(std::span<const http::HeaderPair> headers);

// The region a 301, 307, 400 or 403 answer names for its bucket.
std::optional<std::string> bucket_region_hint(const StoreAnswer& answer);

// The header name under which a piece of user metadata is sent.
std::string metadata_header_name(StoreKind kind, std::string_view name);

}  // namespace kestrum::objstore
