/*
 * Turns string enumeration members into integer codes one step at a time, with member_codes
 * draining the walk into a vector.
 */
#include "kspy/enums/member_codes.h"

#include "kestrum/ascii/ascii.h"
#include "kestrum/datatype/packed.h"
#include "kestrum/error/try.h"

namespace kestrum::py {

Result<std::optional<MemberCode>> MemberCodeWalk::next_member_code() {
  if (at_ == end_) return std::optional<MemberCode>();
  // The width is worked out on the first member and then kept. An empty enumeration ends above, so
  // its width type is never examined.
  if (!width_) {
    KS_ASSIGN_OR_RETURN(uint32_t width, enums::packed_ascii_width(*width_type_));
    width_ = width;
  }
  const auto& [name, value] = *at_;
  KS_ASSIGN_OR_RETURN(std::string_view text, ascii::check_ascii_text(*width_, value.view()));
  // Moves on only after the check has passed, so calling again after a refusal meets the same
  // member again.
  ++at_;
  // ASCII bytes stay below 0x80, so the code is never negative.
  const auto code = static_cast<__int128>(enums::pack_ascii_bytes(text, *width_));
  // With width 4, "AB" is padded to the bytes 41 42 00 00 and gives 0x41420000, or 1094844416.
  return std::optional<MemberCode>(MemberCode{name, code});
}

Result<std::vector<MemberCode>> member_codes(const enums::StringEnum& members, const DataType& width_type) {
  MemberCodeWalk walk(members, width_type);
  std::vector<MemberCode> codes;
  for (;;) {
    KS_ASSIGN_OR_RETURN(std::optional<MemberCode> next, walk.next_member_code());
    // The end of the walk returns the whole list; a refusal returns earlier through the macro and
    // drops the codes gathered so far.
    if (!next) return codes;
    codes.push_back(std::move(*next));
  }
}

}  // namespace kestrum::py
