#pragma once
// The signer a client caches for S3 requests: one SigV4Signer per credential
// set and signing region, reused while both stay the same.
//
// Thread-safety: the slot's lock is held only to compare and replace the
// cached signer; signing happens outside it on a shared reference.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/auth/sigv4.h"
#include "kestrum/aws/credentials.h"
#include "kestrum/aws/lease.h"

namespace kestrum::aws {

class SignerSlot {
 public:
  // The cached signer when it was built for a credential set equal in all
  // five fields and the same region; otherwise a new "s3" signer, which
  // replaces the cached one.
  std::shared_ptr<const auth::SigV4Signer> signer_for(const AwsCredentials& credentials, std::string_view region);

  // After a store refused a request as signed with an expired or invalid
  // token: tells the lease to forget the credential that signed with the
  // cached signer (or everything, when none is cached) and empties the slot.
  void invalidate(AwsLease& lease);

 private:
  struct Entry {
    AwsCredentials credentials;
    std::string region;
    std::shared_ptr<const auth::SigV4Signer> signer;
  };
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// One S3 request as it is authorized.
struct S3RequestToSign {
  std::string_view method;
  std::string_view host;
  std::string_view path;  // as sent
  std::span<const auth::HeaderPair> query;
  std::span<const auth::HeaderPair> headers;
  std::optional<std::string_view> body;
};

// The headers that authorize an S3 request: the lease's current credential
// signs it through the slot's signer; no credential answers the empty list
// (the request goes unsigned); a lease error is passed on.
Result<auth::HeaderList> authorize_s3_request(AwsLease& lease, SignerSlot& slot, std::string_view region,
                                              std::string_view endpoint_scheme, auth::PayloadSigning payload_signing,
                                              const S3RequestToSign& request, env::Instant now);

}  // namespace kestrum::aws
