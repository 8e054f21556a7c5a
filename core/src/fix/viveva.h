#pragma once
// VIveva dictionaries: the XML configuration files of an outside vendor's
// FIX bridge, read for the FIX vocabulary, message grammars, code maps and
// message types they state, and folded into a registry under a dialect.
//
// Every problem with one item of a file is a warning on kestrum::fix::cfb
// and leaves that item out; only a broken document (malformed markup, an
// element left open, an entity declaration) refuses the whole file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/group_names.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/viveva_reader.h"
#include "kestrum/iobase/fwd.h"

namespace kestrum::fix {

// Grammars nest at most this deep; a message's own grammar is depth 1.
inline constexpr uint32_t kMaxGrammarDepth = 32;

// ---- The document ----------------------------------------------------------------------

// Reads the whole document into the reader; on an error the caller drops it.
Status read_cfb_document(CfbReader& reader);
// One "vocabulary-tag" declaration: adds one entry, or warns and adds nothing.
Status read_vocabulary_tag(CfbReader& reader, const XmlEvent& element, std::optional<std::string> description);
// One "tag-constraint" of a grammar: a copy of the declared field, or nothing after a warning.
Result<std::optional<Field>> read_tag_constraint(CfbReader& reader, const XmlEvent& element, bool empty,
                                                 std::string_view message);
// The members of the "grammar" whose start tag was just read.
Result<std::vector<Field>> read_grammar(CfbReader& reader, uint32_t depth, std::string_view message);
// A nested grammar as its counter (made i32) and its repeating group; nothing after a warning.
std::optional<std::pair<Field, Field>> close_nested_grammar(CfbReader& reader, std::vector<Field> members,
                                                           std::string_view message,
                                                           std::optional<std::string_view> rg_name);

// The names a repeating group and its entry component take, from the
// counter and the grammar's rg-name (the component it declares).
GroupNames group_names_for_counter(const Field& counter, std::optional<std::string_view> rg_name);

// Adds the reader's dialect, when it has one, to the definition's branches.
Status stamp_dialect(const CfbReader& reader, Field& definition);

// ---- The registry of one file ----------------------------------------------------------

struct CfbDictionary {
  FixRegistry registry;
  std::vector<Field> messages;  // the message definitions as filed, in grammar order
};

// An error of reading the document at `location`, with " in " and the
// location's URI (or "FIX definition") added: to the reason of a parse,
// codec, record or metadata error, to the location of an absence or a
// conflict; any other error becomes a record error at the URI carrying its
// whole message.
Error locate_error(Error error, const iobase::IOBase& location);

// One file's bytes under an optional dialect (non-empty, no ",").
Result<CfbDictionary> read_cfb_registry(std::string_view content, std::optional<std::string_view> dialect);
Result<CfbDictionary> read_cfb_registry(const iobase::IOBase& location, std::optional<std::string_view> dialect);

// ---- Definitions per context -----------------------------------------------------------

// The catalog form of a field read from a file: repeating groups become a
// component and a group definition, plain fields the registry's definition
// of their tag and type; a differing definition of a held name is kept
// under the name followed by `context`. Each definition it files is noted in
// `added` when given, so that a refused message can take them out again.
using AddedDefinitions = std::vector<std::pair<DefinitionKind, std::string>>;
Result<Field> catalog_form(FixRegistry& registry, Field field, std::string_view context,
                           AddedDefinitions* added = nullptr);

// ---- Merging registries ----------------------------------------------------------------

struct FoldCounts {
  std::size_t added = 0;
  std::size_t merged = 0;
};
// Folds `other` into `staged` (code sets, scalar fields, then components
// and groups in dependency order); the caller adopts or drops `staged`.
Result<FoldCounts> merge_registry_into(FixRegistry& staged, const FixRegistry& other);
// merge_registry_into on a staged copy, adopted only when it succeeds.
Result<FoldCounts> merge_registries(FixRegistry& registry, const FixRegistry& other);
// One VIveva file merged in; without a dialect the file's stem stands in
// when it starts with an ASCII letter.
Result<FoldCounts> add_cfb_file(FixRegistry& registry, const iobase::IOBase& location,
                                std::optional<std::string_view> dialect);
// Every file the pattern selects under the folder, in URI order, under one staged copy.
struct CfbFilesCounts {
  std::size_t files = 0;
  std::size_t added = 0;
  std::size_t merged = 0;
};
Result<CfbFilesCounts> add_cfb_files(FixRegistry& registry, const iobase::IOBase& folder, std::string_view pattern,
                                     std::optional<std::string_view> dialect);

}  // namespace kestrum::fix
