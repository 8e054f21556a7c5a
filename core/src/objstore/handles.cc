#include "kestrum/objstore/handles.h"

#include <fmt/format.h>

#include "kestrum/parallel/blocking.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/derived.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/log/log.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/objstore/listing.h"
#include "kestrum/uri/pattern.h"
#include "kestrum/uri/endpoint.h"
#include "kestrum/uri/escape.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/uri/uri.h"

namespace kestrum::objstore {

namespace {

constexpr std::string_view kHandleTarget = "kestrum::objstore::handle";

// A key's media type by the extension of its last segment; a name without
// one is a plain file, as a local file of that name is.
media_type::MediaType object_media_type(std::string_view key) {
  auto guessed = iobase::media_type_from_path_extension(key);
  return guessed ? std::move(*guessed) : media_type::MediaType(mime_type::KnownMime::File);
}

// The location of a key: each segment escaped as a path segment, so the
// key's "=" and other path characters read back as written.
uri::Url location_of(const S3Client& client, std::string_view bucket, std::string_view key) {
  std::string path;
  for (std::size_t at = 0;;) {
    const std::size_t slash = key.find('/', at);
    const std::string_view segment = key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    path.append(uri::percent_encode_component(Text::from_lossy(segment)).view());
    if (slash == std::string_view::npos) break;
    path.push_back('/');
    at = slash + 1;
  }
  std::string text = bucket == client.location_bucket && !client.location_base.empty()
                         ? client.location_base + path
                         : fmt::format("{}://{}/{}", client.location_scheme, bucket, path);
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

iobase::IOBaseVariant path_variant(std::shared_ptr<S3Client> client, std::string bucket, std::string key) {
  return iobase::IOBaseVariant(iobase::HandleKind::S3Path,
                               std::make_unique<S3Path>(std::move(client), std::move(bucket), std::move(key)));
}

Error io_error(IoKind kind, std::string message) { return Error::io(IoError::custom(kind, Text::from_lossy(message))); }

bool is_wildcard_segment(std::string_view segment) noexcept {
  return segment.find_first_of("*?[") != std::string_view::npos;
}

// The length of the key before its first segment holding a pattern, or
// none when no segment holds one.
std::optional<std::size_t> fixed_part_length(std::string_view key) {
  for (std::size_t at = 0; at < key.size();) {
    std::size_t slash = key.find('/', at);
    if (slash == std::string_view::npos) slash = key.size();
    if (is_wildcard_segment(key.substr(at, slash - at))) return at;
    at = slash + 1;
  }
  return std::nullopt;
}

// How much of an object the requests of a byte stream read: the first
// window is one stream batch, so a stream pulled for a short range fetches
// little beyond it; each next window doubles, up to the largest, which
// bounds the memory a stream holds.
constexpr uint64_t kFirstObjectWindow = 64ull << 10;
constexpr uint64_t kLargestObjectWindow = 8ull << 20;

// The bytes of a stored object from a position on (to an inclusive last
// byte when given), read window by window, every window of the version the
// first one read: an object that changes meanwhile is an error, never a
// mix of two versions. An object that does not exist reads as nothing.
class ObjectByteSource final : public iobase::ByteSource {
 public:
  ObjectByteSource(std::shared_ptr<S3Client> client, std::string bucket, std::string key, uint64_t position,
                   std::optional<uint64_t> stated_size, std::optional<std::string> stated_version)
      : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)), position_(position),
        version_(std::move(stated_version)), stated_size_(stated_size) {}

  Result<uint64_t> read(std::span<char> destination) override {
    while (at_ == window_.size()) {
      if (ended_ || destination.empty()) return uint64_t{0};
      KS_TRY(fetch());
    }
    const uint64_t n = std::min<uint64_t>(destination.size(), window_.size() - at_);
    std::copy_n(window_.data() + at_, n, destination.data());
    at_ += n;
    return n;
  }

 private:
  Status fetch() {
    window_.clear();
    at_ = 0;
    const uint64_t last = position_ > UINT64_MAX - (window_size_ - 1) ? UINT64_MAX : position_ + window_size_ - 1;
    window_size_ = std::min(window_size_ * 2, kLargestObjectWindow);
    const uint64_t wanted = last - position_ + 1;
    Result<uint64_t> got = read_object_stream(
        *client_, bucket_, key_, position_, last, [this](std::string_view chunk) { window_.append(chunk); }, &version_,
        stated_size_);
    if (!got) {
      ended_ = true;
      if (first_ && got.error().kind() == ErrorKind::Absent) return ok();
      return std::move(got).error();
    }
    first_ = false;
    position_ += *got;
    if (*got < wanted || last == UINT64_MAX) ended_ = true;
    return ok();
  }

