#pragma once
// The AWS credential set, as the credential chain and its leases name it.
// The set itself lives with the client options, which carry explicit keys.
#include "kestrum/s3/credentials.h"

namespace kestrum::aws {

using s3::AwsCredentials;
using s3::credential_expiry;
using s3::new_aws_credentials;
using s3::with_account_id;
using s3::with_session_token;

}  // namespace kestrum::aws
