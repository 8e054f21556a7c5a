#pragma once
// Storage handles on the object stores: an object (`S3File`, read by range
// and written whole when published) and a key prefix or whole bucket
// (`S3Folder`). Both share their client by reference count with every handle
// derived from them.
//
// Thread-safety: an S3File keeps its state behind its own lock; read-only
// operations may run from several threads. S3Folder holds no state.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kestrum/iobase/iobase.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/objects.h"

namespace kestrum::objstore {

// What the store said about an object: not asked, absent (404), or known.
struct ObjectMetadata {
  enum class Is : uint8_t { Unknown, Absent, Known } is = Is::Unknown;
  std::optional<std::string> etag, content_type;
  uint64_t size = 0;
};

class S3File final : public iobase::IOBase {
 public:
  S3File(std::shared_ptr<S3Client> client, std::string bucket, std::string key);
  // An object a listing showed, its size known (asking it makes no request).
  S3File(std::shared_ptr<S3Client> client, std::string bucket, std::string key, uint64_t listed_size);
  // A pending write that cannot be published on drop is logged.
  ~S3File() override;

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& key() const noexcept { return key_; }
  const std::shared_ptr<S3Client>& client() const noexcept { return client_; }

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  // The pending content from `position` when there is any, else the stored
  // object read in windows of one version (nothing when it does not exist).
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  // Positional writes and truncation change the pending content only; it is
  // published by flush, close, append_bytes, write_bytes or the handle's end.
  // A publication that fails drops what it was to publish: the caller heard
  // of the failure, and no later publication sends that content.
  // Content changed after it was loaded from the store replaces only the
  // version it was loaded from (none standing, when there was none): when
  // another writer published meanwhile and every change was an append at
  // the loaded end, the appended bytes go after what stands now, reloaded
  // (a few times, after short waits); any other change fails with a lost
  // race error and nothing is written. Content written whole (write_bytes,
  // a truncation to 0) replaces whatever stands.
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  // The object's size; 0 when it does not exist. A failed request answers 0,
  // is logged, and fails the next write of this handle (so an append never
  // writes at an offset taken from a failure); object_size answers the
  // failure itself.
  uint64_t size() const override;
  uint64_t capacity() const override;
  Status reserve(uint64_t capacity) override;
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override;
  std::optional<uri::Url> url() const override;
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType media) override;
  Status flush() override;
  Status open() override;
  bool opened() const override;
  Status close() override;
  // Drops the staged content unsent; the stored object stays as it was.
  Status discard() override;
  bool holds_unpublished() const noexcept override;
  // Content written whole is stored only when it is published.
  bool stages_replacements() const noexcept override { return true; }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  // An object has nothing to resolve a name against.
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  // A file while content is written or the object is stored; unknown when
  // nothing is stored or the store cannot be asked.
  iobase::StorageKind kind() const override;
  bool is_atomic() const override { return !is_tabular(); }
  bool is_tabular() const override { return media_type().base().is_tabular(); }
  // A window of the stored object, bounded by the size the store states
  // (asked once when the handle knows none); pending content is read from
  // memory.
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override;
  Result<std::string> read_bytes() const override;
  // The whole content, as read_bytes reads it, into the buffer `place`
  // gives for its size (asked without the handle's lock, and asked again
  // when the object changed meanwhile and is read anew); answers that size.
  // The size and version the store stated last to this handle are not
  // asked again. A missing object places nothing.
  Result<uint64_t> read_bytes_into(const WholeReadBuffer& place) const;
  Result<uint64_t> append_bytes(std::string_view bytes) override;
  Status write_bytes(std::string_view bytes) override;
  // Stores an empty object (whatever was pending is dropped).
  Status clear() override;
  // Drops what is pending and deletes the object; a missing one is no error.
  Status remove(bool recursive) override;

