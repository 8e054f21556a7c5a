/*
 * Converts bytes between UTF-8 text and the supported charsets, and resolves charset names and
 * aliases. Every single-byte page runs through one table-driven decoder and encoder whose tables
 * are built from the high-half arrays, while UTF-8, UTF-16 and US-ASCII have loops of their own.
 * The public functions mostly switch on the charset and forward to these helpers, so strict, lossy
 * and passthrough behaviour differ only in what happens at an unreadable part. Output is appended
 * to a string the caller owns, and positions in errors count bytes of the input. The name list and
 * the table list are both indexed by the numeric value of the enum, so their order must follow it.
 */
#include "kestrum/string/fold.h"
#include "kestrum/charset/charset.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kestrum/ascii/ascii.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/string/trim.h"
#include "kestrum/string/unicode.h"

namespace kestrum::charset {

namespace {

// Indexed by the value of Charset: charset_name reads entry N for enum value N and parse_charset
// casts a matching index back. Reordering either list alone would silently pair names with the
// wrong charset.
constexpr std::array<Word, kCharsetCount> kNames = {
    "utf-8",        "utf-16le",     "utf-16be",     "us-ascii", "iso-8859-1",
    "iso-8859-2",   "iso-8859-15",  "windows-1250", "windows-1251",
    "windows-1252", "ibm437",       "ibm850",       "macintosh",
};

// One accepted spelling that is not the canonical name; charset_name does not give it back.
struct Alias {
  std::string_view name;
  Charset charset;
};

// Scanned from top to bottom after the canonical names, so the first match wins. Only ASCII case
// is folded in the comparison; hyphens and underscores count, which is why "utf_16_le" and
// "utf-16-le" are separate rows.
constexpr Alias kAliases[] = {
    {"utf8", Charset::Utf8},
    {"utf_8", Charset::Utf8},
    {"u8", Charset::Utf8},
    {"unicode-1-1-utf-8", Charset::Utf8},
    {"csutf8", Charset::Utf8},
    {"utf16le", Charset::Utf16Le},
    {"utf-16-le", Charset::Utf16Le},
    {"utf_16_le", Charset::Utf16Le},
    {"csutf16le", Charset::Utf16Le},
    {"utf16be", Charset::Utf16Be},
    {"utf-16-be", Charset::Utf16Be},
    {"utf_16_be", Charset::Utf16Be},
    {"csutf16be", Charset::Utf16Be},
    {"ascii", Charset::Ascii},
    {"usascii", Charset::Ascii},
    {"us", Charset::Ascii},
    {"iso-ir-6", Charset::Ascii},
    {"iso646-us", Charset::Ascii},
    {"ansi_x3.4-1968", Charset::Ascii},
    {"ansi_x3.4-1986", Charset::Ascii},
    {"cp367", Charset::Ascii},
    {"ibm367", Charset::Ascii},
    {"csascii", Charset::Ascii},
    {"iso8859-1", Charset::Latin1},
    {"iso_8859-1", Charset::Latin1},
    {"iso88591", Charset::Latin1},
    {"8859-1", Charset::Latin1},
    {"latin1", Charset::Latin1},
    {"latin-1", Charset::Latin1},
    {"l1", Charset::Latin1},
    {"iso-ir-100", Charset::Latin1},
    {"cp819", Charset::Latin1},
    {"ibm819", Charset::Latin1},
    {"csisolatin1", Charset::Latin1},
    {"iso8859-2", Charset::Latin2},
    {"iso_8859-2", Charset::Latin2},
    {"iso88592", Charset::Latin2},
    {"8859-2", Charset::Latin2},
    {"latin2", Charset::Latin2},
    {"latin-2", Charset::Latin2},
    {"l2", Charset::Latin2},
    {"iso-ir-101", Charset::Latin2},
    {"csisolatin2", Charset::Latin2},
    {"iso8859-15", Charset::Latin9},
    {"iso_8859-15", Charset::Latin9},
    {"iso885915", Charset::Latin9},
    {"8859-15", Charset::Latin9},
    {"latin9", Charset::Latin9},
    {"latin-9", Charset::Latin9},
    {"l9", Charset::Latin9},
    {"iso-ir-203", Charset::Latin9},
    {"csisolatin9", Charset::Latin9},
    {"cp1250", Charset::Cp1250},
    {"windows1250", Charset::Cp1250},
    {"x-cp1250", Charset::Cp1250},
    {"cp1251", Charset::Cp1251},
    {"windows1251", Charset::Cp1251},
    {"x-cp1251", Charset::Cp1251},
    {"cp1252", Charset::Cp1252},
    {"windows1252", Charset::Cp1252},
    {"x-cp1252", Charset::Cp1252},
    {"cp437", Charset::Cp437},
    {"437", Charset::Cp437},
    {"oem-us", Charset::Cp437},
    {"cspc8codepage437", Charset::Cp437},
    {"cp850", Charset::Cp850},
    {"850", Charset::Cp850},
    {"cspc850multilingual", Charset::Cp850},
    {"mac", Charset::MacRoman},
    {"macroman", Charset::MacRoman},
    {"mac-roman", Charset::MacRoman},
    {"x-mac-roman", Charset::MacRoman},
    {"csmacintosh", Charset::MacRoman},
};
// Adding or removing an alias stops the build until this count is changed with it.
static_assert(std::size(kAliases) == 73);


#include "kestrum/charset/single_byte_tables.inc"

// One single-byte code page: the characters of its high half (bytes 0x80 to
// 0xFF, U+FFFD for an unassigned byte), their UTF-8 forms, and the assigned
// (character, byte) pairs sorted by character for encoding.
struct CharsetTable {
  struct Pair {
    char16_t c;
    uint8_t byte;
  };
  // Points at the array given to make_table and does not own it, so that array must outlive the
  // table.
  const char16_t* high;
  std::array<std::array<char, 3>, 128> utf8{};
  // Length of the UTF-8 form at the same index; 0 marks an unassigned byte, and the decoder relies
  // on that mark alone.
  std::array<uint8_t, 128> utf8_length{};
  // Only the first pair_count entries mean anything; the rest stay zero and must be kept out of
  // searches.
  std::array<Pair, 128> pairs{};
  int pair_count = 0;
};

// Index i stands for byte 0x80 + i throughout. As a worked case, byte 0x80 of windows-1252 is
// U+20AC, which takes the last branch and is stored as E2 82 AC with length 3 and as the pair
// (U+20AC, 0x80).
constexpr CharsetTable make_table(const char16_t (&high)[128]) {
  CharsetTable t{high};
  for (int i = 0; i < 128; ++i) {
    char16_t c = high[i];
    // Skipping here leaves the length at 0 and adds no pair, so the byte is unassigned for
    // decoding and U+FFFD itself cannot be encoded through the table.
    if (c == 0xFFFD) continue;
    auto& out = t.utf8[i];
    if (c < 0x80) {
      out[0] = static_cast<char>(c);
      t.utf8_length[i] = 1;
    } else if (c < 0x800) {
      out[0] = static_cast<char>(0xC0 | (c >> 6));
      out[1] = static_cast<char>(0x80 | (c & 0x3F));
      t.utf8_length[i] = 2;
    } else {
      out[0] = static_cast<char>(0xE0 | (c >> 12));
      out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (c & 0x3F));
      t.utf8_length[i] = 3;
    }
    t.pairs[t.pair_count++] = {c, static_cast<uint8_t>(0x80 + i)};
  }
  // table_byte does a binary search, so the pairs must be in character order. The sort stops at
  // pair_count, as the zeroed tail would otherwise move to the front.
  std::sort(t.pairs.begin(), t.pairs.begin() + t.pair_count,
            [](const CharsetTable::Pair& a, const CharsetTable::Pair& b) { return a.c < b.c; });
  return t;
}

// In the order of the single-byte members of Charset (Latin1 .. MacRoman).
constexpr CharsetTable kTables[] = {
    make_table(kIso88591),   make_table(kIso88592),
    make_table(kIso885915),  make_table(kWindows1250), make_table(kWindows1251),
    make_table(kWindows1252), make_table(kIbm437),     make_table(kIbm850),
    make_table(kMacintosh),
};
// Checks that there is one table for each enum value from Latin1 to MacRoman. It checks the count
// only; the order has to be kept by hand.
static_assert(std::size(kTables) == static_cast<std::size_t>(Charset::MacRoman) -
                                        static_cast<std::size_t>(Charset::Latin1) + 1);

// Must be called only with a single-byte charset. Cp1252 has value 9 and Latin1 value 4, so it
// reads entry 5; a value below Latin1 would wrap round to a huge index outside the array.
const CharsetTable& table_of(Charset charset) noexcept {
  return kTables[static_cast<std::size_t>(charset) - static_cast<std::size_t>(Charset::Latin1)];
}

// Gives the byte for a character, or nothing when the page lacks it. ASCII maps to itself without
// a search, since the pairs cover only the high half.
std::optional<uint8_t> table_byte(const CharsetTable& table, char32_t c) noexcept {
  if (c < 0x80) return static_cast<uint8_t>(c);
  const auto* end = table.pairs.begin() + table.pair_count;
  const auto* it = std::lower_bound(table.pairs.begin(), end, c,
                                    [](const CharsetTable::Pair& p, char32_t v) { return p.c < v; });
  // lower_bound gives the first pair not below c, which may be a different character, so equality
  // is checked as well. A character above U+FFFF is greater than every 16-bit key and ends up at
  // `end`.
  if (it == end || it->c != c) return std::nullopt;
  return it->byte;
}

using unicode::append_utf8;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What stands at one position of UTF-8 input: a whole character of `length`
// bytes, an invalid subpart of `length` bytes (the maximal prefix of a
// character that a decoder replaces by one U+FFFD), or a valid prefix that
// the end of the input cuts.
struct Utf8Step {
  enum class Kind : uint8_t { Whole, Invalid, Cut };
  Kind kind;
  std::size_t length;
};

// Needs left to be at least 1, because p[0] is read at once. The length returned is never 0, which
// is what lets the calling loops move forward.
Utf8Step utf8_step(const unsigned char* p, std::size_t left) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) return {Utf8Step::Kind::Whole, 1};
  // Picks the expected length from the lead byte. Stray continuation bytes 0x80 to 0xBF, the leads
  // 0xC0 and 0xC1 (overlong forms only) and 0xF5 upwards get 0 and are invalid on their own.
  std::size_t want = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (want == 0) return {Utf8Step::Kind::Invalid, 1};
  std::size_t n = 1;
  while (n < want && n < left) {
    unsigned char b = p[n];
    if ((b & 0xC0) != 0x80) break;
    if (n == 1) {
      // The second byte has a narrower range after four leads: E0 and F0 exclude overlong forms,
      // ED excludes the surrogates, and F4 excludes values above U+10FFFF. Stopping here leaves n
      // at 1, so ED A0 80 is reported as an invalid part of one byte.
      if ((c == 0xE0 && b < 0xA0) || (c == 0xED && b >= 0xA0) || (c == 0xF0 && b < 0x90) ||
          (c == 0xF4 && b >= 0x90))
        break;
    }
    ++n;
  }
  // Completeness is tested first, so a whole character that ends exactly at the end of the input
  // is not taken for a cut one. With E2 82, input that ends there gives Cut with length 2, while
  // E2 82 41 gives Invalid with length 2.
  if (n == want) return {Utf8Step::Kind::Whole, n};
  if (n == left) return {Utf8Step::Kind::Cut, n};
  return {Utf8Step::Kind::Invalid, n};
}

