#include "kspy/fix/row_ranges.h"

#include "kspy/fix/batch_blocks.h"

#include <arrow/buffer.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace kestrum::py {
namespace {

// Bits [from, from + count) of `source` into `out` at bit `at`, where
// every bit from `at` on is still clear; a few bytes at a time (the ranges
// of a book's live lists are a few rows long).
void copy_bits(const uint8_t* source, int64_t from, int64_t count, uint8_t* out, int64_t at) {
  static_assert(std::endian::native == std::endian::little, "bitmaps are read as little-endian words");
  while (count > 0) {
    const int n = int(std::min<int64_t>(count, 56));
    const int in_shift = int(from & 7), out_shift = int(at & 7);
    uint64_t word = 0;
    std::memcpy(&word, source + (from >> 3), std::size_t((in_shift + n + 7) >> 3));
    word = (word >> in_shift) & ((uint64_t(1) << n) - 1);
    uint64_t target = 0;
    const std::size_t bytes = std::size_t((out_shift + n + 7) >> 3);
    std::memcpy(&target, out + (at >> 3), bytes);
    target |= word << out_shift;
    std::memcpy(out + (at >> 3), &target, bytes);
    from += n;
    at += n;
    count -= n;
  }
}

// A bitmap grown by bit ranges; while every bit is the same it is only
// counted (most columns of a row range are all valid or all null).
class Bits {
 public:
  // `source` null means all set.
  void append(const uint8_t* source, int64_t offset, int64_t count) {
    if (uniform_) {
      const int64_t set = source == nullptr ? count : arrow::internal::CountSetBits(source, offset, count);
      if (set == 0 || set == count) {
        const bool value = set != 0;
        if (bits_ == 0) value_ = value;
        if (value == value_) {
          bits_ += count;
          return;
        }
      }
      materialize();
    }
    grow(count);
    if (source == nullptr) {
      arrow::bit_util::SetBitsTo(bytes_.data(), bits_, count, true);
    } else {
      copy_bits(source, offset, count, bytes_.data(), bits_);
    }
    bits_ += count;
  }
  void append_same(bool value, int64_t count) {
    if (uniform_) {
      if (bits_ == 0) value_ = value;
      if (value == value_) {
        bits_ += count;
        return;
      }
      materialize();
    }
    grow(count);
    arrow::bit_util::SetBitsTo(bytes_.data(), bits_, count, value);
    bits_ += count;
  }
  // Appends `count` bits of `value` at once when every bit so far has that
  // value too (or there are none yet); otherwise nothing, and false.
  bool append_if_same(bool value, int64_t count) {
    if (!uniform_ || (bits_ != 0 && value != value_)) return false;
    if (bits_ == 0) value_ = value;
    bits_ += count;
    return true;
  }
  void append_own(int64_t start, int64_t count) {
    if (uniform_) {
      bits_ += count;
      return;
    }
    grow(count);
    // The range lies before the end, so it never overlaps what is written.
    copy_bits(bytes_.data(), start, count, bytes_.data(), bits_);
    bits_ += count;
  }
  int64_t set_count() const {
    if (uniform_) return value_ ? bits_ : 0;
    return arrow::internal::CountSetBits(bytes_.data(), 0, bits_);
  }
  // The bits as a buffer of `blocks`.
  arrow::Result<std::shared_ptr<arrow::Buffer>> finish(const std::shared_ptr<BatchBlocks>& blocks) {
    materialize();
    BlockBytes out(blocks);
    const auto bytes = int64_t(arrow::bit_util::BytesForBits(bits_));
    ARROW_RETURN_NOT_OK(out.reserve(bytes));
    out.unsafe_append(bytes_.data(), bytes);
    clear();
    return out.finish();
  }
  // Empty again, keeping the room.
  void clear() {
    bytes_.clear();
    bits_ = 0;
    uniform_ = true;
    value_ = true;
  }

