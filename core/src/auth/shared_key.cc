/*
 * Signs a storage request: method, headers, account, path and query are laid out as one canonical
 * text, and the HMAC-SHA256 of that text becomes the authorization value. The date is formatted
 * once and used both in the signed text and in the answer, so the two cannot differ. The service
 * rebuilds the same text from the request it receives, so the order, folding and separators here
 * must stay exactly as they are.
 */
#include "kestrum/auth/shared_key.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "kestrum/auth/digest.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/unicode.h"

namespace kestrum::auth {
namespace {

// The order is part of the signature: each entry yields one line, even when the header is absent.
// Names are in lower case because they are compared with lowered header names.
constexpr std::array<std::string_view, 11> kStandardHeaders = {
    "content-encoding", "content-language",  "content-length", "content-md5",
    "content-type",     "date",              "if-modified-since", "if-match",
    "if-none-match",    "if-unmodified-since", "range"};

}  // namespace

std::string SharedKeyCredential::display() const {
  return fmt::format("SharedKeyCredential {{ account: {}, key: *** }}", account);
}

std::string collapse_whitespace(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < value.size()) {
    size_t start = i;
    if (unicode::is_whitespace(unicode::next_char(value, i))) {
      // A run before the first kept character sets nothing, and a run at the end stays pending and
      // is never written: "  a   b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // next_char has moved `i` past the character, so this copies all of its UTF-8 bytes.
    out.append(value.substr(start, i - start));
  }
  return out;
}

std::string http_date(env::Instant instant) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const env::UtcFields f = env::utc_fields(instant);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[f.weekday], f.day, kMonths[f.month - 1], f.year,
                     f.hour, f.minute, f.second);
}

std::string shared_key_string_to_sign(std::string_view account, std::string_view method, std::string_view path,
                                      std::span<const HeaderPair> query, std::span<const HeaderPair> headers) {
  std::string out;
  out.reserve(256);
  for (char c : method) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  out.push_back('\n');

  HeaderList lowered;
  lowered.reserve(headers.size());
  for (const auto& [name, value] : headers) lowered.emplace_back(string::ascii_lowercase(name), value);

  for (std::string_view standard : kStandardHeaders) {
    // The date line stays blank, because "x-ms-date" dates the request and is signed among the
    // "x-ms-" headers below.
    if (standard != "date") {
      auto found = std::find_if(lowered.begin(), lowered.end(),
                                [&](const HeaderPair& pair) { return pair.first == standard; });
      if (found != lowered.end()) {
        std::string value = collapse_whitespace(found->second);
        // A length of zero is signed as an empty line, the same as no length at all.
        if (!(standard == "content-length" && value == "0")) out.append(value);
      }
    }
    out.push_back('\n');
  }

  HeaderList ms;
  for (const auto& [name, value] : lowered)
    if (name.size() >= 5 && name.starts_with("x-ms-")) ms.emplace_back(name, collapse_whitespace(value));
  // Stable, so values under one name keep the caller's order when they are joined: 1 then 2 gives
  // "x-ms-a:1,2".
  std::stable_sort(ms.begin(), ms.end(), [](const HeaderPair& a, const HeaderPair& b) { return a.first < b.first; });
  for (size_t i = 0; i < ms.size();) {
    out.append(ms[i].first).push_back(':');
    out.append(ms[i].second);
    size_t j = i + 1;
    for (; j < ms.size() && ms[j].first == ms[i].first; ++j) out.append(",").append(ms[j].second);
    out.push_back('\n');
    i = j;
  }

  out.push_back('/');
  out.append(account);
  out.append(path.empty() ? std::string_view("/") : path);
  // The map sorts the names, and lowering them first puts "Comp" and "comp" under one entry;
  // values b and a then give "comp:a,b".
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : query) params[string::ascii_lowercase(name)].push_back(value);
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out.append("\n").append(name).append(":");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      out.append(values[i]);
    }
  }
  return out;
}

HeaderList shared_key_headers(const SharedKeyCredential& credential, std::string_view method,
                              std::string_view path, std::span<const HeaderPair> query,
                              std::span<const HeaderPair> headers, env::Instant now) {
  std::string date = http_date(now);
  HeaderList dated(headers.begin(), headers.end());
  // Added before signing so that the signature covers the date.
  dated.emplace_back("x-ms-date", date);
  std::string to_sign = shared_key_string_to_sign(credential.account, method, path, query, dated);
  std::string signature = base64_encode(digest_bytes(hmac_sha256(credential.key, to_sign)));
  HeaderList out;
  out.emplace_back("x-ms-date", std::move(date));
  out.emplace_back("authorization", fmt::format("SharedKey {}:{}", credential.account, signature));
  return out;
}

}  // namespace kestrum::auth
