/*
 * Stages digest facts in a fixed buffer, merges quote lanes and turns a lane into facts or into a
 * value. Bytes reach the streaming state only when the stage runs out of room or is flushed, and
 * digest takes the one-shot route as long as no state exists. The lane facts go through the same
 * writer, so the order in which members are written is part of the digest.
 */
#include "kestrum/graph/lanes.h"

#include <bit>
#include <cstring>
#include <vector>

#include "kestrum/scalar/containers.h"
#include "kestrum/string/text.h"
#include "kestrum/xxhash/once.h"

namespace kestrum::graph {

void FactWriter::write_bytes_spilling(std::string_view bytes) noexcept {
  // Staged bytes come earlier in the sequence, so they must reach the state before these do. A
  // piece larger than the whole stage then goes straight to the state.
  flush();
  if (bytes.size() > stage_.size()) {
    if (!state_) state_.emplace();
    state_->write(bytes);
    return;
  }
  put(bytes);
}

void FactWriter::write_fact_spilling(std::string_view name, std::string_view value) noexcept {
  static constexpr char kZero[1] = {0};
  // The fact goes out in four pieces, each spilling on its own. With 500 bytes staged, a 5-byte
  // name and its zero still fit (506); a 20-byte value does not, so the 506 bytes are flushed and
  // the value starts the stage again.
  write_fact_bytes(name);
  write_fact_bytes(std::string_view(kZero, 1));
  write_fact_bytes(value);
  write_fact_bytes(std::string_view(kZero, 1));
}

void FactWriter::write_decimal_fact(std::string_view name, int128 count) noexcept {
  char bytes[16];
  // The unsigned form gives a negative count its two's complement bytes: -1 is written as sixteen
  // 0xFF bytes. Both branches below produce the same order, so digests agree across platforms.
  auto bits = static_cast<uint128>(count);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes, &bits, 16);
  } else {
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<char>(static_cast<uint8_t>(bits >> (8 * i)));
  }
  write_fact(name, std::string_view(bytes, 16));
}

void FactWriter::flush() noexcept {
  // Returning early also avoids creating a state for nothing, which would take digest off the
  // one-shot route.
  if (staged_ == 0) return;
  if (!state_) state_.emplace();
  state_->write(std::string_view(stage_.data(), staged_));
  staged_ = 0;
}

uint64_t FactWriter::digest() noexcept {
  // XXH3 answers the same for the bytes in one piece as streamed.
  if (!state_) return xxhash::xxh3_64_once(std::string_view(stage_.data(), staged_));
  // The state has seen only the flushed bytes; the last ones are still in the stage.
  flush();
  return state_->finish64();
}

std::optional<Lane> lane_or_none(Lane lane) {
  if (!lane.price && !lane.spotrate && !lane.forwardpoints && !lane.currency && !lane.quantity && !lane.unit)
    return std::nullopt;
  return lane;
}

namespace {
Text text_of(std::string_view s) {
  Text out;
  if (!Text::try_copy(s, out)) out = Text::from_lossy(s);
  return out;
}

template <class T>
const std::optional<T>& pick(const std::optional<T>& winner, const std::optional<T>& other) {
  // Returns a reference into one of the arguments, so both must outlive its use; merge_lanes
  // copies the members at once.
  return winner ? winner : other;
}
}  // namespace

Lane merge_lanes(const Lane& first, const Lane& second, bool second_wins) {
  // The choice is made per member, so the result can mix lanes: if the winner states only a price
  // and the other a price and a currency, the winner's price is joined with the other's currency.
  const Lane& w = second_wins ? second : first;
  const Lane& o = second_wins ? first : second;
  return Lane{pick(w.price, o.price),       pick(w.spotrate, o.spotrate), pick(w.forwardpoints, o.forwardpoints),
              pick(w.currency, o.currency), pick(w.quantity, o.quantity), pick(w.unit, o.unit)};
}

std::optional<Lane> merge_optional_lanes(const std::optional<Lane>& first, const std::optional<Lane>& second,
                                         bool second_wins) {
  if (first && second) return merge_lanes(*first, *second, second_wins);
  if (first) return first;
  return second;
}

void write_lane_facts(const Lane& lane, FactWriter& writer, std::string_view name) {
  // Lane names are short ("bid", "ask"): the fact names are spelled on the
  // stack, a longer one in a string.
  constexpr std::string_view kLongestMember = "forwardpoints";
  char spelled[32];
  std::string longer;
  char* fact = spelled;
  // The buffer of 32 holds the lane name, a dot and the 13 letters of the longest member, so names
  // of up to 18 bytes stay on the stack.
  if (name.size() + 1 + kLongestMember.size() > sizeof spelled) {
    longer.resize(name.size() + 1 + kLongestMember.size());
    fact = longer.data();
  }
  std::memcpy(fact, name.data(), name.size());
  fact[name.size()] = '.';
  const std::size_t base = name.size() + 1;
  // Each call overwrites the member part after the dot, so a returned view is good only until the
  // next call.
  auto named = [&](std::string_view member) -> std::string_view {
    std::memcpy(fact + base, member.data(), member.size());
    return std::string_view(fact, base + member.size());
  };
  if (lane.price) writer.write_decimal_fact(named("price"), *lane.price);
  if (lane.spotrate) writer.write_decimal_fact(named("spotrate"), *lane.spotrate);
  if (lane.forwardpoints) writer.write_decimal_fact(named("forwardpoints"), *lane.forwardpoints);
  if (lane.currency) writer.write_fact(named("currency"), *lane.currency);
  if (lane.quantity) writer.write_decimal_fact(named("quantity"), *lane.quantity);
  if (lane.unit) writer.write_fact(named("unit"), *lane.unit);
}

Scalar lane_value(const Lane& lane) {
  // An absent member becomes a null instead of being skipped, which keeps positions fixed: the
  // quantity is at index 4 whatever else is missing.
  auto decimal = [](const std::optional<int128>& v) { return v ? Scalar::d128(*v, kLaneScale) : Scalar::null(); };
  std::vector<Scalar> members;
  members.reserve(6);
  members.push_back(decimal(lane.price));
  members.push_back(decimal(lane.spotrate));
  members.push_back(decimal(lane.forwardpoints));
  members.push_back(lane.currency ? Scalar::code(scalar::ScalarKind::Ccy, text_of(*lane.currency)) : Scalar::null());
  members.push_back(decimal(lane.quantity));
  members.push_back(lane.unit ? Scalar::code(scalar::ScalarKind::Unit, text_of(*lane.unit)) : Scalar::null());
  return scalar::serie_scalar_from_values(std::move(members));
}

}  // namespace kestrum::graph
