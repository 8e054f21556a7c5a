// Streaming digests: the handle's bytes fed to an xxHash state one batch at a
// time, so a large value costs one batch of memory.
#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::iobase::defaults {
namespace {

Status check_not_container(const IOBase& self) {
  const StorageKind kind = self.kind();
  if (!is_container_kind(kind)) return ok();
  // A container without a URL still fails as not atomic, with an empty location text.
  auto url = self.url();
  return error_not_atomic("digest", kind, url ? url->to_string() : std::string());
}

}  // namespace

Result<digest::Digest> read_digest(const IOBase& self, digest::DigestAlgorithm algorithm) {
  KS_TRY(check_not_container(self));
  auto state = xxhash::HashState::seeded(algorithm, 0);
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stream, self.pstream_bytes(0, kStreamBatchSize));
  // An empty answer ends the loop, while an error comes as an item and drops the partial digest.
  while (auto batch = stream->next()) {
    if (!*batch) return std::move(*batch).error();
    state.write(**batch);
  }
  return state.digest();
}

Result<digest::Digest> read_range_digest(const IOBase& self, uint64_t offset, uint64_t length,
                                         digest::DigestAlgorithm algorithm) {
  KS_TRY(check_not_container(self));
  auto state = xxhash::HashState::seeded(algorithm, 0);
  // A zero-length window digests as empty input without opening a stream.
  if (length == 0) return state.digest();
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stream, self.pstream_bytes(offset, kStreamBatchSize));
  uint64_t remaining = length;
  while (remaining > 0) {
    auto batch = stream->next();
    // A value that ends inside the window is no failure: the digest covers the bytes there were.
    if (!batch) break;
    if (!*batch) return std::move(*batch).error();
    std::string_view bytes = **batch;
    // The stream is opened with no end, so the last batch may pass the window: with 10 bytes asked
    // and batches of 8, the second is cut to 2.
    if (bytes.size() > remaining) bytes = bytes.substr(0, remaining);
    state.write(bytes);
    remaining -= bytes.size();
  }
  return state.digest();
}

}  // namespace kestrum::iobase::defaults