// Appends the ASCII run at the start of `bytes` and answers its length.
std::size_t append_ascii_run(std::string_view bytes, std::string& buffer) {
  std::size_t run = ascii::find_non_ascii(bytes);
  // With no high byte present the whole view is the run, so callers can compare the result with
  // the size to detect the end.
  if (run == std::string_view::npos) run = bytes.size();
  buffer.append(bytes.data(), run);
  return run;
}

// Validates everything before the single append at the end, which is how a failure leaves the
// buffer untouched. The error position is the start of the bad sequence, not the byte that broke
// it: 61 E2 28 fails at offset 1 with byte 0xe2.
Status decode_utf8_strict(std::string_view bytes, std::string& buffer) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = utf8_step(p + i, bytes.size() - i);
    if (step.kind == Utf8Step::Kind::Invalid) return error_unassigned_byte("utf-8", i, p[i]);
    if (step.kind == Utf8Step::Kind::Cut)
      return error_expected_got_end("utf-8", i, "a whole UTF-8 sequence");
    i += step.length;
  }
  buffer.append(bytes);
  return ok();
}

// Copies well-formed UTF-8 and hands each ill-formed part (a maximal
// invalid subpart, or a sequence the end cuts) to `ill_formed`.
template <class F>
void walk_utf8(std::string_view bytes, std::string& buffer, F&& ill_formed) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += append_ascii_run(bytes.substr(i), buffer);
    // The ASCII run may have used up the input, and utf8_step would then read past its end.
    if (i == bytes.size()) break;
    Utf8Step step = utf8_step(p + i, bytes.size() - i);
    if (step.kind == Utf8Step::Kind::Whole) {
      buffer.append(bytes.substr(i, step.length));
    } else {
      // The callback gets the part as a view of the input and may append to the same buffer, so
      // its output lands in the right place between the copied pieces.
      ill_formed(bytes.substr(i, step.length));
    }
    i += step.length;
  }
}

