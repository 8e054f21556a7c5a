/*
 * Builds, sends and reads the object, listing and bucket requests of S3, Google Cloud Storage and
 * Azure Blob Storage behind one set of functions. An operation makes a StoreRequest, adds the
 * store's own path, query and headers, sends it, and turns the answer into a value or a store
 * error. Object bodies are read through read_object_stream, which resumes broken transfers and
 * holds them to one version; whole reads above it split large objects into parallel ranges and
 * start over when the object changed. A version is an ETag, or on Google a generation, and
 * conditional writes take the same value.
 */
#include "kestrum/objstore/objects.h"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <fmt/format.h>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>
#include <zlib.h>

#include "kestrum/error/mask.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/auth/canonical.h"
#include "kestrum/auth/digest.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/http/agent.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/parallel/blocking.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/objstore/object_requests.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/xml/element.h"

namespace kestrum::objstore {

namespace {

// A whole object is asked for in one request while its body arrives within
// the request timeout at this rate (32 Mbit/s); a larger one is read by this
// many streams at once, in ranges of at least this size and at most what
// one request is given. Every request has a cost of its own: some stores
// copy the whole object for each range they serve.
constexpr uint64_t kSlowestWholeReadRate = 4 * 1024 * 1024;
// Also the floor of longest_whole_answer, so a short timeout never makes a range size smaller than
// this.
constexpr uint64_t kWholeReadRange = 8 * 1024 * 1024;
constexpr uint64_t kWholeReadStreams = 8;
// The longest range one request of a positional read asks for.
constexpr uint64_t kLongestRangeRead = 128 * 1024 * 1024;

}  // namespace

std::string gcs_bucket_path(std::string_view bucket) {
  return "/storage/v1/b/" + auth::uri_encode(bucket, false);
}

// Google's JSON API takes the object name as one path segment after "/o/", so a slash inside the
// key has to arrive percent-encoded: "a/b" travels as "a%2Fb".
std::string gcs_object_path(std::string_view bucket, std::string_view key) {
  return gcs_bucket_path(bucket) + "/o/" + auth::uri_encode(key, false);
}

StoreRequest new_request(std::string_view method, Word operation, std::string_view bucket, std::string_view key) {
  StoreRequest r;
  r.method = method;
  r.operation = operation;
  r.bucket = std::string(bucket);
  r.key = std::string(key);
  return r;
}

bool accepted(const StoreAnswer& answer) { return answer.status >= 200 && answer.status < 300; }

Error malformed(const S3Client& client, const StoreRequest& request, uint16_t status, std::string message) {
  return remote_error(store_short_name(client.store_kind), request.operation, status, "MalformedResponse", message,
                      request_location_text(client, request));
}

std::optional<uint64_t> read_u64(std::string_view text) {
  return string::read_decimal_u64(string::trim_unicode_white_space(text));
}

Result<json::DocumentNode> json_answer(const S3Client& client, const StoreRequest& request, const StoreAnswer& answer) {
  Result<json::DocumentNode> doc = json::parse_json_document(answer.body, json::DocumentLimits{});
  if (!doc || doc->kind() != json::NodeKind::Object)
    return malformed(client, request, answer.status,
                     "expected a JSON document: " + (doc ? std::string("not an object") : doc.error().message()));
  return doc;
}

std::optional<std::string> json_text(const json::DocumentNode& doc, std::string_view key) {
  const json::DocumentNode* n = doc.find(key);
  if (!n || n->kind() != json::NodeKind::String) return std::nullopt;
  return std::string(n->as_string().view());
}

// Google writes 64-bit numbers as JSON strings, for example "size":"1234", so text is read as well
// as numbers. A missing, negative or unreadable member gives 0, which callers cannot tell from a
// real 0.
uint64_t json_u64(const json::DocumentNode& doc, std::string_view key) {
  const json::DocumentNode* n = doc.find(key);
  if (!n) return 0;
  if (n->kind() == json::NodeKind::String) return read_u64(n->as_string().view()).value_or(0);
  if (n->kind() == json::NodeKind::U64) return n->as_u64();
  if (n->kind() == json::NodeKind::I64 && n->as_i64() >= 0) return static_cast<uint64_t>(n->as_i64());
  return 0;
}

Error io_error(IoKind kind, std::string message) { return Error::io(IoError::custom(kind, Text::from_lossy(message))); }

namespace {

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Undoes form-style URL encoding: "a%2Fb+c" becomes "a/b c", and a real plus sign arrives as
// "%2B". An escape that is cut short or lacks two hex digits stays as it is, so "50%" remains
// "50%".
std::string decode_listing_name(bool encoded, std::string_view text) {
  if (!encoded || text.find_first_of("%+") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // The decoded name is taken only when it is valid UTF-8; otherwise the text is returned just as
  // the store sent it, escapes included.
  if (!is_valid_utf8(out)) return std::string(text);
  return out;
}

namespace {

// What a read that met a newer version than the one it started on says.
constexpr std::string_view kChangedWhileRead = "changed while it was read";

}  // namespace

void wait_before_rewrite_attempt(uint32_t attempt) {
  // One generator per thread, seeded from the thread and the clock, makes it unlikely that writers
  // which failed together wait the same time and collide again.
  thread_local std::minstd_rand jitter(static_cast<uint32_t>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
      static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  // The step doubles from 10 ms and stops growing at a shift of 6: attempts 1, 2 and 3 give 10, 20
  // and 40, attempt 7 and later 640. The wait is half the step plus up to one whole step, so
  // attempt 1 sleeps 5 to 15 ms and attempt 7 sleeps 320 to 960 ms.
  const uint64_t step = uint64_t{10} << std::min<uint32_t>(attempt > 0 ? attempt - 1 : 0, 6);
  const uint64_t millis = step / 2 + jitter() % (step + 1);
  parallel::BlockingScope scope;
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

Error lost_race_error(std::string_view location) {
  return io_error(IoKind::Other,
                  fmt::format("expected {} to stand as it was read until the rewrite was published, got a version "
                              "another writer published meanwhile; nothing was written",
                              mask_location_text(location)));
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is looked at once, so the "&" of an entity just written is not escaped again.
  // Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

StoreRequest get_object_request(const S3Client& client, std::string_view bucket, std::string_view key) {
  StoreRequest r = new_request("GET", client.store_kind == StoreKind::GoogleCloudStorage ? Word("objects.get") : Word("GetObject"),
                               bucket, key);
  if (client.store_kind == StoreKind::GoogleCloudStorage) {
    r.path = gcs_object_path(bucket, key);
    // Without alt=media Google answers this path with the object's JSON description instead of its
    // content.
    r.with_query("alt", "media");
  }
  apply_read_encryption(r, client.store_kind, client.encryption);
  return add_store_parameters(client, std::move(r));
}

// A missing object is an empty optional and not an error, which lets callers tell absence from
// failure. Google is asked for the JSON description, whose fields list leaves out metadata unless
// with_metadata is set; the other stores send user metadata among the headers of the HEAD answer,
// so there it is filled either way.
Result<std::optional<ObjectHead>> head_object(S3Client& client, std::string_view bucket, std::string_view key,
                                              bool with_metadata) {
  StoreRequest r;
  if (client.store_kind == StoreKind::GoogleCloudStorage) {
    r = new_request("GET", "objects.get", bucket, key);
    r.path = gcs_object_path(bucket, key);
    r.with_query("fields", with_metadata ? "size,updated,etag,contentType,generation,metadata"
                                         : "size,updated,etag,contentType,generation")
        .with_query("prettyPrint", "false");
  } else {
    r = new_request("HEAD", "HeadObject", bucket, key);
    apply_read_encryption(r, client.store_kind, client.encryption);
  }
  r = add_store_parameters(client, std::move(r));
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  if (answer.status == 404) return std::optional<ObjectHead>();
  if (answer.status >= 300) return store_error(client, r, answer);
  ObjectHead head;
  if (client.store_kind == StoreKind::GoogleCloudStorage) {
    KS_ASSIGN_OR_RETURN(json::DocumentNode doc, json_answer(client, r, answer));
    head.size = json_u64(doc, "size");
    head.etag = json_text(doc, "etag");
    head.content_type = json_text(doc, "contentType");
    // The generation is the version that reads and writes on Google are conditioned on; the ETag
    // serves the other stores.
    head.generation = json_text(doc, "generation");
    if (const json::DocumentNode* metadata = doc.find("metadata");
        metadata && metadata->kind() == json::NodeKind::Object) {
      for (const json::DocumentMember& member : metadata->as_object()) {
        if (member.value.kind() == json::NodeKind::String) {
          head.user_metadata.emplace_back(std::string(member.key.view()), std::string(member.value.as_string().view()));
        }
      }
    }
  } else {
    // The answer to a HEAD has no body: its Content-Length states the size of the object. An
    // unreadable one counts as 0.
    if (auto v = answer.header("content-length")) head.size = read_u64(*v).value_or(0);
    if (auto v = answer.header("etag")) head.etag = std::string(*v);
    if (auto v = answer.header("content-type")) head.content_type = std::string(*v);
    const std::string_view prefix = client.store_kind == StoreKind::AmazonS3 ? "x-amz-meta-" : "x-ms-meta-";
    for (const auto& [name, value] : answer.headers) {
      // The comparison ignores case, and a name that is just the bare prefix is passed over.
      // "X-Amz-Meta-Owner" is kept as "owner".
      if (name.size() > prefix.size() && string::ascii_lowercase(std::string_view(name).substr(0, prefix.size())) == prefix) {
        head.user_metadata.emplace_back(string::ascii_lowercase(std::string_view(name).substr(prefix.size())), value);
      }
    }
  }
  return std::optional(std::move(head));
}

namespace {

// What a 2xx answer to a GET says about the bytes it carries.
struct BodyPromise {
  uint64_t first = 0;                  // the object offset of the body's first byte
  std::optional<uint64_t> length;      // how many bytes the body holds
  std::optional<uint64_t> total;       // the object's size
};

// "bytes a-b/T" (T may be "*").
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = string::trim_unicode_white_space(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  std::optional<uint64_t> first = string::read_decimal_u64(value.substr(0, dash));
  std::optional<uint64_t> last = string::read_decimal_u64(value.substr(dash + 1, slash - dash - 1));
  // One past the last may equal the first, which is the empty range checked at the end; anything
  // lower is no range.
  if (!first || !last || *last + 1 < *first) return std::nullopt;
  ContentRange out{*first, *last, std::nullopt};
  std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    out.total = string::read_decimal_u64(total);
    // The last offset is inclusive, so it has to lie below the total: 499 is the highest for an
    // object of 500 bytes.
    if (!out.total || *out.total <= *last) return std::nullopt;
  }
  // An empty range is read only at the object's end ("bytes 12-11/12", as
  // some stores answer a read from there).
  if (*last + 1 == *first && out.total != first) return std::nullopt;
  return out;
}

// The promise of a 2xx answer to a GET from `position` to the inclusive
// `end` (none: the object's end), checked against what was asked and the
// object's size when known; a message saying what does not fit otherwise.
std::expected<BodyPromise, std::string> check_body_promise(uint16_t status, std::optional<std::string_view> range,
                                                           std::optional<std::string_view> length_text,
                                                           uint64_t position, std::optional<uint64_t> end,
                                                           bool ranged, std::optional<uint64_t> known_total) {
  BodyPromise promise;
  if (length_text) {
    promise.length = string::read_decimal_u64(string::trim_unicode_white_space(*length_text));
    if (!promise.length) return std::unexpected(fmt::format("an unreadable Content-Length {}", *length_text));
  }
  if (status == 206) {
    if (!range) return std::unexpected(std::string("a partial answer without a Content-Range"));
    std::optional<ContentRange> cr = parse_content_range(*range);
    if (!cr) return std::unexpected(fmt::format("an unreadable Content-Range {}", *range));
    // With the object's size known the range must end where the asked one
    // does, or at the object's end; otherwise it must not pass the asked end.
    std::optional<uint64_t> size = known_total ? known_total : cr->total;
    // Example: bytes 400-999 are asked of an object of 500 bytes. wanted_last becomes min(999,
    // 499) = 499, so "bytes 400-499/500" fits and "bytes 400-449/500" is refused. With no size
    // known, an earlier end is accepted.
    uint64_t wanted_last = end ? *end : UINT64_MAX;
    if (size && *size > 0) wanted_last = std::min(wanted_last, *size - 1);
    bool fits = cr->first == position && cr->last <= wanted_last && (!size || cr->last == wanted_last);
    if (!fits)
      return std::unexpected(fmt::format("bytes {}-{} for a request of bytes {}-{}", cr->first, cr->last, position,
                                         end ? fmt::format("{}", *end) : std::string()));
    // Both ends are inclusive, so bytes 400-499 make 100. The Content-Range decides the length,
    // and a Content-Length beside it has to say the same.
    uint64_t span = cr->last + 1 - cr->first;
    if (promise.length && *promise.length != span)
      return std::unexpected(fmt::format("a Content-Length of {} for the {} bytes of its Content-Range", *promise.length, span));
    promise.first = cr->first;
    promise.length = span;
    promise.total = cr->total;
  } else if (status == 200) {
    // A whole object, also when a range was asked and the store ignored it.
    promise.first = 0;
    promise.total = promise.length;
  } else {
    return std::unexpected(fmt::format("status {} to a read{}", status, ranged ? " of a range" : ""));
  }
  // Catches an answer whose size contradicts the one known before, so that bytes of a different
  // object state are not mixed into the read.
  if (known_total && promise.total && *promise.total != *known_total)
    return std::unexpected(fmt::format("an object of {} bytes where the store had told {}", *promise.total, *known_total));
  return promise;
}

// Whether a 2xx answer to a GET may be a store's error document: stores
// name every object they serve with an ETag (Google: a generation), and
// their error documents carry none.
bool may_be_error_document(bool gcs, std::optional<std::string_view> etag, std::optional<std::string_view> generation) {
  return !(gcs ? generation.has_value() : etag.has_value());
}

// How much of a body that names no version is kept in memory before it is treated as content; a
// body up to this size is held until it ends.
constexpr uint64_t kErrorDocumentLimit = 65536;

// The error document a body that names no version opens with, whatever
// follows it (padding to the length of the object asked for, say): an
// XML declaration at most, then an "Error" root closed within `body`.
std::optional<StoreErrorDocument> opening_error_document(std::string_view body) {
  const std::size_t open = body.find("<Error>");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view before = string::trim_unicode_white_space(body.substr(0, open));
  // The first closing bracket has to be the last character, so one declaration is accepted and a
  // second instruction or an element after it is not.
  if (!before.empty() && !(before.starts_with("<?xml") && before.ends_with("?>") &&
                           before.find('>') == before.size() - 1)) {
    return std::nullopt;
  }
  const std::size_t close = body.find("</Error>", open);
  if (close == std::string_view::npos) return std::nullopt;
  // Cut right behind the closing tag, so that padding after it does not reach the XML reader and
  // spoil the parse.
  return read_xml_error_document(body.substr(0, close + std::string_view("</Error>").size()));
}
// How much of a long body arrives between two looks for an interruption.
constexpr uint64_t kInterruptLookStride = 8 * 1024 * 1024;

}  // namespace

// Sends as many requests as it takes to hand the bytes from start to the inclusive end, or to the
// object's end, to sink in order, and returns how many it handed over. Each round asks from start
// + delivered, so a resumed transfer neither repeats nor loses bytes. The head and body callbacks
// note what is wrong in the round's locals and stop the body; the error is made after
// execute_streamed returns. Bytes the sink already has may still be followed by an error.
Result<uint64_t> read_object_stream(S3Client& client, std::string_view bucket, std::string_view key, uint64_t start,
                                    std::optional<uint64_t> end, const std::function<void(std::string_view)>& sink,
                                    std::optional<std::string>* pinned, std::optional<uint64_t> known_total) {
  const bool gcs = client.store_kind == StoreKind::GoogleCloudStorage;
  uint64_t delivered = 0;
  std::optional<std::string> own_version;
  // With pinned, the caller's version is the condition from the first request on. If it is empty,
  // the first accepted answer that names one fills it, and later calls with the same variable then
  // ask for that version.
  std::optional<std::string>& version = pinned ? *pinned : own_version;  // the ETag, or the Google generation
  std::optional<uint64_t> total = known_total;
  uint32_t reconnects = 0;
  const uint32_t max_attempts = std::max<uint32_t>(1, client.settings.options.max_attempts);
  for (bool first = true;; first = false) {
    uint64_t position = start + delivered;
    // True when the last transfer broke after its final wanted byte: with start 0, end 9 and 10
    // bytes delivered, position is 10 and no request is left to make.
    if (end && position > *end) return delivered;
    StoreRequest r = get_object_request(client, bucket, key);
    // A read of the whole object from its start sends no Range header, so an empty object can
    // answer 200 where a range would get 416.
    const bool ranged = position > 0 || end.has_value();
    if (ranged)
      r.with_header("range", end ? fmt::format("bytes={}-{}", position, *end) : fmt::format("bytes={}-", position));
    // Ties this request to the version already read from. A store that honours the condition and
    // holds another version answers 412, handled below, so a resume does not join bytes of two
    // versions.
    if (version) {
      if (gcs) r.with_query("ifGenerationMatch", *version);
      else r.with_header("if-match", *version);
    }
    uint64_t skip = 0;
    bool progressed = false;
    // Why the answer is not the bytes asked for; its body is not taken.
    std::optional<std::string> refused;
    bool changed = false;
    std::optional<uint64_t> promised;  // body bytes the answer promised
    uint64_t received = 0;             // body bytes of this answer
    // A body that may be an error document is held back until it is read.
    std::optional<std::string> held;
    // A long body stops between chunks when the program asks it to.
    std::optional<Error> interrupted;
    uint64_t next_look = kInterruptLookStride;
    std::optional<std::string> unfit;  // why a held body does not fit, unless it is an error document
    std::optional<StoreErrorDocument> opening;  // the error document a long body opened with
    // Passes the wanted part of a chunk to the sink and tells whether more is wanted. If bytes
    // 100-199 were asked and the store sent the whole object, skip is 100: the first 100 bytes are
    // dropped, the next 100 delivered, and then the false return stops the body.
    auto deliver = [&](std::string_view chunk) {
      if (skip) {
        size_t n = std::min<uint64_t>(skip, chunk.size());
        skip -= n;
        chunk.remove_prefix(n);
      }
      if (end) {
        uint64_t room = *end + 1 - (start + delivered);
        if (chunk.size() > room) chunk = chunk.substr(0, room);
      }
      if (!chunk.empty()) {
        progressed = true;
        // Delivered bytes clear the count, so max_attempts limits reconnects in a row without
        // progress and not those of a long read in total.
        reconnects = 0;
        delivered += chunk.size();
        sink(chunk);
      }
      return !end || start + delivered <= *end;
    };
    http::BodySink sink_state;
    // Judges the answer by its headers before its body is used. Statuses outside 2xx are left
    // alone here, as they are dealt with after the transfer.
    sink_state.head = [&](uint16_t s, const HeaderList& headers) {
      if (s < 200 || s >= 300) return;
      auto find = [&](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [n, v] : headers)
          if (n == name) return std::string_view(v);
        return std::nullopt;
      };
      std::optional<std::string_view> tag = gcs ? find("x-goog-generation") : find("etag");
      // With no ETag or generation named, the body is collected in held first, since it could be
      // an error document that must not reach the sink.
      if (may_be_error_document(gcs, find("etag"), find("x-goog-generation"))) held.emplace();
      if (version && tag && *tag != *version) {
        // A store that does not honour the condition answers the version it
        // holds now: the object changed.
        changed = true;
        refused = fmt::format("the {} {} where {} was asked for", gcs ? "generation" : "ETag", *tag, *version);
        return;
      }
      auto promise = check_body_promise(s, find("content-range"), find("content-length"), position, end, ranged, total);
      // The promise is tried again without the known size. If it then fits, only the stated size
      // was wrong; reporting that as a change lets read_whole_object_into start over, which it
      // would not do for a malformed answer.
      if (!promise && tag && !version && total &&
          check_body_promise(s, find("content-range"), find("content-length"), position, end, ranged, std::nullopt)) {
        // A version the store names, of another size than the one stated
        // before this read (whose version was not known): the object changed.
        changed = true;
        refused = std::move(promise.error());
        return;
      }
      if (!promise) {
        // A body that may be the store's error document is read first, so
        // that the store's own word is the error.
        if (held) unfit = std::move(promise.error());
        else refused = std::move(promise.error());
        return;
      }
      if (!version && tag) version = std::string(*tag);
      if (promise->total) total = promise->total;
      promised = promise->length;
      // 0 when the answer starts where asked; the whole position when a 200 starts at byte 0.
      skip = position - promise->first;
    };
    sink_state.body = [&](std::string_view chunk) {
      if (refused) return false;
      // Counts the body bytes of this answer, skipped ones included, because promised counts them
      // too; delivered counts only what went to the sink.
      received += chunk.size();
      if (received >= next_look) {
        next_look = received + kInterruptLookStride;
        if (Status go_on = iobase::check_interrupt(); !go_on) {
          interrupted.emplace(std::move(go_on).error());
          return false;
        }
      }
      if (promised && received > *promised) {
        refused = fmt::format("a body longer than the {} bytes promised", *promised);
        return false;
      }
      if (held) {
        // Still small enough to be an error document as a whole: nothing is delivered yet, and the
        // verdict falls when the body ends.
        if (held->size() + chunk.size() <= kErrorDocumentLimit) {
          held->append(chunk);
          return true;
        }
        // Past the limit the body is no longer read to its end as an error document, so the misfit
        // noted at the headers becomes the reason.
        if (unfit) {
          refused = std::move(unfit);
          return false;
        }
        // A longer body that names no version and opens with an error
        // document is that document, never the object.
        const std::size_t took = static_cast<std::size_t>(kErrorDocumentLimit - held->size());
        // held is filled to exactly the limit: with 65000 bytes held, a chunk of 1000 gives 536 of
        // them. The other 464 follow after held has been delivered, so the order is kept.
        held->append(chunk.substr(0, took));
        if ((opening = opening_error_document(*held))) return false;
        chunk.remove_prefix(took);
        std::string taken = std::move(*held);
        held.reset();
        if (!deliver(taken)) return false;
      }
      return deliver(chunk);
    };
    // The findings of the callbacks are looked at before the answer itself, because a body stopped
    // on purpose must be reported by its reason, however execute_streamed describes the stop. An
    // interruption comes first, then the store's own error document, then a changed object, then a
    // misfit.
    Result<StoreAnswer> answer = execute_streamed(client, r, sink_state);
    std::string location = mask_location_text(request_location_text(client, r));
    if (interrupted) return std::move(*interrupted);
    if (opening)
      return remote_error(store_short_name(client.store_kind), r.operation, answer ? answer->status : 200,
                          opening->code, opening->message, request_location_text(client, r));
    // The text of kChangedWhileRead has to stay in this message: changed_while_read finds it
    // there, and a whole read starts over on it.
    if (changed)
      return io_error(IoKind::InvalidData,
                      fmt::format("{} {}, after {} bytes", location, kChangedWhileRead, delivered));
    if (refused)
      return malformed(client, r, answer ? answer->status : 0,
                       fmt::format("expected bytes {}-{} of {}, got {}", position, end ? fmt::format("{}", *end) : "",
                                   location, *refused));
    if (!answer) {
      // A body broken off after some bytes is resumed from where it stopped;
      // a failure before any byte was already retried by the executor. An
      // answer too slow to arrive in time is not asked for again.
      // Nor one stopped for a Ctrl-C, or because the read it belongs to
      // failed elsewhere.
      const auto* io = error_as<errors::Io>(answer.error());
      if (io && io->error.kind() == IoKind::TimedOut) return std::move(answer).error();
      if (iobase::is_interrupt_error(answer.error()) || http::stop_requested()) return std::move(answer).error();
      if (first && !progressed) return std::move(answer).error();
      // With max_attempts 3, a break after some bytes makes the count 1, and two more rounds that
      // fail without a byte make it 3, which ends the read.
      if (++reconnects >= max_attempts) return std::move(answer).error();
      std::this_thread::sleep_for(std::chrono::nanoseconds(jittered_wait_nanos(client, reconnects)));
      continue;
    }
    if (answer->status >= 200 && answer->status < 300) {
      // The body ended while still held, so all of it is here. It is an error document, or a body
      // that did not fit, or real content sent without a version, which is delivered only now.
      if (held) {
        if (std::optional<StoreErrorDocument> doc = read_xml_error_document(*held))
          return remote_error(store_short_name(client.store_kind), r.operation, answer->status, doc->code,
                              doc->message, request_location_text(client, r));
        if (unfit)
          return malformed(client, r, answer->status,
                           fmt::format("expected bytes {}-{} of {}, got {}", position,
                                       end ? fmt::format("{}", *end) : "", location, *unfit));
        std::string taken = std::move(*held);
        held.reset();
        deliver(taken);
      }
      // A body shorter than promised is an error unless the range is already complete, since the
      // body is then stopped early on purpose.
      if (promised && received < *promised && !(end && start + delivered > *end))
        return io_error(IoKind::UnexpectedEof,
                        fmt::format("expected {} bytes of {} from byte {}, got {}", *promised, location, position,
                                    received));
      // The object offset where the read had to stop: with total 500, start 400 and end 999 it is
      // min(500, 1000) = 500, so 100 bytes are expected. This also catches short bodies whose
      // answer stated no length. Without a known total the check below is passed over.
      uint64_t last = total ? *total : 0;
      if (end) last = std::min(last, *end + 1);
      if (total && start + delivered < last)
        return io_error(IoKind::UnexpectedEof,
                        fmt::format("expected {} bytes of {} from byte {}, got {}", last - start, location, start,
                                    delivered));
      return delivered;
    }
    if (answer->status == 416) {
      // A first request past the end is an empty read and not an error, unless the caller knew the
      // object to reach further. Offset 500 of an object of 500 bytes returns 0.
      if (first && (!known_total || start >= *known_total)) return delivered;
      // A resume may ask from exactly the object's end when the connection broke after the last
      // byte; all was delivered then.
      if (total && start + delivered >= *total) return delivered;
      return io_error(IoKind::UnexpectedEof,
                      fmt::format("expected more bytes of {} from byte {}, got {}: the store has no more", location,
                                  start, delivered));
    }
    if (answer->status == 412 && version)
      return io_error(IoKind::InvalidData,
                      fmt::format("{} {}, after {} bytes", location, kChangedWhileRead, delivered));
    // On the first round a 404 is the store's plain not-found error; on a later one the object was
    // there and has gone.
    if (answer->status == 404 && !first)
      return io_error(IoKind::UnexpectedEof,
                      fmt::format("{} vanished while it was read, after {} bytes", location, delivered));
    return store_error(client, r, *answer);
  }
}

namespace {

// The most bytes one answer of a whole read carries: what arrives within
// the request timeout at the slowest rate a whole read is made for.
uint64_t longest_whole_answer(const S3Client& client) {
  const s3::OptionDuration& timeout = client.settings.options.request_timeout;
  const uint64_t millis = timeout.seconds * 1000 + timeout.nanos / 1000000;
  // Guards the product below. A timeout of 30 s gives 30000 * 4194304 / 1000 = 125829120 bytes, or
  // 120 MiB; 1 s gives 4 MiB, which is raised to the 8 MiB floor.
  if (millis > UINT64_MAX / kSlowestWholeReadRate) return UINT64_MAX;
  return std::max(kWholeReadRange, millis * kSlowestWholeReadRate / 1000);
}

// One attempt at one version: learn size and version, get the memory from place, then fill it by
// one request or by parallel ranges. If the object changes in between, this fails with the changed
// message and leaves the retry to read_whole_object_into.
Result<uint64_t> read_whole_object_once(S3Client& client, std::string_view bucket, std::string_view key,
                                        const WholeReadBuffer& place, std::optional<std::string>* read_version,
                                        const std::optional<StatedObject>& stated, ObjectHead* described) {
  const std::string location = fmt::format("{}://{}/{}", client.location_scheme, bucket, key);
  uint64_t size = 0;
  std::optional<std::string> version;
  // A caller that already knows size and version saves the head request; described is filled from
  // that request, so only in the other branch.
  if (stated) {
    size = stated->size;
    version = stated->version;
  } else {
    KS_ASSIGN_OR_RETURN(std::optional<ObjectHead> head, head_object(client, bucket, key, described != nullptr));
    if (!head) return error_expected_at("object", location);
    size = head->size;
    version = client.store_kind == StoreKind::GoogleCloudStorage ? head->generation : head->etag;
    if (described != nullptr) *described = *head;
  }
  // Asked once the size is known and before any content is fetched. The span has to hold at least
  // size chars, since both paths below write by offset without looking at its length.
  KS_ASSIGN_OR_RETURN(std::span<char> out, place(size));
  auto short_error = [&](uint64_t from, uint64_t wanted, uint64_t got) {
    return io_error(IoKind::UnexpectedEof, fmt::format("expected {} bytes of {} from byte {}, got {}", wanted,
                                                       mask_location_text(location), from, got));
  };
  const uint64_t longest = longest_whole_answer(client);
  if (size <= longest) {
    // One request, its body written straight to its place. An answer that
    // states no length is held to the size too.
    std::optional<std::string> pinned = version;
    uint64_t filled = 0;
    bool longer = false;
    KS_TRY(read_object_stream(
        client, bucket, key, 0, std::nullopt,
        [&](std::string_view chunk) {
          // filled never passes size, so the subtraction cannot wrap. Surplus bytes are dropped
          // before the copy and only noted, because the sink has no return value to stop the
          // transfer with.
          if (chunk.size() > size - filled) {
            longer = true;
            chunk = chunk.substr(0, size - filled);
          }
          std::copy(chunk.begin(), chunk.end(), out.data() + filled);
          filled += chunk.size();
        },
        &pinned, size));
    if (longer)
      return io_error(IoKind::InvalidData, fmt::format("expected {} bytes of {}, got a longer body", size,
                                                       mask_location_text(location)));
    if (filled < size) return short_error(0, size, filled);
    // pinned may have been filled by the answer itself when no version was known before.
    if (read_version != nullptr) *read_version = std::move(pinned);
    return size;
  }
  // Set before the ranges are fetched and cleared again if one fails, so a caller does not keep a
  // version whose bytes it never got.
  if (read_version != nullptr) *read_version = version;
  // Ranges of one version are fetched by a few streams at once, each range
  // written to its place; the first range that fails (in object order)
  // fails the read. Each stream takes one range of its share, at least the
  // range size and at most what one answer carries.
  const uint64_t range =
      std::min(longest, std::max(kWholeReadRange, (size + kWholeReadStreams - 1) / kWholeReadStreams));
  // Rounded up, so the last range may be short. With 1 GiB and an answer limit of 120 MiB, an
  // eighth is 128 MiB, cut to 120 MiB; that makes 9 ranges for 8 streams, and whichever stream is
  // free first takes the ninth.
  const uint64_t ranges = (size + range - 1) / range;
  // Hands out range numbers: fetch_add gives each number to one stream, so no two write the same
  // part of out and the copies need no lock.
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::optional<std::pair<uint64_t, Error>> failure;
  auto fail = [&](uint64_t index, Error error) {
    // Set before the lock is taken, so that the other streams can stop as early as possible; of
    // the failures recorded, the lowest range number wins.
    stop = true;
    std::lock_guard lock(failure_lock);
    if (!failure || failure->first > index) failure.emplace(index, std::move(error));
  };
  auto work = [&](bool checks_interrupts) {
    // A request still waiting when another range failed, or the read was
    // interrupted, stops too; its own failure is not the read's.
    http::StopScope stopped(stop);
    while (!stop.load()) {
      if (checks_interrupts) {
        // Recorded as range 0 so that it outranks a failure of a later range.
        if (Status go_on = iobase::check_interrupt(); !go_on) return fail(0, std::move(go_on).error());
      }
      const uint64_t index = next.fetch_add(1);
      if (index >= ranges) return;
      const uint64_t first = index * range;
      const uint64_t last = std::min(size, first + range) - 1;
      // Each range gets its own copy, since read_object_stream may write to it and version is
      // shared by the streams.
      std::optional<std::string> pinned = version;
      char* into = out.data() + first;
      Result<uint64_t> got = read_object_stream(
          client, bucket, key, first, last,
          [&](std::string_view chunk) {
            std::copy(chunk.begin(), chunk.end(), into);
            into += chunk.size();
          },
          &pinned, size);
      if (!got) {
        // stop was already set by another failure, which may be what ended this request, so this
        // error is dropped.
        if (stop.load()) return;
        return fail(index, std::move(got).error());
      }
      // A range that ends short without an error would leave a gap in the buffer, so it fails the
      // read.
      if (*got != last - first + 1) return fail(index, short_error(first, last - first + 1, *got));
    }
  };
  // The calling thread runs work as well, and there are never more streams than ranges: 2 ranges
  // need 1 helper.
  const uint64_t helpers = std::min<uint64_t>(kWholeReadStreams, ranges) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (uint64_t i = 0; i < helpers; ++i) threads.push_back(parallel::spawn_thread([&] { work(false); }));
  work(true);
  // The threads have to end before the locals they refer to go away; after the joins, failure can
  // be read without its lock.
  for (std::thread& t : threads) parallel::join_thread(t);
  if (failure) {
    if (read_version != nullptr) read_version->reset();
    return std::move(failure->second);
  }
  return size;
}

// Recognises the case by the message text, as the error kind alone is shared with other I/O
// failures. A message written without kChangedWhileRead would no longer lead to a retry.
bool changed_while_read(const Error& error) {
  return error.kind() == ErrorKind::Io && error.message().find(kChangedWhileRead) != std::string::npos;
}

}  // namespace

// The returned function keeps a reference to out, so out has to outlive it, and the span it gives
// is valid until out changes again. The characters are not initialised; the read fills them, and
// after a failed read they must not be used.
WholeReadBuffer string_whole_read_buffer(std::string& out) {
  return [&out](uint64_t size) -> Result<std::span<char>> {
    try {
      // The size asked, not the one handed to the operation: that may be
      // the capacity the string grew to.
      out.resize_and_overwrite(size, [size](char*, size_t) { return static_cast<size_t>(size); });
    } catch (const std::bad_alloc&) {
      return io_error(IoKind::OutOfMemory, fmt::format("cannot allocate {} bytes to read", size));
    } catch (const std::length_error&) {
      return io_error(IoKind::OutOfMemory, fmt::format("cannot allocate {} bytes to read", size));
    }
    return std::span<char>(out.data(), out.size());
  };
}

Result<uint64_t> read_whole_object_into(S3Client& client, std::string_view bucket, std::string_view key,
                                        const WholeReadBuffer& place, std::optional<std::string>* read_version,
                                        std::optional<StatedObject> stated, ObjectHead* described) {
  // An object replaced while it is read is read again, whole, in its new
  // version, asked anew: the answer is always one version, never a mix.
  for (uint32_t attempt = 1;; ++attempt) {
    Result<uint64_t> read = read_whole_object_once(client, bucket, key, place, read_version, stated, described);
    // Only a changed object is worth another round; other errors and the last attempt's error go
    // back as they are.
    if (read || attempt >= kRewriteAttempts || !changed_while_read(read.error())) return read;
    // The size and version stated by the caller belong to the replaced object, so the next round
    // asks for the head. place is then called again, perhaps with another size.
    stated.reset();
    wait_before_rewrite_attempt(attempt);
  }
}

Result<std::string> read_whole_object(S3Client& client, std::string_view bucket, std::string_view key,
                                      std::optional<std::string>* read_version, std::optional<StatedObject> stated,
                                      ObjectHead* described) {
  std::string out;
  // On failure the half-filled string is dropped with this frame, so callers get either the whole
  // content or an error.
  KS_TRY(read_whole_object_into(client, bucket, key, string_whole_read_buffer(out), read_version, std::move(stated),
                                described));
  return out;
}

// Fills buffer from offset and returns how many bytes there were, fewer than asked if the object
// ends first. A buffer of 300 MiB takes up to three requests, of 128, 128 and 44 MiB.
Result<uint64_t> read_range_into(S3Client& client, std::string_view bucket, std::string_view key, uint64_t offset,
                                 std::span<char> buffer, std::optional<uint64_t> stated_size,
                                 std::optional<std::string>* pinned) {
  if (buffer.empty()) return uint64_t{0};
  // A long read goes in a few long ranges, one after another: no one answer
  // is so long that the request timeout cuts it on a slow link, and every
  // range after the first asks for the version the first named.
  std::optional<std::string> own_version;
  std::optional<std::string>* version = pinned ? pinned : &own_version;
  uint64_t filled = 0;
  while (filled < buffer.size()) {
    const uint64_t want = std::min<uint64_t>(buffer.size() - filled, kLongestRangeRead);
    const uint64_t before = filled;
    KS_TRY(read_object_stream(
        client, bucket, key, offset + filled, offset + filled + want - 1,
        [&](std::string_view chunk) {
          std::copy(chunk.begin(), chunk.end(), buffer.begin() + filled);
          filled += chunk.size();
        },
        version, stated_size));
    // A short range means that the object ended within it. If the object ends exactly on a range
    // border, the next request starts at its end, where a 416 answer adds 0 bytes and ends the
    // loop here too.
    if (filled - before < want) break;  // the object's end
  }
  return filled;
}

Result<std::string> read_object_bytes(S3Client& client, std::string_view bucket, std::string_view key) {
  std::string out;
  KS_TRY(read_object_stream(client, bucket, key, 0, std::nullopt, [&](std::string_view chunk) { out.append(chunk); }));
  return out;
}

// Fetches one page and brings the three answer formats into one ListPage. An empty prefix, a
// missing delimiter and a missing continuation are left out of the query. The page's continuation
// is the store's own opaque token and is meant for the same listing on the same store.
Result<ListPage> list_objects(S3Client& client, std::string_view bucket, std::string_view prefix,
                              std::optional<std::string_view> delimiter, std::optional<std::string_view> continuation,
                              uint32_t max_keys) {
  StoreRequest r;
  switch (client.store_kind) {
    case StoreKind::AmazonS3:
      r = new_request("GET", "ListObjectsV2", bucket, "");
      // Keys are asked for URL-encoded: XML cannot carry every byte a key
      // may hold (most control characters), and a carriage return would be
      // read back as a line feed.
      r.with_query("list-type", "2").with_query("max-keys", std::to_string(max_keys)).with_query("encoding-type", "url");
      if (!prefix.empty()) r.with_query("prefix", std::string(prefix));
      if (delimiter) r.with_query("delimiter", std::string(*delimiter));
      if (continuation) r.with_query("continuation-token", std::string(*continuation));
      break;
    case StoreKind::GoogleCloudStorage:
      r = new_request("GET", "objects.list", bucket, "");
      r.path = gcs_bucket_path(bucket) + "/o";
      if (!prefix.empty()) r.with_query("prefix", std::string(prefix));
      if (delimiter) r.with_query("delimiter", std::string(*delimiter));
      if (continuation) r.with_query("pageToken", std::string(*continuation));
      r.with_query("maxResults", std::to_string(max_keys));
      break;
    case StoreKind::AzureBlobStorage:
      r = new_request("GET", "ListBlobs", bucket, "");
      r.with_query("restype", "container").with_query("comp", "list");
      if (!prefix.empty()) r.with_query("prefix", std::string(prefix));
      if (delimiter) r.with_query("delimiter", std::string(*delimiter));
      if (continuation) r.with_query("marker", std::string(*continuation));
      r.with_query("maxresults", std::to_string(max_keys));
      break;
  }
  r = add_store_parameters(client, std::move(r));
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  if (!accepted(answer)) return store_error(client, r, answer);
  ListPage page;
  if (client.store_kind == StoreKind::GoogleCloudStorage) {
    KS_ASSIGN_OR_RETURN(json::DocumentNode doc, json_answer(client, r, answer));
    // Google leaves out items and prefixes when there are none, so their absence is an empty page
    // and not an error.
    if (const json::DocumentNode* items = doc.find("items"); items && items->kind() == json::NodeKind::Array) {
      for (const json::DocumentNode& item : items->as_array()) {
        if (item.kind() != json::NodeKind::Object) continue;
        std::optional<std::string> name = json_text(item, "name");
        if (!name) return malformed(client, r, 200, "an object without a name");
        page.objects.push_back(ListedObject{*name, json_u64(item, "size"), json_text(item, "etag")});
      }
    }
    if (const json::DocumentNode* prefixes = doc.find("prefixes"); prefixes && prefixes->kind() == json::NodeKind::Array)
      for (const json::DocumentNode& p : prefixes->as_array())
        if (p.kind() == json::NodeKind::String) page.prefixes.emplace_back(p.as_string().view());
    if (auto token = json_text(doc, "nextPageToken"); token && !token->empty()) page.continuation = token;
    // Google states no truncation flag; a token is the sign that more follows.
    page.truncated = page.continuation.has_value();
    return page;
  }
  // A page that cannot be read is refused whole: an unreadable answer is
  // never taken for an empty or a final page.
  const bool s3 = client.store_kind == StoreKind::AmazonS3;
  auto root = xml::parse_xml_root(answer.body, s3 ? "ListBucketResult" : "EnumerationResults");
  if (!root) return malformed(client, r, 200, root.error());
  auto without = [&](std::string_view element, std::string_view child) {
    return malformed(client, r, 200, fmt::format("<{}> without <{}>", element, child));
  };
  if (s3) {
    // The answer says whether it took up the encoding asked for; a store
    // that ignores it sends keys as they are.
    const bool encoded = string::trim_unicode_white_space(root->child_text("EncodingType")) == "url";
    for (const xml::XmlElement& c : root->children) {
      if (c.name == "Contents") {
        const xml::XmlElement* size = c.child("Size");
        if (!size) return without("Contents", "Size");
        const xml::XmlElement* key = c.child("Key");
        if (!key) return without("Contents", "Key");
        // A size that cannot be read fails the whole page: a 0 in its place would pass for an
        // empty object with whoever relies on it.
        std::optional<uint64_t> bytes = read_u64(size->text);
        if (!bytes) return malformed(client, r, 200, fmt::format("<Size> is not a number: `{}`", size->text));
        ListedObject o{decode_listing_name(encoded, key->text), *bytes, std::nullopt};
        if (const xml::XmlElement* e = c.child("ETag")) o.etag = e->text;
        page.objects.push_back(std::move(o));
      }
    }
    for (const xml::XmlElement& c : root->children) {
      if (c.name == "CommonPrefixes") {
        const xml::XmlElement* prefix = c.child("Prefix");
        if (!prefix) return without("CommonPrefixes", "Prefix");
        page.prefixes.push_back(decode_listing_name(encoded, prefix->text));
      }
    }
    // S3 has its own flag, so truncated and continuation are read separately here, and a pager has
    // to look at both.
    page.truncated = string::trim_unicode_white_space(root->child_text("IsTruncated")) == "true";
    if (std::string_view token = root->child_text("NextContinuationToken"); !token.empty())
      page.continuation = std::string(token);
  } else {
    if (const xml::XmlElement* blobs = root->child("Blobs")) {
      for (const xml::XmlElement& c : blobs->children) {
        if (c.name == "Blob") {
          const xml::XmlElement* name = c.child("Name");
          if (!name) return without("Blob", "Name");
          ListedObject o{name->text, 0, std::nullopt};
          if (const xml::XmlElement* props = c.child("Properties")) {
            // Sizes on Azure lie one level down; a blob without properties or with an unreadable
            // length counts as 0 bytes.
            o.size = read_u64(props->child_text("Content-Length")).value_or(0);
            if (const xml::XmlElement* e = props->child("Etag")) o.etag = e->text;
          }
          page.objects.push_back(std::move(o));
        } else if (c.name == "BlobPrefix") {
          const xml::XmlElement* name = c.child("Name");
          if (!name) return without("BlobPrefix", "Name");
          page.prefixes.emplace_back(name->text);
        }
      }
    }
    // The last page may carry an empty NextMarker element, so only a marker with text counts as a
    // continuation.
    std::string_view marker = string::trim_unicode_white_space(root->child_text("NextMarker"));
    if (!marker.empty()) page.continuation = std::string(marker);
    page.truncated = page.continuation.has_value();
  }
  return page;
}

namespace {

// The "metadata" member of a Google object description: each piece of user
// metadata that is not a standard header, named without its prefix, in
// ascending name order (of two pieces with one name, the first).
std::string gcs_metadata_member(UserMetadata metadata) {
  // The map sorts the names and emplace keeps the first of two equal ones, so the same metadata
  // yields the same text. The values are views into metadata, which lives until the text is
  // written.
  std::map<std::string, std::string_view> members;
  for (const auto& [name, value] : metadata) {
    std::string header = metadata_header_name(StoreKind::GoogleCloudStorage, name);
    if (!header.starts_with("x-goog-meta-")) continue;
    members.emplace(header.substr(std::string_view("x-goog-meta-").size()), value);
  }
  // No member at all, rather than an empty one; the leading comma of the other result fits it
  // behind the content type in gcs_object_resource.
  if (members.empty()) return {};
  std::string out = ",\"metadata\":{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ",";
    first = false;
    json::write_json_string(out, name);
    out += ":";
    json::write_json_string(out, value);
  }
  out += "}";
  return out;
}

}  // namespace

std::string gcs_object_resource(std::string_view key, std::string_view content_type, UserMetadata metadata) {
  std::string resource = "{\"name\":";
  json::write_json_string(resource, key);
  resource += ",\"contentType\":";
  json::write_json_string(resource, content_type);
  resource += gcs_metadata_member(metadata);
  resource += "}";
  return resource;
}

void add_condition_headers(StoreRequest& r, const WriteCondition& condition) {
  switch (condition.is) {
    case WriteCondition::Is::Anything: break;
    case WriteCondition::Is::Absent: r.with_header("if-none-match", "*"); break;
    case WriteCondition::Is::Version: r.with_header("if-match", condition.version); break;
  }
}

namespace {

std::string_view azure_blob_type_header(s3::AzureBlobType type) {
  switch (type) {
    case s3::AzureBlobType::Append: return "AppendBlob";
    case s3::AzureBlobType::Page: return "PageBlob";
    case s3::AzureBlobType::Block: break;
  }
  return "BlockBlob";
}

// The checksum S3 verifies the body against before it stores the object.
void add_checksum_headers(StoreRequest& r, std::optional<s3::ChecksumAlgorithm> algorithm, std::string_view content) {
  if (!algorithm) return;
  if (*algorithm == s3::ChecksumAlgorithm::CRC32) {
    // S3 takes the CRC as its four raw bytes, highest first, in base64 and not as hex digits:
    // 0x12345678 becomes the bytes 12 34 56 78.
    const auto crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<z_size_t>(content.size())));
    const char digest[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                            static_cast<char>(crc)};
    r.with_header("x-amz-sdk-checksum-algorithm", "CRC32");
    r.with_header("x-amz-checksum-crc32", auth::base64_encode(std::string_view(digest, 4)));
    return;
  }
  const auth::Digest32 digest = auth::sha256(content);
  r.with_header("x-amz-sdk-checksum-algorithm", "SHA256");
  r.with_header("x-amz-checksum-sha256",
                auth::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
}

}  // namespace

void add_generation_condition(StoreRequest& r, const WriteCondition& condition) {
  switch (condition.is) {
    case WriteCondition::Is::Anything: break;
    // Generation 0 means to Google that no live object has this name, which makes the write a pure
    // creation.
    case WriteCondition::Is::Absent: r.with_query("ifGenerationMatch", "0"); break;
    case WriteCondition::Is::Version: r.with_query("ifGenerationMatch", condition.version); break;
  }
}

namespace {

// The request of a whole-object write on `condition`.
StoreRequest put_request(S3Client& client, std::string_view bucket, std::string_view key, std::string_view content,
                         std::string_view content_type, const WriteCondition& condition, UserMetadata metadata,
                         std::string& owned_body) {
  // On Google the body is composed in owned_body, which belongs to the caller; elsewhere it is
  // content itself. The callers keep that string beside the request until the answer is in.
  StoreRequest r;
  const std::string type = content_type.empty() ? "application/octet-stream" : std::string(content_type);
  if (client.store_kind == StoreKind::GoogleCloudStorage) {
    // One multipart upload of the object's description (name, content type,
    // user metadata) and its content.
    r = new_request("POST", "objects.insert", bucket, key);
    r.path = "/upload" + gcs_bucket_path(bucket) + "/o";
    r.with_query("uploadType", "multipart").with_query("name", std::string(key));
    add_generation_condition(r, condition);
    // The boundary is derived from the content, so the same write sends the same body when it is
    // repeated.
    const std::string boundary = fmt::format("kestrum{:016x}", xxhash::xxh3_64(content));
    owned_body = fmt::format("--{}\r\ncontent-type: application/json; charset=UTF-8\r\n\r\n{}\r\n--{}\r\n"
                             "content-type: {}\r\n\r\n",
                             boundary, gcs_object_resource(key, type, metadata), boundary, type);
    owned_body.append(content);
    // The two dashes behind the boundary close the multipart body; the line break before it is
    // part of the delimiter and not of the content.
    owned_body += fmt::format("\r\n--{}--", boundary);
    r.with_header("content-type", fmt::format("multipart/related; boundary=\"{}\"", boundary));
    r = add_store_parameters(client, std::move(r));
    apply_write_encryption(r, client.store_kind, client.encryption);
    if (const auto& storage_class = client.settings.properties.google.storage_class)
      r.with_query("storageClass", *storage_class);
    r.body = owned_body;
    return r;
  }
  const s3::StorageProperties& p = client.settings.properties;
  r = new_request("PUT", "PutObject", bucket, key);
  add_condition_headers(r, condition);
  r.with_header("content-type", type);
  if (client.store_kind == StoreKind::AzureBlobStorage) {
    r.with_header("x-ms-blob-type", std::string(azure_blob_type_header(p.azure.blob_type)));
    r.with_header("content-length", std::to_string(content.size()));
    if (p.azure.access_tier) r.with_header("x-ms-access-tier", *p.azure.access_tier);
  }
  add_metadata_headers(r, client.store_kind, metadata);
  apply_write_encryption(r, client.store_kind, client.encryption);
  r = add_store_parameters(client, std::move(r));
  if (client.store_kind == StoreKind::AmazonS3) {
    if (p.s3.storage_class) r.with_header("x-amz-storage-class", *p.s3.storage_class);
    add_checksum_headers(r, p.s3.checksum_algorithm, content);
  }
  r.body = content;
  return r;
}

}  // namespace

// Merges the given metadata with the client's own, checks the result before anything is sent, and
// returns the new ETag. written gets the version a later conditional write or read needs: the
// generation on Google, the ETag elsewhere. Either is empty if the store does not name it.
Result<std::optional<std::string>> put_object(S3Client& client, std::string_view bucket, std::string_view key,
                                              std::string_view content, std::string_view content_type,
                                              UserMetadata given, const WriteCondition& condition,
                                              std::optional<std::string>* written) {
  const HeaderList sent = upload_metadata_with_client(client.store_kind, given, client.settings.options.metadata);
  const UserMetadata metadata = sent;
  KS_TRY(check_upload_metadata(client.store_kind, metadata));
  std::string owned_body;
  const StoreRequest r = put_request(client, bucket, key, content, content_type, condition, metadata, owned_body);
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  if (!accepted(answer)) return store_error(client, r, answer);
  if (client.store_kind == StoreKind::GoogleCloudStorage) {
    KS_ASSIGN_OR_RETURN(json::DocumentNode doc, json_answer(client, r, answer));
    if (written != nullptr) *written = json_text(doc, "generation");
    return json_text(doc, "etag");
  }
  std::optional<std::string> etag;
  if (auto tag = answer.header("etag")) etag = std::string(*tag);
  if (written != nullptr) *written = etag;
  return etag;
}

// true means this call created the object, false that one stands there already or a concurrent
// write got in the way. The decision comes from one conditional request, without a separate look
// that could be outdated by the time of the write.
Result<bool> put_object_if_absent(S3Client& client, std::string_view bucket, std::string_view key,
                                  std::string_view content, std::string_view content_type) {
  std::string owned_body;
  const HeaderList sent = upload_metadata_with_client(client.store_kind, {}, client.settings.options.metadata);
  KS_TRY(check_upload_metadata(client.store_kind, sent));
  const StoreRequest r =
      put_request(client, bucket, key, content, content_type, WriteCondition::absent(), sent, owned_body);
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  if (accepted(answer)) return true;
  // 412: the object exists; 409: a concurrent conditional write of the same
  // key won (S3) or the blob exists (Azure).
  if (answer.status == 412 || answer.status == 409) return false;
  return store_error(client, r, answer);
}

Status delete_object(S3Client& client, std::string_view bucket, std::string_view key) {
  StoreRequest r = new_request("DELETE", client.store_kind == StoreKind::GoogleCloudStorage ? Word("objects.delete")
                                         : client.store_kind == StoreKind::AzureBlobStorage ? Word("DeleteBlob")
                                                                                           : Word("DeleteObject"),
                               bucket, key);
  if (client.store_kind == StoreKind::GoogleCloudStorage) r.path = gcs_object_path(bucket, key);
  r = add_store_parameters(client, std::move(r));
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  // A missing object counts as deleted, so a repeated delete succeeds.
  if (accepted(answer) || answer.status == 404) return ok();
  return store_error(client, r, answer);
}

// Quiet mode makes S3 list only the keys it failed to delete, so delete_objects reads an answer
// without errors as success. Keys are escaped, as "a&b" would otherwise break the XML.
std::string delete_objects_body(std::span<const std::string> keys) {
  std::string body = "<Delete><Quiet>true</Quiet>";
  for (const std::string& key : keys) body += "<Object><Key>" + xml_escape(key) + "</Key></Object>";
  body += "</Delete>";
  return body;
}

namespace {

// The multipart/mixed batch of Google Cloud Storage (objects.delete) or
// Azure (BlobBatch) deleting `keys`; 404 counts as deleted.
Status delete_batch(S3Client& client, std::string_view bucket, std::span<const std::string> keys) {
  const bool gcs = client.store_kind == StoreKind::GoogleCloudStorage;
  uint64_t hash = xxhash::xxh3_64(bucket);
  std::string boundary = gcs ? fmt::format("kestrum{:016x}", hash) : fmt::format("batch_{:032x}", hash);
  std::string body;
  StoreRequest r;
  if (gcs) {
    // Each key becomes a small HTTP request of its own inside the body; the parts carry no
    // credentials, as Google applies those of the outer request to them.
    for (size_t i = 0; i < keys.size(); ++i)
      body += fmt::format("--{}\r\nContent-Type: application/http\r\nContent-ID: <kestrum-{}>\r\n\r\nDELETE {} HTTP/1.1\r\n\r\n\r\n",
                          boundary, i, gcs_object_path(bucket, keys[i]));
    body += "--" + boundary + "--";
    r = new_request("POST", "storage.objects.delete", bucket, "");
    r.path = "/batch/storage/v1";
    r.with_header("content-type", "multipart/mixed; boundary=\"" + boundary + "\"");
  } else {
    env::Instant now = wall_clock_now();
    // Where the account belongs to the URL path, the path of each part has to name it too:
    // "/account/bucket/key" instead of "/bucket/key".
    std::string prefix;
    if (client.endpoint.account_in_path && client.endpoint.account)
      prefix = "/" + auth::uri_encode(*client.endpoint.account, true);
    std::string version = client.settings.properties.azure.api_version.value_or("2025-05-05");
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string path = prefix + "/" + auth::uri_encode(bucket, true) + "/" + auth::uri_encode(keys[i], true);
      HeaderList own{{"x-ms-version", version}, {"content-length", "0"}};
      Result<HeaderList> authorization = authorize_request(client, "DELETE", "", path, {}, own, std::nullopt, now);
      body += fmt::format("--{}\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n"
                          "Content-ID: {}\r\n\r\nDELETE {} HTTP/1.1\r\n",
                          boundary, i, path);
      for (const auto& [name, value] : own) body += name + ": " + value + "\r\n";
      if (authorization)
        for (const auto& [name, value] : *authorization) body += name + ": " + value + "\r\n";
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    r = new_request("POST", "BlobBatch", bucket, "");
    r.with_query("restype", "container").with_query("comp", "batch");
    r.with_header("content-type", "multipart/mixed; boundary=" + boundary);
    r.with_header("content-length", std::to_string(body.size()));
  }
  r = add_store_parameters(client, std::move(r));
  r.body = body;
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  if (!accepted(answer)) return store_error(client, r, answer);
  // A 2xx for the batch only says that it was processed; each part has its own status line in the
  // body. The loop picks out lines such as "HTTP/1.1 404 Not Found", where the word behind the
  // first 9 characters is 404, and returns at the first status that is a real failure.
  Text text = Text::from_lossy(answer.body);
  std::string_view rest = text.view();
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 9 || !line.starts_with("HTTP/1.1 ")) continue;
    std::string_view word = line.substr(9);
    word = word.substr(0, word.find_first_of(" \t"));
    std::optional<uint64_t> status = string::read_decimal_u64(word);
    if (!status || *status > 65535) continue;
    if (*status < 300 || *status == 404) continue;
    return remote_batched_delete_error(store_short_name(client.store_kind), static_cast<uint16_t>(*status),
                                       status_code_name(static_cast<uint16_t>(*status)),
                                       request_location_text(client, r));
  }
  return ok();
}

}  // namespace

