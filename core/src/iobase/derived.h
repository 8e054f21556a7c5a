#pragma once
// What a handle derives from its name on first need: its media type, by the
// two ways the handle kinds take it, and the identity of an in-memory
// buffer. The kinds keep the answer in a one-time cell of their own; these
// are the builders. Pure functions.
#include <optional>
#include <string_view>

#include "kestrum/media_type/media_type.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iobase {

// The media type the last path segment spells, when that segment has an
// extension; nothing otherwise (a path ending in "/" names no file).
std::optional<media_type::MediaType> media_type_from_path_extension(std::string_view path);
// The media type the last path segment spells, extension or not.
media_type::MediaType media_type_from_last_segment(std::string_view path);
// "mem://{pid}/0x{address}" of a buffer's storage, or the fallback identity
// when that text is no URL.
uri::Url memory_buffer_identity(const void* storage);
// "mem://0/0x0": the identity of a location that has none of its own, built
// once on first use and shared by every caller.
const uri::Url& fallback_identity();

}  // namespace kestrum::iobase
