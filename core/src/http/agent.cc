#include "kestrum/http/agent.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kestrum/iobase/interrupt.h"
#include "kestrum/parallel/blocking.h"
#include "kestrum/string/fold.h"

namespace kestrum::http {

namespace {

std::once_flag curl_init_once;
thread_local const std::atomic<bool>* scope_stop = nullptr;

bool usable_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<uint8_t>(c);
    if ((b < 32 && b != '\t') || b >= 127) return false;
  }
  return true;
}

TransportKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportKind::Unresolved;
    case CURLE_COULDNT_CONNECT:
      return TransportKind::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::TimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:  // the connection closed after the body went out
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return TransportKind::Io;
    default:
      return TransportKind::Final;
  }
}

bool proxy_text_accepted(const std::string& text) {
  CURLU* url = curl_url();
  bool ok = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK;
  curl_url_cleanup(url);
  return ok;
}

}  // namespace

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const noexcept {
  for (const auto& [n, v] : headers)
    if (string::equal_ignoring_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

struct HttpAgent::Transfer {
  HttpAnswer answer;
  const BodySink* sink = nullptr;
  uint64_t limit = 0;
  bool over_limit = false;
  bool stopped = false;
  // The sink took what it wanted: the rest of the body is read and thrown
  // away, up to kDrainLimit bytes, so that the connection can carry the
  // next request instead of being closed mid-answer.
  bool draining = false;
  uint64_t drained = 0;
  bool head_sent = false;
  bool body_begun = false;
  bool keep_partial = false;  // an error body: a failure keeps what was read
  bool head_complete = false;  // the blank line that ends the answer's header arrived
  long status = 0;
  CURL* handle = nullptr;
  // The answer's head and its body must each arrive within the request
  // timeout: the head counted from when the request was sent, the body from
  // the head. A body that trickles in byte by byte fails like one that
  // stops.
  using Clock = std::chrono::steady_clock;
  Clock::duration allowed{};
  std::optional<Clock::time_point> sent_at, head_at;
  bool timed_out = false;
  bool interrupted = false;
  bool stopped_by_scope = false;
  // The request body, handed out as libcurl asks for it.
  std::string_view upload;
  uint64_t uploaded = 0;
};

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpAgent::Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->answer.headers.clear();
    t->head_complete = false;
    t->head_at = HttpAgent::Transfer::Clock::now();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    t->head_complete = true;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  if (usable_header_value(value)) t->answer.headers.emplace_back(string::ascii_lowercase(name), std::string(value));
  return line.size();
}

// How much of a body nobody wants is still read after its reader stopped.
constexpr uint64_t kDrainLimit = 65535;
// The application name every request states: the package and its version.
constexpr const char* kUserAgent = "kestrum/0.1.13";

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpAgent::Transfer*>(user);
  size_t n = size * count;
  if (t->status == 0) {
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->sink && t->sink->head) t->sink->head(static_cast<uint16_t>(t->status), t->answer.headers);
    t->head_sent = true;
  }
  if (t->draining) {
    t->drained += n;
    return t->drained > kDrainLimit ? 0 : n;
  }
  if (t->sink && t->status < 300) {
    t->body_begun = true;
    if (!t->sink->body(std::string_view(data, n))) {
      t->stopped = true;
      t->draining = true;
    }
    return n;
  }
  if (t->answer.body.size() + n > t->limit) {
    if (t->keep_partial) {
      t->answer.body.append(data, t->limit - t->answer.body.size());
      t->stopped = true;
    } else {
      t->over_limit = true;
    }
    return 0;
  }
  t->answer.body.append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpAgent::Transfer*>(user);
  const uint64_t n = std::min<uint64_t>(size * count, t->upload.size() - t->uploaded);
  std::copy_n(t->upload.data() + t->uploaded, n, buffer);
  t->uploaded += n;
  return static_cast<size_t>(n);
}

// libcurl sends a request again on its own when the reused connection it
// went out on closes without an answer; it rewinds the body first. A body
// already handed out is never rewound: whether to send it again is the
// caller's decision, counted against its attempts, so that a request is
// sent no more often than the caller allows.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<HttpAgent::Transfer*>(user);
  if (origin == SEEK_SET && offset == 0 && t->uploaded == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_FAIL;
}

// libcurl calls this while bytes move and, while none do, about once a
// second: a stalled answer notices a request to stop as surely as a
// flowing one.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto* t = static_cast<HttpAgent::Transfer*>(user);
  if (!iobase::check_interrupt()) {
    t->interrupted = true;
    return 1;
  }
  if (scope_stop != nullptr && scope_stop->load(std::memory_order_relaxed)) {
    t->stopped_by_scope = true;
    return 1;
  }
  const auto now = HttpAgent::Transfer::Clock::now();
  if (!t->sent_at && upload_now >= upload_total) t->sent_at = now;
  std::optional<HttpAgent::Transfer::Clock::time_point> since = t->head_at ? t->head_at : t->sent_at;
  if (since && now - *since > t->allowed) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

// The connection handles of one process. A forked child finds its parent's
// pool by its owner and leaves it alone, lock and handles: the lock may have
// been held by a parent thread at the fork, and cleaning a handle up could
// shut down a connection the parent still reads from.
struct HttpAgent::Pool {
  pid_t owner = ::getpid();
  std::mutex lock;
  std::vector<void*> handles;
};

HttpAgent::HttpAgent(AgentSettings settings) : settings_(std::move(settings)), pool_(new Pool) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (settings_.proxy && !proxy_text_accepted(*settings_.proxy)) settings_.proxy.reset();
}

