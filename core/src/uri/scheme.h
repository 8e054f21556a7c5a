#pragma once
// URI schemes: the 33 known schemes, stored as a one-byte kind, or other
// scheme text held in lower case. A scheme also names a property namespace of
// field metadata keys. Values are immutable and may be shared freely.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::uri {

enum class KnownScheme : uint8_t {
  Http, Https, File, Urn, Arn, Postgres, Postgresql, Mysql, Arrow, Sql, Glue, Iceberg, Fix,
  Field, Digest, Identity, Partition, Transform, S3, S3a, S3n, S3tables, Gs, Gcs, Az, Abfs,
  Abfss, Wasb, Wasbs, Spark, Polars, Pandas, Python,
};
inline constexpr int kKnownSchemeCount = 33;

class UriScheme {
 public:
  UriScheme(KnownScheme known) noexcept : known_(known) {}  // NOLINT: a known scheme is a scheme
  // A custom word; the caller passes a valid scheme word in lower case.
  static UriScheme custom(Text lower_word) { return UriScheme(std::move(lower_word)); }

  bool is_known() const noexcept { return known_.has_value(); }
  KnownScheme known() const noexcept { return *known_; }
  bool is(KnownScheme known) const noexcept { return known_ == known; }
  // The scheme name in lower case ("https", "parquet").
  std::string_view word() const noexcept;
  // Whether the scheme addresses byte-oriented storage.
  bool is_storage() const noexcept;
  // The port a client dials when the authority names none.
  std::optional<uint16_t> default_port() const noexcept;
  // One of the eleven object-store schemes, s3 to wasbs.
  bool is_object_store() const noexcept;

  // A scheme stands for its name everywhere.
  friend bool operator==(const UriScheme& a, const UriScheme& b) noexcept { return a.word() == b.word(); }
  friend std::strong_ordering operator<=>(const UriScheme& a, const UriScheme& b) noexcept {
    return a.word() <=> b.word();
  }

 private:
  explicit UriScheme(Text custom) : custom_(std::move(custom)) {}
  std::optional<KnownScheme> known_;
  Text custom_;
};

// Reads a scheme: an ASCII letter, then ASCII letters, digits, "+", "-" or
// "."; known names in any letter case. Parse errors of target "scheme":
// "scheme must start with an ASCII letter" at 0, "scheme may contain only
// ASCII letters, digits, plus, hyphen, or dot" at the offending byte.
Result<UriScheme> parse_uri_scheme(std::string_view text);

// The same reading without the reason: nothing when the text is no scheme.
std::optional<UriScheme> read_uri_scheme(std::string_view word);

}  // namespace kestrum::uri
