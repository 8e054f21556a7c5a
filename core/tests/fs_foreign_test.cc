// Handles on a foreign filesystem, driven through an in-test adapter: a small
// tree of directories and files that can be told to fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kestrum/coded/coded.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fs {
namespace {

using ::testing::HasSubstr;
using iobase::FileInfo;
using iobase::FileSelector;

// Builds a custom I/O error with a chosen kind and text. The tests look for that same text in what
// a handle returns, which shows that the cause reached the caller.
Error io(IoKind kind, const char* message) { return Error::io(IoError::custom(kind, Text::from_lossy(message))); }

// An in-memory filesystem in which `files` maps a full path to its bytes and `dirs` holds the
// folder paths. Paths have no leading slash and the root is the empty path. The switches below are
// read while a call runs, so a test can bind a handle first and turn a failure on afterwards.
class TreeFileSystem final : public iobase::FileSystem {
 public:
  std::map<std::string, std::string> files;
  // The root is there from the start, so `open` finds a parent for a path without a slash.
  std::set<std::string> dirs{""};
  bool info_fails = false;       // get_file_info answers a failure
  bool writes_stall = false;     // output streams accept nothing
  bool over_reports = false;     // read_at claims more than it was offered
  bool refuses_appends = false;  // open_append_stream is not offered (as on an object store)
  bool folders_unknown_to_file_deletion = false;  // delete_file on a folder answers not-found
  bool file_deletion_misses = false;              // delete_file answers not-found and keeps the file
  // Counts calls, not folders: creating "new/dir" adds two folders and one to this count.
  int create_dir_calls = 0;

  // The address of the function's static is the same for all trees and differs from that of other
  // objects, so it can stand for the type.
  const void* type_id() const noexcept override {
    static const char kId = 0;
    return &kId;
  }
  std::string_view type_name() const noexcept override { return "tree"; }
  // Sameness is by address: two trees with equal contents are still different filesystems.
  bool same_filesystem(const FileSystem& other) const override { return &other == this; }
  Result<bool> equals(const FileSystem& other) const override { return &other == this; }
  Result<std::string> normalize_path(std::string_view path) const override { return std::string(path); }

