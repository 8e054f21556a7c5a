// The default byte, digest and tree operations over a small in-memory handle.
#include <gtest/gtest.h>

#include "iobase_fake.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::iobase {
namespace {

using fixtures::FakeHandle;

// Byte i is (i * 131 + i / 7) mod 256, so i = 7 gives 918 mod 256 = 150. Without the i / 7 term
// the content would repeat every 256 bytes, and a read taken from an offset 256 or 65536 too far
// would still compare equal.
std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return out;
}

// The text of an Io error's I/O failure.
std::string io_text(const Error& error) { return error.source_message().value_or("not an I/O error"); }

// Each row asks for the same window twice: pread_exact has to fill the whole destination or fail,
// while read_range succeeds with whatever part of the window exists.
TEST(ByteDefaults, ExactReadsFailShortWhileWindowReadsClamp) {
  struct Case {
    // max_read caps what a single pread of the fake answers, so a small value forces the exact
    // read to loop.
    uint64_t offset, length, max_read;
    // Empty means that the exact read is expected to succeed.
    std::optional<std::string> exact_error;  // of pread_exact
    uint64_t window;                         // bytes read_range answers
  };
  // The rows assume 103 stored bytes. At offset 100 three bytes remain, so a request for 8 reports
  // "got 3" whether they arrive in one pread or one at a time. A zero-length read succeeds even
  // past the end, and the last row checks that offset + length may exceed the 64-bit range without
  // wrapping back into the content.
  const Case cases[] = {
      {100, 8, UINT64_MAX, "expected 8 bytes at offset 100, got 3", 3},
      {100, 8, 1, "expected 8 bytes at offset 100, got 3", 3},  // short preads still fill
      {0, 103, 5, std::nullopt, 103},
      {200, 8, UINT64_MAX, "expected 8 bytes at offset 200, got 0", 0},
      {200, 0, UINT64_MAX, std::nullopt, 0},
      {103, 0, UINT64_MAX, std::nullopt, 0},
      {UINT64_MAX, 4, UINT64_MAX, "expected 4 bytes at offset 18446744073709551615, got 0", 0},
  };
  const std::string bytes = pattern_bytes(103);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    FakeHandle* fake = nullptr;
    // The union takes ownership and fake is a borrowed pointer into it, usable for as long as
    // handle lives.
    auto handle = fixtures::hold(std::make_unique<FakeHandle>("mem://h/f", bytes), &fake);
    fake->max_read = c.max_read;
    std::string destination(c.length, '\0');
    auto exact = handle.pread_exact(c.offset, std::span<char>(destination.data(), destination.size()));
    if (c.exact_error) {
      ASSERT_FALSE(exact);
      EXPECT_EQ(io_text(exact.error()), *c.exact_error);
      EXPECT_EQ(exact.error().kind(), ErrorKind::Io);
    } else {
      ASSERT_TRUE(exact);
      // substr throws when its start lies past the end, so the offset is clamped first: 200
      // becomes 103, which is allowed and gives an empty string.
      EXPECT_EQ(destination, bytes.substr(std::min<uint64_t>(c.offset, bytes.size()), c.length));
    }
    auto window = handle.read_range(c.offset, c.length);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size(), c.window);
    // Rows with an empty window skip the content check, because substr(200, 0) on 103 bytes would
    // throw.
    if (c.window) {
      EXPECT_EQ(*window, bytes.substr(c.offset, c.window));
    }
  }
}

