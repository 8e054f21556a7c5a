/*
 * Checks ARNs held as a Uri whose path is the text after "arn:", and takes them apart. Text, JSON,
 * loose parts and a changed resource all end in parse_arn, which alone constructs an Arn, so the
 * functions that read one can split its path again without new checks. Fields and locations are
 * handed back as views into the Arn's path, so the Arn must outlive them.
 */
#include "kestrum/uri/arn.h"

#include <array>

#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"
#include "kestrum/uri/authority.h"
#include "kestrum/uri/document.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/path.h"

namespace kestrum::uri {
namespace {

Error arn_error(uint64_t position, std::string_view reason) {
  return Error::parse("arn", position, Text::from_static_unchecked(reason));
}

bool is_field_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '*' || c == '?';
}

// The path cut into at most five fields; `count` is how many were found.
struct Fields {
  std::array<std::string_view, 5> text{};
  int count = 0;
};

// Cuts at the first four colons only, so the resource keeps its own: "aws:sns:us-east-1:123:a:b"
// ends in "a:b". With fewer colons the rest becomes the last field found: "aws:s3" gives a count
// of 2, and an empty path still gives 1.
Fields split_fields(std::string_view path) noexcept {
  Fields f;
  std::size_t start = 0;
  while (f.count < 4) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) break;
    f.text[f.count++] = path.substr(start, colon - start);
    start = colon + 1;
  }
  if (f.count == 4) {
    f.text[4] = path.substr(start);
    f.count = 5;
  } else {
    f.text[f.count++] = path.substr(start);
  }
  return f;
}

}  // namespace

Result<Arn> parse_arn(Uri uri) {
  if (!uri.scheme().is(KnownScheme::Arn)) return arn_error(0, "ARN scheme must be `arn`");
  // Positions count from the start of the whole ARN text, so 4 is the length of "arn:" and offset
  // k in the path is reported as k + 4.
  if (uri.has_authority() || !uri.authority().empty()) return arn_error(4, "ARN must not contain an authority");
  std::string_view path = uri.path();
  const uint64_t end = path.size() + 4;
  if (uri.query()) return arn_error(end, "ARN must not contain a query; percent-encode a `?` the resource holds");
  if (uri.fragment()) return arn_error(end, "ARN must not contain a fragment; percent-encode a `#` the resource holds");
  Fields f = split_fields(path);
  if (f.count < 5) return arn_error(end, "ARN must contain a partition, service, region, account, and resource");
  static constexpr std::array<std::string_view, 5> kEmpty = {
      "ARN partition must not be empty", "ARN service must not be empty", "", "", "ARN resource must not be empty"};
  uint64_t p = 4;
  bool upper = false;
  for (int i = 0; i < 5; ++i) {
    std::string_view field = f.text[i];
    // A field may be empty when its entry in kEmpty has no message.
    if (field.empty() && !kEmpty[i].empty()) return arn_error(p, kEmpty[i]);
    // The resource is left out of the character rule because it may hold ":" and "/".
    if (i < 4) {
      for (std::size_t k = 0; k < field.size(); ++k) {
        if (!is_field_char(field[k])) {
          return arn_error(p + k, "ARN partition, service, region, and account carry only ASCII letters, digits, "
                                  "hyphens, underscores, and the `*` and `?` wildcards");
        }
        // The account is checked like the fields before it but keeps its case, so a capital there
        // does not cause a rebuild.
        if (i < 3) upper |= field[k] >= 'A' && field[k] <= 'Z';
      }
    }
    // The extra 1 steps over the colon: for "aws:s3:" p goes 4, 8, 11.
    p += field.size() + 1;
  }
  if (upper) {
    std::string rebuilt;
    rebuilt.reserve(path.size());
    for (int i = 0; i < 5; ++i) {
      if (i > 0) rebuilt.push_back(':');
      // Marks where the field just appended begins, so lowering its letters leaves the earlier
      // text alone.
      std::size_t at = rebuilt.size();
      rebuilt.append(f.text[i]);
      if (i < 3) {
        for (std::size_t k = at; k < rebuilt.size(); ++k) {
          if (rebuilt[k] >= 'A' && rebuilt[k] <= 'Z') rebuilt[k] = static_cast<char>(rebuilt[k] + 32);
        }
      }
    }
    // The fields in f view the path of the Uri replaced here, so they must not be read after this
    // assignment; rebuilt already holds its own copy.
    uri = uri.with_path(Text::copy_unchecked(rebuilt));
  }
  return Arn(std::move(uri));
}

Result<Arn> arn_from_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(Uri uri, Uri::from_str(text));
  return parse_arn(std::move(uri));
}

