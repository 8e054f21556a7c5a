#pragma once
// The device authorization answer of a sign-in service, and the prompt that
// asks the user to confirm it.
#include <optional>
#include <string>

namespace kestrum::auth {

struct DeviceAuthorization {
  std::string user_code;
  std::string verification_uri;
  // The verification address that already carries the code, when the service
  // sent one.
  std::optional<std::string> verification_uri_complete;
};

// "Open <address> and confirm the code <user code>", naming the complete
// address when there is one.
std::string device_prompt(const DeviceAuthorization& authorization);

}  // namespace kestrum::auth
