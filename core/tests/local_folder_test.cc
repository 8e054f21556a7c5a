/*
 * Checks folder handles, path handles that settle their role when needed, and the turn that
 * writers take on a file. The folder tests build small trees and compare listings as plain names,
 * with failures marked in the same list. The path tests follow one handle as its name goes from
 * absent to file or folder, and show that calls are answered according to the role. The turn tests
 * use a second thread or a forked child to hold or wait for a file, with limits so that a lock
 * that is not freed fails the test instead of hanging it.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/iobase/iobase.h"
#include "kestrum/error/rep.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "scratch_folder.h"

namespace kestrum::local {
namespace {

using iobase::HandleKind;
using iobase::IOBaseVariant;
using iobase::StorageKind;
using testing_support::ScratchFolder;

uri::Url url_of(const std::string& path, bool folder = false) {
  // The added slash marks the location as a folder even when nothing exists at the name.
  auto url = location_of_path(folder ? path + "/" : path);
  EXPECT_TRUE(url.has_value());
  return *url;
}

LocalFolder folder_at(const ScratchFolder& scratch, const std::string& name = "") {
  // An empty name stands for the scratch folder itself.
  return LocalFolder(url_of(name.empty() ? scratch.dir.string() : scratch.path(name), true));
}

// The last path segments of the items of a listing, "!" and the message for
// a failure.
std::vector<std::string> names_of(iobase::HandleIterPtr listing) {
  std::vector<std::string> out;
  while (auto item = listing->next()) {
    if (!*item) {
      // A failed item is recorded and the loop goes on, so tests can tell a listing that is empty
      // from one that failed, and see where the failure came.
      out.push_back("!" + item->error().message());
      continue;
    }
    std::string text = (*item)->url()->to_string();
    while (text.ends_with('/')) text.pop_back();
    // Closing slashes are stripped first, as otherwise the last segment of "…/sub/" would be
    // empty. Folders then get one slash back, based on their kind, so "sub/" and a file named
    // "sub" stay distinct.
    out.push_back(text.substr(text.rfind('/') + 1) + ((*item)->kind() == StorageKind::Directory ? "/" : ""));
  }
  return out;
}

TEST(LocalFolder, ListsSortedLevelsAndSkipsPrivateNames) {
  ScratchFolder scratch;
  scratch.write("b", "1");
  scratch.write("a", "2");
  scratch.write(".c", "3");
  scratch.write("sub/x.csv", "4");
  LocalFolder folder = folder_at(scratch);
  EXPECT_EQ(names_of(folder.ls(false, false)), (std::vector<std::string>{"a", "b", "sub/"}));
  EXPECT_EQ(names_of(folder.ls(false, true)), (std::vector<std::string>{".c", "a", "b", "sub/"}));
  // In a recursive listing a folder comes ahead of what it holds: "sub/" and then its "x.csv".
  EXPECT_EQ(names_of(folder.ls(true, false)), (std::vector<std::string>{"a", "b", "sub/", "x.csv"}));
  // An absent folder lists as empty, and listing does not create it.
  EXPECT_TRUE(names_of(folder_at(scratch, "absent").ls(false, false)).empty());
  EXPECT_FALSE(std::filesystem::exists(scratch.path("absent")));
  // Listing a name that holds a file gives one failed item, so the mistake is not taken for an
  // empty folder.
  auto on_file = names_of(LocalFolder(url_of(scratch.path("a"))).ls(false, false));
  ASSERT_EQ(on_file.size(), 1u);
  EXPECT_TRUE(on_file[0].starts_with("!")) << on_file[0];
}

TEST(LocalFolder, WalkStopsAtALinkBackUpTheTree) {
  ScratchFolder scratch;
  scratch.write("top/inner/f", "x");
  // The link closes a circle: top/inner/loop leads back to top, so a walk that simply followed it
  // would never end.
  ASSERT_EQ(::symlink(scratch.path("top").c_str(), scratch.path("top/inner/loop").c_str()), 0);
  auto names = names_of(folder_at(scratch, "top").ls(true, false));
  ASSERT_FALSE(names.empty());
  // The walk reports the circle as its last item instead of stopping silently, and the small bound
  // shows that it did not go round repeatedly first.
  EXPECT_TRUE(names.back().starts_with("!")) << names.back();
  EXPECT_LT(names.size(), 10u);
}

TEST(LocalFolder, ClearAndRemoveNeverDescendALinkToAFolder) {
  ScratchFolder scratch;
  scratch.write("kept/precious", "do not delete");
  scratch.write("work/.private", "p");
  scratch.write("work/sub/deep", "d");
  ASSERT_EQ(::symlink(scratch.path("kept").c_str(), scratch.path("work/link").c_str()), 0);
  LocalFolder work = folder_at(scratch, "work");
  // Clearing empties the folder but keeps the folder itself. The hidden file, the subtree and the
  // link all have to go, while what the link points to stays.
  ASSERT_TRUE(work.clear().has_value());
  EXPECT_TRUE(std::filesystem::exists(scratch.path("work")));
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path("work")));
  EXPECT_EQ(scratch.read("kept/precious"), "do not delete");

  // Here the handle's own location is the link. Its URL ends in a slash, and a system call given
  // such a path would resolve to the target, so removal has to act on the link's name.
  ASSERT_EQ(::symlink(scratch.path("kept").c_str(), scratch.path("alias").c_str()), 0);
  LocalFolder alias(url_of(scratch.path("alias"), true));
  ASSERT_TRUE(alias.remove(true).has_value());
  // exists follows links and the target is still there, so false means that the link itself is
  // gone.
  EXPECT_FALSE(std::filesystem::exists(scratch.path("alias")));
  EXPECT_EQ(scratch.read("kept/precious"), "do not delete");
}

TEST(LocalFolder, RemovalNeedsRecursionForChildrenAndAbsenceIsSuccess) {
  ScratchFolder scratch;
  scratch.write("full/one", "1");
  LocalFolder full = folder_at(scratch, "full");
  auto refused = full.remove(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "codec I/O error: expected an empty container to remove, got " + full.location().to_string() +
                ", which still has children; pass recursive to delete them too");
  EXPECT_TRUE(std::filesystem::exists(scratch.path("full/one")));
  ASSERT_TRUE(full.remove(true).has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch.path("full")));
  // With the folder already gone, both forms of removal succeed, and so does the clear after them.
  for (bool recursive : {false, true}) EXPECT_TRUE(full.remove(recursive).has_value());
  EXPECT_TRUE(full.clear().has_value());
}

TEST(LocalFolder, ByteOperationsAndTruncation) {
  ScratchFolder scratch;
  LocalFolder folder = folder_at(scratch, "made/here");
  // Bytes cannot be written into a folder, and the refusal names the 5 bytes that were offered.
  auto write = folder.pwrite(0, "hello");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), "codec I/O error: expected a file to write 5 bytes into, got the directory " +
                                         folder.location().to_string());
  // A length other than 0 makes no sense for a folder, and the refusal must come before any folder
  // is created.
  auto grow = folder.truncate(1);
  ASSERT_FALSE(grow.has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch.path("made")));
  // Truncating to 0 is the accepted form: it creates the folder together with its missing parent.
  ASSERT_TRUE(folder.truncate(0).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path("made/here")));
  char buffer[4];
  EXPECT_EQ(folder.pread(0, buffer).value(), 0u);
  EXPECT_EQ(folder.media_type().to_string(), "inode/directory");
  EXPECT_EQ(folder.kind(), StorageKind::Directory);
}

TEST(LocalFolder, JoinpathAndParentPickTheRole) {
  ScratchFolder scratch;
  scratch.write("sub/file.txt", "x");
  LocalFolder folder = folder_at(scratch);
  struct Case {
    const char* name;
    HandleKind kind;
  };
  // What stands on disk decides first: "sub" becomes a folder without a slash. For a missing name
  // the text decides, so "missing" is a file and "missing/" a folder.
  for (const Case& c : {Case{"sub", HandleKind::LocalFolder}, Case{"sub/file.txt", HandleKind::LocalFile},
                        Case{"missing", HandleKind::LocalFile}, Case{"missing/", HandleKind::LocalFolder}}) {
    auto child = folder.joinpath(c.name);
    ASSERT_TRUE(child.has_value()) << c.name;
    EXPECT_EQ(child->handle_kind(), c.kind) << c.name;
  }
  auto parent = folder_at(scratch, "sub").parent();
  ASSERT_TRUE(parent.has_value() && parent->has_value());
  EXPECT_EQ((*parent)->url()->to_string(), url_of(scratch.dir.string()).to_string());
  EXPECT_EQ((*parent)->kind(), StorageKind::Directory);
}

TEST(LocalFolder, AGlobLocationListsWhatItMatches) {
  ScratchFolder scratch;
  for (const char* name : {"k=1/a.csv", "k=2/b.csv", "k=2/c.txt", "other/d.csv"}) scratch.write(name, "x");
  // Both levels of the pattern filter: c.txt fails the *.csv part and other/d.csv fails the k=*
  // part. The matches lie in two folders although the listing is not recursive.
  LocalFolder pattern(url_of(scratch.path("k=*/*.csv")));
  EXPECT_EQ(names_of(pattern.ls(false, false)), (std::vector<std::string>{"a.csv", "b.csv"}));
  auto path = LocalPath::make(url_of(scratch.path("k=2/*")));
  // A pattern makes the path handle act as a folder even though no entry bears that name.
  EXPECT_TRUE((*path)->directory_like());
  EXPECT_EQ(names_of((*path)->ls(false, false)), (std::vector<std::string>{"b.csv", "c.txt"}));
}