 private:
  void materialize() {
    if (!uniform_) return;
    uniform_ = false;
    const int64_t count = bits_;
    bits_ = 0;
    grow(count);
    arrow::bit_util::SetBitsTo(bytes_.data(), 0, count, value_);
    bits_ = count;
  }
  void grow(int64_t count) {
    const auto need = std::size_t(arrow::bit_util::BytesForBits(bits_ + count));
    if (need > bytes_.size()) {
      if (need > bytes_.capacity()) bytes_.reserve(std::max(need, bytes_.capacity() * 2));
      bytes_.resize(need, 0);
    }
  }
  std::vector<uint8_t> bytes_;
  int64_t bits_ = 0;
  bool uniform_ = true;
  bool value_ = true;
};

// `count` rows of W bytes; the ranges of a book's lists are mostly a few
// rows long, so a short copy of a fixed width is a few moves, not a call.
template <int64_t W>
void copy_rows(uint8_t* __restrict out, const uint8_t* __restrict in, int64_t count) noexcept {
  if (count <= 4) {
    for (int64_t i = 0; i < count; ++i) std::memcpy(out + i * W, in + i * W, W);
  } else {
    std::memcpy(out, in, std::size_t(count * W));
  }
}

// Whether the `n` bytes at `p` are all zero; stops at the first block
// holding another byte.
bool all_zero(const uint8_t* p, int64_t n) noexcept {
  for (; n >= 64; p += 64, n -= 64) {
    uint64_t words[8];
    std::memcpy(words, p, sizeof(words));
    uint64_t any = 0;
    for (uint64_t w : words) any |= w;
    if (any != 0) return false;
  }
  for (; n > 0; ++p, --n)
    if (*p != 0) return false;
  return true;
}

arrow::Status offset_overflow() {
  return arrow::Status::CapacityError("rows past an array's 32-bit offsets");
}

using Range = RowRanges::Range;

class Node : public RowRanges {
 public:
  Node(std::shared_ptr<arrow::DataType> type, std::shared_ptr<BatchBlocks> blocks)
      : type_(std::move(type)), blocks_(std::move(blocks)) {}

  arrow::Status append(const arrow::ArrayData& source, std::span<const Range> ranges) final {
    int64_t rows = 0;
    for (const Range& range : ranges) rows += range.count;
    return append_counted(source, ranges, rows);
  }

  // The ranges, `rows` their total: a struct counts them once for all its
  // members, a list's offsets for its values.
  arrow::Status append_counted(const arrow::ArrayData& source, std::span<const Range> ranges, int64_t rows) {
    const uint8_t* validity = source.buffers.empty() || !source.buffers[0] ? nullptr : source.buffers[0]->data();
    // A source all valid or all null is not read bit by bit.
    const int64_t nulls = validity == nullptr ? 0 : source.GetNullCount();
    const bool uniform = nulls == 0 || nulls == source.length;
    // Rows of this array and of the source all of one value: the ranges
    // add that many bits of it, not looked at one by one.
    if (!uniform || !validity_.append_if_same(nulls == 0, rows)) {
      for (const Range& range : ranges) {
        if (range.count == 0) continue;
        if (range.own) validity_.append_own(range.start, range.count);
        else if (uniform) validity_.append_same(nulls == 0, range.count);
        else validity_.append(validity, source.offset + range.start, range.count);
      }
    }
    ARROW_RETURN_NOT_OK(append_values(source, ranges, rows));
    length_ += rows;
    return arrow::Status::OK();
  }

  arrow::Result<std::shared_ptr<arrow::ArrayData>> finish() final {
    const int64_t nulls = length_ - validity_.set_count();
    std::shared_ptr<arrow::Buffer> bitmap;
    if (nulls > 0) {
      ARROW_ASSIGN_OR_RAISE(bitmap, validity_.finish(blocks_));
    } else {
      validity_.clear();
    }
    std::vector<std::shared_ptr<arrow::Buffer>> buffers{std::move(bitmap)};
    std::vector<std::shared_ptr<arrow::ArrayData>> children;
    ARROW_RETURN_NOT_OK(finish_values(buffers, children));
    const int64_t length = length_;
    length_ = 0;
    return arrow::ArrayData::Make(type_, length, std::move(buffers), std::move(children), nulls, 0);
  }

 protected:
  // Source ranges count from the source's offset; `rows` is their total.
  virtual arrow::Status append_values(const arrow::ArrayData& source, std::span<const Range> ranges,
                                      int64_t rows) = 0;
  virtual arrow::Status finish_values(std::vector<std::shared_ptr<arrow::Buffer>>& buffers,
                                      std::vector<std::shared_ptr<arrow::ArrayData>>& children) = 0;

