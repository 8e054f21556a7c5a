// Uploads in parts on the three stores (S3 multipart uploads, Azure blocks
// and block lists, Google resumable sessions), fed part by part by output
// streams and by whole-content writes alike, and the choice between one
// request and parts.
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>
#include <unistd.h>

#include "kestrum/auth/digest.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/objstore/encryption.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/objstore/object_requests.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/xml/element.h"

namespace kestrum::objstore {

namespace {

// The returned view may alias the argument, so start() copies it into a string before using it in
// headers.
std::string_view default_content_type(std::string_view content_type) {
  return content_type.empty() ? std::string_view("application/octet-stream") : content_type;
}

// The block ids of one Azure upload: a number drawn for the upload (14
// digits) and the block counter (10 digits), 24 decimal digits in base64,
// so every id of every upload has one length and two uploads to one blob
// never put a block under the other's id before either commits.
std::string azure_upload_tag() {
  std::random_device device;
  // Two 32-bit draws fill 64 bits, and the remainder keeps at most 14 decimal digits. The format
  // pads with zeros, so a draw of 42 gives "00000000000042".
  const uint64_t drawn = (static_cast<uint64_t>(device()) << 32 | device()) % 100'000'000'000'000ull;
  return fmt::format("{:014}", drawn);
}

// A 32-bit counter has at most 10 digits (4294967295), so the padding holds the text at 24
// characters and its base64 at 32. The store wants the block ids of a blob to have one length.
std::string azure_block_id(std::string_view tag, uint32_t counter) {
  return auth::base64_encode(fmt::format("{}{:010}", tag, counter));
}

// The end (exclusive) of what a resumable session holds, from its Range
// header ("bytes=0-262143"); 0 when the header is absent.
std::optional<uint64_t> persisted_end(const StoreAnswer& answer) {
  std::optional<std::string_view> range = answer.header("range");
  if (!range) return uint64_t{0};
  // In "bytes=0-262143" the text after the last dash is the last byte held, so the end is 262144.
  // A header that cannot be read gives nullopt, which send_gcs_chunk treats as a failure, unlike
  // an absent header, which means nothing is held yet.
  size_t dash = range->rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> last = read_u64(range->substr(dash + 1));
  if (!last) return std::nullopt;
  return *last + 1;
}

// Versions are compared only when the condition is on a version; for the other kinds the version
// field has no bearing.
bool same_condition(const WriteCondition& a, const WriteCondition& b) {
  return a.is == b.is && (a.is != WriteCondition::Is::Version || a.version == b.version);
}

Error too_many_parts() {
  return io_error(IoKind::InvalidInput, "expected a value small enough to upload in the parts this store accepts");
}

}  // namespace

// Turns a requested size into one the store takes. Applying it to its own result changes nothing,
// so upload_in_parts and start() can both call it and agree. The result for Azure is at least 1,
// which also keeps the division in upload_in_parts away from zero.
uint64_t store_part_size(StoreKind kind, uint64_t requested) {
  switch (kind) {
    case StoreKind::AmazonS3:
      return std::max(requested, kS3MinPart);
    case StoreKind::GoogleCloudStorage:
      // Rounds down to whole 256 KiB units, with one unit as the least: 1000000 becomes 3 units,
      // 786432 bytes, and 100000 becomes 262144. send() refuses a chunk that is not whole units.
      return std::max<uint64_t>(kGcsChunk, requested / kGcsChunk * kGcsChunk);
    case StoreKind::AzureBlobStorage:
      return std::max<uint64_t>(1, requested);
  }
  return requested;
}

// Opens the upload on the store where one is needed and returns the object that carries it on. The
// condition goes out here only for Google; S3 and Azure get theirs from complete(). A part_size of
// 0 takes the client's configured size, and total may be absent when the length is not known yet.
Result<PartUpload> PartUpload::start(S3Client& client, std::string_view bucket, std::string_view key,
                                     std::string_view content_type, UserMetadata given,
                                     const WriteCondition& condition, uint64_t part_size,
                                     std::optional<uint64_t> total) {
  const HeaderList metadata = upload_metadata_with_client(client.store_kind, given, client.settings.options.metadata);
  // The merged metadata is checked, not just what the caller gave, and this comes before a request
  // is sent, so a refusal leaves nothing open on the store.
  KS_TRY(check_upload_metadata(client.store_kind, metadata));
  const std::string type(default_content_type(content_type));
  std::string id;
  switch (client.store_kind) {
    case StoreKind::AmazonS3: {
      StoreRequest start = new_request("POST", "CreateMultipartUpload", bucket, key);
      start.with_query("uploads", "");
      start.with_header("content-type", type);
      add_metadata_headers(start, client.store_kind, metadata);
      apply_write_encryption(start, client.store_kind, client.encryption);
      start = add_store_parameters(client, std::move(start));
      // An object sent in parts is stored in the class asked for, as one sent whole.
      if (const auto& storage_class = client.settings.properties.s3.storage_class)
        start.with_header("x-amz-storage-class", *storage_class);
      KS_ASSIGN_OR_RETURN(StoreAnswer started, execute_request(client, start));
      if (!accepted(started)) return store_error(client, start, started);
      auto root = xml::parse_xml_root(started.body, "InitiateMultipartUploadResult");
      if (!root) return malformed(client, start, 200, root.error());
      const xml::XmlElement* upload_id = root->child("UploadId");
      if (upload_id == nullptr)
        return malformed(client, start, 200, "<InitiateMultipartUploadResult> without <UploadId>");
      if (upload_id->text.empty()) return malformed(client, start, 200, "empty <UploadId>");
      id = std::string(upload_id->text);
      break;
    }
    case StoreKind::AzureBlobStorage:
      // Blocks need no opening: the block list that commits them makes the blob.
      id = azure_upload_tag();
      break;
    case StoreKind::GoogleCloudStorage: {
      StoreRequest open = new_request("POST", "objects.insert", bucket, key);
      open.path = "/upload" + gcs_bucket_path(bucket) + "/o";
      open.with_query("uploadType", "resumable").with_query("name", std::string(key));
      // Google takes the condition when the session opens and not when it ends, which is why
      // complete() insists on being given the same one.
      add_generation_condition(open, condition);
      open.with_header("content-type", "application/json; charset=UTF-8").with_header("x-upload-content-type", type);
      if (total) open.with_header("x-upload-content-length", std::to_string(*total));
      apply_write_encryption(open, client.store_kind, client.encryption);
      const std::string resource = gcs_object_resource(key, type, metadata);
      open = add_store_parameters(client, std::move(open));
      open.body = resource;
      KS_ASSIGN_OR_RETURN(StoreAnswer opened, execute_request(client, open));
      if (!accepted(opened)) return store_error(client, open, opened);
      std::optional<std::string_view> location = opened.header("location");
      if (!location || location->empty()) return malformed(client, open, 200, "a resumable upload without a Location");
      // The session's URL serves as the upload's id: chunks are put to it and abort() deletes it.
      id = std::string(*location);
      break;
    }
  }
  // From here on the object owns the upload: if it is destroyed before complete() succeeds, its
  // destructor aborts what was opened above.
  PartUpload upload(client, bucket, key, std::move(id), condition);
  upload.total_ = total;
  upload.part_ = store_part_size(client.store_kind, part_size == 0 ? client.settings.options.part_size : part_size);
  // Azure has had no request yet, so the content type and metadata are kept for the block list
  // that makes the blob. S3 and Google were given them in the opening request.
  if (client.store_kind == StoreKind::AzureBlobStorage) {
    upload.content_type_ = type;
    upload.metadata_ = metadata;
    // The listing is left as an unclosed element: accepted parts are appended to it in order, and
    // complete() adds the closing tag.
    upload.listing_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  } else if (client.store_kind == StoreKind::AmazonS3) {
    upload.listing_ = "<CompleteMultipartUpload>";
  }
  return upload;
}

// The client is held by pointer and must outlive the upload. The process id is recorded so that a
// copy inherited through fork can neither send to the parent's upload nor abort it.
PartUpload::PartUpload(S3Client& client, std::string_view bucket, std::string_view key, std::string id,
                       const WriteCondition& condition)
    : client_(&client), owner_(::getpid()), bucket_(bucket), key_(key), id_(std::move(id)), condition_(condition) {}

// The source is marked finished, so its destructor does nothing. Without that, destroying the
// moved-from object would send an abort for an upload that now belongs to the new one.
PartUpload::PartUpload(PartUpload&& other) noexcept
    : client_(other.client_), owner_(other.owner_), bucket_(std::move(other.bucket_)), key_(std::move(other.key_)),
      id_(std::move(other.id_)), condition_(std::move(other.condition_)),
      content_type_(std::move(other.content_type_)), metadata_(std::move(other.metadata_)),
      listing_(std::move(other.listing_)), part_(other.part_), total_(other.total_), offset_(other.offset_),
      next_(other.next_),
      finished_(std::exchange(other.finished_, true)) {}

PartUpload::~PartUpload() { abort(); }

// Gives the upload up, at most once: the flag is set before anything is sent, so the destructor
// does nothing after an explicit abort or a completed upload. In a process other than the owner
// only that process's own flag changes. The store's answer is dropped, since callers are already
// returning another error or destroying the object.
void PartUpload::abort() noexcept {
  if (std::exchange(finished_, true) || ::getpid() != owner_) return;
  switch (client_->store_kind) {
    case StoreKind::AmazonS3: {
      StoreRequest a = new_request("DELETE", "AbortMultipartUpload", bucket_, key_);
      a.with_query("uploadId", id_);
      // S3 keeps the parts of an unfinished upload until it is aborted or completed, so this
      // request is what releases them.
      a = add_store_parameters(*client_, std::move(a));
      (void)execute_request(*client_, a);
      return;
    }
    case StoreKind::GoogleCloudStorage: {
      StoreRequest d = new_request("DELETE", "objects.insert", bucket_, key_);
      d.url = id_;
      (void)execute_request(*client_, d);
      return;
    }
    case StoreKind::AzureBlobStorage:
      // Blocks never committed are not the blob, and the store drops them.
      return;
  }
}

// Sends a part that is not the last; the final bytes belong to complete(). S3 and Azure parts are
// not measured here, so the caller keeps to the size from store_part_size. A failed send leaves
// the upload aborted, and later calls then get the error below.
Status PartUpload::send(std::string_view part) {
  if (finished_ || ::getpid() != owner_)
    return io_error(IoKind::Other, "a part was sent to an upload in parts that had ended or that another process "
                                   "started");
  switch (client_->store_kind) {
    case StoreKind::AmazonS3: return send_s3_part(part);
    case StoreKind::AzureBlobStorage: return send_azure_block(part);
    case StoreKind::GoogleCloudStorage: {
      // Every chunk of a session but the last is whole units of 256 KiB.
      if (part.empty() || part.size() % kGcsChunk != 0) {
        abort();
        return io_error(IoKind::InvalidInput,
                        fmt::format("expected a chunk of a multiple of {} bytes, got {} bytes", kGcsChunk, part.size()));
      }
      KS_TRY(send_gcs_chunk(part, false));
      return ok();
    }
  }
  return ok();
}

// Returns only accepted answers; on anything else the upload is already aborted, so callers just
// pass the error on. The error is built before abort() sends its own request, so it describes the
// refusal itself.
Result<StoreAnswer> PartUpload::send_or_abort(const StoreRequest& request) {
  Result<StoreAnswer> sent = execute_request(*client_, request);
  if (!sent) {
    abort();
    return std::move(sent).error();
  }
  if (!accepted(*sent)) {
    Error e = store_error(*client_, request, *sent);
    abort();
    return e;
  }
  return sent;
}

Status PartUpload::send_s3_part(std::string_view part) {
  // Part numbers are 32-bit: content that needs more parts is refused.
  if (next_ == UINT32_MAX - 1) {
    abort();
    return too_many_parts();
  }
  const uint32_t number = next_ + 1;
  StoreRequest p = new_request("PUT", "UploadPart", bucket_, key_);
  p.with_query("partNumber", std::to_string(number)).with_query("uploadId", id_);
  // The write encryption settings went with the request that opened the upload; a part carries the
  // headers a read would.
  apply_read_encryption(p, client_->store_kind, client_->encryption);
  p = add_store_parameters(*client_, std::move(p));
  p.body = part;
  KS_ASSIGN_OR_RETURN(StoreAnswer sent, send_or_abort(p));
  // The completion names every part by its ETag: a part the store took
  // without naming it cannot be assembled into the object it belongs to.
  std::optional<std::string_view> tag = sent.header("etag");
  if (!tag) {
    Error e = malformed(*client_, p, sent.status, "the store accepted a part without an ETag");
    abort();
    return e;
  }
  // Parts are listed in ascending number, the order S3 requires. The ETag is escaped because it
  // usually arrives in quotes and becomes XML text here.
  listing_ += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number, xml_escape(*tag));
  next_ = number;
  return ok();
}

