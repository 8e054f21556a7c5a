#pragma once
// Scalars to Variant bytes. Encoding gathers every object key of the Scalar
// tree first (so a key that is not text is refused before any value byte is
// written), then writes the value against the ascending key list, then the
// metadata: sorted, version 1, the smallest offset width.
//
// Every refusal is a Codec error of format "variant". Its position is the
// length of the buffer that was receiving the failing value (for a value
// inside an object or array, that container's payload buffer), except for
// the size checks and key gathering, which fail at 0.
// Pure computations over immutable Scalars; safe on any thread.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/variant/reader.h"
#include "kestrum/variant/variant.h"

namespace kestrum::variant {

// The distinct object keys of a Scalar tree, ascending by unsigned bytes.
using VariantKeySet = std::set<std::string, std::less<>>;
// The key set as a list; a key's position is its field id.
using VariantDictionary = std::vector<std::string_view>;
// One object field: its key and its value.
using VariantField = std::pair<std::string_view, const Scalar*>;

// The two byte strings of an encoded value.
struct VariantBytes {
  std::string metadata;
  std::string value;
};

// A Scalar of kind variant gives its own two byte strings (checked as
// variant_value_payload checks them); any other Scalar is encoded.
Result<Variant> encode_variant(const Scalar& value);
// The encoded bytes of any Scalar; a variant Scalar is decoded and encoded
// again like every nested one.
Result<VariantBytes> encode_variant_bytes(const Scalar& value);

// Adds the object keys of `value` at `depth` to `keys`.
Status collect_variant_keys(const Scalar& value, uint64_t depth, VariantKeySet& keys);
// The dictionary of a key set (views into the set) and its metadata bytes.
VariantDictionary variant_dictionary(const VariantKeySet& keys);
Result<std::string> write_variant_metadata(const VariantDictionary& dictionary);

// Appends the value's bytes at `depth`; on failure `out` may hold a partial
// value, which the caller drops.
Status encode_variant_value(const Scalar& value, const VariantDictionary& dictionary, uint64_t depth,
                            std::string& out);

// Fields in ascending key order, every key in the dictionary.
Status write_variant_object(std::span<const VariantField> fields, const VariantDictionary& dictionary,
                            uint64_t depth, std::string& out);
// `narrowest` is Decimal4, Decimal8 or Decimal16.
Status write_variant_decimal(__int128 coefficient, int8_t scale, VariantPrimitive narrowest, std::string& out);
Status write_variant_integer(__int128 value, std::string& out);
Status write_variant_duration(int64_t count, datatype::TimeUnit unit, std::string& out);
Status write_variant_text(std::string_view text, std::string& out);
Status write_variant_binary(std::string_view bytes, std::string& out);
void write_variant_primitive(VariantPrimitive type, std::string_view payload, std::string& out);

// The count, or "{description} past four gibibytes" at 0 when it is 2^32 or
// more.
Result<uint32_t> check_variant_size(uint64_t count, std::string_view description);
// Passes for the naive zone; else "a {description} carries no zone in a
// variant; {zone} is one" at `position`.
Status check_variant_zone(timezone::Timezone zone, std::string_view description, uint64_t position);
// The count of a date, time, datetime or duration Scalar restated in
// `target`, or "a {kind} is not a whole {unit}" at `position`.
Result<int64_t> variant_whole_units(const Scalar& value, datatype::TimeUnit target, uint64_t position);
// The text of a Scalar used as an object key, or "a variant object's keys are
// text; {kind} is not" at 0.
Result<std::string_view> variant_key_text(const Scalar& key);

}  // namespace kestrum::variant
