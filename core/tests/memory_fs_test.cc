/*
 * Drives a MemoryFileSystem through its public calls and checks kinds, contents, listings and the
 * exact text of refusals. Each test starts from an empty filesystem, fills it mostly through put,
 * and reads it back through content_of or listing_paths. The stream tests keep several handles
 * open on one path, because what matters there is how a later write, delete or close shows through
 * a handle opened earlier. Messages are compared word for word in many places, so rewording an
 * error in the filesystem means changing these tests too.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/error/rep.h"
#include "kestrum/iobase/memory_fs.h"

namespace kestrum::iobase {
namespace {


std::string_view bytes_of(std::string_view text) { return text; }

FileSelector selector(std::string_view base, bool recursive, bool allow_not_found) {
  return FileSelector{Text::from_lossy(base), recursive, allow_not_found};
}

// Creates the parent folders first, since a file cannot be placed under a missing one. A failed
// ASSERT returns from this helper alone, so the calling test carries on after the failure is
// recorded.
void put(MemoryFileSystem& fs, std::string_view path, std::string_view content) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    ASSERT_TRUE(fs.create_dir(path.substr(0, slash), true).has_value());
  }
  auto stream = fs.open_output_stream(path);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_TRUE((*stream)->write(bytes_of(content)).has_value());
  ASSERT_TRUE((*stream)->close().has_value());
}

// Reads at its own offset with read_at, so the reader's position plays no part. The 7-byte buffer
// makes "original" take two filled reads, 7 bytes and then 1, before the 0 that ends the loop.
std::string content_of(const Result<std::unique_ptr<iobase::InputFile>>& reader) {
  std::string out;
  char buffer[7];
  uint64_t offset = 0;
  while (uint64_t n = (*reader)->read_at(offset, buffer).value()) {
    out.append(buffer, n);
    offset += n;
  }
  return out;
}

// A failed item becomes an "error: ..." entry, so a test can compare a refusal and a listing in
// the same way. The refusals tested here arrive as items of the iterator, not from the call that
// starts the listing.
std::vector<std::string> listing_paths(Result<std::unique_ptr<iobase::FileInfoIter>> listing) {
  std::vector<std::string> out;
  while (auto item = (*listing)->next()) {
    out.push_back(item->has_value() ? std::string((*item)->path.view()) : "error: " + item->error().message());
  }
  return out;
}

TEST(MemoryFileSystem, RolesOfPaths) {
  MemoryFileSystem fs;
  // The root, written as the empty path, is a directory even before anything has been stored.
  EXPECT_EQ(fs.get_file_info("")->kind, StorageKind::Directory);
  put(fs, "a/b/c", "xyz");
  struct Case {
    const char* path;
    StorageKind kind;
  };
  // "a/bb" shares its first bytes with "a/b" but names nothing, so a match by prefix alone would
  // fail here. A path with nothing at it answers with the kind Unknown, not with an error.
  for (const Case& c : {Case{"a", StorageKind::Directory}, Case{"a/b", StorageKind::Directory},
                        Case{"a/b/c", StorageKind::File}, Case{"a/bb", StorageKind::Unknown},
                        Case{"b", StorageKind::Unknown}, Case{"", StorageKind::Directory}}) {
    EXPECT_EQ(fs.get_file_info(c.path)->kind, c.kind) << c.path;
  }
  EXPECT_EQ(fs.get_file_info("a/b/c")->size, 3u);
  EXPECT_EQ(fs.normalize_path("/a/b/").value(), "a/b");
  EXPECT_EQ(fs.normalize_path("///").value(), "");
  // Slashes at both ends go, but a doubled slash inside the path stays: "/a//b/" gives "a//b".
  EXPECT_EQ(fs.normalize_path("/a//b/").value(), "a//b");
}

TEST(MemoryFileSystem, DirectoryOperationsAndTheirRefusals) {
  MemoryFileSystem fs;
  auto missing_parent = fs.create_dir("x/y", false);
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().message(), "expected a parent directory at \"x\", got nothing");
  ASSERT_TRUE(fs.create_dir("x/y", true).has_value());
  EXPECT_EQ(fs.get_file_info("x")->kind, StorageKind::Directory);
  // Creating a folder that already exists succeeds even without the recursive flag.
  ASSERT_TRUE(fs.create_dir("x/y", false).has_value());
  put(fs, "f", "1");
  auto under_file = fs.create_dir("f/g", false);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().message(), "codec I/O error: expected a directory at f, got a file");
  // The recursive flag fills in missing parents; it does not turn the file f into a folder.
  EXPECT_FALSE(fs.create_dir("f/g", true).has_value());

  // An empty file is enough to make the folder not empty for delete_dir.
  put(fs, "a/b", "");
  auto not_empty = fs.delete_dir("a");
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error().message(), "codec I/O error: directory a is not empty");
  ASSERT_TRUE(fs.delete_dir_contents("a", false).has_value());
  EXPECT_EQ(fs.get_file_info("a")->kind, StorageKind::Directory);
  EXPECT_EQ(fs.get_file_info("a/b")->kind, StorageKind::Unknown);
  // The flag decides what a missing folder means: true accepts it as nothing to do, false refuses.
  EXPECT_TRUE(fs.delete_dir_contents("nowhere", true).has_value());
  EXPECT_FALSE(fs.delete_dir_contents("nowhere", false).has_value());
  ASSERT_TRUE(fs.delete_dir_recursive("x").has_value());
  EXPECT_EQ(fs.get_file_info("x/y")->kind, StorageKind::Unknown);

  struct RootCase {
    Status status;
    const char* message;
  };
  // All three calls run while the array is built, before the loop looks at any result. The root is
  // refused even with the missing-folder flag set; emptying it takes the separate call near the
  // end of this test.
  RootCase roots[] = {
      {fs.delete_dir(""), "filesystem \"memory\" does not support delete_dir at filesystem root"},
      {fs.delete_dir_recursive(""), "filesystem \"memory\" does not support recursive delete at filesystem root"},
      {fs.delete_dir_contents("", true),
       "filesystem \"memory\" does not support delete_dir_contents at filesystem root; use delete_root_dir_contents"},
  };
  for (auto& root : roots) {
    ASSERT_FALSE(root.status.has_value());
    EXPECT_EQ(root.status.error().message(), root.message);
  }
  auto file_as_dir = fs.delete_file("a");
  ASSERT_FALSE(file_as_dir.has_value());
  EXPECT_EQ(file_as_dir.error().message(), "codec I/O error: expected a file at a, got a directory");
  auto gone = fs.delete_file("zz");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "expected a file at \"zz\", got nothing");
  ASSERT_TRUE(fs.delete_root_dir_contents().has_value());
  EXPECT_EQ(fs.get_file_info("f")->kind, StorageKind::Unknown);
}

TEST(MemoryFileSystem, CopiesShareUntilWrittenAndReadersKeepTheirSnapshot) {
  MemoryFileSystem fs;
  put(fs, "src", "original");
  // Opened before the copy and the rewrite of src, to be read only after both.
  auto before = fs.open_input_file("src");
  ASSERT_TRUE(fs.copy_file("src", "dst").has_value());
  // The same pointer under both paths shows that the copy shares the stored file; the append below
  // has to separate them.
  EXPECT_EQ(fs.file_at("src")->get(), fs.file_at("dst")->get());
  auto append = fs.open_append_stream("dst");
  ASSERT_TRUE(append.has_value());
  // An append stream starts at the current end, here 8, the length of "original".
  EXPECT_EQ((*append)->tell().value(), 8u);
  ASSERT_TRUE((*append)->write(bytes_of("+")).has_value());
  EXPECT_EQ(content_of(fs.open_input_file("src")), "original");
  EXPECT_EQ(content_of(fs.open_input_file("dst")), "original+");
  put(fs, "src", "new");
  // src now holds "new", yet the reader opened earlier still yields the bytes it was opened on.
  EXPECT_EQ(content_of(before), "original");
  // Taken before the move, because a move has to carry the modification time along instead of
  // setting a new one.
  auto modified = fs.get_file_info("dst")->modified_ns;
  ASSERT_TRUE(fs.move("dst", "moved").has_value());
  EXPECT_EQ(fs.get_file_info("moved")->modified_ns, modified);
  EXPECT_EQ(fs.get_file_info("dst")->kind, StorageKind::Unknown);
  // Moving a path onto itself must keep the file; deleting the target before the move would lose
  // it.
  ASSERT_TRUE(fs.move("moved", "moved").has_value());
  EXPECT_EQ(content_of(fs.open_input_file("moved")), "original+");
  EXPECT_FALSE(fs.copy_file("nothing", "x").has_value());
  EXPECT_FALSE(fs.copy_file("moved", "no/parent").has_value());
  EXPECT_FALSE(fs.open_input_file("").has_value());
  EXPECT_EQ(fs.open_input_file("").error().message(), "codec I/O error: expected a file at , got a directory");
  // Names are matched with their case, so "MOVED" does not find "moved".
  EXPECT_FALSE(fs.open_input_file("MOVED").has_value());
}

TEST(MemoryFileSystem, OutputStreamsRefuseOutOfOrderWritesForGood) {
  MemoryFileSystem fs;
  auto first = std::move(*fs.open_output_stream("f"));
  ASSERT_TRUE(first->write(bytes_of("abc")).has_value());
  // Starts at 3, after the "abc" of the first stream, and takes the file to 5 bytes. The first
  // stream still stands at 3, so its next write would no longer land at the end.
  auto second = std::move(*fs.open_append_stream("f"));
  EXPECT_EQ(second->tell().value(), 3u);
  ASSERT_TRUE(second->write(bytes_of("de")).has_value());
  const char* refusal = "filesystem \"memory\" does not support non-sequential write";
  auto late = first->write(bytes_of("x"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), refusal);
  // After one refusal the stream keeps giving it: flush, close and a further write answer with the
  // same text.
  EXPECT_EQ(first->flush().error().message(), refusal);
  EXPECT_EQ(first->close().error().message(), refusal);
  EXPECT_EQ(first->write(bytes_of("y")).error().message(), refusal);
  // Still "abc" and "de", 5 bytes: the refused writes left nothing behind.
  EXPECT_EQ(fs.get_file_info("f")->size, 5u);

  ASSERT_TRUE(second->close().has_value());
  // A second close succeeds; it is a write after closing that gets refused.
  ASSERT_TRUE(second->close().has_value());
  auto closed = second->write(bytes_of("z"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "codec I/O error: cannot write a closed output stream");

  auto third = std::move(*fs.open_append_stream("f"));
  ASSERT_TRUE(fs.delete_file("f").has_value());
  // The file was deleted under the open stream, and the write reports that instead of creating it
  // again.
  EXPECT_EQ(third->write(bytes_of("q")).error().message(), "expected a file at \"f\", got nothing");
  EXPECT_FALSE(fs.open_output_stream("").has_value());
}

TEST(MemoryFileSystem, ListingsInByteOrder) {
  MemoryFileSystem fs;
  put(fs, "a/b", "1");
  put(fs, "a-c", "2");
  // Whole paths are compared byte by byte: '-' (0x2D) sorts before '/' (0x2F), so "a-c" comes
  // ahead of "a/b" although "a/b" lies inside "a".
  EXPECT_EQ(listing_paths(fs.select_file_info(selector("", true, false))), (std::vector<std::string>{"a", "a-c", "a/b"}));
  EXPECT_EQ(listing_paths(fs.select_file_info(selector("", false, false))), (std::vector<std::string>{"a", "a-c"}));
  EXPECT_EQ(listing_paths(fs.select_file_info(selector("a", false, false))), (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(listing_paths(fs.select_file_info(selector("a-c", false, false))),
            (std::vector<std::string>{"error: codec I/O error: expected a directory at a-c, got a file"}));
  // With the last flag true a missing base lists as empty; with false it yields one error item.
  EXPECT_TRUE(listing_paths(fs.select_file_info(selector("none", true, true))).empty());
  EXPECT_EQ(listing_paths(fs.select_file_info(selector("none", true, false))),
            (std::vector<std::string>{"error: expected a directory at \"none\", got nothing"}));
}

TEST(MemoryFileSystem, ReadersSeekAndRefuseAfterClose) {
  MemoryFileSystem fs;
  put(fs, "r", "0123456789");
  auto reader = std::move(*fs.open_input_file("r"));
  char buffer[4];
  EXPECT_EQ(reader->read(buffer).value(), 4u);
  EXPECT_EQ(reader->tell().value(), 4u);
  // Two bytes remain from offset 8 of 10, so the read comes back short, and the position stays at
  // 4.
  EXPECT_EQ(reader->read_at(8, buffer).value(), 2u);
  EXPECT_EQ(reader->tell().value(), 4u);
  EXPECT_EQ(reader->seek(iobase::SeekFrom::End, -1).value(), 9u);
  EXPECT_EQ(reader->read(buffer).value(), 1u);
  // The seek landed on 9, one byte was left, and a read at the end gives 0 instead of an error.
  EXPECT_EQ(reader->read(buffer).value(), 0u);
  EXPECT_FALSE(reader->seek(iobase::SeekFrom::Start, -1).has_value());
  ASSERT_TRUE(reader->close().has_value());
  ASSERT_TRUE(reader->close().has_value());
  auto refused = reader->read(buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "codec I/O error: cannot read a closed input stream");
}

// Seeks land anywhere at or after the start, past the end included; a
// positional read leaves the position alone; a closed reader refuses seeks
// and reads alike as no longer connected.
TEST(MemoryFileSystem, ReaderSeekBoundsAndClosedRefusals) {
  MemoryFileSystem fs;
  put(fs, "r", "0123456789");
  auto reader = std::move(*fs.open_input_file("r"));
  char buffer[4];
  EXPECT_EQ(reader->seek(iobase::SeekFrom::Start, 25).value(), 25u);
  EXPECT_EQ(reader->read(buffer).value(), 0u);
  // Ten back from the end of a 10-byte file is exactly 0, the lowest position allowed.
  EXPECT_EQ(reader->seek(iobase::SeekFrom::End, -10).value(), 0u);
  EXPECT_EQ(reader->seek(iobase::SeekFrom::Current, 3).value(), 3u);
  EXPECT_EQ(reader->read_at(20, buffer).value(), 0u);
  EXPECT_EQ(reader->read_at(7, buffer).value(), 3u);
  EXPECT_EQ(reader->seek(iobase::SeekFrom::Current, 2).value(), 5u);
  struct Refused {
    iobase::SeekFrom from;
    int64_t offset;
  };
  // From position 5 in 10 bytes, the first two would land on -1. The third would pass the largest
  // int64_t when added to 5, and is refused in the same way, not wrapped round.
  for (Refused c : {Refused{iobase::SeekFrom::End, -11}, Refused{iobase::SeekFrom::Current, -6},
                    Refused{iobase::SeekFrom::Current, std::numeric_limits<int64_t>::max()}}) {
    auto refused = reader->seek(c.from, c.offset);
    ASSERT_FALSE(refused.has_value());
    const auto* io = error_as<errors::Io>(refused.error());
    ASSERT_NE(io, nullptr) << refused.error().message();
    EXPECT_EQ(io->error.kind(), IoKind::InvalidInput);
    EXPECT_NE(refused.error().message().find("a seek cannot land before the start"), std::string::npos)
        << refused.error().message();
    // A refused seek leaves the position where it was.
    EXPECT_EQ(reader->tell().value(), 5u);
  }
  ASSERT_TRUE(reader->close().has_value());
  // The three calls are made here, after the close. The first member of each pair is the word its
  // message must contain, so a positional read has to call itself "read" too.
  const std::pair<std::string, Result<uint64_t>> closed[] = {
      {"seek", reader->seek(iobase::SeekFrom::Start, 0)},
      {"read", reader->read(buffer)},
      {"read", reader->read_at(0, buffer)},
  };
  for (const auto& [operation, answer] : closed) {
    ASSERT_FALSE(answer.has_value()) << operation;
    const auto* io = error_as<errors::Io>(answer.error());
    ASSERT_NE(io, nullptr) << answer.error().message();
    EXPECT_EQ(io->error.kind(), IoKind::NotConnected) << operation;
    EXPECT_NE(answer.error().message().find("cannot " + operation + " a closed input stream"), std::string::npos)
        << answer.error().message();
  }
}

TEST(MemoryFileSystem, SeparateFilesystemsAreNeverTheSame) {
  MemoryFileSystem one, two;
  MemoryFileSystem shared = one;  // copies share one state
  // Both are empty and so hold the same content; what counts is whether they share one state.
  EXPECT_FALSE(one.same_filesystem(two));
  EXPECT_FALSE(one.equals(two).value());
  EXPECT_TRUE(one.same_filesystem(shared));
  // Written through the copy and then seen through the original.
  put(shared, "x", "1");
  EXPECT_EQ(one.get_file_info("x")->kind, StorageKind::File);
}

}  // namespace
}  // namespace kestrum::iobase
