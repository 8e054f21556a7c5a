#include "kestrum/auth/device_prompt.h"

namespace kestrum::auth {

std::string device_prompt(const DeviceAuthorization& authorization) {
  std::string out = "Open ";
  out += authorization.verification_uri_complete.value_or(authorization.verification_uri);
  out += " and confirm the code ";
  out += authorization.user_code;
  return out;
}

}  // namespace kestrum::auth
