/*
 * Follows a regular expression from text to typed columns. The parser turns a pattern into a
 * simplified tree or refuses it with a byte position. The tree then answers questions about the
 * texts and characters it can match, compiles into a whole-text matcher under a size limit, and
 * lists its named captures. Type inference joins these steps to choose a type for one capture,
 * using a temporal reader passed in by the caller, and struct_from_regex does so for the whole
 * pattern, making one field per named group. Failures in the parser, the size limit and the
 * inference share one message lead and error kind.
 */
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/regex/captures.h"
#include "kestrum/regex/compiled.h"
#include "kestrum/regex/pattern.h"
#include "kestrum/regex/typed_fields.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::regex {
namespace {

const std::string kLead = "invalid regex datatype: expected a valid bounded regular expression: ";

// For patterns that must parse. A refused pattern records a failure and gives an empty node, so
// the calling test goes on; the error is read just on that path, because the streamed message is
// evaluated only when the expectation fails.
Node tree(std::string_view pattern) {
  auto parsed = parse_bounded_regex(pattern);
  EXPECT_TRUE(parsed.has_value()) << pattern << ": " << parsed.error().message();
  return parsed ? parsed->root : Node{};
}

// Parsed once and then shared. The tree queries and the type inference take this class as an
// argument.
const Node& digit_class() {
  static const Node d = tree("\\d");
  return d;
}

// Wraps "a" in n groups: 2 gives "((a))". The opening parentheses fill bytes 0 to n - 1, which the
// depth refusals rely on for their positions.
std::string nested_groups(int n) {
  return std::string(static_cast<std::size_t>(n), '(') + "a" + std::string(static_cast<std::size_t>(n), ')');
}

TEST(BoundedRegex, Refusals) {
  struct Case {
    std::string pattern;
    std::string description;
  };
  // Positions are byte offsets from 0. In the duplicate-name pattern the first group fills bytes 0
  // to 7, the second opens at 8, and its name starts at 12 after "(?P<". With 65 groups, the
  // parenthesis at byte 64 is one too many. In the last row 64 groups are allowed, but the "*"
  // placed after the "a" adds a level of its own at byte 65.
  const Case cases[] = {
      {"(?P<a>x", "unclosed group at byte 0"},
      {"a)", "unopened group at byte 1"},
      {"[a-", "unclosed character class at byte 0"},
      {"[z-a]", "invalid class range (start above end) at byte 2"},
      {"*a", "repetition operator missing expression at byte 0"},
      {"a|*", "repetition operator missing expression at byte 2"},
      {"a{3,2}", "invalid repetition range (minimum above maximum) at byte 1"},
      {"a{,5}", "invalid counted repetition at byte 1"},
      {"a{2", "unclosed counted repetition at byte 1"},
      {"(?P<x>a)(?P<x>b)", "duplicate capture group name \"x\" at byte 12"},
      {"(?P<1x>a)", "invalid capture group name \"1x\" at byte 4"},
      {"(?q)", "unrecognized flag at byte 2"},
      {"(?)", "expected a flag at byte 2"},
      {"(?i-)", "expected a flag at byte 4"},
      {"(?=a)", "look-around is not supported at byte 0"},
      {"\\1", "backreferences are not supported at byte 0"},
      {"\\0", "backreferences are not supported at byte 0"},
      {"\\pL", "Unicode property classes are not supported at byte 0"},
      {"\\q", "unrecognized escape sequence at byte 0"},
      {"\\x{110000}", "hexadecimal escape beyond the last character at byte 0"},
      {"(?-u:[é])", "non-ASCII character in a byte class outside Unicode mode at byte 6"},
      {"(?-u:\\x{100})", "escape beyond a byte outside Unicode mode at byte 5"},
      {nested_groups(65), "pattern nests deeper than the limit of 64 at byte 64"},
      {nested_groups(64).insert(64 + 1, "*"), "pattern nests deeper than the limit of 64 at byte 65"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_bounded_regex(c.pattern);
    ASSERT_FALSE(parsed.has_value()) << c.pattern;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidDataType);
    // Compared whole, so wording and position are both part of what callers see.
    EXPECT_EQ(parsed.error().message(), kLead + c.description) << c.pattern;
  }
}

TEST(BoundedRegex, AcceptsWithinBounds) {
  // These sit on the edge of the refusals: 64 groups is the deepest nesting allowed, and a class
  // may begin with "]" and end with "-" as plain characters.
  const std::string patterns[] = {
      nested_groups(10),
      nested_groups(64),
      "(?-u:\\xFF)",  // a byte that is not valid UTF-8
      "(?i)straße",
      "[[:alpha:][:^digit:]]",
      "(?x) a b # comment",
      "a{0}b{1}c{2,}d{3,4}?",
      "[]a-]",
  };
  for (const std::string& p : patterns) {
    EXPECT_TRUE(parse_bounded_regex(p).has_value()) << p;
  }
}

TEST(BoundedRegex, SimplifiedTree) {
  // Adjacent literals merge, single characters fold into a class, trivial
  // repetitions vanish, a common prefix of concatenations is lifted.
  EXPECT_EQ(tree("abc").kind, NodeKind::Literal);
  EXPECT_EQ(tree("abc").bytes, "abc");
  Node tf = tree("t|f");
  ASSERT_EQ(tf.kind, NodeKind::Class);
  // Ranges are sorted by character, so the order in which the alternatives were written is lost.
  EXPECT_EQ(tf.ranges, (std::vector<ClassRange>{{'f', 'f'}, {'t', 't'}}));
  // Zero repetitions match just the empty text, so the literal inside disappears.
  EXPECT_EQ(tree("a{0}").kind, NodeKind::Empty);
  EXPECT_EQ(tree("(?:ab){1}").bytes, "ab");
  // Both alternatives begin with x and a digit class. These are lifted out, and the remaining y
  // and z fold into a class, which leaves three children: x, the digits, and y or z.
  Node lifted = tree("x\\dy|x\\dz");
  ASSERT_EQ(lifted.kind, NodeKind::Concat);
  ASSERT_EQ(lifted.children.size(), 3u);
  EXPECT_EQ(lifted.children[0].bytes, "x");
  EXPECT_EQ(lifted.children[2].kind, NodeKind::Class);  // y|z
  Node bytes = tree("(?-u:\\xFF)");
  ASSERT_EQ(bytes.kind, NodeKind::Literal);
  // The literal holds the raw byte, not the two-byte UTF-8 form of U+00FF.
  EXPECT_EQ(bytes.bytes, "\xFF");
  // Negated and case-insensitive classes.
  EXPECT_EQ(tree("(?-u:[^\\x00-\\xFE])").ranges, (std::vector<ClassRange>{{0xFF, 0xFF}}));
  // Case folding follows Unicode, so k also brings in U+212A, the Kelvin sign.
  EXPECT_EQ(tree("(?i)k").ranges, (std::vector<ClassRange>{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
}

TEST(BoundedRegex, NamedCapturesInIndexOrder) {
  Node t = tree("(?P<outer>(?P<inner>a)(b))(?<last>c)|(?P<alt>d)");
  std::vector<RegexCapture> caps = named_captures(t);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const RegexCapture& c : caps) got.emplace_back(c.name, c.index);
  // Unnamed groups use up an index without being listed: (b) is group 3, so "last" gets 4.
  // Numbering runs on across the alternation, which gives "alt" 5.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"outer", 1}, {"inner", 2}, {"last", 4}, {"alt", 5}}));
}

TEST(BoundedRegex, FiniteTexts) {
  using Texts = std::optional<std::vector<std::string>>;
  struct Case {
    std::string pattern;
    Texts texts;
  };
  // A pattern gives its texts only while they are few and short: eight texts pass and nine do not,
  // sixteen bytes pass and seventeen do not. Products count as well, so 3 x 2 gives six texts and
  // 3 x 3 is refused. A class gives none, which is why "(?:t|f)rue" fails: its single characters
  // have folded into a class. Texts come out in written order, with the leftmost choice varying
  // slowest.
  const Case cases[] = {
      {"true|false", std::vector<std::string>{"true", "false"}},
      {"(?:ab|cd)(?:ef|gh)", std::vector<std::string>{"abef", "abgh", "cdef", "cdgh"}},
      {"aa|bb|cc|dd|ee|ff|gg|hh", std::vector<std::string>{"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh"}},
      {"aa|bb|cc|dd|ee|ff|gg|hh|ii", std::nullopt},
      {"(?:t|f)rue", std::nullopt},
      {"abcdefgh(?:ijklmnop)", std::vector<std::string>{"abcdefghijklmnop"}},
      {"abcdefgh(?:ijklmnopq|x)", std::nullopt},  // a 17-byte text
      {"\\d", std::nullopt},
      {"a*", std::nullopt},
      {"^(?P<x>yes)$", std::vector<std::string>{"yes"}},
      {"(?:a|b|cc)(?:dd|ee|ff)", std::nullopt},  // 3 x 3 texts
      {"(?:a|b|cc)(?:dd|ee)", std::vector<std::string>{"add", "aee", "bdd", "bee", "ccdd", "ccee"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pattern_finite_texts(tree(c.pattern)), c.texts) << c.pattern;
  }
  // Captures nested beyond 64 give nothing.
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "(";
  deep += "x";
  for (int i = 0; i < 60; ++i) deep += ")";
  // Sixty nested captures around one literal still give its text.
  EXPECT_TRUE(pattern_finite_texts(tree(deep)).has_value());
}

TEST(BoundedRegex, TreeQuestions) {
  // The first flag asks whether some match can contain a digit; the other two ask whether all
  // characters of the pattern stay within a set.
  struct Case {
    std::string pattern;
    bool digit;
    bool typed;
    bool number;
  };
  // "[^a]" can match a digit but also much else, so it is true for the first question and false
  // for the others. The exponent pattern separates the two sets: "e" is a number character but not
  // a typed-text one, while the date pattern fits both.
  const Case cases[] = {
      {"\\d", true, true, true},
      {"[0-5]", true, true, true},
      {"x7", true, false, false},
      {"[^a]", true, false, false},
      {"[a-z]+", false, false, false},
      {"\\d{4}-\\d{2}-\\d{2}", true, true, true},
      {"[\\d\\w]", true, false, false},
      {"é", false, false, false},
      {"[0-9é]", true, false, false},
      {"-?\\d+(?:[eE]\\d+)?", true, false, true},
      {"(?-u:[0-9\\xFF])", true, false, false},
  };
  for (const Case& c : cases) {
    Node t = tree(c.pattern);
    EXPECT_EQ(pattern_can_match_digit(t, digit_class()), c.digit) << c.pattern;
    EXPECT_EQ(pattern_chars_within(t, digit_class(), is_typed_text_char), c.typed) << c.pattern;
    EXPECT_EQ(pattern_chars_within(t, digit_class(), is_number_char), c.number) << c.pattern;
  }
  // The class ends in "-", which is therefore a plain character, and the escaped dot stands for a
  // dot alone. That leaves exactly a, b, colon, hyphen and dot as possible bytes.
  Node t = tree("a(?:b|[:-])*\\.");
  for (char b : std::string("ab:-.")) EXPECT_TRUE(pattern_can_match_byte(t, static_cast<uint8_t>(b))) << b;
  for (char b : std::string(",_c")) EXPECT_FALSE(pattern_can_match_byte(t, static_cast<uint8_t>(b))) << b;
}

TEST(CompiledRegex, MatchesWholeTextOnly) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  // Extra characters before or after a match make it fail. In Unicode mode a match covers whole
  // characters, so the first byte of "é" or two of the three bytes of a longer character do not
  // match. The last pattern is an empty class: it compiles but matches nothing.
  const Case cases[] = {
      {"\\d{4}-\\d{2}", "2024-02", true},
      {"\\d{4}-\\d{2}", "2024-02x", false},
      {"\\d{4}-\\d{2}", "x2024-02", false},
      {"é+", "ééé", true},
      {"é", "\xC3", false},
      {".", "\xE2\x82\xAC", true},     // one three-byte character
      {".", "\xE2\x82", false},
      {"(?-u:.)", "\xFF", true},       // any byte outside Unicode mode
      {"(?-u:\\xFF)", "\xFF", true},
      {"\\xFF", "\xC3\xBF", true},     // U+00FF in Unicode mode
      {"(?i)straße", "STRAßE", true},
      {"[^a]", "\xF0\x9F\x98\x80", true},
      {"a|b|cd", "cd", true},
      {"(?s:.)", "\n", true},
      {".", "\n", false},
      {"\\D", "\xD9\xA3", false},      // ARABIC-INDIC DIGIT THREE is a digit
      {"\\d", "\xD9\xA3", true},
      {"[^\\x00-\\x{10FFFF}]", "a", false},
  };
  for (const Case& c : cases) {
    Node t = tree(c.pattern);
    auto compiled = compile_anchored(t);
    ASSERT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error().message();
    EXPECT_EQ(compiled->matches(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(CompiledRegex, SizeLimit) {
  Node t = tree("\\w{500}");
  // The limit is lowered so that 500 copies of the large Unicode word class exceed it; the message
  // must quote the limit passed in, not the default.
  auto compiled = compile_anchored(t, CompileLimits{.program_bytes = 100000});
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().message(), kLead + "Compiled regex exceeds size limit of 100000 bytes.");
  EXPECT_TRUE(compile_anchored(tree("\\w{100}"), CompileLimits{.program_bytes = 10485760}).has_value());
}

TEST(CompiledRegex, OptionalPiecesUnrollAsTheEngineUnrolls) {
  // Counts the optional copies left once counted repetitions are written out. "x{2,5}" has 5 - 2 =
  // 3. In "(?:x{0,2}){1,3}" three copies hold 2 each, which makes 6, and two of those copies are
  // optional themselves, which makes 8. An open-ended repeat adds none of its own, so "(?:x?){2,}"
  // counts 2.
  const std::pair<std::string, uint64_t> cases[] = {
      {"x?", 1},           {"x*", 0},          {"x+", 0},     {"x{2,5}", 3},
      {"(?:x?){3}", 3},    {"(?:x{0,2}){1,3}", 8}, {"x?y?|z?", 3}, {"(?P<a>x?)", 1},
      {"(?:x?)+", 1},      {"(?:x?){2,}", 2},
  };
  for (const auto& [pattern, pieces] : cases) EXPECT_EQ(unrolled_optional_pieces(tree(pattern)), pieces) << pattern;
}

// Refusing before the engine expands a pattern must never refuse one the
// engine builds within the limit; and what the count refuses, it refuses
// without the seconds and the memory the engine spends to reach its limit.
TEST(CompiledRegex, SizeRefusalsBeforeCompilingKeepWhatTheEngineBuilds) {
  std::string optional_run;
  for (int i = 0; i < 10001; ++i) optional_run += "x?";
  std::string within_run;
  for (int i = 0; i < 2000; ++i) within_run += "x?";
  std::string class_run;
  // Each piece has 19 optional copies, so the run comes to 3000 * 19 = 57000.
  for (int i = 0; i < 3000; ++i) class_run += "\\w{1,20}";
  struct Case {
    std::string pattern;
    bool compiles;
  };
  // What matters is the expanded size and not the count alone: 1000 copies of a small ASCII class
  // fit, 1000 of the word class do not, and nested counts multiply, as in 10 * 10 * 3 = 300.
  const Case cases[] = {
      {"\\w{400}", true},         {"[a-z]{1000}", true},  {within_run, true}, {"(?:ab|\\w){300}", true},
      {"(?:(?:\\w{10}){10}){3}", true}, {"\\w{1000}", false}, {class_run, false}, {optional_run, false},
  };
  for (const Case& c : cases) {
    auto compiled = compile_anchored(tree(c.pattern));
    // Some patterns are thousands of characters long, so a failure prints just the first 40.
    EXPECT_EQ(compiled.has_value(), c.compiles) << c.pattern.substr(0, 40);
    // The second condition keeps the error from being read when a pattern compiled against
    // expectation; the expectation above has already recorded that.
    if (!c.compiles && !compiled) {
      EXPECT_EQ(compiled.error().message(), kLead + "Compiled regex exceeds size limit of 10485760 bytes.");
    }
  }
  // Counted repetitions the engine refuses outright keep the engine's words.
  auto repeated = compile_anchored(tree("(?:\\w{100}){100}"));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().message().find("invalid repetition size"), std::string::npos) << repeated.error().message();
}

// A reader of temporal samples for the tests: it refuses a fraction finer
// than the unit, as a reader that does not round would.
std::optional<CaptureType> fraction_fits(std::string_view sample, const CaptureType& candidate) {
  std::size_t digits = 0;
  if (candidate.kind == CaptureKind::Date32) return candidate;
  // Relies on the time of day that the samples carry; a sample without it is refused for the
  // candidates other than a date.
  std::size_t at = sample.find("12:34:56");
  if (at == std::string_view::npos) return std::nullopt;
  // Steps over the eight characters of the time to where a fraction may begin, after a dot or a
  // comma.
  at += 8;
  if (at < sample.size() && (sample[at] == '.' || sample[at] == ',')) {
    for (std::size_t i = at + 1; i < sample.size() && (std::isdigit(static_cast<unsigned char>(sample[i])) || sample[i] == '_'); ++i) {
      if (sample[i] != '_') ++digits;
    }
  }
  // Indexed by the unit, so its enumerators must run from second to nanosecond as 0 to 3. A
  // fraction of six digits exceeds 0 and 3 and is first accepted at microsecond.
  static constexpr std::size_t kUnitDigits[] = {0, 3, 6, 9};
  if (digits > kUnitDigits[static_cast<int>(candidate.unit)]) return std::nullopt;
  return candidate;
}

TEST(TypedCaptures, KindDecisions) {
  using K = CaptureKind;
  using U = CaptureUnit;
  struct Case {
    std::string pattern;
    CaptureType type;
  };
  // Second and false are fillers for kinds without a unit or a zone. "[tf]rue" stays text because
  // a class gives no finite list of words. Five digits stay text while "-?\d+" becomes an integer.
  // A fraction of open length takes nanosecond, and a "Z" or an offset sets the zone flag.
  const Case cases[] = {
      {"(?P<flag>true|false)", {K::Boolean, U::Second, false}},
      {"(?P<flag>[tf]rue)", {K::Utf8, U::Second, false}},
      {"(?P<d>\\d{4}-\\d{2}-\\d{2})", {K::Date32, U::Second, false}},
      {"(?P<ts>\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z)", {K::Timestamp, U::Second, true}},
      {"(?P<ts>\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6})", {K::Timestamp, U::Microsecond, false}},
      {"(?P<ts>\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(?:\\.\\d+)?[+-]\\d{2}:\\d{2})",
       {K::Timestamp, U::Nanosecond, true}},
      {"(?P<t>\\d{2}:\\d{2}:\\d{2})", {K::Time32, U::Second, false}},
      {"(?P<t>\\d{2}:\\d{2}:\\d{2},\\d{3})", {K::Time32, U::Millisecond, false}},
      {"(?P<n>-?\\d+)", {K::Int64, U::Second, false}},
      {"(?P<x>\\d+(?:\\.\\d+)?)", {K::Float64, U::Second, false}},
      {"(?P<c>[A-Z]{3})", {K::Utf8, U::Second, false}},
      {"(?P<any>.*)", {K::Utf8, U::Second, false}},
      {"(?P<n>\\d{5})", {K::Utf8, U::Second, false}},
  };
  for (const Case& c : cases) {
    Node t = tree(c.pattern);
    std::vector<RegexCapture> caps = named_captures(t);
    ASSERT_EQ(caps.size(), 1u) << c.pattern;
    auto type = infer_capture_type(caps[0], true, digit_class(), fraction_fits);
    ASSERT_TRUE(type.has_value()) << c.pattern << ": " << type.error().message();
    EXPECT_EQ(*type, c.type) << c.pattern << " gave kind " << static_cast<int>(type->kind) << " unit "
                             << static_cast<int>(type->unit);
    // With typing switched off, the same capture is text whatever its pattern looks like.
    auto plain = infer_capture_type(caps[0], false, digit_class(), fraction_fits);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->kind, K::Utf8) << c.pattern;
  }
}

TEST(TypedCaptures, CompileFailureEndsTheCapture) {
  // 1001 repetitions pass the tree's bounds but not the engine's.
  Node t = tree("(?P<n>\\d{1001})");
  std::vector<RegexCapture> caps = named_captures(t);
  // The error is handed back to the caller; the capture does not fall back to text.
  auto type = infer_capture_type(caps[0], true, digit_class(), fraction_fits);
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().kind(), ErrorKind::InvalidDataType);
  EXPECT_TRUE(type.error().message().starts_with(kLead)) << type.error().message();
}

// ---- The struct of typed captures, read through the real temporal reader ----

DataType must(Result<DataType> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : DataType();
}

TEST(StructFromRegex, FieldTypesThroughTheTemporalReader) {
  using datatype::DataTypeKindTag;
  using datatype::TimeUnit;
  const DataType utf8 = DataType::of(DataTypeKindTag::Utf8String);
  struct Case {
    std::string pattern;
    DataType type;
  };
  // A "Z" or an offset in the pattern gives a UTC timestamp, and its absence a naive one. Times
  // use the 32-bit type at second and millisecond and the 64-bit type at nanosecond.
  const Case cases[] = {
      {"(?P<flag>true|false)", DataType::of(DataTypeKindTag::Boolean)},
      {"(?P<flag>[tf]rue)", utf8},
      {"(?P<d>\\d{4}-\\d{2}-\\d{2})", DataType::of(DataTypeKindTag::Date32)},
      {"(?P<ts>\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z)",
       must(datatype::datetime64_datatype(TimeUnit::Second, timezone::UTC.id()))},
      // The reader refuses ".123456" at second and millisecond (the count is
      // no exact multiple), so the first unit it accepts is microsecond.
      {"(?P<ts>\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6})",
       must(datatype::datetime64_datatype(TimeUnit::Microsecond, timezone::NAIVE.id()))},
      // "+02:00" is read as an instant under a UTC type.
      {"(?P<ts>\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}[+-]\\d{2}:\\d{2})",
       must(datatype::datetime64_datatype(TimeUnit::Second, timezone::UTC.id()))},
      {"(?P<t>\\d{2}:\\d{2}:\\d{2})", must(datatype::time32_datatype(TimeUnit::Second))},
      {"(?P<t>\\d{2}:\\d{2}:\\d{2},\\d{3})", must(datatype::time32_datatype(TimeUnit::Millisecond))},
      {"(?P<t>\\d{2}:\\d{2}:\\d{2}\\.\\d{9})", must(datatype::time64_datatype(TimeUnit::Nanosecond))},
      {"(?P<n>-?\\d+)", DataType::of(DataTypeKindTag::Int64)},
      {"(?P<x>\\d+(?:\\.\\d+)?)", DataType::of(DataTypeKindTag::Float64)},
      {"(?P<c>[A-Z]{3})", utf8},
      {"(?P<any>.*)", utf8},
      {"(?P<n>\\d{5})", utf8},
  };
  for (const Case& c : cases) {
    auto built = struct_from_regex(c.pattern);
    ASSERT_TRUE(built.has_value()) << c.pattern << ": " << built.error().message();
    // Checked first, because the fields read next belong to a struct type.
    ASSERT_EQ(built->tag(), datatype::DataTypeKindTag::Struct) << c.pattern;
    auto fields = built->struct_fields();
    ASSERT_EQ(fields.size(), 1u) << c.pattern;
    EXPECT_EQ(fields[0].dtype(), c.type) << c.pattern << " gave " << fields[0].dtype().to_string();
    // Fields are nullable even where the capture is not optional in the pattern.
    EXPECT_TRUE(fields[0].nullable()) << c.pattern;
  }
}

TEST(StructFromRegex, FieldsInGroupOrderAndAutotypeOff) {
  // The middle group sits in an alternation, so a match may leave it out. It still gets its field,
  // in its place and with its integer type.
  const std::string pattern = "(?P<day>\\d{4}-\\d{2}-\\d{2}) (?:(?P<qty>\\d+)|x) (?P<who>\\w+)";
  auto typed = struct_from_regex(pattern);
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  std::vector<std::string> names;
  std::vector<std::string> kinds;
  for (const Field& f : typed->struct_fields()) {
    names.emplace_back(f.name().view());
    kinds.emplace_back(f.dtype().name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"day", "qty", "who"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"date32", "int64", "utf8"}));

  // The second argument switches typing off: the same fields come back as text, the date and the
  // integer included.
  auto plain = struct_from_regex(pattern, false);
  ASSERT_TRUE(plain.has_value());
  for (const Field& f : plain->struct_fields()) EXPECT_EQ(f.dtype().name(), "utf8") << f.name().view();

  // No named group: an empty struct.
  auto none = struct_from_regex("(\\d+)-x");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->struct_fields().empty());
}

TEST(StructFromRegex, FailuresEndTheBuild) {
  // A pattern refused by the parser, and a capture whose test pattern does
  // not compile: the earlier capture is discarded with the build.
  for (std::string_view pattern : {"(?P<x>a", "(?P<ok>\\d+)(?P<n>\\d{1001})"}) {
    auto built = struct_from_regex(pattern);
    ASSERT_FALSE(built.has_value()) << pattern;
    EXPECT_EQ(built.error().kind(), ErrorKind::InvalidDataType) << pattern;
    // Both failures begin with the shared lead, though one comes from the parser and the other
    // from compiling.
    EXPECT_TRUE(built.error().message().starts_with(kLead)) << built.error().message();
  }
}

}  // namespace
}  // namespace kestrum::regex
