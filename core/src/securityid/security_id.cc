#include "kestrum/securityid/security_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/string/expected_got.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::securityid {
namespace {

struct SourceRow {
  std::string_view name;
  char fix;
};
constexpr std::array<SourceRow, kSourceCount> kSources = {{
    {"CUSIP", '1'},       {"SEDOL", '2'},         {"QUIK", '3'},      {"ISIN", '4'},          {"RIC", '5'},
    {"ISOCCY", '6'},      {"ISOCTRY", '7'},       {"EXCHSYMB", '8'},  {"CTA", '9'},           {"BLOOMBERG", 'A'},
    {"WKN", 'B'},         {"DUTCH", 'C'},         {"VALOR", 'D'},     {"SICOVAM", 'E'},       {"BELGIAN", 'F'},
    {"COMMON", 'G'},      {"CLEARINGHOUSE", 'H'}, {"FPMLSPEC", 'I'},  {"OPRA", 'J'},          {"FPMLURL", 'K'},
    {"LOC", 'L'},         {"MKTASSIGNED", 'M'},   {"REDENTITY", 'N'}, {"REDPAIR", 'O'},       {"CFTC", 'P'},
    {"ISDACOMMODITY", 'Q'}, {"FIGI", 'R'},        {"LEI", 'S'},       {"SYNTHETIC", 'T'},     {"FIM", 'U'},
    {"INDEX", 'V'},       {"UMTF", 'W'},          {"DTI", 'X'},
}};

// The spelled-out aliases, in their listed order (the lower-cased standard
// names come first when the table is built).
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kAliases = {{
    {"bbgsymb", "BLOOMBERG"},
    {"belgian", "BELGIAN"},
    {"bloombergsymbol", "BLOOMBERG"},
    {"cftccommoditycode", "CFTC"},
    {"clearinghouse", "CLEARINGHOUSE"},
    {"common", "COMMON"},
    {"consolidatedtapeassociation", "CTA"},
    {"cusip", "CUSIP"},
    {"digitaltokenidentifier", "DTI"},
    {"dutch", "DUTCH"},
    {"exchangesymbol", "EXCHSYMB"},
    {"fidessainstrumentmnemonic", "FIM"},
    {"figi", "FIGI"},
    {"financialinstrumentglobalidentifier", "FIGI"},
    {"indexname", "INDEX"},
    {"isdacommodityreferenceprice", "ISDACOMMODITY"},
    {"isdafpmlspecification", "FPMLSPEC"},
    {"isdafpmlurl", "FPMLURL"},
    {"isin", "ISIN"},
    {"isinnumber", "ISIN"},
    {"isocountrycode", "ISOCTRY"},
    {"isocurrencycode", "ISOCCY"},
    {"legalentityidentifier", "LEI"},
    {"lei", "LEI"},
    {"letterofcredit", "LOC"},
    {"marketplaceassignedidentifier", "MKTASSIGNED"},
    {"markitredentityclip", "REDENTITY"},
    {"markitredpairclip", "REDPAIR"},
    {"optionpricereportingauthority", "OPRA"},
    {"quik", "QUIK"},
    {"ric", "RIC"},
    {"riccode", "RIC"},
    {"sedol", "SEDOL"},
    {"sicovam", "SICOVAM"},
    {"synthetic", "SYNTHETIC"},
    {"uniformsymbol", "UMTF"},
    {"valoren", "VALOR"},
    {"wertpapier", "WKN"},
}};

using Spelling = std::pair<std::string_view, std::string_view>;

std::vector<Spelling> build_spellings() {
  // Keys of the standard names live as long as the process: the lower-cased
  // copies are kept in a static store beside the table.
  static std::array<std::string, kSourceCount> lowered;
  std::vector<Spelling> pairs;
  pairs.reserve(kSourceCount + kAliases.size());
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    lowered[i] = string::ascii_lowercase(kSources[i].name);
    pairs.emplace_back(lowered[i], kSources[i].name);
  }
  pairs.insert(pairs.end(), kAliases.begin(), kAliases.end());
  std::stable_sort(pairs.begin(), pairs.end(), [](const Spelling& a, const Spelling& b) { return a.first < b.first; });
  auto last = std::unique(pairs.begin(), pairs.end(), [](const Spelling& a, const Spelling& b) { return a.first == b.first; });
  pairs.erase(last, pairs.end());
  return pairs;
}

