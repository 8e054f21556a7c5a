/*
 * Turns a logical name into a data type through one constant table that pairs each folded name
 * with a maker function. The makers are small templates stamped out per kind, width or zone, so a
 * row holds just a plain function pointer and the data type is built when the maker is called. The
 * lookup has check_logical_name fold or refuse the name, then scans the rows in order. Several
 * names share a maker, so a data type doesn't lead back to a single name.
 */
#include "kestrum/datatype/logical_datatype.h"

#include <array>

#include "kestrum/datatype/timezone_id.h"
#include "kestrum/enums/string_enum.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"

namespace kestrum::enums {
namespace {

using T = datatype::DataTypeKindTag;

template <T Tag>
Result<DataType> plain_kind() {
  return DataType::of(Tag);
}
template <uint32_t Width>
Result<DataType> fixed_ascii() {
  return datatype::string_datatype(datatype::Charset::UsAscii, datatype::Layout::Fixed, Width);
}
// The zone is a template argument because a maker takes no parameters; the UTC and the naive rows
// are two instantiations of this one body.
template <uint32_t Zone>
Result<DataType> nanosecond_instant() {
  return datatype::datetime64_datatype(TimeUnit::Nanosecond, Zone);
}
Result<DataType> nanosecond_time() { return datatype::time64_datatype(TimeUnit::Nanosecond); }

constexpr uint32_t kUtc = datatype::kUtcZoneId;
constexpr uint32_t kNaive = datatype::kNaiveZoneId;

// The size is written out, so a new row needs a new count: too small a count fails to compile, too
// large a one leaves trailing rows with an empty name and a null maker.
constexpr std::array<LogicalDatatype, 46> kTable = {{
    {"ccy", &plain_kind<T::Ccy>},
    {"country", &plain_kind<T::Country>},
    {"mic", &plain_kind<T::MicCode>},
    {"exchange", &plain_kind<T::MicCode>},
    {"cfi", &plain_kind<T::CfiCode>},
    {"isin", &plain_kind<T::IsinCode>},
    {"cusip", &plain_kind<T::CusipCode>},
    {"sedol", &plain_kind<T::SedolCode>},
    {"bloomberg", &plain_kind<T::BloombergCode>},
    {"figi", &plain_kind<T::FIGICode>},
    {"side", &plain_kind<T::Side>},
    {"state", &plain_kind<T::State>},
    {"timeinforce", &plain_kind<T::TimeInForce>},
    {"unit", &plain_kind<T::Unit>},
    {"language", &fixed_ascii<2>},
    {"monthyear", &fixed_ascii<8>},
    {"tenor", &fixed_ascii<8>},
    {"pattern", &plain_kind<T::Utf8String>},
    {"length", &plain_kind<T::Int32>},
    {"tagnum", &plain_kind<T::Int32>},
    {"seqnum", &plain_kind<T::Int64>},
    {"numingroup", &plain_kind<T::Int32>},
    {"dayofmonth", &plain_kind<T::Int8>},
    {"reserved100plus", &plain_kind<T::Int32>},
    {"reserved1000plus", &plain_kind<T::Int32>},
    {"reserved4000plus", &plain_kind<T::Int32>},
    {"qty", &plain_kind<T::Float64>},
    {"price", &plain_kind<T::Float64>},
    {"priceoffset", &plain_kind<T::Float64>},
    {"percentage", &plain_kind<T::Float64>},
    {"amt", &plain_kind<T::Float64>},
    {"utctimestamp", &nanosecond_instant<kUtc>},
    {"tztimestamp", &nanosecond_instant<kUtc>},
    {"utctimeonly", &nanosecond_time},
    {"localmkttime", &nanosecond_time},
    {"utcdate", &nanosecond_instant<kUtc>},
    {"utcdateonly", &nanosecond_instant<kUtc>},
    {"localmktdate", &nanosecond_instant<kNaive>},
    {"localmktdatetime", &nanosecond_instant<kNaive>},
    {"tztimeonly", &nanosecond_instant<kUtc>},
    {"multiplecharvalue", &plain_kind<T::Utf8String>},
    {"multiplestringvalue", &plain_kind<T::Utf8String>},
    {"xid", &plain_kind<T::Utf8String>},
    {"xidref", &plain_kind<T::Utf8String>},
    {"data", &plain_kind<T::Binary>},
    {"xmldata", &plain_kind<T::Binary>},
}};

}  // namespace

std::span<const LogicalDatatype> logical_datatypes() noexcept { return kTable; }

Result<DataType> datatype_from_logical_name(std::string_view name) {
  // A refused name returns here, so the scan below sees accepted names in folded form.
  KS_ASSIGN_OR_RETURN(Text folded, check_logical_name(name));
  for (const LogicalDatatype& entry : kTable) {
    if (entry.name == folded.view()) return entry.make();
  }
  // Reached when check_logical_name accepts a name that has no row, so a newly registered name
  // needs a row in kTable as well.
  panic("every registered logical name has a data type");
}

}  // namespace kestrum::enums
