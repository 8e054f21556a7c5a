/*
 * Turns an IAM Identity Center sign-in into a role's AWS credentials. sso_role_credentials tries
 * the role cache first, then looks for a sign-in token: the filed one, refreshed when it is near
 * its end, or a new one from the device sign-in when the session has a prompt. The token is then
 * traded at the portal for the role's credential set, which goes into the role cache. Both token
 * paths share the OIDC helpers, which post JSON, retry passing failures and turn refusals into
 * errors. Token files and role sets live under the session's AWS folder, named by SHA-1 keys.
 */
#include "kestrum/aws/sso.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kestrum/auth/canonical.h"
#include "kestrum/auth/digest.h"
#include "kestrum/aws/env_credentials.h"
#include "kestrum/aws/files.h"
#include "kestrum/aws/role_cache.h"
#include "kestrum/error/try.h"
#include "kestrum/http/agent.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"

namespace kestrum::aws {

namespace {

// A member that is absent, not a string or empty counts as missing, so a result that is present is
// non-empty text.
std::optional<std::string> text_member(const json::DocumentNode& doc, std::string_view key) {
  const json::DocumentNode* n = doc.find(key);
  if (!n || n->kind() != json::NodeKind::String || n->as_string().view().empty()) return std::nullopt;
  return std::string(n->as_string().view());
}

// For requests that got no answer at all; an answer that refuses or lacks a member is reported
// through other errors.
Error unreachable(std::string message) {
  return Error::io(IoError::custom(IoKind::ConnectionAborted, Text::from_lossy(message)));
}

}  // namespace

std::optional<std::string> sso_token_path(const AwsSession& session, const SsoSettings& settings) {
  std::optional<std::string> folder = session.aws_dir();
  if (!folder) return std::nullopt;
  // One trailing slash is cut, so a folder given with or without it leads to the same path.
  if (!folder->empty() && folder->back() == '/') folder->pop_back();
  // The session name wins over the start URL, so settings that share a named session also share
  // one token file.
  return fmt::format("{}/sso/cache/{}.json", *folder,
                     auth::sha1_hex(settings.session_name ? *settings.session_name : settings.start_url));
}

namespace {

// The fields of a filed sign-in token.
struct SsoToken {
  std::string access_token;
  env::Instant expires_at;
  // A refresh needs the first three of these; a token without them can be used until it expires
  // but not renewed.
  std::optional<std::string> refresh_token, client_id, client_secret, region, start_url;
  // When the client registration ends; none means that no end is known, and refreshing is then not
  // held back by it.
  std::optional<env::Instant> registration_expires_at;
  std::optional<std::string> registration_text;
};

// Needs only an access token and a readable expiry. A file that is missing, is not a JSON object
// or lacks either of them gives none, which the caller treats as having no sign-in rather than as
// an error.
std::optional<SsoToken> read_sso_token(const std::string& path) {
  std::optional<std::string> text = read_whole_file(path);
  if (!text) return std::nullopt;
  Result<json::DocumentNode> doc = json::parse_json_document(*text, json::DocumentLimits{});
  if (!doc || doc->kind() != json::NodeKind::Object) return std::nullopt;
  std::optional<std::string> access = text_member(*doc, "accessToken");
  std::optional<std::string> expires = text_member(*doc, "expiresAt");
  std::optional<env::Instant> at = expires ? parse_instant_text(*expires) : std::nullopt;
  if (!access || !at) return std::nullopt;
  SsoToken t;
  t.access_token = *access;
  t.expires_at = *at;
  t.refresh_token = text_member(*doc, "refreshToken");
  t.client_id = text_member(*doc, "clientId");
  t.client_secret = text_member(*doc, "clientSecret");
  t.region = text_member(*doc, "region");
  t.start_url = text_member(*doc, "startUrl");
  if (auto r = text_member(*doc, "registrationExpiresAt")) t.registration_expires_at = parse_instant_text(*r);
  return t;
}

// Files the token (compact, keys in byte order, private); false when it
// could not be written.
bool write_sso_token(const SsoToken& t, const std::string& path) {
  std::string out = "{";
  // Leaves out absent values instead of writing null. The text starts as a single brace, so a
  // length above 1 means that a member precedes and a comma is due.
  auto member = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    if (out.size() > 1) out += ",";
    json::write_json_string(out, name);
    out += ":";
    json::write_json_string(out, *value);
  };
  // The order of these calls is the order in the file, so a new member has to be placed by its
  // byte order.
  member("accessToken", t.access_token);
  member("clientId", t.client_id);
  member("clientSecret", t.client_secret);
  member("expiresAt", env::format_utc_instant(t.expires_at));
  member("refreshToken", t.refresh_token);
  member("region", t.region);
  if (t.registration_expires_at) member("registrationExpiresAt", env::format_utc_instant(*t.registration_expires_at));
  member("startUrl", t.start_url);
  out += "}";
  return write_private_file(path, out);
}

constexpr uint64_t kAnswerLimit = 262144;
// In seconds, 90 days of 86400. Capping the service's expiresIn here also keeps its sum with the
// current time from overflowing, since the parsed value can be as large as INT64_MAX.
constexpr int64_t kLongestLifetime = 7776000;

// The status is kept next to an optional body, so a refusal whose body is not JSON can still be
// reported with its status.
struct OidcAnswer {
  uint16_t status = 0;
  std::optional<json::DocumentNode> document;  // none when the body is not JSON
};

// One JSON POST to the OIDC service: up to three attempts, 200 ms apart,
// while the request cannot be made or the answer is 429 or 5xx.
Result<OidcAnswer> post_oidc_json(http::HttpAgent& agent, const std::string& url, const std::string& body,
                                  std::string_view place) {
  http::HeaderList headers{{"content-type", "application/json"}};
  // The loop ends only by returning. The third attempt goes on with whatever it brought, so a last
  // 429 or 503 comes back as an answer for the caller to judge, and only a request that got no
  // answer becomes an error.
  for (int attempt = 1;; ++attempt) {
    auto answer = agent.send(http::HttpExchange{"POST", url, headers, body}, kAnswerLimit);
    // The test for a missing answer has to come first, because the status can be read only when
    // there is one.
    const bool again = !answer || answer->status == 429 || answer->status >= 500;
    if (again && attempt < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (!answer)
      return unreachable(fmt::format("could not reach IAM Identity Center through {}: {}", place, answer.error().text));
    OidcAnswer out{answer->status, std::nullopt};
    if (Result<json::DocumentNode> doc = json::parse_json_document(answer->body, json::DocumentLimits{}))
      out.document = std::move(*doc);
    return out;
  }
}

// The body may be JSON of another kind, such as an array, so the kind is checked before a member
// is looked up.
std::optional<std::string> answer_text(const OidcAnswer& answer, std::string_view key) {
  if (!answer.document || answer.document->kind() != json::NodeKind::Object) return std::nullopt;
  return text_member(*answer.document, key);
}

Result<std::string> required_answer_text(const OidcAnswer& answer, std::string_view key, std::string_view operation) {
  if (std::optional<std::string> text = answer_text(answer, key)) return std::move(*text);
  return Error::io(IoError::custom(IoKind::PermissionDenied,
                                   Text::from_lossy(fmt::format("{} answered without {}", operation, key))));
}

// A non-negative whole number of seconds; none for anything else.
std::optional<int64_t> optional_answer_seconds(const OidcAnswer& answer, std::string_view key) {
  if (!answer.document || answer.document->kind() != json::NodeKind::Object) return std::nullopt;
  const json::DocumentNode* n = answer.document->find(key);
  if (!n) return std::nullopt;
  // A negative number falls through to none, so -5 leads the caller to its default just as an
  // absent member does.
  if (n->kind() == json::NodeKind::I64 && n->as_i64() >= 0) return n->as_i64();
  // Clamping before the cast keeps an unsigned value above INT64_MAX from turning negative.
  if (n->kind() == json::NodeKind::U64) return static_cast<int64_t>(std::min<uint64_t>(n->as_u64(), INT64_MAX));
  return std::nullopt;
}

// The service's own error code is preferred, with the fallback for bodies that carry none. A
// missing description leaves the message empty.
Error oidc_refusal(const OidcAnswer& answer, Word operation, std::string_view fallback_code, std::string_view place) {
  std::string code = answer_text(answer, "error").value_or(std::string(fallback_code));
  std::string message;
  if (answer.document && answer.document->kind() == json::NodeKind::Object)
    if (const json::DocumentNode* d = answer.document->find("error_description"); d && d->kind() == json::NodeKind::String)
      message = std::string(d->as_string().view());
  return remote_error("sso-oidc", operation, answer.status, code, message, place);
}

// An OIDC operation: its answer when the status is below 300, else the
// service's refusal.
Result<OidcAnswer> call_oidc(http::HttpAgent& agent, const std::string& url, const std::string& body, Word operation,
                             std::string_view place) {
  KS_ASSIGN_OR_RETURN(OidcAnswer answer, post_oidc_json(agent, url, body, place));
  if (answer.status < 300) return answer;
  // A refusal without a code of its own is named after the operation, as in RegisterClientFailed.
  return oidc_refusal(answer, operation, fmt::format("{}Failed", operation.view()), place);
}

// A compact JSON object of text members, written in the order given (the
// callers give byte order).
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ",";
    json::write_json_string(out, name);
    out += ":";
    json::write_json_string(out, value);
  }
  return out + "}";
}

