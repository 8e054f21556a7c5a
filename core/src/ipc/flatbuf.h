#pragma once
// The metadata block of an Arrow IPC message, verified as a FlatBuffers
// `Message` before any field of it is read.
//
// The verifier walks every table the Arrow format defines beneath a message
// (schemas with their fields, types, dictionary encodings and key-value
// pairs; record and dictionary batches; tensors and sparse tensors) with the
// limits the stream readers agree on: 64 levels of tables, 1,000,000 tables,
// 2^31 bytes, strings ending in their NUL. Offsets, vtables, alignment of
// scalars and vector extents are all checked against the buffer, so a block
// that passes can be read without further bounds checks. Union members of
// unknown tags are not examined (their readers refuse them).
//
// Thread-safety: pure.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::ipc {

// The `MessageHeader` tags of the format.
enum class HeaderTag : uint8_t { None = 0, Schema = 1, DictionaryBatch = 2, RecordBatch = 3, Tensor = 4,
                                 SparseTensor = 5 };

// The fields of a verified `Message` a stream scan reads.
struct MessageHead {
  uint8_t header_type = 0;   // 0 when the table has no slot for it
  bool has_header = false;   // the header table is present
  int64_t body_length = 0;   // absent: 0
  int64_t batch_length = 0;  // `length` of a RecordBatch header (absent: 0)
  // The `length` of every field node of a RecordBatch header, in the order
  // the nodes are stored (the fields of the schema, depth first).
  std::vector<int64_t> node_lengths;
  // The body's buffers, as (offset, length) in the body, of a RecordBatch or
  // DictionaryBatch whose body is compressed; empty otherwise.
  std::vector<std::pair<int64_t, int64_t>> compressed_buffers;
};

// The limits of verification.
inline constexpr uint32_t kVerifyMaxDepth = 64;
inline constexpr uint32_t kVerifyMaxTables = 1'000'000;
inline constexpr uint64_t kVerifyMaxSize = uint64_t{1} << 31;

// Verifies `metadata` as a `Message` and reads its head; on failure the
// reason the verifier stopped at.
std::expected<MessageHead, std::string> verify_message(std::span<const uint8_t> metadata);

// The name of a header tag as the format's enumeration prints it: "NONE",
// "Schema", "DictionaryBatch", "RecordBatch", "Tensor", "SparseTensor", and
// "<UNKNOWN n>" for any other value.
std::string header_tag_name(uint8_t tag);

}  // namespace kestrum::ipc