  std::shared_ptr<S3Client> client_;
  std::string bucket_, key_;
  uint64_t position_;
  std::optional<std::string> version_;
  std::optional<uint64_t> stated_size_;
  std::string window_;
  std::size_t at_ = 0;
  uint64_t window_size_ = kFirstObjectWindow;
  bool first_ = true;
  bool ended_ = false;
};

// The size the store stated comes with the version it is of, when known:
// the first window already asks for that version.
Result<iobase::ByteStreamPtr> stored_object_stream(std::shared_ptr<S3Client> client, std::string bucket,
                                                   std::string key, uint64_t position, uint64_t batch_size,
                                                   std::optional<uint64_t> stated_size,
                                                   std::optional<std::string> stated_version = std::nullopt) {
  return iobase::open_byte_stream(
      std::make_unique<ObjectByteSource>(std::move(client), std::move(bucket), std::move(key), position, stated_size,
                                         std::move(stated_version)),
      batch_size);
}

Error zero_batch_error() {
  return io_error(IoKind::InvalidInput, "byte stream batch_size must be greater than zero");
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

S3File::S3File(std::shared_ptr<S3Client> client, std::string bucket, std::string key, uint64_t listed_size)
    : S3File(std::move(client), std::move(bucket), std::move(key)) {
  state_.metadata = ObjectMetadata{ObjectMetadata::Is::Known, std::nullopt, std::nullopt, listed_size};
}

S3File::~S3File() {
  Status published = ok();
  {
    auto lock = parallel::lock_blocking(lock_);
    if (state_.upload) {
      // Content streamed in parts and never closed is unfinished: its
      // parts are discarded and nothing is stored.
      drop_upload_locked(state_);
      lock.unlock();
      KS_LOG(log::Level::Warn, kHandleTarget, "the content written to {} in parts was never closed and is not stored",
             mask_location_text(location_.to_string()));
      return;
    }
    if (!state_.dirty) return;
    // Content no call has reported on yet: written by pwrite or truncate, or
    // staged while opened. What a failed write reported was dropped with it.
    published = publish_locked(state_);
  }
  // Logged with no lock held: the log may need the interpreter lock.
  if (!published)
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
  state.stated_size = head ? std::optional<uint64_t>(head->size) : std::nullopt;
  state.stated_version.reset();
  if (head) state.stated_version = client_->store_kind == StoreKind::GoogleCloudStorage ? head->generation : head->etag;
  if (state.opened) state.metadata = m;
  return m;
}

void S3File::forget_stated_locked(State& state) {
  state.stated_size.reset();
  state.stated_version.reset();
}

std::optional<uint64_t> S3File::stated_size_locked(const State& state) const {
  if (state.metadata.is == ObjectMetadata::Is::Known) return state.metadata.size;
  return state.stated_size;
}

Result<std::optional<uint64_t>> S3File::read_size_locked(State& state) const {
  if (std::optional<uint64_t> stated = stated_size_locked(state)) return stated;
  KS_ASSIGN_OR_RETURN(ObjectMetadata m, metadata_locked(state));
  if (m.is == ObjectMetadata::Is::Absent) return std::optional<uint64_t>();
  return std::optional<uint64_t>(m.size);
}

iobase::StorageKind S3File::kind() const {
  auto lock = parallel::lock_blocking(lock_);
  if (state_.pending && state_.dirty) return iobase::StorageKind::File;
  Result<ObjectMetadata> m = metadata_locked(state_);
  if (!m || m->is == ObjectMetadata::Is::Absent) return iobase::StorageKind::Unknown;
  return iobase::StorageKind::File;
}

Result<iobase::StorageKind> S3File::checked_kind() const {
  auto lock = parallel::lock_blocking(lock_);
  if (state_.pending && state_.dirty) return iobase::StorageKind::File;
  KS_ASSIGN_OR_RETURN(ObjectMetadata m, metadata_locked(state_));
  return m.is == ObjectMetadata::Is::Absent ? iobase::StorageKind::Unknown : iobase::StorageKind::File;
}

Result<std::optional<uint64_t>> S3File::object_size() const {
  auto lock = parallel::lock_blocking(lock_);
  if (state_.pending) return std::optional<uint64_t>(state_.sent + state_.pending->size());
  KS_ASSIGN_OR_RETURN(ObjectMetadata m, metadata_locked(state_));
  if (m.is == ObjectMetadata::Is::Absent) return std::optional<uint64_t>();
  return std::optional<uint64_t>(m.size);
}

Result<std::optional<uint64_t>> S3File::read_size() const {
  auto lock = parallel::lock_blocking(lock_);
  if (state_.pending) return std::optional<uint64_t>(state_.sent + state_.pending->size());
  return read_size_locked(state_);
}

uint64_t S3File::size() const {
  Result<std::optional<uint64_t>> size = object_size();
  if (!size) {
    std::string message = size.error().message();
    KS_LOG(log::Level::Warn, kHandleTarget, "the size of {} could not be read: {}",
           mask_location_text(location_.to_string()), message);
    auto lock = parallel::lock_blocking(lock_);
    state_.size_failure = std::move(message);
    return 0;
  }
  auto lock = parallel::lock_blocking(lock_);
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
  auto lock = parallel::lock_blocking(lock_);
  return state_.pending ? state_.pending->capacity() : 0;
}

Result<uint64_t> S3File::pread(uint64_t offset, std::span<char> destination) const {
  std::optional<uint64_t> stated;
  std::optional<std::string> version;
  {
    auto lock = parallel::lock_blocking(lock_);
    if (state_.pending) {
      KS_TRY(check_readable_locked(state_));
      if (offset >= state_.pending->size()) return uint64_t{0};
      uint64_t n = std::min<uint64_t>(destination.size(), state_.pending->size() - offset);
      std::copy_n(state_.pending->data() + offset, n, destination.data());
      return n;
    }
    if (destination.empty()) return uint64_t{0};
    // Every answer is checked against the size the store states for the
    // object, asked once when this handle knows none.
    KS_ASSIGN_OR_RETURN(stated, read_size_locked(state_));
    if (!stated) return uint64_t{0};  // an object that does not exist reads as empty
    version = state_.stated_version;
    // Nothing lies past the end of the version read.
    if (version && offset >= *stated) return uint64_t{0};
  }
  Result<uint64_t> read = read_range_into(*client_, bucket_, key_, offset, destination, stated, &version);
  auto lock = parallel::lock_blocking(lock_);
  if (!read) {
    if (read.error().kind() == ErrorKind::Absent) return uint64_t{0};
    // What the store said may be out of date: the next read asks again.
    forget_stated_locked(state_);
  } else if (version && !state_.stated_version && stated_size_locked(state_) == stated) {
    state_.stated_version = std::move(version);  // the version the first answer named
  }
  return read;
}

Result<std::string> S3File::read_range(uint64_t offset, uint64_t length) const {
  std::optional<uint64_t> stated;
  {
    auto lock = parallel::lock_blocking(lock_);
    if (state_.pending) {
      KS_TRY(check_readable_locked(state_));
      const std::string& pending = *state_.pending;
      const uint64_t start = std::min<uint64_t>(offset, pending.size());
      return pending.substr(start, std::min<uint64_t>(length, pending.size() - start));
    }
    if (length == 0) return std::string();
    KS_ASSIGN_OR_RETURN(stated, read_size_locked(state_));
  }
  if (!stated) return std::string();  // an object that does not exist reads as empty
  return iobase::defaults::read_range_within(*this, offset, length, *stated);
}

Result<std::string> S3File::read_bytes() const {
  std::string out;
  KS_TRY(read_bytes_into(string_whole_read_buffer(out)));
  return out;
}

Result<uint64_t> S3File::read_bytes_into(const WholeReadBuffer& place) const {
  std::optional<StatedObject> stated;
  {
    auto lock = parallel::lock_blocking(lock_);
    if (state_.pending) {
      KS_TRY(check_readable_locked(state_));
      // Copied out first: the buffer is asked for without the handle's lock.
      std::string pending = *state_.pending;
      lock.unlock();
      KS_ASSIGN_OR_RETURN(std::span<char> out, place(pending.size()));
      std::copy(pending.begin(), pending.end(), out.data());
      return uint64_t{pending.size()};
    }
    // The size and version the store stated last need not be asked again:
    // a read of that version that finds another reads the new one whole.
    std::optional<uint64_t> size = stated_size_locked(state_);
    if (size && state_.stated_version) stated = StatedObject{*size, *state_.stated_version};
  }
  Result<uint64_t> stored = read_whole_object_into(*client_, bucket_, key_, place, nullptr, std::move(stated));
  if (!stored && stored.error().kind() == ErrorKind::Absent) {
    KS_TRY(place(0));
    return uint64_t{0};
  }
  return stored;
}

Result<std::string*> S3File::staged_locked(State& state) {
  if (state.pending) return &*state.pending;
  KS_TRY(load_locked(state));
  return &*state.pending;
}

Status S3File::load_locked(State& state) {
  // The content a write starts from is read like any whole read: in checked
  // ranges of one version, none of which the request timeout cuts short on
  // a large object. That version is the one its publication replaces.
  std::optional<std::string> version;
  ObjectHead described;
  Result<std::string> stored = read_whole_object(*client_, bucket_, key_, &version, std::nullopt, &described);
  state.loaded_from.reset();
  if (!stored) {
    if (stored.error().kind() != ErrorKind::Absent) return std::move(stored).error();
    state.pending.emplace();
    state.basis = WriteCondition::absent();
  } else {
    state.pending = std::move(*stored);
    state.loaded_from = std::move(described);
    // A store that names no version leaves nothing to make the write on.
    state.basis.reset();
    if (version) state.basis = WriteCondition::of_version(std::move(*version));
  }
  state.loaded_size = state.pending->size();
  state.appends_only = true;
  return ok();
}

void S3File::note_change_locked(State& state, uint64_t offset) {
  if (offset < state.loaded_size) state.appends_only = false;
}

void S3File::drop_upload_locked(State& state) {
  state.upload.reset();
  state.sent = 0;
  state.upload_failure.reset();
}

Status S3File::check_readable_locked(const State& state) const {
  if (state.sent == 0) return ok();
  return io_error(IoKind::Other, fmt::format("expected content that can be read back, got the content written to {}, "
                                             "whose first {} bytes were sent to the store in parts and read back "
                                             "once it is closed",
                                             mask_location_text(location_.to_string()), state.sent));
}

Status S3File::take_upload_failure_locked(State& state) {
  if (!state.upload_failure) return ok();
  std::string message = fmt::format("a part of the content written to {} could not be sent, so nothing of it was "
                                    "stored: {}",
                                    mask_location_text(location_.to_string()), *state.upload_failure);
  state.upload_failure.reset();
  return io_error(IoKind::Other, std::move(message));
}

Status S3File::send_full_parts_locked(State& state) {
  // Only content written whole is streamed: content loaded and appended to
  // may need to go after another writer's, which takes all of it at hand.
  // Inside an open scope the writes stay at hand until the scope ends: its
  // record writers may go back over what they wrote before it is published.
  if (!state.pending || state.appends_only || state.opened) return ok();
  const s3::ClientOptions& o = client_->settings.options;
  const uint64_t part = store_part_size(client_->store_kind, o.part_size);
  std::string& pending = *state.pending;
  Status sent = ok();
  if (!state.upload) {
    if (pending.size() < part || !uploads_in_parts(client_->store_kind, o.multipart_threshold, pending.size()))
      return ok();
    // Google takes the condition when the session opens, the others when
    // the upload completes; it does not change while the upload runs.
    const WriteCondition condition = state.basis.value_or(WriteCondition::anything());
    const http::HeaderList metadata = publication_metadata(state);
    Result<PartUpload> started =
        PartUpload::start(*client_, bucket_, key_, publication_content_type(state), metadata, condition);
    if (started) {
      state.upload.emplace(std::move(*started));
    } else if (condition.is != WriteCondition::Is::Anything && started.error().kind() == ErrorKind::Conflict) {
      state.lost_race = true;
      sent = lost_race_error(location_.to_string());
    } else {
      sent = std::move(started).error();
    }
  }
  uint64_t taken = 0;
  while (sent && pending.size() - taken >= part) {
    sent = state.upload->send(std::string_view(pending).substr(taken, part));
    if (sent) taken += part;
  }
  if (!sent) {
    // The upload could not start or was aborted: what was written cannot be
    // stored any more, and the writer hears so at every later step.
    std::string why = sent.error().message();
    state.pending.reset();
    state.dirty = false;
    state.metadata = {};
    state.basis.reset();
    drop_upload_locked(state);
    state.upload_failure = std::move(why);
    return std::move(sent).error();
  }
  if (taken > 0) {
    pending.erase(0, taken);
    state.sent += taken;
    // Grown to the threshold, the buffer is given back down to the part it holds.
    if (pending.capacity() > 2 * part) pending.shrink_to_fit();
  }
  return ok();
}

Status S3File::publish_locked(State& state, uint64_t* published_size) {
  KS_TRY(take_upload_failure_locked(state));
  if (!state.dirty || !state.pending) return ok();
  forget_stated_locked(state);
  state.lost_race = false;
  // The caller hears of a failure now: the content is dropped, so that no
  // later flush, close or end of the handle stores what was reported as not
  // written.
  auto drop = [&state](Error error) -> Status {
    drop_upload_locked(state);
    state.pending.reset();
    state.dirty = false;
    state.metadata = {};
    state.basis.reset();
    return error;
  };
  if (state.upload) {
    // The rest goes as the last part; the object exists once the upload
    // completes on the condition its publication is made on.
    const WriteCondition condition = state.basis.value_or(WriteCondition::anything());
    std::optional<std::string> version;
    Result<std::optional<std::string>> written = state.upload->complete(*state.pending, condition, &version);
    if (!written) {
      if (condition.is != WriteCondition::Is::Anything && written.error().kind() == ErrorKind::Conflict) {
        state.lost_race = true;
        return drop(lost_race_error(location_.to_string()));
      }
      return drop(std::move(written).error());
    }
    const uint64_t size = state.sent + state.pending->size();
    if (published_size != nullptr) *published_size = size;
    drop_upload_locked(state);
    // What was sent is not held: a later change loads what stands.
    state.pending.reset();
    state.dirty = false;
    state.metadata = {};
    state.basis.reset();
    if (state.opened) state.metadata = ObjectMetadata{ObjectMetadata::Is::Known, std::nullopt, std::nullopt, size};
    return ok();
  }
  for (uint32_t attempt = 1;; ++attempt) {
    const WriteCondition condition = state.basis.value_or(WriteCondition::anything());
    std::optional<std::string> version;
    const http::HeaderList metadata = publication_metadata(state);
    Result<std::optional<std::string>> written = write_object(*client_, bucket_, key_, *state.pending,
                                                              publication_content_type(state), metadata, condition,
                                                              &version);
    if (written) {
      if (published_size != nullptr) *published_size = state.pending->size();
      state.dirty = false;
      state.metadata = ObjectMetadata{ObjectMetadata::Is::Known, std::nullopt, std::nullopt, state.pending->size()};
      // What is pending now is what stands: a later change of it replaces
      // this version only.
      state.basis.reset();
      if (version) state.basis = WriteCondition::of_version(std::move(*version));
      state.loaded_size = state.pending->size();
      state.appends_only = true;
      if (!state.opened && (!state.rewriting || !state.basis)) {
        state.pending.reset();
        state.metadata = {};
        state.basis.reset();
      }
      return ok();
    }
    const bool beaten = condition.is != WriteCondition::Is::Anything && written.error().kind() == ErrorKind::Conflict;
    if (!beaten) return drop(std::move(written).error());
    if (!state.appends_only || attempt >= kRewriteAttempts) {
      state.lost_race = true;
      return drop(lost_race_error(location_.to_string()));
    }
    // Another writer published first and this handle only appended: the
    // appended bytes go after what stands now.
    std::string appended = state.pending->substr(state.loaded_size);
    wait_before_rewrite_attempt(attempt);
    if (Status loaded = load_locked(state); !loaded) return drop(std::move(loaded).error());
    state.pending->append(appended);
  }
}

Status S3File::begin_rewrite() {
  auto lock = parallel::lock_blocking(lock_);
  state_.lost_race = false;
  state_.rewriting = true;
  if (state_.pending && state_.dirty) return ok();
  state_.pending.reset();
  state_.metadata = {};
  forget_stated_locked(state_);
  state_.size_failure.reset();
  if (Status loaded = load_locked(state_); !loaded) {
    state_.rewriting = false;
    return loaded;
  }
  return ok();
}

void S3File::end_rewrite() {
  auto lock = parallel::lock_blocking(lock_);
  state_.rewriting = false;
  if (state_.opened) return;
  drop_upload_locked(state_);
  state_.pending.reset();
  state_.dirty = false;
  state_.metadata = {};
  state_.basis.reset();
}

bool S3File::lost_race() const {
  auto lock = parallel::lock_blocking(lock_);
  return state_.lost_race;
}

Result<uint64_t> S3File::pwrite(uint64_t offset, std::string_view bytes) {
  auto lock = parallel::lock_blocking(lock_);
  KS_TRY(take_size_failure_locked(state_));
  KS_TRY(take_upload_failure_locked(state_));
  KS_ASSIGN_OR_RETURN(std::string * content, staged_locked(state_));
  if (offset > UINT64_MAX - bytes.size())
    return io_error(IoKind::Other, fmt::format("expected a value addressable by usize, got {} bytes", UINT64_MAX));
  if (offset < state_.sent)
    return io_error(IoKind::InvalidInput,
                    fmt::format("expected a write at or after byte {} of {}, whose bytes before it were sent to the "
                                "store in parts, got a write at {}",
                                state_.sent, mask_location_text(location_.to_string()), offset));
  const uint64_t at = offset - state_.sent;
  note_change_locked(state_, offset);
  if (content->size() < at + bytes.size()) content->resize(at + bytes.size(), '\0');
  std::copy(bytes.begin(), bytes.end(), content->begin() + static_cast<std::ptrdiff_t>(at));
  state_.dirty = true;
  KS_TRY(send_full_parts_locked(state_));
  return uint64_t{bytes.size()};
}

Result<uint64_t> S3File::append_bytes(std::string_view bytes) {
  auto lock = parallel::lock_blocking(lock_);
  if (bytes.empty() && !state_.pending) {
    // Nothing to add to a stored object: it stays as it stands, unread and
    // unwritten. Where none stands, the empty append makes one.
    KS_TRY(take_size_failure_locked(state_));
    KS_ASSIGN_OR_RETURN(std::optional<uint64_t> size, read_size_locked(state_));
    if (size) return *size;
  }
  KS_TRY(take_upload_failure_locked(state_));
  KS_ASSIGN_OR_RETURN(std::string * content, staged_locked(state_));
  uint64_t at = state_.sent + content->size();
  content->append(bytes);
  state_.dirty = true;
  if (state_.opened) {
    KS_TRY(send_full_parts_locked(state_));
    return at;
  }
  // Appended after another writer's content when that one published first.
  uint64_t published = 0;
  KS_TRY(publish_locked(state_, &published));
  return published - bytes.size();
}

Status S3File::write_bytes(std::string_view bytes) {
  auto lock = parallel::lock_blocking(lock_);
  drop_upload_locked(state_);
  state_.loaded_from.reset();
  state_.pending = std::string(bytes);
  state_.dirty = true;
  state_.appends_only = false;
  // Content written whole replaces whatever stands, unless it was computed
  // from what a rewrite read.
  if (!state_.rewriting) state_.basis.reset();
  if (!state_.opened) return publish_locked(state_);
  return ok();
}

Status S3File::reserve(uint64_t capacity) {
  auto lock = parallel::lock_blocking(lock_);
  if (state_.pending && state_.pending->capacity() < capacity) state_.pending->reserve(capacity);
  return ok();
}

Status S3File::truncate(uint64_t length) {
  auto lock = parallel::lock_blocking(lock_);
  if (length == 0) {
    // Nothing of the old content survives, so none is downloaded.
    state_.size_failure.reset();
    drop_upload_locked(state_);
    state_.loaded_from.reset();
    state_.pending.emplace();
    state_.dirty = true;
    state_.appends_only = false;
    if (!state_.rewriting) state_.basis.reset();
    return ok();
  }
  KS_TRY(take_size_failure_locked(state_));
  KS_TRY(take_upload_failure_locked(state_));
  KS_ASSIGN_OR_RETURN(std::string * content, staged_locked(state_));
  if (length < state_.sent)
    return io_error(IoKind::InvalidInput,
                    fmt::format("expected a length of at least {} for {}, whose bytes before it were sent to the "
                                "store in parts, got {}",
                                state_.sent, mask_location_text(location_.to_string()), length));
  note_change_locked(state_, length);
  content->resize(length - state_.sent, '\0');
  state_.dirty = true;
  return ok();
}

void S3File::reset() {
  auto lock = parallel::lock_blocking(lock_);
  drop_upload_locked(state_);
  state_.pending.reset();
  state_.basis.reset();
  state_.dirty = false;
  state_.metadata = {};
  state_.size_failure.reset();
  forget_stated_locked(state_);
}

Status S3File::clear() {
  reset();
  Result<std::optional<std::string>> put =
      put_object(*client_, bucket_, key_, {}, upload_content_type(), upload_metadata_);
  if (!put) return std::move(put).error();
  return ok();
}

Result<iobase::ByteStreamPtr> S3File::pstream_bytes(uint64_t position, uint64_t batch_size) const {
  if (batch_size == 0) return zero_batch_error();
  std::optional<uint64_t> stated;
  std::optional<std::string> version;
  {
    auto lock = parallel::lock_blocking(lock_);
    if (state_.pending) {
      KS_TRY(check_readable_locked(state_));
      auto copy = std::make_shared<const std::string>(*state_.pending);
      return iobase::open_byte_stream(iobase::bytes_source(std::move(copy), position), batch_size);
    }
    KS_ASSIGN_OR_RETURN(stated, read_size_locked(state_));
    if (!stated) return iobase::open_byte_stream(iobase::empty_byte_source(), batch_size);
    version = state_.stated_version;
  }
  return stored_object_stream(client_, bucket_, key_, position, batch_size, stated, std::move(version));
}

Result<iobase::IOBaseVariant> S3File::joinpath(std::string_view name) const {
  return io_error(IoKind::NotADirectory, fmt::format("expected a container to resolve {} against, got the file {}",
                                                     name, mask_location_text(location_.to_string())));
}

uri::Uri S3File::uri() const { return location_.uri(); }
std::optional<uri::Url> S3File::url() const { return location_; }

const media_type::MediaType& S3File::media_type() const {
  if (explicit_media_) return *explicit_media_;
  std::call_once(derived_once_, [this] { derived_media_ = object_media_type(key_); });
  return *derived_media_;
}

void S3File::set_media_type(media_type::MediaType media) { explicit_media_ = std::move(media); }

http::HeaderList S3File::sent_metadata() const {
  return upload_metadata_with_client(client_->store_kind, upload_metadata_, client_->settings.options.metadata);
}

std::string S3File::publication_content_type(const State& state) const {
  // Content changed from a stored object keeps the object's content type
  // unless the handle names one itself.
  if (state.loaded_from && state.loaded_from->content_type && !explicit_media_) {
    bool named = false;
    for (const auto& [name, value] : upload_metadata_)
      named = named || metadata_header_name(client_->store_kind, name) == "content-type";
    if (!named) return *state.loaded_from->content_type;
  }
  return upload_content_type();
}

http::HeaderList S3File::publication_metadata(const State& state) const {
  // The handle's own pieces first; then those of the object loaded that the
  // handle's do not name, ahead of the client's (which the write adds).
  if (!state.loaded_from) return upload_metadata_;
  return upload_metadata_with_client(client_->store_kind, upload_metadata_, state.loaded_from->user_metadata);
}

std::string S3File::upload_content_type() const {
  for (const auto& [name, value] : sent_metadata())
    if (metadata_header_name(client_->store_kind, name) == "content-type") return value;
  return std::string(media_type().base().text());
}

Status S3File::flush() {
  auto lock = parallel::lock_blocking(lock_);
  return publish_locked(state_);
}

Status S3File::open() {
  auto lock = parallel::lock_blocking(lock_);
  state_.opened = true;
  return ok();
}

bool S3File::opened() const {
  auto lock = parallel::lock_blocking(lock_);
  return state_.opened;
}

Status S3File::close() {
  auto lock = parallel::lock_blocking(lock_);
  // A failed publication is the answer of close; the content it reported on
  // is not sent again later.
  KS_TRY(publish_locked(state_));
  state_.opened = false;
  state_.pending.reset();
  state_.metadata = {};
  state_.basis.reset();
  return ok();
}

Result<std::optional<iobase::IOBaseVariant>> S3File::parent() const {
  return std::optional(folder_variant(client_, bucket_, parent_prefix(key_)));
}

Status S3File::remove(bool) {
  reset();
  return delete_object(*client_, bucket_, key_);
}

S3Folder::S3Folder(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix)
    : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)),
      location_(location_of(*client_, bucket_, prefix_)), media_(mime_type::KnownMime::Directory) {}

