#pragma once
// The Python hashing classes and functions: Digest, the streaming hashers
// (Xxh32, Xxh64, Xxh3, Xxh128, Digester) and the xxHash module functions,
// and the argument readers they share.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/digest/digest.h"
#include "kestrum/txhash/value.h"
#include "kestrum/wire/hash_sink.h"
#include "kestrum/xxhash/state.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

extern TypeCell digest_cell;
extern TypeCell xxh32_cell;
extern TypeCell xxh64_cell;
extern TypeCell xxh3_cell;
extern TypeCell xxh128_cell;
extern TypeCell digester_cell;
extern TypeCell txhash_cell;
extern TypeCell txhasher_cell;

// A new Digest object holding `value`.
PyResult<Ref> new_digest_object(const digest::Digest& value);
// The same as a new reference, or null with the exception set.
PyObject* new_digest_object_raw(const digest::Digest& value) noexcept;

// The algorithm argument `i`: a str read as an algorithm token; a bad token
// is the rendered parse error as ValueError.
PyResult<digest::DigestAlgorithm> algorithm_argument(const Call& c, std::size_t i);
// The algorithm of a str object already read as a token by
// algorithm_argument (the same object), or null.
const digest::DigestAlgorithm* known_algorithm_token(PyObject* o) noexcept;

// The custom secret argument `i`: absent or None gives nothing; otherwise it
// must be bytes (a subclass too). Borrowed from the argument.
PyResult<std::optional<std::string_view>> secret_argument(const Call& c, std::size_t i);

// Feeds a str (UTF-8), bytes, or a C-contiguous buffer of unsigned bytes
// (through one 65,536-byte window) into `sink`; anything else is refused
// before a byte is fed.
PyStatus feed_digest_content(Borrowed data, wire::HashSink& sink);

// A new TxHash object holding `value`.
PyResult<Ref> new_txhash_object(const txhash::TxHash& value);
// The DataType of a column of coupled values of `algorithm`.
PyResult<Ref> coupled_dtype_object(digest::DigestAlgorithm algorithm);
// A Python instant as a unix count of `unit`: an int as it stands (a bool is
// refused), a datetime (naive ones counted as UTC), a date, or timestamp text.
PyResult<int64_t> instant_from_python(Borrowed value, txhash::TimeUnit unit);

// A copy of the running state of an Xxh32, Xxh64, Xxh3, Xxh128 or Digester
// object (taken under its shared borrow); nothing for any other object.
PyResult<std::optional<xxhash::HashState>> hash_state_of_hasher(Borrowed o);

// Registers the hashing classes and functions in their order.
PyStatus register_hashing_members(PyObject* module);

}  // namespace kestrum::py
