#pragma once
// Field metadata: an ordered map of text keys to text values, and the rules of
// its keys.
//
// A key is plain ("alias", "comment") or a protocol key: an upper-case key
// word of a protocol, ":" and a name ("FIELD:partition", "HTTP:content-type",
// "ARROW:extension:name"). Keys are stored and looked up in canonical form
// (canonical_metadata_key), so a lookup is insensitive to exactly the
// differences that form removes.
//
// Metadata is a handle on a shared, immutable map ordered by byte comparison
// of keys. Copies share the map; a mutation first makes the handle's map its
// own (copy on write), so a change never shows through another holder. Every
// empty handle holds the one process-wide empty map, built on first use and
// never freed. Thread-safety: shared maps are never changed, so any number of
// threads may read them; a handle itself is changed by one holder at a time.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/mem/arc.h"
#include "kestrum/metadata/entries.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kestrum/string/text.h"

namespace kestrum {
template <>
inline constexpr bool kArcCountApart<metadata::MetadataEntries> = true;
}  // namespace kestrum
namespace kestrum::metadata {

class Metadata {
 public:
  // The shared empty metadata.
  Metadata() noexcept;
  // Takes the entries; an empty map gives the shared empty metadata. The keys
  // are stored as given (callers pass canonical keys).
  explicit Metadata(MetadataEntries entries);
  // The same, remembering the order a producer gave the entries in, for the
  // way back out to it: `given[j]` is the position (in key order) of the j-th
  // entry given. A map changed later forgets it.
  Metadata(MetadataEntries entries, std::vector<uint32_t> given);
  Metadata(const Metadata& other) noexcept;
  Metadata(Metadata&& other) noexcept;
  Metadata& operator=(const Metadata& other) noexcept;
  Metadata& operator=(Metadata&& other) noexcept;
  ~Metadata();

  const MetadataEntries& entries() const noexcept;
  // The positions of the entries in the order they were given in (see the
  // constructor), or nothing when they came in key order or were changed.
  std::span<const uint32_t> given_order() const noexcept;
  bool empty() const noexcept { return entries().empty(); }
  std::size_t size() const noexcept { return entries().size(); }
  // Whether the two handles hold the same map (not merely equal ones).
  bool same_map(const Metadata& other) const noexcept { return block_ == other.block_; }
  bool is_shared_empty() const noexcept;

  // The map to change: the handle's own, copied first when it is shared.
  MetadataEntries& make_mut();
  // Installs the shared empty metadata when the map holds no entry.
  void settle_empty() noexcept;

 private:
  struct Block;
  static Block* empty_block() noexcept;
  void retain() const noexcept;
  void release() noexcept;
  Block* block_;
};

// The canonical form of a key. The same text (sharing its bytes) when nothing
// changes, else a new text:
//   "http"/"https" prefix in any case -> "HTTP:" and the rest in ASCII lower case;
//   a prefix with a lower-case letter that reads as a scheme word -> the
//   scheme's key word, ":" and the rest unchanged;
//   anything else (plain keys, empty or upper-case prefixes, prefixes that are
//   no scheme word) -> unchanged.
Text canonical_metadata_key(const Text& key);

// The key word of the protocol, ":" and the name (not canonicalised).
Text protocol_metadata_key(const UriScheme& protocol, std::string_view name);

// The value under the canonical form of `key`.
std::optional<Text> metadata_get(const Metadata& map, const Text& key);
std::optional<Text> metadata_get(const Metadata& map, std::string_view key);

// The value under the protocol's key word, ":" and `name`.
std::optional<Text> metadata_get_text(const Metadata& map, const UriScheme& protocol,
                                      std::string_view name);

// The next property (name, value) of the protocol after `name` (the first
// without one); nothing at the end. Keys that merely begin with the key word
// ("S3-x" for S3) are not the protocol's.
std::optional<std::pair<Text, Text>> protocol_next_property(const Metadata& map,
                                                            const UriScheme& protocol,
                                                            const std::optional<Text>& name);

// Stores `value` under `key` as given; answers whether the map changed. A
// value already stored under the key's canonical form writes nothing, so a
// shared map stays shared.
bool metadata_insert(Metadata& map, Text key, Text value);

// Removes the entry under the canonical form of `key` and answers its value.
// A miss leaves the map untouched; an emptied map becomes the shared empty one.
std::optional<Text> metadata_remove(Metadata& map, const Text& key);

// Removes every property of the protocol; answers whether any was removed.
bool remove_protocol_metadata(Metadata& map, const UriScheme& protocol);

// Appends `text` in double quotes: \" and \\ escaped; \b \t \n \f \r for
// those controls; other characters below 32 and 127 to 159 as \u and four
// lower-case hex digits; everything else unchanged.
void write_quoted_metadata_text(std::string_view text, std::string& out);

}  // namespace kestrum::metadata
