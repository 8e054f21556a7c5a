#include "kestrum/datatype/layout_code.h"

#include "kestrum/error/panic.h"

namespace kestrum::datatype {

namespace {
constexpr uint8_t kFirstString = static_cast<uint8_t>(DataTypeKindTag::Utf8String);
constexpr uint8_t kLastString = static_cast<uint8_t>(DataTypeKindTag::SizedCp1252String);
}  // namespace

Result<DataType> string_datatype_of_layout(uint8_t code, uint32_t width) {
  KS_ASSERT(code < 18, "a string layout code lies between 0 and 17");
  // The unbounded layouts ignore the width; the constructor keeps them in
  // their one canonical form.
  return string_datatype_by_leaf(code, width);
}

std::optional<std::pair<uint8_t, uint32_t>> string_layout_code(DataTypeKindTag kind, uint32_t parameter) noexcept {
  auto ordinal = static_cast<uint8_t>(kind);
  if (ordinal < kFirstString || ordinal > kLastString) return std::nullopt;
  return std::pair<uint8_t, uint32_t>(static_cast<uint8_t>(ordinal - kFirstString), parameter);
}

}  // namespace kestrum::datatype
