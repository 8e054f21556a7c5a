#pragma once
// The canonical feed and the order helpers behind the stable hashes and the
// total orders of the Iceberg records the Python views hand out.
//
// The feed: fixed-width little-endian integers, texts closed by 0xFF, byte
// strings behind their length, presence words before optional values, all
// into one XXH3-64 (seed 0) state. The orders answer -1, 0 or 1.
//
// Thread-safety: a feed belongs to its caller; the orders are pure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/hash/hash_sink.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::iceberg::record {

class Feed final : public hash::HashSink {
 public:
  Feed() : state_(xxhash::HashState::pending(xxhash::DigestAlgorithm::Xxh3_64)) {}

  void write(std::string_view bytes) override { state_.write(bytes); }
  void u64(uint64_t v) { le(v, 8); }
  void i64(int64_t v) { le(static_cast<uint64_t>(v), 8); }
  void i32(int32_t v) { le(static_cast<uint32_t>(v), 4); }
  void u32(uint32_t v) { le(v, 4); }
  void boolean(bool v) {
    const char b = v ? 1 : 0;
    state_.write(std::string_view(&b, 1));
  }
  void text(std::string_view t) {
    state_.write(t);
    const char end = static_cast<char>(0xFF);
    state_.write(std::string_view(&end, 1));
  }
  void bytes(std::string_view b) {
    u64(b.size());
    state_.write(b);
  }
  template <class T, class F>
  void optional(const std::optional<T>& v, F&& feed) {
    u64(v ? 1 : 0);
    if (v) feed(*v);
  }
  uint64_t finish() const { return state_.finish64(); }

 private:
  void le(uint64_t v, int width) {
    char buffer[8];
    for (int i = 0; i < width; ++i) buffer[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    state_.write(std::string_view(buffer, static_cast<std::size_t>(width)));
  }
  xxhash::HashState state_;
};

// Byte-wise text order, a proper prefix first.
inline int bytes_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int value_order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Absent before present, then the values.
template <class T, class F>
int optional_order(const std::optional<T>& a, const std::optional<T>& b, F&& order) {
  if (!a || !b) return value_order(a.has_value(), b.has_value());
  return order(*a, *b);
}

// Element by element, then the shorter first.
template <class T, class F>
int list_order(const std::vector<T>& a, const std::vector<T>& b, F&& order) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = order(a[i], b[i]); c != 0) return c;
  }
  return value_order(a.size(), b.size());
}

}  // namespace kestrum::iceberg::record
