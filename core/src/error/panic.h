#pragma once
// Panics: broken invariants. A panic states the invariant as a sentence and
// unwinds to the boundary of the call (at the Python boundary it becomes the
// runtime's panic exception). Panic deliberately does not derive from
// std::exception, so handlers of library exceptions never swallow one.
// Refusals of input are Error values, never panics.
#include <string>
#include <string_view>

namespace kestrum {

class Panic {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string_view sentence);

}  // namespace kestrum

// Checks an invariant; panics with the sentence when it does not hold.
#define KS_ASSERT(cond, sentence)                  \
  do {                                             \
    if (!(cond)) [[unlikely]] ::kestrum::panic(sentence); \
  } while (0)