HttpAgent::~HttpAgent() {
  Pool* p = pool_.load();
  if (p->owner != ::getpid()) return;  // the parent's, left as it is
  for (void* h : p->handles) curl_easy_cleanup(static_cast<CURL*>(h));
  delete p;
}

HttpAgent::Pool& HttpAgent::pool() {
  Pool* p = pool_.load(std::memory_order_acquire);
  const pid_t self = ::getpid();
  if (p->owner == self) return *p;
  // The parent's pool is abandoned, not freed: its memory is the child's
  // copy, and nothing of it may be used.
  auto* fresh = new Pool;
  if (pool_.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *p;  // another thread of this child replaced it first
}

void* HttpAgent::take_handle() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.lock);
    if (!p.handles.empty()) {
      void* h = p.handles.back();
      p.handles.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpAgent::give_back(void* handle) {
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  p.handles.push_back(handle);
}

std::expected<HttpAnswer, TransportFailure> HttpAgent::perform(const HttpExchange& exchange, Transfer& t) {
  CURL* h = static_cast<CURL*>(take_handle());
  if (!h) return std::unexpected(TransportFailure{TransportKind::Final, "the HTTP client could not start"});
  curl_easy_reset(h);
  t.handle = h;
  std::string url(exchange.url);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path goes out as it was signed: "." and ".." segments of a key are
  // never resolved here, so a key cannot address another object or bucket.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout_ms));
  // A step that moves no byte for the request timeout fails as timed out.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, settings_.request_timeout_ms / 1000)));
  if (exchange.time_limit_ms) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, *exchange.time_limit_ms)));
  }
  if (settings_.proxy) curl_easy_setopt(h, CURLOPT_PROXY, settings_.proxy->c_str());
  if (settings_.ca_bundle_path) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_bundle_path->c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  t.allowed = std::chrono::milliseconds(std::max<int64_t>(1, settings_.request_timeout_ms));
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : exchange.headers) {
    if (!usable_header_value(value) || name.empty() || name.find_first_of(":\r\n ") != std::string::npos) {
      curl_slist_free_all(list);
      give_back(h);
      return std::unexpected(TransportFailure{TransportKind::Final, fmt::format("invalid header {}", name)});
    }
    if (string::equal_ignoring_ascii_case(name, "content-type")) has_content_type = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  std::string method(exchange.method);
  if (exchange.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (exchange.method == "GET" && !exchange.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    t.upload = exchange.body.value_or(std::string_view());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (exchange.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.upload.size()));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
  CURLcode code;
  {
    // The wait for the network lets other threads of an embedding runtime
    // go on.
    parallel::BlockingScope waiting;
    code = curl_easy_perform(h);
  }
  curl_slist_free_all(list);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  give_back(h);
  if (code != CURLE_OK && !t.stopped) {
    if (t.interrupted) {
      TransportFailure failure{TransportKind::Final, "the transfer was interrupted", t.body_begun};
      failure.interrupted = true;
      return std::unexpected(std::move(failure));
    }
    if (t.stopped_by_scope) {
      return std::unexpected(TransportFailure{TransportKind::Final, "the request was stopped", t.body_begun});
    }
    if (t.over_limit) {
      return std::unexpected(
          TransportFailure{TransportKind::Final, fmt::format("answer body over {} bytes", t.limit), t.body_begun, true});
    }
    if (t.timed_out) {
      return std::unexpected(TransportFailure{
          TransportKind::TimedOut,
          fmt::format("no complete answer within the request timeout of {} ms", settings_.request_timeout_ms),
          t.body_begun});
    }
    if (code == CURLE_OUT_OF_MEMORY && !t.head_complete) {
      // libcurl answers a header line longer than its limit as out of
      // memory; the answer was refused for its size, which is what happened.
      return std::unexpected(TransportFailure{
          TransportKind::Final,
          fmt::format("a line of the answer's header passed the limit of {} bytes", CURL_MAX_HTTP_HEADER)});
    }
    if (t.keep_partial && status >= 300) {
      // An error body cut short still answers with what was read.
    } else {
      std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
      // A reused connection that closed without an answer: libcurl would
      // send again on a new one and asks to rewind the body, which on_seek
      // refuses. What happened is the store's silence, not the rewind.
      if (code == CURLE_SEND_FAIL_REWIND) text = "Empty reply from server";
      return std::unexpected(TransportFailure{classify(code), std::move(text), t.body_begun});
    }
  }
  t.answer.status = static_cast<uint16_t>(status);
  if (t.sink && t.sink->head && !t.head_sent) t.sink->head(t.answer.status, t.answer.headers);
  return std::move(t.answer);
}

std::expected<HttpAnswer, TransportFailure> HttpAgent::send(const HttpExchange& exchange, uint64_t body_limit) {
  Transfer t;
  t.limit = body_limit;
  return perform(exchange, t);
}

std::expected<HttpAnswer, TransportFailure> HttpAgent::send_streamed(const HttpExchange& exchange,
                                                                     const BodySink& sink,
                                                                     uint64_t error_body_limit) {
  Transfer t;
  t.sink = &sink;
  t.limit = error_body_limit;
  t.keep_partial = true;
  return perform(exchange, t);
}

StopScope::StopScope(const std::atomic<bool>& stop) noexcept { scope_stop = &stop; }

StopScope::~StopScope() { scope_stop = nullptr; }

bool stop_requested() noexcept { return scope_stop != nullptr && scope_stop->load(std::memory_order_relaxed); }

std::shared_ptr<HttpAgent> default_http_agent() {
  static std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>(AgentSettings{});
  return agent;
}

std::shared_ptr<HttpAgent> build_http_agent(AgentSettings settings) {
  if (settings.is_default()) return default_http_agent();
  return std::make_shared<HttpAgent>(std::move(settings));
}

}  // namespace kestrum::http