// A configured endpoint replaces the whole base address, region included. Callers append the
// operation's path to the result.
std::string oidc_endpoint(const AwsSession& session, const SsoSettings& settings) {
  return session.configured_endpoint_url("sso-oidc").value_or(fmt::format("https://oidc.{}.amazonaws.com", settings.region));
}

// Reads the real clock, for the device sign-in, where the time handed in at the start grows stale
// while the user confirms.
env::Instant clock_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Splits the time into whole seconds and the rest: 12.25 s gives 12 seconds and 250000000
  // nanoseconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return env::Instant{seconds.count(),
                      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

// CreateToken with the refresh token; the refreshed token, or the failure.
Result<SsoToken> refresh_sso_token(const AwsSession& session, const SsoSettings& settings, const SsoToken& old,
                                   env::Instant now) {
  std::string oidc = oidc_endpoint(session, settings);
  // The three optionals are dereferenced without a test, so the caller must have found them
  // present, as sso_role_credentials does with its refreshable check.
  std::string body = json_object({{"clientId", *old.client_id},
                                  {"clientSecret", *old.client_secret},
                                  {"grantType", "refresh_token"},
                                  {"refreshToken", *old.refresh_token}});
  std::string place = old.start_url.value_or(oidc);
  KS_ASSIGN_OR_RETURN(OidcAnswer answer, call_oidc(*session.identity_agent(), oidc + "/token", body, "CreateToken", place));
  KS_ASSIGN_OR_RETURN(std::string access, required_answer_text(answer, "accessToken", "CreateToken"));
  // An answer without expiresIn counts as one hour; 28800 is taken as it is, and 10000000 is cut
  // to 7776000.
  const int64_t lifetime = std::min(optional_answer_seconds(answer, "expiresIn").value_or(3600), kLongestLifetime);
  // Starting from a copy keeps the client id and secret, the region, the start URL and the
  // registration end, which the rewritten file needs for the next refresh.
  SsoToken fresh = old;
  fresh.access_token = std::move(access);
  fresh.expires_at = env::Instant{now.seconds + lifetime, now.nanos};
  // The service may hand out a new refresh token; when the answer has none, the old one stays in
  // place.
  if (auto r = answer_text(answer, "refreshToken")) fresh.refresh_token = r;
  return fresh;
}

