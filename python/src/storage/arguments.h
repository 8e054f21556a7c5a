#pragma once
// Argument readers and answer builders the storage members share.
#include <cstdint>
#include <string>
#include <string_view>

#include "kspy/glue/args.h"
#include "kspy/glue/result.h"

namespace kestrum::py::storage {

// A bytes argument (a subclass too), read in place; anything else is the
// TypeError of a bytes conversion naming the parameter.
PyResult<std::string_view> bytes_argument(const Call& c, std::size_t i);
// The bytes of any sequence of integers 0 to 255 (bytes, bytearray, a list,
// ...); a str is refused. Failures name the parameter.
PyResult<std::string> byte_sequence_argument(const Call& c, std::size_t i);

// A new bytes object holding a copy of `bytes`.
PyResult<Ref> py_bytes(std::string_view bytes);
PyResult<Ref> py_u64(uint64_t value);

// Strict UTF-8 decoding into a str: the whole input must be valid, nothing
// is stripped; a fault is ValueError "invalid utf-8 sequence of {n} bytes
// from index {i}" or "incomplete utf-8 byte sequence from index {i}".
PyResult<Ref> py_strict_text(std::string_view bytes);

}  // namespace kestrum::py::storage
