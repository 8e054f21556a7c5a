#pragma once
// Geospatial parameters: the edge algorithm names and the derived
// properties of the geometry and geography kinds. (The constructors live
// with the other constructors in datatype.h.)
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"

namespace kestrum::datatype {

// One of spherical, vincenty, thomas, andoyer, karney, ASCII letters compared
// without case; Parse "edge algorithm" otherwise.
Result<EdgeAlgorithm> parse_edge_algorithm(std::string_view text);
// Why a text is no edge algorithm: the reason of that Parse error, which the
// type grammar reports near the name.
std::string edge_algorithm_refusal(std::string_view text);

// The CRS of a geometry or geography; none for any other kind.
std::optional<std::string_view> crs(const DataType& t) noexcept;
// Whether the CRS is exactly "OGC:CRS84" (byte comparison); none for any
// other kind.
std::optional<bool> has_default_crs(const DataType& t) noexcept;
// The algorithm's name for a geography; none for every other kind.
std::optional<std::string_view> edge_algorithm(const DataType& t) noexcept;

}  // namespace kestrum::datatype
