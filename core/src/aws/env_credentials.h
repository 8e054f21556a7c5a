#pragma once
// Static AWS keys from environment variables.
#include <optional>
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

}  // namespace kestrum::aws
