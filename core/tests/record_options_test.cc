/*
 * Exercises record options from creation to use: a media type picks the encoding and its defaults,
 * free functions edit the options, checks judge them against a write mode or against each other,
 * and a reader wrapper applies the row and byte bounds. Settings shared by the encodings are
 * reached through common(), while parquet(), avro() and text() give a pointer that is null for
 * another encoding. The checks return a Status that the tests turn into text. The stream tests
 * read from a source that counts its pulls, which shows how far the wrapper reads as well as what
 * it passes on.
 */
#include "kestrum/options/record_options.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <functional>

#include "kestrum/datatype/datatype.h"
#include "kestrum/options/limited_reader.h"

namespace {

using namespace kestrum;
using namespace kestrum::options;
using mime_type::KnownMime;
using mime_type::MimeType;

// Takes the value without looking at the result first, so it suits only media types that have a
// record encoding. The Csv test calls the lookup directly to see the refusal.
RecordOptions options_of(KnownMime type) { return record_options_for_media_type(type).value(); }

Field rows_field(const char* name, bool nullable) {
  return field::new_field(name, datatype::DataType::of(datatype::DataTypeKindTag::Int64), nullable);
}

// Success becomes the empty string, so a caller can compare with "" or search for a fragment
// without branching on the status.
std::string error_text(const Status& status) { return status ? "" : status.error().message(); }

TEST(RecordOptions, EachRecordMediaTypeGivesItsEncodingWithItsDefaults) {
  RecordOptions file = options_of(KnownMime::ArrowFile);
  // The Arrow file type is folded into the stream encoding, so the options report the stream media
  // type and not the one that was asked for.
  EXPECT_EQ(file.encoding(), RecordEncoding::IpcStream);
  EXPECT_EQ(file.mime_type().text(), "application/vnd.apache.arrow.stream");

  RecordOptions parquet = options_of(KnownMime::Parquet);
  ASSERT_NE(parquet.parquet(), nullptr);
  EXPECT_EQ(parquet_compression_text(parquet.parquet()->compression), "zstd(1)");
  EXPECT_EQ(parquet.parquet()->max_row_group_size, 1048576u);
  EXPECT_TRUE(parquet.parquet()->key_value_metadata.empty());

  RecordOptions avro = options_of(KnownMime::Avro);
  ASSERT_NE(avro.avro(), nullptr);
  EXPECT_EQ(avro.avro()->block_codec, "deflate");
  EXPECT_FALSE(avro.avro()->sync_marker.has_value());

  RecordOptions text = options_of(KnownMime::PlainText);
  ASSERT_NE(text.text(), nullptr);
  EXPECT_EQ(text.common().batch_row_size, 35840u);
  // 64 * 1024 * 1024 bytes. The plain-text conversion test expects this same default.
  EXPECT_EQ(text.common().batch_byte_size, 67108864u);

  // Pointers keep the list from copying the four options. "row" is the name reported as long as
  // none was set.
  for (const RecordOptions* o : {&file, &parquet, &avro, &text}) {
    EXPECT_EQ(record_options_name(*o), "row");
    EXPECT_FALSE(o->common().safe);
    EXPECT_EQ(o->common().level, 6);
    EXPECT_TRUE(o->common().select.is_all());
    EXPECT_TRUE(o->common().filter.is_trivially_true());
  }
}

TEST(RecordOptions, AnotherMediaTypeIsRefusedNamingTheEncodings) {
  auto csv = record_options_for_media_type(KnownMime::Csv);
  ASSERT_FALSE(csv.has_value());
  const std::string message = csv.error().message();
  // The fragment runs from the accepted encodings to the refused type, so it pins their order in
  // the message as well as their names.
  EXPECT_NE(message.find("application/vnd.apache.arrow.stream, application/vnd.apache.parquet, application/avro, "
                         "text/plain), got text/csv"),
            std::string::npos)
      << message;
}

// Options of another encoding become plain-text options with every text
// setting at its default, whatever the given options had set.
TEST(RecordOptions, OtherOptionsBecomePlainTextOptionsAtTheTextDefaults) {
  for (KnownMime type : {KnownMime::ArrowStream, KnownMime::Parquet, KnownMime::Avro}) {
    RecordOptions given = options_of(type);
    set_record_options_field(given, rows_field("trades", true));
    // A reference into given: the assignments below change the options that are converted
    // afterwards. They differ from the expected text defaults, so a setting carried over by the
    // conversion would show up.
    CommonRecordSettings& set = given.common();
    set.batch_row_size = 10;
    set.max_row_size = 5;
    set.max_byte_size = 7;
    set.commit_row_size = 3;
    set.safe = true;
    set.level = 9;
    // given is moved from here, so neither it nor the reference set may be read after this line.
    RecordOptions text = text_record_options_from_common(std::move(given));
    ASSERT_NE(text.text(), nullptr);
    const TextOptions& t = *text.text();
    EXPECT_EQ(t.batch_byte_size, 67108864u);
    // The field "trades" set above is dropped together with its name, which falls back to "row".
    EXPECT_EQ(record_options_name(text), "row");
    EXPECT_EQ(t.batch_row_size, 35840u);
    // One unset check for five settings: an optional counts as set even when it holds 0, so a zero
    // limit would fail here too.
    EXPECT_FALSE(t.max_row_size || t.max_byte_size || t.commit_row_size || t.start_rownum || t.max_record_byte_size);
    EXPECT_FALSE(t.field.has_value());
    EXPECT_TRUE(t.filter.is_trivially_true());
    // Selecting everything and having no merge keys are different states: the selector defaults to
    // all columns, while merge_by has an empty projection list.
    EXPECT_TRUE(t.select.is_all() && t.merge_by.projections().empty());
    EXPECT_FALSE(t.linesep || t.rowheader || t.timezone);
    EXPECT_TRUE(t.lstrip.empty() && t.rstrip.empty() && t.capture_fields.empty() && t.rename_columns.empty());
    EXPECT_FALSE(t.safe || t.framing);
    EXPECT_TRUE(t.parse_mtime && t.autotype);
    EXPECT_EQ(t.leading_fragment, LeadingFragment::Keep);
    EXPECT_EQ(t.level, 6);
  }
}

TEST(RecordOptions, TheDeclaredFieldAndTheNameAgree) {
  RecordOptions o = options_of(KnownMime::Parquet);
  // The field is passed in as nullable but is stored as non-nullable; its name becomes the name of
  // the options.
  set_record_options_field(o, rows_field("trade", true));
  EXPECT_EQ(record_options_name(o), "trade");
  ASSERT_TRUE(o.common().field.has_value());
  EXPECT_FALSE(o.common().field->nullable());

  // Renaming reaches into the declared field too, which keeps the two names equal.
  set_record_options_name(o, Text::from_static("batch"));
  EXPECT_EQ(o.common().field->name(), "batch");
  EXPECT_EQ(record_options_name(o), "batch");

  // Removing the field does not reset the name: "batch" stays and does not return to "row".
  set_record_options_field(o, std::nullopt);
  EXPECT_FALSE(o.common().field.has_value());
  EXPECT_EQ(record_options_name(o), "batch");
}

TEST(RecordOptions, ACopyIsIndependent) {
  for (KnownMime type : {KnownMime::ArrowStream, KnownMime::Parquet, KnownMime::Avro, KnownMime::PlainText}) {
    RecordOptions first = options_of(type);
    set_record_options_field(first, rows_field("a", true));
    RecordOptions copy = first;
    set_record_options_name(copy, Text::copy_unchecked(std::string(40, 'n')));
    // Name and row limit change on the copy alone. The original must keep "a" both as its own name
    // and inside its field, which would fail if the two shared the field.
    copy.common().max_row_size = 3;
    EXPECT_EQ(record_options_name(first), "a");
    EXPECT_EQ(first.common().field->name(), "a");
    EXPECT_FALSE(first.common().max_row_size.has_value());
    EXPECT_EQ(copy.encoding(), first.encoding());
  }
}

// One write mode, with or without merge keys, and the fragment expected in the refusal.
struct MergeCase {
  iomode::WriteMode mode;
  bool keys;
  const char* refusal;  // empty: accepted
};

TEST(RecordOptions, MergeKeysBelongToMergeModeAlone) {
  // Merge is the one mode here that takes keys, and it also requires them. The append refusal
  // points to merge mode, while the other modes are refused in a shorter form.
  const MergeCase cases[] = {
      {iomode::WriteMode::Merge, false, "write mode merge requires at least one merge_by column"},
      {iomode::WriteMode::Merge, true, ""},
      {iomode::WriteMode::Overwrite, false, ""},
      {iomode::WriteMode::Append, true,
       "write mode append does not accept merge_by; use merge mode for keyed writes"},
      {iomode::WriteMode::Overwrite, true, "write mode overwrite does not accept merge_by"},
      {iomode::WriteMode::ReadOnly, true, "write mode readonly does not accept merge_by"},
      {iomode::WriteMode::Random, true, "write mode random does not accept merge_by"},
  };
  for (const MergeCase& c : cases) {
    RecordOptions o = options_of(KnownMime::Parquet);
    if (c.keys) set_record_merge_by(o, expression::Selector::columns({Text::from_static("id")}));
    const std::string message = error_text(check_merge_by_for_mode(o, c.mode));
    // The empty case needs an exact comparison: find("") succeeds at position 0 of every string,
    // so a refusal would slip through the search below.
    if (*c.refusal == 0) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      // The message also carries the path of the offending setting.
      EXPECT_NE(message.find("$.merge_by"), std::string::npos) << message;
    }
  }
}