  std::shared_ptr<arrow::DataType> type_;
  std::shared_ptr<BatchBlocks> blocks_;
  Bits validity_;
};

class FixedWidth final : public Node {
 public:
  FixedWidth(std::shared_ptr<arrow::DataType> type, std::shared_ptr<BatchBlocks> blocks, int64_t width)
      : Node(std::move(type), blocks), width_(width), values_(std::move(blocks)) {}

 private:
  arrow::Status append_values(const arrow::ArrayData& source, std::span<const Range> ranges,
                              int64_t rows) override {
    ARROW_RETURN_NOT_OK(values_.reserve(rows * width_));
    const uint8_t* from = source.buffers[1] ? source.buffers[1]->data() + source.offset * width_ : nullptr;
    // Every value of the source and every row so far zero (a column a
    // batch leaves null throughout holds zeros under its nulls): the rows
    // are zeros whatever the ranges, written at once instead of range by
    // range.
    if (zeros_ && (from == nullptr || all_zero(from, source.length * width_))) {
      std::memset(values_.data() + values_.size(), 0, std::size_t(rows * width_));
      values_.unsafe_advance(rows * width_);
      return arrow::Status::OK();
    }
    zeros_ = false;
    switch (width_) {
      case 4: copy<4>(from, ranges); break;
      case 8: copy<8>(from, ranges); break;
      case 16: copy<16>(from, ranges); break;
      default:
        for (const Range& range : ranges) {
          if (range.count == 0) continue;
          // Room was made first, so rows of this array stay where they are.
          const uint8_t* at = range.own ? values_.data() : from;
          values_.unsafe_append(at + range.start * width_, range.count * width_);
        }
    }
    return arrow::Status::OK();
  }
  // The ranges' rows of W bytes, into room already made: rows of this array
  // read lie before the end, so they never overlap the rows written.
  template <int64_t W>
  void copy(const uint8_t* from, std::span<const Range> ranges) noexcept {
    uint8_t* own = values_.data();
    uint8_t* out = own + values_.size();
    for (const Range& range : ranges) {
      copy_rows<W>(out, (range.own ? own : from) + range.start * W, range.count);
      out += range.count * W;
    }
    values_.unsafe_advance(out - (own + values_.size()));
  }
  arrow::Status finish_values(std::vector<std::shared_ptr<arrow::Buffer>>& buffers,
                              std::vector<std::shared_ptr<arrow::ArrayData>>&) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> values, values_.finish());
    buffers.push_back(std::move(values));
    zeros_ = true;
    return arrow::Status::OK();
  }
  int64_t width_;
  BlockBytes values_;
  bool zeros_ = true;  // every value since the last finish is zero
};

class Booleans final : public Node {
 public:
  using Node::Node;

 private:
  arrow::Status append_values(const arrow::ArrayData& source, std::span<const Range> ranges, int64_t) override {
    for (const Range& range : ranges) {
      if (range.count == 0) continue;
      if (range.own) values_.append_own(range.start, range.count);
      else values_.append(source.buffers[1]->data(), source.offset + range.start, range.count);
    }
    return arrow::Status::OK();
  }
  arrow::Status finish_values(std::vector<std::shared_ptr<arrow::Buffer>>& buffers,
                              std::vector<std::shared_ptr<arrow::ArrayData>>&) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> values, values_.finish(blocks_));
    buffers.push_back(std::move(values));
    return arrow::Status::OK();
  }
  Bits values_;
};