// The device authorization grant: registers a client, shows the code through
// the session's prompt, and polls until the user confirmed it or it lapsed.
Result<SsoToken> device_sign_in(const AwsSession& session, const SsoSettings& settings, env::Instant now) {
  const std::string oidc = oidc_endpoint(session, settings);
  const std::string& place = settings.start_url;
  std::shared_ptr<http::HttpAgent> agent = session.identity_agent();

  // The array is written by hand because json_object takes only text members.
  std::string scopes = "[";
  const std::vector<std::string> fallback{"sso:account:access"};
  for (const std::string& scope : settings.registration_scopes.empty() ? fallback : settings.registration_scopes) {
    if (scopes.size() > 1) scopes += ",";
    json::write_json_string(scopes, scope);
  }
  scopes += "]";
  std::string register_body = R"({"clientName":"kestrum","clientType":"public","scopes":)" + scopes + "}";
  // Registration comes first because both the device authorization and the polling send the client
  // id and secret that it returns.
  KS_ASSIGN_OR_RETURN(OidcAnswer registered,
                      call_oidc(*agent, oidc + "/client/register", register_body, "RegisterClient", place));
  KS_ASSIGN_OR_RETURN(std::string client_id, required_answer_text(registered, "clientId", "RegisterClient"));
  KS_ASSIGN_OR_RETURN(std::string client_secret, required_answer_text(registered, "clientSecret", "RegisterClient"));
  std::optional<env::Instant> registration_end;
  if (registered.document)
    if (const json::DocumentNode* e = registered.document->find("clientSecretExpiresAt")) {
      // A negative end becomes 0, which is long past, so a token filed with it is not refreshed
      // later.
      if (e->kind() == json::NodeKind::I64) registration_end = env::Instant{std::max<int64_t>(e->as_i64(), 0), 0};
      else if (e->kind() == json::NodeKind::U64)
        registration_end = env::Instant{static_cast<int64_t>(std::min<uint64_t>(e->as_u64(), INT64_MAX)), 0};
    }

  std::string start_body =
      json_object({{"clientId", client_id}, {"clientSecret", client_secret}, {"startUrl", settings.start_url}});
  KS_ASSIGN_OR_RETURN(OidcAnswer started, call_oidc(*agent, oidc + "/device_authorization", start_body,
                                                    "StartDeviceAuthorization", place));
  auth::DeviceAuthorization device;
  // The address, the user code and the device code are required, and lacking one ends the sign-in
  // before anything is shown. The complete address is optional.
  KS_ASSIGN_OR_RETURN(device.verification_uri,
                      required_answer_text(started, "verificationUri", "StartDeviceAuthorization"));
  KS_ASSIGN_OR_RETURN(device.user_code, required_answer_text(started, "userCode", "StartDeviceAuthorization"));
  KS_ASSIGN_OR_RETURN(device.device_code, required_answer_text(started, "deviceCode", "StartDeviceAuthorization"));
  device.verification_uri_complete = answer_text(started, "verificationUriComplete");
  // Without these members the user gets ten minutes to confirm, and the polls are 5 s apart.
  device.expires_in_seconds = optional_answer_seconds(started, "expiresIn").value_or(600);
  device.interval_seconds = optional_answer_seconds(started, "interval").value_or(5);
  // The prompt is called without a test, since sso_role_credentials comes here only when one is
  // set. It runs on this thread, so polling starts only once it returns.
  session.settings().sso_login(device);

  // Counted from the caller's time, not from the moment the code was shown: a start at 1000 with
  // 600 seconds to confirm gives 1600.
  const env::Instant deadline{now.seconds + device.expires_in_seconds, now.nanos};
  int64_t interval = device.interval_seconds;
  const std::string poll_body = json_object({{"clientId", client_id},
                                             {"clientSecret", client_secret},
                                             {"deviceCode", device.device_code},
                                             {"grantType", "urn:ietf:params:oauth:grant-type:device_code"}});
  while (true) {
    // The wait comes before the request, so the first poll goes out one interval after the prompt
    // returned.
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    // Posts directly instead of through call_oidc, which would turn a pending answer into an
    // error; here its code decides whether to poll again.
    KS_ASSIGN_OR_RETURN(OidcAnswer polled, post_oidc_json(*agent, oidc + "/token", poll_body, place));
    if (polled.status == 200) {
      KS_ASSIGN_OR_RETURN(std::string access, required_answer_text(polled, "accessToken", "CreateToken"));
      // The lifetime runs from the answer, and the wait for the user may have taken minutes, so
      // the clock is read again.
      const env::Instant fresh = clock_now();
      const int64_t lifetime = std::min(optional_answer_seconds(polled, "expiresIn").value_or(3600), kLongestLifetime);
      SsoToken token;
      token.access_token = std::move(access);
      token.expires_at = env::Instant{fresh.seconds + lifetime, fresh.nanos};
      token.refresh_token = answer_text(polled, "refreshToken");
      // The registration is filed with the token because a refresh has to present the same client
      // id and secret.
      token.client_id = client_id;
      token.client_secret = client_secret;
      token.registration_expires_at = registration_end;
      token.region = settings.region;
      token.start_url = settings.start_url;
      return token;
    }
    const std::optional<std::string> code = answer_text(polled, "error");
    if (code == "slow_down" || code == "authorization_pending") {
      // Each slow_down lengthens the wait for the rest of the loop: from 5 s to 10 s, then to 15
      // s.
      if (code == "slow_down") interval += 5;
      // The deadline is looked at only after a pending answer, so a confirmation that the last
      // poll picks up still counts.
      if (!(clock_now() < deadline))
        return Error::io(IoError::custom(
            IoKind::PermissionDenied,
            Text::from_lossy(fmt::format("the sign-in at {} was not confirmed before it expired", device.verification_uri))));
      continue;
    }
    // Any other code, such as a denial by the user, ends the sign-in at once.
    return oidc_refusal(polled, "CreateToken", "CreateTokenFailed", place);
  }
}

}  // namespace

