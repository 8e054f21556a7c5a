/*
 * Tests reading text as record batches and writing batches back as lines, from small parts up to
 * whole readers. The first tests cover the column catalogue, body decoding, header captures, typed
 * values and derived events, which the batch reader combines. Reader tests open a byte source,
 * drain it with pull_all and compare batch sizes, bodies and the place of an error among the
 * batches. The rest go the other way, encoding body columns and appending them to stored content,
 * and end with casting to declared columns. Tests that read through iobase call
 * install_text_records first.
 */
#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/coding/stream.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/expression/statement.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/options/shaping.h"
#include "kestrum/options/text_settings.h"
#include "kestrum/text/append.h"
#include "kestrum/text/body_rows.h"
#include "kestrum/text/catalogue.h"
#include "kestrum/text/framing.h"
#include "kestrum/text/line.h"
#include "kestrum/text/reader.h"

namespace kestrum::text {
namespace {

using options::TextOptions;

// Bytes the source owns, handed out in one piece.
class OwnedSource final : public coding::ByteSource {
 public:
  // The view is built over bytes_, so bytes_ must be filled first. Members are initialised in the
  // order they are declared, not in the order written here.
  explicit OwnedSource(std::string bytes) : bytes_(std::move(bytes)), view_(bytes_) {}
  Result<uint64_t> read(std::span<char> into) override { return view_.read(into); }

 private:
  // Must stay declared before view_, which reads from it. The tests create the source on the heap
  // and pass the pointer on, so the string does not move under the view.
  std::string bytes_;
  coding::ViewSource view_;
};

// Copies each name, so the result stays valid after a temporary catalogue is gone.
std::vector<std::string> names(const ColumnCatalogue& catalogue) {
  std::vector<std::string> out;
  for (const ColumnSpec& spec : catalogue) out.emplace_back(spec.name.view());
  return out;
}

// The check is EXPECT and not ASSERT because a fatal assertion can only be used in a function that
// returns void.
TextOptions with_header(std::string_view pattern) {
  TextOptions options;
  EXPECT_TRUE(options::set_rowheader(options, pattern).has_value());
  return options;
}

std::string error_text(const Error& error) { return error.message(); }

// Places 0 to 15 hold the event columns and 16 the body. Setting a record size limit adds
// dropped_byte_size at 17, and captures come after these, so their first place is 17 without a
// limit and 18 with one.
TEST(TextCatalogue, ColumnsFollowTheOptions) {
  TextOptions plain;
  auto catalogue = text_columns(plain).value();
  ASSERT_EQ(catalogue->size(), 17u);
  EXPECT_EQ((*catalogue)[0].name, "currunix");
  EXPECT_EQ((*catalogue)[15].name, "state");
  EXPECT_EQ((*catalogue)[16].name, "body");
  EXPECT_FALSE((*catalogue)[16].nullable);
  plain.max_record_byte_size = 10;
  catalogue = text_columns(plain).value();
  ASSERT_EQ(catalogue->size(), 18u);
  EXPECT_EQ((*catalogue)[17].name, "dropped_byte_size");

  // The groups state and mtime share their names with event inputs, so they add no column of their
  // own. Once parse_mtime is off, mtime becomes an ordinary capture column.
  TextOptions captures = with_header(R"(^(?P<ts>\d{4}-\d\d-\d\d) (?P<level>[A-Z]+) (?P<state>\w+) (?P<mtime>\d+))");
  std::vector<std::string> got = names(*text_columns(captures).value());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 17, got.end()), (std::vector<std::string>{"ts", "level"}));
  captures.parse_mtime = false;
  got = names(*text_columns(captures).value());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 17, got.end()), (std::vector<std::string>{"ts", "level", "mtime"}));
  // The date type comes from the pattern alone, as no line has been read. With autotype off the
  // captures stay strings.
  EXPECT_EQ((*text_columns(captures).value())[17].dtype.tag(), datatype::DataTypeKindTag::Date32);
  captures.autotype = false;
  // Held here: a range-for over a temporary result's catalogue would walk it
  // after its only owner is gone.
  const CataloguePtr plain_captures = text_columns(captures).value();
  for (const ColumnSpec& spec : *plain_captures) {
    if (spec.kind == ColumnKind::Capture) {
      EXPECT_EQ(spec.dtype.tag(), datatype::DataTypeKindTag::Utf8String);
    }
  }
}

TEST(TextCatalogue, RenamesAndRefusals) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> renames;
    std::string failure;  // empty: accepted
  };
  // Renames are sorted by key before they apply. For text to words and body to text, body goes
  // first and becomes text, which then becomes words. For body to a and a to b, a goes first,
  // finds no such column and is refused.
  for (const Case& c : std::vector<Case>{
           {{{"body", "text"}}, ""},
           {{{"nosuch", "x"}}, "expected a column name to rename, got nosuch; only a row-header capture adds one"},
           {{{"body", "seqnum"}}, "expected one column per name, got seqnum twice"},
           // Keys apply in ascending order: a later key may name a column by
           // the name an earlier key gave it, never the other way round.
           {{{"text", "words"}, {"body", "text"}}, ""},
           {{{"body", "a"}, {"a", "b"}}, "got a; only"},
       }) {
    TextOptions options;
    // Entered in the order the case lists them, so a case listed out of key order shows that the
    // catalogue does the sorting.
    for (const auto& [from, to] : c.renames) options.rename_columns.emplace_back(Text::copy_unchecked(from), Text::copy_unchecked(to));
    auto catalogue = text_columns(options);
    if (c.failure.empty()) {
      ASSERT_TRUE(catalogue.has_value()) << error_text(catalogue.error());
      continue;
    }
    ASSERT_FALSE(catalogue.has_value());
    EXPECT_NE(error_text(catalogue.error()).find("$.rename_columns"), std::string::npos);
    EXPECT_NE(error_text(catalogue.error()).find(c.failure), std::string::npos) << error_text(catalogue.error());
  }
  TextOptions renamed;
  renamed.rename_columns.emplace_back(Text::from_static("text"), Text::from_static("words"));
  renamed.rename_columns.emplace_back(Text::from_static("body"), Text::from_static("text"));
  // The body column went through both renames: body became text, then words.
  EXPECT_EQ(names(*text_columns(renamed).value())[16], "words");

  // With a limit of 0 and no row header nothing of a record would be left, so the catalogue
  // refuses it.
  TextOptions zero;
  zero.max_record_byte_size = 0;
  auto refused = text_columns(zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(error_text(refused.error()).find("got 0 with no rowheader to retain"), std::string::npos);
  EXPECT_TRUE(text_columns(with_header("^x")).has_value());
}

