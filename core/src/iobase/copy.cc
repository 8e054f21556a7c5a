// Copies and moves: between bound locations through their filesystems;
// into a target replaced in one step by streaming through one bounded
// buffer; into any other target through a private in-memory filesystem
// whose one file holds the whole source before the target is touched.
#include "kestrum/iobase/copy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "kestrum/error/try.h"
#include "kestrum/hash/siphash.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/memory_fs.h"

namespace kestrum::iobase {
namespace {

constexpr uint64_t kCopyChunk = 65536;

Error io_error(IoKind kind, std::string message) {
  return Error::io(IoError::custom(kind, Text::from_lossy(message)));
}

}  // namespace

// Streams `input` into a transfer file beside `destination` and moves it
// over the destination when every step succeeded.
Result<uint64_t> stream_into(ByteSource& input, const BoundLocation& destination) {
  FileSystem& fs = *destination.filesystem();
  const std::string temporary = transfer_file_name(destination.path());
  KS_ASSIGN_OR_RETURN(std::unique_ptr<OutputStream> output, fs.open_output_stream(temporary));
  std::string buffer(kCopyChunk, '\0');
  uint64_t total = 0;
  Status loop = ok();
  while (true) {
    if (loop = check_interrupt(); !loop) break;
    auto read = input.read(std::span<char>(buffer.data(), buffer.size()));
    if (!read) {
      loop = std::move(read).error();
      break;
    }
    const uint64_t n = *read;
    if (n == 0) break;
    if (n > buffer.size()) {
      loop = io_error(IoKind::InvalidData, fmt::format("cross-filesystem input stream reported {} bytes for a {}-byte buffer",
                                                       n, buffer.size()));
      break;
    }
    uint64_t done = 0;
    while (loop && done < n) {
      auto wrote = output->write(std::string_view(buffer.data() + done, n - done));
      if (!wrote) {
        loop = std::move(wrote).error();
      } else if (*wrote == 0) {
        loop = io_error(IoKind::WriteZero, "cross-filesystem copy output stream stopped");
      } else if (*wrote > n - done) {
        loop = io_error(IoKind::InvalidData, fmt::format("cross-filesystem output stream reported {} bytes for a {}-byte buffer",
                                                         *wrote, n - done));
      } else {
        done += *wrote;
      }
    }
    if (!loop) break;
    if (total > UINT64_MAX - n) {
      loop = io_error(IoKind::InvalidData, "cross-filesystem copy exceeds u64::MAX bytes");
      break;
    }
    total += n;
  }
  Status closed = output->close();
  if (loop && closed) {
    Status moved = fs.move(temporary, destination.path());
    if (moved) return total;
    (void)fs.delete_file(temporary);
    return std::move(moved).error();
  }
  (void)fs.delete_file(temporary);
  if (!loop) return std::move(loop).error();
  return std::move(closed).error();
}

Result<uint64_t> copy_staging_stream(ByteBatchStream& stream, OutputStream& writer) {
  uint64_t total = 0;
  while (auto batch = stream.next()) {
    if (!*batch) return std::move(*batch).error();
    const std::string bytes = std::move(**batch);
    std::size_t done = 0;
    while (done < bytes.size()) {
      KS_ASSIGN_OR_RETURN(uint64_t wrote, writer.write(std::string_view(bytes).substr(done)));
      if (wrote == 0) return io_error(IoKind::WriteZero, "copy staging stream stopped");
      if (wrote > bytes.size() - done) return io_error(IoKind::InvalidData, "copy staging stream over-reported a write");
      done += static_cast<std::size_t>(wrote);
    }
    if (total > UINT64_MAX - bytes.size()) return io_error(IoKind::Other, "copied byte stream exceeds u64::MAX");
    total += bytes.size();
  }
  return total;
}

namespace {

constexpr std::string_view kCopyStage = "copy-stage";

// The one file a copy stages the source in, on a filesystem of its own.
Result<BoundLocation> copy_via_stage(FileSystemPtr filesystem) {
  return bind_location(std::move(filesystem), kCopyStage, std::nullopt);
}

// The whole source, read in batches into the stage: from its bound file
// when it has one, else through its own byte stream. The stage's stream is
// closed either way; a failure of the copy comes before one of the close.
Result<uint64_t> stage_source(const IOBase& source, const std::optional<BoundLocation>& bound,
                              const BoundLocation& stage) {
  KS_ASSIGN_OR_RETURN(std::unique_ptr<OutputStream> writer, stage.filesystem()->open_output_stream(stage.path()));
  auto staged = [&]() -> Result<uint64_t> {
    ByteStreamPtr stream;
    if (bound) {
      KS_ASSIGN_OR_RETURN(std::unique_ptr<InputStream> input, bound->filesystem()->open_input_stream(bound->path()));
      KS_ASSIGN_OR_RETURN(stream, open_byte_stream(input_stream_source(std::move(input)), kCopyChunk));
    } else {
      KS_ASSIGN_OR_RETURN(stream, source.pstream_bytes(0, kCopyChunk));
    }
    return copy_staging_stream(*stream, *writer);
  }();
  Status closed = writer->close();
  if (!staged) return staged;
  if (!closed) return std::move(closed).error();
  return staged;
}

}  // namespace

std::string location_display(const BoundLocation& location) {
  if (location.masked_uri()) return std::string(location.masked_uri()->view());
  return mask_secrets(location.path());
}

std::string transfer_file_name(std::string_view destination) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t count = counter.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t now = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  const hash::SipKey key = hash::process_hash_key();
  hash::SipHasher13 first(key);
  first.write(destination);
  first.write_u64(static_cast<uint64_t>(::getpid()));
  first.write_u64(count);
  first.write_u64(now);
  first.write_u64(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const uint64_t a = first.finish();
  hash::SipHasher13 second(hash::SipKey{key.k1 ^ 0x9E3779B97F4A7C15ull, key.k0 + 0x632BE59BD9B4E019ull});
  second.write_u64(now);
  second.write_u64(count);
  second.write_u64(destination.size());
  second.write_u64(a);
  // A dot-prefixed sibling: listings and globs leave private names out, so
  // the transfer never shows as an entry of the folder beside its target.
  const std::size_t slash = destination.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  return fmt::format("{}.{}.kestrum-transfer-{:016x}{:016x}", destination.substr(0, base), destination.substr(base), a,
                     second.finish());
}

Result<uint64_t> check_source_file(const BoundLocation& source) {
  KS_ASSIGN_OR_RETURN(FileInfo info, source.filesystem()->get_file_info(source.path()));
  switch (info.kind) {
    case StorageKind::File:
      if (info.size) return *info.size;
      return io_error(IoKind::InvalidData,
                      "filesystem did not report the source file size at " + location_display(source));
    case StorageKind::Unknown: return Error::absent("source file", Text::from_lossy(location_display(source)));
    default:
      return io_error(IoKind::IsADirectory,
                      "expected a source file at " + location_display(source) + ", got a directory");
  }
}

Result<uint64_t> copy_across_filesystems(const BoundLocation& source, const BoundLocation& destination) {
  KS_ASSIGN_OR_RETURN(bool equal, source.filesystem()->equals(*destination.filesystem()));
  if (equal) {
    KS_ASSIGN_OR_RETURN(uint64_t size, check_source_file(source));
    KS_TRY(source.filesystem()->copy_file(source.path(), destination.path()));
    return size;
  }
  KS_ASSIGN_OR_RETURN(std::unique_ptr<InputStream> input, source.filesystem()->open_input_stream(source.path()));
  auto reader = input_stream_source(std::move(input));
  return stream_into(*reader, destination);
}

Result<uint64_t> move_across_filesystems(const BoundLocation& source, const BoundLocation& destination) {
  KS_ASSIGN_OR_RETURN(bool equal, source.filesystem()->equals(*destination.filesystem()));
  if (equal) {
    KS_ASSIGN_OR_RETURN(uint64_t size, check_source_file(source));
    KS_TRY(source.filesystem()->move(source.path(), destination.path()));
    return size;
  }
  KS_ASSIGN_OR_RETURN(uint64_t copied, copy_across_filesystems(source, destination));
  KS_TRY(source.filesystem()->delete_file(source.path()));
  return copied;
}

Status copy_byte_stream(IOBase& target, ByteSource& source, media_type::MediaType media) {
  KS_TRY(target.truncate(0));
  std::string buffer(kCopyChunk, '\0');
  uint64_t offset = 0;
  while (true) {
    KS_TRY(check_interrupt());
    KS_ASSIGN_OR_RETURN(uint64_t n, source.read(std::span<char>(buffer.data(), buffer.size())));
    if (n == 0) break;
    n = std::min<uint64_t>(n, buffer.size());
    KS_TRY(target.pwrite_all(offset, std::string_view(buffer.data(), n)));
    if (offset > UINT64_MAX - n) return io_error(IoKind::Other, "copied byte stream exceeds u64::MAX");
    offset += n;
  }
  target.set_media_type(std::move(media));
  return target.flush();
}

namespace {

// Batches a copy reads its source in: a local file hands reads this long
// over with read(2), never through its map.
constexpr uint64_t kStreamedCopyBatch = uint64_t{1} << 20;

// The source's bytes from its start: the input stream of its bound file, or
// its own byte stream.
Result<std::unique_ptr<ByteSource>> open_copy_source(const IOBase& source, const std::optional<BoundLocation>& bound) {
  if (bound) {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<InputStream> input, bound->filesystem()->open_input_stream(bound->path()));
    return input_stream_source(std::move(input));
  }
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stream, source.pstream_bytes(0, kStreamedCopyBatch));
  return batch_stream_source(std::move(stream));
}