Status PartUpload::send_azure_block(std::string_view part) {
  if (next_ == UINT32_MAX) {
    abort();
    return too_many_parts();
  }
  // On Azure next_ is the counter of the coming block, used as it is and raised only after the
  // store accepts the block. The order of ids in the listing is the order of the bytes in the
  // blob.
  const std::string id = azure_block_id(id_, next_);
  StoreRequest b = new_request("PUT", "PutBlock", bucket_, key_);
  b.with_query("comp", "block").with_query("blockid", id);
  apply_read_encryption(b, client_->store_kind, client_->encryption);
  b = add_store_parameters(*client_, std::move(b));
  b.body = part;
  KS_TRY(send_or_abort(b));
  // Latest makes the store look for the id among the uncommitted blocks first, then among the
  // committed ones.
  listing_ += "<Latest>" + xml_escape(id) + "</Latest>";
  ++next_;
  return ok();
}

// Sends one chunk, in several requests if the store keeps only some of it. A chunk that is not the
// last returns once all its bytes are held; the last returns only with the finished object. On
// failure the upload is aborted.
Result<StoreAnswer> PartUpload::send_gcs_chunk(std::string_view part, bool last) {
  // Each chunk goes from where the session says its data ends: what it did
  // not keep of one is sent again. The last names the total, and the upload
  // is done only when the store answers it with the finished object.
  const uint64_t base = offset_;
  const uint64_t end = base + part.size();
  uint32_t stalls = 0;
  while (true) {
    const std::string_view rest = part.substr(offset_ - base);
    // The last chunk states the real end, an earlier one the total declared at the start, or "*"
    // while the length is unknown.
    const std::string total = last ? std::to_string(end) : total_ ? std::to_string(*total_) : std::string("*");
    StoreRequest p = new_request("PUT", "objects.insert", bucket_, key_);
    p.url = id_;
    p.with_header("content-range", rest.empty() ? fmt::format("bytes */{}", total)
                                                : fmt::format("bytes {}-{}/{}", offset_, end - 1, total));
    p.body = rest;
    Result<StoreAnswer> sent = execute_request(*client_, p);
    if (!sent) {
      abort();
      return std::move(sent).error();
    }
    if (accepted(*sent)) {
      // A session finishes when a chunk reaches its stated total. A caller that declared a total
      // must therefore give the final bytes to complete(), not to send().
      if (!last) {
        abort();
        return malformed(*client_, p, sent->status,
                         fmt::format("the upload was finished after {} bytes, before its end", end));
      }
      offset_ = end;
      return sent;
    }
    // 308 is the session's answer for "not finished, go on"; other statuses that are not accepted
    // end the upload.
    if (sent->status != 308) {
      Error e = store_error(*client_, p, *sent);
      abort();
      return e;
    }
    std::optional<uint64_t> held = persisted_end(*sent);
    // The store must hold at least what it reported before and no more than was sent. A lower
    // figure could ask for bytes of earlier chunks, which are gone, and a higher one would put the
    // next substr past the part. An absent Range counts as 0, so it passes only while offset_ is
    // still 0.
    if (!held || *held > end || *held < offset_) {
      abort();
      return malformed(*client_, p, 308, "a resumable upload answered with an unreadable Range");
    }
    // Only answers in a row without progress are counted. With max_attempts at 3, the third such
    // answer gives up, while a single newly kept byte starts the count again; a setting of 0
    // counts as 1.
    stalls = *held > offset_ ? 0 : stalls + 1;
    offset_ = *held;
    if (!last && offset_ == end) return sent;
    if (stalls >= std::max<uint32_t>(1, client_->settings.options.max_attempts)) {
      abort();
      return malformed(*client_, p, 308, fmt::format("the upload session keeps {} bytes and takes no more", offset_));
    }
  }
}

