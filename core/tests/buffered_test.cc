/*
 * Checks a handle that keeps pages of another handle's bytes in memory, using small inputs whose
 * page arithmetic can be done by hand. Most tests build a cache over a fake, go through the outer
 * handle, then compare three views: the bytes returned, the cache's record of resident pages and
 * recorded size, and the fake's own bytes and call log. The raw pointer to the fake is borrowed
 * from the union that owns it, so it is good for as long as that union, or whatever the handle was
 * moved into, lives. The last test swaps the fake for a memory buffer and reads from eight
 * threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "iobase_fake.h"
#include "kestrum/coded/coded.h"
#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::holder {
namespace {

using ::testing::HasSubstr;
using iobase::ContentCoding;
using iobase::HandleKind;
using iobase::StorageKind;
using iobase::fixtures::FakeHandle;
using iobase::fixtures::hold;

// Each byte depends on its index alone, so a shorter sample is a prefix of a longer one; a test
// below relies on this after cutting content to 120 bytes. The i / 13 term stops the text from
// repeating every 26 bytes: index 0 gives 'a', while index 26 gives (182 + 2) % 26 = 2, which is
// 'c'. A page served from the wrong offset therefore shows up as wrong text.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// 64-byte pages, a budget of 16 pages.
CacheOptions small_pages() { return CacheOptions::from_requests(64, 1024, std::nullopt); }

// A Buffered union over a fake holding `bytes`; `fake` sees the inner handle.
IOBaseVariant cached_over(std::string bytes, FakeHandle** fake, CacheOptions options = small_pages(),
                          StorageKind kind = StorageKind::File) {
  // The fake moves into the returned union, which owns it from then on; the out pointer is just a
  // view for inspecting bytes and calls.
  return make_buffered(hold(std::make_unique<FakeHandle>("mem://host/data.bin", std::move(bytes), kind), fake),
                       options);
}

// Precondition: the handle carries a cache. The reference is taken anew after each operation in
// these tests rather than held across a move of the handle.
const Buffered& record(const IOBaseVariant& handle) {
  const Buffered* found = buffered_record(handle);
  EXPECT_NE(found, nullptr);
  return *found;
}

// Reads into a buffer of the full length and then shrinks it to the count reported, so a read that
// crosses the end yields shorter text. A failed read is recorded as a test failure and yields
// empty text.
std::string pread_text(const IOBaseVariant& handle, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  auto got = handle.pread(offset, out);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  out.resize(got.value_or(0));
  return out;
}

TEST(Buffered, ACacheNeverWrapsACacheAndGivesItsInnerHandleBack) {
  FakeHandle* fake = nullptr;
  IOBaseVariant first = cached_over(sample(300), &fake);
  // Makes a page resident first; otherwise the later check that the new cache starts with no pages
  // would prove nothing.
  ASSERT_EQ(pread_text(first, 0, 10), sample(300).substr(0, 10));
  EXPECT_GT(record(first).cached_pages(), 0u);

  // Wrapping consumes the first union. The new options replace the old ones, which the page size
  // of 128 instead of 64 makes visible, and neither pages nor the recorded size carry over.
  IOBaseVariant second = make_buffered(std::move(first), CacheOptions::from_requests(128, std::nullopt, std::nullopt));
  const Buffered& outer = record(second);
  EXPECT_EQ(outer.inner().handle_kind(), HandleKind::Buffer) << "the old cache was taken off";
  EXPECT_EQ(&outer.inner().held(), fake);
  EXPECT_EQ(outer.options().page_size, 128u);
  EXPECT_EQ(outer.cached_pages(), 0u);
  EXPECT_EQ(outer.recorded_size(), std::nullopt);

  // Unwrapping moves the inner handle out without recreating it: the address still equals the
  // fake's.
  IOBaseVariant back = into_handle(std::move(second));
  EXPECT_EQ(back.handle_kind(), HandleKind::Buffer);
  EXPECT_EQ(&back.held(), fake);
  EXPECT_EQ(buffered_record(back), nullptr);
  IOBaseVariant same = into_handle(std::move(back));
  EXPECT_EQ(&same.held(), fake) << "a handle without a cache comes back as it is";
}

TEST(Buffered, ReadsThroughPagesMatchTheInnerBytes) {
  const std::string bytes = sample(1000);
  struct Case {
    uint64_t offset, length;
  };
  // With 64-byte pages these are: part of a page, exactly one page, two bytes astride a page edge,
  // a run over pages 1 to 9, a read ending exactly at the end, one cut from 10 bytes to 5, one
  // starting at the end, one far past it, and the whole content.
  const Case cases[] = {{0, 1}, {0, 64}, {63, 2}, {100, 500}, {990, 10}, {995, 10}, {1000, 5}, {5000, 5}, {0, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    FakeHandle* fake = nullptr;
    IOBaseVariant cached = cached_over(bytes, &fake);
    // The guard is needed because substr throws when the start lies beyond the size, as 5000 does
    // here; a start equal to the size would merely give empty text.
    const std::string want = c.offset < bytes.size() ? bytes.substr(c.offset, c.length) : "";
    EXPECT_EQ(cached.read_range(c.offset, c.length).value(), want);
    // A second read is served from the pages without reading the inner
    // handle again.
    fake->calls.clear();
    EXPECT_EQ(cached.read_range(c.offset, c.length).value(), want);
    // The no-pread rule is checked for results of up to 512 bytes, half the budget. The 1000-byte
    // case, which needs 16 pages and so the entire budget, and the two empty results are compared
    // by content alone.
    if (!want.empty() && want.size() <= 512) {
      EXPECT_EQ(std::ranges::count(fake->calls, "pread"), 0);
    }
  }
  FakeHandle* fake = nullptr;
  IOBaseVariant cached = cached_over(bytes, &fake);
  EXPECT_EQ(cached.read_bytes().value(), bytes);
  EXPECT_EQ(record(cached).recorded_size(), 1000u);
  EXPECT_LE(record(cached).cached_bytes(), 1024u) << "the budget holds";
}

TEST(Buffered, ExactReadsStopAtTheEndWithTheShortReadError) {
  FakeHandle* fake = nullptr;
  const std::string bytes = sample(100);
  IOBaseVariant cached = cached_over(bytes, &fake);
  std::string out(10, '\0');
  // Bytes 95 to 99 exist, so 5 of the 10 requested arrive. The call fails, yet those 5 bytes are
  // left at the front of the buffer.
  auto status = cached.pread_exact(95, out);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("expected 10 bytes at offset 95, got 5"));
  EXPECT_EQ(out.substr(0, 5), bytes.substr(95, 5));

  // Clears the log of the short read above, so the zero count below covers just the two empty
  // requests, which succeed without reaching the fake.
  fake->calls.clear();
  std::string none;
  EXPECT_TRUE(cached.pread_exact(50, none));
  EXPECT_TRUE(cached.pwrite_all(50, ""));
  EXPECT_EQ(std::ranges::count(fake->calls, "pread") + std::ranges::count(fake->calls, "pwrite"), 0);
}

TEST(Buffered, WritesReachTheInnerHandleAtOnceAndPatchResidentPages) {
  FakeHandle* fake = nullptr;
  std::string bytes = sample(200);
  IOBaseVariant cached = cached_over(bytes, &fake);
  ASSERT_EQ(cached.read_bytes().value(), bytes);
  // The count taken here must survive the write: patching changes bytes inside resident pages and
  // neither drops nor adds one.
  const uint64_t pages = record(cached).cached_pages();

  // Covers bytes 60 to 63, the last four of page 0. The check reads 58 to 65 and so also crosses
  // into page 1. The local string gets the same edit and serves as the expected content from here
  // on.
  ASSERT_TRUE(cached.pwrite_all(60, "XYZW"));
  bytes.replace(60, 4, "XYZW");
  EXPECT_EQ(fake->bytes_text(), bytes) << "write-through";
  EXPECT_EQ(pread_text(cached, 58, 8), bytes.substr(58, 8)) << "the resident pages were patched";
  EXPECT_EQ(record(cached).cached_pages(), pages);

  // Appends land at the inner handle's size and raise the recorded size.
  EXPECT_EQ(cached.append_bytes("tail").value(), 200u);
  // The append above answers the offset where its bytes landed, 200, not the new size, which is
  // 200 + 4 = 204.
  EXPECT_EQ(cached.size(), 204u);
  EXPECT_EQ(record(cached).recorded_size(), 204u);
  // The page starting at 192 held 8 bytes before the append. Reading from 196 gives the 4 old
  // bytes and the 4 new ones, so a stale short page would be noticed.
  EXPECT_EQ(cached.read_range(196, 100).value(), bytes.substr(196) + "tail");
  // An empty append changes nothing and answers the current end.
  EXPECT_EQ(cached.append_bytes("").value(), 204u);

  // Truncation cuts the inner handle and drops the pages past the cut.
  ASSERT_TRUE(cached.truncate(70));
  EXPECT_EQ(fake->bytes_text(), bytes.substr(0, 70));
  EXPECT_EQ(record(cached).recorded_size(), 70u);
  // Page 2 begins at byte 128, wholly past the cut at 70. Page 1 spans the cut and keeps 6 valid
  // bytes, which the full read below checks for leftovers.
  EXPECT_FALSE(record(cached).has_cached_page(2));
  EXPECT_EQ(cached.read_bytes().value(), bytes.substr(0, 70));

  // A whole write empties the cache, writes from 0 and flushes.
  fake->calls.clear();
  ASSERT_TRUE(cached.write_bytes(""));
  EXPECT_EQ(fake->bytes_text(), "");
  EXPECT_EQ(record(cached).cached_pages(), 0u);
  // A recorded size of zero means the size is known to be zero; an unknown size is nullopt, as
  // after a close.
  EXPECT_EQ(record(cached).recorded_size(), 0u);
  EXPECT_EQ(std::ranges::count(fake->calls, "flush"), 1);
  ASSERT_TRUE(cached.write_bytes("fresh"));
  EXPECT_EQ(cached.read_bytes().value(), "fresh");
}

TEST(Buffered, WholeContentReadsStreamTheInnerHandleAndLeaveTheCacheAlone) {
  FakeHandle* fake = nullptr;
  const std::string bytes = sample(5000);
  IOBaseVariant cached = cached_over(bytes, &fake);
  // Gives the cache some pages to lose. The content is 5000 bytes against a budget of 1024, so a
  // whole read that went through the pages would be likely to disturb the two figures saved below.
  ASSERT_EQ(pread_text(cached, 0, 100), bytes.substr(0, 100));
  const uint64_t pages = record(cached).cached_pages();
  const uint64_t held = record(cached).cached_bytes();

  for (auto algorithm : {digest::DigestAlgorithm::Xxh3_64, digest::DigestAlgorithm::Xxh3_128}) {
    // The expected digests are computed straight from the local bytes with seed 0, once for the
    // whole and once for bytes 1000 to 1699.
    auto state = xxhash::HashState::seeded(algorithm, 0);
    state.write(bytes);
    EXPECT_EQ(cached.read_digest(algorithm).value(), state.digest());
    auto window = xxhash::HashState::seeded(algorithm, 0);
    window.write(std::string_view(bytes).substr(1000, 700));
    EXPECT_EQ(cached.read_range_digest(1000, 700, algorithm).value(), window.digest());
  }
  IOBaseVariant target = hold(std::make_unique<FakeHandle>("mem://host/copy.bin"));
  EXPECT_EQ(cached.copy_into(target).value(), 5000u);
  EXPECT_EQ(target.read_bytes().value(), bytes);
  IOBaseVariant packed = hold(std::make_unique<FakeHandle>("mem://host/copy.bin.gz"));
  // Compressing and then decompressing into a third handle compares content, so the test does not
  // depend on the exact compressed bytes.
  ASSERT_TRUE(cached.compress(packed, ContentCoding::Gzip));
  IOBaseVariant unpacked = hold(std::make_unique<FakeHandle>("mem://host/back.bin"));
  ASSERT_TRUE(packed.decompress(unpacked));
  EXPECT_EQ(unpacked.read_bytes().value(), bytes);

  EXPECT_EQ(record(cached).cached_pages(), pages);
  EXPECT_EQ(record(cached).cached_bytes(), held);
  // Opening the stream must not load pages either; the count is compared while the stream is still
  // alive.
  auto stream = cached.pstream_bytes(0, 4096).value();
  EXPECT_EQ(record(cached).cached_pages(), pages) << "the stream is the inner handle's";
  EXPECT_FALSE(cached.is_empty());
  EXPECT_TRUE(cached.is_io());
}

TEST(Buffered, FlushKeepsPagesAndCloseForgetsThem) {
  FakeHandle* fake = nullptr;
  IOBaseVariant cached = cached_over(sample(300), &fake);
  ASSERT_EQ(pread_text(cached, 0, 200).size(), 200u);
  const uint64_t pages = record(cached).cached_pages();
  ASSERT_TRUE(cached.flush());
  EXPECT_EQ(record(cached).cached_pages(), pages);

  // Close drops the recorded size along with the pages. If the old size of 300 stayed, the read
  // after the cut to 120 could work from a stale length.
  ASSERT_TRUE(cached.close());
  EXPECT_EQ(record(cached).cached_pages(), 0u);
  EXPECT_EQ(record(cached).recorded_size(), std::nullopt);
  // The content changed behind the cache; the next read asks afresh.
  ASSERT_TRUE(fake->truncate(120));
  EXPECT_EQ(cached.read_bytes().value(), sample(120));
  EXPECT_EQ(record(cached).recorded_size(), 120u);

  // Remove and clear must leave the cache in the same state. Each pass builds a new union and
  // points the fake pointer at its inner handle, and the content is read through the cache again
  // afterwards, giving empty text and no error.
  for (bool remove : {false, true}) {
    IOBaseVariant other = cached_over(sample(300), &fake);
    ASSERT_EQ(pread_text(other, 0, 10).size(), 10u);
    ASSERT_TRUE(remove ? other.remove(false) : other.clear());
    EXPECT_EQ(record(other).cached_pages(), 0u);
    EXPECT_EQ(record(other).recorded_size(), std::nullopt);
    EXPECT_EQ(fake->bytes_text(), "");
    EXPECT_EQ(other.read_bytes().value(), "");
  }
}

TEST(Buffered, NamesKindsAndTheHierarchyAreTheInnerHandles) {
  FakeHandle* fake = nullptr;
  IOBaseVariant folder = cached_over("", &fake, small_pages(), StorageKind::Directory);
  fake->children = {{"a.csv", "1,2"}, {"b.csv", "3,4"}};
  // Set on the fake after it was wrapped, so the cached handle must ask the inner one rather than
  // keep a copy from construction.
  fake->set_media_type(media_type::parse_media_type("text/csv;encodings=application/gzip").value());
  EXPECT_EQ(folder.uri().to_string(), "mem://host/data.bin");
  EXPECT_EQ(folder.media_type().to_string(), "text/csv;encodings=application/gzip");
  EXPECT_EQ(folder.codec(), ContentCoding::Gzip);
  EXPECT_TRUE(folder.is_dir());
  EXPECT_EQ(folder.kind(), StorageKind::Directory);

  auto child = folder.joinpath("a.csv");
  ASSERT_TRUE(child);
  EXPECT_NE(child->handle_kind(), HandleKind::Buffered) << "children are not cached";
  EXPECT_EQ(child->read_bytes().value(), "1,2");
  auto listing = folder.ls(false, false);
  std::vector<std::string> names;
  // Two layers are unwrapped per entry: an empty optional ends the listing, and the value inside
  // it is a result that may hold an error.
  while (auto item = listing->next()) {
    ASSERT_TRUE(*item);
    EXPECT_NE((**item).handle_kind(), HandleKind::Buffered);
    names.push_back((**item).uri().to_string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("mem://host/data.bin/a.csv", "mem://host/data.bin/b.csv"));
  auto parent = folder.parent();
  ASSERT_TRUE(parent);
  // The lookup itself succeeds and its answer is an empty optional: having no parent is not an
  // error.
  EXPECT_FALSE(parent->has_value());

  // Record reads go to the inner handle and never fill a page.
  EXPECT_FALSE(folder.read_arrow_reader(nullptr));
  EXPECT_EQ(record(folder).cached_pages(), 0u);
  auto digest = folder.read_digest(digest::DigestAlgorithm::Xxh64);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), ErrorKind::NotAtomic);
}

TEST(Buffered, ACodingGoesUnderTheCache) {
  FakeHandle* fake = nullptr;
  const std::string plain = sample(3000);
  const std::string stored =
      coding::encode_with_coding(coding::ContentEncoding::Gzip, plain, 6).value();
  IOBaseVariant cached = cached_over(stored, &fake, CacheOptions::from_requests(256, std::nullopt, std::nullopt));
  // Loads a page of gzip bytes. It must not outlive the wrapping below, since offsets then count
  // decoded bytes and this page would answer with compressed ones.
  ASSERT_EQ(pread_text(cached, 0, 4).size(), 4u);

  // The cache is lifted off, the coding is put on the inner handle, and a new cache with the same
  // options goes on top. The page size of 256 shows that the options were carried over.
  IOBaseVariant decoded = coded::wrap_in_coding(std::move(cached), ContentCoding::Gzip);
  ASSERT_EQ(decoded.handle_kind(), HandleKind::Buffered) << "the cache stays outermost";
  const Buffered& outer = record(decoded);
  EXPECT_EQ(outer.options().page_size, 256u);
  EXPECT_EQ(outer.cached_pages(), 0u) << "a new cache starts empty";
  EXPECT_EQ(coded::coded_layer(outer.inner()), ContentCoding::Gzip);
  EXPECT_EQ(decoded.read_range(1000, 50).value(), plain.substr(1000, 50));
  EXPECT_EQ(decoded.read_bytes().value(), plain);

  // Writing through both: the inner handle ends up holding gzip bytes of the
  // new content once the coded handle publishes.
  ASSERT_TRUE(decoded.write_bytes("new content"));
  EXPECT_EQ(decoded.read_bytes().value(), "new content");
  // A positional write is held by the coding until the cache's close
  // reaches it.
  ASSERT_TRUE(decoded.pwrite_all(4, "CONTENT"));
  // The write replaced bytes 4 to 10, leaving "new " in front. It is visible through the cache
  // before the stored gzip bytes are compared.
  EXPECT_EQ(pread_text(decoded, 0, 11), "new CONTENT");
  ASSERT_TRUE(decoded.close());
  coding::DecodeBudget published;
  EXPECT_EQ(coding::decode_capped(coding::ContentEncoding::Gzip, fake->bytes_text(), published).value(), "new CONTENT");
  ASSERT_TRUE(decoded.write_bytes("new content"));
  // Peels the layers in order, cache first and then coding. The handle left at the end still owns
  // the fake, so its bytes can be read below.
  IOBaseVariant coded_inner = into_handle(std::move(decoded));
  IOBaseVariant stored_handle = coded::into_inner(std::move(coded_inner)).value();
  coding::DecodeBudget budget;
  EXPECT_EQ(coding::decode_capped(coding::ContentEncoding::Gzip, fake->bytes_text(), budget).value(), "new content")
      << "the stored bytes are gzip";

  // Wrapping a cached coded handle again changes nothing underneath.
  IOBaseVariant twice = coded::wrap_in_coding(
      coded::wrap_in_coding(make_buffered(std::move(stored_handle), small_pages()), ContentCoding::Zstd),
      ContentCoding::Gzip);
  // The second request named Gzip, but the layer from the first, Zstd, stays.
  EXPECT_EQ(coded::coded_layer(record(twice).inner()), ContentCoding::Zstd);
}

TEST(Buffered, ConcurrentReadersSeeTheInnerBytes) {
  const std::string bytes = sample(20000);
  // The budget of 2048 bytes is 16 pages of 128. A 700-byte read touches 6 or 7 pages, so eight
  // readers together want more than fits and pages are evicted while others are reading.
  IOBaseVariant cached = make_buffered(IOBaseVariant(HandleKind::Buffer, std::make_unique<Buffer>(bytes)),
                                       CacheOptions::from_requests(128, 2048, std::nullopt));
  std::vector<std::thread> readers;
  // One slot per thread, sized before the threads start, so no two threads write the same element
  // and the vector does not reallocate.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (uint64_t i = 0; i < 300; ++i) {
        // Offsets stay below 19000, so a read ends at 19699 at the latest, inside the 20000 bytes,
        // and an exact read cannot come up short. For t = 1 and i = 20 the offset is 19671 % 19000
        // = 671.
        const uint64_t offset = (i * 977 + t * 131) % 19000;
        std::string out(700, '\0');
        if (!cached.pread_exact(offset, out) || out != bytes.substr(offset, 700)) ++wrong[t];
      }
    });
  }
  // Joining comes before the counts are read, which makes the threads' writes visible here.
  for (auto& reader : readers) reader.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
  EXPECT_LE(record(cached).cached_bytes(), 2048u);
}

}  // namespace
}  // namespace kestrum::holder