TEST(TextLine, BodiesDecodeWhatIsNotUtf8) {
  struct Case {
    std::string raw;
    std::string text;
    uint64_t decoded;
  };
  // Bytes that are not valid UTF-8 are read as windows-1252, and decoded counts the bytes treated
  // so. 0x80 becomes the euro sign, while 0x81, which has no character there, keeps its own value
  // as U+0081. A valid two-byte é counts 0. The literal "a\xe9" "b" is split because a hex escape
  // would otherwise swallow the b.
  for (const Case& c : std::vector<Case>{
           {"a\xe9" "b", "a\u00e9b", 1},
           {"\x81", "\u0081", 1},
           {"\x80\x9d", "\u20ac\u009d", 2},
           {"caf\xc3\xa9", "caf\u00e9", 0},
           {"\xed\xa0\x80", "\u00ed\u00a0\u20ac", 3},  // an encoded surrogate is no UTF-8
           {"\xc3(", "\u00c3(", 1},                          // a lead byte before ASCII
           {"ab\xe2\x82", "ab\u00e2\u201a", 2},              // cut short at the end
           {"", "", 0},
       }) {
    DecodedText got = body_text_run(LineBody::owned(c.raw));
    EXPECT_EQ(got.text.bytes(), c.text);
    EXPECT_EQ(got.decoded_byte_size, c.decoded);
  }
  // Decoding accepts an empty body, as the last case above shows, but building a line from one is
  // an error that names the line index.
  auto empty = new_text_line(3, LineBody::owned(""), std::make_shared<const TextOptions>());
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(error_text(empty.error()).find("$[3].body"), std::string::npos);
}

TEST(TextLine, CapturesOfTheBody) {
  TextOptions options = with_header("(?P<a>x)(y)(?P<b>z)?");
  auto shared = std::make_shared<const TextOptions>(options);
  TextLine line = new_text_line(0, LineBody::owned("xy"), shared).value();
  // The captures are worked out by this call; capture_ranges is read through a dereference below,
  // so the call has to come first.
  ensure_line_captures(line);
  // Only named groups count, so a and b give two ranges and the plain (y) gives none. On "xy"
  // group b takes no part and reads as no value, as does an index past the end. The header ends at
  // 2, the length of the whole match.
  ASSERT_EQ(line.capture_ranges->size(), 2u);
  EXPECT_EQ(line_capture(line, 0), "x");
  EXPECT_FALSE(line_capture(line, 1).has_value());
  EXPECT_FALSE(line_capture(line, 7).has_value());
  EXPECT_EQ(line.header_end, 2u);

  // A line that does not match still gets one empty slot per named group, so indexing by capture
  // stays in range. Without a row header the list is present but empty.
  TextLine miss = new_text_line(0, LineBody::owned("nothing"), shared).value();
  ensure_line_captures(miss);
  EXPECT_EQ(miss.capture_ranges->size(), 2u);
  TextLine none = new_text_line(0, LineBody::owned("xy"), std::make_shared<const TextOptions>()).value();
  ensure_line_captures(none);
  EXPECT_TRUE(none.capture_ranges->empty());
}

datatype::DataType type_of(std::string_view spelled) { return datatype::parse_datatype(spelled).value(); }

