/*
 * Turns a StoreRequest into signed HTTP attempts against S3, Google Cloud Storage or Azure and
 * decides which outcomes are tried again. Both entry points run one loop that builds a fresh URL
 * and headers per attempt, sends them, then corrects the region, refreshes an expired credential,
 * waits and repeats, or returns. The retry tokens, jitter counter, region and signer slot live in
 * the S3Client, so requests through one client affect one another. The loop adds neither store
 * parameters nor user metadata: a caller puts them on the request beforehand.
 */
#include "kestrum/objstore/request.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <thread>
#include <unordered_set>
#include <unistd.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/auth/canonical.h"
#include "kestrum/auth/shared_key.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::objstore {

namespace {

constexpr int64_t kRetryCost = 5;
constexpr int64_t kTokenCap = 500;
constexpr uint64_t kBaseWaitNanos = 50'000'000;

}  // namespace

// Reads the system clock, not a steady one, because signatures and token expiry are stated in
// calendar time. 1,500,000,000 ns becomes {1, 500000000}.
env::Instant wall_clock_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return env::Instant{nanos / 1'000'000'000, static_cast<uint32_t>(nanos % 1'000'000'000)};
}

namespace {

// Takes the price of one retry, or nothing when fewer than 5 tokens are left. A failed exchange
// reloads `have`, so the new balance is tested again and concurrent callers cannot drive it below
// zero.
bool take_tokens(S3Client& client) {
  int64_t have = client.retry_tokens.load();
  while (have >= kRetryCost) {
    if (client.retry_tokens.compare_exchange_weak(have, have - kRetryCost)) return true;
  }
  return false;
}

void refund_tokens(S3Client& client, int64_t amount) {
  int64_t have = client.retry_tokens.load();
  while (have < kTokenCap) {
    if (client.retry_tokens.compare_exchange_weak(have, std::min(kTokenCap, have + amount))) return;
  }
}

void sleep_nanos(uint64_t nanos) {
  if (nanos == 0) return;
  std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
}

// `k` must lie in 1 to 63: with 0 the right shift would be by 64, which C++ leaves undefined.
uint64_t rotl(uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }

uint64_t mix64(uint64_t v) {
  v = rotl(v, 32) ^ 0x2545F4914F6CDD1Dull;
  v ^= rotl(v, 49) ^ rotl(v, 24);
  v *= 0x9FB21C651E98DF25ull;
  v ^= (v >> 35) + 8;
  v *= 0x9FB21C651E98DF25ull;
  v ^= v >> 28;
  return v;
}

// Having no current token gives an empty list, so the request goes out without authorization; a
// failure to obtain one is returned as an error instead.
Result<HeaderList> bearer_headers(TokenLease& lease, env::Instant now) {
  KS_ASSIGN_OR_RETURN(std::optional<BearerToken> token, lease.current_credential(now));
  if (!token) return HeaderList{};
  return HeaderList{{"authorization", "Bearer " + token->token}};
}

}  // namespace

// Hashes a process-wide counter with the process id, which separates processes whose counters all
// start at 0. For one id the steps are reversible (the multipliers are odd), so different counter
// values yield different seeds.
uint64_t jitter_seed() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1);
  uint64_t pid = static_cast<uint64_t>(::getpid());
  uint64_t h = (n + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  h = (h ^ pid) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

uint64_t jittered_wait_nanos(S3Client& client, uint32_t attempt) {
  // The bound doubles per attempt up to 6 times: attempt 1 waits at most 50 ms, attempt 3 at most
  // 200 ms, attempt 7 and later at most 3.2 s. Treating attempt 0 like 1 keeps the subtraction
  // from wrapping.
  uint32_t k = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 6);
  uint64_t x = mix64(client.jitter_counter.fetch_add(1));
  return x % ((kBaseWaitNanos << k) + 1);
}

