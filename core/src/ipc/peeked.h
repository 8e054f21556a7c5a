#pragma once
// The decoded bytes of a stored record stream, read ahead so that a stored
// value with no stream in it is known before any Arrow reader is built.
//
// The stored bytes are read through a 1 MiB window and their content coding
// (gzip, zlib, raw DEFLATE, Zstandard, or none) undone on the fly; up to 64
// decoded bytes are read at once. When none arrive there is no reader;
// otherwise the reader hands out those bytes first and then the rest of the
// decoded stream, so its consumer sees the stream from its first byte. The
// decoded stream is never held whole.
//
// Thread-safety: the reader belongs to one consumer at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/coding/content_encoding.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/record_error.h"
#include "kestrum/ipc/frame.h"

namespace kestrum::ipc {

// The decoded stream of `stored` (owned by the reader), or null when it
// decodes to no byte at all. A failure while reading ahead (of the stored
// source, or of decoding) is Core carrying the Io error; later failures are
// read errors of the reader.
ArrowResult<std::unique_ptr<ByteSource>> open_peeked_reader(std::unique_ptr<coding::ByteSource> stored,
                                                            coding::ContentEncoding codec);

// The rows of the stream a stored value of `codec` holds: an empty value, or
// one that decodes to nothing, counts 0; failures as `ipc_stream_row_count`.
Result<uint64_t> stored_stream_row_count(std::unique_ptr<coding::ByteSource> stored, coding::ContentEncoding codec,
                                         std::string location = {});

}  // namespace kestrum::ipc
