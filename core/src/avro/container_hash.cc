/*
 * Feeds the schema value, the metadata pairs and the rows, in that order, into one XXH3-64 state
 * and returns its digest, sorting pointers to the pairs first so that the caller's list stays
 * untouched.
 */
#include "kestrum/avro/container_hash.h"

#include <algorithm>
#include <vector>

#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::avro {

uint64_t avro_container_stable_hash(const Scalar& schema, std::span<const std::pair<Text, Text>> metadata,
                                    std::span<const Scalar> rows) {
  xxhash::HashState state = xxhash::HashState::pending(digest::DigestAlgorithm::Xxh3_64);
  xxhash::StateSink<xxhash::HashState> sink(state);
  xxhash::hash_scalar(schema, sink, 0);
  std::vector<const std::pair<Text, Text>*> sorted;
  sorted.reserve(metadata.size());
  for (const auto& entry : metadata) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    // The value breaks ties between equal keys, so ("a", "2"), ("a", "1") and the reverse order
    // feed the same bytes.
    return std::pair(a->first.view(), a->second.view()) < std::pair(b->first.view(), b->second.view());
  });
  // Each pair is its key and value bytes, each closed by 0xFF, a byte no
  // UTF-8 text holds.
  xxhash::feed_u64(sink, sorted.size());
  // Without the closing bytes, ("ab", "c") and ("a", "bc") would both feed "abc".
  for (const auto* entry : sorted) {
    sink.write(entry->first.view());
    xxhash::feed_byte(sink, 0xFF);
    sink.write(entry->second.view());
    xxhash::feed_byte(sink, 0xFF);
  }
  xxhash::feed_u64(sink, rows.size());
  for (const Scalar& row : rows) xxhash::hash_scalar(row, sink, 0);
  return xxhash::hash_state_finish64(state);
}

}  // namespace kestrum::avro
