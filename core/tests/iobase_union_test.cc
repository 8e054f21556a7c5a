// The handle union answers each operation in the way fixed for it: the views
// answer the held handle, passed operations reach the held handle's own
// version, and computed and default operations run the default body on the
// union, so the held handle sees only the primitive steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>

#include "iobase_fake.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::iobase {
namespace {

using fixtures::FakeHandle;

// How the union answers an operation, as ops.def gives it, row by row.
enum class UnionWay : uint8_t { View, Pass, Computed, Default };
// One row of the operation table: its number, its name and the way the union answers it.
struct OperationRow {
  std::size_t index;
  std::string_view name;
  UnionWay way;
};
// The macro is defined just for this include, so each row of ops.def expands to one OperationRow;
// the columns for signature and body are ignored. The table follows the definition file by itself,
// and no second list of rows has to be kept.
constexpr OperationRow kOperations[] = {
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) OperationRow{index, #name, UnionWay::way},
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
};

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i)
    if (kOperations[i].index != i) return false;
  return true;
}
// Makes a row's position equal to its number, which the fixed positions checked further down rely
// on. A moved or misnumbered row stops the build.
static_assert(rows_in_order(), "ops.def rows are numbered in order from 0");

// Record options are only handed along by the defaults, never read.
const RecordOptions& some_options() {
  alignas(64) static char storage[64];
  return reinterpret_cast<const RecordOptions&>(storage);
}

