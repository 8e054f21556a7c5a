#include "kestrum/error/mask.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "kestrum/string/digits.h"
#include "kestrum/string/unicode.h"

namespace kestrum {
namespace {

bool ends_authority(char32_t c) {
  return c == '/' || c == '?' || c == '#' || unicode::is_whitespace(c);
}

// The offset of the last "@" in the authority that starts at `begin`.
std::size_t user_info_end(std::string_view in, std::size_t begin) {
  std::size_t pos = begin, end = begin;
  while (pos < in.size()) {
    std::size_t here = pos;
    if (ends_authority(unicode::next_char(in, pos))) {
      end = here;
      break;
    }
    end = pos;
  }
  return in.substr(begin, end - begin).rfind('@');
}

// First pass: user information in every :// authority, and in the authority
// a text opens with when it is a network path ("//user@host/share", the
// form a file URI with an authority takes as a path). The search for the
// next marker resumes six bytes after the start of this one, counted in the
// masked text.
std::string mask_authorities(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t from = 0;  // in `in`; everything before it is in `out`
  if (in.starts_with("//") && !in.starts_with("///")) {
    if (const std::size_t last_at = user_info_end(in, 2); last_at != std::string_view::npos) {
      out.append("//***");
      from = 2 + last_at;
    }
  }
  while (from < in.size()) {
    const std::size_t at = in.find("://", from);
    if (at == std::string_view::npos) break;
    const std::size_t begin = at + 3;
    const std::size_t last_at = user_info_end(in, begin);
    if (last_at != std::string_view::npos) {
      out.append(in.substr(from, begin - from));
      out.append("***");
      from = begin + last_at;
    } else {
      const std::size_t next = std::min(at + 6, in.size());
      out.append(in.substr(from, next - from));
      from = next;
    }
  }
  if (from < in.size()) out.append(in.substr(from));
  return out;
}

bool is_key_boundary(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '#': case '&':
    case '\'': case '(': case ',': case ';': case '?': case '[': case '{':
      return true;
    default:
      return false;
  }
}

bool ends_value(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '#': case '&':
    case '\'': case ')': case ',': case ';': case ']': case '}':
      return true;
    default:
      return false;
  }
}

bool is_trim_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

using string::hex_digit_value;

char fold_byte(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '-' ? '_' : c;
}

// Percent-decodes the key, reads its bytes as Latin-1, lower-cases ASCII
// letters and turns hyphens into underscores. The result is kept as bytes:
// only ASCII comparisons are made on it.
// `out` is reused from key to key, so that a text of many separators is
// folded without an allocation for each.
std::string_view fold_key(std::string_view key, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(key[i]);
    if (b == '%' && i + 2 < key.size() &&
        hex_digit_value(key[i + 1]) >= 0 && hex_digit_value(key[i + 2]) >= 0) {
      b = static_cast<unsigned char>(hex_digit_value(key[i + 1]) * 16 + hex_digit_value(key[i + 2]));
      i += 2;
    }
    out.push_back(fold_byte(static_cast<char>(b)));
  }
  return out;
}

// The text inside double quotes when the key before `key_end` (white space
// before the separator already trimmed) is written in them; nothing for a
// bare key.
std::optional<std::string_view> quoted_key_before(std::string_view s, std::size_t key_end) {
  if (key_end < 2 || s[key_end - 1] != '"') return std::nullopt;
  std::size_t open = s.rfind('"', key_end - 2);
  if (open == std::string_view::npos) return std::string_view();
  return s.substr(open + 1, key_end - 2 - open);
}

// Longer bare keys cannot be one of the exact secret names, even
// percent-escaped, so only their tail and whether they hold "secret" decide.
constexpr std::size_t kShortKey = 64;

// The bare keys of one text, met left to right, each running back from its
// separator to the previous boundary. Separators with no boundary between
// them share one run, which is read once: where it begins is remembered,
// and whether "secret" (folded) ends inside it. The text they are read from
// is the masked text so far, which is only ever appended to.
class BareKeys {
 public:
  // The start of the key that ends at `key_end`.
  std::size_t begin(std::string_view s, std::size_t key_end) {
    std::size_t k = key_end;
    while (k > checked_ && !is_key_boundary(s[k - 1])) --k;
    begin_ = k > checked_ ? k : begin_;
    checked_ = key_end;
    return begin_;
  }