Result<uint64_t> S3Folder::pread(uint64_t, std::span<char>) const { return uint64_t{0}; }

Result<uint64_t> S3Folder::pwrite(uint64_t, std::string_view bytes) {
  return io_error(IoKind::IsADirectory, fmt::format("expected a file to write {} bytes into, got the directory {}",
                                                    bytes.size(), mask_location_text(location_.to_string())));
}

Status S3Folder::truncate(uint64_t length) {
  if (length != 0)
    return io_error(IoKind::IsADirectory, fmt::format("expected a truncation to 0 for the directory {}, got {}",
                                                      mask_location_text(location_.to_string()), length));
  // A prefix exists while some key starts with it: nothing to create.
  if (!prefix_.empty()) return ok();
  return create_bucket(*client_, bucket_);
}

Result<std::optional<iobase::IOBaseVariant>> S3Folder::parent() const {
  if (prefix_.empty()) return std::optional<iobase::IOBaseVariant>();
  return std::optional(folder_variant(client_, bucket_, parent_prefix(prefix_)));
}

namespace {

// The key a relative path joined below `prefix` names, its dot segments
// resolved as a URI path resolves them: "." goes, ".." takes the segment
// before it away, never past the bucket; a trailing "/" stays, and so do
// empty segments.
std::string joined_key(std::string_view prefix, std::string_view name) {
  const std::string text = std::string(prefix) + std::string(name);
  std::vector<std::string_view> kept;
  bool folder = false;
  for (std::size_t at = 0;;) {
    const std::size_t slash = text.find('/', at);
    const std::string_view segment =
        std::string_view(text).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    const bool last = slash == std::string::npos;
    if (segment == "." || segment == "..") {
      if (segment == ".." && !kept.empty()) kept.pop_back();
      folder = true;
    } else {
      kept.push_back(segment);
      folder = false;
    }
    if (last) break;
    at = slash + 1;
  }
  std::string key;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) key.push_back('/');
    key.append(kept[i]);
  }
  // A path ending in a dot segment names a folder.
  if (folder && !key.empty() && !key.ends_with('/')) key.push_back('/');
  return key;
}

}  // namespace