TEST(LocalFolder, TabularWhenATableLiesAnywhereBelow) {
  ScratchFolder scratch;
  // The file is empty, so its name alone makes the folder tabular, from three levels further down.
  scratch.write("deep/a/b/c/rows.parquet", "");
  scratch.write("flat/notes.txt", "");
  std::filesystem::create_directories(scratch.path("flat/empty"));
  EXPECT_TRUE(folder_at(scratch, "deep").is_tabular());
  EXPECT_FALSE(folder_at(scratch, "flat").is_tabular());
}

TEST(LocalPath, ResolvesOnFirstNeedAndKeepsTheRole) {
  ScratchFolder scratch;
  auto path = LocalPath::make(url_of(scratch.path("later/data.bin")));
  ASSERT_TRUE(path.has_value());
  // The first dereference opens the result and the second the pointer it holds, so the reference
  // is good as long as path lives.
  LocalPath& handle = **path;
  EXPECT_EQ(handle.kind(), StorageKind::Unknown);
  EXPECT_EQ(handle.size(), 0u);
  EXPECT_FALSE(handle.opened());
  EXPECT_FALSE(std::filesystem::exists(scratch.path("later")));
  // The first write is what brings the missing folder and the file into being; the questions asked
  // above left the disk untouched.
  ASSERT_EQ(handle.pwrite(0, "abc").value(), 3u);
  EXPECT_EQ(handle.size(), 3u);
  ASSERT_TRUE(handle.close().has_value());
  EXPECT_EQ(scratch.read("later/data.bin"), "abc");
  EXPECT_EQ(handle.kind(), StorageKind::File);
  // Once the handle stands for a file, nothing can be resolved below it.
  auto child = handle.joinpath("x");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "codec I/O error: expected a container to resolve x against, got " +
                                         url_of(scratch.path("later/data.bin")).to_string());
  ASSERT_TRUE(handle.remove(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(scratch.path("later/data.bin")));
  // The kind follows the disk: with the file removed, the handle answers Unknown again.
  EXPECT_EQ(handle.kind(), StorageKind::Unknown);
}

