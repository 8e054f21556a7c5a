#pragma once
// The six byte leaves: binary, large_binary, binary_view, large_binary_view
// (unbounded), fixed_binary (an exact width) and sized_binary (a maximum);
// every spelling that names one, the rules for a leaf's one number, and the
// JSON document that carries a leaf through Arrow extension metadata.
//
// Leaves are plain values: a BytesLayout and a 32-bit bound, in the fixed
// order of the byte kinds of the data type model. Every refusal is
// InvalidDataType of kind "bytes". Pure functions, safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/word.h"

namespace kestrum::bytes {

enum class BytesLayout : uint8_t {
  Binary,
  LargeBinary,
  BinaryView,
  LargeBinaryView,
  FixedBinary,
  SizedBinary,
};
inline constexpr int kBytesLayoutCount = 6;

// A layout and its bound: the exact width of fixed_binary, the maximum of
// sized_binary (both at least 1), the placeholder 1 on the other four.
struct BytesParameters {
  BytesLayout layout = BytesLayout::Binary;
  uint32_t bound = 1;
  friend bool operator==(const BytesParameters&, const BytesParameters&) = default;
};

// The canonical name ("binary", "fixed_binary").
Word bytes_layout_name(BytesLayout layout) noexcept;

// The layout named by a folded spelling ("bytea", "fixedsizebinary"), or
// nothing.
std::optional<BytesLayout> bytes_layout_of_spelling(std::string_view folded) noexcept;

// Folds and looks a spelling up; answers the layout with the placeholder 1.
Result<BytesParameters> bytes_layout_datatype(std::string_view spelling);

// Applies an optional bound: fixed and sized layouts need one; binary with a
// bound is sized_binary; the large and view layouts refuse one; 0 is refused.
Result<BytesParameters> bytes_bound_datatype(BytesLayout layout, uint32_t default_bound,
                                             std::optional<uint32_t> bound);

// The bracketed number of a byte leaf in type text, once the grammar has read
// it (not yet checked against 32 bits). The grammar turns a refusal into its
// own error at the token's position.
Result<BytesParameters> bytes_type_parameters(BytesLayout layout, std::optional<uint64_t> number);

// The canonical name, with the bound in parentheses on fixed_binary and
// sized_binary ("fixed_binary(16)").
std::string bytes_parameters_text(const BytesParameters& parameters);

// {"layout":NAME}, {"layout":"fixed_binary","fixed":N} or
// {"layout":"sized_binary","max":N}, without white space.
std::string write_bytes_parameters_json(const BytesParameters& parameters);

// Reads the byte parameters document (an object, or an array of one to three
// of layout, max, fixed). More lenient than bytes_bound_datatype: a "max" on
// any unbounded layout reads as sized_binary.
Result<BytesParameters> read_bytes_parameters_json(std::string_view text);

}  // namespace kestrum::bytes
