/*
 * Cuts a source of known length into upload parts, one per call, reusing the caller's string. The
 * state between calls is source.remaining, which is lowered only once a part is complete.
 */
#include "kestrum/iobase/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <span>

#include "kestrum/error/rep.h"

namespace kestrum::iobase {

namespace {

bool is_interrupted(const Error& error) noexcept {
  const auto* io = error_as<errors::Io>(error);
  return io != nullptr && io->error.kind() == IoKind::Interrupted;
}

}  // namespace

Result<bool> fill_upload_part(UploadSource& source, std::string& part) {
  if (source.remaining == 0) return false;
  const uint64_t n = std::min(source.part_size, source.remaining);
  part.clear();
  if (part.capacity() < n) {
    // Grows to at least double, so parts of rising size do not reallocate each time: for n = 100
    // and a capacity of 60 it reserves 120.
    uint64_t want = std::max({n, uint64_t{part.capacity()} * 2, uint64_t{8}});
    try {
      if (want > part.max_size()) throw std::bad_alloc();
      part.reserve(want);
    } catch (const std::exception&) {
      return std::unexpected(Error::io(IoError::custom(
          IoKind::Other, Text::copy_unchecked(fmt::format("expected a value addressable by usize, got {} bytes", n)))));
    }
  }
  part.resize(n);
  uint64_t filled = 0;
  while (filled < n) {
    Result<uint64_t> got = source.reader->read(std::span<char>(part.data() + filled, n - filled));
    if (!got) {
      if (is_interrupted(got.error())) continue;
      return std::unexpected(std::move(got).error());
    }
    if (*got == 0) {
      // With a total of 100, 40 remaining and 10 bytes filled, the source gave 70.
      uint64_t gave = source.total - source.remaining + filled;
      return std::unexpected(Error::io(IoError::custom(
          IoKind::UnexpectedEof,
          Text::copy_unchecked(fmt::format("expected {} bytes to upload, got {}", source.total, gave)))));
    }
    filled += *got;
  }
  source.remaining -= n;
  return true;
}

}  // namespace kestrum::iobase