Error source_error(std::string_view given, std::string_view found) {
  return Error::invalid_record(
      Text::copy_unchecked(given),
      Text::copy_unchecked(string::expected_got_message(fmt::format("a security identifier source of 1 to {} ASCII bytes", kMaxSourceName), found)));
}

Error code_error(std::string_view source, std::string_view found) {
  return Error::invalid_record(Text::copy_unchecked(source),
                               Text::copy_unchecked(string::expected_got_message(fmt::format("a {} code", source), found)));
}

// The alias key of a spelling, folded in ASCII only (a Kelvin sign is not a
// "k").
std::string alias_key(std::string_view text) { return string::fold_ascii_spelling(text); }

bool is_upper_code(std::string_view source) noexcept {
  return source == "WKN" || source == "CUSIP" || source == "SEDOL" || source == "ISIN" || source == "FIGI";
}

bool is_wkn_char(char c) noexcept {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= '0' && c <= '9') return true;
  return c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
}

}  // namespace

std::string_view source_name(int row) noexcept { return kSources[static_cast<std::size_t>(row - 1)].name; }
char source_fix_code(int row) noexcept { return kSources[static_cast<std::size_t>(row - 1)].fix; }

std::optional<int> source_row(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    if (kSources[i].name == name) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

std::span<const Spelling> id_source_spellings() {
  static const std::vector<Spelling> table = build_spellings();
  return table;
}

std::optional<std::string_view> lookup_source_alias(std::string_view key) {
  std::span<const Spelling> table = id_source_spellings();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Spelling& entry, std::string_view k) { return entry.first < k; });
  if (it == table.end() || it->first != key) return std::nullopt;
  return it->second;
}

std::optional<std::string> first_unprintable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c > 127) return fmt::format("a non-ASCII byte 0x{:02X} at {}", c, i);
    if (c < 32 || c == 127) return fmt::format("a control byte 0x{:02X} at {}", c, i);
  }
  return std::nullopt;
}

bool states_nothing(std::string_view text) noexcept {
  for (std::string_view word : {"", "n/a", "null", "none", "[n/a]"}) {
    if (string::equal_ignoring_ascii_case(text, word)) return true;
  }
  return false;
}

Result<Text> parse_id_source(std::string_view text) {
  std::string_view s = string::trim_ascii_white_space(text);
  if (s.size() == 1) {
    for (const SourceRow& row : kSources) {
      if (row.fix == s[0]) return Text::from_static_unchecked(row.name);
    }
  }
  for (const SourceRow& row : kSources) {
    if (string::equal_ignoring_ascii_case(s, row.name)) return Text::from_static_unchecked(row.name);
  }
  if (!s.empty()) {
    if (std::optional<std::string_view> hit = lookup_source_alias(alias_key(s))) return Text::from_static_unchecked(*hit);
  }
  if (s.empty()) return source_error(text, "\"\"");
  if (std::optional<std::string> problem = first_unprintable(s)) return source_error(text, *problem);
  if (s.size() > kMaxSourceName) return source_error(text, fmt::format("{} bytes", s.size()));
  if (string::equal_ignoring_ascii_case(s, "ticker")) {
    return Error::invalid_record(
        Text::copy_unchecked(text),
        Text::from_static("a ticker is the name a person knows an instrument by, not a security identifier source: "
                          "state it through set_ticker"));
  }
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Text::copy_unchecked(upper);
}

std::optional<std::string_view> source_from_field_name(std::string_view name) {
  if (name.starts_with('#')) name.remove_prefix(1);
  const std::string folded = alias_key(name);
  std::string_view k = folded;
  if (std::optional<std::string_view> hit = lookup_source_alias(k)) return hit;
  if (k == "symbolticker" || k == "ticker" || k == "symbol") return std::nullopt;
  for (std::string_view prefix : {"leg", "underlying", "contra", "related", "benchmark"}) {
    if (k.starts_with(prefix)) return std::nullopt;
  }
  if (k.starts_with("security")) {
    k.remove_prefix(8);
    if (k.empty()) return std::nullopt;
    if (std::optional<std::string_view> hit = lookup_source_alias(k)) return hit;
  }
  for (std::string_view suffix : {"code", "id", "number"}) {
    if (k.ends_with(suffix)) {
      k.remove_suffix(suffix.size());
      if (k.empty()) return std::nullopt;
      return lookup_source_alias(k);
    }
  }
  return std::nullopt;
}

