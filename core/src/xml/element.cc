/*
 * Reads XML by recursive descent over a byte view and builds a tree of XmlElement values that own
 * their strings. parse_xml checks the encoding, drops a byte order mark and hands the rest to a
 * Reader, whose document() accepts one root with only misc content around it. All Reader methods
 * share the cursor pos_, and the first failure stores a message and travels up as false until
 * document() returns it. A Reader therefore serves one call of document().
 */
#include "kestrum/xml/element.h"

#include <cstdint>
#include <fmt/format.h>

#include "kestrum/string/digits.h"
#include "kestrum/string/unicode.h"

namespace kestrum::xml {

// Compares local names only, so a prefix never matters, and the first of several matches wins. The
// pointer refers into children and dangles once that vector is changed or destroyed.
const XmlElement* XmlElement::child(std::string_view local_name) const noexcept {
  for (const XmlElement& c : children)
    if (c.name == local_name) return &c;
  return nullptr;
}

// The view borrows the child's text and must not outlive this element. A missing child and a child
// without text give the same empty result; call child() to tell them apart.
std::string_view XmlElement::child_text(std::string_view local_name) const noexcept {
  const XmlElement* c = child(local_name);
  return c ? std::string_view(c->text) : std::string_view();
}


namespace {


class Reader {
 public:
  Reader(std::string_view text, size_t base) : text_(text), base_(base) {}

