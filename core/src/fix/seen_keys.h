#pragma once
// The repeat keys a stream has delivered, for the life of the stream: an
// open-addressed table of each key's keyed hash beside where its text is
// held, the texts packed in large blocks. Asking costs one hash and, in the
// common case, one probe of the table; a text is compared only where the
// hashes agree, so two keys are the same key exactly when their texts are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kestrum/hash/siphash.h"

namespace kestrum::fix {

class SeenKeys {
 public:
  // Whether `key` is new: it is remembered and true; false when held already.
  bool insert(std::string_view key);

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* text = nullptr;  // null: the slot is free
    std::size_t size = 0;
  };
  // A copy of `key` that stays where it is while the set lives.
  const char* keep(std::string_view key);
  void grow();

  hash::KeyedTextHash hash_;
  std::vector<Slot> slots_;  // a power of two long, at most three quarters full
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused tail of the newest block
  std::size_t room_ = 0;
};

}  // namespace kestrum::fix