  // Whether the folded key [key_begin, key_end) holds "secret".
  bool holds_secret(std::string_view s, std::size_t key_begin, std::size_t key_end) {
    static constexpr std::string_view kWord = "secret";
    // Percent escapes are decided by their own three bytes; the byte at
    // `key_end` is a separator or white space, never a hex digit, so the
    // folding of the whole text agrees with the folding of each key.
    while (folded_ < key_end) {
      std::size_t width = 1;
      char b = s[folded_];
      if (b == '%' && folded_ + 2 < key_end && hex_digit_value(s[folded_ + 1]) >= 0 && hex_digit_value(s[folded_ + 2]) >= 0) {
        b = static_cast<char>(hex_digit_value(s[folded_ + 1]) * 16 + hex_digit_value(s[folded_ + 2]));
        width = 3;
      }
      b = fold_byte(b);
      // The raw starts of the last folded bytes, while they spell a prefix
      // of the word.
      if (b == kWord[matched_]) {
        starts_[matched_++] = folded_;
      } else {
        matched_ = b == kWord[0] ? 1 : 0;
        starts_[0] = folded_;
      }
      if (matched_ == kWord.size()) {
        last_word_ = starts_[0];
        matched_ = 0;
      }
      folded_ += width;
    }
    return last_word_ != std::string_view::npos && last_word_ >= key_begin;
  }

 private:
  std::size_t checked_ = 0;  // [begin_, checked_) holds no boundary
  std::size_t begin_ = 0;
  std::size_t folded_ = 0;  // bytes before it have been folded
  std::size_t matched_ = 0;
  std::array<std::size_t, 6> starts_{};
  std::size_t last_word_ = std::string_view::npos;  // raw start of the last "secret"
};

// Raw bytes enough to fold to the longest secret ending ("_credential").
constexpr std::size_t kTail = 36;

// The folded key before a separator (held in `scratch`), when short enough
// to be compared whole, and whether it names a secret.
struct KeyVerdict {
  std::string_view folded;
  bool secret = false;
};

KeyVerdict judge_key(std::string_view s, std::size_t key_end, BareKeys& bare, std::string& scratch) {
  if (std::optional<std::string_view> quoted = quoted_key_before(s, key_end)) {
    KeyVerdict verdict{fold_key(*quoted, scratch)};
    verdict.secret = is_secret_key(verdict.folded);
    return verdict;
  }
  const std::size_t key_begin = bare.begin(s, key_end);
  if (key_end - key_begin <= kShortKey) {
    KeyVerdict verdict{fold_key(s.substr(key_begin, key_end - key_begin), scratch)};
    verdict.secret = is_secret_key(verdict.folded);
    return verdict;
  }
  // Every secret ending ends in "n", "l" or "e", written plain or escaped.
  const char last = fold_byte(s[key_end - 1]);
  const bool may_end = last == 'n' || last == 'l' || last == 'e' || s[key_end - 3] == '%';
  if (!may_end) return KeyVerdict{std::string_view(), bare.holds_secret(s, key_begin, key_end)};
  // Its tail, started outside any percent escape, folds to the folded
  // key's tail: enough of it for every secret ending.
  std::size_t from = key_end - kTail;
  auto escape_back = [&](std::size_t back) {
    if (from < key_begin + back) return false;
    const std::size_t at = from - back;
    return s[at] == '%' && hex_digit_value(s[at + 1]) >= 0 && hex_digit_value(s[at + 2]) >= 0;
  };
  if (escape_back(2)) from -= 2;
  else if (escape_back(1)) from -= 1;
  const std::string_view tail = fold_key(s.substr(from, key_end - from), scratch);
  bool secret = tail.ends_with("_token") || tail.ends_with("_credential") || tail.ends_with("_signature") ||
                bare.holds_secret(s, key_begin, key_end);
  return KeyVerdict{std::string_view(), secret};
}

// What this system's own refusals write after the name of a key ("{key}:
// {phrase}"): the words of the message, never a value, so they stay.
bool is_message_phrase(std::string_view rest) {
  static constexpr std::array<std::string_view, 2> kPhrases = {"duplicate S3 filesystem option",
                                                               "unknown S3 filesystem option"};
  for (std::string_view phrase : kPhrases) {
    if (!rest.starts_with(phrase)) continue;
    if (rest.size() == phrase.size()) return true;
    const char next = rest[phrase.size()];
    const bool word = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
                      next == '_' || next == '-';
    if (!word) return true;
  }
  return false;
}

