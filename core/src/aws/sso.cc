#include "kestrum/aws/sso.h"

#include <fmt/format.h>

#include "kestrum/auth/canonical.h"
#include "kestrum/auth/digest.h"
#include "kestrum/aws/env_credentials.h"
#include "kestrum/aws/files.h"
#include "kestrum/error/try.h"
#include "kestrum/http/agent.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"

namespace kestrum::aws {

namespace {

std::optional<std::string> text_member(const json::DocumentNode& doc, std::string_view key) {
  const json::DocumentNode* n = doc.find(key);
  if (!n || n->kind() != json::NodeKind::String || n->as_string().view().empty()) return std::nullopt;
  return std::string(n->as_string().view());
}

Error unreachable(std::string message) {
  return Error::io(IoError::custom(IoKind::ConnectionAborted, Text::from_lossy(message)));
}

}  // namespace

std::optional<std::string> sso_token_path(const AwsSession& session, const SsoSettings& settings) {
  std::optional<std::string> home = session.home_dir();
  if (!home) return std::nullopt;
  return fmt::format("{}/.aws/sso/cache/{}.json", *home,
                     auth::sha1_hex(settings.session_name ? *settings.session_name : settings.start_url));
}

namespace {

std::shared_ptr<http::HttpAgent> identity_agent(const AwsSession& session) {
  http::AgentSettings agent_settings;
  agent_settings.request_timeout_ms = 30000;
  agent_settings.ca_bundle_path = session.settings().ca_bundle;
  if (!agent_settings.ca_bundle_path) agent_settings.ca_bundle_path = session.env_text("AWS_CA_BUNDLE");
  return http::build_http_agent(std::move(agent_settings));
}

// The fields of a filed sign-in token.
struct SsoToken {
  std::string access_token;
  env::Instant expires_at;
  std::optional<std::string> refresh_token, client_id, client_secret, region, start_url;
  std::optional<env::Instant> registration_expires_at;
  std::optional<std::string> registration_text;
};

std::optional<SsoToken> read_sso_token(const std::string& path) {
  std::optional<std::string> text = read_whole_file(path);
  if (!text) return std::nullopt;
  Result<json::DocumentNode> doc = json::parse_json_document(*text, json::DocumentLimits{});
  if (!doc || doc->kind() != json::NodeKind::Object) return std::nullopt;
  std::optional<std::string> access = text_member(*doc, "accessToken");
  std::optional<std::string> expires = text_member(*doc, "expiresAt");
  std::optional<env::Instant> at = expires ? parse_instant_text(*expires) : std::nullopt;
  if (!access || !at) return std::nullopt;
  SsoToken t{*access, *at};
  t.refresh_token = text_member(*doc, "refreshToken");
  t.client_id = text_member(*doc, "clientId");
  t.client_secret = text_member(*doc, "clientSecret");
  t.region = text_member(*doc, "region");
  t.start_url = text_member(*doc, "startUrl");
  if (auto r = text_member(*doc, "registrationExpiresAt")) t.registration_expires_at = parse_instant_text(*r);
  return t;
}

void write_sso_token(const SsoToken& t, const std::string& path) {
  std::string out = "{";
  auto member = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    if (out.size() > 1) out += ",";
    json::write_json_string(out, name);
    out += ":";
    json::write_json_string(out, *value);
  };
  member("accessToken", t.access_token);
  member("clientId", t.client_id);
  member("clientSecret", t.client_secret);
  member("expiresAt", env::format_utc_instant(t.expires_at));
  member("refreshToken", t.refresh_token);
  member("region", t.region);
  if (t.registration_expires_at) member("registrationExpiresAt", env::format_utc_instant(*t.registration_expires_at));
  member("startUrl", t.start_url);
  out += "}";
  write_private_file(path, out);
}

// CreateToken with the refresh token; the refreshed token, or the failure.
Result<SsoToken> refresh_sso_token(const AwsSession& session, const SsoSettings& settings, const SsoToken& old,
                                   env::Instant now) {
  std::string oidc = session.configured_endpoint_url("sso-oidc").value_or(
      fmt::format("https://oidc.{}.amazonaws.com", settings.region));
  std::string body = "{\"clientId\":";
  json::write_json_string(body, *old.client_id);
  body += ",\"clientSecret\":";
  json::write_json_string(body, *old.client_secret);
  body += ",\"grantType\":\"refresh_token\",\"refreshToken\":";
  json::write_json_string(body, *old.refresh_token);
  body += "}";
  http::HeaderList headers{{"content-type", "application/json"}};
  std::string place = old.start_url.value_or(oidc);
  auto answer = identity_agent(session)->send(http::HttpExchange{"POST", oidc + "/token", headers, body}, 262144);
  if (!answer) return unreachable(fmt::format("could not reach IAM Identity Center through {}: {}", place, answer.error().text));
  Result<json::DocumentNode> doc = json::parse_json_document(answer->body, json::DocumentLimits{});
  if (answer->status != 200 || !doc || doc->kind() != json::NodeKind::Object) {
    std::string code = "CreateTokenFailed", message;
    if (doc && doc->kind() == json::NodeKind::Object) {
      code = text_member(*doc, "error").value_or(code);
      message = text_member(*doc, "error_description").value_or("");
    }
    return remote_error("sso-oidc", "CreateToken", answer->status, code, message, place);
  }
  std::optional<std::string> access = text_member(*doc, "accessToken");
  if (!access)
    return remote_error("sso-oidc", "CreateToken", answer->status, "MalformedAnswer", "the answer carried no accessToken",
                        place);
  int64_t lifetime = 3600;
  if (const json::DocumentNode* e = doc->find("expiresIn"); e && e->kind() == json::NodeKind::I64 && e->as_i64() >= 0)
    lifetime = std::min<int64_t>(e->as_i64(), 7776000);
  else if (e && e->kind() == json::NodeKind::U64)
    lifetime = static_cast<int64_t>(std::min<uint64_t>(e->as_u64(), 7776000));
  SsoToken fresh = old;
  fresh.access_token = *access;
  fresh.expires_at = env::Instant{now.seconds + lifetime, now.nanos};
  if (auto r = text_member(*doc, "refreshToken")) fresh.refresh_token = r;
  return fresh;
}

}  // namespace