// Sends the final bytes, which may be empty, and makes the object visible. It returns the ETag if
// the store gave one; written gets the generation on Google and the ETag on the other two, and
// stays empty on failure.
Result<std::optional<std::string>> PartUpload::complete(std::string_view last, const WriteCondition& condition,
                                                        std::optional<std::string>* written) {
  if (written != nullptr) written->reset();
  if (finished_ || ::getpid() != owner_)
    return io_error(IoKind::Other, "an upload in parts that had ended or that another process started was completed");
  switch (client_->store_kind) {
    case StoreKind::GoogleCloudStorage: {
      if (!same_condition(condition, condition_)) {
        abort();
        return io_error(IoKind::InvalidInput, "expected the condition the upload session was opened on");
      }
      KS_ASSIGN_OR_RETURN(StoreAnswer done, send_gcs_chunk(last, true));
      // Set before the answer is read, so an error in the checks below does not send a delete for
      // a session that has already become an object.
      finished_ = true;
      // This request is not sent; it only describes the upload to json_answer and to the error
      // below.
      StoreRequest asked = new_request("PUT", "objects.insert", bucket_, key_);
      asked.url = id_;
      KS_ASSIGN_OR_RETURN(json::DocumentNode doc, json_answer(*client_, asked, done));
      // After the last chunk offset_ is the full length sent, so a reported size that differs
      // means the object is not what was uploaded. An answer without a size is let through.
      if (doc.find("size") && json_u64(doc, "size") != offset_)
        return malformed(*client_, asked, done.status,
                         fmt::format("the stored object holds {} of {} bytes", json_u64(doc, "size"), offset_));
      if (written != nullptr) *written = json_text(doc, "generation");
      return json_text(doc, "etag");
    }
    case StoreKind::AzureBlobStorage: {
      if (!last.empty()) KS_TRY(send_azure_block(last));
      StoreRequest c = new_request("PUT", "PutBlockList", bucket_, key_);
      c.with_query("comp", "blocklist");
      c.with_header("x-ms-blob-content-type", content_type_);
      add_metadata_headers(c, client_->store_kind, metadata_);
      // The condition is tested when the list is committed, so blocks may already have been sent
      // by the time it fails.
      add_condition_headers(c, condition);
      apply_write_encryption(c, client_->store_kind, client_->encryption);
      if (const auto& tier = client_->settings.properties.azure.access_tier) c.with_header("x-ms-access-tier", *tier);
      c = add_store_parameters(*client_, std::move(c));
      const std::string document = listing_ + "</BlockList>";
      c.body = document;
      // Whatever the answer, the blocks are spent: committed, or left to the
      // store to drop.
      finished_ = true;
      KS_ASSIGN_OR_RETURN(StoreAnswer done, execute_request(*client_, c));
      if (!accepted(done)) return store_error(*client_, c, done);
      std::optional<std::string> etag;
      if (auto tag = done.header("etag")) etag = std::string(*tag);
      if (written != nullptr) *written = etag;
      return etag;
    }
    case StoreKind::AmazonS3: break;
  }
  // Only S3 gets here, as the other cases return. send_s3_part aborts on its own failures, so the
  // error is just passed on.
  if (!last.empty()) KS_TRY(send_s3_part(last));
  StoreRequest c = new_request("POST", "CompleteMultipartUpload", bucket_, key_);
  c.with_query("uploadId", id_);
  c.with_header("content-type", "application/xml");
  add_condition_headers(c, condition);
  c = add_store_parameters(*client_, std::move(c));
  const std::string document = listing_ + "</CompleteMultipartUpload>";
  c.body = document;
  // finished_ stays false until the answer has been verified, so that each failure below can still
  // abort the upload and release its parts.
  Result<StoreAnswer> done = execute_request(*client_, c);
  if (!done) {
    abort();
    return std::move(done).error();
  }
  // A completion can fail inside a 200 answer: its body is then an Error.
  auto result = xml::parse_xml(done->body);
  // Success takes an accepted status, a body that parses and the expected root element; a 200
  // alone is not enough.
  if (!accepted(*done) || !result || result->name != "CompleteMultipartUploadResult") {
    auto refusal = [&]() -> Error {
      if (!accepted(*done)) return store_error(*client_, c, *done);
      std::string why = !result ? result.error()
                        : result->name == "Error"
                            ? fmt::format("{}: {}", result->child_text("Code"), result->child_text("Message"))
                            : fmt::format("expected <CompleteMultipartUploadResult>, found <{}>", result->name);
      return remote_error("s3", c.operation, done->status, "InternalError", why,
                          request_location_text(*client_, c));
    };
    Error e = refusal();
    abort();
    return e;
  }
  finished_ = true;
  std::optional<std::string> etag;
  if (const xml::XmlElement* tag = result->child("ETag")) etag = tag->text;
  if (written != nullptr) *written = etag;
  return etag;
}

