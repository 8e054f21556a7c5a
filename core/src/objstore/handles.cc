#include "kestrum/objstore/handles.h"

#include <fmt/format.h>

#include "kestrum/auth/canonical.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/log/log.h"
#include "kestrum/uri/endpoint.h"
#include "kestrum/uri/escape.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/uri/uri.h"

namespace kestrum::objstore {

namespace {

constexpr std::string_view kHandleTarget = "kestrum::objstore::handle";

uri::Url location_of(const S3Client& client, std::string_view bucket, std::string_view key) {
  std::string text = fmt::format("{}://{}/{}", client.location_scheme, bucket, auth::uri_encode(key, true));
  auto url = uri::Url::from_str(text);
  if (!url) url = uri::Url::from_str(fmt::format("{}://{}/", client.location_scheme, bucket));
  return *url;
}

iobase::IOBaseVariant file_variant(std::shared_ptr<S3Client> client, std::string bucket, std::string key) {
  return iobase::IOBaseVariant(iobase::HandleKind::S3File,
                               std::make_unique<S3File>(std::move(client), std::move(bucket), std::move(key)));
}

iobase::IOBaseVariant folder_variant(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix) {
  return iobase::IOBaseVariant(iobase::HandleKind::S3Folder,
                               std::make_unique<S3Folder>(std::move(client), std::move(bucket), std::move(prefix)));
}

// The folder above a key ("a/b/c" -> "a/b/", "a" -> "").
std::string parent_prefix(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash + 1));
}

}  // namespace

S3File::S3File(std::shared_ptr<S3Client> client, std::string bucket, std::string key)
    : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)),
      location_(location_of(*client_, bucket_, key_)) {}

S3File::~S3File() {
  std::lock_guard lock(lock_);
  if (!state_.dirty) return;
  if (Status published = publish_locked(state_); !published)
    KS_LOG(log::Level::Warn, kHandleTarget, "the pending content of {} was not published: {}",
           mask_location_text(location_.to_string()), published.error().message());
}

Result<ObjectMetadata> S3File::metadata_locked(State& state) const {
  if (state.metadata.is != ObjectMetadata::Is::Unknown) return state.metadata;
  KS_ASSIGN_OR_RETURN(std::optional<ObjectHead> head, head_object(*client_, bucket_, key_));
  ObjectMetadata m;
  if (!head) {
    m.is = ObjectMetadata::Is::Absent;
  } else {
    m.is = ObjectMetadata::Is::Known;
    m.etag = head->etag;
    m.content_type = head->content_type;
    m.size = head->size;
  }
  if (state.opened) state.metadata = m;
  return m;
}

Result<std::optional<uint64_t>> S3File::object_size() const {
  std::lock_guard lock(lock_);
  if (state_.pending) return std::optional<uint64_t>(state_.pending->size());
  KS_ASSIGN_OR_RETURN(ObjectMetadata m, metadata_locked(state_));
  if (m.is == ObjectMetadata::Is::Absent) return std::optional<uint64_t>();
  return std::optional<uint64_t>(m.size);
}

uint64_t S3File::size() const {
  Result<std::optional<uint64_t>> size = object_size();
  std::lock_guard lock(lock_);
  if (!size) {
    std::string message = size.error().message();
    KS_LOG(log::Level::Warn, kHandleTarget, "the size of {} could not be read: {}",
           mask_location_text(location_.to_string()), message);
    state_.size_failure = std::move(message);
    return 0;
  }
  state_.size_failure.reset();
  return size->value_or(0);
}

Status S3File::take_size_failure_locked(State& state) {
  if (!state.size_failure) return ok();
  std::string message = fmt::format("the size of {} could not be read, so nothing was written: {}",
                                    mask_location_text(location_.to_string()), *state.size_failure);
  state.size_failure.reset();
  return Error::io(IoError::custom(IoKind::Other, Text::from_lossy(message)));
}

uint64_t S3File::capacity() const {
  std::lock_guard lock(lock_);
  return state_.pending ? state_.pending->capacity() : 0;
}