Result<AwsCredentials> sso_role_credentials(const AwsSession& session, const SsoSettings& settings, env::Instant now) {
  std::optional<std::string> token;
  if (std::optional<std::string> path = sso_token_path(session, settings)) {
    if (std::optional<SsoToken> filed = read_sso_token(*path)) {
      bool refreshable = filed->refresh_token && filed->client_id && filed->client_secret &&
                         (!filed->registration_expires_at || now < *filed->registration_expires_at);
      if (!(env::Instant{now.seconds + 900, now.nanos} < filed->expires_at) && refreshable) {
        Result<SsoToken> fresh = refresh_sso_token(session, settings, *filed, now);
        if (fresh) {
          write_sso_token(*fresh, *path);
          filed = std::move(*fresh);
        } else if (!(now < filed->expires_at)) {
          KS_LOG(log::Level::Warn, log::targets::kAwsSession,
                 "the IAM Identity Center sign-in lapsed and could not be refreshed: {}", fresh.error().message());
          filed.reset();
        } else {
          KS_LOG(log::Level::Warn, log::targets::kAwsSession,
                 "keeping the IAM Identity Center sign-in in hand, which still stands: refreshing it failed: {}",
                 fresh.error().message());
        }
      }
      if (filed && now < filed->expires_at) token = filed->access_token;
    }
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
  std::shared_ptr<http::HttpAgent> agent = identity_agent(session);
  http::HeaderList headers{{"x-amz-sso_bearer_token", *token}};
  auto answer = agent->send(http::HttpExchange{"GET", url, headers, std::nullopt}, 262144);
  if (!answer) return unreachable(fmt::format("could not reach IAM Identity Center through {}: {}", portal, answer.error().text));
  Result<json::DocumentNode> doc = json::parse_json_document(answer->body, json::DocumentLimits{});
  if (answer->status != 200) {
    std::string code = "GetRoleCredentialsFailed", message;
    if (doc && doc->kind() == json::NodeKind::Object) {
      code = text_member(*doc, "error").value_or(text_member(*doc, "code").value_or(code));
      message = text_member(*doc, "error_description").value_or(text_member(*doc, "message").value_or(""));
    }
    return remote_error("sso", "GetRoleCredentials", answer->status, code, message, settings.start_url);
  }
  const json::DocumentNode* role = doc && doc->kind() == json::NodeKind::Object ? doc->find("roleCredentials") : nullptr;
  if (!role)
    return remote_error("sso", "GetRoleCredentials", 200, "MalformedAnswer", "the answer carried no roleCredentials",
                        settings.start_url);
  std::optional<std::string> key = role->kind() == json::NodeKind::Object ? text_member(*role, "accessKeyId") : std::nullopt;
  std::optional<std::string> secret =
      role->kind() == json::NodeKind::Object ? text_member(*role, "secretAccessKey") : std::nullopt;
  if (!key || !secret)
    return remote_error("sso", "GetRoleCredentials", 200, "MalformedAnswer",
                        "the answer carried no accessKeyId and secretAccessKey", settings.start_url);
  AwsCredentials out = new_aws_credentials(std::move(*key), std::move(*secret));
  out.session_token = text_member(*role, "sessionToken");
  if (const json::DocumentNode* e = role->find("expiration")) {
    int64_t ms = -1;
    if (e->kind() == json::NodeKind::I64) ms = e->as_i64();
    else if (e->kind() == json::NodeKind::U64 && e->as_u64() < static_cast<uint64_t>(INT64_MAX)) ms = static_cast<int64_t>(e->as_u64());
    if (ms >= 0) out.expiration = env::Instant{ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u};
  }
  if (!settings.account_id.empty()) out.account_id = settings.account_id;
  return out;
}

}  // namespace kestrum::aws
