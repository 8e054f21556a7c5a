#pragma once
// A registry stored as a folder of JSON documents under any folder handle
// (local, foreign filesystem, in-memory, object store):
//   fields/<tag / 100, nine digits>.json   the scalar fields of one shard
//   components/<name>.json                 one component definition
//   groups/<name>.json                     one group definition
//   codesets/<folded name>.json            one code set document
//   components/fixmsg.json                 the fixed row, written always and
//                                          never read back
// A commit writes only the documents whose bytes moved and then removes the
// stale ".json" documents of the four folders; anything else a folder holds
// is left alone, and a folder goes only when nothing is left in it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/registry.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/json/parser.h"

namespace kestrum::fix {

struct CommitReport {
  std::vector<std::string> written;  // relative paths, in plan order
  std::vector<std::string> removed;  // relative paths, in sweep order ("groups/" for a folder)
  uint64_t skipped = 0;              // planned documents that already held these bytes
};

Result<CommitReport> commit_registry(const FixRegistry& registry, iobase::IOBase& location);
// The registry a folder written by commit_registry states. Only the ".json"
// children of the four folders are read; a missing folder holds nothing.
Result<FixRegistry> read_registry_folder(const iobase::IOBase& location);

inline constexpr std::string_view kFixedRowPath = "components/fixmsg.json";

// The fixed row as the folder states it: the struct "fixmsg" of the row's
// columns with FIX:tag 65050, the display "FixMsg" and its description.
Result<Field> fixed_row_component(const FixRegistry& registry);

// A name usable as one file name: non-empty, not "." or "..", no "/", "\"
// or control byte.
bool is_plain_segment(std::string_view name) noexcept;

// The document's JSON text indented by two spaces, then a line feed.
Result<std::string> pretty_document(const json::DocumentNode& node);

}  // namespace kestrum::fix
