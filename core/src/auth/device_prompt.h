#pragma once
// The device authorization answer of a sign-in service, and the prompt that
// asks the user to confirm it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrum::auth {

struct DeviceAuthorization {
  std::string user_code;
  std::string verification_uri;
  // The verification address that already carries the code, when the service
  // sent one.
  std::optional<std::string> verification_uri_complete;
  // What the sign-in polls with; never shown.
  std::string device_code{};
  int64_t expires_in_seconds = 600;
  int64_t interval_seconds = 5;
};

// How a device sign-in is shown to the user; none means no sign-in may run.
using DeviceSignInPrompt = std::function<void(const DeviceAuthorization&)>;
// The prompt that writes device_prompt's line to standard error.
DeviceSignInPrompt prompt_on_standard_error();

// "Open <address> and confirm the code <user code>", naming the complete
// address when there is one.
std::string device_prompt(const DeviceAuthorization& authorization);

}  // namespace kestrum::auth