  std::expected<XmlElement, std::string> document() {
    skip_misc();
    if (failed_) return fail_text();
    if (at_end() || text_[pos_] != '<') return fail_at("expected the root element", pos_);
    XmlElement root;
    if (!element(root, 0)) return fail_text();
    skip_misc();
    if (failed_) return fail_text();
    if (!at_end()) return fail_at("content after the root element", pos_);
    return root;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // substr throws when pos_ is past the end, so the cursor may be advanced only over bytes already
  // seen to exist. At the end itself the rest is empty and this returns false.
  bool starts(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool ends_name(char c) {
    return is_space(c) || c == '"' || c == '\'' || c == '/' || c == '<' || c == '=' || c == '>';
  }

  std::unexpected<std::string> fail_at(std::string_view message, size_t at) {
    return std::unexpected(fmt::format("{} at byte {}", message, at + base_));
  }
  // Moves the stored message out, so it can be called once, after fail() has set it.
  std::unexpected<std::string> fail_text() { return std::unexpected(std::move(message_)); }
  // Returns false so that a parsing method can record the message and leave in one statement.
  // Adding base_ turns an offset in text_ into an offset in the caller's input.
  bool fail(std::string message, size_t at) {
    message_ = fmt::format("{} at byte {}", message, at + base_);
    failed_ = true;
    return false;
  }

  void skip_space() {
    while (!at_end() && is_space(text_[pos_])) ++pos_;
  }

  // Searches from the cursor and leaves it just after the terminator. On failure the cursor stays
  // put, so the reported byte is where the content began. Pass null for content that is only to be
  // skipped.
  bool scan_to(std::string_view terminator, std::string_view what, std::string_view* content) {
    size_t found = text_.find(terminator, pos_);
    if (found == std::string_view::npos) return fail(fmt::format("unterminated {}", what), pos_);
    if (content) *content = text_.substr(pos_, found - pos_);
    pos_ = found + terminator.size();
    return true;
  }

  // Returns nothing, so callers must look at failed_ afterwards to tell an unterminated construct
  // from the normal end of misc content.
  void skip_misc() {
    while (true) {
      skip_space();
      if (starts("<?")) {
        pos_ += 2;
        if (!scan_to("?>", "processing instruction", nullptr)) return;
      } else if (starts("<!--")) {
        pos_ += 4;
        if (!scan_to("-->", "comment", nullptr)) return;
      } else {
        return;
      }
    }
  }

  bool name(std::string_view& out) {
    size_t start = pos_;
    while (!at_end() && !ends_name(text_[pos_])) ++pos_;
    if (pos_ == start) return fail("expected a name", start);
    out = text_.substr(start, pos_ - start);
    return true;
  }

  // Expects the cursor on the `<` of a start tag, which the caller has already checked. The root
  // has depth 0, so depth 32 is still accepted and 33 fails, which also bounds the recursion.
  bool element(XmlElement& out, int depth) {
    if (depth > kXmlDepthLimit) return fail(fmt::format("elements nested deeper than {}", kXmlDepthLimit), pos_);
    ++pos_;
    std::string_view qname;
    if (!name(qname)) return false;
    // For `a:b:Key` the last colon gives the local name `Key`. The full qname is kept for
    // comparison with the end tag, so `<a:Key></b:Key>` fails.
    size_t colon = qname.rfind(':');
    out.name = std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
    while (true) {
      skip_space();
      if (starts("/>")) {
        pos_ += 2;
        return true;
      }
      if (starts(">")) {
        ++pos_;
        break;
      }
      // A document type declaration fails here too: `<!DOCTYPE html>` is read as an element named
      // `!DOCTYPE` whose attribute `html` lacks its `=`.
      std::string_view attr;
      if (!name(attr)) return false;
      skip_space();
      if (at_end() || text_[pos_] != '=') return fail("expected `=`", pos_);
      ++pos_;
      skip_space();
      if (at_end() || (text_[pos_] != '"' && text_[pos_] != '\'')) return fail("expected a quoted attribute value", pos_);
      char quote = text_[pos_++];
      if (!scan_to(std::string_view(&quote, 1), "attribute value", nullptr)) return false;
    }
    while (true) {
      if (starts("</")) {
        pos_ += 2;
        std::string_view end_name;
        if (!name(end_name)) return false;
        if (end_name != qname) return fail(fmt::format("<{}> closed by </{}>", qname, end_name), pos_);
        skip_space();
        if (at_end() || text_[pos_] != '>') return fail("expected `>`", pos_);
        ++pos_;
        return true;
      }
      // The longer openings must be tested before the plain `<` below, which would otherwise take
      // a CDATA section or comment for a child element.
      if (starts("<![CDATA[")) {
        pos_ += 9;
        std::string_view content;
        if (!scan_to("]]>", "CDATA section", &content)) return false;
        out.text.append(content);
      } else if (starts("<!--")) {
        pos_ += 4;
        if (!scan_to("-->", "comment", nullptr)) return false;
      } else if (starts("<?")) {
        pos_ += 2;
        if (!scan_to("?>", "processing instruction", nullptr)) return false;
      } else if (starts("<")) {
        XmlElement child;
        if (!element(child, depth + 1)) return false;
        out.children.push_back(std::move(child));
      } else if (at_end()) {
        return fail(fmt::format("<{}> never closed", qname), pos_);
      } else {
        size_t start = pos_;
        // The run holds at least one byte, since the end and `<` were ruled out above, so the loop
        // always advances. Text around children is joined: `<a>x<b/>y</a>` gives a the text `xy`.
        size_t end = text_.find('<', pos_);
        if (end == std::string_view::npos) end = text_.size();
        if (!text_run(text_.substr(start, end - start), start, out.text)) return false;
        pos_ = end;
      }
    }
  }

  static bool read_number(std::string_view digits, int base, uint32_t& value) {
    if (digits.empty()) return false;
    uint64_t v = 0;
    for (char c : digits) {
      const int d = string::hex_digit_value(c);
      if (d < 0 || d >= base) return false;
      v = v * base + d;
      // Checking after each digit keeps v within 32 bits before the next multiplication, so the
      // 64-bit sum cannot wrap however long the digits are. For `&#x41;` v goes 4, then 4 * 16 + 1
      // = 65.
      if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
  }

  // Copies plain stretches and resolves references between them. In `a&lt;b` amp is 1 and semi is
  // 4, so ref is `lt` and copying resumes at 5. Errors report the start of the run, not the
  // ampersand.
  bool text_run(std::string_view run, size_t run_start, std::string& out) {
    size_t i = 0;
    while (i < run.size()) {
      size_t amp = run.find('&', i);
      if (amp == std::string_view::npos) {
        out.append(run.substr(i));
        return true;
      }
      out.append(run.substr(i, amp - i));
      size_t semi = run.find(';', amp + 1);
      if (semi == std::string_view::npos) {
        std::string_view rest = run.substr(amp + 1);
        // Quotes at most eight characters of the rest. The inner loop steps over UTF-8
        // continuation bytes, so the message never ends inside a character.
        size_t cut = 0;
        for (int chars = 0; cut < rest.size() && chars < 8; ++chars) {
          ++cut;
          while (cut < rest.size() && (static_cast<uint8_t>(rest[cut]) & 0xC0) == 0x80) ++cut;
        }
        return fail(fmt::format("unterminated reference `&{}`", rest.substr(0, cut)), run_start);
      }
      std::string_view ref = run.substr(amp + 1, semi - amp - 1);
      if (ref == "lt") out.push_back('<');
      else if (ref == "gt") out.push_back('>');
      else if (ref == "amp") out.push_back('&');
      else if (ref == "quot") out.push_back('"');
      else if (ref == "apos") out.push_back('\'');
      else {
        uint32_t code = 0;
        bool ok = false;
        if (ref.starts_with("#x")) ok = read_number(ref.substr(2), 16, code);
        else if (ref.starts_with("#")) ok = read_number(ref.substr(1), 10, code);
        // Zero, surrogates and values above the Unicode range are refused before append_utf8 sees
        // them.
        if (!ok || code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
          return fail(fmt::format("unknown reference `&{};`", ref), run_start);
        unicode::append_utf8(out, static_cast<char32_t>(code));
      }
      i = semi + 1;
    }
    return true;
  }

  std::string_view text_;
  size_t base_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string message_;
};

}  // namespace

std::expected<XmlElement, std::string> parse_xml(std::string_view bytes) {
  std::string fault = utf8_fault_detail(bytes);
  if (!fault.empty()) return std::unexpected("not UTF-8: " + fault);
  size_t base = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    // With the mark removed, offset 0 in the Reader is byte 3 of the input, and reported positions
    // need that shift.
    base = 3;
  }
  return Reader(bytes, base).document();
}

std::expected<XmlElement, std::string> parse_xml_root(std::string_view bytes, std::string_view expected) {
  auto root = parse_xml(bytes);
  // A parse failure skips this test and keeps its own message.
  if (root && root->name != expected) return std::unexpected(fmt::format("expected <{}>, found <{}>", expected, root->name));
  return root;
}

}  // namespace kestrum::xml
