/*
 * Keeps metadata in a reference-counted block that handles share until one of them changes it, and
 * offers look-up, insertion, removal and a walk over one protocol's properties. Reads go through
 * entries(); changes go through make_mut(), which first gives the handle a block of its own.
 * Removals end with settle_empty(), which puts an emptied handle back on the one shared empty
 * block. Because empty and moved-from handles point at that block, block_ is not null and needs no
 * null checks.
 */
#include "kestrum/metadata/metadata.h"

#include <cstring>

#include "kestrum/error/panic.h"
#include "kestrum/string/unicode.h"

namespace kestrum::metadata {

struct Metadata::Block {
  // Counts the handles on this block and starts at 1 for the handle that creates it.
  std::atomic<uint32_t> refs{1};
  // The shared empty map is never released.
  bool immortal = false;
  MetadataEntries entries;
  // Either empty, when no order was given, or one number for each entry; make_mut() clears it.
  std::vector<uint32_t> given;
};

namespace {

bool has_ascii_upper(std::string_view text) noexcept {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool has_ascii_lower(std::string_view text) noexcept {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

void append_ascii_lower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

// Folds `a` alone, so `b` must already be in lower case, as the literals in is_http_prefix are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool is_http_prefix(std::string_view prefix) noexcept {
  return equals_ignoring_ascii_case(prefix, "http") || equals_ignoring_ascii_case(prefix, "https");
}

std::optional<Text> find_exact(const Metadata& map, std::string_view key) {
  auto it = map.entries().find(key);
  if (it == map.entries().end()) return std::nullopt;
  return it->second;
}

// A text of bytes cut from valid UTF-8 at ASCII bytes, so itself valid.
Text text_of(std::string_view bytes) { return Text::copy_unchecked(bytes); }

// The walk shared by protocol_next_property and remove_protocol_metadata:
// from `it`, the first entry that is a property of the key word `word`.
MetadataEntries::const_iterator next_property_entry(const MetadataEntries& entries,
                                                    MetadataEntries::const_iterator it,
                                                    std::string_view word) {
  // Relies on byte order and on `it` standing at or after the lower bound of `word`; an earlier
  // key would end the walk at once. For the word HTTP, the keys HTTP and HTTP-x are passed over
  // ('-' sorts before ':'), HTTP:etag is returned, and HTTPS:x ends the walk, since 'S' sorts
  // after ':' and so does what follows it.
  for (; it != entries.end(); ++it) {
    std::string_view key = it->first.view();
    if (key.substr(0, word.size()) != word) return entries.end();
    if (key.size() == word.size()) continue;
    // Unsigned, to agree with the byte order of the keys: a byte above 127 must compare greater
    // than ':', not as a negative number.
    unsigned char next = static_cast<unsigned char>(key[word.size()]);
    if (next < ':') continue;
    if (next > ':') return entries.end();
    return it;
  }
  return entries.end();
}

}  // namespace

// ---- Metadata handle --------------------------------------------------------

Metadata::Block* Metadata::empty_block() noexcept {
  // Built once (thread-safe static initialisation) and never freed.
  static Block* const block = [] {
    auto* b = new Block();
    b->immortal = true;
    return b;
  }();
  return block;
}

Metadata::Metadata() noexcept : block_(empty_block()) {}

Metadata::Metadata(MetadataEntries entries) : block_(empty_block()) {
  if (!entries.empty()) {
    block_ = new Block();
    block_->entries = std::move(entries);
  }
}

Metadata::Metadata(MetadataEntries entries, std::vector<uint32_t> given) : block_(empty_block()) {
  if (!entries.empty()) {
    KS_ASSERT(given.empty() || given.size() == entries.size(), "a given order names every entry once");
    block_ = new Block();
    block_->entries = std::move(entries);
    block_->given = std::move(given);
  }
}

Metadata::Metadata(const Metadata& other) noexcept : block_(other.block_) { retain(); }
// The source is left on the empty block, so it stays usable and its destructor has nothing to
// free.
Metadata::Metadata(Metadata&& other) noexcept : block_(other.block_) { other.block_ = empty_block(); }

Metadata& Metadata::operator=(const Metadata& other) noexcept {
  if (this != &other) {
    other.retain();
    release();
    block_ = other.block_;
  }
  return *this;
}

Metadata& Metadata::operator=(Metadata&& other) noexcept {
  if (this != &other) {
    release();
    block_ = other.block_;
    other.block_ = empty_block();
  }
  return *this;
}

Metadata::~Metadata() { release(); }

void Metadata::retain() const noexcept {
  // Relaxed order is enough here: the new reference is made from a handle that already keeps the
  // block alive.
  if (!block_->immortal) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

void Metadata::release() noexcept {
  if (block_->immortal) return;
  // fetch_sub answers the count before the subtraction, so 1 means this was the last handle. The
  // acquire and release order makes the other handles' use of the block happen before the delete.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
}

const MetadataEntries& Metadata::entries() const noexcept { return block_->entries; }

std::span<const uint32_t> Metadata::given_order() const noexcept { return block_->given; }

bool Metadata::is_shared_empty() const noexcept { return block_ == empty_block(); }

// Answers entries that no other handle shares, copying them when the block is the immortal one or
// has more than one reference. A copy leaves iterators and references taken earlier from entries()
// pointing into the old block, so callers must look up again afterwards.
MetadataEntries& Metadata::make_mut() {
  if (block_->immortal || block_->refs.load(std::memory_order_acquire) != 1) {
    auto* own = new Block();
    // Copied before release(), which may free the old block if the other handles have let go in
    // the meantime.
    own->entries = block_->entries;
    release();
    block_ = own;
  }
  // The caller changes the map: the order it was given in no longer holds.
  block_->given.clear();
  return block_->entries;
}

// Keeps is_shared_empty() true for a map emptied by removal, as that test compares block pointers
// and not sizes. A reference got from make_mut() must not be used after this call, because the
// block may be gone.
void Metadata::settle_empty() noexcept {
  if (block_->entries.empty() && !block_->immortal) {
    release();
    block_ = empty_block();
  }
}

// ---- Keys -------------------------------------------------------------------

Text canonical_metadata_key(const Text& key) {
  std::string_view k = key.view();
  std::size_t colon = k.find(':');
  if (colon == std::string_view::npos) return key;
  std::string_view prefix = k.substr(0, colon);
  std::string_view rest = k.substr(colon + 1);

  // Both prefixes fold into one and the name is lower-cased too: https:ETag becomes HTTP:etag. A
  // key already in that form is returned without building a new text.
  if (is_http_prefix(prefix)) {
    if (prefix == "HTTP" && !has_ascii_upper(rest)) return key;
    std::string out;
    out.reserve(5 + rest.size());
    out.append("HTTP:");
    append_ascii_lower(out, rest);
    return Text::copy_unchecked(out);
  }
  // Only a prefix with a lower-case letter is tried as a scheme, so DIGEST:sources is returned
  // unchanged. When it does read as a scheme, the prefix is replaced by its word and the name
  // keeps its case.
  if (colon > 0 && has_ascii_lower(prefix)) {
    if (auto scheme = read_uri_scheme(prefix)) {
      Text word = scheme_prefix_word(*scheme);
      std::string out;
      out.reserve(word.size() + 1 + rest.size());
      out.append(word.view()).push_back(':');
      out.append(rest);
      return Text::copy_unchecked(out);
    }
  }
  return key;
}

Text protocol_metadata_key(const UriScheme& protocol, std::string_view name) {
  Text word = scheme_prefix_word(protocol);
  std::string out;
  out.reserve(word.size() + 1 + name.size());
  out.append(word.view()).push_back(':');
  out.append(name);
  // The name is a whole text and the word ASCII, so the result is UTF-8.
  return Text::copy_unchecked(out);
}

std::optional<Text> metadata_get(const Metadata& map, const Text& key) {
  Text canonical = canonical_metadata_key(key);
  return find_exact(map, canonical.view());
}

std::optional<Text> metadata_get(const Metadata& map, std::string_view key) {
  Text owned;
  // Bytes that cannot be made into a Text are answered as an absent key.
  if (!Text::try_copy(key, owned)) return std::nullopt;
  return metadata_get(map, owned);
}

std::optional<Text> metadata_get_text(const Metadata& map, const UriScheme& protocol,
                                      std::string_view name) {
  Text word = scheme_prefix_word(protocol);
  std::size_t length = word.size() + 1 + name.size();
  // Keys of known protocols other than HTTP are canonical as built: the word
  // is upper case and their names are never rewritten.
  if (protocol.is_known() && word.view() != "HTTP" && length <= 128) {
    // `length` counts the colon, so a key of exactly 128 bytes fills the buffer. No terminator is
    // needed, as the look-up takes a view with its length.
    char buffer[128];
    std::memcpy(buffer, word.data(), word.size());
    buffer[word.size()] = ':';
    std::memcpy(buffer + word.size() + 1, name.data(), name.size());
    return find_exact(map, std::string_view(buffer, length));
  }
  std::string key;
  key.reserve(length);
  key.append(word.view()).push_back(':');
  key.append(name);
  return metadata_get(map, std::string_view(key));
}

std::optional<std::pair<Text, Text>> protocol_next_property(const Metadata& map,
                                                            const UriScheme& protocol,
                                                            const std::optional<Text>& name) {
  const MetadataEntries& entries = map.entries();
  Text word = scheme_prefix_word(protocol);
  MetadataEntries::const_iterator it;
  if (name) {
    std::string start;
    start.append(word.view()).push_back(':');
    if (word.view() == "HTTP" && has_ascii_upper(name->view())) {
      append_ascii_lower(start, name->view());
    } else {
      start.append(name->view());
    }
    // upper_bound steps past the given name, which need not be in the map, so a walk can go on
    // after that entry was removed. With HTTP:date and HTTP:etag stored, the name date answers
    // etag.
    it = entries.upper_bound(std::string_view(start));
  } else {
    it = entries.lower_bound(word.view());
  }
  it = next_property_entry(entries, it, word.view());
  if (it == entries.end()) return std::nullopt;
  return std::pair(text_of(it->first.view().substr(word.size() + 1)), it->second);
}

bool metadata_insert(Metadata& map, Text key, Text value) {
  std::optional<Text> stored = metadata_get(map, key);
  // An equal value returns before make_mut(), so a shared block is not copied and the given order
  // survives.
  if (stored && stored->view() == value.view()) return false;
  map.make_mut().insert_or_assign(std::move(key), std::move(value));
  return true;
}

std::optional<Text> metadata_remove(Metadata& map, const Text& key) {
  Text canonical = canonical_metadata_key(key);
  // Looks in the shared entries first, so a missing key costs no copy.
  if (map.entries().find(canonical.view()) == map.entries().end()) return std::nullopt;
  MetadataEntries& own = map.make_mut();
  // Found afresh, since make_mut() may have moved the handle to another array.
  auto it = own.find(canonical.view());
  KS_ASSERT(it != own.end(), "a key found in a shared map is present in its copy");
  Text value = std::move(it->second);
  own.erase(it);
  map.settle_empty();
  return value;
}

bool remove_protocol_metadata(Metadata& map, const UriScheme& protocol) {
  Text word = scheme_prefix_word(protocol);
  const MetadataEntries& shared = map.entries();
  if (next_property_entry(shared, shared.lower_bound(word.view()), word.view()) == shared.end()) {
    return false;
  }
  // The properties stand side by side: every key that begins with the word
  // and ":", and nothing between them.
  MetadataEntries& own = map.make_mut();
  auto first = next_property_entry(own, own.lower_bound(word.view()), word.view());
  // `last` advances while the walk answers the very entry it was given, meaning that entry is a
  // property itself. The test against end() must come first: the walk answers end() for end(), and
  // the loop would run past it.
  auto last = first;
  while (last != own.end() && next_property_entry(own, last, word.view()) == last) ++last;
  own.erase(first, last);
  map.settle_empty();
  return true;
}

void write_quoted_metadata_text(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  // next_char moves `pos` past the character it reads, so the `continue` in each case goes
  // straight on to the next one.
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = unicode::next_char(text, pos);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case 8: out.append("\\b"); continue;
      case 9: out.append("\\t"); continue;
      case 10: out.append("\\n"); continue;
      case 12: out.append("\\f"); continue;
      case 13: out.append("\\r"); continue;
      default: break;
    }
    if (c < 32 || (c >= 127 && c <= 159)) {
      out.append("\\u00");
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

}  // namespace kestrum::metadata
