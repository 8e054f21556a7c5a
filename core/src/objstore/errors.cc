/*
 * Turns refused answers and failed exchanges into the system's errors, and reads from answers what
 * a retry can use. store_error picks the body parser by store, falls back to a name made from the
 * status, and then lets the status choose the kind of error. transport_error covers requests that
 * got no answer at all. The hint functions return an empty optional when an answer says nothing
 * usable, so a caller needs its own default. metadata_header_name stands apart and serves
 * requests.
 */
#include "kestrum/objstore/errors.h"

#include <fmt/format.h>

#include "kestrum/error/mask.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/xml/element.h"

namespace kestrum::objstore {

// 404, 409 and 412 need no names here, since store_error turns them into errors that carry no
// code.
std::string status_code_name(uint16_t status) {
  switch (status) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "AccessDenied";
    case 405: return "MethodNotAllowed";
    case 429: return "SlowDown";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return "Unknown";
  }
}

// The root's name alone decides whether this is an error document, so an HTML page from a proxy or
// an empty body gives none and the caller falls back to the status.
std::optional<StoreErrorDocument> read_xml_error_document(std::string_view body) {
  auto root = xml::parse_xml(body);
  if (!root || root->name != "Error") return std::nullopt;
  return StoreErrorDocument{std::string(root->child_text("Code")), std::string(root->child_text("Message"))};
}

// Prefers the reason of the first entry in "errors" as the code. For an error with code 403 and
// reason "forbidden" the code is "forbidden"; without the "errors" list it is "403". Fields of an
// unexpected type are skipped rather than failing the whole document.
std::optional<StoreErrorDocument> read_json_error_document(std::string_view body) {
  Result<json::DocumentNode> doc = json::parse_json_document(body, json::DocumentLimits{});
  if (!doc || doc->kind() != json::NodeKind::Object) return std::nullopt;
  const json::DocumentNode* error = doc->find("error");
  if (!error) return std::nullopt;
  StoreErrorDocument out;
  // An "error" that is no object still says the answer is an error document.
  if (error->kind() != json::NodeKind::Object) return out;
  if (const json::DocumentNode* m = error->find("message"); m && m->kind() == json::NodeKind::String)
    out.message = std::string(m->as_string().view());
  if (const json::DocumentNode* errors = error->find("errors");
      errors && errors->kind() == json::NodeKind::Array && !errors->as_array().empty()) {
    const json::DocumentNode& first = errors->as_array().front();
    if (first.kind() == json::NodeKind::Object) {
      if (const json::DocumentNode* r = first.find("reason"); r && r->kind() == json::NodeKind::String)
        out.code = std::string(r->as_string().view());
    }
  }
  // Without a reason, the numeric code (a number or its text) names the error.
  if (out.code.empty()) {
    // The number is parsed and printed again, so 403 and " 403 " both give "403"; a negative
    // number or other text leaves the code empty.
    if (const json::DocumentNode* c = error->find("code")) {
      std::optional<uint64_t> code;
      if (c->kind() == json::NodeKind::U64) code = c->as_u64();
      else if (c->kind() == json::NodeKind::I64 && c->as_i64() >= 0) code = static_cast<uint64_t>(c->as_i64());
      else if (c->kind() == json::NodeKind::String)
        code = string::read_decimal_u64(string::trim_unicode_white_space(c->as_string().view()));
      if (code) out.code = std::to_string(*code);
    }
  }
  return out;
}

