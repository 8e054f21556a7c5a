#pragma once
// The content coding defaults of IOBase: compress and decompress a handle's
// bytes into a target handle. `compress` is `compress_into` at level 6;
// `decompress` is `decompress_into` with the coding the handle's `codec`
// answers (identity when none).
#include "kestrum/iobase/iobase.h"

namespace kestrum::iobase::defaults {

Result<uint64_t> compress(const IOBase& self, IOBase& target, ContentCoding coding);
Result<uint64_t> compress_into(const IOBase& self, IOBase& target, ContentCoding coding, uint8_t level);
Result<uint64_t> decompress(const IOBase& self, IOBase& target);
Result<uint64_t> decompress_into(const IOBase& self, IOBase& target, ContentCoding coding);

}  // namespace kestrum::iobase::defaults
