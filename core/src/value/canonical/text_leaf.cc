// Leaf rules of the text-shaped kinds: the eighteen string layouts, the code
// kinds, version, url, urn, timezone, mimetype, mediatype, the geospatial
// kinds and variant.
#include <fmt/format.h>

#include "kestrum/datatype/version.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uri/uri.h"
#include "kestrum/uri/urn.h"
#include "kestrum/value/canonical/leaf.h"
#include "kestrum/value/canonical/text_leaf.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/value/canonical/path.h"
#include "kestrum/variant/encode.h"
#include "kestrum/wkb/wkb.h"

namespace kestrum::value {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

namespace {

using Reason = std::optional<std::string>;

// The scalar kind that carries a data type's id.
ScalarKind scalar_kind_for(const DataType& type) {
  // The kinds are tried in ascending order and the first whose data type id equals the type's is
  // the answer, so the pairing lives in the kind tables alone. A type without a paired kind ends
  // in the panic below, which is why callers first establish that the type is a string, a code or
  // one of the kinds of is_text_kind.
  for (int k = 0; k < scalar::kScalarKindCount; ++k) {
    auto kind = static_cast<ScalarKind>(k);
    if (scalar::scalar_kind_datatype_id(kind) == type.id()) return kind;
  }
  panic("every leaf data type kind has a scalar kind: the kind tables pair them");
}

// These are the kinds parse_text_kind reads. Its switch sends whatever has no case of its own to
// the URI reader, so a kind added here also needs a case there, or its text would be read as a
// URN.
bool is_text_kind(DataTypeKindTag tag) {
  return tag == DataTypeKindTag::Version || tag == DataTypeKindTag::Url || tag == DataTypeKindTag::Urn ||
         tag == DataTypeKindTag::Timezone || tag == DataTypeKindTag::MimeType || tag == DataTypeKindTag::MediaType;
}

// The components of a parsed location, as a url or urn value holds them.
scalar::UriParts uri_parts_of(const uri::Uri& uri) {
  scalar::UriParts parts;
  parts.scheme = Text::copy_unchecked(uri.scheme().word());
  parts.authority = Text::copy_unchecked(uri.authority());
  parts.path = Text::copy_unchecked(uri.path());
  parts.has_authority = uri.has_authority();
  if (std::optional<std::string_view> query = uri.query()) parts.query = Text::copy_unchecked(*query);
  if (std::optional<std::string_view> fragment = uri.fragment()) parts.fragment = Text::copy_unchecked(*fragment);
  return parts;
}

// URI text as a url or urn value. The text names its scheme: a bare path is
// no location a stored value can mean (it would hang on the working
// directory of whoever reads it).
Result<Scalar> parse_uri_kind(const DataType& type, std::string_view text) {
  const bool url = type.tag() == DataTypeKindTag::Url;
  std::size_t colon = text.find_first_of(":/?#");
  if (colon == std::string_view::npos || colon == 0 || text[colon] != ':') {
    return Error::parse(url ? Word("url") : Word("urn"), 0, Text::from_static("expected a URI with a scheme"));
  }
  if (url) {
    KS_ASSIGN_OR_RETURN(uri::Uri parsed, uri::Uri::from_str(text));
    KS_ASSIGN_OR_RETURN(uri::Url location, parsed.into_url());
    return Scalar::url(uri_parts_of(location.uri()));
  }
  // Whatever is not a url is read as a urn here, so the type passed in must be one of the two.
  KS_ASSIGN_OR_RETURN(uri::Urn name, uri::urn_from_text(text));
  return Scalar::urn(uri_parts_of(name.uri()));
}

}  // namespace

Result<Scalar> parse_text_kind(const DataType& type, std::string_view text) {
  switch (type.tag()) {
    case DataTypeKindTag::Version: {
      KS_ASSIGN_OR_RETURN(datatype::ParsedVersion parsed, datatype::parse_version(text));
      return Scalar::version(scalar::Version{parsed.version.major, parsed.version.minor, parsed.version.patch});
    }
    case DataTypeKindTag::Timezone: {
      KS_ASSIGN_OR_RETURN(timezone::Timezone zone, timezone::parse_timezone(text));
      // What is kept is the id of the parsed zone, not the text as given. The mime and media type
      // cases below likewise store the text of the parsed value.
      return Scalar::timezone(zone.id());
    }
    case DataTypeKindTag::MimeType: {
      KS_ASSIGN_OR_RETURN(mime_type::MimeType mime, mime_type::mime_type_from_value(text));
      return Scalar::mime_type(Text::copy_unchecked(mime.text()));
    }
    case DataTypeKindTag::MediaType: {
      KS_ASSIGN_OR_RETURN(media_type::MediaType media, media_type::parse_media_type(text));
      scalar::MediaTypeParts parts{Text::copy_unchecked(media.base().text()), std::nullopt, std::nullopt};
      if (media.charset()) parts.charset = static_cast<uint8_t>(*media.charset());
      // An empty list of codings leaves encodings unset, so a media type without codings has one
      // representation and not two.
      if (!media.encodings().empty()) {
        parts.encodings.emplace();
        for (const mime_type::MimeType& coding : media.encodings()) parts.encodings->push_back(Text::copy_unchecked(coding.text()));
      }
      return Scalar::media_type(std::move(parts));
    }
    default:
      return parse_uri_kind(type, text);
  }
}

namespace {

// Validation of a leaf answers with a bare reason, so the path an error may carry is dropped here;
// the walk over the containers adds the path.
std::string error_text(const Error& error) { return error_into_path_error(error).reason; }

// The text a code column reads from a value: a string's characters, a
// code's text, or the bytes of a byte string taken as text.
std::optional<std::string_view> code_text(const Scalar& value) {
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return text;
  if (scalar::is_byte_kind(value.kind())) return value.byte_payload();
  return std::nullopt;
}

}  // namespace

// The two levels of optional carry three answers: nothing at all means the type is of another
// kind, an empty Reason means the value is accepted, and a filled one holds the refusal. Returning
// std::nullopt where Reason() stands would turn an acceptance into a kind not handled here.
std::optional<Reason> validate_text_leaf(const DataType& type, const Scalar& value) {
  DataTypeKindTag tag = type.tag();
  ScalarKind kind = value.kind();
  if (type.is_string()) {
    if (!scalar::is_string_kind(kind)) return Reason(expected_kind_reason(type.name(), value));
    // The check is run for its verdict and the text it yields is dropped; canonicalize_text_leaf
    // runs it again when it builds the value to store.
    auto [leaf, width] = *type.string_leaf();
    Result<Text> checked = string::check_string_value(static_cast<string::StringLayout>(leaf), width,
                                                      value.text_payload());
    if (!checked) return Reason(error_reason_text(checked.error()));
    return Reason();
  }
  if (type.is_code()) {
    std::optional<std::string_view> text = code_text(value);
    // Every code kind is stored as short US-ASCII text: a value with no text
    // has nothing such a column can hold.
    if (!text) return Reason(expected_kind_reason("ASCII text", value));
    // A value of the kind was read by the code reader when it was made (the
    // typed defaults hold the empty text and stand as they are).
    if (kind == scalar_kind_for(type)) return Reason();
    Result<Scalar> read = security_code::typed_code_from_text(scalar_kind_for(type), *text);
    if (!read) return Reason(error_text(read.error()));
    return Reason();
  }
  if (is_text_kind(tag)) {
    if (kind == scalar_kind_for(type)) return Reason();
    // The parsed value is thrown away, and so is the reader's own message on failure.
    // canonicalize_text_leaf parses the text again and does quote that message.
    if (scalar::is_string_kind(kind) && parse_text_kind(type, value.text_payload().view())) return Reason();
    return Reason(expected_kind_reason(type.name(), value));
  }
  if (tag == DataTypeKindTag::Geometry || tag == DataTypeKindTag::Geography) {
    // Geometry and Geography stand in for each other, and a byte string for either, because the
    // payload is read as WKB whichever of them carries it.
    if (kind != ScalarKind::Geometry && kind != ScalarKind::Geography && !scalar::is_byte_kind(kind)) {
      return Reason(expected_kind_reason(type.name(), value));
    }
    Result<wkb::WkbGeometry> read = wkb::read_wkb(value.byte_payload());
    if (!read) return Reason(expected_kind_reason(type.name(), value) + ": " + read.error().message());
    return Reason();
  }
  // No value is refused at this point. One that cannot be encoded is refused later, when
  // canonicalize_text_leaf calls encode_variant.
  if (tag == DataTypeKindTag::Variant) return Reason();
  return std::nullopt;
}

std::optional<Scalar> read_code_leaf(const DataType& type, const Scalar& value) {
  if (!type.is_code() || type.is_string()) return std::nullopt;
  std::optional<std::string_view> text = code_text(value);
  if (!text) return std::nullopt;
  ScalarKind target = scalar_kind_for(type);
  if (value.kind() == target) return value;
  Result<Scalar> read = security_code::typed_code_from_text(target, *text);
  // An empty result is not a refusal: canonicalize_for_datatype then goes on to validation, which
  // reads the text again and reports why it failed.
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Result<CanonicalValue>> canonicalize_text_leaf(const DataType& type, const Scalar& value) {
  using Out = std::optional<Result<CanonicalValue>>;
  DataTypeKindTag tag = type.tag();
  ScalarKind kind = value.kind();
  if (type.is_string()) {
    if (!scalar::is_string_kind(kind)) return Out(validated_value_error(type));
    auto [leaf, width] = *type.string_leaf();
    auto layout = static_cast<string::StringLayout>(leaf);
    string::StringShape shape = string::string_shape(layout);
    ScalarKind target = scalar_kind_for(type);
    bool rebuild = kind != target;
    if (!rebuild && shape == string::StringShape::Fixed) {
      std::string_view text = value.text_payload().view();
      // A fixed string of the right kind is still rebuilt when its width differs from the declared
      // one or its text ends in a NUL, so that the stored text is the one check_string_value
      // returns. The empty test guards back().
      rebuild = value.width() != width || (!text.empty() && text.back() == '\0');
    } else if (!rebuild && shape == string::StringShape::Sized) {
      // A sized string with another width is rebuilt under the declared one. With the same width
      // the value itself is kept, but its text is still checked against the layout.
      rebuild = value.width() != width;
      if (!rebuild) {
        Result<Text> checked = string::check_string_value(layout, width, value.text_payload());
        if (!checked) return Out(std::move(checked.error()));
      }
    }
    if (!rebuild) return Out(CanonicalValue{value, false});
    Result<Text> checked = string::check_string_value(layout, width, value.text_payload());
    if (!checked) return Out(std::move(checked.error()));
    bool bounded = string::is_bounded_shape(shape);
    return Out(CanonicalValue{Scalar::string_of(target, std::move(*checked), bounded ? width : 0), true});
  }
  if (type.is_code()) {
    ScalarKind target = scalar_kind_for(type);
    if (kind == target) return Out(CanonicalValue{value, false});
    std::optional<std::string_view> text = code_text(value);
    if (!text) return Out(validated_value_error(type));
    Result<Scalar> read = security_code::typed_code_from_text(target, *text);
    if (!read) return Out(std::move(read.error()));
    return Out(CanonicalValue{std::move(*read), true});
  }
  if (is_text_kind(tag)) {
    if (kind == scalar_kind_for(type)) return Out(CanonicalValue{value, false});
    if (!scalar::is_string_kind(kind)) return Out(validated_value_error(type));
    Result<Scalar> parsed = parse_text_kind(type, value.text_payload().view());
    if (!parsed) {
      return Out(record_value_error(fmt::format("expected {} text: {}", type.name(), parsed.error().message())));
    }
    return Out(CanonicalValue{std::move(*parsed), true});
  }
  if (tag == DataTypeKindTag::Geometry || tag == DataTypeKindTag::Geography) {
    ScalarKind target = tag == DataTypeKindTag::Geometry ? ScalarKind::Geometry : ScalarKind::Geography;
    // Validation accepts either geospatial kind, but here they differ: a value of the other kind
    // has its bytes taken, read as WKB and stored under the target kind.
    if (kind == target) return Out(CanonicalValue{value, false});
    std::optional<std::string> bytes = scalar_as_bytes(value);
    if (!bytes) return Out(validated_value_error(type));
    Result<wkb::WkbGeometry> read = wkb::read_wkb(*bytes);
    if (!read) return Out(std::move(read.error()));
    return Out(CanonicalValue{target == ScalarKind::Geometry ? Scalar::geometry(*bytes) : Scalar::geography(*bytes), true});
  }
  if (tag == DataTypeKindTag::Variant) {
    if (kind == ScalarKind::Variant) return Out(CanonicalValue{value, false});
    Result<variant::Variant> encoded = variant::encode_variant(value);
    if (!encoded) return Out(std::move(encoded.error()));
    return Out(CanonicalValue{Scalar::variant(*encoded->metadata(), *encoded->value()), true});
  }
  return std::nullopt;
}

}  // namespace kestrum::value
