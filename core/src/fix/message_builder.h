#pragma once
// The message builder: the slots one frame's pairs fill, by field name,
// with the open repeating groups they nest into. Included only by the
// codec's own implementation files.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/field/field.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/codec_text.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix::message_build {

using datatype::DataTypeKindTag;
using string::equal_ignoring_ascii_case;
using namespace codec_text;

struct Slot;

// One member of a group occurrence. A plain member, the common case, is held
// in place: the place of its field among the group's members and at most one
// value. A printable text value stays as its place in the frame's bytes
// (which outlive the builder) until the row takes it; any other value is
// kept by the group (`SlotOccurrences::hold`). Any other member (a nested
// group, a field the builder owns, a second value) has a slot of its own.
// The cells of an occurrence are linked in the order they were met.
inline constexpr uint32_t kNoCell = UINT32_MAX;
struct MemberCell {
  enum class Held : uint8_t { Nothing, Null, Text, Value, InSlot };
  union {
    const char* text = nullptr;
    Slot* slot;
    std::size_t value_at;
  };
  uint32_t size = 0;
  uint32_t next = kNoCell;
  uint32_t member = 0;
  Held held = Held::Nothing;
  // Set by the row on the first cell of each occurrence, once the
  // occurrences are known to follow one another through the cells.
  bool opens = false;
  bool in_slot() const noexcept { return held == Held::InSlot; }
  bool has_value() const noexcept { return held == Held::Null || held == Held::Text || held == Held::Value; }
};
static_assert(sizeof(MemberCell) == 24);

// One occurrence of a group: its first and last cells.
struct Occurrence {
  uint32_t first = kNoCell;
  uint32_t last = kNoCell;
  bool empty() const noexcept { return first == kNoCell; }
};

// A slot's values: the first held in place (a slot mostly holds one), the
// others apart, made only for a second.
class SlotValues {
 public:
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  Scalar& operator[](std::size_t i) noexcept { return i == 0 ? first_ : (*more_)[i - 1]; }
  const Scalar& operator[](std::size_t i) const noexcept { return i == 0 ? first_ : (*more_)[i - 1]; }
  Scalar& front() noexcept { return first_; }
  const Scalar& front() const noexcept { return first_; }
  void push_back(Scalar value) {
    if (count_ == 0) {
      first_ = std::move(value);
    } else {
      if (!more_) more_ = std::make_unique<std::vector<Scalar>>();
      more_->push_back(std::move(value));
    }
    ++count_;
  }
  bool any_null() const noexcept {
    for (std::size_t i = 0; i < count_; ++i)
      if ((*this)[i].is_null()) return true;
    return false;
  }
  // Empties the values, keeping the room of the others for a later message.
  void clear() noexcept {
    first_ = Scalar();
    if (more_) more_->clear();
    count_ = 0;
  }
  // Empties the values and lets their room go.
  void release() noexcept {
    first_ = Scalar();
    more_.reset();
    count_ = 0;
  }
  // The values, in order, taken.
  std::vector<Scalar> take() && {
    std::vector<Scalar> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(std::move((*this)[i]));
    release();
    return out;
  }

 private:
  Scalar first_;
  std::unique_ptr<std::vector<Scalar>> more_;
  uint32_t count_ = 0;
};