  // The object's size, or the failure of asking for it; none when the
  // object does not exist.
  Result<std::optional<uint64_t>> object_size() const;
  // The size this handle's reads answer from: the pending content's, else
  // that of the version its reads are pinned to (asked of the store when
  // none is known yet, which pins it).
  Result<std::optional<uint64_t>> read_size() const;
  // The kind, or the failure of asking the store: only an object the store
  // says is not there is unknown.
  Result<iobase::StorageKind> checked_kind() const override;
  // Drops the pending content (never published) and forgets the metadata.
  void reset();
  // A rewrite computed from the stored content (a record append or merge):
  // the content is loaded and its version kept (content this handle changed
  // and has not published yet is kept instead), every read of the handle
  // answers from it until end_rewrite, and every publication meanwhile,
  // also of content written whole, replaces only that version or the one
  // the last publication made. A publication refused because another writer
  // published first fails with a lost race error (lost_race then says so);
  // the caller may begin again from what stands now.
  Status begin_rewrite();
  // Ends the rewrite; a handle that is not opened drops what it loaded and
  // anything left unpublished (a failed write is never published later).
  void end_rewrite();
  bool lost_race() const;
  // User metadata sent with every later publication of this handle; a piece
  // named content-type is the content type of what is published.
  void set_upload_metadata(http::HeaderList metadata) { upload_metadata_ = std::move(metadata); }
  // The user metadata a publication sends: the handle's, then the client's
  // that the handle's do not name (the object writes add the client's).
  http::HeaderList sent_metadata() const;
  // The content type a publication sends: the user metadata's, else the
  // text of the handle's media type (explicit, else derived from the key).
  std::string upload_content_type() const;

 private:
  struct State {
    std::optional<std::string> pending;  // the whole content, while written
    bool dirty = false;
    ObjectMetadata metadata;
    bool opened = false;
    // Why the last size question failed: the next write fails with it
    // instead of writing at an offset taken from a failure.
    std::optional<std::string> size_failure;
    // The size the store last stated for the stored object (its metadata
    // answer), kept also while not opened: every read of stored bytes is
    // checked against it, so an answer that is not the object (a short or
    // foreign body) is an error on every path. Dropped when this handle
    // writes or forgets the object.
    std::optional<uint64_t> stated_size;
    // The version (ETag; Google: generation) that size is of: every read of
    // stored bytes asks for it, so that reads in many requests see one
    // version, and one that changed meanwhile is an error, never a mix.
    std::optional<std::string> stated_version;
    // The version the pending content was loaded from (or Absent), which
    // its publication replaces; none for content written whole.
    std::optional<WriteCondition> basis;
    // The size of what was loaded, and whether every change since left
    // those bytes as they were (only appended after them).
    uint64_t loaded_size = 0;
    bool appends_only = false;
    bool rewriting = false;
    bool lost_race = false;
    // Content written whole that reached the multipart threshold: its full
    // parts go to the store as it grows, `pending` then holds only the
    // bytes after the `sent` ones, and a publication completes the upload.
    // Bytes already sent are neither read back nor changed before then.
    std::optional<PartUpload> upload;
    uint64_t sent = 0;
    // Why sending a part failed: the content was dropped, and the next
    // write or publication fails with it instead of storing a remnant.
    std::optional<std::string> upload_failure;
    // What the store said of the object the pending content was loaded
    // from (its content type and user metadata): a publication of that
    // content changed keeps them, unless the handle names its own. None
    // for content written whole.
    std::optional<ObjectHead> loaded_from;
  };
  // The content type and the user metadata a publication of `state` sends.
  std::string publication_content_type(const State& state) const;
  http::HeaderList publication_metadata(const State& state) const;
  // The size reads of stored bytes are checked against, when one is known.
  std::optional<uint64_t> stated_size_locked(const State& state) const;
  // The same, asking the store when none is known; none when the object
  // does not exist.
  Result<std::optional<uint64_t>> read_size_locked(State& state) const;
  Status take_size_failure_locked(State& state);
  // The content staged for writing, loaded from the store first (a failed
  // load is the error: the object is never rewritten without its content).
  Result<std::string*> staged_locked(State& state);
  // Loads the stored content as the pending content, keeping its version.
  Status load_locked(State& state);
  // Forgets what the store stated (size and version): the next read asks.
  static void forget_stated_locked(State& state);
  // A change of the pending content from `offset` on.
  static void note_change_locked(State& state, uint64_t offset);
  // Ends the upload in parts (its parts discarded) and forgets its failure.
  static void drop_upload_locked(State& state);
  // Refuses to read pending content whose first bytes went to the store.
  Status check_readable_locked(const State& state) const;
  // The failure of an earlier part, answered once.
  Status take_upload_failure_locked(State& state);
  // Starts the upload in parts once the pending content qualifies, and sends
  // every full part it holds.
  Status send_full_parts_locked(State& state);
  // Publishes the pending content; `published_size` receives the size of
  // what was stored.
  Status publish_locked(State& state, uint64_t* published_size = nullptr);
  Result<ObjectMetadata> metadata_locked(State& state) const;

