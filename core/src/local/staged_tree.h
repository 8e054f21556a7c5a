#pragma once
// A local folder tree rebuilt aside and swapped in whole. The new tree is
// built in a private sibling of the folder (".kestrum-staging-" and random
// hex), outside the folder, so readers of the folder never see it, and the
// listings of the folder above that skip private names (this system's,
// pyarrow's) pass it by. What the folder holds besides the
// files being replaced is linked into it first. Publishing exchanges the two
// folders in one rename, so a reader that lists the folder finds the old
// tree or the new one, never a mix; the old tree is then removed. A staged
// tree dropped unpublished is removed, and the folder stays as it was. A
// staging folder is locked while its writer builds it; one that a killed
// writer left (unlocked and unchanged for a minute) is removed by the next
// rebuild beside it.
#include <optional>
#include <span>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/local/folder_lock.h"

namespace kestrum::local {

class StagedTree {
 public:
  // Stages a rebuild of the folder at `folder_path` (which need not exist
  // yet): the staging folder holds every folder and file of the tree except
  // `replaced` (platform paths of files inside it) and this system's own
  // unfinished transfer files.
  static Result<StagedTree> begin(const std::string& folder_path, std::span<const std::string> replaced);

  StagedTree(StagedTree&& other) noexcept;
  StagedTree& operator=(StagedTree&&) = delete;
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;
  ~StagedTree();

  // The platform path of the staging folder, where the new tree is written.
  const std::string& staging_path() const noexcept { return staging_; }

  // Swaps the staged tree in for the folder and removes the old tree. A
  // failure of the swap leaves the folder as it was; a failure to remove
  // the old tree after the swap is not one (what is left is private).
  Status publish();

 private:
  StagedTree(std::string target, std::string staging, FolderLock held)
      : target_(std::move(target)), staging_(std::move(staging)), held_(std::move(held)) {}
  std::string target_;
  std::string staging_;
  // The staging folder's lock, held while this writer builds it.
  std::optional<FolderLock> held_;
  bool published_ = false;
};

}  // namespace kestrum::local
