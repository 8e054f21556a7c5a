/*
 * Checks a FlatBuffers metadata block against a built-in description of its tables, then copies
 * out the few values a stream scan needs. The description is data: constant slot lists say what
 * each slot of a table holds, and one recursive walk in Verifier applies them to the bytes.
 * slot_offset() and read() check no bounds themselves, so a table must pass the walk before its
 * fields are read. verify_message() keeps to that order: it refuses oversized input, runs the walk
 * from the root, then follows the same offsets again unchecked. The counters and the first failure
 * reason carry across the walk, so one Verifier serves one buffer.
 */
#include "kestrum/ipc/flatbuf.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

namespace kestrum::ipc {

namespace {

// The tables of the format's metadata, each a list of slot rules in slot
// order; a union slot takes its tag from the slot just before it.
enum class Table : uint8_t {
  // Some entries are shapes shared by several types, not types of their own: OneShort stands for a
  // table whose one slot is a 2-byte scalar, and Empty for one without slots to check.
  Message, Schema, Field, KeyValue, DictionaryEncoding, Int, Empty, OneShort, OneInt, Decimal, Time, Timestamp,
  Union, OneBool, RecordBatch, BodyCompression, DictionaryBatch, Tensor, TensorDim, SparseTensor, SparseCoo,
  SparseCsx, SparseCsf,
};
enum class UnionOf : uint8_t { Type, Header, SparseIndex };
// Scalar covers inline structs too and is the kind whose bytes sit in the table itself; the other
// kinds store a 32-bit offset there, which the walk follows. Vector has inline elements, Children
// has offsets to tables.
enum class Kind : uint8_t { Scalar, String, Child, Vector, Children, Union };

struct Slot {
  Kind kind;
  uint8_t size = 0;   // a scalar's or inline struct's size, a vector element's size
  uint8_t align = 0;  // a scalar's or inline struct's alignment
  uint8_t ref = 0;    // the Table of a child, the UnionOf of a union
};

// A scalar is aligned to its own size, so an 8-byte one must start at a multiple of 8 from the
// start of the buffer.
constexpr Slot scalar_slot(uint8_t size) { return {Kind::Scalar, size, size, 0}; }
// The `Buffer` struct held inline: two 64-bit words.
constexpr Slot buffer_struct() { return {Kind::Scalar, 16, 8, 0}; }
constexpr Slot string_slot() { return {Kind::String}; }
constexpr Slot child_slot(Table t) { return {Kind::Child, 0, 0, static_cast<uint8_t>(t)}; }
constexpr Slot vector_slot(uint8_t element) { return {Kind::Vector, element, 0, 0}; }
constexpr Slot children_slot(Table t) { return {Kind::Children, 0, 0, static_cast<uint8_t>(t)}; }
constexpr Slot union_slot(UnionOf u) { return {Kind::Union, 0, 0, static_cast<uint8_t>(u)}; }

// Slots in the order the format's schema files declare them.
constexpr Slot kMessage[] = {scalar_slot(2), scalar_slot(1), union_slot(UnionOf::Header), scalar_slot(8),
                             children_slot(Table::KeyValue)};
constexpr Slot kSchema[] = {scalar_slot(2), children_slot(Table::Field), children_slot(Table::KeyValue),
                            vector_slot(8)};
// Fields nest through slot 5, and the depth limit bounds that nesting. With the message at level 1
// and the schema at 2, a field nested L deep sits at level 2 + L and its type table at 3 + L, so
// 61 levels of fields with a known type pass and 62 do not.
constexpr Slot kField[] = {string_slot(),
                           scalar_slot(1),
                           scalar_slot(1),
                           union_slot(UnionOf::Type),
                           child_slot(Table::DictionaryEncoding),
                           children_slot(Table::Field),
                           children_slot(Table::KeyValue)};
constexpr Slot kKeyValue[] = {string_slot(), string_slot()};
constexpr Slot kDictionaryEncoding[] = {scalar_slot(8), child_slot(Table::Int), scalar_slot(1), scalar_slot(2)};
constexpr Slot kInt[] = {scalar_slot(4), scalar_slot(1)};
constexpr Slot kOneShort[] = {scalar_slot(2)};
constexpr Slot kOneInt[] = {scalar_slot(4)};
constexpr Slot kDecimal[] = {scalar_slot(4), scalar_slot(4), scalar_slot(4)};
constexpr Slot kTime[] = {scalar_slot(2), scalar_slot(4)};
constexpr Slot kTimestamp[] = {scalar_slot(2), string_slot()};
constexpr Slot kUnion[] = {scalar_slot(2), vector_slot(4)};
constexpr Slot kOneBool[] = {scalar_slot(1)};
constexpr Slot kRecordBatch[] = {scalar_slot(8), vector_slot(16), vector_slot(16), child_slot(Table::BodyCompression),
                                 vector_slot(8)};
constexpr Slot kBodyCompression[] = {scalar_slot(1), scalar_slot(1)};
constexpr Slot kDictionaryBatch[] = {scalar_slot(8), child_slot(Table::RecordBatch), scalar_slot(1)};
constexpr Slot kTensor[] = {scalar_slot(1), union_slot(UnionOf::Type), children_slot(Table::TensorDim),
                            vector_slot(8), buffer_struct()};
constexpr Slot kTensorDim[] = {scalar_slot(8), string_slot()};
constexpr Slot kSparseTensor[] = {scalar_slot(1),
                                  union_slot(UnionOf::Type),
                                  children_slot(Table::TensorDim),
                                  scalar_slot(8),
                                  scalar_slot(1),
                                  union_slot(UnionOf::SparseIndex),
                                  buffer_struct()};
constexpr Slot kSparseCoo[] = {child_slot(Table::Int), vector_slot(8), buffer_struct(), scalar_slot(1)};
constexpr Slot kSparseCsx[] = {scalar_slot(2), child_slot(Table::Int), buffer_struct(), child_slot(Table::Int),
                               buffer_struct()};
constexpr Slot kSparseCsf[] = {child_slot(Table::Int), vector_slot(16), child_slot(Table::Int), vector_slot(16),
                               vector_slot(4)};

std::span<const Slot> slots_of(Table t) {
  switch (t) {
    case Table::Message: return kMessage;
    case Table::Schema: return kSchema;
    case Table::Field: return kField;
    case Table::KeyValue: return kKeyValue;
    case Table::DictionaryEncoding: return kDictionaryEncoding;
    case Table::Int: return kInt;
    case Table::Empty: return {};
    case Table::OneShort: return kOneShort;
    case Table::OneInt: return kOneInt;
    case Table::Decimal: return kDecimal;
    case Table::Time: return kTime;
    case Table::Timestamp: return kTimestamp;
    case Table::Union: return kUnion;
    case Table::OneBool: return kOneBool;
    case Table::RecordBatch: return kRecordBatch;
    case Table::BodyCompression: return kBodyCompression;
    case Table::DictionaryBatch: return kDictionaryBatch;
    case Table::Tensor: return kTensor;
    case Table::TensorDim: return kTensorDim;
    case Table::SparseTensor: return kSparseTensor;
    case Table::SparseCoo: return kSparseCoo;
    case Table::SparseCsx: return kSparseCsx;
    case Table::SparseCsf: return kSparseCsf;
  }
  return {};
}

// The table a union member of `tag` is, or nothing for NONE and unknown tags.
std::optional<Table> member_of(UnionOf u, uint8_t tag) {
  switch (u) {
    case UnionOf::Header: {
      constexpr std::array<Table, 5> kHeaders = {Table::Schema, Table::DictionaryBatch, Table::RecordBatch,
                                                 Table::Tensor, Table::SparseTensor};
      // Tags count from 1, as 0 is NONE: tag 3 picks kHeaders[2], the RecordBatch table. The test
      // for tag >= 1 also keeps tag - 1 from going below zero.
      if (tag >= 1 && tag <= kHeaders.size()) return kHeaders[tag - 1];
      return std::nullopt;
    }
    case UnionOf::SparseIndex: {
      constexpr std::array<Table, 3> kIndexes = {Table::SparseCoo, Table::SparseCsx, Table::SparseCsf};
      if (tag >= 1 && tag <= kIndexes.size()) return kIndexes[tag - 1];
      return std::nullopt;
    }
    case UnionOf::Type: {
      // Null Int FloatingPoint Binary Utf8 Bool Decimal Date Time Timestamp
      // Interval List Struct_ Union FixedSizeBinary FixedSizeList Map
      // Duration LargeBinary LargeUtf8 LargeList RunEndEncoded BinaryView
      // Utf8View ListView LargeListView.
      constexpr std::array<Table, 26> kTypes = {
          Table::Empty,    Table::Int,      Table::OneShort, Table::Empty,    Table::Empty, Table::Empty,
          Table::Decimal,  Table::OneShort, Table::Time,     Table::Timestamp, Table::OneShort, Table::Empty,
          Table::Empty,    Table::Union,    Table::OneInt,   Table::OneInt,   Table::OneBool, Table::OneShort,
          Table::Empty,    Table::Empty,    Table::Empty,    Table::Empty,    Table::Empty, Table::Empty,
          Table::Empty,    Table::Empty};
      if (tag >= 1 && tag <= kTypes.size()) return kTypes[tag - 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Positions are 64-bit offsets from the start of the buffer, so adding a 32-bit offset to a
// position inside it cannot wrap, and a sum out of range is caught by within(). The buffer is
// viewed, not copied, and must outlive the Verifier.
class Verifier {
 public:
  explicit Verifier(std::span<const uint8_t> buffer) noexcept : buf_(buffer), size_(buffer.size()) {}

  // The root table's position, verified as a `Message`.
  std::optional<uint64_t> root() {
    std::optional<uint64_t> at = follow(0);
    if (!at || !table(*at, Table::Message)) return std::nullopt;
    return at;
  }

  std::string& reason() { return why_; }

  // No bounds check: the caller must already know that sizeof(T) bytes lie at `at`. The copy
  // through memcpy lets a value be read at an address that is not aligned for T.
  template <class T>
  T read(uint64_t at) const {
    T value;
    std::memcpy(&value, buf_.data() + at, sizeof(T));
    return value;  // the format is little-endian, as is every host the system builds for
  }

  // The offset of a table's slot `index` from the table, 0 when absent.
  uint64_t slot_offset(uint64_t table_at, std::size_t index) const {
    uint64_t vtable = vtable_of(table_at);
    // A vtable opens with two 16-bit words, its own size and the table's size, so slot entries
    // start at byte 4: slot 3 is at 4 + 2 * 3 = 10. A vtable of 10 bytes ends before it and the
    // slot counts as absent; one of 12 bytes holds it.
    uint64_t entry = 4 + 2 * uint64_t{index};
    uint16_t vsize = read<uint16_t>(vtable);
    return entry < vsize ? read<uint16_t>(vtable + entry) : 0;
  }

  // The position an offset at `at` points to (its target checked to lie in
  // the buffer), or nothing.
  std::optional<uint64_t> follow(uint64_t at) {
    if (!check(aligned(at, 4) && within(at, 4), "an offset lies outside the buffer or is misaligned")) return {};
    uint32_t o = read<uint32_t>(at);
    if (!check(o != 0, "an offset points to itself")) return {};
    if (!check(static_cast<int32_t>(o) >= 0, "an offset is negative")) return {};
    if (!check(within(at + o, 1), "an offset points past the buffer")) return {};
    return at + o;
  }

 private:
  bool check(bool ok, const char* why) {
    if (!ok && why_.empty()) why_ = why;
    return ok;
  }
  // The FlatBuffers bounds rule: an element of `len` bytes at `at`.
  bool within(uint64_t at, uint64_t len) const { return len < size_ && at <= size_ - len; }
  static bool aligned(uint64_t at, uint64_t align) { return (at & (align - 1)) == 0; }

  uint64_t vtable_of(uint64_t table_at) const {
    // The table's first word is a signed distance subtracted from its position: a table at 40
    // holding 12 has its vtable at 28, and one holding -12 has it at 52. A distance that leads
    // before the buffer wraps to a huge position, which within() refuses in table().
    return table_at - static_cast<uint64_t>(static_cast<int64_t>(read<int32_t>(table_at)));
  }

  // A vector of `count` elements of `element` bytes at `at`; its byte end.
  std::optional<uint64_t> vector_at(uint64_t at, uint64_t element) {
    if (!check(aligned(at, 4) && within(at, 4), "a vector lies outside the buffer or is misaligned")) return {};
    uint64_t count = read<uint32_t>(at);
    // Bounding the count first keeps the product small: for 16-byte elements the count must be
    // below 134217727. The extent in bytes is then checked against the buffer.
    if (!check(count < 0x7fffffffu / element, "a vector is too long")) return {};
    uint64_t bytes = 4 + element * count;
    if (!check(within(at, bytes), "a vector runs past the buffer")) return {};
    return at + bytes;
  }

  // The count leaves out the NUL: a string of 2 bytes at 8 ends at 8 + 4 + 2 = 14, and byte 14
  // must be 0.
  bool string_at(uint64_t at) {
    std::optional<uint64_t> end = vector_at(at, 1);
    if (!end) return false;
    return check(within(*end, 1) && buf_[*end] == 0, "a string lacks its NUL terminator");
  }

  // Checks the table at `at` against the slots of `t`, recursing into the tables its offsets lead
  // to. The depth falls again on success and is left as it stands on failure, which ends the whole
  // walk.
  bool table(uint64_t at, Table t) {
    if (!check(aligned(at, 4) && within(at, 4), "a table lies outside the buffer or is misaligned")) return false;
    ++depth_;
    // Counts visits, not distinct tables: a table reached through two offsets counts twice. That
    // bounds the work for a small buffer whose offsets share their targets.
    ++tables_;
    if (!check(depth_ <= kVerifyMaxDepth, "tables nest deeper than 64 levels")) return false;
    if (!check(tables_ <= kVerifyMaxTables, "the buffer holds more than 1000000 tables")) return false;
    uint64_t vtable = vtable_of(at);
    if (!check(aligned(vtable, 2) && within(vtable, 2), "a vtable lies outside the buffer or is misaligned")) {
      return false;
    }
    uint16_t vsize = read<uint16_t>(vtable);
    // An even size matters to slot_offset(): with entry and size both even, entry < size implies
    // that both bytes of the entry lie inside the vtable.
    if (!check((vsize & 1) == 0 && within(vtable, vsize), "a vtable runs past the buffer or has an odd size")) {
      return false;
    }
    std::span<const Slot> slots = slots_of(t);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      uint64_t offset = slot_offset(at, i);
      if (offset == 0) continue;
      uint64_t pos = at + offset;
      const Slot& slot = slots[i];
      if (slot.kind == Kind::Scalar) {
        if (!check(aligned(pos, slot.align) && within(pos, slot.size),
                   "a field lies outside the buffer or is misaligned")) {
          return false;
        }
        continue;
      }
      std::optional<uint64_t> target = follow(pos);
      if (!target) return false;
      switch (slot.kind) {
        case Kind::String:
          if (!string_at(*target)) return false;
          break;
        case Kind::Child:
          if (!table(*target, static_cast<Table>(slot.ref))) return false;
          break;
        case Kind::Vector:
          if (!vector_at(*target, slot.size)) return false;
          break;
        case Kind::Children: {
          if (!vector_at(*target, 4)) return false;
          uint64_t count = read<uint32_t>(*target);
          for (uint64_t k = 0; k < count; ++k) {
            uint64_t element = *target + 4 + 4 * k;
            // The offset counts from its own element, not from the start of the vector: element 2
            // of a vector at 100 lies at 112. Where the sum lands is checked by table() itself.
            if (!table(element + read<uint32_t>(element), static_cast<Table>(slot.ref))) return false;
          }
          break;
        }
        case Kind::Union: {
          // The tag slot comes just before; it was verified as a scalar.
          uint64_t tag_offset = i == 0 ? 0 : slot_offset(at, i - 1);
          // A union without a tag, or with one that member_of() does not know, has had its offset
          // followed but its target stays unexamined, so nothing may be read from that target.
          uint8_t tag = tag_offset == 0 ? 0 : buf_[at + tag_offset];
          std::optional<Table> member = member_of(static_cast<UnionOf>(slot.ref), tag);
          if (member && !table(*target, *member)) return false;
          break;
        }
        case Kind::Scalar:
          break;
      }
    }
    --depth_;
    return true;
  }

  std::span<const uint8_t> buf_;
  uint64_t size_;
  uint32_t depth_ = 0;
  uint32_t tables_ = 0;
  std::string why_;
};

}  // namespace

std::expected<MessageHead, std::string> verify_message(std::span<const uint8_t> metadata) {
  if (metadata.size() >= kVerifyMaxSize) {
    return std::unexpected(fmt::format("the buffer of {} bytes exceeds {} bytes", metadata.size(), kVerifyMaxSize));
  }
  Verifier verifier(metadata);
  std::optional<uint64_t> root = verifier.root();
  if (!root) return std::unexpected(std::move(verifier.reason()));
  MessageHead head;
  if (uint64_t at = verifier.slot_offset(*root, 1); at != 0) head.header_type = verifier.read<uint8_t>(*root + at);
  if (uint64_t at = verifier.slot_offset(*root, 3); at != 0) head.body_length = verifier.read<int64_t>(*root + at);
  if (uint64_t at = verifier.slot_offset(*root, 2); at != 0) {
    head.has_header = true;
    // For an unknown tag this position points at bytes the walk did not examine; the branches
    // below read from it for the two batch tags alone.
    const uint64_t header = *root + at + verifier.read<uint32_t>(*root + at);
    std::optional<uint64_t> batch;
    if (head.header_type == static_cast<uint8_t>(HeaderTag::RecordBatch)) {
      batch = header;
      if (uint64_t length = verifier.slot_offset(header, 0); length != 0) {
        head.batch_length = verifier.read<int64_t>(header + length);
      }
      if (uint64_t nodes = verifier.slot_offset(header, 1); nodes != 0) {
        const uint64_t vector = header + nodes + verifier.read<uint32_t>(header + nodes);
        const uint64_t count = verifier.read<uint32_t>(vector);
        // The walk has shown that `count` elements of 16 bytes fit in the buffer, so this asks for
        // at most half as many bytes as the metadata holds.
        head.node_lengths.reserve(count);
        for (uint64_t k = 0; k < count; ++k) head.node_lengths.push_back(verifier.read<int64_t>(vector + 4 + 16 * k));
      }
    } else if (head.header_type == static_cast<uint8_t>(HeaderTag::DictionaryBatch)) {
      if (uint64_t data = verifier.slot_offset(header, 1); data != 0) {
        batch = header + data + verifier.read<uint32_t>(header + data);
      }
    }
    // Each compressed buffer states the size it decodes to, which a reader
    // allocates: the buffers are listed so that the claim can be weighed
    // against the body before that.
    const uint64_t buffers = batch ? verifier.slot_offset(*batch, 2) : 0;
    // The presence of the compression table in slot 3 marks the body as compressed, whatever that
    // table says. For an uncompressed body the list stays empty.
    if (buffers != 0 && verifier.slot_offset(*batch, 3) != 0) {
      const uint64_t vector = *batch + buffers + verifier.read<uint32_t>(*batch + buffers);
      const uint64_t count = verifier.read<uint32_t>(vector);
      head.compressed_buffers.reserve(count);
      for (uint64_t k = 0; k < count; ++k) {
        const uint64_t element = vector + 4 + 16 * k;
        head.compressed_buffers.emplace_back(verifier.read<int64_t>(element), verifier.read<int64_t>(element + 8));
      }
    }
  }
  return head;
}

std::string header_tag_name(uint8_t tag) {
  constexpr std::array<const char*, 6> kNames = {"NONE", "Schema", "DictionaryBatch", "RecordBatch", "Tensor",
                                                 "SparseTensor"};
  if (tag < kNames.size()) return kNames[tag];
  return fmt::format("<UNKNOWN {}>", tag);
}

}  // namespace kestrum::ipc
