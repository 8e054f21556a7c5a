/*
 * Turns MIME texts, filename extensions, HTTP content codings and Content-Type values into
 * MimeType values, and answers questions about them. At the centre is one table whose row numbers
 * equal the numbers of the KnownMime constants: the readers cast a row position to a type, and the
 * predicates test ranges of row numbers. A text that matches no row becomes a lower-cased custom
 * type once both of its names have been checked. The readers that trim blanks carry the offset of
 * the kept part along, so an error position points into the text the caller passed.
 */
#include "kestrum/mime_type/mime_type.h"

#include <array>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/string/fold.h"

namespace kestrum::mime_type {
namespace {

using string::equal_ignoring_ascii_case;

// Both arrays are filled from the front, and unused places stay empty views that the lookups skip.
// A new type needs its row at the position of its constant, a higher kKnownMimeCount and a fresh
// look at the number ranges in the predicates below, since a row put in the middle shifts those
// after it. Too few rows would still compile and leave empty ones at the end.
struct Row {
  std::string_view name;
  std::string_view text;
  std::array<std::string_view, 3> extensions;  // the preferred one first
  // Accepted when reading but not given back: text/xml is read as row 23, whose text() is
  // application/xml.
  std::array<std::string_view, 2> spellings;   // further accepted texts
};

// In the order of KnownMime.
constexpr std::array<Row, kKnownMimeCount> kRows = {{
    {"OCTET_STREAM", "application/octet-stream", {"bin"}, {}},
    {"JSON", "application/json", {"json"}, {}},
    {"JSON_LINES", "application/x-ndjson", {"jsonl", "ndjson"}, {"application/jsonl", "application/ndjson"}},
    {"YAML", "application/yaml", {"yaml", "yml"}, {"text/yaml", "application/x-yaml"}},
    {"TOML", "application/toml", {"toml"}, {}},
    {"CSV", "text/csv", {"csv"}, {}},
    {"TSV", "text/tab-separated-values", {"tsv", "tab"}, {}},
    {"PARQUET", "application/vnd.apache.parquet", {"parquet", "pq"}, {}},
    {"ARROW_FILE", "application/vnd.apache.arrow.file", {"arrow", "ipc", "feather"}, {}},
    {"ARROW_STREAM", "application/vnd.apache.arrow.stream", {"arrows"}, {}},
    {"AVRO", "application/avro", {"avro"}, {"application/vnd.apache.avro"}},
    {"ORC", "application/vnd.apache.orc", {"orc"}, {}},
    {"PUFFIN", "application/vnd.apache.puffin", {"puffin"}, {}},
    {"PLAIN_TEXT", "text/plain", {"txt", "log", "text"}, {}},
    {"KEYVALUE", "text/key-value", {}, {}},
    {"ULLINK", "text/ullink", {}, {}},
    {"FIX", "text/fix", {}, {}},
    {"FIXUL", "text/fixul", {}, {}},
    {"FIXML", "text/fixml", {}, {}},
    {"MARKDOWN", "text/markdown", {"md", "markdown"}, {}},
    {"HTML", "text/html", {"html", "htm"}, {}},
    {"CSS", "text/css", {"css"}, {}},
    {"JAVASCRIPT", "text/javascript", {"js", "cjs", "mjs"}, {"application/javascript"}},
    {"XML", "application/xml", {"xml"}, {"text/xml"}},
    {"PDF", "application/pdf", {"pdf"}, {}},
    {"CBOR", "application/cbor", {"cbor"}, {}},
    {"MESSAGE_PACK", "application/vnd.msgpack", {"msgpack", "mpk"}, {"application/msgpack"}},
    {"PROTOBUF", "application/protobuf", {"pb", "protobuf"}, {"application/x-protobuf"}},
    {"SQLITE3", "application/vnd.sqlite3", {"sqlite3", "db", "sqlite"}, {}},
    {"PNG", "image/png", {"png"}, {}},
    {"JPEG", "image/jpeg", {"jpg", "jpe", "jpeg"}, {}},
    {"GIF", "image/gif", {"gif"}, {}},
    {"WEBP", "image/webp", {"webp"}, {}},
    {"SVG", "image/svg+xml", {"svg"}, {}},
    {"MP3", "audio/mpeg", {"mp3"}, {}},
    {"WAV", "audio/wav", {"wav", "wave"}, {"audio/x-wav"}},
    {"OGG", "audio/ogg", {"ogg", "oga"}, {}},
    {"FLAC", "audio/flac", {"flac"}, {}},
    {"MP4", "video/mp4", {"mp4", "m4v"}, {}},
    {"WEBM", "video/webm", {"webm"}, {}},
    {"WOFF", "font/woff", {"woff"}, {}},
    {"WOFF2", "font/woff2", {"woff2"}, {}},
    {"TTF", "font/ttf", {"ttf"}, {}},
    {"OTF", "font/otf", {"otf"}, {}},
    {"XLS", "application/vnd.ms-excel", {"xls"}, {}},
    {"XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}, {}},
    {"ODS", "application/vnd.oasis.opendocument.spreadsheet", {"ods"}, {}},
    {"DOC", "application/msword", {"doc"}, {}},
    {"DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"}, {}},
    {"GZIP", "application/gzip", {"gz", "gzip"}, {"application/x-gzip"}},
    {"ZSTD", "application/zstd", {"zst", "zstd"}, {}},
    {"BROTLI", "application/x-brotli", {"br"}, {}},
    {"ZLIB", "application/zlib", {"zz", "zlib"}, {}},
    {"COMPRESS", "application/x-compress", {"Z"}, {}},
    {"BZIP2", "application/x-bzip2", {"bz2", "bzip2"}, {}},
    {"XZ", "application/x-xz", {"xz"}, {}},
    {"LZ4", "application/x-lz4", {"lz4"}, {}},
    {"SNAPPY", "application/x-snappy-framed", {"snappy", "sz"}, {}},
    {"ZIP", "application/zip", {"zip"}, {}},
    {"SEVEN_ZIP", "application/x-7z-compressed", {"7z"}, {}},
    {"RAR", "application/vnd.rar", {"rar"}, {"application/x-rar-compressed"}},
    {"TAR", "application/x-tar", {"tar"}, {}},
    {"DIRECTORY", "inode/directory", {}, {}},
    {"FILE", "inode/file", {}, {}},
}};

// The index is not checked, so a KnownMime must be one of the declared constants; the casts in
// this file come from loops over kRows.
const Row& row(KnownMime k) noexcept { return kRows[static_cast<std::size_t>(k)]; }
int index(KnownMime k) noexcept { return static_cast<int>(k); }

// Both ends of a span are included. A custom type has no row and answers false, which is why
// several predicates also look at the suffix or the top-level name.
bool in_rows(const std::optional<KnownMime>& k, std::initializer_list<std::pair<int, int>> spans) noexcept {
  if (!k) return false;
  int i = index(*k);
  for (auto [lo, hi] : spans) {
    if (i >= lo && i <= hi) return true;
  }
  return false;
}

// The characters of a type or subtype name. It is narrower than is_token_char, which also takes %
// ' * ` | and ~ for Content-Type parameters, so the two must not be swapped.
bool is_restricted_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '#' ||
         c == '$' || c == '&' || c == '+' || c == '-' || c == '.' || c == '^' || c == '_';
}

bool is_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_token_char(char c) noexcept {
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return is_alnum(c);
  }
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// The reason goes in as static text, so pass a string literal, as the callers here do, and not a
// string built on the spot.
Error parse_error(Word target, uint64_t position, std::string_view reason) {
  return Error::parse(target, position, Text::from_static_unchecked(reason));
}

// Checks one side of the slash. `start` is the position of the part in the caller's text, so the
// offset within the part is added to it for each error.
Status check_name_part(std::string_view part, Word target, uint64_t start, bool subtype) {
  if (part.empty()) return parse_error(target, start, subtype ? "MIME subtype must not be empty" : "MIME type must not be empty");
  if (part.size() > 127) {
    // Points at the first byte beyond the limit: bytes 0 to 126 of the part fit, and byte 127 is
    // the one reported.
    return parse_error(target, start + 127, subtype ? "MIME subtype exceeds 127 bytes" : "MIME type exceeds 127 bytes");
  }
  // The loop below would let a leading "." or "+" pass, so the first byte has its own stricter
  // test. The part is known to be non-empty here, which makes part[0] valid.
  if (!is_alnum(part[0])) return parse_error(target, start, "MIME type and subtype must start with an ASCII letter or digit");
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (!is_restricted_name_char(part[i])) return parse_error(target, start + i, "invalid character in MIME restricted name");
  }
  return ok();
}

}  // namespace

