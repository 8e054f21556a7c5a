/*
 * Parses one small JSON text into a ParameterDocument or a failure text. read_parameter_document
 * peeks at the kind of the value and hands the same WireReader to read_array or read_object; both
 * pass known members to read_member, which fills the document. The steps share the reader's
 * position, so they must run in text order, and the first failure ends the parse.
 */
#include "kestrum/leaf/parameter_document.h"

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"

namespace kestrum::string {

namespace {

using json::WireKind;
using json::WireReader;

// The first four values index `seen` in read_object. Other has to stay last: its value, 4, lies
// past the end of that array.
enum class Member : uint8_t { Layout, Charset, Max, Fixed, Other };

// In a Bytes document "charset" maps to Other, so read_object skips it like an unknown key instead
// of refusing it.
Member member_of(std::string_view key, ParameterDocumentShape shape) noexcept {
  if (key == "layout") return Member::Layout;
  if (key == "charset" && shape == ParameterDocumentShape::String) return Member::Charset;
  if (key == "max") return Member::Max;
  if (key == "fixed") return Member::Fixed;
  return Member::Other;
}

std::string_view member_name(Member m) noexcept {
  switch (m) {
    case Member::Layout: return "layout";
    case Member::Charset: return "charset";
    case Member::Max: return "max";
    case Member::Fixed: return "fixed";
    case Member::Other: break;
  }
  return "";
}

// Reads one member's value; a null optional member counts as absent.
Status read_member(WireReader& r, ParameterDocument& doc, Member m) {
  switch (m) {
    case Member::Layout: {
      KS_ASSIGN_OR_RETURN(Text layout, r.read_string());
      doc.layout = layout.to_string();
      return ok();
    }
    case Member::Charset: {
      // The null test has to come before the typed read. "layout" has no such test, because it is
      // the one member that is not optional.
      KS_ASSIGN_OR_RETURN(bool null, r.read_null());
      if (null) return ok();
      KS_ASSIGN_OR_RETURN(Text charset, r.read_string());
      doc.charset = charset.to_string();
      return ok();
    }
    case Member::Max:
    case Member::Fixed: {
      KS_ASSIGN_OR_RETURN(bool null, r.read_null());
      if (null) return ok();
      KS_ASSIGN_OR_RETURN(uint32_t number, r.read_u32());
      (m == Member::Max ? doc.max : doc.fixed) = number;
      return ok();
    }
    case Member::Other:
      break;
  }
  return r.skip_value();
}

Status read_object(WireReader& r, ParameterDocument& doc, ParameterDocumentShape shape) {
  KS_TRY(r.begin_object("struct Document"));
  bool seen[4] = {false, false, false, false};
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
    if (!key) break;
    const Member m = member_of(*key, shape);
    if (m == Member::Other) {
      KS_TRY(r.skip_value());
      continue;
    }
    auto index = static_cast<std::size_t>(m);
    if (seen[index]) return r.error(json::duplicate_field_message(member_name(m)));
    // Marked before the value is read, so a null counts as an occurrence: {"max":null,"max":5} is
    // refused as a duplicate.
    seen[index] = true;
    KS_TRY(read_member(r, doc, m));
  }
  // Tests that the key occurred, not that its value is non-empty; an empty layout passes here and
  // is left to the caller.
  if (!seen[static_cast<std::size_t>(Member::Layout)]) return r.error(json::missing_field_message("layout"));
  return r.end_object();
}

Status read_array(WireReader& r, ParameterDocument& doc, ParameterDocumentShape shape) {
  KS_TRY(r.begin_array("struct Document"));
  const bool strings = shape == ParameterDocumentShape::String;
  static constexpr Member kStringOrder[4] = {Member::Layout, Member::Charset, Member::Max, Member::Fixed};
  static constexpr Member kBytesOrder[3] = {Member::Layout, Member::Max, Member::Fixed};
  const std::size_t width = strings ? 4 : 3;
  std::size_t count = 0;
  while (true) {
    KS_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    // An element beyond the last position is refused unread: a fifth one in a String array reports
    // length 5.
    if (count == width) {
      return r.error(json::invalid_length_message(count + 1, "fewer elements in array"));
    }
    KS_TRY(read_member(r, doc, strings ? kStringOrder[count] : kBytesOrder[count]));
    ++count;
  }
  // A String array needs a null in place of an absent member, as in ["utf8",null,null,null], while
  // a Bytes array may stop after the layout.
  if (count == 0 || (strings && count < width)) {
    std::string expected = "struct Document with ";
    expected.append(std::to_string(width)).append(" elements");
    return r.error(json::invalid_length_message(count, expected));
  }
  return r.end_array();
}

// Cold, and kept out of line: it runs once per refused document.
[[gnu::cold, gnu::noinline]] std::string failure_text(const Error& error) {
  if (auto* json = error_as<errors::Json>(error)) return json->error.message();
  return error.message();
}

}  // namespace

std::expected<ParameterDocument, std::string> read_parameter_document(
    std::string_view text, ParameterDocumentShape shape) {
  WireReader reader(text);
  ParameterDocument doc;
  auto kind = reader.peek_kind();
  Status read = !kind ? Status(std::move(kind).error())
                : *kind == WireKind::Array ? read_array(reader, doc, shape)
                                           : read_object(reader, doc, shape);
  if (read) read = reader.finish();
  if (!read) return std::unexpected(failure_text(read.error()));
  return doc;
}

}  // namespace kestrum::string