  // A path with nothing there is a successful answer of kind Unknown with no size. An error comes
  // back only when `info_fails` is set, so callers can tell "nothing there" from "did not answer".
  Result<FileInfo> get_file_info(std::string_view path) override {
    if (info_fails) return io(IoKind::TimedOut, "the filesystem did not answer");
    FileInfo info{Text::from_lossy(path), iobase::StorageKind::Unknown, {}, {}};
    if (auto f = files.find(std::string(path)); f != files.end()) {
      info.kind = iobase::StorageKind::File;
      info.size = f->second.size();
      // A fixed time, so that a test can compare `modified_ns` with an exact value.
      info.modified_ns = 42;
    } else if (dirs.count(std::string(path))) {
      info.kind = iobase::StorageKind::Directory;
    }
    return info;
  }
  // Collects the whole listing before returning, so changes to the tree during iteration do not
  // show. Ending the prefix with a slash keeps a sibling out: for the base "root" the prefix is
  // "root/", which "root2/x" does not start with.
  Result<std::unique_ptr<iobase::FileInfoIter>> select_file_info(const FileSelector& selector) override {
    const std::string base(selector.base_dir.view());
    const std::string prefix = base.empty() ? "" : base + "/";
    std::vector<FileInfo> out;
    auto take = [&](const std::string& path) {
      // The length test drops the base folder itself, including the root, where the path and the
      // prefix are both empty.
      if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return;
      // A slash after the prefix means a deeper entry. With the prefix "root/", "root/a" stays and
      // "root/a/two.csv" is left out unless the listing is recursive.
      if (!selector.recursive && path.find('/', prefix.size()) != std::string::npos) return;
      out.push_back(*get_file_info(path));
    };
    // Folders come out before files, so the listing as a whole is not in path order. Tests that
    // compare names sort them first.
    for (const auto& d : dirs) take(d);
    for (const auto& [p, b] : files) take(p);
    struct Iter final : iobase::FileInfoIter {
      std::vector<FileInfo> items;
      std::size_t at = 0;
      // Hands items out by move, one per call, and an empty optional marks the end. The outer
      // optional is about the end, the inner result about failure.
      std::optional<Result<FileInfo>> next() override {
        if (at == items.size()) return std::nullopt;
        return Result<FileInfo>(std::move(items[at++]));
      }
    };
    auto iter = std::make_unique<Iter>();
    iter->items = std::move(out);
    return std::unique_ptr<iobase::FileInfoIter>(std::move(iter));
  }
  // Adds the folder and its ancestors whatever the flag says. "new/dir" inserts "new/dir", then
  // "new", and stops at the empty root. Adding a folder that exists changes nothing, since `dirs`
  // is a set.
  Status create_dir(std::string_view path, bool) override {
    ++create_dir_calls;
    std::string p(path);
    while (!p.empty()) {
      dirs.insert(p);
      const auto slash = p.rfind('/');
      p = slash == std::string::npos ? "" : p.substr(0, slash);
    }
    return ok();
  }
  // Refused for all paths, so a folder can go only through the recursive deletion.
  Status delete_dir(std::string_view path) override {
    return error_unsupported("non-recursive directory deletion", "tree");
  }
  // Empties the folder before dropping its own entry, because `delete_dir_contents` answers absent
  // for a path that is no longer in `dirs`.
  Status delete_dir_recursive(std::string_view path) override {
    if (!dirs.count(std::string(path))) return Error::absent("directory", Text::from_lossy(path));
    KS_TRY(delete_dir_contents(path, false));
    dirs.erase(std::string(path));
    return ok();
  }
  // A file at the path is an error even with `missing_ok`, which excuses only a path where nothing
  // is found.
  Status delete_dir_contents(std::string_view path, bool missing_ok) override {
    const std::string p(path);
    if (files.count(p)) return io(IoKind::NotADirectory, "not a directory");
    if (!dirs.count(p)) return missing_ok ? ok() : Error::absent("directory", Text::from_lossy(path));
    const std::string prefix = p + "/";
    // Searching backwards from position 0 is a starts-with test. The prefix ends in a slash, so
    // for "d" the entry "d/sub" goes while "d" itself and a sibling "d2" stay.
    std::erase_if(files, [&](const auto& kv) { return kv.first.rfind(prefix, 0) == 0; });
    std::erase_if(dirs, [&](const auto& d) { return d.rfind(prefix, 0) == 0; });
    return ok();
  }
  Status delete_root_dir_contents() override { return ok(); }
  // A folder is never deleted here. Depending on the switch it is reported as a directory or as
  // not found, and the second answer looks the same as that for a path where nothing exists.
  Status delete_file(std::string_view path) override {
    if (dirs.count(std::string(path))) {
      if (folders_unknown_to_file_deletion) return io(IoKind::NotFound, "no such file");
      return io(IoKind::IsADirectory, "is a directory");
    }
    // Comes before the erase, so the answer says not-found while the file is still in the tree.
    if (file_deletion_misses) return io(IoKind::NotFound, "no such file");
    if (!files.erase(std::string(path))) return Error::absent("file", Text::from_lossy(path));
    return ok();
  }
  Status copy_file(std::string_view from, std::string_view to) override {
    // The source must exist, since `at` throws otherwise. The right side of an assignment is
    // evaluated first, so a throw leaves no empty target behind.
    files[std::string(to)] = files.at(std::string(from));
    return ok();
  }
  Status move(std::string_view from, std::string_view to) override {
    files[std::string(to)] = files.at(std::string(from));
    files.erase(std::string(from));
    return ok();
  }
  Result<std::unique_ptr<iobase::InputFile>> open_input_file(std::string_view path) override {
    auto f = files.find(std::string(path));
    if (f == files.end()) return Error::absent("file", Text::from_lossy(path));
    // The reader takes a copy of the bytes, so later writes to the tree do not reach a reader that
    // is already open. Both switches of this kind are fixed for a stream when it opens.
    return std::unique_ptr<iobase::InputFile>(std::make_unique<Reader>(f->second, over_reports));
  }
  Result<std::unique_ptr<iobase::InputStream>> open_input_stream(std::string_view path) override {
    KS_ASSIGN_OR_RETURN(auto file, open_input_file(path));
    return std::unique_ptr<iobase::InputStream>(std::move(file));
  }
  Result<std::unique_ptr<iobase::OutputStream>> open_output_stream(std::string_view path) override {
    return open(path, false);
  }
  Result<std::unique_ptr<iobase::OutputStream>> open_append_stream(std::string_view path) override {
    // The error carries the name of the refused operation, which the append test searches for.
    if (refuses_appends) return Error::unsupported("open_append_stream", Text::from_static("tree"));
    return open(path, true);
  }

