#include "kestrum/coded/coded.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "kestrum/parallel/blocking.h"
#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/iobase/stream.h"

namespace kestrum::coded {

namespace {

using namespace kestrum::iobase;  // the types the operation table names

Error io_error(IoKind kind, std::string message) {
  return Error::io(IoError::custom(kind, Text::from_lossy(message)));
}

Error zero_batch() { return io_error(IoKind::InvalidInput, "byte stream batch_size must be greater than zero"); }

// The Identity kind: the wrapped handle, every operation passed on.
class IdentityCoding final : public IOBase {
 public:
  explicit IdentityCoding(IOBaseVariant inner) : inner_(std::move(inner)) {}
  IOBaseVariant release() && { return std::move(inner_); }

  const IOBase& as_io_base() const override { return inner_; }
  IOBase& as_io_base_mut() override { return inner_; }
#define KS_IDENTITY_PASS(name, cv, result, params, args) \
  result name params KS_IOBASE_CV_##cv override { return inner_.name args; }
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) KS_IDENTITY_PASS(name, cv, result, params, args)
#define KS_IOBASE_RECORD_OP(index, name, way, body, cv, result, params, args) \
  KS_IDENTITY_RECORD_##index(name, cv, result, params, args)
#define KS_IDENTITY_RECORD_0(...)
#define KS_IDENTITY_RECORD_1(...)
#define KS_IDENTITY_RECORD_2 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_3 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_4 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_5 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_6 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_7 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_8 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_9 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_10 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_11 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_12 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_13 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_14 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_15 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_16 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_17 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_18 KS_IDENTITY_PASS
#define KS_IDENTITY_RECORD_19 KS_IDENTITY_PASS
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
  Status discard() override { return inner_.discard(); }
  Result<std::optional<uint64_t>> append_at_end(std::string_view bytes) override {
    return inner_.append_at_end(bytes);
  }
  void hold_writes(bool held) noexcept override { inner_.hold_writes(held); }
  bool holds_unpublished() const noexcept override { return inner_.holds_unpublished(); }
  bool stages_replacements() const noexcept override { return inner_.stages_replacements(); }
  Result<std::optional<uint64_t>> replace_streamed(iobase::ByteSource& source) override {
    return inner_.replace_streamed(source);
  }

 private:
  IOBaseVariant inner_;
};

// Reads and drops up to `count` bytes of `source`; answers how many were
// dropped, fewer only at its end.
Result<uint64_t> discard_bytes(iobase::ByteSource& source, uint64_t count) {
  if (count == 0) return uint64_t{0};
  std::vector<char> scratch(8192);
  uint64_t dropped = 0;
  while (dropped < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(count - dropped, scratch.size()));
    KS_ASSIGN_OR_RETURN(uint64_t n, source.read(std::span<char>(scratch.data(), want)));
    if (n == 0) break;
    dropped += std::min<uint64_t>(n, want);
  }
  return dropped;
}

// Reads `source` into `destination` until it is full or the source ends.
Result<uint64_t> fill_from(iobase::ByteSource& source, std::span<char> destination) {
  uint64_t got = 0;
  while (got < destination.size()) {
    KS_ASSIGN_OR_RETURN(uint64_t n, source.read(destination.subspan(static_cast<std::size_t>(got))));
    if (n == 0) break;
    got += std::min<uint64_t>(n, destination.size() - got);
  }
  return got;
}

