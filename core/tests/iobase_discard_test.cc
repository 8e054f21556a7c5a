// Discarding what a handle holds unpublished (the way out of a failed
// scope), on every kind that stages its writes: the stored resource stays as
// it was (or stays absent), and the same handle publishes a later write
// normally.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "iobase_fake.h"
#include "kestrum/coded/coded.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_path.h"
#include "kestrum/zip/folder.h"
#include "scratch_folder.h"

namespace kestrum::iobase {
namespace {

using testing_support::ScratchFolder;

struct Kind {
  const char* name;
  // A new handle on the same stored resource each call.
  std::function<IOBaseVariant(const ScratchFolder&)> make;
};

IOBaseVariant local_file(const ScratchFolder& scratch) {
  return IOBaseVariant(HandleKind::LocalFile, std::move(*local::LocalFile::from_path(scratch.path("data.bin"))));
}

IOBaseVariant local_path(const ScratchFolder& scratch) {
  return IOBaseVariant(HandleKind::LocalPath, std::move(*local::local_path_from_text(scratch.path("data.bin"))));
}

std::vector<Kind> kinds() {
  auto archive = std::make_shared<std::shared_ptr<zip::ZipArchive>>();
  return {
      {"local file", local_file},
      {"local path", local_path},
      {"buffered", [](const ScratchFolder& s) { return holder::make_buffered(local_file(s), holder::CacheOptions{}); }},
      {"gzip", [](const ScratchFolder& s) { return coded::wrap_in_coding(local_path(s), ContentCoding::Gzip); }},
      {"identity", [](const ScratchFolder& s) { return coded::wrap_in_coding(local_file(s), ContentCoding::Identity); }},
      {"buffered zstd",
       [](const ScratchFolder& s) {
         return holder::make_buffered(coded::wrap_in_coding(local_file(s), ContentCoding::Zstd), holder::CacheOptions{});
       }},
      {"zip member",
       [archive](const ScratchFolder& s) {
         if (!*archive) *archive = zip::mount_zip_archive(local_path(s));
         return zip::zip_file_at(*archive, "inner/member.bin");
       }},
  };
}

TEST(Discard, LeavesTheStoredContentAndTheNextWritePublishes) {
  for (std::size_t index = 0; index < kinds().size(); ++index) {
    for (bool stored : {true, false}) {
      const Kind kind = kinds()[index];  // each case in its own folder and archive
      SCOPED_TRACE(std::string(kind.name) + (stored ? " over stored content" : " over nothing"));
      ScratchFolder scratch;
      const std::string before = stored ? "old content" : "";
      if (stored) {
        IOBaseVariant writer = kind.make(scratch);
        ASSERT_TRUE(writer.write_bytes(before));
        ASSERT_TRUE(writer.close());
      }
      IOBaseVariant handle = kind.make(scratch);
      ASSERT_TRUE(handle.open());
      handle.enter_scope();  // the writes of a scope wait for its end
      ASSERT_TRUE(handle.pwrite(0, "NEW"));
      ASSERT_TRUE(handle.append_bytes(" and more"));
      handle.leave_scope();
      ASSERT_TRUE(handle.discard());
      EXPECT_EQ(*kind.make(scratch).read_bytes(), before);
      if (!stored && std::string_view(kind.name) != "zip member") {
        EXPECT_FALSE(std::filesystem::exists(scratch.path("data.bin")));
      }
      ASSERT_TRUE(handle.open());
      ASSERT_TRUE(handle.pwrite(0, "NEW"));
      ASSERT_TRUE(handle.close());
      EXPECT_EQ(*kind.make(scratch).read_bytes(), stored ? "NEW content" : "NEW");
    }
  }
}

// A whole write made while a scope is open waits for the scope's end like
// the other writes: dropped by a discard, published by the close; outside a
// scope it is published at once.
TEST(Discard, WholeWritesInAScopeWaitForItsEnd) {
  for (std::size_t index = 0; index < kinds().size(); ++index) {
    const Kind kind = kinds()[index];
    SCOPED_TRACE(kind.name);
    ScratchFolder scratch;
    IOBaseVariant writer = kind.make(scratch);
    ASSERT_TRUE(writer.write_bytes("old content"));
    EXPECT_EQ(*kind.make(scratch).read_bytes(), "old content") << "published at once outside a scope";

    IOBaseVariant handle = kind.make(scratch);
    ASSERT_TRUE(handle.open());
    handle.enter_scope();
    ASSERT_TRUE(handle.write_bytes("whole"));
    EXPECT_EQ(*kind.make(scratch).read_bytes(), "old content") << "pending inside the scope";
    handle.leave_scope();
    ASSERT_TRUE(handle.discard());
    EXPECT_EQ(*kind.make(scratch).read_bytes(), "old content");

    ASSERT_TRUE(handle.open());
    handle.enter_scope();
    ASSERT_TRUE(handle.write_bytes("whole"));
    handle.leave_scope();
    ASSERT_TRUE(handle.close());
    EXPECT_EQ(*kind.make(scratch).read_bytes(), "whole");
    ASSERT_TRUE(handle.write_bytes("again"));
    EXPECT_EQ(*kind.make(scratch).read_bytes(), "again") << "the scope is over";
  }
}

// A kind that stages nothing has nothing to drop.
TEST(Discard, AKindThatStagesNothingAnswersOk) {
  IOBaseVariant handle = fixtures::hold(std::make_unique<fixtures::FakeHandle>("mem://host/x", "kept"));
  ASSERT_TRUE(handle.discard());
  EXPECT_EQ(*handle.read_bytes(), "kept");
}

}  // namespace
}  // namespace kestrum::iobase
