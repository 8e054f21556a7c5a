#pragma once
// The bundle of trusted root certificates a session names: checked before a
// client or an identity service trusts it in place of the platform's roots.
#include <optional>
#include <string>

#include "kestrum/aws/session.h"
#include "kestrum/error/error.h"

namespace kestrum::aws {

// The bundle's path once it is known to hold at least one PEM certificate;
// none when the session names no bundle. Errors (Io, permission denied):
// the file cannot be read, or holds no certificate.
Result<std::optional<std::string>> load_ca_bundle(const AwsSession& session);

// The bundle of the identity services (STS, sign-in, container and instance
// metadata endpoints): as above, but a bad bundle is logged as a warning
// and the platform's roots are kept.
std::optional<std::string> identity_ca_bundle(const AwsSession& session);

}  // namespace kestrum::aws
