/*
 * Wraps OpenSSL's digests, HMAC and base64 block functions, and writes digests as hexadecimal
 * text. No function keeps state between calls. Results come back as raw byte arrays or as text, so
 * one HMAC's bytes can serve as the key of the next when a signing key is derived.
 */
#include "kestrum/auth/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "kestrum/error/panic.h"

namespace kestrum::auth {

Digest32 sha256(std::string_view data) {
  Digest32 out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Digest32 hmac_sha256(std::string_view key, std::string_view message) {
  Digest32 out;
  unsigned int length = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const auto* key_bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  const unsigned char* done =
      HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
  // A null answer or a length other than 32 would leave `out` unusable, so it is asserted here and
  // callers get no error to handle.
  KS_ASSERT(done != nullptr && length == out.size(), "HMAC-SHA256 failed");
  return out;
}

std::string hex_lower(const Digest32& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t byte : digest) {
    // The high four bits come first: 0xaf gives "af".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string sha1_hex(std::string_view data) {
  unsigned char out[20];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[out[i] >> 4]);
    text.push_back(kHex[out[i] & 15]);
  }
  return text;
}

std::array<uint8_t, 16> md5(std::string_view data) {
  std::array<uint8_t, 16> out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_md5(), nullptr);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips white space at the ends, so the alphabet is checked here first.
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // Each test looks at one position alone: "TQ=a" counts one, and the search below then refuses it
  // for the "=" left in "TQ=".
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // "=" only as the last one or two characters.
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" decodes to 3 bytes, of which 2 are cut.
  out.resize(static_cast<size_t>(written) - padding);
  return out;
}

}  // namespace kestrum::auth
