/*
 * Reads a file into memory in one go, and writes one that its owner alone may access. Both report
 * failure through their return value and leave the reason to errno.
 */
#include "kestrum/aws/files.h"

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::aws {

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

bool write_private_file(const std::string& path, std::string_view content) {
  // Starts after a leading slash and stops at the last one: "/a/b/c" creates "/a" and "/a/b", and
  // leaves "c" to open.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string folder = path.substr(0, at);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // The mode given here applies only when the file is created; the fchmod that follows is for a
  // file that already existed, and comes before any content is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  size_t done = 0;
  // One write may take only part of the bytes, so the loop resumes at `done`; an interrupted call
  // is repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The close comes first in the condition so that the descriptor is released even after a short
  // write.
  bool ok = ::close(fd) == 0 && done == content.size();
  return ok;
}

}  // namespace kestrum::aws