 private:
  // Shared by whole writes and appends. Both checks run before `files[p]` can create an entry, so
  // a refused open leaves the tree unchanged. A missing parent is an error here, not something
  // created on the way.
  Result<std::unique_ptr<iobase::OutputStream>> open(std::string_view path, bool append) {
    const std::string p(path);
    const auto slash = p.rfind('/');
    // The parent is the text before the last slash: "new/dir" for "new/dir/a.bin", and the root
    // for a name without a slash.
    if (!dirs.count(slash == std::string::npos ? "" : p.substr(0, slash))) return io(IoKind::NotFound, "no parent");
    if (dirs.count(p)) return io(IoKind::IsADirectory, "is a directory");
    // The old content goes when the stream opens, before a byte is written. A write that then
    // stalls leaves an empty file.
    if (!append) files[p].clear();
    // The writer refers to the string inside the map. Adding or erasing other paths does not move
    // a map node, but this entry must stay while the writer is in use.
    return std::unique_ptr<iobase::OutputStream>(std::make_unique<Writer>(files[p], writes_stall));
  }
  struct Reader final : iobase::InputFile {
    Reader(std::string bytes, bool over) : bytes(std::move(bytes)), over(over) {}
    // Sequential reading is a positional read at the cursor, which then moves on by the reported
    // count.
    Result<uint64_t> read(std::span<char> d) override {
      KS_ASSIGN_OR_RETURN(uint64_t n, read_at(at, d));
      at += n;
      return n;
    }
    // Gives at most 7 bytes a call, so a caller that does not loop gets a short value. Sixteen
    // bytes take reads of 7, 7 and 2, and a further read answers 0 for the end.
    Result<uint64_t> read_at(uint64_t offset, std::span<char> d) override {
      // Also keeps the subtraction below from wrapping when the offset lies past the end.
      if (offset >= bytes.size()) return uint64_t{0};
      const std::size_t n = std::min<std::size_t>({d.size(), bytes.size() - offset, 7});
      std::copy_n(bytes.data() + offset, n, d.data());
      // Only the count is false: the copy above stays within the buffer, so a 4-byte buffer is
      // reported as 5 bytes read.
      return over ? uint64_t{d.size() + 1} : uint64_t{n};
    }
    Result<uint64_t> seek(iobase::SeekFrom, int64_t offset) override { return at = static_cast<uint64_t>(offset); }
    Result<uint64_t> tell() const override { return at; }
    Status close() override {
      closed_ = true;
      return ok();
    }
    bool closed() const override { return closed_; }
    std::string bytes;
    bool over;
    uint64_t at = 0;
    bool closed_ = false;
  };
  // Appends straight into the tree's string, so bytes are visible without a flush or close. `tell`
  // is the length of the whole file, which for an append starts at the existing size.
  struct Writer final : iobase::OutputStream {
    Writer(std::string& out, bool stall) : out(out), stall(stall) {}
    Result<uint64_t> write(std::string_view b) override {
      // Accepting nothing is not an error at this level, so the caller has to notice the lack of
      // progress itself.
      if (stall) return uint64_t{0};
      out.append(b);
      return uint64_t{b.size()};
    }
    Result<uint64_t> tell() const override { return uint64_t{out.size()}; }
    Status flush() override { return ok(); }
    Status close() override {
      closed_ = true;
      return ok();
    }
    bool closed() const override { return closed_; }
    std::string& out;
    bool stall;
    bool closed_ = false;
  };
};

// The test and the handles bound through `at` work on one shared tree, so a switch set through
// `fs` also affects handles made earlier.
struct Tree {
  std::shared_ptr<TreeFileSystem> fs = std::make_shared<TreeFileSystem>();
  BoundLocation at(std::string_view path) const { return *iobase::bind_location(fs, path, std::nullopt); }
};

TEST(ForeignFile, ReadsOpenTheFileForEachCallAndAMissingFileIsEmpty) {
  Tree t;
  t.fs->dirs.insert("data");
  t.fs->files["data/log.txt"] = "0123456789abcdef";
  IOBaseVariant file = fs_file(t.at("data/log.txt"));
  EXPECT_EQ(file.read_bytes().value(), "0123456789abcdef");
  // The arguments are an offset and a length: ten bytes from index 3 end at index 12, the "c". The
  // reader's limit of 7 makes this more than one read.
  EXPECT_EQ(file.read_range(3, 10).value(), "3456789abc");
  EXPECT_EQ(file.read_range(12, 100).value(), "cdef") << "a range past the end answers what exists";
  EXPECT_EQ(file.size(), 16u);
  EXPECT_EQ(file.modified_ns(), 42);
  std::string buf(4, '\0');
  // Two bytes remain from offset 14 of 16, so the count is less than the 4-byte buffer.
  EXPECT_EQ(file.pread(14, buf).value(), 2u);
  // Starts at offset 10 with batches of 4, so the six remaining bytes do not fit in one batch. The
  // check is on the joined text, not on where it is split.
  auto stream = file.pstream_bytes(10, 4).value();
  std::string streamed;
  while (auto b = stream->next()) streamed += **b;
  EXPECT_EQ(streamed, "abcdef");
  EXPECT_EQ(file.read_digest(digest::DigestAlgorithm::Xxh64).value(),
            xxhash::digest_bytes_with(digest::DigestAlgorithm::Xxh64, "0123456789abcdef"));

  IOBaseVariant missing = fs_file(t.at("data/none.txt"));
  EXPECT_EQ(missing.read_bytes().value(), "");
  EXPECT_EQ(missing.read_range(0, 10).value(), "");
  EXPECT_EQ(missing.pread(0, buf).value(), 0u);
  EXPECT_EQ(missing.kind(), iobase::StorageKind::Unknown);
  // A batch size of zero is refused up front, even though the missing file has nothing to stream.
  auto zero = missing.pstream_bytes(0, 0);
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().message(), HasSubstr("byte stream batch_size must be greater than zero"));