Status delete_objects(S3Client& client, std::string_view bucket, std::span<const std::string> keys) {
  if (client.store_kind != StoreKind::AmazonS3) {
    // These limits match delete_batch_size. Batches go one after another and the first failure
    // ends the call, so keys of earlier batches are gone by then.
    const size_t per_batch = client.store_kind == StoreKind::GoogleCloudStorage ? 100 : 256;
    for (size_t at = 0; at < keys.size(); at += per_batch)
      KS_TRY(delete_batch(client, bucket, keys.subspan(at, std::min(per_batch, keys.size() - at))));
    return ok();
  }
  for (size_t at = 0; at < keys.size(); at += 1000) {
    std::span<const std::string> batch = keys.subspan(at, std::min<size_t>(1000, keys.size() - at));
    std::string body = delete_objects_body(batch);
    auto digest = auth::md5(body);
    StoreRequest r = new_request("POST", "DeleteObjects", bucket, "");
    r.with_query("delete", "");
    // S3 asks for a checksum of the body on this request, so the MD5 has to be taken from the
    // final body text.
    r.with_header("content-md5", auth::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
    r.with_header("content-type", "application/xml");
    r = add_store_parameters(client, std::move(r));
    r.body = body;
    KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
    if (!accepted(answer)) return store_error(client, r, answer);
    // A success answer that cannot be read is no proof that anything was
    // deleted: it is reported, never taken for a complete deletion.
    auto root = xml::parse_xml_root(answer.body, "DeleteResult");
    if (!root) return malformed(client, r, 200, root.error());
    // Looks through the error entries once before judging them, so an incomplete answer is
    // reported as such ahead of a single key's failure.
    for (const xml::XmlElement& c : root->children) {
      if (c.name != "Error") continue;
      if (!c.child("Key")) return malformed(client, r, 200, "<Error> without <Key>");
    }
    for (const xml::XmlElement& c : root->children) {
      if (c.name != "Error") continue;
      std::string_view code = c.child_text("Code");
      // A key that is already gone counts as deleted, as a single delete's 404 does.
      if (code == "NoSuchKey") continue;
      std::string location = fmt::format("{}://{}/{}", client.location_scheme, bucket, c.child_text("Key"));
      return remote_error("s3", "DeleteObjects", answer.status, code, c.child_text("Message"), location);
    }
  }
  return ok();
}

Status create_bucket(S3Client& client, std::string_view bucket) {
  if (!client.settings.options.allow_bucket_creation)
    return io_error(IoKind::PermissionDenied, fmt::format("this client is not allowed to create the bucket {}", bucket));
  std::string region = client.current_region();
  StoreRequest r;
  std::string body;
  switch (client.store_kind) {
    case StoreKind::AmazonS3:
      r = new_request("PUT", "CreateBucket", bucket, "");
      // us-east-1 is S3's default and is not accepted as a LocationConstraint, so that region
      // sends an empty body.
      if (region != "us-east-1")
        body = "<CreateBucketConfiguration><LocationConstraint>" + xml_escape(region) +
               "</LocationConstraint></CreateBucketConfiguration>";
      break;
    case StoreKind::AzureBlobStorage:
      r = new_request("PUT", "CreateContainer", bucket, "");
      r.with_query("restype", "container");
      break;
    case StoreKind::GoogleCloudStorage: {
      const std::optional<std::string>& project = client.settings.properties.google.project;
      // Google buckets belong to a project, and the bucket name alone does not say which, so there
      // is no default to fall back on.
      if (!project)
        return io_error(IoKind::InvalidInput,
                        "expected a Google project to own the bucket: name one with GoogleOptions::with_project or the "
                        "project_id property");
      r = new_request("POST", "buckets.insert", bucket, "");
      r.path = "/storage/v1/b";
      r.with_query("project", *project);
      r.with_header("content-type", "application/json; charset=UTF-8");
      body = "{\"name\":";
      json::write_json_string(body, bucket);
      body += ",\"location\":";
      // Google writes its locations in upper case: "europe-west1" becomes "EUROPE-WEST1". Only a-z
      // are changed, whatever the locale.
      std::string upper = region;
      for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
      json::write_json_string(body, upper);
      if (const std::optional<std::string>& storage_class = client.settings.properties.google.storage_class) {
        body += ",\"storageClass\":";
        json::write_json_string(body, *storage_class);
      }
      body += "}";
      break;
    }
  }
  r = add_store_parameters(client, std::move(r));
  r.body = body;
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  if (accepted(answer)) return ok();
  std::optional<StoreErrorDocument> doc = client.store_kind == StoreKind::GoogleCloudStorage
                                              ? read_json_error_document(answer.body)
                                              : read_xml_error_document(answer.body);
  // These codes make a repeated creation succeed. S3's BucketAlreadyExists, for a name another
  // account holds, is not among them and stays an error.
  if (doc && (doc->code == "BucketAlreadyOwnedByYou" || doc->code == "ContainerAlreadyExists" || doc->code == "conflict"))
    return ok();
  return store_error(client, r, answer);
}

Status delete_bucket(S3Client& client, std::string_view bucket) {
  if (!client.settings.options.allow_bucket_deletion)
    return io_error(IoKind::PermissionDenied, fmt::format("this client is not allowed to delete the bucket {}", bucket));
  StoreRequest r;
  switch (client.store_kind) {
    case StoreKind::AmazonS3:
      r = new_request("DELETE", "DeleteBucket", bucket, "");
      break;
    case StoreKind::GoogleCloudStorage:
      r = new_request("DELETE", "buckets.delete", bucket, "");
      r.path = gcs_bucket_path(bucket);
      break;
    case StoreKind::AzureBlobStorage:
      r = new_request("DELETE", "DeleteContainer", bucket, "");
      r.with_query("restype", "container");
      break;
  }
  r = add_store_parameters(client, std::move(r));
  KS_ASSIGN_OR_RETURN(StoreAnswer answer, execute_request(client, r));
  // A bucket that is already gone counts as deleted. S3 and Google refuse to delete one that still
  // holds objects, and that refusal is returned as the store's error.
  if (accepted(answer) || answer.status == 404) return ok();
  return store_error(client, r, answer);
}

}  // namespace kestrum::objstore
