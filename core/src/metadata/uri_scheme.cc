#include "kestrum/metadata/uri_scheme.h"

#include <array>
#include <string>

namespace kestrum::metadata {
namespace {

struct SchemeWords {
  std::string_view lower;
  std::string_view key_word;
};

// In the order of KnownScheme.
constexpr std::array<SchemeWords, 33> kSchemes = {{
    {"http", "HTTP"}, {"https", "HTTP"}, {"file", "FILE"}, {"urn", "URN"}, {"arn", "ARN"},
    {"postgres", "POSTGRES"}, {"postgresql", "POSTGRESQL"}, {"mysql", "MYSQL"},
    {"arrow", "ARROW"}, {"sql", "SQL"}, {"glue", "GLUE"}, {"iceberg", "ICEBERG"},
    {"fix", "FIX"}, {"field", "FIELD"}, {"digest", "DIGEST"}, {"identity", "IDENTITY"},
    {"partition", "PARTITION"}, {"transform", "TRANSFORM"}, {"s3", "S3"}, {"s3a", "S3A"},
    {"s3n", "S3N"}, {"s3tables", "S3TABLES"}, {"gs", "GS"}, {"gcs", "GCS"}, {"az", "AZ"},
    {"abfs", "ABFS"}, {"abfss", "ABFSS"}, {"wasb", "WASB"}, {"wasbs", "WASBS"},
    {"spark", "SPARK"}, {"polars", "POLARS"}, {"pandas", "PANDAS"}, {"python", "PYTHON"},
}};

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string_view UriScheme::word() const noexcept {
  if (known_) return kSchemes[static_cast<std::size_t>(*known_)].lower;
  return custom_.view();
}

std::optional<UriScheme> read_uri_scheme(std::string_view word) {
  if (word.empty() || !is_ascii_letter(word[0])) return std::nullopt;
  std::string lower;
  lower.reserve(word.size());
  for (char c : word) {
    bool ok = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    lower.push_back(ascii_lower(c));
  }
  for (std::size_t i = 0; i < kSchemes.size(); ++i) {
    if (kSchemes[i].lower == lower) return UriScheme(static_cast<KnownScheme>(i));
  }
  // Every byte was checked to be ASCII, so the copy is valid UTF-8.
  return UriScheme::custom(Text::copy_unchecked(lower));
}

Result<UriScheme> parse_uri_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text[0])) {
    return Error::parse("scheme", 0, Text::from_static("scheme must start with an ASCII letter"));
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return Error::parse("scheme", i,
                          Text::from_static("scheme may contain only ASCII letters, digits, plus, hyphen, or dot"));
    }
  }
  return *read_uri_scheme(text);
}

Text parse_metadata_scheme(const UriScheme& scheme) {
  if (scheme.is_known()) {
    return Text::from_static_unchecked(kSchemes[static_cast<std::size_t>(scheme.known())].key_word);
  }
  std::string upper(scheme.word());
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return Text::copy_unchecked(upper);
}

}  // namespace kestrum::metadata
