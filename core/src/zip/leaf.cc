/*
 * Gives one archive member the interface of a file handle. Reads look first at the edit buffer in
 * `edits_` and, when none is loaded, look up the member's entry and decode from the archive.
 * Positioned writes and truncation go through `edits_`, and flush or close hands them to the
 * archive, while write_bytes and remove change the archive directly and commit it. Sequential
 * preads share one parked reader, so that they need not decode from the beginning each time.
 */
#include "kestrum/zip/leaf.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrum/parallel/blocking.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/url_path.h"
#include "kestrum/zip/folder.h"
#include "kestrum/zip/name.h"

namespace kestrum::zip {

namespace {

// Tries each segment between slashes and appends the pairs found, in path order: "a=1/b" is tried
// as "a=1" and then as "b". Segments that give no pair are passed over.
void add_path_partitions(iobase::Partitions& out, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (auto pair = uri::partition_segment(path.substr(start, end - start))) out.push_back(std::move(*pair));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace

// Only the last segment counts, after trailing slashes are dropped, so "a/b.csv" is judged as
// "b.csv".
media_type::MediaType member_media_type(std::string_view key) {
  const std::string_view trimmed = trim_trailing_slashes(key);
  const std::size_t slash = trimmed.rfind('/');
  return media_type::media_type_from_filename(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// Collects from the outside in: the archive's URL first, then the segments of its location's
// fragment, then the path inside the archive. A part that does not convert or decode is left out
// without an error.
iobase::Partitions zip_partitions(const ZipArchive& archive, std::string_view path) {
  iobase::Partitions out;
  const uri::Uri archive_location = archive.member_location("");
  // Assigns and does not append, so it has to come before the other two sources.
  if (auto url = archive_location.into_url()) out = uri::url_partitions(*url);
  if (const auto fragment = archive_location.fragment()) {
    if (auto decoded = uri::percent_decode(Text::from_lossy(*fragment), Word("uri fragment"))) {
      add_path_partitions(out, decoded->view());
    }
  }
  add_path_partitions(out, path);
  return out;
}

Error zip_move_refusal() { return error_unsupported(Word("move_into from an unbound handle"), "memory"); }

// Members are initialised in the order the class declares them. `archive_` and `key_` must be
// declared before `location_` and `derived_media_`, which are computed from them; the parameters
// are already moved from by then.
ZipMember::ZipMember(std::shared_ptr<ZipArchive> archive, std::string key)
    : archive_(std::move(archive)), key_(std::move(key)), location_(archive_->member_location(key_)),
      derived_media_(member_media_type(key_)) {}

// Looked up by key on each call, as the handle keeps no copy of the entry.
Result<std::optional<ZipEntry>> ZipMember::entry() const { return archive_->find_member_entry(key_); }

std::optional<uri::Url> ZipMember::url() const {
  auto url = location_.into_url();
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Returns the number of bytes read, which is below the request only at the end of the content. A
// missing member reads as empty, not as an error.
Result<uint64_t> ZipMember::pread(uint64_t offset, std::span<char> destination) const {
  if (const std::string* buffer = edits_.buffer()) {
    if (offset >= buffer->size()) return uint64_t{0};
    const uint64_t n = std::min<uint64_t>(destination.size(), buffer->size() - offset);
    std::copy_n(buffer->data() + offset, n, destination.data());
    return n;
  }
  if (destination.empty()) return uint64_t{0};
  KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> found, entry());
  if (!found) return uint64_t{0};
  const uint64_t generation = archive_->generation();
  std::unique_ptr<ByteSource> reader;
  {
    auto lock = parallel::lock_blocking(resume_mutex_);
    // A parked reader is usable only if it stands exactly at `offset`, and if both the member's
    // header offset and the archive's generation are unchanged; otherwise it could deliver the
    // content of an older state.
    if (resume_ && resume_->offset == offset && resume_->stamp == found->local_header_offset &&
        resume_->generation == generation) {
      reader = std::move(resume_->reader);
    }
    // Clears the slot in both cases: the reader was just taken out, or it does not fit this read.
    // The lock is not held while decoding, so a concurrent pread finds the slot empty and opens a
    // reader of its own.
    resume_.reset();
  }
  if (!reader) {
    KS_ASSIGN_OR_RETURN(reader, archive_->open_member_reader(*found, offset));
  }
  uint64_t done = 0;
  // A reader may return fewer bytes than asked, and only 0 means the end.
  while (done < destination.size()) {
    KS_ASSIGN_OR_RETURN(const uint64_t got, reader->read(destination.subspan(done)));
    if (got == 0) break;
    done += got;
  }
  if (done > 0) {
    auto lock = parallel::lock_blocking(resume_mutex_);
    // Parks the reader at the place it has reached: after 100 bytes read from 0, a pread at 100
    // carries on with it. If several reads overlap, the last to finish keeps the slot. A read that
    // failed returned earlier, so its reader is dropped.
    resume_ = Resume{std::move(reader), offset + done, found->local_header_offset, generation};
  }
  return done;
}

// `position` is where the stream starts in the uncompressed content. A missing member gives an
// empty stream.
Result<iobase::ByteStreamPtr> ZipMember::pstream_bytes(uint64_t position, uint64_t batch_size) const {
  if (const std::string* buffer = edits_.buffer()) {
    // The stream keeps its own copy: later edits never reach a stream already handed out.
    return iobase::open_byte_stream(iobase::bytes_source(std::make_shared<const std::string>(*buffer), position),
                                    batch_size);
  }
  KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> found, entry());
  if (!found) return iobase::open_byte_stream(iobase::empty_byte_source(), batch_size);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> reader, archive_->open_member_reader(*found, position));
  return iobase::open_byte_stream(std::move(reader), batch_size);
}

Result<uint64_t> ZipMember::pwrite(uint64_t offset, std::string_view bytes) {
  // Tests by subtraction, as offset + size could wrap around to a small number.
  if (offset > std::numeric_limits<uint64_t>::max() - bytes.size()) {
    return zip_io_error(IoKind::InvalidInput, "the written member range exceeds addressable memory");
  }
  KS_TRY(edits_.pwrite(*archive_, key_, offset, bytes));
  return uint64_t{bytes.size()};
}

// There is no way to report an error here, so an archive that cannot be read gives 0, just like a
// missing member.
uint64_t ZipMember::size() const {
  if (const std::string* buffer = edits_.buffer()) return buffer->size();
  const Result<std::optional<ZipEntry>> found = entry();
  return found && *found ? (*found)->uncompressed_size : 0;
}

uint64_t ZipMember::capacity() const {
  if (const std::string* buffer = edits_.buffer()) return buffer->capacity();
  return size();
}

// Loads the content for editing first, as the capacity belongs to the edit buffer. A request below
// the present capacity changes nothing.
Status ZipMember::reserve(uint64_t capacity) {
  KS_ASSIGN_OR_RETURN(std::string * buffer, edits_.load(*archive_, key_));
  if (capacity <= buffer->capacity()) return ok();
  const std::size_t size = buffer->size();
  // Grows by resizing so that a failure comes back as a Status. The resize after it restores the
  // length, and the capacity gained stays.
  KS_TRY(resize_buffer(*buffer, capacity));
  buffer->resize(size);
  return ok();
}

Status ZipMember::truncate(uint64_t length) { return edits_.truncate(*archive_, key_, length); }

// Comes from the archive's entry even while a buffer is loaded, so edits not yet flushed do not
// move it.
std::optional<int64_t> ZipMember::modified_ns() const {
  const Result<std::optional<ZipEntry>> found = entry();
  if (!found || !*found) return std::nullopt;
  return (*found)->modified_nanos;
}

const media_type::MediaType& ZipMember::media_type() const {
  return explicit_media_ ? *explicit_media_ : derived_media_;
}

// Gathers what choose_member_coding decides on: the existing entry, whether the content is already
// compressed, and the archive's default. An archive that cannot be read counts as having no entry.
MemberCoding ZipMember::coding_for_write() const {
  const Result<std::optional<ZipEntry>> found = entry();
  const media_type::MediaType& media = media_type();
  const auto encodings = media.encodings();
  using mime_type::KnownMime;
  bool compressed = !encodings.empty() && (encodings.back().is(KnownMime::Gzip) ||
                                           encodings.back().is(KnownMime::Zlib) ||
                                           encodings.back().is(KnownMime::Zstd));
  // These formats usually compress their own content, or, for tar, are grouped with those that do.
  for (const KnownMime archive_type : {KnownMime::Zip, KnownMime::SevenZip, KnownMime::Rar, KnownMime::Tar}) {
    compressed = compressed || media.base().is(archive_type);
  }
  return choose_member_coding(found ? *found : std::nullopt, compressed, archive_->settings().default_coding);
}

Status ZipMember::flush() { return edits_.flush(*archive_, key_, coding_for_write()); }

Status ZipMember::open() {
  KS_TRY(edits_.load(*archive_, key_));
  return ok();
}

// The buffer is unloaded only after the flush succeeded. If that fails, the edits stay loaded and
// close can be called again.
Status ZipMember::close() {
  KS_TRY(flush());
  edits_.unload();
  return ok();
}

Status ZipMember::discard() {
  edits_.discard();
  return ok();
}

// "a/b.csv" gives the folder "a", and a member without a slash gives the folder with the empty
// path.
Result<std::optional<iobase::IOBaseVariant>> ZipMember::parent() const {
  const std::string_view trimmed = trim_trailing_slashes(key_);
  const std::size_t slash = trimmed.rfind('/');
  std::string path = slash == std::string_view::npos ? std::string() : std::string(trimmed.substr(0, slash));
  return std::optional<iobase::IOBaseVariant>(zip_folder_at(archive_, std::move(path)));
}

Result<iobase::IOBaseVariant> ZipMember::joinpath(std::string_view name) const {
  return zip_io_error(IoKind::NotADirectory, fmt::format("expected a container to resolve {} against, got the file {}",
                                                     name, archive_->member_location_text(key_)));
}

iobase::Partitions ZipMember::partitions() const { return zip_partitions(*archive_, key_); }

iobase::StorageKind ZipMember::kind() const {
  const Result<std::optional<ZipEntry>> found = entry();
  // An archive that cannot be read is no proof of absence (as for paths).
  if (!found) return iobase::StorageKind::File;
  // Unknown is reported only when the lookup succeeded and found no entry.
  return *found ? iobase::StorageKind::File : iobase::StorageKind::Unknown;
}

bool ZipMember::is_tabular() const { return media_type().base().is_tabular(); }

// Content in the edit buffer is already in memory and a missing member has nothing to decode, so
// only a stored entry is put to the archive's check.
Status ZipMember::check_whole_read() const {
  if (edits_.buffer() != nullptr) return ok();
  KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> found, entry());
  if (!found) return ok();
  return archive_->check_whole_read(*found);
}

Result<std::string> ZipMember::read_bytes() const {
  if (const std::string* buffer = edits_.buffer()) return *buffer;
  return archive_->read_member_bytes(key_);
}

// The range is cut to the content: 50 bytes from offset 90 of 100 give 10, and an offset at or
// past the end gives an empty string.
Result<std::string> ZipMember::read_range(uint64_t offset, uint64_t length) const {
  if (const std::string* buffer = edits_.buffer()) {
    // Needed before substr, which shortens a length that is too long but throws when the offset
    // lies beyond the end.
    if (offset >= buffer->size()) return std::string();
    return buffer->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  KS_ASSIGN_OR_RETURN(const std::optional<ZipEntry> found, entry());
  const uint64_t size = found ? found->uncompressed_size : 0;
  const uint64_t wanted = offset < size ? std::min(length, size - offset) : 0;
  if (wanted == 0) return std::string();
  // `found` holds an entry here, because without one the size is 0 and the function has already
  // returned.
  KS_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> reader, archive_->open_member_reader(*found, offset));
  // Grown as bytes arrive: the size the archive records is not trusted for
  // an allocation.
  std::string out;
  constexpr uint64_t kStep = 65'536;
  while (out.size() < wanted) {
    const std::size_t used = out.size();
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kStep, wanted - used));
    // Adds at most 65,536 bytes ahead of each read, so memory follows what the reader delivers and
    // not the recorded size.
    out.resize(used + want);
    KS_ASSIGN_OR_RETURN(const uint64_t got, reader->read(std::span<char>(out.data() + used, want)));
    // Cuts back to the bytes received, as the loop and the next read position both use out.size().
    out.resize(used + got);
    // Ending before the recorded size is an error here, whereas pread returns the shorter count.
    if (got == 0) return iobase::error_short_read(wanted, offset, used);
  }
  return out;
}

Status ZipMember::write_bytes(std::string_view bytes) {
  // `turn` is not used again but must live until the return, so that the write and the commit fall
  // within the same turn.
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, archive_->begin_commit());
  KS_TRY(archive_->write_member(key_, bytes, coding_for_write()));
  // Dropped only once the new content was accepted: a failed write leaves pending edits as they
  // were, and after success a later flush cannot put them over it.
  edits_.discard();
  return archive_->commit_archive();
}

Status ZipMember::clear() {
  // Pending edits go first, or the buffer would keep answering reads with the old content.
  edits_.discard();
  return archive_->clear_member(key_);
}

// The flag has no effect on a single member. Pending edits are dropped even if the archive has no
// such member.
Status ZipMember::remove(bool) {
  KS_ASSIGN_OR_RETURN(ArchiveCommit turn, archive_->begin_commit());
  edits_.discard();
  KS_ASSIGN_OR_RETURN(const bool removed, archive_->remove_member(key_));
  // Removing an absent member succeeds, and with nothing changed there is nothing to commit.
  if (!removed) return ok();
  return archive_->commit_archive();
}

Result<uint64_t> ZipMember::move_into(IOBase&) { return zip_move_refusal(); }

}  // namespace kestrum::zip
