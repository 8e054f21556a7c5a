/*
 * Maps edge algorithm names to enum values and reads the CRS and algorithm from a data type's
 * geospatial parameters, giving none where those are absent.
 */
#include "kestrum/string/fold.h"
#include "kestrum/datatype/geospatial.h"

#include <string>

#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"

namespace kestrum::datatype {

namespace {
// Order matters: the index is cast to EdgeAlgorithm, so "Thomas" matches index 2 and yields value
// 2. A new name also needs the loop bound and the refusal text changed.
constexpr std::string_view kAlgorithms[] = {"spherical", "vincenty", "thomas", "andoyer", "karney"};

}  // namespace

Result<EdgeAlgorithm> parse_edge_algorithm(std::string_view text) {
  for (int i = 0; i < 5; ++i) {
    if (kestrum::string::equal_ignoring_ascii_case(kAlgorithms[i], text)) return static_cast<EdgeAlgorithm>(i);
  }
  return Error::parse("edge algorithm", 0, Text::copy_unchecked(edge_algorithm_refusal(text)));
}

std::string edge_algorithm_refusal(std::string_view text) {
  std::string reason = "expected one of spherical, vincenty, thomas, andoyer, karney, got ";
  write_quoted(reason, text);
  return reason;
}

std::optional<std::string_view> crs(const DataType& t) noexcept {
  // The returned view owns no characters, so it must not outlive their storage.
  if (const GeospatialParameters* g = t.geospatial()) return g->crs.view();
  return std::nullopt;
}

std::optional<bool> has_default_crs(const DataType& t) noexcept {
  if (const GeospatialParameters* g = t.geospatial()) return g->crs.view() == kDefaultCrs;
  return std::nullopt;
}

std::optional<std::string_view> edge_algorithm(const DataType& t) noexcept {
  if (t.tag() != DataTypeKindTag::Geography) return std::nullopt;
  const GeospatialParameters* g = t.geospatial();
  // A geography with no algorithm set also gives none.
  if (!g || !g->algorithm) return std::nullopt;
  return edge_algorithm_name(*g->algorithm);
}

}  // namespace kestrum::datatype
