// Byte defaults: streams, exact, whole and window reads over pread; exact
// writes, appends and whole writes over pwrite, truncate and flush.
#include <new>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/iobase/stream.h"

namespace kestrum::iobase {
namespace {

// Fills `destination` from `offset` with pread; the shortfall is reported as
// a read of `length` at `offset`.
Status fill_exact(const IOBase& self, uint64_t offset, std::span<char> destination) {
  uint64_t done = 0;
  const uint64_t length = destination.size();
  while (done < length) {
    KS_ASSIGN_OR_RETURN(uint64_t read, self.pread(offset + done, destination.subspan(done)));
    if (read == 0) return error_short_read(length, offset, done);
    done += std::min<uint64_t>(read, length - done);
  }
  return ok();
}

Result<std::string> read_window(const IOBase& self, uint64_t offset, uint64_t length) {
  if (length == 0) return std::string();
  std::string out;
  try {
    out.resize(length);
  } catch (const std::bad_alloc&) {
    return Error::io(IoError::custom(IoKind::OutOfMemory,
                                     Text::copy_unchecked(fmt::format("cannot allocate {} bytes to read", length))));
  } catch (const std::length_error&) {
    return Error::io(IoError::custom(IoKind::OutOfMemory,
                                     Text::copy_unchecked(fmt::format("cannot allocate {} bytes to read", length))));
  }
  KS_TRY(fill_exact(self, offset, std::span<char>(out.data(), out.size())));
  return out;
}

}  // namespace

namespace defaults {

Result<ByteStreamPtr> pstream_bytes(const IOBase& self, uint64_t position, uint64_t batch_size) {
  return open_byte_stream(handle_byte_source(self, position), batch_size);
}

Status pread_exact(const IOBase& self, uint64_t offset, std::span<char> destination) {
  return fill_exact(self, offset, destination);
}

Result<std::string> read_bytes(const IOBase& self) { return read_window(self, 0, self.size()); }

Result<std::string> read_range(const IOBase& self, uint64_t offset, uint64_t length) {
  return read_range_within(self, offset, length, self.size());
}

Result<std::string> read_range_within(const IOBase& self, uint64_t offset, uint64_t length, uint64_t size) {
  const uint64_t available = offset < size ? size - offset : 0;
  return read_window(self, offset, std::min(length, available));
}

Status pwrite_all(IOBase& self, uint64_t offset, std::string_view bytes) {
  uint64_t done = 0;
  const uint64_t length = bytes.size();
  // A window that passes the largest offset would wrap onto the start.
  if (length > UINT64_MAX - offset) {
    return Error::io(IoError::custom(
        IoKind::InvalidInput,
        Text::copy_unchecked(fmt::format("expected to write {} bytes at offset {}, past the largest offset", length,
                                         offset))));
  }
  while (done < length) {
    KS_ASSIGN_OR_RETURN(uint64_t written, self.pwrite(offset + done, bytes.substr(done)));
    if (written == 0) return error_write_stalled(length, offset, done);
    done += std::min<uint64_t>(written, length - done);
  }
  return ok();
}

Result<uint64_t> append_bytes(IOBase& self, std::string_view bytes) {
  // An object of a store, which serializes no writers, appends by its own
  // routine: the bytes go after the content as loaded and are published at
  // once on the version loaded, never at a size asked for earlier. A file
  // of a foreign filesystem appends through one append stream of its own
  // (empty data too: it opens and closes one, making the file and its
  // missing folders).
  if (auto* held = dynamic_cast<IOBaseVariant*>(&self)) {
    const HandleKind kind = held->handle_kind();
    if (kind == HandleKind::S3File || kind == HandleKind::S3Path || kind == HandleKind::FsFile ||
        kind == HandleKind::FsPath) {
      return held->held().append_bytes(bytes);
    }
  }
  KS_ASSIGN_OR_RETURN(std::optional<uint64_t> landed, self.append_at_end(bytes));
  if (landed) return *landed;
  const uint64_t offset = self.size();
  KS_TRY(self.pwrite_all(offset, bytes));
  // An append that answers has published (a kind that holds its writes
  // until a flush, such as a coded value, publishes now), unless a scope is
  // open: then it waits for the scope's end like the handle's other writes.
  if (!bytes.empty() && !self.in_scope()) KS_TRY(self.flush());
  return offset;
}

// A whole write goes in pieces of this many bytes, with a look for an
// interruption between them.
static constexpr uint64_t kWholeWritePiece = uint64_t{8} << 20;

static Status write_whole(IOBase& self, std::string_view bytes) {
  KS_TRY(self.truncate(0));
  if (bytes.empty()) {
    // Truncating a missing leaf does not create it; the one write of nothing
    // does, so an empty whole write leaves an empty leaf behind. Containers
    // hold no bytes: truncating made them already.
    if (!self.is_dir()) KS_TRY(self.pwrite(0, bytes));
    return ok();
  }
  for (uint64_t offset = 0; offset < bytes.size(); offset += kWholeWritePiece) {
    KS_TRY(check_interrupt());
    KS_TRY(self.pwrite_all(offset, bytes.substr(offset, kWholeWritePiece)));
  }
  return ok();
}

// A whole write that fails or is interrupted midway leaves nothing of itself
// to a later publication: the handle drops what it staged.
Status replace_content(IOBase& self, std::string_view bytes) {
  if (Status written = write_whole(self, bytes); !written) {
    (void)self.discard();
    return written;
  }
  return ok();
}

// Published at once, unless a scope is open: then it waits for the scope's
// end (or its failure, which drops it) like the handle's other writes.
Status write_bytes(IOBase& self, std::string_view bytes) {
  KS_TRY(self.replace_content(bytes));
  if (self.in_scope()) return ok();
  return self.flush();
}

}  // namespace defaults
}  // namespace kestrum::iobase
