#pragma once
// The text and byte forms of values that document writers, column builders
// and value canonicalisation read: the borrowed bytes of a Scalar, and the
// owned texts of UUIDs and versions. None of them fails.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrum/decimal/decimal.h"
#include "kestrum/mem/arc.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::timezone {
class Timezone;
}

namespace kestrum::scalar {

// The bytes of a string kind's text, a code kind's text, or a byte kind's
// payload, borrowed from the scalar; nothing for every other kind (a UUID
// included).
std::optional<std::string_view> scalar_bytes(const Scalar& value) noexcept;

// The canonical 36-character lower-case hyphenated form.
Text uuid_text(const uuid::UuidBytes& value);

// The major number, then ".minor" when minor or patch is not zero, then
// ".patch" when patch is not zero: 1, 1.2, 1.0.5, 1.2.3.
Text version_text(const Version& value);

}  // namespace kestrum::scalar
