/*
 * Converts between values and the folder names of a partitioned tree. Writing,
 * partition_value_text spells a value and partition_level_name escapes it into one "column=text"
 * name; reading, stored_partition_pair splits a URL segment and decodes both sides back.
 * filter_partition_pairs spells a filter's literals through the same partition_value_text, so that
 * pinned texts can be compared with those read from paths. The functions share no mutable state.
 */
#include "kestrum/iobase/partition_text.h"

#include <arrow/array.h>
#include <arrow/scalar.h>

#include <optional>
#include <span>

#include "kestrum/arrow/values.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/serie/infer.h"
#include "kestrum/string/text.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/pattern.h"
#include "kestrum/uri/url_path.h"
#include "kestrum/value/default_value_field.h"

namespace kestrum::iobase {
namespace {

using expression::Term;
using expression::TermKind;

// The name of a column reference of exactly one name segment.
std::optional<std::string> one_name_column(const Term& term) {
  if (term.kind() != TermKind::Path) return std::nullopt;
  std::span<const expression::FieldSegment> segments = term->segments();
  // A nested reference such as a.b has two segments and gives nothing, since a folder level
  // carries a single column name.
  if (segments.size() != 1) return std::nullopt;
  const expression::FieldSegment& only = segments.front();
  if (only.kind() != expression::SegmentKind::Field) return std::nullopt;
  return only.name.to_string();
}

void append_escaped_side(std::string& name, std::string_view part) {
  for (const char c : part) {
    // Where char is signed, a byte such as C3 would be negative and miss the 0x80 test. Escaping
    // goes byte by byte, so a two-byte character becomes two escapes, and "50%" becomes "50%25",
    // which keeps decoding exact.
    const auto b = static_cast<uint8_t>(c);
    // "=" would split the level anew in a Hive reader, "*" would read as a
    // glob in a location built from the name.
    const bool escaped = b == '%' || b == '/' || b == '=' || b == '*' || b >= 0x80 || !uri::is_uri_char(b);
    if (escaped) {
      uri::append_escape(name, b);
    } else {
      name.push_back(c);
    }
  }
}

}  // namespace

std::string partition_level_name(std::string_view column, std::string_view text) {
  std::string name;
  name.reserve(column.size() + text.size() + 1);
  append_escaped_side(name, column);
  // This is the only bare "=" in the name, as both sides escape theirs: column "a=b" with text
  // "x/y" gives "a%3Db=x%2Fy".
  name.push_back('=');
  append_escaped_side(name, text);
  return name;
}

std::string escaped_partition_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_side(out, text);
  return out;
}

std::string partition_level_text(std::string_view stored) {
  if (stored.find('%') == std::string_view::npos) return std::string(stored);
  // Decoding is all or nothing: "a%2Fb" reads as "a/b", but "a%2Fb%" fails on its last "%" and is
  // returned whole, with its first escape left as it is.
  Result<std::string> decoded = uri::decode_escape_bytes(stored, "partition level");
  if (!decoded) return std::string(stored);
  return std::move(*decoded);
}

std::string partition_read_text(std::string_view stored) {
  // A null written by a peer and a stored "null" both come out as "null", so one pinned text
  // matches either.
  if (stored == kPeerNullPartitionText) return std::string(kNullPartitionText);
  if (!is_valid_utf8(stored)) return escaped_partition_text(stored);
  return std::string(stored);
}

std::string stored_segment_name(std::string_view url_segment) {
  if (url_segment.find('%') == std::string_view::npos) return std::string(url_segment);
  Result<std::string> decoded = uri::decode_escape_bytes(url_segment, "uri path");
  return decoded ? std::move(*decoded) : std::string(url_segment);
}

std::optional<std::pair<std::string, std::string>> stored_partition_pair(std::string_view url_segment) {
  // The split comes before any decoding, so an escaped "=" inside a side cannot move it. Each side
  // is then decoded twice, first the URL's escapes and then the level's own: "a%252Fb" becomes
  // "a%2Fb", then "a/b".
  std::optional<uri::PartitionPair> pair = uri::partition_segment(url_segment);
  if (!pair) return std::nullopt;
  return std::pair<std::string, std::string>(partition_level_text(stored_segment_name(pair->first.view())),
                                             partition_level_text(stored_segment_name(pair->second.view())));
}

std::vector<std::pair<std::string, std::string>> location_partition_texts(const uri::Url& location) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Only the path is read; levels spelled in a fragment, as for archive members, give no pairs
  // here.
  const std::string_view path = location.uri().path();
  std::vector<std::string_view> segments = uri::split_segments(path);
  // Only folders are levels: a file's own name holding "=" is no pair.
  if (!segments.empty() && !path.ends_with('/')) segments.pop_back();
  for (std::string_view segment : segments) {
    if (auto pair = stored_partition_pair(segment)) pairs.push_back(std::move(*pair));
  }
  return pairs;
}

Result<std::string> partition_value_text(const scalar::Scalar& value) {
  std::string text;
  if (value.is_null()) {
    text = std::string(kNullPartitionText);
  } else if (std::optional<std::string_view> own = scalar::scalar_text(value)) {
    text = std::string(*own);
  } else {
    KS_ASSIGN_OR_RETURN(datatype::DataType dtype, serie::infer_field_from_value(value));
    // The common types share one "value" field for the process; others get
    // a field of their own.
    std::optional<field::Field> shared = value::shared_value_field(dtype);
    // dtype is moved from only when no shared field exists, so the lookup above must come first.
    field::Field field = shared ? std::move(*shared) : field::Field(Text::from_static("value"), std::move(dtype), true);
    KS_ASSIGN_OR_RETURN(auto column, arrow_bridge::arrow_array_from_scalars(field, std::span(&value, 1)));
    arrow::Result<std::shared_ptr<arrow::Scalar>> shown = column.second->GetScalar(0);
    if (!shown.ok()) return Error::arrow(shown.status());
    text = (*shown)->ToString();
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> filter_partition_pairs(const expression::Filter& filter) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Term& conjunct : expression::conjuncts(filter.term())) {
    if (conjunct.kind() == TermKind::IsNull) {
      if (std::optional<std::string> column = one_name_column(conjunct->children().front())) {
        pairs.emplace_back(std::move(*column), std::string(kNullPartitionText));
      }
      continue;
    }
    if (conjunct.kind() != TermKind::Compare || conjunct->comparison() != expression::Comparison::Eq) continue;
    const Term& left = conjunct->children()[0];
    const Term& right = conjunct->children()[1];
    std::optional<std::string> column = one_name_column(left);
    const Term* literal = &right;
    // `1 = a` is read by swapping sides. For `a = b` the left side is already the column and the
    // right is no literal, so the conjunct pins nothing.
    if (!column) {
      column = one_name_column(right);
      literal = &left;
    }
    if (!column || literal->kind() != TermKind::Literal) continue;
    Result<std::string> text = partition_value_text((*literal)->value());
    if (text) pairs.emplace_back(std::move(*column), std::move(*text));
  }
  return pairs;
}

}  // namespace kestrum::iobase
