#pragma once
// The diagnostic rendering of values: a value renders as its kind's variant
// name in tuple shape around its payload (Int8(Int8(5)),
// Decimal64(Decimal64 { coefficient: 12, scale: 2 })), or as Null.
#include <string>

#include "kestrum/scalar/scalar.h"
#include "kestrum/messages/diagnostic.h"

namespace kestrum::scalar {

// The variant name of a kind ("Utf8String", "FIGICode").

// Renders into a writer (its sink's refusal stays in the writer's status).
void render_scalar(string::DiagnosticWriter& writer, const Scalar& value);
// Renders into a sink; answers the sink's first refusal.
Status render_scalar(const Scalar& value, string::RenderSink& sink, string::RenderForm form);
// The compact rendering as a new string.
std::string scalar_compact_text(const Scalar& value);

}  // namespace kestrum::scalar
