#pragma once
// Storage options from environment variables: every variable whose name
// begins with one of a client's environment prefixes is applied as an option
// named by the rest of its name.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/s3/properties.h"

namespace kestrum::s3 {

using EnvironmentPair = std::pair<std::string, std::string>;

// The (rest of name, value) pairs of `variables` under the longest matching
// prefix (ASCII case-insensitive, at least one character left), leaving out
// the variables the AWS credential chain reads itself, names beginning with
// "AWS_ENDPOINT_URL_", and blank values.
std::vector<EnvironmentPair> scan_environment_options(std::span<const std::string> prefixes,
                                                      std::span<const EnvironmentPair> variables);

// The process environment's variables (those that are valid UTF-8).
std::vector<EnvironmentPair> process_environment_variables();

// The scanned pairs sorted by name then value; empty when the options do not
// read the environment.
std::vector<EnvironmentPair> environment_option_pairs(const ClientOptions& options,
                                                      std::span<const EnvironmentPair> variables);

// The default client options with the given prefixes (trimmed, empty ones
// dropped) and the storage properties, with each environment pair applied
// in sorted order; the first error ends it.
struct EnvironmentOptions {
  ClientOptions options;
  StorageProperties properties;
};
Result<EnvironmentOptions> options_from_environment(const ClientOptions& given,
                                                    std::span<const EnvironmentPair> variables);

}  // namespace kestrum::s3
