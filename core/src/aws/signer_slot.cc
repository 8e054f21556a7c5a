/*
 * Signs S3 requests with SigV4 and keeps the last signer, so that requests with the same
 * credentials and region do not build a new one. authorize_s3_request takes the credential from
 * the lease, gets the matching signer from the slot and signs with it. invalidate empties the slot
 * and has the lease forget the key behind it.
 */
#include "kestrum/aws/signer_slot.h"
#include "kestrum/parallel/blocking.h"

namespace kestrum::aws {

std::shared_ptr<const auth::SigV4Signer> SignerSlot::signer_for(const AwsCredentials& credentials,
                                                                std::string_view region) {
  auto lock = parallel::lock_blocking(mutex_);
  if (entry_ && entry_->credentials == credentials && entry_->region == region) return entry_->signer;
  auto signer = std::make_shared<const auth::SigV4Signer>(credentials.access_key_id, credentials.secret_access_key,
                                                          std::string(region), credentials.session_token, "s3");
  entry_ = Entry{credentials, std::string(region), signer};
  return signer;
}

// The lease is called with the slot's mutex held, and that mutex is not recursive, so nothing
// reached from the lease may call back into this slot.
void SignerSlot::invalidate(AwsLease& lease) {
  auto lock = parallel::lock_blocking(mutex_);
  if (entry_) {
    lease.lease_forget_if_key(entry_->credentials.access_key_id);
  } else {
    lease.lease_forget();
  }
  entry_.reset();
}

Result<auth::HeaderList> authorize_s3_request(AwsLease& lease, SignerSlot& slot, std::string_view region,
                                              std::string_view endpoint_scheme, auth::PayloadSigning payload_signing,
                                              const S3RequestToSign& request, env::Instant now) {
  Result<std::optional<AwsCredentials>> credential = lease.current_credential(now);
  if (!credential.has_value()) return std::move(credential.error());
  if (!credential->has_value()) return auth::HeaderList{};
  // The shared reference keeps this signer alive while it signs, even when another thread replaces
  // or empties the slot.
  std::shared_ptr<const auth::SigV4Signer> signer = slot.signer_for(**credential, region);
  std::string payload_hash = auth::choose_payload_hash(request.body, payload_signing, endpoint_scheme);
  return auth::sign_request_sigv4(*signer, request.method, request.host, request.path, request.query,
                                  request.headers, payload_hash, now);
}

}  // namespace kestrum::aws
