#pragma once
// AWS credential JSON documents: what a credential process prints and what
// the container and instance metadata endpoints answer.
#include <string_view>

#include "kestrum/aws/credentials.h"
#include "kestrum/error/error.h"

namespace kestrum::aws {

// AccessKeyId and SecretAccessKey (required), Token or SessionToken,
// AccountId, Expiration, and Version (1 when present). Refusals are Io
// invalid-data errors naming `source`, never a key or token.
Result<AwsCredentials> read_credential_document(std::string_view bytes, std::string_view source);

}  // namespace kestrum::aws
