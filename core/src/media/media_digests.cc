// The digests of a record handle's stored bytes: those of the handle it
// wraps, read as a byte value, where a resource that does not exist is the
// empty value.
#include "kestrum/iobase/defaults.h"
#include "kestrum/media/media.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::media {
namespace {

Result<digest::Digest> empty_when_absent(Result<digest::Digest> digest, digest::DigestAlgorithm algorithm) {
  if (digest || digest.error().kind() != ErrorKind::Absent) return digest;
  return xxhash::HashState::seeded(algorithm, 0).digest();
}

}  // namespace

Result<digest::Digest> MediaHandle::read_digest(digest::DigestAlgorithm algorithm) const {
  return empty_when_absent(iobase::defaults::read_digest(*this, algorithm), algorithm);
}

Result<digest::Digest> MediaHandle::read_range_digest(uint64_t offset, uint64_t length,
                                                      digest::DigestAlgorithm algorithm) const {
  return empty_when_absent(iobase::defaults::read_range_digest(*this, offset, length, algorithm), algorithm);
}

}  // namespace kestrum::media
