#pragma once
// The identity of a Python declaration a field names (its PYTHON:module,
// PYTHON:qualname and PYTHON:kind metadata): the path an importer spells,
// whether that path can resolve, and a hash that is the same in every
// process.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::datatype {

// "{module}.{qualname}", nothing checked.
std::string join_import_path(std::string_view module, std::string_view qualname);

// False when a dot-separated segment of the qualified name is exactly
// "<locals>" (a class declared inside a function body); true otherwise, the
// empty name included.
bool is_importable_qualname(std::string_view qualname) noexcept;

// The stable 64-bit hash (XXH3, as every stable hash of the system) of the
// display text "{kind}:{module}.{qualname}".
uint64_t declaration_stable_hash(std::string_view module, std::string_view qualname, std::string_view kind);

}  // namespace kestrum::datatype
