// The member and folder handles of a mounted archive, through the handle
// union: reads, edits and flushes, listings, joins, parents, locations,
// removals, and archives mounted on members of other archives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iobase_fake.h"
#include "kestrum/local/names.h"
#include "scratch_folder.h"
#include "kestrum/zip/folder.h"
#include "kestrum/zip/leaf.h"
#include "kestrum/zip/location.h"
#include "kestrum/zip/path.h"

namespace kestrum::zip {
namespace {

using iobase::HandleKind;
using iobase::IOBaseVariant;
using iobase::StorageKind;
using iobase::fixtures::FakeHandle;

// The archive holds the fake handle that file points to, so file is valid only while the archive
// lives. Tests read the stored bytes and the call log through it.
struct Mounted {
  FakeHandle* file = nullptr;
  std::shared_ptr<ZipArchive> archive;
  IOBaseVariant root;
};

Mounted mount(std::string location = "mem://host/data.zip", std::string bytes = "") {
  Mounted m{nullptr, nullptr, IOBaseVariant(HandleKind::Buffer, std::make_unique<FakeHandle>())};
  m.archive = mount_zip_archive(iobase::fixtures::hold(std::make_unique<FakeHandle>(location, bytes), &m.file));
  m.root = zip_folder_at(m.archive, "");
  return m;
}

// Drains a listing into its locations and marks folders with " dir". An error item is reported and
// ends the loop, since it has no handle to read; EXPECT is used because ASSERT can't return from a
// function with a result.
std::vector<std::string> urls_of(iobase::HandleIterPtr listing) {
  std::vector<std::string> out;
  while (auto item = listing->next()) {
    EXPECT_TRUE(*item);
    if (!*item) break;
    out.push_back((*item)->uri().to_string() + ((*item)->kind() == StorageKind::Directory ? " dir" : ""));
  }
  return out;
}

TEST(ZipMemberHandle, AnAbsentMemberReadsEmptyAndIsMadeByItsFlush) {
  Mounted m = mount();
  IOBaseVariant member = zip_file_at(m.archive, "new/file.bin");
  EXPECT_EQ(member.size(), 0u);
  // A handle to a key with no entry is valid but has no kind yet. It stays Unknown after the write
  // below as well, as the entry comes into being at the flush.
  EXPECT_EQ(member.kind(), StorageKind::Unknown);
  EXPECT_FALSE(member.modified_ns().has_value());
  char buffer[4];
  EXPECT_EQ(*member.pread(0, buffer), 0u);
  auto stream = member.pstream_bytes(0, 8);
  ASSERT_TRUE(stream);
  EXPECT_FALSE((*stream)->next().has_value());
  ASSERT_TRUE(member.pwrite(2, "abc"));
  EXPECT_EQ(member.kind(), StorageKind::Unknown);
  ASSERT_TRUE(member.flush());
  EXPECT_EQ(member.kind(), StorageKind::File);
  EXPECT_TRUE(member.modified_ns().has_value());
  // Writing at offset 2 of an empty member fills the gap with two zero bytes. A new handle shows
  // that the flush reached the archive; the explicit length 5 keeps those zeros in the expected
  // string.
  EXPECT_EQ(*zip_file_at(m.archive, "new/file.bin").read_bytes(), std::string("\0\0abc", 5));
  // A size of 2^62 is refused before the content changes, as the second read of the same five
  // bytes shows.
  const Status huge = member.truncate(uint64_t{1} << 62);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("cannot hold a member of"), std::string::npos) << huge.error().message();
  EXPECT_EQ(*zip_file_at(m.archive, "new/file.bin").read_bytes(), std::string("\0\0abc", 5));
  // The end of this write would wrap past 64 bits, UINT64_MAX + 2 giving 1, so the range has to be
  // checked before it is used.
  const Result<uint64_t> overflow = member.pwrite(UINT64_MAX, "ab");
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().message().find("the written member range exceeds addressable memory"),
            std::string::npos);
}