// Up to `limit` bytes of `source`, read straight into one buffer that grows
// geometrically. No cap of its own: the content is as long as the caller
// asked for, and a bomb is refused by the decoder's expansion bound.
// `first` sizes the first buffer (a byte more, so that content of exactly
// that size ends without a growth).
Result<std::string> collect(iobase::ByteSource& source, uint64_t limit, uint64_t first) {
  std::string out;
  auto grow = [&](uint64_t capacity) -> Status {
    try {
      out.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::exception&) {
      return io_error(IoKind::OutOfMemory, fmt::format("cannot hold {} decoded bytes in memory", capacity));
    }
    return ok();
  };
  // A claimed size is a hint: one that memory cannot hold sizes nothing.
  if (first > 0 && !grow(std::min(first, limit - 1) + 1)) out = std::string();
  for (;;) {
    const std::size_t used = out.size();
    if (used == limit) return out;
    if (out.capacity() == used) {
      const uint64_t grown = std::max<uint64_t>(uint64_t{used} * 2, uint64_t{used} + kCodedPiece);
      KS_TRY(grow(std::min<uint64_t>(grown, limit)));
    }
    const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>(out.capacity(), limit)) - used;
    std::optional<Error> failure;
    uint64_t produced = 0;
    // The decoder writes into the buffer's room: nothing is zero-filled.
    out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      Result<uint64_t> n = source.read(std::span<char>(data + used, room));
      if (!n) {
        failure = std::move(n).error();
        return used;
      }
      produced = std::min<uint64_t>(*n, room);
      return used + static_cast<std::size_t>(produced);
    });
    if (failure) return std::move(*failure);
    if (produced == 0) return out;
  }
}

uint64_t clamp_window(uint64_t n) { return std::clamp<uint64_t>(n, kCodedPiece, kCodedWindow); }

Coded* coded_record(IOBaseVariant& handle) {
  if (handle.handle_kind() != iobase::HandleKind::Coded) return nullptr;
  return dynamic_cast<Coded*>(&handle.held());
}
const Coded* coded_record(const IOBaseVariant& handle) {
  if (handle.handle_kind() != iobase::HandleKind::Coded) return nullptr;
  return dynamic_cast<const Coded*>(&handle.held());
}

}  // namespace

struct Coded::Resume {
  // What tells the stored bytes a kept decoder reads from others: the inner
  // handle's size and modification time.
  struct Stamp {
    uint64_t size = 0;
    std::optional<int64_t> modified;
    bool operator==(const Stamp&) const = default;
  };

  std::unique_ptr<iobase::ByteSource> decoder;
  // Decoded bytes the decoder has handed out.
  uint64_t position = 0;
  Stamp stamp;
};

void Coded::ResumeDeleter::operator()(Resume* resume) const noexcept { delete resume; }

// ---- Construction and descent ------------------------------------------------

IOBaseVariant wrap_in_coding(IOBaseVariant handle, ContentCoding coding, uint8_t level) {
  // The cache stays the outermost wrapper: the coding goes under it, and the
  // cache starts empty around the new content view.
  if (const holder::Buffered* cached = holder::buffered_record(handle)) {
    const holder::CacheOptions options = cached->options();
    return holder::make_buffered(wrap_in_coding(holder::into_handle(std::move(handle)), coding, level), options);
  }
  if (handle.handle_kind() == iobase::HandleKind::Coded) return handle;
  if (coding == ContentCoding::Identity) {
    return IOBaseVariant(iobase::HandleKind::Coded, std::make_unique<IdentityCoding>(std::move(handle)));
  }
  return IOBaseVariant(iobase::HandleKind::Coded,
                       std::make_unique<Coded>(std::move(handle), coding, coding::clamp_level(level)));
}

std::optional<std::string> local_file_beneath(const IOBase& handle) {
  const IOBase* at = &handle;
  for (;;) {
    if (const auto* held = dynamic_cast<const IOBaseVariant*>(at)) {
      at = &held->held();
    } else if (const auto* coded = dynamic_cast<const Coded*>(at)) {
      at = &coded->inner();
    } else if (const auto* identity = dynamic_cast<const IdentityCoding*>(at)) {
      at = &identity->as_io_base();
    } else if (const auto* buffered = dynamic_cast<const holder::Buffered*>(at)) {
      at = &buffered->inner();
    } else {
      break;
    }
  }
  if (const auto* file = dynamic_cast<const local::LocalFile*>(at)) return file->path();
  if (dynamic_cast<const local::LocalPath*>(at) == nullptr) {
    // A file of a foreign filesystem over the local disk is the same file:
    // its writers take the same turn as every other writer's.
    std::optional<iobase::BoundLocation> bound = at->bound_location();
    if (bound && bound->filesystem()->type_name() == "local" && bound->path().starts_with('/')) {
      return std::string(bound->path());
    }
    return std::nullopt;
  }
  std::optional<uri::Url> location = at->url();
  if (!location) return std::nullopt;
  Result<std::string> path = local::path_of_location(*location);
  if (!path) return std::nullopt;
  return std::move(*path);
}

