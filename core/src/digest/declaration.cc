/*
 * Reads, checks, writes and removes the DIGEST metadata entries that declare a field as a digest
 * holder. The entries build on each other: role=holder comes first, a time path makes the holder
 * coupled, and a unit needs that path. Setters test the prerequisites and, for algorithm and time,
 * the field's storage type before storing; removers refuse while dependent entries remain, so
 * teardown runs in reverse. For a coupled holder, set the time before the algorithm, because
 * without a time the algorithm is judged against uncoupled storage.
 */
#include "kestrum/digest/declaration.h"

#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/metadata/validation.h"
#include "kestrum/wire/keywords.h"

namespace kestrum::digest {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using field::Field;

const metadata::UriScheme& digest_scheme() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const metadata::UriScheme scheme(metadata::KnownScheme::Digest);
  return scheme;
}


Error refusal(std::string_view key, std::string_view reason) {
  return Error::invalid_metadata_value(Text::copy_unchecked(key), Text::copy_unchecked(reason));
}

Status require_holder(const Field& field, std::string_view key) {
  if (is_digest_holder(field)) return {};
  return refusal(key, "requires DIGEST:role=holder");
}

bool is_fixed_binary(const Field& field, unsigned width) {
  return field.tag() == DataTypeKindTag::FixedBinary && field.dtype().fixed_byte_width() == width;
}

std::string fixed_binary_text(unsigned width) { return "fixed_binary(" + std::to_string(width) + ")"; }

// Eight bytes on top of the digest's own width: Xxh32 has 4, which gives a fixed binary of 12.
unsigned coupled_width(DigestAlgorithm algorithm) { return 8 + algorithm_width(algorithm); }

// The storage an uncoupled holder of the algorithm needs, and its name.
bool fits_uncoupled(const Field& field, DigestAlgorithm algorithm) {
  DataTypeKindTag tag = field.tag();
  switch (algorithm) {
    case DigestAlgorithm::Xxh32:
      return tag == DataTypeKindTag::Int32 || tag == DataTypeKindTag::UInt32;
    case DigestAlgorithm::Xxh64:
    case DigestAlgorithm::Xxh3_64:
      return tag == DataTypeKindTag::Int64 || tag == DataTypeKindTag::UInt64;
    case DigestAlgorithm::Xxh3_128:
      return is_fixed_binary(field, 16);
  }
  return false;
}

std::string_view uncoupled_storage_text(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Xxh32: return "int32 or uint32";
    case DigestAlgorithm::Xxh64:
    case DigestAlgorithm::Xxh3_64: return "int64 or uint64";
    case DigestAlgorithm::Xxh3_128: return "fixed_size_binary[16]";
  }
  return "";
}

std::optional<Text> remove(Field& field, std::string_view name) {
  return field::remove_field_property(field, digest_scheme(), name);
}

Status require_clock_unit(TimeUnit unit) {
  if (datatype::is_resolution(unit)) return {};
  return refusal("DIGEST:unit", std::string("unix unit must be second, millisecond, microsecond, or nanosecond, got ") +
                                    std::string(datatype::time_unit_name(unit)));
}

// Takes the full key, such as "DIGEST:unit", whereas entry and remove take the short name and add
// the scheme themselves.
Status store(Field& field, std::string_view key, std::string_view value) {
  KS_TRY(field::set_metadata_entry(field, key, value));
  return {};
}

std::optional<Text> entry(const Field& field, std::string_view name) { return digest_property(field, name); }

}  // namespace

std::optional<Text> digest_property(const Field& field, std::string_view name) {
  return metadata::metadata_get_text(field.metadata_map(), digest_scheme(), name);
}

bool holder_type_fits(const Field& field, DigestAlgorithm algorithm) {
  // The mere presence of a time entry selects the coupled layout; neither its path nor the role is
  // looked at. holder_type_text branches on the same test, so the type it names in an error is the
  // one required here.
  if (entry(field, "time")) return is_fixed_binary(field, coupled_width(algorithm));
  return fits_uncoupled(field, algorithm);
}

std::string holder_type_text(const Field& field, DigestAlgorithm algorithm) {
  if (entry(field, "time")) return fixed_binary_text(coupled_width(algorithm));
  return std::string(uncoupled_storage_text(algorithm));
}

bool is_digest_holder(const Field& field) {
  std::optional<Text> role = entry(field, "role");
  return role && role->view() == "holder";
}

bool is_coupled_holder(const Field& field) { return is_digest_holder(field) && entry(field, "time").has_value(); }

// Three outcomes: an empty optional when there is no entry, an error when the stored token cannot
// be parsed, otherwise the algorithm. Callers must not treat the error as absence.
Result<std::optional<DigestAlgorithm>> read_digest_algorithm(const Field& field) {
  std::optional<Text> stored = entry(field, "algorithm");
  if (!stored) return std::optional<DigestAlgorithm>();
  Result<DigestAlgorithm> parsed = parse_digest_algorithm(stored->view());
  if (!parsed) return refusal("DIGEST:algorithm", parsed.error().message());
  return std::optional<DigestAlgorithm>(*parsed);
}

