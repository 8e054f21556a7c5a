#pragma once
// A fixed text from the program's own vocabulary: a view of static storage
// that is never freed. A Word is made from a string literal at compile time,
// or from an entry of a static table through from_static; never at run time.
#include <cstdint>
#include <string_view>

namespace kestrum {

class Word {
 public:
  template <std::size_t N>
  consteval Word(const char (&literal)[N]) noexcept : data_(literal), size_(N - 1) {}

  // The caller promises that `text` lives in static storage.
  static constexpr Word from_static(std::string_view text) noexcept {
    return Word(text.data(), static_cast<uint32_t>(text.size()));
  }

  constexpr std::string_view view() const noexcept { return {data_, size_}; }
  constexpr const char* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }

  friend constexpr bool operator==(Word a, Word b) noexcept { return a.view() == b.view(); }
  friend constexpr bool operator==(Word a, std::string_view b) noexcept { return a.view() == b; }

 private:
  constexpr Word(const char* data, uint32_t size) noexcept : data_(data), size_(size) {}
  const char* data_;
  uint32_t size_;
};

}  // namespace kestrum
