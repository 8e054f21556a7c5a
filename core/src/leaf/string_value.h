#pragma once
// The two gates every string value passes: check_string_value accepts a text
// for a leaf and bound (cutting the NUL padding of fixed leaves), and
// string_value_from_bytes turns the stored bytes of one value back into text
// and applies the same gate. Pure functions, safe on any thread.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/leaf/string_leaf.h"

namespace kestrum::string {

// Accepts `text` as a value of the leaf, in this order: a fixed or sized leaf
// with bound 0 is refused; a fixed leaf drops every trailing U+0000; a
// us-ascii leaf refuses a NUL, then a byte at or above 0x80; a fixed or sized
// leaf refuses a value longer than the bound, the length counted in the
// leaf's charset (UTF-8 bytes, or characters for us-ascii and windows-1252).
// Value refusals are InvalidRecord at "$". Answers the same text, or a copy
// without its padding.
Result<Text> check_string_value(StringLayout layout, uint32_t bound, Text text);

// Decodes the stored bytes of one value of the leaf (a fixed leaf first drops
// trailing 0x00 bytes): strict UTF-8, US-ASCII or windows-1252, whose Codec
// errors are answered as they stand; then check_string_value.
Result<Text> string_value_from_bytes(StringLayout layout, uint32_t bound, std::string_view bytes);

}  // namespace kestrum::string
