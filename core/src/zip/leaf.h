#pragma once
// ZipMember: the storage handle on one member (a file) of a mounted
// archive. Reads come straight from the archive, decoded as needed; writes
// gather in the member's edit buffer until flush or close writes the member
// anew. A member the archive does not hold reads as empty and is created by
// its first flush.
//
// Ownership: shares the archive with every handle made from it; owns its
// edit buffer. Thread-safety: one caller at a time for the handle's own
// state; archive accesses take the archive's lock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrum/iobase/iobase.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/zip/archive.h"

namespace kestrum::zip {

class ZipMember final : public iobase::IOBase {
 public:
  ZipMember(std::shared_ptr<ZipArchive> archive, std::string key);

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override;
  uint64_t capacity() const override;
  Status reserve(uint64_t capacity) override;
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return location_; }
  std::optional<uri::Url> url() const override;
  std::optional<int64_t> modified_ns() const override;
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType media) override { explicit_media_ = std::move(media); }
  Status flush() override;
  Status open() override;
  bool opened() const override { return edits_.loaded(); }
  Status close() override;
  // Drops the edit buffer; the archive keeps the member as it was.
  Status discard() override;
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  iobase::Partitions partitions() const override;
  iobase::StorageKind kind() const override;
  bool is_atomic() const override { return !is_tabular(); }
  bool is_tabular() const override;
  Result<std::string> read_bytes() const override;
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Status write_bytes(std::string_view bytes) override;
  Status clear() override;
  Status remove(bool recursive) override;
  Result<uint64_t> move_into(IOBase& target) override;

  // Whether the content may be read whole (ZipArchive::check_whole_read): a
  // member the archive does not hold, or one with edits in memory, always
  // may.
  Status check_whole_read() const;

  const std::string& key() const noexcept { return key_; }
  const std::shared_ptr<ZipArchive>& archive() const noexcept { return archive_; }

 private:
  Result<std::optional<ZipEntry>> entry() const;
  MemberCoding coding_for_write() const;

  // The reader the last pread stopped in, with the offset it stands at and
  // the member version and data generation it was opened for: reads in
  // order (a cursor, a whole read in pieces) continue it instead of decoding
  // the member again from its start at every call, and its end checks see
  // every byte.
  struct Resume {
    std::unique_ptr<ByteSource> reader;
    uint64_t offset = 0;
    uint64_t stamp = 0;
    uint64_t generation = 0;
  };

  std::shared_ptr<ZipArchive> archive_;
  std::string key_;
  uri::Uri location_;
  MemberEdits edits_;
  mutable std::mutex resume_mutex_;
  mutable std::optional<Resume> resume_;
  std::optional<media_type::MediaType> explicit_media_;
  media_type::MediaType derived_media_;
};

// The Hive partitions of a place in an archive: those of the archive's
// location, of its fragment (a nested archive), then of the path.
iobase::Partitions zip_partitions(const ZipArchive& archive, std::string_view path);

// The media type a member's name spells: that of its last segment.
media_type::MediaType member_media_type(std::string_view key);

// The refusal every zip handle gives a move.
Error zip_move_refusal();

}  // namespace kestrum::zip