void decode_utf8_lossy(std::string_view bytes, std::string& buffer) {
  walk_utf8(bytes, buffer, [&](std::string_view) { buffer.append(kReplacement); });
}

Status decode_ascii_strict(std::string_view bytes, std::string& buffer) {
  // The run is appended before the check, so the ASCII prefix stays in the buffer when a later
  // byte fails.
  std::size_t run = append_ascii_run(bytes, buffer);
  if (run < bytes.size()) {
    return error_unassigned_byte("us-ascii", run, static_cast<uint8_t>(bytes[run]));
  }
  return ok();
}

void decode_ascii_lossy(std::string_view bytes, std::string& buffer) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += append_ascii_run(bytes.substr(i), buffer);
    if (i == bytes.size()) break;
    buffer.append(kReplacement);
    ++i;
  }
}

// What the single-byte decoder does with a byte its page leaves unassigned. Only Fail can make it
// return an error, so callers using the other two modes may drop the status.
enum class Unassigned : uint8_t { Fail, Replace, PassThrough };

// The mode is a template parameter, so `if constexpr` keeps just one of the unassigned branches in
// each instance.
template <Unassigned kMode>
Status decode_single_byte_as(Charset charset, std::string_view bytes, std::string& buffer) {
  const CharsetTable& table = table_of(charset);
  buffer.reserve(buffer.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += append_ascii_run(bytes.substr(i), buffer);
    if (i == bytes.size()) break;
    auto byte = static_cast<uint8_t>(bytes[i]);
    // The ASCII run has ended, so byte is at least 0x80 and the subtraction cannot go below zero.
    uint8_t length = table.utf8_length[byte - 0x80];
    if (length != 0) {
      buffer.append(table.utf8[byte - 0x80].data(), length);
    } else if constexpr (kMode == Unassigned::Fail) {
      return error_unassigned_byte(charset_name(charset), i, byte);
    } else if constexpr (kMode == Unassigned::Replace) {
      buffer.append(kReplacement);
    } else {
      // The byte value is used as the code point, so 0x81 becomes U+0081, written as the two bytes
      // C2 81.
      append_utf8(buffer, byte);
    }
    ++i;
  }
  return ok();
}

