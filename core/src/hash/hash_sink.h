#pragma once
// Where fed bytes go: a hash state, or the keyed hasher of an in-process
// table. Every feed of the system writes through this one operation.
#include <string_view>

namespace kestrum::hash {

class HashSink {
 public:
  virtual void write(std::string_view bytes) = 0;

 protected:
  ~HashSink() = default;
};

}  // namespace kestrum::hash
