/*
 * Pins the texts that errors show to users, and the helpers that build those texts. Errors are
 * made through the Error factories or the location builders, then compared by kind, message, debug
 * form and source. Quoting and masking are tested on their own first, because the builders depend
 * on them: a location is masked, then quoted, then placed in a message. The later tests cover
 * ArrowRecordError, text findings and fix field references. Most checks compare whole strings, so
 * a change of wording has to be made here as well.
 */
#include <cerrno>

#include <arrow/status.h>

#include "kestrum/error/error.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/record_error.h"
#include "kestrum/error/rep.h"

namespace kestrum {
namespace {

Text t(std::string_view s) { return Text::copy_unchecked(s); }

// An Error boxed as the cause of another error.
class BoxedCause final : public BoxedError {
 public:
  // Takes the error by value and moves it in, so the box owns its cause and does not depend on the
  // caller's object staying alive.
  explicit BoxedCause(Error error) : error_(std::move(error)) {}
  std::string message() const override { return error_.message(); }
  // Forwards the debug form unchanged, which is why a boxed cause shows up as
  // Some(EmptyMetadataKey) with no trace of the wrapper.
  std::string debug() const override { return error_.debug(); }
  // Wraps a clone of the error in a new box, so the copy and the original have separate owners and
  // can be destroyed in either order.
  std::unique_ptr<BoxedError> clone() const override { return std::make_unique<BoxedCause>(error_.clone()); }