template <bool kStrict>
Status decode_single_byte(Charset charset, std::string_view bytes, std::string& buffer) {
  return decode_single_byte_as<kStrict ? Unassigned::Fail : Unassigned::Replace>(charset, bytes, buffer);
}

// Well-formed UTF-8 copied; every byte of an ill-formed part read as
// windows-1252 with passthrough.
void decode_utf8_lenient(std::string_view bytes, std::string& buffer) {
  // Each byte of an ill-formed part is 0x80 or above, so each becomes one character. E2 82
  // followed by 41 gives U+00E2, U+201A and then the letter A.
  walk_utf8(bytes, buffer, [&](std::string_view part) {
    (void)decode_single_byte_as<Unassigned::PassThrough>(Charset::Cp1252, part, buffer);
  });
}

// Turns a position within one chunk into a position in the stream: offset 3 in a chunk that starts
// at 4096 becomes 4099. Errors that are not Codec errors pass through unchanged, and the sum stops
// at UINT64_MAX rather than wrapping.
Error moved(Error error, uint64_t shift) {
  const auto* codec = error_as<errors::Codec>(error);
  if (codec == nullptr || shift == 0) return error;
  uint64_t position = codec->position > UINT64_MAX - shift ? UINT64_MAX : codec->position + shift;
  return Error::codec(codec->format, position, codec->reason);
}