// A group slot's occurrences and their cells, made only for a group. The
// cells of all occurrences share blocks that never move (small first, then
// of kBlock cells), so a cell's place stays valid while others are added; a
// large group's blocks go as the row takes their cells (`spend`).
class SlotOccurrences {
 public:
  bool empty() const noexcept { return !items_ || items_->occurrences.empty(); }
  std::size_t size() const noexcept { return items_ ? items_->occurrences.size() : 0; }
  Occurrence* begin() noexcept { return items_ ? items_->occurrences.data() : nullptr; }
  Occurrence* end() noexcept { return items_ ? items_->occurrences.data() + items_->occurrences.size() : nullptr; }
  const Occurrence* begin() const noexcept { return items_ ? items_->occurrences.data() : nullptr; }
  const Occurrence* end() const noexcept {
    return items_ ? items_->occurrences.data() + items_->occurrences.size() : nullptr;
  }
  Occurrence& operator[](std::size_t i) noexcept { return items_->occurrences[i]; }
  const Occurrence& operator[](std::size_t i) const noexcept { return items_->occurrences[i]; }
  // A new empty occurrence at the end.
  Occurrence& add() { return store().occurrences.emplace_back(); }
  void reserve(std::size_t n) { store().occurrences.reserve(n); }
  // The cells taken, over all occurrences.
  std::size_t cell_count() const noexcept { return items_ ? items_->cells : 0; }
  MemberCell& cell(uint32_t at) const noexcept {
    const std::size_t k = block_of(at);
    return items_->blocks[k].cells[at - block_start(k)];
  }
  // A new cell at the end of `occurrence` (one of this group's).
  MemberCell& append(Occurrence& occurrence, const MemberCell& made) {
    Store& s = store();
    // Each cell takes a pair of the frame, whose bytes are at most 4294967295.
    const uint32_t at = s.cells++;
    const std::size_t k = block_of(at);
    while (s.blocks.size() <= k) s.blocks.emplace_back();
    Block& block = s.blocks[k];
    if (!block.cells) block.cells = std::make_unique<MemberCell[]>(block_size(k));
    ++block.live;
    MemberCell& out = block.cells[at - block_start(k)];
    out = made;
    out.next = kNoCell;
    if (occurrence.empty()) occurrence.first = at;
    else cell(occurrence.last).next = at;
    occurrence.last = at;
    return out;
  }
  // A value a plain member holds that is not a text of the frame: its place.
  std::size_t hold(Scalar value) {
    Store& s = store();
    s.values.push_back(std::move(value));
    return s.values.size() - 1;
  }
  Scalar& held(std::size_t at) noexcept { return items_->values[at]; }
  // The occurrences go, their cells staying (the row reads them in order).
  void drop_occurrences() noexcept {
    if (items_) std::vector<Occurrence>().swap(items_->occurrences);
  }
  // A cell read for the last time: a block all of whose cells are read goes.
  void spend(uint32_t at) noexcept {
    Block& block = items_->blocks[block_of(at)];
    if (--block.live == 0) block.cells.reset();
  }
  void clear() noexcept {
    if (!items_) return;
    Store& s = *items_;
    // A small group's room serves the next message.
    if (s.occurrences.capacity() > kKept) std::vector<Occurrence>().swap(s.occurrences);
    else s.occurrences.clear();
    if (s.values.capacity() > kKept) std::vector<Scalar>().swap(s.values);
    else s.values.clear();
    if (s.blocks.size() > 1 || (!s.blocks.empty() && !s.blocks[0].cells)) s.blocks.clear();
    if (!s.blocks.empty()) s.blocks[0].live = 0;
    s.cells = 0;
  }

  // The cells of one occurrence, in order.
  class Cells {
   public:
    class iterator {
     public:
      iterator(const SlotOccurrences* owner, uint32_t at) noexcept : owner_(owner), at_(at) {}
      MemberCell& operator*() const noexcept { return owner_->cell(at_); }
      MemberCell* operator->() const noexcept { return &owner_->cell(at_); }
      iterator& operator++() noexcept {
        at_ = owner_->cell(at_).next;
        return *this;
      }
      bool operator==(const iterator& other) const noexcept { return at_ == other.at_; }
      // The cell's place, for `spend`.
      uint32_t place() const noexcept { return at_; }

     private:
      const SlotOccurrences* owner_;
      uint32_t at_;
    };
    Cells(const SlotOccurrences* owner, uint32_t first) noexcept : owner_(owner), first_(first) {}
    iterator begin() const noexcept { return {owner_, first_}; }
    iterator end() const noexcept { return {owner_, kNoCell}; }

   private:
    const SlotOccurrences* owner_;
    uint32_t first_;
  };
  Cells cells(const Occurrence& occurrence) const noexcept { return {this, occurrence.first}; }

 private:
  static constexpr std::size_t kFirstBlock = 8;
  static constexpr std::size_t kBlock = 4096;
  // Blocks of 8, 16, ... cells up to kBlock (the tenth), then of kBlock.
  static constexpr std::size_t kGrownBlocks = 9;
  static constexpr std::size_t kGrownCells = kFirstBlock * ((std::size_t{1} << kGrownBlocks) - 1);
  static constexpr std::size_t kKept = 256;
  static std::size_t block_size(std::size_t k) noexcept {
    return k < kGrownBlocks ? kFirstBlock << k : kBlock;
  }
  static std::size_t block_start(std::size_t k) noexcept {
    return k < kGrownBlocks ? kFirstBlock * ((std::size_t{1} << k) - 1) : kGrownCells + (k - kGrownBlocks) * kBlock;
  }
  static std::size_t block_of(std::size_t at) noexcept {
    if (at < kGrownCells) return static_cast<std::size_t>(std::bit_width(at / kFirstBlock + 1)) - 1;
    return kGrownBlocks + (at - kGrownCells) / kBlock;
  }
  struct Block {
    std::unique_ptr<MemberCell[]> cells;
    uint32_t live = 0;
  };
  struct Store {
    std::vector<Occurrence> occurrences;
    std::vector<Block> blocks;
    uint32_t cells = 0;
    std::vector<Scalar> values;
  };
  Store& store() {
    if (!items_) items_ = std::make_unique<Store>();
    return *items_;
  }
  std::unique_ptr<Store> items_;
};

