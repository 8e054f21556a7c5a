#include <gtest/gtest.h>

#include "kestrum/auth/device_prompt.h"

namespace kestrum::auth {
namespace {

TEST(DevicePrompt, NamesTheAddressThatCarriesTheCodeWhenSent) {
  struct Case {
    DeviceAuthorization authorization;
    const char* prompt;
  };
  const Case cases[] = {
      {{"WDJB-MJHT", "https://example.com/device", std::nullopt},
       "Open https://example.com/device and confirm the code WDJB-MJHT"},
      {{"WDJB-MJHT", "https://example.com/device", "https://example.com/device?user_code=WDJB-MJHT"},
       "Open https://example.com/device?user_code=WDJB-MJHT and confirm the code WDJB-MJHT"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_prompt(c.authorization), c.prompt);
}

}  // namespace
}  // namespace kestrum::auth
