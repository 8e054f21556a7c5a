#pragma once
// The reason form of most refusals: "expected {what}, got {found}".
#include <string>
#include <string_view>

namespace kestrum::string {

inline std::string expected_got_message(std::string_view expected, std::string_view got) {
  std::string out;
  out.reserve(expected.size() + got.size() + 15);
  out.append("expected ").append(expected).append(", got ").append(got);
  return out;
}

}  // namespace kestrum::string