TEST(TextCaptures, ValuesAtTheirDatatype) {
  struct Case {
    std::string datatype;
    std::string text;
    std::optional<int64_t> integer;  // the count, or the integer; none: refused
    std::optional<std::string> zone = std::nullopt;
  };
  // Text must be exact for its type: one above the int64 maximum, a leading space and six fraction
  // digits for a millisecond type are refused. A zone applies to text that names none: at +02:00,
  // 1704164645 becomes 7200 less, 1704157445, while a trailing Z wins over it. Paris is two hours
  // ahead of UTC in July and one in January, so its offset must come from the date.
  for (const Case& c : std::vector<Case>{
           {"int64", "-42", -42},
           {"int64", "+7", 7},
           {"int64", "9223372036854775808", std::nullopt},
           {"int64", " 1", std::nullopt},
           {"date32", "1970-01-03", 2},
           {"timestamp(3, timezone = UTC)", "2024-01-02T03:04:05.123456", std::nullopt},
           {"timestamp(3, timezone = UTC)", "2024-01-02T03:04:05.123", 1704164645123},
           {"timestamp(0, timezone = UTC)", "2024-01-02T03:04:05", 1704164645},
           {"timestamp(0, timezone = UTC)", "2024-01-02T03:04:05", 1704157445, "+02:00"},
           {"timestamp(0, timezone = UTC)", "2024-01-02T03:04:05Z", 1704164645, "+02:00"},
           {"timestamp(0, timezone = UTC)", "2024-07-01T12:00:00", 1719828000, "Europe/Paris"},
           {"timestamp(0, timezone = UTC)", "2024-01-01T12:00:00", 1704106800, "Europe/Paris"},
       }) {
    // Stays empty when the case names no zone, which is how the parser sees text without a
    // default.
    std::optional<timezone::Timezone> zone;
    if (c.zone) zone = timezone::parse_timezone(*c.zone).value();
    CaptureParser parser(type_of(c.datatype), zone);
    auto got = parser.parse(c.text);
    if (!c.integer) {
      EXPECT_FALSE(got.has_value()) << c.datatype << " " << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.datatype << " " << c.text << ": " << got.error();
    EXPECT_EQ(got->integer, *c.integer) << c.datatype << " " << c.text;
  }
  // Booleans are spelled in lower case only, with no spaces and no digits.
  CaptureParser boolean(type_of("boolean"), std::nullopt);
  EXPECT_TRUE(boolean.parse("true")->boolean);
  EXPECT_FALSE(boolean.parse("false")->boolean);
  for (std::string_view refused : {"True", " true", "1"}) EXPECT_FALSE(boolean.parse(refused).has_value()) << refused;
  CaptureParser real(type_of("float64"), std::nullopt);
  EXPECT_EQ(real.parse("1e3")->real, 1000.0);
  // The result must be a finite number: the named infinities and NaN are refused, and so is 1e999,
  // which is too large for a double.
  for (std::string_view refused : {"inf", "NaN", "1e999", "-inf"}) EXPECT_FALSE(real.parse(refused).has_value()) << refused;
  const std::string long_text(100, 'q');
  auto refused = real.parse(long_text);
  ASSERT_FALSE(refused.has_value());
  // The message quotes at most the first 64 characters and marks the cut with an ellipsis, so a
  // long capture cannot swell it.
  EXPECT_EQ(refused.error(), "expected a value of inferred datatype float64, got \"" + std::string(64, 'q') + "\u2026\"");
}

TEST(TextCaptures, WallClockAndUnits) {
  using datatype::TimeUnit;
  // Going to UTC subtracts the offset in the value's own unit: 3600 seconds are 3600000
  // milliseconds, so -1 becomes -3600001. A missing zone is refused, and so is a subtraction that
  // would pass the int64 minimum.
  EXPECT_EQ(local_to_utc(-1, TimeUnit::Millisecond, timezone::fixed_offset_timezone(3600).value()).value(), -3600001);
  EXPECT_FALSE(local_to_utc(0, TimeUnit::Second, timezone::NAIVE).has_value());
  EXPECT_FALSE(local_to_utc(INT64_MIN, TimeUnit::Second, timezone::fixed_offset_timezone(3600).value()).has_value());
  // Scaling up multiplies, and fails on overflow. Scaling down must be exact: 1500 milliseconds
  // are no whole number of seconds, so nothing is rounded.
  EXPECT_EQ(rescale_time_unit(1500, TimeUnit::Millisecond, TimeUnit::Microsecond), 1500000);
  EXPECT_FALSE(rescale_time_unit(1500, TimeUnit::Millisecond, TimeUnit::Second).has_value());
  EXPECT_FALSE(rescale_time_unit(INT64_MAX, TimeUnit::Second, TimeUnit::Nanosecond).has_value());
}

// Builds a line with its captures already worked out, ready for an EventDeriver. The body must not
// be empty, as new_text_line refuses that and value would fail.
TextLine line_of(std::string body, uint64_t index, std::shared_ptr<const TextOptions> options) {
  TextLine line = new_text_line(index, LineBody::owned(std::move(body)), std::move(options)).value();
  ensure_line_captures(line);
  return line;
}

TEST(TextEvents, DerivedColumns) {
  auto plain = std::make_shared<const TextOptions>();
  EventDeriver events(*plain);
  TextLine a = line_of("same", 4, plain);
  TextLine b = line_of("same", 9, plain);
  // Without a source the cross hash is 0 and the cross identity falls back to the line's own.
  EXPECT_EQ(events.crosshashcode(a), 0u);
  EXPECT_EQ(events.crossuuid(a).value(), events.curruuid(a).value());
  a.stated_seqnum = 2;
  b.stated_seqnum = 2;
  EXPECT_EQ(events.currhashcode(a).value(), events.currhashcode(b).value());
  b.stated_seqnum = 3;
  EXPECT_NE(events.currhashcode(a).value(), events.currhashcode(b).value());

  TextLine sourced = line_of("x", 0, plain);
  sourced.source = std::make_shared<const LineSource>(LineSource{std::nullopt, Text::from_static("file:///tmp/a.txt")});
  const uint64_t h = events.crosshashcode(sourced);
  EXPECT_NE(h, 0u);
  char text[uuid::kUuidTextLength];
  std::string_view cross = uuid::format_uuid(events.crossuuid(sourced).value(), text);
  // Holds no time: the leading digits are zero, and the 8 that opens the third group is the
  // version digit.
  EXPECT_EQ(cross.substr(0, 19), "00000000-0000-8000-");

  TextLine early = line_of("x", 1, plain);
  // A time before the epoch does not fail the identity; the result is 16 zero bytes.
  early.handle_mtime = -5;
  EXPECT_EQ(events.curruuid(early).value(), uuid::UuidBytes{});

  TextOptions numbered;
  numbered.start_rownum = 10;
  // The line itself carries the plain options, so the start of 10 must come from the options the
  // deriver was built with.
  EventDeriver from_ten(numbered);
  EXPECT_EQ(from_ten.seqnum(line_of("x", 0, plain)).value, 10u);
  numbered.start_rownum = -5;
  EventDeriver below(numbered);
  // -5 plus index 2 is -3, which no row count can hold. The failure is reported beside a value and
  // not instead of it; that value is 2, the line's index.
  auto failing = below.seqnum(line_of("x", 2, plain));
  ASSERT_TRUE(failing.failure.has_value());
  EXPECT_EQ(failing.failure->detail, "expected a row number a count can hold, got -3");
  EXPECT_EQ(failing.value, 2u);
}

TEST(TextEvents, CaptureFailuresAreReportedByTheirColumn) {
  auto options = std::make_shared<const TextOptions>(with_header(R"(^(?P<state>\w+) (?P<mtime>\S+))"));
  EventDeriver events(*options);
  TextLine line = line_of("NOSUCHSTATE 2024-01-02T03:04:05Z body", 4, options);
  auto state = events.state(line);
  // A captured state that is not known yields the fallback together with a failure, so callers
  // have to look at both.
  EXPECT_EQ(state.value, "00UNKNOWN");
  ASSERT_TRUE(state.failure.has_value());
  // The identity hashes the state's fallback; only the state column fails.
  auto hash = events.currhashcode(line);
  ASSERT_TRUE(hash.has_value());
  // The expected hash is built from its parts by hand: the fallback state, line index 4 and the
  // full body.
  EXPECT_EQ(*hash, EventDeriver::hash_statement(std::nullopt, "00UNKNOWN", 4, std::nullopt, line.body.bytes()));
  EXPECT_TRUE(events.curruuid(line).has_value());

  TextLine bad_time = line_of("NEW notatime body", 4, options);
  auto currunix = events.currunix(bad_time);
  ASSERT_FALSE(currunix.has_value());
  EXPECT_NE(error_text(currunix.error()).find("$[4].mtime"), std::string::npos);
  EXPECT_NE(error_text(currunix.error()).find("in physical line 5 of <anonymous>"), std::string::npos);
  TextLine good = line_of("NEW 2024-01-02T03:04:05Z body", 0, options);
  // 1704164645 seconds as nanoseconds. The captured NEW is stored in its ranked form, 20NEW.
  EXPECT_EQ(events.currunix(good).value(), 1704164645000000000);
  EXPECT_EQ(events.state(good).value, "20NEW");
}

// ---- The batch reader ----------------------------------------------------------

std::shared_ptr<arrow::RecordBatchReader> reader_over(std::string bytes, const TextOptions& options,
                                                      std::string media = "text/plain") {
  // Errors of readers opened here name their lines as of <anonymous>, which several tests look
  // for.
  auto opened = open_text_record_reader(std::make_unique<OwnedSource>(std::move(bytes)),
                                        media_type::parse_media_type(media).value(), nullptr, std::nullopt, options);
  EXPECT_TRUE(opened.has_value()) << error_text(opened.error());
  return opened->reader;
}

// What draining one reader gave, kept as plain copies so that it can be compared after the reader
// and its source are gone.
struct Pulled {
  std::vector<int64_t> rows;       // rows of each batch
  std::vector<std::string> bodies;
  std::optional<std::string> error;
  int ends_after = 0;              // pulls answering the end after the last item
};

// Pulls go on after an error and after the end, to prove that one error comes at most, that no
// batch follows the end and that the end keeps being answered. Three end answers stop the loop;
// the bound of 1000 stops a reader that never ends. The batches need a string column named body,
// because the cast is unchecked.
Pulled pull_all(arrow::RecordBatchReader& reader) {
  Pulled out;
  for (int pulls = 0; pulls < 1000; ++pulls) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status status = reader.ReadNext(&batch);
    if (!status.ok()) {
      EXPECT_FALSE(out.error.has_value()) << "a second error: " << status.ToString();
      out.error = arrow_bridge::error_from_arrow_status(status).message();
      continue;
    }
    if (!batch) {
      if (++out.ends_after == 3) break;
      continue;
    }
    EXPECT_EQ(out.ends_after, 0) << "a batch after the end";
    out.rows.push_back(batch->num_rows());
    auto body = std::static_pointer_cast<arrow::StringArray>(batch->GetColumnByName("body"));
    for (int64_t i = 0; i < body->length(); ++i) out.bodies.emplace_back(body->GetView(i));
  }
  return out;
}