Result<iobase::IOBaseVariant> S3Folder::joinpath(std::string_view name) const {
  while (name.starts_with('/')) name.remove_prefix(1);
  std::string key = joined_key(prefix_, name);
  if (key.empty() || key.ends_with('/')) return folder_variant(client_, bucket_, std::move(key));
  return path_variant(client_, bucket_, std::move(key));
}


iobase::HandleIterPtr S3Folder::ls(bool recursive, bool include_private) const {
  if (std::optional<std::size_t> fixed = fixed_part_length(prefix_)) {
    // A folder whose prefix holds a pattern lists what the pattern matches
    // below the part of the prefix before it.
    S3Folder root(client_, bucket_, prefix_.substr(0, *fixed));
    Result<iobase::HandleIterPtr> matched = root.glob(std::string_view(prefix_).substr(*fixed), include_private);
    if (!matched) return iobase::failed_listing(std::move(matched).error());
    return std::move(*matched);
  }
  if (recursive) return folder_walk(client_, bucket_, prefix_, include_private);
  return prefix_listing(client_, bucket_, prefix_, include_private);
}

bool S3Folder::is_tabular() const { return local::tree_holds_tabular(*this); }

Status S3Folder::clear() {
  // Paging and deleting alternate: at most one batch of keys is held.
  const std::size_t batch_size = delete_batch_size(client_->store_kind);
  ListingCursor cursor(ListingPager(client_, bucket_, prefix_, std::nullopt, listing_page_size(*client_)));
  std::vector<std::string> batch;
  batch.reserve(batch_size);
  while (auto entry = cursor.next()) {
    if (!*entry) return std::move(*entry).error();
    batch.push_back(std::move((*entry)->key));
    if (batch.size() == batch_size) {
      KS_TRY(delete_objects(*client_, bucket_, batch));
      batch.clear();
    }
  }
  if (!batch.empty()) KS_TRY(delete_objects(*client_, bucket_, batch));
  return ok();
}