Result<uint64_t> S3File::pread(uint64_t offset, std::span<char> destination) const {
  {
    std::lock_guard lock(lock_);
    if (state_.pending) {
      if (offset >= state_.pending->size()) return uint64_t{0};
      uint64_t n = std::min<uint64_t>(destination.size(), state_.pending->size() - offset);
      std::copy_n(state_.pending->data() + offset, n, destination.data());
      return n;
    }
  }
  return read_range_into(*client_, bucket_, key_, offset, destination);
}

Result<std::string> S3File::read_bytes() const {
  {
    std::lock_guard lock(lock_);
    if (state_.pending) return *state_.pending;
  }
  return read_object_bytes(*client_, bucket_, key_);
}

Result<std::string*> S3File::staged_locked(State& state) {
  if (state.pending) return &*state.pending;
  Result<std::string> stored = read_object_bytes(*client_, bucket_, key_);
  if (!stored) {
    if (stored.error().kind() != ErrorKind::Absent) return std::move(stored).error();
    state.pending.emplace();
  } else {
    state.pending = std::move(*stored);
  }
  return &*state.pending;
}

Status S3File::publish_locked(State& state) {
  if (!state.dirty || !state.pending) return ok();
  std::string_view type;
  if (explicit_media_) type = explicit_media_->base().text();
  KS_TRY(write_object(*client_, bucket_, key_, *state.pending, type));
  state.dirty = false;
  state.metadata = ObjectMetadata{ObjectMetadata::Is::Known, std::nullopt, std::nullopt, state.pending->size()};
  if (!state.opened) {
    state.pending.reset();
    state.metadata = {};
  }
  return ok();
}

Result<uint64_t> S3File::pwrite(uint64_t offset, std::string_view bytes) {
  std::lock_guard lock(lock_);
  KS_TRY(take_size_failure_locked(state_));
  KS_ASSIGN_OR_RETURN(std::string * content, staged_locked(state_));
  if (content->size() < offset + bytes.size()) content->resize(offset + bytes.size(), '\0');
  std::copy(bytes.begin(), bytes.end(), content->begin() + static_cast<std::ptrdiff_t>(offset));
  state_.dirty = true;
  if (!state_.opened) KS_TRY(publish_locked(state_));
  return uint64_t{bytes.size()};
}

Result<uint64_t> S3File::append_bytes(std::string_view bytes) {
  std::lock_guard lock(lock_);
  KS_ASSIGN_OR_RETURN(std::string * content, staged_locked(state_));
  uint64_t at = content->size();
  content->append(bytes);
  state_.dirty = true;
  if (!state_.opened) KS_TRY(publish_locked(state_));
  return at;
}

Status S3File::write_bytes(std::string_view bytes) {
  std::lock_guard lock(lock_);
  state_.pending = std::string(bytes);
  state_.dirty = true;
  if (!state_.opened) return publish_locked(state_);
  return ok();
}

Status S3File::reserve(uint64_t capacity) {
  std::lock_guard lock(lock_);
  KS_ASSIGN_OR_RETURN(std::string * content, staged_locked(state_));
  content->reserve(capacity);
  return ok();
}

Status S3File::truncate(uint64_t length) {
  std::lock_guard lock(lock_);
  KS_TRY(take_size_failure_locked(state_));
  KS_ASSIGN_OR_RETURN(std::string * content, staged_locked(state_));
  content->resize(length, '\0');
  state_.dirty = true;
  if (!state_.opened) return publish_locked(state_);
  return ok();
}

Status S3File::clear() { return write_bytes({}); }

uri::Uri S3File::uri() const { return location_.uri(); }
std::optional<uri::Url> S3File::url() const { return location_; }

const media_type::MediaType& S3File::media_type() const {
  if (explicit_media_) return *explicit_media_;
  std::call_once(derived_once_, [this] { derived_media_ = media_type::media_type_from_filename(key_); });
  return *derived_media_;
}

void S3File::set_media_type(media_type::MediaType media) { explicit_media_ = std::move(media); }

Status S3File::flush() {
  std::lock_guard lock(lock_);
  return publish_locked(state_);
}

Status S3File::open() {
  std::lock_guard lock(lock_);
  state_.opened = true;
  return ok();
}

bool S3File::opened() const {
  std::lock_guard lock(lock_);
  return state_.opened;
}

