// The event pull of a VIveva read over expat. Expat pushes events through
// callbacks; each callback queues its event and suspends the parser, so the
// read steps through the document one event at a time without a tree and
// without holding more than the events of one callback round.
#include "kestrum/fix/viveva_reader.h"

// The system's expat is built with DTD support; the declaration of its
// amplification guard sits behind this switch.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <climits>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/log/log.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/string/trim.h"
#include "kestrum/string/unicode.h"

namespace kestrum::fix {

namespace {

// Turns an in-memory XML document into events the caller pulls, and builds the parse errors of
// that read. CfbReader::next hands out queued events first and calls pump only when the queue is
// empty; pump starts or resumes expat, whose callbacks fill the queue through push. Each queued
// event carries the offset past it, which next stores in position_, so an error built afterwards
// quotes the bytes up to the event last handed out. skip_element and the error builders work
// through the reader's public calls alone.
constexpr std::string_view kCfbTarget = "cfb";
constexpr std::size_t kVivevaExcerpt = 64;

Text cfb_owned(std::string text) { return Text::copy_unchecked(text); }

// The bytes before `end`, at most 64 of them, starting on a character
// boundary, decoded with replacement characters.
std::string bytes_before(std::string_view content, uint64_t end) {
  // Clamps an offset past the document to its size. With 200 bytes and `end` 100, the excerpt runs
  // from 36 to 100.
  std::size_t stop = static_cast<std::size_t>(std::min<uint64_t>(end, content.size()));
  std::size_t start = stop > kVivevaExcerpt ? stop - kVivevaExcerpt : 0;
  // A UTF-8 character has at most three continuation bytes (10xxxxxx), so three steps reach the
  // next boundary; a longer run is malformed and is left to the lossy decoding.
  for (int skipped = 0; skipped < 3 && start < stop && start > 0 &&
                        (static_cast<unsigned char>(content[start]) & 0xC0) == 0x80;
       ++skipped)
    ++start;
  return Text::from_lossy(content.substr(start, stop - start)).to_string();
}

}  // namespace

// ---- The expat side --------------------------------------------------------------------

struct CfbReader::Parser {
  XML_Parser xml = nullptr;
  // A plain back pointer: the reader owns this object and can be neither copied nor moved, so the
  // address holds for the parser's life.
  CfbReader* owner = nullptr;
  std::deque<std::pair<XmlEvent, uint64_t>> queue;  // event, byte offset past it
  bool started = false;
  bool finished = false;
  // Set by on_start for `<a/>`, which is already queued as one Empty event; the end callback that
  // follows must not queue an End as well.
  bool swallow_end = false;
  bool any_element = false;  // a start tag was seen  // the end event expat reports for an empty element
  std::optional<std::string> refusal;  // why a callback stopped the parse

