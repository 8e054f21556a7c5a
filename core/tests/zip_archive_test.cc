// Mounted archives: the directory, member reads and writes, listings,
// write-backs, and what failures leave behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kestrum/zip/archive.h"
#include "kestrum/zip/folder.h"
#include "kestrum/zip/format.h"
#include "zip_store_fixture.h"

namespace kestrum::zip {
namespace {

using fixtures::MemoryBytes;
using fixtures::mount_bytes;

// Gives the same text for the same size and seed, so tests regenerate the expected content instead
// of keeping it, and different seeds tell members apart. A shorter size is a prefix of a longer
// one under the same seed.
std::string pattern(std::size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The letter is taken from bit 16 upward
    // because the low bits of such a generator repeat after short periods.
    x = x * 1'103'515'245u + 12'345u;
    // Compressible but not trivially so.
    out[i] = static_cast<char>('a' + ((x >> 16) % 7));
  }
  return out;
}

std::shared_ptr<MemoryBytes> archive_of(std::initializer_list<std::pair<const char*, std::string>> members,
                                        MemberCoding coding = MemberCoding::Deflate) {
  // The bytes live in the shared state, not in the archive object, so they outlast this mount and
  // callers can alter them and mount them again.
  auto state = std::make_shared<MemoryBytes>();
  auto archive = mount_bytes(state);
  for (const auto& [key, content] : members) {
    EXPECT_TRUE(archive->write_member(key, content, coding));
    EXPECT_TRUE(archive->commit_archive());
  }
  return state;
}

// Reads through the streaming path, from `offset` to the member's end, where read_member_bytes
// takes the whole member at once. The lookup yields a result holding an optional, hence the two
// dereferences. EXPECT is used because ASSERT needs a function that returns void.
std::string read_from(ZipArchive& archive, std::string_view key, uint64_t offset) {
  auto entry = archive.find_member_entry(key);
  EXPECT_TRUE(entry && entry->has_value());
  auto reader = archive.open_member_reader(**entry, offset);
  EXPECT_TRUE(reader) << reader.error().message();
  std::string out;
  const Status read = read_to_end(**reader, out);
  EXPECT_TRUE(read) << read.error().message();
  return out;
}

// Patches the 32-bit field at `offset` of the central directory record of
// the only member.
void patch_central(MemoryBytes& state, std::size_t offset, uint32_t value) {
  // Searches from the back because the central directory follows the member data, which could hold
  // the same signature by chance. The local header keeps its original value, so what a test sees
  // comes from the directory alone.
  const std::size_t at = state.bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(at, std::string::npos);
  store_u32(state.bytes.data() + at + offset, value);
}

TEST(ZipArchive, MembersRoundTripInEveryCoding) {
  for (const MemberCoding coding : {MemberCoding::Identity, MemberCoding::Deflate, MemberCoding::Zstd}) {
    const std::string big = pattern(200'000);
    auto state = archive_of({{"a.txt", "hello"}, {"dir/big.bin", big}, {"empty", ""}}, coding);
    auto archive = mount_bytes(state);
    EXPECT_EQ(*archive->read_member_bytes("a.txt"), "hello");
    EXPECT_EQ(*archive->read_member_bytes("dir/big.bin"), big);
    EXPECT_EQ(*archive->read_member_bytes("empty"), "");
    // An absent member reads as empty content rather than as an error, just like the empty one
    // above; find_member_entry is what tells the two apart.
    EXPECT_EQ(*archive->read_member_bytes("missing"), "");
    const auto entry = *archive->find_member_entry("dir/big.bin");
    EXPECT_EQ(entry->method, coding_method(coding));
    EXPECT_EQ(entry->uncompressed_size, big.size());
  }
}

TEST(ZipArchive, ReadsFromAnyOffsetThroughRestartPoints) {
  const std::string big = pattern(200'000);
  for (const MemberCoding coding : {MemberCoding::Deflate, MemberCoding::Zstd}) {
    auto state = archive_of({{"big", big}}, coding);
    auto archive = mount_bytes(state);
    const auto entry = *archive->find_member_entry("big");
    // 200,000 bytes cross a block boundary at 65,536, 131,072 and 196,608, which gives three
    // restart points.
    EXPECT_EQ(entry->block_index.block_size, 65'536u);
    EXPECT_EQ(entry->block_index.length, 3u);
    // The offsets take the first two bytes, the last byte before a restart point, a point itself,
    // the last byte, the end and a place past the end. The last two read as empty, and the clamp
    // keeps substr from throwing at 300,000.
    for (const uint64_t offset : {0ull, 1ull, 65'535ull, 131'072ull, 200'000ull - 1, 200'000ull, 300'000ull}) {
      EXPECT_EQ(read_from(*archive, "big", offset), big.substr(std::min<uint64_t>(offset, big.size())))
          << offset;
    }
  }
  // One restart point at exactly two intervals, none at one.
  auto two = mount_bytes(archive_of({{"x", pattern(131'072)}, {"y", pattern(65'536)}}));
  // 131,072 bytes have one boundary with content after it, at 65,536; the boundary at the very end
  // gets no point. For 65,536 bytes the only boundary is the end.
  EXPECT_EQ((*two->find_member_entry("x"))->block_index.length, 1u);
  EXPECT_TRUE((*two->find_member_entry("y"))->block_index.empty());
}

TEST(ZipArchive, AWrongRestartPointFallsBackToTheStart) {
  const std::string big = pattern(200'000);
  auto state = archive_of({{"big", big}});
  // Point every restart offset at a byte that holds no restart marker.
  auto probe = mount_bytes(state);
  auto entry = **probe->find_member_entry("big");
  std::string central_restart;
  // Rebuilds the stored image of the index, its offsets in order as 64-bit values, to find where
  // it lies in the archive. 200,000 bytes give three offsets, so the three writes below cover the
  // whole index.
  for (uint64_t offset : entry.block_index.items()) put_u64(central_restart, offset);
  const std::size_t at = state->bytes.find(central_restart);
  ASSERT_NE(at, std::string::npos);
  store_u64(state->bytes.data() + at, entry.block_index.items()[0] + 7);
  store_u64(state->bytes.data() + at + 8, entry.block_index.items()[1] + 7);
  store_u64(state->bytes.data() + at + 16, entry.block_index.items()[2] + 7);
  auto archive = mount_bytes(state);
  // By its index this read would start from the point at 131,072. The content must still come out
  // right, and afterwards the entry has no index, so the read at 70,000 goes from the member's
  // start.
  EXPECT_EQ(read_from(*archive, "big", 150'000), big.substr(150'000));
  EXPECT_TRUE((*archive->find_member_entry("big"))->block_index.empty());
  EXPECT_EQ(read_from(*archive, "big", 70'000), big.substr(70'000));
}

TEST(ZipArchive, RestartIndexesThinOutPastTwoThousandPoints) {
  // Content, not a run of one byte: that would be a bomb, past the floor.
  const std::string huge = pattern(2'048ull * 65'536 + 1);
  auto state = archive_of({{"huge", huge}});
  auto archive = mount_bytes(state);
  const auto entry = **archive->find_member_entry("huge");
  EXPECT_EQ(entry.block_index.block_size, 131'072u);
  EXPECT_EQ(entry.block_index.length, 1'024u);
  // These five bytes start four before the last point at 134,217,728, so the nearest point in
  // front of them is 134,086,656 and the read crosses the last boundary.
  EXPECT_EQ(read_from(*archive, "huge", huge.size() - 5), huge.substr(huge.size() - 5));
}

TEST(ZipArchive, ChecksumsAreCheckedOnWholeReadsAndStreamsFromTheStart) {
  for (const MemberCoding coding : {MemberCoding::Identity, MemberCoding::Deflate, MemberCoding::Zstd}) {
    auto state = archive_of({{"m", "some content"}}, coding);
    // Offset 16 of a central directory record is the CRC-32; the content itself stays intact.
    patch_central(*state, 16, 0x12345678);
    auto archive = mount_bytes(state);
    const Result<std::string> whole = archive->read_member_bytes("m");
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().message().find("expected the member m to hash to 0x12345678"), std::string::npos)
        << whole.error().message();
    // A stream from the start is refused as it hands out the last byte, so a
    // reader that stops at the recorded size is refused as well.
    auto reader = archive->open_member_reader(**archive->find_member_entry("m"), 0);
    ASSERT_TRUE(reader);
    // Exactly the 12 bytes of the member, so the first read reaches the recorded size and must
    // already fail, without a further read that finds the end.
    std::string out(12, '\0');
    const Result<uint64_t> read = (*reader)->read(out);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("expected the member m to hash to 0x12345678"), std::string::npos)
        << read.error().message();
    // A range from inside the member has not seen its start: its bytes stand.
    EXPECT_EQ(read_from(*archive, "m", 1), "ome content");
  }
}

TEST(ZipArchive, ReadsInOrderThroughAMemberHandleDecodeTheMemberOnce) {
  // Without a restart index (as other writers leave members), a read that
  // opened a decoder afresh would decode everything in front of it again.
  auto state = std::make_shared<MemoryBytes>();
  // A restart interval of 0 makes the writer leave out the index.
  auto writer = ZipArchive::mount(std::make_unique<fixtures::MemoryStore>(state), ArchiveSettings{.restart_interval = 0});
  const std::string content = pattern(4 << 20);
  ASSERT_TRUE(writer->write_member("m", content, MemberCoding::Deflate));
  ASSERT_TRUE(writer->commit_archive());
  auto archive = mount_bytes(state);
  const uint64_t compressed = (*archive->find_member_entry("m"))->compressed_size;
  // Gives the bound below its force: with over 1 MiB stored, decoding from the start for each of
  // the 64 pieces would fetch far more than one pass does.
  ASSERT_GT(compressed, uint64_t{1} << 20);
  iobase::IOBaseVariant member = zip_file_at(archive, "m");
  state->reads = 0;
  std::string out;
  std::string piece(65'536, '\0');
  for (;;) {
    const Result<uint64_t> got = member.pread(out.size(), piece);
    ASSERT_TRUE(got) << got.error().message();
    if (*got == 0) break;
    out.append(piece, 0, *got);
  }
  EXPECT_EQ(out, content);
  // Every stored byte is fetched once, 65,536 at a time, plus the few reads
  // of the directory and the local header.
  EXPECT_LE(static_cast<uint64_t>(state->reads), compressed / 65'536 + 8);
}

TEST(ZipArchive, ADecodedSizeIsHeldToTheRecordedSizeAndItsExpansionBound) {
  const std::string zeros(8 << 20, '\0');
  auto state = archive_of({{"bomb", zeros}});
  // The directory claims 100 bytes for a member that decodes to 8 MiB.
  patch_central(*state, 24, 100);
  auto archive = mount_bytes(state);
  // The patched field at offset 24 is the uncompressed size. The compressed size stays true, so
  // the whole read and the stream each have to notice while decoding that the output outgrows 100
  // bytes.
  const Result<std::string> whole = archive->read_member_bytes("bomb");
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message().find("the member bomb cannot be decoded: codec I/O error: a DEFLATE stream "
                                         "decodes past its stated 100 bytes"),
            std::string::npos)
      << whole.error().message();
  auto entry = **archive->find_member_entry("bomb");
  auto reader = archive->open_member_reader(entry, 0);
  ASSERT_TRUE(reader);
  std::string out;
  const Status streamed = read_to_end(**reader, out);
  ASSERT_FALSE(streamed);
  EXPECT_NE(streamed.error().message().find("the member bomb decodes past its recorded size of 100 bytes"),
            std::string::npos)
      << streamed.error().message();
  EXPECT_EQ(out.size(), 0u);

  // Honestly recorded, the content reads whole however long it is ...
  auto honest = mount_bytes(archive_of({{"bomb", zeros}}));
  const Result<std::string> held = honest->read_member_bytes("bomb");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->size(), zeros.size());
  // ... until its recorded sizes claim more than the stored bytes may expand
  // to: refused on every path before anything is decoded.
  auto claims = archive_of({{"bomb", zeros}});
  // 0xF0000000 is 4,026,531,840 and stays below 0xFFFFFFFF, which ZIP reserves to say that the
  // size is in a ZIP64 field.
  patch_central(*claims, 24, 0xF0000000u);
  auto claimed = mount_bytes(claims);
  const Result<std::string> refused = claimed->read_member_bytes("bomb");
  ASSERT_FALSE(refused);
  const std::string said = refused.error().message();
  EXPECT_NE(said.find("records 4026531840 bytes of content in"), std::string::npos) << said;
  EXPECT_NE(said.find("refused as a decompression bomb"), std::string::npos) << said;
  // Here opening already fails, while the claim of 100 bytes above came to light only on reading.
  const Result<std::unique_ptr<ByteSource>> streamed_bomb =
      claimed->open_member_reader(**claimed->find_member_entry("bomb"), 0);
  ASSERT_FALSE(streamed_bomb);
  EXPECT_NE(streamed_bomb.error().message().find("refused as a decompression bomb"), std::string::npos)
      << streamed_bomb.error().message();
}

TEST(ZipArchive, ListsFoldersDerivedFromKeys) {
  // The key x is both a member and, through x/y, a folder; the listings give it once, as a folder.
  // The folder ab starts with a but is no child of it, and a/.cache and .git show only when dots
  // is set.
  auto state = archive_of({{"a/b/c.txt", "1"}, {"x", "2"}, {"x/y", "3"}, {".git/config", "4"}, {"a/.cache", "5"},
                           {"ab/c", "6"}});
  auto archive = mount_bytes(state);
  ASSERT_TRUE(archive->create_folder_entry("e/f"));
  using L = std::vector<ListedChild>;
  struct Case {
    const char* folder;
    bool recursive;
    bool dots;
    L expected;
  };
  const Case cases[] = {
      {"", false, false, L{{"a", true}, {"ab", true}, {"e", true}, {"x", true}}},
      {"", false, true, L{{".git", true}, {"a", true}, {"ab", true}, {"e", true}, {"x", true}}},
      {"a", false, false, L{{"a/b", true}}},
      {"a", true, true, L{{"a/.cache", false}, {"a/b", true}, {"a/b/c.txt", false}}},
      {"", true, false,
       L{{"a", true}, {"a/b", true}, {"a/b/c.txt", false}, {"ab", true}, {"ab/c", false}, {"e", true},
         {"e/f", true}, {"x", true}, {"x/y", false}}},
      {"e", false, false, L{{"e/f", true}}},
  };
  for (const Case& c : cases) {
    auto listing = archive->list_children(c.folder, c.recursive, c.dots);
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, c.expected) << c.folder << " " << c.recursive << " " << c.dots;
  }
  for (const auto& [path, folder] : std::vector<std::pair<const char*, bool>>{
           {"", true}, {"a", true}, {"a/b", true}, {"e/f", true}, {"a/b/c.txt", false}, {"zz", false}, {"a/", true}}) {
    EXPECT_EQ(*archive->is_folder(path), folder) << path;
  }
}

TEST(ZipArchive, MountRefusesWhatIsNoArchive) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  std::string split = archive_of({{"a", "1"}})->bytes;
  // The archive has no comment, so its end record is the last 22 bytes, and the volume number sits
  // 4 bytes into it.
  store_u16(split.data() + split.size() - 22 + 4, 1);
  const Case cases[] = {
      {std::string(21, 'x'), "expected at least 22 bytes of zip archive, got 21"},
      {std::string(100, 'x'), "expected an end of central directory record in the archive's last 64 KiB"},
      {split, "volume 1 of a directory on volume 0"},
  };
  for (const Case& c : cases) {
    auto state = std::make_shared<MemoryBytes>();
    state->bytes = c.bytes;
    // The refusal is read from the first listing, not from the mount.
    auto listing = mount_bytes(state)->list_children("", false, false);
    ASSERT_FALSE(listing) << c.message;
    EXPECT_NE(listing.error().message().find(c.message), std::string::npos) << listing.error().message();
  }
  // A store of zero bytes is an empty archive and not a short one, which is what lets the tests
  // create archives from nothing.
  auto empty = mount_bytes(std::make_shared<MemoryBytes>());
  EXPECT_TRUE(empty->list_children("", true, true)->empty());
}

TEST(ZipArchive, ANameThatClimbsOutOfTheArchiveRefusesTheArchive) {
  auto state = archive_of({{"zz/x", "1"}});
  // Rename the member "zz/x" to "../x" in both records.
  for (std::size_t at = state->bytes.find("zz/x"); at != std::string::npos; at = state->bytes.find("zz/x", at)) {
    // The replacement has the same length, so no recorded offset or name length changes. The
    // changed place no longer matches, so searching again from the same position moves on and the
    // loop ends.
    state->bytes.replace(at, 2, "..");
  }
  auto listing = mount_bytes(state)->list_children("", false, false);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), ErrorKind::Parse);
  EXPECT_NE(listing.error().message().find("expected a path inside the archive, got ../x under"), std::string::npos)
      << listing.error().message();
  // Writers refuse such a key before writing anything.
  auto writer = mount_bytes(std::make_shared<MemoryBytes>());
  // The key a/../../b climbs above the root. The key a/.. ends exactly at the root, so it stays
  // inside and is refused for another reason: it names no member to write to.
  EXPECT_EQ(writer->write_member("a/../../b", "x", MemberCoding::Deflate).error().kind(), ErrorKind::Parse);
  const Result<ZipEntry> root = writer->write_member("a/..", "x", MemberCoding::Deflate);
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message().find("expected a member to write into, got the archive root memory:///archive.zip"),
            std::string::npos)
      << root.error().message();
}

TEST(ZipArchive, FindsTheArchiveBehindAPrefixAndBesideAComment) {
  auto plain = archive_of({{"m", "member"}});
  // A comment holding an end record signature of its own.
  std::string comment = std::string("PK\x05\x06", 4) + "not the end";
  std::string with_comment = plain->bytes;
  // The last two bytes of the end record hold the comment length. They have to be set before the
  // comment is appended, while they are still at the end.
  store_u16(with_comment.data() + with_comment.size() - 2, static_cast<uint16_t>(comment.size()));
  with_comment += comment;
  for (const std::string& bytes : {std::string("#!/bin/sh\nexit 0\n") + plain->bytes, with_comment,
                                   plain->bytes + "trailing bytes"}) {
    auto state = std::make_shared<MemoryBytes>();
    state->bytes = bytes;
    auto archive = mount_bytes(state);
    const Result<std::string> read = archive->read_member_bytes("m");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "member");
  }
  auto state = std::make_shared<MemoryBytes>();
  state->bytes = "PREFIX" + plain->bytes;
  EXPECT_EQ(mount_bytes(state)->directory()->prefix_length, 6u);
}

