#include "kestrum/local/staged_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/local/folder_lock.h"

namespace kestrum::local {

namespace fs = std::filesystem;

namespace {

Error tree_error(int code, std::string_view operation, const std::string& path) {
  IoError os = IoError::from_os(code);
  return Error::io(
      IoError::custom(os.kind(), Text::from_lossy(fmt::format("cannot {} {}: {}", operation, path, os.message()))));
}

Error tree_error(const std::error_code& code, std::string_view operation, const std::string& path) {
  return tree_error(code.value() != 0 ? code.value() : EIO, operation, path);
}

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> draw;
  return fmt::format("{:016x}{:016x}", draw(device), draw(device));
}

// This system's unfinished transfer files (the sibling a write stages
// before renaming it over its target), left by a killed process.
bool is_transfer_leftover(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.' && name.find(".kestrum-transfer-") != std::string::npos;
}

Status link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code code;
  fs::create_hard_link(from, to, code);
  if (!code) return ok();
  code.clear();
  fs::copy_file(from, to, fs::copy_options::copy_symlinks, code);
  if (code) return tree_error(code, "stage a copy of", from.string());
  return ok();
}

// Every folder and file below `from`, linked into `to` (a link to a folder
// copied as the link), except the replaced files.
Status mirror_tree(const fs::path& from, const fs::path& to, const std::unordered_set<std::string>& replaced) {
  std::error_code code;
  fs::recursive_directory_iterator walk(from, fs::directory_options::none, code);
  if (code) return tree_error(code, "list", from.string());
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(code)) {
    if (code) return tree_error(code, "list", from.string());
    const fs::path& at = walk->path();
    const fs::path into = to / fs::relative(at, from);
    fs::file_status status = walk->symlink_status(code);
    if (code) return tree_error(code, "inspect", at.string());
    if (fs::is_directory(status)) {
      fs::create_directory(into, code);
      if (code) return tree_error(code, "create", into.string());
      fs::permissions(into, status.permissions(), code);
      continue;
    }
    if (replaced.contains(at.string()) || is_transfer_leftover(at)) continue;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(at, into, code);
      if (code) return tree_error(code, "stage a copy of", at.string());
      continue;
    }
    KS_TRY(link_or_copy(at, into));
  }
  return ok();
}

constexpr std::string_view kStagingPrefix = ".kestrum-staging-";

int open_folder(const fs::path& folder) {
  for (;;) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Removes the staging folders a killed writer left beside the folder: those
// no writer holds locked and that have not changed for a minute.
void sweep_abandoned(const fs::path& parent) {
  std::error_code code;
  fs::directory_iterator entries(parent, code);
  if (code) return;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) return;
    const fs::path& at = entries->path();
    if (!at.filename().string().starts_with(kStagingPrefix)) continue;
    std::error_code ignored;
    if (!entries->is_directory(ignored) || entries->is_symlink(ignored)) continue;
    const fs::file_time_type changed = fs::last_write_time(at, ignored);
    if (ignored || now - changed < std::chrono::minutes(1)) continue;
    const int fd = open_folder(at);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(at, ignored);
    ::close(fd);
  }
}

}  // namespace

Result<StagedTree> StagedTree::begin(const std::string& folder_path, std::span<const std::string> replaced) {
  if (folder_path.find('\0') != std::string::npos) {
    return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_static("file name contained an unexpected NUL byte")));
  }
  fs::path target = fs::path(folder_path).lexically_normal();
  if (target.has_filename() == false) target = target.parent_path();
  std::error_code code;
  // A link to a folder: the folder it leads to is the one rebuilt.
  const bool exists = fs::exists(target, code);
  if (code) return tree_error(code, "inspect", target.string());
  if (exists) {
    target = fs::canonical(target, code);
    if (code) return tree_error(code, "resolve", folder_path);
  } else {
    target = fs::absolute(target, code);
    if (code) return tree_error(code, "resolve", folder_path);
  }
  const fs::path parent = target.parent_path();
  if (target.filename().empty() || parent == target) {
    return tree_error(EINVAL, "stage a rebuild of", target.string());
  }
  fs::create_directories(parent, code);
  if (code) return tree_error(code, "create", parent.string());
  sweep_abandoned(parent);
  // The name holds nothing of the folder's own, which may read as a pattern.
  const fs::path staging = parent / (std::string(kStagingPrefix) + random_suffix());
  if (::mkdir(staging.c_str(), 0777) != 0) return tree_error(errno, "create", staging.string());
  // Held locked while it is written, so that no other writer sweeps it; the
  // leaves this thread writes into it go on under the same lock.
  Result<FolderLock> held = FolderLock::lock_holder_of((staging / ".").string());
  if (!held) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::move(held).error();
  }
  StagedTree tree(target.string(), staging.string(), std::move(*held));
  if (exists) {
    struct stat status;
    if (::stat(target.c_str(), &status) == 0) (void)::chmod(staging.c_str(), status.st_mode & 07777);
    std::unordered_set<std::string> dropped;
    for (const std::string& file : replaced) {
      fs::path resolved = fs::path(file).lexically_normal();
      std::error_code ignored;
      fs::path canonical_parent = fs::canonical(resolved.parent_path(), ignored);
      dropped.insert(ignored ? resolved.string() : (canonical_parent / resolved.filename()).string());
    }
    KS_TRY(mirror_tree(target, staging, dropped));
  }
  return tree;
}

StagedTree::StagedTree(StagedTree&& other) noexcept
    : target_(std::move(other.target_)),
      staging_(std::move(other.staging_)),
      held_(std::move(other.held_)),
      published_(other.published_) {
  other.staging_.clear();
}

StagedTree::~StagedTree() {
  if (!staging_.empty()) {
    std::error_code ignored;
    fs::remove_all(staging_, ignored);
  }
}

Status StagedTree::publish() {
  if (published_ || staging_.empty()) return ok();
  // One step: the staged tree and the folder trade names.
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    if (code == ENOENT) {
      // No folder yet: the staged tree takes its name.
      if (::rename(staging_.c_str(), target_.c_str()) != 0) return tree_error(errno, "publish", target_);
      published_ = true;
      held_.reset();
      staging_.clear();
      return ok();
    }
    if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return tree_error(code, "publish", target_);
    // A file system without the exchange: the old tree moved aside, the
    // new one moved in, the old one back should that fail.
    const std::string aside = staging_ + ".old";
    if (::rename(target_.c_str(), aside.c_str()) != 0) return tree_error(errno, "publish", target_);
    if (::rename(staging_.c_str(), target_.c_str()) != 0) {
      const int failed = errno;
      (void)::rename(aside.c_str(), target_.c_str());
      return tree_error(failed, "publish", target_);
    }
    staging_ = aside;
  }
  published_ = true;
  held_.reset();
  // The staging name now holds the old tree.
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
  staging_.clear();
  return ok();
}

}  // namespace kestrum::local
