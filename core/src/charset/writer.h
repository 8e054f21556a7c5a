#pragma once
// The charset writer: UTF-8 text handed over in chunks of any size, written
// as the bytes of a target charset into an underlying byte writer. A chunk
// may end inside a UTF-8 sequence; the writer holds the unfinished bytes back
// (at most three) and completes them from the next chunk, so the encoder
// only ever sees whole characters.
//
// Thread-safety: one writer belongs to one caller at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kestrum/charset/charset.h"
#include "kestrum/error/error.h"

namespace kestrum::charset {

// Where a charset writer's bytes go.
using ByteWriter = std::function<Status(std::string_view)>;

class CharsetWriter {
 public:
  CharsetWriter(Charset target, ByteWriter out) : target_(target), out_(std::move(out)) {}

  // Takes the whole chunk (the answer is its length) or fails with the
  // underlying writer's error, an encoding failure as an I/O error, or an
  // I/O error carrying the "utf-8" Codec error when the held-back bytes and
  // the chunk's first bytes make no character within four bytes. After a
  // failure the writer is not written again.
  Result<std::size_t> write_utf8_chunk(std::string_view chunk);

  // Writes bytes that hold whole characters: unchanged for UTF-8; for any
  // other charset they must be valid UTF-8 and are encoded first (a failure
  // is an I/O error carrying the decoding or encoding error).
  Status write_encoded_text(std::string_view bytes);

  // Ends the text: held-back bytes are refused, as a text that ends inside
  // a character.
  Status finish();

  // The number of bytes held back (0 to 3 between calls).
  std::size_t carried() const noexcept { return carry_count_; }

 private:
  Charset target_;
  ByteWriter out_;
  std::string scratch_;
  char carry_[4] = {};
  std::size_t carry_count_ = 0;
};

}  // namespace kestrum::charset
