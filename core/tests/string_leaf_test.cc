/*
 * Pins down the string datatypes: how names are folded and compared, how a layout, a charset and a
 * bound combine into parameters, and how values are checked against them. Parameters are reached
 * through a spelling with options, through type text or through a JSON document, and these routes
 * do not treat the same input alike, so each has its own table. The last two tests run text and
 * stored bytes through given layouts. Where a row has an error field, an empty one expects
 * success; otherwise the message is compared and `expected` is not read.
 */
#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/leaf/string_leaf.h"
#include "kestrum/leaf/string_value.h"

namespace kestrum::string {
namespace {

using charset::Charset;
using SL = StringLayout;

std::string message_of(const Error& e) { return e.message(); }

// "invalid string datatype: " + reason
std::string refused(std::string_view reason) {
  return "invalid string datatype: " + std::string(reason);
}

TEST(StringLeaf, FoldSpelling) {
  // Folding can change the length either way: U+0130 grows from two bytes to three, and the Kelvin
  // sign shrinks from three to one. Code that sizes its output by the input, or folds in place,
  // would fail on such names. Literals are split after some escapes because a following "B" or "e"
  // would be read as another hexadecimal digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Large_String View", "largestringview"},
      {"US-ASCII", "usascii"},
      {"  ", ""},
      {"Fixed\tBinary", "fixed\tbinary"},  // only space, "-" and "_" are dropped
      {"caf\xC3\xA9-X", "caf\xC3\xA9x"},
      // Characters from U+00C0 on fold through their Unicode lower case.
      {"\xC3\x80" "B", "\xC3\xA0" "b"},                     // "ÀB" to "àb"
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},             // "ß" has no lower case of its own
      {"\xC4\xB0", "i\xCC\x87"},                            // U+0130 to "i" and U+0307
      {"\xE2\x84\xAA", "k"},                                 // the Kelvin sign
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},              // "ΣΑ" to "σα"
      {"\xC2\xB5\xC2\xAA", "\xC2\xB5\xC2\xAA"},              // U+0080 to U+00BF stay
      {"A\xFF_B", "a\xFF" "b"},                              // bytes that are no UTF-8 stay
  };
  for (auto [in, out] : cases) EXPECT_EQ(fold_spelling(in), out) << in;
}