TEST(ByteDefaults, WholeReadsAndWrites) {
  FakeHandle* fake = nullptr;
  auto empty = fixtures::hold(std::make_unique<FakeHandle>(), &fake);
  auto none = empty.read_bytes();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty handle is answered without a single pread.
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "pread"), 0);

  auto ten = fixtures::hold(std::make_unique<FakeHandle>("mem://h/f", "0123456789"), &fake);
  // With a limit of 3, the seven bytes below need three writes: "abc", "def" and "g".
  fake->max_write = 3;  // writes land a few bytes at a time
  auto at = ten.append_bytes("abcdefg");
  ASSERT_TRUE(at);
  // The answer is the offset where the appended bytes begin, which is the size before the append.
  EXPECT_EQ(*at, 10u);
  EXPECT_EQ(fake->bytes_text(), "0123456789abcdefg");
  // The content ends at 17, so writing at 20 leaves a gap of three zero bytes.
  ASSERT_TRUE(ten.pwrite_all(20, "z"));
  // The explicit length 21 (17 + 3 + 1) is needed because the literal contains NUL bytes, at which
  // the string would otherwise end.
  EXPECT_EQ(fake->bytes_text(), std::string("0123456789abcdefg\0\0\0z", 21));
  // Writing nothing as the whole content still replaces it, leaving the handle empty, and ends
  // with a flush.
  ASSERT_TRUE(ten.write_bytes(""));
  EXPECT_EQ(fake->bytes_text(), "");
  EXPECT_EQ(fake->calls.back(), "flush");

  // A handle that accepts zero bytes makes no progress, so pwrite_all has to report the stall
  // instead of retrying forever. An empty write still succeeds, as nothing is left to place.
  fake->max_write = 0;
  auto stalled = ten.pwrite_all(4, "hello");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(io_text(stalled.error()), "expected to write 5 bytes at offset 4, stalled after 0");
  EXPECT_TRUE(ten.pwrite_all(4, ""));
  fake->max_write = UINT64_MAX;
  // The log is emptied here so that the check below sees just what the wrapping write called.
  fake->calls.clear();
  // Offset 2^64 - 2 plus 3 bytes would wrap around to 1. The range is refused before any operation
  // reaches the fake.
  auto wrapping = ten.pwrite_all(UINT64_MAX - 1, "abc");
  ASSERT_FALSE(wrapping);
  EXPECT_EQ(io_text(wrapping.error()), "expected to write 3 bytes at offset 18446744073709551614, past the largest offset");
  EXPECT_TRUE(fake->calls.empty());
}

TEST(ByteDefaults, StreamsBatchesAndRefusesAZeroBatchSize) {
  const std::string bytes = pattern_bytes(10);
  FakeHandle handle("mem://h/f", bytes);
  auto zero = handle.pstream_bytes(0, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(io_text(zero.error()), "byte stream batch_size must be greater than zero");
  // Ten bytes in batches of 4 give 4, 4 and a short last batch of 2. Starting at 7 leaves one
  // batch of 3, and starting at or past the end gives no batch rather than an error.
  const std::pair<uint64_t, std::vector<std::size_t>> cases[] = {{0, {4, 4, 2}}, {7, {3}}, {10, {}}, {99, {}}};
  for (const auto& [position, sizes] : cases) {
    auto stream = handle.pstream_bytes(position, 4);
    ASSERT_TRUE(stream);
    std::string all;
    std::vector<std::size_t> seen;
    // next answers two layers: an empty optional ends the stream, and a present value is a Result
    // that may hold an error.
    while (auto batch = (*stream)->next()) {
      ASSERT_TRUE(*batch);
      seen.push_back((*batch)->size());
      all += **batch;
    }
    EXPECT_EQ(seen, sizes) << position;
    EXPECT_EQ(all, bytes.substr(std::min<uint64_t>(position, bytes.size())));
    // A finished stream keeps answering the end when asked again.
    EXPECT_FALSE((*stream)->next());
  }
}

TEST(DigestDefaults, StreamedDigestsEqualOneShotDigests) {
  using digest::DigestAlgorithm;
  const std::string bytes = pattern_bytes(200000);
  const DigestAlgorithm algorithms[] = {DigestAlgorithm::Xxh32, DigestAlgorithm::Xxh64, DigestAlgorithm::Xxh3_64,
                                        DigestAlgorithm::Xxh3_128};
  struct Window {
    uint64_t offset, length;
  };
  // The windows cover an empty range, the whole content, one crossing the multiples 65536 and
  // 131072, one with just 10 of its 100 bytes present, one wholly past the end, and one starting
  // off alignment.
  const Window windows[] = {{0, 0}, {0, 200000}, {65535, 70000}, {199990, 100}, {300000, 5}, {1, 65536}};
  for (DigestAlgorithm algorithm : algorithms) {
    SCOPED_TRACE(digest::algorithm_token(algorithm));
    auto handle = fixtures::hold(std::make_unique<FakeHandle>("mem://h/f", bytes));
    auto whole = handle.read_digest(algorithm);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, xxhash::digest_bytes_with(algorithm, bytes));
    for (const Window& w : windows) {
      auto part = handle.read_range_digest(w.offset, w.length, algorithm);
      ASSERT_TRUE(part);
      // substr shortens a window that runs over the end but throws for a start beyond it, so
      // offset 300000 is mapped to the empty string by hand.
      const std::string expected = w.offset < bytes.size() ? bytes.substr(w.offset, w.length) : std::string();
      EXPECT_EQ(*part, xxhash::digest_bytes_with(algorithm, expected)) << w.offset << "+" << w.length;
    }
    auto empty = fixtures::hold(std::make_unique<FakeHandle>());
    EXPECT_EQ(*empty.read_digest(algorithm), xxhash::digest_bytes_with(algorithm, ""));
  }
}