 private:
  Error error_;
};

std::unique_ptr<BoxedError> box_error(Error error) { return std::make_unique<BoxedCause>(std::move(error)); }

// make is a plain function pointer, so the lambdas in the table must not capture anything.
// Building the error inside the loop also lets the table hold cases without holding Error objects.
struct TemplateCase {
  ErrorKind kind;
  Error (*make)();
  const char* message;
};

TEST(Error, EveryTemplate) {
  const TemplateCase cases[] = {
      {ErrorKind::EmptyMetadataKey, [] { return Error::empty_metadata_key(); },
       "metadata keys must not be empty"},
      {ErrorKind::DuplicateMetadataKey, [] { return Error::duplicate_metadata_key(t("a\"b")); },
       "duplicate metadata key \"a\\\"b\""},
      {ErrorKind::InvalidMetadataValue,
       [] { return Error::invalid_metadata_value(t("k"), t("bad value")); },
       "invalid metadata value for \"k\": bad value"},
      {ErrorKind::UnknownDataType, [] { return Error::unknown_data_type(t("int999")); },
       "unknown datatype \"int999\""},
      {ErrorKind::InvalidDataType, [] { return Error::invalid_data_type("Map", t("entries field must be non-null")); },
       "invalid Map datatype: entries field must be non-null"},
      {ErrorKind::InvalidRecord, [] { return Error::invalid_record(t("$.a[3]"), t("expected i64, got nothing")); },
       "invalid record value at $.a[3]: expected i64, got nothing"},
      {ErrorKind::InvalidArithmetic,
       [] { return Error::invalid_arithmetic("addition", "i64", Word("utf8"), t("not numbers")); },
       "invalid addition for i64 and utf8: not numbers"},
      {ErrorKind::InvalidArithmetic,
       [] { return Error::invalid_arithmetic("negation", "utf8", std::nullopt, t("not a number")); },
       "invalid negation for utf8: not a number"},
      {ErrorKind::ArithmeticOverflow, [] { return Error::arithmetic_overflow("addition", "i8"); },
       "addition overflows i8"},
      {ErrorKind::DivisionByZero, [] { return Error::division_by_zero("division"); }, "division by zero"},
      {ErrorKind::InexactArithmetic, [] { return Error::inexact_arithmetic("division", "decimal128"); },
       "division has no exact decimal128 result"},
      {ErrorKind::Parse, [] { return Error::parse("datatype", 7, t("expected a name")); },
       "invalid datatype expression at byte 7: expected a name"},
      {ErrorKind::Json, [] { return Error::json(JsonError{t("missing field `name`"), 1, 12}); },
       "invalid schema JSON: missing field `name` at line 1 column 12"},
      {ErrorKind::Json, [] { return Error::json(JsonError{t("EOF while parsing"), 0, 0}); },
       "invalid schema JSON: EOF while parsing"},
      {ErrorKind::Codec, [] { return Error::codec("avro", 42, t("expected a block")); },
       "invalid avro data at byte 42: expected a block"},
      {ErrorKind::Absent, [] { return Error::absent("file", t("/tmp/a \"b\"")); },
       "expected a file at \"/tmp/a \\\"b\\\"\", got nothing"},
      {ErrorKind::Conflict, [] { return Error::conflict("folder", "file", t("/x")); },
       "expected to create a folder at \"/x\", got an existing file"},
      {ErrorKind::Unsupported, [] { return Error::unsupported("rename", t("s3")); },
       "filesystem \"s3\" does not support rename"},
      {ErrorKind::InvalidSecret, [] { return Error::invalid_secret("xxh3", 136, 10); },
       "expected an xxh3 secret of at least 136 bytes, got 10"},
      {ErrorKind::NotAtomic, [] { return Error::not_atomic("read_bytes", "folder", t("/d")); },
       "expected read_bytes on a byte value at \"/d\", got a folder"},
      {ErrorKind::Remote,
       [] { return Error::remote("s3", "GetObject", 404, t("NoSuchKey"), t("gone"), t("b/k")); },
       "s3 GetObject at \"b/k\" failed with 404 NoSuchKey: gone"},
      {ErrorKind::Io, [] { return Error::io(IoError::custom(IoKind::Other, t("lock was poisoned"))); },
       "codec I/O error: lock was poisoned"},
      {ErrorKind::Io, [] { return Error::io(IoError::simple(IoKind::NotFound)); },
       "codec I/O error: entity not found"},
      {ErrorKind::Arrow, [] { return Error::arrow(arrow::Status::Invalid("bad")); },
       "Arrow schema error: Invalid: bad"},
      {ErrorKind::Iceberg,
       [] { return Error::iceberg(t("commit failed"), box_error(Error::division_by_zero("division"))); },
       "Iceberg error: commit failed"},
  };
  for (const auto& c : cases) {
    Error e = c.make();
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    // The clone is checked against the expected text rather than against e, so a clone that loses
    // a field fails even if e changed with it.
    Error copy = e.clone();
    EXPECT_EQ(copy.message(), c.message);
  }
}

TEST(Error, KindNamesFollowDeclarationOrder) {
  EXPECT_EQ(error_kind_name(ErrorKind::EmptyMetadataKey), "EmptyMetadataKey");
  EXPECT_EQ(error_kind_name(ErrorKind::Remote), "Remote");
  // Fixes the numeric value of the enumerator: an entry inserted anywhere before Iceberg shifts it
  // and fails here, while one appended after it does not.
  EXPECT_EQ(static_cast<int>(ErrorKind::Iceberg), 21);
  EXPECT_EQ(Error::iceberg(t("x")).kind(), ErrorKind::Iceberg);
}

// The debug form shows what the message hides, such as None against Some for an optional operand
// or cause. Passing true spreads the fields over lines indented by four spaces, with a comma after
// the last field too.
TEST(Error, DebugForms) {
  EXPECT_EQ(Error::empty_metadata_key().debug(), "EmptyMetadataKey");
  EXPECT_EQ(Error::duplicate_metadata_key(t("k")).debug(), "DuplicateMetadataKey(\"k\")");
  EXPECT_EQ(Error::invalid_arithmetic("addition", "i64", std::nullopt, t("r")).debug(),
            "InvalidArithmetic { operation: \"addition\", left: \"i64\", right: None, reason: \"r\" }");
  EXPECT_EQ(Error::invalid_arithmetic("addition", "i64", Word("f64"), t("r")).debug(),
            "InvalidArithmetic { operation: \"addition\", left: \"i64\", right: Some(\"f64\"), reason: \"r\" }");
  EXPECT_EQ(Error::parse("datatype", 3, t("x")).debug(true),
            "Parse {\n    target: \"datatype\",\n    position: 3,\n    reason: \"x\",\n}");
  EXPECT_EQ(Error::iceberg(t("r")).debug(), "Iceberg { reason: \"r\", source: None }");
  EXPECT_EQ(Error::iceberg(t("r"), box_error(Error::empty_metadata_key())).debug(),
            "Iceberg { reason: \"r\", source: Some(EmptyMetadataKey) }");
  EXPECT_EQ(Error::json(JsonError{t("d"), 2, 5}).debug(), "Json(Error(\"d\", line: 2, column: 5))");
  EXPECT_EQ(Error::io(IoError::simple(IoKind::NotFound)).debug(), "Io(Kind(NotFound))");
}

// An error without a nested cause answers nullopt, and so does an Iceberg error built from a
// reason alone. A custom I/O error answers with its own text, without the "codec I/O error" prefix
// that message() adds.
TEST(Error, SourceOfNestedErrors) {
  EXPECT_EQ(Error::empty_metadata_key().source_message(), std::nullopt);
  EXPECT_EQ(Error::iceberg(t("r")).source_message(), std::nullopt);
  EXPECT_EQ(Error::iceberg(t("r"), box_error(Error::division_by_zero("division"))).source_message(),
            "division by zero");
  EXPECT_EQ(Error::io(IoError::custom(IoKind::Other, t("m"))).source_message(), "m");
}

TEST(Quoted, Characters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""},
      {"plain it's", "\"plain it's\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"nbsp\xC2\xA0", "\"nbsp\\u{a0}\""},
      {"zwj\xE2\x80\x8D", "\"zwj\\u{200d}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"line\xE2\x80\xA8sep", "\"line\\u{2028}sep\""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(quoted(in), out) << in;
}

TEST(Quoted, TextsQuoteAlikeInEveryStorageForm) {
  // 23 bytes stay inline, longer copies go to a shared buffer, literals are
  // held by reference; the escapes must not depend on which.
  const Text inline_text = Text::copy_unchecked("say \"hi\"\tthen\nstop\\.");
  // The nine added bytes take the text from 20 to 29, past the inline capacity of 23, which forces
  // the shared form.
  const Text shared = Text::copy_unchecked("say \"hi\"\tthen\nstop\\. and more");
  const Text literal = Text::from_static("say \"hi\"\tthen\nstop\\. and more");
  // These asserts come first because the comparisons below would still pass if two of the texts
  // silently had the same storage form.
  ASSERT_TRUE(inline_text.is_inline());
  ASSERT_TRUE(shared.is_shared());
  ASSERT_TRUE(literal.is_static());
  EXPECT_EQ(quoted(inline_text.view()), "\"say \\\"hi\\\"\\tthen\\nstop\\\\.\"");
  EXPECT_EQ(quoted(shared.view()), "\"say \\\"hi\\\"\\tthen\\nstop\\\\. and more\"");
  EXPECT_EQ(quoted(literal.view()), quoted(shared.view()));
  EXPECT_EQ(quoted(Text().view()), "\"\"");
  std::string out = "x=";
  // Appends to the string it is given, so the text already in out must survive in front of the
  // opening quote.
  write_quoted(out, Text::from_static("\xC2\xA0").view());
  EXPECT_EQ(out, "x=\"\\u{a0}\"");
}

// The limit counts bytes of the input before escaping. The eight bytes of say "hi" fit a limit of
// 8 although their quoted form is longer. A text no longer than the limit gets no ellipsis, and a
// limit inside a character moves back to its start: limit 3 in a, b, C3, A9, z keeps only the
// first two bytes.
TEST(Quoted, PreviewsCutAtACharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view out;
  };
  const Case cases[] = {
      {"abc", 3, "\"abc\""},
      {"abcdef", 3, "\"abc\xE2\x80\xA6\""},
      {"", 0, "\"\""},
      {"x", 0, "\"\xE2\x80\xA6\""},
      // The limit falls inside the two bytes of an e with acute.
      {"ab\xC3\xA9z", 3, "\"ab\xE2\x80\xA6\""},
      {"\xC3\xA9\xC3\xA9", 1, "\"\xE2\x80\xA6\""},
      // Escaped quotes of the prefix stay; only the closing one goes.
      {"say \"hi\"!", 8, "\"say \\\"hi\\\"\xE2\x80\xA6\""},
      {"tab\there", 4, "\"tab\\t\xE2\x80\xA6\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_preview(c.text, c.limit), c.out) << c.text << " " << c.limit;
}

// Two things get hidden: the user part of an authority, up to its last at sign, and the value that
// follows a secret key. The rest of the text must come through byte for byte, including spaces and
// the original spelling of the key.
TEST(Mask, Locations) {
  // Where a value ends depends on its key and its quoting. An ordinary bare value stops at a
  // space, an ampersand or a semicolon. An Authorization value runs over spaces to the comma or
  // line end, and a SharedAccessSignature value runs over ampersands to the semicolon. A quoted
  // value keeps its quotes and ends at the first closing quote that is not escaped. The key is
  // matched with percent escapes decoded, %5F being an underscore, and whole words count: my_token
  // matches, tokens does not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"s3://user:pw@bucket/key", "s3://***@bucket/key"},
      {"https://a@b@host:9000/x?y", "https://***@host:9000/x?y"},
      {"https://host/p?X-Amz-Signature=abc&part=1", "https://host/p?X-Amz-Signature=***&part=1"},
      {"az://c/p?sig=1&sv=2", "az://c/p?sig=***&sv=2"},
      // Azure SAS tokens and connection strings.
      {"https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sp=r&sig=AbC%2Bd%3D",
       "https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sp=r&sig=***"},
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=K3y+/v==;EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=***;EndpointSuffix=core.windows.net"},
      {"BlobEndpoint=https://a/;SharedAccessSignature=sv=2022&sig=xyz;QueueEndpoint=https://q/",
       "BlobEndpoint=https://a/;SharedAccessSignature=***;QueueEndpoint=https://q/"},
      // HTTP credentials: the whole Authorization value, scheme word and all.
      {"Authorization: Bearer eyJ.abc.def\nHost: h", "Authorization: ***\nHost: h"},
      {"authorization=Basic dXNlcjpwdw==, next", "authorization=***, next"},
      {"?api_key=k1&x=1", "?api_key=***&x=1"},
      {"api-key: k2", "api-key: ***"},
      // Keys written in double quotes, as in JSON documents.
      {"{\"password\": \"p w\", \"user\": \"u\"}", "{\"password\": \"***\", \"user\": \"u\"}"},
      {"{\"AccountKey\":\"abc\"}", "{\"AccountKey\":\"***\"}"},
      {"{\"token\": \"a\\\"b\"}", "{\"token\": \"***\"}"},
      {"{\"sig\":1}", "{\"sig\":***}"},
      {"{\"name\": \"x\"}", "{\"name\": \"x\"}"},
      {"token: \"abc def\" rest", "token: \"***\" rest"},
      {"client_secret='x y'", "client_secret='***'"},
      {"refresh_token=r1;other=2", "refresh_token=***;other=2"},
      {"aws%5Fsecret%5Faccess%5Fkey=zz", "aws%5Fsecret%5Faccess%5Fkey=***"},
      {"my_token=v", "my_token=***"},
      {"tokens=v", "tokens=v"},
      {"/tmp/plain file", "/tmp/plain file"},
      {"gs://bucket/a b/c", "gs://bucket/a b/c"},
      // A network path opens with the authority of the file URI it came from.
      {"//user:pw@host/share/x", "//***@host/share/x"},
      {"//host/share/x", "//host/share/x"},
      {"///user:pw@host/x", "///user:pw@host/x"},
      {"/a//user:pw@host/x", "/a//user:pw@host/x"},
      // The search for the next authority resumes six bytes on, masked or not.
      {"a://u@h/ b://v@i/", "a://***@h/ b://***@i/"},
      {"x://ab://u@h/", "x://ab://u@h/"},
      {"token=a&token=b c:d token:'e' f", "token=***&token=*** c:d token:'***' f"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(mask_location_text(in), out) << in;
}

// Refusals that name an option key keep the key and their own words: only a
// value after a secret key is hidden.
TEST(Mask, OptionRefusalsKeepTheirWords) {
  // Ends in a colon and a space, so the option key after it starts a fresh word and is judged on
  // its own.
  const std::string prefix = "invalid S3 filesystem options expression at byte 0: ";
  // An empty second text means the input must come back unchanged. The refusal has to match in
  // full and directly follow a colon: options instead of option, or an equals sign instead of the
  // colon, turns its first word into a value to hide. With a real value in between, only that
  // value goes.
  const std::pair<std::string, std::string> cases[] = {
      {prefix + "access_key_id: duplicate S3 filesystem option", ""},
      {prefix + "my_secret: unknown S3 filesystem option", ""},
      {prefix + "secret_access_key: unknown S3 filesystem option (while opening)", ""},
      {"token: unknown S3 filesystem options", "token: *** S3 filesystem options"},
      {"token=duplicate S3 filesystem option", "token=*** S3 filesystem option"},
      {"password: hunter2 duplicate S3 filesystem option", "password: *** duplicate S3 filesystem option"},
  };
  // Using the empty string as the marker works because no expected output in the table is itself
  // empty.
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_location_text(in), out.empty() ? in : out) << in;
}

// Keys longer than any exact secret name, sharing one run of separators
// with no boundary between them, are judged as the short ones are.
TEST(Mask, LongKeys) {
  // Gives 200 bytes of a and colon. The colon separates a key from its value elsewhere, but here
  // it is followed directly by more text, so the whole run stays part of one long key.
  const std::string run = [] {
    std::string r;
    for (int i = 0; i < 100; ++i) r += "a:";
    return r;
  }();
  const std::string pad(100, 'x');
  // secret is found anywhere inside the long key, while token needs an underscore or a real
  // boundary before it, so a colon in front of token leaves the text alone. %73 is an s and
  // completes secret. In %5credential the escape is %5c, a backslash, which uses up the c and
  // leaves no credential to find. A space, or padding in the middle of the word, also breaks the
  // match.
  const std::pair<std::string, std::string> cases[] = {
      {run + "secret=v", run + "secret=***"},
      {run + "my_token=v w", run + "my_token=*** w"},
      {run + "token=v", ""},
      {pad + "_Signature=v", pad + "_Signature=***"},
      {pad + "%73ecret=v", pad + "%73ecret=***"},
      {pad + "%5Fcredential=v", pad + "%5Fcredential=***"},
      {pad + "%5credential=v", ""},
      {"secret " + run + "=v", ""},
      {"se" + pad + "cret=v", ""},
      {"secret" + pad + "=v&" + run + "=w", "secret" + pad + "=***&" + run + "=w"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_location_text(in), out.empty() ? in : out) << in;
}

// Masking comes before quoting, so the stars stand inside the quotes and a newline in a path is
// still escaped. The filesystem name given to error_unsupported has no // in front of its user
// part and appears as written.
TEST(Builders, ExpectedAndExistsMaskLocations) {
  Error e = error_expected_at("file", "s3://AKIA:SECRET@bucket/k?token=abc&v=1");
  EXPECT_EQ(e.message(), "expected a file at \"s3://***@bucket/k?token=***&v=1\", got nothing");
  Error c = error_exists_at("folder", "file", "/tmp/a\nb");
  EXPECT_EQ(c.message(), "expected to create a folder at \"/tmp/a\\nb\", got an existing file");
  EXPECT_EQ(error_unsupported("copy", "user:pw@x").message(),
            "filesystem \"user:pw@x\" does not support copy");
  EXPECT_EQ(Error::duplicate_metadata_key(Text()).message(), "duplicate metadata key \"\"");
}

TEST(Builders, IoAtPath) {
  // The 0xFF byte can't occur in valid UTF-8, so the message carries the replacement character
  // U+FFFD, bytes EF BF BD, in its place. ENOENT becomes Absent and EEXIST gets the conflict
  // wording, both naming the path.
  Error missing = error_from_io_at(IoError::from_os(ENOENT), "/no/such\xFF");
  EXPECT_EQ(missing.kind(), ErrorKind::Absent);
  EXPECT_EQ(missing.message(), "expected a file at \"/no/such\xEF\xBF\xBD\", got nothing");
  Error exists = error_from_io_at(IoError::from_os(EEXIST), "/x");
  EXPECT_EQ(exists.message(), "expected to create a file at \"/x\", got an existing file");
  // Any other code tried here stays an Io error, and its message holds the system's text without
  // the path. The wording and the number 13 are those of Linux for EACCES.
  Error denied = error_from_io_at(IoError::from_os(EACCES), "/root/x");
  EXPECT_EQ(denied.kind(), ErrorKind::Io);
  EXPECT_EQ(denied.message(), "codec I/O error: Permission denied (os error 13)");
}

// Only the first line is kept, without its carriage return. A long line is cut with no ellipsis,
// and the sizes below follow one rule: a character that begins at byte 512 or earlier is kept
// whole, so the result can run slightly past 512 bytes but never splits a character.
TEST(Builders, RemoteMessageIsCut) {
  EXPECT_EQ(remote_message_line("one\ntwo\nthree"), "one");
  EXPECT_EQ(remote_message_line("crlf\r\nnext"), "crlf");
  EXPECT_EQ(remote_message_line(""), "");
  // One byte per character means bytes 0 to 512 stay, which makes 513.
  std::string ascii(600, 'a');
  EXPECT_EQ(remote_message_line(ascii).size(), 513u);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";  // 3 bytes each
  EXPECT_EQ(remote_message_line(wide).size(), 513u);     // characters beginning at 510 and earlier
  // The extra byte moves the starts to 1, 4, 7 and so on. The one at 511 is kept and ends at 514;
  // the next would begin at 514 and is dropped.
  std::string shifted = "a" + wide;                        // a character begins at byte 511
  EXPECT_EQ(remote_message_line(shifted).size(), 514u);
  std::string quad = "ab";
  // After the two leading bytes the starts are 2, 6, 10 and so on, so the character at 510 is the
  // last one kept and the size is again 514.
  for (int i = 0; i < 200; ++i) quad += "\xF0\x9F\x98\x80";  // 4 bytes, one begins at 510
  EXPECT_EQ(remote_message_line(quad).size(), 514u);
  Error e = remote_batched_delete_error("s3", 400, "MalformedXML", "bucket");
  EXPECT_EQ(e.message(), "s3 DeleteObjects at \"bucket\" failed with 400 MalformedXML: a batched delete was refused");
}

// Several factories choose their sentence by an optional argument. A null count of 3 says how many
// nulls the field holds, while nullopt says the field is missing altogether; a schema mismatch
// without an index leaves out "at index".
TEST(RecordError, Messages) {
  EXPECT_EQ(ArrowRecordError::core(Error::division_by_zero("division")).message(), "division by zero");
  EXPECT_EQ(ArrowRecordError::unsupported("interval", t("invalid interval layout")).message(),
            "unsupported Arrow record datatype interval: invalid interval layout");
  EXPECT_EQ(ArrowRecordError::invalid_value(t("$"), t("a fixed serie size within usize"), t("-1")).message(),
            "invalid Arrow record value at $: expected a fixed serie size within usize, got -1");
  EXPECT_EQ(ArrowRecordError::required_field(t("$.a"), 3).message(), "required Arrow field $.a holds 3 null values");
  EXPECT_EQ(ArrowRecordError::required_field(t("$.a"), std::nullopt).message(),
            "required Arrow field $.a is missing from the source");
  EXPECT_EQ(ArrowRecordError::schema_mismatch(2, t("$.b"), t("- x\n+ y")).message(),
            "incompatible Arrow record schema at index 2 ($.b):\n- x\n+ y");
  EXPECT_EQ(ArrowRecordError::schema_mismatch(std::nullopt, t("$"), t("d")).message(),
            "incompatible Arrow record schema ($):\nd");
  // The field name goes in as it is, so its double quote is neither escaped nor wrapped, unlike
  // the names in Error messages.
  EXPECT_EQ(ArrowRecordError::invalid_root_field("target", t("s3://b/k"), t("r\"t"), t("a struct"), t("i64")).message(),
            "invalid target field r\"t for s3://b/k: expected a struct, got i64");
  EXPECT_EQ(ArrowRecordError::physical_limit("expanded slots", 1000000, 1000001).message(),
            "Arrow physical materialization exceeds the expanded slots safety limit: expected at most 1000000, got 1000001");
  EXPECT_EQ(ArrowRecordError::allocation("value bytes", 64, t("the memory allocator returned an error")).message(),
            "unable to reserve 64 Arrow value bytes during bounded materialization: the memory allocator returned an "
            "error");
  EXPECT_EQ(ArrowRecordError::internal("union_array::no_physical_branch").message(),
            "internal Arrow materialization invariant violated at union_array::no_physical_branch; this is a bug in kestrum");
  EXPECT_EQ(ArrowRecordError::incompatible_schema(t("no children")).message(),
            "incompatible Arrow record schema: no children");
  EXPECT_EQ(error_from_parquet("Parquet error: bad footer").message(), "Parquet error: bad footer");
}

TEST(RecordError, TextFindings) {
  // The members left out of the braces are value-initialized to zero, and the Empty case prints
  // none of them.
  EXPECT_EQ(describe_text_finding({TextFinding::Case::Empty}), "\"\"");
  // After the case come the byte, its position and the length, in that order. The byte is printed
  // as two uppercase hex digits, so 7 becomes 0x07 and 195 becomes 0xC3.
  EXPECT_EQ(describe_text_finding({TextFinding::Case::Control, 7, 2, 0}), "a control byte 0x07 at 2");
  EXPECT_EQ(describe_text_finding({TextFinding::Case::NonAscii, 195, 0, 0}), "a non-ASCII byte 0xC3 at 0");
  EXPECT_EQ(describe_text_finding({TextFinding::Case::TooLong, 0, 0, 70}), "70 bytes");
}

}  // namespace
}  // namespace kestrum

#include "kestrum/fix/field_ref.h"

namespace kestrum {
namespace {

// A field reference is first turned into a text such as tag 35, which then takes the place of the
// location in the usual message.
TEST(Builders, FixFieldReferences) {
  EXPECT_EQ(fix::error_expected_at("fix field", fix::FixFieldRef::tag(35)).message(),
            "expected a fix field at \"tag 35\", got nothing");
  EXPECT_EQ(fix::error_expected_at("fix field", fix::FixFieldRef::identifier(7)).message(),
            "expected a fix field at \"identifier 7\", got nothing");
  // The name is quoted twice, once within the reference and once with the whole location, which is
  // why its own quotes appear escaped.
  EXPECT_EQ(fix::error_expected_at("fix value", fix::FixFieldRef::named(Text::copy_unchecked("MsgType"))).message(),
            "expected a fix value at \"name \\\"MsgType\\\"\", got nothing");
  // Location texts are masked like any other.
  EXPECT_EQ(error_expected_at("file", std::to_string(-12)).message(), "expected a file at \"-12\", got nothing");
}

}  // namespace
}  // namespace kestrum