// Streams `source` into a target that keeps a whole replacement aside until
// its flush publishes it: a failure anywhere discards what it staged, and
// the stored content and the media type stay as they were.
Result<uint64_t> stream_into_staging_target(ByteSource& source, IOBase& target, media_type::MediaType media) {
  media_type::MediaType old_media = target.media_type();
  Result<uint64_t> copied = [&]() -> Result<uint64_t> {
    // A target its read refuses is refused here too, before anything of it
    // changes: only the first byte is asked for.
    char first = 0;
    KS_TRY(target.pread(0, std::span<char>(&first, 1)));
    KS_TRY(target.truncate(0));
    std::string buffer(kStreamedCopyBatch, '\0');
    uint64_t offset = 0;
    for (;;) {
      KS_TRY(check_interrupt());
      KS_ASSIGN_OR_RETURN(uint64_t n, source.read(std::span<char>(buffer.data(), buffer.size())));
      if (n == 0) break;
      n = std::min<uint64_t>(n, buffer.size());
      if (offset > UINT64_MAX - n) return io_error(IoKind::Other, "copied byte stream exceeds u64::MAX");
      KS_TRY(target.pwrite_all(offset, std::string_view(buffer.data(), n)));
      offset += n;
    }
    target.set_media_type(std::move(media));
    KS_TRY(target.flush());
    return offset;
  }();
  if (!copied) {
    (void)target.discard();
    target.set_media_type(std::move(old_media));
  }
  return copied;
}

}  // namespace

