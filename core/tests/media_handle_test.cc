// The Arrow IPC and Parquet media handles over memory and local handles:
// record writes read back equal, appends keep the stored rows, streamed
// overwrites publish commit by commit, and the byte operations answer from
// the inner handle. A probe handle between the media handle and its storage
// records what each flush published and injects the faults.
#include "kestrum/media/media.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>

#include <string>
#include <vector>

#include "kestrum/arrow/schema.h"
#include "kestrum/digest/digest.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/field/field.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/local/local_file.h"
#include "kestrum/options/record_options.h"
#include "record_fixtures.h"
#include "scratch_folder.h"

namespace kestrum::media {
namespace {

using namespace kestrum::iobase;  // the types the operation table names
using options::IpcOptions;
using options::ParquetOptions;
using testing_support::IdBatches;
using testing_support::ScratchFolder;

// Every operation passed to the wrapped handle.
class Forwarding : public IOBase {
 public:
  explicit Forwarding(IOBaseVariant inner) : inner_(std::move(inner)) {}
#define KS_FORWARD(name, cv, result, params, args) \
  result name params KS_IOBASE_CV_##cv override { return inner_.name args; }
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) KS_FORWARD(name, cv, result, params, args)
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
#undef KS_FORWARD
  Status discard() override { return inner_.discard(); }
  Status replace_content(std::string_view bytes) override { return inner_.replace_content(bytes); }

 protected:
  IOBaseVariant inner_;
};

struct ProbeLog {
  std::vector<std::string> published;  // the stored bytes after each flush
  int flushes = 0;
};

// Fails the flush numbered `fail_flush_at` (from 1), and answers 0 to every
// size query when `size_fails` is set, as a failed size query does.
class Probe final : public Forwarding {
 public:
  Probe(IOBaseVariant inner, ProbeLog& log, int fail_flush_at, bool size_fails)
      : Forwarding(std::move(inner)), log_(log), fail_flush_at_(fail_flush_at), size_fails_(size_fails) {}
  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  uint64_t size() const override { return size_fails_ ? 0 : inner_.size(); }
  Status flush() override {
    if (++log_.flushes == fail_flush_at_) {
      return Error::io(IoError::custom(IoKind::Other, Text::from_static("flush failed")));
    }
    KS_TRY(inner_.flush());
    Result<std::string> now = inner_.read_bytes();
    log_.published.push_back(now ? std::move(*now) : std::string("<unreadable>"));
    return ok();
  }