std::optional<Word> MimeType::name() const noexcept {
  if (!known_) return std::nullopt;
  return Word::from_static(row(*known_).name);
}

// The view of a custom type borrows from this object's own text, so it must not outlive the
// object; the view of a known type points into the static table.
std::string_view MimeType::text() const noexcept { return known_ ? row(*known_).text : custom_.view(); }

std::string_view MimeType::top_level() const noexcept {
  std::string_view t = text();
  return t.substr(0, t.find('/'));
}

std::string_view MimeType::subtype() const noexcept {
  std::string_view t = text();
  std::size_t slash = t.find('/');
  return slash == std::string_view::npos ? std::string_view() : t.substr(slash + 1);
}

std::optional<std::string_view> MimeType::structured_suffix() const noexcept {
  std::string_view sub = subtype();
  // Searching from the end picks the last suffix: "a+b+json" gives "json". A "+" at the very end
  // has nothing after it and counts as no suffix.
  std::size_t plus = sub.rfind('+');
  if (plus == std::string_view::npos || plus + 1 == sub.size()) return std::nullopt;
  return sub.substr(plus + 1);
}

// A known type is answered from its row alone, so SVG gives "svg" although its text ends in
// "+xml", and KEYVALUE, whose row lists no extension, gives nothing. A custom
// "application/ld+json" gives "json" by its suffix.
std::optional<std::string_view> MimeType::extension() const noexcept {
  if (known_) {
    std::string_view e = row(*known_).extensions[0];
    return e.empty() ? std::nullopt : std::optional(e);
  }
  auto suffix = structured_suffix();
  if (suffix && (*suffix == "xml" || *suffix == "json" || *suffix == "yaml" || *suffix == "cbor")) return suffix;
  return std::nullopt;
}