  std::shared_ptr<S3Client> client_;
  std::string bucket_, key_;
  uri::Url location_;
  std::optional<media_type::MediaType> explicit_media_;
  http::HeaderList upload_metadata_;
  mutable std::once_flag derived_once_;
  mutable std::optional<media_type::MediaType> derived_media_;
  mutable std::mutex lock_;
  mutable State state_;
};

class S3Folder final : public iobase::IOBase {
 public:
  // `prefix` is empty for the whole bucket, otherwise it ends with "/".
  S3Folder(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix);

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& prefix() const noexcept { return prefix_; }
  const std::shared_ptr<S3Client>& client() const noexcept { return client_; }

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  // A folder holds no bytes: reads answer nothing, writes are refused.
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override { return 0; }
  uint64_t capacity() const override { return 0; }
  Status reserve(uint64_t) override { return ok(); }
  // To 0: the bucket is created for the root, nothing is done for a prefix.
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return location_.uri(); }
  std::optional<uri::Url> url() const override { return location_; }
  const media_type::MediaType& media_type() const override { return media_; }
  void set_media_type(media_type::MediaType media) override { media_ = std::move(media); }
  bool opened() const override { return false; }
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  // A folder for a name ending in "/", else an unresolved path; the name's
  // dot segments are resolved, never above the bucket.
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  // Lazy, page by page; a prefix holding a pattern lists what it matches.
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override;
  iobase::StorageKind kind() const override { return iobase::StorageKind::Directory; }
  bool is_atomic() const override { return false; }
  // Whether some object below has a tabular media type (depth first).
  bool is_tabular() const override;
  // Deletes every key below the prefix, marker and private keys included,
  // one batch per delete request; the bucket stays.
  Status clear() override;
  // Recursive: clear, then delete the bucket for the root. Not recursive: a
  // prefix holding any key is refused; the root's bucket is deleted.
  Status remove(bool recursive) override;

 private:
  std::shared_ptr<S3Client> client_;
  std::string bucket_, prefix_;
  uri::Url location_;
  media_type::MediaType media_;
};