TEST(LocalPath, FolderNamesAnswerAsFolders) {
  ScratchFolder scratch;
  scratch.write("dir/one.csv", "a,b\n");
  // There is no closing slash here, so the folder role comes from what exists at the name.
  auto path = LocalPath::make(url_of(scratch.path("dir")));
  LocalPath& handle = **path;
  EXPECT_TRUE(handle.directory_like());
  EXPECT_EQ(handle.kind(), StorageKind::Directory);
  EXPECT_EQ(handle.media_type().to_string(), "inode/directory");
  // The folder counts as tabular because of the one.csv inside it.
  EXPECT_TRUE(handle.is_tabular());
  EXPECT_FALSE(handle.is_atomic());
  EXPECT_EQ(names_of(handle.ls(false, false)), (std::vector<std::string>{"one.csv"}));
  EXPECT_FALSE(handle.truncate(3).has_value());
  auto child = handle.joinpath("one.csv");
  ASSERT_TRUE(child.has_value());
  // Children of a path handle are path handles too, unlike those of a LocalFolder, which are given
  // a file or folder role at once.
  EXPECT_EQ(child->handle_kind(), HandleKind::LocalPath);
  EXPECT_EQ(child->kind(), StorageKind::File);
  EXPECT_FALSE(handle.remove(false).has_value());
  ASSERT_TRUE(handle.clear().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path("dir")));

  // Nothing exists at this name, so it is the closing slash that makes the truncation create a
  // folder and not an empty file.
  auto fresh = LocalPath::make(url_of(scratch.path("new"), true));
  ASSERT_TRUE((*fresh)->truncate(0).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path("new")));
}

