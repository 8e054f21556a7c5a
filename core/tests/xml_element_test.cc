/*
 * Runs parse_xml over one well-formed answer, a table of malformed texts and nesting at the depth
 * limit, and checks either the tree it builds or the exact error text. Element names come out
 * without their namespace prefix, and child_text gives the decoded text of a named child, or an
 * empty string when there is none. parse_xml_root also checks the name of the root.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/xml/element.h"

namespace kestrum::xml {
namespace {

TEST(XmlElement, ReadsTreesOfStoreAnswers) {
  auto root = parse_xml(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- answer -->"
      "<s3:ListBucketResult xmlns:s3=\"urn:x\" a='1'b=\"2\">"
      "<Contents><Key>a &amp; b&#x41;&#66;&lt;</Key><Size>3</Size></Contents>"
      "<Contents><Key><![CDATA[<raw>&amp;]]> \r\n tail</Key></Contents>"
      "<Empty/><?pi x?></s3:ListBucketResult>\n<!-- after -->  ");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->name, "ListBucketResult");
  ASSERT_EQ(root->children.size(), 3u);
  EXPECT_EQ(root->children[0].child_text("Key"), "a & bAB<");
  EXPECT_EQ(root->children[0].child_text("Size"), "3");
  // CDATA content is taken literally, so its `&amp;` stays five characters, and the text after the
  // section is joined to it with the CR and LF kept.
  EXPECT_EQ(root->children[1].child_text("Key"), "<raw>&amp; \r\n tail");
  EXPECT_EQ(root->child_text("Missing"), "");
  EXPECT_EQ(root->children[2].name, "Empty");
  EXPECT_TRUE(root->children[2].children.empty());
}

TEST(XmlElement, RefusesMalformedDocumentsWithTheirOffsets) {
  // Offsets count bytes of the whole input, the byte order mark included: three bytes of mark and
  // three of `<a>` give byte 6. An unterminated comment, CDATA section or attribute value is
  // reported just past its opener. A bad reference is reported at the start of its text run, so
  // the `&` at byte 5 in the ampersand row gives byte 3.
  const std::pair<std::string, std::string> cases[] = {
      {"", "expected the root element at byte 0"},
      {"  text", "expected the root element at byte 2"},
      {"<a></a><b/>", "content after the root element at byte 7"},
      {"<a>", "<a> never closed at byte 3"},
      {"<a></b>", "<a> closed by </b> at byte 6"},
      {"<a></a x>", "expected `>` at byte 7"},
      {"<a b></a>", "expected `=` at byte 4"},
      {"<a b=c></a>", "expected a quoted attribute value at byte 5"},
      {"<a b=\"c></a>", "unterminated attribute value at byte 6"},
      {"<a><![CDATA[x</a>", "unterminated CDATA section at byte 12"},
      {"<!-- x", "unterminated comment at byte 4"},
      {"<a>&bogus;</a>", "unknown reference `&bogus;` at byte 3"},
      {"<a>&#X41;</a>", "unknown reference `&#X41;` at byte 3"},
      {"<a>&#0;</a>", "unknown reference `&#0;` at byte 3"},
      {"<a>&#xD800;</a>", "unknown reference `&#xD800;` at byte 3"},
      {"<a>&#x110000;</a>", "unknown reference `&#x110000;` at byte 3"},
      {"<a>x &ampersands-go-on</a>", "unterminated reference `&ampersan` at byte 3"},
      {"<>", "expected a name at byte 1"},
      {"\xEF\xBB\xBF<a>", "<a> never closed at byte 6"},
      {"<a>\xC3</a>", "not UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"<a>\xE2\x82", "not UTF-8: incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& [text, message] : cases) {
    auto root = parse_xml(text);
    ASSERT_FALSE(root) << text;
    EXPECT_EQ(root.error(), message) << text;
  }
}

TEST(XmlElement, LimitsNestingAndChecksTheRootName) {
  std::string deep;
  for (int i = 0; i <= kXmlDepthLimit; ++i) deep += "<e>";
  for (int i = 0; i <= kXmlDepthLimit; ++i) deep += "</e>";
  EXPECT_TRUE(parse_xml(deep));
  // The root counts as depth 0, so 33 nested `<e>` reach depth 32 and pass. Under `<x>` the 33rd
  // is one too deep, and it starts at 3 + 32 * 3 = 99.
  auto too_deep = parse_xml("<x>" + deep + "</x>");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "elements nested deeper than 32 at byte 99");
  auto wrong = parse_xml_root("<ErrorResponse/>", "Error");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "expected <Error>, found <ErrorResponse>");
  EXPECT_TRUE(parse_xml_root("<ns:Error/>", "Error"));
}

}  // namespace
}  // namespace kestrum::xml