  explicit Parser(CfbReader* reader) : owner(reader) {
    xml = XML_ParserCreate(nullptr);
    // A constructor cannot answer a failure, so `xml` stays null and next() reports it before
    // anything else uses the parser.
    if (xml == nullptr) return;
    XML_SetUserData(xml, this);
    XML_SetElementHandler(xml, &Parser::on_start, &Parser::on_end);
    XML_SetCharacterDataHandler(xml, &Parser::on_text);
    XML_SetEntityDeclHandler(xml, &Parser::on_entity_decl);
    // Parameter entities and the external subset are never read; the
    // amplification guard stays as a second line behind the refusal of
    // entity declarations.
    XML_SetParamEntityParsing(xml, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(xml, 10.0f);
    // 1u << 20 is 1048576 bytes; the factor of 10 above is enforced only once that much has been
    // processed.
    XML_SetBillionLaughsAttackProtectionActivationThreshold(xml, 1u << 20);
  }
  ~Parser() {
    if (xml != nullptr) XML_ParserFree(xml);
  }

  uint64_t event_end() const {
    return static_cast<uint64_t>(XML_GetCurrentByteIndex(xml)) + static_cast<uint64_t>(XML_GetCurrentByteCount(xml));
  }
  void push(XmlEvent event) {
    // The offset has to be taken inside the callback, while expat's current index and count still
    // describe this event.
    queue.emplace_back(std::move(event), event_end());
    // XML_TRUE makes the stop resumable, which pump relies on to carry on from here.
    XML_StopParser(xml, XML_TRUE);
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Parser*>(data);
    XmlEvent event;
    event.name = std::string(local_name(name));
    // expat passes names and values alternating in one array closed by a null, hence the step of
    // two.
    for (const XML_Char** at = attributes; *at != nullptr; at += 2) event.attributes.emplace_back(at[0], at[1]);
    std::string_view content = self->owner->content_;
    auto index = static_cast<std::size_t>(XML_GetCurrentByteIndex(self->xml));
    auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(self->xml));
    // `raw` is a view into the document itself, so it stays valid as long as the content does,
    // even after the event is gone from the queue.
    std::string_view raw = index < content.size() ? content.substr(index, count) : std::string_view();
    // Must be read before the trimming below removes the evidence. `<a b="1"/>` gives Empty with
    // raw `a b="1"`, and `<a b="1">` gives Start with the same raw.
    bool empty = raw.ends_with("/>");
    if (raw.starts_with('<')) raw.remove_prefix(1);
    if (raw.ends_with('>')) raw.remove_suffix(1);
    if (empty && raw.ends_with('/')) raw.remove_suffix(1);
    event.raw = raw;
    event.kind = empty ? XmlEventKind::Empty : XmlEventKind::Start;
    self->swallow_end = empty;
    self->any_element = true;
    self->push(std::move(event));
  }
  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<Parser*>(data);
    if (self->swallow_end) {
      self->swallow_end = false;
      return;
    }
    XmlEvent event;
    event.kind = XmlEventKind::End;
    event.name = std::string(local_name(name));
    self->push(std::move(event));
  }
  static void on_text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Parser*>(data);
    self->swallow_end = false;
    XmlEvent event;
    event.kind = XmlEventKind::Text;
    // The text is not null-terminated, so the length decides. expat may split one run of text over
    // several calls, and each becomes its own Text event.
    event.text.assign(text, static_cast<std::size_t>(length));
    self->push(std::move(event));
  }
  static void on_entity_decl(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<Parser*>(data);
    self->refusal = "an entity declaration (" + std::string(name) + "), which a dictionary may not hold";
    // XML_FALSE ends the parse for good; pump finds `refusal` and answers it in place of expat's
    // own message for an aborted parse.
    XML_StopParser(self->xml, XML_FALSE);
  }

  // Runs expat until it queued at least one event or ended; a failure answers its message.
  std::optional<std::string> pump() {
    while (queue.empty() && !finished) {
      XML_Status status;
      if (!started) {
        started = true;
        std::string_view content = owner->content_;
        // The whole document goes in as one final buffer. The cast to int holds because next()
        // refuses larger content before it calls pump.
        status = XML_Parse(xml, content.data(), static_cast<int>(content.size()), XML_TRUE);
      } else {
        status = XML_ResumeParser(xml);
      }
      // Checked before the status, since an aborted parse also reports XML_STATUS_ERROR. Events
      // queued in the same round are dropped with it.
      if (refusal) {
        finished = true;
        queue.clear();
        return refusal;
      }
      if (status == XML_STATUS_ERROR) {
        finished = true;
        // Input that ends inside an open element is the end of the document
        // to the read, which names the element left open.
        if (XML_GetErrorCode(xml) == XML_ERROR_NO_ELEMENTS && any_element) return std::nullopt;
        return std::string(XML_ErrorString(XML_GetErrorCode(xml)));
      }
      // OK means that no callback suspended this round, so there is nothing left to resume; later
      // calls skip the loop and next() answers Eof.
      if (status == XML_STATUS_OK) finished = true;
    }
    return std::nullopt;
  }
};

CfbReader::CfbReader(std::string_view content, std::optional<std::string> dialect)
    : content_(content), dialect_(std::move(dialect)), parser_(std::make_unique<Parser>(this)) {}

CfbReader::~CfbReader() = default;

Result<XmlEvent> CfbReader::next() {
  if (parser_->xml == nullptr) return viveva_read_error(*this, "no XML parser could be made");
  if (content_.size() > static_cast<std::size_t>(INT_MAX))
    return viveva_read_error(*this, "a document of more than 2147483647 bytes");
  if (parser_->queue.empty()) {
    if (std::optional<std::string> failure = parser_->pump()) {
      // Set before the error is built, because viveva_read_error takes its offset and excerpt from
      // position(). expat answers -1 when it has no index, which becomes 0.
      position_ = static_cast<uint64_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(parser_->xml), 0));
      return viveva_read_error(*this, *failure);
    }
  }
  // Still empty after a pump without failure means the end of the document; a default XmlEvent has
  // the kind Eof.
  if (parser_->queue.empty()) {
    position_ = content_.size();
    return XmlEvent{};
  }
  auto [event, end] = std::move(parser_->queue.front());
  parser_->queue.pop_front();
  position_ = end;
  // `event` is a structured binding, which a plain return would copy.
  return std::move(event);
}

