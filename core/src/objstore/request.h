#pragma once
// One request of an object-store client: its description, its target URL
// and headers for one attempt (authorization included), and its execution
// with retries within the client's retry budget, one region correction and
// one refresh of a lapsed AWS credential per call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"
#include "kestrum/http/agent.h"
#include "kestrum/objstore/client.h"

namespace kestrum::objstore {

using http::HeaderList;
using http::HeaderPair;
using StoreAnswer = http::HttpAnswer;

struct StoreRequest {
  std::string bucket;
  std::string key;
  HeaderList query;    // unencoded
  HeaderList headers;
  std::optional<std::string> path;  // the path as sent, in place of bucket and key
  std::optional<std::string> url;   // a complete URL sent unchanged
  std::string_view method = "GET";
  Word operation = "GetObject";
  std::optional<std::string_view> body;  // borrowed

  StoreRequest& with_query(std::string name, std::string value) {
    query.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  StoreRequest& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

inline constexpr uint64_t kAnswerBodyLimit = 33554432;

// A caller's user metadata: (name, value) pairs in the caller's order.
using UserMetadata = std::span<const HeaderPair>;

// Appends the user metadata as headers (named by metadata_header_name), in
// order; a pair whose header the request already has (in any letter case)
// is skipped, so the headers the system sets win, and of two pairs naming
// one header the first is sent.
void add_metadata_headers(StoreRequest& request, StoreKind kind, UserMetadata metadata);

// Whether the user metadata can be stored as given, asked before anything
// is sent: two names that differ only in letter case name one header (one
// member of a Google object description), which no store keeps twice, and
// the stores that carry metadata in headers (S3, Azure) take only ASCII
// text there.
Status check_upload_metadata(StoreKind kind, UserMetadata metadata);

// The user metadata an upload of a handle sends: the handle's pairs in their
// order, then those of the client's whose header (metadata_header_name) none
// of the handle's names, so a handle's own value wins over the client's.
HeaderList upload_metadata_with_client(StoreKind kind, UserMetadata handle, UserMetadata client);

// The request with the parameters its store asks of every request.
StoreRequest add_store_parameters(const S3Client& client, StoreRequest request);

struct RequestTarget {
  std::string url;
  HeaderList headers;
};
// The URL and the headers of one attempt; only authorization fails.
Result<RequestTarget> build_request_target(S3Client& client, const StoreRequest& request, env::Instant now);

// The headers that authorize a request for the client's store.
Result<HeaderList> authorize_request(S3Client& client, std::string_view method, std::string_view host,
                                     std::string_view path, std::span<const HeaderPair> query,
                                     std::span<const HeaderPair> headers, std::optional<std::string_view> body,
                                     env::Instant now);

// "scheme://bucket/key" as messages name a request.
std::string request_location_text(const S3Client& client, const StoreRequest& request);

// Sends with retries and reads the whole answer; answers of every status
// come back as answers.
Result<StoreAnswer> execute_request(S3Client& client, const StoreRequest& request);

// Sends without body; the body of an answer below 300 goes to `sink` (the
// answer's body stays empty); other answers are retried like
// execute_request and come back with their body read (cut at the limit).
Result<StoreAnswer> execute_streamed(S3Client& client, const StoreRequest& request, const http::BodySink& sink);

// The wall clock as an instant.
env::Instant wall_clock_now();

// The jittered wait before attempt n + 1, in nanoseconds.
uint64_t jittered_wait_nanos(S3Client& client, uint32_t attempt);
// A new seed of a client's jitter generator.
uint64_t jitter_seed();

// Whether a refused answer says the AWS credential that signed it lapsed;
// then the signer slot is emptied and the lease forgets that credential.
bool refresh_on_expired_token(S3Client& client, const StoreAnswer& answer, bool& refreshed);

}  // namespace kestrum::objstore