TEST(DigestDefaults, ContainersAreRefusedBeforeAnyRead) {
  const std::pair<StorageKind, const char*> kinds[] = {{StorageKind::Directory, "directory"},
                                                       {StorageKind::Catalog, "catalog"}};
  for (auto [kind, name] : kinds) {
    FakeHandle* fake = nullptr;
    // The fake holds "x" and its pread ignores the kind, so a digest would succeed here if the
    // container check did not come first. The expected message also shows the user info of the
    // location masked as ***.
    auto folder = fixtures::hold(std::make_unique<FakeHandle>("s3://user:pw@bucket/dir", "x", kind), &fake);
    std::vector<Result<digest::Digest>> results;
    results.push_back(folder.read_digest(digest::DigestAlgorithm::Xxh64));
    results.push_back(folder.read_range_digest(0, 1, digest::DigestAlgorithm::Xxh64));
    for (const auto& result : results) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::NotAtomic);
      EXPECT_EQ(result.error().message(),
                std::string("expected digest on a byte value at \"s3://***@bucket/dir\", got a ") + name);
    }
    EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "pread"), 0);
  }
}

// Takes over the listing and runs it to its end. An error item does not end the loop: its text
// goes to errors when given and is skipped otherwise, so pass errors where failed items matter.
std::vector<std::string> drain(HandleIterPtr listing, std::vector<std::string>* errors = nullptr) {
  std::vector<std::string> names;
  while (auto item = listing->next()) {
    if (*item) {
      names.push_back((*item)->uri().to_string());
    } else if (errors) {
      errors->push_back(io_text(item->error()));
    }
  }
  return names;
}

TEST(TreeDefaults, GlobJoinsTheFixedPrefixAndFiltersTheRest) {
  auto folder = std::make_unique<FakeHandle>("mem://h/d", "", StorageKind::Directory);
  // The children sit in a std::map, so ls gives them in name order, and the expected lists depend
  // on that order.
  folder->children = {{"a.csv", "1"}, {"b.txt", "2"}, {"c.csv", "3"}};
  auto handle = fixtures::hold(std::move(folder));
  struct Case {
    std::string pattern;
    std::vector<std::string> found;
  };
  // Patterns without any segment ("" and "//") find nothing, and outer slashes are ignored. A
  // fixed name such as missing.txt joins to a handle of unknown kind in the fake, and glob has to
  // leave that out instead of reporting it as found.
  const Case cases[] = {
      {"", {}},
      {"//", {}},
      {"*.csv", {"mem://h/d/a.csv", "mem://h/d/c.csv"}},
      {"**", {"mem://h/d/a.csv", "mem://h/d/b.txt", "mem://h/d/c.csv"}},
      {"b.txt", {"mem://h/d/b.txt"}},
      {"/b.txt/", {"mem://h/d/b.txt"}},
      {"missing.txt", {}},
      {"?.txt", {"mem://h/d/b.txt"}},
  };
  for (const Case& c : cases) {
    auto listing = handle.glob(c.pattern, false);
    ASSERT_TRUE(listing) << c.pattern;
    EXPECT_EQ(drain(std::move(*listing)), c.found) << c.pattern;
  }
}