TEST(ZipArchive, RemovalsCompactTheMemberData) {
  auto state = archive_of({{"a", pattern(5'000, 1)}, {"b", pattern(5'000, 2)}, {"c", pattern(5'000, 3)}});
  auto archive = mount_bytes(state);
  // The rewritten a goes behind c, which is why c comes first once b is gone.
  ASSERT_TRUE(archive->write_member("a", pattern(6'000, 4), MemberCoding::Deflate));
  ASSERT_TRUE(archive->commit_archive());
  const std::size_t grown = state->bytes.size();
  EXPECT_TRUE(*archive->remove_member("b"));
  EXPECT_FALSE(*archive->remove_member("nothing"));
  ASSERT_TRUE(archive->commit_archive());
  EXPECT_LT(state->bytes.size(), grown);
  auto reread = mount_bytes(state);
  const auto directory = *reread->directory();
  ASSERT_EQ(directory.members.size(), 2u);
  // Back to back from the start, in their former order.
  EXPECT_EQ(directory.members.at("c").local_header_offset, 0u);
  EXPECT_GT(directory.members.at("a").local_header_offset, 0u);
  EXPECT_EQ(*reread->read_member_bytes("a"), pattern(6'000, 4));
  EXPECT_EQ(*reread->read_member_bytes("c"), pattern(5'000, 3));
  // Nothing is left after the new end of the archive: compaction also shortens the store.
  EXPECT_EQ(state->bytes.size(), directory.archive_size);
}

TEST(ZipArchive, BytesInFrontOfTheArchiveSurviveRewritesAndCompaction) {
  const std::string stub = "#!/bin/sh\nexec unzip \"$0\"\n";
  auto state = archive_of({{"a", pattern(3'000, 1)}, {"b", pattern(3'000, 2)}});
  // The members move back by the stub's length while the directory still records their old
  // offsets, as when a script is put in front of a finished archive.
  state->bytes = stub + state->bytes;
  {
    auto archive = mount_bytes(state);
    ASSERT_TRUE(archive->write_member("c", pattern(3'000, 3), MemberCoding::Deflate));
    ASSERT_TRUE(archive->commit_archive());
  }
  // The write-back recorded offsets from the start of the store; the stub
  // is still kept out of the compaction.
  auto archive = mount_bytes(state);
  EXPECT_EQ(archive->directory()->prefix_length, stub.size());
  // The member a lies first after the stub, so closing its gap moves b and c. They have to move up
  // to the end of the stub, not to byte 0, or they would overwrite it.
  ASSERT_TRUE(archive->remove_member("a"));
  ASSERT_TRUE(archive->commit_archive());
  EXPECT_EQ(state->bytes.substr(0, stub.size()), stub);
  auto reread = mount_bytes(state);
  EXPECT_EQ(*reread->read_member_bytes("b"), pattern(3'000, 2));
  EXPECT_EQ(*reread->read_member_bytes("c"), pattern(3'000, 3));
  EXPECT_FALSE(reread->find_member_entry("a")->has_value());
}

TEST(ZipArchive, AReaderOpenedBeforeACompactionStopsInsteadOfReadingOtherBytes) {
  // Identity coding keeps b stored as it is, behind a's 100,000 bytes, so removing a moves b away
  // from the place the open reader reads from.
  auto state = archive_of({{"a", pattern(100'000, 1)}, {"b", pattern(100'000, 2)}}, MemberCoding::Identity);
  auto archive = mount_bytes(state);
  auto entry = **archive->find_member_entry("b");
  auto reader = archive->open_member_reader(entry, 0);
  ASSERT_TRUE(reader);
  char first[10];
  ASSERT_EQ(*(*reader)->read(first), 10u);
  ASSERT_TRUE(archive->remove_member("a"));
  ASSERT_TRUE(archive->commit_archive());
  char more[10];
  const Result<uint64_t> after = (*reader)->read(more);
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("moved while a member was being read"), std::string::npos);
  EXPECT_EQ(read_from(*archive, "b", 0), pattern(100'000, 2));
}

TEST(ZipArchive, MembersReadFromSeveralThreadsAtOnce) {
  auto state = archive_of({{"a", pattern(300'000, 1)}, {"b", pattern(300'000, 2)}, {"c", pattern(300'000, 3)},
                           {"d", pattern(300'000, 4)}});
  auto archive = mount_bytes(state);
  std::vector<std::thread> readers;
  // One counter per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<int> right(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      // Eight threads share four members, two to each, at offsets from 0 to 70,000. A failure
      // returns early instead of asserting, and shows as a count below 5.
      const std::string key(1, static_cast<char>('a' + t % 4));
      const uint64_t offset = 10'000u * static_cast<uint64_t>(t);
      for (int round = 0; round < 5; ++round) {
        auto entry = archive->find_member_entry(key);
        if (!entry || !*entry) return;
        auto reader = archive->open_member_reader(**entry, offset);
        if (!reader) return;
        std::string out;
        if (!read_to_end(**reader, out)) return;
        if (out == pattern(300'000, 1 + t % 4).substr(offset)) ++right[t];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(right, std::vector<int>(8, 5));
}

TEST(ZipArchive, ReplacedBytesDoNotPileUp) {
  auto state = std::make_shared<MemoryBytes>();
  auto archive = mount_bytes(state);
  const std::string content = pattern(300'000, 9);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(archive->write_member("same", content, MemberCoding::Identity));
    ASSERT_TRUE(archive->commit_archive());
  }
  // Forty copies of 300,000 bytes would take 12,000,000. The bound is 900,000 + 2,097,152 =
  // 2,997,152, so the space of replaced copies has to be reclaimed along the way.
  EXPECT_LT(state->bytes.size(), 3 * content.size() + 2 * 1'048'576);
  EXPECT_EQ(*mount_bytes(state)->read_member_bytes("same"), content);
}

TEST(ZipArchive, FolderEntriesAndClearedMembers) {
  auto state = std::make_shared<MemoryBytes>();
  auto archive = mount_bytes(state);
  // The root needs no entry, so just the bare 22-byte end record is written.
  ASSERT_TRUE(archive->create_folder_entry(""));
  EXPECT_EQ(state->bytes.size(), 22u);
  ASSERT_TRUE(archive->create_folder_entry("a/b"));
  const std::size_t once = state->bytes.size();
  ASSERT_TRUE(archive->create_folder_entry("a/b/"));
  EXPECT_EQ(state->bytes.size(), once);
  const auto folder = **archive->find_member_entry("a/b/");
  EXPECT_EQ(folder.external_attributes, kFolderAttributes);
  EXPECT_EQ(folder.method, kMethodStored);

  ASSERT_TRUE(archive->write_member("m", pattern(1'000), MemberCoding::Zstd));
  ASSERT_TRUE(archive->commit_archive());
  // Clearing writes back by itself, with no commit_archive, and keeps the coding method of the
  // emptied member.
  ASSERT_TRUE(archive->clear_member("m"));
  const auto cleared = **archive->find_member_entry("m");
  EXPECT_EQ(cleared.method, kMethodZstd);
  EXPECT_EQ(cleared.uncompressed_size, 0u);
  EXPECT_EQ(*mount_bytes(state)->read_member_bytes("m"), "");
  const std::size_t before = state->bytes.size();
  ASSERT_TRUE(archive->clear_member("absent"));
  EXPECT_EQ(state->bytes.size(), before);
}

TEST(ZipArchive, KeyLengthsAreHeldToTheNameField) {
  auto archive = mount_bytes(std::make_shared<MemoryBytes>());
  // 65,535 is the largest value the 16-bit name length field can hold; one more would wrap to 0.
  EXPECT_TRUE(archive->write_member(std::string(65'535, 'k'), "x", MemberCoding::Identity));
  const Result<ZipEntry> refused = archive->write_member(std::string(65'536, 'k'), "x", MemberCoding::Identity);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("expected a member name of at most 65535 bytes, got 65536"),
            std::string::npos);
}

TEST(ZipArchive, AFailedWriteBackLeavesTheStoredArchiveReadable) {
  // Fail at every write of a member replacement in turn: the stored bytes
  // must always mount and read as the old archive or the new one.
  const std::string old_content = pattern(150'000, 5);
  const std::string new_content = pattern(2'500'000, 6);
  // The counter is the number of writes let through before the store fails, and -1 lifts the
  // limit. With the higher counts the flush may get through, so both outcomes are handled.
  for (int failing = 0; failing < 6; ++failing) {
    auto state = archive_of({{"keep", "kept"}, {"m", old_content}});
    auto archive = mount_bytes(state);
    state->writes_before_failure = failing;
    MemberEdits edits;
    // These edits succeed even when not one write is let through, so nothing reaches the store
    // before flush.
    ASSERT_TRUE(edits.truncate(*archive, "m", 0));
    ASSERT_TRUE(edits.pwrite(*archive, "m", 0, new_content));
    const Status flushed = edits.flush(*archive, "m", MemberCoding::Deflate);
    state->writes_before_failure = -1;
    // A new mount sees just what was stored, not what the first archive object still holds in
    // memory.
    auto reread = mount_bytes(state);
    const Result<std::string> stored = reread->read_member_bytes("m");
    ASSERT_TRUE(stored) << failing << ": " << stored.error().message();
    EXPECT_EQ(*reread->read_member_bytes("keep"), "kept");
    if (flushed) {
      EXPECT_EQ(*stored, new_content);
      continue;
    }
    EXPECT_EQ(*stored, old_content) << failing;
    // The edits survive the failure, and a later flush writes them.
    EXPECT_TRUE(edits.dirty());
    EXPECT_TRUE(edits.loaded());
    ASSERT_TRUE(edits.flush(*archive, "m", MemberCoding::Deflate)) << failing;
    EXPECT_EQ(*mount_bytes(state)->read_member_bytes("m"), new_content) << failing;
  }
}

TEST(ZipArchive, AFailedCompactionLeavesTheStoredArchiveReadable) {
  for (int failing = 0; failing < 8; ++failing) {
    auto state = archive_of({{"a", pattern(70'000, 1)}, {"b", pattern(70'000, 2)}, {"c", pattern(70'000, 3)}});
    auto archive = mount_bytes(state);
    // Removing the first member leaves a gap in front of b and c, so both have to move, and each
    // must stay readable wherever the failure falls.
    ASSERT_TRUE(archive->remove_member("a"));
    state->writes_before_failure = failing;
    const Status committed = archive->commit_archive();
    state->writes_before_failure = -1;
    auto reread = mount_bytes(state);
    auto c = reread->read_member_bytes("c");
    ASSERT_TRUE(c) << failing << ": " << c.error().message();
    EXPECT_EQ(*c, pattern(70'000, 3));
    EXPECT_EQ(*reread->read_member_bytes("b"), pattern(70'000, 2));
    // The member a is gone exactly when the commit succeeded; after a failure the old directory
    // still counts.
    EXPECT_EQ(reread->find_member_entry("a")->has_value(), !committed) << failing;
  }
}

TEST(ZipArchive, AFlushAfterAnotherHandleWroteTheMemberConflicts) {
  auto state = archive_of({{"m", "one"}});
  auto archive = mount_bytes(state);
  MemberEdits first, second;
  // Both handles start from the content "one". Once the second has stored "ONE", writing the first
  // one's "one two" would silently undo it.
  ASSERT_TRUE(first.pwrite(*archive, "m", 3, " two"));
  ASSERT_TRUE(second.pwrite(*archive, "m", 0, "ONE"));
  ASSERT_TRUE(second.flush(*archive, "m", MemberCoding::Deflate));
  const std::size_t before = state->bytes.size();
  const Status refused = first.flush(*archive, "m", MemberCoding::Deflate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  // The conflict is found before the store grows, and the refused edits stay dirty in their
  // handle.
  EXPECT_EQ(state->bytes.size(), before);
  EXPECT_TRUE(first.dirty());
  EXPECT_EQ(*archive->read_member_bytes("m"), "ONE");
}

TEST(ZipArchive, EncryptedAndUnknownMethodsAreRefusedOnRead) {
  auto state = archive_of({{"m", "secret"}});
  auto archive = mount_bytes(state);
  const std::size_t at = state->bytes.rfind(std::string("PK\x01\x02", 4));
  // Offset 8 of the central record holds the flags and offset 10 the method. The stored content is
  // not encrypted, so the refusal rests on the flag alone.
  store_u16(state->bytes.data() + at + 8, kFlagEncrypted);
  auto encrypted = mount_bytes(state)->read_member_bytes("m");
  ASSERT_FALSE(encrypted);
  EXPECT_NE(encrypted.error().message().find("does not support reading an encrypted zip member"), std::string::npos);
  // The flag is cleared first, so that the refusal of encrypted members cannot hide the one for
  // the method.
  store_u16(state->bytes.data() + at + 8, 0);
  store_u16(state->bytes.data() + at + 10, 14);
  auto unknown = mount_bytes(state)->read_member_bytes("m");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("compression method 14"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::zip
