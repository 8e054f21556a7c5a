#pragma once
// The value types every storage handle shares: the storage kind a handle
// answers, the content codings, the seventeen kinds the handle union holds,
// Hive partition pairs, and the owned iterators of listings and byte streams.
// All are plain values or single-owner objects; an iterator is pulled by one
// caller at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum::iobase {

class IOBase;
class IOBaseVariant;

// What a handle addresses. The code is fixed; kinds 2 to 5 are containers.
enum class StorageKind : uint8_t { Memory, File, Directory, Table, Namespace, Catalog, Unknown };
inline constexpr int kStorageKindCount = 7;

// "memory", "file", "directory", "table", "namespace", "catalog", "unknown".
Word storage_kind_name(StorageKind kind) noexcept;
// Directory, table, namespace and catalog.
constexpr bool is_container_kind(StorageKind kind) noexcept {
  return kind >= StorageKind::Directory && kind <= StorageKind::Catalog;
}

// A content coding of stored bytes. Deflate is raw deflate, without the
// zlib header. The code is fixed.
enum class ContentCoding : uint8_t { Identity, Gzip, Zlib, Deflate, Zstd };
inline constexpr int kContentCodingCount = 5;

// "identity", "gzip", "zlib", "deflate", "zstd".
Word content_coding_name(ContentCoding coding) noexcept;

// The alternatives of the handle union, in their fixed order. Kinds 13 to 16
// wrap another union.
enum class HandleKind : uint8_t {
  Buffer,
  LocalFolder,
  LocalPath,
  LocalFile,
  FsFolder,
  FsPath,
  FsFile,
  S3Folder,
  S3Path,
  S3File,
  ZipFolder,
  ZipPath,
  ZipMember,
  Buffered,
  Coded,
  Text,
  Media,
};
inline constexpr int kHandleKindCount = 17;

// The kind's type name ("Buffer", "LocalFolder", ...).
Word handle_kind_name(HandleKind kind) noexcept;
constexpr bool is_wrapper_kind(HandleKind kind) noexcept { return kind >= HandleKind::Buffered; }

// One Hive partition: the key and value of a "key=value" path segment, or a
// filter on one.
using PartitionPair = std::pair<Text, Text>;
using Partitions = std::vector<PartitionPair>;

// A listing: a lazy, owned sequence of handles. Making one never fails;
// failures travel as items. After the end, next keeps answering the end.
class HandleIter {
 public:
  virtual ~HandleIter() = default;
  // The next handle or failure, or nothing at the end.
  virtual std::optional<Result<IOBaseVariant>> next() = 0;
};

// A forward stream of byte batches, each at most the batch size it was made
// with and never empty. A failure is an item; after one the stream ends.
class ByteBatchStream {
 public:
  virtual ~ByteBatchStream() = default;
  virtual std::optional<Result<std::string>> next() = 0;
};

// Bytes moved in one step by streams, copies and codings.
inline constexpr uint64_t kStreamBatchSize = 65536;
// Compression levels run from 0 to 9.
inline constexpr uint8_t kDefaultCompressionLevel = 6;

}  // namespace kestrum::iobase
