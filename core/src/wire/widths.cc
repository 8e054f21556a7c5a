/*
 * Combines a byte or string layout with an optional maximum and an optional fixed width into one
 * DataType, or refuses the combination with an error at $.max or $.fixed. Both resolvers follow
 * the same rules: a fixed layout needs a fixed width and takes no maximum, a sized layout needs a
 * maximum, and another layout becomes sized once a maximum is given. The string resolver first
 * moves the layout to the given charset, then judges the result.
 */
#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/wire/documents.h"

namespace kestrum::wire {

namespace {

Error width_refusal(const char* path, std::string_view expected, uint32_t found) {
  return Error::invalid_record(Text::from_static_unchecked(path),
                               Text::copy_unchecked(fmt::format("expected {}, got {}", expected, found)));
}

}  // namespace

Result<DataType> resolve_byte_width(bytes::BytesLayout layout, std::optional<uint32_t> max,
                                    std::optional<uint32_t> fixed) {
  using bytes::BytesLayout;
  using datatype::Layout;
  if (layout == BytesLayout::FixedBinary) {
    if (max) return width_refusal("$.max", "a fixed width on the fixed layout", *max);
    // The 0 stands for an absent width; a width of 0 that is present goes on to binary_datatype.
    if (!fixed) return width_refusal("$.fixed", "a width on the fixed layout", 0);
    return datatype::binary_datatype(Layout::Fixed, *fixed);
  }
  if (fixed) return width_refusal("$.fixed", "a maximum on a variable layout", *fixed);
  if (layout == BytesLayout::SizedBinary) {
    if (!max) return width_refusal("$.max", "a maximum on the sized layout", 0);
    return datatype::binary_datatype(Layout::Sized, *max);
  }
  // A maximum replaces the variable layout with Sized, so the original layout does not survive.
  if (max) return datatype::binary_datatype(Layout::Sized, *max);
  // The cast relies on both enums numbering the remaining layouts alike.
  return datatype::binary_datatype(static_cast<Layout>(layout), 0);
}

Result<DataType> resolve_string_width(string::StringLayout layout, std::optional<charset::Charset> charset,
                                      std::optional<uint32_t> max, std::optional<uint32_t> fixed) {
  using string::StringShape;
  if (charset) {
    // Only the layout of the answer is used, so the width of 1 passed here never reaches the data
    // type.
    KS_ASSIGN_OR_RETURN(string::StringParameters moved, string::string_charset_datatype(layout, 1, *charset));
    layout = moved.layout;
  }
  const StringShape shape = string::string_shape(layout);
  const auto family = static_cast<datatype::Charset>(string::string_family(layout));
  if (shape == StringShape::Fixed) {
    if (max) return width_refusal("$.max", "a fixed width on the fixed layout", *max);
    if (!fixed) return width_refusal("$.fixed", "a width on the fixed layout", 0);
    return datatype::string_datatype(family, datatype::Layout::Fixed, *fixed);
  }
  if (fixed) return width_refusal("$.fixed", "a maximum on a variable layout", *fixed);
  if (shape == StringShape::Sized) {
    if (!max) return width_refusal("$.max", "a maximum on the sized layout", 0);
    return datatype::string_datatype(family, datatype::Layout::Sized, *max);
  }
  if (max) return datatype::string_datatype(family, datatype::Layout::Sized, *max);
  return datatype::string_datatype(family, static_cast<datatype::Layout>(shape), 0);
}

}  // namespace kestrum::wire
