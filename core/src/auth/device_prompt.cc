/*
 * Builds the one-line sign-in prompt, preferring the address that already carries the code, and
 * wraps it in a callback that writes the line to standard error and flushes it at once.
 */
#include "kestrum/auth/device_prompt.h"

#include <cstdio>

namespace kestrum::auth {

std::string device_prompt(const DeviceAuthorization& authorization) {
  std::string out = "Open ";
  out += authorization.verification_uri_complete.value_or(authorization.verification_uri);
  out += " and confirm the code ";
  out += authorization.user_code;
  return out;
}

DeviceSignInPrompt prompt_on_standard_error() {
  return [](const DeviceAuthorization& authorization) {
    std::string line = device_prompt(authorization) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace kestrum::auth