TEST(TextBatchReader, BatchesCloseByRowsAndBytes) {
  struct Case {
    std::string input;
    std::optional<uint64_t> batch_rows;
    std::optional<uint64_t> batch_bytes;
    std::optional<uint64_t> max_rows;
    std::vector<int64_t> rows;
  };
  // Empty input gives no batch at all, not an empty one. A row limit of 0 acts as 1, a byte limit
  // of 1 still lets one row through per batch, and max_row_size 10 also gives one row each here.
  // Blank lines make no row and \r\n ends one line, so the last case has two rows.
  for (const Case& c : std::vector<Case>{
           {"", 2, std::nullopt, std::nullopt, {}},
           {"a\nb\n", 2, std::nullopt, std::nullopt, {2}},
           {"a\nb\nc", 2, std::nullopt, std::nullopt, {2, 1}},
           {"a\nb\nc", 0, std::nullopt, std::nullopt, {1, 1, 1}},
           {"a\nb\nc", 100, 1, std::nullopt, {1, 1, 1}},
           {"a\nb\nc", 100, std::nullopt, 10, {1, 1, 1}},
           {"a\n\n\nb\r\n", 100, std::nullopt, std::nullopt, {2}},
       }) {
    TextOptions options;
    options.batch_row_size = c.batch_rows;
    options.batch_byte_size = c.batch_bytes;
    options.max_row_size = c.max_rows;
    auto reader = reader_over(c.input, options);
    Pulled got = pull_all(*reader);
    // The streamed part is evaluated only when the check fails, and then the error exists, so the
    // dereference is sound.
    EXPECT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_EQ(got.rows, c.rows) << c.input;
  }
}

