#pragma once
// The plain-text media handle: a byte handle with the text options its rows
// are read and written under. It reads and writes no text itself: a record
// operation checks that its options are plain-text options and hands the
// call to the byte handle; the byte, identity, lifecycle and listing
// operations go to the byte handle unchanged. What it adds is its retained
// options, the record options every call without options uses.
//
// It sits in the handle union as the Text kind. A coding sits underneath it,
// never over it. It keeps no cache and takes no lock.
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrum/iobase/iobase.h"
#include "kestrum/options/record_options.h"

namespace kestrum::media {

// A Text handle over `inner` retaining `options`.
iobase::IOBaseVariant make_text(iobase::IOBaseVariant inner, options::TextOptions options);
// The byte handle of a Text handle; any other handle comes back unchanged.
iobase::IOBaseVariant text_into_inner(iobase::IOBaseVariant handle);

// The content codings the handle's byte view undoes over its stored bytes,
// outermost first, looking through cache, record and coded wrappers; nothing
// when a coded layer holds loaded content (what it answers is not stored).
std::optional<std::vector<iobase::ContentCoding>> decoded_layers(const iobase::IOBase& handle);

class TextHandle final : public iobase::IOBase {
 public:
  TextHandle(iobase::IOBaseVariant inner, options::TextOptions options);

  const options::TextOptions& options() const noexcept { return options_; }
  const iobase::IOBaseVariant& inner() const noexcept { return inner_; }
  iobase::IOBaseVariant release_inner() && { return std::move(inner_); }
  // The column count of the record field of the retained options.
  Result<uint64_t> column_size() const;

  // ---- Record operations ----
  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> row_size() const override;
  Result<iobase::RecordOptionsPtr> record_options() const override;
  Result<iobase::Field> read_arrow_field(const options::RecordOptions* options) const override;
  Result<iobase::BatchReaderPtr> read_arrow_reader(const options::RecordOptions* options) const override;
  Status overwrite_arrow_reader(iobase::BatchReaderPtr reader, const options::RecordOptions& options) override;
  Status write_arrow_records(iobase::BatchReaderPtr reader, const options::RecordOptions& options) override;
  Status append_arrow_reader(iobase::BatchReaderPtr reader, const options::RecordOptions& options) override;
  Status merge_arrow_reader(iobase::BatchReaderPtr reader, const options::RecordOptions& options) override;

  // ---- Storage operations: the byte handle's ----
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override {
    return inner_.pread(offset, destination);
  }
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override {
    return inner_.pstream_bytes(position, batch_size);
  }
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override { return inner_.pwrite(offset, bytes); }
  uint64_t size() const override { return inner_.size(); }
  uint64_t capacity() const override { return inner_.capacity(); }
  Status reserve(uint64_t capacity) override { return inner_.reserve(capacity); }
  Status truncate(uint64_t length) override { return inner_.truncate(length); }
  uri::Uri uri() const override { return inner_.uri(); }
  std::optional<uri::Url> url() const override { return inner_.url(); }
  std::optional<iobase::BoundLocation> bound_location() const override { return inner_.bound_location(); }
  std::optional<int64_t> modified_ns() const override { return inner_.modified_ns(); }
  const media_type::MediaType& media_type() const override { return inner_.media_type(); }
  void set_media_type(media_type::MediaType media) override { inner_.set_media_type(std::move(media)); }
  Status flush() override { return inner_.flush(); }
  bool holds_unpublished() const noexcept override { return inner_.holds_unpublished(); }
  bool stages_replacements() const noexcept override { return inner_.stages_replacements(); }
  Result<std::optional<uint64_t>> replace_streamed(coding::ByteSource& source) override {
    return inner_.replace_streamed(source);
  }
  Status open() override { return inner_.open(); }
  bool opened() const override { return inner_.opened(); }
  bool closed() const override { return !inner_.opened(); }
  Status close() override { return inner_.close(); }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override { return inner_.parent(); }
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override { return inner_.joinpath(name); }
  Result<iobase::IOBaseVariant> join_name(std::string_view name) const override { return inner_.join_name(name); }
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override {
    return inner_.ls(recursive, include_private);
  }
  iobase::StorageKind kind() const override { return inner_.kind(); }
  Result<iobase::StorageKind> checked_kind() const override { return inner_.checked_kind(); }
  bool is_atomic() const override { return inner_.is_atomic(); }
  bool is_tabular() const override { return true; }
  Result<std::string> read_bytes() const override { return inner_.read_bytes(); }
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override {
    return inner_.read_range(offset, length);
  }
  Status clear() override { return inner_.clear(); }
  Status remove(bool recursive) override { return inner_.remove(recursive); }
  Status discard() override { return inner_.discard(); }
  // Lines appended go to the end of the stored text as it is then.
  Result<std::optional<uint64_t>> append_at_end(std::string_view bytes) override {
    return inner_.append_at_end(bytes);
  }
  Status replace_content(std::string_view bytes) override { return inner_.replace_content(bytes); }
  bool replaces_whole() const noexcept override { return inner_.replaces_whole(); }
  bool in_scope() const noexcept override { return inner_.in_scope(); }

 private:
  options::TextOptions options_;
  iobase::IOBaseVariant inner_;
};

}  // namespace kestrum::media
