#pragma once
// The HTTP agent that carries every request of an object-store client and
// its token requests: HTTP/1.1 over TLS, answers of every status handed
// back as answers, no redirect followed, a connect timeout and a stall
// timeout per step, and reused connections. An exchange waiting on the
// network looks at the process's interrupt check (iobase/interrupt.h) at
// least once a second, bytes arriving or not, and stops when it asks.
//
// Thread-safety: an agent is shared by all requests of its clients; each
// exchange borrows one connection handle from the agent's pool, so any
// number of threads may send at once. A process made by fork never uses the
// pool (nor its lock) of the process it was made from: the kept-alive
// connections there are the parent's sockets, and answers read on them
// would belong to the parent's requests.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <utility>

namespace kestrum::http {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

struct AgentSettings {
  int64_t connect_timeout_ms = 10000;
  int64_t request_timeout_ms = 120000;
  std::optional<std::string> proxy;
  // A PEM file of trusted roots that replaces the built-in ones.
  std::optional<std::string> ca_bundle_path;

  bool is_default() const noexcept {
    return connect_timeout_ms == 10000 && request_timeout_ms == 120000 && !proxy && !ca_bundle_path;
  }
};

// Why no answer was obtained. The first four kinds may be retried.
enum class TransportKind : uint8_t { Io, TimedOut, Unresolved, ConnectFailed, Final };

struct TransportFailure {
  TransportKind kind;
  std::string text;
  // Whether body bytes had reached the sink before the failure.
  bool body_begun = false;
  // Whether the answer's body passed the caller's limit.
  bool over_limit = false;
  // Whether the exchange stopped because the embedding program asked every
  // transfer to stop (a Ctrl-C); such a failure is final.
  bool interrupted = false;
  bool retryable() const noexcept { return kind != TransportKind::Final; }
};

struct HttpExchange {
  std::string_view method;
  std::string_view url;
  std::span<const HeaderPair> headers;
  std::optional<std::string_view> body;
  // A limit on the whole exchange, connection included, beside the agent's
  // per-step timeouts: an answer not complete by then fails as timed out.
  std::optional<int64_t> time_limit_ms = std::nullopt;
};

struct HttpAnswer {
  uint16_t status = 0;
  HeaderList headers;  // names in lower case, in answer order
  std::string body;

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const noexcept;
};

// Receives an answer as it arrives: `head` once with the status and headers
// before the first body byte (or at the end of an answer without body),
// then `body` with each chunk of an answer below 300; answering false stops
// reading (the answer is then complete as far as the caller wanted).
struct BodySink {
  std::function<void(uint16_t status, const HeaderList& headers)> head;
  std::function<bool(std::string_view chunk)> body;
};

class HttpAgent {
 public:
  explicit HttpAgent(AgentSettings settings);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  const AgentSettings& settings() const noexcept { return settings_; }

  // Sends and reads the whole body, at most `body_limit` bytes; a longer
  // body is a final failure.
  std::expected<HttpAnswer, TransportFailure> send(const HttpExchange& exchange, uint64_t body_limit);

  // Sends; the body of an answer below 300 goes to `sink` (not kept), the
  // body of any other answer is kept up to `error_body_limit` bytes (a
  // failure while reading it keeps what was read).
  std::expected<HttpAnswer, TransportFailure> send_streamed(const HttpExchange& exchange, const BodySink& sink,
                                                            uint64_t error_body_limit);

 struct Transfer;  // the state of one exchange, used by the transfer callbacks

 private:
  std::expected<HttpAnswer, TransportFailure> perform(const HttpExchange& exchange, Transfer& transfer);
  struct Pool;
  void* take_handle();
  void give_back(void* handle);
  // The pool of this process, made anew in a forked child.
  Pool& pool();

  AgentSettings settings_;
  std::atomic<Pool*> pool_;
};

// While a scope lives, every exchange its thread sends stops, failing as
// final, once `stop` is set (looked at as often as the interrupt check): the
// requests of one read in parallel end together when one of them failed.
// Scopes do not nest.
class StopScope {
 public:
  explicit StopScope(const std::atomic<bool>& stop) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
};
// Whether the calling thread's scope asks its exchanges to stop.
bool stop_requested() noexcept;

// The one agent of every client with default settings, built on first use.
std::shared_ptr<HttpAgent> default_http_agent();
// The shared default agent when the settings are the defaults, else a new one.
std::shared_ptr<HttpAgent> build_http_agent(AgentSettings settings);

}  // namespace kestrum::http
