#pragma once
// Bytes a write holds before its turn to publish them: the caller's rows
// are pulled, encoded, into these before the turn is asked for, so that no
// turn is held while the caller's code runs, and the memory they take stays
// bounded. Up to a bound they are held in memory; past it they move to a
// file without a name (O_TMPFILE) in the folder of the file written, or the
// nearest folder above it that exists (else the temporary folder): nothing
// of it is ever listed, and it goes when the bytes are dropped or the
// process dies. Where no unnamed file can be made, a hidden name beside it
// is made and removed at once.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::local {

// A file without a name for bytes a write holds, opened for reading and
// writing (in the temporary folder for an empty `file_path`); the failure
// when none can be made anywhere.
Result<int> open_unnamed_file_beside(const std::string& file_path);

class HeldBytes {
 public:
  // Held in memory up to `memory_limit` bytes, past it in an unnamed file
  // beside `file_path`.
  explicit HeldBytes(std::string file_path, uint64_t memory_limit = kDefaultMemoryLimit)
      : file_path_(std::move(file_path)), memory_limit_(memory_limit) {}
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&&) = delete;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes();

  Status append(std::string_view bytes);
  uint64_t size() const noexcept { return size_; }
  // Up to `out.size()` bytes from `offset`; the count copied.
  Result<uint64_t> read_at(uint64_t offset, std::span<char> out) const;
  // Hands every byte held to `piece`, in order, at most `chunk` at a time.
  Status for_each_piece(uint64_t chunk, const std::function<Status(std::string_view)>& piece) const;

  static constexpr uint64_t kDefaultMemoryLimit = uint64_t{8} << 20;

 private:
  Status spill();
  std::string file_path_;
  uint64_t memory_limit_;
  std::string memory_;
  int descriptor_ = -1;
  uint64_t size_ = 0;
};

}  // namespace kestrum::local
