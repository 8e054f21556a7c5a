#pragma once
// A local folder tree rebuilt aside and swapped in whole. The new tree is
// built in a private sibling of the folder (".kestrum-staging-" and random
// hex), so readers of the folder (this system's
// listings, which skip private names, and those of other tools, which skip
// names starting with ".") never see it; what the folder holds besides the
// files being replaced is linked into it first. Publishing exchanges the two
// folders in one rename, so a reader that lists the folder finds the old
// tree or the new one, never a mix; the old tree is then removed. A staged
// tree dropped unpublished is removed, and the folder stays as it was.
#include <span>
#include <string>

#include "kestrum/error/error.h"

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
  StagedTree(std::string target, std::string staging) : target_(std::move(target)), staging_(std::move(staging)) {}
  std::string target_;
  std::string staging_;
  bool published_ = false;
};

}  // namespace kestrum::local
