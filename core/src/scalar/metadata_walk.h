#pragma once
// The expansion of the FIX metadata texts inside a value tree: a field
// definition turned into a plain document keeps five of its properties as
// stored texts under its "metadata" member, and the walk hands each to a
// decoder, whose value takes the text's place. Every record and mapping of
// the tree comes back as a mapping of its text-named members (in the
// value's own order); every sequence comes back as a serie of its walked
// items. Thread-safety: pure; the decoder is called on the calling thread.
#include <cstdint>
#include <functional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

// The metadata keys the walk decodes; a key's position is its code.
inline constexpr std::string_view kFixMetadataKeys[5] = {"FIX:directions", "FIX:replacements", "FIX:idmap",
                                                          "FIX:names", "FIX:tags"};

// Turns the value stored under the key of `code` into its expanded value.
using FixMetadataDecoder = std::function<Result<Scalar>(uint8_t code, const Scalar& stored)>;

// The tree with every record and mapping rebuilt as a mapping and each of
// the five texts under a "metadata" member replaced by the decoder's value.
// Only a "metadata" member that is itself a record or mapping is rebuilt,
// its other members copied as they are (not walked); a "metadata" member of
// any other kind is kept; every other member is walked. A mapping key
// without a text form is left out with its value. The first failure of the
// decoder, or a repeated name ("mapping contains a duplicate key"), is the
// answer.
Result<Scalar> expand_fix_metadata(Scalar value, const FixMetadataDecoder& decode);

}  // namespace kestrum::scalar