Result<IOBaseVariant> into_inner(IOBaseVariant handle) {
  if (handle.handle_kind() != iobase::HandleKind::Coded) return handle;
  if (Coded* record = coded_record(handle)) return std::move(*record).release_inner();
  if (auto* identity = dynamic_cast<IdentityCoding*>(&handle.held())) return std::move(*identity).release();
  return handle;
}

std::optional<ContentCoding> coded_layer(const IOBaseVariant& handle) {
  if (handle.handle_kind() != iobase::HandleKind::Coded) return std::nullopt;
  if (const Coded* record = coded_record(handle)) return record->coding();
  return ContentCoding::Identity;
}

std::optional<uint8_t> coded_level(const IOBaseVariant& handle) {
  if (handle.handle_kind() != iobase::HandleKind::Coded) return std::nullopt;
  if (const Coded* record = coded_record(handle)) return record->level();
  return uint8_t{0};
}

Coded::Coded(IOBaseVariant inner, ContentCoding coding, uint8_t level)
    : inner_(std::move(inner)),
      media_(iobase::presented_media_type(inner_.media_type(), coding)),
      coding_(coding),
      level_(coding::clamp_level(level)) {}

Result<IOBaseVariant> Coded::release_inner() && {
  KS_TRY(publish());
  forget_decoder();
  return std::move(inner_);
}

// ---- Reads -------------------------------------------------------------------

Result<ByteStreamPtr> Coded::decoded_stream(uint64_t offset, uint64_t piece, uint64_t window) const {
  if (decoded_) {
    if (piece == 0) return zero_batch();
    // A copy: the stream must not depend on the handle's later writes.
    std::string rest = offset < decoded_->size() ? decoded_->substr(static_cast<std::size_t>(offset)) : std::string();
    return iobase::open_byte_stream(iobase::bytes_source(std::make_shared<const std::string>(std::move(rest)), 0),
                                    piece);
  }
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stored, inner_.pstream_bytes(0, window));
  if (piece == 0) return zero_batch();
  auto decoder = coding::make_decoder(iobase::to_content_encoding(coding_),
                                      iobase::batch_stream_source(std::move(stored)),
                                      static_cast<std::size_t>(window));
  return iobase::open_byte_stream(std::make_unique<coding::SkippingSource>(std::move(decoder), offset), piece);
}

Result<Coded::ResumePtr> Coded::decoder_at(uint64_t offset, uint64_t window) const {
  const Resume::Stamp stamp{inner_.size(), inner_.modified_ns()};
  {
    auto lock = parallel::lock_blocking(resume_lock_);
    if (resume_ && resume_->position <= offset && resume_->stamp == stamp) return std::move(resume_);
  }
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stored, inner_.pstream_bytes(0, window));
  auto decoder = coding::make_decoder(iobase::to_content_encoding(coding_),
                                      iobase::batch_stream_source(std::move(stored)),
                                      static_cast<std::size_t>(window));
  return ResumePtr(new Resume{std::move(decoder), 0, stamp});
}

void Coded::keep(ResumePtr resume) const {
  auto lock = parallel::lock_blocking(resume_lock_);
  resume_ = std::move(resume);
}

void Coded::forget_decoder() const {
  ResumePtr dropped;
  auto lock = parallel::lock_blocking(resume_lock_);
  dropped = std::move(resume_);
}

