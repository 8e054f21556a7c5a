/*
 * Orders two text lines field by field and answers a negative number, zero or a positive number.
 * The fields are taken in a fixed sequence, and the first one that differs decides, so later
 * fields serve only as tie-breakers. Small helpers each order one kind of field, and they share
 * one convention: an absent value sorts before a present one, and two absent values tie. The
 * helpers keep no state, so the result rests on the two lines alone.
 */
#include <compare>

#include "kestrum/options/options_identity.h"
#include "kestrum/text/line.h"

namespace kestrum::text {

// Named, so that the helpers stay apart from those of other files built in
// one unit.
namespace line_ordering {

// Takes only a strong ordering, so a field whose <=> yields a partial ordering, such as a double,
// does not compile here.
int sign_of(std::strong_ordering c) noexcept { return c < 0 ? -1 : c > 0 ? 1 : 0; }

template <class T>
int order_values(const T& a, const T& b) {
  return sign_of(a <=> b);
}

int order_bytes(std::string_view a, std::string_view b) noexcept {
  // Bytes compare as unsigned values, so 0x7F sorts before 0x80, and a prefix sorts before the
  // longer string. Only the sign of compare's result is specified, hence the reduction to -1, 0 or
  // 1.
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Absent before present.
template <class T, class Compare>
int order_optional(const std::optional<T>& a, const std::optional<T>& b, Compare&& compare) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  return compare(*a, *b);
}

template <class T>
int order_optional(const std::optional<T>& a, const std::optional<T>& b) {
  // The lambda is needed because order_values is a template, from whose bare name Compare cannot
  // be deduced.
  return order_optional(a, b, [](const T& x, const T& y) { return order_values(x, y); });
}

int order_uuid(const uuid::UuidBytes& a, const uuid::UuidBytes& b) {
  return order_bytes(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                     std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

int order_text(const Text& a, const Text& b) { return order_bytes(a.view(), b.view()); }

int order_source(const LineSourcePtr& a, const LineSourcePtr& b) {
  if (a == nullptr || b == nullptr) return a ? 1 : b ? -1 : 0;
  // Sources tie when their URIs are equal or both absent, even if they are distinct objects. A
  // null source still sorts before one without a URI.
  return order_optional(a->sourceuri(), b->sourceuri(), order_text);
}

int order_captures(const TextLine& a, const TextLine& b) {
  // Ranges without captures_stated count as absent, and header_end is then not compared either.
  const bool sa = a.captures_stated && a.capture_ranges;
  const bool sb = b.captures_stated && b.capture_ranges;
  if (!sa || !sb) return sa ? 1 : sb ? -1 : 0;
  if (int c = order_values(a.header_end, b.header_end); c != 0) return c;
  const std::size_t n = std::min(a.capture_ranges->size(), b.capture_ranges->size());
  for (std::size_t i = 0; i < n; ++i) {
    // The captures themselves are compared as bytes, not their offsets; a capture without a value
    // sorts before an empty one.
    if (int c = order_optional(line_capture(a, i), line_capture(b, i), order_bytes); c != 0) return c;
  }
  return order_values(a.capture_ranges->size(), b.capture_ranges->size());
}

// Not stated before stated none before a stated value.
int order_entries(const Stated<TextEntries>& a, const Stated<TextEntries>& b) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  return compare_entry_lists(*a, *b);
}

int order_prevuuid(const Stated<uuid::UuidBytes>& a, const Stated<uuid::UuidBytes>& b) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  // Both sides are stated here, so the inner optional decides: stated none against a UUID gives
  // -1.
  return order_optional(*a, *b, order_uuid);
}

int order_srcuuids(const std::optional<std::vector<uuid::UuidBytes>>& a,
                   const std::optional<std::vector<uuid::UuidBytes>>& b) {
  return order_optional(a, b, [](const std::vector<uuid::UuidBytes>& x, const std::vector<uuid::UuidBytes>& y) {
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (int c = order_uuid(x[i], y[i]); c != 0) return c;
    }
    // Reached when the shared front is equal: one UUID sorts before the same UUID followed by
    // another.
    return order_values(x.size(), y.size());
  });
}

int order_options(const std::shared_ptr<const options::TextOptions>& a,
                  const std::shared_ptr<const options::TextOptions>& b) {
  // Also settles two null pointers, so the next line needs to tell only which side is null.
  if (a == b) return 0;
  if (a == nullptr || b == nullptr) return a ? 1 : -1;
  return sign_of(options::compare_record_options(options::RecordOptions(*a), options::RecordOptions(*b)));
}

int compare(const TextLine& a, const TextLine& b) {
  // Moving any of these steps changes how lines sort.
  if (int c = order_values(a.index, b.index); c != 0) return c;
  if (int c = order_source(a.source, b.source); c != 0) return c;
  if (int c = order_optional(a.handle_mtime, b.handle_mtime); c != 0) return c;
  if (int c = order_bytes(a.body.bytes(), b.body.bytes()); c != 0) return c;
  if (int c = order_optional(a.dropped_byte_size, b.dropped_byte_size); c != 0) return c;
  if (int c = order_values(a.decoded_byte_size, b.decoded_byte_size); c != 0) return c;
  if (int c = order_captures(a, b); c != 0) return c;
  if (int c = order_entries(a.stated_entries, b.stated_entries); c != 0) return c;
  if (int c = order_optional(a.stated_curruuid, b.stated_curruuid, order_uuid); c != 0) return c;
  if (int c = order_optional(a.stated_crossuuid, b.stated_crossuuid, order_uuid); c != 0) return c;
  if (int c = order_optional(a.stated_crosscode, b.stated_crosscode, order_text); c != 0) return c;
  if (int c = order_optional(a.stated_currhashcode, b.stated_currhashcode); c != 0) return c;
  if (int c = order_optional(a.stated_crosshashcode, b.stated_crosshashcode); c != 0) return c;
  if (int c = order_srcuuids(a.stated_srcuuids, b.stated_srcuuids); c != 0) return c;
  if (int c = order_optional(a.stated_mtime, b.stated_mtime); c != 0) return c;
  if (int c = order_optional(a.stated_state, b.stated_state, order_text); c != 0) return c;
  if (int c = order_optional(a.stated_seqnum, b.stated_seqnum); c != 0) return c;
  if (int c = order_prevuuid(a.stated_prevuuid, b.stated_prevuuid); c != 0) return c;
  return order_options(a.options, b.options);
}

}  // namespace line_ordering

int compare_text_lines(const TextLine& a, const TextLine& b) { return line_ordering::compare(a, b); }

}  // namespace kestrum::text
