/*
 * Pins how one captured log line is classified as a MIME type, how its message type is inferred
 * and how it is cut into key/value pairs. The table test runs classify_captured_line and
 * infer_line_msgtype over the same lines; the later tests take the lower-level helpers one at a
 * time. Keys and pairs are read back through text(line) and value(line), so these must be given
 * the same line that was searched.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/mime_type/captured_line.h"

namespace kestrum::mime_type {
namespace {

struct LineCase {
  std::string line;
  KnownMime mime;
  std::optional<std::string> msgtype;
};

// Puts sep before each later field and none at the end, so soh_frame("|") gives
// 8=FIX.4.4|35=D|49=A|10=000 and the separator spellings can be compared on one message.
std::string soh_frame(std::string_view sep) {
  std::string out = "8=FIX.4.4";
  for (std::string_view field : {"35=D", "49=A", "10=000"}) {
    out += sep;
    out += field;
  }
  return out;
}

TEST(CapturedLine, ClassifiesAndFindsTheMessageType) {
  // Near-identical rows mark the boundaries: FIXML at the start of the line is Xml but after a
  // prefix FixMl, an object that is never closed falls back to OctetStream, and a brace inside a
  // quoted string does not close one.
  const std::vector<LineCase> cases = {
      {soh_frame("\x01"), KnownMime::Fix, "D"},
      {soh_frame("|"), KnownMime::Fix, "D"},
      {soh_frame("^A"), KnownMime::Fix, "D"},
      {soh_frame("\\x01"), KnownMime::Fix, "D"},
      {soh_frame("<SOH>"), KnownMime::Fix, "D"},
      {soh_frame("{SOH}"), KnownMime::Fix, "D"},
      {soh_frame(" "), KnownMime::Fix, "D"},
      {"2026-12-18 09:00:01 IN " + soh_frame("|"), KnownMime::Fix, "D"},
      {"MsgType=D OrderQty=100", KnownMime::Ullink, "D"},
      {"8=FIX.4.4|#35=D|49=A", KnownMime::FixUl, "D"},
      {"8=FIX.4.4|35=D|MsgType=G|49=A", KnownMime::FixUl, "G"},  // msgtype wins over tag 35
      {"8=FIX.4.4|35=n|213=<FIXML><Order/></FIXML>|10=1", KnownMime::FixMl, "n"},
      {"a=1 b=2", KnownMime::KeyValue, std::nullopt},
      {"hello", KnownMime::OctetStream, std::nullopt},
      {"", KnownMime::OctetStream, std::nullopt},
      {"{a=1}", KnownMime::Json, std::nullopt},
      {"got {\"a\": [1, {\"b\": \"}\"}]} done", KnownMime::Json, std::nullopt},
      {"got {\"a\": 1", KnownMime::OctetStream, std::nullopt},
      {"  <order id='1'/>  ", KnownMime::Xml, std::nullopt},
      {"<FIXML><Order/></FIXML>", KnownMime::Xml, std::nullopt},
      {"recv: <FIXML v='5'><Order/></FIXML>", KnownMime::FixMl, std::nullopt},
      {"recv: <doc/>", KnownMime::Xml, std::nullopt},
      {"a+35=D", KnownMime::OctetStream, std::nullopt},
      {"x35=D", KnownMime::KeyValue, std::nullopt},
      {"35=\"D\"", KnownMime::OctetStream, std::nullopt},
      {"35= D", KnownMime::OctetStream, std::nullopt},
      {"35=D", KnownMime::Fix, "D"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify_captured_line(c.line), MimeType(c.mime));
    auto msgtype = infer_line_msgtype(c.line);
    EXPECT_EQ(msgtype ? std::optional<std::string>(std::string(*msgtype)) : std::nullopt, c.msgtype);
  }
}

TEST(CapturedLine, MsgtypeValueStopsBeforeTheNextKey) {
  // A single blank stays inside the value; the two blanks before Qty= end it.
  EXPECT_EQ(infer_line_msgtype("msgType=New Order  Qty=5"), "New Order");
  EXPECT_EQ(infer_line_msgtype("MSGTYPE=D;x=1"), "D");
  EXPECT_EQ(infer_line_msgtype("msgtype=D  "), "D");
}

TEST(CapturedLine, KeysStartOnlyWhereAKeyMay) {
  using K = std::optional<LineKey>;
  auto key = [](std::string_view line) { return find_key_before_equals(line, line.find('=')); };
  K tag = key("^A35=D");
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->is_tag);
  EXPECT_EQ(tag->tag, 35);
  EXPECT_EQ(tag->start, 2u);
  // The digits of the spelled separator \x01 touch the tag. Read as one run they would be 0135, so
  // the separator has to be recognised before the tag is.
  tag = key("x\\x0135=D");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->tag, 35);
  K marked = key("|#35=D");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->marked);
  EXPECT_EQ(marked->start, 2u);
  EXPECT_FALSE(key("a+35=D"));
  EXPECT_FALSE(key("=D"));
  EXPECT_FALSE(key("99999999999=D"));  // past a 32-bit tag, and not a name
  K name = key("(OrderQty=5)");
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->is_tag);
  EXPECT_EQ(name->text("(OrderQty=5)"), "OrderQty");
}

TEST(CapturedLine, PairValuesKeepBalancedBrackets) {
  auto value = [](std::string_view field) {
    auto pair = read_line_pair(field, 0, field.size());
    return pair ? std::optional<std::string>(std::string(pair->value(field))) : std::nullopt;
  };
  EXPECT_EQ(value("  a=b, "), "b");
  // Only a bracket without a partner is dropped: f(x) keeps its own pair. The next line opens two
  // square brackets and closes three, so the third goes along with the semicolon.
  EXPECT_EQ(value("a=f(x))"), "f(x)");
  EXPECT_EQ(value("a=[1,[2]]];"), "[1,[2]]");
  EXPECT_EQ(value("#Side Code=1}"), "1");
  EXPECT_EQ(value("-a=1"), std::nullopt);
  EXPECT_EQ(value("novalue"), std::nullopt);
}

TEST(CapturedLine, FrameSeparatorIsTheFirstConfirmedKind) {
  // The bar at byte 6 comes before the frame, which starts at byte 9 where tag 8 begins.
  auto frame = locate_line_frame("note a|b 8=FIX.4.4|35=D|49=A");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->start, 9u);
  EXPECT_TRUE(frame->numeric);
  EXPECT_EQ(frame->separator.kind, FieldSeparator::Kind::Byte);
  EXPECT_EQ(frame->separator.byte, '|');
  // A space inside a value does not make white space the separator.
  frame = locate_line_frame("35=D|58=two words|49=A");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->separator.byte, '|');
  EXPECT_FALSE(locate_line_frame("no pairs here"));
}

TEST(CapturedLine, PairsInOrderWithLookAhead) {
  LinePairs pairs("8=FIX|35=D|=x|#58=hi there");
  ASSERT_TRUE(pairs.peek());
  EXPECT_EQ(pairs.peek()->key.tag, 8);
  std::vector<std::string> seen;
  // The peek() above consumed nothing, so tag 8 is still the first pair. The field =x has no key
  // and is skipped, and the last value ends at its blank, leaving hi.
  while (auto pair = pairs.next()) {
    seen.push_back(std::string(pair->key.text("8=FIX|35=D|=x|#58=hi there")) + ":" +
                   std::string(pair->value("8=FIX|35=D|=x|#58=hi there")) + (pair->key.marked ? "#" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"8:FIX", "35:D", "58:hi#"}));
  EXPECT_FALSE(pairs.peek());
}

}  // namespace
}  // namespace kestrum::mime_type