std::size_t max_code_length(std::string_view source) noexcept {
  if (source == "ISIN" || source == "FIGI") return 12;
  if (source == "CUSIP" || source == "VALOR") return 9;
  if (source == "SEDOL") return 7;
  if (source == "WKN") return 6;
  if (source == "ISOCCY") return 3;
  if (source == "ISOCTRY") return 2;
  return 32;
}

Result<void> check_id_code(std::string_view source, std::string_view code) {
  if (states_nothing(code)) return code_error(source, quoted(code) + ", which states nothing");
  auto parsed = [](Result<Text> r) -> Result<void> {
    if (!r) return std::move(r.error());
    return {};
  };
  if (source == "CUSIP") return parsed(security_code::parse_cusip(code));
  if (source == "SEDOL") return parsed(security_code::parse_sedol(code));
  if (source == "ISIN") return parsed(security_code::parse_isin(code));
  if (source == "FIGI") return parsed(security_code::parse_figi(code));
  if (source == "VALOR") {
    bool ok = !code.empty() && code.size() <= 9 && code[0] != '0' &&
              std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) return code_error(source, quoted(code) + ", not one to nine digits without a leading zero");
    return {};
  }
  if (source == "WKN") {
    bool ok = code.size() == 6 && std::all_of(code.begin(), code.end(), is_wkn_char);
    if (!ok) return code_error(source, quoted(code) + ", not six of [0-9A-HJ-NP-Z]");
    return {};
  }
  if (std::optional<std::string> problem = first_unprintable(code)) return code_error(source, *problem);
  std::size_t most = max_code_length(source);
  if (code.size() > most) {
    return code_error(source, fmt::format("{} bytes, over the {} the source allows", code.size(), most));
  }
  return {};
}

Result<SecurityId> build_security_id(std::string_view source, std::string_view code) {
  std::string_view trimmed = string::trim_ascii_white_space(code);
  KS_TRY(check_id_code(source, trimmed));
  std::string stored;
  if (std::optional<int> row = source_row(source)) {
    stored.push_back(static_cast<char>(*row));
  } else {
    stored.push_back(static_cast<char>(kCustomSource));
    stored.push_back(static_cast<char>(source.size()));
    stored.append(source);
  }
  std::size_t start = stored.size();
  stored.append(trimmed);
  if (is_upper_code(source)) {
    for (std::size_t i = start; i < stored.size(); ++i) {
      if (stored[i] >= 'a' && stored[i] <= 'z') stored[i] = static_cast<char>(stored[i] - 'a' + 'A');
    }
  }
  return SecurityId(Text::copy_unchecked(stored));
}

std::string_view id_source_text(const SecurityId& id) noexcept {
  std::string_view s = id.stored().view();
  auto first = static_cast<uint8_t>(s[0]);
  if (first == kCustomSource) return s.substr(2, static_cast<uint8_t>(s[1]));
  return source_name(first);
}

std::string_view id_code_text(const SecurityId& id) noexcept {
  std::string_view s = id.stored().view();
  if (static_cast<uint8_t>(s[0]) == kCustomSource) return s.substr(2 + static_cast<uint8_t>(s[1]));
  return s.substr(1);
}

std::optional<SecurityId> national_id_from_isin(std::string_view isin) {
  if (!security_code::is_canonical_isin(isin)) return std::nullopt;
  std::string_view prefix = isin.substr(0, 2);
  std::string_view number = isin.substr(2, 9);
  auto build = [](std::string_view source, std::string_view code) -> std::optional<SecurityId> {
    Result<SecurityId> id = build_security_id(source, code);
    if (!id) return std::nullopt;
    return std::move(*id);
  };
  if (prefix == "US" || prefix == "CA") return build("CUSIP", number);
  if (prefix == "GB" || prefix == "IE" || prefix == "GG" || prefix == "JE" || prefix == "IM") {
    if (number.starts_with("00")) return build("SEDOL", number.substr(2));
    return std::nullopt;
  }
  if (prefix == "DE") {
    if (number.starts_with("000")) return build("WKN", number.substr(3));
    return std::nullopt;
  }
  if (prefix == "CH" || prefix == "LI") {
    std::size_t zeros = number.find_first_not_of('0');
    return build("VALOR", zeros == std::string_view::npos ? std::string_view() : number.substr(zeros));
  }
  return std::nullopt;
}

}  // namespace kestrum::securityid
