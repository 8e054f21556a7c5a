// The writers' records of claims, and whether a rival claim is stale.
// Where the store has no create-if-absent write, a claim of a version blocks
// every other writer of that version while it stands. A writer killed between
// its claim and its removal would block the table for good; so each claim has
// a hidden record beside it naming its writer (host, boot, process namespace,
// process id) and the time it was made. A claim whose writer is known to be
// gone (same host and boot, no such process) or that has stood on the store
// longer than any attempt takes is stale: a later writer removes it and goes
// on. Its writer publishes by moving the claim itself, so a writer that was
// only slow finds its claim gone and withdraws.
#include "kestrum/iceberg/claims.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "kestrum/iobase/filesystem.h"
#include "kestrum/iobase/location.h"

namespace kestrum::iceberg {
namespace {

constexpr int64_t kStaleClaimMs = 300'000;

std::string first_line_of(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return {};
  char buffer[256] = {};
  std::string line;
  if (std::fgets(buffer, sizeof buffer, f) != nullptr) line = buffer;
  std::fclose(f);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

struct ClaimWriter {
  std::string host, boot, pid_namespace;
  int64_t pid = 0;
  int64_t claimed_ms = 0;
};

const ClaimWriter& this_writer_identity() {
  static const ClaimWriter identity = [] {
    ClaimWriter w;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) w.host = host;
    w.boot = first_line_of("/proc/sys/kernel/random/boot_id");
    char ns[128] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (n > 0) w.pid_namespace.assign(ns, static_cast<std::size_t>(n));
    return w;
  }();
  return identity;
}

// "host=…\nboot=…\npid-namespace=…\npid=…\nclaimed-ms=…\n"; values hold no
// line feed.
std::optional<ClaimWriter> parse_writer_record(std::string_view text) {
  ClaimWriter w;
  bool pid = false, ms = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto number = [&](int64_t& out) {
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      return ec == std::errc() && ptr == value.data() + value.size();
    };
    if (key == "host") w.host = value;
    else if (key == "boot") w.boot = value;
    else if (key == "pid-namespace") w.pid_namespace = value;
    else if (key == "pid") pid = number(w.pid);
    else if (key == "claimed-ms") ms = number(w.claimed_ms);
  }
  if (!pid || !ms) return std::nullopt;
  return w;
}

std::string utc_text(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) return fmt::format("{} ms", ms);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

std::string writer_record_text(int64_t now_ms) {
  const ClaimWriter& w = this_writer_identity();
  auto clean = [](std::string v) {
    std::replace(v.begin(), v.end(), '\n', ' ');
    return v;
  };
  return fmt::format("host={}\nboot={}\npid-namespace={}\npid={}\nclaimed-ms={}\n", clean(w.host), clean(w.boot),
                     clean(w.pid_namespace), static_cast<int64_t>(::getpid()), now_ms);
}

std::optional<int64_t> stored_modified_ms(const iobase::IOBaseVariant& file) {
  std::optional<iobase::BoundLocation> bound = file.bound_location();
  if (!bound) return std::nullopt;
  Result<iobase::FileInfo> info = bound->filesystem()->get_file_info(bound->path());
  if (!info || !info->modified_ns) return std::nullopt;
  return *info->modified_ns / 1'000'000;
}

RivalClaim weigh_rival_claim(const iobase::IOBaseVariant& folder, std::string_view name, std::string_view record,
                             int64_t now_ms, std::optional<int64_t> store_now_ms) {
  RivalClaim rival{std::string(name), false};
  // The claim's age is read on the store's clock, against the time the
  // store gave the weighing writer's own claim: a host whose clock runs
  // behind or ahead never makes a live claim look old. A store that keeps
  // no times leaves the writers' clocks to judge by.
  Result<iobase::IOBaseVariant> file = folder.joinpath(name);
  const std::optional<int64_t> modified_ms = file ? stored_modified_ms(*file) : std::nullopt;
  const bool has_modified = modified_ms.has_value();
  const int64_t modified = modified_ms.value_or(0);
  auto older_than_any_attempt = [&](std::optional<int64_t> claimed_ms) {
    if (store_now_ms && has_modified) return *store_now_ms - modified > kStaleClaimMs;
    if (claimed_ms) return now_ms - *claimed_ms > kStaleClaimMs;
    return has_modified && now_ms - modified > kStaleClaimMs;
  };
  std::optional<ClaimWriter> writer = parse_writer_record(record);
  if (writer) {
    rival.description = fmt::format("{} (claimed by process {} on {} at {})", name, writer->pid,
                                    writer->host.empty() ? std::string("an unnamed host") : writer->host,
                                    utc_text(writer->claimed_ms));
    const ClaimWriter& self = this_writer_identity();
    const bool same_machine = !writer->host.empty() && writer->host == self.host && !writer->boot.empty() &&
                              writer->boot == self.boot && writer->pid_namespace == self.pid_namespace;
    if (same_machine && writer->pid > 0 && writer->pid <= std::numeric_limits<pid_t>::max() &&
        ::kill(static_cast<pid_t>(writer->pid), 0) != 0 && errno == ESRCH) {
      rival.stale = true;
    }
    if (older_than_any_attempt(writer->claimed_ms)) rival.stale = true;
    return rival;
  }
  // A claim without a record (its writer stopped between the two, or wrote
  // none): its age on storage decides.
  if (modified_ms) {
    rival.description = fmt::format("{} (written at {} by an unrecorded writer)", name, utc_text(*modified_ms));
    if (older_than_any_attempt(std::nullopt)) rival.stale = true;
  }
  return rival;
}

std::string writer_record_name(std::string_view claim_name) { return fmt::format(".{}{}", claim_name, kWriterRecordSuffix); }

}  // namespace kestrum::iceberg
