#pragma once
// Walks over the name/value pairs of a bridge frame, one pair a step: the
// pairs as written (a #-marked key keeps its "#"), and the bare keys with
// the hash their names file under. Pairs whose value is one of the codec's
// null texts say nothing and are passed over by both.
//
// A walk shares the line its pairs point into, so what it answers stays
// valid as long as the walk or a copy of its line lives. Walks are values
// and touch nothing shared.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/fix/codec.h"

namespace kestrum::fix {

// "Name[123]": the text before the first "[" and the unsigned number
// between it and the first "]" after it (an optional "+" in front); nothing
// for a name without both brackets or with anything else between them.
struct BracketedNumber {
  std::string_view base;
  uint64_t number = 0;
};
std::optional<BracketedNumber> bracketed_number(std::string_view name) noexcept;

// The 64-bit FNV-1a hash of a name with every space, "-" and "_" left out
// and "A" to "Z" taken as their lower-case letters.
uint64_t folded_name_fnv1a(std::string_view name) noexcept;

// The name hash of a bridge key: of the part before a bracketed number
// when the key holds one, else of the whole key.
uint64_t pair_key_hash(std::string_view key) noexcept;

class PairWalk {
 public:
  // `pairs` point into `line`; the codec gives the null texts and must
  // outlive the walk.
  PairWalk(const CodecOptions& codec, std::shared_ptr<const std::string> line, std::vector<FramePair> pairs);

  struct PairText {
    std::string_view key;
    std::string_view value;
  };
  // The next pair that states a value; a #-marked key is answered with its
  // "#". Nothing at the end.
  std::optional<PairText> next_pair_text();

  struct NamedPair {
    std::string_view key;
    std::string_view value;
    uint64_t name_hash = 0;
  };
  // The next bare pair that states a value, with its key's name hash;
  // #-marked twins are passed over. Nothing at the end.
  std::optional<NamedPair> next_pair_name_hash();

  const std::shared_ptr<const std::string>& line() const noexcept { return line_; }

 private:
  // The key as written: widened over its "#" when the mark lies in the line.
  std::string_view written_key(const FramePair& pair) const noexcept;

  const CodecOptions* codec_;
  std::shared_ptr<const std::string> line_;
  std::vector<FramePair> pairs_;
  std::size_t next_ = 0;
};

}  // namespace kestrum::fix