uint64_t Coded::claimed_size() const {
  // Only a hint: a failed look answers nothing, and the read that follows
  // reports the failure.
  const uint64_t stored = inner_.size();
  std::string head, tail;
  if (coding_ == ContentCoding::Zstd) head = inner_.read_range(0, 18).value_or(std::string());
  if (coding_ == ContentCoding::Gzip && stored >= 18) tail = inner_.read_range(stored - 4, 4).value_or(std::string());
  const uint64_t claimed =
      coding::claimed_decoded_size(iobase::to_content_encoding(coding_), head, tail, stored).value_or(0);
  // A claim past what the decoder lets these stored bytes expand to is a
  // lie: it sizes nothing.
  return claimed <= coding::expansion_bound(stored) ? claimed : 0;
}

Result<std::string> Coded::read_held(uint64_t offset, uint64_t limit, uint64_t window, uint64_t first) const {
  KS_ASSIGN_OR_RETURN(ResumePtr at, decoder_at(offset, window));
  auto held = [&]() -> Result<std::string> {
    KS_ASSIGN_OR_RETURN(uint64_t dropped, discard_bytes(*at->decoder, offset - at->position));
    at->position += dropped;
    if (at->position < offset) return std::string();
    KS_ASSIGN_OR_RETURN(std::string out, collect(*at->decoder, limit, std::min(first, limit)));
    at->position += out.size();
    return out;
  }();
  if (!held) return iobase::io_error_from_error(std::move(held).error());
  keep(std::move(at));
  return held;
}

Result<uint64_t> Coded::pread(uint64_t offset, std::span<char> destination) const {
  if (decoded_) {
    if (offset >= decoded_->size()) return uint64_t{0};
    const std::size_t n = std::min<std::size_t>(destination.size(), decoded_->size() - offset);
    std::memcpy(destination.data(), decoded_->data() + offset, n);
    return uint64_t{n};
  }
  if (destination.empty()) return uint64_t{0};
  KS_ASSIGN_OR_RETURN(ResumePtr at, decoder_at(offset, clamp_window(destination.size())));
  auto placed = [&]() -> Result<uint64_t> {
    KS_ASSIGN_OR_RETURN(uint64_t dropped, discard_bytes(*at->decoder, offset - at->position));
    at->position += dropped;
    if (at->position < offset) return uint64_t{0};
    KS_ASSIGN_OR_RETURN(uint64_t got, fill_from(*at->decoder, destination));
    at->position += got;
    return got;
  }();
  // A decoder that failed is not kept: the next read starts again.
  if (!placed) return iobase::io_error_from_error(std::move(placed).error());
  keep(std::move(at));
  return placed;
}

Result<ByteStreamPtr> Coded::pstream_bytes(uint64_t position, uint64_t batch_size) const {
  return decoded_stream(position, batch_size, kCodedWindow);
}

Result<std::string> Coded::read_range(uint64_t offset, uint64_t length) const {
  if (length == 0) return std::string();
  if (decoded_) {
    if (offset >= decoded_->size()) return std::string();
    return decoded_->substr(static_cast<std::size_t>(offset),
                            static_cast<std::size_t>(std::min<uint64_t>(length, decoded_->size() - offset)));
  }
  return read_held(offset, length, clamp_window(length), std::min(length, kCodedPiece));
}

std::optional<Result<std::string>> read_stored_whole(const IOBaseVariant& handle) {
  const Coded* record = coded_record(handle);
  if (record == nullptr || record->opened()) return std::nullopt;
  return record->inner().read_bytes();
}

uint64_t decoded_size_hint(const IOBaseVariant& handle, std::string_view stored) {
  const Coded* record = coded_record(handle);
  if (record == nullptr || stored.empty()) return 0;
  return coding::first_decode_size(iobase::to_content_encoding(record->coding()), stored,
                                   coding::unbounded_budget());
}

