/*
 * Checks that in-memory buffers and local files, reached through the common handle interface,
 * agree on the bytes they hold. Seeded sample data is written through one handle, copied into
 * another, and compared through reads, digests and the files on disk. The later tests list and
 * glob a folder, read a window of a local file through a page cache, and read a bounded range from
 * a store that can be made to fail. Tests that need files make their own scratch folder, so they
 * can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/digest/digest.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/holder/page_cache.h"
#include "kestrum/holder/range_reader.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "scratch_folder.h"

namespace kestrum::local {
namespace {

using iobase::HandleKind;
using iobase::IOBaseVariant;
using testing_support::ScratchFolder;

enum class Kind { Buffer, File, Path, FolderChild };
// Indexed by the integer value of Kind, so both lists must keep the same order.
constexpr const char* kKindNames[] = {"buffer", "file", "path", "folder-child"};

// Buffer ignores the scratch folder and the name. FolderChild places its file under "nested/",
// which a caller looking at the disk has to add itself.
IOBaseVariant make_handle(Kind kind, const ScratchFolder& scratch, const std::string& name) {
  switch (kind) {
    case Kind::Buffer: return IOBaseVariant(HandleKind::Buffer, std::make_unique<holder::Buffer>());
    case Kind::File: return IOBaseVariant(HandleKind::LocalFile, std::move(*LocalFile::from_path(scratch.path(name))));
    case Kind::Path:
      return IOBaseVariant(HandleKind::LocalPath, std::move(*LocalPath::make(*location_of_path(scratch.path(name)))));
    case Kind::FolderChild: {
      LocalFolder folder(*location_of_path(scratch.dir.string() + "/"));
      return std::move(*folder.joinpath("nested/" + name));
    }
  }
  return IOBaseVariant(HandleKind::Buffer, std::make_unique<holder::Buffer>());
}

// A xorshift generator with a fixed seed, keeping the low byte of each state. Equal lengths give
// equal bytes, and a shorter result is a prefix of a longer one. The seed must not be zero,
// because the shifts and xors would then yield zero forever.
std::string sample_bytes(std::size_t length) {
  std::string out(length, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return out;
}

// Every pair of kinds: bytes written into the source arrive in the target
// through copy_into, and every digest of both sides agrees.
TEST(LocalRoundTrip, CopiesBetweenEveryPairOfKinds) {
  const std::string data = sample_bytes(200000);
  const Kind kinds[] = {Kind::Buffer, Kind::File, Kind::Path, Kind::FolderChild};
  for (Kind from : kinds) {
    for (Kind to : kinds) {
      // A new folder for each pair keeps files of an earlier pair from satisfying the checks of a
      // later one.
      ScratchFolder scratch;
      SCOPED_TRACE(std::string(kKindNames[int(from)]) + " -> " + kKindNames[int(to)]);
      IOBaseVariant source = make_handle(from, scratch, "source.bin");
      IOBaseVariant target = make_handle(to, scratch, "target.bin");
      ASSERT_TRUE(source.write_bytes(data).has_value());
      auto copied = source.copy_into(target);
      ASSERT_TRUE(copied.has_value()) << copied.error().message();
      EXPECT_EQ(*copied, data.size());
      EXPECT_EQ(target.read_bytes().value(), data);
      EXPECT_EQ(target.read_range(1000, 10).value(), data.substr(1000, 10));
      // The cast relies on the algorithms being numbered from 0 without gaps.
      for (int a = 0; a < digest::kDigestAlgorithmCount; ++a) {
        auto algorithm = static_cast<digest::DigestAlgorithm>(a);
        EXPECT_EQ(digest::digest_text(source.read_digest(algorithm).value()),
                  digest::digest_text(target.read_digest(algorithm).value()));
      }
      // The disk check below bypasses the handle, so pending writes must be flushed first.
      ASSERT_TRUE(target.flush().has_value());
      if (to != Kind::Buffer) {
        std::string on_disk = scratch.read(to == Kind::FolderChild ? "nested/target.bin" : "target.bin");
        EXPECT_EQ(on_disk, data);
      }
    }
  }
}

TEST(LocalRoundTrip, ListingAndGlobSeeWhatWasWritten) {
  ScratchFolder scratch;
  LocalFolder folder(*location_of_path(scratch.dir.string() + "/"));
  for (const char* name : {"k=1/a.csv", "k=2/b.csv", "k=2/c.txt"}) {
    auto child = folder.joinpath(name);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->write_bytes("x,y\n").has_value());
  }
  auto globbed = folder.glob("*/*.csv", false);
  ASSERT_TRUE(globbed.has_value()) << globbed.error().message();
  std::vector<std::string> found;
  // An empty item ends the listing, while a failure arrives as an item holding an error, so each
  // is checked before use.
  while (auto item = (*globbed)->next()) {
    ASSERT_TRUE(item->has_value());
    // Cuts the folder's own location off the front, leaving a relative name such as "k=1/a.csv".
    found.push_back((*item)->url()->to_string().substr(folder.location().to_string().size()));
  }
  // The comparison is ordered, so k=1 must come before k=2; "k=2/c.txt" fails the suffix of the
  // pattern.
  EXPECT_EQ(found, (std::vector<std::string>{"k=1/a.csv", "k=2/b.csv"}));
  auto from = folder.joinpath("k=1/a.csv");
  auto to = folder.joinpath("elsewhere.csv");
  auto moved = from->move_into(*to);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "filesystem \"memory\" does not support move_into from an unbound handle");
}

