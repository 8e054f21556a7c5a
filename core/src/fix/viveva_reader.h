#pragma once
// The state of one read of a vendor's VIveva XML dictionary file and the
// primitives every step of the read shares: the event pull over the file's
// bytes, attribute reads, reading past an element, and the errors and
// warnings of the read, each naming a byte position and a bounded excerpt.
//
// The bytes are walked once as XML events (no tree is built). The event
// reader loads no DTD and no external entity and refuses every entity
// declaration, so a document cannot expand past its own size.
//
// One reader lives for one file on the calling thread; nothing is shared.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/codeset.h"

namespace kestrum::fix {

// One declared tag of the file's vocabulary and the codes its maps gave it.
struct VocabularyEntry {
  Field field;
  std::vector<CodeEntry> codes;
  uint64_t position = 0;  // byte offset where the declaration was read
  int32_t tag = 0;
};

// A plain "$tag" normalization: another spelling of a declared tag's name.
struct TagNormalization {
  std::string name;
  uint64_t position = 0;
  int32_t tag = 0;
};

enum class XmlEventKind : uint8_t { Start, Empty, End, Text, Eof };

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  std::string name;  // local name: after the first ":" of the tag name
  // The attributes as written (names whole, values unescaped), in order.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string_view raw;  // a start tag's bytes between "<" and ">" ("/" dropped)
  std::string text;      // character data, references resolved
};

// Lookups over the vocabulary read so far, extended as entries arrive, so
// that resolving a map or a group name costs one probe, not a scan.
struct CfbLookups {
  struct Spelled {
    std::size_t last = 0;  // the latest entry with this spelling
    int32_t first_tag = 0;
    bool several_tags = false;
  };
  std::size_t indexed = 0;  // entries covered so far
  std::unordered_map<std::string, Spelled> by_display;  // display text, exact
  std::unordered_map<std::string, Spelled> by_loose_name;  // folded field name
  std::unordered_map<std::string, std::size_t> by_lower_name;  // ASCII lower-cased field name
};

class CfbReader {
 public:
  // `content` must outlive the reader.
  CfbReader(std::string_view content, std::optional<std::string> dialect);
  ~CfbReader();
  CfbReader(const CfbReader&) = delete;
  CfbReader& operator=(const CfbReader&) = delete;

  // The next event; malformed markup is cfb_syntax_error. After the end of
  // the document every call answers Eof.
  Result<XmlEvent> next();
  // Byte offset just past the last event read.
  uint64_t position() const noexcept { return position_; }
  std::string_view content() const noexcept { return content_; }
  const std::optional<std::string>& dialect() const noexcept { return dialect_; }

  std::vector<VocabularyEntry> entries;
  std::unordered_map<int32_t, std::size_t> tag_index;
  std::vector<Field> roots;
  // The message-type listing: entries, exact code -> position, folded alias -> position.
  std::vector<CodeEntry> msgtypes;
  std::unordered_map<std::string, std::size_t> msgtype_index;
  std::unordered_map<std::string, std::size_t> msgtype_aliases;
  std::vector<TagNormalization> normalizations;
  CfbLookups lookups;

 private:
  struct Parser;
  friend struct Parser;
  std::string_view content_;
  std::optional<std::string> dialect_;
  uint64_t position_ = 0;
  std::unique_ptr<Parser> parser_;
};

// The local name of an element or attribute name: the text after the first ":".
std::string_view local_name(std::string_view name) noexcept;

// The first attribute whose local name is `name`, unescaped; nothing when absent.
std::optional<std::string_view> attribute_value(const XmlEvent& element, std::string_view name) noexcept;

// Reads past the element whose start tag was just read, up to its matching end tag.
Status skip_element(CfbReader& reader, std::string_view name);

// A quoted excerpt: the text cut at the last character boundary within
// `limit` bytes, quoted and escaped, "…" before the closing quote when cut.
std::string quoted_excerpt(std::string_view text, std::size_t limit = 64);

// Parse "cfb" at the reader's position: "expected a well-formed VIveva, got
// <message>, reading <excerpt>", the message cut at 64 bytes and the excerpt
// the quoted last (up to) 64 bytes of the document before the position.
Error viveva_read_error(const CfbReader& reader, std::string_view message);
// Parse "cfb": "expected a closed <name>, got the end of the document, reading <excerpt>".
Error cfb_unclosed_error(const CfbReader& reader, std::string_view element);
// Parse "cfb" at `position` with `reason`.
Error cfb_error_at(uint64_t position, std::string reason);
// Parse "cfb": "expected <expectation>, got <got> in <quoted element excerpt>".
Error cfb_expected_error(uint64_t position, std::string_view element_raw, std::string_view expectation,
                         std::string_view got);
// Logs the error's message at warning level on kestrum::fix::cfb.
void log_cfb_warning(const Error& error);

// The words of a text split at white space and control characters, joined
// by single spaces; the empty text when it holds no word.
std::string collapse_spaces(std::string_view text);

}  // namespace kestrum::fix