TEST(StringLeaf, CompareNamesLoosely) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Names that differ by a trailing character appear in both orders, since stopping at the end of
  // the shorter one would call them equal. With U+0130 against "i" and U+0307 the two sides
  // advance by different numbers of characters, and the extra "x" in the next row must still be
  // noticed. The second long pair differs in its last letter, after many skipped separators.
  const Case cases[] = {
      {"Large_Utf8", "large-utf8", true},
      {"LARGE UTF8", "largeutf8", true},
      {"largeutf", "largeutf8", false},
      {"largeutf8", "largeutf", false},
      {" -_", "", true},
      {"\xC3\x80" "B", "\xC3\xA0" "b", true},
      {"\xC4\xB0", "i\xCC\x87", true},       // one character against two
      {"\xC4\xB0x", "i\xCC\x87", false},
      {"\xE2\x84\xAA" "elvin", "kelvin", true},
      {"Stra\xC3\x9F" "e", "strasse", false},
      // Long names take the wide ASCII path.
      {"A_Very-Long Name That Spans Many Words Of Text And More", "averylongnamethatspansmanywordsoftextandmore", true},
      {"A_Very-Long Name That Spans Many Words Of Text And More", "averylongnamethatspansmanywordsoftextandmorf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_names_loosely(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(compare_names_loosely(c.b, c.a), c.equal) << c.b << " / " << c.a;
    // The comparison has to give the same answer as folding both names and comparing the results,
    // so a change to one must be matched in the other.
    EXPECT_EQ(fold_spelling(c.a) == fold_spelling(c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(StringLeaf, EveryLeafRoundTrips) {
  // The cast relies on the layouts being numbered from 0 without gaps up to the count.
  for (int i = 0; i < kStringLayoutCount; ++i) {
    const auto layout = static_cast<SL>(i);
    const bool bounded = is_bounded_shape(string_shape(layout));
    // Bounded layouts take a real number, here 7. The others carry the placeholder, which the
    // tables below write as 1, so that parameters can be compared as a whole.
    const StringParameters leaf{layout, bounded ? 7u : kPlaceholderBound};
    const std::string name(string_layout_name(layout).view());
    SCOPED_TRACE(name);
    // The canonical name is a spelling of the leaf, folded or not.
    EXPECT_EQ(string_layout_of_spelling(fold_spelling(name).view()), layout);
    // The name alone fixes the layout. The bound is not compared, because a bounded name without
    // its number does not supply one.
    auto by_name = string_layout_datatype(name);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->layout, layout);
    // Its family and layout follow from the index.
    EXPECT_EQ(string_layout_of(string_family(layout), string_shape(layout)), layout);
    // The written document reads back as the same leaf.
    auto back = read_string_parameters_json(write_string_parameters_json(leaf));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, leaf);
    // The constructor rebuilds it from its name and bound.
    auto built = string_parameters_from_spelling(
        name, std::nullopt, bounded ? std::optional<uint32_t>(7) : std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*built, leaf);
    // The number is shown just for bounded layouts, as in "fixed_ascii(7)"; for the rest the
    // placeholder stays out of the text.
    EXPECT_EQ(string_parameters_text(leaf), bounded ? name + "(7)" : name);
  }
  // The key of the number depends on the shape: "fixed" for an exact width, "max" for an upper
  // limit, and neither for an unbounded layout, so the 1 of large_utf8 is not written.
  EXPECT_EQ(write_string_parameters_json({SL::FixedAsciiString, 3}),
            R"({"layout":"fixed_ascii","charset":"us-ascii","fixed":3})");
  EXPECT_EQ(write_string_parameters_json({SL::LargeUtf8String, 1}),
            R"({"layout":"large_utf8","charset":"utf-8"})");
  EXPECT_EQ(write_string_parameters_json({SL::SizedCp1252String, 40}),
            R"({"layout":"sized_cp1252","charset":"windows-1252","max":40})");
}

TEST(StringLeaf, Spellings) {
  // Besides the canonical names, SQL names such as "VarChar" and bare charset names are accepted;
  // a charset name stands for the plain layout in that charset, so "US-ASCII" gives `AsciiString`.
  const std::pair<std::string_view, SL> accepted[] = {
      {"Large_String_View", SL::LargeUtf8StringView}, {"large string view", SL::LargeUtf8StringView},
      {"LARGESTRINGVIEW", SL::LargeUtf8StringView},   {"VarChar", SL::Utf8String},
      {"Character Varying", SL::Utf8String},          {"UTF-8", SL::Utf8String},
      {"US-ASCII", SL::AsciiString},                  {"Windows-1252", SL::Cp1252String},
      {"nvarchar", SL::Utf8String},                   {"fixed string", SL::FixedUtf8String},
      {"sized-string", SL::SizedUtf8String},          {"large_windows_1252_view", SL::LargeCp1252StringView},
      {"ascii string view", SL::AsciiStringView},     {"Fixed Windows-1252", SL::FixedCp1252String},
  };
  for (auto [spelling, layout] : accepted) {
    auto found = string_layout_datatype(spelling);
    ASSERT_TRUE(found) << spelling;
    EXPECT_EQ(found->layout, layout) << spelling;
  }
  // The table is closed.
  for (std::string_view spelling : {"view", "windows1252stringview", "largewindows1252string",
                                    "usasciistring", "utf 16", ""}) {
    // Spellings are looked up whole and not put together from parts: "large_windows_1252_view" is
    // listed above, yet "largewindows1252string" is refused.
    auto found = string_layout_datatype(spelling);
    ASSERT_FALSE(found) << spelling;
    // The error quotes what the caller wrote, not the folded form, so "utf 16" keeps its space.
    EXPECT_EQ(message_of(found.error()), refused("expected a string layout, got " + quoted(spelling)));
  }
  // "string" fixes a shape and leaves the charset open. "utf8" already names its charset, so it
  // does not count as free of one.
  EXPECT_EQ(charset_free_string_layout("string"), StringShape::Plain);
  EXPECT_EQ(charset_free_string_layout("utf8"), std::nullopt);
}

struct ConstructorCase {
  std::string_view layout;
  std::optional<std::string_view> charset;
  // Kept optional because a missing bound and a bound of 0 are refused for different reasons.
  std::optional<uint32_t> bound;
  StringParameters expected;
  std::string error;  // full message when refused
};

TEST(StringLeaf, Constructor) {
  // A bound on a plain layout turns it into the sized one, so "utf8" with 12 becomes
  // `SizedUtf8String` with 12, and the largest u32 is still allowed. Large and view layouts have
  // no such counterpart and are refused, with the sized layout named as the way out. Fixed and
  // sized layouts cannot do without their number.
  const ConstructorCase cases[] = {
      {"string", "US-ASCII", std::nullopt, {SL::AsciiString, 1}, ""},
      {"string", "windows-1252", 40, {SL::SizedCp1252String, 40}, ""},
      {"fixed string", " cp1252 ", 8, {SL::FixedCp1252String, 8}, ""},
      {"utf8", std::nullopt, 12, {SL::SizedUtf8String, 12}, ""},
      {"utf8", std::nullopt, 4294967295u, {SL::SizedUtf8String, 4294967295u}, ""},
      {"fixed_ascii", "us-ascii", std::nullopt, {},
       refused("expected no charset on fixed_ascii, got \"us-ascii\"; string is the spelling that takes one")},
      {"string", "utf-16le", std::nullopt, {},
       refused("expected a charset with a string datatype - utf-8, us-ascii or windows-1252 - got utf-16le")},
      {"string", "latin1", std::nullopt, {},
       refused("expected a charset with a string datatype - utf-8, us-ascii or windows-1252 - got iso-8859-1")},
      {"large_utf8", std::nullopt, 12, {},
       refused("expected no maximum on this layout; a bounded column is sized_utf8(maximum)")},
      {"large ascii view", std::nullopt, 12, {},
       refused("expected no maximum on this layout; a bounded column is sized_ascii(maximum)")},
      {"utf8", std::nullopt, 0, {}, refused("expected a width of at least one byte, got 0")},
      {"fixed_utf8", std::nullopt, std::nullopt, {}, refused("expected fixed_utf8(number), got none")},
      {"sized_cp1252", std::nullopt, std::nullopt, {}, refused("expected sized_cp1252(number), got none")},
      {"view", std::nullopt, std::nullopt, {}, refused("expected a string layout, got \"view\"")},
      {"string", "klingon", std::nullopt, {},
       "invalid charset expression at byte 0: expected one of utf-8, utf-16le, utf-16be, us-ascii, "
       "iso-8859-1, iso-8859-2, iso-8859-15, windows-1250, windows-1251, windows-1252, ibm437, "
       "ibm850, macintosh, or a known alias, got \"klingon\""},
  };
  for (const ConstructorCase& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " / " + std::string(c.charset.value_or("-")));
    // A charset can fail at two stages. "latin1" is recognised as iso-8859-1 and then refused
    // because no string datatype uses it; "klingon" is not recognised at all, and that error comes
    // through without the "invalid string datatype" prefix.
    auto built = string_parameters_from_spelling(c.layout, c.charset, c.bound);
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_EQ(*built, c.expected);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(message_of(built.error()), c.error);
    }
  }
}