TEST(LocalPath, FromPathText) {
  std::string current = std::filesystem::current_path().string();
  struct Case {
    const char* text;
    std::string location;  // or the error message
  };
  // Accepted texts show the rewriting: a space becomes %20, a percent sign %25, the drive letter
  // turns to upper case and backslashes turn into slashes. In refused ones the byte offset points
  // at the trouble: 2 for the two backslashes, where the server name should begin, and 1 for the
  // control character right after the x.
  const Case cases[] = {
      {"/tmp/x y", "file:///tmp/x%20y"},
      {"///tmp/x", "file:///tmp/x"},
      {"c:\\data\\f.txt", "file:///C:/data/f.txt"},
      {"//host/share", "file://host/share"},
      {"a b/c%d", "file://" + current + "/a%20b/c%25d"},
      {"", "invalid path expression at byte 0: file path must not be empty"},
      {"\\\\", "invalid path expression at byte 2: UNC path must contain a server name"},
      {"x\xc2\x85y", "invalid path expression at byte 1: file path must not contain control characters"},
  };
  for (const Case& c : cases) {
    auto path = local_path_from_text(c.text);
    // One column serves both outcomes, so a text that is wrongly accepted or refused shows up as a
    // mismatch as well.
    EXPECT_EQ(path ? (*path)->url()->to_string() : path.error().message(), c.location) << c.text;
  }
  auto first = local_path_from_text("/tmp/same"), second = local_path_from_text("/tmp/same");
  // Equal text gives separate handles, so the state of one is not shared with the other.
  EXPECT_NE(first->get(), second->get());
}

TEST(LocalPath, MediaTypeFollowsTheName) {
  auto csv = LocalPath::make(url_of("/tmp/kestrum-none/rows.csv"));
  EXPECT_EQ((*csv)->media_type().base().text(), "text/csv");
  EXPECT_TRUE((*csv)->is_tabular());
  auto plain = LocalPath::make(url_of("/tmp/kestrum-none/plain"));
  EXPECT_EQ((*plain)->media_type().to_string(), "inode/file");
  (*plain)->set_media_type(media_type::MediaType(mime_type::KnownMime::Parquet));
  EXPECT_TRUE((*plain)->is_tabular());
  // The type set on the path handle is passed on to its file handle, although the name "plain"
  // would give inode/file.
  auto file = (*plain)->as_file();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->media_type().base().text(), "application/vnd.apache.parquet");
}


// A writer that waits for a file's turn with a limit gives up loudly once
// the limit passes, and takes the turn once the holder lets it go.
TEST(WritersTurnWait, ABoundedWaitFailsLoudlyThenSucceedsOnceReleased) {
  ScratchFolder scratch;
  const std::string file = scratch.path("a.zip");
  std::optional<Result<WritersTurn>> held;
  // The turn is taken on a thread that has ended by the time of the second attempt. It stays held
  // all the same, as it belongs to the object in held and not to the thread.
  std::thread holder([&] { held.emplace(WritersTurn::for_write(file)); });
  holder.join();
  ASSERT_TRUE(*held);
  const auto started = std::chrono::steady_clock::now();
  Result<WritersTurn> waited = WritersTurn::for_write(file, std::chrono::milliseconds(100));
  ASSERT_FALSE(waited);
  // Just the lower bound is checked, since a busy machine may wake the waiter well after the
  // limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  // error_as gives null for another sort of error, so the pointer is checked before the kind is
  // read.
  const auto* io = error_as<errors::Io>(waited.error());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind(), IoKind::TimedOut);
  EXPECT_NE(waited.error().message().find("another writer held the file's turn"), std::string::npos)
      << waited.error().message();
  // Destroying the held turn is what releases it, which is why it sits in an optional.
  held.reset();
  // The new turn is a temporary that ends with this statement, so the file made for it can already
  // be gone at the check below.
  EXPECT_TRUE(WritersTurn::for_write(file, std::chrono::milliseconds(100)));
  // The empty file the turns made for a name that held nothing is gone.
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

// A child forked while a turn was held shares its descriptor: the turn's
// release lets the lock go all the same, and the next writer takes it.
TEST(WritersTurnWait, ATurnReleasedIsFreeWhileAChildForkedDuringItLives) {
  ScratchFolder scratch;
  const std::string file = scratch.write("t.txt", "rows\n");
  std::optional<Result<WritersTurn>> held;
  held.emplace(WritersTurn::for_write(file));
  ASSERT_TRUE(*held);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child does nothing but keep its copy of the descriptor open. It leaves through _exit,
  // which skips the exit handlers and the rest of the test run, and the sleep bounds its life
  // should the parent die early.
  if (child == 0) {
    ::sleep(30);
    ::_exit(0);
  }
  // A lock tied to an open file shared with the child would outlast a mere close in the parent, so
  // the release has to unlock explicitly.
  held.reset();
  std::optional<Result<WritersTurn>> next;
  // The limit of 500 milliseconds turns a lock that is still held into an error long before the
  // child's 30 seconds are over.
  std::thread writer([&] { next.emplace(WritersTurn::for_write(file, std::chrono::milliseconds(500))); });
  writer.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child is killed and reaped, so a failure leaves no process behind.
  EXPECT_TRUE(*next) << next->error().message();
}

}  // namespace
}  // namespace kestrum::local
