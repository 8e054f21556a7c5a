#pragma once
// The data type text grammar: reads the spelling of a data type ("int8",
// "decimal(10, 2)", "timestamp(6) with time zone", "int8[]") back into a
// DataType. Failures are Parse errors with the target "datatype", the byte
// offset where the problem was found and a reason that ends in "; near " and
// a quoted excerpt of the text. Text nests at most 64 levels; the depth is
// checked before each production recurses.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {


// A token as the parser keeps it: small and self-contained, so the parser
// hands out copies and no production holds a reference into its storage. A
// Word's text is the source between start and end; a Quoted token's text
// (escapes resolved) is kept by the parser, which DatatypeParser::text_of
// answers for either.
struct DatatypeToken {
  enum class Kind : uint8_t { Word, Quoted, Integer, Punct };
  Kind kind = Kind::Word;
  char punct = 0;         // Punct: the character
  int64_t integer = 0;    // Integer: the value; Quoted: the index of its text
  std::size_t start = 0;  // offset of the first byte (the opening quote of a Quoted)
  std::size_t end = 0;    // offset just past the last byte
};

// A token, or nothing past the last one.
using MaybeToken = std::optional<DatatypeToken>;

// The state every production reads from: the source text, the index of the
// current token and a window of lexed tokens. Tokens are lexed as the
// productions reach them, so a text refused early costs no more than the
// tokens read before the refusal. A lexing failure ends the tokens there; the
// entry reports it in place of whatever the productions made of the cut-off
// stream, as if the whole text had been lexed first.
//
// The productions never step back: every token read is at the current index
// or after it (position only grows), so a token behind the current one is
// never asked for again and its slot is reused. The window holds the tokens
// from the current one to the furthest look-ahead, a handful for any text, so
// a long text costs no more token memory than a short one. The texts of
// quoted tokens stay put for the parser's lifetime: a view of one outlives
// later look-aheads.
class DatatypeParser {
 public:
  explicit DatatypeParser(std::string_view source) : text(source) {}
  DatatypeParser(const DatatypeParser&) = delete;
  DatatypeParser& operator=(const DatatypeParser&) = delete;

  std::string_view text;
  std::size_t position = 0;

  MaybeToken current() const { return token_at(position); }
  MaybeToken peek(std::size_t ahead) const { return token_at(position + ahead); }
  // The token at an index at or after the current one, lexing up to it;
  // nothing past the last token or at a lexing failure.
  MaybeToken token_at(std::size_t index) const {
    if (index < count_) return slot(index);
    return lex_to(index);
  }
  // The text of a Word or Quoted token.
  std::string_view text_of(const DatatypeToken& t) const {
    if (t.kind == DatatypeToken::Kind::Quoted) return *quoted_[static_cast<std::size_t>(t.integer)];
    return text.substr(t.start, t.end - t.start);
  }
  // Where an error at the current token is reported: its start, or the end
  // of the text when no token is left.
  std::size_t here() const {
    const MaybeToken t = current();
    return t ? t->start : text.size();
  }
  // The first lexing failure of the whole text: the one met already, else
  // whatever the rest of the text (scanned, not kept) holds.
  Status lexing_failure() const;

 private:
  MaybeToken lex_to(std::size_t index) const;
  const DatatypeToken& slot(std::size_t index) const {
    // Reading behind the current token would find a slot already reused.
    if (index < first_ || index < position) [[unlikely]] behind_the_current_token();
    return window_[index & (capacity_ - 1)];
  }
  [[noreturn]] static void behind_the_current_token();
  // Makes room for one more token: drops the tokens behind the current one,
  // and widens the window when look-ahead fills it.
  void make_room() const;

  static constexpr std::size_t kInlineTokens = 16;
  mutable std::array<DatatypeToken, kInlineTokens> inline_ = {};
  mutable std::unique_ptr<DatatypeToken[]> wide_;
  // Token i sits at window_[i & (capacity_ - 1)] while first_ <= i < count_.
  mutable DatatypeToken* window_ = inline_.data();
  mutable std::size_t capacity_ = kInlineTokens;
  mutable std::size_t first_ = 0;
  mutable std::size_t count_ = 0;
  mutable std::size_t lexed_to_ = 0;
  mutable std::optional<Error> failure_;
  // The texts of the quoted tokens, by index, each in storage of its own
  // that never moves.
  mutable std::vector<std::unique_ptr<std::string>> quoted_;
  mutable std::string scratch_;
};

