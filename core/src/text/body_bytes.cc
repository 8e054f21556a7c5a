#include "kestrum/text/body_bytes.h"

#include <string>

#include "kestrum/error/try.h"

namespace kestrum::text {

namespace {

Error body_range_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$.body"), Text::copy_unchecked(reason));
}

std::string range_text(uint64_t first, uint64_t last) {
  return std::to_string(first) + ".." + std::to_string(last);
}

}  // namespace

Status check_addressable_range(uint64_t first, uint64_t last) {
  if (first <= UINT32_MAX && last <= UINT32_MAX) return ok();
  return body_range_error("expected a range addressable in 32 bits, got " + range_text(first, last));
}

Result<BodyBytes> check_page_range(const BytePage& page, uint64_t first, uint64_t last) {
  const uint64_t length = page == nullptr ? 0 : page->size();
  if (first > last || last > length) {
    return body_range_error("expected a range inside a page of " + std::to_string(length) + " bytes, got " +
                            range_text(first, last));
  }
  KS_TRY(check_addressable_range(first, last));
  if (first == last) return BodyBytes{};
  return BodyBytes{page, static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
}

Result<BodyBytes> check_body_range(const BodyBytes& body, uint64_t first, uint64_t last) {
  const uint64_t length = body.size();
  if (first > last || last > length) {
    return body_range_error("expected a range inside " + std::to_string(length) + " bytes, got " +
                            range_text(first, last));
  }
  if (body.page == nullptr) return BodyBytes{};
  return check_page_range(body.page, body.start + first, body.start + last);
}

Result<BodyBytes> BodyBytes::copy_of(std::string_view bytes) {
  if (bytes.empty()) return BodyBytes{};
  return check_page_range(std::make_shared<const std::string>(bytes), 0, bytes.size());
}

}  // namespace kestrum::text
