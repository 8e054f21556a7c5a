#pragma once
// Amazon Resource Names: a Uri of scheme arn without authority, query or
// fragment whose path holds partition, service, region, account and
// resource (the resource may hold ":" and "/"); partition, service and
// region in lower case. An S3 or S3 Tables ARN names a location. Pure
// functions.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrum/error/error.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {

// A Uri that passed parse_arn.
class Arn {
 public:
  const Uri& uri() const noexcept { return uri_; }
  std::string to_string() const { return uri_.to_string(); }

  friend bool operator==(const Arn& a, const Arn& b) noexcept { return a.uri_ == b.uri_; }

 private:
  friend Result<Arn> parse_arn(Uri uri);
  explicit Arn(Uri uri) : uri_(std::move(uri)) {}
  Uri uri_;
};

// The ARN rules; Parse errors of target "arn", positions in the ARN text.
Result<Arn> parse_arn(Uri uri);
// Uri::from_str, then parse_arn.
Result<Arn> arn_from_text(std::string_view text);
// The URI document form (uri_from_json) of an ARN. Every refusal is a Json
// error: the reader's, or the rendered ARN rule's message without a line and
// column; anything but JSON whitespace after the document is the reader's
// "trailing characters".
Result<Arn> arn_from_json(std::string_view text);

enum class ArnField : uint8_t { Partition, Service, Region, Account, Resource };
std::string_view arn_field(const Arn& arn, ArnField field) noexcept;

// An ARN resource's type, separator (":" or "/") and id; nothing when the
// resource holds neither separator.
std::optional<std::tuple<std::string_view, char, std::string_view>> split_arn_resource(std::string_view resource) noexcept;

struct ArnLocation {
  KnownScheme scheme;  // S3 or S3tables
  std::string_view bucket;
  std::string_view tail;  // the object key, or the table part
};
std::optional<ArnLocation> arn_location(const Arn& arn) noexcept;
// The table part of an S3 Tables location, when not empty.
std::optional<std::string_view> arn_table(const Arn& arn) noexcept;
// The s3 or s3tables URL the ARN addresses.
Result<Url> arn_to_url(const Arn& arn);

// The five texts joined by ":" as written, held to the path rules (target
// "uri path"), then the ARN rules.
Result<Arn> arn_from_parts(std::string_view partition, std::string_view service, std::string_view region,
                           std::string_view account, std::string_view resource);
// The ARN with another resource, checked again.
Result<Arn> arn_with_resource(const Arn& arn, std::string_view resource);

}  // namespace kestrum::uri
