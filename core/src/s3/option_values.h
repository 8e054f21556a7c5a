#pragma once
// The grammars of object-store option texts: the canonical form of an option
// key and the reading of each kind of option value, with the exact refusal
// for a value that does not fit. Pure functions; callable from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::s3 {

enum class StoreKind : uint8_t { AmazonS3, GoogleCloudStorage, AzureBlobStorage };
enum class ChecksumAlgorithm : uint8_t { CRC32 = 0, SHA256 = 1 };
enum class AzureBlobType : uint8_t { Block = 0, Append = 1, Page = 2 };

// A non-negative duration of whole seconds and nanoseconds.
struct OptionDuration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const OptionDuration&, const OptionDuration&) = default;
};

// Trimmed, ASCII lower case, "-" and "." made "_", provider prefixes removed
// from the front for as long as one begins the key ("client_id" and
// "client_secret" stay whole).
std::string normalize_option_key(std::string_view key);

// Refusals of these are Io errors of the invalid-input kind naming the key
// and the value as given.
Result<bool> parse_bool(std::string_view key, std::string_view value);
Result<uint64_t> parse_byte_count(std::string_view key, std::string_view value);
Result<uint32_t> parse_whole_number(std::string_view key, std::string_view value);
Result<OptionDuration> parse_seconds(std::string_view key, std::string_view value);
// "regional" true, "legacy" false, else a boolean.
Result<bool> parse_regional_switch(std::string_view key, std::string_view value);
// "requester" true, else a boolean.
Result<bool> parse_requester_switch(std::string_view key, std::string_view value);

// Refusals of these are Parse errors at position 0 quoting the value.
Result<StoreKind> parse_store_provider(std::string_view value);
Result<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view value);
Result<AzureBlobType> parse_blob_type(std::string_view value);

}  // namespace kestrum::s3