Result<Arn> arn_from_json(std::string_view text) {
  json::WireReader reader(text);
  KS_ASSIGN_OR_RETURN(Uri uri, read_uri_document(reader));
  Result<Arn> arn = parse_arn(std::move(uri));
  if (!arn) return json::json_error(arn.error().message());
  // Trailing text is looked for last, so a document with both a bad ARN and trailing characters
  // reports the ARN rule.
  KS_TRY(reader.finish());
  return std::move(arn).value();
}

std::string_view arn_field(const Arn& arn, ArnField field) noexcept {
  Fields f = split_fields(arn.uri().path());
  // The enumerator's value is the index of the field in the path, so the order of ArnField must
  // stay the order of the ARN text.
  auto i = static_cast<int>(field);
  return i < f.count ? f.text[i] : std::string_view();
}

// The first separator of either sort decides: "table/a:b" gives "table", '/' and "a:b".
std::optional<std::tuple<std::string_view, char, std::string_view>> split_arn_resource(std::string_view t) noexcept {
  std::size_t k = t.find_first_of(":/");
  if (k == std::string_view::npos) return std::nullopt;
  return std::tuple(t.substr(0, k), t[k], t.substr(k + 1));
}

std::optional<ArnLocation> arn_location(const Arn& arn) noexcept {
  Fields f = split_fields(arn.uri().path());
  std::string_view service = f.text[1], resource = f.text[4];
  if (service == "s3") {
    // An S3 ARN names a location only with region and account both empty, as in
    // "arn:aws:s3:::logs/a/b", which gives bucket "logs" and tail "a/b". Without a slash the whole
    // resource is the bucket and the tail is empty.
    if (!f.text[2].empty() || !f.text[3].empty()) return std::nullopt;
    std::size_t slash = resource.find('/');
    std::string_view bucket = resource.substr(0, slash);
    if (bucket.empty()) return std::nullopt;
    return ArnLocation{KnownScheme::S3, bucket,
                       slash == std::string_view::npos ? std::string_view() : resource.substr(slash + 1)};
  }
  if (service == "s3tables") {
    if (!resource.starts_with("bucket/")) return std::nullopt;
    // Skips the 7 characters of "bucket/". From "bucket/b/table/t1" the bucket is "b" and, once
    // "table/" is cut, the tail is "t1".
    std::string_view rest = resource.substr(7);
    if (rest.empty() || rest.starts_with("/")) return std::nullopt;
    std::size_t slash = rest.find('/');
    std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (tail.starts_with("table/")) tail.remove_prefix(6);
    return ArnLocation{KnownScheme::S3tables, rest.substr(0, slash), tail};
  }
  return std::nullopt;
}

std::optional<std::string_view> arn_table(const Arn& arn) noexcept {
  auto location = arn_location(arn);
  if (!location || location->scheme != KnownScheme::S3tables || location->tail.empty()) return std::nullopt;
  return location->tail;
}

Result<Url> arn_to_url(const Arn& arn) {
  auto location = arn_location(arn);
  if (!location) {
    return arn_error(4, "only an Amazon S3 bucket or an Amazon S3 Tables ARN names a location a URL can address");
  }
  std::string path;
  if (!location->tail.empty()) path.append("/").append(location->tail);
  // A resource may hold text that a host may not, so the bucket has to pass the authority rules
  // before it becomes one.
  KS_TRY(check_uri_authority(location->bucket));
  KS_ASSIGN_OR_RETURN(Text checked_path, check_uri_path_text(path));
  KS_ASSIGN_OR_RETURN(Uri uri, Uri::build(location->scheme, normalize_escapes(Text::copy_unchecked(location->bucket)),
                                          std::move(checked_path), true, std::nullopt, std::nullopt));
  return uri.into_url();
}

Result<Arn> arn_from_parts(std::string_view partition, std::string_view service, std::string_view region,
                           std::string_view account, std::string_view resource) {
  std::string text;
  for (std::string_view part : {partition, service, region, account}) text.append(part).push_back(':');
  text.append(resource);
  KS_ASSIGN_OR_RETURN(Text path, check_uri_path_text(text));
  KS_ASSIGN_OR_RETURN(Uri uri, Uri::build(KnownScheme::Arn, Text(), std::move(path), false, std::nullopt, std::nullopt));
  return parse_arn(std::move(uri));
}

Result<Arn> arn_with_resource(const Arn& arn, std::string_view resource) {
  Fields f = split_fields(arn.uri().path());
  std::string path;
  // These four fields exist because parse_arn demanded five. The new resource may hold colons,
  // since splitting stops after the fourth, but it may be empty, which is why the result is parsed
  // again.
  for (int i = 0; i < 4; ++i) path.append(f.text[i]).push_back(':');
  path.append(resource);
  KS_ASSIGN_OR_RETURN(Text checked, check_uri_path_text(path));
  return parse_arn(arn.uri().with_path(std::move(checked)));
}

}  // namespace kestrum::uri