TEST(ZipMemberHandle, ReadsStoredAndCompressedContentAtAnyOffset) {
  Mounted m = mount();
  std::string content(150'000, '\0');
  // The i / 13 term shifts the cycle of letters: byte 0 is 'a' but byte 26 is (182 + 2) % 26 = 2,
  // a 'c'. A read that is 26 bytes off is noticed, yet the content repeats enough to be deflated.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  // A name ending in .gz is content compressed already: stored as it is.
  for (const char* key : {"plain.txt", "packed.txt.gz"}) {
    IOBaseVariant member = zip_file_at(m.archive, key);
    ASSERT_TRUE(member.write_bytes(content));
  }
  EXPECT_EQ((*m.archive->find_member_entry("plain.txt"))->method, kMethodDeflate);
  EXPECT_EQ((*m.archive->find_member_entry("packed.txt.gz"))->method, kMethodStored);
  for (const char* key : {"plain.txt", "packed.txt.gz"}) {
    IOBaseVariant member = zip_file_at(m.archive, key);
    EXPECT_EQ(member.size(), content.size());
    EXPECT_EQ(*member.read_bytes(), content);
    // The offsets cover the start, the middle, the last byte, the exact end and beyond. At 149,999
    // one byte comes back, at 150,000 and 200,000 none, without an error.
    for (const uint64_t offset : {0ull, 1ull, 70'000ull, 149'999ull, 150'000ull, 200'000ull}) {
      EXPECT_EQ(*member.read_range(offset, 100), content.substr(std::min<uint64_t>(offset, content.size()), 100))
          << key << " " << offset;
      std::string window(50, '\0');
      const uint64_t got = *member.pread(offset, window);
      EXPECT_EQ(window.substr(0, got), content.substr(std::min<uint64_t>(offset, content.size()), 50));
    }
    auto stream = member.pstream_bytes(140'000, 4'096);
    ASSERT_TRUE(stream);
    std::string streamed;
    while (auto batch = (*stream)->next()) streamed += **batch;
    EXPECT_EQ(streamed, content.substr(140'000));
    EXPECT_FALSE(member.pstream_bytes(0, 0));
  }
}

TEST(ZipMemberHandle, RecordedSizesTheContentDoesNotFillAreRefused) {
  Mounted m = mount();
  ASSERT_TRUE(zip_file_at(m.archive, "s.gz").write_bytes("0123456789"));
  ASSERT_TRUE(zip_file_at(m.archive, "d.txt").write_bytes("0123456789"));
  std::string bytes = m.file->bytes_text();
  // The directory records 1,000 bytes for ten bytes of content.
  for (std::size_t central = bytes.find(std::string("PK\x01\x02", 4)); central != std::string::npos;
       central = bytes.find(std::string("PK\x01\x02", 4), central + 4)) {
    // Offset 24 of a central record is the uncompressed size. The compressed size and the local
    // headers stay as they were written, so only the directory's claim about the content is
    // changed.
    store_u32(bytes.data() + central + 24, 1'000);
  }
  Mounted crafted = mount("mem://host/data.zip", bytes);
  // A stored member whose two sizes differ is refused before any read.
  IOBaseVariant stored = zip_file_at(crafted.archive, "s.gz");
  const Result<std::string> range = stored.read_range(2, 5);
  ASSERT_FALSE(range);
  EXPECT_NE(range.error().message().find("the stored member s.gz records 1000 bytes of content in 10 stored bytes"),
            std::string::npos)
      << range.error().message();
  // A compressed one reads until its stream ends short of the record.
  IOBaseVariant compressed = zip_file_at(crafted.archive, "d.txt");
  // This range ends at byte 7, within the ten that exist, so the false size goes unnoticed; the
  // range of 100 bytes from 5 runs out at byte 10 and then fails.
  EXPECT_EQ(*compressed.read_range(2, 5), "23456");
  const Result<std::string> past = compressed.read_range(5, 100);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().message().find("the member d.txt ends after 10 bytes, short of its recorded size of 1000"),
            std::string::npos)
      << past.error().message();
}

TEST(ZipMemberHandle, MediaTypesComeFromTheKeyName) {
  Mounted m = mount();
  // No member is written here: the name alone decides. The .gz ending gives the coding and the
  // .csv before it the tabular type.
  IOBaseVariant csv = zip_file_at(m.archive, "data/x.csv.gz");
  EXPECT_TRUE(csv.is_tabular());
  EXPECT_FALSE(csv.is_atomic());
  EXPECT_EQ(csv.codec(), iobase::ContentCoding::Gzip);
  IOBaseVariant notes = zip_file_at(m.archive, "notes/");
  EXPECT_TRUE(notes.is_atomic());
  EXPECT_EQ(notes.codec(), std::nullopt);
}

TEST(ZipMemberHandle, FlushRefusesAMemberAnotherHandleWrote) {
  Mounted m = mount();
  ASSERT_TRUE(zip_file_at(m.archive, "m").write_bytes("base"));
  IOBaseVariant first = zip_file_at(m.archive, "m");
  IOBaseVariant second = zip_file_at(m.archive, "m");
  // Positional writes wait for the flush (an append would publish at once).
  ASSERT_TRUE(first.pwrite(4, "-first"));
  ASSERT_TRUE(second.pwrite(4, "-second"));
  // The second handle publishes first, so the first one's edit rests on content that has since
  // been replaced. Its close is a conflict; the archive keeps "base-second", while the first
  // handle still holds its own "base-first".
  ASSERT_TRUE(second.close());
  const Status refused = first.close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(*zip_file_at(m.archive, "m").read_bytes(), "base-second");
  EXPECT_EQ(*first.read_bytes(), "base-first");
}

TEST(ZipMemberHandle, RefusesJoinsAndMoves) {
  Mounted m = mount();
  IOBaseVariant member = zip_file_at(m.archive, "a/b.txt");
  // A member handle counts as a file even while its entry doesn't exist, so it has nothing to
  // resolve a path against. A path handle made by zip_path_at does accept such a join.
  const auto joined = member.joinpath("x");
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(),
            "codec I/O error: expected a container to resolve x against, got the file mem://host/data.zip#a/b.txt");
  FakeHandle target;
  const auto moved = member.move_into(target);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("move_into from an unbound handle"), std::string::npos);
}

TEST(ZipFolderHandle, ListsJoinsAndClimbs) {
  Mounted m = mount();
  // Only files are written; the folders a and a/b exist through the keys below them. Each file
  // holds its own key, which lets a read show that the right member was found.
  for (const char* key : {"a/b/c.txt", "a/d.txt", "top.txt", ".hidden"}) {
    ASSERT_TRUE(zip_file_at(m.archive, key).write_bytes(key));
  }
  // With both flags off the listing gives direct children and leaves out the name that starts with
  // a dot; with both on it descends and shows that name too.
  EXPECT_EQ(urls_of(m.root.ls(false, false)),
            (std::vector<std::string>{"mem://host/data.zip#a dir", "mem://host/data.zip#top.txt"}));
  EXPECT_EQ(urls_of(m.root.ls(true, true)),
            (std::vector<std::string>{"mem://host/data.zip#.hidden", "mem://host/data.zip#a dir",
                                      "mem://host/data.zip#a/b dir", "mem://host/data.zip#a/b/c.txt",
                                      "mem://host/data.zip#a/d.txt", "mem://host/data.zip#top.txt"}));
  auto a = m.root.joinpath("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->handle_kind(), HandleKind::ZipPath);
  EXPECT_EQ(a->kind(), StorageKind::Directory);
  auto c = a->joinpath("b/./c.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->handle_kind(), HandleKind::ZipPath);
  EXPECT_EQ(c->kind(), StorageKind::File);
  EXPECT_EQ(*c->read_bytes(), "a/b/c.txt");
  auto up = c->parent();
  ASSERT_TRUE(up && up->has_value());
  EXPECT_EQ((*up)->uri().to_string(), "mem://host/data.zip#a/b");
  // Joins may not climb above the archive: from a the first ".." reaches the root and the second
  // is refused.
  auto climbed = a->joinpath("../../x");
  ASSERT_FALSE(climbed);
  EXPECT_EQ(climbed.error().kind(), ErrorKind::Parse);
  EXPECT_EQ(m.root.uri().to_string(), "mem://host/data.zip");
  // The root's parent is the parent of the handle under the archive.
  auto root_parent = m.root.parent();
  ASSERT_TRUE(root_parent);
  EXPECT_FALSE(root_parent->has_value());
  // The "*" stays within one folder level, so a/b/c.txt isn't matched.
  auto globbed = m.root.glob("a/*.txt", false);
  ASSERT_TRUE(globbed);
  EXPECT_EQ(urls_of(std::move(*globbed)), (std::vector<std::string>{"mem://host/data.zip#a/d.txt"}));
}

TEST(ZipFolderHandle, AListingReadsTheArchiveOnlyWhenFirstAsked) {
  Mounted m = mount();
  ASSERT_TRUE(zip_file_at(m.archive, "a.txt").write_bytes("x"));
  // A fresh mount of the written bytes has read nothing yet.
  Mounted again = mount("mem://host/data.zip", m.file->bytes_text());
  // The fake records its calls, so an unchanged count shows that making and dropping a listing
  // does not touch the archive's bytes; the listing that is drained must raise it.
  const std::size_t before = again.file->calls.size();
  { iobase::HandleIterPtr dropped = again.root.ls(false, false); }
  EXPECT_EQ(again.file->calls.size(), before);
  EXPECT_EQ(urls_of(again.root.ls(false, false)), (std::vector<std::string>{"mem://host/data.zip#a.txt"}));
  EXPECT_GT(again.file->calls.size(), before);
}

TEST(ZipFolderHandle, ClearsAndRemoves) {
  Mounted m = mount();
  for (const char* key : {"a/b/c.txt", "a/d.txt", "keep.txt"}) ASSERT_TRUE(zip_file_at(m.archive, key).write_bytes("x"));
  IOBaseVariant a = zip_folder_at(m.archive, "a");
  const Status refused = a.remove(false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("expected an empty container to remove, got mem://host/data.zip#a, "
                                           "which still has children; pass recursive to delete them too"),
            std::string::npos)
      << refused.error().message();
  ASSERT_TRUE(a.remove(true));
  auto left = m.archive->list_children("", true, true);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<ListedChild>{{"keep.txt", false}}));
  IOBaseVariant made = zip_folder_at(m.archive, "made");
  // An empty write to a folder makes its marker entry, with a key that ends in a slash; a write
  // with data is refused because a folder holds no bytes.
  ASSERT_TRUE(made.write_bytes(""));
  EXPECT_TRUE(m.archive->find_member_entry("made/")->has_value());
  EXPECT_FALSE(made.write_bytes("data"));
  ASSERT_TRUE(m.root.clear());
  EXPECT_TRUE(m.archive->list_children("", true, true)->empty());
  // Clearing leaves a valid empty archive rather than an empty file: 22 bytes is an end record
  // without a comment.
  EXPECT_EQ(m.file->bytes_text().size(), 22u);
}

TEST(ZipFolderHandle, OpensClosesAndRefusesBytes) {
  Mounted m = mount();
  ASSERT_TRUE(zip_file_at(m.archive, "f/x").write_bytes("x"));
  ASSERT_TRUE(m.root.close());
  EXPECT_FALSE(m.root.opened());
  ASSERT_TRUE(m.root.open());
  EXPECT_TRUE(m.root.opened());
  IOBaseVariant f = zip_folder_at(m.archive, "f");
  const Status cut = f.truncate(3);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("expected a truncation to 0 for the directory mem://host/data.zip#f, got 3"),
            std::string::npos);
  const Status written = f.pwrite_all(0, "abc");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("expected a file to write 3 bytes into, got the directory "
                                           "mem://host/data.zip#f"),
            std::string::npos);
  // Writing zero bytes to a folder is allowed as it changes nothing, while an exact read of two
  // bytes must fail: a folder has none to give.
  EXPECT_TRUE(f.pwrite_all(0, ""));
  char two[2];
  EXPECT_FALSE(f.pread_exact(0, two));
  EXPECT_TRUE(f.media_type().base().is_directory());
  EXPECT_FALSE(f.read_digest(digest::DigestAlgorithm::Xxh64));
}

