#pragma once
// The structural hash feed of data types and fields: the exact byte sequence
// a data type or a field hands to a hash state, so that stable hashes agree
// across runs and processes.
//
// Encoding: numbers little-endian, as 8, 4 or 1 bytes as each item says;
// kind numbers, codes, counts and presence flags as 8 bytes; a text as its
// UTF-8 bytes followed by one 0xFF byte, with no length; an optional item as
// an 8-byte 0 or 1, then the item when present.
//
// A data type is fed through a view of 61 kinds that folds the byte layouts
// and the string layouts into one kind each (the layout follows as a code).
// A field feeds its name, its kind's parameters (not the kind number), its
// nullability, its dictionary options and its metadata.
//
// The time zone of a datetime64 is fed as its 32-bit id: naive, UTC, fixed
// offsets and the built-in names have the same id in every process, but a
// name retained by the process registry has the id of its registration.
// Thread-safety: feeding only reads the value; the sink is the caller's.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/wire/hash_sink.h"

namespace kestrum::wire {

// The stable hash: XXH3-64, seed 0, default secret, over everything fed.
class StableHashFeed final : public HashSink {
 public:
  void write(std::string_view bytes) override { bytes_.append(bytes); }
  const std::string& bytes() const noexcept { return bytes_; }
  uint64_t finish() const noexcept;

 private:
  std::string bytes_;
};

// The kind of the 61-kind hash view of a data type kind.
uint8_t datatype_hash_kind(datatype::DataTypeKindTag tag) noexcept;

// A kind number (8 bytes), then the 32-bit parameter (4 bytes) only for the
// fixed and sized layout codes 4, 5, 10, 11, 16 and 17.
void hash_kind_parameter(uint64_t kind, int32_t parameter, HashSink& sink);
// A text-to-text map in key order: entry count (8 bytes), then each key and
// value as a text.
void hash_text_map(const metadata::MetadataEntries& entries, HashSink& sink);

void hash_datatype(const DataType& dtype, HashSink& sink);
void hash_field(const field::Field& field, HashSink& sink);

// The stable hashes of a data type and of a field.
uint64_t datatype_stable_hash(const DataType& dtype);
uint64_t field_stable_hash(const field::Field& field);

// The canonical feed of a version value, as a scalar of the version kind
// feeds it: the kind byte 99, then the version's text ("1", "1.2", "1.0.5")
// as its length (8 bytes) and its bytes.
void hash_version(const scalar::Version& version, HashSink& sink);
// The stable hash of that feed: equal to the stable hash of the version
// scalar, the same in every process.
uint64_t version_stable_hash(const scalar::Version& version);

}  // namespace kestrum::wire
