/*
 * Converts option text into typed values and brings option keys into the one spelling the option
 * table uses. Each parser returns either a value or an error that quotes the rejected text, and
 * none of them keeps state. The switch parsers try their own words first and then fall back to
 * parse_bool. Most number and boolean parsers expect a value that has already been trimmed, while
 * the word parsers for stores, checksums and blob types trim it themselves.
 */
#include "kestrum/s3/option_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kestrum/error/quoted.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::s3 {
namespace {

// Builds texts such as "expected a boolean for path_style, got maybe", so `what` needs its
// article.
Error invalid_input(std::string_view what, std::string_view key, std::string_view value) {
  std::string message = "expected ";
  message.append(what).append(" for ").append(key).append(", got ").append(value);
  return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_lossy(message)));
}

// The expected text has to end in "got " with its space, since the quoted value is appended
// directly.
Error refused_word(Word subject, std::string_view expected, std::string_view value) {
  std::string message(expected);
  message.append(quoted(value));
  return Error::parse(subject, 0, Text::from_lossy(message));
}

// Trimmed, lower case, without "-" and "_".
std::string folded_word(std::string_view value) {
  // "CRC-32", "crc_32" and " Crc32 " all become "crc32".
  std::string out;
  for (char c : string::ascii_lowercase(string::trim_unicode_white_space(value)))
    if (c != '-' && c != '_') out.push_back(c);
  return out;
}

}  // namespace

// Separators are unified before prefixes are cut, because the prefixes are written with
// underscores. "AWS-S3.Region" becomes "aws_s3_region", then "s3_region", then "region". A key
// that is nothing but a prefix ends up empty.
std::string normalize_option_key(std::string_view key) {
  std::string out = string::ascii_lowercase(string::trim_unicode_white_space(key));
  for (char& c : out)
    if (c == '-' || c == '.') c = '_';
  static constexpr std::array<std::string_view, 10> kPrefixes = {
      "s3_", "gcs_", "gs_", "google_", "gcp_", "azure_", "adls_", "abfs_", "client_", "aws_"};
  // These two names are complete options although they begin with the prefix "client_"; without
  // the stop they would shrink to "secret" and "id". The test is repeated each round, so
  // "azure_client_id" stops at "client_id". No prefix is shorter than three characters.
  while (out != "client_secret" && out != "client_id" && out.size() >= 3) {
    bool removed = false;
    for (std::string_view prefix : kPrefixes) {
      if (out.starts_with(prefix)) {
        out.erase(0, prefix.size());
        removed = true;
        // The text has changed, so the search starts again from the first prefix.
        break;
      }
    }
    if (!removed) break;
  }
  return out;
}

Result<bool> parse_bool(std::string_view key, std::string_view value) {
  std::string word = string::ascii_lowercase(value);
  if (word == "1" || word == "t" || word == "y" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "f" || word == "n" || word == "no" || word == "off" || word == "false") return false;
  return invalid_input("a boolean", key, value);
}

// Units count in powers of 1024 whether or not they are written with an "i", so "10kb" and "10kib"
// are both 10240. A number without a unit is in bytes.
Result<uint64_t> parse_byte_count(std::string_view key, std::string_view value) {
  std::string text = string::ascii_lowercase(value);
  uint64_t multiplier = 1;
  size_t unit = 0;
  auto ends = [&](std::string_view suffix) { return text.size() >= suffix.size() && text.ends_with(suffix); };
  struct Unit {
    std::string_view suffix;
    uint64_t multiplier;
  };
  // Longer suffixes must come before "b", as the first match ends the search. With "b" first,
  // "8mib" would leave "8mi", which is not a number.
  static constexpr std::array<Unit, 10> kUnits = {{{"gib", 1ull << 30},
                                                   {"mib", 1ull << 20},
                                                   {"kib", 1ull << 10},
                                                   {"gb", 1ull << 30},
                                                   {"mb", 1ull << 20},
                                                   {"kb", 1ull << 10},
                                                   {"b", 1},
                                                   {"g", 1ull << 30},
                                                   {"k", 1ull << 10},
                                                   {"m", 1ull << 20}}};
  for (const Unit& u : kUnits) {
    if (ends(u.suffix)) {
      multiplier = u.multiplier;
      unit = u.suffix.size();
      break;
    }
  }
  // The second trim allows a space before the unit, as in "8 mib".
  std::string_view number = string::trim_unicode_white_space(std::string_view(text).substr(0, text.size() - unit));
  std::optional<uint64_t> count = string::read_decimal_u64(number);
  if (!count) return invalid_input("a byte count", key, value);
  // Dividing instead of multiplying detects overflow without causing it, and the zero test guards
  // the division. For 17179869184 gib the quotient is 1073741823, below the multiplier 1073741824,
  // so the result is capped at the largest value.
  if (*count != 0 && multiplier > std::numeric_limits<uint64_t>::max() / *count)
    return std::numeric_limits<uint64_t>::max();
  return *count * multiplier;
}

