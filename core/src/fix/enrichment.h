#pragma once
// Repeat dropping and instrument memory over a stream of FIX messages.
//
// A message that repeats one already delivered (the same session facts,
// sequence number, effective sending time and fact digest) is dropped. Per
// ISIN the stream remembers the CFI code and the identifiers messages state,
// and completes later messages of that ISIN from what it learned.
//
// The seen repeat keys are kept for the life of the stream, so a repeat is
// dropped however long after its first delivery it comes. The instrument
// memory is bounded by a byte allowance: every remembered ISIN charges 2048
// bytes and is kept for the life of the stream (at most 65,536); once the
// allowance is spent, messages of a new ISIN pass through unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/held_message.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/seen_keys.h"
#include "kestrum/hash/siphash.h"

namespace kestrum::fix {

// The key two deliveries of one message share, written into `key` (what it
// held is replaced; its room is kept for the next key).
void repeat_key(const FixMsg& message, std::string& key);

class EnrichedMessageStream {
 public:
  // Yields the next message (or the failure of reading it), nothing at the end.
  using Pull = std::function<std::optional<Result<HeldMessage>>()>;
  // The allowance the market readers give their streams: 64 MiB of
  // remembered ISINs.
  static constexpr uint64_t kReaderAllowance = uint64_t{64} << 20;
  EnrichedMessageStream(Pull pull, uint64_t allowance_cap, std::vector<std::string> silent_sources);

  // The next message, completed; a failed read comes out in its place,
  // between the messages read before and after it; nothing at the end. The
  // message is handed on as it was held; one read in place is copied only
  // when completing it changes it.
  std::optional<Result<HeldMessage>> next();

 private:
  struct Conflict {};
  using CfiSlot = std::variant<std::monostate, std::string, Conflict>;
  using IdSlot = std::variant<std::monostate, std::string, Conflict>;
  struct Instrument {
    CfiSlot cfi;
    std::vector<std::pair<std::string, IdSlot>> ids;
  };
  // Whether the message is delivered (it repeats none delivered before);
  // a delivered one is completed from its instrument's memory.
  bool admit(HeldMessage& message);
  void remember(Instrument& record, const std::optional<std::string>& cfi,
                const std::vector<std::pair<std::string, std::string>>& ids);
  void complete(HeldMessage& held, const Instrument& record);

  Pull pull_;
  uint64_t cap_ = 0;
  uint64_t total_ = 0;
  std::vector<std::string> silent_;
  // The repeat key of the message at hand, its room reused message by message.
  std::string key_;
  // Keyed by texts from outside input: hashed under the process key so that
  // input cannot aim its keys at one bucket.
  SeenKeys seen_;
  std::unordered_map<std::string, Instrument, hash::KeyedTextHash> memory_;
};

}  // namespace kestrum::fix
