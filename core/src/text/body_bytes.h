#pragma once
// Body bytes: a window onto an immutable, shared page of bytes. A text line's
// body and every key or value cut from it are such windows, so cutting copies
// no byte: each window holds one counted reference to its page, and an empty
// window holds none (it keeps no page alive). Offsets are 32 bits wide, so a
// page is addressable only up to 4 GiB.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::text {

// An immutable page of bytes shared by the windows cut from it.
using BytePage = std::shared_ptr<const std::string>;

// The bytes [start, end) of a page; an absent page is the empty text.
struct BodyBytes {
  BytePage page;
  uint32_t start = 0;
  uint32_t end = 0;
  std::string_view view() const noexcept {
    return page == nullptr ? std::string_view() : std::string_view(*page).substr(start, end - start);
  }
  uint64_t size() const noexcept { return end - start; }
  // `bytes` on a page of their own; more than 4 GiB is refused as
  // check_page_range refuses it.
  static Result<BodyBytes> copy_of(std::string_view bytes);
};

// Refuses a range with an offset of 2^32 or more at "$.body" ("expected a
// range addressable in 32 bits, got FIRST..LAST").
Status check_addressable_range(uint64_t first, uint64_t last);

// The window [first, last) of `page` (the caller's reference is untouched):
// empty (no page) when first equals last. A range outside the page is
// refused at "$.body" ("expected a range inside a page of N bytes, got
// FIRST..LAST"), before the 32-bit check above.
Result<BodyBytes> check_page_range(const BytePage& page, uint64_t first, uint64_t last);

// The window [first, last) of `body`, offsets relative to the body; a range
// outside it is refused at "$.body" ("expected a range inside N bytes, got
// FIRST..LAST"). The result shares the body's page.
Result<BodyBytes> check_body_range(const BodyBytes& body, uint64_t first, uint64_t last);

}  // namespace kestrum::text