TEST(PageCache, ServesALocalFileThroughTheHandleInterface) {
  ScratchFolder scratch;
  const std::string data = sample_bytes(300000);
  scratch.write("cached.bin", data);
  auto file = LocalFile::from_path(scratch.path("cached.bin"));
  holder::HandleCacheInner inner(**file);
  holder::PageCache cache(holder::CacheOptions::from_requests(4096, 65536, std::nullopt));
  // The window covers bytes 5000 to 104999, more than the 65536 bytes allowed to stay cached, yet
  // it must come back whole.
  auto window = cache.read_range(inner, 5000, 100000);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(std::string(window->begin(), window->end()), data.substr(5000, 100000));
  EXPECT_LE(cache.cached_bytes(), 65536u);
}

// A shared store over a buffer handle that counts its locked reads, and
// fails them while `failing` is set.
struct CountingStore final : holder::SharedPositionalStore {
  explicit CountingStore(std::string bytes)
      : handle(HandleKind::Buffer, std::make_unique<holder::Buffer>(std::move(bytes))) {}
  Result<uint64_t> locked_pread(uint64_t position, std::span<char> out) override {
    // Counted before the failure check, so refused reads count too.
    ++reads;
    if (failing) return Error::invalid_record(Text::from_static("$"), Text::from_static("the store is away"));
    return handle.pread(position, out);
  }
  IOBaseVariant handle;
  uint64_t reads = 0;
  bool failing = false;
};

TEST(SharedRangeReader, ReadsItsRangeInPiecesAndRetriesInPlace) {
  auto store = std::make_shared<CountingStore>("0123456789abcdefghij");
  holder::SharedRangeReader reader(store, 5, 10);
  holder::SharedRangeReader empty(store, 0, 0);
  char buffer[4];
  EXPECT_EQ(empty.read(buffer).value(), 0u);
  EXPECT_EQ(store->reads, 0u) << "an exhausted range touches no store";
  store->failing = true;
  EXPECT_FALSE(reader.read(buffer).has_value());
  // A failed read must not advance the reader, otherwise the retry would skip bytes.
  EXPECT_EQ(reader.position(), 5u);
  EXPECT_EQ(reader.remaining(), 10u);
  store->failing = false;
  std::string got;
  std::vector<uint64_t> counts;
  // The position moves 5, 9, 13, 15: two full buffers, then the 2 bytes left, then 0 for the end.
  for (;;) {
    uint64_t n = reader.read(buffer).value();
    counts.push_back(n);
    if (n == 0) break;
    got.append(buffer, n);
  }
  EXPECT_EQ(counts, (std::vector<uint64_t>{4, 4, 2, 0}));
  EXPECT_EQ(got, "56789abcde") << "the retry reads the same bytes, and none past the range";
  // One failed read plus three that returned bytes; the closing 0 is answered without asking the
  // store.
  EXPECT_EQ(store->reads, 4u);
}

}  // namespace
}  // namespace kestrum::local
