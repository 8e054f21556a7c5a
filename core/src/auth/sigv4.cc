/*
 * Signs a request in the steps of AWS Signature Version 4. The caller's headers and the signer's
 * own are sorted and merged into a canonical request, whose hash goes with the time stamp and
 * scope into the string to sign. That string is then signed with a key derived for the day, region
 * and service. The answer carries the same time stamp, payload hash and token that were signed,
 * and they must be sent unchanged.
 */
#include "kestrum/auth/sigv4.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum/string/fold.h"

namespace kestrum::auth {

SigV4Signer::SigV4Signer(std::string access_key_id, std::string secret_access_key, std::string region,
                         std::optional<std::string> session_token, std::string service)
    : access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      region_(std::move(region)),
      session_token_(std::move(session_token)),
      service_(std::move(service)) {}

// Chains four HMACs, each result keying the next: date, region, service, then the fixed ending.
// The lock is held through the derivation, so threads asking for a new date at once derive it one
// after another, and the later ones find it cached.
Digest32 SigV4Signer::signing_key(std::string_view date_stamp) const {
  std::lock_guard lock(key_lock_);
  if (key_cache_ && key_cache_->first == date_stamp) return key_cache_->second;
  std::string secret = "AWS4" + secret_access_key_;
  Digest32 key = hmac_sha256(secret, date_stamp);
  key = hmac_sha256(digest_bytes(key), region_);
  key = hmac_sha256(digest_bytes(key), service_);
  key = hmac_sha256(digest_bytes(key), "aws4_request");
  // Replaces the entry of the earlier date, so one key at most is held.
  key_cache_.emplace(std::string(date_stamp), key);
  return key;
}

std::string SigV4Signer::display() const {
  return fmt::format("SigV4Signer {{ access_key_id: {}, secret_access_key: ***, session_token: {}, region: {}, "
                     "service: {} }}",
                     access_key_id_, session_token_ ? "***" : "none", region_, service_);
}

std::string amz_time_stamp(env::Instant now) {
  const env::UtcFields f = env::utc_fields(now);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

HeaderList sign_request_sigv4(const SigV4Signer& signer, std::string_view method, std::string_view host,
                              std::string_view path, std::span<const HeaderPair> query,
                              std::span<const HeaderPair> headers, std::string_view payload_hash,
                              env::Instant now) {
  std::string time_stamp = amz_time_stamp(now);
  // A view into time_stamp, which must stay unmoved until the scope and the key are made:
  // "20231114T221320Z" gives "20231114".
  std::string_view date_stamp = std::string_view(time_stamp).substr(0, 8);

  HeaderList canonical;
  canonical.reserve(headers.size() + 4);
  auto entries = canonical_header_entries(headers);
  while (auto entry = entries.next()) canonical.push_back(std::move(*entry));
  canonical.emplace_back("host", std::string(host));
  canonical.emplace_back("x-amz-date", time_stamp);
  canonical.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  if (signer.session_token_) canonical.emplace_back("x-amz-security-token", *signer.session_token_);
  // Stable, so that headers of one name keep the caller's order for the merge below.
  std::stable_sort(canonical.begin(), canonical.end(),
                   [](const HeaderPair& a, const HeaderPair& b) { return a.first < b.first; });
  HeaderList merged;
  merged.reserve(canonical.size());
  for (auto& pair : canonical) {
    // Equal names are neighbours after the sort, so looking at the last merged pair is enough:
    // ("a", "1") and ("a", "2") become ("a", "1,2").
    if (!merged.empty() && merged.back().first == pair.first) {
      merged.back().second.append(",").append(pair.second);
    } else {
      merged.push_back(std::move(pair));
    }
  }
  std::string signed_headers = signed_header_list(merged);

  std::string request;
  request.reserve(256);
  // The path goes in as given, while the query is encoded and sorted here.
  request.append(method).append("\n").append(path).append("\n").append(canonical_query_string(query)).append("\n");
  for (const auto& [name, value] : merged) request.append(name).append(":").append(value).append("\n");
  // Each header line already ends in a newline, so this one makes the empty line that closes the
  // header block.
  request.append("\n").append(signed_headers).append("\n").append(payload_hash);

  // The same scope enters the string to sign and the Credential field; the two must agree.
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, signer.region_, signer.service_);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", time_stamp, scope, hex_lower(sha256(request)));
  Digest32 key = signer.signing_key(date_stamp);
  std::string signature = hex_lower(hmac_sha256(digest_bytes(key), to_sign));

  HeaderList out;
  out.reserve(4);
  out.emplace_back("x-amz-date", std::move(time_stamp));
  out.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  if (signer.session_token_) out.emplace_back("x-amz-security-token", *signer.session_token_);
  out.emplace_back("authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                signer.access_key_id_, scope, signed_headers, signature));
  return out;
}

std::string choose_payload_hash(std::optional<std::string_view> body, PayloadSigning signing,
                                std::string_view endpoint_scheme) {
  // Comes before the signing mode is looked at, so an empty body has its real digest even with
  // signing off.
  if (!body || body->empty()) return std::string(kEmptySha256Hex);
  bool https = string::ascii_lowercase(endpoint_scheme) == "https";
  if (signing == PayloadSigning::On || (signing == PayloadSigning::Automatic && !https))
    return hex_lower(sha256(*body));
  return "UNSIGNED-PAYLOAD";
}

}  // namespace kestrum::auth
