#pragma once
// Credential processes: a configured command, run without a shell, prints
// one credential JSON document on its standard output.
#include <cstdint>
#include <string_view>

#include "kestrum/aws/credentials.h"
#include "kestrum/error/error.h"

namespace kestrum::aws {

// Each output stream of a credential process is kept up to this many bytes;
// a process that writes more on its standard output is refused.
inline constexpr uint64_t kCredentialProcessOutputCap = 1048576;
inline constexpr int64_t kCredentialProcessSeconds = 60;

// Runs the command line once (split like a shell would, started directly,
// standard input from the null device, both outputs drained as they come)
// and reads its standard output as a credential document. Refusals are Io
// invalid-data errors naming the program, never its arguments or output.
Result<AwsCredentials> run_credential_process(std::string_view command_line,
                                              int64_t time_limit_seconds = kCredentialProcessSeconds);

}  // namespace kestrum::aws