TEST(RecordOptions, EncodingSettersRefuseOtherEncodingsAndBadValues) {
  // The setter is held as a function so that one table can drive setters with different arguments;
  // refusal is a fragment of the message, not the whole of it.
  struct Case {
    KnownMime type;
    std::function<Status(RecordOptions&)> set;
    const char* refusal;
  };
  // Codec names are case-sensitive: "Deflate" is refused though "deflate" is in the list. Lengths
  // 15 and 17 sit on both sides of the required 16, and the Arrow stream row passes a marker of
  // the right length, so its refusal comes from the encoding. For Parquet, gzip without a level
  // and snappy with one are both refused.
  const Case cases[] = {
      {KnownMime::Avro, [](RecordOptions& o) { return set_block_codec(o, "Deflate"); },
       "invalid avro data at byte 0: expected an Avro block codec this build implements (null, deflate, snappy, "
       "zstandard), got \"Deflate\""},
      {KnownMime::Parquet, [](RecordOptions& o) { return set_block_codec(o, "deflate"); },
       "expected Avro options to set a block codec, got application/vnd.apache.parquet options"},
      {KnownMime::Avro, [](RecordOptions& o) { return set_sync_marker(o, std::string(15, 'x')); },
       "expected exactly 16 bytes, got 15"},
      {KnownMime::Avro, [](RecordOptions& o) { return set_sync_marker(o, std::string(17, 'x')); },
       "expected exactly 16 bytes, got 17"},
      {KnownMime::ArrowStream, [](RecordOptions& o) { return set_sync_marker(o, std::string(16, 'x')); },
       "got application/vnd.apache.arrow.stream options"},
      {KnownMime::PlainText, [](RecordOptions& o) { return set_key_value_metadata(o, {}); },
       "expected Parquet options to set footer metadata, got text/plain options"},
      {KnownMime::Parquet, [](RecordOptions& o) { return set_parquet_compression(o, "gzip"); }, "$.compression"},
      {KnownMime::Parquet, [](RecordOptions& o) { return set_parquet_compression(o, "zip(3)"); }, "$.compression"},
      {KnownMime::Parquet, [](RecordOptions& o) { return set_parquet_compression(o, "snappy(1)"); },
       "$.compression"},
      {KnownMime::Parquet, [](RecordOptions& o) { return set_parquet_compression(o, "zstd(x)"); },
       "$.compression"},
  };
  for (const Case& c : cases) {
    RecordOptions o = options_of(c.type);
    // Kept for comparison, because a refused setter must leave the codec and the compression as
    // they were.
    RecordOptions before = o;
    const std::string message = error_text(c.set(o));
    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    if (o.avro()) { EXPECT_EQ(o.avro()->block_codec, before.avro()->block_codec); }
    if (o.parquet()) { EXPECT_EQ(o.parquet()->compression, before.parquet()->compression); }
  }
}

