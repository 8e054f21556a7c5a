#pragma once
// Digests and encodings that request signing rests on: SHA-256, HMAC-SHA256,
// lowercase hexadecimal and standard base64. Pure functions of their
// arguments; safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::auth {

using Digest32 = std::array<uint8_t, 32>;

// The SHA-256 digest of `data`.
Digest32 sha256(std::string_view data);

// HMAC-SHA256 of `message` under `key` (RFC 2104; a key longer than the
// 64-byte block is hashed first).
Digest32 hmac_sha256(std::string_view key, std::string_view message);

// Each byte as two lowercase hexadecimal digits, most significant first.
std::string hex_lower(const Digest32& digest);

// The lowercase hexadecimal SHA-256 of empty input.
inline constexpr std::string_view kEmptySha256Hex =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The SHA-1 digest of `data` as 40 lowercase hexadecimal digits (cache
// file names only).
std::string sha1_hex(std::string_view data);

// The MD5 digest of `data` (for the Content-MD5 header), 16 bytes.
std::array<uint8_t, 16> md5(std::string_view data);

// Standard base64 (RFC 4648, "+" and "/", padded with "=").
std::string base64_encode(std::string_view bytes);
// Decodes standard base64 (padding required to a multiple of four; no
// white space); none when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

inline std::string_view digest_bytes(const Digest32& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace kestrum::auth