struct Slot {
  // The row field: one that outlives the builder (the codec's index, the
  // registry, the codec, or a member of an enclosing group's field), or one
  // the slot owns. A pending slot has none yet (see `make_field`).
  const Field& field() const noexcept { return owned ? *owned : *borrowed; }
  // The column's name: a pending slot's key, else its field's.
  std::string_view name() const noexcept {
    if (pending_size != 0) [[unlikely]]
      return {pending_key, pending_size};
    return field().name().view();
  }
  bool pending() const noexcept { return pending_size != 0; }
  // A pending slot's field: a nullable text column named by its key (and
  // carrying its tag, where it has one), as an unknown key's own field
  // reads. A very wide message's slots of keys no registry defines wait so
  // for the row to take them: the message then never holds a slot and its
  // field at once. Nothing for a slot that has its field.
  void make_field() {
    if (pending_size == 0) return;
    const std::string_view key(pending_key, pending_size);
    owned = tag != 0 ? codec_text::utf8_field(key, tag) : codec_text::utf8_field(key);
    borrowed = nullptr;
    pending_size = 0;
  }
  union {
    const Field* borrowed = nullptr;
    // A pending slot's key, in the frame's bytes (which outlive the builder).
    const char* pending_key;
  };
  std::optional<Field> owned;
  int32_t tag = 0;
  bool known = false;
  bool filled = false;
  bool count_restated = false;
  // The count as stated where it reads as a number in a form no group
  // count takes ("-0", one padded with blanks); empty otherwise.
  std::string count_misstated;
  uint8_t pending_size = 0;
  // A group's count as its counter stated it (a decimal within 64 bits);
  // none when it stated another text or was stated more than once.
  std::optional<int64_t> stated_count;
  // The alias of the field's `FIX:names` the values were stated under: its
  // column name and its place in the list; -1 when they were stated by tag
  // or by the field's own name.
  int32_t spelling_at = -1;
  std::string spelling;
  SlotValues values;
  SlotOccurrences occurrences;
};

// The members an occurrence of `holder` states: a group's element's, or a
// component's own (a component in a group occurrence holds its members as
// the one occurrence of its slot).
inline std::span<const Field> occurrence_members(const Field& holder) noexcept {
  if (holder.dtype().tag() == DataTypeKindTag::Struct) return holder.dtype().struct_fields();
  const Field* item = holder.dtype().item_field();
  return item != nullptr ? item->dtype().struct_fields() : std::span<const Field>();
}

// The field of a member of one of `group`'s occurrences.
inline const Field& member_field(const Slot& group, const MemberCell& cell) noexcept {
  if (cell.in_slot()) return cell.slot->field();
  return occurrence_members(group.field())[cell.member];
}

// An unknown key a very wide frame stated once: its key and value stay in
// the frame's bytes (which outlive the builder) and it holds no slot until
// it is stated again or its field is needed. The builder's slot list holds
// it as a marked entry (see MessageBuilder::is_key).
struct PendingKey {
  const char* key;
  // Where the value starts, counted from the key's start.
  uint32_t value_at;
  uint32_t key_size : 8;
  uint32_t value_size : 24;
  std::string_view name() const noexcept { return {key, key_size}; }
  std::string_view text() const noexcept { return {key + value_at, value_size}; }
  // The tag is the key's own: the decimal a bare tag spells, else none (0).
  int32_t tag() const noexcept { return tag_of_key(name()); }
  static int32_t tag_of_key(std::string_view key) noexcept {
    if (key.empty() || key.size() > 10) return 0;
    int64_t tag = 0;
    for (char c : key) {
      if (c < '0' || c > '9') return 0;
      tag = tag * 10 + (c - '0');
    }
    return tag >= 1 && tag <= INT32_MAX ? static_cast<int32_t>(tag) : 0;
  }
};
static_assert(sizeof(PendingKey) == 16);

// Slots at stable addresses: a first run held in place, then chunks. A
// pool is reused message after message: `reset` empties the slots taken
// and keeps their storage. A very wide message's slots past the small
// chunks come in large blocks, so a block spent whole leaves whole pages
// free, which the allocator can hand back, rather than small gaps amid the
// fields the message keeps.
class SlotPool {
 public:
  [[gnu::always_inline]] Slot& take() {
    std::size_t i = used_++;
    if (i < first_.size()) [[likely]]
      return first_[i];
    return take_beyond(i - first_.size());
  }
  // A slot read for the last time (a large group's plain member whose
  // value was taken, a wide message's plain slot whose field and value
  // moved on): a chunk all of whose slots are spent goes at once.
  void spend(Slot& slot) {
    if (&slot >= first_.data() && &slot < first_.data() + first_.size()) return;
    auto at = chunk_at_.upper_bound(&slot);
    if (at == chunk_at_.begin()) return;
    --at;
    const std::size_t k = at->second;
    slot.values.release();
    slot.occurrences.clear();
    // The chunk being filled may take more slots.
    if (--chunks_[k].live == 0 && k < filling_) {
      chunk_at_.erase(at);
      free_chunk(k);
    }
  }
  void reset() {
    const std::size_t in_first = std::min(used_, first_.size());
    for (std::size_t i = 0; i < in_first; ++i) reset_slot(first_[i]);
    const std::size_t beyond = used_ - in_first;
    for (std::size_t k = 0; k < chunks_.size() && chunk_start(k) < beyond; ++k) {
      // A spent chunk: its slots went with it.
      if (!chunks_[k].slots) continue;
      const std::size_t taken = std::min(chunk_size(k), beyond - chunk_start(k));
      for (std::size_t j = 0; j < taken; ++j) reset_slot(chunks_[k].slots[j]);
    }
    used_ = 0;
    filling_ = 0;
    // A very large message's chunks are not kept.
    while (chunks_.size() > kKeptChunks) {
      free_chunk(chunks_.size() - 1);
      chunks_.pop_back();
    }
    chunk_at_.clear();
    for (std::size_t k = 0; k < chunks_.size(); ++k) {
      chunks_[k].live = 0;
      if (chunks_[k].slots) chunk_at_.emplace(chunks_[k].slots, k);
    }
  }
  SlotPool() = default;
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  ~SlotPool() {
    for (std::size_t k = 0; k < chunks_.size(); ++k) free_chunk(k);
  }