TEST(TextBatchReader, AnErrorFollowsTheRowsBeforeIt) {
  // The fourth line's capture is no integer: the three rows before it come
  // out as a batch, then the error, then only the end.
  TextOptions options = with_header(R"(^(?P<n>\d+)?:)");
  options.batch_row_size = 10;
  {
    auto reader = reader_over("1: a\n2: b\n3: c\n99999999999999999999: d\n5: e\n", options);
    Pulled got = pull_all(*reader);
    EXPECT_EQ(got.rows, (std::vector<int64_t>{3}));
    ASSERT_TRUE(got.error.has_value());
    EXPECT_NE(got.error->find("$[3].n"), std::string::npos) << *got.error;
    EXPECT_NE(got.error->find("in physical line 4 of <anonymous>"), std::string::npos) << *got.error;
    EXPECT_EQ(got.ends_after, 3);
  }
  {
    // With the bad line first there are no rows to hand out, so the error must come without an
    // empty batch before it.
    auto reader = reader_over("99999999999999999999: d\n5: e\n", options);
    Pulled got = pull_all(*reader);
    EXPECT_TRUE(got.rows.empty());
    EXPECT_TRUE(got.error.has_value());
  }
  TextOptions leading = with_header("^#");
  leading.framing = true;
  // The first line does not match the header and so belongs to no record; this setting turns it
  // into an error.
  leading.leading_fragment = options::LeadingFragment::Error;
  Pulled fragment = pull_all(*reader_over("no header\n#a\n", leading));
  EXPECT_TRUE(fragment.rows.empty());
  ASSERT_TRUE(fragment.error.has_value());
  EXPECT_NE(fragment.error->find("expected the leading physical line to match rowheader"), std::string::npos);
}

// Bytes handed out `step` at a time; past `good` bytes every read fails.
class FailingSource final : public coding::ByteSource {
 public:
  FailingSource(std::string good, std::size_t step) : good_(std::move(good)), step_(step) {}
  Result<uint64_t> read(std::span<char> into) override {
    // Checked before copying, so the good bytes all arrive first and an empty source fails at
    // once. at_ no longer moves then, so later reads fail as well.
    if (at_ == good_.size()) return Error::io(IoError::custom(IoKind::ConnectionAborted, Text::from_static("the source is down")));
    // The smallest of the buffer, the step and what is left. With a step of 3, "1: a\n" arrives as
    // "1: " and then "a\n2", so lines are split across reads.
    const std::size_t n = std::min({into.size(), step_, good_.size() - at_});
    std::copy_n(good_.data() + at_, n, into.data());
    at_ += n;
    return static_cast<uint64_t>(n);
  }

 private:
  std::string good_;
  std::size_t step_;
  std::size_t at_ = 0;
};

TEST(TextBatchReader, ASourceFailureFollowsTheRowsBeforeIt) {
  // The source fails part way through a batch: the rows read before it come
  // out as their own batch, then the failure, then only the end; with no row
  // before it, the failure comes first. Lines with every column, a body
  // alone, and lines under a row header take different roads.
  TextOptions every;
  TextOptions body;
  body.select = expression::parse_selector_text("body").value();
  TextOptions header = with_header(R"(^(?P<n>\d+):)");
  std::string many;
  for (int i = 0; i < 3000; ++i) many += std::to_string(i) + ": line\n";
  struct Case {
    std::string good;
    std::size_t step;
    std::optional<uint64_t> batch_rows;
    std::vector<int64_t> rows;
  };
  // Five lines with two rows a batch give 2, 2 and then a short batch of 1 before the failure.
  // With no row limit set, all 3000 lines fit one batch, read in pieces of 1000 bytes.
  for (const Case& c : std::vector<Case>{
           {"", 4096, 10, {}},
           {"1: a\n2: b\n3: c\n", 4096, 10, {3}},
           {"1: a\n2: b\n3: c", 4096, 10, {2}},  // the unended line waits for bytes that never come
           {"1: a\n2: b\n3: c\n4: d\n5: e\n", 3, 2, {2, 2, 1}},
           {many, 1000, std::nullopt, {3000}},  // a large batch
       }) {
    // Walks pointers, so the failure message can tell by address which options were in use. The
    // copy below keeps one case's row limit out of the next.
    for (const TextOptions* base : {&every, &body, &header}) {
      TextOptions options = *base;
      options.batch_row_size = c.batch_rows;
      auto opened =
          open_text_record_reader(std::make_unique<FailingSource>(c.good, c.step),
                                  media_type::parse_media_type("text/plain").value(), nullptr, std::nullopt, options);
      ASSERT_TRUE(opened.has_value()) << error_text(opened.error());
      Pulled got = pull_all(*opened->reader);
      EXPECT_EQ(got.rows, c.rows) << (base == &every ? "every column: " : base == &body ? "body: " : "header: ")
                                  << c.good.substr(0, 40);
      ASSERT_TRUE(got.error.has_value()) << c.good.substr(0, 40);
      EXPECT_NE(got.error->find("the source is down"), std::string::npos) << *got.error;
      EXPECT_EQ(got.ends_after, 3);
    }
  }
}

