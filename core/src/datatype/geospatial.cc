#include "kestrum/datatype/geospatial.h"

#include <string>

#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"

namespace kestrum::datatype {

namespace {
constexpr std::string_view kAlgorithms[] = {"spherical", "vincenty", "thomas", "andoyer", "karney"};

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

Result<EdgeAlgorithm> parse_edge_algorithm(std::string_view text) {
  for (int i = 0; i < 5; ++i) {
    if (ascii_iequal(kAlgorithms[i], text)) return static_cast<EdgeAlgorithm>(i);
  }
  std::string reason = "expected one of spherical, vincenty, thomas, andoyer, karney, got ";
  write_quoted(reason, text);
  return Error::parse("edge algorithm", 0, Text::copy_unchecked(reason));
}

std::optional<std::string_view> crs(const DataType& t) noexcept {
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
  if (!g || !g->algorithm) return std::nullopt;
  return edge_algorithm_name(*g->algorithm);
}

}  // namespace kestrum::datatype
