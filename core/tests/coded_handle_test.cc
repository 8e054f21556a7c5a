/*
 * Tests the handle that wrap_in_coding puts over another handle: callers see decoded content while
 * the inner handle holds the coded bytes. Most tests build one over a FakeHandle, act through the
 * wrapper and then inspect the bytes or the calls that the fake recorded. Positional writes stay
 * in the wrapper as decoded content until a flush, a close or into_inner encodes them as one
 * value. The tests also pin what happens when stored bytes cannot be decoded: reads fail, size
 * answers 0 and the stored value is left alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "iobase_fake.h"
#include "kestrum/coded/coded.h"
#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/try.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::coded {
namespace {

using ::testing::HasSubstr;
using iobase::fixtures::FakeHandle;
using iobase::fixtures::hold;

// Encodes without going through a coded handle, so stored values can be prepared independently of
// the code under test.
std::string enc(ContentCoding coding, std::string_view bytes, uint8_t level = 6) {
  return coding::encode_with_coding(iobase::to_content_encoding(coding), bytes, level).value();
}
// The text is taken by value because the decoder reads from it through a ViewSource; the parameter
// lives until decoding is done.
std::string dec(ContentCoding coding, std::string stored) {
  auto decoder = coding::make_decoder(iobase::to_content_encoding(coding),
                                      std::make_unique<coding::ViewSource>(stored));
  std::string out;
  EXPECT_TRUE(coding::read_to_end(*decoder, out));
  return out;
}

MediaType media(std::string_view text) { return media_type::parse_media_type(text).value(); }

// Gives text whose numbers change from one entry to the next ("event 0;event 31;event 62;"), so a
// read at a wrong offset is likely to show as a mismatch.
std::string sample(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "event " + std::to_string(i * 31 % 997) + ";";
  // The loop stops at or just past n, so the surplus is cut to make the length exact.
  s.resize(n);
  return s;
}

// A coded handle over a fake holding `stored`; `fake` sees the inner handle.
IOBaseVariant coded_over(ContentCoding coding, std::string stored, FakeHandle** fake = nullptr,
                         std::string location = "mem://host/data.json.gz", uint8_t level = 6) {
  // Ownership of the fake goes into the returned handle. The pointer handed back through the fake
  // argument does not own it and is valid only while that handle is alive.
  auto inner = std::make_unique<FakeHandle>(std::move(location), std::move(stored), iobase::StorageKind::File);
  return wrap_in_coding(hold(std::move(inner), fake), coding, level);
}

TEST(CodedHandle, WrappingPresentsTheDecodedMediaTypeAndNeverStacks) {
  auto inner = std::make_unique<FakeHandle>("mem://host/data.json.gz", "", iobase::StorageKind::File);
  inner->set_media_type(media("application/json;encodings=application/gzip"));
  // The coding is taken from the encodings part of the media type; application/gzip there gives
  // Gzip.
  const ContentCoding declared = iobase::coding_of_media_type(&inner->media_type());
  IOBaseVariant gz = wrap_in_coding(hold(std::move(inner)), declared);
  EXPECT_EQ(coded_layer(gz), ContentCoding::Gzip);
  EXPECT_EQ(gz.media_type().to_string(), "application/json");
  EXPECT_EQ(gz.codec(), std::nullopt);
  // The request for Zstd has no effect on a handle that is already coded, so two layers never
  // decode one after the other.
  IOBaseVariant again = wrap_in_coding(std::move(gz), ContentCoding::Zstd);
  EXPECT_EQ(coded_layer(again), ContentCoding::Gzip) << "a coded handle is returned unchanged";

  // A coding that does not match the last encoding leaves it presented.
  auto other = std::make_unique<FakeHandle>("mem://host/x.json.gz");
  other->set_media_type(media("application/json;encodings=application/gzip"));
  IOBaseVariant zst = wrap_in_coding(hold(std::move(other)), ContentCoding::Zstd, 12);
  EXPECT_EQ(zst.media_type().to_string(), "application/json;encodings=application/gzip");
  EXPECT_EQ(coded_level(zst), 9) << "levels above 9 are 9";

  FakeHandle* fake = nullptr;
  IOBaseVariant plain = coded_over(ContentCoding::Identity, "as stored", &fake);
  EXPECT_EQ(coded_layer(plain), ContentCoding::Identity);
  // Identity adds no layer, so the address is that of the fake itself and the append below reaches
  // it without a flush.
  EXPECT_EQ(&plain.as_io_base().as_io_base(), fake) << "identity answers as the wrapped union";
  EXPECT_EQ(plain.read_bytes().value(), "as stored");
  ASSERT_TRUE(plain.append_bytes("!"));
  EXPECT_EQ(fake->bytes_text(), "as stored!");
  EXPECT_EQ(coded_level(plain), 0);
}

// Offsets and sizes here count decoded bytes, whatever the length of the stored value.
TEST(CodedHandle, ReadsDecodeEveryCodingAtAnyOffset) {
  const std::string content = sample(300'000);
  for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zlib, ContentCoding::Deflate,
                               ContentCoding::Zstd}) {
    SCOPED_TRACE(iobase::content_coding_name(coding).view());
    IOBaseVariant h = coded_over(coding, enc(coding, content));
    EXPECT_TRUE(h.read_bytes().value() == content);
    EXPECT_EQ(h.size(), content.size());
    EXPECT_EQ(h.capacity(), content.size());
    EXPECT_EQ(h.read_range(123'456, 10).value(), content.substr(123'456, 10));
    // Reads are clipped at the end of the content: 100 bytes are asked for and the last 3 come
    // back. A start beyond the end gives an empty result, not an error.
    EXPECT_EQ(h.read_range(content.size() - 3, 100).value(), content.substr(content.size() - 3));
    EXPECT_EQ(h.read_range(content.size() + 5, 100).value(), "");
    std::string buf(100'000, '\0');
    // Only 300,000 - 299,990 = 10 bytes are left, so the count is 10 although the buffer has room
    // for 100,000.
    EXPECT_EQ(h.pread(299'990, buf).value(), 10u);
    EXPECT_EQ(buf.substr(0, 10), content.substr(299'990));
    // Unlike pread, the exact form treats a short read as a failure, and its message gives the
    // decoded offset.
    auto exact = h.pread_exact(content.size(), std::span<char>(buf.data(), 4));
    ASSERT_FALSE(exact);
    EXPECT_THAT(exact.error().message(), HasSubstr(fmt::format("expected 4 bytes at offset {}, got 0", content.size())));
    auto stream = h.pstream_bytes(1000, 70'000).value();
    std::string streamed;
    // next() ends the loop by returning nothing; a batch that is present may still hold an error,
    // so each one is checked before use.
    while (auto batch = stream->next()) {
      ASSERT_TRUE(*batch);
      streamed += **batch;
    }
    EXPECT_TRUE(streamed == content.substr(1000));
    EXPECT_EQ(h.read_digest(digest::DigestAlgorithm::Xxh3_64).value(),
              xxhash::digest_bytes_with(digest::DigestAlgorithm::Xxh3_64, content))
        << "the digest is of the decoded bytes";
  }
}

TEST(CodedHandle, EdgeReadsOfEmptyMultiPartAndMislabelledValues) {
  for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
    IOBaseVariant empty = coded_over(coding, "");
    EXPECT_EQ(empty.read_bytes().value(), "") << "no stored bytes read as empty content";
    EXPECT_TRUE(empty.is_empty());
  }
  const std::string a = sample(70'000), b = "tail";
  // Two separately encoded values placed end to end must read as one content; a decoder that
  // stopped after the first would lose "tail".
  IOBaseVariant members = coded_over(ContentCoding::Gzip, enc(ContentCoding::Gzip, a) + enc(ContentCoding::Gzip, b));
  EXPECT_TRUE(members.read_bytes().value() == a + b) << "every gzip member is read";
  IOBaseVariant frames = coded_over(ContentCoding::Zstd, enc(ContentCoding::Zstd, a) + enc(ContentCoding::Zstd, b));
  EXPECT_TRUE(frames.read_bytes().value() == a + b);

  IOBaseVariant wrong = coded_over(ContentCoding::Zstd, enc(ContentCoding::Gzip, a));
  auto read = wrong.read_bytes();
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), HasSubstr("codec I/O error: "));
  // A caller cannot tell a broken value from an empty one by size alone; only a read reports the
  // error.
  EXPECT_EQ(wrong.size(), 0u) << "size hides the failure";
  IOBaseVariant cut = coded_over(ContentCoding::Zstd, enc(ContentCoding::Zstd, a).substr(0, 100));
  EXPECT_THAT(cut.read_bytes().error().message(), HasSubstr("incomplete frame"));

  // Runs the same checks on an unloaded handle and on one whose content is loaded by open, since
  // both states must answer alike.
  for (bool loaded : {false, true}) {
    IOBaseVariant h = coded_over(ContentCoding::Gzip, enc(ContentCoding::Gzip, "abc"));
    if (loaded) {
      ASSERT_TRUE(h.open());
    }
    auto zero = h.pstream_bytes(0, 0);
    ASSERT_FALSE(zero);
    EXPECT_THAT(zero.error().message(), HasSubstr("byte stream batch_size must be greater than zero"));
    EXPECT_EQ(h.read_range(1'000'000, 0).value(), "");
  }
}

TEST(CodedHandle, WritesAreHeldDecodedAndPublishedAsOneValue) {
  FakeHandle* fake = nullptr;
  IOBaseVariant h = coded_over(ContentCoding::Gzip, "", &fake, "mem://host/data.json.gz", 9);
  // Writing past the end of empty content fills the gap with NUL bytes: 10 of them and then "abc",
  // 13 bytes in all.
  ASSERT_EQ(h.pwrite(10, "abc").value(), 3u);
  EXPECT_EQ(fake->bytes_text(), "") << "nothing reaches the inner handle before a flush";
  EXPECT_TRUE(h.opened());
  EXPECT_EQ(h.read_bytes().value(), std::string(10, '\0') + "abc") << "reads see unpublished writes";
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(dec(ContentCoding::Gzip, fake->bytes_text()), std::string(10, '\0') + "abc");
  // Byte 8 of a gzip header holds the extra flags, where 2 means the strongest compression. This
  // shows that the level passed to the wrapper reached the encoder.
  EXPECT_EQ(static_cast<unsigned char>(fake->bytes_text()[8]), 2) << "level 9 gzip flags";
  // The result is the size before the append, 10 + 3 = 13; the content is then 15 bytes long.
  EXPECT_EQ(h.append_bytes("de").value(), 13u) << "the decoded size, not the stored one";

  // Offset plus length would pass the 64-bit range. The write is refused before it changes
  // anything, so the size below is still 15.
  auto overflow = h.pwrite(UINT64_MAX, "xy");
  ASSERT_FALSE(overflow);
  EXPECT_THAT(overflow.error().message(), HasSubstr("decoded write range exceeds addressable memory"));
  EXPECT_EQ(h.size(), 15u);

  // Closing publishes the appended "de", which had not been flushed, and then drops the loaded
  // content.
  ASSERT_TRUE(h.close());
  EXPECT_FALSE(h.opened());
  EXPECT_EQ(dec(ContentCoding::Gzip, fake->bytes_text()), std::string(10, '\0') + "abcde");
}

TEST(CodedHandle, ReserveTruncateClearRemoveAndWholeWrites) {
  FakeHandle* fake = nullptr;
  const std::string stored = enc(ContentCoding::Zstd, "0123456789");
  IOBaseVariant h = coded_over(ContentCoding::Zstd, stored, &fake);
  // Reserving raises the capacity but leaves the size and the content alone, so it does not count
  // as a change to publish.
  ASSERT_TRUE(h.reserve(1000));
  EXPECT_EQ(h.size(), 10u);
  EXPECT_GE(h.capacity(), 1000u);
  fake->calls.clear();
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(fake->bytes_text(), stored) << "reserve alone publishes nothing";

  ASSERT_TRUE(h.truncate(10));
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(dec(ContentCoding::Zstd, fake->bytes_text()), "0123456789") << "same size still rewrites";
  ASSERT_TRUE(h.truncate(4));
  EXPECT_EQ(h.read_bytes().value(), "0123");

  // A whole write reaches the inner handle at once, with no flush. Empty content still gets a
  // frame, so the stored bytes are not empty.
  ASSERT_TRUE(h.write_bytes(""));
  EXPECT_FALSE(fake->bytes_text().empty()) << "empty content is stored as a complete frame";
  EXPECT_EQ(dec(ContentCoding::Zstd, fake->bytes_text()), "");

  ASSERT_TRUE(h.pwrite(0, "lost"));
  // Clears both sides: the stored bytes become empty and the unpublished "lost" is thrown away, so
  // no later flush can bring it back.
  ASSERT_TRUE(h.clear());
  EXPECT_EQ(fake->bytes_text(), "");
  EXPECT_EQ(h.read_bytes().value(), "") << "unpublished writes are discarded";
  ASSERT_TRUE(h.remove(false));
  // The handle stays usable after a remove; the next write starts from empty content.
  ASSERT_TRUE(h.pwrite(0, "again"));
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(dec(ContentCoding::Zstd, fake->bytes_text()), "again");

  // From here the fake pointer refers to the new handle's inner value.
  IOBaseVariant bad = coded_over(ContentCoding::Gzip, "not gzip", &fake);
  ASSERT_FALSE(bad.write_bytes("new"));
  EXPECT_EQ(fake->bytes_text(), "not gzip") << "what cannot be decoded is left as stored";
}

TEST(CodedHandle, ABombIsRefusedOnEveryPathWhileLongContentIsHeldWhole) {
  const uint64_t floor = coding::kExpansionFloor;
  // Zeros past the floor: Zstandard expands them far past the ratio bound
  // (a bomb); DEFLATE, at level 9 near its ceiling of 1,032 to 1 or at
  // level 1 some 230 times, stays within it (content like any other, held
  // whole however long).
  struct Case {
    ContentCoding coding;
    uint8_t level;
    bool bomb;
  };
  for (const Case c : {Case{ContentCoding::Gzip, 9, false}, Case{ContentCoding::Zstd, 1, true},
                       Case{ContentCoding::Gzip, 1, false}}) {
    SCOPED_TRACE(fmt::format("coding {} level {}", static_cast<int>(c.coding), c.level));
    // The content is 8 MiB of zeros beyond the floor, so every case is longer than the floor and
    // only the expansion ratio separates a bomb from long content.
    const std::string stored = enc(c.coding, std::string(floor + (8 << 20), '\0'), c.level);
    FakeHandle* fake = nullptr;
    IOBaseVariant h = coded_over(c.coding, stored, &fake);
    std::string scratch(16, 'x');
    // Reduces any result type to a Status, so that calls returning strings and counts fit in one
    // table.
    auto status_of = [](auto result) -> Status {
      if (!result) return std::move(result).error();
      return ok();
    };
    const std::vector<std::pair<const char*, std::function<Status()>>> paths = {
        {"read_bytes", [&] { return status_of(h.read_bytes()); }},
        {"read_range", [&] { return status_of(h.read_range(0, UINT64_MAX)); }},
        {"pread", [&] { return status_of(h.pread(floor + 1, std::span<char>(scratch))); }},
        {"stream",
         [&]() -> Status {
           // The stream may be created without trouble and fail only while it is drained, so
           // errors are passed on from both places.
           KS_ASSIGN_OR_RETURN(auto stream, h.pstream_bytes(0, 8 << 20));
           while (auto piece = stream->next()) {
             if (!*piece) return std::move(*piece).error();
           }
           return ok();
         }},
        {"open", [&]() -> Status {
           Status opened = h.open();
           if (opened) { EXPECT_EQ(h.size(), floor + (8 << 20)); }
           // Closes the handle whether or not open succeeded, and returns the result of open
           // afterwards. The loop below relies on the handle being closed.
           KS_TRY(h.close());
           return opened;
         }},
    };
    // The paths run in turn on the same handle, so a refusal on one must not leave loaded content
    // or changed bytes behind for the next.
    for (const auto& [name, run] : paths) {
      SCOPED_TRACE(name);
      Status status = run();
      if (!c.bomb) {
        EXPECT_TRUE(status) << status.error().message();
        continue;
      }
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::Io);
      EXPECT_THAT(status.error().message(), HasSubstr("refused as a decompression bomb"));
      EXPECT_FALSE(h.opened());
      EXPECT_EQ(fake->bytes_text(), stored) << "nothing was written";
    }
    EXPECT_EQ(h.size(), c.bomb ? 0 : floor + (8 << 20)) << "size hides the failure behind 0";
    // A whole write replaces content it could decode, without holding it;
    // a bomb, like any content that cannot be decoded, is left as stored.
    auto rewritten = h.write_bytes("small");
    if (c.bomb) {
      EXPECT_FALSE(rewritten);
      EXPECT_EQ(fake->bytes_text(), stored);
    } else {
      ASSERT_TRUE(rewritten) << rewritten.error().message();
      EXPECT_EQ(dec(c.coding, fake->bytes_text()), "small");
    }
  }
}

TEST(CodedHandle, ReadsAtGrowingOffsetsDecodeTheValueOnce) {
  const std::string content = sample(300'000);
  for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
    SCOPED_TRACE(iobase::content_coding_name(coding).view());
    FakeHandle* fake = nullptr;
    IOBaseVariant h = coded_over(coding, enc(coding, content), &fake);
    // Each new decoder opens one stream on the fake, so counting those calls counts how often
    // decoding started from the beginning.
    auto decodes = [&] { return std::count(fake->calls.begin(), fake->calls.end(), "pstream_bytes"); };
    // A cursor's reads, a page cache's runs and a skip forward continue one
    // decoder.
    std::string read;
    std::string piece(10'000, '\0');
    // Fifteen reads cover bytes 0 to 149,999, then the position jumps to 150,007. The read at
    // 290,007 gets the last 9,993 bytes and the one at 300,007 gets 0, which ends the loop.
    for (uint64_t at = 0;; at += piece.size()) {
      if (at == 150'000) at += 7;  // a gap: skipped, not decoded again
      const uint64_t n = h.pread(at, piece).value();
      if (n == 0) break;
      if (at >= 150'007) { EXPECT_TRUE(piece.substr(0, n) == content.substr(at, n)) << at; }
      if (at < 150'000) read += piece.substr(0, n);
    }
    EXPECT_TRUE(read == content.substr(0, 150'000));
    EXPECT_EQ(decodes(), 1);
    // The kept decoder has already reached the end, so even an offset near the end lies behind it
    // and needs a fresh start.
    EXPECT_EQ(h.read_range(299'990, 10).value(), content.substr(299'990)) << "past the end: a new decoder";
    EXPECT_EQ(decodes(), 2);
    // A read behind the kept decoder starts again from the first byte.
    EXPECT_EQ(h.pread(5, std::span<char>(piece.data(), 4)).value(), 4u);
    EXPECT_EQ(piece.substr(0, 4), content.substr(5, 4));
    EXPECT_EQ(decodes(), 3);

    // Changed stored bytes are decoded anew: through the handle, and behind
    // its back (another size).
    ASSERT_TRUE(h.write_bytes("rewritten"));
    ASSERT_TRUE(h.close());
    EXPECT_EQ(h.pread(0, std::span<char>(piece.data(), 4)).value(), 4u);
    EXPECT_EQ(piece.substr(0, 4), "rewr");
    const std::string other = enc(coding, "another value");
    ASSERT_TRUE(fake->truncate(0));
    ASSERT_TRUE(fake->pwrite(0, other));
    // In "another value" the bytes at offsets 4 to 6 are "her". A decoder kept from the read
    // before would continue in "rewritten" and give "itt".
    EXPECT_EQ(h.pread(4, std::span<char>(piece.data(), 3)).value(), 3u);
    EXPECT_EQ(piece.substr(0, 3), "her");
  }
  // A decoder that failed is not kept: the next read reports the failure too.
  IOBaseVariant bad = coded_over(ContentCoding::Gzip, enc(ContentCoding::Gzip, content).substr(0, 5000));
  std::string buf(1000, '\0');
  uint64_t at = 0;
  Result<uint64_t> n = uint64_t{0};
  while ((n = bad.pread(at, buf)) && *n > 0) at += *n;
  // The loop also stops on a count of 0, so this check shows that the cut value ended with an
  // error and not as a normal end of content.
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message(), HasSubstr("ends early"));
  // The position has not moved since the failure, so the same read must fail again and not look
  // like an empty rest.
  EXPECT_FALSE(bad.pread(at, buf));
}

TEST(CodedHandle, AFailedPublishKeepsTheWritesForTheNextTry) {
  FakeHandle* fake = nullptr;
  IOBaseVariant h = coded_over(ContentCoding::Zlib, enc(ContentCoding::Zlib, "old"), &fake);
  ASSERT_TRUE(h.write_bytes("first"));
  ASSERT_TRUE(h.pwrite(5, " second"));
  // With this limit at 0 the fake takes no bytes, which makes each attempt to publish fail.
  fake->max_write = 0;
  ASSERT_FALSE(h.flush());
  ASSERT_FALSE(h.close());
  EXPECT_TRUE(h.opened()) << "the content stays loaded and marked";
  EXPECT_EQ(h.read_bytes().value(), "first second");
  fake->max_write = UINT64_MAX;
  // No write is repeated after the limit is lifted; the close encodes what the wrapper still
  // holds.
  ASSERT_TRUE(h.close());
  EXPECT_EQ(dec(ContentCoding::Zlib, fake->bytes_text()), "first second");
}

TEST(CodedHandle, WhatCompressWritesReadsBackThroughItsDeclaredCoding) {
  const std::string content = sample(50'000);
  for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zlib, ContentCoding::Deflate,
                               ContentCoding::Zstd}) {
    SCOPED_TRACE(iobase::content_coding_name(coding).view());
    FakeHandle source("mem://host/a.json", content);
    source.set_media_type(media("application/json"));
    auto target = std::make_unique<FakeHandle>("mem://host/packed");
    ASSERT_TRUE(source.compress_into(*target, coding, 3));
    // Read before the target is moved into the wrapper. The coding comes from what compress_into
    // recorded in the media type and not from the loop variable, so a wrong label would show.
    const ContentCoding declared = iobase::coding_of_media_type(&target->media_type());
    IOBaseVariant coded = wrap_in_coding(hold(std::move(target)), declared);
    EXPECT_EQ(coded_layer(coded), coding);
    EXPECT_EQ(coded.media_type().to_string(), "application/json");
    EXPECT_TRUE(coded.read_bytes().value() == content);
  }
}

// A folder can be wrapped, but it has no content of its own to digest, so the call fails with
// NotAtomic.
TEST(CodedHandle, ADigestOfACodedFolderIsRefused) {
  auto folder = std::make_unique<FakeHandle>("mem://host/logs", "", iobase::StorageKind::Directory);
  IOBaseVariant h = wrap_in_coding(hold(std::move(folder)), ContentCoding::Gzip);
  EXPECT_TRUE(h.is_dir());
  EXPECT_FALSE(h.is_atomic());
  auto digest = h.read_digest(digest::DigestAlgorithm::Xxh3_64);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), ErrorKind::NotAtomic);
}

TEST(CodedHandle, IntoInnerPublishesAndHierarchyIsTheInnerHandles) {
  FakeHandle* fake = nullptr;
  IOBaseVariant h = coded_over(ContentCoding::Gzip, "", &fake, "mem://host/year=2024/month=01/part.json.gz");
  EXPECT_EQ(h.partitions().size(), fake->partitions().size());
  EXPECT_EQ(h.uri().to_string(), fake->uri().to_string());
  EXPECT_EQ(h.kind(), iobase::StorageKind::File);
  EXPECT_TRUE(h.is_atomic());
  ASSERT_TRUE(h.pwrite(0, "payload"));
  // Consumes the wrapper and publishes the pending "payload" first. The result can be an error
  // because that publishing can fail.
  auto inner = into_inner(std::move(h));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->handle_kind(), iobase::HandleKind::Buffer);
  EXPECT_EQ(dec(ContentCoding::Gzip, inner->read_bytes().value()), "payload");
}

TEST(CodedHandle, CodingBetweenHandlesUsesTheDecodedBytes) {
  const std::string json = "{\"a\": [1, 2, 3]}";
  auto inner = std::make_unique<FakeHandle>("mem://host/data.json.gz", enc(ContentCoding::Gzip, json));
  inner->set_media_type(media("application/json;encodings=application/gzip"));
  IOBaseVariant gz = wrap_in_coding(hold(std::move(inner)), ContentCoding::Gzip);
  FakeHandle target("mem://host/out");
  // Decodes gzip and encodes the JSON again, so the target holds Zstandard over JSON and not over
  // gzip. The returned size is that of the stored target bytes.
  auto size = gz.compress_into(target, ContentCoding::Zstd, 6);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, target.bytes_text().size());
  EXPECT_EQ(dec(ContentCoding::Zstd, target.bytes_text()), json);
  EXPECT_EQ(target.media_type().to_string(), "application/json;encodings=application/zstd");
  FakeHandle copy("mem://host/copy");
  // Nothing is left to decode, because the wrapper's media type is plain JSON; the call copies the
  // 16 decoded bytes.
  EXPECT_EQ(gz.decompress(copy).value(), json.size()) << "the presented media type names no coding";
  EXPECT_EQ(copy.bytes_text(), json);
}

}  // namespace
}  // namespace kestrum::coded