 private:
  struct Chunk {
    Slot* slots = nullptr;
    uint32_t live = 0;
  };
  // Chunks of kChunk slots up to kSmallChunks of them, then of kLargeChunk.
  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kSmallChunks = 128;
  static constexpr std::size_t kLargeChunk = 4096;
  static constexpr std::size_t kKeptChunks = 16;
  static std::size_t chunk_size(std::size_t k) noexcept { return k < kSmallChunks ? kChunk : kLargeChunk; }
  static std::size_t chunk_start(std::size_t k) noexcept {
    return k < kSmallChunks ? k * kChunk : kSmallChunks * kChunk + (k - kSmallChunks) * kLargeChunk;
  }
  static std::size_t chunk_of(std::size_t i) noexcept {
    return i < kSmallChunks * kChunk ? i / kChunk : kSmallChunks + (i - kSmallChunks * kChunk) / kLargeChunk;
  }
  [[gnu::noinline]] Slot& take_beyond(std::size_t i) {
    const std::size_t k = chunk_of(i);
    while (chunks_.size() <= k) chunks_.emplace_back();
    if (!chunks_[k].slots) {
      chunks_[k].slots = new Slot[chunk_size(k)];
      chunk_at_.emplace(chunks_[k].slots, k);
    }
    ++chunks_[k].live;
    filling_ = k;
    return chunks_[k].slots[i - chunk_start(k)];
  }
  void free_chunk(std::size_t k) noexcept {
    Slot* slots = std::exchange(chunks_[k].slots, nullptr);
    delete[] slots;
  }
  void reset_slot(Slot& s) {
    s.borrowed = nullptr;
    s.pending_size = 0;
    s.owned.reset();
    s.tag = 0;
    s.known = false;
    s.filled = false;
    s.stated_count.reset();
    s.count_restated = false;
    s.count_misstated.clear();
    s.spelling_at = -1;
    s.spelling.clear();
    s.values.clear();
    s.occurrences.clear();
  }

  std::array<Slot, 24> first_;
  std::vector<Chunk> chunks_;
  // The chunks by address.
  std::map<const Slot*, std::size_t> chunk_at_;
  std::size_t used_ = 0;
  // The chunk of the slot taken last.
  std::size_t filling_ = 0;
};

// One open group of the builder: the group's slot, its members and the
// occurrence being filled.
struct Level {
  Slot* group = nullptr;
  // member tag (or counter) -> member index
  const GroupMembers* shared = nullptr;  // the codec's, for a group it indexed
  GroupMembers own_members;
  const GroupMembers& members() const noexcept { return shared ? *shared : own_members; }
  // The fields of the group's element, read once when the level opens.
  std::span<const Field> fields;
  // The null spellings of the members by place, for a group the codec indexed.
  const std::vector<const std::vector<std::string>*>* member_nulls = nullptr;
  // The codec's coded members by place, for a group that has one.
  const std::vector<const TagDefinition*>* member_codes = nullptr;
  std::optional<std::size_t> occurrence;
  std::vector<int32_t> seen;
};

// What message builders keep between messages on one thread: the slot pool,
// the slot list and the table of slots by name (open addressing; slot index
// plus one, zero for an empty place; a power-of-two size).
// The fields of the columns no registry defines (a tag or a name the
// dictionary does not explain), made once per key and lent to every message
// this thread reads: a key met again costs its message a handle, and a
// message made only of such keys takes its root again. A key maps to one
// field, whatever message meets it. Held to a bound so hostile keys cannot
// grow it: a long key is not kept, and a full table starts over when no
// builder uses it.
class SharedColumns {
 public:
  static constexpr std::size_t kMostColumns = 4096;
  static constexpr std::size_t kLongestKey = 64;
  // The field of `key` (tag 0 for a name), made by `make` when the table has
  // none; null when it is full or the key long (the caller makes its own
  // field).
  template <class Make>
  const Field* find_or_make(std::string_view key, int32_t tag, Make&& make) {
    if (key.size() > kLongestKey) return nullptr;
    auto it = columns_.find(key);
    if (it != columns_.end()) return it->second.tag == tag ? &it->second.field : nullptr;
    if (columns_.size() >= kMostColumns) return nullptr;
    return &columns_.emplace(std::string(key), Column{tag, make()}).first->second.field;
  }
  // Called only when no builder holds a lent field.
  void start_over_when_full() {
    if (columns_.size() >= kMostColumns) columns_.clear();
  }

