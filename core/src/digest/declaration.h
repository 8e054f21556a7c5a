#pragma once
// The digest declaration of a field: its "DIGEST:" metadata entries. A
// holder ("DIGEST:role" = "holder") is the column the digest fill writes;
// only a holder carries an algorithm, sources or a coupled instant
// ("DIGEST:time"), and only a coupled holder a clock unit ("DIGEST:unit").
// The holder's storage must fit the algorithm (and the coupled instant).
//
// Every writer checks all its rules before its one change, so a refusal
// leaves the field as it was. Refusals are InvalidMetadataValue naming the
// key. Pure functions over the field given.
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/digest/digest.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::digest {

// The stored text of "DIGEST:<name>", if any.
std::optional<Text> digest_property(const field::Field& field, std::string_view name);

// "DIGEST:role" is exactly "holder".
bool is_digest_holder(const field::Field& field);
// A holder with "DIGEST:time" stored.
bool is_coupled_holder(const field::Field& field);

// The stored algorithm; a stored text that names none is refused for
// "DIGEST:algorithm" with the parser's message.
Result<std::optional<DigestAlgorithm>> read_digest_algorithm(const field::Field& field);
// A holder only; its storage must fit the algorithm (a fixed_binary of the
// coupled width on a coupled holder). Stores the canonical token.
Status set_digest_algorithm(field::Field& field, DigestAlgorithm algorithm);

// Whether the holder's storage fits the algorithm: a fixed_binary of the
// coupled width when "DIGEST:time" is stored, else int32/uint32 (xxh32),
// int64/uint64 (xxh64, xxh3-64) or fixed_binary(16) (xxh3-128).
bool holder_type_fits(const field::Field& field, DigestAlgorithm algorithm);
// The storage that fit asks for, as refusals name it.
std::string holder_type_text(const field::Field& field, DigestAlgorithm algorithm);

// Refused while an algorithm, sources, an instant or a unit is stored;
// answers the removed role text.
Result<std::optional<Text>> remove_digest_role(field::Field& field);

// A holder only; one non-empty path other than "*"; the storage must be a
// fixed_binary of the coupled width (of the stored algorithm, or 12, 16 or
// 24 without one). Stores the path as given.
Status set_digest_time(field::Field& field, std::string_view path);
// Refused while a unit or an algorithm is stored; answers the removed text.
Result<std::optional<Text>> remove_digest_time(field::Field& field);

// The stored clock unit (second to nanosecond); none stands for the
// microsecond default. A stored text that is no clock unit is refused.
Result<std::optional<datatype::TimeUnit>> read_digest_unit(const field::Field& field);
// A coupled holder only, and a clock unit only; stores its short name.
Status set_digest_unit(field::Field& field, datatype::TimeUnit unit);

// The stored forms the metadata gate gives each entry by itself: the
// algorithm's canonical token; the clock unit's short word ("s", "ms", "us",
// "ns"); a time path is refused when empty or "*" and kept as given.
Result<Text> canonical_digest_algorithm(std::string_view text);
Result<Text> canonical_digest_unit(std::string_view text);
Status check_digest_time(std::string_view path);
// Installs the three checks into the metadata gate (once at start-up).
void install_digest_value_checks() noexcept;

}  // namespace kestrum::digest