// Appends without looking for an existing entry, so a second call on the same request would repeat
// the header or query parameters.
StoreRequest add_store_parameters(const S3Client& client, StoreRequest request) {
  const s3::StorageProperties& p = client.settings.properties;
  switch (client.store_kind) {
    case StoreKind::AmazonS3:
      if (p.s3.requester_pays) request.with_header("x-amz-request-payer", "requester");
      break;
    case StoreKind::GoogleCloudStorage:
      if (p.google.user_project) request.with_query("userProject", *p.google.user_project);
      if (p.google.quota_project) request.with_query("quotaUser", *p.google.quota_project);
      if (p.google.predefined_acl) request.with_query("predefinedAcl", *p.google.predefined_acl);
      break;
    case StoreKind::AzureBlobStorage:
      request.with_header("x-ms-version", p.azure.api_version.value_or("2025-05-05"));
      break;
  }
  return request;
}

// Built from bucket and key, not from the target URL, so a SAS appended to the query does not show
// up in messages.
std::string request_location_text(const S3Client& client, const StoreRequest& request) {
  return fmt::format("{}://{}/{}", client.location_scheme, request.bucket, request.key);
}

Result<HeaderList> authorize_request(S3Client& client, std::string_view method, std::string_view host,
                                     std::string_view path, std::span<const HeaderPair> query,
                                     std::span<const HeaderPair> headers, std::optional<std::string_view> body,
                                     env::Instant now) {
  switch (client.store_kind) {
    case StoreKind::AmazonS3: {
      auth::PayloadSigning signing = auth::PayloadSigning::Automatic;
      if (client.settings.properties.s3.payload_signing)
        signing = *client.settings.properties.s3.payload_signing ? auth::PayloadSigning::On : auth::PayloadSigning::Off;
      aws::S3RequestToSign r{method, host, path, query, headers, body};
      return aws::authorize_s3_request(client.session->lease(), client.signer_slot, client.current_region(),
                                       client.endpoint.scheme, signing, r, now);
    }
    case StoreKind::GoogleCloudStorage:
      // The anonymous case has to be settled first, since the next line dereferences the lease.
      if (client.google_credential.anonymous) return HeaderList{};
      return bearer_headers(*client.google_credential.lease, now);
    case StoreKind::AzureBlobStorage:
      switch (client.azure_credential.kind) {
        case AzureCredential::Kind::SharedKey:
          return auth::shared_key_headers(client.azure_credential.shared_key, method, path, query, headers, now);
        case AzureCredential::Kind::Bearer:
          return bearer_headers(*client.azure_credential.bearer, now);
        // A SAS authorizes through the URL: build_request_target appends it to the query, so there
        // is no header to add.
        case AzureCredential::Kind::Sas:
          return HeaderList{};
        case AzureCredential::Kind::Anonymous:
          // Requests go unsigned only when the options ask for it.
          if (client.settings.options.anonymous) return HeaderList{};
          return Error::io(IoError::custom(
              IoKind::PermissionDenied,
              Text::from_static("no Azure credential was configured: name an account key, a SAS, a bearer token, a "
                                "client identity or the managed identity, or ask for anonymous access")));
      }
  }
  return HeaderList{};
}

namespace {

// Whether a path holds a "." or ".." segment, which servers on the way may
// resolve to another resource.
bool holds_dot_segment(std::string_view path) {
  // For "/b/.." the segments are "", "b" and "..", and the last one matches. "/b/a..b" does not
  // match, since a whole segment must equal the dots.
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(at, slash - at);
    if (segment == "." || segment == "..") return true;
    at = slash + 1;
  }
  return false;
}

}  // namespace