// A location that may name an object, a key prefix or nothing yet: it
// learns which with at most two one-key listings (none when its key ends with
// "/"), then forwards to an S3File or an S3Folder. Reads of nothing answer
// nothing; writes to nothing create the object.
class S3Path final : public iobase::IOBase {
 public:
  S3Path(std::shared_ptr<S3Client> client, std::string bucket, std::string key);

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& key() const noexcept { return key_; }
  const std::shared_ptr<S3Client>& client() const noexcept { return client_; }

  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override;
  Result<iobase::ByteStreamPtr> pstream_bytes(uint64_t position, uint64_t batch_size) const override;
  Result<uint64_t> pwrite(uint64_t offset, std::string_view bytes) override;
  uint64_t size() const override;
  uint64_t capacity() const override;
  Status reserve(uint64_t capacity) override;
  Status truncate(uint64_t length) override;
  uri::Uri uri() const override { return location_.uri(); }
  std::optional<uri::Url> url() const override { return location_; }
  const media_type::MediaType& media_type() const override;
  void set_media_type(media_type::MediaType media) override;
  Status flush() override;
  Status open() override;
  bool opened() const override;
  Status close() override;
  Status discard() override;
  bool holds_unpublished() const noexcept override;
  // The object's answer, once a write resolved the location to one.
  bool stages_replacements() const noexcept override;
  Result<std::optional<iobase::IOBaseVariant>> parent() const override;
  Result<iobase::IOBaseVariant> joinpath(std::string_view name) const override;
  iobase::HandleIterPtr ls(bool recursive, bool include_private) const override;
  iobase::StorageKind kind() const override;
  // Both answer from the media type alone, except that a location that says
  // it is a container is tabular when some object below it is.
  bool is_atomic() const override;
  bool is_tabular() const override;
  Result<std::string> read_bytes() const override;
  Result<uint64_t> append_bytes(std::string_view bytes) override;
  Status write_bytes(std::string_view bytes) override;
  Status clear() override;
  Status remove(bool recursive) override;

  // The kind learnt by listing: file, directory, or unknown (nothing there).
  // A key holding a pattern is a directory (the folder of its matches)
  // unless `literal`: then it is the name it spells, learnt as any other.
  Result<iobase::StorageKind> learn_kind(bool literal = false) const;
  // The kind and the size, or the failure of asking the store.
  Result<iobase::StorageKind> checked_kind() const override;
  Result<uint64_t> checked_size() const;
  // The resolved object's read_size (see S3File); none when nothing is
  // stored or the location is a folder.
  Result<std::optional<uint64_t>> read_size() const;
  // User metadata for the object's later publications (see S3File).
  void set_upload_metadata(http::HeaderList metadata);
  // The object this location writes (made when nothing is stored yet); none
  // when the location is a folder.
  Result<S3File*> object_for_write();

 private:
  // The kind of the resolved handle, else the one learnt by listing.
  Result<iobase::StorageKind> kind_preferring_resolved() const;
  // Whether the location says it is a container: a key ending in "/", the
  // empty key, or a key holding a pattern.
  bool names_container() const noexcept;
  // The folder of the location (prefix ending in "/").
  S3Folder folder() const;
  void forget_kind() const;
  // The resolved handle for reads (none when nothing is stored) or writes
  // (a new object when nothing is stored).
  Result<iobase::IOBase*> resolve_locked(bool for_write) const;

  std::shared_ptr<S3Client> client_;
  std::string bucket_, key_;
  uri::Url location_;
  std::optional<media_type::MediaType> explicit_media_;
  http::HeaderList upload_metadata_;
  mutable std::once_flag derived_once_;
  mutable std::optional<media_type::MediaType> derived_media_;
  mutable std::mutex resolution_lock_;
  mutable std::unique_ptr<iobase::IOBase> resolved_;
  // The resolved handle is the folder of a pattern's matches: a write
  // resolves the name again, to the object it spells.
  mutable bool resolved_pattern_ = false;
  mutable std::mutex kind_lock_;
  mutable std::optional<iobase::StorageKind> cached_kind_;
  // The object's size as the listing that found it stated.
  mutable std::optional<uint64_t> listed_size_;
};

// Whether the handle is on a whole bucket or container or on a key prefix:
// a folder, or a path with the empty key or one ending with "/" (a prefix
// holding a pattern is not one).
bool is_store_container(const iobase::IOBase& handle);
// For such a handle: whether the store holds the bucket or container and,
// for a prefix, some key below it, asked with one listing of at most one
// key (the store's not-found answer is false, every other failure is
// returned). Any other handle answers true.
Result<bool> store_container_exists(const iobase::IOBase& handle);

// The handle of a location: a folder when its key is empty or ends with "/",
// else an object.
Result<iobase::IOBaseVariant> open_object_store_handle(const uri::Url& location, ClientConfig config);

}  // namespace kestrum::objstore
