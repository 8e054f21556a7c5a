/*
 * Turns a URI scheme into the upper-case word that opens its metadata keys, from a fixed table for
 * known schemes and by ASCII upper-casing otherwise.
 */
#include "kestrum/metadata/uri_scheme.h"

#include <array>
#include <string>

namespace kestrum::metadata {
namespace {

// In the order of KnownScheme.
constexpr std::array<std::string_view, uri::kKnownSchemeCount> kKeyWords = {
    "HTTP", "HTTP", "FILE", "URN", "ARN", "POSTGRES", "POSTGRESQL", "MYSQL", "ARROW", "SQL", "GLUE",
    "ICEBERG", "FIX", "FIELD", "DIGEST", "IDENTITY", "PARTITION", "TRANSFORM", "S3", "S3A", "S3N",
    "S3TABLES", "GS", "GCS", "AZ", "ABFS", "ABFSS", "WASB", "WASBS", "SPARK", "POLARS", "PANDAS",
    "PYTHON",
};

}  // namespace

Text scheme_prefix_word(const UriScheme& scheme) {
  // The enum value is the table index, so a new KnownScheme needs its word at the same position.
  if (scheme.is_known()) {
    return Text::from_static_unchecked(kKeyWords[static_cast<std::size_t>(scheme.known())]);
  }
  std::string upper(scheme.word());
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return Text::copy_unchecked(upper);
}

}  // namespace kestrum::metadata