 private:
  struct Column {
    int32_t tag;
    Field field;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, Column, KeyHash, std::equal_to<>> columns_;
};

struct MessageBuilderStore {
  static constexpr std::size_t kTableStart = 64;
  SlotPool pool;
  // The slots in the order met, a key stated once among them as a marked entry.
  std::vector<Slot*> slots;
  std::vector<PendingKey> keys;
  std::vector<uint32_t> table = std::vector<uint32_t>(kTableStart, 0);
  // (row rank, slot index) of the slots, for the row order.
  std::vector<std::pair<int, std::size_t>> order;
  // The open groups, innermost last: the first `open` of `levels` (those
  // past it keep their storage for later).
  std::vector<Level> levels;
  std::size_t open = 0;
  bool in_use = false;
  // Only the thread's own store lends them: its fields outlive the messages
  // built over them.
  SharedColumns columns;

  void reset() {
    pool.reset();
    slots.clear();
    if (slots.capacity() > 4096) slots.shrink_to_fit();
    keys.clear();
    if (keys.capacity() > 4096) keys.shrink_to_fit();
    order.clear();
    if (order.capacity() > 4096) order.shrink_to_fit();
    open = 0;
    if (levels.size() > 64) levels.resize(64);
    if (table.size() > kTableStart) {
      table.resize(kTableStart);
      if (table.capacity() > 8192) table.shrink_to_fit();
    }
    std::fill(table.begin(), table.end(), 0u);
  }
};

class MessageBuilder {
 public:
  // A frame of more pairs than this may make a very wide message, whose
  // slots of keys no registry defines wait for their fields (Slot::make_field).
  static constexpr std::size_t kPendingPairs = 4096;

  MessageBuilder(const CodecOptions& codec, std::size_t pair_count)
      : codec_(codec), pair_budget_(pair_count), store_(thread_store()), pending_fields_(pair_count > kPendingPairs) {
    if (store_.get().in_use) {
      // A builder already holds this thread's store: this one keeps its own.
      own_store_ = std::make_unique<MessageBuilderStore>();
      store_ = std::ref(*own_store_);
    }
    store_.get().in_use = true;
    if (!own_store_) store_.get().columns.start_over_when_full();
    store_.get().slots.reserve(std::min<std::size_t>(pair_count + 4, 256));
  }
  ~MessageBuilder() {
    store_.get().reset();
    store_.get().in_use = false;
  }
  MessageBuilder(const MessageBuilder&) = delete;
  MessageBuilder& operator=(const MessageBuilder&) = delete;

  // One pair: a bare tag, the common case, is routed here; any other key
  // takes the general reading.
  // `tag_read` is the key's tag where the splitter read one, else 0.
  [[gnu::always_inline]] void apply(std::string_view raw_key, std::string_view raw_value, int32_t tag_read = 0) {
    // Read as a text record, an empty value inside an open group is passed
    // over: it neither opens an instance nor ends the group.
    if (record_instances_ && raw_value.empty() && !no_level()) [[unlikely]]
      return;
    if (tag_read > 0) [[likely]] {
      tag_route(tag_read, raw_key, raw_value);
      return;
    }
    if (!raw_key.empty() && raw_key.size() <= 10) {
      int64_t tag = 0;
      bool digits = true;
      for (char c : raw_key) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        tag = tag * 10 + (c - '0');
      }
      if (digits && tag >= 1 && tag <= INT32_MAX) [[likely]] {
        tag_route(static_cast<int32_t>(tag), raw_key, raw_value);
        return;
      }
    }
    apply_keyed(raw_key, raw_value);
  }

