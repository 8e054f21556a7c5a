/*
 * Pins the text forms, ordering and error messages of MimeType and of MediaType, which adds a
 * charset and a chain of encodings to a MIME type. Outcomes mostly pass through shown(), so a
 * table row holds either the canonical text or the full message with its position. The first
 * namespace tests the readers for names, extensions, content codings and Content-Type headers one
 * by one; the second tests whole media types read from text, filenames and header pairs. An error
 * names the kind of text that failed, which may be narrower than the function called.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrum/media_type/media_type.h"
#include "kestrum/mime_type/mime_type.h"

namespace kestrum::mime_type {
namespace {

// Rebuilds the library's message word for word, so a change of wording or of position fails the
// row: target "MIME type" at 3 gives "invalid MIME type expression at byte 3: " and then the
// reason.
std::string parse_error(std::string_view target, int position, std::string_view reason) {
  return "invalid " + std::string(target) + " expression at byte " + std::to_string(position) + ": " +
         std::string(reason);
}

// Folds success and failure into one string, so a row that expects an error but gets a type, or
// the reverse, shows up as a plain mismatch and an empty result is never dereferenced.
std::string shown(const Result<MimeType>& m) { return m ? std::string(m->text()) : m.error().message(); }

struct Case {
  std::string_view text;
  std::string expected;  // canonical text, or the error message
};

TEST(MimeType, ReadsText) {
  const std::string mt = "MIME type";
  // Positions count from the start of the text as given, blanks included: in "text/c v" the bad
  // blank is byte 6, and with two blanks in front it is byte 8. A text without a slash is read as
  // a filename extension, which is why "abcdefghi" fails with the MIME extension target.
  const Case cases[] = {
      {"TEXT/CSV", "text/csv"},
      {"Text/Csv", "text/csv"},
      {" text/csv ", "text/csv"},
      {"application/X-YAML", "application/yaml"},
      {"text/xml", "application/xml"},
      {"Application/X-Custom+JSON", "application/x-custom+json"},
      {"csv", "text/csv"},
      {"a/b/c", parse_error(mt, 3, "MIME name must contain exactly one slash")},
      {"/csv", parse_error(mt, 0, "MIME type must not be empty")},
      {"text/", parse_error(mt, 5, "MIME subtype must not be empty")},
      {"text/c v", parse_error(mt, 6, "invalid character in MIME restricted name")},
      {"  text/c v", parse_error(mt, 8, "invalid character in MIME restricted name")},
      {"-x/y", parse_error(mt, 0, "MIME type and subtype must start with an ASCII letter or digit")},
      {"x/\xC3\xA9", parse_error(mt, 2, "MIME type and subtype must start with an ASCII letter or digit")},
      {"abcdefghi", parse_error("MIME extension", 0, "unknown filename extension")},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(mime_type_from_value(c.text)), c.expected) << c.text;
  std::string long_subtype = "x/" + std::string(127, 'a');
  EXPECT_EQ(shown(mime_type_from_value(long_subtype)), long_subtype);
  // The prefix x/ takes two bytes and the subtype may have 127, so the first byte too many is at 2
  // + 127 = 129.
  EXPECT_EQ(shown(mime_type_from_value(long_subtype + "a")), parse_error(mt, 129, "MIME subtype exceeds 127 bytes"));
  EXPECT_EQ(shown(parse_mime_type("a/b", "content type", 10)), "a/b");
  // The last argument is the offset of this text within a larger one and is added to the position:
  // the subtype is missing at byte 2, reported as 12.
  EXPECT_EQ(shown(parse_mime_type("a/", "content type", 10)), parse_error("content type", 12, "MIME subtype must not be empty"));
}

TEST(MimeType, EveryKnownTextAndExtensionReadsBack) {
  std::set<std::string_view> texts;
  int extensions = 0;
  for (int i = 0; i < kKnownMimeCount; ++i) {
    // The cast relies on the KnownMime values running from 0 to kKnownMimeCount - 1 without a gap.
    MimeType m(static_cast<KnownMime>(i));
    // insert() reports false for a text already seen. Two known types with one canonical text
    // could not both be read back.
    EXPECT_TRUE(texts.insert(m.text()).second) << m.text();
    EXPECT_EQ(shown(mime_type_from_value(m.text())), m.text());
    if (auto e = m.extension()) {
      ++extensions;
      // The extension a type reports must lead back to that same type, so no two known types can
      // report the same one.
      EXPECT_EQ(shown(mime_type_from_extension(*e)), m.text()) << *e;
    }
  }
  // The loop passes over types without an extension, so this count is what catches a type that
  // loses its own. It has to be changed along with the table of known types.
  EXPECT_EQ(extensions, 57);
  // A custom text that folds onto a known spelling is that known type.
  EXPECT_TRUE(mime_type_from_value("AUDIO/X-WAV")->is(KnownMime::Wav));
  EXPECT_TRUE(mime_type_from_value("application/x-rar-compressed")->is(KnownMime::Rar));
}

TEST(MimeType, Extensions) {
  const std::string me = "MIME extension";
  // Outer blanks and one leading dot are dropped and case is ignored. The position of an error is
  // where the name begins after that: "." gives 1, and two blanks and a dot before x\y give 3. A
  // compound such as csv.gz is refused here, since one call names one type.
  const Case cases[] = {
      {".CSV", "text/csv"}, {"csv", "text/csv"}, {" Csv ", "text/csv"}, {"z", "application/x-compress"},
      {"Z", "application/x-compress"}, {"feather", "application/vnd.apache.arrow.file"},
      {"csv.gz", parse_error(me, 0, "expected one non-empty filename extension")},
      {".", parse_error(me, 1, "expected one non-empty filename extension")},
      {"", parse_error(me, 0, "expected one non-empty filename extension")},
      {"a/b", parse_error(me, 0, "expected one non-empty filename extension")},
      {"  .x\\y", parse_error(me, 3, "expected one non-empty filename extension")},
      {"abcdefghi", parse_error(me, 0, "unknown filename extension")},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(mime_type_from_extension(c.text)), c.expected) << c.text;
}

TEST(MimeType, Properties) {
  auto custom = *mime_type_from_value("Application/X-Custom+JSON");
  EXPECT_FALSE(custom.is_known());
  // The type is not a known one, so the extension and format that follow come from its +json
  // suffix.
  EXPECT_EQ(custom.structured_suffix(), "json");
  EXPECT_EQ(custom.extension(), "json");
  EXPECT_EQ(custom.format(), "json");
  EXPECT_TRUE(custom.is_textual());
  EXPECT_TRUE(custom.is_structured());
  EXPECT_FALSE(custom.is_binary());
  // The part after the last plus is empty, so there is no suffix, even though +json stands just
  // before it.
  EXPECT_EQ(mime_type_from_value("application/ld+json+")->structured_suffix(), std::nullopt);
  // Having a suffix does not promise an extension: +toml leads to none.
  EXPECT_EQ(mime_type_from_value("application/x-thing+toml")->extension(), std::nullopt);
  // An unknown type is not reported as binary, so a false answer here is no proof that the content
  // is text.
  EXPECT_FALSE(mime_type_from_value("application/x-thing")->is_binary());
  for (KnownMime k : {KnownMime::KeyValue, KnownMime::Ullink, KnownMime::Fix, KnownMime::FixUl, KnownMime::FixMl,
                      KnownMime::Directory, KnownMime::File}) {
    EXPECT_EQ(MimeType(k).extension(), std::nullopt) << MimeType(k).text();
  }
  // The reported spelling is a capital Z, while the lookup by extension takes z and Z alike.
  EXPECT_EQ(MimeType(KnownMime::Compress).extension(), "Z");
  EXPECT_FALSE(MimeType(KnownMime::Svg).is_binary());
  EXPECT_TRUE(MimeType(KnownMime::Svg).is_textual());
  EXPECT_TRUE(MimeType(KnownMime::File).is_binary());
  EXPECT_TRUE(MimeType(KnownMime::Png).is_binary());
  EXPECT_FALSE(MimeType(KnownMime::Directory).is_io());
  EXPECT_TRUE(MimeType(KnownMime::File).is_io());
  EXPECT_TRUE(MimeType(KnownMime::Parquet).is_tabular());
  EXPECT_TRUE(MimeType(KnownMime::Snappy).is_encoding());
  // Encoding and archive are separate traits. A MediaType takes only types with is_encoding() into
  // its chain, so Zip cannot stand there although it compresses.
  EXPECT_FALSE(MimeType(KnownMime::Zip).is_encoding());
  EXPECT_TRUE(MimeType(KnownMime::Zip).is_archive());
  EXPECT_EQ(MimeType(KnownMime::Zlib).content_coding(), "deflate");
  // An encoding for files need not have a name in HTTP: x.TBZ2 below gets Bzip2 in its chain, yet
  // there is no content coding to send for it.
  EXPECT_EQ(MimeType(KnownMime::Bzip2).content_coding(), std::nullopt);
  EXPECT_EQ(MimeType(KnownMime::JsonLines).format(), "json_lines");
  EXPECT_EQ(MimeType(KnownMime::OctetStream).name()->view(), "OCTET_STREAM");
  EXPECT_EQ(MimeType(KnownMime::Svg).top_level(), "image");
  EXPECT_EQ(MimeType(KnownMime::Svg).subtype(), "svg+xml");
  // text/c is a prefix of text/csv and therefore sorts first.
  EXPECT_LT(*mime_type_from_value("text/c"), *mime_type_from_value("text/csv"));
}

TEST(MimeType, ContentCodings) {
  const std::string cc = "content coding";
  // HTTP uses the name deflate for data in the zlib format, hence application/zlib. Matching is
  // narrower than for MIME names: application/x-gzip is read as gzip elsewhere, but the coding
  // x-gzip is refused. A lone blank is trimmed away, so its error is at byte 1, the end of the
  // text.
  const Case cases[] = {
      {" GZIP ", "application/gzip"}, {"br", "application/x-brotli"}, {"deflate", "application/zlib"},
      {"identity", parse_error(cc, 0, "identity must not appear in Content-Encoding")},
      {"x-gzip", parse_error(cc, 0, "unknown or unsupported HTTP content coding")},
      {" ", parse_error(cc, 1, "unknown or unsupported HTTP content coding")},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(mime_type_from_content_coding(c.text)), c.expected) << c.text;
}

TEST(MimeType, ContentType) {
  const std::string ct = "content type";
  // Only the MIME type is returned, yet the parameters after it are still checked, and one bad
  // parameter fails the whole header. Parameter names are compared without regard to case: in
  // "text/html; a=1; A=2" the error is at byte 16, the start of the second name. An unterminated
  // quote is reported at the end of the text, not where the quote opened. A bare word such as text
  // is not looked up as an extension here.
  const Case cases[] = {
      {"text/html; charset=\"UTF-8\"", "text/html"},
      {"text/html ;a=1", "text/html"},
      {"text/html; a=\"x\\\"y\"; b=2", "text/html"},
      {"text/html;", parse_error(ct, 10, "Content-Type parameter name must not be empty")},
      {"text/html; a=1; A=2", parse_error(ct, 16, "duplicate Content-Type parameter")},
      {"text/html; a", parse_error(ct, 12, "expected equals after Content-Type parameter name")},
      {"text/html; a=", parse_error(ct, 13, "Content-Type parameter value must not be empty")},
      {"text/html; a=\"x", parse_error(ct, 15, "unterminated quoted Content-Type parameter")},
      {"text/html; a=\"x\\", parse_error(ct, 16, "unterminated quoted Content-Type parameter")},
      {"text/html; a=\"\x01\"", parse_error(ct, 14, "invalid byte in quoted Content-Type parameter")},
      {"text/html; a=\"\\\x7f\"", parse_error(ct, 15, "invalid escaped byte in quoted Content-Type parameter")},
      {"text/html; a=b c", parse_error(ct, 15, "unexpected data after Content-Type parameter")},
      {"text/html; a=,", parse_error(ct, 13, "Content-Type parameter value must not be empty")},
      {"; a=b", parse_error(ct, 0, "expected a MIME type/subtype before parameters")},
      {"text; a=b", parse_error(ct, 0, "expected a MIME type/subtype before parameters")},
      {" x/y z", parse_error(ct, 4, "invalid character in MIME restricted name")},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parse_content_type(c.text)), c.expected) << c.text;
  // Duplicates are found past the eighth parameter as well.
  std::string many = "text/plain";
  for (int i = 0; i < 20; ++i) many += "; p" + std::to_string(i) + "=v";
  EXPECT_TRUE(parse_content_type(many));
  // P3 repeats the fourth parameter in another case and p15 the sixteenth, so there is a duplicate
  // on either side of the eighth.
  EXPECT_FALSE(parse_content_type(many + "; P3=v"));
  EXPECT_FALSE(parse_content_type(many + "; p15=v"));
}

}  // namespace
}  // namespace kestrum::mime_type

namespace kestrum::media_type {
namespace {

using mime_type::KnownMime;

// The helper of the same name above sits inside the mime_type namespace and is not found from
// here. Both build the same message format and have to change together.
std::string parse_error(std::string_view target, int position, std::string_view reason) {
  return "invalid " + std::string(target) + " expression at byte " + std::to_string(position) + ": " +
         std::string(reason);
}

std::string shown(const Result<MediaType>& m) { return m ? m->to_string() : m.error().message(); }

TEST(MediaType, ReadsText) {
  const std::string mt = "media type";
  // Blanks around names, values and list items are dropped, and charset aliases are folded, so
  // UTF8 comes out as utf-8. A text with a slash may be a MIME type or a path: text/x.y stays a
  // MIME type, dir/file.csv is read by its extension, and a/b/c is an error. The target shows
  // which part failed: an empty item after the comma in "encodings=gz," is reported as a MIME
  // extension, at its place in the whole text.
  const std::pair<std::string_view, std::string> cases[] = {
      {"text/csv;charset=utf-8;encodings=gz", "text/csv;charset=utf-8;encodings=application/gzip"},
      {"csv; encodings = gz, .zst ;charset=UTF8", "text/csv;charset=utf-8;encodings=application/gzip,application/zstd"},
      {"text/csv;encodings=application/x-gzip", "text/csv;encodings=application/gzip"},
      {"text/csv;", parse_error(mt, 9, "expected charset= or encodings= after media base")},
      {"text/csv;encodings=", parse_error(mt, 19, "encodings list must not be empty")},
      {"text/csv;encodings=csv", parse_error(mt, 19, "expected a MIME type whose is_encoding predicate is true")},
      {"text/csv;format=x", parse_error(mt, 9, "only the charset and encodings media attributes are supported")},
      {"text/csv;charset=utf-8; charset=utf-8", parse_error(mt, 24, "duplicate charset attribute")},
      {"text/csv;encodings=gz;encodings=gz", parse_error(mt, 22, "duplicate encodings attribute")},
      {"text/csv;encodings=gz,", parse_error("MIME extension", 22, "expected one non-empty filename extension")},
      {"text/csv;charset=klingon", parse_error("charset", 17,
                                               "expected one of utf-8, utf-16le, utf-16be, us-ascii, iso-8859-1, "
                                               "iso-8859-2, iso-8859-15, windows-1250, windows-1251, windows-1252, "
                                               "ibm437, ibm850, macintosh, or a known alias, got \"klingon\"")},
      {"  x/y z;charset=utf-8", parse_error("MIME type", 5, "invalid character in MIME restricted name")},
      {"csv", "text/csv"},
      {"text/csv", "text/csv"},
      {"application/vnd.apache.parquet", "application/vnd.apache.parquet"},
      {"text/x.y", "text/x.y"},
      {"dir/file.csv", "text/csv"},
      {"s3://bucket/key.parquet", "application/vnd.apache.parquet"},
      {"C:\\data\\x.csv.gz", "text/csv;encodings=application/gzip"},
      {".bashrc", "application/octet-stream"},
      {"a/b/c", parse_error("MIME type", 3, "MIME name must contain exactly one slash")},
      // A word that is no known extension, and the empty text, is a file
      // name without an extension.
      {"nope", "application/octet-stream"},
      {"  nope", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(shown(parse_media_type(text)), expected) << text;
}

TEST(MediaType, OrderTakesBaseThenCharsetThenCodings) {
  // Each text is ordered before the next; a missing charset or coding list
  // comes first.
  const std::string_view ordered[] = {
      "application/json",
      "text/csv",
      "text/csv;encodings=application/gzip",
      "text/csv;encodings=application/gzip,application/zstd",
      "text/csv;encodings=application/zstd",
      "text/csv;charset=utf-8",
      "text/csv;charset=utf-8;encodings=application/gzip",
      "text/csv;charset=windows-1252",
      "text/plain",
  };
  // Compares the nine texts pair by pair and in both directions, not just neighbours, so an order
  // that contradicts itself cannot pass. The results must be exactly -1, 0 and 1, not merely of
  // the right sign.
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    auto a = parse_media_type(ordered[i]);
    ASSERT_TRUE(a) << ordered[i];
    EXPECT_EQ(compare_media_types(*a, *a), 0) << ordered[i];
    for (std::size_t j = i + 1; j < std::size(ordered); ++j) {
      auto b = parse_media_type(ordered[j]);
      ASSERT_TRUE(b) << ordered[j];
      EXPECT_EQ(compare_media_types(*a, *b), -1) << ordered[i] << " < " << ordered[j];
      EXPECT_EQ(compare_media_types(*b, *a), 1) << ordered[j] << " > " << ordered[i];
    }
  }
}

TEST(MediaType, TextFormReadsBack) {
  for (std::string_view text : {"text/csv", "text/csv;charset=windows-1252", "application/x-tar;encodings=application/gzip",
                                "application/x-ndjson;charset=utf-16le;encodings=application/zstd,application/gzip"}) {
    auto m = parse_media_type(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->to_string(), text);
    // Equality has to hold between two values parsed separately, charset and encoding chain
    // included.
    EXPECT_EQ(*parse_media_type(m->to_string()), *m);
  }
}

TEST(MediaType, CompoundExtensions) {
  // One leading dot is allowed, but blanks are not trimmed, unlike in mime_type_from_extension. A
  // plain gz names an encoding alone and tar.gz is two extensions, so neither counts as compound.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {".TGZ", "application/x-tar;encodings=application/gzip"},
      {"tgz", "application/x-tar;encodings=application/gzip"},
      {"SvgZ", "image/svg+xml;encodings=application/gzip"},
      {"tzst", "application/x-tar;encodings=application/zstd"},
      {"tbz", "application/x-tar;encodings=application/x-bzip2"},
      {"txz", "application/x-tar;encodings=application/x-xz"},
      {"tar.gz", std::nullopt},
      {"gz", std::nullopt},
      {"tbz3", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"..tgz", std::nullopt},
      {". tgz", std::nullopt},
      {" tgz", std::nullopt},
      {"tgz ", std::nullopt},
  };
  for (auto [text, expected] : cases) {
    auto media = compound_extension_media_type(text);
    EXPECT_EQ(media ? std::optional<std::string>(media->to_string()) : std::nullopt,
              expected ? std::optional<std::string>(*expected) : std::nullopt)
        << text;
  }
}

TEST(MediaType, FromFilename) {
  // Encodings are taken off from the right until an extension names something else, and the chain
  // lists them in the order they were applied: x.csv.gz.zst gives gzip, then zstd. In x.gz.csv the
  // last extension is no encoding, so gz is not looked at. An unknown last extension ends the
  // search, so x.csv.foo does not fall back to csv. An empty part does the same, which leaves
  // x.csv..gz with gzip over an unknown base. The leading dot of .bashrc starts a name, not an
  // extension, and a slash at the end is ignored.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"data.csv.gz", "text/csv;encodings=application/gzip"},
      {"x.tar.gz", "application/x-tar;encodings=application/gzip"},
      {"x.tgz", "application/x-tar;encodings=application/gzip"},
      {"x.TBZ2", "application/x-tar;encodings=application/x-bzip2"},
      {"x.gz", "application/octet-stream;encodings=application/gzip"},
      {"x.gz.csv", "text/csv"},
      {"x.csv.gz.zst", "text/csv;encodings=application/gzip,application/zstd"},
      {"x.csv.foo", "application/octet-stream"},
      {"x.csv..gz", "application/octet-stream;encodings=application/gzip"},
      {".bashrc", "application/octet-stream"},
      {".env.json", "application/json"},
      {"dir/", "application/octet-stream"},
      {"dir/x.csv/", "text/csv"},
      {"a\\b.svgz", "image/svg+xml;encodings=application/gzip"},
      {"x.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(media_type_from_filename(name).to_string(), expected) << name;
}

TEST(MediaType, FromContentHeaders) {
  using Opt = std::optional<std::string_view>;
  // An absent header and an empty one differ: nullopt for the encoding adds no chain, while a
  // header of blanks is an error. After "gzip," the empty coding is reported at byte 5, where it
  // would begin.
  const std::tuple<Opt, Opt, std::string> cases[] = {
      {std::nullopt, std::nullopt, "application/octet-stream"},
      {"text/html; charset=\"UTF-8\"", "gzip, br", "text/html;charset=utf-8;encodings=application/gzip,application/x-brotli"},
      {"text/html; CHARSET = latin1", std::nullopt, "text/html;charset=iso-8859-1"},
      {std::nullopt, " \t", parse_error("content encoding", 0, "Content-Encoding must contain at least one coding")},
      {std::nullopt, "gzip,", parse_error("content coding", 5, "unknown or unsupported HTTP content coding")},
      {std::nullopt, "identity", parse_error("content coding", 0, "identity must not appear in Content-Encoding")},
      {"text/html;", std::nullopt, parse_error("content type", 10, "Content-Type parameter name must not be empty")},
  };
  for (const auto& [type, encoding, expected] : cases) {
    EXPECT_EQ(shown(media_type_from_content_headers(type, encoding)), expected);
  }
  // The position is the index of the refused element, Csv at 1, since there is no text to count
  // bytes in.
  EXPECT_EQ(build_encoding_chain({KnownMime::Gzip, KnownMime::Csv}).error().message(),
            parse_error("media type encoding", 1, "expected a MIME type whose is_encoding predicate is true"));
  // An empty list succeeds with a null pointer, so the result itself must be tested for failure,
  // not the pointer in it.
  EXPECT_EQ(*build_encoding_chain({}), nullptr);
}

}  // namespace
}  // namespace kestrum::media_type