// One call of every operation, by name.
std::map<std::string, std::function<void(IOBase&)>> every_call() {
  // Keyed by operation name, so that the table rows can find their call and can strike it off once
  // it has run.
  std::map<std::string, std::function<void(IOBase&)>> calls;
  // The lambdas that capture this reference outlive the function. That works because it refers to
  // static storage, not to a local object.
  const RecordOptions& o = some_options();
  // The answers are thrown away here and below. Many calls pass null or minimal arguments and may
  // well fail; what matters is which methods of the held handle they reach.
  calls["as_io_base"] = [](IOBase& h) { (void)std::as_const(h).as_io_base(); };
  calls["as_io_base_mut"] = [](IOBase& h) { (void)h.as_io_base_mut(); };
  calls["row_size"] = [](IOBase& h) { (void)h.row_size(); };
  calls["read_stored_schema"] = [](IOBase& h) { (void)h.read_stored_schema(); };
  calls["record_options"] = [](IOBase& h) { (void)h.record_options(); };
  calls["read_parquet_footer"] = [](IOBase& h) { (void)h.read_parquet_footer(); };
  calls["read_parquet_geospatial_statistics"] = [](IOBase& h) { (void)h.read_parquet_geospatial_statistics("g"); };
  calls["read_arrow_field"] = [](IOBase& h) { (void)h.read_arrow_field(nullptr); };
  calls["read_arrow_reader"] = [](IOBase& h) { (void)h.read_arrow_reader(nullptr); };
  calls["read_arrow"] = [](IOBase& h) { (void)h.read_arrow(nullptr); };
  calls["write_arrow"] = [](IOBase& h) { (void)h.write_arrow(nullptr, iomode::WriteMode::Overwrite, nullptr); };
  calls["write_arrow_reader"] = [&o](IOBase& h) {
    (void)h.write_arrow_reader(nullptr, iomode::WriteMode::Append, o);
  };
  calls["overwrite_arrow_reader"] = [&o](IOBase& h) { (void)h.overwrite_arrow_reader(nullptr, o); };
  calls["write_arrow_records"] = [&o](IOBase& h) { (void)h.write_arrow_records(nullptr, o); };
  calls["overwrite_arrow_batch"] = [&o](IOBase& h) { (void)h.overwrite_arrow_batch(nullptr, o); };
  calls["write_arrow_batch"] = [&o](IOBase& h) { (void)h.write_arrow_batch(nullptr, iomode::WriteMode::Merge, o); };
  calls["append_arrow_reader"] = [&o](IOBase& h) { (void)h.append_arrow_reader(nullptr, o); };
  calls["append_arrow_batch"] = [&o](IOBase& h) { (void)h.append_arrow_batch(nullptr, o); };
  calls["merge_arrow_reader"] = [&o](IOBase& h) { (void)h.merge_arrow_reader(nullptr, o); };
  calls["merge_arrow_batch"] = [&o](IOBase& h) { (void)h.merge_arrow_batch(nullptr, o); };
  calls["pread"] = [](IOBase& h) {
    char b[4];
    (void)h.pread(0, b);
  };
  calls["pstream_bytes"] = [](IOBase& h) { (void)h.pstream_bytes(0, 4); };
  calls["pwrite"] = [](IOBase& h) { (void)h.pwrite(0, "ab"); };
  calls["size"] = [](IOBase& h) { (void)h.size(); };
  calls["capacity"] = [](IOBase& h) { (void)h.capacity(); };
  calls["reserve"] = [](IOBase& h) { (void)h.reserve(8); };
  calls["truncate"] = [](IOBase& h) { (void)h.truncate(1); };
  calls["uri"] = [](IOBase& h) { (void)h.uri(); };
  calls["url"] = [](IOBase& h) { (void)h.url(); };
  calls["bound_location"] = [](IOBase& h) { (void)h.bound_location(); };
  calls["modified_ns"] = [](IOBase& h) { (void)h.modified_ns(); };
  calls["media_type"] = [](IOBase& h) { (void)h.media_type(); };
  calls["set_media_type"] = [](IOBase& h) { h.set_media_type(media_type::MediaType(mime_type::KnownMime::Csv)); };
  calls["flush"] = [](IOBase& h) { (void)h.flush(); };
  calls["open"] = [](IOBase& h) { (void)h.open(); };
  calls["opened"] = [](IOBase& h) { (void)h.opened(); };
  calls["closed"] = [](IOBase& h) { (void)h.closed(); };
  calls["close"] = [](IOBase& h) { (void)h.close(); };
  calls["parent"] = [](IOBase& h) { (void)h.parent(); };
  calls["joinpath"] = [](IOBase& h) { (void)h.joinpath("x"); };
  calls["ls"] = [](IOBase& h) { (void)h.ls(true, false); };
  calls["glob"] = [](IOBase& h) { (void)h.glob("*", false); };
  calls["partitions"] = [](IOBase& h) { (void)h.partitions(); };
  calls["children_where"] = [](IOBase& h) { (void)h.children_where({}, false); };
  calls["kind"] = [](IOBase& h) { (void)h.kind(); };
  calls["checked_kind"] = [](IOBase& h) { (void)h.checked_kind(); };
  calls["is_dir"] = [](IOBase& h) { (void)h.is_dir(); };
  calls["is_atomic"] = [](IOBase& h) { (void)h.is_atomic(); };
  calls["is_tabular"] = [](IOBase& h) { (void)h.is_tabular(); };
  calls["is_io"] = [](IOBase& h) { (void)h.is_io(); };
  calls["is_empty"] = [](IOBase& h) { (void)h.is_empty(); };
  calls["codec"] = [](IOBase& h) { (void)h.codec(); };
  calls["pread_exact"] = [](IOBase& h) {
    char b[2];
    (void)h.pread_exact(0, b);
  };
  calls["read_bytes"] = [](IOBase& h) { (void)h.read_bytes(); };
  calls["read_scalar"] = [](IOBase& h) { (void)h.read_scalar(nullptr); };
  calls["write_scalar"] = [](IOBase& h) { (void)h.write_scalar(Scalar::null()); };
  calls["read_range"] = [](IOBase& h) { (void)h.read_range(0, 2); };
  calls["read_digest"] = [](IOBase& h) { (void)h.read_digest(digest::DigestAlgorithm::Xxh64); };
  calls["read_range_digest"] = [](IOBase& h) { (void)h.read_range_digest(0, 2, digest::DigestAlgorithm::Xxh32); };
  calls["pwrite_all"] = [](IOBase& h) { (void)h.pwrite_all(0, "xy"); };
  calls["append_bytes"] = [](IOBase& h) { (void)h.append_bytes("xy"); };
  calls["write_bytes"] = [](IOBase& h) { (void)h.write_bytes("xy"); };
  calls["clear"] = [](IOBase& h) { (void)h.clear(); };
  calls["remove"] = [](IOBase& h) { (void)h.remove(true); };
  // Wraps an operation that needs a second handle and gives it a new target on every call. The
  // target keeps its own call record, so what is done to it does not show up in the record of the
  // handle under test.
  auto into = [](auto op) { return [op](IOBase& h) { FakeHandle target; (void)op(h, target); }; };
  calls["copy_into"] = into([](IOBase& h, IOBase& t) { return h.copy_into(t); });
  calls["move_into"] = into([](IOBase& h, IOBase& t) { return h.move_into(t); });
  calls["compress"] = into([](IOBase& h, IOBase& t) { return h.compress(t, ContentCoding::Gzip); });
  calls["compress_into"] = into([](IOBase& h, IOBase& t) { return h.compress_into(t, ContentCoding::Zstd, 3); });
  calls["decompress"] = into([](IOBase& h, IOBase& t) { return h.decompress(t); });
  calls["decompress_into"] = into([](IOBase& h, IOBase& t) { return h.decompress_into(t, ContentCoding::Zlib); });
  return calls;
}

