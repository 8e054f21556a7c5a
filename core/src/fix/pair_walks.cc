#include "kestrum/fix/pair_walks.h"

#include <utility>

#include "kestrum/string/digits.h"

namespace kestrum::fix {

std::optional<BracketedNumber> bracketed_number(std::string_view name) noexcept {
  std::size_t open = name.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = name.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(open + 1, close - open - 1);
  std::optional<uint64_t> number = string::read_decimal_u64(digits);
  if (!number) return std::nullopt;
  return BracketedNumber{name.substr(0, open), *number};
}

uint64_t folded_name_fnv1a(std::string_view name) noexcept {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

uint64_t pair_key_hash(std::string_view key) noexcept {
  if (std::optional<BracketedNumber> bracketed = bracketed_number(key)) return folded_name_fnv1a(bracketed->base);
  return folded_name_fnv1a(key);
}

PairWalk::PairWalk(const CodecOptions& codec, std::shared_ptr<const std::string> line, std::vector<FramePair> pairs)
    : codec_(&codec), line_(std::move(line)), pairs_(std::move(pairs)) {}

std::string_view PairWalk::written_key(const FramePair& pair) const noexcept {
  if (!pair.marked() || !line_) return pair.key();
  const char* begin = line_->data();
  const char* at = pair.key().data();
  // Widened only inside the line, and only over the mark itself.
  if (at == nullptr || at <= begin || at > begin + line_->size() || at[-1] != '#') return pair.key();
  return std::string_view(at - 1, pair.key().size() + 1);
}

std::optional<PairWalk::PairText> PairWalk::next_pair_text() {
  while (next_ < pairs_.size()) {
    const FramePair& pair = pairs_[next_++];
    if (is_codec_null(*codec_, pair)) continue;
    return PairText{written_key(pair), pair.value()};
  }
  return std::nullopt;
}

std::optional<PairWalk::NamedPair> PairWalk::next_pair_name_hash() {
  while (next_ < pairs_.size()) {
    const FramePair& pair = pairs_[next_++];
    if (pair.marked() || is_codec_null(*codec_, pair)) continue;
    return NamedPair{pair.key(), pair.value(), pair_key_hash(pair.key())};
  }
  return std::nullopt;
}

}  // namespace kestrum::fix
