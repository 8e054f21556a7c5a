#pragma once
// The object requests of the three stores: reads (whole, ranged, resumed
// after a broken connection), metadata, listing pages, single-request and
// multipart/block/resumable uploads, batched deletes, bucket creation and
// deletion. Every operation takes the shared client and an object named by
// bucket (Azure: container) and key.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/request.h"

namespace kestrum::objstore {

// The GET request of an object.
StoreRequest get_object_request(const S3Client& client, std::string_view bucket, std::string_view key);

struct ObjectHead {
  uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> content_type;
  std::optional<std::string> generation;  // Google Cloud Storage
  // The object's user metadata, each piece named without the store's
  // prefix (asked of Google Cloud Storage only with `with_metadata`).
  HeaderList user_metadata;
};
// None when the object does not exist.
Result<std::optional<ObjectHead>> head_object(S3Client& client, std::string_view bucket, std::string_view key,
                                              bool with_metadata = false);

// What a write asks of the object it replaces: nothing (the last writer
// wins), that none stands at the key, or that the one standing is still the
// version a rewrite was computed from (its ETag; on Google Cloud Storage
// its generation). A store that refuses the condition answers 412 or 409,
// which is a Conflict error.
struct WriteCondition {
  enum class Is : uint8_t { Anything, Absent, Version } is = Is::Anything;
  std::string version;
  static WriteCondition anything() { return {}; }
  static WriteCondition absent() { return {Is::Absent, {}}; }
  static WriteCondition of_version(std::string version) { return {Is::Version, std::move(version)}; }
};

// How often a rewrite whose conditional publication another writer beat is
// computed again from what stands, and the wait before the next attempt
// (growing with the attempt, jittered, so rivals do not meet again).
inline constexpr uint32_t kRewriteAttempts = 12;
void wait_before_rewrite_attempt(uint32_t attempt);
// The error of a rewrite that another writer's publication beat (its last
// attempt, for one retried): nothing of it was written.
Error lost_race_error(std::string_view location);

// The whole object in one request; a missing object is an Absent error.
Result<std::string> read_object_bytes(S3Client& client, std::string_view bucket, std::string_view key);

// What a reader already knows of an object from the store's last answer
// about it: its size and the version of that size (an ETag; on Google
// Cloud Storage a generation).
struct StatedObject {
  uint64_t size = 0;
  std::string version;
};

// Gives the buffer a whole read fills: exactly `size` bytes. It is asked
// again, with the new size, when the object changed while it was read and
// is read anew; what an earlier buffer holds then is of no use.
using WholeReadBuffer = std::function<Result<std::span<char>>(uint64_t size)>;
// The buffer of a whole read in `out`, resized to each size asked (a size
// that cannot be allocated is an OutOfMemory error).
WholeReadBuffer string_whole_read_buffer(std::string& out);

// The whole object into the buffer `place` gives for the size the store
// states (asked first unless `stated` names it and its version); answers
// that size. The object is asked for in one request of that version while
// the request timeout leaves its body time to arrive on a slow link, a
// larger one in ranges of that version fetched a few at once; each answer
// is checked against that size, and every request after the first names
// the version the first answer gave. An object replaced meanwhile is read
// again, whole, in its new version: the content is always one version. A
// missing object is an Absent error. With `version`, the version read is
// left in it, none when the store names none. With `described` (and no
// `stated`), the metadata answer of the version read is left in it, its
// user metadata included.
Result<uint64_t> read_whole_object_into(S3Client& client, std::string_view bucket, std::string_view key,
                                        const WholeReadBuffer& place, std::optional<std::string>* version = nullptr,
                                        std::optional<StatedObject> stated = std::nullopt,
                                        ObjectHead* described = nullptr);

// read_whole_object_into, into a string.
Result<std::string> read_whole_object(S3Client& client, std::string_view bucket, std::string_view key,
                                      std::optional<std::string>* version = nullptr,
                                      std::optional<StatedObject> stated = std::nullopt,
                                      ObjectHead* described = nullptr);

// Reads the bytes from `start` to the inclusive `end` (or the object's end)
// into `sink`, reconnecting after a broken connection from where the body
// stopped. Every reconnection asks for the version first read (If-Match on
// its ETag, or its Google generation) and fails when the object changed or
// vanished; a body that ends before the range the store promised is an
// unexpected-end error, so a truncated read is never reported as complete.
// A missing object is an Absent error. Answers the number of bytes read.
// With `pinned`, the version it holds is asked for from the first request
// on (a changed object is then an error), and the version read is left in
// it, so that several reads of one object see one version.
// Every answer must carry the bytes asked for: a partial answer names its
// range, which must be the one asked (cut at the object's end), and its
// length; the object's size it states must agree with `known_total` and
// with earlier answers; a body longer than promised, or a 2xx answer that
// holds the store's error document, is an error, never content. A body that
// does not arrive within the request timeout is not asked for again.
Result<uint64_t> read_object_stream(S3Client& client, std::string_view bucket, std::string_view key, uint64_t start,
                                    std::optional<uint64_t> end, const std::function<void(std::string_view)>& sink,
                                    std::optional<std::string>* pinned = nullptr,
                                    std::optional<uint64_t> known_total = std::nullopt);

// Reads up to buffer.size() bytes from `offset` into the buffer; answers
// how many (fewer only at the object's end). No request for an empty buffer.
// With `stated_size` (what the store said of the object), the answer must
// agree with it, and with `pinned` the version is asked for and learnt, as
// in read_object_stream.
Result<uint64_t> read_range_into(S3Client& client, std::string_view bucket, std::string_view key, uint64_t offset,
                                 std::span<char> buffer, std::optional<uint64_t> stated_size = std::nullopt,
                                 std::optional<std::string>* pinned = nullptr);

struct ListedObject {
  std::string key;
  uint64_t size = 0;
  std::optional<std::string> etag;
};
struct ListPage {
  std::vector<ListedObject> objects;
  std::vector<std::string> prefixes;
  std::optional<std::string> continuation;
  // Whether the store says more pages follow (S3 says so apart from the
  // token; the other stores by giving one).
  bool truncated = false;
};
// A key or prefix of an S3 listing answer: as it came unless the answer was
// URL-encoded; then "%" and two hexadecimal digits are that byte and "+" a
// space ("%" without two digits stays "%"). Bytes that decode to no UTF-8
// leave the text as it came.
std::string decode_listing_name(bool encoded, std::string_view text);
// One listing page: S3 ListObjectsV2, Google objects.list, Azure ListBlobs.
Result<ListPage> list_objects(S3Client& client, std::string_view bucket, std::string_view prefix,
                              std::optional<std::string_view> delimiter, std::optional<std::string_view> continuation,
                              uint32_t max_keys);

// Stores the content as one object in one request; answers its ETag when
// the store gives one.
// The user metadata goes with it: as headers (S3, Azure) or in the object's
// description (Google Cloud Storage).
// The write is made on `condition`; `written` receives the version of the
// stored object in the form a later condition names it (none when the store
// gives none).
Result<std::optional<std::string>> put_object(S3Client& client, std::string_view bucket, std::string_view key,
                                              std::string_view content, std::string_view content_type = {},
                                              UserMetadata metadata = {}, const WriteCondition& condition = {},
                                              std::optional<std::string>* written = nullptr);

// Stores the content as one object only if the key holds none, in one
// conditional request: true when this request created it, false when the
// store refused because the object exists.
Result<bool> put_object_if_absent(S3Client& client, std::string_view bucket, std::string_view key,
                                  std::string_view content, std::string_view content_type = {});

// The bytes of an upload of known length, read part by part.
struct UploadSource {
  coding::ByteSource& reader;
  // The size of every part but the last; greater than 0.
  uint64_t part_size;
  // The byte count the whole upload has.
  uint64_t total;
  // The bytes not yet read into parts.
  uint64_t remaining;
};

// Reads the next part of the upload into `part`, which serves every part
// and only grows: true when a part was read, false when nothing remains
// (`part` untouched). An interrupted read is asked again; a source that
// ends early is the Io error UnexpectedEof "expected {total} bytes to
// upload, got {got}". A failure leaves `remaining` as it was.
Result<bool> fill_upload_part(UploadSource& source, std::string& part);

// Stores the `total` bytes of `reader` in parts of about `part_size` bytes
// (S3 multipart, Azure blocks, Google resumable session), holding one part
// at a time; the object exists only once the store confirmed the whole of
// it. The condition goes with the request that makes the object (S3
// CompleteMultipartUpload, Azure PutBlockList, the opening of the Google
// session), as in put_object.
Result<std::optional<std::string>> upload_in_parts(S3Client& client, std::string_view bucket, std::string_view key,
                                                   coding::ByteSource& reader, uint64_t total, uint64_t part_size,
                                                   std::string_view content_type = {}, UserMetadata metadata = {},
                                                   const WriteCondition& condition = {},
                                                   std::optional<std::string>* written = nullptr);

// An upload in parts fed one part at a time, so content of any length is
// sent while it is produced and no more than a part is held: an S3
// multipart upload, Azure blocks committed by a block list, or a Google
// resumable session. Started with the object's content type and metadata
// (the client's added) and, for Google, the write condition; each part is
// sent as it is handed over and the last goes with the completion, which
// makes the object on the condition (S3 and Azure name it there; Google at
// the start). Any failure after the start ends the upload (S3 parts
// aborted, the Google session cancelled; Azure keeps uncommitted blocks,
// which the store drops and never shows as the blob), and so does dropping
// it unfinished: no object appears. A forked child that inherited it
// neither sends to it nor ends it.
class PartUpload {
 public:
  static Result<PartUpload> start(S3Client& client, std::string_view bucket, std::string_view key,
                                  std::string_view content_type = {}, UserMetadata metadata = {},
                                  const WriteCondition& condition = {}, uint64_t part_size = 0,
                                  std::optional<uint64_t> total = std::nullopt);
  PartUpload(PartUpload&& other) noexcept;
  PartUpload& operator=(PartUpload&&) = delete;
  ~PartUpload();

