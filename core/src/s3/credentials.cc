/*
 * Builds AWS credential sets by value and prints them with the secret parts masked. The with_
 * functions take a set by copy or move and return the changed one, so calls can be chained onto
 * new_aws_credentials.
 */
#include "kestrum/s3/credentials.h"

#include <fmt/format.h>

namespace kestrum::s3 {

std::string AwsCredentials::display() const {
  // Doubled braces are fmt's escape for a literal brace. An absent optional prints as "none", so a
  // hidden token can be told from a missing one.
  return fmt::format("AwsCredentials {{ access_key_id: {}, secret_access_key: ***, session_token: {}, account_id: {}, "
                     "expiration: {} }}",
                     access_key_id, session_token ? "***" : "none", account_id ? *account_id : "none",
                     expiration ? env::format_utc_instant(*expiration) : "none");
}

AwsCredentials new_aws_credentials(std::string access_key_id, std::string secret_access_key) {
  // The values are positional and must follow the field order of the struct.
  return AwsCredentials{std::move(access_key_id), std::move(secret_access_key), std::nullopt, std::nullopt,
                        std::nullopt};
}

AwsCredentials with_session_token(AwsCredentials credentials, std::string token) {
  credentials.session_token = token.empty() ? std::nullopt : std::optional<std::string>(std::move(token));
  return credentials;
}

AwsCredentials with_account_id(AwsCredentials credentials, std::string account_id) {
  credentials.account_id = account_id.empty() ? std::nullopt : std::optional<std::string>(std::move(account_id));
  return credentials;
}

}  // namespace kestrum::s3
