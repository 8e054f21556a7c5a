#pragma once
// Quote lanes and the fact writer of element digests.
//
// A quote states up to two lanes, a bid and an ask; each lane carries its own
// price, spot rate, forward points, currency, quantity and unit, every
// decimal a count at 18 fractional digits. Element digests stage their fact
// bytes in front of one streaming XXH3-64 state; the digest depends only on
// the byte sequence written.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/int256/int256.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::graph {

using int256::int128;
using int256::uint128;

inline constexpr int8_t kLaneScale = 18;

struct Lane {
  std::optional<int128> price;
  std::optional<int128> spotrate;
  std::optional<int128> forwardpoints;
  std::optional<std::string> currency;
  std::optional<int128> quantity;
  std::optional<std::string> unit;
  friend bool operator==(const Lane&, const Lane&) = default;
};

// Facts staged in front of an XXH3-64 state (seed 0, default secret).
class FactWriter {
 public:
  FactWriter() = default;
  // The name's bytes, a zero byte, the value's bytes, a zero byte.
  void write_fact(std::string_view name, std::string_view value) noexcept {
    // Most facts fit the stage whole: one check, then plain copies.
    if (staged_ + name.size() + value.size() + 2 > stage_.size()) return write_fact_spilling(name, value);
    put(name);
    stage_[staged_++] = 0;
    put(value);
    stage_[staged_++] = 0;
  }
  // Raw bytes outside a fact (kind names, counts, identities).
  void write_fact_bytes(std::string_view bytes) noexcept {
    if (staged_ + bytes.size() > stage_.size()) return write_bytes_spilling(bytes);
    put(bytes);
  }
  // A decimal fact: the 16 bytes of its count, least significant first.
  void write_decimal_fact(std::string_view name, int128 count) noexcept;
  // Feeds the staged bytes to the state.
  void flush() noexcept;
  // The digest of every byte written: in one shot while they all fit the
  // stage, else through the state (the stage flushed first).
  uint64_t digest() noexcept;

 private:
  // Copies bytes the stage has room for.
  void put(std::string_view bytes) noexcept {
    if (!bytes.empty()) std::memcpy(stage_.data() + staged_, bytes.data(), bytes.size());
    staged_ += bytes.size();
  }
  // The writes of bytes the stage has no room left for.
  void write_fact_spilling(std::string_view name, std::string_view value) noexcept;
  void write_bytes_spilling(std::string_view bytes) noexcept;

  // Made on the first spill: most digests fit the stage and are taken in
  // one shot, so they never pay for setting up a streaming state.
  std::optional<xxhash::Xxh3State> state_;
  // Only the first `staged_` bytes are ever read.
  std::array<char, 512> stage_;
  std::size_t staged_ = 0;
};

// Absent when the lane states nothing, else the lane.
std::optional<Lane> lane_or_none(Lane lane);
// Member by member: the winner's member when it states one, else the other's;
// the winner is `second` when `second_wins`, else `first`.
Lane merge_lanes(const Lane& first, const Lane& second, bool second_wins);
std::optional<Lane> merge_optional_lanes(const std::optional<Lane>& first, const std::optional<Lane>& second,
                                         bool second_wins);
// Each present member as one fact named `name` "." member ("bid.price",
// "ask.spotrate", ...), in slot order: two lanes stating the same value in
// different members digest apart.
void write_lane_facts(const Lane& lane, FactWriter& writer, std::string_view name);
// One serie of six members in slot order, an absent member null.
Scalar lane_value(const Lane& lane);

}  // namespace kestrum::graph