// A token with its own text, as lex_datatype answers it.
struct LexedDatatypeToken {
  DatatypeToken::Kind kind = DatatypeToken::Kind::Word;
  Text text = {};            // Word and Quoted: the text (escapes resolved)
  int64_t integer = 0;       // Integer: the value
  char punct = 0;            // Punct: the character
  std::size_t start = 0;
  std::size_t end = 0;
};

// The entry: reads one data type from the whole text.
Result<DataType> parse_datatype(std::string_view text);

// Every token of the text at once (the parser lexes as it goes).
Result<std::vector<LexedDatatypeToken>> lex_datatype(std::string_view text);
Result<DataType> parse_datatype_at(DatatypeParser& p, uint32_t depth);
Status check_datatype_depth(const DatatypeParser& p, uint32_t depth);

// The positioned Parse error: the message, "; near " and the excerpt of the
// text from 16 bytes before to 24 bytes after the offset.
Error error_near(std::string_view text, std::size_t offset, std::string_view message);

// Token operations.
Status error_expected(DatatypeParser& p, char c);
Status expect_word(DatatypeParser& p, std::string_view keyword);
bool peek_word_is(const DatatypeParser& p, std::string_view keyword);
bool take_named_key(DatatypeParser& p, std::string_view keyword);
std::optional<char> peek_open_bracket(const DatatypeParser& p);
std::optional<char> take_open_bracket(DatatypeParser& p);
bool take_separator(DatatypeParser& p);
Result<Text> read_name(DatatypeParser& p, std::string_view label);
Result<int64_t> read_integer(DatatypeParser& p, std::string_view label);
Result<bool> read_boolean(DatatypeParser& p, std::string_view label);
Result<DataType> parse_serie_suffix(DatatypeParser& p, DataType t, uint32_t depth);

// Whether the current token ends a data type: with no closer the punctuation
// "!", ")", ",", ";", ">", "?", "]", "}", a "[" right before "]", or the words
// not, required, null, nullable; with a closer that closer, "," and ";".
bool at_type_end(const DatatypeParser& p, std::optional<char> closer);

// A unit word (day to nanosecond, the interval layouts) and its token start.
struct UnitAt {
  TimeUnit unit;
  std::size_t start;
};
Result<UnitAt> read_temporal_unit(DatatypeParser& p, std::optional<char> closer, std::string_view label);

// The timestamp and interval productions.
Result<DataType> parse_timestamp_type(DatatypeParser& p, std::string_view folded_name, uint32_t depth);
Result<TimeUnit> parse_interval_layout(DatatypeParser& p, uint32_t depth);
Result<uint32_t> parse_timezone_param(DatatypeParser& p);

// ---- Fields inside type text ------------------------------------------------

// Metadata pairs in the order the text gives them.
using MetadataPairs = std::vector<std::pair<Text, Text>>;

// A child with a name the caller supplies when the text gives only a type
// (item, member_0, run_ends, values).
Result<Field> parse_item_field(DatatypeParser& p, Text default_name, bool default_nullable, uint32_t depth);
// A struct member: always named in the text ("a: int8", "a int8", field(...)).
Result<Field> parse_named_field(DatatypeParser& p, uint32_t depth);
// The explicit form: field(name, type, options...) or field{key: value, ...}.
Result<Field> parse_arrow_field(DatatypeParser& p, uint32_t depth, std::optional<Text> default_name);
// The nullability words and marks after a child's type.
Result<bool> parse_field_nullability(DatatypeParser& p, bool default_nullable);
// {key: value, ...}
Result<MetadataPairs> parse_metadata_object(DatatypeParser& p);

// ---- Building fields and nested types from parsed parts ---------------------

// A field from its parts; the metadata pairs pass the validation gate (keys
// made canonical, empty and repeated keys and bad values of the well-known
// keys refused) and are stored in key order.
Result<Field> field_from_parts(Text name, DataType dtype, bool nullable,
                               std::span<const std::pair<Text, Text>> pairs);
// The dictionary id (0 for none) and ordering a field carries.
struct DictionaryOptions {
  int64_t id = 0;
  bool ordered = false;
};
DictionaryOptions field_dictionary_options(const Field& field);
// A variant: a dense union whose members are numbered 0, 1, 2 in order.
Result<DataType> variant_from_members(std::vector<UnionMember> members);

}  // namespace kestrum::datatype