TEST(RecordOptions, CompressionTextsRoundTrip) {
  // Left is the text given, right the text written back. Upper-case names are accepted and come
  // back in lower case, and a level in parentheses is kept: "GZIP(6)" gives "gzip(6)".
  const std::pair<const char*, const char*> cases[] = {
      {"GZIP(6)", "gzip(6)"}, {"gzip(6)", "gzip(6)"}, {"zstd(3)", "zstd(3)"}, {"snappy", "snappy"},
      {"LZ4_RAW", "lz4_raw"}, {"lzo", "lzo"},         {"brotli(11)", "brotli(11)"}, {"uncompressed", "uncompressed"},
  };
  for (const auto& [given, text] : cases) {
    RecordOptions o = options_of(KnownMime::Parquet);
    ASSERT_TRUE(set_parquet_compression(o, given)) << given;
    EXPECT_EQ(parquet_compression_text(o.parquet()->compression), text);
  }
}

TEST(RecordOptions, AnAbsentMarkerClearsIt) {
  RecordOptions o = options_of(KnownMime::Avro);
  ASSERT_TRUE(set_sync_marker(o, std::string(16, 'm')));
  ASSERT_TRUE(o.avro()->sync_marker.has_value());
  // An absent marker skips the 16-byte rule and clears the stored value. The assertion before it
  // proves there was something to clear.
  ASSERT_TRUE(set_sync_marker(o, std::nullopt));
  EXPECT_FALSE(o.avro()->sync_marker.has_value());
}

