#pragma once
// The standard field derivations: what a FIX message implies but does not
// state (an OrderQty from CumQty and LeavesQty, a price from spot rate and
// forward points, a SecurityType from a CFICode, ...). The standard
// dictionary declares 29 of them as expressions in "FIX:derivation"; this is
// their built-in evaluation, used for a registry whose field set and
// derivation texts are exactly the standard ones.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/message.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

class FixRegistry;

using DerivedEntries = std::vector<std::pair<int32_t, Scalar>>;

// The derivation text the standard dictionary gives a target tag; empty
// for a tag that carries none.
std::string standard_derivation_text(int32_t tag);
// Whether the registry holds the standard field set (names, tags and data
// types) with exactly the standard derivation texts.
bool has_standard_derivations(const FixRegistry& registry);
// One pass of the 29 rules over a message, appending what they derive.
void derive_standard_fields(DerivedEntries& derived, const FixMsg& message);
// Whether any field of the registry carries a derivation.
bool has_derivations(const FixRegistry& registry);
// What the message implies, stored into it and its event settled again: the
// built-in passes for the standard set (until one derives nothing new, at
// most 30), else the registry's derivation expressions, compiled once per
// registry, in sweeps that revisit only what a filled value feeds. A
// registry whose derivations do not compile (an unknown field, a text that
// does not parse or type) fails every enrichment with the same error.
Status enrich_message(FixMsg& message);
// Drops the derivation plan kept for a registry, so that the next
// enrichment against it compiles its derivations as they are then. Called
// by whoever is about to change the registry, as its sole holder.
void forget_derivation_plan(const FixRegistry& registry);

}  // namespace kestrum::fix