TEST(TextBatchReader, ColumnsOfFramedRecords) {
  TextOptions options = with_header(R"(^(?P<ts>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (?P<level>[A-Z]+) )");
  options.framing = true;
  // The limit counts what follows the header. The second record has 50 x after its 26-byte header,
  // so the header and 40 x are kept and 10 bytes are dropped. The first has 12 bytes after its
  // header and stays whole.
  options.max_record_byte_size = 40;
  options.start_rownum = 1;
  auto reader = reader_over("2024-01-02T03:04:05Z INFO first\n  more\n2024-01-02T03:04:06Z WARN " +
                                std::string(50, 'x') + "\n",
                            options);
  std::shared_ptr<arrow::RecordBatch> batch;
  ASSERT_TRUE(reader->ReadNext(&batch).ok());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->num_rows(), 2);
  // Place 18 and not 17, because the record limit put dropped_byte_size in front of the captures.
  EXPECT_EQ(batch->schema()->field(18)->name(), "ts");
  EXPECT_EQ(batch->schema()->field(18)->type()->ToString(), "timestamp[s, tz=UTC]");
  auto ts = std::static_pointer_cast<arrow::TimestampArray>(batch->GetColumnByName("ts"));
  EXPECT_EQ(ts->Value(1), 1704164646);
  auto level = std::static_pointer_cast<arrow::StringArray>(batch->GetColumnByName("level"));
  EXPECT_EQ(level->GetView(0), "INFO");
  auto body = std::static_pointer_cast<arrow::StringArray>(batch->GetColumnByName("body"));
  EXPECT_EQ(body->GetView(0), "2024-01-02T03:04:05Z INFO first\n  more");
  EXPECT_EQ(body->GetView(1), "2024-01-02T03:04:06Z WARN " + std::string(40, 'x'));
  auto dropped = std::static_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("dropped_byte_size"));
  // Null, not 0, marks a record that lost nothing.
  EXPECT_TRUE(dropped->IsNull(0));
  EXPECT_EQ(dropped->Value(1), 10u);
  auto seqnum = std::static_pointer_cast<arrow::UInt64Array>(batch->GetColumnByName("seqnum"));
  EXPECT_EQ(seqnum->Value(0), 1u);
  EXPECT_EQ(seqnum->Value(1), 3u);
  auto state = std::static_pointer_cast<arrow::StringArray>(batch->GetColumnByName("state"));
  EXPECT_EQ(state->GetView(0), "00UNKNOWN");
  EXPECT_TRUE(batch->ValidateFull().ok());
}

TEST(TextBatchReader, FramingWithoutAHeaderIsRefusedBeforeReading) {
  TextOptions options;
  options.framing = true;
  // The refusal comes from opening, before any pull, so a caller sees it without touching the
  // data.
  auto opened = open_text_record_reader(std::make_unique<OwnedSource>("a\n"),
                                        media_type::parse_media_type("text/plain").value(), nullptr, std::nullopt,
                                        options);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(error_text(opened.error()).find("logical-record framing requires a rowheader expression"),
            std::string::npos);
}

TEST(TextBatchReader, ReadThroughTheRecordFrame) {
  install_text_records();
  holder::Buffer plain("caf\xe9\r\nb\rc");
  // The charset is taken from the media type, which is why 0xE9 becomes é here. The input also
  // mixes \r\n and a lone \r, and both end a line.
  plain.set_media_type(media_type::parse_media_type("text/plain; charset=windows-1252").value());
  options::RecordOptions options{TextOptions()};
  auto reader = iobase::read_record_batches(plain, options);
  ASSERT_TRUE(reader.has_value()) << error_text(reader.error());
  Pulled got = pull_all(**reader);
  EXPECT_EQ(got.bodies, (std::vector<std::string>{"caf\u00e9", "b", "c"}));
}

TEST(TextBatchReader, HeldTextsCloseBatchesAsLineByLine) {
  // A text held whole is gathered a batch at a time; the batches close by
  // rows and bytes where the line-by-line road closes them.
  install_text_records();
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    // Rows vary in length, and their ends mix \n, \r\n and a blank line that adds no row. With the
    // unended tail that makes 100001 rows.
    text += "row " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'z');
    text += i % 5 == 0 ? "\r\n" : i % 7 == 0 ? "\n\n" : "\n";
  }
  text += "tail";
  // A bound met within the first scan of a batch, one met past it, none.
  for (uint64_t bytes : {uint64_t{300000}, uint64_t{1} << 24, uint64_t{1} << 30}) {
    // The larger row limit exceeds the 100001 rows, so bytes alone can close a batch there. With
    // 1024 rows and no byte limit met there are 98 batches, well within the pulls that pull_all
    // allows.
    for (uint64_t rows : {uint64_t{1024}, uint64_t{1} << 20}) {
      auto read = [&](TextOptions options) {
        options.batch_row_size = rows;
        options.batch_byte_size = bytes;
        // Declared before the reader and so destroyed after it; the returned Pulled holds copies
        // and needs neither.
        holder::Buffer held(text);
        held.set_media_type(media_type::parse_media_type("text/plain").value());
        auto reader = iobase::read_record_batches(held, options::RecordOptions{options});
        EXPECT_TRUE(reader.has_value()) << error_text(reader.error());
        return pull_all(**reader);
      };
      Pulled got = read(TextOptions());
      // The header matches none of these lines. It is there to send the read down the line-by-line
      // road, whose batches serve as the expected result.
      Pulled want = read(with_header("^\\x00never"));
      EXPECT_FALSE(got.error.has_value()) << *got.error;
      EXPECT_EQ(got.rows, want.rows) << bytes << " bytes, " << rows << " rows";
      EXPECT_EQ(got.bodies, want.bodies);
      EXPECT_EQ(got.bodies.size(), 100001u);
    }
  }
}

// ---- Body rows ---------------------------------------------------------------------