uint16_t utf16_unit(const unsigned char* p, ByteOrder order) noexcept {
  return order == ByteOrder::Little ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                    : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

Word utf16_name(ByteOrder order) noexcept {
  return order == ByteOrder::Little ? Word("utf-16le") : Word("utf-16be");
}

template <bool kStrict>
Status decode_utf16(ByteOrder order, std::string_view bytes, std::string& buffer) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  // A two-byte unit yields at most three UTF-8 bytes, and a four-byte pair yields four, so one and
  // a half times the input covers all whole units.
  buffer.reserve(buffer.size() + n + n / 2);
  while (i + 2 <= n) {
    uint16_t unit = utf16_unit(p + i, order);
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(buffer, unit);
      i += 2;
      continue;
    }
    // A high surrogate needs two more bytes after it. If they are not there, it is treated as a
    // lone surrogate, even when one odd byte follows.
    if (unit <= 0xDBFF && i + 4 <= n) {
      uint16_t low = utf16_unit(p + i + 2, order);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The high unit gives the upper ten bits and the low unit the lower ten. For D83D DE00
        // this is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(buffer, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (low - 0xDC00));
        i += 4;
        continue;
      }
    }
    // A lone surrogate; a unit read after a high surrogate that was not a
    // low one is read again on its own.
    if constexpr (kStrict) {
      return error_lone_surrogate(utf16_name(order), i, unit);
    } else {
      buffer.append(kReplacement);
      i += 2;
    }
  }
  // The loop leaves at most one byte over, so this runs only for input of odd length.
  if (i < n) {
    if constexpr (kStrict) {
      return error_expected_got_end(utf16_name(order), i, "a whole 16-bit code unit");
    } else {
      buffer.append(kReplacement);
    }
  }
  return ok();
}

}  // namespace

Word charset_name(Charset charset) noexcept { return kNames[static_cast<std::size_t>(charset)]; }

Result<Charset> parse_charset(std::string_view text) {
  // The trimmed name is used for matching only; the error below quotes the text as it was given.
  std::string_view name = string::trim_unicode_white_space(text);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The cast is valid because kNames follows the order of the enum.
    if (kestrum::string::equal_ignoring_ascii_case(name, kNames[i].view())) return static_cast<Charset>(i);
  }
  for (const Alias& alias : kAliases) {
    if (kestrum::string::equal_ignoring_ascii_case(name, alias.name)) return alias.charset;
  }
  std::string reason = "expected one of ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) reason.append(", ");
    reason.append(kNames[i].view());
  }
  reason.append(", or a known alias, got ");
  write_quoted(reason, text);
  return Error::parse("charset", 0, Text::copy_unchecked(reason));
}

