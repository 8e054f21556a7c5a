#pragma once
// Expansion of stored references: a member of a stored component or group
// may stand for another definition (a Null placeholder carrying
// "FIX:field", "FIX:component" or "FIX:group"). Before the definitions of a
// document are filed, each reference is replaced by a copy of the definition
// it names, so every filed definition is a whole field tree.
//
// Copies multiply: components that each name the next twice double the tree
// at every level. Every expanded node is counted against the schema node
// limit, and the expansion is refused beyond it, long before memory or time
// run out.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/fix/registry.h"

namespace kestrum::fix {

inline constexpr uint64_t kMaxExpandedNodes = 1'000'000;

using DefinitionMap = std::map<std::pair<DefinitionKind, std::string>, Field>;

// The stored form of a definition: every member that stands for another
// definition (it states FIX:field, FIX:group or FIX:component) written as
// that reference, a Null placeholder of the member's name and nullability
// carrying the one reference key and the member's FIX:tag, nothing else.
// The definition itself keeps its own name, type kind and metadata.
Result<Field> reference_form(const Field& definition);

// Rewrites a refusal of one definition (its kind and name) to say where the
// definition was read from.
using LocateDefinition = std::function<Error(DefinitionKind, std::string_view, Error)>;

// Every definition of `definitions` with its references expanded, against
// the document's own definitions first, then the registry's. A refusal goes
// through `locate` (when given) with the definition whose expansion failed.
Result<DefinitionMap> expand_references(const FixRegistry& registry, const DefinitionMap& definitions,
                                        const LocateDefinition& locate = nullptr,
                                        uint64_t node_limit = kMaxExpandedNodes);

}  // namespace kestrum::fix
