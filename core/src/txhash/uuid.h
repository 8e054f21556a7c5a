#pragma once
// The RFC 9562 version 7 UUIDs a txhash with a 64-bit digest projects to:
// the microsecond projection keeps the microsecond and all 64 digest bits;
// the sequenced projection keeps the millisecond, a sequence lane and a
// seeded hash of the digest and the sequence.
#include <cstdint>

#include "kestrum/error/error.h"
#include "kestrum/txhash/value.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::txhash {

Result<uuid::UuidBytes> txhash_microsecond_uuid(const TxHash& value);
Result<uuid::UuidBytes> txhash_to_uuid_v7(const TxHash& value, uint64_t sequence, uint64_t seed);

}  // namespace kestrum::txhash