// The reverse of the table in mime_type_from_content_coding, so the two must be changed together.
// The other compressed types, such as Bzip2 and Xz, have no token here.
std::optional<std::string_view> MimeType::content_coding() const noexcept {
  if (!known_) return std::nullopt;
  switch (*known_) {
    case KnownMime::Gzip: return "gzip";
    case KnownMime::Zstd: return "zstd";
    case KnownMime::Brotli: return "br";
    case KnownMime::Zlib: return "deflate";
    case KnownMime::Compress: return "compress";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> MimeType::format() const noexcept {
  if (known_) {
    switch (*known_) {
      case KnownMime::Json: return "json";
      case KnownMime::JsonLines: return "json_lines";
      case KnownMime::Yaml: return "yaml";
      case KnownMime::Toml: return "toml";
      default: break;
    }
  }
  // Custom types reach this point, and so do known types without a case above. SVG has the suffix
  // "xml", which is not accepted, and so has no format.
  auto suffix = structured_suffix();
  if (suffix && (*suffix == "json" || *suffix == "yaml")) return suffix;
  return std::nullopt;
}

bool MimeType::is_filesystem() const noexcept { return in_rows(known_, {{62, 63}}); }
// Rows 5 to 11 run from CSV to ORC, leaving PUFFIN at 12 outside, and 44 to 46 are the
// spreadsheets XLS, XLSX and ODS.
bool MimeType::is_tabular() const noexcept { return in_rows(known_, {{5, 11}, {44, 46}}); }
// Rows 49 to 57 run from GZIP to SNAPPY, the single-stream compressions; the archives that hold
// files start at 58 with ZIP.
bool MimeType::is_encoding() const noexcept { return in_rows(known_, {{49, 57}}); }
bool MimeType::is_archive() const noexcept { return in_rows(known_, {{58, 61}}); }

bool MimeType::is_textual() const noexcept {
  // The top-level name covers the text/ rows, so the spans add just the textual rows outside it:
  // JSON to TOML, XML and SVG.
  if (is_text() || in_rows(known_, {{1, 4}, {23, 23}, {33, 33}})) return true;
  auto suffix = structured_suffix();
  return suffix && (*suffix == "xml" || *suffix == "json" || *suffix == "yaml" || *suffix == "toml");
}

bool MimeType::is_structured() const noexcept {
  // SVG is not in these spans but still counts as structured, through its "+xml" suffix. CBOR has
  // both a row and an accepted suffix, unlike in is_textual, since it is structured without being
  // text.
  if (in_rows(known_, {{1, 12}, {23, 23}, {25, 28}, {44, 46}})) return true;
  auto suffix = structured_suffix();
  return suffix && (*suffix == "xml" || *suffix == "json" || *suffix == "yaml" || *suffix == "toml" || *suffix == "cbor");
}

// Not the plain opposite of is_textual. DIRECTORY and a custom type such as "application/foo" are
// neither textual nor binary, so a caller must handle both answers being false.
bool MimeType::is_binary() const noexcept {
  // This test has to come first: SVG is an image by its top-level name and would be called binary
  // by the next line.
  if (is_textual()) return false;
  if (in_rows(known_, {{49, 61}}) || is_image() || is_audio() || is_video() || is_font()) return true;
  return in_rows(known_, {{0, 0}, {7, 12}, {24, 28}, {44, 48}, {63, 63}});
}

// For " \tcsv " the answer is "csv" and 2. Blank text gives an empty view and its full length,
// because the second loop stops at `begin`.
std::pair<std::string_view, std::size_t> trim_blanks(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && is_blank(text[end - 1])) --end;
  return {text.substr(begin, end - begin), begin};
}

// Known texts and their spellings are compared before any syntax check, so a custom value never
// carries the text of a known type. Equality and order, which compare texts, rely on that and on
// the lower-casing at the end.
Result<MimeType> parse_mime_type(std::string_view text, Word target, uint64_t base) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const Row& r = kRows[i];
    if (equal_ignoring_ascii_case(text, r.text)) return MimeType(static_cast<KnownMime>(i));
    for (std::string_view spelling : r.spellings) {
      // The guard skips unused places in the row; without it an empty text would match the first
      // row instead of reaching the error below.
      if (!spelling.empty() && equal_ignoring_ascii_case(text, spelling)) return MimeType(static_cast<KnownMime>(i));
    }
  }
  std::size_t slash = text.find('/');
  if (text.empty() || slash == std::string_view::npos) return parse_error(target, base, "expected MIME type/subtype");
  if (std::size_t second = text.find('/', slash + 1); second != std::string_view::npos) {
    // For "a/b/c" with base 0 this reports position 3, the second slash.
    return parse_error(target, base + second, "MIME name must contain exactly one slash");
  }
  KS_TRY(check_name_part(text.substr(0, slash), target, base, false));
  // The subtype starts one past the slash: "text/" with base 0 reports its empty subtype at
  // position 5.
  KS_TRY(check_name_part(text.substr(slash + 1), target, base + slash + 1, true));
  // Looks for capitals first so that a text already in lower case is copied once, without the
  // intermediate string.
  bool upper = false;
  for (char c : text) upper |= c >= 'A' && c <= 'Z';
  if (!upper) return MimeType(Text::copy_unchecked(text));
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return MimeType(Text::copy_unchecked(lower));
}

