#pragma once
#include <string>
#include <string_view>

namespace kestrum {

// Loose spelling of names: drops ASCII space, "-" and "_" and lower-cases ASCII letters.
std::string fold_spelling(std::string_view text);

}  // namespace kestrum
