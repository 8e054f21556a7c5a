/*
 * Checks how a byte-column layout and its width are read, checked and written. A layout and a
 * number travel together as one value, and the tests take that value through names, JSON documents
 * and display text, mostly with tables of accepted and refused input. Refusals are compared by
 * message, so wording and the order in which rules are applied are part of what is fixed here. A
 * last test covers bytes printed as hex.
 */
#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/expression/text.h"

namespace kestrum::bytes {
namespace {

using BL = BytesLayout;

// Adds the prefix that refusals carry, so the tables hold just the reason. It is applied twice
// where one refusal is wrapped inside another.
std::string refused(std::string_view reason) { return "invalid bytes datatype: " + std::string(reason); }

TEST(BytesLeaf, EveryLayoutRoundTrips) {
  // The cast relies on the layouts being numbered from 0 without gaps up to the count.
  for (int i = 0; i < kBytesLayoutCount; ++i) {
    const auto layout = static_cast<BL>(i);
    const bool bounded = layout == BL::FixedBinary || layout == BL::SizedBinary;
    // The two bounded layouts get 16 so that a lost width is noticed; the others carry the neutral
    // width 1.
    const BytesParameters leaf{layout, bounded ? 16u : 1u};
    const std::string name(bytes_layout_name(layout).view());
    SCOPED_TRACE(name);
    auto by_name = bytes_layout_datatype(name);
    ASSERT_TRUE(by_name);
    // A name alone brings no width, so even the bounded layouts come back with 1 here.
    EXPECT_EQ(*by_name, (BytesParameters{layout, 1}));
    auto back = read_bytes_parameters_json(write_bytes_parameters_json(leaf));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, leaf);
    // The optional bound wins over the plain width: the bounded layouts pass 1 and 16 and must
    // come out with 16.
    auto bound = bytes_bound_datatype(layout, 1, bounded ? std::optional<uint32_t>(16) : std::nullopt);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, leaf);
    EXPECT_EQ(bytes_parameters_text(leaf), bounded ? name + "(16)" : name);
  }
  // The neutral width is left out of the document. A bounded layout writes its number under a key
  // that depends on the layout, "fixed" or "max".
  EXPECT_EQ(write_bytes_parameters_json({BL::BinaryView, 1}), R"({"layout":"binary_view"})");
  EXPECT_EQ(write_bytes_parameters_json({BL::FixedBinary, 16}), R"({"layout":"fixed_binary","fixed":16})");
  EXPECT_EQ(write_bytes_parameters_json({BL::SizedBinary, 255}), R"({"layout":"sized_binary","max":255})");
}

TEST(BytesLeaf, Spellings) {
  const std::pair<std::string_view, BL> accepted[] = {
      {"Fixed-Size Binary", BL::FixedBinary}, {"fixed_size_binary", BL::FixedBinary},
      {"fixedbinary", BL::FixedBinary},       {"FixedSizeBinary", BL::FixedBinary},
      {"LargeBinary", BL::LargeBinary},       {"BYTEA", BL::Binary},
      {"VarBinary_Bounded", BL::SizedBinary}, {"blob", BL::Binary},
      {"bytes", BL::Binary},                  {"large binary view", BL::LargeBinaryView},
      {"binary-view", BL::BinaryView},
  };
  for (auto [spelling, layout] : accepted) {
    auto found = bytes_layout_datatype(spelling);
    ASSERT_TRUE(found) << spelling;
    EXPECT_EQ(found->layout, layout) << spelling;
  }
  // Near misses: a tab does not count as a separator although a space does, and a plural is not
  // taken for the singular.
  for (std::string_view spelling : {"nope", "fixed size\tbinary", "binaries", "\"q\""}) {
    auto found = bytes_layout_datatype(spelling);
    ASSERT_FALSE(found) << spelling;
    std::string message = found.error().message();
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test; the quoted spelling that follows is compared in full below.
    EXPECT_EQ(message.rfind(refused("expected a byte layout, got \""), 0), 0u) << message;
  }
  EXPECT_EQ(bytes_layout_datatype("nope").error().message(),
            refused("expected a byte layout, got \"nope\""));
  // Quotes inside the spelling are escaped in the message, so the quoted text stays unambiguous.
  EXPECT_EQ(bytes_layout_datatype("\"q\"").error().message(),
            refused("expected a byte layout, got \"\\\"q\\\"\""));
}