// A slash decides which reader is used. The extension reader gets the untrimmed text because it
// trims for itself; passing `kept` would lose the offset from its error positions.
Result<MimeType> mime_type_from_value(std::string_view text) {
  auto [kept, offset] = trim_blanks(text);
  if (kept.find('/') != std::string_view::npos) return parse_mime_type(kept, "MIME type", offset);
  return mime_type_from_extension(text);
}

Result<MimeType> mime_type_from_extension(std::string_view text) {
  auto [kept, offset] = trim_blanks(text);
  if (kept.starts_with(".")) {
    kept.remove_prefix(1);
    ++offset;
  }
  // One leading dot is already gone, so ".tar.gz" fails here at position 1 because of its inner
  // dot. Extensions that stand for two types are answered by compound_extension instead.
  if (kept.empty() || kept.find_first_of("./\\") != std::string_view::npos) {
    return parse_error("MIME extension", offset, "expected one non-empty filename extension");
  }
  // The longest extensions in the table, "markdown" and "protobuf", have 8 bytes, so longer text
  // needs no search. Raise the limit when adding a longer one.
  if (kept.size() <= 8) {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      for (std::string_view e : kRows[i].extensions) {
        if (!e.empty() && equal_ignoring_ascii_case(kept, e)) return MimeType(static_cast<KnownMime>(i));
      }
    }
  }
  return parse_error("MIME extension", offset, "unknown filename extension");
}

