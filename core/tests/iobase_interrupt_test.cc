// Long transfers look for an interruption between chunks: a whole write
// stops and leaves the stored file as it was, streams and digests end with
// the interrupted error, and without an installed check nothing stops.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kestrum/iobase/interrupt.h"
#include "kestrum/local/local_file.h"
#include "scratch_folder.h"

namespace kestrum::iobase {
namespace {

using testing_support::ScratchFolder;

// Asks to stop once it was asked `allowance` times.
std::atomic<int> allowance{0};
bool stop_when_spent() noexcept { return allowance.fetch_sub(1) <= 0; }

struct InstalledCheck {
  explicit InstalledCheck(int calls) {
    allowance = calls;
    set_interrupt_check(&stop_when_spent);
  }
  ~InstalledCheck() { set_interrupt_check(nullptr); }
};

IOBaseVariant file_at(const ScratchFolder& scratch, const std::string& name) {
  return IOBaseVariant(HandleKind::LocalFile, std::move(*local::LocalFile::from_path(scratch.path(name))));
}

TEST(Interrupt, StopsTransfersBetweenChunksAndPublishesNothing) {
  ScratchFolder scratch;
  scratch.write("kept.bin", "old content");
  const std::string big(20 << 20, 'b');  // three pieces of a whole write
  {
    InstalledCheck check(1);
    IOBaseVariant handle = file_at(scratch, "kept.bin");
    Status written = handle.write_bytes(big);
    ASSERT_FALSE(written);
    EXPECT_TRUE(is_interrupt_error(written.error())) << written.error().message();
    EXPECT_EQ(written.error().message().find("the transfer was interrupted") != std::string::npos, true);
    ASSERT_TRUE(handle.close());
  }
  EXPECT_EQ(scratch.read("kept.bin"), "old content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.dir), {}), 1);

  scratch.write("large.bin", big);
  {
    InstalledCheck check(3);
    Result<digest::Digest> digest = file_at(scratch, "large.bin").read_digest(digest::DigestAlgorithm::Xxh3_64);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(is_interrupt_error(digest.error()));
  }
  // Without a check, or with one that never asks to stop, all goes through.
  ASSERT_TRUE(file_at(scratch, "large.bin").read_digest(digest::DigestAlgorithm::Xxh3_64));
  InstalledCheck generous(1 << 30);
  IOBaseVariant handle = file_at(scratch, "kept.bin");
  ASSERT_TRUE(handle.write_bytes(big));
  EXPECT_EQ(scratch.length("kept.bin"), big.size());
}

}  // namespace
}  // namespace kestrum::iobase