// This system's own refusals that end in a secret's name before a colon
// ("expected an access token: {why}"): what follows is the reason, never
// a value. `written` is the text before the colon.
bool is_message_head(std::string_view written) {
  static constexpr std::array<std::string_view, 2> kHeads = {"expected an access token", "answered no token"};
  for (std::string_view head : kHeads) {
    if (!written.ends_with(head)) continue;
    if (written.size() == head.size() || is_trim_space(written[written.size() - head.size() - 1])) return true;
  }
  return false;
}

// The end of a quoted value that starts after the quote at `open`; a
// backslash inside double quotes escapes the next byte.
std::size_t quoted_value_end(std::string_view s, std::size_t open) {
  char q = s[open];
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (q == '"' && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) return i;
  }
  return s.size();
}

// Second pass: values of secret-named keys. The result is built as the
// text is read: keys are read back over what is already written (values
// masked before them included), values ahead in the input.
std::string mask_secret_values(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  BareKeys bare;
  std::string scratch;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c != '=' && c != ':') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t key_end = out.size();
    while (key_end > 0 && is_trim_space(out[key_end - 1])) --key_end;
    KeyVerdict verdict = judge_key(out, key_end, bare, scratch);
    out.push_back(c);
    if (!verdict.secret) {
      ++i;
      continue;
    }
    const std::string_view key = verdict.folded;
    std::size_t v = i + 1;
    while (v < in.size() && is_trim_space(in[v])) ++v;
    if (c == ':' && (is_message_phrase(in.substr(v)) || is_message_head(std::string_view(out).substr(0, key_end)))) {
      ++i;
      continue;
    }
    std::size_t begin = v, end;
    if (v < in.size() && (in[v] == '"' || in[v] == '\'')) {
      begin = v + 1;
      end = quoted_value_end(in, v);
    } else if (key == "authorization" || key == "proxy_authorization") {
      // A scheme word and its credentials, up to the end of the line or a
      // list separator.
      end = v;
      while (end < in.size() && in[end] != '\n' && in[end] != '\r' && in[end] != ',' && in[end] != ';' &&
             in[end] != '&' && in[end] != '"' && in[end] != '\'')
        ++end;
      while (end > v && is_trim_space(in[end - 1])) --end;
    } else if (key == "sharedaccesssignature") {
      // A whole SAS token inside a connection string: its "&"-joined
      // parameters run to the next ";".
      end = v;
      while (end < in.size() && in[end] != ';' && !is_trim_space(in[end]) && in[end] != '"' && in[end] != '\'') ++end;
    } else {
      end = v;
      while (end < in.size() && !ends_value(in[end])) ++end;
    }
    out.append(in.substr(i + 1, begin - i - 1));
    out.append("***");
    i = end;
  }
  return out;
}

}  // namespace

bool is_secret_key(std::string_view key) noexcept {
  static constexpr std::array<std::string_view, 24> kExact = {
      "token", "password", "signature", "access_key", "secret_key", "credential",
      "access_key_id", "session_token", "security_token", "x_amz_signature",
      "x_amz_credential", "aws_access_key_id", "secret_access_key", "aws_session_token",
      "x_amz_security_token", "aws_secret_access_key",
      // Azure storage: SAS signatures, account keys, connection-string parts.
      "sig", "accountkey", "account_key", "sharedaccesssignature", "sas_token",
      // HTTP credentials.
      "authorization", "proxy_authorization", "api_key"};
  for (std::string_view k : kExact)
    if (key == k) return true;
  if (key.find("secret") != std::string_view::npos) return true;
  if (key.size() > 5 &&
      (key.ends_with("_token") || key.ends_with("_credential") || key.ends_with("_signature")))
    return true;
  return false;
}

bool names_secret(std::string_view key) {
  std::string folded;
  return is_secret_key(fold_key(key, folded));
}

std::string mask_location_text(std::string_view text) { return mask_secret_values(mask_authorities(text)); }

}  // namespace kestrum
