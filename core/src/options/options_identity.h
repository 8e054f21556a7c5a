#pragma once
// One total order and one stable hash over whole record options, so that
// options can serve as dictionary keys and sort deterministically across
// processes.
#include <compare>
#include <cstdint>

#include "kestrum/hash/hash_sink.h"
#include "kestrum/options/record_options.h"

namespace kestrum::options {

// Encodings order IPC < Parquet < Avro < text; within one encoding the
// settings are compared in turn: name (bytewise), declared field (absent
// first), filter, select, merge keys, safe, the bounds (absent first),
// level, then the encoding's own settings.
std::strong_ordering compare_record_options(const RecordOptions& a, const RecordOptions& b);

// The canonical feed of text options: the common settings, then the text
// settings in their fixed order, renames in key order, the row header's
// capture fields last.
void hash_text_options(const TextOptions& options, hash::HashSink& sink);
// The encoding's word, then its settings: text options as above; Parquet's
// compression and file settings before the common ones; Avro's codec and
// sync marker after them.
void hash_record_options(const RecordOptions& options, hash::HashSink& sink);
// XXH3-64 (seed 0) of those feeds; equal options hash equally in every
// process. Text options held on their own hash without the encoding's word.
uint64_t record_options_stable_hash(const RecordOptions& options);
uint64_t text_options_stable_hash(const TextOptions& options);

}  // namespace kestrum::options
