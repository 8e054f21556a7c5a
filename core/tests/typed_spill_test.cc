/*
 * Checks that merge spill files get numbered names under TMPDIR, belong to the owner alone, and
 * fail with an Io error when no name can be reserved. A helper points TMPDIR at a private folder
 * and rebuilds the expected path from the process id and a number. The tests first read the next
 * number, since the counter outlives a single test, and then reserve files and compare paths
 * against it.
 */
#include "kestrum/typed/spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace kestrum;
namespace fs = std::filesystem;

// A fresh folder set as TMPDIR for the test's duration.
class SpillFolder {
 public:
  SpillFolder() {
    std::string pattern = (fs::temp_directory_path() / "spill-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs the mutable buffer of
    // a named string.
    dir_ = ::mkdtemp(pattern.data());
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~SpillFolder() {
    // Unsetting is kept apart from restoring: a TMPDIR that was unset before must not come back as
    // an empty value.
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1); else ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  std::string name_at(uint64_t n) const {
    return (fs::path(dir_) / ("kestrum-merge-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".arrow"))
        .string();
  }

 private:
  std::string dir_;
  std::optional<std::string> old_;
};

TEST(MergeSpill, OwnerOnlyFilesWithIncreasingNumbers) {
  SpillFolder folder;
  // Reading the number does not use it up: the reservation that follows gets this same number.
  uint64_t first = typed::next_merge_spill_attempt();
  Result<typed::SpillFile> a = typed::reserve_merge_spill_file();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->path(), folder.name_at(first));
  EXPECT_GE(a->fd(), 0);
  struct stat info {};
  ASSERT_EQ(::stat(a->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Result<typed::SpillFile> b = typed::reserve_merge_spill_file();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path(), folder.name_at(first + 1));
}

TEST(MergeSpill, ExistingNamesAreSkippedUntouched) {
  SpillFolder folder;
  uint64_t next = typed::next_merge_spill_attempt();
  std::ofstream(folder.name_at(next)) << "someone else's";
  Result<typed::SpillFile> got = typed::reserve_merge_spill_file();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path(), folder.name_at(next + 1));
  std::ifstream kept(folder.name_at(next));
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "someone else's");
}

TEST(MergeSpill, HundredTakenNamesOrAMissingFolder) {
  SpillFolder folder;
  uint64_t next = typed::next_merge_spill_attempt();
  // Takes numbers next to next + 99, so all 100 attempts collide and the counter stops at next +
  // 100.
  for (uint64_t n = next; n < next + 100; ++n) std::ofstream(folder.name_at(n)) << "";
  Result<typed::SpillFile> full = typed::reserve_merge_spill_file();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::Io);
  EXPECT_NE(full.error().message().find("could not reserve a unique merge spill file after 100 attempts"),
            std::string::npos);
  EXPECT_EQ(typed::next_merge_spill_attempt(), next + 100);

  fs::remove_all(folder.dir());
  uint64_t before = typed::next_merge_spill_attempt();
  Result<typed::SpillFile> missing = typed::reserve_merge_spill_file();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // A missing folder is not a name collision, so it may use up at most one number instead of all
  // 100.
  EXPECT_LE(typed::next_merge_spill_attempt(), before + 1);
}

}  // namespace