// ---- Primitives ------------------------------------------------------------------------

std::string_view local_name(std::string_view name) noexcept {
  // "x:field" gives "field", and "a:b:c" gives "b:c" because only the first colon counts.
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string_view> attribute_value(const XmlEvent& element, std::string_view name) noexcept {
  // With both a:name and b:name present, the one written first wins. The answer points into
  // `element` and must not outlive it.
  for (const auto& [key, value] : element.attributes)
    if (local_name(key) == name) return std::string_view(value);
  return std::nullopt;
}

Status skip_element(CfbReader& reader, std::string_view name) {
  // Counts open elements of the same name only, so `<a><b/><a></a></a>` ends at the second `</a>`.
  // Call it after a Start event: an Empty one has no End to find.
  uint64_t depth = 0;
  while (true) {
    KS_ASSIGN_OR_RETURN(XmlEvent event, reader.next());
    switch (event.kind) {
      case XmlEventKind::Start:
        if (event.name == name) ++depth;
        break;
      case XmlEventKind::End:
        if (event.name == name) {
          if (depth == 0) return ok();
          --depth;
        }
        break;
      case XmlEventKind::Eof:
        return cfb_unclosed_error(reader, name);
      default:
        break;
    }
  }
}

std::string quoted_excerpt(std::string_view text, std::size_t limit) {
  std::string cut;
  messages::ExcerptWriter writer(cut, limit);
  writer.write(text);
  std::string out = quoted(cut);
  // The mark goes before the last byte of `out`, which is the closing quote.
  if (writer.cut()) out.insert(out.size() - 1, "\u2026");
  return out;
}

Error viveva_read_error(const CfbReader& reader, std::string_view message) {
  std::string reason = "expected a well-formed VIveva, got ";
  messages::write_excerpt(reason, message, kVivevaExcerpt);
  reason += ", reading ";
  reason += quoted_excerpt(bytes_before(reader.content(), reader.position()));
  return Error::parse(Word::from_static(kCfbTarget), reader.position(), cfb_owned(std::move(reason)));
}

Error cfb_unclosed_error(const CfbReader& reader, std::string_view element) {
  std::string reason = "expected a closed <" + std::string(element) + ">, got the end of the document, reading ";
  reason += quoted_excerpt(bytes_before(reader.content(), reader.position()));
  return Error::parse(Word::from_static(kCfbTarget), reader.position(), cfb_owned(std::move(reason)));
}

Error cfb_error_at(uint64_t position, std::string reason) {
  return Error::parse(Word::from_static(kCfbTarget), position, cfb_owned(std::move(reason)));
}

Error cfb_expected_error(uint64_t position, std::string_view element_raw, std::string_view expectation,
                         std::string_view got) {
  std::string element = Text::from_lossy(element_raw).to_string();
  // Blanks before "/>" stay in a raw tag, so `<group />` arrives as "group " and is quoted as
  // "<group>".
  std::string_view trimmed = string::trim_unicode_white_space(element);
  std::string reason = "expected " + std::string(expectation) + ", got " + std::string(got) + " in " +
                       quoted_excerpt("<" + std::string(trimmed) + ">");
  return cfb_error_at(position, std::move(reason));
}

void log_cfb_warning(const Error& error) { KS_LOG(log::Level::Warn, "kestrum::fix::cfb", "{}", error.message()); }

std::string collapse_spaces(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = unicode::next_char(text, pos);
    bool gap = unicode::is_whitespace(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // A word is written when the gap after it is reached, with a space first unless it is the
    // first word: "  a\t\n b" gives "a b". The last word may have no gap after it and is written
    // below the loop.
    if (gap && in_word) {
      if (!out.empty()) out.push_back(' ');
      out.append(text.substr(word_start, at - word_start));
      in_word = false;
    } else if (!gap && !in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) {
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(word_start));
  }
  return out;
}

}  // namespace kestrum::fix
