#pragma once
// The AWS credential set: access key id, secret, and for temporary
// credentials a session token, an account and an expiry.
#include <optional>
#include <string>

#include "kestrum/env/setting.h"

namespace kestrum::s3 {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> account_id;
  std::optional<env::Instant> expiration;

  friend bool operator==(const AwsCredentials&, const AwsCredentials&) = default;

  // The display form: the access key id, account and expiry; the secret and
  // the session token are shown as "***".
  std::string display() const;
};

// A credential set of two texts, with no token, account or expiry.
AwsCredentials new_aws_credentials(std::string access_key_id, std::string secret_access_key);

// The set with its session token (account id) replaced by the text, or
// removed when the text is empty.
AwsCredentials with_session_token(AwsCredentials credentials, std::string token);
AwsCredentials with_account_id(AwsCredentials credentials, std::string account_id);

// When the set lapses; none when it never does.
inline std::optional<env::Instant> credential_expiry(const AwsCredentials& credentials) {
  return credentials.expiration;
}

}  // namespace kestrum::s3
