#pragma once
// Streaming codings of member data: decoders that pull compressed bytes from
// a source, and the scanner that finds restart points (places decoding may
// begin at) in encoded bytes. Members are encoded by the coding library's
// encoders (archive.cc).
//
// Raw DEFLATE (no zlib or gzip framing) through zlib and Zstandard through
// libzstd. Thread-safety: one reader is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/coding/content_encoding.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/iobase/types.h"
#include "kestrum/zip/format.h"

namespace kestrum::zip {

// Readers of member data are the library's byte sources, read whole with
// coding::read_to_end.
using iobase::ByteSource;

// The content coding of a member coding, for the decoders of the coding
// library: raw DEFLATE (no zlib or gzip framing) or Zstandard (every frame).
coding::ContentEncoding member_content_encoding(MemberCoding coding) noexcept;

// A decoder of `coding` (Deflate or Zstd) over `source`, fetching 65,536
// stored bytes at a time. It hands out what the stream decodes to: holding it
// to the member's recorded size is the reader's part (archive.h), which
// checks that size against the stored bytes' expansion bound first and
// passes it as `recorded`, so the decoder's own running check starts past it
// and every path of a member refuses the same members.
std::unique_ptr<ByteSource> open_member_decoder(MemberCoding coding, std::unique_ptr<ByteSource> source,
                                                uint64_t recorded);

// Finds the restart points in compressed data fed chunk by chunk: the
// offset just after each DEFLATE flush marker (00 00 FF FF) or of each
// Zstandard frame magic (28 B5 2F FD), markers across two chunks included.
// Codings before Deflate in ContentCoding's order are not scanned.
class RestartScanner {
 public:
  explicit RestartScanner(iobase::ContentCoding coding) noexcept : coding_(coding) {}
  // Appends the restart offsets found in `chunk` (never 0), in order.
  void scan(std::string_view chunk, std::vector<uint64_t>& offsets);

 private:
  void found(uint64_t marker, std::vector<uint64_t>& offsets) const;

  iobase::ContentCoding coding_;
  uint64_t total_ = 0;
  std::string carry_;
};

iobase::ContentCoding content_coding_of(MemberCoding coding) noexcept;

}  // namespace kestrum::zip
