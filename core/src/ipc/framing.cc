/*
 * Splits a byte source into IPC messages. next_metadata() reads the prefix and the metadata block
 * and has the block verified; the caller then takes the body with body() or passes over it with
 * skip() before asking for the next message, since the source has a single read position. offset_
 * follows that position through these methods, and truncation errors are worded from it. Large
 * pieces go through read_growing(), which allocates in steps, unless the source can hand out a
 * body in place.
 */
#include "kestrum/ipc/framing_internal.h"

#include <arrow/buffer.h>
#include <arrow/status.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/ipc/scan.h"

namespace kestrum::ipc {

namespace {

constexpr uint32_t kContinuationMarker = 0xFFFFFFFFu;
// The largest metadata block a message may declare (the FlatBuffers limit).
constexpr uint64_t kMetadataLengthLimit = uint64_t{1} << 31;
// A declared length is reserved at once up to this size; past it the buffer
// grows as the bytes arrive.
constexpr uint64_t kReservedUpfront = uint64_t{64} << 20;
constexpr std::array<uint8_t, 8> kArrowFileMagic = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};

Error framing_io_error(IoKind kind, std::string message) {
  return Error::io(IoError::custom(kind, Text::copy_unchecked(message)));
}

uint32_t le_word(const std::array<uint8_t, 4>& word) {
  // The first byte is the lowest: 0x10 0x01 0x00 0x00 gives 0x110, which is 272.
  return uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 | uint32_t{word[3]} << 24;
}

}  // namespace

// `at` is the stream position where the named piece began, not where the bytes ran out.
Error MessageFramer::truncated(std::string_view what, uint64_t length, uint64_t at) const {
  std::string message = "truncated IPC stream";
  if (!location_.empty()) message += " " + location_;
  message += fmt::format(": expected the {} bytes of {} at byte {}, got the end of the stream", length, what, at);
  return framing_io_error(IoKind::UnexpectedEof, std::move(message));
}

Result<Frame> MessageFramer::frame(std::span<uint8_t> buffer, std::string_view what) {
  Result<Frame> framed = read_frame_or_end(source_, buffer);
  if (!framed) {
    const errors::Io* io = error_as<errors::Io>(framed.error());
    if (io != nullptr && io->error.kind() == IoKind::UnexpectedEof) return truncated(what, buffer.size(), offset_);
    return std::move(framed).error();
  }
  // The position moves once a frame is complete, so a failed frame is reported at the byte where
  // it began.
  if (*framed == Frame::Filled) offset_ += buffer.size();
  return *framed;
}

