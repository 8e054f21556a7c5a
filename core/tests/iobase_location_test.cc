// Handle locations: derived URLs, parents, children, URI joins, listing
// entries, same-location answers and masking.
#include <gtest/gtest.h>

#include <unistd.h>

#include "kestrum/iobase/derived.h"
#include "kestrum/iobase/location.h"

namespace kestrum::iobase {
namespace {

// A filesystem that only names itself and compares by a label.
class NamedFileSystem final : public FileSystem {
 public:
  NamedFileSystem(std::string type_name, std::string label) : type_name_(std::move(type_name)), label_(std::move(label)) {}
  // The address of a function-local static serves as the type's identity: it is the same for every
  // instance and shared with no other object.
  const void* type_id() const noexcept override {
    static const char kId = 0;
    return &kId;
  }
  std::string_view type_name() const noexcept override { return type_name_; }
  // Identity is by object here, while equals goes by label, so two instances with one label are
  // equal without being the same.
  bool same_filesystem(const FileSystem& other) const override { return &other == this; }
  Result<bool> equals(const FileSystem& other) const override {
    // The failure comes before the other side is looked at. A comparison that returns a plain
    // answer with a "broken" filesystem on the left therefore never got as far as this call.
    if (label_ == "broken") return Error::io(IoError::custom(IoKind::Other, Text::from_static("equals failed")));
    auto named = dynamic_cast<const NamedFileSystem*>(&other);
    return named != nullptr && named->label_ == label_;
  }
  // Paths come back untouched, so the paths the tests expect are the ones they passed in.
  Result<std::string> normalize_path(std::string_view path) const override { return std::string(path); }
  Result<FileInfo> get_file_info(std::string_view) override { return refuse(); }
  Result<std::unique_ptr<FileInfoIter>> select_file_info(const FileSelector&) override { return refuse(); }
  Status create_dir(std::string_view, bool) override { return refuse(); }
  Status delete_dir(std::string_view) override { return refuse(); }
  Status delete_dir_recursive(std::string_view) override { return refuse(); }
  Status delete_dir_contents(std::string_view, bool) override { return refuse(); }
  Status delete_root_dir_contents() override {
    // Deleting the root contents is the one file operation here that succeeds, and it leaves a
    // count that shows whether the call reached the filesystem.
    ++emptied;
    return ok();
  }
  int emptied = 0;
  Status delete_file(std::string_view) override { return refuse(); }
  Status copy_file(std::string_view, std::string_view) override { return refuse(); }
  Status move(std::string_view, std::string_view) override { return refuse(); }
  Result<std::unique_ptr<InputFile>> open_input_file(std::string_view) override { return refuse(); }
  Result<std::unique_ptr<InputStream>> open_input_stream(std::string_view) override { return refuse(); }
  Result<std::unique_ptr<OutputStream>> open_output_stream(std::string_view) override { return refuse(); }
  Result<std::unique_ptr<OutputStream>> open_append_stream(std::string_view) override { return refuse(); }