Status set_digest_algorithm(Field& field, DigestAlgorithm algorithm) {
  KS_TRY(require_holder(field, "DIGEST:algorithm"));
  // With Xxh64, a field without a time must be int64 or uint64, and one with a time must be a
  // fixed binary of 8 + 8 = 16 bytes.
  if (!holder_type_fits(field, algorithm)) {
    std::string reason = "algorithm ";
    reason.append(algorithm_token(algorithm)).append(" requires ");
    reason.append(holder_type_text(field, algorithm));
    reason.append(", got ").append(field.dtype().to_string());
    return refusal("DIGEST:algorithm", reason);
  }
  return store(field, "DIGEST:algorithm", algorithm_token(algorithm));
}

Result<std::optional<Text>> remove_digest_role(Field& field) {
  // The setters for algorithm, time and unit require the holder role, so dropping it first would
  // leave entries that they would have refused to write.
  for (std::string_view name : {"algorithm", "sources", "time", "unit"}) {
    if (entry(field, name))
      return refusal("DIGEST:role",
                     "cannot remove holder role while DIGEST:algorithm, DIGEST:sources, DIGEST:time, or DIGEST:unit "
                     "is present");
  }
  return remove(field, "role");
}

Status check_digest_time(std::string_view path) {
  if (path.empty() || path == "*") return refusal("DIGEST:time", "expected one non-empty field path, got " + quoted(path));
  return {};
}

Status set_digest_time(Field& field, std::string_view path) {
  KS_TRY(require_holder(field, "DIGEST:time"));
  KS_TRY(check_digest_time(path));
  KS_ASSIGN_OR_RETURN(std::optional<DigestAlgorithm> algorithm, read_digest_algorithm(field));
  // A known algorithm fixes the width: Xxh3_128 needs 8 + 16 = 24. Without one, any coupled width
  // passes, and set_digest_algorithm later accepts only an algorithm that matches it.
  bool fits = algorithm ? is_fixed_binary(field, coupled_width(*algorithm))
                        : is_fixed_binary(field, 12) || is_fixed_binary(field, 16) || is_fixed_binary(field, 24);
  if (!fits) {
    std::string reason = "a coupled holder stores ";
    reason.append(algorithm ? fixed_binary_text(coupled_width(*algorithm)) : "fixed_size_binary[12], [16], or [24]");
    reason.append(", got ").append(field.dtype().to_string());
    return refusal("DIGEST:time", reason);
  }
  return store(field, "DIGEST:time", path);
}

Result<std::optional<Text>> remove_digest_time(Field& field) {
  // Removing the time would switch an existing algorithm to the uncoupled storage rule, which a
  // coupled field does not meet, and would leave a unit with no instant to describe.
  if (entry(field, "unit") || entry(field, "algorithm"))
    return refusal("DIGEST:time", "cannot remove the coupled instant while DIGEST:unit or DIGEST:algorithm is present");
  return remove(field, "time");
}

namespace {

Result<TimeUnit> clock_unit_of(std::string_view text) {
  Result<TimeUnit> unit = wire::parse_temporal_unit(text);
  if (!unit) return refusal("DIGEST:unit", unit.error().message());
  // Parsing alone is not enough: a unit can be readable and still not be one of the four clock
  // resolutions, so it is tested separately.
  KS_TRY(require_clock_unit(*unit));
  return *unit;
}

Result<Text> gate_value(std::string_view key, Text value) {
  if (key == "DIGEST:algorithm") return canonical_digest_algorithm(value.view());
  if (key == "DIGEST:unit") return canonical_digest_unit(value.view());
  // Any key other than algorithm or unit is checked as a time path, so this function must be
  // handed only those three keys. The path is returned unchanged, while the other two come back in
  // canonical spelling.
  KS_TRY(check_digest_time(value.view()));
  return value;
}

}  // namespace

Result<std::optional<TimeUnit>> read_digest_unit(const Field& field) {
  std::optional<Text> stored = entry(field, "unit");
  if (!stored) return std::optional<TimeUnit>();
  KS_ASSIGN_OR_RETURN(TimeUnit unit, clock_unit_of(stored->view()));
  return std::optional<TimeUnit>(unit);
}

Result<Text> canonical_digest_algorithm(std::string_view text) {
  Result<DigestAlgorithm> parsed = parse_digest_algorithm(text);
  if (!parsed) return refusal("DIGEST:algorithm", parsed.error().message());
  return Text::copy_unchecked(algorithm_token(*parsed));
}

Result<Text> canonical_digest_unit(std::string_view text) {
  KS_ASSIGN_OR_RETURN(TimeUnit unit, clock_unit_of(text));
  // The short name is also what set_digest_unit stores, so a unit has one spelling whichever way
  // it arrives.
  return Text::copy_unchecked(datatype::time_unit_short_name(unit));
}

// gate_value has internal linkage, so this pointer is how the metadata code reaches it; until this
// runs, that code has not been given these checks.
void install_digest_value_checks() noexcept { metadata::set_digest_value_check(&gate_value); }

Status set_digest_unit(Field& field, TimeUnit unit) {
  // Needs both the holder role and a time entry, so call set_digest_time first. The storage type
  // is not tested again because the unit does not affect the width.
  if (!is_coupled_holder(field)) return refusal("DIGEST:unit", "requires DIGEST:time");
  KS_TRY(require_clock_unit(unit));
  return store(field, "DIGEST:unit", datatype::time_unit_short_name(unit));
}

}  // namespace kestrum::digest