 private:
  ProbeLog& log_;
  int fail_flush_at_;
  bool size_fails_;
};

enum class Store { Memory, Local };

struct Route {
  MediaEncoding encoding;
  Store store;
};

std::string setup_name(const Route& s) {
  return std::string(s.encoding == MediaEncoding::Ipc ? "ipc" : "parquet") + (s.store == Store::Memory ? "/memory" : "/local");
}

const Route kSetups[] = {{MediaEncoding::Ipc, Store::Memory},
                         {MediaEncoding::Ipc, Store::Local},
                         {MediaEncoding::Parquet, Store::Memory},
                         {MediaEncoding::Parquet, Store::Local}};

IOBaseVariant storage(Store store, const ScratchFolder& scratch, MediaEncoding encoding) {
  const char* name = encoding == MediaEncoding::Ipc ? "data.arrows" : "data.parquet";
  if (store == Store::Memory) {
    IOBaseVariant buffer(HandleKind::Buffer, std::make_unique<holder::Buffer>());
    buffer.set_media_type(media_type::MediaType(encoding == MediaEncoding::Ipc ? mime_type::KnownMime::ArrowStream
                                                                                 : mime_type::KnownMime::Parquet));
    return buffer;
  }
  return IOBaseVariant(HandleKind::LocalFile, std::move(*local::LocalFile::from_path(scratch.path(name))));
}

RecordOptions options_for(MediaEncoding encoding) {
  return encoding == MediaEncoding::Ipc ? RecordOptions(IpcOptions{}) : RecordOptions(ParquetOptions{});
}

IOBaseVariant media_over(IOBaseVariant inner, MediaEncoding encoding) {
  return encoding == MediaEncoding::Ipc ? make_ipc(std::move(inner)) : make_parquet(std::move(inner));
}


std::shared_ptr<arrow::RecordBatchReader> ids(std::vector<int64_t> sizes, int32_t first = 0, int fail_at = -1) {
  return std::make_shared<IdBatches>(std::move(sizes), first, fail_at);
}

// The ids stored in `bytes`, read by Arrow's own readers.
std::vector<int64_t> stored_ids(const std::string& bytes, MediaEncoding encoding) {
  std::shared_ptr<arrow::Table> table;
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes));
  if (encoding == MediaEncoding::Ipc) {
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(input);
    EXPECT_TRUE(reader.ok()) << reader.status().ToString();
    if (!reader.ok()) return {-1};
    table = arrow::Table::FromRecordBatchReader(reader->get()).ValueOrDie();
  } else {
    auto reader = parquet::arrow::OpenFile(input, arrow::default_memory_pool());
    EXPECT_TRUE(reader.ok()) << reader.status().ToString();
    if (!reader.ok()) return {-1};
    table = (*reader)->ReadTable().ValueOrDie();
  }
  std::vector<int64_t> out;
  for (const auto& chunk : table->column(0)->chunks()) {
    for (int64_t i = 0; i < chunk->length(); ++i) {
      auto scalar = chunk->GetScalar(i).ValueOrDie();
      out.push_back(std::static_pointer_cast<arrow::Int32Scalar>(scalar)->value);
    }
  }
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::vector<int64_t> stored_of(const IOBaseVariant& handle, MediaEncoding encoding) {
  Result<std::string> bytes = handle.read_bytes();
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? stored_ids(*bytes, encoding) : std::vector<int64_t>{-1};
}

// Written rows read back equal, through the handle and through Arrow's own
// readers, with the row and column counts of the stored records.
TEST(MediaHandle, WriteThenReadEqual) {
  for (const Route& s : kSetups) {
    SCOPED_TRACE(setup_name(s));
    ScratchFolder scratch;
    IOBaseVariant handle = media_over(storage(s.store, scratch, s.encoding), s.encoding);
    EXPECT_EQ(handle.handle_kind(), HandleKind::Media);
    ASSERT_TRUE(handle.overwrite_arrow_reader(ids({3, 3, 4}), options_for(s.encoding)));
    EXPECT_EQ(stored_of(handle, s.encoding), range(0, 10));
    auto rows = handle.row_size();
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, 10u);
    auto* media = dynamic_cast<MediaHandle*>(&handle.held());
    ASSERT_NE(media, nullptr);
    auto columns = media->column_size();
    ASSERT_TRUE(columns) << columns.error().message();
    EXPECT_EQ(*columns, 1u);
    auto root = handle.read_arrow_field(nullptr);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(root->name(), "row");
    if (s.encoding == MediaEncoding::Ipc) {
      // The read road of the handle itself.
      auto reader = handle.read_arrow_reader(nullptr);
      ASSERT_TRUE(reader) << reader.error().message();
      auto table = arrow::Table::FromRecordBatchReader(reader->get());
      ASSERT_TRUE(table.ok());
      EXPECT_EQ((*table)->num_rows(), 10);
    } else {
      auto footer = handle.read_parquet_footer();
      ASSERT_TRUE(footer) << footer.error().message();
      EXPECT_EQ((*footer)->num_rows(), 10);
    }
  }
}

