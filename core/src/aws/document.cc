/*
 * Turns a JSON credential document into a credential set in stages: parse, check the shape, check
 * the version, then pick out the text members. Each refusal goes through one helper that makes an
 * invalid-data error, with the caller's `source` naming where the document came from. Optional
 * members that are absent simply stay unset.
 */
#include "kestrum/aws/document.h"

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/aws/env_credentials.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"

namespace kestrum::aws {

namespace {

Error invalid_data(std::string message) {
  return Error::io(IoError::custom(IoKind::InvalidData, Text::from_lossy(message)));
}

// A missing member, one that is not a string and an empty string all give none, so callers need a
// single test. The text is copied, as the node's view belongs to the document.
std::optional<std::string> text_member(const json::DocumentNode& doc, std::string_view key) {
  const json::DocumentNode* node = doc.find(key);
  if (!node || node->kind() != json::NodeKind::String || node->as_string().view().empty()) return std::nullopt;
  return std::string(node->as_string().view());
}

}  // namespace

Result<AwsCredentials> read_credential_document(std::string_view bytes, std::string_view source) {
  Result<json::DocumentNode> doc = json::parse_json_document(bytes, json::DocumentLimits{});
  if (!doc) return invalid_data(fmt::format("expected a JSON credential document from {}, got {}", source, doc.error().message()));
  std::string neither = fmt::format("expected AccessKeyId and SecretAccessKey from {}, got neither", source);
  if (doc->kind() != json::NodeKind::Object || doc->as_object().empty()) return invalid_data(neither);
  // A document without Version is accepted. The number may arrive as a signed or an unsigned node,
  // so both kinds are compared; the string "1" matches neither and is refused.
  if (const json::DocumentNode* version = doc->find("Version")) {
    bool one = (version->kind() == json::NodeKind::I64 && version->as_i64() == 1) ||
               (version->kind() == json::NodeKind::U64 && version->as_u64() == 1);
    if (!one) {
      std::string shown;
      if (!json::write_document_json(shown, *version)) shown = "a value";
      return invalid_data(fmt::format("expected Version 1 from {}, got {}", source, shown));
    }
  }
  std::optional<std::string> key = text_member(*doc, "AccessKeyId");
  std::optional<std::string> secret = text_member(*doc, "SecretAccessKey");
  if (!key || !secret) return invalid_data(neither);
  AwsCredentials out = new_aws_credentials(std::move(*key), std::move(*secret));
  out.session_token = text_member(*doc, "Token");
  // Token wins when both names are present; an empty Token counts as absent and falls through to
  // SessionToken.
  if (!out.session_token) out.session_token = text_member(*doc, "SessionToken");
  out.account_id = text_member(*doc, "AccountId");
  if (auto expiration = text_member(*doc, "Expiration")) out.expiration = parse_instant_text(*expiration);
  return out;
}

}  // namespace kestrum::aws
