#pragma once
// The storage option table: one option (a key in normal form and a trimmed,
// non-empty value) applied to the client options and storage properties.
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/s3/properties.h"

namespace kestrum::s3 {

// Applies one option. A key in no row changes nothing; a refused key or a
// value that does not parse fails and leaves both records as they were.
// `given_key` (the key as the source wrote it) is used only in messages.
Result<ClientOptions> apply_storage_option(ClientOptions options, std::string_view key, std::string_view given_key,
                                           std::string_view value, StorageProperties& properties);

}  // namespace kestrum::s3