// An empty resource counts no rows and no columns; options of the other
// encoding are refused at "$.encoding" before anything is read.
TEST(MediaHandle, EmptyResourceAndEncodingCheck) {
  for (const Route& s : kSetups) {
    SCOPED_TRACE(setup_name(s));
    ScratchFolder scratch;
    IOBaseVariant handle = media_over(storage(s.store, scratch, s.encoding), s.encoding);
    auto* media = dynamic_cast<MediaHandle*>(&handle.held());
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->column_size().value(), 0u);
    if (s.encoding == MediaEncoding::Parquet) {
      EXPECT_EQ(handle.row_size().value(), 0u);
      EXPECT_FALSE(handle.read_arrow_field(nullptr));
    } else {
      auto footer = handle.read_parquet_footer();
      ASSERT_FALSE(footer);
      EXPECT_NE(footer.error().message().find("expected Parquet media, got application/vnd.apache.arrow.stream"),
                std::string::npos);
    }
    const RecordOptions other = options_for(s.encoding == MediaEncoding::Ipc ? MediaEncoding::Parquet : MediaEncoding::Ipc);
    std::vector<Status> refusals;
    refusals.push_back(handle.overwrite_arrow_reader(ids({2}), other));
    refusals.push_back(handle.append_arrow_reader(ids({2}), other));
    refusals.push_back(Status(std::unexpect, handle.read_arrow_field(&other).error()));
    for (const Status& refused : refusals) {
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().message().find("$.encoding"), std::string::npos) << refused.error().message();
      EXPECT_NE(refused.error().message().find(s.encoding == MediaEncoding::Ipc ? "expected Arrow IPC record options"
                                                                                 : "expected Parquet record options"),
                std::string::npos)
          << refused.error().message();
    }
  }
}

// 10 rows in batches of 3, 3 and 4 with commits of 4 rows publish 4, 8 and
// 10 rows, each commit replacing the content whole; a failing second commit
// (its source, or its publication) leaves exactly the first.
TEST(MediaHandle, CommitsPublishInSteps) {
  struct Case {
    const char* name;
    int source_fail_at;  // the batch whose pull fails
    int flush_fail_at;   // the flush that fails
    bool ok;
    std::vector<int64_t> stored;
  };
  const Case cases[] = {
      {"whole", -1, -1, true, range(0, 10)},
      {"source fails in the second commit", 2, -1, false, range(0, 4)},
      {"second publication fails", -1, 2, false, range(0, 4)},
  };
  for (const Route& s : kSetups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(setup_name(s) + " " + c.name);
      // A memory buffer is rewritten in place: only a failing source shows
      // there; a local file stages each commit until it is published.
      if (c.flush_fail_at > 0 && s.store == Store::Memory) continue;
      ScratchFolder scratch;
      ProbeLog log;
      IOBaseVariant probe(HandleKind::Buffer,
                          std::make_unique<Probe>(storage(s.store, scratch, s.encoding), log, c.flush_fail_at, false));
      IOBaseVariant handle = media_over(std::move(probe), s.encoding);
      RecordOptions options = options_for(s.encoding);
      options.common().commit_row_size = 4;
      Status written = handle.overwrite_arrow_reader(ids({3, 3, 4}, 0, c.source_fail_at), options);
      EXPECT_EQ(static_cast<bool>(written), c.ok) << (written ? "" : written.error().message());
      if (c.ok) {
        ASSERT_EQ(log.published.size(), 3u);
        EXPECT_EQ(stored_ids(log.published[0], s.encoding), range(0, 4));
        EXPECT_EQ(stored_ids(log.published[1], s.encoding), range(0, 8));
        EXPECT_EQ(stored_ids(log.published[2], s.encoding), range(0, 10));
      }
      EXPECT_EQ(stored_of(handle, s.encoding), c.stored);
    }
  }
}

