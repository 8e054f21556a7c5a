#pragma once
// Masking of credentials in location texts: user information before an @ in
// a :// authority, and the values of secret-named keys, become ***.
#include <string>
#include <string_view>

namespace kestrum {

// A copy of `text` with credentials replaced by ***. Never fails.
std::string mask_location_text(std::string_view text);

// Whether a key (already decoded and folded: lower-case ASCII, hyphens as
// underscores) names a secret.
bool is_secret_key(std::string_view folded_key) noexcept;

}  // namespace kestrum