  // The groups the frame's message type declares in its own shape, opened
  // before the registry's.
  void set_type_groups(const CodecIndex::TypeGroups* groups) noexcept { type_groups_ = groups; }
  // Group instances as text records read them: only the delimiter opens a
  // new instance (a member stated again keeps its later value in the same
  // instance) and empty values inside a group are passed over.
  void set_record_instances(bool on) noexcept { record_instances_ = on; }
  std::vector<Slot*>& slots() { return store_.get().slots; }
  const std::vector<Slot*>& slots() const { return store_.get().slots; }
  // Whether an entry of the slot list is a key stated once (no slot).
  static bool is_key(const Slot* entry) noexcept { return (reinterpret_cast<std::uintptr_t>(entry) & 1) != 0; }
  const PendingKey& key_of(const Slot* entry) const noexcept {
    return store_.get().keys[reinterpret_cast<std::uintptr_t>(entry) >> 1];
  }
  std::string_view entry_name(const Slot* entry) const noexcept {
    return is_key(entry) ? key_of(entry).name() : entry->name();
  }
  int32_t entry_tag(const Slot* entry) const noexcept { return is_key(entry) ? key_of(entry).tag() : entry->tag; }
  // The slot of the list's entry at `i`, made in its place for a key stated once.
  Slot& slot_at(std::size_t i);
  // Every key stated once takes its slot, in its place.
  void settle_keys();
  // The table of slots by name is read no more: its room goes.
  void drop_name_table() { store_.get().table = std::vector<uint32_t>(MessageBuilderStore::kTableStart, 0u); }
  SlotPool& slot_pool() noexcept { return store_.get().pool; }
  std::vector<std::pair<int, std::size_t>>& order() { return store_.get().order; }
  std::vector<FixAnomaly>& anomalies() { return anomalies_; }
  std::optional<Error>& first_error() { return first_error_; }
  // The first clock (SendingTime or TransactTime) stated under a composed
  // name whose value is not valid UTF-8, and its refusal.
  struct ComposedClockError {
    int32_t tag = 0;
    Error error;
  };
  std::optional<ComposedClockError>& composed_clock_error() { return composed_clock_error_; }
  // The slot of the field's name; a new one refers to `field`, which must
  // outlive the builder.
  Slot& slot_for_durable(const Field& field, int32_t tag, bool known);
  // The same for a name whose `slot_name_hash` is known.
  [[gnu::always_inline]] Slot& slot_for_durable(const Field& field, uint64_t hash, int32_t tag, bool known);
  // The slot of the field's name; a new one keeps `field`.
  Slot& slot_for(Field field, int32_t tag, bool known);
  bool has_tag(int32_t tag) const {
    for (const Slot* s : store_.get().slots)
      if (entry_tag(s) == tag) return true;
    return false;
  }