Error error_unassigned_byte(Word charset, uint64_t position, uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string reason = "expected a byte this charset assigns, got 0x";
  // The high four bits come first, then the low four, so 0x8d is always written with two digits.
  reason.push_back(kHex[byte >> 4]);
  reason.push_back(kHex[byte & 15]);
  return Error::codec(charset, position, Text::copy_unchecked(reason));
}

Error error_unencodable_scalar(Word charset, uint64_t position, char32_t scalar) {
  return Error::codec(
      charset, position,
      Text::copy_unchecked(fmt::format("expected a scalar this charset holds, got U+{:04X}",
                                       static_cast<uint32_t>(scalar))));
}

Error error_lone_surrogate(Word charset, uint64_t position, uint16_t unit) {
  return Error::codec(
      charset, position,
      Text::copy_unchecked(fmt::format("expected a surrogate pair, got the lone unit 0x{:04x}", unit)));
}

Error error_expected_got_end(Word charset, uint64_t position, Word what) {
  std::string reason = "expected ";
  reason.append(what.view()).append(", got the end of the input");
  return Error::codec(charset, position, Text::copy_unchecked(reason));
}

Status decode_charset_strict(Charset charset, std::string_view bytes, std::string& buffer) {
  switch (charset) {
    case Charset::Utf8:
      return decode_utf8_strict(bytes, buffer);
    case Charset::Utf16Le:
      return decode_utf16_strict(ByteOrder::Little, bytes, buffer);
    case Charset::Utf16Be:
      return decode_utf16_strict(ByteOrder::Big, bytes, buffer);
    case Charset::Ascii:
      buffer.reserve(buffer.size() + bytes.size());
      return decode_ascii_strict(bytes, buffer);
    // All remaining charsets are single-byte pages, which is what table_of requires. A new
    // multi-byte charset needs its own case here and in the other switches that fall back to the
    // tables.
    default:
      return decode_single_byte<true>(charset, bytes, buffer);
  }
}

void decode_charset_lossy(Charset charset, std::string_view bytes, std::string& buffer) {
  switch (charset) {
    case Charset::Utf8:
      // This is a starting size, not a bound: one bad byte becomes three bytes of U+FFFD, and the
      // string then grows as needed.
      buffer.reserve(buffer.size() + bytes.size());
      return decode_utf8_lossy(bytes, buffer);
    case Charset::Utf16Le:
      return decode_utf16_lossy(ByteOrder::Little, bytes, buffer);
    case Charset::Utf16Be:
      return decode_utf16_lossy(ByteOrder::Big, bytes, buffer);
    case Charset::Ascii:
      buffer.reserve(buffer.size() + bytes.size());
      return decode_ascii_lossy(bytes, buffer);
    default:
      (void)decode_single_byte<false>(charset, bytes, buffer);
      return;
  }
}

// Reaches table_of without a check, so the charset must be one of the single-byte pages.
void decode_single_byte_passthrough(Charset charset, std::string_view bytes, std::string& buffer) {
  (void)decode_single_byte_as<Unassigned::PassThrough>(charset, bytes, buffer);
}

Status decode_charset_chunk(Charset charset, bool lenient, std::string_view chunk, std::size_t complete_length,
                            uint64_t stream_position, std::string& buffer) {
  // A complete_length beyond the chunk is clamped to the chunk. Bytes after the complete part are
  // not added to the buffer in either mode.
  std::string_view complete = chunk.substr(0, std::min(complete_length, chunk.size()));
  if (lenient) {
    switch (charset) {
      case Charset::Utf8:
      case Charset::Ascii:
        // US-ASCII shares the UTF-8 path, so well-formed UTF-8 under a US-ASCII label is kept
        // rather than read byte by byte.
        decode_utf8_lenient(complete, buffer);
        return ok();
      case Charset::Utf16Le:
      case Charset::Utf16Be:
        decode_charset_lossy(charset, complete, buffer);
        return ok();
      default:
        decode_single_byte_passthrough(charset, complete, buffer);
        return ok();
    }
  }
  Status first = decode_charset_strict(charset, complete, buffer);
  if (first) return first;
  // The complete part alone can make a bad sequence look cut. For 41 E2 28 with a complete length
  // of 2, the first pass reports the end of the input at offset 1, while the whole chunk shows an
  // invalid byte 0xe2 there.
  if (chunk.size() > complete.size()) {
    // The second pass runs only for its error; a separate string keeps its output from being added
    // to the buffer a second time.
    std::string scratch;
    Status whole = decode_charset_strict(charset, chunk, scratch);
    if (!whole) return moved(std::move(whole).error(), stream_position);
  }
  // Reached when there were no extra bytes, or when the whole chunk decoded well; the failure of
  // the complete part is then the one reported.
  return moved(std::move(first).error(), stream_position);
}

