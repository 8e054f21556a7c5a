/*
 * Starts a configured command, collects its two output streams under a time limit, and hands the
 * standard output to the credential document reader. One loop polls the pipes, checks whether the
 * child has exited and watches the clock. It ends normally only once the child is reaped and both
 * streams are closed. Each early return has to close the descriptors still open, and after the
 * spawn it must also account for the child.
 */
#include "kestrum/aws/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/aws/document.h"
#include "kestrum/aws/profile.h"
#include "kestrum/string/trim.h"

extern char** environ;

namespace kestrum::aws {

namespace {

Error refused(std::string message) {
  return Error::io(IoError::custom(IoKind::InvalidData, Text::from_lossy(message)));
}

// The trimmed standard error, cut at the first character boundary at or
// after 512 bytes.
std::string stderr_excerpt(std::string_view bytes) {
  Text lossy = Text::from_lossy(bytes);
  std::string_view text = string::trim_unicode_white_space(lossy.view());
  // Moves the cut past UTF-8 continuation bytes: with a three-byte character at bytes 511 to 513,
  // the cut goes from 512 to 514 and the character stays whole.
  size_t cut = std::min<size_t>(512, text.size());
  while (cut < text.size() && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) ++cut;
  return std::string(text.substr(0, cut));
}

std::string exit_description(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return fmt::format("signal: {} (SIG{})", sig, name ? name : "?");
  }
  return fmt::format("wait status: {}", status);
}

// An `fd` of -1 marks a stream that has ended and been closed; `over` records that bytes past the
// cap were dropped.
struct Stream {
  int fd = -1;
  std::string kept{};
  bool over = false;
};

// Reads what is ready on one stream; false once it has ended.
bool drain(Stream& s) {
  // Makes a single read per call. The pipe is in blocking mode, so this is called only after poll
  // has reported the stream.
  char buffer[65536];
  ssize_t n = ::read(s.fd, buffer, sizeof buffer);
  if (n > 0) {
    // With 1,048,000 bytes kept there is room for 576; a read of 1,000 keeps 576 and sets `over`.
    // Reading goes on past the cap, as a full pipe would block the child.
    size_t room = kCredentialProcessOutputCap - std::min<size_t>(kCredentialProcessOutputCap, s.kept.size());
    if (static_cast<size_t>(n) > room) s.over = true;
    s.kept.append(buffer, std::min<size_t>(room, static_cast<size_t>(n)));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  ::close(s.fd);
  s.fd = -1;
  return false;
}

}  // namespace

Result<AwsCredentials> run_credential_process(std::string_view command_line, int64_t time_limit_seconds) {
  std::vector<std::string> words = split_command_line(command_line);
  if (words.empty()) return refused("credential_process names no program");
  const std::string& program = words.front();

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 as
  // descriptors 1 and 2 do not carry the flag and stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return refused(fmt::format("could not run credential_process {}: {}", program, std::strerror(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because the closes may change errno.
    int saved = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return refused(fmt::format("could not run credential_process {}: {}", program, std::strerror(saved)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The pointers lead into the strings of `words`, which must stay unchanged until the spawn; the
  // null entry ends the list.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value here, not errno. The program is looked up on PATH when
  // its name has no slash.
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed next: while it held them, its reads would never see the end
  // of the streams.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return refused(fmt::format("could not run credential_process {}: {}", program, std::strerror(spawned)));
  }

  // Both streams are drained on this thread while the child runs, so a
  // child that writes more than a pipe holds never blocks, and no reader
  // outlives the run.
  Stream out{out_pipe[0]}, err{err_pipe[0]};
  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::seconds(time_limit_seconds);
  int status = 0;
  bool exited = false;
  while (true) {
    // Once the child is reaped its pid may be reused, so it is neither waited for nor killed
    // again.
    if (!exited) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) exited = true;
      else if (got < 0 && errno != EINTR) {
        int saved = errno;
        if (out.fd >= 0) ::close(out.fd);
        if (err.fd >= 0) ::close(err.fd);
        return refused(fmt::format("could not wait for credential_process {}: {}", program, std::strerror(saved)));
      }
    }
    // Exit alone is not enough, since output may still sit in the pipes. A descendant that
    // inherited a stream keeps the loop going until the time limit.
    if (exited && out.fd < 0 && err.fd < 0) break;
    if (std::chrono::steady_clock::now() - start >= limit) {
      if (!exited) {
        ::kill(pid, SIGKILL);
        // The blocking wait reaps the killed child so that no zombie stays behind.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      if (out.fd >= 0) ::close(out.fd);
      if (err.fd >= 0) ::close(err.fd);
      return refused(fmt::format("credential_process {} did not exit within {} seconds", program, time_limit_seconds));
    }
    pollfd fds[2];
    int n = 0;
    if (out.fd >= 0) fds[n++] = pollfd{out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[n++] = pollfd{err.fd, POLLIN, 0};
    // Both streams have ended but the child still runs, so there is nothing to poll; a 20 ms pause
    // avoids a busy loop.
    if (n == 0) {
      ::usleep(20000);
      continue;
    }
    // The 20 ms timeout brings a silent child back to the exit and time checks above.
    if (::poll(fds, n, 20) > 0) {
      for (int i = 0; i < n; ++i) {
        // A hang-up can come without readable data; it still has to reach `drain`, whose zero-byte
        // read closes the stream.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        drain(fds[i].fd == out.fd ? out : err);
      }
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return refused(fmt::format("credential_process {} exited with {}: {}", program, exit_description(status),
                               stderr_excerpt(err.kept)));
  // Cut output is refused because a truncated document must not be parsed. Standard error over the
  // cap is no refusal, as it only feeds the message above.
  if (out.over)
    return refused(fmt::format("credential_process {} wrote more than {} bytes", program, kCredentialProcessOutputCap));
  return read_credential_document(out.kept, "credential_process");
}

}  // namespace kestrum::aws
