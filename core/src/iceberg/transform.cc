/*
 * Turns partition transforms into text and back, and checks the range of their parameters. Reading
 * tries the names that take no parameter by exact match, then bucket and truncate by prefix, and
 * hands what follows the prefix to the parameter reader. A parameter of 0 or a bucket count above
 * the limit still reads: check_transform alone refuses those, so a transform that was only parsed
 * is not yet fit to be used as a divisor.
 */
#include "kestrum/iceberg/transform.h"

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/trim.h"

namespace kestrum::iceberg {
namespace {

Error transform_parse_error(std::string_view reason) {
  return Error::parse(Word("iceberg transform"), 0, Text::copy_unchecked(reason));
}

std::string_view kind_name(TransformKind kind) {
  switch (kind) {
    case TransformKind::Identity: return "identity";
    case TransformKind::Bucket: return "bucket";
    case TransformKind::Truncate: return "truncate";
    case TransformKind::Year: return "year";
    case TransformKind::Month: return "month";
    case TransformKind::Day: return "day";
    case TransformKind::Hour: return "hour";
    case TransformKind::Void: return "void";
    case TransformKind::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace

std::string transform_text(const Transform& transform) {
  if (transform.kind == TransformKind::Bucket || transform.kind == TransformKind::Truncate) {
    return fmt::format("{}[{}]", kind_name(transform.kind), transform.parameter);
  }
  return std::string(kind_name(transform.kind));
}

Result<uint32_t> parse_transform_parameter(std::string_view rest, std::string_view name) {
  std::string_view trimmed = string::trim_unicode_white_space(rest);
  // The length test keeps front and back off an empty view and the subtraction below from
  // wrapping. Both ends must belong to one pair, so "[16)" is refused.
  bool bracketed = trimmed.size() >= 2 && ((trimmed.front() == '[' && trimmed.back() == ']') ||
                                           (trimmed.front() == '(' && trimmed.back() == ')'));
  if (!bracketed) return transform_parse_error(fmt::format("expected {}[n], got {}{}", name, name, rest));
  std::string_view inner = string::trim_unicode_white_space(trimmed.substr(1, trimmed.size() - 2));
  std::optional<uint64_t> value = string::read_decimal_u64(inner, UINT32_MAX);
  if (!value) return transform_parse_error(fmt::format("expected an integer {} parameter, got {}", name, quoted(inner)));
  return static_cast<uint32_t>(*value);
}

Result<Transform> parse_transform(std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  static constexpr std::pair<std::string_view, TransformKind> kPlain[] = {
      {"identity", TransformKind::Identity}, {"year", TransformKind::Year}, {"month", TransformKind::Month},
      {"day", TransformKind::Day},           {"hour", TransformKind::Hour}, {"void", TransformKind::Void},
      {"unknown", TransformKind::Unknown},
  };
  for (const auto& [name, kind] : kPlain) {
    if (trimmed == name) return Transform{kind, 0};
  }
  for (TransformKind kind : {TransformKind::Bucket, TransformKind::Truncate}) {
    std::string_view name = kind_name(kind);
    // Only the prefix is compared. "bucket [16]" passes on " [16]" and reads as 16, while
    // "buckets[4]" passes on "s[4]" and is refused there because that text does not open with a
    // bracket.
    if (trimmed.starts_with(name)) {
      KS_ASSIGN_OR_RETURN(uint32_t parameter, parse_transform_parameter(trimmed.substr(name.size()), name));
      return Transform{kind, parameter};
    }
  }
  return transform_parse_error(fmt::format(
      "expected an Iceberg transform (identity, bucket[n], truncate[w], year, month, day, hour, void, unknown), got {}",
      quoted(trimmed)));
}

Status check_transform(const Transform& t) {
  if (t.kind == TransformKind::Bucket) {
    if (t.parameter == 0) return iceberg_codec_error("expected a positive bucket count, got bucket[0]");
    // A larger count would leave the 31-bit hash that apply_transform reduces unchanged by the
    // remainder.
    if (t.parameter > 2147483647u) {
      return iceberg_codec_error(
          fmt::format("expected a bucket count of at most {}, got bucket[{}]", 2147483647, t.parameter));
    }
  }
  // apply_transform divides by the width, so 0 has to stop here. Every other uint32 width passes.
  if (t.kind == TransformKind::Truncate && t.parameter == 0) {
    return iceberg_codec_error("expected a positive truncate width, got truncate[0]");
  }
  return ok();
}

}  // namespace kestrum::iceberg