Status S3Folder::remove(bool recursive) {
  if (recursive) {
    KS_TRY(clear());
  } else if (!prefix_.empty()) {
    KS_ASSIGN_OR_RETURN(ListPage page, list_objects(*client_, bucket_, prefix_, std::nullopt, std::nullopt, 1));
    if (!page.objects.empty() || !page.prefixes.empty())
      return io_error(IoKind::DirectoryNotEmpty,
                      fmt::format("expected an empty container to remove, got {}, which still has children; pass "
                                  "recursive to delete them too",
                                  mask_location_text(location_.to_string())));
  }
  // A prefix is not stored: nothing is left to delete once its keys are gone.
  if (!prefix_.empty()) return ok();
  return delete_bucket(*client_, bucket_);
}

namespace {

struct ContainerQuestion {
  S3Client* client;
  std::string_view bucket, prefix;
};

// What a handle on a bucket, a container or a key prefix asks the store to
// learn whether it is there: a folder, or a path whose key names one (empty
// or ending with "/"). A prefix holding a pattern lists what it matches and
// is not asked about.
std::optional<ContainerQuestion> container_question(const iobase::IOBase& handle) {
  std::optional<ContainerQuestion> question;
  if (const auto* folder = dynamic_cast<const S3Folder*>(&handle)) {
    question = ContainerQuestion{folder->client().get(), folder->bucket(), folder->prefix()};
  } else if (const auto* path = dynamic_cast<const S3Path*>(&handle);
             path && (path->key().empty() || path->key().ends_with('/'))) {
    question = ContainerQuestion{path->client().get(), path->bucket(), path->key()};
  }
  if (question && fixed_part_length(question->prefix)) question.reset();
  return question;
}

}  // namespace

