/*
 * Builds the texts and errors of refusals. A message is put together in a std::string and turned
 * into a Text once, at the end, through from_lossy.
 */
#include "kestrum/messages/expected.h"

#include "kestrum/messages/excerpt.h"

namespace kestrum::messages {
namespace {

Text finish(const std::string& message) { return Text::from_lossy(message); }

Text sentence(std::string_view what, std::string_view got) {
  std::string out;
  // 15 is the length of the fixed parts: 9 bytes for "expected " and 6 for ", got ".
  out.reserve(15 + what.size() + got.size());
  out += "expected ";
  out += what;
  out += ", got ";
  out += got;
  return finish(out);
}

}  // namespace

Text expected_got_message(std::string_view what, std::string_view got) { return sentence(what, got); }

Text expected_got_message_text(std::string_view what, std::string_view got) { return sentence(what, got); }

// The byte budget applies to got alone; what is written whole, however long it is.
Text expected_got_message_text_preview(std::string_view what, std::string_view got) {
  std::string out = "expected ";
  out += what;
  out += ", got ";
  write_excerpt(out, got);
  return finish(out);
}

Text limits_with_merge_by_message(std::string got) {
  return sentence(
      "max_row_size and max_byte_size without merge_by - a truncated merge updates the matched keys it kept and "
      "silently drops the rest, corrupting rather than shortening",
      got);
}

// Columns "a, b" read as "partition columns [a, b]" in the sentence.
Text empty_partitioned_folder_message(std::string_view columns) {
  std::string got = "an empty stream for partition columns [";
  got += columns;
  got += "]";
  return sentence("at least one row or stored partition path to publish an empty partitioned folder", got);
}

Error field_value_error(std::string_view field_name, std::string_view reason) {
  return field_value_error_owned(field_name, Text::from_lossy(reason));
}

Error field_value_error_owned(std::string_view field_name, Text reason) {
  // The field "id" gives the path "$.id". field_value_error comes through here too, so the path is
  // built in one place.
  std::string path = "$.";
  path += field_name;
  return Error::invalid_record(Text::from_lossy(path), std::move(reason));
}

}  // namespace kestrum::messages