 private:
  // Returns a bare Error, which converts to whichever Status or Result the refusing operation
  // declares.
  Error refuse() const { return Error::unsupported("test", Text::from_static("named")); }
  std::string type_name_;
  std::string label_;
};

// Makes a new object on each call, so two locations built with default arguments are on equal but
// distinct filesystems.
FileSystemPtr named(std::string type_name = "local", std::string label = "a") {
  return std::make_shared<NamedFileSystem>(std::move(type_name), std::move(label));
}

// Binds a path that is expected to be valid. The result is moved out whether or not the check
// passed, so this helper is not for refused bindings.
BoundLocation at(std::string_view path, std::optional<std::string_view> uri = std::nullopt,
                 FileSystemPtr fs = named()) {
  auto location = bind_location(std::move(fs), path, uri);
  EXPECT_TRUE(location) << path;
  return std::move(*location);
}

TEST(BoundLocation, DerivedUrlsEscapeThePathAndMaskIt) {
  // The type name becomes the scheme, lower-cased ("S3" gives "s3"), or "fs" when it cannot be
  // one. The path follows "bound/" whole, so a leading slash shows up as a double one. Masking
  // comes before escaping: "user:secret" turns into "***" first, and the stars are then written as
  // "%2A%2A%2A".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"local", "/data/a b.csv", "local://bound//data/a%20b.csv"},
      {"memory", "copy-stage", "memory://bound/copy-stage"},
      {"not a scheme", "x", "fs://bound/x"},
      {"S3", "bucket/k=v/é", "s3://bound/bucket/k=v/%C3%A9"},
      {"local", "a//b/", "local://bound/a//b/"},
      {"local", "s3://user:secret@h/k?token=abc", "local://bound/s3%3A//%2A%2A%2A%40h/k%3Ftoken=%2A%2A%2A"},
  };
  for (const auto& [type_name, path, url] : cases) {
    auto location = at(path, std::nullopt, named(type_name));
    EXPECT_EQ(location.url().to_string(), url) << path;
    // Only the derived URL is escaped and masked; the path still opens the real object, so it must
    // stay as given.
    EXPECT_EQ(location.path(), path);
  }
  // The given URI is kept with its credentials, and masking produces a second value. Without a URI
  // there is nothing to mask, so masked_uri is empty too.
  auto with_uri = at("/x", "s3://k:s@b/x?Signature=zz");
  EXPECT_EQ(with_uri.uri()->view(), "s3://k:s@b/x?Signature=zz");
  EXPECT_EQ(with_uri.masked_uri()->view(), "s3://***@b/x?Signature=***");
  EXPECT_FALSE(at("/x").masked_uri());
}

TEST(BoundLocation, Parents) {
  struct Case {
    std::string path;
    std::optional<std::string> uri;
    std::optional<std::string> parent_path;
    std::optional<std::string> parent_uri;
  };
  const Case cases[] = {
      {"file", std::nullopt, std::nullopt, std::nullopt},
      {"/x", std::nullopt, "/", std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"C:/x", std::nullopt, "C:/", std::nullopt},
      {"a/b/", std::nullopt, "a", std::nullopt},
      {"b/x", "s3://bucket", "b", std::nullopt},
      {"b/a/b", "s3://bucket/a/b?v=1", "b/a", "s3://bucket/a?v=1"},
      {"/x", "file:///x", "/", "file:///"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto parent = location_parent(at(c.path, c.uri));
    ASSERT_TRUE(parent);
    // There are three layers to tell apart: the call may fail, the parent may be missing, and a
    // parent may lack a URI. Presence is asserted at each layer before the value is read.
    ASSERT_EQ(parent->has_value(), c.parent_path.has_value());
    if (!c.parent_path) continue;
    EXPECT_EQ((*parent)->path(), *c.parent_path);
    ASSERT_EQ((*parent)->uri().has_value(), c.parent_uri.has_value());
    if (c.parent_uri) {
      EXPECT_EQ((*parent)->uri()->view(), *c.parent_uri);
    }
  }
}

TEST(BoundLocation, ChildrenAndUriJoins) {
  // The separator is added only where one is needed: an empty base stays relative, and a root does
  // not get a second slash. An empty name or "." gives the base itself. ".." is joined as text and
  // not resolved, so "a" and "../b" give "a/../b".
  const std::tuple<std::string, std::string, std::string> paths[] = {
      {"/", "x", "/x"}, {"", "x", "x"}, {"a", "x", "a/x"}, {"C:/", "x", "C:/x"}, {"a", "", "a"}, {"a", ".", "a"},
      {"a", "../b", "a/../b"},
  };
  for (const auto& [path, name, child] : paths) {
    auto joined = location_join(at(path), name);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->path(), child) << path << " + " << name;
  }
  const std::tuple<std::string, std::string, std::string> uris[] = {
      {"s3://b", "k", "s3://b/k"},
      {"file:///", "k", "file:///k"},
      {"file:///C:/", "k", "file:///C:/k"},
      {"s3://b/d?x=1#f", "k", "s3://b/d/k?x=1#f"},
      {"rel/dir", "k", "rel/dir/k"},
  };
  for (const auto& [uri, name, joined] : uris) EXPECT_EQ(join_uri_text(uri, name), joined) << uri;
  auto child = location_join(at("a", "s3://b/a"), "c d");
  ASSERT_TRUE(child);
  // The name goes into the URI text unescaped, so the space survives. A derived URL, by contrast,
  // escapes it.
  EXPECT_EQ(child->uri()->view(), "s3://b/a/c d");
}

TEST(BoundLocation, SameLocationComparesPathsThenFilesystems) {
  // fs_a and fs_a2 are separate objects with one label. They pass as the same location only if the
  // filesystems are compared by equals and not by address.
  auto fs_a = named("local", "a");
  auto fs_a2 = named("local", "a");
  auto fs_b = named("local", "b");
  auto broken = named("local", "broken");
  EXPECT_TRUE(*same_location(at("/x", std::nullopt, fs_a), at("/x", std::nullopt, fs_a2)));
  EXPECT_FALSE(*same_location(at("/x", std::nullopt, fs_a), at("/x", std::nullopt, fs_b)));
  // The paths differ, so the answer is a plain false although the filesystem on the left fails
  // when compared. Asking the filesystems first would turn this into an error.
  EXPECT_FALSE(*same_location(at("/x", std::nullopt, broken), at("/y", std::nullopt, fs_a)));
  // There is no dereference here: with equal paths the filesystems must be compared, and the
  // failure of equals comes back as an error and not as "different".
  EXPECT_FALSE(same_location(at("/x", std::nullopt, broken), at("/x", std::nullopt, fs_a)));
}

TEST(BoundLocation, ListingEntries) {
  struct Case {
    std::string entry;
    bool include_private;
    std::optional<std::string> child_uri;  // "" when the entry is skipped
    StorageKind kind = StorageKind::File;
  };
  const ListingContext base{Text::from_static("data"), at("data", "s3://b/data"), false};
  // An entry must lie below the base by whole segments: "data" is the base itself, and
  // "database/x" merely shares its first letters. A segment with a leading dot hides everything
  // under it unless private entries are asked for. Entries deeper than one level, such as
  // "data/sub/y", are kept.
  const Case cases[] = {
      {"data", false, ""},
      {"database/x", false, ""},
      {"data/.hidden/x", false, ""},
      {"data/.hidden/x", true, "s3://b/data/.hidden/x"},
      {"data/x.csv", false, "s3://b/data/x.csv"},
      {"data/sub/y", false, "s3://b/data/sub/y"},
      {"other/x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Copies the shared base so that each row can set its own flag for private entries.
    ListingContext context{base.base_path, base.folder, c.include_private};
    auto answer = listing_entry_location(context, FileInfo{Text::from_lossy(c.entry), StorageKind::File, 1, 0});
    ASSERT_TRUE(answer);
    // An empty string marks a row whose entry is to be skipped. That is a success without a value,
    // not an error.
    if (c.child_uri->empty()) {
      EXPECT_FALSE(answer->has_value());
      continue;
    }
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->first.path(), c.entry);
    EXPECT_EQ((*answer)->first.uri()->view(), *c.child_uri);
    EXPECT_EQ((*answer)->second, StorageKind::File);
  }
  auto unknown = listing_entry_location(base, FileInfo{Text::from_static("data/z"), StorageKind::Table, {}, {}});
  ASSERT_TRUE(unknown && unknown->has_value());
  // Table is not passed through as a listed kind: the entry is still reported, but as Unknown.
  EXPECT_EQ((*unknown)->second, StorageKind::Unknown);
  // A listing step can itself be a failure. It is handed on with its message and not dropped as a
  // skipped entry.
  auto failed = listing_entry_location(base, Error::io(IoError::custom(IoKind::Other, Text::from_static("boom"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().source_message(), "boom");
}

TEST(BoundLocation, OnlyTheRootEmptiesTheFilesystem) {
  // Kept under its concrete type so that the test can read the counter. All the locations below
  // are bound to this one instance.
  auto fs = std::make_shared<NamedFileSystem>("local", "a");
  EXPECT_TRUE(delete_root_dir_contents(at("", std::nullopt, fs)));
  EXPECT_EQ(fs->emptied, 1);
  // The root is the empty path alone; even "/" is refused.
  for (std::string_view path : {"/", "data", "a/b"}) {
    auto refused = delete_root_dir_contents(at(path, std::nullopt, fs));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "filesystem \"local\" does not support delete_root_dir_contents from a non-root bound location");
  }
  // The count is still 1, so the refusals were decided before the filesystem was called.
  EXPECT_EQ(fs->emptied, 1);
}

TEST(MaskSecrets, CredentialsBecomeStars) {
  const std::pair<std::string, std::string> cases[] = {
      {"a://u@h", "a://***@h"},
      {"tok://x", "tok://x"},
      {"x: 1", "x: 1"},
      {"MY-SECRET=abc", "MY-SECRET=***"},
      {"api_token=abc def", "api_token=*** def"},
      {"token=", "token=***"},
      {"s3://k:s@b/p?X-Amz-Signature=abc&x=1", "s3://***@b/p?X-Amz-Signature=***&x=1"},
      {"password: 'hunter2'", "password: '***'"},
      // A secret written as a JSON member is masked too.
      {"{\"password\": \"hunter2\"}", "{\"password\": \"***\"}"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

TEST(DerivedValues, MediaTypesFromNamesAndBufferIdentities) {
  struct Case {
    std::string path;
    std::optional<std::string> by_extension;
    std::string by_segment;
  };
  // The two lookups differ only when nothing is recognized: the extension lookup answers with
  // nothing, the segment lookup with the generic byte type. In "t.csv.gz" the inner name gives the
  // type and the outer one becomes an encoding. A trailing slash makes "d.parquet/" unrecognized.
  const Case cases[] = {
      {"/data/t.csv", "text/csv", "text/csv"},
      {"/data/t.csv.gz", "text/csv;encodings=application/gzip", "text/csv;encodings=application/gzip"},
      {"/data/README", std::nullopt, "application/octet-stream"},
      {"/data/d.parquet/", std::nullopt, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto by_extension = media_type_from_path_extension(c.path);
    ASSERT_EQ(by_extension.has_value(), c.by_extension.has_value());
    if (by_extension) {
      EXPECT_EQ(by_extension->to_string(), *c.by_extension);
    }
    EXPECT_EQ(media_type_from_last_segment(c.path).to_string(), c.by_segment);
  }
  int storage = 0;
  const std::string identity = memory_buffer_identity(&storage).to_string();
  // The identity joins the process id and the buffer's address, so equal addresses in two running
  // processes still give different identities.
  EXPECT_TRUE(identity.starts_with("mem://" + std::to_string(::getpid()) + "/0x")) << identity;
  EXPECT_NE(identity, memory_buffer_identity(&cases).to_string());
  // The fallback identity is one value, built once and shared.
  EXPECT_EQ(fallback_identity().to_string(), "mem://0/0x0");
  // Compares addresses, which holds only if the function returns a reference to one stored object.
  EXPECT_EQ(&fallback_identity(), &fallback_identity());
}

}  // namespace
}  // namespace kestrum::iobase