namespace defaults {

Result<uint64_t> copy_into(const IOBase& self, IOBase& target) {
  std::optional<BoundLocation> from = self.bound_location();
  // A missing source is refused before the target is touched: it would
  // read as empty and the copy would wipe the target. (A bound source is
  // checked by the open of its input stream.)
  if (!from && self.kind() == StorageKind::Unknown) {
    return Error::absent("source file", Text::from_lossy(handle_location_text(self)));
  }
  std::optional<BoundLocation> to = target.bound_location();
  if (from && to) return copy_across_filesystems(*from, *to);
  media_type::MediaType media = self.media_type();
  // Streamed through one bounded buffer when the target is replaced in one
  // step, whatever its length: a bound target receives a transfer file
  // moved over it, a coded one encodes as the bytes arrive into what its
  // own handle stages, and one that stages whole replacements (local files,
  // objects) publishes on its flush. The source is read as it stands, never
  // the target's stage, so a copy onto the same file keeps its bytes.
  if (&self != &target) {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> source, open_copy_source(self, from));
    if (to) {
      KS_ASSIGN_OR_RETURN(uint64_t total, stream_into(*source, *to));
      target.set_media_type(std::move(media));
      return total;
    }
    KS_ASSIGN_OR_RETURN(std::optional<uint64_t> streamed, target.replace_streamed(*source));
    if (streamed) {
      target.set_media_type(std::move(media));
      return *streamed;
    }
    if (target.stages_replacements() && !target.holds_unpublished()) {
      return stream_into_staging_target(*source, target, std::move(media));
    }
  }
  // Any other target (memory, archive members, folders, files written in
  // place, a handle onto itself) is written from a private in-memory stage
  // that holds the whole source before the target is touched, its old bytes
  // at hand to be put back if the copy into it fails.
  const auto stage_filesystem = std::make_shared<MemoryFileSystem>();
  KS_ASSIGN_OR_RETURN(BoundLocation stage, copy_via_stage(stage_filesystem));
  KS_ASSIGN_OR_RETURN(uint64_t total, stage_source(self, from, stage));
  if (to) {
    KS_TRY(copy_across_filesystems(stage, *to));
    target.set_media_type(std::move(media));
    return total;
  }
  KS_ASSIGN_OR_RETURN(std::string backup, target.read_bytes());
  media_type::MediaType old_media = target.media_type();
  KS_ASSIGN_OR_RETURN(std::unique_ptr<InputStream> staged, stage_filesystem->open_input_stream(stage.path()));
  auto reader = input_stream_source(std::move(staged));
  Status copied = copy_byte_stream(target, *reader, std::move(media));
  if (copied) return total;
  (void)target.write_bytes(backup);
  target.set_media_type(std::move(old_media));
  (void)target.flush();
  return std::move(copied).error();
}

Result<uint64_t> move_into(IOBase& self, IOBase& target) {
  std::optional<BoundLocation> from = self.bound_location();
  if (!from) return Error::unsupported("move_into from an unbound handle", Text::from_static("memory"));
  std::optional<BoundLocation> to = target.bound_location();
  if (!to) return Error::unsupported("move_into to an unbound handle", Text::from_static("memory"));
  return move_across_filesystems(*from, *to);
}

}  // namespace defaults
}  // namespace kestrum::iobase