// The hash covers this exact text, so a change to member order, names or spacing gives new keys,
// and sets cached under the old ones are no longer found.
std::string sso_role_cache_key(const SsoSettings& settings) {
  std::string text = "{\"accountId\":";
  json::write_json_string(text, settings.account_id);
  text += ",\"roleName\":";
  json::write_json_string(text, settings.role_name);
  // The member name tells the two cases apart, so a session name and a start URL with equal text
  // still give different keys.
  text += settings.session_name ? ",\"sessionName\":" : ",\"startUrl\":";
  json::write_json_string(text, settings.session_name ? *settings.session_name : settings.start_url);
  return auth::sha1_hex(text + "}");
}

Result<AwsCredentials> sso_role_credentials(const AwsSession& session, const SsoSettings& settings, env::Instant now) {
  // Stays empty until a source yields a token that still stands; the steps below test it to decide
  // whether to prompt or to fail.
  std::optional<std::string> token;
  std::optional<std::string> folder = session.aws_dir();
  // The role cache and the token file both live in this folder, so without it the call fails
  // before any request, even when a prompt is set.
  if (!folder)
    return Error::io(IoError::custom(
        IoKind::PermissionDenied,
        Text::from_static("no home directory to read the IAM Identity Center sign-in from: set Session::with_directory")));
  if (!folder->empty() && folder->back() == '/') folder->pop_back();
  const std::string role_folder = *folder + "/cli/cache";
  const std::string role_key = sso_role_cache_key(settings);
  // A forced refresh (the store refused the last set) skips the cached set;
  // the set obtained below is filed all the same.
  if (!session.lease().forced_refresh())
    if (std::optional<AwsCredentials> cached = read_cached_credentials(role_folder, role_key, now)) return *cached;
  if (std::optional<std::string> path = sso_token_path(session, settings)) {
    if (std::optional<SsoToken> filed = read_sso_token(*path)) {
      // Renewal takes the refresh token and the client's id and secret, and a registration that
      // has not ended; one with no recorded end passes.
      bool refreshable = filed->refresh_token && filed->client_id && filed->client_secret &&
                         (!filed->registration_expires_at || now < *filed->registration_expires_at);
      // Renews from 900 seconds before the end onward. At 1000, a token that ends at 1900 is
      // refreshed, while one that ends at 1901 is used as it is.
      if (!(env::Instant{now.seconds + 900, now.nanos} < filed->expires_at) && refreshable) {
        Result<SsoToken> fresh = refresh_sso_token(session, settings, *filed, now);
        if (fresh) {
          if (!write_sso_token(*fresh, *path)) {
            // errno is saved first, because the formatting and logging that follow may change it.
            // The failed write is only logged, and this call goes on with the fresh token.
            const int code = errno;
            KS_LOG(log::Level::Warn, log::targets::kAwsSession,
                   "the refreshed IAM Identity Center sign-in could not be filed at {}: {}", *path,
                   IoError::from_os(code).message());
          }
          filed = std::move(*fresh);
        } else if (!(now < filed->expires_at)) {
          KS_LOG(log::Level::Warn, log::targets::kAwsSession,
                 "the IAM Identity Center sign-in lapsed and could not be refreshed: {}", fresh.error().message());
          // Dropping the token leads on to the prompt, or without one to the error that asks for a
          // sign-in.
          filed.reset();
        } else {
          KS_LOG(log::Level::Warn, log::targets::kAwsSession,
                 "keeping the IAM Identity Center sign-in in hand, which still stands: refreshing it failed: {}",
                 fresh.error().message());
        }
      }
      // The expiry is tested again for tokens that could not be refreshed at all, for instance
      // because the file holds no refresh token.
      if (filed && now < filed->expires_at) token = filed->access_token;
    }
  }
  if (!token && session.settings().sso_login) {
    KS_ASSIGN_OR_RETURN(SsoToken signed_in, device_sign_in(session, settings, now));
    // Written to the path that the lookup above reads, so the next call finds this sign-in without
    // prompting.
    if (std::optional<std::string> path = sso_token_path(session, settings); path && !write_sso_token(signed_in, *path)) {
      const int code = errno;
      KS_LOG(log::Level::Warn, log::targets::kAwsSession, "the IAM Identity Center sign-in could not be filed at {}: {}",
             *path, IoError::from_os(code).message());
    }
    token = std::move(signed_in.access_token);
  }
  if (!token)
    return Error::io(IoError::custom(
        IoKind::PermissionDenied,
        Text::from_lossy(fmt::format("the IAM Identity Center sign-in for {} has lapsed or was never made: run `aws sso "
                                     "login`, or tell the session how to show the sign-in with Session::with_sso_login",
                                     settings.start_url))));
  std::string portal = session.configured_endpoint_url("sso").value_or(
      fmt::format("https://portal.sso.{}.amazonaws.com", settings.region));
  std::string url = fmt::format("{}/federation/credentials?role_name={}&account_id={}", portal,
                                auth::uri_encode(settings.role_name, false), auth::uri_encode(settings.account_id, false));
  std::shared_ptr<http::HttpAgent> agent = session.identity_agent();
  // The sign-in token in this header is what authorizes the request; no AWS credentials exist yet
  // to sign it with.
  http::HeaderList headers{{"x-amz-sso_bearer_token", *token}};
  // Sent once, without the repeated attempts that the OIDC posts make.
  auto answer = agent->send(http::HttpExchange{"GET", url, headers, std::nullopt}, 262144);
  if (!answer) return unreachable(fmt::format("could not reach IAM Identity Center through {}: {}", portal, answer.error().text));
  // Parsed before the status is looked at, because a refusal may also carry a JSON body with its
  // code and message.
  Result<json::DocumentNode> doc = json::parse_json_document(answer->body, json::DocumentLimits{});
  if (answer->status != 200) {
    std::string code = "GetRoleCredentialsFailed", message;
    if (doc && doc->kind() == json::NodeKind::Object) {
      // Takes the member error, then code, then GetRoleCredentialsFailed, whichever is found
      // first.
      code = text_member(*doc, "error").value_or(text_member(*doc, "code").value_or(code));
      message = text_member(*doc, "error_description").value_or(text_member(*doc, "message").value_or(""));
    }
    return remote_error("sso", "GetRoleCredentials", answer->status, code, message, settings.start_url);
  }
  // A body that does not parse, is not an object or lacks the member ends in the same
  // MalformedAnswer error.
  const json::DocumentNode* role = doc && doc->kind() == json::NodeKind::Object ? doc->find("roleCredentials") : nullptr;
  if (!role)
    return remote_error("sso", "GetRoleCredentials", 200, "MalformedAnswer", "the answer carried no roleCredentials",
                        settings.start_url);
  // When roleCredentials is of another kind, such as a string, no lookup is made in it and the
  // first required member is reported as missing.
  const bool object = role->kind() == json::NodeKind::Object;
  auto required = [&](std::string_view name) -> Result<std::string> {
    if (std::optional<std::string> text = object ? text_member(*role, name) : std::nullopt) return std::move(*text);
    return Error::io(IoError::custom(IoKind::PermissionDenied,
                                     Text::from_lossy(fmt::format("GetRoleCredentials answered without {}", name))));
  };
  KS_ASSIGN_OR_RETURN(std::string key, required("accessKeyId"));
  KS_ASSIGN_OR_RETURN(std::string secret, required("secretAccessKey"));
  AwsCredentials out = new_aws_credentials(std::move(key), std::move(secret));
  if (object) out.session_token = text_member(*role, "sessionToken");
  if (const json::DocumentNode* e = object ? role->find("expiration") : nullptr) {
    // -1 stands for no usable expiration, and the credentials then carry none.
    int64_t ms = -1;
    if (e->kind() == json::NodeKind::I64) ms = e->as_i64();
    else if (e->kind() == json::NodeKind::U64 && e->as_u64() < static_cast<uint64_t>(INT64_MAX)) ms = static_cast<int64_t>(e->as_u64());
    // The value is in milliseconds: 5250 gives 5 seconds and 250000000 nanoseconds. Negative
    // values are kept out because their remainder would wrap in the unsigned cast.
    if (ms >= 0) out.expiration = env::Instant{ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  }
  if (!settings.account_id.empty()) out.account_id = settings.account_id;
  // The set is returned whether or not it could be filed.
  write_cached_credentials(role_folder, role_key, out);
  return out;
}

}  // namespace kestrum::aws