bool is_store_container(const iobase::IOBase& handle) { return container_question(handle).has_value(); }

Result<bool> store_container_exists(const iobase::IOBase& handle) {
  std::optional<ContainerQuestion> question = container_question(handle);
  if (!question) return true;
  Result<ListPage> page = list_objects(*question->client, question->bucket, question->prefix, std::nullopt,
                                       std::nullopt, 1);
  if (!page) {
    if (page.error().kind() == ErrorKind::Absent) return false;
    return std::move(page).error();
  }
  // A bucket is there once the store lists it; a prefix while some key
  // starts with it.
  return question->prefix.empty() || !page->objects.empty() || !page->prefixes.empty();
}

S3Path::S3Path(std::shared_ptr<S3Client> client, std::string bucket, std::string key)
    : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)),
      location_(location_of(*client_, bucket_, key_)) {}

bool S3Path::names_container() const noexcept {
  return key_.empty() || key_.ends_with('/') || fixed_part_length(key_).has_value();
}

S3Folder S3Path::folder() const {
  return S3Folder(client_, bucket_, key_.empty() || key_.ends_with('/') ? key_ : key_ + "/");
}

void S3Path::forget_kind() const {
  auto lock = parallel::lock_blocking(kind_lock_);
  cached_kind_.reset();
  listed_size_.reset();
}