TEST(RecordOptions, CommitSizeZeroAndBoundsWithKeysAreRefused) {
  RecordOptions o = options_of(KnownMime::ArrowStream);
  // An unset commit size passes; an explicit 0 does not, so the check tells the two apart.
  EXPECT_TRUE(check_commit_row_size(o));
  o.common().commit_row_size = 0;
  EXPECT_NE(error_text(check_commit_row_size(o)).find("expected commit_row_size to be a non-zero row count, got 0"),
            std::string::npos);

  RecordOptions keyed = options_of(KnownMime::ArrowStream);
  set_record_merge_by(keyed, expression::Selector::columns({Text::from_static("id")}));
  // Merge keys alone are fine. It is their combination with a row or byte bound that is refused.
  EXPECT_TRUE(check_write_limits(keyed));
  keyed.common().max_row_size = 5;
  EXPECT_NE(error_text(check_write_limits(keyed)).find("got max_row_size = 5 with merge_by `id`"), std::string::npos);
  // max_row_size is still 5 from the step above, so the message has to name both bounds, joined by
  // "and".
  keyed.common().max_byte_size = 100;
  EXPECT_NE(error_text(check_write_limits(keyed)).find("got max_row_size = 5 and max_byte_size = 100 with merge_by `id`"),
            std::string::npos);
}

TEST(RecordOptions, WriteBatchRowBound) {
  struct Case {
    std::optional<uint64_t> batch, commit, bound;
  };
  // With both settings given, the smaller one wins: 10 and 4 give 4. A batch size of 0 is raised
  // to 1. A commit size standing alone is capped at 65536, so 100000 is cut while 100 stays. With
  // neither there is no bound.
  const Case cases[] = {{std::nullopt, std::nullopt, std::nullopt},
                        {7, std::nullopt, 7},
                        {std::nullopt, 100, 100},
                        {std::nullopt, 100000, 65536},
                        {0, 5, 1},
                        {10, 4, 4}};
  for (const Case& c : cases) {
    RecordOptions o = options_of(KnownMime::ArrowStream);
    o.common().batch_row_size = c.batch;
    o.common().commit_row_size = c.commit;
    EXPECT_EQ(o.write_batch_row_bound(), c.bound);
  }
}

// ---- the limited reader ------------------------------------------------------

std::shared_ptr<arrow::Schema> ints_schema() { return arrow::schema({arrow::field("x", arrow::int64())}); }