TEST(ZipMemberHandle, DigestsAndCopiesGoThroughTheInterfaceDefaults) {
  Mounted m = mount();
  std::string content(300'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 / 7);
  IOBaseVariant member = zip_file_at(m.archive, "d/content.bin");
  ASSERT_TRUE(member.write_bytes(content));
  // A plain handle with the same bytes is the yardstick: digests of the member, whole or in part,
  // must equal its digests and so cover the decoded content, not the compressed data.
  IOBaseVariant plain = iobase::fixtures::hold(std::make_unique<FakeHandle>("mem://host/plain", content));
  for (const auto algorithm : {digest::DigestAlgorithm::Xxh32, digest::DigestAlgorithm::Xxh64}) {
    auto zipped = member.read_digest(algorithm);
    auto direct = plain.read_digest(algorithm);
    ASSERT_TRUE(zipped && direct);
    EXPECT_EQ(*zipped, *direct);
    auto zipped_range = member.read_range_digest(100'000, 70'000, algorithm);
    auto direct_range = plain.read_range_digest(100'000, 70'000, algorithm);
    ASSERT_TRUE(zipped_range && direct_range);
    EXPECT_EQ(*zipped_range, *direct_range);
  }
  FakeHandle target("mem://host/target");
  auto copied = member.copy_into(target);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, content.size());
  EXPECT_EQ(target.bytes_text(), content);
  // No flush is called on this handle and the check reads through a new one, so copy_into itself
  // has to publish what it wrote.
  IOBaseVariant into = zip_file_at(m.archive, "copied.bin");
  ASSERT_TRUE(plain.copy_into(into));
  EXPECT_EQ(*zip_file_at(m.archive, "copied.bin").read_bytes(), content);
}