std::shared_ptr<arrow::Array> strings(const std::vector<std::optional<std::string>>& cells) {
  arrow::StringBuilder builder;
  // An empty optional becomes a null cell, which differs from an empty string in the tests below.
  for (const auto& cell : cells) EXPECT_TRUE((cell ? builder.Append(*cell) : builder.AppendNull()).ok());
  std::shared_ptr<arrow::Array> array;
  EXPECT_TRUE(builder.Finish(&array).ok());
  return array;
}

TEST(BodyRows, FindsTheBodyColumn) {
  // The name is matched without regard to case and the place of the column is returned; a longer
  // name such as bodies does not count.
  auto found = find_body_column(*arrow::schema({arrow::field("Id", arrow::int64()), arrow::field("BODY", arrow::utf8())}));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->index, 1u);
  for (const auto& schema : {arrow::schema({arrow::field("bodies", arrow::utf8())}),
                             arrow::schema({arrow::field("text", arrow::utf8())})}) {
    auto missing = find_body_column(*schema);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(error_text(missing.error()).find("expected a utf8 body column to encode text rows"), std::string::npos);
  }
  auto wrong = find_body_column(*arrow::schema({arrow::field("body", arrow::int64())}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(error_text(wrong.error()).find("expected a utf8 body column, got int64"), std::string::npos);
  // A dictionary of utf8 values is accepted as a body column too.
  EXPECT_TRUE(find_body_column(*arrow::schema({arrow::field("body", arrow::dictionary(arrow::int8(), arrow::utf8()))}))
                  .has_value());
}

TEST(BodyRows, LinesAndRefusals) {
  struct Case {
    std::vector<std::optional<std::string>> cells;
    std::string terminator;  // empty: the default
    std::string written;
    std::string failure;
  };
  // With the default line end a \r inside a body is refused as well, and so is an empty body. With
  // ";;" as the end, a single ; may stand in a body but ";;" may not, since a reader would see two
  // lines. Rows before the refused one stay in the buffer, so the caller has to discard them if it
  // wants all or nothing.
  for (const Case& c : std::vector<Case>{
           {{"x", "y"}, "", "x\ny\n", ""},
           {{}, "", "", ""},
           {{"x", "a\rb"}, "", "x\n", "$[1].body"},
           {{"a;b", "c"}, ";;", "a;b;;c;;", ""},
           {{"a;;b"}, ";;", "", "expected one line body without its record terminator"},
           {{"a", "b", "c", ""}, "", "a\nb\nc\n", "$[3].body"},
           {{"a", std::nullopt}, "", "a\n", "expected a non-null line body"},
       }) {
    auto schema = arrow::schema({arrow::field("body", arrow::utf8())});
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(c.cells.size()), {strings(c.cells)});
    BodyColumn body = find_body_column(*schema).value();
    std::string buffer;
    // The flag tells the writer that the default line end is in use, which is what brings in the
    // stricter checks.
    Status written = write_body_rows(body, *batch, c.terminator.empty(), c.terminator.empty() ? "\n" : c.terminator,
                                     buffer);
    EXPECT_EQ(buffer, c.written);
    if (c.failure.empty()) {
      EXPECT_TRUE(written.has_value()) << error_text(written.error());
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_NE(error_text(written.error()).find(c.failure), std::string::npos) << error_text(written.error());
    }
  }
  // Dictionary-encoded bodies write their entries.
  auto indices = std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::Int8Array>(
      3, arrow::Buffer::FromString(std::string("\1\0\1", 3))));
  // The indices are 1, 0, 1 over the entries p and q, so the written rows are q, p, q. Their bytes
  // are given with a length of 3 because the middle one is zero.
  auto dictionary = arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()), indices,
                                                       strings({"p", "q"}))
                        .ValueOrDie();
  auto schema = arrow::schema({arrow::field("body", dictionary->type())});
  auto batch = arrow::RecordBatch::Make(schema, 3, {dictionary});
  std::string buffer;
  ASSERT_TRUE(write_body_rows(find_body_column(*schema).value(), *batch, true, "\n", buffer).has_value());
  EXPECT_EQ(buffer, "q\np\nq\n");
}

// ---- Appends ---------------------------------------------------------------------------

std::shared_ptr<arrow::RecordBatchReader> body_batches(const std::vector<std::vector<std::optional<std::string>>>& rows) {
  // The id column comes first, so the append has to find the body by name and not by place.
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8())});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (const auto& cells : rows) {
    arrow::Int64Builder ids;
    for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_TRUE(ids.Append(static_cast<int64_t>(i)).ok());
    std::shared_ptr<arrow::Array> id;
    EXPECT_TRUE(ids.Finish(&id).ok());
    batches.push_back(arrow::RecordBatch::Make(schema, static_cast<int64_t>(cells.size()), {id, strings(cells)}));
  }
  // The schema is passed separately, so the reader knows its columns even when there are no
  // batches.
  return arrow::RecordBatchReader::Make(batches, schema).ValueOrDie();
}

std::string utf16le(std::string_view ascii_and_e_acute) {
  std::string out;
  // Each character here takes two bytes, low byte first, so "a\n" is stored as 61 00 0A 00.
  // Looking for a line end must go by whole characters.
  charset::encode_text_into(charset::Charset::Utf16Le, ascii_and_e_acute, out).value();
  return out;
}

