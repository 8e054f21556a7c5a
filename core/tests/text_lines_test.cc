/*
 * Feeds byte strings through the text reading layers and checks what comes out of each. The
 * settings tests parse options, the line tests pass a StepSource through TextWindowReader to get
 * physical lines, and the framing tests put TextFraming on top of that reader to get logical
 * records. The counting tests start from a holder::Buffer that carries a media type. read_lines
 * and frame drain their reader, and their step argument caps each read so that input can be split
 * at chosen bytes. Both copy the options they are given, so a test may go on changing its own.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/options/text_settings.h"
#include "kestrum/text/framing.h"
#include "kestrum/text/lines.h"
#include "kestrum/text/source.h"

namespace kestrum::text {
namespace {

using options::TextOptions;

// Bytes handed out at most `step` at a time, so reads end where a test wants.
class StepSource final : public coding::ByteSource {
 public:
  StepSource(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  Result<uint64_t> read(std::span<char> into) override {
    // Bounded by the caller's buffer, the step and the bytes left. Six bytes with a step of 4 and
    // a large buffer come out as 4, 2 and then 0, and that 0 is how the end is reported.
    const std::size_t n = std::min({into.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, into.data());
    at_ += n;
    return static_cast<uint64_t>(n);
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

std::vector<PhysicalLine> read_lines(std::string bytes, const TextOptions& options, std::size_t step = 1 << 20) {
  TextWindowReader reader(std::make_unique<StepSource>(std::move(bytes), step),
                          std::make_shared<const TextOptions>(options));
  std::vector<PhysicalLine> lines;
  for (;;) {
    auto next = reader.next_physical_line();
    EXPECT_TRUE(next.has_value()) << next.error().message();
    // An error and the end of input both stop the loop. An error has already failed the
    // expectation above, and the lines read before it are still returned.
    if (!next || !*next) return lines;
    lines.push_back(std::move(**next));
  }
}

std::vector<std::string> bodies(const std::vector<PhysicalLine>& lines) {
  std::vector<std::string> out;
  for (const PhysicalLine& line : lines) out.emplace_back(line.body.bytes());
  return out;
}

// Takes the escaped spelling: "\\n" in C++ source is a backslash and an n, which parse_linesep
// turns into one line feed byte.
TextOptions with_linesep(std::string_view escaped) {
  TextOptions options;
  options.linesep = options::parse_linesep(escaped).value();
  return options;
}

TextOptions with_header(std::string_view pattern) {
  TextOptions options;
  EXPECT_TRUE(options::set_rowheader(options, pattern).has_value());
  return options;
}

// ---- Options ---------------------------------------------------------------

TEST(TextSettings, DefaultsAndLeadingFragmentWords) {
  const TextOptions fresh = options::text_options_default();
  EXPECT_EQ(fresh.batch_row_size, 35840u);
  EXPECT_EQ(fresh.batch_byte_size, 67108864u);
  EXPECT_EQ(fresh.level, 6);
  EXPECT_TRUE(fresh.parse_mtime && fresh.autotype);
  EXPECT_FALSE(fresh.framing);
  EXPECT_EQ(fresh.leading_fragment, options::LeadingFragment::Keep);
  EXPECT_FALSE(fresh.rowheader.has_value());

  EXPECT_EQ(options::parse_leading_fragment("  Error ").value(), options::LeadingFragment::Error);
  // Words are matched without regard to case or surrounding blanks.
  EXPECT_EQ(options::parse_leading_fragment("DROP").value(), options::LeadingFragment::Drop);
  auto refused = options::parse_leading_fragment(" skip");
  ASSERT_FALSE(refused.has_value());
  const std::string message = refused.error().message();
  EXPECT_NE(message.find("leading fragment treatment"), std::string::npos) << message;
  // The two blanks before skip are intended: the message quotes the input untrimmed, with its own
  // leading blank.
  EXPECT_NE(message.find("expected one of keep, drop, error, got  skip"), std::string::npos) << message;
}

TEST(TextSettings, LinesepEscapes) {
  struct Case {
    std::string_view text;
    std::string bytes;
  };
  // The expected bytes of the fifth case hold a NUL, so the string is built with an explicit
  // length of 3; without it the text would stop after the tab.
  for (const Case& c : std::vector<Case>{{"\\r\\n", "\r\n"}, {"\\x1E", "\x1e"}, {"\\x0a", "\n"}, {"|", "|"},
                                         {"\\t\\0\\\\", std::string("\t\0\\", 3)}, {"é", "é"}}) {
    auto parsed = options::parse_linesep(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(**parsed, c.bytes) << c.text;
  }
  struct Refusal {
    std::string_view text;
    std::string_view reason;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"", "expected a non-empty record terminator, got an empty one, which would match everywhere and terminate "
                "nothing"},
           {"\\q", "expected a known escape (\\n, \\r, \\t, \\0, \\\\, \\xNN), got \\q"},
           {"\\x4", "expected two hexadecimal digits after \\x, got 4"},
           {"\\x", "expected two hexadecimal digits after \\x, got "},
           {"ab\\", "expected a known escape (\\n, \\r, \\t, \\0, \\\\, \\xNN), got \\ "}}) {
    auto parsed = options::parse_linesep(r.text);
    ASSERT_FALSE(parsed.has_value()) << r.text;
    const std::string message = parsed.error().message();
    EXPECT_NE(message.find("$.linesep"), std::string::npos) << message;
    EXPECT_NE(message.find(r.reason), std::string::npos) << message;
  }
}

TEST(TextSettings, RowHeaderCapturesAndRefusalsKeepThePreviousValue) {
  TextOptions options;
  ASSERT_TRUE(options::set_rowheader(options, "^(?P<ts>\\d{4}-\\d\\d-\\d\\d) (?P<state>[A-Z]+) ").has_value());
  // One field is made per named group, in the order the groups stand in the pattern.
  ASSERT_EQ(options.capture_fields.size(), 2u);
  EXPECT_EQ(options.capture_fields[0].name().view(), "ts");
  EXPECT_EQ(options.capture_fields[1].name().view(), "state");

  auto unbalanced = options::set_rowheader(options, "(abc");
  ASSERT_FALSE(unbalanced.has_value());
  EXPECT_NE(unbalanced.error().message().find("expected a valid byte regex, got (abc: "), std::string::npos);
  // The spellings Body and SEQNUM show that reserved names are refused whatever their case. mtime,
  // further down, is accepted as a capture name.
  for (std::string_view reserved : {"(?P<Body>x)", "(?P<SEQNUM>\\d+)"}) {
    auto refused = options::set_rowheader(options, reserved);
    ASSERT_FALSE(refused.has_value()) << reserved;
    EXPECT_NE(refused.error().message().find("expected named captures distinct from body"), std::string::npos);
  }
  // Three refused calls came before this, so both the pattern and its two fields must still be
  // those of the first call.
  EXPECT_EQ(options.rowheader->pattern.view(), "^(?P<ts>\\d{4}-\\d\\d-\\d\\d) (?P<state>[A-Z]+) ");
  EXPECT_EQ(options.capture_fields.size(), 2u);
  EXPECT_TRUE(options::set_rowheader(options, "(?P<mtime>\\d+)").has_value());
  // Passing nullopt clears the header, and the fields derived from it have to go with it.
  ASSERT_TRUE(options::set_rowheader(options, std::nullopt).has_value());
  EXPECT_TRUE(options.capture_fields.empty());

  ASSERT_TRUE(options::set_strip(options, options::StripSide::Front, {"^ +"}).has_value());
  // The list is taken whole or not at all: x is valid, but since (y is not, neither is stored and
  // "^ +" remains the only pattern.
  auto bad = options::set_strip(options, options::StripSide::Front, {"x", "(y"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("$.lstrip"), std::string::npos);
  ASSERT_EQ(options.lstrip.size(), 1u);
  EXPECT_EQ(options.lstrip[0].pattern.view(), "^ +");
}

// ---- Terminators -------------------------------------------------------------

TEST(TextTerminators, FindLineEnd) {
  const std::string crlf = "\r\n";
  const std::string three = "abc";
  auto crlf_finder = linesep_finder(&crlf);
  auto three_finder = linesep_finder(&three);
  // A null linesep selects the default terminators LF, CR and CRLF. ended says that no bytes will
  // follow the window, and expected is the offset and length of the terminator.
  struct Case {
    std::string_view window;
    const std::string* linesep;
    const SeparatorFinder* finder;
    bool ended;
    std::optional<std::pair<uint64_t, uint64_t>> expected;
  };
  using P = std::pair<uint64_t, uint64_t>;
  // A CR as the last byte is undecided while more input may come, since an LF could follow: "ab\r"
  // gives nothing until ended is true, then length 1. An earlier terminator is still reported, as
  // in "ab\nc\r". With an explicit CRLF a lone LF is ordinary text, so "a\nb\r\n" ends at offset
  // 3. A null finder must give the same kind of answer as a prepared one.
  for (const Case& c : std::vector<Case>{
           {"ab\r\ncd", nullptr, nullptr, false, P{2, 2}},
           {"ab\r", nullptr, nullptr, false, std::nullopt},
           {"ab\r", nullptr, nullptr, true, P{2, 1}},
           {"ab\rc", nullptr, nullptr, false, P{2, 1}},
           {"ab\nc\r", nullptr, nullptr, false, P{2, 1}},
           {"", nullptr, nullptr, true, std::nullopt},
           {"a\nb\r\n", &crlf, crlf_finder.get(), false, P{3, 2}},
           {"a\nb", &crlf, crlf_finder.get(), true, std::nullopt},
           {"ab", &three, three_finder.get(), true, std::nullopt},
           {"xxabc", &three, nullptr, true, P{2, 3}},
       }) {
    auto found = find_line_end(c.window, c.linesep, c.finder, c.ended);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.window;
    if (found) { EXPECT_EQ((P{found->offset, found->length}), *c.expected) << c.window; }
  }
}

// ---- Physical lines ---------------------------------------------------------------

TEST(TextLines, DefaultAndExplicitTerminators) {
  EXPECT_EQ(bodies(read_lines("a\r\nb", TextOptions())), (std::vector<std::string>{"a", "b"}));
  // With an explicit LF the CR before it belongs to the body.
  EXPECT_EQ(bodies(read_lines("a\r\nb", with_linesep("\\n"))), (std::vector<std::string>{"a\r", "b"}));
  EXPECT_EQ(bodies(read_lines("a\rb\n\nc\n", TextOptions())), (std::vector<std::string>{"a", "b", "", "c"}));
  // A terminator at the very end closes the last line and does not open an empty one after it,
  // whereas an empty line between two terminators is kept, as in the case above.
  EXPECT_EQ(bodies(read_lines("x||y||", with_linesep("||"))), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(read_lines("", TextOptions()).empty());
}

TEST(TextLines, CarriageReturnSplitAcrossReadsIsOneTerminator) {
  // Reads of 2 bytes end between the CR and the LF.
  const auto lines = read_lines("a\r\nb\r\nc", TextOptions(), 2);
  EXPECT_EQ(bodies(lines), (std::vector<std::string>{"a", "b", "c"}));
  // Treating the split CR and LF as two terminators would add an empty line after a and push c to
  // index 3.
  EXPECT_EQ(lines[2].index, 2u);
}

TEST(TextLines, LongLinesStreamThroughTheWindow) {
  const std::string longline(200000, 'x');
  auto lines = read_lines(longline + "\nshort\n", TextOptions(), 4096);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].body.size(), 200000u);
  EXPECT_EQ(lines[0].byte_size, 200000u);
  EXPECT_EQ(lines[1].body.bytes(), "short");

  TextOptions limited;
  limited.max_record_byte_size = 10;
  lines = read_lines(longline, limited, 4096);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].body.bytes(), "xxxxxxxxxx");
  // byte_size still gives the full length of the line, although only 10 bytes of it were retained.
  EXPECT_EQ(lines[0].byte_size, 200000u);

  // A CRLF whose CR is the last byte of a full window.
  const std::string edge(kTextWindowSize - 1, 'y');
  lines = read_lines(edge + "\r\nz", TextOptions(), 1 << 20);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].body.size(), edge.size());
  EXPECT_EQ(lines[1].body.bytes(), "z");
}

TEST(TextLines, LinesOutliveRefillsOfTheirWindow) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "line" + std::to_string(i) + "\n";
  const auto lines = read_lines(input, TextOptions(), 1000);
  ASSERT_EQ(lines.size(), 20000u);
  // The bodies are looked at only after all 20000 lines were read, so a body that pointed into a
  // reused window would show later bytes here.
  for (int i : {0, 777, 19999}) EXPECT_EQ(lines[static_cast<std::size_t>(i)].body.bytes(), "line" + std::to_string(i));
}

TEST(TextLines, StripsAndHeaders) {
  TextOptions options = with_header("^(?P<level>[A-Z]+): ");
  options.framing = true;
  // Back patterns run once each, in list order, and cut only a match that reaches the end of the
  // line.
  ASSERT_TRUE(options::set_strip(options, options::StripSide::Back, {" +", "#.*"}).has_value());
  auto lines = read_lines("WARN: disk  \nplain # note\n", options);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].header_matched);
  // The header "WARN: " takes 6 bytes and stays part of the body. byte_size, by contrast with the
  // cut line of the limit test, is counted after stripping: 10 bytes without the two blanks.
  EXPECT_EQ(lines[0].header_length, 6u);
  EXPECT_EQ(lines[0].body.bytes(), "WARN: disk");
  EXPECT_EQ(lines[0].byte_size, 10u);
  ASSERT_TRUE(lines[0].captures.has_value());
  ASSERT_TRUE((*lines[0].captures)[0].has_value());
  // Capture offsets count from the start of the body, so 0 to 4 covers WARN.
  EXPECT_EQ((*lines[0].captures)[0]->start, 0u);
  EXPECT_EQ((*lines[0].captures)[0]->end, 4u);
  EXPECT_FALSE(lines[1].header_matched);
  // The trailing blanks go first (the only match ending at the end), then
  // the comment.
  EXPECT_EQ(lines[1].body.bytes(), "plain ");

  TextOptions front;
  ASSERT_TRUE(options::set_strip(front, options::StripSide::Front, {"-+", "x"}).has_value());
  // Each front pattern is applied once: "-+" takes the two dashes, x takes the x, and the dash
  // behind it stays. In ab-x both patterns match only further in, so nothing is removed.
  EXPECT_EQ(bodies(read_lines("--x-y\nab-x\n", front)), (std::vector<std::string>{"-y", "ab-x"}));
}

// ---- Framing ------------------------------------------------------------------------

struct Framed {
  // texts and dropped run in parallel, one slot per record. When error is set, they hold the
  // records delivered before it.
  std::vector<std::string> texts;
  std::vector<std::optional<uint64_t>> dropped;
  std::optional<std::string> error;
};

Framed frame(std::string input, const TextOptions& options, std::size_t step = 1 << 20) {
  // The framing owns the reader, which owns the source. The name given last is what error messages
  // cite as the place of the text.
  TextFraming framing(std::make_unique<TextWindowReader>(std::make_unique<StepSource>(std::move(input), step),
                                                         std::make_shared<const TextOptions>(options)),
                      Text::from_static("memory://log.txt"));
  Framed out;
  for (;;) {
    auto next = framing.next_logical_record();
    if (!next) {
      out.error = next.error().message();
      return out;
    }
    if (!*next) return out;
    out.texts.emplace_back((*next)->text.bytes());
    out.dropped.push_back((*next)->dropped_byte_size);
  }
}

TEST(TextFraming, LeadingFragments) {
  TextOptions options = with_header("^\\[(?P<n>\\d+)\\] ");
  options.framing = true;
  const std::string input = "pre 1\npre 2\n[1] a\ncont\n[2] b\n";
  Framed kept = frame(input, options);
  // The lines before the first header form a record of their own, and a line without a header is
  // joined to the record before it with a line feed.
  EXPECT_EQ(kept.texts, (std::vector<std::string>{"pre 1\npre 2", "[1] a\ncont", "[2] b"}));

  options.leading_fragment = options::LeadingFragment::Drop;
  EXPECT_EQ(frame(input, options).texts, (std::vector<std::string>{"[1] a\ncont", "[2] b"}));

  options.leading_fragment = options::LeadingFragment::Error;
  Framed refused = frame(input, options);
  EXPECT_TRUE(refused.texts.empty());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_NE(refused.error->find("$[0].body"), std::string::npos) << *refused.error;
  EXPECT_NE(refused.error->find("expected the leading physical line to match rowheader in physical line 1 of "
                                "memory://log.txt"),
            std::string::npos)
      << *refused.error;
}

TEST(TextFraming, RetainedLimitsAndDroppedBytes) {
  TextOptions options = with_header("^H{10}");
  options.framing = true;
  options.max_record_byte_size = 5;
  // One line: a 10-byte header and a 20-byte body.
  Framed one = frame("HHHHHHHHHH" + std::string(20, 'b') + "\n", options);
  ASSERT_EQ(one.texts.size(), 1u);
  // The limit of 5 applies to the body behind the header, so all 10 header bytes stay and 20 - 5 =
  // 15 bytes are dropped.
  EXPECT_EQ(one.texts[0], "HHHHHHHHHHbbbbb");
  EXPECT_EQ(one.dropped[0], 15u);

  // A first body of exactly the limit: continuations add nothing to the text
  // and their length plus one to the dropped bytes.
  Framed full = frame("HHHHHHHHHHbbbbb\ncc\n\nd\n", options);
  ASSERT_EQ(full.texts.size(), 1u);
  EXPECT_EQ(full.texts[0], "HHHHHHHHHHbbbbb");
  EXPECT_EQ(full.dropped[0], (2u + 1u) + (0u + 1u) + (1u + 1u));

  // Nothing cut: no dropped count at all; an empty line inside a record adds
  // only its join.
  options.max_record_byte_size.reset();
  Framed whole = frame("HHHHHHHHHHx\n\ny\n", options);
  ASSERT_EQ(whole.texts.size(), 1u);
  EXPECT_EQ(whole.texts[0], "HHHHHHHHHHx\n\ny");
  EXPECT_FALSE(whole.dropped[0].has_value());
}

TEST(TextFraming, UnframedLinesSkipEmptyOnes) {
  Framed lines = frame("a\n\nb\n", TextOptions());
  // Framing leaves out the empty line that read_lines returns as a line of its own.
  EXPECT_EQ(lines.texts, (std::vector<std::string>{"a", "b"}));
}

TEST(TextFraming, CountsRecordsOfAHandleThroughItsCodings) {
  TextOptions options = with_header("^H ");
  options.framing = true;
  const std::string text = "H one\n more\nH two\nH three\n tail\n";
  holder::Buffer plain(text);
  plain.set_media_type(media_type::parse_media_type("text/plain").value());
  EXPECT_EQ(count_logical_records(plain, options).value(), 3u);
  options.max_record_byte_size = 1;
  // The limit shortens the text kept of a record and must not change how many there are.
  EXPECT_EQ(count_logical_records(plain, options).value(), 3u);

  // gzip-coded.
  std::string gz(compressBound(text.size()) + 64, '\0');
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer. compressBound assumes the smaller zlib wrapper, hence the 64 spare bytes above.
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  // Z_STREAM_END confirms that the one call wrote the whole stream; any other result would leave a
  // truncated body.
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes, which would otherwise follow the gzip trailer as part of the
  // input.
  gz.resize(z.total_out);
  deflateEnd(&z);
  holder::Buffer coded(gz);
  coded.set_media_type(media_type::parse_media_type("text/plain;encodings=gzip").value());
  EXPECT_EQ(count_logical_records(coded, options).value(), 3u);

  TextOptions unframed;
  // Without framing each of the five lines counts, the two indented continuations included.
  EXPECT_EQ(count_logical_records(plain, unframed).value(), 5u);

  TextOptions no_header;
  no_header.framing = true;
  auto refused = count_logical_records(plain, no_header);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("logical-record framing requires a rowheader expression"),
            std::string::npos);
  // Framing is switched off again so that the missing header no longer refuses the options and the
  // zero limit is what gets reported.
  no_header.framing = false;
  no_header.max_record_byte_size = 0;
  refused = count_logical_records(plain, no_header);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("$.max_record_byte_size"), std::string::npos);
}

TEST(TextSource, Utf16MarksAndCharsets) {
  struct Case {
    std::string media;
    std::string bytes;
    std::string text;
  };
  // UTF-16 input is accepted with or without its byte order mark, and the mark does not reach the
  // output. Lengths are explicit because the bytes include NULs, and the first literal is split so
  // that the a is not read as another hex digit of \xfe.
  for (const Case& c : std::vector<Case>{
           {"text/plain; charset=utf-16le", std::string("\xff\xfe" "a\0\n\0b\0", 8), "a\nb"},
           {"text/plain; charset=utf-16le", std::string("a\0\n\0b\0", 6), "a\nb"},
           {"text/plain; charset=utf-16be", std::string("\xfe\xff\0a\0\n\0b", 8), "a\nb"},
           {"text/plain; charset=windows-1252", "\x80 caf\xe9\n", "€ café\n"},
           {"text/plain", "plain\n", "plain\n"},
       }) {
    auto media = media_type::parse_media_type(c.media);
    ASSERT_TRUE(media.has_value()) << c.media;
    // Reads of 3 bytes end in the middle of a 2-byte unit, so the decoder has to carry the odd
    // byte over to the next read.
    auto source = decoded_text_source(*media, std::make_unique<StepSource>(c.bytes, 3));
    std::string out;
    ASSERT_TRUE(coding::read_to_end(*source, out, 5).has_value()) << c.media;
    EXPECT_EQ(out, c.text) << c.media;
  }
}

}  // namespace
}  // namespace kestrum::text

namespace kestrum::text {
namespace {

TEST(TextFraming, RowSizeOfATextHandleCountsLines) {
  install_text_records();
  holder::Buffer plain("a\nb\r\nc");
  plain.set_media_type(media_type::parse_media_type("text/plain").value());
  // The three rows end in an LF, a CRLF and the end of input, so a last line without a terminator
  // counts too.
  EXPECT_EQ(plain.row_size().value(), 3u);
}

}  // namespace
}  // namespace kestrum::text
