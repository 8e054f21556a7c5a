#pragma once
// IAM Identity Center credentials: the sign-in token that `aws sso login`
// (or this system) filed in the shared cache, exchanged at the portal for
// the role's credential set.
#include <string>

#include "kestrum/aws/credentials.h"
#include "kestrum/aws/profile.h"
#include "kestrum/aws/session.h"
#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"

namespace kestrum::aws {

// The cached token's file: ~/.aws/sso/cache/<sha1 of the session name, else
// of the start URL>.json.
std::optional<std::string> sso_token_path(const AwsSession& session, const SsoSettings& settings);

// The role's credential set through the portal's GetRoleCredentials with
// the cached token; a missing or lapsed token is an error that says to sign
// in.
Result<AwsCredentials> sso_role_credentials(const AwsSession& session, const SsoSettings& settings, env::Instant now);

}  // namespace kestrum::aws