  // Set last, since it affects later reads. The handle was made long before, and sees the switch
  // because it opens the file anew for this call.
  t.fs->over_reports = true;
  auto over = file.read_range(0, 4);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().message(), HasSubstr("filesystem read beyond the supplied range buffer"));
}

TEST(ForeignFile, WritesAreWholeReplacementsOrSequentialAppends) {
  Tree t;
  IOBaseVariant file = fs_file(t.at("new/dir/a.bin"));
  // Neither "new" nor "new/dir" exists, and the tree refuses to open a file without its parent.
  // The handle therefore has to create the folder before the write can succeed.
  ASSERT_TRUE(file.pwrite(0, "first"));
  EXPECT_EQ(t.fs->files["new/dir/a.bin"], "first") << "a missing parent is created once";
  EXPECT_EQ(t.fs->create_dir_calls, 1);
  // "first" is 5 bytes long, so offset 5 is the current end and the write becomes an append. The
  // answer is the number of bytes written.
  EXPECT_EQ(file.pwrite(5, "+more").value(), 5u);
  // The answer here is where the appended bytes begin, 5 + 5 = 10, not how many were written.
  EXPECT_EQ(file.append_bytes("!").value(), 10u);
  EXPECT_EQ(t.fs->files["new/dir/a.bin"], "first+more!");
  // The file holds 11 bytes. Offset 0 would overwrite content, 3 lies inside it and 99 would leave
  // a gap, so none of them continues the file.
  for (uint64_t offset : {uint64_t{0}, uint64_t{3}, uint64_t{99}}) {
    auto refused = file.pwrite(offset, "x");
    ASSERT_FALSE(refused) << offset;
    EXPECT_THAT(refused.error().message(), HasSubstr("positional writes that are not a sequential append"));
    EXPECT_THAT(refused.error().message(), HasSubstr("tree"));
  }
  EXPECT_TRUE(file.truncate(11)) << "to the current size: nothing to do";
  EXPECT_THAT(file.truncate(5).error().message(), HasSubstr("non-zero truncation"));
  // Reserving up to the present 11 bytes asks for nothing new and succeeds, while 12 would need
  // real preallocation.
  EXPECT_TRUE(file.reserve(11));
  EXPECT_THAT(file.reserve(12).error().message(), HasSubstr("reserve"));
  ASSERT_TRUE(file.truncate(0));
  EXPECT_EQ(t.fs->files["new/dir/a.bin"], "");
  ASSERT_TRUE(file.write_bytes("whole"));
  EXPECT_EQ(t.fs->files["new/dir/a.bin"], "whole");

  t.fs->writes_stall = true;
  auto stalled = file.write_bytes("more");
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().message(), HasSubstr("output stream stopped before the complete value was written"));
}