Result<MimeType> mime_type_from_content_coding(std::string_view text) {
  auto [kept, offset] = trim_blanks(text);
  static constexpr std::pair<std::string_view, KnownMime> kCodings[] = {
      {"br", KnownMime::Brotli}, {"zstd", KnownMime::Zstd}, {"gzip", KnownMime::Gzip},
      {"deflate", KnownMime::Zlib}, {"compress", KnownMime::Compress},
  };
  for (auto [token, known] : kCodings) {
    if (equal_ignoring_ascii_case(kept, token)) return MimeType(known);
  }
  // Recognised apart from unknown tokens just to give a more precise reason; it is an error all
  // the same.
  if (equal_ignoring_ascii_case(kept, "identity")) {
    return parse_error("content coding", offset, "identity must not appear in Content-Encoding");
  }
  return parse_error("content coding", offset, "unknown or unsupported HTTP content coding");
}

// Walks the parameters with one index that moves forward over separator, name, equals sign and
// value. Nothing of them is kept: the walk serves to reject malformed values, while the type
// itself is parsed before it starts.
Result<MimeType> parse_content_type(std::string_view text) {
  constexpr Word kTarget = "content type";
  auto [kept, base] = trim_blanks(text);
  std::size_t semi = kept.find(';');
  std::string_view mime = kept.substr(0, semi);
  while (!mime.empty() && is_blank(mime.back())) mime.remove_suffix(1);
  if (mime.empty() || mime.find('/') == std::string_view::npos) {
    return parse_error(kTarget, base, "expected a MIME type/subtype before parameters");
  }
  KS_ASSIGN_OR_RETURN(MimeType type, parse_mime_type(mime, kTarget, base));
  if (semi == std::string_view::npos) return type;

  // Names seen so far, folded to lower case: compared one by one while
  // there are few, through a hash set from the ninth on.
  std::vector<std::string> names;
  std::unordered_set<std::string> name_set;
  const std::string_view t = kept;
  std::size_t i = semi;
  auto at = [&](std::size_t pos) { return base + pos; };
  while (i < t.size()) {
    // Holds at the start, where `semi` was found, and after each pass, which ends on a semicolon
    // or at the end. A trailing semicolon as in "text/html;" therefore starts another pass and
    // fails with an empty name at position 10.
    if (t[i] != ';') return parse_error(kTarget, at(i), "expected semicolon before Content-Type parameter");
    ++i;
    while (i < t.size() && is_blank(t[i])) ++i;
    std::size_t name_start = i;
    while (i < t.size() && is_token_char(t[i])) ++i;
    if (i == name_start) return parse_error(kTarget, at(name_start), "Content-Type parameter name must not be empty");
    std::string name(t.substr(name_start, i - name_start));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    bool duplicate = false;
    if (names.size() < 8) {
      for (const std::string& seen : names) duplicate |= seen == name;
      if (!duplicate) {
        names.push_back(name);
        // The eighth name moves the list into the set. From then on `names` stays at eight
        // entries, and the set alone takes and tests further names.
        if (names.size() == 8) name_set.insert(names.begin(), names.end());
      }
    } else {
      duplicate = !name_set.insert(name).second;
    }
    if (duplicate) return parse_error(kTarget, at(name_start), "duplicate Content-Type parameter");
    while (i < t.size() && is_blank(t[i])) ++i;
    if (i == t.size() || t[i] != '=') return parse_error(kTarget, at(i), "expected equals after Content-Type parameter name");
    ++i;
    while (i < t.size() && is_blank(t[i])) ++i;
    if (i == t.size()) return parse_error(kTarget, at(i), "Content-Type parameter value must not be empty");
    // Quoted values need their own scan, since a semicolon inside them, as in charset="a;b", does
    // not end the parameter.
    if (t[i] == '"') {
      ++i;
      bool closed = false;
      while (i < t.size()) {
        auto b = static_cast<uint8_t>(t[i]);
        if (b == '"') {
          closed = true;
          ++i;
          break;
        }
        if (b == '\\') {
          // A backslash as the last byte has nothing to escape; leaving the loop with `closed`
          // still false turns it into the unterminated error.
          if (i + 1 == t.size()) break;
          auto e = static_cast<uint8_t>(t[i + 1]);
          if (!(e == '\t' || (e >= 0x20 && e <= 0x7E) || e >= 0x80)) {
            return parse_error(kTarget, at(i + 1), "invalid escaped byte in quoted Content-Type parameter");
          }
          // Steps over the escaped byte too, so an escaped quote does not close the value.
          i += 2;
          continue;
        }
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E) || b >= 0x80)) {
          return parse_error(kTarget, at(i), "invalid byte in quoted Content-Type parameter");
        }
        ++i;
      }
      if (!closed) return parse_error(kTarget, at(t.size()), "unterminated quoted Content-Type parameter");
    } else {
      std::size_t value_start = i;
      while (i < t.size() && is_token_char(t[i])) ++i;
      if (i == value_start) return parse_error(kTarget, at(value_start), "Content-Type parameter value must not be empty");
    }
    while (i < t.size() && is_blank(t[i])) ++i;
    if (i < t.size() && t[i] != ';') return parse_error(kTarget, at(i), "unexpected data after Content-Type parameter");
  }
  return type;
}

// The first type of the pair is the content and the second its compression: "tgz" gives TAR and
// GZIP. Unlike mime_type_from_extension it does not trim, so "tgz " gives nothing.
std::optional<std::pair<MimeType, MimeType>> compound_extension(std::string_view e) noexcept {
  // The text after one leading dot is the extension, blanks and all.
  if (e.starts_with(".")) e.remove_prefix(1);
  static constexpr std::tuple<std::string_view, KnownMime, KnownMime> kCompounds[] = {
      {"tgz", KnownMime::Tar, KnownMime::Gzip},   {"tbz", KnownMime::Tar, KnownMime::Bzip2},
      {"tbz2", KnownMime::Tar, KnownMime::Bzip2}, {"txz", KnownMime::Tar, KnownMime::Xz},
      {"tzst", KnownMime::Tar, KnownMime::Zstd},  {"svgz", KnownMime::Svg, KnownMime::Gzip},
  };
  for (auto [name, base, coding] : kCompounds) {
    if (equal_ignoring_ascii_case(e, name)) return std::pair(MimeType(base), MimeType(coding));
  }
  return std::nullopt;
}

}  // namespace kestrum::mime_type
