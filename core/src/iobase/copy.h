#pragma once
// Byte copies and moves between bound locations, the checks they make of a
// source file, and the staged copy's last step into a handle.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iobase/location.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/media_type/media_type.h"

namespace kestrum::iobase {

// Native copy_file on equal filesystems (answering the source's size);
// otherwise streamed into a temporary sibling of the destination that is
// moved over it only when everything succeeded, and deleted on failure.
Result<uint64_t> copy_across_filesystems(const BoundLocation& source, const BoundLocation& destination);
// Native move on equal filesystems; otherwise the copy above, then the
// source deleted (a failed delete leaves both copies).
Result<uint64_t> move_across_filesystems(const BoundLocation& source, const BoundLocation& destination);
// Streams `input` into a transfer file beside `destination` and moves it
// over the destination when every step succeeded (deleting it otherwise);
// answers the bytes streamed.
Result<uint64_t> stream_into(ByteSource& input, const BoundLocation& destination);
// The size of the file at `source`; Absent ("source file") when missing.
Result<uint64_t> check_source_file(const BoundLocation& source);
// The name of a private transfer file beside `destination`: its folder, "."
// and its last segment, ".kestrum-transfer-" and 32 lower-case hex digits,
// different per call (a dot-prefixed name, so listings skip it).
std::string transfer_file_name(std::string_view destination);
// Replaces `target`'s bytes with everything `source` yields (truncate, then
// exact writes at increasing offsets), gives it `media`, and flushes it.
Status copy_byte_stream(IOBase& target, ByteSource& source, media_type::MediaType media);
// Copies every batch of `stream`, in order, into `writer`, each batch
// written whole over as many writes as the writer needs; answers the bytes
// copied. A write taking nothing is WriteZero "copy staging stream stopped",
// one reporting more than offered InvalidData "copy staging stream
// over-reported a write", a count past u64::MAX Other "copied byte stream
// exceeds u64::MAX"; a failed batch or write ends the copy with its error.
// Holds one batch at a time.
Result<uint64_t> copy_staging_stream(ByteBatchStream& stream, OutputStream& writer);
// The location as messages show it: the masked URI, else the masked path.
std::string location_display(const BoundLocation& location);

}  // namespace kestrum::iobase
