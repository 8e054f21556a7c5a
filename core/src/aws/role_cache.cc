#include "kestrum/aws/role_cache.h"

#include <fmt/format.h>

#include "kestrum/auth/digest.h"
#include "kestrum/aws/env_credentials.h"
#include "kestrum/aws/files.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"

namespace kestrum::aws {

namespace {

std::string json_literal(std::string_view text) {
  std::string out;
  json::write_json_string(out, text);
  return out;
}

}  // namespace

std::string role_cache_key(const RoleSettings& role) {
  std::vector<std::string> pairs;
  if (role.duration_seconds) pairs.push_back(fmt::format("\"DurationSeconds\": {}", *role.duration_seconds));
  if (role.external_id) pairs.push_back("\"ExternalId\": " + json_literal(*role.external_id));
  pairs.push_back("\"RoleArn\": " + json_literal(role.role_arn));
  if (role.session_name) pairs.push_back("\"RoleSessionName\": " + json_literal(*role.session_name));
  if (role.mfa_serial) pairs.push_back("\"SerialNumber\": " + json_literal(*role.mfa_serial));
  std::string text = "{";
  for (size_t i = 0; i < pairs.size(); ++i) text += (i ? ", " : "") + pairs[i];
  text += "}";
  return auth::sha1_hex(text);
}

std::optional<AwsCredentials> read_cached_credentials(const std::string& folder, const std::string& key,
                                                      env::Instant now) {
  std::optional<std::string> text = read_whole_file(folder + "/" + key + ".json");
  if (!text) return std::nullopt;
  Result<json::DocumentNode> doc = json::parse_json_document(*text, json::DocumentLimits{});
  if (!doc || doc->kind() != json::NodeKind::Object) return std::nullopt;
  const json::DocumentNode* c = doc->find("Credentials");
  if (!c || c->kind() != json::NodeKind::Object) return std::nullopt;
  auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    const json::DocumentNode* n = c->find(name);
    if (!n || n->kind() != json::NodeKind::String) return std::nullopt;
    return std::string(n->as_string().view());
  };
  std::optional<std::string> expiration = text_of("Expiration");
  std::optional<env::Instant> at = expiration ? parse_instant_text(*expiration) : std::nullopt;
  if (!at || !(env::Instant{now.seconds + 900, now.nanos} < *at)) return std::nullopt;
  std::optional<std::string> id = text_of("AccessKeyId"), secret = text_of("SecretAccessKey");
  if (!id || !secret) return std::nullopt;
  AwsCredentials out = new_aws_credentials(std::move(*id), std::move(*secret));
  if (auto token = text_of("SessionToken"); token && !token->empty()) out.session_token = token;
  if (auto account = text_of("AccountId"); account && !account->empty()) out.account_id = account;
  out.expiration = at;
  return out;
}

void write_cached_credentials(const std::string& folder, const std::string& key, const AwsCredentials& credentials) {
  if (!credentials.expiration) return;
  std::string expiration = env::format_utc_instant(*credentials.expiration);
  if (expiration.ends_with('Z')) expiration.replace(expiration.size() - 1, 1, "UTC");
  std::string body = "{\"Credentials\":{\"AccessKeyId\":" + json_literal(credentials.access_key_id);
  if (credentials.account_id) body += ",\"AccountId\":" + json_literal(*credentials.account_id);
  body += ",\"Expiration\":" + json_literal(expiration);
  body += ",\"SecretAccessKey\":" + json_literal(credentials.secret_access_key);
  body += ",\"SessionToken\":" + json_literal(credentials.session_token.value_or("")) + "}}";
  write_private_file(folder + "/" + key + ".json", body);
}

}  // namespace kestrum::aws