// The ways of the handle union, as the interface fixes them.
UnionWay expected_way(std::string_view name) {
  // Lists just the operations that are not passed on. The list is written out by hand and not
  // derived from ops.def, so changing a way there without changing it here fails the test.
  static const std::map<std::string_view, UnionWay> kNotPassed = {
      {"as_io_base", UnionWay::View},        {"as_io_base_mut", UnionWay::View},
      {"read_arrow", UnionWay::Default},     {"write_arrow", UnionWay::Default},
      {"write_arrow_reader", UnionWay::Default}, {"write_arrow_batch", UnionWay::Default},
      {"closed", UnionWay::Computed},        {"children_where", UnionWay::Default},
      {"is_dir", UnionWay::Computed},        {"is_io", UnionWay::Computed},
      {"is_empty", UnionWay::Computed},      {"codec", UnionWay::Computed},
      {"pread_exact", UnionWay::Default},    {"read_scalar", UnionWay::Default},
      {"write_scalar", UnionWay::Default},   {"read_digest", UnionWay::Default},
      {"read_range_digest", UnionWay::Default}, {"pwrite_all", UnionWay::Default},
      {"append_bytes", UnionWay::Default},   {"write_bytes", UnionWay::Default},
      {"copy_into", UnionWay::Default},      {"move_into", UnionWay::Default},
      {"compress", UnionWay::Default},       {"compress_into", UnionWay::Default},
      {"decompress", UnionWay::Default},     {"decompress_into", UnionWay::Default},
  };
  auto found = kNotPassed.find(name);
  // A name missing from the list is expected to be passed, so a new operation with any other way
  // needs an entry above.
  return found == kNotPassed.end() ? UnionWay::Pass : found->second;
}

// Runs each table row against a new fake handle and judges the road by the names the fake
// recorded. Adding an operation means adding its row, its call in every_call, and the count below;
// one that is not passed on needs an entry in expected_way too.
TEST(HandleUnion, EachOperationReachesTheHeldHandleInItsWay) {
  const std::span<const OperationRow> table(kOperations);
  ASSERT_EQ(table.size(), 70u);
  // Pins a few positions, so that inserting a row in the middle is noticed even when all the later
  // rows are renumbered. checked_kind holds the last number and does not sit beside kind.
  EXPECT_EQ(table[19].name, "merge_arrow_batch");
  EXPECT_EQ(table[20].name, "pread");
  EXPECT_EQ(table[68].name, "decompress_into");
  EXPECT_EQ(table[69].name, "checked_kind");
  auto calls = every_call();
  for (const OperationRow& row : table) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(row.way, expected_way(name));
    // Looked up before the call because operator[] on a map would insert an empty function for a
    // missing name, and calling that throws.
    ASSERT_TRUE(calls.contains(name));
    // Points into the handle created next, which owns the fake, so it may be used only within this
    // pass of the loop.
    FakeHandle* fake = nullptr;
    auto handle = fixtures::hold(std::make_unique<FakeHandle>("mem://host/data", "abcdef"), &fake);
    calls[name](handle);
    // A passed operation must be the first thing recorded. Entries after it do not matter, since
    // the fake's own version may call further methods.
    const bool reached_itself = !fake->calls.empty() && fake->calls.front() == name;
    // For the other ways the name must be absent from the whole record, not just from its front.
    // append_bytes, for example, leaves "size", "pwrite" and "flush", but never its own name.
    const bool reached_at_all = std::count(fake->calls.begin(), fake->calls.end(), name) > 0;
    switch (row.way) {
      case UnionWay::Pass: EXPECT_TRUE(reached_itself); break;
      case UnionWay::View:  // the held handle itself, without calling it
      case UnionWay::Computed:
      case UnionWay::Default: EXPECT_FALSE(reached_at_all); break;
    }
    calls.erase(name);
  }
  // Every row struck off its call, so a leftover is a call whose name has no row in ops.def.
  // Together with the lookup in the loop this checks the names in both directions.
  EXPECT_TRUE(calls.empty());
}

