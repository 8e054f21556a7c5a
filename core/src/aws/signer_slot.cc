#include "kestrum/aws/signer_slot.h"

namespace kestrum::aws {

std::shared_ptr<const auth::SigV4Signer> SignerSlot::signer_for(const AwsCredentials& credentials,
                                                                std::string_view region) {
  std::lock_guard lock(mutex_);
  if (entry_ && entry_->credentials == credentials && entry_->region == region) return entry_->signer;
  auto signer = std::make_shared<const auth::SigV4Signer>(credentials.access_key_id, credentials.secret_access_key,
                                                          std::string(region), credentials.session_token, "s3");
  entry_ = Entry{credentials, std::string(region), signer};
  return signer;
}

void SignerSlot::invalidate(AwsLease& lease) {
  std::lock_guard lock(mutex_);
  if (entry_) {
    lease.lease_forget_if_key(entry_->credentials.access_key_id);
  } else {
    lease.lease_forget();
  }
  entry_.reset();
}

}  // namespace kestrum::aws