 private:
  // A key that is not a bare tag: the general reading (a key that still
  // reads as a tag is routed as one).
  [[gnu::noinline]] void apply_keyed(std::string_view raw_key, std::string_view raw_value);
  [[gnu::always_inline]] void tag_route(int32_t tag, std::string_view key, std::string_view value);
  // The tag within the open levels: whether one of them holds it (those
  // passed are closed; none is left open when none holds it).
  [[gnu::noinline]] bool level_route(int32_t tag, std::string_view value);
  // A member's value into the occurrence `holder` fills (a group's, or a
  // component's within one); `restated` when a text record states the
  // member again in the same occurrence.
  void store_member(Slot& holder, Occurrence& occurrence, const Field& field, uint32_t place, int32_t tag,
                    std::string_view value, const std::vector<std::string>* nulls, const TagDefinition* coded,
                    bool restated);
  [[gnu::noinline]] void open_group(const TagDefinition& group, int32_t tag, std::string_view count);
  // A group's count that is no decimal, read as its counter field reads it.
  [[gnu::noinline, gnu::cold]] void read_undecimal_count(Slot& slot, int32_t tag, std::string_view count);
  [[gnu::noinline]] void coded_or_converted(const TagDefinition& def, int32_t tag, std::string_view value);
  // A value of a field reading by a code set: its text, or the code a
  // name, alias or described name stands for, read as the field's value.
  std::optional<Scalar> read_coded(const TagDefinition& def, const Field& field, int32_t tag, std::string_view value,
                                   const std::vector<std::string>* nulls);
  [[gnu::noinline]] void unknown_tag(int32_t tag, std::string_view key, std::string_view value);
  void name_route(std::string_view key, std::string_view value);
  // The slot a value stated by tag or by the field's own name goes to: one
  // holding values stated under an alias first moves them to that alias's
  // column, since the field's own spelling outranks every alias.
  [[gnu::always_inline]] Slot& stated_by_tag(Slot& slot) {
    if (slot.spelling_at >= 0) [[unlikely]]
      set_aside_spelled(slot);
    return slot;
  }
  // Moves a slot's values to the column of the alias they were stated
  // under, which the slot then no longer holds.
  [[gnu::noinline]] void set_aside_spelled(Slot& slot);
  // The column beside a field for values stated under one of its aliases:
  // a text column named by the alias, marked "FIX:alias" with the field's name.
  Slot& alias_column(std::string_view alias, std::string_view field_name);
  // The alias of the field's `FIX:names` a key states the field under, or
  // none when the key is the field's own name (or matches no alias).
  struct KeySpelling {
    std::string name;  // the key's column name
    int32_t at = 0;    // the alias's place in `FIX:names`
  };
  static std::optional<KeySpelling> key_spelling(const Field& field, std::string_view key);
  // Stores a value stated under a name in the slot of the field the name
  // resolved to: the field's own name and a tag outrank its aliases, and an
  // earlier alias of its `FIX:names` a later one; values that lose go to
  // the losing alias's column.
  void store_named(Slot& slot, const Field& field, const std::optional<KeySpelling>& spelling, Scalar value);
  // A field the codec reads by tag, stated by a name: under an alias its
  // value takes the alias's rank.
  [[gnu::noinline]] void named_field(const TagDefinition& def, int32_t tag, std::string_view key, std::string_view value);
  // Whether a value of the market identifier field stated under an alias
  // is refused for not being a MIC as written; it is then named among the
  // anomalies and kept as text in the alias's column.
  bool refused_mic(int32_t tag, const std::optional<KeySpelling>& spelling, std::string_view field_name,
                   std::string_view value);
  void indexed(std::string_view name, uint64_t index, std::string_view value);
  void path_store(std::string_view name, uint64_t index, std::string_view rest, std::string_view value);
  // A path key that places nothing: kept whole as a text column under the
  // key, and named among the anomalies with `reason`.
  void kept_whole(std::string_view key, std::string reason, std::string_view value);
  // A value read by its field; nothing for an empty one (the clocks read
  // even an empty one). Printable text for a text field whose null
  // spellings are known, the common case, is read here; the rest by
  // `convert_general`.
  [[gnu::always_inline]] std::optional<Scalar> convert(const Field& field, int32_t tag, std::string_view value,
                                                       const std::vector<std::string>* nulls = nullptr) {
    if (is_plain_text(field, value, nulls)) [[likely]]
      return plain_text(value, *nulls);
    return convert_general(field, tag, value, nulls);
  }
  // Whether a value is the common case `convert` reads at once: printable
  // ASCII (not empty) for a text field whose null spellings are known.
  [[gnu::always_inline]] static bool is_plain_text(const Field& field, std::string_view value,
                                                   const std::vector<std::string>* nulls) noexcept {
    return nulls != nullptr && !value.empty() && field.dtype().tag() == DataTypeKindTag::Utf8String &&
           is_plain_value(value);
  }
  // That case's value: null for a null spelling, else the text as it stands
  // (a field with no null spellings never trims its text).
  [[gnu::always_inline]] static Scalar plain_text(std::string_view value, const std::vector<std::string>& nulls) {
    if (is_null_spelling(value, nulls)) [[unlikely]]
      return Scalar::null();
    return Scalar::string(Text::copy_unchecked(value));
  }
 public:
  // Whether a value, trimmed, is one of a field's null spellings, ASCII case
  // ignored.
  [[gnu::always_inline]] static bool is_null_spelling(std::string_view value, const std::vector<std::string>& nulls) {
    if (nulls.empty()) [[likely]]
      return false;
    const std::string_view trimmed = trim_ascii(value);
    for (const std::string& spelling : nulls)
      if (spelling.size() == trimmed.size() && equal_ignoring_ascii_case(trimmed, spelling)) return true;
    return false;
  }
 private:
  [[gnu::noinline]] std::optional<Scalar> convert_general(const Field& field, int32_t tag, std::string_view value,
                                                          const std::vector<std::string>* nulls);
  bool index_allowed(std::string_view name, uint64_t index, std::size_t present);
  void open_level(Slot& group);
  // `hash` is the name's `slot_name_hash`; a name with no slot leaves in
  // `empty_at` the place of the table its slot takes. A pending slot found
  // gets its field.
  Slot* find_slot(std::string_view name, uint64_t hash, std::size_t& empty_at);
  // An unknown key whose column is named by the key itself and reads its
  // value as text: one met first is held as a key stated once (`key` and
  // `value` stay in the frame's bytes), one met again takes a pending slot.
  void pend(std::string_view key, int32_t tag, std::string_view value);
  // Whether an unknown key's slot may wait for its field: a very wide frame,
  // a key that names its own column (printable ASCII that folding leaves as
  // it stands) and a value read as the text it states.
  bool may_pend(std::string_view key, std::string_view value) const noexcept;
  [[gnu::always_inline]] Slot& add_slot(Slot& slot, std::size_t empty_at);
  [[gnu::noinline]] void grow_table();
  // The occurrence's member of the field's name (the group's member at
  // `member`), held in place when new.
  MemberCell& member_cell(Slot& group, Occurrence& occurrence, const Field& field, uint32_t member);
  // A value for a member: a second one moves the member into a slot.
  void put_member_value(Slot& group, MemberCell& cell, int32_t tag, Scalar value);
  // A printable text for a member (not empty), read as `plain_text` reads it.
  void put_member_text(Slot& group, MemberCell& cell, int32_t tag, std::string_view value,
                       const std::vector<std::string>& nulls);
  // The slot of a member held in place, made for it.
  Slot& slot_of_cell(Slot& group, MemberCell& cell, int32_t tag, bool known);
  Slot& member_slot_durable(Slot& group, Occurrence& occurrence, const Field& field, int32_t tag, bool known);
  Slot& member_slot(Slot& group, Occurrence& occurrence, Field field, int32_t tag, bool known);