// Fills part with the next min(part_size, remaining) bytes. It returns false, leaving the buffer
// untouched, once nothing remains, and true only with a complete part.
Result<bool> fill_upload_part(UploadSource& source, std::string& part) {
  if (source.remaining == 0) return false;
  const uint64_t n = std::min(source.part_size, source.remaining);
  // Clearing first means a reallocation has no old bytes to copy; the capacity is kept for reuse
  // by the next part.
  part.clear();
  if (part.capacity() < n) {
    auto unaddressable = [n] {
      return io_error(IoKind::Other, fmt::format("expected a value addressable by usize, got {} bytes", n));
    };
    if (n > part.max_size()) return unaddressable();
    // A failed allocation becomes an error result like the size check above, so an oversized part
    // does not throw out of the upload.
    try {
      part.reserve(std::max<uint64_t>({n, uint64_t{part.capacity()} * 2, 8}));
    } catch (const std::exception&) {
      return unaddressable();
    }
  }
  part.resize(n);
  uint64_t filled = 0;
  while (filled < n) {
    Result<uint64_t> read = source.reader.read(std::span<char>(part.data() + filled, n - filled));
    if (!read) {
      const auto* io = error_as<errors::Io>(read.error());
      // An interrupted read is tried again at the same position; other read errors end the upload.
      if (io != nullptr && io->error.kind() == IoKind::Interrupted) continue;
      return std::move(read).error();
    }
    // The source ended before its declared total. With a total of 100, 40 remaining and 10 read
    // into this part, the message reports 70. That sum relies on remaining being lowered only
    // after a part is full.
    if (*read == 0) {
      return io_error(IoKind::UnexpectedEof, fmt::format("expected {} bytes to upload, got {}", source.total,
                                                         source.total - source.remaining + filled));
    }
    // The count is capped at the space offered, so a reader that reports too much cannot push
    // filled past the buffer.
    filled += std::min(*read, n - filled);
  }
  source.remaining -= n;
  return true;
}

