#pragma once
// Checks of the Arrow C data interface structs a caller hands over, made
// before Arrow's importer reads them. The importer trusts the counts and
// pointers of the structs (a negative child count, a missing children
// array or buffer list ends the process inside it), so every node is
// checked here first: counts of zero or more, the arrays they count
// present, and a tree at most as deep as the import depth limit.
//
// Thread-safety: pure; the structs are only read.
#include <arrow/status.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ArrowSchema;
struct ArrowArray;

namespace kestrum::arrow_bridge {

// A schema tree: every node has a format, a child count of zero or more and
// its children (the system's own check of imported schemas).
arrow::Status check_c_schema_tree(const ArrowSchema& schema);

// The buffers of a format that hold a fixed number of bits per row, which
// the columns read row by row once imported: the validity bitmap (when the
// node counts nulls), then values, type ids, dense offsets, views, or list
// view offsets and sizes. `widths` holds the bits of buffers 1 and 2.
struct RowBuffers {
  bool validity = true;
  uint64_t type_ids = 0;  // bits of buffer 0 when it holds a union's type ids
  std::array<uint64_t, 2> widths{};
};

// The formats of a schema tree, kept so that arrays handed over later (the
// batches of a stream) are checked against the layouts their formats name.
// Each node's layout is read off its format once, when the tree is made, so
// that checking each of many arrays compares no format text.
struct CFormatTree {
  std::string format;
  int offsets_width = 0;  // of the offsets the importer reads at the end of buffer 1, or 0
  bool bytes = false;     // a binary or string array, whose offsets reach into its data buffer 2
  bool views = false;     // a view array, whose last buffer lists its data buffers' sizes
  RowBuffers rows;
  std::vector<CFormatTree> children;
  std::vector<CFormatTree> dictionary;  // empty, or the one dictionary node
};
CFormatTree c_format_tree(const ArrowSchema& schema);

// An array tree: every node has a release callback, a length, offset and
// null count in range, a buffer count and a child count of zero or more,
// and the buffer list and children they count (a buffer itself may be
// absent: the importer reads an absent validity as all valid and refuses
// other absent buffers of rows). With the formats of its schema, the
// buffers the importer reads while importing are checked too: the offset
// it reads at the end of an offsets buffer, and the size list of a view
// array's data buffers, must be present and mapped memory, and so must the
// last byte of every buffer of fixed-width rows (validity when the node
// counts nulls, values, type ids, views, list view offsets and sizes). The
// importer sizes the data buffer of a binary or string array by its last
// offset, and each data buffer of a view array by the size its list states,
// and every later check trusts those sizes: so the last byte the offsets
// reach, and that of each view data buffer, must be mapped too.
// The interface states no buffer sizes, so a buffer shorter than its rows
// or its offsets is found only where the memory behind it is not mapped.
//
// With `deferred`, those reads are not made here but appended to it, so that
// a caller holding many arrays (the batches of one stream) checks them all in
// one system call with first_unreadable.
// A probe of kind Data or ViewData reaches further in a second step: once
// the offsets (or sizes) it names are known readable, the bytes they claim
// of the data buffers are read.
struct ReadProbe {
  enum class Kind : uint8_t { Offsets, ViewSizes, Rows, Data, ViewData };
  const void* at = nullptr;
  std::size_t size = 0;
  Kind kind = Kind::Offsets;
  int64_t end = 0;     // offsets, data: the row read at; view sizes and data: the data buffer count
  int64_t offset = 0;  // offsets, data: the node's offset and length
  int64_t length = 0;
  int64_t buffer = 0;  // rows: the buffer's index
  // data: the data buffer (`at` is the last offset); view data: the node's
  // buffer list (`at` is the size list).
  const void* const* buffers = nullptr;
  const void* values = nullptr;
};
arrow::Status check_c_array_tree(const ArrowArray& array, const CFormatTree* formats = nullptr,
                                 std::vector<ReadProbe>* deferred = nullptr);

// The first of the probes whose memory is not mapped, or nothing when all of
// it is; most often one system call for all of them, and one more for the
// data buffers that offsets and view sizes reach.
std::optional<std::size_t> first_unreadable(std::span<const ReadProbe> probes);

// The refusal of a probe whose memory is not mapped, as check_c_array_tree
// words it.
arrow::Status read_probe_refusal(const ReadProbe& probe);

}  // namespace kestrum::arrow_bridge
