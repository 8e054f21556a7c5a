#pragma once
// Static AWS keys from environment variables.
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/aws/credentials.h"
#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"

namespace kestrum::aws {

// An instant written in ISO 8601: surrounding white space ignored, a trailing
// "UTC" read as "Z", a zone or offset, or a naive date and time taken as UTC.
// None when the text is not such an instant.
std::optional<env::Instant> parse_instant_text(std::string_view text);

// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, with AWS_SESSION_TOKEN (else
// AWS_SECURITY_TOKEN), AWS_ACCOUNT_ID and AWS_CREDENTIAL_EXPIRATION. None
// when no key id is set; permission denied when the secret is missing or
// the expiration does not read.
Result<std::optional<AwsCredentials>> env_credentials(const env::EnvironmentSource& environment);

// Keys of the older boto tools: the AWS_CREDENTIAL_FILE lines
// AWSAccessKeyId=... and AWSSecretKey=..., else the first [Credentials]
// section (any case) with both keys in the boto config files: BOTO_CONFIG
// ("~" expanded against `home`), or, reading the process environment,
// /etc/boto.cfg then `home`/.boto. Missing or unreadable files are skipped.
std::optional<AwsCredentials> boto_credentials(const env::EnvironmentSource& environment,
                                               const std::optional<std::string>& home);

}  // namespace kestrum::aws