TEST(ZipLocations, FragmentsNameThePlaceAndNestArchives) {
  Mounted plain = mount("mem://host/data.zip");
  // A folder key loses its trailing slash in the location, and the root adds no fragment. An empty
  // fragment, as in the next mount, counts as none.
  EXPECT_EQ(plain.archive->member_location("a/b/").to_string(), "mem://host/data.zip#a/b");
  EXPECT_EQ(plain.archive->member_location("").to_string(), "mem://host/data.zip");
  Mounted empty = mount("mem://host/data.zip#");
  EXPECT_EQ(empty.archive->member_location("p").to_string(), "mem://host/data.zip#p");
  // When the location already has a fragment, "//" divides the member that holds the archive from
  // the path inside it. The inner root keeps the trailing "//", which tells it from inner.zip as a
  // file.
  Mounted nested = mount("mem://host/data.zip#inner.zip");
  EXPECT_EQ(nested.archive->member_location("p").to_string(), "mem://host/data.zip#inner.zip//p");
  EXPECT_EQ(nested.archive->member_location("").to_string(), "mem://host/data.zip#inner.zip//");
  Mounted parted = mount("mem://host/year=2024/data.zip#month=05");
  // Pairs are gathered in order from the path of the archive, its fragment and the key of the
  // member; parts without "=", such as x.csv, give none.
  EXPECT_EQ(zip_file_at(parted.archive, "day=17/x.csv").partitions(),
            (iobase::Partitions{{Text::from_static("year"), Text::from_static("2024")},
                                {Text::from_static("month"), Text::from_static("05")},
                                {Text::from_static("day"), Text::from_static("17")}}));
}

