#pragma once
// The AWS credential chain: explicit role, explicit keys, explicit
// credential process, environment, the profile (its role, static keys and
// credential process), web identity from the environment, boto files, the
// container endpoint and the instance metadata service, in that order.
#include <optional>
#include <string>
#include <vector>

#include "kestrum/aws/session.h"
#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"
#include "kestrum/http/agent.h"

namespace kestrum::objstore {

// What one run of the chain found failing and not configured.
struct CredentialAttempts {
  std::vector<std::string> failures;
  std::vector<std::string> unconfigured;
};

struct FoundCredentials {
  aws::AwsCredentials credentials;
  std::string source;
};

std::optional<FoundCredentials> resolve_credential_chain(const aws::AwsSession& session, CredentialAttempts& attempts,
                                                         env::Instant now, bool skip_explicit_role = false);

// The chain as a session's obtain operation: the credentials found; when
// none is found an Io permission-denied error naming what failed and what
// was not configured (requests go unsigned only when the session says so).
Result<std::optional<aws::AwsCredentials>> obtain_aws_credentials(const aws::AwsSession& session, env::Instant now);
aws::CredentialChain aws_credential_chain();

// The STS endpoint for a region and the region that signs for it: the
// configured "sts" endpoint, else the regional host ("sts-fips" with FIPS
// on, the dual-stack suffix with dual-stack on), else for the legacy
// setting in one of the original regions the global host.
struct StsEndpoint {
  std::string url;
  std::string signing_region;
};
bool sts_uses_regional_endpoints(const aws::AwsSession& session);
StsEndpoint choose_sts_endpoint(const aws::AwsSession& session, const std::string& region);

// AssumeRole through the role credential cache (cli/cache in the AWS
// folder; not read while the lease is forced to refresh), and the two STS
// calls.
Result<aws::AwsCredentials> assume_role_uncached(const aws::AwsSession& session, const aws::RoleSettings& role,
                                                 const aws::AwsCredentials& source, env::Instant now);
Result<aws::AwsCredentials> assume_role(const aws::AwsSession& session, const aws::RoleSettings& role,
                                        const aws::AwsCredentials& source, env::Instant now);
Result<aws::AwsCredentials> assume_role_with_web_identity(const aws::AwsSession& session, const aws::RoleSettings& role,
                                                          env::Instant now);

// The role a profile names (none without role_arn): trimmed names, the
// duration clamped to 900..43200 seconds, exactly one source unless a web
// identity token file is named. Errors are Io invalid data naming the
// profile.
Result<std::optional<aws::RoleSettings>> role_settings_from_profile(const aws::AwsProfile& profile);

// Credentials from the container endpoint; none when no endpoint is set.
Result<std::optional<aws::AwsCredentials>> container_credentials(const aws::AwsSession& session);
// Credentials from the instance metadata service; none when it does not answer.
Result<std::optional<aws::AwsCredentials>> instance_metadata_credentials(const aws::AwsSession& session);

}  // namespace kestrum::objstore