Result<iobase::StorageKind> S3Path::learn_kind(bool literal) const {
  if (key_.empty() || key_.ends_with('/')) return iobase::StorageKind::Directory;
  if (!literal && names_container()) return iobase::StorageKind::Directory;
  {
    auto lock = parallel::lock_blocking(kind_lock_);
    if (cached_kind_) return *cached_kind_;
  }
  // No lock is held through the listings. Keys list in ascending order, so
  // an object stored at exactly the key comes first; "a.txt" sorts before
  // "a/b", so a first answer of neither needs a second look below "a/".
  iobase::StorageKind kind = iobase::StorageKind::Unknown;
  std::optional<uint64_t> listed_size;
  KS_ASSIGN_OR_RETURN(ListPage page, list_objects(*client_, bucket_, key_, std::nullopt, std::nullopt, 1));
  if (!page.objects.empty()) {
    const std::string& first = page.objects.front().key;
    if (first == key_) {
      kind = iobase::StorageKind::File;
      listed_size = page.objects.front().size;
    } else if (first.size() > key_.size() && first.starts_with(key_) && first[key_.size()] == '/') {
      kind = iobase::StorageKind::Directory;
    } else {
      KS_ASSIGN_OR_RETURN(ListPage below, list_objects(*client_, bucket_, key_ + "/", std::nullopt, std::nullopt, 1));
      if (!below.objects.empty()) kind = iobase::StorageKind::Directory;
    }
  }
  auto lock = parallel::lock_blocking(kind_lock_);
  cached_kind_ = kind;
  listed_size_ = listed_size;
  return kind;
}

Result<iobase::StorageKind> S3Path::kind_preferring_resolved() const {
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    if (resolved_) return resolved_->kind();
  }
  return learn_kind();
}

Result<iobase::IOBase*> S3Path::resolve_locked(bool for_write) const {
  if (resolved_ && !(for_write && resolved_pattern_)) return resolved_.get();
  // A key holding a pattern lists its matches, but an object stored under
  // that very key is read as itself, and a write names the object the key
  // spells: the characters are the characters they are.
  const bool pattern = !key_.empty() && !key_.ends_with('/') && fixed_part_length(key_).has_value();
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, learn_kind(pattern));
  resolved_pattern_ = false;
  if (pattern && !for_write && kind != iobase::StorageKind::File) {
    resolved_ = std::make_unique<S3Folder>(folder());
    resolved_pattern_ = true;
  } else if (kind == iobase::StorageKind::Directory) {
    resolved_ = std::make_unique<S3Folder>(folder());
  } else if (kind == iobase::StorageKind::File || for_write) {
    std::optional<uint64_t> listed;
    if (kind == iobase::StorageKind::File) {
      auto lock = parallel::lock_blocking(kind_lock_);
      listed = listed_size_;
    }
    // A file the listing found reads by the size it stated: no HEAD.
    auto file = listed ? std::make_unique<S3File>(client_, bucket_, key_, *listed)
                       : std::make_unique<S3File>(client_, bucket_, key_);
    if (explicit_media_) file->set_media_type(*explicit_media_);
    file->set_upload_metadata(upload_metadata_);
    resolved_ = std::move(file);
  } else {
    return static_cast<iobase::IOBase*>(nullptr);
  }
  return resolved_.get();
}

Result<uint64_t> S3Path::pread(uint64_t offset, std::span<char> destination) const {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(false));
  if (!h) return uint64_t{0};
  return h->pread(offset, destination);
}

Result<iobase::ByteStreamPtr> S3Path::pstream_bytes(uint64_t position, uint64_t batch_size) const {
  if (batch_size == 0) return zero_batch_error();
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    if (dynamic_cast<const S3Folder*>(resolved_.get()))
      return iobase::open_byte_stream(iobase::empty_byte_source(), batch_size);
    if (const auto* file = dynamic_cast<const S3File*>(resolved_.get())) return file->pstream_bytes(position, batch_size);
  }
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, learn_kind());
  if (kind == iobase::StorageKind::Directory) return iobase::open_byte_stream(iobase::empty_byte_source(), batch_size);
  return stored_object_stream(client_, bucket_, key_, position, batch_size, std::nullopt);
}

Result<std::optional<uint64_t>> S3Path::read_size() const {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(false));
  if (const auto* file = dynamic_cast<const S3File*>(h)) return file->read_size();
  return std::optional<uint64_t>();
}

uint64_t S3Path::size() const {
  auto lock = parallel::lock_blocking(resolution_lock_);
  Result<iobase::IOBase*> h = resolve_locked(false);
  return h && *h ? (*h)->size() : 0;
}

Result<iobase::StorageKind> S3Path::checked_kind() const {
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    if (const auto* file = dynamic_cast<const S3File*>(resolved_.get())) return file->checked_kind();
    if (resolved_) return resolved_->kind();
  }
  return learn_kind();
}

Result<uint64_t> S3Path::checked_size() const {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(false));
  if (const auto* file = dynamic_cast<const S3File*>(h)) {
    KS_ASSIGN_OR_RETURN(std::optional<uint64_t> size, file->object_size());
    return size.value_or(0);
  }
  return h ? h->size() : 0;
}

uint64_t S3Path::capacity() const {
  auto lock = parallel::lock_blocking(resolution_lock_);
  Result<iobase::IOBase*> h = resolve_locked(false);
  return h && *h ? (*h)->capacity() : 0;
}

