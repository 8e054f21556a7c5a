#pragma once
// The role credential cache: assumed-role credential sets kept in small
// private JSON files (~/.aws/cli/cache/<key>.json) so that a set still valid
// is not asked of STS again. Reads and writes never fail: every problem
// reads as nothing cached, or leaves the cache as it was.
#include <optional>
#include <string>

#include "kestrum/aws/credentials.h"
#include "kestrum/aws/session.h"
#include "kestrum/env/setting.h"

namespace kestrum::aws {

// The SHA-1 (hex) of the role's identifying settings: duration, external id,
// role ARN and explicit session name.
std::string role_cache_key(const RoleSettings& role);

// A cached set lapsing more than 900 seconds after `now`; none otherwise.
std::optional<AwsCredentials> read_cached_credentials(const std::string& folder, const std::string& key,
                                                      env::Instant now);
// Stores a set that has an expiration (files 0600, folders 0700).
void write_cached_credentials(const std::string& folder, const std::string& key, const AwsCredentials& credentials);

}  // namespace kestrum::aws
