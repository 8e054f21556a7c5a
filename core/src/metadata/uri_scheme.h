#pragma once
// The protocol of a metadata key: a URI scheme word, as the key families see
// it. Only what keys need lives here: reading a scheme word and the key word
// of each scheme.
// Thread-safety: values are immutable and may be shared freely.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::metadata {

enum class KnownScheme : uint8_t {
  Http, Https, File, Urn, Arn, Postgres, Postgresql, Mysql, Arrow, Sql, Glue, Iceberg, Fix,
  Field, Digest, Identity, Partition, Transform, S3, S3a, S3n, S3tables, Gs, Gcs, Az, Abfs,
  Abfss, Wasb, Wasbs, Spark, Polars, Pandas, Python,
};

// A scheme: one of the known schemes, or a custom scheme word held in lower
// case.
class UriScheme {
 public:
  UriScheme(KnownScheme known) noexcept : known_(known) {}  // NOLINT: a known scheme is a scheme
  // A custom word; the caller passes a valid scheme word in lower case.
  static UriScheme custom(Text lower_word) { return UriScheme(std::move(lower_word)); }

  bool is_known() const noexcept { return known_.has_value(); }
  KnownScheme known() const noexcept { return *known_; }
  // The scheme word in lower case ("https", "parquet").
  std::string_view word() const noexcept;

 private:
  explicit UriScheme(Text custom) : custom_(std::move(custom)) {}
  std::optional<KnownScheme> known_;
  Text custom_;
};

// Reads a scheme word: an ASCII letter, then ASCII letters, digits, "+", "-"
// or "."; known words in any letter case. Nothing when the text is no scheme
// word.
std::optional<UriScheme> read_uri_scheme(std::string_view word);

// The same, refusing text that is no scheme word with a Parse error of target
// "scheme" at the first offending byte: "scheme must start with an ASCII
// letter" at byte 0, or "scheme may contain only ASCII letters, digits, plus,
// hyphen, or dot".
Result<UriScheme> parse_uri_scheme(std::string_view text);

// The protocol key word of a scheme: a fixed upper-case word for each known
// scheme (http and https both give "HTTP"), the custom word in upper case
// otherwise. Known words are static texts.
Text parse_metadata_scheme(const UriScheme& scheme);

}  // namespace kestrum::metadata