  // `total` is the whole length when it is known before the first part
  // (Google names it in every chunk then; a stream's chunks leave it open
  // until the last).
  // The size of every part but the last, `part_size` (0: the client's
  // part-size setting) as the store takes it: at least 5 MiB on S3, a
  // multiple of 256 KiB on Google.
  uint64_t part_size() const noexcept { return part_; }
  // Sends the next part, which is not the last and holds the part size.
  Status send(std::string_view part);
  // Sends `last` (may be empty) and makes the object of all parts sent on
  // `condition` (Google: the one given at the start; another is refused);
  // `written` receives its version. A refusal (a Conflict when the
  // condition lost) ends the upload.
  Result<std::optional<std::string>> complete(std::string_view last, const WriteCondition& condition = {},
                                              std::optional<std::string>* written = nullptr);
  // Discards what was sent; nothing when the upload already ended.
  void abort() noexcept;

 private:
  PartUpload(S3Client& client, std::string_view bucket, std::string_view key, std::string id,
             const WriteCondition& condition);
  Status send_s3_part(std::string_view part);
  Status send_azure_block(std::string_view part);
  // Sends the request of one part; a failed exchange or a refusal ends the
  // upload.
  Result<StoreAnswer> send_or_abort(const StoreRequest& request);
  // Sends `part` from `offset_` on, resending what the session did not
  // keep; `last` carries the total.
  Result<StoreAnswer> send_gcs_chunk(std::string_view part, bool last);

