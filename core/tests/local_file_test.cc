/*
 * Drives a local file handle through reads, writes, truncation, publication, discard and removal,
 * and checks each result on real files in scratch folders. Many tests look twice: through the
 * handle for bytes still pending, and through ScratchFolder for what other readers see. Pending
 * bytes reach the stored file on flush, on close or when the handle is dropped, while discard
 * throws them away. Several tests put two handles on one path to show how their publications meet.
 * The last tests cover opening a MappedFile and finding the home and config folders.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/local/local_file.h"
#include "kestrum/local/mapped_file.h"
#include "kestrum/local/names.h"
#include "kestrum/log/log.h"
#include "scratch_folder.h"

namespace kestrum::local {
namespace {

using testing_support::ScratchFolder;

// Gives a literal the view type that pwrite is handed. The length runs up to the first zero byte,
// so text with embedded zeros has to be built as a sized std::string instead.
std::string_view bytes_of(std::string_view text) { return text; }

// Asks for the size first and then makes a single read from offset 0. A short read trims the
// result to the bytes received; a failed one marks the test as failed and yields an empty string.
std::string read_all(LocalFile& file) {
  std::string out(file.size(), '\0');
  auto got = file.pread(0, std::span<char>(out.data(), out.size()));
  EXPECT_TRUE(got.has_value());
  out.resize(got.value_or(0));
  return out;
}

// Making a handle neither opens nor creates the file, which lets tests name paths that do not
// exist and then check that they still don't.
std::unique_ptr<LocalFile> file_at(const std::string& path) {
  auto file = LocalFile::from_path(path);
  EXPECT_TRUE(file.has_value()) << file.error().message();
  return std::move(*file);
}

TEST(LocalFile, AbsentFileReadsEmptyWithoutBeingCreated) {
  ScratchFolder scratch;
  auto file = file_at(scratch.path("missing.bin"));
  char buffer[8];
  // Reading a file that isn't there gives zero bytes, not an error. The calls that follow must
  // likewise succeed without bringing the file into being.
  EXPECT_EQ(file->pread(0, buffer).value(), 0u);
  EXPECT_EQ(file->size(), 0u);
  EXPECT_FALSE(file->opened());
  EXPECT_EQ(file->kind(), iobase::StorageKind::Unknown);
  EXPECT_TRUE(file->clear().has_value());
  // Removing what is already absent counts as success.
  EXPECT_TRUE(file->remove(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch.path("missing.bin")));
}

TEST(LocalFile, WritePastTheEndZeroFillsAndPublishesTheExactLength) {
  ScratchFolder scratch;
  auto file = file_at(scratch.path("deep/er/new.bin"));
  // Three bytes at offset 10 make a file of 13, with bytes 0 to 9 filled with zeros. The returned
  // count covers the bytes handed in, not the gap.
  ASSERT_EQ(file->pwrite(10, bytes_of("abc")).value(), 3u);
  EXPECT_EQ(file->size(), 13u);
  EXPECT_EQ(file->capacity(), 13u);
  // Written where the file stands, with its missing folders.
  EXPECT_EQ(std::filesystem::file_size(scratch.path("deep/er/new.bin")), 13u);
  EXPECT_EQ(read_all(*file), std::string(10, '\0') + "abc");
  // Close lets go of the file but not of the path, which is why the handle can be read again
  // further down.
  ASSERT_TRUE(file->close().has_value());
  EXPECT_FALSE(file->opened());
  EXPECT_EQ(scratch.read("deep/er/new.bin"), std::string(10, '\0') + "abc");
  // Still usable after close: the next read opens it again.
  EXPECT_EQ(read_all(*file).size(), 13u);
  EXPECT_TRUE(file->opened());
}

TEST(LocalFile, DroppingTheHandlePublishesTheExactLength) {
  ScratchFolder scratch;
  std::string path = scratch.path("dropped.bin");
  {
    // The inner block ends the handle's life without a flush or close, so its destructor is the
    // last chance for the bytes to arrive.
    auto file = file_at(path);
    // Holding keeps the write away from the stored file: the name already exists while the text is
    // pending, but its length is still 0.
    file->hold_writes(true);
    ASSERT_TRUE(file->pwrite(0, bytes_of("footer at the end")).has_value());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  EXPECT_EQ(scratch.read("dropped.bin"), "footer at the end");
}

// Large reads are copied by the kernel, small ones out of the map: both see
// bytes written through the map and not yet published.
TEST(LocalFile, LargeAndSmallReadsSeeUnpublishedWrites) {
  ScratchFolder scratch;
  auto file = file_at(scratch.path("large.bin"));
  std::string data(3 << 20, '\0');
  // The product repeats every 256 bytes, and the added i >> 12 shifts the pattern by one from each
  // 4096-byte page to the next. Bytes copied from a neighbouring page therefore differ, where a
  // plain repeating pattern would hide the mistake.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  ASSERT_TRUE(file->pwrite(0, data).has_value());
  EXPECT_EQ(read_all(*file), data);
  char small[100];
  ASSERT_EQ(file->pread(2000000, small).value(), 100u);
  EXPECT_EQ(std::string(small, 100), data.substr(2000000, 100));
  std::string tail(2 << 20, '\0');
  // The buffer holds 2 MiB but starts 1000 bytes before the end, so the read must report 1000 and
  // not the size asked for.
  EXPECT_EQ(file->pread(data.size() - 1000, std::span<char>(tail.data(), tail.size())).value(), 1000u);
  EXPECT_EQ(tail.substr(0, 1000), data.substr(data.size() - 1000));
}

// A publication that cannot happen (the folder of the file is gone, stage
// and all): close reports it naming the file, and a drop logs it instead of
// losing it silently.
TEST(LocalFile, AFailedLastPublicationIsReportedOrLogged) {
  ScratchFolder scratch;
  std::string path = scratch.path("gone/f.bin");
  // Empties the log buffer, so that the records examined at the end come from this test and not
  // from an earlier one.
  log::take_buffered();
  {
    auto file = file_at(path);
    ASSERT_TRUE(file->truncate(0).has_value());
    // The write has to succeed, with the missing folder created on the way, before the folder is
    // deleted. That leaves publication as the step that fails.
    ASSERT_TRUE(file->pwrite(0, bytes_of("abc")).has_value());
    std::filesystem::remove_all(scratch.path("gone"));
    auto closed = file->close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message(),
              "codec I/O error: cannot publish " + path + ": No such file or directory (os error 2)");
    // A failed close leaves the handle open with its bytes still unpublished. The end of this
    // block then makes the destructor try again, and that second failure is the one expected in
    // the log.
    EXPECT_TRUE(file->opened());
  }
  bool logged = false;
  for (const auto& record : log::take_buffered()) {
    // Any matching record is enough, so unrelated log lines do not disturb the check.
    logged |= record.target == kLocalFileLogTarget && record.level == log::Level::Error &&
              record.message.find("could not publish " + path) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(LocalFile, FlushPublishesAndKeepsTheHandleOpen) {
  ScratchFolder scratch;
  auto file = file_at(scratch.path("f.bin"));
  ASSERT_TRUE(file->pwrite(0, bytes_of("hello")).has_value());
  ASSERT_TRUE(file->flush().has_value());
  EXPECT_TRUE(file->opened());
  EXPECT_EQ(scratch.read("f.bin"), "hello");
  // Writes straight after the flush at offset 5, showing that publishing does not end the handle's
  // use and that the next write builds on the published text.
  ASSERT_TRUE(file->pwrite(5, bytes_of("!")).has_value());
  EXPECT_EQ(read_all(*file), "hello!");
}

TEST(LocalFile, TruncationMovesTheLogicalSizeAndZeroFillsOnRegrowth) {
  ScratchFolder scratch;
  auto file = file_at(scratch.path("t.bin"));
  ASSERT_TRUE(file->pwrite(0, bytes_of("0123456789abc")).has_value());
  ASSERT_TRUE(file->truncate(4).has_value());
  // After the cut to 4 bytes, writing at offset 8 makes the size 9. Bytes 4 to 7 must come back as
  // zeros, not as the "4567" that stood there before the truncation.
  ASSERT_TRUE(file->pwrite(8, bytes_of("X")).has_value());
  EXPECT_EQ(read_all(*file), std::string("0123") + std::string(4, '\0') + "X");
  // Growing from 9 to 12 by truncation adds three zero bytes and leaves the X at offset 8 alone.
  ASSERT_TRUE(file->truncate(12).has_value());
  EXPECT_EQ(read_all(*file), std::string("0123") + std::string(4, '\0') + "X" + std::string(3, '\0'));
  ASSERT_TRUE(file->truncate(0).has_value());
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(scratch.length("t.bin"), 0u);
}

TEST(LocalFile, ReserveGrowsCapacityOnly) {
  ScratchFolder scratch;
  auto file = file_at(scratch.path("r.bin"));
  ASSERT_TRUE(file->reserve(1000000).has_value());
  EXPECT_EQ(file->size(), 0u);
  // The reserved room shows up as capacity while the size stays 0, so readers do not see it as
  // content.
  EXPECT_GE(file->capacity(), 1000000u);
  ASSERT_TRUE(file->close().has_value());
  // Spare room must not reach the stored file: after close its length is the logical size, 0, and
  // not the million bytes reserved.
  EXPECT_EQ(scratch.length("r.bin"), 0u);
}

TEST(LocalFile, OverflowingWriteFailsBeforeTouchingTheFile) {
  ScratchFolder scratch;
  auto file = file_at(scratch.path("o.bin"));
  ASSERT_TRUE(file->pwrite(0, bytes_of("keep")).has_value());
  // Adding 3 to UINT64_MAX - 1 would wrap around to an end of 1, which looks like a tiny write.
  // The expected message names 18446744073709551615, so the end is capped at the largest value
  // instead of wrapping.
  auto refused = file->pwrite(UINT64_MAX - 1, bytes_of("abc"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "codec I/O error: expected a value addressable by usize, got 18446744073709551615 bytes");
  EXPECT_EQ(read_all(*file), "keep");
}

TEST(LocalFile, ClearEmptiesAndRemoveDeletes) {
  ScratchFolder scratch;
  std::string path = scratch.write("c.bin", "content");
  auto file = file_at(path);
  EXPECT_EQ(read_all(*file), "content");
  ASSERT_TRUE(file->clear().has_value());
  EXPECT_EQ(scratch.length("c.bin"), 0u);
  EXPECT_EQ(file->size(), 0u);
  ASSERT_TRUE(file->pwrite(0, bytes_of("again")).has_value());
  // The handle has an unflushed write when it is told to remove the file. Afterwards it is no
  // longer open and the name is gone.
  ASSERT_TRUE(file->remove(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(file->opened());
}

// One handle's publication shortens the file under another handle's map:
// the other handle must neither fault nor read past the new end, and its
// own writes lengthen the file again.
TEST(LocalFile, AnotherHandlesPublicationNeverFaultsThisHandle) {
  ScratchFolder scratch;
  std::string path = scratch.write("shared.bin", std::string(1 << 20, 'a'));
  auto first = file_at(path);
  char buffer[16];
  // This read makes the first handle open the full 1 MiB file before the second one shortens it,
  // which is the situation under test.
  ASSERT_EQ(first->pread(500000, buffer).value(), 16u);
  {
    auto second = file_at(path);
    ASSERT_TRUE(second->truncate(10).has_value());
    ASSERT_TRUE(second->close().has_value());
  }
  EXPECT_EQ(scratch.length("shared.bin"), 10u);
  // The publication replaced the file: the first handle keeps reading the
  // one it opened.
  EXPECT_EQ(first->pread(500000, buffer).value(), 16u);
  // Having nothing pending, its next write starts from the file as it
  // stands now: the other handle's publication is not undone.
  ASSERT_TRUE(first->pwrite(700000, bytes_of("tail")).has_value());
  ASSERT_TRUE(first->close().has_value());
  // The new end is 700000 plus the 4 bytes of "tail".
  EXPECT_EQ(scratch.length("shared.bin"), 700004u);
  // Ten bytes of 'a' followed by 699990 zeros show that the write started from the second handle's
  // 10-byte file. Had the first handle built on its older view, the 'a' bytes would run right up
  // to the tail.
  EXPECT_EQ(scratch.read("shared.bin"), std::string(10, 'a') + std::string(700000 - 10, '\0') + "tail");
}

// The same, with the shortening racing the reads and writes of another
// thread's handle.
TEST(LocalFile, ConcurrentPublicationsNeverFaultOtherHandles) {
  ScratchFolder scratch;
  std::string path = scratch.write("race.bin", std::string(1 << 20, 'r'));
  std::atomic<bool> stop = false;
  // Each round opens a fresh handle, writes as far out as 199 * 4096 and then cuts the file to
  // between 0 and 600 bytes, so the length swings widely under the other handle. The results are
  // ignored, because the expectations are on the main thread's handle.
  std::thread shortener([&] {
    for (int round = 0; round < 200 && !stop; ++round) {
      auto other = file_at(path);
      (void)other->pwrite(static_cast<uint64_t>(round) * 4096, bytes_of("grow"));
      (void)other->truncate(static_cast<uint64_t>(round % 7) * 100);
      (void)other->close();
    }
  });
  auto mine = file_at(path);
  char buffer[4096];
  for (int round = 0; round < 2000; ++round) {
    // Multiplying by 7919 scatters the offsets over the original 1 MiB, so many land beyond an end
    // that the other thread has just moved.
    uint64_t offset = static_cast<uint64_t>(round * 7919) % (1 << 20);
    // Success is checked but not the byte count, since how much can be read depends on the race.
    // Touching mapped memory past the end of a file would kill the process with a signal instead
    // of failing here. EXPECT is used because an ASSERT would return with the thread still
    // joinable, and destroying such a thread terminates the program.
    EXPECT_TRUE(mine->pread(offset, buffer).has_value());
    if (round % 10 == 0) { EXPECT_TRUE(mine->pwrite(offset, bytes_of("mine")).has_value()); }
  }
  stop = true;
  // The thread uses path and stop by reference, so it must be finished before they go out of
  // scope.
  shortener.join();
  EXPECT_TRUE(mine->close().has_value());
}

TEST(LocalFile, ReadOnlyFileStillReads) {
  // The superuser can write regardless of mode 0444, so the refusal expected below would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
  ScratchFolder scratch;
  std::string path = scratch.write("ro.bin", "read me");
  ::chmod(path.c_str(), 0444);
  auto file = file_at(path);
  EXPECT_EQ(read_all(*file), "read me");
  auto refused = file->pwrite(0, bytes_of("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(scratch.read("ro.bin"), "read me");
}

TEST(LocalFile, MediaTypeDecidesTabularOrAtomic) {
  struct Case {
    const char* name;
    const char* base;
    bool tabular;
  };
  for (const Case& c : {Case{"plain", "inode/file", false}, Case{"rows.csv", "text/csv", true},
                        Case{"notes.txt", "text/plain", false}, Case{"t.parquet", "application/vnd.apache.parquet", true}}) {
    // These paths need not exist: the type is taken from the name, and nothing is read or written.
    auto file = file_at(std::string("/tmp/") + c.name);
    EXPECT_EQ(file->media_type().base().text(), c.base) << c.name;
    EXPECT_EQ(file->is_tabular(), c.tabular) << c.name;
    // For these names exactly one of tabular and atomic holds: rows.csv is tabular, while
    // notes.txt is text but still atomic.
    EXPECT_EQ(file->is_atomic(), !c.tabular) << c.name;
  }
  auto file = file_at("/tmp/plain");
  // A type set by hand outranks the one derived from the name, and both answers follow it.
  file->set_media_type(media_type::MediaType(mime_type::KnownMime::Parquet));
  EXPECT_TRUE(file->is_tabular());
  EXPECT_FALSE(file->is_atomic());
}

TEST(LocalFile, ParentAndLocation) {
  auto file = file_at("/top.bin");
  EXPECT_EQ(file->location().to_string(), "file:///top.bin");
  auto parent = file->parent();
  // Two layers are checked: the call can fail, and a successful call can still report that there
  // is no parent.
  ASSERT_TRUE(parent.has_value() && parent->has_value());
  EXPECT_EQ((*parent)->handle_kind(), iobase::HandleKind::LocalFolder);
  EXPECT_EQ((*parent)->url()->to_string(), "file:///");
  EXPECT_EQ(file->kind(), iobase::StorageKind::Unknown);
  // Asked through a file handle, even the root folder is reported as File; the handle's role
  // decides, not what stands at the name.
  EXPECT_EQ(file_at("/")->kind(), iobase::StorageKind::File);
  // Relative text is resolved against the current folder, so the location comes out absolute.
  auto relative = file_at("relative.bin");
  EXPECT_EQ(relative->location().to_string(), location_of_path(std::filesystem::current_path().string() + "/relative.bin")->to_string());
}

// The names in a folder, sorted.
std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  // The iterator leaves out just "." and "..", so a leftover sibling shows up here even under a
  // hidden name. Its order is unspecified, hence the sort before lists are compared.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

uint32_t mode_of(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  // Drops the file-type bits and keeps the permissions together with the set-id and sticky bits.
  return status.st_mode & 07777;
}

// Writes land in a private sibling: the file keeps its old bytes for every
// other reader until the handle publishes, and a discard leaves it (or its
// absence) exactly as it was, with no sibling left behind.
TEST(LocalFileStaging, DiscardLeavesTheStoredFileAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: nothing at the name
    // A plain function pointer is enough because the lambdas capture nothing. They return void
    // since ASSERT macros leave the function by a bare return; a failure inside one ends that
    // lambda, not the test.
    void (*change)(LocalFile&);
  };
  const Case cases[] = {
      {"overwrite", "old content", [](LocalFile& f) { ASSERT_TRUE(f.pwrite(0, bytes_of("NEW")).has_value()); }},
      {"append", "old content", [](LocalFile& f) { ASSERT_TRUE(f.pwrite(f.size(), bytes_of("+more")).has_value()); }},
      {"truncate", "old content", [](LocalFile& f) { ASSERT_TRUE(f.truncate(3).has_value()); }},
      {"whole write", "old content", [](LocalFile& f) { ASSERT_TRUE(f.truncate(0).has_value() && f.pwrite(0, bytes_of("x")).has_value()); }},
      {"large write", "old content", [](LocalFile& f) { ASSERT_TRUE(f.pwrite(0, std::string(3 << 20, 'z')).has_value()); }},
      {"new file", std::nullopt, [](LocalFile& f) { ASSERT_TRUE(f.pwrite(0, bytes_of("half")).has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    std::string path = scratch.path("d.bin");
    if (c.stored) scratch.write("d.bin", *c.stored);
    // Taken before the handle exists, so any sibling it makes later counts as a difference.
    const auto before = entries_of(scratch.dir.string());
    auto file = file_at(path);
    file->hold_writes(true);  // as in a scope, whose failure discards
    c.change(*file);
    // Unpublished: another reader sees the old file.
    if (c.stored) {
      EXPECT_EQ(scratch.read("d.bin"), *c.stored);
    } else {
      // The empty text fits both an absent and an empty file. The listing compared after the
      // discard is what shows that no new name stays behind.
      EXPECT_EQ(scratch.read("d.bin"), "");
    }
    ASSERT_TRUE(file->discard().has_value());
    EXPECT_FALSE(file->opened());
    EXPECT_EQ(entries_of(scratch.dir.string()), before);
    if (c.stored) { EXPECT_EQ(scratch.read("d.bin"), *c.stored); }
    // The handle reads the stored file again, and a later write publishes.
    EXPECT_EQ(read_all(*file), c.stored.value_or(""));
    ASSERT_TRUE(file->pwrite(0, bytes_of("ok")).has_value());
    ASSERT_TRUE(file->close().has_value());
    // Two bytes are compared because the write covers no more than that: "old content" becomes
    // "okd content", while a new file holds just "ok".
    EXPECT_EQ(scratch.read("d.bin").substr(0, 2), "ok");
    EXPECT_EQ(entries_of(scratch.dir.string()), std::vector<std::string>{"d.bin"});
  }
}

// Publishing keeps what callers of an in-place write relied on: appends
// append, the file's permission bits stay, a new file gets the bits the
// umask leaves, a symbolic link stays a link to the changed file, and a file
// with a second name is changed under both names.
TEST(LocalFileStaging, PublicationKeepsModesLinksAndAppends) {
  ScratchFolder scratch;
  std::string kept = scratch.write("kept.bin", "abc");
  ::chmod(kept.c_str(), 0640);
  auto file = file_at(kept);
  ASSERT_TRUE(file->pwrite(file->size(), bytes_of("def")).has_value());
  ASSERT_TRUE(file->flush().has_value());
  // The second append takes its offset from the size after the flush, 6, so it follows "def"
  // instead of overwriting it.
  ASSERT_TRUE(file->pwrite(file->size(), bytes_of("ghi")).has_value());
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(scratch.read("kept.bin"), "abcdefghi");
  // A freshly created file would normally have got other bits, such as 0644 under a umask of 022,
  // so 0640 shows that the mode was carried over.
  EXPECT_EQ(mode_of(kept), 0640u);

  // The umask can be read only by setting it, so it is changed for a moment and put back at once.
  // It belongs to the whole process.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  auto fresh = file_at(scratch.path("fresh.bin"));
  ASSERT_TRUE(fresh->pwrite(0, bytes_of("new")).has_value());
  ASSERT_TRUE(fresh->close().has_value());
  // With a umask of 022 the expected bits are 0644.
  EXPECT_EQ(mode_of(scratch.path("fresh.bin")), 0666u & ~static_cast<uint32_t>(mask));

  std::string target = scratch.write("target.bin", "linked");
  std::string link = scratch.path("link.bin");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto through_link = file_at(link);
  ASSERT_TRUE(through_link->pwrite(0, bytes_of("L")).has_value());
  ASSERT_TRUE(through_link->close().has_value());
  // Putting a new file in place of the link's own name would turn it into a regular file and leave
  // target.bin with the old text.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(scratch.read("target.bin"), "Linked");

  std::string first = scratch.write("first.bin", "shared");
  std::string second = scratch.path("second.bin");
  // A hard link gives one file two names. Publishing by replacing second.bin alone would split
  // them and leave first.bin reading "shared".
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  auto linked = file_at(second);
  ASSERT_TRUE(linked->pwrite(0, bytes_of("S")).has_value());
  ASSERT_TRUE(linked->close().has_value());
  EXPECT_EQ(scratch.read("first.bin"), "Shared");
  EXPECT_EQ(scratch.read("second.bin"), "Shared");
}

// Two handles on one file appending in turn, with and without a flush after
// each append: every append lands, as through open('ab'), and nothing but
// the file stands in the folder at the end.
TEST(LocalFileStaging, AppendsThroughSeveralHandlesAllLand) {
  for (bool flush_each : {false, true}) {
    SCOPED_TRACE(flush_each ? "flushed after each" : "published at close");
    ScratchFolder scratch;
    std::string path = scratch.write("log.txt", "head|");
    auto first = file_at(path);
    auto second = file_at(path);
    for (int i = 0; i < 10; ++i) {
      LocalFile& turn = i % 2 == 0 ? *first : *second;
      // Each handle takes the offset from its own view of the size. Without a flush both may start
      // at offset 5, right after "head|", and still neither may overwrite the other's digits.
      ASSERT_TRUE(turn.pwrite(turn.size(), std::to_string(i)).has_value());
      if (flush_each) { ASSERT_TRUE(turn.flush().has_value()); }
    }
    ASSERT_TRUE(first->close().has_value());
    ASSERT_TRUE(second->close().has_value());
    std::string stored = scratch.read("log.txt");
    EXPECT_EQ(stored.substr(0, 5), "head|");
    std::string digits = stored.substr(5);
    // When publication waits for close, the digits land grouped by handle rather than in counting
    // order, so they are sorted before the comparison. The flushed run is held to the exact order
    // as well.
    std::sort(digits.begin(), digits.end());
    EXPECT_EQ(digits, "0123456789") << stored;
    if (flush_each) { EXPECT_EQ(stored, "head|0123456789"); }
    EXPECT_EQ(entries_of(scratch.dir.string()), std::vector<std::string>{"log.txt"});
  }
}

TEST(MappedFile, OpeningCreatesMissingParentsOnlyWhenAsked) {
  ScratchFolder scratch;
  MappedFile file;
  // Not finding the file is a successful answer of false, not an error. The object stays Closed
  // and can be used again for the creating call.
  EXPECT_FALSE(open_mapped_file(file, scratch.path("a/b/c.bin"), false).value());
  EXPECT_EQ(file.state, MappedFile::State::Closed);
  EXPECT_FALSE(std::filesystem::exists(scratch.path("a")));
  EXPECT_TRUE(open_mapped_file(file, scratch.path("a/b/c.bin"), true).value());
  EXPECT_TRUE(std::filesystem::exists(scratch.path("a/b/c.bin")));
  MappedFile nul;
  // The length 8 keeps the zero byte inside the name; built from the bare literal, the string
  // would end at "bad". The name is refused instead of being cut short there.
  auto refused = open_mapped_file(nul, std::string("bad\0name", 8), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "codec I/O error: file name contained an unexpected NUL byte");
}

TEST(LocalNames, HomeAndConfigFolders) {
  // Copies the value into a string, because the pointer from getenv may stop being valid once
  // setenv changes the variable. An unset variable is kept apart from an empty one.
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto home = saved("HOME"), profile = saved("USERPROFILE");
  auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  ::setenv("HOME", "", 1);
  ::setenv("USERPROFILE", "/users/someone", 1);
  // An empty HOME counts as unset, so the lookup moves on to USERPROFILE. Once HOME has a value it
  // wins, though both are set.
  EXPECT_EQ(user_home_dir()->to_string(), "file:///users/someone");
  EXPECT_EQ(user_config_dir()->to_string(), "file:///users/someone/.config");
  ::setenv("HOME", "/home/me", 1);
  EXPECT_EQ(user_home_dir()->to_string(), "file:///home/me");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "", 1);
  auto missing = user_home_dir();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "expected a home directory at \"HOME or USERPROFILE\", got nothing");
  // The environment is shared by the whole process, so the values are put back for later tests; a
  // variable that was unset is unset again rather than left empty.
  restore("HOME", home);
  restore("USERPROFILE", profile);
}

}  // namespace
}  // namespace kestrum::local