Status S3File::close() {
  std::lock_guard lock(lock_);
  // A failed publication is the answer of close and keeps the content, so
  // that nothing written is dropped unseen.
  KS_TRY(publish_locked(state_));
  state_.opened = false;
  state_.pending.reset();
  state_.metadata = {};
  return ok();
}

Result<std::optional<iobase::IOBaseVariant>> S3File::parent() const {
  return std::optional(folder_variant(client_, bucket_, parent_prefix(key_)));
}

Status S3File::remove(bool) {
  std::lock_guard lock(lock_);
  KS_TRY(delete_object(*client_, bucket_, key_));
  state_ = State{.opened = state_.opened};
  return ok();
}

S3Folder::S3Folder(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)),
      location_(location_of(*client_, bucket_, prefix_)), media_(mime_type::KnownMime::Directory) {}

Result<uint64_t> S3Folder::pread(uint64_t, std::span<char>) const {
  return iobase::error_not_atomic("pread", iobase::StorageKind::Directory, location_.to_string());
}

Result<uint64_t> S3Folder::pwrite(uint64_t, std::string_view) {
  return iobase::error_not_atomic("pwrite", iobase::StorageKind::Directory, location_.to_string());
}

Status S3Folder::truncate(uint64_t) {
  return iobase::error_not_atomic("truncate", iobase::StorageKind::Directory, location_.to_string());
}

Result<std::optional<iobase::IOBaseVariant>> S3Folder::parent() const {
  if (prefix_.empty()) return std::optional<iobase::IOBaseVariant>();
  return std::optional(folder_variant(client_, bucket_, parent_prefix(prefix_)));
}

Result<iobase::IOBaseVariant> S3Folder::joinpath(std::string_view name) const {
  std::string key = prefix_ + std::string(name);
  if (key.ends_with('/')) return folder_variant(client_, bucket_, std::move(key));
  return file_variant(client_, bucket_, std::move(key));
}

namespace {

// The children of a folder, listed page by page as they are pulled.
class FolderListing final : public iobase::HandleIter {
 public:
  FolderListing(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix, bool recursive)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)), recursive_(recursive) {}

  std::optional<Result<iobase::IOBaseVariant>> next() override {
    while (ready_.empty()) {
      if (done_) return std::nullopt;
      Result<ListPage> page = list_objects(*client_, bucket_, prefix_,
                                           recursive_ ? std::nullopt : std::optional<std::string_view>("/"), token_,
                                           client_->settings.options.list_page_size);
      if (!page) {
        done_ = true;
        return Result<iobase::IOBaseVariant>(std::move(page).error());
      }
      for (std::string& p : page->prefixes) ready_.push_back(folder_variant(client_, bucket_, std::move(p)));
      for (ListedObject& o : page->objects)
        if (o.key != prefix_) ready_.push_back(file_variant(client_, bucket_, std::move(o.key)));
      token_ = std::move(page->continuation);
      done_ = !token_;
    }
    iobase::IOBaseVariant item = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return Result<iobase::IOBaseVariant>(std::move(item));
  }

 private:
  std::shared_ptr<S3Client> client_;
  std::string bucket_, prefix_;
  bool recursive_;
  std::optional<std::string> token_;
  bool done_ = false;
  std::vector<iobase::IOBaseVariant> ready_;
};

}  // namespace

iobase::HandleIterPtr S3Folder::ls(bool recursive, bool) const {
  return std::make_unique<FolderListing>(client_, bucket_, prefix_, recursive);
}

Status S3Folder::clear() { return remove(true); }

Status S3Folder::remove(bool recursive) {
  std::vector<std::string> keys;
  std::optional<std::string> token;
  do {
    KS_ASSIGN_OR_RETURN(ListPage page, list_objects(*client_, bucket_, prefix_, std::nullopt, token,
                                                    client_->settings.options.list_page_size));
    for (ListedObject& o : page.objects) keys.push_back(std::move(o.key));
    token = std::move(page.continuation);
    if (!recursive && !keys.empty())
      return error_exists_at("empty folder", "folder", location_.to_string());
  } while (token);
  return delete_objects(*client_, bucket_, keys);
}

