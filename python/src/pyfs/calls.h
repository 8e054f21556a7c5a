#pragma once
// Method calls on Python objects held by the storage adapters, by the
// vector protocol (no argument tuple or dict is built).
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kspy/glue/result.h"

namespace kestrum::py {

struct Keyword {
  const char* name;
  PyObject* value;
};

// self.method(*positional, **keywords); the answer, or the exception set.
PyResult<Ref> call_method(Borrowed self, const char* method, std::initializer_list<PyObject*> positional = {},
                          std::initializer_list<Keyword> keywords = {});

// A new str of UTF-8 bytes (invalid bytes escaped as surrogates, as
// os.fsdecode does).
PyResult<Ref> path_text(std::string_view path);

// The exception that is set, taken (the indicator is cleared).
Ref take_exception();

// The bytes a read answered beyond what the caller asked for, handed out
// by the next reads before the object is asked again.
class SurplusBytes {
 public:
  bool empty() const noexcept { return start_ == bytes_.size(); }
  std::size_t size() const noexcept { return bytes_.size() - start_; }
  // Copies what fits of the kept bytes; the count.
  std::size_t take(std::span<char> destination) noexcept;
  // Copies what fits of `chunk` and keeps the rest; the count copied.
  std::size_t place(std::string_view chunk, std::span<char> destination);
  void clear() noexcept {
    bytes_.clear();
    start_ = 0;
  }

 private:
  std::string bytes_;
  std::size_t start_ = 0;
};

// The answer as an unsigned 64-bit integer through the index protocol.
PyResult<uint64_t> index_u64(Borrowed value);

}  // namespace kestrum::py