Result<std::string> S3Path::read_bytes() const {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(false));
  if (!h) return std::string();
  return h->read_bytes();
}

Result<uint64_t> S3Path::pwrite(uint64_t offset, std::string_view bytes) {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->pwrite(offset, bytes);
}

Status S3Path::reserve(uint64_t capacity) {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->reserve(capacity);
}

Status S3Path::truncate(uint64_t length) {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->truncate(length);
}

Status S3Path::open() {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->open();
}

Result<uint64_t> S3Path::append_bytes(std::string_view bytes) {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->append_bytes(bytes);
}

Status S3Path::write_bytes(std::string_view bytes) {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return h->write_bytes(bytes);
}

Status S3Path::flush() {
  auto lock = parallel::lock_blocking(resolution_lock_);
  return resolved_ ? resolved_->flush() : ok();
}

bool S3Path::opened() const {
  auto lock = parallel::lock_blocking(resolution_lock_);
  return resolved_ && resolved_->opened();
}

bool S3File::holds_unpublished() const noexcept {
  auto lock = parallel::lock_blocking(lock_);
  return state_.pending && state_.dirty;
}

bool S3Path::holds_unpublished() const noexcept {
  auto lock = parallel::lock_blocking(resolution_lock_);
  return resolved_ && resolved_->holds_unpublished();
}

bool S3Path::stages_replacements() const noexcept {
  auto lock = parallel::lock_blocking(resolution_lock_);
  Result<iobase::IOBase*> h = resolve_locked(true);
  return h && *h != nullptr && (*h)->stages_replacements();
}

Status S3File::discard() {
  auto lock = parallel::lock_blocking(lock_);
  drop_upload_locked(state_);
  state_.pending.reset();
  state_.basis.reset();
  state_.dirty = false;
  state_.opened = false;
  state_.metadata = {};
  return ok();
}

Status S3Path::discard() {
  std::unique_ptr<iobase::IOBase> taken;
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    // The object stays resolved (what it staged is dropped): a rewrite in
    // progress goes on with the same object.
    if (auto* file = dynamic_cast<S3File*>(resolved_.get())) return file->discard();
    taken = std::move(resolved_);
  }
  return taken ? taken->discard() : ok();
}

Status S3Path::close() {
  std::unique_ptr<iobase::IOBase> taken;
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    taken = std::move(resolved_);
  }
  forget_kind();
  return taken ? taken->close() : ok();
}

const media_type::MediaType& S3Path::media_type() const {
  if (names_container()) return iobase::folder_media_type();
  if (explicit_media_) return *explicit_media_;
  std::call_once(derived_once_, [this] { derived_media_ = object_media_type(key_); });
  return *derived_media_;
}

bool S3Path::is_tabular() const {
  const media_type::MediaType& media = media_type();
  if (!media.base().is_directory()) return media.base().is_tabular();
  Result<iobase::StorageKind> kind = kind_preferring_resolved();
  if (!kind || *kind != iobase::StorageKind::Directory) return false;
  return local::tree_holds_tabular(*this);
}

bool S3Path::is_atomic() const {
  const media_type::MediaType& media = media_type();
  return !media.base().is_directory() && !media.base().is_tabular();
}

Result<S3File*> S3Path::object_for_write() {
  auto lock = parallel::lock_blocking(resolution_lock_);
  KS_ASSIGN_OR_RETURN(iobase::IOBase * h, resolve_locked(true));
  return dynamic_cast<S3File*>(h);
}

void S3Path::set_upload_metadata(http::HeaderList metadata) {
  auto lock = parallel::lock_blocking(resolution_lock_);
  if (auto* file = dynamic_cast<S3File*>(resolved_.get())) file->set_upload_metadata(metadata);
  upload_metadata_ = std::move(metadata);
}

void S3Path::set_media_type(media_type::MediaType media) {
  auto lock = parallel::lock_blocking(resolution_lock_);
  if (resolved_) resolved_->set_media_type(media);
  explicit_media_ = std::move(media);
}

Result<std::optional<iobase::IOBaseVariant>> S3Path::parent() const {
  return std::optional(folder_variant(client_, bucket_, parent_prefix(key_)));
}

Result<iobase::IOBaseVariant> S3Path::joinpath(std::string_view name) const {
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    if (resolved_) return resolved_->joinpath(name);
  }
  return folder().joinpath(name);
}


iobase::HandleIterPtr S3Path::ls(bool recursive, bool include_private) const {
  Result<iobase::StorageKind> kind = kind_preferring_resolved();
  if (!kind) return iobase::failed_listing(std::move(kind).error());
  if (!iobase::is_container_kind(*kind)) return iobase::empty_listing();
  return folder().ls(recursive, include_private);
}

iobase::StorageKind S3Path::kind() const {
  Result<iobase::StorageKind> kind = kind_preferring_resolved();
  return kind ? *kind : iobase::StorageKind::Unknown;
}

Status S3Path::clear() {
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    if (resolved_) return resolved_->clear();
  }
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, learn_kind());
  switch (kind) {
    case iobase::StorageKind::Directory: return folder().clear();
    case iobase::StorageKind::File: {
      S3File file(client_, bucket_, key_);
      if (explicit_media_) file.set_media_type(*explicit_media_);
      file.set_upload_metadata(upload_metadata_);
      return file.clear();
    }
    default: return ok();
  }
}

Status S3Path::remove(bool recursive) {
  std::unique_ptr<iobase::IOBase> taken;
  {
    auto lock = parallel::lock_blocking(resolution_lock_);
    taken = std::move(resolved_);
  }
  // What was pending is discarded, never published, by a removal.
  if (auto* file = dynamic_cast<S3File*>(taken.get())) file->reset();
  bool container = dynamic_cast<const S3Folder*>(taken.get()) != nullptr;
  if (!taken) {
    KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, learn_kind());
    container = kind == iobase::StorageKind::Directory;
  }
  taken.reset();
  forget_kind();
  if (container) return folder().remove(recursive);
  return S3File(client_, bucket_, key_).remove(false);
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

}  // namespace kestrum::objstore