Result<RequestTarget> build_request_target(S3Client& client, const StoreRequest& request, env::Instant now) {
  RequestTarget target;
  std::string host, path;
  const StoreEndpoint& e = client.endpoint;
  std::span<const HeaderPair> query = request.query;
  if (request.url) {
    target.url = *request.url;
    std::string_view rest = *request.url;
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
    size_t slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
    query = {};
  } else {
    // Outside path style, bucket "logs" on host "store.test" becomes "logs.store.test". The port
    // is joined here so that the signer sees the same host as the URL.
    host = e.path_style ? e.host : request.bucket + "." + e.host;
    if (e.port) host += fmt::format(":{}", *e.port);
    if (request.path) {
      path = *request.path;
    } else {
      if (e.account_in_path && e.account) path += "/" + auth::uri_encode(*e.account, true);
      if (e.path_style && !request.bucket.empty()) path += "/" + auth::uri_encode(request.bucket, true);
      if (!request.key.empty()) path += "/" + auth::uri_encode(request.key, true);
      if (path.empty()) path = "/";
    }
    if (client.store_kind == StoreKind::GoogleCloudStorage && holds_dot_segment(path))
      return Error::io(IoError::custom(
          IoKind::InvalidInput,
          Text::from_lossy(fmt::format("expected an object name other than \".\" or \"..\" on Google Cloud Storage, got "
                                       "{}: such a name addresses the bucket itself",
                                       quoted(request.key)))));
    std::string q = auth::canonical_query_string(request.query);
    // The SAS is joined as it stands, with "&" only after other parameters. From here on
    // target.url carries a credential.
    if (client.store_kind == StoreKind::AzureBlobStorage && client.azure_credential.kind == AzureCredential::Kind::Sas)
      q += (q.empty() ? "" : "&") + client.azure_credential.sas;
    target.url = fmt::format("{}://{}{}", e.scheme, host, path);
    if (!q.empty()) target.url += "?" + q;
  }
  target.headers = request.headers;
  // Azure's Shared Key signature covers the length of a body: send it as a
  // header the signature saw.
  if (client.store_kind == StoreKind::AzureBlobStorage && request.body && !request.body->empty() &&
      std::none_of(target.headers.begin(), target.headers.end(),
                   [](const HeaderPair& h) { return string::equal_ignoring_ascii_case(h.first, "content-length"); }))
    target.headers.emplace_back("content-length", std::to_string(request.body->size()));
  KS_ASSIGN_OR_RETURN(HeaderList auth_headers,
                      authorize_request(client, request.method, host, path, query, target.headers, request.body, now));
  // These go onto a copy of the request's headers. The request itself stays unsigned, so the next
  // attempt does not carry a stale signature.
  for (auto& h : auth_headers) target.headers.push_back(std::move(h));
  return target;
}

// `refreshed` is the caller's once-per-call flag, checked on entry and set on success. If the new
// credential is refused too, this returns false and execute hands the 400 or 403 back instead of
// looping.
bool refresh_on_expired_token(S3Client& client, const StoreAnswer& answer, bool& refreshed) {
  if (refreshed || client.store_kind != StoreKind::AmazonS3) return false;
  if (answer.status != 400 && answer.status != 403) return false;
  std::optional<StoreErrorDocument> doc = read_xml_error_document(answer.body);
  if (!doc) return false;
  if (doc->code != "ExpiredToken" && doc->code != "InvalidToken" && doc->code != "TokenRefreshRequired" &&
      doc->code != "ExpiredTokenException")
    return false;
  client.signer_slot.invalidate(client.session->lease());
  refreshed = true;
  return true;
}

