#pragma once
// Declared transform columns: a root whose children declare how they are
// computed (`TRANSFORM:` metadata, or a partition declaration) has those
// columns computed when a batch is applied to it with transforms on. A
// present column holding anything but its field's default is left alone, so
// a second application writes nothing. The computation is installed into the
// field application (and the `TRANSFORM:` value checks into the metadata
// gate) at start-up.
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

// The canonical text of a `TRANSFORM:expression` value, or
// InvalidMetadataValue naming the key with the parse error's text.
Result<Text> canonical_transform_expression(std::string_view text);
// The canonical name of a `TRANSFORM:function` value, or
// InvalidMetadataValue naming the key with the reading error's text.
Result<Text> canonical_transform_function(std::string_view text);

// Installs the computation of declared columns and the value checks; once
// per process, before fields are applied.
void install_transform_columns() noexcept;

}  // namespace kestrum::expression