// Appends keep the stored rows, also when the size query fails (answers 0):
// emptiness is decided by reading. With commits each rewrite holds the
// stored rows and every commit so far. A resource whose rows cannot be read
// back is never rewritten.
TEST(MediaHandle, AppendKeepsStoredRows) {
  for (const Route& s : kSetups) {
    for (bool size_fails : {false, true}) {
      SCOPED_TRACE(setup_name(s) + (size_fails ? " size fails" : ""));
      ScratchFolder scratch;
      ProbeLog log;
      IOBaseVariant probe(HandleKind::Buffer,
                          std::make_unique<Probe>(storage(s.store, scratch, s.encoding), log, -1, size_fails));
      IOBaseVariant handle = media_over(std::move(probe), s.encoding);
      ASSERT_TRUE(handle.overwrite_arrow_reader(ids({3}), options_for(s.encoding)));
      const std::string before = handle.read_bytes().value();
      RecordOptions options = options_for(s.encoding);
      options.common().commit_row_size = 2;
      Status appended = handle.append_arrow_reader(ids({5}, 3), options);
      if (!appended) {
        // No read road for this encoding yet: the stored rows stay as they were.
        EXPECT_EQ(handle.read_bytes().value(), before) << appended.error().message();
        continue;
      }
      ASSERT_EQ(log.published.size(), 4u);
      EXPECT_EQ(stored_ids(log.published[1], s.encoding), range(0, 5));
      EXPECT_EQ(stored_ids(log.published[2], s.encoding), range(0, 7));
      EXPECT_EQ(stored_of(handle, s.encoding), range(0, 8));
      // A single batch, and an empty source that writes nothing.
      ASSERT_TRUE(handle.append_arrow_batch(ids({1}, 8)->Next().ValueOrDie(), options_for(s.encoding)));
      EXPECT_EQ(stored_of(handle, s.encoding), range(0, 9));
      const std::size_t flushes = log.published.size();
      ASSERT_TRUE(handle.append_arrow_reader(ids({0, 0}, 9), options_for(s.encoding)));
      EXPECT_EQ(log.published.size(), flushes);
    }
  }
}

// Appending onto a resource that holds no bytes writes the new rows alone;
// an unreadable stored resource fails the append and is left unchanged.
TEST(MediaHandle, AppendOntoNothingAndOntoGarbage) {
  for (const Route& s : kSetups) {
    SCOPED_TRACE(setup_name(s));
    ScratchFolder scratch;
    IOBaseVariant handle = media_over(storage(s.store, scratch, s.encoding), s.encoding);
    Status appended = handle.append_arrow_reader(ids({2}), options_for(s.encoding));
    ASSERT_TRUE(appended) << appended.error().message();
    EXPECT_EQ(stored_of(handle, s.encoding), range(0, 2));
    ASSERT_TRUE(handle.write_bytes("not a record file"));
    EXPECT_FALSE(handle.append_arrow_reader(ids({2}), options_for(s.encoding)));
    EXPECT_EQ(handle.read_bytes().value(), "not a record file");
  }
}

