#pragma once
// What a stored Avro container says about itself without a datum decoded:
// its root field (from the writer schema in the header) and its logical row
// count (the sum of the block headers' counts). A media handle keeps this
// summary while it is opened.
//
// Thread-safety: pure reads of the handle.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/fwd.h"

namespace kestrum::avro {

struct AvroSummary {
  field::Field root;
  uint64_t rows = 0;
};

// The summary of the container stored in `handle`, its root named `name`;
// nothing when the handle stores no byte (decided by its size, nothing is
// read). A handle whose bytes carry an outer content coding is refused; a
// row count past 2^64 - 1 is refused at "$".
Result<std::optional<AvroSummary>> read_avro_summary(const iobase::IOBase& handle, std::string_view name);

// The root field named `name` of the container stored in `handle`, from its
// header alone.
Result<field::Field> read_avro_root_field(const iobase::IOBase& handle, std::string_view name);

}  // namespace kestrum::avro
