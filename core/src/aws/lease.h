#pragma once
// The lease of an AWS session's credential set.
#include "kestrum/auth/lease.h"
#include "kestrum/aws/credentials.h"

namespace kestrum::aws {

using AwsLease = auth::CredentialLease<AwsCredentials>;

inline constexpr std::string_view kAwsLeaseLabel = "AWS credential set";
inline constexpr auth::LeaseTimings kAwsLeaseTimings{900, 30, 300};

}  // namespace kestrum::aws
