#pragma once
// Filling the parts of an upload of known length from a byte source.

#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"

namespace kestrum::iobase {

// The source of an upload sent in parts of `part_size` bytes (the last may
// be shorter) that must total `total` bytes.
struct UploadSource {
  coding::ByteSource* reader = nullptr;
  uint64_t part_size = 0;  // greater than 0
  uint64_t total = 0;
  uint64_t remaining = 0;  // bytes not yet read into parts
};

// Reads the next part into `part` (reused from part to part): true when a
// part was filled, false when nothing remains. Interrupted reads are
// repeated; a source that ends early is an unexpected end of file naming
// the total and what it gave. A failure leaves `remaining` unchanged.
Result<bool> fill_upload_part(UploadSource& source, std::string& part);

}  // namespace kestrum::iobase