S3Path::S3Path(std::shared_ptr<S3Client> client, std::string bucket, std::string key)
    : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)),
      location_(location_of(*client_, bucket_, key_)), derived_media_(media_type::media_type_from_filename(key_)) {}

Result<iobase::StorageKind> S3Path::learn_kind() const {
  std::lock_guard lock(kind_lock_);
  if (cached_kind_) return *cached_kind_;
  iobase::StorageKind kind = iobase::StorageKind::Unknown;
  if (key_.empty() || key_.ends_with('/')) {
    kind = iobase::StorageKind::Directory;
  } else {
    KS_ASSIGN_OR_RETURN(ListPage page, list_objects(*client_, bucket_, key_, std::nullopt, std::nullopt, 1));
    if (!page.objects.empty() && page.objects.front().key == key_) {
      kind = iobase::StorageKind::File;
    } else {
      KS_ASSIGN_OR_RETURN(ListPage below, list_objects(*client_, bucket_, key_ + "/", std::nullopt, std::nullopt, 1));
      if (!below.objects.empty()) kind = iobase::StorageKind::Directory;
    }
  }
  cached_kind_ = kind;
  return kind;
}

Result<iobase::IOBase*> S3Path::resolve_locked(bool for_write) const {
  if (resolved_) return resolved_.get();
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, learn_kind());
  if (kind == iobase::StorageKind::Directory) {
    std::string prefix = key_.empty() || key_.ends_with('/') ? key_ : key_ + "/";
    resolved_ = std::make_unique<S3Folder>(client_, bucket_, std::move(prefix));
  } else if (kind == iobase::StorageKind::File || for_write) {
    auto file = std::make_unique<S3File>(client_, bucket_, key_);
    if (explicit_media_) file->set_media_type(*explicit_media_);
    resolved_ = std::move(file);
  } else {
    return static_cast<iobase::IOBase*>(nullptr);
  }
  return resolved_.get();
}

Result<uint64_t> S3Path::pread(uint64_t offset, std::span<char> destination) const {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(false));
  if (!h) return uint64_t{0};
  return h->pread(offset, destination);
}

uint64_t S3Path::size() const {
  std::lock_guard lock(resolution_lock_);
  Result<iobase::IOBase*> h = resolve_locked(false);
  return h && *h ? (*h)->size() : 0;
}

uint64_t S3Path::capacity() const {
  std::lock_guard lock(resolution_lock_);
  Result<iobase::IOBase*> h = resolve_locked(false);
  return h && *h ? (*h)->capacity() : 0;
}

Result<std::string> S3Path::read_bytes() const {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(false));
  if (!h) return std::string();
  return h->read_bytes();
}

Result<uint64_t> S3Path::pwrite(uint64_t offset, std::string_view bytes) {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->pwrite(offset, bytes);
}

Status S3Path::reserve(uint64_t capacity) {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->reserve(capacity);
}

Status S3Path::truncate(uint64_t length) {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->truncate(length);
}

Status S3Path::open() {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->open();
}

Result<uint64_t> S3Path::append_bytes(std::string_view bytes) {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->append_bytes(bytes);
}

Status S3Path::write_bytes(std::string_view bytes) {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->write_bytes(bytes);
}

Status S3Path::flush() {
  std::lock_guard lock(resolution_lock_);
  return resolved_ ? resolved_->flush() : ok();
}

bool S3Path::opened() const {
  std::lock_guard lock(resolution_lock_);
  return resolved_ && resolved_->opened();
}

Status S3File::discard() {
  std::lock_guard lock(lock_);
  state_.pending.reset();
  state_.dirty = false;
  state_.opened = false;
  state_.metadata = {};
  return ok();
}

Status S3Path::discard() {
  std::unique_ptr<iobase::IOBase> taken;
  {
    std::lock_guard lock(resolution_lock_);
    taken = std::move(resolved_);
  }
  return taken ? taken->discard() : ok();
}

Status S3Path::close() {
  std::unique_ptr<iobase::IOBase> taken;
  {
    std::lock_guard lock(resolution_lock_);
    taken = std::move(resolved_);
  }
  return taken ? taken->close() : ok();
}