  const CodecOptions& codec_;
  std::size_t pair_budget_;
  static MessageBuilderStore& thread_store() {
    // Held through a pointer: the module's static thread storage is small.
    thread_local std::unique_ptr<MessageBuilderStore> store;
    if (!store) store = std::make_unique<MessageBuilderStore>();
    return *store;
  }
  SlotPool& pool() noexcept { return store_.get().pool; }
  // The thread's shared field of a column no registry defines; null when a
  // builder keeps a store of its own or the table is full.
  template <class Make>
  const Field* shared_column(std::string_view key, int32_t tag, Make&& make) {
    if (own_store_) return nullptr;
    return store_.get().columns.find_or_make(key, tag, std::forward<Make>(make));
  }
  bool no_level() const noexcept { return store_.get().open == 0; }
  Level& innermost() noexcept { return store_.get().levels[store_.get().open - 1]; }
  void close_level() noexcept { --store_.get().open; }
  void close_levels() noexcept { store_.get().open = 0; }
  Level& new_level() {
    MessageBuilderStore& store = store_.get();
    if (store.open == store.levels.size()) {
      ++store.open;
      return store.levels.emplace_back();
    }
    Level& level = store.levels[store.open++];
    level.group = nullptr;
    level.shared = nullptr;
    level.own_members.clear();
    level.fields = {};
    level.member_nulls = nullptr;
    level.member_codes = nullptr;
    level.occurrence.reset();
    level.seen.clear();
    return level;
  }

  std::reference_wrapper<MessageBuilderStore> store_;
  std::unique_ptr<MessageBuilderStore> own_store_;
  std::vector<FixAnomaly> anomalies_;
  std::optional<Error> first_error_;
  std::optional<ComposedClockError> composed_clock_error_;
  const CodecIndex::TypeGroups* type_groups_ = nullptr;
  bool record_instances_ = false;
  bool pending_fields_ = false;
};

inline Slot& MessageBuilder::add_slot(Slot& slot, std::size_t empty_at) {
  MessageBuilderStore& store = store_.get();
  store.slots.push_back(&slot);
  if (store.slots.size() * 2 > store.table.size()) [[unlikely]] {
    grow_table();
  } else {
    // The table is as the search left it: the first free place of the name's probe.
    store.table[empty_at] = static_cast<uint32_t>(store.slots.size());
  }
  return slot;
}

inline Slot& MessageBuilder::slot_for_durable(const Field& field, uint64_t hash, int32_t tag, bool known) {
  MessageBuilderStore& store = store_.get();
  const std::string_view name = field.name().view();
  const std::size_t mask = store.table.size() - 1;
  std::size_t empty_at = hash & mask;
  for (;; empty_at = (empty_at + 1) & mask) {
    uint32_t entry = store.table[empty_at];
    if (entry == 0) break;
    Slot* s = store.slots[entry - 1];
    if (is_key(s)) [[unlikely]] {
      if (key_of(s).name() != name) continue;
      Slot& made = slot_at(entry - 1);
      made.make_field();
      return made;
    }
    if (s->pending()) [[unlikely]] {
      if (s->name() != name) continue;
      s->make_field();
      return *s;
    }
    // A slot lent this very field has its name.
    if (s->borrowed == &field || s->field().name().view() == name) return *s;
  }
  Slot& slot = pool().take();
  slot.borrowed = &field;
  slot.tag = tag;
  slot.known = known;
  return add_slot(slot, empty_at);
}

inline void MessageBuilder::tag_route(int32_t tag, std::string_view key, std::string_view value) {
  if (!no_level() && level_route(tag, value)) return;
  if (type_groups_ != nullptr) [[unlikely]]
    if (auto own = type_groups_->by_counter.find(tag); own != type_groups_->by_counter.end())
      return open_group(own->second, tag, value);
  const CodecIndex& index = *codec_.index;
  const TagDefinition* group;
  const TagDefinition* def;
  if (tag >= 0 && tag < static_cast<int32_t>(index.small_tags.size())) [[likely]] {
    const CodecIndex::SmallTag& small = index.small_tags[static_cast<std::size_t>(tag)];
    group = small.group;
    def = small.field;
  } else {
    group = index.group_of(tag);
    def = group ? nullptr : index.field_of(tag);
  }
  if (group) return open_group(*group, tag, value);
  if (!def) return unknown_tag(tag, key, value);
  // A field stated by a name that reads as its tag: the name may be an alias.
  if (!key.empty() && (key.front() < '0' || key.front() > '9')) [[unlikely]]
    return named_field(*def, tag, key, value);
  if (def->codeset != nullptr) return coded_or_converted(*def, tag, value);
  if (is_plain_text(def->field, value, &def->nulls)) [[likely]] {
    Scalar v = plain_text(value, def->nulls);
    stated_by_tag(slot_for_durable(def->field, def->name_hash, tag, true)).values.push_back(std::move(v));
    return;
  }
  if (std::optional<Scalar> v = convert_general(def->field, tag, value, &def->nulls))
    stated_by_tag(slot_for_durable(def->field, def->name_hash, tag, true)).values.push_back(std::move(*v));
}

}  // namespace kestrum::fix::message_build