  S3Client* client_;
  // The process that started the upload.
  int64_t owner_;
  std::string bucket_, key_;
  // S3: the upload id; Google: the session URI; Azure: none.
  std::string id_;
  // The condition the Google session was opened on.
  WriteCondition condition_;
  // What the Azure block list gives the blob.
  std::string content_type_;
  HeaderList metadata_;
  // S3: the completion document so far; Azure: the block list so far.
  std::string listing_;
  uint64_t part_ = 0;
  std::optional<uint64_t> total_;
  uint64_t offset_ = 0;  // Google: the bytes the session holds
  uint32_t next_ = 0;    // S3 part number - 1; Azure block counter
  bool finished_ = false;
};

// Whether content of `size` bytes is uploaded in parts: when it is not empty
// and reaches the multipart threshold or the store's single-request limit,
// whichever is smaller.
bool uploads_in_parts(StoreKind kind, uint64_t multipart_threshold, uint64_t size);

// One request or parts, by uploads_in_parts.
Result<std::optional<std::string>> write_object(S3Client& client, std::string_view bucket, std::string_view key,
                                                std::string_view content, std::string_view content_type = {},
                                                UserMetadata metadata = {}, const WriteCondition& condition = {},
                                                std::optional<std::string>* written = nullptr);

// The part size a store accepts for a requested size.
uint64_t store_part_size(StoreKind kind, uint64_t requested);

// Deletes one object; a missing object is no error.
Status delete_object(S3Client& client, std::string_view bucket, std::string_view key);

// Deletes many objects (S3: one quiet DeleteObjects request per 1000 keys);
// missing objects count as deleted. The first key the store refused to
// delete is the error.
Status delete_objects(S3Client& client, std::string_view bucket, std::span<const std::string> keys);
// The body of one S3 DeleteObjects request.
std::string delete_objects_body(std::span<const std::string> keys);

// Creates a bucket (container); an existing one owned by the caller is no error.
Status create_bucket(S3Client& client, std::string_view bucket);
// Deletes a bucket (container); a missing one is no error.
Status delete_bucket(S3Client& client, std::string_view bucket);

// Text with the five XML special characters escaped.
std::string xml_escape(std::string_view text);

}  // namespace kestrum::objstore