const media_type::MediaType& S3Path::media_type() const {
  return explicit_media_ ? *explicit_media_ : derived_media_;
}

void S3Path::set_media_type(media_type::MediaType media) {
  std::lock_guard lock(resolution_lock_);
  if (resolved_) resolved_->set_media_type(media);
  explicit_media_ = std::move(media);
}

Result<std::optional<iobase::IOBaseVariant>> S3Path::parent() const {
  return std::optional(folder_variant(client_, bucket_, parent_prefix(key_)));
}

Result<iobase::IOBaseVariant> S3Path::joinpath(std::string_view name) const {
  std::string prefix = key_.empty() || key_.ends_with('/') ? key_ : key_ + "/";
  return S3Folder(client_, bucket_, std::move(prefix)).joinpath(name);
}

iobase::HandleIterPtr S3Path::ls(bool recursive, bool include_private) const {
  Result<iobase::StorageKind> kind = learn_kind();
  if (!kind || *kind != iobase::StorageKind::Directory) return iobase::empty_listing();
  std::string prefix = key_.empty() || key_.ends_with('/') ? key_ : key_ + "/";
  return S3Folder(client_, bucket_, std::move(prefix)).ls(recursive, include_private);
}

iobase::StorageKind S3Path::kind() const {
  Result<iobase::StorageKind> kind = learn_kind();
  return kind ? *kind : iobase::StorageKind::Unknown;
}

Status S3Path::clear() {
  std::lock_guard lock(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(false));
  return h ? h->clear() : ok();
}

Status S3Path::remove(bool recursive) {
  std::unique_ptr<iobase::IOBase> taken;
  {
    std::lock_guard lock(resolution_lock_);
    taken = std::move(resolved_);
  }
  Status done = ok();
  if (taken) {
    done = taken->remove(recursive);
  } else {
    KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, learn_kind());
    if (kind == iobase::StorageKind::Directory) {
      std::string prefix = key_.empty() || key_.ends_with('/') ? key_ : key_ + "/";
      done = S3Folder(client_, bucket_, std::move(prefix)).remove(recursive);
    } else {
      done = delete_object(*client_, bucket_, key_);
    }
  }
  std::lock_guard lock(kind_lock_);
  cached_kind_.reset();
  return done;
}

Result<iobase::IOBaseVariant> open_object_store_handle(const uri::Url& location, ClientConfig config) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<S3Client> client, build_s3_client(location, std::move(config)));
  std::optional<uri::StoreEndpoint> parsed = uri::parse_store_endpoint(location.uri());
  if (!parsed || !parsed->bucket || parsed->bucket->empty())
    return Error::io(IoError::custom(IoKind::InvalidInput,
                                     Text::from_lossy(fmt::format("expected a bucket or container in {}",
                                                                  mask_location_text(location.to_string())))));
  std::string bucket(*parsed->bucket);
  Text key_text = Text::from_lossy(parsed->key);
  Result<Text> decoded = uri::percent_decode(key_text, "uri path");
  std::string key(decoded ? decoded->view() : parsed->key);
  if (key.empty() || key.ends_with('/')) return folder_variant(std::move(client), std::move(bucket), std::move(key));
  return file_variant(std::move(client), std::move(bucket), std::move(key));
}

Result<iobase::IOBaseVariant> open_object_store_path(const uri::Url& location, ClientConfig config) {
  KS_ASSIGN_OR_RETURN(iobase::IOBaseVariant handle, open_object_store_handle(location, std::move(config)));
  // Rebuild on the same client and names as an unresolved path.
  const iobase::IOBase& held = handle.held();
  if (const auto* file = dynamic_cast<const S3File*>(&held))
    return iobase::IOBaseVariant(iobase::HandleKind::S3Path,
                                 std::make_unique<S3Path>(file->client(), file->bucket(), file->key()));
  if (const auto* folder = dynamic_cast<const S3Folder*>(&held))
    return iobase::IOBaseVariant(iobase::HandleKind::S3Path,
                                 std::make_unique<S3Path>(folder->client(), folder->bucket(), folder->prefix()));
  return handle;
}

}  // namespace kestrum::objstore
