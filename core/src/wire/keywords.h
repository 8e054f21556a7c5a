#pragma once
// The names and keys the data type and field documents accept, and the
// small readers of single members that their readers share.
//
// Every name a writer produces is in these tables; the tables add the
// aliases older writers used ("u_int8", "list", ...). Matching is byte for
// byte and case-sensitive. Refusals are the JSON framework's messages (see
// kestrum/json/wire.h), raised where the reader stands.
// Thread-safety: pure functions and constant tables.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/charset/charset.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/json/wire.h"
#include "kestrum/metadata/metadata.h"

namespace kestrum::wire {

// ---- Data type tags -----------------------------------------------------------

// The number of variants of a data type document.
inline constexpr uint8_t kDataTypeVariantCount = 60;

// The variant number (0 to 59) a name stands for.
std::optional<uint8_t> datatype_tag_of(std::string_view name) noexcept;
// "unknown variant `x`, expected one of `null`, ..." (no place).
std::string unknown_datatype_tag_message(std::string_view name);

// Reads the tag at the reader's position. It must be a string naming a
// kind, at the top level and nested alike; any other value is refused with
// "invalid type: {found}, expected variant identifier".
Result<uint8_t> read_datatype_tag(json::WireReader& reader);

// ---- Keys of the small documents -------------------------------------------------

// Where a key falls in its document's table.
struct KeyMatch {
  enum class Kind : uint8_t { Position, Skip, Unknown } kind;
  uint8_t position = 0;
};

std::span<const std::string_view> field_document_keys() noexcept;  // 6 keys
std::span<const std::string_view> union_member_keys() noexcept;    // 2 keys

// Field documents and union members refuse keys outside their tables; the
// interval value document skips them.
KeyMatch field_document_key(std::string_view key) noexcept;
KeyMatch union_member_key(std::string_view key) noexcept;
KeyMatch interval_value_key(std::string_view key) noexcept;

// ---- Member readers ---------------------------------------------------------------

// "sparse" or "dense"; over a buffered value also an object with exactly one
// key naming the mode, whose value is null.
Result<datatype::UnionMode> read_union_mode(json::WireReader& reader);

// The temporal resolution or interval layout a unit word names: trimmed,
// separators (tab, line feed, form feed, carriage return, space, "-", "_")
// ignored and ASCII letters folded; "µs" and "μs" read as microseconds. A
// refusal is Parse "time unit" at the first byte that cannot belong to a
// unit word. Data type documents, field metadata, scalars and every Python
// unit argument read their units here.
Result<datatype::TimeUnit> parse_temporal_unit(std::string_view name);
// A string handed to parse_temporal_unit; another value is refused as
// "a temporal resolution or interval layout string".
Result<datatype::TimeUnit> read_time_unit_member(json::WireReader& reader);

// The edge algorithm a text names, ignoring ASCII case; the refusal is Parse
// "edge algorithm".
Result<datatype::EdgeAlgorithm> parse_edge_algorithm(std::string_view name);
// null gives none, else a text through the parser.
Result<std::optional<datatype::EdgeAlgorithm>> read_optional_edge_algorithm(json::WireReader& reader);
Result<std::optional<charset::Charset>> read_optional_charset(json::WireReader& reader);

// A JSON object of string members, validated as a whole into a metadata map.
Result<metadata::Metadata> read_metadata_object(json::WireReader& reader);

// A system error becomes a reading error carrying its rendered text; a
// reading error stays as it is.
Error as_reading_error(Error error);

}  // namespace kestrum::wire