Result<std::size_t> decode_stored_into(const IOBaseVariant& handle, std::string_view stored, std::span<char> into,
                                       std::string& rest) {
  rest.clear();
  const Coded* record = coded_record(handle);
  // Stored content of length zero decodes to empty content, for every coding.
  if (record == nullptr || stored.empty()) return std::size_t{0};
  coding::DecodeBudget budget = coding::unbounded_budget();
  Result<std::size_t> placed =
      coding::decode_capped_into(iobase::to_content_encoding(record->coding()), stored, budget, into, rest);
  if (!placed) return iobase::io_error_from_error(std::move(placed).error());
  return placed;
}

Result<std::string> Coded::read_bytes() const {
  if (decoded_) return *decoded_;
  return read_held(0, UINT64_MAX, kCodedWindow, claimed_size());
}

uint64_t Coded::size() const {
  if (decoded_) return decoded_->size();
  auto stream = decoded_stream(0, kCodedPiece, kCodedWindow);
  if (!stream) return 0;
  uint64_t total = 0;
  while (auto batch = (*stream)->next()) {
    if (!*batch) return 0;
    total += (*batch)->size();
  }
  return total;
}

uint64_t Coded::capacity() const { return decoded_ ? decoded_->capacity() : size(); }

// Rows and columns by the presented media type; a container holds them
// when its own tree does (a table, or a tabular leaf somewhere beneath a
// folder), which the inner handle answers without reading a stored byte.
bool Coded::is_tabular() const {
  if (media_.base().is_tabular()) return true;
  switch (inner_.kind()) {
    case iobase::StorageKind::Table: return true;
    case iobase::StorageKind::Directory: return inner_.is_tabular();
    default: return false;
  }
}

bool Coded::is_atomic() const {
  if (media_.base().is_tabular() || media_.base().is_directory()) return false;
  const auto k = inner_.kind();
  return k == iobase::StorageKind::Memory || k == iobase::StorageKind::File || k == iobase::StorageKind::Unknown;
}

// ---- Writes ------------------------------------------------------------------

Status Coded::load_decoded() {
  if (decoded_) return ok();
  KS_ASSIGN_OR_RETURN(std::string content, read_held(0, UINT64_MAX, kCodedWindow, claimed_size()));
  forget_decoder();
  decoded_ = std::move(content);
  return ok();
}

Status Coded::load_emptied() {
  forget_decoder();
  if (decoded_) {
    decoded_->clear();
    return ok();
  }
  // Stored bytes that cannot be decoded are left as they are, but content
  // about to be replaced whole is checked as it streams, never held.
  KS_TRY(count_stored());
  decoded_.emplace();
  return ok();
}

Result<uint64_t> Coded::count_stored() const {
  KS_ASSIGN_OR_RETURN(ByteStreamPtr stored, decoded_stream(0, kCodedWindow, kCodedWindow));
  uint64_t total = 0;
  while (auto batch = stored->next()) {
    if (!*batch) return iobase::io_error_from_error(std::move(*batch).error());
    total += (*batch)->size();
  }
  return total;
}

namespace {

// Writes what an encoder hands out into the inner handle's staged content,
// at increasing offsets from 0 (nothing is published before its flush).
class StagedSink final : public coding::ByteSink {
 public:
  explicit StagedSink(IOBase& inner) : inner_(inner) {}
  Status write(std::string_view bytes) override {
    KS_TRY(inner_.pwrite_all(written_, bytes));
    written_ += bytes.size();
    return ok();
  }
  Status flush() override { return ok(); }

 private:
  IOBase& inner_;
  uint64_t written_ = 0;
};

}  // namespace