// An object store offers no append: whole writes of any size, through the
// union as from Python, replace the file with one output stream, and a write
// at the start of an empty file is a replacement too.
TEST(ForeignFile, WholeWritesReplaceWithoutAppending) {
  Tree t;
  t.fs->refuses_appends = true;
  t.fs->dirs.insert("d");
  // 8 MiB and 5 bytes, or 8388613, so the length is not a whole number of mebibytes.
  const std::string large((uint64_t{8} << 20) + 5, 'x');
  for (auto make : {&fs_file, &fs_path}) {
    for (const std::string& data : {std::string("small"), std::string(), large}) {
      // Starts each round with content in place. The empty value then has to erase "old", not pass
      // as a write with nothing to do.
      t.fs->files["d/k.bin"] = "old";
      IOBaseVariant file = make(t.at("d/k.bin"));
      ASSERT_TRUE(file.write_bytes(data)) << data.size();
      EXPECT_EQ(t.fs->files["d/k.bin"], data);
      file.enter_scope();
      ASSERT_TRUE(file.write_bytes("in a scope")) << "nothing to stage: replaced at once";
      EXPECT_EQ(t.fs->files["d/k.bin"], "in a scope");
    }
  }
  t.fs->files["d/empty.bin"] = "";
  IOBaseVariant empty = fs_file(t.at("d/empty.bin"));
  ASSERT_TRUE(empty.pwrite(0, "first"));
  EXPECT_EQ(t.fs->files["d/empty.bin"], "first");
  // The file now holds 5 bytes, so this needs a real append. The refusal of the filesystem comes
  // through to the caller.
  auto appended = empty.append_bytes("!");
  ASSERT_FALSE(appended);
  EXPECT_THAT(appended.error().message(), HasSubstr("open_append_stream"));
}

