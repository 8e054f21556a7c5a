/*
 * Gathers static keys from environment variables, or from the files those variables point at, and
 * reads the instants that say when keys expire. The two sources treat trouble differently: a
 * half-set pair of variables is an error, while a file that cannot be read or lacks a key is
 * skipped and the search moves on. File contents must be UTF-8 before they are split into lines or
 * sections. Settings are looked up through the given environment source, not from the process
 * directly.
 */
#include "kestrum/aws/env_credentials.h"

#include "kestrum/aws/files.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrum/aws/profile.h"
#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/calendar.h"

namespace kestrum::aws {
namespace {

// Splits a count into whole seconds and nanoseconds. Floor division keeps the nanoseconds
// non-negative before the epoch: -1500 milliseconds gives -2 seconds and a rest of 500, thus
// 500,000,000 ns. A unit with no fixed count per second gives none.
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

// The whole content of a file when it reads as UTF-8 text.
std::optional<std::string> read_utf8_file(const std::string& path) {
  std::optional<std::string> content = read_whole_file(path);
  if (!content) return std::nullopt;
  Text checked;
  // The copy is made only to validate the bytes; the original string is returned.
  if (!Text::try_copy(*content, checked)) return std::nullopt;
  return content;
}

// Both keys must be found and non-empty. When a name is repeated the last line wins, and names are
// matched with their exact case.
std::optional<AwsCredentials> from_credential_file(const std::string& content) {
  std::string key_id, secret;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    std::string_view line(content.data() + pos, (end == std::string::npos ? content.size() : end) - pos);
    pos = end == std::string::npos ? content.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first "=" splits the line, so a secret that itself contains "=" is kept whole.
    size_t at = line.find('=');
    if (at == std::string_view::npos) continue;
    std::string_view name = string::trim_unicode_white_space(line.substr(0, at));
    std::string_view value = string::trim_unicode_white_space(line.substr(at + 1));
    if (name == "AWSAccessKeyId") key_id = value;
    if (name == "AWSSecretKey") secret = value;
  }
  if (key_id.empty() || secret.empty()) return std::nullopt;
  return new_aws_credentials(std::move(key_id), std::move(secret));
}

}  // namespace

std::optional<env::Instant> parse_instant_text(std::string_view text) {
  std::string trimmed(string::trim_unicode_white_space(text));
  // The second trim removes the space left before the suffix, so "12:00:00 UTC" becomes
  // "12:00:00Z" and not "12:00:00 Z".
  if (trimmed.ends_with("UTC")) {
    trimmed.resize(trimmed.size() - 3);
    trimmed = std::string(string::trim_unicode_white_space(trimmed)) + "Z";
  }
  if (auto zoned = temporal::parse_timestamp(trimmed)) return instant_of(zoned->instant, zoned->unit);
  // Tried only when no zone was read. The count is used without any shift, which is what makes a
  // naive time UTC.
  if (auto naive = temporal::parse_naive_datetime_text(trimmed)) return instant_of(naive->count, naive->unit);
  return std::nullopt;
}

Result<std::optional<AwsCredentials>> env_credentials(const env::EnvironmentSource& environment) {
  std::optional<Text> key_id = env::lookup_setting(environment, "AWS_ACCESS_KEY_ID");
  // Without a key id the other variables are not looked at, so a lone secret is no error.
  if (!key_id) return std::optional<AwsCredentials>();
  std::optional<Text> secret = env::lookup_setting(environment, "AWS_SECRET_ACCESS_KEY");
  if (!secret) return permission_denied("AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY");
  AwsCredentials credentials = new_aws_credentials(key_id->to_string(), secret->to_string());
  std::optional<Text> token = env::lookup_setting(environment, "AWS_SESSION_TOKEN");
  if (!token) token = env::lookup_setting(environment, "AWS_SECURITY_TOKEN");
  if (token) credentials.session_token = token->to_string();
  if (auto account = env::lookup_setting(environment, "AWS_ACCOUNT_ID")) credentials.account_id = account->to_string();
  if (auto expiration = env::lookup_setting(environment, "AWS_CREDENTIAL_EXPIRATION")) {
    // An expiration that is set but unreadable fails the whole set, so the keys are not handed out
    // as if they had no expiry.
    credentials.expiration = parse_instant_text(expiration->view());
    if (!credentials.expiration)
      return permission_denied("AWS_CREDENTIAL_EXPIRATION is not an ISO 8601 instant: " + quoted(expiration->view()));
  }
  return std::optional<AwsCredentials>(std::move(credentials));
}

std::optional<AwsCredentials> boto_credentials(const env::EnvironmentSource& environment,
                                               const std::optional<std::string>& home) {
  // An unreadable file, or one without both keys, falls through to the boto configs below.
  if (auto file = env::lookup_setting(environment, "AWS_CREDENTIAL_FILE")) {
    if (auto content = read_utf8_file(file->to_string())) {
      if (auto keys = from_credential_file(*content)) return keys;
    }
  }
  std::vector<std::string> configs;
  if (auto boto = env::lookup_setting(environment, "BOTO_CONFIG")) {
    // BOTO_CONFIG replaces the default locations instead of being added to them, even when its
    // file turns out to be missing.
    configs.push_back(expand_home(boto->view(), home));
  } else if (environment.is_process()) {
    configs.push_back("/etc/boto.cfg");
    if (home) configs.push_back(expand_home("~/.boto", home));
  }
  for (const std::string& path : configs) {
    std::optional<std::string> content = read_utf8_file(path);
    if (!content) continue;
    for (const ParsedSection& section : parse_profile_file(*content, true)) {
      if (string::ascii_lowercase(section.name) != "credentials") continue;
      // A matching section with only one of the keys does not end the search; later sections and
      // then the next file are still tried.
      if (auto keys = keys_from_section(section.values)) return keys;
    }
  }
  return std::nullopt;
}

}  // namespace kestrum::aws