Result<uint32_t> parse_whole_number(std::string_view key, std::string_view value) {
  // The bound passed to the reader is what the narrowing cast below relies on.
  std::optional<uint64_t> number = string::read_decimal_u64(value, UINT32_MAX);
  if (!number) return invalid_input("a whole number", key, value);
  return static_cast<uint32_t>(*number);
}

Result<OptionDuration> parse_seconds(std::string_view key, std::string_view value) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The number must use up the whole text, so "5s" is refused rather than read as 5.
  bool whole = end == value.data() + value.size() && !value.empty();
  // from_chars takes no leading "+"; the usual decimal grammar does.
  if ((ec != std::errc() || !whole) && value.starts_with('+') && !value.substr(1).starts_with('-') &&
      !value.substr(1).starts_with('+')) {
    // Reads again from behind the plus sign. Texts such as "+-5" were kept out above, since
    // from_chars would accept the "-5".
    auto [end2, ec2] = std::from_chars(value.data() + 1, value.data() + value.size(), seconds);
    ec = ec2;
    whole = end2 == value.data() + value.size() && value.size() > 1;
  }
  // from_chars does not store a value when the number is out of range, so strtod settles which way
  // it went: "1e999" becomes infinity and is refused below, while "1e-400" becomes zero or nearly
  // so and passes.
  if (ec == std::errc::result_out_of_range && whole) seconds = std::strtod(std::string(value).c_str(), nullptr);
  else if (ec != std::errc() || !whole) return invalid_input("seconds", key, value);
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0)
    return invalid_input("a duration of at least zero seconds", key, value);
  // The limit is 2 to the power 64; converting a double that large to uint64_t would be undefined
  // behaviour.
  if (seconds >= 18446744073709551616.0) return invalid_input("a duration of at least zero seconds", key, value);
  double whole_seconds = std::floor(seconds);
  double nanos = std::nearbyint((seconds - whole_seconds) * 1e9);  // ties to even under the default rounding
  OptionDuration out{static_cast<uint64_t>(whole_seconds), 0};
  // Rounding can carry the fraction up to a full second: 2.9999999999 gives 1e9 nanoseconds and is
  // stored as 3 seconds and 0. The addition cannot overflow, since doubles near the limit have no
  // fraction.
  if (nanos >= 1e9) {
    out.seconds += 1;
  } else {
    out.nanos = static_cast<uint32_t>(nanos);
  }
  return out;
}

// Text that is neither word goes to parse_bool, so an error here asks for a boolean.
Result<bool> parse_regional_switch(std::string_view key, std::string_view value) {
  std::string word = string::ascii_lowercase(value);
  if (word == "legacy") return false;
  if (word == "regional") return true;
  return parse_bool(key, value);
}

Result<bool> parse_requester_switch(std::string_view key, std::string_view value) {
  if (string::ascii_lowercase(value) == "requester") return true;
  return parse_bool(key, value);
}

// Only case and outer blanks are ignored; the word must otherwise match one of the aliases
// exactly.
Result<StoreKind> parse_store_provider(std::string_view value) {
  std::string word = string::ascii_lowercase(string::trim_unicode_white_space(value));
  for (std::string_view s : {"s3", "aws", "s3a", "s3n", "minio", "amazon"})
    if (word == s) return StoreKind::AmazonS3;
  for (std::string_view s : {"gs", "gcs", "gcp", "google"})
    if (word == s) return StoreKind::GoogleCloudStorage;
  for (std::string_view s : {"az", "abfs", "wasb", "adls", "blob", "azure", "abfss", "wasbs"})
    if (word == s) return StoreKind::AzureBlobStorage;
  return refused_word("object store provider", "expected aws, google, or azure, got ", value);
}

Result<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view value) {
  std::string word = folded_word(value);
  if (word == "crc32") return ChecksumAlgorithm::CRC32;
  if (word == "sha256") return ChecksumAlgorithm::SHA256;
  return refused_word("s3 checksum algorithm", "expected CRC32 or SHA256, got ", value);
}

// Folding lets "BlockBlob", "block-blob" and "block" all select the same type.
Result<AzureBlobType> parse_blob_type(std::string_view value) {
  std::string word = folded_word(value);
  if (word == "block" || word == "blockblob") return AzureBlobType::Block;
  if (word == "append" || word == "appendblob") return AzureBlobType::Append;
  if (word == "page" || word == "pageblob") return AzureBlobType::Page;
  return refused_word("azure blob type", "expected block, append, or page, got ", value);
}

}  // namespace kestrum::s3
