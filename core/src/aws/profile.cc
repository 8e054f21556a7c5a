/*
 * Parses AWS config and credentials text into sections, merges sections by name, and answers
 * lookups of profiles, static keys and IAM Identity Center settings. The text goes through one
 * line parser whose style flag decides how headers are read. Builders then keep each file's values
 * apart as well as merged, because static keys are taken from one file at a time while other
 * settings come from the merged view. Property keys are lowercased when stored and looked up in
 * lowercase, while section names keep their case. Values are plain text or a nested section, and
 * an empty text counts as absent in lookups.
 */
#include "kestrum/aws/profile.h"

#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/string/unicode.h"

namespace kestrum::aws {
namespace {

using string::trim_unicode_white_space;

// The byte offset of the first character that is not white space, or the line's length when there
// is none. `next_char` moves `i` past the character, hence the saved `start`.
size_t indentation(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    if (!unicode::is_whitespace(unicode::next_char(line, i))) return start;
  }
  return i;
}

// Null when the key is missing, holds a nested section or is empty. The pointer leads into
// `section`, so it must not be kept beyond it.
const std::string* text_value(const Section& section, std::string_view key) {
  auto found = section.find(std::string(key));
  if (found == section.end()) return nullptr;
  const auto* text = std::get_if<std::string>(&found->second);
  return text && !text->empty() ? text : nullptr;
}

std::optional<std::string> optional_text(const Section& section, std::string_view key) {
  const std::string* text = text_value(section, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Values in `source` replace those under the same key and other keys stay. A nested section is
// replaced whole, not merged sub-key by sub-key.
void merge_into(Section& target, const Section& source) {
  for (const auto& [key, value] : source) target[key] = value;
}

// The config file needs a prefix on every profile but the default: "profile dev" names "dev",
// while a bare "dev" is ignored. Splitting like a command line lets a quoted name hold spaces, as
// in profile "my team". Both "default" and "profile default" give the same name.
std::pair<SectionKind, std::string> config_header(std::string_view inside) {
  if (inside == "default") return {SectionKind::Profile, "default"};
  std::vector<std::string> words = split_command_line(inside);
  if (words.size() == 2) {
    if (words[0] == "profile") return {SectionKind::Profile, words[1]};
    if (words[0] == "sso-session") return {SectionKind::SsoSession, words[1]};
    if (words[0] == "services") return {SectionKind::Services, words[1]};
  }
  return {SectionKind::Ignored, std::string(inside)};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_property(std::string_view line) {
  // Whichever of the two separators comes first splits the line, so "a: b=c" has the key "a" and
  // the value "b=c". An empty value is still returned, as the parser takes it for the start of a
  // nested section.
  size_t at = line.find_first_of("=:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = trim_unicode_white_space(line.substr(0, at));
  if (key.empty()) return std::nullopt;
  return std::pair(std::string(key), std::string(trim_unicode_white_space(line.substr(at + 1))));
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being empty so that a quoted empty argument ('') still counts as a
  // word.
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = unicode::next_char(text, i);
    // Quotes only switch how characters are read and do not end a word: a"b c"'d' is the single
    // word ab cd.
    if (c == '\'') {
      in_word = true;
      // Nothing is escaped inside single quotes, and an unclosed quote takes the rest of the text.
      size_t end = text.find('\'', i);
      word.append(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == '"') {
      in_word = true;
      while (i < text.size() && text[i] != '"') {
        // Inside double quotes a backslash escapes only a quote or another backslash; before any
        // other character it is kept as it stands.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          word.push_back(text[i + 1]);
          i += 2;
        } else {
          word.push_back(text[i++]);
        }
      }
      if (i < text.size()) ++i;  // the closing quote
    } else if (c == '\\') {
      in_word = true;
      if (i < text.size()) {
        size_t next = i;
        unicode::next_char(text, next);
        word.append(text.substr(i, next - i));
        i = next;
      }
    } else if (unicode::is_whitespace(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before reuse.
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      word.append(text.substr(start, i - start));
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<ParsedSection> parse_profile_file(std::string_view text, bool credentials_style) {
  std::vector<ParsedSection> sections;
  // True once the current section has a property; until then no line can be a continuation,
  // however deep it is indented.
  bool properties_open = false;
  size_t property_indent = 0;
  std::optional<std::string> nesting_key;
  size_t pos = 0;
  // `pos` may equal the size so that text after the last newline is still read; size + 1 marks the
  // end.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = trim_unicode_white_space(line);
    // Comments are recognised only at the start of a line, so a "#" after a value stays part of
    // that value.
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    size_t indent = indentation(line);

    // Indentation is compared with the last property, before headers are looked for. After "s3 ="
    // at column 0, an indented "endpoint = x" is stored as the sub-key "endpoint" of "s3"; after a
    // property with a value, the deeper line is dropped.
    if (properties_open && indent > property_indent) {
      // A continuation line: a sub-key of the current nesting key, or nothing.
      if (nesting_key && !sections.empty()) {
        auto found = sections.back().values.find(*nesting_key);
        if (found != sections.back().values.end()) {
          if (auto* nested = std::get_if<NestedSection>(&found->second)) {
            if (auto property = split_property(trimmed))
              (*nested)[string::ascii_lowercase(property->first)] = std::move(property->second);
          }
        }
      }
      continue;
    }

    if (trimmed.size() > 1 && trimmed.front() == '[' && trimmed.back() == ']') {
      std::string_view inside = trim_unicode_white_space(trimmed.substr(1, trimmed.size() - 2));
      ParsedSection section;
      if (credentials_style) {
        section.kind = SectionKind::Profile;
        section.name = std::string(inside);
      } else {
        std::tie(section.kind, section.name) = config_header(inside);
      }
      sections.push_back(std::move(section));
      // Closes the old section's properties, so the new section's first property may sit at any
      // indentation.
      properties_open = false;
      nesting_key.reset();
      continue;
    }
    if (sections.empty()) continue;  // before the first header

    auto property = split_property(trimmed);
    // A line with no separator or no key is skipped, and also ends the nesting so that deeper
    // lines after it are not attached to an earlier key.
    if (!property) {
      nesting_key.reset();
      continue;
    }
    std::string key = string::ascii_lowercase(property->first);
    // An empty value opens a nested section. A repeated key replaces what was stored before,
    // including sub-keys already read.
    if (property->second.empty()) {
      sections.back().values[key] = NestedSection{};
      nesting_key = key;
    } else {
      sections.back().values[key] = std::move(property->second);
      nesting_key.reset();
    }
    property_indent = indent;
    properties_open = true;
  }
  return sections;
}

AwsProfileSet build_aws_profiles(const std::optional<std::string>& config_text,
                                 const std::optional<std::string>& credentials_text) {
  AwsProfileSet set;
  if (config_text) {
    // Sections of the same name add up in file order, and a later value wins for each key.
    for (const auto& section : parse_profile_file(*config_text, false)) {
      switch (section.kind) {
        case SectionKind::Profile:
          merge_into(set.config_profiles[section.name], section.values);
          merge_into(set.merged[section.name], section.values);
          break;
        case SectionKind::SsoSession: merge_into(set.sso_sessions[section.name], section.values); break;
        case SectionKind::Services: merge_into(set.services[section.name], section.values); break;
        case SectionKind::Ignored: break;
      }
    }
  }
  if (credentials_text) {
    // Runs after the config file so that its values win in `merged`: with a region and key id A in
    // config and key id B in credentials, the profile ends up with that region and B.
    for (const auto& section : parse_profile_file(*credentials_text, true)) {
      merge_into(set.credentials_profiles[section.name], section.values);
      merge_into(set.merged[section.name], section.values);
    }
  }
  return set;
}

std::optional<AwsProfile> lookup_aws_profile(const AwsProfileSet& set, std::string_view name) {
  auto found = set.merged.find(std::string(name));
  // A name found in either file is enough, as both feed `merged`; the part for the other file then
  // stays empty.
  if (found == set.merged.end()) return std::nullopt;
  AwsProfile profile;
  profile.name = std::string(name);
  profile.merged = found->second;
  if (auto config = set.config_profiles.find(profile.name); config != set.config_profiles.end())
    profile.config = config->second;
  if (auto credentials = set.credentials_profiles.find(profile.name); credentials != set.credentials_profiles.end())
    profile.credentials = credentials->second;
  // Follows a reference by name and copies the section found. A name that no section defines
  // leaves the slot empty without an error here; `sso_settings_of_profile` reports that case for
  // sso_session.
  auto attach = [&](std::string_view key, const std::map<std::string, Section>& map,
                    std::optional<std::pair<std::string, Section>>& slot) {
    if (const std::string* named = text_value(profile.merged, key)) {
      if (auto section = map.find(*named); section != map.end()) slot.emplace(*named, section->second);
    }
  };
  attach("sso_session", set.sso_sessions, profile.sso_session);
  attach("services", set.services, profile.services);
  return profile;
}

std::optional<std::string> profile_get(const AwsProfile& profile, std::string_view key) {
  return optional_text(profile.merged, string::ascii_lowercase(key));
}

// None when the key is missing or holds plain text, and when the sub-key is missing or empty.
std::optional<std::string> nested_get(const Section& section, std::string_view key, std::string_view sub_key) {
  auto found = section.find(string::ascii_lowercase(key));
  if (found == section.end()) return std::nullopt;
  const auto* nested = std::get_if<NestedSection>(&found->second);
  if (!nested) return std::nullopt;
  auto value = nested->find(string::ascii_lowercase(sub_key));
  if (value == nested->end() || value->second.empty()) return std::nullopt;
  return value->second;
}

std::optional<std::string> profile_get_nested(const AwsProfile& profile, std::string_view key,
                                              std::string_view sub_key) {
  return nested_get(profile.merged, key, sub_key);
}

std::optional<AwsCredentials> keys_from_section(const Section& section) {
  const std::string* key_id = text_value(section, "aws_access_key_id");
  const std::string* secret = text_value(section, "aws_secret_access_key");
  // A half pair counts as no keys, which lets callers go on to their next source.
  if (!key_id || !secret) return std::nullopt;
  AwsCredentials credentials = new_aws_credentials(*key_id, *secret);
  credentials.session_token = optional_text(section, "aws_session_token");
  if (!credentials.session_token) credentials.session_token = optional_text(section, "aws_security_token");
  credentials.account_id = optional_text(section, "aws_account_id");
  return credentials;
}

std::optional<AwsCredentials> static_keys_of_profile(const AwsProfile& profile) {
  // Each file's section is tried on its own and not through `merged`, so a key id from one file is
  // never paired with a secret from the other.
  if (auto keys = keys_from_section(profile.credentials)) return keys;
  return keys_from_section(profile.config);
}

std::string expand_home(std::string_view path, const std::optional<std::string>& home) {
  if (!home || path.empty() || path[0] != '~') return std::string(path);
  // Forms such as "~user" name another home and are returned unchanged.
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return std::string(path);
  // Skips every separator after the tilde so that exactly one joins the parts: with home "/h",
  // "~//a" gives "/h/a" and a bare "~" gives "/h/".
  size_t rest = 1;
  while (rest < path.size() && (path[rest] == '/' || path[rest] == '\\')) ++rest;
  std::string out = *home;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(path.substr(rest));
  return out;
}

// There are three outcomes: none when the profile has no sign-in settings, an error when they are
// incomplete or name an undefined section, and otherwise the full settings.
Result<std::optional<SsoSettings>> sso_settings_of_profile(const AwsProfile& profile) {
  auto invalid = [&](std::string message) {
    return Error::io(IoError::custom(IoKind::InvalidData, Text::from_lossy(message)));
  };
  SsoSettings settings;
  std::optional<std::string> start_url, region;
  if (std::optional<std::string> session = profile_get(profile, "sso_session")) {
    if (!profile.sso_session)
      return invalid("the profile " + profile.name + " names sso_session " + *session + ", which no [sso-session " +
                     *session + "] section defines");
    // With a named session the start URL and region come from its section alone; the same keys in
    // the profile are not used as a fallback.
    const Section& section = profile.sso_session->second;
    start_url = optional_text(section, "sso_start_url");
    region = optional_text(section, "sso_region");
    if (const std::string* scopes = text_value(section, "sso_registration_scopes")) {
      std::string_view rest = *scopes;
      while (true) {
        // Splits at commas and drops blank pieces, so "a, ,b" gives "a" and "b". With no comma
        // left, `substr` takes the whole rest and the loop ends after it.
        size_t comma = rest.find(',');
        std::string_view piece = trim_unicode_white_space(rest.substr(0, comma));
        if (!piece.empty()) settings.registration_scopes.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    std::string_view name = trim_unicode_white_space(*session);
    if (!name.empty()) settings.session_name = std::string(name);
  } else {
    // Any one of the four keys marks the profile as signing in this way, so a partial set is
    // reported below and not passed over.
    bool any = false;
    for (std::string_view key : {"sso_start_url", "sso_region", "sso_account_id", "sso_role_name"})
      any = any || profile_get(profile, key).has_value();
    if (!any) return std::optional<SsoSettings>();
    start_url = profile_get(profile, "sso_start_url");
    region = profile_get(profile, "sso_region");
  }
  std::optional<std::string> account = profile_get(profile, "sso_account_id");
  std::optional<std::string> role = profile_get(profile, "sso_role_name");
  // Every missing key is gathered before failing. With only the region set, the message lists
  // sso_start_url, sso_account_id, sso_role_name.
  std::string missing;
  auto note = [&](const std::optional<std::string>& value, std::string_view key) {
    if (value) return;
    if (!missing.empty()) missing.append(", ");
    missing.append(key);
  };
  note(start_url, "sso_start_url");
  note(region, "sso_region");
  note(account, "sso_account_id");
  note(role, "sso_role_name");
  if (!missing.empty())
    return invalid("the profile " + profile.name + " signs in through IAM Identity Center without " + missing);
  // With `missing` empty, all four optionals hold a value and can be dereferenced.
  settings.start_url = *start_url;
  settings.region = *region;
  settings.account_id = *account;
  settings.role_name = *role;
  return std::optional<SsoSettings>(std::move(settings));
}

}  // namespace kestrum::aws