TEST(BytesLeaf, Bounds) {
  struct Case {
    BL layout;
    // Wider than the stored 32-bit width, so that 4294967296, one past the largest width, can be
    // passed in and refused instead of wrapping to 0.
    std::optional<uint64_t> number;
    BytesParameters expected;
    std::string error;
  };
  // A maximum on plain binary turns it into the sized layout, while no number leaves it as it is.
  // The large view with 0 is refused for having a maximum at all, not for the zero, so the layout
  // rule is applied before the width rule.
  const Case cases[] = {
      {BL::Binary, 10, {BL::SizedBinary, 10}, ""},
      {BL::Binary, std::nullopt, {BL::Binary, 1}, ""},
      {BL::SizedBinary, 4294967295u, {BL::SizedBinary, 4294967295u}, ""},
      {BL::FixedBinary, 16, {BL::FixedBinary, 16}, ""},
      {BL::LargeBinary, 10, {}, refused("expected no maximum on this layout; a bounded column is sized_binary(maximum)")},
      {BL::LargeBinaryView, 0, {}, refused("expected no maximum on this layout; a bounded column is sized_binary(maximum)")},
      {BL::FixedBinary, std::nullopt, {}, refused("expected fixed_binary(number), got none")},
      {BL::SizedBinary, std::nullopt, {}, refused("expected sized_binary(number), got none")},
      {BL::Binary, 0, {}, refused("expected a width of at least one byte, got 0")},
      {BL::SizedBinary, 4294967296u, {}, refused("expected a maximum byte length inside u32, got 4294967296")},
      {BL::FixedBinary, 4294967296u, {}, refused("expected a byte width inside u32, got 4294967296")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bytes_layout_name(c.layout).view());
    auto read = bytes_type_parameters(c.layout, c.number);
    // An empty error marks an accepted row; in refused rows the expected value is left at its
    // default and not compared.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(BytesLeaf, ParametersDocument) {
  struct Case {
    std::string_view json;
    BytesParameters expected;
    std::string error;  // a prefix of the full message when refused
  };
  // Documents may be objects or arrays. Array positions are layout, maximum, fixed width:
  // ["sized_binary", 9] fills the second and ["fixed_binary", null, 4] the third. Unknown keys are
  // ignored, but a repeated known key is refused. A maximum turns binary_view into the sized
  // layout, as it does binary. The unknown layout's message carries the prefix twice because the
  // name's complete refusal becomes the reason of the document's.
  const Case cases[] = {
      {R"({"layout":"binary","max":7})", {BL::SizedBinary, 7}, ""},
      {R"({"layout":"binary_view","max":7})", {BL::SizedBinary, 7}, ""},
      {R"({"layout":"fixed_binary","fixed":16,"note":"x"})", {BL::FixedBinary, 16}, ""},
      {R"({"layout":"large_binary","charset":"utf-8"})", {BL::LargeBinary, 1}, ""},
      {R"(["sized_binary", 9])", {BL::SizedBinary, 9}, ""},
      {R"(["fixed_binary", null, 4])", {BL::FixedBinary, 4}, ""},
      {"\t[\"bytea\"]\r\n", {BL::Binary, 1}, ""},
      {R"({"layout":"fixed_binary","fixed":1,"fixed":2})", {},
       refused("expected bytes parameters, got duplicate field `fixed`")},
      {R"({"max":3})", {}, refused("expected bytes parameters, got missing field `layout`")},
      {R"([])", {}, refused("expected bytes parameters, got invalid length 0")},
      {R"(["binary", null, null, null])", {}, refused("expected bytes parameters, got invalid length 4")},
      {R"({"layout":"binary"} {})", {}, refused("expected bytes parameters, got trailing characters")},
      {R"({"layout":"binary","max":-1})", {}, refused("expected bytes parameters, got invalid value")},
      {R"({"layout":"binary","max":"8"})", {}, refused("expected bytes parameters, got invalid type")},
      {R"({"layout":"fixed_binary","max":4})", {},
       refused("expected one width on fixed_binary(1), got fixed=None max=Some(4)")},
      {R"({"layout":"sized_binary","fixed":4})", {},
       refused("expected a maximum on sized_binary(1), got fixed=4")},
      {R"({"layout":"sized_binary"})", {}, refused("expected a maximum on sized_binary(1), got none")},
      {R"({"layout":"fixed_binary","fixed":0})", {}, refused("expected a width of at least one byte, got 0")},
      {R"({"layout":"nope"})", {},
       refused(refused("expected a byte layout, got \"nope\""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_bytes_parameters_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read);
      // Cuts the message to the expected length, so extra detail after the prefix is allowed; a
      // message shorter than the prefix still fails.
      EXPECT_EQ(read.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(BytesLeaf, HexText) {
  // The length is given explicitly because the first byte is zero, and building from a plain C
  // string would stop there. Each byte becomes two lowercase digits, with leading zeros kept.
  EXPECT_EQ(expression::bytes_to_hex(std::string("\x00\xAB\x10", 3)), "00ab10");
  EXPECT_EQ(expression::bytes_to_hex(""), "");
}

}  // namespace
}  // namespace kestrum::bytes
