#pragma once
// One total order and one stable hash over whole record options, so that
// options can serve as dictionary keys and sort deterministically across
// processes.
#include <compare>
#include <cstdint>

#include "kestrum/options/record_options.h"

namespace kestrum::options {

// Encodings order IPC < Parquet < Avro < text; within one encoding the
// settings are compared in turn: name (bytewise), declared field (absent
// first), filter, select, merge keys, safe, the bounds (absent first),
// level, then the encoding's own settings.
std::strong_ordering compare_record_options(const RecordOptions& a, const RecordOptions& b);

// XXH3-64 (seed 0) of a canonical encoding of the encoding and every
// setting; equal options hash equally in every process.
uint64_t record_options_stable_hash(const RecordOptions& options);

}  // namespace kestrum::options