// Grown as the bytes arrive: a source that has no byte left at once answers
// nothing (the caller names that end); one that ends later is the truncation
// of `what`, named from its first byte.
ArrowResult<std::shared_ptr<arrow::Buffer>> MessageFramer::read_growing(uint64_t n, std::string_view what,
                                                                       bool metadata) {
  arrow::Result<std::unique_ptr<arrow::ResizableBuffer>> made = arrow::AllocateResizableBuffer(0);
  if (!made.ok()) return ArrowRecordError::arrow(made.status());
  std::shared_ptr<arrow::ResizableBuffer> buffer = std::move(made).ValueUnsafe();
  const uint64_t start = offset_;
  uint64_t filled = 0;
  while (filled < n) {
    // The first step is at most 64 MiB and a later one at most doubles the buffer: 200 MiB arrive
    // in steps of 64, 64 and 72. Memory thus follows the bytes delivered, not the length declared.
    // With n at 0 the loop is skipped and the result is an empty buffer, not null.
    uint64_t step = std::min(n - filled, filled == 0 ? kReservedUpfront : filled);
    if (arrow::Status grown = buffer->Resize(static_cast<int64_t>(filled + step)); !grown.ok()) {
      if (metadata) {
        return ArrowRecordError::allocation(Word::from_static("IPC metadata bytes"), n,
                                            Text::from_static("the memory allocator returned an error"));
      }
      return ArrowRecordError::arrow(grown);
    }
    Result<Frame> framed = frame(std::span<uint8_t>(buffer->mutable_data() + filled, step), what);
    if (!framed) {
      const errors::Io* io = error_as<errors::Io>(framed.error());
      if (io != nullptr && io->error.kind() == IoKind::UnexpectedEof) {
        // frame() has worded the error for this step; it is made anew for the whole of `what`,
        // from its first byte.
        return ArrowRecordError::core(truncated(what, n, start));
      }
      return ArrowRecordError::core(std::move(framed.error()));
    }
    if (*framed == Frame::End) {
      if (filled == 0) return std::shared_ptr<arrow::Buffer>();
      // The source ended exactly between two steps, which frame() reports as End although part of
      // `what` has been read.
      return ArrowRecordError::core(truncated(what, n, start));
    }
    filled += step;
  }
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

Result<std::optional<uint32_t>> MessageFramer::word() {
  std::array<uint8_t, 4> bytes{};
  KS_ASSIGN_OR_RETURN(Frame framed, frame(bytes, "a message prefix"));
  if (framed == Frame::End) return std::optional<uint32_t>();
  // The file magic is looked for in the very first word. Its first four bytes would otherwise pass
  // as a length of 1330795073, which is below the metadata limit.
  if (!started_) {
    started_ = true;
    if (std::equal(bytes.begin(), bytes.end(), kArrowFileMagic.begin())) {
      // A file: the rest of its magic, then the stream it embeds.
      std::array<uint8_t, 4> rest{};
      KS_ASSIGN_OR_RETURN(Frame tail, read_frame_or_end(source_, rest));
      if (tail == Frame::End || !std::equal(rest.begin(), rest.end(), kArrowFileMagic.begin() + 4)) {
        return framing_io_error(IoKind::InvalidData, "truncated or damaged Arrow IPC file magic");
      }
      // These four bytes were read without frame(), so the position is moved by hand.
      offset_ += rest.size();
      // started_ is set by now, so this goes one call deep.
      return word();
    }
  }
  return std::optional<uint32_t>(le_word(bytes));
}

// An empty result is the end of the stream; after a success the source stands at the first byte of
// the body.
ArrowResult<std::optional<FramedMetadata>> MessageFramer::next_metadata() {
  Result<std::optional<uint32_t>> first = word();
  if (!first) return ArrowRecordError::core(std::move(first.error()));
  if (!*first) return std::optional<FramedMetadata>();
  uint32_t length = **first;
  // The prefix is either the marker followed by the length, or the length itself.
  if (length == kContinuationMarker) {
    std::array<uint8_t, 4> bytes{};
    Result<Frame> framed = frame(bytes, "a message's metadata length");
    if (!framed) return ArrowRecordError::core(std::move(framed.error()));
    if (*framed == Frame::End) return ipc_error("truncated IPC continuation-marker prefix");
    length = le_word(bytes);
  }
  if (length == 0) {
    // Tells an end the stream declares from one where the source just stops, which leaves the flag
    // as it was.
    end_marker_ = true;
    return std::optional<FramedMetadata>();
  }
  if (length > kMetadataLengthLimit) {
    return ArrowRecordError::core(framing_io_error(
        IoKind::InvalidData,
        fmt::format("IPC message metadata of {} bytes exceeds the limit of {}", length, kMetadataLengthLimit)));
  }
  ArrowResult<std::shared_ptr<arrow::Buffer>> bytes = read_growing(length, "a message's metadata", true);
  if (!bytes) return std::move(bytes.error());
  if (*bytes == nullptr) return ipc_error("IPC message metadata ends past the stream");
  std::expected<MessageHead, std::string> head =
      verify_message(std::span<const uint8_t>((*bytes)->data(), static_cast<std::size_t>((*bytes)->size())));
  if (!head) return ipc_error("invalid IPC message metadata: " + head.error());
  // body() and skip() take an unsigned length, in which -1 would become 2^64 - 1.
  if (head->body_length < 0) return ipc_error("IPC message body length is negative");
  return std::optional<FramedMetadata>(FramedMetadata{std::move(*bytes), *head});
}

ArrowResult<std::shared_ptr<arrow::Buffer>> MessageFramer::body(uint64_t length) {
  const uint64_t start = offset_;
  // A source that holds its bytes in place hands the body out as it stands.
  Result<std::shared_ptr<arrow::Buffer>> viewed = source_.view(length);
  if (!viewed) {
    const errors::Io* io = error_as<errors::Io>(viewed.error());
    if (io != nullptr && io->error.kind() == IoKind::UnexpectedEof) {
      return ArrowRecordError::core(truncated("a message body", length, start));
    }
    return ArrowRecordError::core(std::move(viewed.error()));
  }
  if (*viewed != nullptr) {
    offset_ += length;
    if (reinterpret_cast<uintptr_t>((*viewed)->data()) % 8 == 0) return std::move(*viewed);
    // A body that does not start on an 8-byte boundary is copied into one
    // that does, as a read would have placed it.
    arrow::Result<std::unique_ptr<arrow::Buffer>> copy = arrow::AllocateBuffer((*viewed)->size());
    if (!copy.ok()) return ArrowRecordError::arrow(copy.status());
    if ((*viewed)->size() > 0) std::memcpy((*copy)->mutable_data(), (*viewed)->data(), (*viewed)->size());
    return std::shared_ptr<arrow::Buffer>(std::move(copy).ValueUnsafe());
  }
  ArrowResult<std::shared_ptr<arrow::Buffer>> bytes = read_growing(length, "a message body", false);
  // Null means the source had no byte left when the body began; a length of 0 yields an empty
  // buffer and does not end up here.
  if (bytes && *bytes == nullptr) return ArrowRecordError::core(truncated("a message body", length, start));
  return bytes;
}

ArrowStatus MessageFramer::skip(uint64_t length) {
  const uint64_t start = offset_;
  // `length` shrinks in the loop, while the error names the whole body and its start.
  const uint64_t whole = length;
  while (length > 0) {
    // Sources that can pass over bytes do; the rest are read through the
    // scratch buffer, which also finds the end of a source cut short.
    Result<uint64_t> passed = source_.skip(length);
    if (!passed) return ArrowRecordError::core(std::move(passed.error()));
    // A count above the request would wrap the subtraction below.
    if (*passed > length) {
      return ArrowRecordError::core(framing_io_error(
          IoKind::InvalidData, fmt::format("byte source skipped {} bytes of {} asked", *passed, length)));
    }
    if (*passed > 0) {
      length -= *passed;
      offset_ += *passed;
      continue;
    }
    uint64_t step = std::min<uint64_t>(length, scratch_.size());
    Result<Frame> framed = read_frame_or_end(source_, std::span<uint8_t>(scratch_.data(), step));
    // The source may end before a step or within it; either way the body is cut short.
    const bool cut = framed ? *framed == Frame::End : [&] {
      const errors::Io* io = error_as<errors::Io>(framed.error());
      return io != nullptr && io->error.kind() == IoKind::UnexpectedEof;
    }();
    if (cut) return ArrowRecordError::core(truncated("a message body", whole, start));
    if (!framed) return ArrowRecordError::core(std::move(framed.error()));
    length -= step;
    offset_ += step;
  }
  return {};
}

}  // namespace kestrum::ipc