// Answers to HEAD requests have no body, so their code and message come from the status alone. A
// request without a key is about the bucket, which makes a 404 report a missing bucket instead of
// a missing object.
Error store_error(const S3Client& client, const StoreRequest& request, const StoreAnswer& answer) {
  std::string location = request_location_text(client, request);
  std::optional<StoreErrorDocument> doc = client.store_kind == StoreKind::GoogleCloudStorage
                                              ? read_json_error_document(answer.body)
                                              : read_xml_error_document(answer.body);
  std::string code, message;
  if (doc) {
    code = std::move(doc->code);
    message = std::move(doc->message);
  } else {
    code = status_code_name(answer.status);
    message = fmt::format("the store answered {}", answer.status);
  }
  Word subject = request.key.empty() ? Word("bucket") : Word("object");
  if (answer.status == 404) return error_expected_at(subject, location);
  if (answer.status == 409 || answer.status == 412) return error_exists_at(subject, subject, location);
  return remote_error(store_short_name(client.store_kind), request.operation, answer.status, code, message, location);
}

// The location is masked before it enters the message, so callers may pass it as it stands.
// Timeouts keep their own Io kind, which lets callers tell them from other failures.
Error transport_error(Word store, const StoreRequest& request, std::string_view location,
                      const http::TransportFailure& failure) {
  // A request stopped for a Ctrl-C is the interruption, which the Python
  // edge raises as the exception its signal handler gave.
  if (failure.interrupted) return iobase::interrupted_error();
  std::string message = fmt::format("{} {} at {} failed: {}", store.view(), request.operation.view(),
                                    mask_location_text(location), failure.text);
  IoKind kind = failure.kind == http::TransportKind::TimedOut ? IoKind::TimedOut : IoKind::Other;
  return Error::io(IoError::custom(kind, Text::from_lossy(message)));
}

// The first header of this name decides. "30" gives 30, while "31" and the HTTP date form give
// none, so a store cannot impose a long wait through this value.
std::optional<uint64_t> retry_after_seconds(std::span<const http::HeaderPair> headers) {
  for (const auto& [name, value] : headers) {
    if (!string::equal_ignoring_ascii_case(name, "retry-after")) continue;
    std::optional<uint64_t> seconds = string::read_decimal_u64(string::trim_unicode_white_space(value));
    if (seconds && *seconds <= 30) return seconds;
    return std::nullopt;
  }
  return std::nullopt;
}

// Other statuses give no hint even if they carry the region header. When that header is present it
// settles the result, and an empty one gives none without a look at the body.
std::optional<std::string> bucket_region_hint(const StoreAnswer& answer) {
  if (answer.status != 301 && answer.status != 307 && answer.status != 400 && answer.status != 403)
    return std::nullopt;
  if (std::optional<std::string_view> region = answer.header("x-amz-bucket-region")) {
    if (region->empty()) return std::nullopt;
    return std::string(*region);
  }
  std::optional<StoreErrorDocument> doc = read_xml_error_document(answer.body);
  if (!doc || doc->code != "AuthorizationHeaderMalformed") return std::nullopt;
  size_t open = doc->message.find('\'');
  if (open == std::string::npos) return std::nullopt;
  size_t close = doc->message.find('\'', open + 1);
  if (close == std::string::npos || close == open + 1) return std::nullopt;
  return doc->message.substr(open + 1, close - open - 1);
}

// Names are trimmed and lowercased first. On Amazon S3 "Owner" becomes "x-amz-meta-owner", while
// "Content-Type" and "x-amz-acl" lose only their capitals and are sent as real headers.
std::string metadata_header_name(StoreKind kind, std::string_view name) {
  std::string lower = string::ascii_lowercase(string::trim_unicode_white_space(name));
  for (std::string_view standard : {"expires", "content-type", "cache-control", "content-encoding",
                                    "content-language", "content-disposition"})
    if (lower == standard) return lower;
  // Only the store's own prefix counts: "x-amz-acl" given for Google is ordinary metadata and
  // becomes "x-goog-meta-x-amz-acl".
  std::string_view vendor = kind == StoreKind::AmazonS3 ? "x-amz-" : kind == StoreKind::GoogleCloudStorage ? "x-goog-" : "x-ms-";
  if (lower.starts_with(vendor)) return lower;
  return fmt::format("{}meta-{}", vendor, lower);
}

}  // namespace kestrum::objstore
