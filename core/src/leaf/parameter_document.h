#pragma once
// The reader of the small JSON documents that carry a string or byte leaf
// through Arrow extension metadata: an object with the members "layout",
// "charset" (string documents only), "max" and "fixed", or an array of the
// same values by position. Keys are matched exactly; other keys are skipped
// with their values; a null optional member counts as absent. Failures are
// the serialisation framework's own descriptions ("duplicate field `fixed`",
// "missing field `layout`", ...) followed by " at line L column C"; the
// callers wrap them in their leaf's refusal.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::string {

struct ParameterDocument {
  std::string layout;
  std::optional<std::string> charset;
  std::optional<uint32_t> max;
  std::optional<uint32_t> fixed;
};

enum class ParameterDocumentShape : uint8_t {
  // Members layout, charset, max, fixed; an array holds exactly these four.
  String,
  // Members layout, max, fixed; an array holds one to three of them, the
  // missing ones absent.
  Bytes,
};

std::expected<ParameterDocument, std::string> read_parameter_document(
    std::string_view text, ParameterDocumentShape shape);

}  // namespace kestrum::string
