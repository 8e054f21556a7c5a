/*
 * Turns environment variables into storage options for a client. Variables are read from the
 * process, filtered and stripped of their prefix, sorted, and then applied one at a time through
 * the option table on top of default options. The variable list is passed in as an argument, so
 * everything but process_environment_variables works on a plain span. Sorting settles which
 * variable wins when two of them set the same field.
 */
#include "kestrum/s3/environment_options.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "kestrum/s3/option_table.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/text.h"
#include "kestrum/string/trim.h"

// POSIX leaves it to the program to declare this array of "NAME=value" strings, which ends in a
// null pointer.
extern char** environ;

namespace kestrum::s3 {
namespace {

// The size has to be kept in step with the list: a larger number would add empty names, a smaller
// one would not compile.
constexpr std::array<std::string_view, 37> kChainVariables = {
    "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN", "AWS_CREDENTIAL_EXPIRATION", "AWS_ACCOUNT_ID", "AWS_CREDENTIAL_FILE", "AWS_REGION",
    "AWS_DEFAULT_REGION", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_ENDPOINT_URL",
    "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME", "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_DISABLED",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT", "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "AWS_IMDS_USE_IPV6",
    "AWS_EC2_METADATA_V1_DISABLED", "AWS_METADATA_SERVICE_TIMEOUT", "AWS_METADATA_SERVICE_NUM_ATTEMPTS",
    "AWS_STS_REGIONAL_ENDPOINTS", "AWS_USE_FIPS_ENDPOINT", "AWS_USE_DUALSTACK_ENDPOINT", "AWS_CA_BUNDLE",
    "AWS_MAX_ATTEMPTS", "AWS_RETRY_MODE", "AWS_REQUEST_CHECKSUM_CALCULATION", "AWS_RESPONSE_CHECKSUM_VALIDATION"};

bool is_chain_variable(std::string_view name) {
  // Built on the first call and then reused. Its views point at string literals, so they stay
  // valid for the whole run.
  static const std::unordered_set<std::string_view> kIndex(kChainVariables.begin(), kChainVariables.end());
  return name.starts_with("AWS_ENDPOINT_URL_") || kIndex.contains(name);
}

}  // namespace

std::vector<EnvironmentPair> scan_environment_options(std::span<const std::string> prefixes,
                                                      std::span<const EnvironmentPair> variables) {
  std::vector<EnvironmentPair> out;
  for (const auto& [name, value] : variables) {
    if (is_chain_variable(name)) continue;
    if (string::trim_unicode_white_space(value).empty()) continue;
    size_t longest = 0;
    bool matched = false;
    std::string folded = string::ascii_lowercase(name);
    for (const std::string& prefix : prefixes) {
      // The strict size test leaves at least one character for the option name. The matched flag
      // is needed besides the length because an empty prefix has length 0 and could never beat the
      // starting value. With prefixes "AWS_" and "AWS_S3_", the name "AWS_S3_REGION" gives
      // "REGION", whichever prefix comes first.
      if (prefix.size() < name.size() && folded.starts_with(string::ascii_lowercase(prefix)) &&
          (!matched || prefix.size() > longest)) {
        longest = prefix.size();
        matched = true;
      }
    }
    // Cut from the original name, not the folded one, so messages can show the source's own case.
    // ASCII folding keeps the length, so the offset fits both.
    if (matched) out.emplace_back(name.substr(longest), value);
  }
  return out;
}

std::vector<EnvironmentPair> process_environment_variables() {
  std::vector<EnvironmentPair> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // The first "=" ends the name, so "A=b=c" gives the name "A" and the value "b=c".
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    Text checked;
    if (!Text::try_copy(text, checked)) continue;
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

std::vector<EnvironmentPair> environment_option_pairs(const ClientOptions& options,
                                                      std::span<const EnvironmentPair> variables) {
  if (!options.read_environment) return {};
  std::vector<EnvironmentPair> pairs = scan_environment_options(options.env_prefixes, variables);
  // Later pairs overwrite earlier ones, so this order decides conflicts independently of the order
  // in the environment. If both BLOCK_SIZE and PART_SIZE remain after the prefix is cut, both set
  // part_size and PART_SIZE wins.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

Result<EnvironmentOptions> options_from_environment(const ClientOptions& given,
                                                    std::span<const EnvironmentPair> variables) {
  EnvironmentOptions out{default_client_options(), StorageProperties{}};
  // Default prefixes must go first, or the given ones would be added to them. Apart from the
  // prefixes, the given options are not copied into the result.
  out.options.env_prefixes.clear();
  for (const std::string& prefix : given.env_prefixes) {
    std::string_view trimmed = string::trim_unicode_white_space(prefix);
    if (!trimmed.empty()) out.options.env_prefixes.emplace_back(trimmed);
  }
  for (const auto& [name, value] : environment_option_pairs(given, variables)) {
    std::string_view trimmed = string::trim_unicode_white_space(value);
    if (trimmed.empty()) continue;
    // The options are moved in and taken back from the result, while the properties are changed in
    // place. The name is passed twice: normalized for the lookup and as found for messages.
    Result<ClientOptions> applied =
        apply_storage_option(std::move(out.options), normalize_option_key(name), name, trimmed, out.properties);
    if (!applied.has_value()) return std::move(applied.error());
    out.options = std::move(*applied);
  }
  return out;
}

}  // namespace kestrum::s3