struct TypeTextCase {
  SL layout;
  // Tells whether the spelling left the charset open. If so, a charset parameter may replace the
  // one in `layout`, as string(us-ascii) turns `Utf8String` into `AsciiString`; if not, a charset
  // is refused.
  bool charset_free;
  std::optional<std::string_view> charset;
  // Wider than the u32 bound so that a number too large can be reported as written. Cut to 32 bits
  // first, 4294967296 would turn into 0.
  std::optional<uint64_t> number;
  StringParameters expected;
  std::string error;
};

TEST(StringLeaf, TypeTextParameters) {
  // The range message follows the shape, a "byte width" for fixed and a "maximum byte length" for
  // sized layouts. In the last row the charset is applied before the missing number is noticed, so
  // the error names fixed_ascii although the layout passed in was the UTF-8 one.
  const TypeTextCase cases[] = {
      // fixed_ascii(8)
      {SL::FixedAsciiString, false, std::nullopt, 8, {SL::FixedAsciiString, 8}, ""},
      // string(us-ascii)
      {SL::Utf8String, true, "us-ascii", std::nullopt, {SL::AsciiString, 1}, ""},
      // varchar(windows-1252, 40)
      {SL::Utf8String, true, "windows-1252", 40, {SL::SizedCp1252String, 40}, ""},
      // char(3)
      {SL::FixedUtf8String, true, std::nullopt, 3, {SL::FixedUtf8String, 3}, ""},
      // utf8()
      {SL::Utf8String, false, std::nullopt, std::nullopt, {SL::Utf8String, 1}, ""},
      {SL::Utf8String, false, std::nullopt, 4294967295u, {SL::SizedUtf8String, 4294967295u}, ""},
      {SL::FixedAsciiString, false, std::nullopt, 4294967296u, {},
       refused("expected a byte width inside u32, got 4294967296")},
      {SL::SizedUtf8String, false, std::nullopt, 4294967296u, {},
       refused("expected a maximum byte length inside u32, got 4294967296")},
      {SL::FixedAsciiString, false, "utf-8", std::nullopt, {},
       refused("expected no charset on fixed_ascii, got \"utf-8\"; string is the spelling that takes one")},
      {SL::FixedUtf8String, true, "ascii", std::nullopt, {}, refused("expected fixed_ascii(number), got none")},
  };
  for (const TypeTextCase& c : cases) {
    SCOPED_TRACE(string_layout_name(c.layout).view());
    auto read = string_type_parameters(c.layout, c.charset_free, c.charset, c.number);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(message_of(read.error()), c.error);
    }
  }
}