// Offsets into values (bytes) or into a child array; the first offset is 0.
// Appending ranges of offsets gives the ranges they span in the values or
// child, in the same order (empty spans left out), and their total.
class Offsets {
 public:
  explicit Offsets(std::shared_ptr<BatchBlocks> blocks) : offsets_(std::move(blocks)) {}
  arrow::Status append(const arrow::ArrayData& source, std::span<const Range> ranges, int64_t rows,
                       std::vector<Range>& spans, int64_t& spanned) {
    spans.clear();
    spanned = 0;
    // Room first: this array's own offsets do not move while they are read.
    ARROW_RETURN_NOT_OK(start(rows));
    const int32_t* theirs =
        source.buffers[1] ? reinterpret_cast<const int32_t*>(source.buffers[1]->data()) + source.offset : nullptr;
    int32_t* own = reinterpret_cast<int32_t*>(offsets_.data());
    int64_t length = offsets_.size() / int64_t(sizeof(int32_t)) - 1;
    int64_t end = own[length];
    // Nothing spanned so far and no values in the source: every offset is 0
    // (a column a batch leaves null or empty throughout).
    if (end == 0 && (theirs == nullptr || theirs[0] == theirs[source.length])) {
      std::memset(own + length + 1, 0, std::size_t(rows) * sizeof(int32_t));
      offsets_.unsafe_advance(rows * int64_t(sizeof(int32_t)));
      return arrow::Status::OK();
    }
    const int64_t start_end = end;
    for (const Range& range : ranges) {
      if (range.count == 0) continue;
      const int32_t* from = (range.own ? own : theirs) + range.start;
      const int32_t first = from[0];
      const int32_t last = from[range.count];
      if (end + (int64_t(last) - first) > std::numeric_limits<int32_t>::max()) return offset_overflow();
      const int32_t shift = int32_t(end - first);
      // Own offsets read lie before the ones written: the two never overlap.
      int32_t* __restrict out = own + length + 1;
      const int32_t* __restrict in = from + 1;
      for (int64_t i = 0; i < range.count; ++i) out[i] = in[i] + shift;
      length += range.count;
      end += int64_t(last) - first;
      if (last == first) continue;
      // Spans of this array's own rows stay apart: joined, one could read
      // rows it writes itself.
      if (!range.own && !spans.empty() && !spans.back().own && spans.back().start + spans.back().count == first) {
        spans.back().count += int64_t(last) - first;
      } else {
        spans.push_back(Range{first, int64_t(last) - first, range.own});
      }
    }
    offsets_.unsafe_advance(rows * int64_t(sizeof(int32_t)));
    spanned = end - start_end;
    return arrow::Status::OK();
  }
  arrow::Status finish(std::vector<std::shared_ptr<arrow::Buffer>>& buffers) {
    ARROW_RETURN_NOT_OK(start(0));
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets, offsets_.finish());
    buffers.push_back(std::move(offsets));
    return arrow::Status::OK();
  }

 private:
  // Room for `rows` more offsets, the first 0 written if there is none yet.
  arrow::Status start(int64_t rows) {
    const bool fresh = offsets_.size() == 0;
    ARROW_RETURN_NOT_OK(offsets_.reserve((rows + (fresh ? 1 : 0)) * int64_t(sizeof(int32_t))));
    if (fresh) {
      const int32_t zero = 0;
      offsets_.unsafe_append(reinterpret_cast<const uint8_t*>(&zero), sizeof(zero));
    }
    return arrow::Status::OK();
  }
  BlockBytes offsets_;
};

class Binary final : public Node {
 public:
  Binary(std::shared_ptr<arrow::DataType> type, const std::shared_ptr<BatchBlocks>& blocks)
      : Node(std::move(type), blocks), offsets_(blocks), values_(blocks) {}

 private:
  arrow::Status append_values(const arrow::ArrayData& source, std::span<const Range> ranges,
                              int64_t rows) override {
    int64_t bytes = 0;
    ARROW_RETURN_NOT_OK(offsets_.append(source, ranges, rows, spans_, bytes));
    ARROW_RETURN_NOT_OK(values_.reserve(bytes));
    const uint8_t* theirs = source.buffers[2] ? source.buffers[2]->data() : nullptr;
    for (const Range& span : spans_)
      values_.unsafe_append((span.own ? values_.data() : theirs) + span.start, span.count);
    return arrow::Status::OK();
  }
  arrow::Status finish_values(std::vector<std::shared_ptr<arrow::Buffer>>& buffers,
                              std::vector<std::shared_ptr<arrow::ArrayData>>&) override {
    ARROW_RETURN_NOT_OK(offsets_.finish(buffers));
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> values, values_.finish());
    buffers.push_back(std::move(values));
    return arrow::Status::OK();
  }
  Offsets offsets_;
  BlockBytes values_;
  std::vector<Range> spans_;
};

class Lists final : public Node {
 public:
  Lists(std::shared_ptr<arrow::DataType> type, const std::shared_ptr<BatchBlocks>& blocks,
        std::unique_ptr<Node> child)
      : Node(std::move(type), blocks), offsets_(blocks), child_(std::move(child)) {}