Result<std::optional<std::string>> upload_in_parts(S3Client& client, std::string_view bucket, std::string_view key,
                                                   coding::ByteSource& reader, uint64_t total, uint64_t part_size,
                                                   std::string_view content_type, UserMetadata metadata,
                                                   const WriteCondition& condition, std::optional<std::string>* written) {
  if (written != nullptr) written->reset();
  const uint64_t part = store_part_size(client.store_kind, part_size);
  // S3 part numbers and Azure block counters are 32-bit: content that needs
  // more parts is refused before anything is sent.
  const uint64_t parts = total / part + (total % part != 0 ? 1 : 0);
  if (client.store_kind != StoreKind::GoogleCloudStorage && parts > UINT32_MAX) return too_many_parts();
  KS_ASSIGN_OR_RETURN(PartUpload upload,
                      PartUpload::start(client, bucket, key, content_type, metadata, condition, part, total));
  // Every part is whole but the last, which the completion carries: content
  // of exactly n parts is n parts, never an empty one more. A source that
  // fails ends the upload unfinished, so no object appears.
  UploadSource source{reader, part, total, total};
  std::string buffer;
  while (true) {
    KS_ASSIGN_OR_RETURN(bool filled, fill_upload_part(source, buffer));
    // Stops with the last part still in the buffer. For 16 MiB in parts of 8 MiB, the first is
    // sent here and the second goes to complete(). With a total of 0 the buffer is still empty.
    if (!filled || source.remaining == 0) break;
    // An early return here or above destroys upload, whose destructor aborts it if that has not
    // happened yet.
    KS_TRY(upload.send(buffer));
  }
  return upload.complete(buffer, condition, written);
}

