#pragma once
// The Shared Key signature of Azure Storage: a request dated by "x-ms-date"
// and signed with HMAC-SHA256 under the storage account's key.
#include <span>
#include <string>
#include <string_view>

#include "kestrum/auth/canonical.h"
#include "kestrum/env/setting.h"

namespace kestrum::auth {

// A storage account name with its decoded account key.
struct SharedKeyCredential {
  std::string account;
  std::string key;  // the bytes of the key's base64 text, decoded

  // The display form: the account name; the key is shown as "***".
  std::string display() const;
};

// The value with its ends trimmed and every inner run of Unicode white space
// made one U+0020.
std::string collapse_whitespace(std::string_view value);

// The instant as an IMF-fixdate ("Tue, 14 Nov 2023 22:13:20 GMT"); an
// instant before 1970 counts as the epoch.
std::string http_date(env::Instant instant);

// The text that the signature covers (kept apart so that tests can read it).
std::string shared_key_string_to_sign(std::string_view account, std::string_view method, std::string_view path,
                                      std::span<const HeaderPair> query, std::span<const HeaderPair> headers);

// The header pairs that sign a request: ("x-ms-date", the date) then
// ("authorization", "SharedKey account:signature"). Cannot fail.
HeaderList shared_key_headers(const SharedKeyCredential& credential, std::string_view method,
                              std::string_view path, std::span<const HeaderPair> query,
                              std::span<const HeaderPair> headers, env::Instant now);

}  // namespace kestrum::auth
