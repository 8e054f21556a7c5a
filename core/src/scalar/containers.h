#pragma once
// Building and editing records, mappings and sequences. Every edit is
// persistent: it answers a new scalar and leaves the one it read untouched,
// sharing the blocks nothing changed. Empty results are the one process-wide
// empty record, mapping or sequence and never allocate.
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/hash/hash_sink.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

// The shared empty blocks.
const Arc<Run>& empty_run();
const Arc<Pairs>& empty_pairs();
const Arc<RecordEntries>& empty_record_entries();

Scalar empty_serie_scalar();
Scalar empty_mapping_scalar();
Scalar empty_record_scalar();

// ---- Records ----------------------------------------------------------------

using NamedValue = std::pair<std::string_view, Scalar>;
using OwnedNamedValue = std::pair<Text, Scalar>;

// A struct scalar with the names in byte order; a repeated name is Codec
// "value" at the index of the repeating entry.
Result<Scalar> record_scalar_from_fields(std::vector<NamedValue> entries);
Result<Scalar> record_scalar_from_fields(std::vector<OwnedNamedValue> entries);
Result<Scalar> record_scalar_from_fields(NamedValue a, NamedValue b);
Result<Scalar> record_scalar_from_fields(NamedValue a, NamedValue b, NamedValue c);
Result<Scalar> record_scalar_from_fields(NamedValue a, NamedValue b, NamedValue c, NamedValue d);
// A record from pairs whose keys all hold text.
Result<Scalar> record_scalar_from_map_entries(std::vector<std::pair<Scalar, Scalar>> pairs);

// ---- Mappings -----------------------------------------------------------------

// A map scalar keeping the given order; a key equal to an earlier one under
// the total order is Codec "value" at the later index.
Result<Scalar> mapping_scalar_from_pairs(std::vector<std::pair<Scalar, Scalar>> pairs);
Result<Scalar> mapping_scalar_from_pairs(std::pair<Scalar, Scalar> a, std::pair<Scalar, Scalar> b);
Result<Scalar> mapping_scalar_from_pairs(std::pair<Scalar, Scalar> a, std::pair<Scalar, Scalar> b,
                                         std::pair<Scalar, Scalar> c);
Result<Scalar> mapping_scalar_from_pairs(std::pair<Scalar, Scalar> a, std::pair<Scalar, Scalar> b,
                                         std::pair<Scalar, Scalar> c, std::pair<Scalar, Scalar> d);

// ---- Sequences -----------------------------------------------------------------

Scalar serie_scalar_from_values(std::vector<Scalar> values);
Scalar serie_scalar_from_pair(Scalar a, Scalar b);
Scalar serie_scalar_from_i32s(std::span<const int32_t> values);
Scalar serie_scalar_from_uuids(std::span<const uuid::UuidBytes> values);

// ---- Lookup and edits ------------------------------------------------------------

// The value under `name` in a record, or of the first mapping pair whose key
// text equals it; nothing for other kinds.
const Scalar* scalar_member(const Scalar& value, std::string_view name) noexcept;

Result<Scalar> record_set_field(const Scalar& record, std::string_view name, Scalar value);
Result<Scalar> record_remove_field(const Scalar& record, std::string_view name);
// The key text becomes a string scalar; the key scalar is taken as it is.
Result<Scalar> mapping_set_key(const Scalar& mapping, std::string_view key, Scalar value);
Result<Scalar> mapping_set_key(const Scalar& mapping, Scalar key, Scalar value);
Result<Scalar> mapping_remove_key(const Scalar& mapping, std::string_view key);

// ---- Byte scalars -----------------------------------------------------------------

// Byte layouts: 0 binary, 1 large_binary, 2 binary_view, 3 large_binary_view,
// 4 fixed_binary, 5 sized_binary.
Status check_byte_width(int layout, uint32_t width, std::string_view bytes);
Result<Scalar> binary_scalar_of_layout(int layout, uint32_t width, std::string_view bytes);

// A hash for in-process tables that agrees with the total order's equality:
// values the order calls equal hash alike. It is keyed per process, so it is
// never stored or compared across processes (stable hashes are XXH3-based).
uint64_t scalar_hash(const Scalar& value) noexcept;

// Feeds `value` into `sink`: one byte of its rank in the total order (kinds
// whose values compare equal share it), then its canonical bytes, the same
// for the in-process hash and the stable hashes of values that hold scalars:
// words little-endian, counts and lengths as 8-byte words, texts closed by
// 0xFF, byte strings after their length. A sequence feeds an 8-byte zero,
// its item count and each item's feed.
void scalar_hash_feed(const Scalar& value, hash::HashSink& sink) noexcept;
// A count as the feeds write it: 8 bytes, least significant first.
void hash_feed_count(uint64_t count, hash::HashSink& sink) noexcept;
// The row count then each row's feed: the body a held column feeds.
void scalar_run_hash_feed(std::span<const Scalar> rows, hash::HashSink& sink) noexcept;

}  // namespace kestrum::scalar