TEST(StringLeaf, ParametersDocument) {
  struct Case {
    std::string_view json;
    StringParameters expected;
    std::string error;  // a prefix of the full message when refused
  };
  // The document is more lenient than the constructor. A charset overrides the one in the layout
  // name, so fixed_ascii with utf-8 reads as `FixedUtf8String`, and a maximum on large_utf8 gives
  // `SizedUtf8String`; the constructor refuses both kinds of input. Unknown keys are skipped, even
  // with nested values, and null counts as absent, but a repeated "layout" is an error. The array
  // form goes by position and needs all four elements, with null for those not set.
  const Case cases[] = {
      {R"({"layout":"fixed_ascii","charset":"utf-8","fixed":3})", {SL::FixedUtf8String, 3}, ""},
      {R"({"layout":"large_utf8","max":10})", {SL::SizedUtf8String, 10}, ""},
      {R"( {"layout":"String","charset":"cp1252","other":[1,{"a":null}],"max":null} )",
       {SL::Cp1252String, 1}, ""},
      {R"(["sized_ascii", null, 9, null])", {SL::SizedAsciiString, 9}, ""},
      {R"({"layout":"sized_ascii"})", {}, refused("expected a maximum on sized_ascii, got none")},
      {R"({"layout":"fixed_utf8","fixed":2,"max":3})", {},
       refused("expected one width on fixed_utf8, got fixed=Some(2) max=Some(3)")},
      {R"({"layout":"fixed_utf8"})", {}, refused("expected one width on fixed_utf8, got fixed=None max=None")},
      {R"({"layout":"fixed_utf8","fixed":0})", {}, refused("expected a width of at least one byte, got 0")},
      {R"({"layout":"utf8","max":0})", {}, refused("expected a width of at least one byte, got 0")},
      {R"({"layout":"utf8","fixed":2})", {}, refused("expected a maximum on utf8, got fixed=2")},
      {R"({"layout":"utf8","layout":"ascii"})", {},
       refused("expected string parameters, got duplicate field `layout`")},
      {R"({"charset":"utf-8"})", {}, refused("expected string parameters, got missing field `layout`")},
      {R"(["utf8", null])", {},
       refused("expected string parameters, got invalid length 2, expected struct Document with 4 elements")},
      {R"({"layout":"utf8","max":4294967296})", {}, refused("expected string parameters, got invalid value")},
      {R"({"layout":"utf8"} x)", {}, refused("expected string parameters, got trailing characters")},
      {R"({"layout":7})", {}, refused("expected string parameters, got invalid type: integer `7`")},
      {R"({"layout":"view"})", {}, refused("expected a string layout, got \"view\"")},
      {R"({"layout":"utf8","charset":"utf-32"})", {},
       refused("invalid charset expression at byte 0: expected one of")},
      {R"({"layout":"utf8","charset":"latin1"})", {},
       refused("expected a charset with a string datatype - utf-8, us-ascii or windows-1252 - got iso-8859-1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_string_parameters_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read);
      // Every refusal on this route has the same kind, whether the JSON, the layout or the charset
      // is at fault. A charset error is therefore wrapped in the "invalid string datatype" prefix
      // here, unlike in the constructor.
      EXPECT_EQ(read.error().kind(), ErrorKind::InvalidDataType);
      // Comparing just the leading part leaves the tail of some messages open, such as the details
      // after "invalid value".
      EXPECT_EQ(message_of(read.error()).substr(0, c.error.size()), c.error);
    }
  }
}

struct ValueCase {
  SL layout;
  // Has an effect on fixed and sized layouts alone; the plain ones take text longer than the 1
  // given here.
  uint32_t bound;
  // UTF-8 text in the first test that uses this type, but raw bytes in the layout's own charset in
  // the second. Either may contain NUL bytes, hence the `s` literals, which keep them.
  std::string text;
  std::string expected;
  std::string error;  // full message when refused
};

TEST(StringValue, CheckStringValue) {
  using namespace std::string_literals;
  // Trailing NULs on a fixed layout are padding and go before the length is measured: two NULs
  // pass with a width of 1 and give empty text. In a plain ASCII layout a NUL is refused, and it
  // is looked for before high bytes, so "é" followed by a NUL reports the NUL at 2 and not the
  // byte 0xC3 at 0. A width of 0 is a fault of the datatype, not of the value.
  const ValueCase cases[] = {
      {SL::FixedAsciiString, 4, "AB\0\0"s, "AB", ""},
      {SL::FixedAsciiString, 4, "ABCDE", "", "invalid record value at $: expected at most 4 bytes of us-ascii, got 5"},
      {SL::AsciiString, 1, "A\0B"s, "", "invalid record value at $: expected US-ASCII text, got a NUL byte at 1"},
      {SL::AsciiString, 1, "\xC3\xA9", "", "invalid record value at $: expected US-ASCII text, got a non-ASCII byte 0xC3 at 0"},
      {SL::AsciiString, 1, "\xC3\xA9\0"s, "", "invalid record value at $: expected US-ASCII text, got a NUL byte at 2"},
      {SL::SizedUtf8String, 2, "\xC3\xA9!", "", "invalid record value at $: expected at most 2 bytes of utf-8, got 3"},
      {SL::SizedCp1252String, 2, "\xC3\xA9!", "\xC3\xA9!", ""},
      {SL::FixedUtf8String, 0, "A", "", "invalid string datatype: expected a width of at least one byte, got 0"},
      {SL::FixedUtf8String, 1, "\0\0"s, "", ""},
      {SL::Utf8String, 1, "long text beyond any placeholder", "long text beyond any placeholder", ""},
      {SL::Cp1252String, 1, "\xC4\x80", "\xC4\x80", ""},  // checked only when encoded for storage
      {SL::SizedAsciiString, 3, "", "", ""},
  };
  // Length is measured in the layout's charset. "é!" takes three bytes in UTF-8 and is refused
  // with a maximum of 2, but takes two in windows-1252 and fits.
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(string_layout_name(c.layout).view()) + " " + c.text);
    auto checked = check_string_value(c.layout, c.bound, Text::copy_unchecked(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(*checked, c.expected);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(message_of(checked.error()), c.error);
    }
  }
}

