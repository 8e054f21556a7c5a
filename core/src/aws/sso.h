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

// The key of the role credential cache entry of the settings: the SHA-1
// (hex) of {"accountId":..,"roleName":..,"sessionName"|"startUrl":..}.
std::string sso_role_cache_key(const SsoSettings& settings);

// The role's credential set: from the role credential cache while a set
// stands, else through the portal's GetRoleCredentials with the filed sign-in
// token (refreshed near its end, or made by a device sign-in when the
// session has a prompt); a missing or lapsed token without a prompt is an
// error that says to sign in.
Result<AwsCredentials> sso_role_credentials(const AwsSession& session, const SsoSettings& settings, env::Instant now);

}  // namespace kestrum::aws