TEST(HandleUnion, ViewsAnswerTheHeldHandleAndACodedHandlesCoding) {
  FakeHandle* fake = nullptr;
  auto plain = fixtures::hold(std::make_unique<FakeHandle>(), &fake);
  // Compares addresses: the view is the held object, neither the union around it nor a copy.
  EXPECT_EQ(&plain.as_io_base(), fake);
  EXPECT_EQ(&plain.as_io_base_mut(), fake);

  // A coded handle answers its view with the coding it holds.
  struct Coding : FakeHandle {
    // A separate handle inside the wrapper, so that the address of the view tells which of the two
    // was answered.
    FakeHandle inner;
    const IOBase& as_io_base() const override { return inner; }
    IOBase& as_io_base_mut() override { return inner; }
  };
  auto coding = std::make_unique<Coding>();
  // Taken before the wrapper is moved into the union. Moving the unique_ptr leaves the object
  // where it is, so the address can still be compared afterwards.
  const IOBase* inner = &coding->inner;
  // The kind given here decides how the view is answered, not the class of the object. The same
  // Coding class held as Buffered below is answered as itself, and its own view override is not
  // used.
  IOBaseVariant coded(HandleKind::Coded, std::move(coding));
  EXPECT_EQ(&coded.as_io_base(), inner);
  EXPECT_EQ(&coded.as_io_base_mut(), inner);
  // Any other wrapper is answered as itself.
  auto buffered_coding = std::make_unique<Coding>();
  const IOBase* buffered_self = buffered_coding.get();
  IOBaseVariant buffered(HandleKind::Buffered, std::move(buffered_coding));
  EXPECT_EQ(&buffered.as_io_base(), buffered_self);
}

// A handle whose own answers disagree with the union's formulas.
struct Contrarian : FakeHandle {
  using FakeHandle::FakeHandle;
  // Each override returns the opposite of what the union is expected to compute, so passing any of
  // the five on to the held handle would turn its check around.
  bool closed() const override { return false; }
  bool is_dir() const override { return true; }
  bool is_io() const override { return false; }
  bool is_empty() const override { return false; }
  std::optional<ContentCoding> codec() const override { return ContentCoding::Deflate; }
};

TEST(HandleUnion, ComputedAnswersFollowTheFormulasNotTheHeldAnswers) {
  // The content is empty on purpose: is_empty must come out true from the size, although the held
  // handle says false.
  auto handle = fixtures::hold(std::make_unique<Contrarian>("mem://h/x", ""));
  EXPECT_TRUE(handle.closed());
  EXPECT_FALSE(handle.is_dir());
  EXPECT_TRUE(handle.is_io());
  EXPECT_TRUE(handle.is_empty());
  EXPECT_EQ(handle.codec(), std::nullopt);
}

TEST(HandleUnion, IsDirAndIsIoByKindAndPredicates) {
  // Whatever holds other entries counts as a directory: tables, namespaces and catalogs as well as
  // plain directories. An unknown kind does not.
  const std::pair<StorageKind, bool> kinds[] = {
      {StorageKind::Memory, false},   {StorageKind::File, false},    {StorageKind::Directory, true},
      {StorageKind::Table, true},     {StorageKind::Namespace, true}, {StorageKind::Catalog, true},
      {StorageKind::Unknown, false},
  };
  for (auto [kind, container] : kinds) {
    auto handle = fixtures::hold(std::make_unique<FakeHandle>("mem://h/x", "", kind));
    EXPECT_EQ(handle.is_dir(), container) << storage_kind_name(kind).view();
  }
  struct Case {
    // asks_tabular says whether the held handle's is_tabular is expected to be called at all.
    bool atomic, tabular, io, asks_tabular;
  };
  // is_io is true when the handle is atomic or tabular, and atomic is asked first. In the first
  // row that settles it, so is_tabular must not be called, which matters if the answer is costly
  // to find.
  const Case cases[] = {{true, false, true, false}, {false, true, true, true}, {false, false, false, true}};
  for (const Case& c : cases) {
    FakeHandle* fake = nullptr;
    auto handle = fixtures::hold(std::make_unique<FakeHandle>(), &fake);
    fake->atomic = c.atomic;
    fake->tabular = c.tabular;
    EXPECT_EQ(handle.is_io(), c.io);
    EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "is_tabular") > 0, c.asks_tabular);
  }
}