TEST(ForeignFile, AFailedSizeQueryIsAFailureNotAnEmptyFile) {
  Tree t;
  t.fs->dirs.insert("d");
  t.fs->files["d/rows.csv"] = "a,b\n1,2\n";
  IOBaseVariant file = fs_file(t.at("d/rows.csv"));
  // Turned on after the handle exists, so it is the size query made by the write itself that
  // fails.
  t.fs->info_fails = true;
  // Taken as empty, offset 0 would look like a first write and replace the rows.
  auto written = file.pwrite(0, "x,y\n");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("the filesystem did not answer"));
  // Clearing also has to know what is there, and it refuses without touching the rows checked on
  // the next line.
  EXPECT_FALSE(file.clear());
  EXPECT_EQ(t.fs->files["d/rows.csv"], "a,b\n1,2\n");
  EXPECT_EQ(file.size(), 0u) << "queries give their neutral answer";
  EXPECT_EQ(file.kind(), iobase::StorageKind::Unknown);
}

TEST(ForeignFile, ClearRemoveHierarchyAndMediaTypes) {
  Tree t;
  t.fs->dirs.insert("d");
  t.fs->files["d/report.csv"] = "x";
  IOBaseVariant csv = fs_file(t.at("d/report.csv"));
  EXPECT_TRUE(csv.is_tabular());
  EXPECT_FALSE(csv.is_atomic());
  // A name without an extension gives the plain file type. So does a name with a leading dot, even
  // when it ends in ".csv" as below.
  EXPECT_EQ(fs_file(t.at("d/README")).media_type().base().text(), "inode/file");
  EXPECT_EQ(fs_file(t.at("d/.profile.csv")).media_type().base().text(), "inode/file");
  ASSERT_TRUE(csv.clear());
  EXPECT_EQ(t.fs->files["d/report.csv"], "");
  EXPECT_EQ(fs_file(t.at("d")).clear().error().kind(), ErrorKind::Io) << "a directory is refused";
  // Through a file handle, a missing path clears successfully while a folder is an error.
  EXPECT_TRUE(fs_file(t.at("d/none")).clear());
  EXPECT_FALSE(t.fs->files.count("d/none")) << "clearing nothing creates nothing";
  ASSERT_TRUE(csv.remove(false));
  EXPECT_TRUE(csv.remove(false)) << "removing a missing file succeeds";
  auto joined = csv.joinpath("x");
  ASSERT_FALSE(joined);
  EXPECT_THAT(joined.error().message(), HasSubstr("expected a container to resolve x against, got the file tree://bound/d/report.csv"));
  // The file has been removed by now, and its parent is still answered.
  auto parent = csv.parent().value();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->handle_kind(), iobase::HandleKind::FsFolder);
  EXPECT_FALSE(fs_file(t.at("top")).parent().value()) << "a path without a slash has no parent";
}