TEST(ZipLocations, AnArchiveMountsOnAMemberOfAnother) {
  Mounted outer = mount();
  auto inner = mount_zip_archive(zip_file_at(outer.archive, "inner.zip"));
  {
    IOBaseVariant member = zip_file_at(inner, "deep/z.txt");
    ASSERT_TRUE(member.write_bytes("nested content"));
    EXPECT_EQ(member.uri().to_string(), "mem://host/data.zip#inner.zip//deep/z.txt");
  }
  // The close has to come before the remount: positional writes to a member wait for its flush or
  // close, and only then can a new handle on inner.zip see them.
  ASSERT_TRUE(zip_folder_at(inner, "").close());
  auto reread = mount_zip_archive(zip_file_at(outer.archive, "inner.zip"));
  EXPECT_EQ(*zip_file_at(reread, "deep/z.txt").read_bytes(), "nested content");
  EXPECT_EQ((*outer.archive->find_member_entry("inner.zip"))->method, kMethodStored);
}

TEST(ZipPathHandle, AnswersAsAFolderOrAsItsMemberAtEachCall) {
  Mounted m = mount();
  for (const char* key : {"a/b.txt", "c.txt"}) ASSERT_TRUE(zip_file_at(m.archive, key).write_bytes("bytes"));
  struct Case {
    const char* path;
    StorageKind kind;
    uint64_t size;
    bool folder_media;
  };
  // Path a is a folder through a/b.txt below it, the root is one with no entry of its own, and d,
  // which has neither a member nor children, is Unknown rather than an error.
  const Case cases[] = {{"a", StorageKind::Directory, 0, true},
                        {"c.txt", StorageKind::File, 5, false},
                        {"d", StorageKind::Unknown, 0, false},
                        {"", StorageKind::Directory, 0, true}};
  for (const Case& c : cases) {
    IOBaseVariant path = zip_path_at(m.archive, c.path);
    EXPECT_EQ(path.kind(), c.kind) << c.path;
    EXPECT_EQ(path.size(), c.size) << c.path;
    EXPECT_EQ(path.media_type().base().is_directory(), c.folder_media) << c.path;
    char buffer[8];
    EXPECT_EQ(*path.pread(0, buffer), c.size) << c.path;
  }
  IOBaseVariant a = zip_path_at(m.archive, "a");
  // Writes go to the member of that name; the members below still make
  // the path a folder.
  ASSERT_TRUE(a.pwrite(0, "x"));
  EXPECT_EQ(a.size(), 0u);
  auto joined = zip_path_at(m.archive, "nothing").joinpath("b.txt");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->uri().to_string(), "mem://host/data.zip#nothing/b.txt");
  IOBaseVariant folder = zip_path_at(m.archive, "a");
  const Status refused = folder.truncate(1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("expected a truncation to 0 for the directory mem://host/data.zip#a, got 1"),
            std::string::npos);
  // Truncating a folder to 0 makes its marker entry a/ and leaves the children in place, so it
  // doesn't act as a clear.
  ASSERT_TRUE(folder.truncate(0));
  EXPECT_TRUE(m.archive->find_member_entry("a/")->has_value());
  EXPECT_TRUE(m.archive->find_member_entry("a/b.txt")->has_value());
  // A media type set before the member is built reaches the member.
  IOBaseVariant typed = zip_path_at(m.archive, "t.bin");
  typed.set_media_type(media_type::MediaType(mime_type::KnownMime::Csv));
  ASSERT_TRUE(typed.write_bytes("1,2"));
  EXPECT_TRUE(typed.is_tabular());
}

