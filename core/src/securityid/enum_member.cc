#include "kestrum/securityid/enum_member.h"

#include <array>
#include <string>

#include "kestrum/coding/content_encoding.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/geospatial.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/iobase/storage_kind_text.h"
#include "kestrum/iomode/iomode.h"
#include "kestrum/string/trim.h"
#include "kestrum/wire/keywords.h"

namespace kestrum::securityid {
namespace {

constexpr std::array<std::string_view, kEnumKindCount> kKindNames = {
    "Codec", "DataTypeId", "DataTypeKind", "EdgeAlgorithm", "IOKind", "IOMode", "TimeUnit", "UnionMode"};

// The member code the vocabulary's reader answers, or nothing.
template <class T>
std::optional<uint8_t> code_of(Result<T> read) {
  if (!read) return std::nullopt;
  return static_cast<uint8_t>(*read);
}

std::optional<uint8_t> read_member(EnumKind kind, std::string_view text) {
  switch (kind) {
    case EnumKind::Codec: return code_of(coding::parse_content_encoding(text));
    case EnumKind::DataTypeId: return code_of(datatype::parse_datatype_id(text));
    case EnumKind::DataTypeKind: return code_of(datatype::parse_datatype_kind(text));
    case EnumKind::EdgeAlgorithm: return code_of(datatype::parse_edge_algorithm(text));
    case EnumKind::IOKind: return code_of(iobase::parse_storage_kind(text));
    case EnumKind::IOMode: return code_of(iomode::parse_write_mode(text));
    case EnumKind::TimeUnit: return code_of(wire::parse_temporal_unit(text));
    case EnumKind::UnionMode: return code_of(datatype::parse_union_mode(text));
  }
  return std::nullopt;
}

void check_code(bool within) { KS_ASSERT(within, "an enumeration member code lies within its vocabulary"); }

}  // namespace

Result<EnumMember> parse_enum_member(std::string_view kind, std::string_view member) {
  const std::string_view name = string::trim_unicode_white_space(kind);
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] != name) continue;
    const auto found = static_cast<EnumKind>(i);
    if (std::optional<uint8_t> code = read_member(found, member)) return EnumMember{found, *code};
    break;
  }
  std::string reason = "unknown ";
  write_quoted(reason, kind);
  reason.append(" member ");
  write_quoted(reason, member);
  return Error::parse("enum scalar", 0, Text::copy_unchecked(reason));
}

std::string_view enum_member_text(EnumMember m) {
  switch (m.kind) {
    case EnumKind::Codec:
      check_code(m.member < coding::kContentEncodingCount);
      return coding::content_encoding_name(static_cast<coding::ContentEncoding>(m.member));
    case EnumKind::DataTypeId:
      return datatype::datatype_id_name(static_cast<datatype::DataTypeId>(m.member));
    case EnumKind::DataTypeKind:
      check_code(m.member < datatype::kFamilyCount);
      return datatype::datatype_kind_name(static_cast<datatype::DataTypeKind>(m.member));
    case EnumKind::EdgeAlgorithm:
      check_code(m.member <= static_cast<uint8_t>(datatype::EdgeAlgorithm::Karney));
      return datatype::edge_algorithm_name(static_cast<datatype::EdgeAlgorithm>(m.member));
    case EnumKind::IOKind:
      check_code(m.member < iobase::kStorageKindCount);
      return iobase::storage_kind_name(static_cast<iobase::StorageKind>(m.member)).view();
    case EnumKind::IOMode:
      check_code(m.member < iomode::kWriteModeCount);
      return iomode::write_mode_name(static_cast<iomode::WriteMode>(m.member)).view();
    case EnumKind::TimeUnit:
      check_code(m.member <= static_cast<uint8_t>(datatype::TimeUnit::MonthDayNano));
      return datatype::time_unit_short_name(static_cast<datatype::TimeUnit>(m.member));
    case EnumKind::UnionMode:
      check_code(m.member <= static_cast<uint8_t>(datatype::UnionMode::Dense));
      return datatype::union_mode_name(static_cast<datatype::UnionMode>(m.member));
  }
  panic("an enumeration kind is one of eight");
}

}  // namespace kestrum::securityid
