#pragma once
// AWS Signature Version 4: the signing state of one credential set in one
// region, and the signing of one request with it.
//
// Thread-safety: a signer is shared between the requests signed with it; its
// derived-key cache has its own lock, so any number of threads may sign at
// once.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/auth/canonical.h"
#include "kestrum/auth/digest.h"
#include "kestrum/env/setting.h"

namespace kestrum::auth {

class SigV4Signer {
 public:
  SigV4Signer(std::string access_key_id, std::string secret_access_key, std::string region,
              std::optional<std::string> session_token, std::string service);

  const std::string& access_key_id() const noexcept { return access_key_id_; }
  const std::string& region() const noexcept { return region_; }
  const std::string& service() const noexcept { return service_; }

  // The signing key of a date stamp (YYYYMMDD), derived once per date and
  // kept until another date is asked for.
  Digest32 signing_key(std::string_view date_stamp) const;

  // The display form: the access key id, region and service; the secret and
  // the session token are shown as "***".
  std::string display() const;

 private:
  friend HeaderList sign_request_sigv4(const SigV4Signer&, std::string_view, std::string_view,
                                       std::string_view, std::span<const HeaderPair>,
                                       std::span<const HeaderPair>, std::string_view, env::Instant);
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string region_;
  std::optional<std::string> session_token_;
  std::string service_;
  mutable std::mutex key_lock_;
  mutable std::optional<std::pair<std::string, Digest32>> key_cache_;
};

// Signs a request: answers "x-amz-date", "x-amz-content-sha256",
// "x-amz-security-token" (only with a session token) and "authorization",
// in that order. `host` is signed but not answered. Cannot fail.
HeaderList sign_request_sigv4(const SigV4Signer& signer, std::string_view method, std::string_view host,
                              std::string_view path, std::span<const HeaderPair> query,
                              std::span<const HeaderPair> headers, std::string_view payload_hash,
                              env::Instant now);

// How an S3 request's body enters its signature.
enum class PayloadSigning : uint8_t { Off, On, Automatic };

// The payload hash of an S3 request: the digest of empty input for no or an
// empty body; the body's digest when signing is on, or automatic and the
// endpoint scheme is not https (any case); "UNSIGNED-PAYLOAD" otherwise.
std::string choose_payload_hash(std::optional<std::string_view> body, PayloadSigning signing,
                                std::string_view endpoint_scheme);

// The UTC time stamp "YYYYMMDDTHHMMSSZ" of an instant (before 1970 counts
// as the epoch).
std::string amz_time_stamp(env::Instant now);

}  // namespace kestrum::auth