// A source of a fixed number of batches, each holding the values 0 to 9. Its pull counter is
// public so that a test can read it through the pointer it kept.
class TenRowBatches final : public arrow::RecordBatchReader {
 public:
  explicit TenRowBatches(int batches) : left_(batches) {}
  std::shared_ptr<arrow::Schema> schema() const override { return ints_schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // Counted before the end check, so a pull that merely finds the end of the stream counts as
    // well.
    ++pulls;
    if (left_ == 0) {
      // Arrow readers signal the end with an OK status and a null batch, not with an error.
      out->reset();
      return arrow::Status::OK();
    }
    --left_;
    arrow::Int64Builder b;
    for (int i = 0; i < 10; ++i) ARROW_RETURN_NOT_OK(b.Append(i));
    *out = arrow::RecordBatch::Make(ints_schema(), 10, {b.Finish().ValueOrDie()});
    return arrow::Status::OK();
  }
  int pulls = 0;

 private:
  int left_;
};

// Drains the reader and returns the row count of each batch. The batch pointer starts null in
// every round, so a failed read that leaves it null records the failure and ends the loop.
std::vector<int64_t> batch_rows(arrow::RecordBatchReader& reader) {
  std::vector<int64_t> rows;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    EXPECT_TRUE(reader.ReadNext(&batch).ok());
    if (!batch) return rows;
    rows.push_back(batch->num_rows());
  }
}

TEST(LimitedReader, BoundsCutTheStreamAndStopPulling) {
  struct Case {
    std::optional<uint64_t> rows, bytes;
    std::vector<int64_t> batches;
    int pulls;
  };
  // A bound of 25 rows passes 10 and 10, then cuts the third batch to 5. A bound of 20 is used up
  // by the second batch, so there is no third pull, and a bound of 0 pulls nothing. With 120
  // bytes, the first batch takes 80 and the remaining 40 hold 5 rows of 8 bytes.
  const Case cases[] = {
      {25, std::nullopt, {10, 10, 5}, 3},
      {20, std::nullopt, {10, 10}, 2},
      {0, std::nullopt, {}, 0},
      {std::nullopt, 0, {}, 0},
      {std::nullopt, 1, {1}, 1},   // one byte still lets one row through
      {std::nullopt, 160, {10, 10}, 2},  // 80 bytes a batch: the bound is reached exactly
      {std::nullopt, 120, {10, 5}, 2},
  };
  for (const Case& c : cases) {
    RecordOptions o = options_of(KnownMime::ArrowStream);
    o.common().max_row_size = c.rows;
    o.common().max_byte_size = c.bytes;
    // Five batches make 50 rows, more than the bounds let through, so the cut comes from the
    // wrapper and not from the source running out.
    auto source = std::make_shared<TenRowBatches>(5);
    auto limited = limited_record_reader(o, source);
    ASSERT_TRUE(limited.has_value());
    EXPECT_TRUE((*limited)->schema()->Equals(*ints_schema()));
    EXPECT_EQ(batch_rows(**limited), c.batches);
    // Read after draining, since the count grows as batches are requested.
    EXPECT_EQ(source->pulls, c.pulls);
  }
}

TEST(LimitedReader, WithoutBoundsTheReaderItselfComesBack) {
  RecordOptions o = options_of(KnownMime::ArrowStream);
  auto source = std::make_shared<TenRowBatches>(1);
  auto limited = limited_record_reader(o, source);
  ASSERT_TRUE(limited.has_value());
  // Comparing addresses shows that no wrapper is put around the source when there is nothing to
  // limit.
  EXPECT_EQ(limited->get(), source.get());
}

TEST(LimitedReader, BoundsWithMergeKeysAreRefused) {
  RecordOptions o = options_of(KnownMime::ArrowStream);
  o.common().max_row_size = 5;
  set_record_merge_by(o, expression::Selector::columns({Text::from_static("id")}));
  // The bound conflicts with the merge keys before a batch is read, so the caller gets an error in
  // place of a reader.
  EXPECT_FALSE(limited_record_reader(o, std::make_shared<TenRowBatches>(1)).has_value());
}

TEST(Selector, TextForms) {
  using expression::Selector;
  EXPECT_EQ(Selector().text(), "*");
  EXPECT_EQ(Selector::all_except({Text::from_static("a"), Text::from_static("b")}).text(), "* exclude (a, b)");
  EXPECT_EQ(Selector::columns({Text::from_static("a"), Text::from_static("b")}).text(), "a, b");
  // An empty column list means all columns, not none.
  EXPECT_TRUE(Selector::columns({}).is_all());
}

}  // namespace