TEST(TreeDefaults, LeavesRefuseChildrenAndListNothing) {
  auto file = fixtures::hold(std::make_unique<FakeHandle>("mem://h/f.csv", "x", StorageKind::File));
  // For a kind that is no container the fake passes joinpath on to the default body, so the
  // refusal text checked here is the default's own.
  auto joined = file.joinpath("x");
  ASSERT_FALSE(joined);
  EXPECT_EQ(io_text(joined.error()), "expected a container to resolve x against, got mem://h/f.csv");
  // The fixed part "x" must be joined before the wildcard is matched, so this pattern meets the
  // joinpath refusal. The pattern "*" below has no fixed part and just lists, which for a leaf
  // succeeds with nothing.
  auto globbed = file.glob("x/*", false);
  ASSERT_FALSE(globbed);
  EXPECT_EQ(io_text(globbed.error()), "expected a container to resolve x against, got mem://h/f.csv");
  auto star = file.glob("*", false);
  ASSERT_TRUE(star);
  EXPECT_TRUE(drain(std::move(*star)).empty());
  EXPECT_TRUE(drain(file.ls(true, true)).empty());
}

TEST(TreeDefaults, PartitionsAndChildrenWhere) {
  // Pairs come from the key=value segments in path order. A segment with an empty key (=1) is
  // skipped, an empty value (k=) is kept, and a repeated key keeps both pairs.
  const std::pair<std::string, Partitions> cases[] = {
      {"mem://h/t/year=2024/month=01/part.parquet",
       {{Text::from_static("year"), Text::from_static("2024")}, {Text::from_static("month"), Text::from_static("01")}}},
      {"mem://h/=1/k=/k=2/x", {{Text::from_static("k"), Text()}, {Text::from_static("k"), Text::from_static("2")}}},
      {"mem://h/flat", {}},
  };
  for (const auto& [location, expected] : cases) {
    FakeHandle handle(location);
    EXPECT_EQ(handle.partitions(), expected) << location;
  }

  auto folder = std::make_unique<FakeHandle>("mem://h/t", "", StorageKind::Directory);
  folder->children = {{"year=2024", "a"}, {"year=2023", "b"}, {"other", "c"}};
  auto handle = fixtures::hold(std::move(folder));
  const PartitionPair year{Text::from_static("year"), Text::from_static("2024")};
  // year=2023 fails on its value and "other" has no year at all, so one child remains. An empty
  // filter, as used below, keeps all three.
  auto filtered = handle.children_where(std::span<const PartitionPair>(&year, 1), false);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(drain(std::move(*filtered)), std::vector<std::string>{"mem://h/t/year=2024"});
  auto all = handle.children_where({}, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(drain(std::move(*all)).size(), 3u);
}

TEST(TreeDefaults, JoinSegmentsStaysBelowItsStart) {
  auto folder = std::make_unique<FakeHandle>("mem://h/d", "", StorageKind::Directory);
  folder->children = {{"a.csv", "1"}};
  auto handle = fixtures::hold(std::move(folder));
  // Joining no segments succeeds with an empty optional rather than handing back the starting
  // handle.
  auto none = join_segments(handle, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const std::string_view one[] = {"a.csv"};
  auto joined = join_segments(handle, one);
  ASSERT_TRUE(joined && joined->has_value());
  EXPECT_EQ((**joined).uri().to_string(), "mem://h/d/a.csv");
  // The second join lands on a leaf, so the third fails with its refusal.
  const std::string_view deep[] = {"a.csv", "x", "y"};
  // a.csv is a file, so joining x onto it is refused and y is not reached.
  auto failed = join_segments(handle, deep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(io_text(failed.error()), "expected a container to resolve x against, got mem://h/d/a.csv");
  for (std::string_view bad : {"..", "", "a/b"}) {
    // The bad segment follows a leaf on purpose of the check: the error is about the segment and
    // names the starting folder, so it wins over the leaf's refusal to take children.
    const std::string_view climbing[] = {"a.csv", bad};
    auto refused = join_segments(handle, climbing);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(io_text(refused.error()),
              "expected a path segment that stays below mem://h/d, got \"" + std::string(bad) + "\"");
  }
  // The ".." lies in the fixed part of the pattern, so glob fails as a whole instead of listing a
  // folder above the start.
  auto globbed = handle.glob("../*.csv", false);
  ASSERT_FALSE(globbed);
}

TEST(RecordDefaults, StructuredDocumentsAreWrittenWhole) {
  using iomode::WriteMode;
  for (auto known : {mime_type::KnownMime::Json, mime_type::KnownMime::Yaml}) {
    auto handle = fixtures::hold(std::make_unique<FakeHandle>());
    handle.set_media_type(media_type::MediaType(known));
    for (WriteMode mode : {WriteMode::Append, WriteMode::Merge}) {
      // The mode alone decides the refusal, so null can stand in for the other arguments.
      auto refused = handle.write_arrow(nullptr, mode, nullptr);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(),
                "invalid record value at $.mode: a structured text document is one frame around its rows, so it is "
                "written whole; expected overwrite, got " +
                    std::string(iomode::write_mode_name(mode).view()));
    }
  }
}

// A folder tree whose folder "loop" links back to the top.
class LinkedFolder final : public FakeHandle {
 public:
  // The id is separate from the location: each "loop" child gets a longer location but keeps the
  // id "top", which is how the same folder appears under two paths.
  LinkedFolder(std::string location, std::string id, int depth)
      : FakeHandle(std::move(location), "", StorageKind::Directory), id_(std::move(id)), depth_(depth) {}
  const std::string& id() const { return id_; }
  // Every call builds new children, among them another folder of the same shape, so the tree has
  // no bottom and a walk without an identity check would not end. The loop comes before the leaf
  // f.
  HandleIterPtr ls(bool, bool) const override {
    std::vector<Result<IOBaseVariant>> items;
    const std::string base = uri().to_string();
    items.emplace_back(IOBaseVariant(HandleKind::LocalFolder,
                                     std::make_unique<LinkedFolder>(base + "/loop", "top", depth_ + 1)));
    items.emplace_back(IOBaseVariant(HandleKind::Buffer, std::make_unique<FakeHandle>(base + "/f", "x")));
    return std::make_unique<VectorListing>(std::move(items));
  }

 private:
  std::string id_;
  int depth_;
};

TEST(TreeDefaults, TheWalkStopsAtALinkBackUpTheTree) {
  LinkedFolder top("mem://h/top", "top", 0);
  // Tells the walk which folder a handle stands for, and answers nothing for handles that are no
  // LinkedFolder.
  ContainerIdentity identity = [](const IOBase& handle) -> std::optional<std::string> {
    // The cast requires that the handle is an IOBaseVariant, as the items of ls are. The top
    // object is a bare LinkedFolder, so it must not be passed here.
    const auto& view = static_cast<const IOBaseVariant&>(handle).held();
    if (auto linked = dynamic_cast<const LinkedFolder*>(&view)) return linked->id();
    return std::nullopt;
  };
  std::vector<std::string> errors;
  // The top's own identity is not known to the walk; the first "loop" is
  // entered once, its own "loop" is the same folder again.
  auto walk = tree_walk(top.ls(false, false), false, identity);
  auto names = drain(std::move(walk), &errors);
  // Neither f is in the expected names, although ls lists one after each loop.
  EXPECT_EQ(names, (std::vector<std::string>{"mem://h/top/loop"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "a folder link leads back to a folder above it: mem://h/top/loop/loop");

  // Knowing the top's identity, the first link back is never entered.
  errors.clear();
  // With "top" given as already entered, the first loop matches it at once, so the error names the
  // path one level higher and no name is listed.
  names = drain(tree_walk(top.ls(false, false), false, identity, "top"), &errors);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "a folder link leads back to a folder above it: mem://h/top/loop");
}

}  // namespace
}  // namespace kestrum::iobase