Result<std::optional<uint64_t>> Coded::replace_streamed(iobase::ByteSource& source) {
  // Writes held for a scope or still to publish stay on the road of the
  // held content, and so does an inner handle that writes where it stands.
  if (held_ || pending_ || !inner_.stages_replacements() || inner_.holds_unpublished()) {
    return std::optional<uint64_t>();
  }
  // A stored value that is not of the coding is never replaced, as with a
  // whole write; it is checked as it streams.
  if (!decoded_) KS_TRY(count_stored());
  forget_decoder();
  decoded_.reset();
  appended_from_.reset();
  StagedSink sink(inner_);
  Result<uint64_t> streamed = [&]() -> Result<uint64_t> {
    KS_TRY(inner_.truncate(0));
    KS_ASSIGN_OR_RETURN(std::unique_ptr<coding::Encoder> encoder,
                        coding::make_encoder(iobase::to_content_encoding(coding_), level_, sink));
    std::string buffer(kCodedWindow, '\0');
    uint64_t total = 0;
    for (;;) {
      KS_TRY(iobase::check_interrupt());
      KS_ASSIGN_OR_RETURN(uint64_t n, source.read(std::span<char>(buffer.data(), buffer.size())));
      if (n == 0) break;
      n = std::min<uint64_t>(n, buffer.size());
      if (total > UINT64_MAX - n) return io_error(IoKind::Other, "copied byte stream exceeds u64::MAX");
      KS_TRY(encoder->write(std::string_view(buffer.data(), n)));
      total += n;
    }
    KS_TRY(encoder->finish());
    KS_TRY(inner_.flush());
    return total;
  }();
  if (!streamed) {
    (void)inner_.discard();
    return std::move(streamed).error();
  }
  return std::optional<uint64_t>(*streamed);
}

Status Coded::publish() {
  if (!pending_) return ok();
  if (appended_from_) {
    if (std::optional<std::string> path = local_file_beneath(inner_)) {
      KS_ASSIGN_OR_RETURN(local::WritersTurn turn, local::WritersTurn::for_publication(*path));
      KS_TRY(append_held_to_current());
      return write_encoded();
    }
  }
  return write_encoded();
}

Status Coded::append_held_to_current() {
  std::string held = std::move(*decoded_);
  const uint64_t from = std::min<uint64_t>(*appended_from_, held.size());
  forget_decoder();
  decoded_.reset();
  Status loaded = inner_.close();
  if (loaded) loaded = load_decoded();
  if (loaded) {
    try {
      appended_from_ = decoded_->size();
      decoded_->append(held, static_cast<std::size_t>(from));
    } catch (const std::bad_alloc&) {
      loaded = io_error(IoKind::OutOfMemory, fmt::format("cannot grow the decoded content by {} bytes",
                                                         held.size() - from));
    }
  }
  if (!loaded) {
    forget_decoder();
    decoded_ = std::move(held);
    appended_from_ = from;
    return loaded;
  }
  return ok();
}

Status Coded::write_encoded() {
  forget_decoder();
  KS_ASSIGN_OR_RETURN(std::string encoded,
                      coding::encode_with_coding(iobase::to_content_encoding(coding_), *decoded_, level_));
  // On failure the content stays loaded and marked, so a later flush or close
  // tries again; it is never dropped while marked.
  KS_TRY(inner_.write_bytes(encoded));
  pending_ = false;
  appended_from_.reset();
  return ok();
}

Result<uint64_t> Coded::pwrite(uint64_t offset, std::string_view bytes) {
  KS_TRY(load_decoded());
  if (offset > UINT64_MAX - bytes.size() || offset + bytes.size() > decoded_->max_size()) {
    return io_error(IoKind::InvalidInput, "decoded write range exceeds addressable memory");
  }
  const uint64_t end = offset + bytes.size();
  const bool at_end = offset == decoded_->size();
  if (!pending_) {
    appended_from_ = at_end ? std::optional<uint64_t>(offset) : std::nullopt;
  } else if (!at_end) {
    appended_from_.reset();
  }
  if (end > decoded_->size()) {
    try {
      decoded_->resize(static_cast<std::size_t>(end), '\0');
    } catch (const std::bad_alloc&) {
      return io_error(IoKind::OutOfMemory, fmt::format("cannot grow the decoded content to {} bytes", end));
    }
  }
  std::memcpy(decoded_->data() + offset, bytes.data(), bytes.size());
  pending_ = true;
  return uint64_t{bytes.size()};
}

