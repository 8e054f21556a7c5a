#include "kestrum/fix/seen_keys.h"

#include <cstring>

namespace kestrum::fix {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
constexpr std::size_t kFirstSlots = 64;

}  // namespace

const char* SeenKeys::keep(std::string_view key) {
  if (key.size() > room_) {
    // A key longer than a block has a block of its own; the newest
    // ordinary block keeps its tail for the keys after it.
    if (key.size() > kBlockBytes / 4) {
      blocks_.push_back(std::make_unique<char[]>(key.size()));
      std::memcpy(blocks_.back().get(), key.data(), key.size());
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    free_ = blocks_.back().get();
    room_ = kBlockBytes;
  }
  char* at = free_;
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  free_ += key.size();
  room_ -= key.size();
  return at;
}

void SeenKeys::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.text) continue;
    std::size_t i = std::size_t(s.hash) & mask;
    while (slots_[i].text) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool SeenKeys::insert(std::string_view key) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const uint64_t h = hash_(key);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = std::size_t(h) & mask;
  for (; slots_[i].text; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && s.size == key.size() && std::memcmp(s.text, key.data(), key.size()) == 0) return false;
  }
  // An empty key still needs a non-null place to mark its slot taken.
  static constexpr char kEmpty = 0;
  slots_[i] = Slot{h, key.empty() ? &kEmpty : keep(key), key.size()};
  ++size_;
  return true;
}

}  // namespace kestrum::fix
