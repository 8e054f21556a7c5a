#pragma once
// The bytes a selector feeds into a hash state, for the stable hashes of the
// settings that carry one (the `select` and `upsert by` sections of record
// options): the projection count, then each projection's term, alias,
// declared data type, nullability and metadata, then the excluded names.
// Numbers are 8-byte little-endian words, texts are followed by 0xFF, an
// optional part is a 0 or a 1 before its value. Feeding only reads.
#include "kestrum/expression/selector.h"
#include "kestrum/hash/hash_sink.h"

namespace kestrum::expression {

void hash_selector(const Selector& s, hash::HashSink& sink);

}  // namespace kestrum::expression
