#pragma once
// The AWS config and credentials files: their grammar, the merged set of
// profiles they define, and the lookups made on one profile.
//
// Thread-safety: a profile set is built once and only read afterwards;
// lookups copy what they hand out.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/aws/credentials.h"
#include "kestrum/error/error.h"

namespace kestrum::aws {

// A value: a text, or a map of sub-keys (from a key with an empty value and
// deeper-indented lines below it).
using NestedSection = std::map<std::string, std::string>;
using SectionValue = std::variant<std::string, NestedSection>;
// Keys in ASCII lower case, in byte order.
using Section = std::map<std::string, SectionValue>;

enum class SectionKind : uint8_t { Profile, SsoSession, Services, Ignored };

struct ParsedSection {
  SectionKind kind;
  std::string name;
  Section values;
};

// The sections of a file's text in file order. In credentials style every
// header names a profile by its whole text.
std::vector<ParsedSection> parse_profile_file(std::string_view text, bool credentials_style);

// The key and value of a property line, split at its first "=" or ":" and
// trimmed; none without a separator or with an empty key.
std::optional<std::pair<std::string, std::string>> split_property(std::string_view line);

// Splits a text into words as a shell does: white space separates words,
// single quotes keep everything, double quotes keep all but \" and \\, a
// backslash outside quotes takes the next character.
std::vector<std::string> split_command_line(std::string_view text);

struct AwsProfileSet {
  std::map<std::string, Section> merged;
  std::map<std::string, Section> config_profiles;
  std::map<std::string, Section> credentials_profiles;
  std::map<std::string, Section> sso_sessions;
  std::map<std::string, Section> services;
};

// Builds the set from the config text, then the credentials text (which
// wins key by key in the merged map); either may be absent.
AwsProfileSet build_aws_profiles(const std::optional<std::string>& config_text,
                                 const std::optional<std::string>& credentials_text);

struct AwsProfile {
  std::string name;
  std::optional<std::pair<std::string, Section>> sso_session;
  std::optional<std::pair<std::string, Section>> services;
  Section merged;
  Section config;
  Section credentials;
};

// The named profile; none when neither file defines it.
std::optional<AwsProfile> lookup_aws_profile(const AwsProfileSet& set, std::string_view name);

// A non-empty text value of a key (any case) of the merged section.
std::optional<std::string> profile_get(const AwsProfile& profile, std::string_view key);
// A non-empty sub-key value under a nested key.
std::optional<std::string> profile_get_nested(const AwsProfile& profile, std::string_view key,
                                              std::string_view sub_key);
std::optional<std::string> nested_get(const Section& section, std::string_view key, std::string_view sub_key);

// The static keys of one section: key id and secret both required.
std::optional<AwsCredentials> keys_from_section(const Section& section);
// The static keys of the credentials section, else of the config section
// (never mixed across the two).
std::optional<AwsCredentials> static_keys_of_profile(const AwsProfile& profile);

// The IAM Identity Center settings of a profile.
struct SsoSettings {
  std::string start_url;
  std::string region{};
  std::string account_id{};
  std::string role_name{};
  std::optional<std::string> session_name{};
  std::vector<std::string> registration_scopes{};
  friend bool operator==(const SsoSettings&, const SsoSettings&) = default;
};

// The sign-in settings of a profile: from its [sso-session] section when it
// names one, else from its own sso_ keys; none when it has no sso_ keys; an
// invalid-data error naming what is missing.
Result<std::optional<SsoSettings>> sso_settings_of_profile(const AwsProfile& profile);

// "~" alone or "~/..." (or "~\...") against the home folder; any other text,
// or no home, unchanged.
std::string expand_home(std::string_view path, const std::optional<std::string>& home);

}  // namespace kestrum::aws