Status decode_utf16_strict(ByteOrder order, std::string_view bytes, std::string& buffer) {
  return decode_utf16<true>(order, bytes, buffer);
}

void decode_utf16_lossy(ByteOrder order, std::string_view bytes, std::string& buffer) {
  (void)decode_utf16<false>(order, bytes, buffer);
}

Result<Text> decode_charset_text(Charset charset, std::string_view bytes) {
  if (charset == Charset::Utf8 || charset == Charset::Ascii) {
    // Valid input is its own text; only the check is needed.
    std::size_t high = ascii::find_non_ascii(bytes);
    // Pure ASCII is copied straight from the input with no intermediate buffer. Anything else
    // falls through to the strict decoder, which also builds the error for US-ASCII.
    if (high == std::string_view::npos) return Text::copy_unchecked(bytes);
  }
  std::string buffer;
  KS_TRY(decode_charset_strict(charset, bytes, buffer));
  return Text::copy_unchecked(buffer);
}

namespace {

// Appends the bytes of `text` in `charset` to `out`; on failure `out` is
// left as it was given.
Status append_encoded(Charset charset, std::string_view text, std::string& out) {
  // Remembered so that the table branch can cut off what it has already appended when a later
  // character has no byte.
  const std::size_t before = out.size();
  switch (charset) {
    case Charset::Utf8:
      out.append(text);
      return ok();
    case Charset::Ascii: {
      // The check comes before the append, so this case has nothing to undo.
      KS_TRY(check_us_ascii_text(text));
      out.append(text);
      return ok();
    }
    case Charset::Utf16Le:
    case Charset::Utf16Be: {
      // Twice the text size is enough: one UTF-8 byte becomes two, two or three bytes become two,
      // and four stay four.
      out.reserve(before + text.size() * 2);
      auto put = [&](uint16_t unit) {
        char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        if (charset == Charset::Utf16Le) {
          out.push_back(lo);
          out.push_back(hi);
        } else {
          out.push_back(hi);
          out.push_back(lo);
        }
      };
      std::size_t pos = 0;
      while (pos < text.size()) {
        char32_t c = unicode::next_char(text, pos);
        if (c < 0x10000) {
          put(static_cast<uint16_t>(c));
        } else {
          // After the subtraction 20 bits remain, split ten and ten. U+1F600 gives 0xF600, hence
          // the units D83D and DE00, written in little-endian order as 3D D8 00 DE.
          c -= 0x10000;
          put(static_cast<uint16_t>(0xD800 + (c >> 10)));
          put(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        }
      }
      return ok();
    }
    default: {
      const CharsetTable& table = table_of(charset);
      out.reserve(before + text.size());
      std::size_t pos = 0;
      while (pos < text.size()) {
        auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
          out.push_back(static_cast<char>(b));
          ++pos;
          continue;
        }
        // next_char moves pos past the character, so its start is kept for the error position.
        std::size_t start = pos;
        char32_t c = unicode::next_char(text, pos);
        std::optional<uint8_t> byte = table_byte(table, c);
        if (!byte) {
          out.resize(before);
          return error_unencodable_scalar(charset_name(charset), start, c);
        }
        out.push_back(static_cast<char>(*byte));
      }
      return ok();
    }
  }
}

}  // namespace