TEST(ZipLocations, LocationsOpenThePlaceTheirFragmentNames) {
  Mounted inner = mount("file:///d/inner.zip");
  ASSERT_TRUE(zip_file_at(inner.archive, "deep/z.txt").write_bytes("nested content"));
  Mounted outer = mount("file:///d/outer.zip");
  ASSERT_TRUE(zip_file_at(outer.archive, "inner.zip").write_bytes(inner.file->bytes_text()));
  ASSERT_TRUE(zip_file_at(outer.archive, "x y.csv").write_bytes("a,b"));
  const std::string outer_bytes = outer.file->bytes_text();
  int opened = 0;
  // The opener gets the location of the outer file without its fragment, whichever place is asked
  // for. It builds a fresh fake over the same bytes at each call and counts the calls.
  const LocalArchiveOpener open_local = [&](const uri::Url& url) -> Result<IOBaseVariant> {
    ++opened;
    EXPECT_EQ(url.to_string(), "file:///d/outer.zip");
    return iobase::fixtures::hold(std::make_unique<FakeHandle>(url.to_string(), outer_bytes));
  };
  struct Case {
    const char* location;
    StorageKind kind;
    const char* content;
  };
  // No fragment, an empty one and a bare "//" all name the root. Escapes are decoded, so x%20y.csv
  // finds "x y.csv", and "//" after inner.zip steps into that archive.
  const Case cases[] = {
      {"file:///d/outer.zip", StorageKind::Directory, ""},
      {"file:///d/outer.zip#", StorageKind::Directory, ""},
      {"file:///d/outer.zip#//", StorageKind::Directory, ""},
      {"file:///d/outer.zip#x%20y.csv", StorageKind::File, "a,b"},
      {"file:///d/outer.zip#inner.zip//deep/z.txt", StorageKind::File, "nested content"},
      {"file:///d/outer.zip#inner.zip//deep", StorageKind::Directory, ""},
  };
  for (const Case& c : cases) {
    auto handle = open_zip_member_uri(*uri::Uri::from_str(c.location), open_local);
    ASSERT_TRUE(handle) << c.location << ": " << handle.error().message();
    EXPECT_EQ(handle->kind(), c.kind) << c.location;
    EXPECT_EQ(*handle->read_bytes(), c.content) << c.location;
  }
  // One call for each of the six rows: the nested archive is read through the member of the outer
  // one and not opened by itself. The s3 location below is refused without a call, so the count
  // stays.
  EXPECT_EQ(opened, 6);
  auto remote = open_zip_member_uri(*uri::Uri::from_str("s3://bucket/k.zip#x"), open_local);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(),
            "filesystem \"s3\" does not support mounting a zip archive from a location this backend cannot hold");
  EXPECT_EQ(opened, 6);
}