TEST(TextAppend, LinesAfterTheStoredContent) {
  struct Case {
    std::string media;
    std::string stored;
    std::string linesep;  // empty: the default
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string after;    // the content after the append; the stored one when it fails
    std::string failure;
  };
  // Stored text that does not end its last line gets a line end first: "a\nb" becomes "a\nb\nc\n",
  // while "a\n" gets no second one. "x;" does not end with ";;", so the full separator follows it
  // and gives "x;;;". An empty batch between others adds nothing. A separator the charset cannot
  // express fails the append.
  for (const Case& c : std::vector<Case>{
           {"text/plain", "", "", {{"c", "d"}}, "c\nd\n", ""},
           {"text/plain", "a\nb", "", {{"c"}, {}, {"d"}}, "a\nb\nc\nd\n", ""},
           {"text/plain", "a\n", "", {{"c"}}, "a\nc\n", ""},
           {"text/plain", "x;", ";;", {{"c", "d"}}, "x;;;c;;d;;", ""},
           {"text/plain; charset=utf-16le", utf16le("a\n"), "", {{"\u00e9"}}, utf16le("a\n\u00e9\n"), ""},
           {"text/plain; charset=us-ascii", "a\n", "\u00a7", {{"c"}}, "a\n", "us-ascii"},
           // A failing row leaves the content as it was, whatever came before it.
           {"text/plain", "a", "", {{"c"}, {"d", std::nullopt}}, "a", "expected a non-null line body"},
           {"text/plain", "a", "", {{"c\nd"}}, "a", "expected one line body without its record terminator"},
       }) {
    // Under a lock that holds other writers off, and as one append at the end.
    for (bool exclusive : {true, false}) {
      // Built anew for each round, as the append changes it; the reader over the rows can be
      // drained only once as well.
      holder::Buffer buffer(c.stored);
      buffer.set_media_type(media_type::parse_media_type(c.media).value());
      TextOptions options;
      if (!c.linesep.empty()) options.linesep = options::linesep_from_bytes(c.linesep).value();
      Status appended = append_text_records(buffer, body_batches(c.rows), options, exclusive);
      // Checked before the result, so a failed append is also shown to have left the stored bytes
      // alone.
      EXPECT_EQ(buffer.read_bytes().value(), c.after) << c.media << " " << c.stored << " " << exclusive;
      if (c.failure.empty()) {
        EXPECT_TRUE(appended.has_value()) << error_text(appended.error());
      } else {
        ASSERT_FALSE(appended.has_value());
        EXPECT_NE(error_text(appended.error()).find(c.failure), std::string::npos) << error_text(appended.error());
      }
    }
  }
}

TEST(TextAppend, CodedContentIsRebuiltWhole) {
  holder::Buffer buffer(coding::encode_with_coding(coding::ContentEncoding::Gzip, "a\nb", 6).value());
  buffer.set_media_type(media_type::parse_media_type("text/plain;encodings=application/gzip").value());
  // The stored text lacks its last line end, and that can be seen only after decoding it.
  ASSERT_TRUE(append_text_records(buffer, body_batches({{"c", "d"}}), TextOptions(), true).has_value());
  auto decoded = coding::make_decoder(coding::ContentEncoding::Gzip,
                                      std::make_unique<OwnedSource>(buffer.read_bytes().value()));
  std::string plain;
  ASSERT_TRUE(coding::read_to_end(*decoded, plain).has_value());
  // One decoder reads the old and new lines as a single text, with the missing line end put in
  // after b.
  EXPECT_EQ(plain, "a\nb\nc\nd\n");
}

// ---- Declared columns ------------------------------------------------------------

// A refused batch is one error; the pull after it casts the next batch.
TEST(DeclaredColumns, ARefusedBatchIsOneErrorAndTheNextBatchStillCasts) {
  auto schema = arrow::schema({arrow::field("n", arrow::utf8(), false)});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (std::vector<std::string_view> cells :
       std::vector<std::vector<std::string_view>>{{"1"}, {"2", "x"}, {"3"}}) {
    arrow::StringBuilder builder;
    for (std::string_view cell : cells) ASSERT_TRUE(builder.Append(cell).ok());
    std::shared_ptr<arrow::Array> array;
    ASSERT_TRUE(builder.Finish(&array).ok());
    batches.push_back(arrow::RecordBatch::Make(schema, array->length(), {array}));
  }
  // Declares n as a non-null int64 where the batches hold strings, so every batch has to be cast.
  field::Field root =
      field::new_field("row", datatype::struct_datatype({field::new_field("n", type_of("int64"), false)}), false);
  auto applied = options::apply_options_cast(root, arrow::RecordBatchReader::Make(batches, schema).ValueOrDie(), false);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  std::vector<std::string> pulls;
  // Three batches and two pulls past them, the second to show that the end is repeated.
  for (int pull = 0; pull < 5; ++pull) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status status = (*applied)->ReadNext(&batch);
    if (!status.ok()) {
      const std::string message = status.ToString();
      // An unexpected message is kept as it is, so a failing comparison shows what went wrong.
      pulls.push_back(message.find("the declared columns could not be applied: ") != std::string::npos ? "refused"
                                                                                                    : message);
    } else if (batch == nullptr) {
      pulls.push_back("end");
    } else {
      pulls.push_back(batch->column(0)->ToString());
    }
  }
  auto one = [](std::string_view n) { return "[\n  " + std::string(n) + "\n]"; };
  // The x in the second batch cannot be cast, and the whole batch is refused with it: the 2 beside
  // it appears nowhere. The third batch still arrives, so the reader must keep its place after an
  // error.
  EXPECT_EQ(pulls, (std::vector<std::string>{one("1"), "refused", one("3"), "end", "end"}));

  // With no batches the first pull is a normal end, not an error.
  auto none = options::apply_options_cast(root, arrow::RecordBatchReader::Make({}, schema).ValueOrDie(), false);
  ASSERT_TRUE(none.has_value()) << error_text(none.error());
  std::shared_ptr<arrow::RecordBatch> batch;
  ASSERT_TRUE((*none)->ReadNext(&batch).ok());
  EXPECT_EQ(batch, nullptr);
}

}  // namespace
}  // namespace kestrum::text
