#pragma once
// A small, strict, non-validating XML reader: one whole UTF-8 document in
// memory becomes a tree of elements with their local names, their own
// character data and their children. Attributes, comments, processing
// instructions, the declaration and namespace prefixes are checked for form
// and dropped. Used for the XML answers of storage and token services.
//
// Pure functions; safe from any thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::xml {

struct XmlElement {
  std::string name;  // local name: after the last ":" of the tag name
  std::string text;  // own character data, references resolved, CDATA verbatim
  std::vector<XmlElement> children;

  // The first direct child named `local_name`, or null.
  const XmlElement* child(std::string_view local_name) const noexcept;
  // The text of that child, or the empty text when there is none.
  std::string_view child_text(std::string_view local_name) const noexcept;
};

// Elements nest at most this deep below the root.
inline constexpr int kXmlDepthLimit = 32;

// The root element of a whole document, or a message (most end with
// " at byte N", N counting bytes of the input as given).
std::expected<XmlElement, std::string> parse_xml(std::string_view bytes);
// parse_xml, then the root's name must be `expected` exactly.
std::expected<XmlElement, std::string> parse_xml_root(std::string_view bytes, std::string_view expected);


}  // namespace kestrum::xml