TEST(ZipLocations, LocalArchivesOpenAsLocalPathsByDefault) {
  testing_support::ScratchFolder scratch;
  Mounted built = mount("mem://host/built.zip");
  ASSERT_TRUE(zip_file_at(built.archive, "part=a/x y.csv").write_bytes("a,b\n1,2"));
  const std::string path = scratch.write("logs.zip", built.file->bytes_text());
  const std::string archive = local::location_of_path(path)->to_string();

  auto member = open_zip_member_uri(*uri::Uri::from_str(archive + "#part=a/x%20y.csv"));
  ASSERT_TRUE(member) << member.error().message();
  EXPECT_EQ(member->kind(), StorageKind::File);
  EXPECT_EQ(*member->read_bytes(), "a,b\n1,2");
  const iobase::Partitions pairs = member->partitions();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first.view(), "part");
  EXPECT_EQ(pairs[0].second.view(), "a");
  // Writes reach the file on disk through the local path.
  ASSERT_TRUE(member->write_bytes("rewritten"));
  // The close comes before the second open, which reads the file from disk anew; the comparison
  // with the built bytes then shows that the file itself was changed.
  ASSERT_TRUE(member->close());
  auto again = open_zip_member_uri(*uri::Uri::from_str(archive + "#part=a/x%20y.csv"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->read_bytes(), "rewritten");
  EXPECT_NE(scratch.read("logs.zip"), built.file->bytes_text());

  auto root = open_zip_member_uri(*uri::Uri::from_str(archive));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind(), StorageKind::Directory);
  auto opened = open_local_archive(*uri::Url::from_str(archive));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->handle_kind(), HandleKind::LocalPath);
}

TEST(ZipRestartScanner, FindsMarkersAcrossChunks) {
  struct Case {
    iobase::ContentCoding coding;
    std::vector<std::string> chunks;
    std::vector<uint64_t> expected;
  };
  const std::string zstd("\x28\xB5\x2F\xFD", 4);
  const std::string flush("\x00\x00\xFF\xFF", 4);
  // A Zstd marker is reported at its first byte, but not at offset 0. A deflate marker is reported
  // at the byte after it: "ab" and a marker split over two chunks give 2 + 4 = 6. Gzip reports
  // nothing, whichever marker appears.
  const Case cases[] = {
      {iobase::ContentCoding::Zstd, {zstd}, {}},
      {iobase::ContentCoding::Zstd, {"12345", zstd + "x"}, {5}},
      {iobase::ContentCoding::Deflate, {std::string("ab\x00\x00", 4), "\xFF\xFFz"}, {6}},
      {iobase::ContentCoding::Deflate, {"a", std::string("\x00\x00", 2), "", "\xFF\xFF", flush}, {5, 9}},
      {iobase::ContentCoding::Gzip, {flush, zstd}, {}},
      {iobase::ContentCoding::Zstd, {"z", zstd.substr(0, 1), zstd.substr(1, 2), zstd.substr(3) + zstd}, {1, 5}},
  };
  for (const Case& c : cases) {
    // One scanner serves all chunks of a case, as it has to remember a partial marker and the
    // number of bytes already passed. In the last row the first marker is spread over three chunks
    // and still gives offset 1.
    RestartScanner scanner(c.coding);
    std::vector<uint64_t> offsets;
    for (const std::string& chunk : c.chunks) scanner.scan(chunk, offsets);
    EXPECT_EQ(offsets, c.expected);
  }
}

}  // namespace
}  // namespace kestrum::zip