// The view returned may point into scratch, so it is good only until scratch is next changed or
// destroyed. The text must not itself be a view of scratch, because scratch is cleared before the
// text is read.
Result<std::string_view> encode_text_charset(Charset charset, std::string_view text,
                                             std::string& scratch) {
  switch (charset) {
    case Charset::Utf8:
      return text;
    case Charset::Ascii:
      return check_us_ascii_text(text);
    default:
      scratch.clear();
      KS_TRY(append_encoded(charset, text, scratch));
      return std::string_view(scratch);
  }
}

// The text must not be a view into out, since growing out can move its storage while the text is
// still being read.
Status encode_text_into(Charset charset, std::string_view text, std::string& out) {
  return append_encoded(charset, text, out);
}

Text decode_charset_lenient(Charset charset, std::string_view bytes) {
  const bool utf16 = charset == Charset::Utf16Le || charset == Charset::Utf16Be;
  // UTF-16 is kept off this shortcut because bytes below 0x80 are not characters there: 41 00 in
  // little-endian order is the single letter A.
  if (!utf16 && ascii::find_non_ascii(bytes) == std::string_view::npos) return Text::copy_unchecked(bytes);
  if ((charset == Charset::Utf8 || charset == Charset::Ascii) && is_valid_utf8(bytes)) {
    // A US-ASCII declaration does not reject valid UTF-8.
    return Text::copy_unchecked(bytes);
  }
  std::string buffer;
  // A byte a page leaves unassigned becomes a two-byte character.
  buffer.reserve(utf16 ? bytes.size() + bytes.size() / 2 : bytes.size() * 2);
  // The value is passed as one complete chunk at stream position 0, so a UTF-8 sequence cut at its
  // end is read as windows-1252 instead of being held back.
  Status decoded = decode_charset_chunk(charset, true, bytes, bytes.size(), 0, buffer);
  if (!decoded) {
    buffer.clear();
    decode_charset_lossy(charset, bytes, buffer);
  }
  return Text::copy_unchecked(buffer);
}

// Counts without encoding. For a text of "a", U+20AC and U+1F600, UTF-16 gives 2 + 2 + 4 = 8 and a
// single-byte charset gives 3, although encoding may still fail for a character the page lacks.
uint64_t encoded_length_in_charset(Charset charset, std::string_view text) noexcept {
  if (charset == Charset::Utf8) return text.size();
  uint64_t length = 0;
  std::size_t pos = 0;
  bool utf16 = charset == Charset::Utf16Le || charset == Charset::Utf16Be;
  while (pos < text.size()) {
    char32_t c = unicode::next_char(text, pos);
    length += utf16 ? (c >= 0x10000 ? 4 : 2) : 1;
  }
  return length;
}

std::optional<char32_t> windows_1252_char(uint8_t byte) noexcept {
  if (byte < 0x80) return byte;
  // Reads the character array directly, as no UTF-8 form is needed; byte 0x80 gives U+20AC.
  char16_t c = table_of(Charset::Cp1252).high[byte - 0x80];
  if (c == 0xFFFD) return std::nullopt;
  return c;
}

// On success the result is a view of the same bytes, not a copy, so the caller must keep them
// alive.
Result<std::string_view> check_us_ascii_bytes(std::string_view bytes) {
  std::size_t high = ascii::find_non_ascii(bytes);
  if (high != std::string_view::npos) {
    return error_unassigned_byte("us-ascii", high, static_cast<uint8_t>(bytes[high]));
  }
  return bytes;
}

Result<std::string_view> check_us_ascii_text(std::string_view text) {
  const std::size_t high = ascii::find_non_ascii(text);
  if (high != std::string_view::npos) {
    // A separate cursor is used because next_char advances it, while the error needs the offset
    // where the character starts. Everything before that offset is ASCII, so in well-formed text
    // it is always a lead byte.
    std::size_t pos = high;
    return error_unencodable_scalar("us-ascii", high, unicode::next_char(text, pos));
  }
  return text;
}

}  // namespace kestrum::charset
