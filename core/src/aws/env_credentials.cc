#include "kestrum/aws/env_credentials.h"

#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/string/trim.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/temporal/calendar.h"
#include "kestrum/temporal/text.h"

namespace kestrum::aws {
namespace {

std::optional<env::Instant> instant_of(int64_t count, temporal::TemporalUnit unit) {
  std::optional<int64_t> per_second = temporal::counts_per_second(unit);
  if (!per_second) return std::nullopt;
  int64_t seconds = temporal::div_floor(count, *per_second);
  int64_t rest = temporal::mod_floor(count, *per_second);
  return env::Instant{seconds, static_cast<uint32_t>(rest * (1'000'000'000 / *per_second))};
}

Error permission_denied(std::string message) {
  return Error::io(IoError::custom(IoKind::PermissionDenied, Text::from_lossy(message)));
}

}  // namespace

std::optional<env::Instant> parse_instant_text(std::string_view text) {
  std::string trimmed(string::trim_unicode_white_space(text));
  if (trimmed.ends_with("UTC")) {
    trimmed.resize(trimmed.size() - 3);
    trimmed = std::string(string::trim_unicode_white_space(trimmed)) + "Z";
  }
  if (auto zoned = temporal::parse_timestamp(trimmed)) return instant_of(zoned->instant, zoned->unit);
  if (auto naive = temporal::parse_naive_datetime_text(trimmed)) return instant_of(naive->count, naive->unit);
  return std::nullopt;
}

Result<std::optional<AwsCredentials>> env_credentials(const env::EnvironmentSource& environment) {
  std::optional<Text> key_id = env::lookup_setting(environment, "AWS_ACCESS_KEY_ID");
  if (!key_id) return std::optional<AwsCredentials>();
  std::optional<Text> secret = env::lookup_setting(environment, "AWS_SECRET_ACCESS_KEY");
  if (!secret) return permission_denied("AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY");
  AwsCredentials credentials = new_aws_credentials(key_id->to_string(), secret->to_string());
  std::optional<Text> token = env::lookup_setting(environment, "AWS_SESSION_TOKEN");
  if (!token) token = env::lookup_setting(environment, "AWS_SECURITY_TOKEN");
  if (token) credentials.session_token = token->to_string();
  if (auto account = env::lookup_setting(environment, "AWS_ACCOUNT_ID")) credentials.account_id = account->to_string();
  if (auto expiration = env::lookup_setting(environment, "AWS_CREDENTIAL_EXPIRATION")) {
    credentials.expiration = parse_instant_text(expiration->view());
    if (!credentials.expiration)
      return permission_denied("AWS_CREDENTIAL_EXPIRATION is not an ISO 8601 instant: " + quoted(expiration->view()));
  }
  return std::optional<AwsCredentials>(std::move(credentials));
}

}  // namespace kestrum::aws