TEST(StringValue, FromStoredBytes) {
  using namespace std::string_literals;
  // Bytes are decoded first, so a high byte in an ASCII layout is reported as bad us-ascii data
  // here and not as a bad record value. A NUL decodes without trouble and is caught by the value
  // check afterwards. A sequence cut off by the end of input and a byte that can never occur get
  // different messages.
  const ValueCase cases[] = {
      {SL::FixedUtf8String, 3, "A\0\0"s, "A", ""},
      {SL::Utf8String, 1, "A\xC3", "",
       "invalid utf-8 data at byte 1: expected a whole UTF-8 sequence, got the end of the input"},
      {SL::Utf8String, 1, "A\xFF", "", "invalid utf-8 data at byte 1: expected a byte this charset assigns, got 0xff"},
      {SL::AsciiString, 1, "caf\xC3\xA9", "", "invalid us-ascii data at byte 3: expected a byte this charset assigns, got 0xc3"},
      {SL::AsciiString, 1, "A\0B"s, "", "invalid record value at $: expected US-ASCII text, got a NUL byte at 1"},
      {SL::FixedCp1252String, 4, "caf\xE9", "caf\xC3\xA9", ""},
      {SL::SizedCp1252String, 3, "caf\xE9", "", "invalid record value at $: expected at most 3 bytes of windows-1252, got 4"},
      {SL::Cp1252String, 1, "\x90", "", "invalid windows-1252 data at byte 0: expected a byte this charset assigns, got 0x90"},
      {SL::LargeAsciiString, 1, "", "", ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(string_layout_name(c.layout).view()) + " " + c.text);
    // The result is UTF-8 while the bound counts stored bytes: "caf" and 0xE9 fit a width of 4,
    // although the text that comes back is five bytes long. With a maximum of 3 the same bytes are
    // refused.
    auto value = string_value_from_bytes(c.layout, c.bound, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, c.expected);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(message_of(value.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrum::string
