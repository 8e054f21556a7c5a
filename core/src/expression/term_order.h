#pragma once
// The total orders of terms and path segments, and the structural hash feeds
// of terms and field paths.
//
// The order is the one sorted containers and the Python comparisons of terms,
// filters and field paths use: node kinds first (in declaration order), then
// the nodes' contents in order. It agrees with structural equality: two terms
// compare equal exactly when they are ==. Terms built by builders may be of
// any depth, so the walk keeps its own stack instead of recursing.
#include <cstdint>

#include "kestrum/expression/term.h"
#include "kestrum/hash/hash_sink.h"

namespace kestrum::expression {

// -1, 0 or 1.
int compare_terms(const Term& a, const Term& b);
int compare_path_segments(const FieldSegment& a, const FieldSegment& b);
// Segments in order, a prefix first; then the aliases, none first.
int compare_field_paths(const FieldPath& a, const FieldPath& b);

// The structural feed of a term: its kind number (8 bytes), then its parts.
void hash_term(const Term& t, hash::HashSink& sink);
// Each segment's kind number (8 bytes), then its content.
void hash_path_segments(std::span<const FieldSegment> segments, hash::HashSink& sink);
// XXH3-64 (seed 0) of: the segment count, the segments, then the alias as an
// optional text. Equal paths hash alike in every process.
uint64_t field_path_stable_hash(const FieldPath& path);

}  // namespace kestrum::expression
