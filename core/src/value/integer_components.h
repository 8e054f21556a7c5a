#pragma once
// Integers of a fixed width taken out of a value: the single count of a
// year_month interval or a 32-bit temporal kind, and the components of the
// day_time and month_day_nano intervals. Every refusal is a PathError whose
// reason is "expected {what}, got {kind name}" (the value itself is never
// shown), or, for a component list of the wrong length, "{what} requires
// {n} integer components, got {m}"; a refused component carries its
// position as the first path step.
//
// `what` names the target: "interval year_month", "interval day_time",
// "interval month_day_nano", or a data type id's name such as "date32".
// Pure functions.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/scalar/scalar.h"
#include "kestrum/value/canonical/path.h"

namespace kestrum::value {

using int128 = __int128;
using uint128 = unsigned __int128;

// The component widths of the two multi-part interval layouts. A width of 32
// means the signed 32-bit range, any other the signed 64-bit range.
inline constexpr int kDayTimeWidths[] = {32, 32};
inline constexpr int kMonthDayNanoWidths[] = {32, 32, 64};

// An integer scalar of any of the ten integer kinds within min..max (both
// ends included), read as a signed 128-bit number.
std::expected<int128, PathError> integer_in_range(const scalar::Scalar& value, int128 min, int128 max,
                                                  std::string_view what);
// A sequence scalar of exactly one integer per width, each in its width's
// range.
std::expected<std::vector<int128>, PathError> integer_components(const scalar::Scalar& value,
                                                                 std::span<const int> widths, std::string_view what);

}  // namespace kestrum::value