namespace {

Result<StoreAnswer> execute(S3Client& client, const StoreRequest& request, const http::BodySink* sink) {
  bool region_corrected = false, credential_refreshed = false;
  // A setting of 0 still sends once. Region correction and credential refresh advance `attempt`
  // but do not test this limit, so a limit of 1 can lead to three sends.
  uint32_t max_attempts = std::max<uint32_t>(1, client.settings.options.max_attempts);
  for (uint32_t attempt = 1;; ++attempt) {
    // Rebuilt per attempt because the signature depends on the time, the region and the
    // credential, which may have changed since the last one.
    KS_ASSIGN_OR_RETURN(RequestTarget target, build_request_target(client, request, wall_clock_now()));
    http::HttpExchange exchange{request.method, target.url, target.headers, sink ? std::nullopt : request.body};
    client.requests.count(request.method);
    auto sent = sink ? client.agent->send_streamed(exchange, *sink, kAnswerBodyLimit)
                     : client.agent->send(exchange, kAnswerBodyLimit);
    // take_tokens stands last in the retry test, so tokens are spent only once the other
    // conditions allow a retry.
    if (!sent) {
      // Bytes already handed to a sink cannot be taken back: such a failure
      // goes to the caller, who may resume from where the body stopped.
      if (sent.error().retryable() && !sent.error().body_begun && attempt < max_attempts && take_tokens(client)) {
        sleep_nanos(jittered_wait_nanos(client, attempt));
        continue;
      }
      return transport_error(store_short_name(client.store_kind), request, request_location_text(client, request),
                             sent.error());
    }
    StoreAnswer& answer = *sent;
    if (sink && answer.status < 300) return std::move(answer);
    // The corrected region is stored in the client, so later requests start with it. This repeat
    // takes no token and does not wait; the flag keeps differing hints from causing an endless
    // loop.
    if (!region_corrected && client.store_kind == StoreKind::AmazonS3) {
      if (std::optional<std::string> region = bucket_region_hint(answer); region && *region != client.current_region()) {
        client.set_client_region(std::move(*region));
        region_corrected = true;
        continue;
      }
    }
    // Must come before the status test below, which would return a 400 or 403 as final.
    if (refresh_on_expired_token(client, answer, credential_refreshed)) continue;
    // An answer below 500 other than 429, a 404 included, ends the call and earns tokens: 1 on the
    // first attempt, 5 on a later one. A call that paid 10 tokens for two retries gets 5 back.
    if (answer.status < 500 && answer.status != 429) {
      refund_tokens(client, attempt == 1 ? 1 : kRetryCost);
      return std::move(answer);
    }
    // Out of attempts or tokens, the last 5xx or 429 goes back as an answer, not as an error.
    if (attempt >= max_attempts || !take_tokens(client)) return std::move(answer);
    if (std::optional<uint64_t> seconds = retry_after_seconds(answer.headers))
      sleep_nanos(*seconds * 1'000'000'000ull);
    else
      sleep_nanos(jittered_wait_nanos(client, attempt));
  }
}

}  // namespace

void add_metadata_headers(StoreRequest& request, StoreKind kind, UserMetadata metadata) {
  if (metadata.empty()) return;
  std::unordered_set<std::string> present;
  for (const HeaderPair& h : request.headers) present.insert(string::ascii_lowercase(h.first));
  for (const auto& [name, value] : metadata) {
    std::string header = metadata_header_name(kind, name);
    // insert both tests and records the name, so one set covers the request's own headers and the
    // metadata pairs already added.
    if (present.insert(header).second) request.headers.emplace_back(std::move(header), value);
  }
}

Status check_upload_metadata(StoreKind kind, UserMetadata metadata) {
  if (metadata.empty()) return ok();
  std::unordered_set<std::string> names;
  uint64_t index = 0;
  for (const auto& [name, value] : metadata) {
    if (kind != StoreKind::GoogleCloudStorage) {
      // The cast matters where plain char is signed: a byte such as 0xC3 would otherwise be
      // negative and pass the test.
      for (std::string_view text : {std::string_view(name), std::string_view(value)})
        if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; }))
          return Error::invalid_metadata_value(
              Text::from_lossy(name), Text::from_static("expected ASCII text: this store carries metadata in headers"));
    }
    if (!names.insert(metadata_header_name(kind, name)).second)
      return Error::codec("value", index, Text::from_static("record contains a duplicate field name"));
    ++index;
  }
  return ok();
}

HeaderList upload_metadata_with_client(StoreKind kind, UserMetadata handle, UserMetadata client) {
  HeaderList out(handle.begin(), handle.end());
  if (client.empty()) return out;
  std::unordered_set<std::string> present;
  // Holds the handle's names and is not extended below, so two client pairs that share a header
  // are both kept; check_upload_metadata is what reports such a pair.
  for (const auto& pair : handle) present.insert(metadata_header_name(kind, pair.first));
  for (const auto& pair : client)
    if (!present.contains(metadata_header_name(kind, pair.first))) out.push_back(pair);
  return out;
}

Result<StoreAnswer> execute_request(S3Client& client, const StoreRequest& request) {
  return execute(client, request, nullptr);
}

Result<StoreAnswer> execute_streamed(S3Client& client, const StoreRequest& request, const http::BodySink& sink) {
  return execute(client, request, &sink);
}

}  // namespace kestrum::objstore
