#pragma once
// The query of a URI as ordered key/value pairs, raw (escaped text exactly
// as spelled) or decoded (escapes decoded on reading and applied again on
// writing). Keys may repeat; a piece without "=" has the empty value. Pure
// functions over values.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::uri {

struct Parameters {
  std::vector<std::pair<Text, Text>> pairs;
  bool decode = false;
};

// Splits at "&" (empty pieces skipped) and each piece at its first "=".
// Decoded: Parse errors of target "uri query key" / "uri query value" at
// the offset in the query.
Result<Parameters> parse_query_parameters(std::string_view query, bool decode);

// A pair fit to write: decoded texts as they are; raw texts only of query
// characters and escapes, a key without "&" or "=", a value without "&".
Result<std::pair<Text, Text>> make_query_pair(bool decode, std::string_view key, std::string_view value);

// The first pair of `key` takes the value (later ones are removed), or the
// pair is appended; answers the previous value.
Result<std::optional<Text>> set_query_parameter(Parameters& parameters, std::string_view key, std::string_view value);

// Removes every pair of `key`; answers the first value removed.
std::optional<Text> pop_query_parameter(Parameters& parameters, std::string_view key);

// The query text, "key=value" joined by "&"; nothing without pairs.
std::optional<std::string> query_parameters_text(const Parameters& parameters);

// Decoded: every byte but letters, digits and !$'()*,-./:;?@_~ escaped.
// Raw: the text itself.
std::string encode_query_component(bool decode, std::string_view text);

}  // namespace kestrum::uri
