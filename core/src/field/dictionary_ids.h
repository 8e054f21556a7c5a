#pragma once
// The dictionary-ID sidecar: the one schema metadata entry
// ("KESTRUM:ipc:dictionary-ids") under which Arrow transport carries the
// dictionary ids of the dictionary fields beneath a root, since an Arrow
// schema handed over as plain metadata loses them.
//
// Text form: "v1;" then entries "path=id" joined by ";", in strictly
// increasing path order; a path is child positions in canonical decimal joined
// by "." (0, 1.0, 12.3.0), an id a canonical non-zero signed 64-bit decimal.
// Positions number the children of a data type (struct fields, union members,
// a serie's item, a map's entries, run-end's two fields); a dictionary numbers
// the children of its value type as its own.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::field {

using PositionalPath = std::vector<uint64_t>;
// Paths order position by position; a path before every longer path that
// begins with it.
using DictionaryIdSidecar = std::map<PositionalPath, int64_t>;

std::string positional_path_text(const PositionalPath& path);

// Reads the sidecar text; every refusal is InvalidMetadataValue for the key.
Result<DictionaryIdSidecar> parse_dictionary_id_sidecar(std::string_view text);

// The data type with the ids the sidecar names set on its dictionary fields;
// each entry used is removed from the sidecar. `path` is where the data type
// stands and is back to its length on success.
Result<DataType> apply_dictionary_ids(const DataType& t, PositionalPath& path, DictionaryIdSidecar& sidecar);

// Adds every dictionary field below the data type that carries an id.
void collect_dictionary_ids(const DataType& t, PositionalPath& path, DictionaryIdSidecar& sidecar);

// The sidecar text of a non-empty sidecar.
std::string dictionary_id_sidecar_text(const DictionaryIdSidecar& sidecar);

}  // namespace kestrum::field
