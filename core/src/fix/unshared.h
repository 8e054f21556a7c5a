#pragma once
// Copies that share no field block with their source. Every copy of a Field
// changes the count of its block; a block that many threads copy at once
// (a registry's fields, read by every worker of a stream) makes each of those
// changes wait for the others. A worker that reads its own unshared copy of
// the codec instead changes counts no other thread touches.
#include <memory>

#include "kestrum/field/field.h"
#include "kestrum/fix/codec.h"

namespace kestrum::fix {

// An equal field in a block of its own, its children (nested types) too.
Field unshared_field(const Field& field);

// Equal codec options over an unshared copy of the registry, the parts built
// from the registry built again from the copy.
std::shared_ptr<const CodecOptions> unshared_codec(const CodecOptions& codec);

}  // namespace kestrum::fix