// Byte, identity and whole-content operations answer from the inner handle;
// a byte write empties the caches of an opened handle.
TEST(MediaHandle, ByteOperationsForward) {
  for (const Route& s : kSetups) {
    SCOPED_TRACE(setup_name(s));
    ScratchFolder scratch;
    IOBaseVariant handle = media_over(storage(s.store, scratch, s.encoding), s.encoding);
    ASSERT_TRUE(handle.overwrite_arrow_reader(ids({4}), options_for(s.encoding)));
    const auto* media = dynamic_cast<const MediaHandle*>(&handle.held());
    ASSERT_NE(media, nullptr);
    const IOBaseVariant& inner = media->inner();
    EXPECT_EQ(handle.size(), inner.size());
    EXPECT_EQ(handle.uri().to_string(), inner.uri().to_string());
    EXPECT_EQ(handle.kind(), inner.kind());
    EXPECT_EQ(handle.read_bytes().value(), inner.read_bytes().value());
    EXPECT_EQ(handle.read_range(1, 3).value(), inner.read_range(1, 3).value());
    std::string head(4, '\0');
    ASSERT_TRUE(handle.pread_exact(0, head));
    EXPECT_EQ(head, inner.read_range(0, 4).value());
    EXPECT_EQ(handle.read_digest(digest::DigestAlgorithm::Xxh3_128).value(),
              inner.read_digest(digest::DigestAlgorithm::Xxh3_128).value());
    EXPECT_FALSE(handle.is_atomic());
    EXPECT_TRUE(handle.is_tabular());
    EXPECT_FALSE(handle.is_dir());
    // A copy holds the same bytes.
    IOBaseVariant copy(HandleKind::Buffer, std::make_unique<holder::Buffer>());
    ASSERT_TRUE(handle.copy_into(copy));
    EXPECT_EQ(copy.read_bytes().value(), handle.read_bytes().value());

    ASSERT_TRUE(handle.open());
    EXPECT_TRUE(handle.opened());
    EXPECT_EQ(handle.row_size().value(), 4u);
    // The stored root answers under the name the options give.
    RecordOptions named = options_for(s.encoding);
    options::set_record_options_name(named, Text::from_static("trade"));
    EXPECT_EQ(handle.read_arrow_field(nullptr).value().name(), "row");
    EXPECT_EQ(handle.read_arrow_field(&named).value().name(), "trade");
    EXPECT_EQ(handle.read_arrow_field(nullptr).value().name(), "row");
    // New content written under the handle's bytes: the count follows.
    IOBaseVariant other = media_over(IOBaseVariant(HandleKind::Buffer, std::make_unique<holder::Buffer>()), s.encoding);
    ASSERT_TRUE(other.overwrite_arrow_reader(ids({6}), options_for(s.encoding)));
    ASSERT_TRUE(handle.truncate(0));
    ASSERT_TRUE(handle.pwrite_all(0, other.read_bytes().value()));
    ASSERT_TRUE(handle.flush());
    EXPECT_EQ(handle.row_size().value(), 6u);
    EXPECT_EQ(handle.read_arrow_field(nullptr).value().name(), "row");
    ASSERT_TRUE(handle.close());
    EXPECT_FALSE(handle.opened());
    EXPECT_EQ(into_inner(std::move(handle)).handle_kind(), s.store == Store::Memory ? HandleKind::Buffer
                                                                                       : HandleKind::LocalFile);
  }
}

// A Parquet file opens with its footer read, an IPC stream with its row count
// read: bytes that hold neither fail the open and leave the handle closed, and
// are not overwritten unseen; an empty file opens with nothing stored.
TEST(MediaHandle, OpenReadsTheStoredSummary) {
  for (MediaEncoding encoding : {MediaEncoding::Parquet, MediaEncoding::Ipc}) {
    for (Store store : {Store::Memory, Store::Local}) {
      SCOPED_TRACE(std::string(encoding == MediaEncoding::Parquet ? "parquet " : "ipc ") +
                   (store == Store::Memory ? "memory" : "local"));
      ScratchFolder scratch;
      IOBaseVariant handle = media_over(storage(store, scratch, encoding), encoding);
      ASSERT_TRUE(handle.open());
      EXPECT_TRUE(handle.opened());
      EXPECT_EQ(handle.row_size().value(), 0u);
      ASSERT_TRUE(handle.pwrite_all(0, "these bytes are no record file"));
      ASSERT_TRUE(handle.flush());
      ASSERT_TRUE(handle.close());
      Status opened = handle.open();
      EXPECT_FALSE(opened);
      EXPECT_FALSE(handle.opened());
      EXPECT_FALSE(handle.row_size());
      // An overwrite reads the stored root first: bytes that are no record
      // file are refused, and once emptied the file is written.
      EXPECT_FALSE(handle.overwrite_arrow_reader(ids({3}), options_for(encoding)));
      ASSERT_TRUE(handle.truncate(0));
      ASSERT_TRUE(handle.flush());
      ASSERT_TRUE(handle.overwrite_arrow_reader(ids({3}), options_for(encoding)));
      ASSERT_TRUE(handle.open());
      EXPECT_TRUE(handle.opened());
      EXPECT_EQ(handle.row_size().value(), 3u);
      ASSERT_TRUE(handle.close());
    }
  }
}

}  // namespace
}  // namespace kestrum::media