TEST(ForeignFolder, ListsGlobsAndClearsThroughTheFilesystem) {
  Tree t;
  for (const char* d : {"root", "root/a", "root/.hidden"}) t.fs->dirs.insert(d);
  t.fs->files["root/one.csv"] = "1";
  t.fs->files["root/a/two.csv"] = "22";
  t.fs->files["root/.hidden/three.csv"] = "333";
  IOBaseVariant folder = fs_folder(t.at("root"));
  // Turns a listing into sorted "kind path" lines. A failed item becomes "error" and does not end
  // the loop, so it shows up in the comparison instead of shortening the list.
  auto names = [](iobase::HandleIterPtr it) {
    std::vector<std::string> out;
    while (auto item = it->next()) {
      if (!*item) {
        out.push_back("error");
        continue;
      }
      out.push_back(std::string(iobase::handle_kind_name((*item)->handle_kind()).view()) + " " +
                    std::string((*item)->bound_location()->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(names(folder.ls(false, false)), ::testing::ElementsAre("FsFile root/one.csv", "FsFolder root/a"));
  EXPECT_THAT(names(folder.ls(true, false)),
              ::testing::ElementsAre("FsFile root/a/two.csv", "FsFile root/one.csv", "FsFolder root/a"));
  // The five are the two folders "a" and ".hidden" and the three files. Without the second flag,
  // both ".hidden" and the file beneath it are left out.
  EXPECT_EQ(names(folder.ls(true, true)).size(), 5u) << "private entries on request";
  // The double star also matches no folder at all, which is why "root/one.csv" is found next to
  // the nested file.
  EXPECT_THAT(names(folder.glob("**/*.csv", false).value()),
              ::testing::ElementsAre("FsFile root/a/two.csv", "FsFile root/one.csv"));
  // The pattern can be part of the folder's own path, in the last segment or, as below, in the
  // middle.
  EXPECT_THAT(names(fs_folder(t.at("root/*.csv")).ls(false, false)), ::testing::ElementsAre("FsFile root/one.csv"));
  EXPECT_THAT(names(fs_folder(t.at("root/*/two.csv")).ls(false, false)),
              ::testing::ElementsAre("FsFile root/a/two.csv"));
  EXPECT_TRUE(folder.is_tabular());
  EXPECT_EQ(folder.media_type().base().text(), "inode/directory");
  // "root/a" is a folder in the tree, yet the joined handle is of the kind that decides at each
  // call what it points at.
  EXPECT_EQ(folder.joinpath("a").value().handle_kind(), iobase::HandleKind::FsPath);
  EXPECT_THAT(folder.pwrite(0, "xy").error().message(),
              HasSubstr("expected a file to write 2 bytes into, got the directory tree://bound/root"));
  EXPECT_THAT(folder.truncate(3).error().message(),
              HasSubstr("expected a truncation to 0 for the directory tree://bound/root, got 3"));
  auto digest = folder.read_digest(digest::DigestAlgorithm::Xxh3_64);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), ErrorKind::NotAtomic);
  EXPECT_TRUE(folder.write_bytes("")) << "empty bytes only create the folder";

  ASSERT_TRUE(folder.clear());
  EXPECT_TRUE(t.fs->files.empty());
  EXPECT_TRUE(t.fs->dirs.count("root")) << "clear keeps the folder";
  ASSERT_TRUE(folder.remove(true));
  EXPECT_FALSE(t.fs->dirs.count("root"));
  EXPECT_TRUE(folder.remove(true)) << "nothing there is success";
  // The root is refused for both operations, and the message for clearing names the separate call
  // meant for it.
  auto root = fs_folder(t.at(""));
  EXPECT_THAT(root.clear().error().message(), HasSubstr("clear at filesystem root; use delete_root_dir_contents"));
  EXPECT_THAT(root.remove(true).error().message(), HasSubstr("remove at filesystem root"));
}

// Some filesystems know folders only through the files beneath them: their
// file deletion answers not-found on a folder. A path removal must remove what
// is there and never answer success while it is still there.
TEST(ForeignPath, RemovalResolvesWhatIsThereWhenFileDeletionSaysNotFound) {
  // One removal: the target, how the filesystem misreports, and the two facts that must agree, the
  // answer given and whether the target remains.
  struct Case {
    const char* name;
    const char* target;
    bool recursive;
    bool folders_unknown;
    bool deletion_misses;
    bool succeeds;
    bool left;  // still there afterwards
  };
  // A not-found answer from file deletion has three meanings here: a folder that can be removed
  // recursively, a path with nothing there, and a file that was kept. Success is right for the
  // first two only, so the answer cannot be taken at its word.
  const Case cases[] = {
      {"folder, recursive", "d", true, true, false, true, false},
      {"folder, recursive, nested", "d/sub", true, true, false, true, false},
      {"folder, not recursive", "d", false, true, false, false, true},
      {"nothing there", "none", true, true, false, true, false},
      {"file kept by the filesystem", "d/a.txt", false, false, true, false, true},
      {"file", "d/a.txt", false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    // Creates "d" as well, since the tree adds the ancestors of a new folder.
    ASSERT_TRUE(t.fs->create_dir("d/sub", true));
    t.fs->files["d/a.txt"] = "a";
    t.fs->files["d/sub/b.txt"] = "b";
    t.fs->folders_unknown_to_file_deletion = c.folders_unknown;
    t.fs->file_deletion_misses = c.deletion_misses;
    IOBaseVariant path = fs_path(t.at(c.target));
    EXPECT_EQ(bool(path.remove(c.recursive)), c.succeeds);
    // Looks in the tree directly, so the handle under test does not vouch for its own removal.
    const bool present = t.fs->dirs.count(c.target) || t.fs->files.count(c.target);
    EXPECT_EQ(present, c.left);
    if (c.succeeds) {
      EXPECT_EQ(path.kind(), iobase::StorageKind::Unknown) << "success leaves nothing there";
    }
  }
}

TEST(ForeignPath, ResolvesWhatIsThereAtEachCall) {
  Tree t;
  t.fs->dirs.insert("p");
  IOBaseVariant path = fs_path(t.at("p/x.json"));
  EXPECT_EQ(path.kind(), iobase::StorageKind::Unknown);
  // Nothing exists at the path yet, so the type comes from the name.
  EXPECT_EQ(path.media_type().base().text(), "application/json");
  ASSERT_TRUE(path.write_bytes("{}"));
  EXPECT_EQ(path.kind(), iobase::StorageKind::File);
  EXPECT_EQ(path.read_bytes().value(), "{}");
  ASSERT_TRUE(path.clear());
  EXPECT_EQ(t.fs->files["p/x.json"], "") << "a file is emptied and kept";
  ASSERT_TRUE(path.remove(false));
  EXPECT_FALSE(t.fs->files.count("p/x.json"));

  IOBaseVariant dir = fs_path(t.at("p"));
  t.fs->files["p/y.csv"] = "1";
  path.set_media_type(media_type::MediaType(mime_type::KnownMime::Csv));
  EXPECT_EQ(dir.media_type().base().text(), "inode/directory");
  EXPECT_TRUE(dir.is_tabular());
  EXPECT_FALSE(dir.is_atomic());
  auto first = dir.ls(false, false)->next();
  // Two questions in one: whether there was an item at all, and whether that item is a handle and
  // not an error.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->handle_kind(), iobase::HandleKind::FsFile);
  ASSERT_TRUE(dir.remove(true)) << "a directory goes to the folder removal";
  EXPECT_FALSE(t.fs->dirs.count("p"));
  // Nothing is at "q", so even one byte is more than its present size.
  EXPECT_THAT(fs_path(t.at("q")).reserve(1).error().message(), HasSubstr("reserve"));
}

TEST(ForeignPath, CodedHandlesWorkOverForeignFiles) {
  Tree t;
  IOBaseVariant coded = coded::wrap_in_coding(fs_path(t.at("logs/app.log.gz")), iobase::ContentCoding::Gzip);
  EXPECT_EQ(coded::coded_layer(coded), iobase::ContentCoding::Gzip);
  ASSERT_TRUE(coded.write_bytes("line one\nline two\n"));
  // Takes the raw bytes out of the tree and decodes them apart from the handle, so a fault shared
  // by its own writing and reading could not go unseen.
  const std::string stored = t.fs->files["logs/app.log.gz"];
  auto decoder = coding::make_decoder(coding::ContentEncoding::Gzip, std::make_unique<coding::ViewSource>(stored));
  std::string plain;
  ASSERT_TRUE(coding::read_to_end(*decoder, plain));
  EXPECT_EQ(plain, "line one\nline two\n");
  // A second handle of another kind over the same file, so what it reads can come only from the
  // stored bytes.
  IOBaseVariant again = coded::wrap_in_coding(fs_file(t.at("logs/app.log.gz")), iobase::ContentCoding::Gzip);
  // Offsets count decoded bytes: "line " takes the first five, so three bytes from 5 are "one".
  EXPECT_EQ(again.read_range(5, 3).value(), "one");
  EXPECT_EQ(again.media_type().base().text(), "text/plain");
}

}  // namespace
}  // namespace kestrum::fs