Status Coded::truncate(uint64_t length) {
  KS_TRY(length == 0 ? load_emptied() : load_decoded());
  if (length > decoded_->max_size()) {
    return io_error(IoKind::InvalidInput, "decoded write range exceeds addressable memory");
  }
  try {
    decoded_->resize(static_cast<std::size_t>(length), '\0');
  } catch (const std::bad_alloc&) {
    return io_error(IoKind::OutOfMemory, fmt::format("cannot grow the decoded content to {} bytes", length));
  }
  pending_ = true;
  appended_from_.reset();
  return ok();
}

Status Coded::reserve(uint64_t capacity) {
  KS_TRY(load_decoded());
  if (capacity <= decoded_->size()) return ok();
  if (capacity > decoded_->max_size()) {
    return io_error(IoKind::InvalidInput, "decoded write range exceeds addressable memory");
  }
  try {
    decoded_->reserve(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return io_error(IoKind::OutOfMemory, fmt::format("cannot reserve {} bytes of decoded content", capacity));
  }
  return ok();
}

Status Coded::write_bytes(std::string_view bytes) {
  KS_TRY(load_emptied());
  pending_ = true;
  appended_from_.reset();
  KS_TRY(pwrite_all(0, bytes));
  KS_TRY(publish());
  return inner_.flush();
}

Result<std::optional<uint64_t>> Coded::append_at_end(std::string_view bytes) {
  // Content with writes of its own still to publish (or held for a scope)
  // takes the bytes where it ends, to be published with those writes.
  if (bytes.empty() || pending_ || held_) return std::optional<uint64_t>();
  std::optional<std::string> path = local_file_beneath(inner_);
  if (!path) return std::optional<uint64_t>();
  // A coded file is read whole, extended and written whole again: the turn
  // of the file's writers in every process holds off the others' appends
  // from the read to the publication, and the content is read as it stands
  // once the turn began (what this handle loaded earlier may be older).
  KS_ASSIGN_OR_RETURN(local::WritersTurn turn, local::WritersTurn::for_write(*path));
  const bool kept = decoded_.has_value();
  forget_decoder();
  decoded_.reset();
  KS_TRY(inner_.close());
  if (!kept && (coding_ == ContentCoding::Gzip || coding_ == ContentCoding::Zstd)) {
    KS_ASSIGN_OR_RETURN(std::optional<uint64_t> appended, append_unit(*path, bytes));
    if (appended) return appended;
  }
  Result<uint64_t> landed = [&]() -> Result<uint64_t> {
    KS_TRY(load_decoded());
    const uint64_t offset = decoded_->size();
    KS_TRY(pwrite_all(offset, bytes));
    // Read in this turn already: written as it is held.
    KS_TRY(write_encoded());
    KS_TRY(inner_.flush());
    return offset;
  }();
  // A failed append leaves nothing of itself to a later publication; the
  // content is read again when next needed, as after a publication of a
  // handle that held none.
  if (!landed || !kept) {
    decoded_.reset();
    pending_ = false;
  }
  if (!landed) return std::move(landed).error();
  return std::optional<uint64_t>(*landed);
}

namespace {

// What tells one stored file from another, and a file from itself once
// changed: its device and inode, its length and its change times.
struct StoredStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified = 0, changed = 0;
  bool same_version(const StoredStamp& other) const {
    return size == other.size && modified == other.modified && changed == other.changed;
  }
};

std::optional<StoredStamp> stamp_of(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return StoredStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                     static_cast<uint64_t>(status.st_size),
                     int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec,
                     int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

// The decoded sizes of coded files this process counted or appended to,
// each with the stamp of the file it is the size of: a file changed by
// anyone since no longer matches and is counted again.
class DecodedSizes {
 public:
  std::optional<uint64_t> find(const StoredStamp& stamp, ContentCoding coding) {
    std::lock_guard lock(mutex_);
    auto found = sizes_.find({stamp.device, stamp.inode});
    if (found == sizes_.end() || found->second.coding != coding || !found->second.stamp.same_version(stamp)) {
      return std::nullopt;
    }
    return found->second.decoded;
  }
  void remember(const StoredStamp& stamp, ContentCoding coding, uint64_t decoded) {
    std::lock_guard lock(mutex_);
    if (sizes_.size() >= kRemembered) sizes_.clear();
    sizes_[{stamp.device, stamp.inode}] = Entry{stamp, coding, decoded};
  }

 private:
  static constexpr std::size_t kRemembered = 4096;
  struct Entry {
    StoredStamp stamp;
    ContentCoding coding;
    uint64_t decoded;
  };
  std::mutex mutex_;
  std::map<std::pair<uint64_t, uint64_t>, Entry> sizes_;
};

DecodedSizes& decoded_sizes() {
  static auto* sizes = new DecodedSizes();
  return *sizes;
}

}  // namespace

Result<std::optional<uint64_t>> Coded::append_unit(const std::string& path, std::string_view bytes) {
  // gzip members and Zstandard frames follow one another in one file, and
  // every reader of the coding decodes them all, in order: the bytes become
  // one more of them at the file's end, and the content before them is
  // neither held nor coded again. Only its decoded length is needed, the
  // offset the bytes land at: remembered from this process's last count or
  // append while the file stands as it was then, else counted by decoding
  // it as it streams (which also refuses stored bytes of another coding).
  const std::optional<StoredStamp> before = stamp_of(path);
  std::optional<uint64_t> offset;
  if (before) offset = decoded_sizes().find(*before, coding_);
  if (!offset) {
    KS_ASSIGN_OR_RETURN(offset, count_stored());
    std::optional<StoredStamp> counted = stamp_of(path);
    if (before && counted && counted->same_version(*before)) decoded_sizes().remember(*counted, coding_, *offset);
  }
  // One complete member or frame of the bytes, its coder sized to them (a
  // Zstandard frame then also states its size).
  std::string unit;
  coding::StringSink sink(unit);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<coding::Encoder> encoder,
                      coding::make_encoder(iobase::to_content_encoding(coding_), level_, sink));
  KS_TRY(encoder->expect_input_size(bytes.size()));
  KS_TRY(encoder->write(bytes));
  KS_TRY(encoder->finish());
  KS_ASSIGN_OR_RETURN(std::optional<uint64_t> landed, inner_.append_at_end(unit));
  // A handle beneath without an append of its own takes the whole road.
  if (!landed) return std::optional<uint64_t>();
  if (std::optional<StoredStamp> after = stamp_of(path);
      after && before && after->inode == before->inode && after->size == before->size + unit.size() &&
      *landed == before->size) {
    decoded_sizes().remember(*after, coding_, *offset + bytes.size());
  }
  return std::optional<uint64_t>(*offset);
}

Status Coded::clear() {
  forget_decoder();
  decoded_.reset();
  pending_ = false;
  return inner_.clear();
}

Status Coded::remove(bool recursive) {
  forget_decoder();
  decoded_.reset();
  pending_ = false;
  return inner_.remove(recursive);
}

Status Coded::flush() {
  KS_TRY(publish());
  return inner_.flush();
}

Status Coded::open() {
  KS_TRY(inner_.open());
  return load_decoded();
}

Status Coded::close() {
  KS_TRY(publish());
  forget_decoder();
  decoded_.reset();
  return inner_.close();
}

Status Coded::discard() {
  forget_decoder();
  decoded_.reset();
  pending_ = false;
  return inner_.discard();
}

}  // namespace kestrum::coded