TEST(HandleUnion, CodecReadsTheLastEncoding) {
  using mime_type::KnownMime;
  using mime_type::MimeType;
  // Only the last encoding counts, being the outermost one: Zlib then Zstd gives Zstd, and the
  // reverse order gives Zlib. When the last one has no content coding, as with Brotli, the answer
  // is nothing, and the Gzip before it is not used instead. The last row shows that a type parsed
  // from its "x-" name is recognized as well.
  const std::pair<std::vector<MimeType>, std::optional<ContentCoding>> cases[] = {
      {{}, std::nullopt},
      {{KnownMime::Gzip}, ContentCoding::Gzip},
      {{KnownMime::Zlib, KnownMime::Zstd}, ContentCoding::Zstd},
      {{KnownMime::Zstd, KnownMime::Zlib}, ContentCoding::Zlib},
      {{KnownMime::Gzip, KnownMime::Brotli}, std::nullopt},
      {{*mime_type::parse_mime_type("application/x-deflate", "MIME type", 0)}, ContentCoding::Deflate},
  };
  for (const auto& [codings, expected] : cases) {
    auto handle = fixtures::hold(std::make_unique<FakeHandle>());
    // No encodings are passed as a null pointer and not as an empty list.
    handle.set_media_type(media_type::MediaType(
        KnownMime::Csv, codings.empty() ? nullptr : std::make_shared<const std::vector<MimeType>>(codings)));
    EXPECT_EQ(handle.codec(), expected) << codings.size();
  }
}

TEST(HandleUnion, WholeWritesRunThePrimitivesOfTheHeldHandle) {
  FakeHandle* fake = nullptr;
  auto handle = fixtures::hold(std::make_unique<FakeHandle>("mem://h/x", "old content"), &fake);
  ASSERT_TRUE(handle.write_bytes("new"));
  EXPECT_EQ(fake->bytes_text(), "new");
  // The order is part of the check. Truncating first keeps the tail of a longer old value from
  // surviving: "new" written over "old content" without it would leave "new content".
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"truncate", "pwrite", "flush"}));
  // Cleared so that the next comparison sees the steps of the append alone.
  fake->calls.clear();
  auto landed = handle.append_bytes("er");
  ASSERT_TRUE(landed);
  // The answer is the offset where the bytes landed, which is the old length of 3, and not the
  // number of bytes written, which is 2.
  EXPECT_EQ(*landed, 3u);
  EXPECT_EQ(fake->bytes_text(), "newer");
  // An append that answers has published.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"size", "pwrite", "flush"}));
}

TEST(HandleUnion, RecordWritesRefuseReadonlyAndRandomModes) {
  using iomode::WriteMode;
  // Both entry points must refuse these modes, and each message names the operation that was
  // called. The reader and batch are null, so the refusal has to come from the mode before either
  // is used.
  for (WriteMode mode : {WriteMode::ReadOnly, WriteMode::Random}) {
    auto handle = fixtures::hold(std::make_unique<FakeHandle>());
    auto reader = handle.write_arrow_reader(nullptr, mode, some_options());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(),
              "invalid record value at $.mode: write mode readonly or random is not supported for write_arrow_reader");
    auto batch = handle.write_arrow_batch(nullptr, mode, some_options());
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(),
              "invalid record value at $.mode: write mode readonly or random is not supported for write_arrow_batch");
  }
  // The other modes reach the fixed-mode operations of the held handle.
  const std::pair<WriteMode, const char*> roads[] = {{WriteMode::Overwrite, "overwrite_arrow_reader"},
                                                     {WriteMode::Append, "append_arrow_reader"},
                                                     {WriteMode::Merge, "merge_arrow_reader"}};
  // Follows the three modes that have an operation of their own. Just the first recorded call is
  // checked, because the null reader makes the outcome of the write itself meaningless here.
  for (auto [mode, road] : roads) {
    FakeHandle* fake = nullptr;
    auto handle = fixtures::hold(std::make_unique<FakeHandle>(), &fake);
    (void)handle.write_arrow_reader(nullptr, mode, some_options());
    EXPECT_EQ(fake->calls.front(), road);
  }
}

TEST(StorageNames, KindsAndCodingsHaveTheirFixedNames) {
  EXPECT_EQ(storage_kind_name(StorageKind::Memory).view(), "memory");
  EXPECT_EQ(storage_kind_name(StorageKind::Unknown).view(), "unknown");
  EXPECT_EQ(content_coding_name(ContentCoding::Deflate).view(), "deflate");
  // Handle kinds are named as their enumerators are spelled, capitals included, while storage
  // kinds and codings have lower-case names. Code that compares or stores these texts depends on
  // the exact spelling.
  EXPECT_EQ(handle_kind_name(HandleKind::ZipMember).view(), "ZipMember");
  EXPECT_EQ(handle_kind_name(HandleKind::Media).view(), "Media");
}

}  // namespace
}  // namespace kestrum::iobase