// Empty content goes in one request whatever the threshold. A size equal to the threshold already
// goes in parts, and a threshold of 0 sends any other content that way.
bool uploads_in_parts(StoreKind kind, uint64_t multipart_threshold, uint64_t size) {
  // The largest body one request may carry on each store: a threshold set
  // above it still sends larger content in parts.
  uint64_t ceiling = 0;
  switch (kind) {
    // The limits come to 5 GiB, 5 TiB and 5000 MiB in turn.
    case StoreKind::AmazonS3: ceiling = uint64_t{5} << 30; break;
    case StoreKind::GoogleCloudStorage: ceiling = uint64_t{5} << 40; break;
    case StoreKind::AzureBlobStorage: ceiling = uint64_t{5000} << 20; break;
  }
  return size > 0 && size >= std::min(multipart_threshold, ceiling);
}

// Chooses by size between one request and parts, with the same condition and result either way.
// The parts are read from a source over content, so the caller's bytes must stay valid until this
// returns.
Result<std::optional<std::string>> write_object(S3Client& client, std::string_view bucket, std::string_view key,
                                                std::string_view content, std::string_view content_type,
                                                UserMetadata metadata, const WriteCondition& condition,
                                                std::optional<std::string>* written) {
  const s3::ClientOptions& o = client.settings.options;
  if (!uploads_in_parts(client.store_kind, o.multipart_threshold, content.size()))
    return put_object(client, bucket, key, content, content_type, metadata, condition, written);
  coding::ViewSource source(content);
  return upload_in_parts(client, bucket, key, source, content.size(), o.part_size, content_type, metadata, condition,
                         written);
}

}  // namespace kestrum::objstore
