#pragma once
// The decoded text source: a handle's stored bytes with the content codings
// its media type declares removed and its charset converted to UTF-8, so the
// line readers above see plain UTF-8. Nothing is read before the first read.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/charset/charset.h"
#include "kestrum/coding/stream.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/media_type/media_type.h"

namespace kestrum::text {

// A source converting `charset` to UTF-8 over `inner`. For UTF-16 it reads
// up to two bytes ahead and drops them when they are that charset's
// byte-order mark; otherwise they are the first bytes converted. Bytes a
// charset does not assign pass through (single-byte pages) or are replaced
// (UTF-16), as the lenient decoders do.
Result<std::unique_ptr<coding::ByteSource>> open_charset_converter(charset::Charset charset,
                                                                   std::unique_ptr<coding::ByteSource> inner);

// Text held in one piece, nothing of it read yet (a local file's map, a
// snapshot of stored bytes): the line reader takes it whole and reads it in
// place; any other reader reads copies of it front to back.
class HeldText final : public coding::ByteSource {
 public:
  HeldText(std::shared_ptr<arrow::Buffer> bytes, std::unique_ptr<coding::ByteSource> owner);
  ~HeldText() override;
  Result<uint64_t> read(std::span<char> into) override;
  // Every byte, handed out once while nothing has been read; null after.
  std::shared_ptr<arrow::Buffer> take() noexcept;

 private:
  std::shared_ptr<arrow::Buffer> bytes_;
  std::unique_ptr<coding::ByteSource> owner_;
  uint64_t at_ = 0;
};

// UTF-8 text of `raw` stored under `media`: the encodings removed outermost
// first, then the charset converted (UTF-8 and US-ASCII pass unconverted).
// Stored bytes held in one piece (iobase::held_stored_bytes) that need
// neither come as HeldText.
std::unique_ptr<coding::ByteSource> decoded_text_source(const media_type::MediaType& media,
                                                        std::unique_ptr<coding::ByteSource> raw);

// The decoded text of a handle from its first byte.
std::unique_ptr<coding::ByteSource> handle_text_source(const iobase::IOBase& handle);

}  // namespace kestrum::text
