/*
 * Turns a query string into an ordered list of key/value pairs, edits that list and writes it
 * back. The decode flag given to the parser stays with the list and decides how later steps treat
 * its text: decoded lists hold plain text that is escaped on writing, raw lists are written as
 * they stand. A new pair passes through make_query_pair, which keeps raw text from breaking the
 * pair structure. Edits work in place and keep the order of the remaining pairs.
 */
#include "kestrum/uri/parameters.h"

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/uri/escape.h"

namespace kestrum::uri {
namespace {

// The decoder counts positions from the start of the part, so the part's offset is added to point
// into the whole query. In "a=1&b=%zz" the second value starts at 6, and an error at its first
// byte is reported there.
Result<Text> decode_part(std::string_view text, std::size_t offset, Word target, std::string_view other_reason) {
  auto decoded = percent_decode(Text::copy_unchecked(text), target);
  if (decoded) return decoded;
  if (const auto* parse = error_as<errors::Parse>(decoded.error())) {
    return Error::parse(target, offset + parse->position, parse->reason);
  }
  return Error::parse(target, offset, Text::from_static_unchecked(other_reason));
}

// "&", "=" and "%" are not kept, since on the next parse they would split a pair, end a key or
// start an escape.
bool keeps_in_decoded_query(uint8_t b) noexcept {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case '-': case '.': case '/':
    case ':': case ';': case '?': case '@': case '_': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<Parameters> parse_query_parameters(std::string_view query, bool decode) {
  Parameters out;
  out.decode = decode;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (decode) {
        KS_ASSIGN_OR_RETURN(Text k, decode_part(key, start, "uri query key", "invalid query key"));
        // Without "=" eq is npos and the sum wraps around to start; the value is empty then.
        KS_ASSIGN_OR_RETURN(Text v, decode_part(value, start + eq + 1, "uri query value", "invalid query value"));
        out.pairs.emplace_back(std::move(k), std::move(v));
      } else {
        out.pairs.emplace_back(Text::from_lossy(key), Text::from_lossy(value));
      }
    }
    start = end + 1;
  }
  return out;
}

Result<std::pair<Text, Text>> make_query_pair(bool decode, std::string_view key, std::string_view value) {
  if (!decode) {
    KS_TRY(scan_component(key, is_query_char, "uri query key", 0));
    KS_TRY(scan_component(value, is_query_char, "uri query value", 0));
    // "=" is refused only in the key, because parsing splits at the first one: "a=b=c" reads as
    // key "a" and value "b=c".
    if (std::size_t bad = key.find_first_of("&="); bad != std::string_view::npos) {
      return Error::parse("uri query key", bad, Text::from_static("a raw key must not carry the & or = that ends it"));
    }
    if (std::size_t bad = value.find('&'); bad != std::string_view::npos) {
      return Error::parse("uri query value", bad, Text::from_static("a raw value must not carry the & that ends its pair"));
    }
  }
  return std::pair(Text::from_lossy(key), Text::from_lossy(value));
}

Result<std::optional<Text>> set_query_parameter(Parameters& parameters, std::string_view key, std::string_view value) {
  // Made before the list is touched, so a refused pair leaves the parameters as they were.
  KS_ASSIGN_OR_RETURN(auto pair, make_query_pair(parameters.decode, key, value));
  auto& pairs = parameters.pairs;
  std::optional<Text> previous;
  std::size_t kept = 0;
  // Compacts in one pass, with kept as the next free slot. Setting a=9 on a=1, b=2, a=3 rewrites
  // slot 0, keeps b, skips the last pair and shrinks the list to a=9, b=2; the answer is "1".
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].first == pair.first) {
      if (previous) continue;  // a later pair of the key goes
      previous = std::move(pairs[i].second);
      pairs[i].second = pair.second;
    }
    if (kept != i) pairs[kept] = std::move(pairs[i]);
    ++kept;
  }
  pairs.resize(kept);
  if (!previous) pairs.push_back(std::move(pair));
  return previous;
}

std::optional<Text> pop_query_parameter(Parameters& parameters, std::string_view key) {
  auto& pairs = parameters.pairs;
  std::optional<Text> first;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The key is compared with the stored form, so a raw list is searched by the escaped spelling.
    if (pairs[i].first == key) {
      if (!first) first = std::move(pairs[i].second);
      continue;
    }
    if (kept != i) pairs[kept] = std::move(pairs[i]);
    ++kept;
  }
  pairs.resize(kept);
  return first;
}

std::string encode_query_component(bool decode, std::string_view text) {
  if (!decode) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Works on bytes, so a character of two UTF-8 bytes becomes two escapes.
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (keeps_in_decoded_query(b)) {
      out.push_back(c);
    } else {
      append_escape(out, b);
    }
  }
  return out;
}

std::optional<std::string> query_parameters_text(const Parameters& parameters) {
  if (parameters.pairs.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parameters.pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(encode_query_component(parameters.decode, parameters.pairs[i].first.view()));
    // Written even when the value is empty, so a piece parsed from "flag" comes back as "flag=".
    out.push_back('=');
    out.append(encode_query_component(parameters.decode, parameters.pairs[i].second.view()));
  }
  return out;
}

}  // namespace kestrum::uri
