#pragma once
// The texts of a partitioned folder tree: the text one value spells as a
// folder level, the stored names of the levels (escaped, so that any text
// stays on one level) with the texts they read back as, and the pairs a
// read's filter pins, which let a tree reader pass over the
// leaves whose paths spell other texts.
//
// Thread-safety: pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/selection.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iobase {

inline constexpr std::string_view kNullPartitionText = "null";
// The level text Hive, Spark, pyarrow and duckdb write for a null: a tree
// they wrote reads it as a null, as they do. Writes keep "null".
inline constexpr std::string_view kPeerNullPartitionText = "__HIVE_DEFAULT_PARTITION__";

// The text a read value of the decoded level text `stored` compares as with a
// pinned text: "null" for the peers' null text, the escaped form of bytes
// that are no UTF-8 (as a text column reads them), else the text itself.
std::string partition_read_text(std::string_view stored);

// "null" for a null, text as it stands, any other value as Arrow displays
// it.
Result<std::string> partition_value_text(const scalar::Scalar& value);

// The stored name (file or folder name, object key segment, archive member
// segment) of the folder level "column=text". "%", "/", "=", "*" and every
// byte outside the URI path characters (controls, space, "?", "[", non-ASCII
// bytes) are written "%XX" with upper-case digits on both sides, so any text
// stays on one level, never reads as a glob, and reads back as it was: the
// form Hive-partitioned readers decode by default. Texts of the other path
// characters stand unchanged.
std::string partition_level_name(std::string_view column, std::string_view text);

// One side of a level name as partition_level_name escapes it.
std::string escaped_partition_text(std::string_view text);

// The bytes one side of a stored level name spells: its escapes decoded,
// exactly (a binary value's bytes need not be UTF-8); the side itself when a
// "%" starts no escape (a tree that stored its texts as they stand).
std::string partition_level_text(std::string_view stored);

// The stored name of a location's path segment, as the URL holds it: its
// URL escapes decoded (the segment itself when they do not decode).
std::string stored_segment_name(std::string_view url_segment);

// The (column, text) pair a path segment (as the URL holds it) spells as a
// folder level of a partitioned tree, decoded as above; nothing for a
// segment that is no "column=text" level.
std::optional<std::pair<std::string, std::string>> stored_partition_pair(std::string_view url_segment);

// The pairs of every such segment of the location's path, in path order;
// the last segment of a location that names a file is its own name, no level.
std::vector<std::pair<std::string, std::string>> location_partition_texts(const uri::Url& location);

// The (column, text) pairs the filter's top-level conjunction pins, in
// conjunct order: `column = literal` and `literal = column` for a column of
// one name, and `column is null` as (column, "null"). Never fails: a
// conjunct it cannot read pins nothing.
std::vector<std::pair<std::string, std::string>> filter_partition_pairs(const expression::Filter& filter);

}  // namespace kestrum::iobase
