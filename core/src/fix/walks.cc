// The read-only services over a whole registry: its canonical walk, stable
// hash, dialects and the step of its field iteration.
#include <algorithm>
#include <set>

#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/wire/hash_feed.h"

namespace kestrum::fix {
namespace {

// Writes the value least significant byte first, so the hash does not depend on the host's byte
// order: 0x0102 goes out as 02 01 followed by six zero bytes.
void write_u64(wire::HashSink& sink, uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  sink.write(std::string_view(bytes, 8));
}

}  // namespace

// The pointers refer to storage the registry owns, so they hold only while its fields and catalog
// stay unchanged.
std::vector<const Field*> FixRegistry::canonical_walk() const {
  std::vector<const Field*> out = ordered_fields();
  for (const auto& [key, definition] : catalog_.definitions()) out.push_back(&definition);
  return out;
}

uint64_t FixRegistry::stable_hash() const {
  wire::StableHashFeed feed;
  write_u64(feed, fields_.size() + catalog_.definitions().size());
  for (const Field* field : canonical_walk()) wire::hash_field(*field, feed);
  write_u64(feed, codesets_.size());
  for (const auto& [name, text] : codesets_) {
    feed.write(name);
    // The separator byte keeps neighbouring strings apart: without it the pairs "ab", "c" and "a",
    // "bc" would feed the same bytes.
    feed.write("\xFF");
    feed.write(text);
    feed.write("\xFF");
  }
  // The walk above feeds definitions without their kind, so this second pass ties each one to
  // Component or Group.
  for (DefinitionKind kind : {DefinitionKind::Component, DefinitionKind::Group}) {
    write_u64(feed, static_cast<uint64_t>(kind));
    std::vector<const Field*> of_kind;
    for (const auto& [key, definition] : catalog_.definitions())
      if (key.first == kind) of_kind.push_back(&definition);
    write_u64(feed, of_kind.size());
    for (const Field* definition : of_kind) wire::hash_field(*definition, feed);
  }
  return feed.finish();
}

std::vector<std::string> FixRegistry::dialects() const {
  // The set drops repeats and leaves the result sorted.
  std::set<std::string> found;
  for (const Field* field : canonical_walk()) {
    std::optional<Text> branches = fix_entry(*field, "branches");
    if (!branches) continue;
    for (const Text& piece : split_pieces(branches->view())) found.insert(piece.to_string());
  }
  return {found.begin(), found.end()};
}

// Steps through order_ by the id of the last field. An unknown id and the end of the walk both
// give nullptr.
const Field* FixRegistry::next_field_after(std::optional<uint32_t> last) const {
  if (!last) return order_.empty() ? nullptr : &fields_[order_.front()];
  auto at = by_id_.find(*last);
  if (at == by_id_.end() || at->second >= fields_.size() || !identity_[at->second]) return nullptr;
  std::size_t position = at->second;
  // Binary search needs order_ sorted by order_less. With order_ = {2, 0, 1} and last at position
  // 0, the answer is fields_[1].
  auto next = std::ranges::upper_bound(order_, position, [&](std::size_t a, std::size_t b) { return order_less(a, b); });
  return next == order_.end() ? nullptr : &fields_[*next];
}

Result<const Field*> FixRegistry::field_by_tag_or_absent(int32_t tag) const {
  if (const Field* field = field_by_tag(tag)) return field;
  return Error::absent("fix field", Text::copy_unchecked("tag " + std::to_string(tag)));
}

}  // namespace kestrum::fix