 private:
  arrow::Status append_values(const arrow::ArrayData& source, std::span<const Range> ranges,
                              int64_t rows) override {
    int64_t values = 0;
    ARROW_RETURN_NOT_OK(offsets_.append(source, ranges, rows, spans_, values));
    if (spans_.empty()) return arrow::Status::OK();
    return child_->append_counted(*source.child_data[0], spans_, values);
  }
  arrow::Status finish_values(std::vector<std::shared_ptr<arrow::Buffer>>& buffers,
                              std::vector<std::shared_ptr<arrow::ArrayData>>& children) override {
    ARROW_RETURN_NOT_OK(offsets_.finish(buffers));
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::ArrayData> child, child_->finish());
    children.push_back(std::move(child));
    return arrow::Status::OK();
  }
  Offsets offsets_;
  std::unique_ptr<Node> child_;
  std::vector<Range> spans_;
};

class Structs final : public Node {
 public:
  Structs(std::shared_ptr<arrow::DataType> type, std::shared_ptr<BatchBlocks> blocks,
          std::vector<std::unique_ptr<Node>> children)
      : Node(std::move(type), std::move(blocks)), children_(std::move(children)) {}

 private:
  arrow::Status append_values(const arrow::ArrayData& source, std::span<const Range> ranges,
                              int64_t rows) override {
    // A struct's offset applies to its children, which add their own.
    std::span<const Range> theirs = ranges;
    if (source.offset != 0) {
      shifted_.assign(ranges.begin(), ranges.end());
      for (Range& range : shifted_)
        if (!range.own) range.start += source.offset;
      theirs = shifted_;
    }
    for (std::size_t i = 0; i < children_.size(); ++i)
      ARROW_RETURN_NOT_OK(children_[i]->append_counted(*source.child_data[i], theirs, rows));
    return arrow::Status::OK();
  }
  arrow::Status finish_values(std::vector<std::shared_ptr<arrow::Buffer>>&,
                              std::vector<std::shared_ptr<arrow::ArrayData>>& children) override {
    for (const auto& child : children_) {
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::ArrayData> data, child->finish());
      children.push_back(std::move(data));
    }
    return arrow::Status::OK();
  }
  std::vector<std::unique_ptr<Node>> children_;
  std::vector<Range> shifted_;
};

arrow::Result<std::unique_ptr<Node>> make_node(const std::shared_ptr<arrow::DataType>& type,
                                               const std::shared_ptr<BatchBlocks>& blocks) {
  const arrow::DataType* layout = type.get();
  if (layout->id() == arrow::Type::EXTENSION)
    layout = static_cast<const arrow::ExtensionType&>(*layout).storage_type().get();
  switch (layout->id()) {
    case arrow::Type::BOOL: return std::unique_ptr<Node>(std::make_unique<Booleans>(type, blocks));
    case arrow::Type::STRING:
    case arrow::Type::BINARY: return std::unique_ptr<Node>(std::make_unique<Binary>(type, blocks));
    case arrow::Type::LIST:
    case arrow::Type::MAP: {
      ARROW_ASSIGN_OR_RAISE(std::unique_ptr<Node> child, make_node(layout->field(0)->type(), blocks));
      return std::unique_ptr<Node>(std::make_unique<Lists>(type, blocks, std::move(child)));
    }
    case arrow::Type::STRUCT: {
      std::vector<std::unique_ptr<Node>> children;
      children.reserve(std::size_t(layout->num_fields()));
      for (const auto& field : layout->fields()) {
        ARROW_ASSIGN_OR_RAISE(std::unique_ptr<Node> child, make_node(field->type(), blocks));
        children.push_back(std::move(child));
      }
      return std::unique_ptr<Node>(std::make_unique<Structs>(type, blocks, std::move(children)));
    }
    default: break;
  }
  const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(layout);
  if (fixed != nullptr && fixed->bit_width() > 0 && fixed->bit_width() % 8 == 0)
    return std::unique_ptr<Node>(std::make_unique<FixedWidth>(type, blocks, fixed->bit_width() / 8));
  return arrow::Status::NotImplemented("row ranges of ", type->ToString());
}

}  // namespace

arrow::Result<std::unique_ptr<RowRanges>> RowRanges::make(const std::shared_ptr<arrow::DataType>& type,
                                                          const std::shared_ptr<BatchBlocks>& blocks) {
  ARROW_ASSIGN_OR_RAISE(std::unique_ptr<Node> node, make_node(type, blocks));
  return std::unique_ptr<RowRanges>(std::move(node));
}

}  // namespace kestrum::py
