#include "kestrum/aws/sso.h"

#include <fmt/format.h>

#include "kestrum/auth/canonical.h"
#include "kestrum/auth/digest.h"
#include "kestrum/aws/env_credentials.h"
#include "kestrum/aws/files.h"
#include "kestrum/error/try.h"
#include "kestrum/http/agent.h"
#include "kestrum/json/parser.h"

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

Result<AwsCredentials> sso_role_credentials(const AwsSession& session, const SsoSettings& settings, env::Instant now) {
  std::optional<std::string> token;
  if (std::optional<std::string> path = sso_token_path(session, settings)) {
    if (std::optional<std::string> text = read_whole_file(*path)) {
      Result<json::DocumentNode> doc = json::parse_json_document(*text, json::DocumentLimits{});
      if (doc && doc->kind() == json::NodeKind::Object) {
        std::optional<std::string> access = text_member(*doc, "accessToken");
        std::optional<std::string> expires = text_member(*doc, "expiresAt");
        std::optional<env::Instant> at = expires ? parse_instant_text(*expires) : std::nullopt;
        if (access && at && now < *at) token = access;
      }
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
  http::AgentSettings agent_settings;
  agent_settings.request_timeout_ms = 30000;
  agent_settings.ca_bundle_path = session.settings().ca_bundle;
  if (!agent_settings.ca_bundle_path) agent_settings.ca_bundle_path = session.env_text("AWS_CA_BUNDLE");
  std::shared_ptr<http::HttpAgent> agent = http::build_http_agent(std::move(agent_settings));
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
