#include "kestrum/parquet/writer.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer.h>
#include <arrow/chunked_array.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/memory_pool.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/util/base64.h>
#include <arrow/util/compression.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/thread_pool.h>
#include <cxxabi.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/schema.h>
#include <parquet/properties.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/batches.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/required.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/handle_sink.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/parallel/scoped.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/parquet/extension.h"
#include "kestrum/parquet/footer.h"

namespace kestrum::parquet_bridge {

namespace {

using options::ParquetCodec;

struct CodecChoice {
  arrow::Compression::type type;
  bool leveled;
};

// Parquet's "LZ4" codec is the Hadoop framing (Parquet C++'s LZ4_HADOOP);
// "LZ4_RAW" is the bare block format (its LZ4).
CodecChoice codec_choice(ParquetCodec codec) {
  switch (codec) {
    case ParquetCodec::Uncompressed: return {arrow::Compression::UNCOMPRESSED, false};
    case ParquetCodec::Snappy: return {arrow::Compression::SNAPPY, false};
    case ParquetCodec::Gzip: return {arrow::Compression::GZIP, true};
    case ParquetCodec::Lzo: return {arrow::Compression::LZO, false};
    case ParquetCodec::Brotli: return {arrow::Compression::BROTLI, true};
    case ParquetCodec::Lz4: return {arrow::Compression::LZ4_HADOOP, false};
    case ParquetCodec::Zstd: return {arrow::Compression::ZSTD, true};
    case ParquetCodec::Lz4Raw: return {arrow::Compression::LZ4, false};
  }
  return {arrow::Compression::UNCOMPRESSED, false};
}

// Display form of a schema on one line, cut to 64 characters.
std::string schema_excerpt(const arrow::Schema& schema) {
  std::string text;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i) text += ", ";
    text += schema.field(i)->ToString();
  }
  if (text.size() > 64) {
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "…";
  }
  return text;
}

ArrowRecordError batch_mismatch(uint64_t index, std::string_view reason, const arrow::Schema& written,
                                const arrow::Schema& batch) {
  std::string diff = "≠ batch " + std::to_string(index) + " " + std::string(reason) + "\n  − " +
                     schema_excerpt(written) + "\n  + " + schema_excerpt(batch);
  return ArrowRecordError::schema_mismatch(index, Text::from_static("$"), Text::copy_unchecked(diff));
}

}  // namespace

// Named (not anonymous): the writer's state, declared in the header, holds one.
namespace writer_detail {

// The executor the Parquet writer hands its per-column encoding tasks to
// (one task per top-level column, submitted in column order). Outside a
// fan-out it runs each task at once on the submitting thread. In a fan-out it
// holds the tasks until all have arrived, then the submitting thread and the
// other scoped workers claim them, the largest column first.
class ColumnTaskExecutor final : public arrow::internal::Executor {
 public:
  int GetCapacity() override { return 1; }

  void run_here() {
    std::lock_guard lock(mutex_);
    fanning_ = false;
  }

  // `claim_order` lists the column indices, the first to claim last.
  void fan_out(std::vector<uint32_t> claim_order) {
    std::lock_guard lock(mutex_);
    fanning_ = true;
    closed_ = false;
    submitted_ = 0;
    tasks_.clear();
    tasks_.resize(claim_order.size());
    claim_order_ = std::move(claim_order);
    ran_ = 0;
  }

  // The tasks the last fan-out ran.
  uint64_t fanned_tasks() const noexcept { return ran_.load(std::memory_order_relaxed); }

  // A worker other than the submitting one: waits until every task has
  // arrived or the submitter is done, then claims.
  void work() {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || submitted_ == tasks_.size(); });
    }
    claim_all();
  }

  // The submitter has returned: no task will arrive any more.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      fanning_ = false;
    }
    cv_.notify_all();
  }

 protected:
  arrow::Status SpawnReal(arrow::internal::TaskHints, arrow::internal::FnOnce<void()> task, arrow::StopToken,
                          StopCallback&& stop) override {
    Task entry{std::move(task), std::move(stop)};
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      if (fanning_ && submitted_ < tasks_.size()) {
        tasks_[submitted_++] = std::move(entry);
        last = submitted_ == tasks_.size();
      } else {
        lock.unlock();
        run(entry);
        return arrow::Status::OK();
      }
    }
    if (last) {
      cv_.notify_all();
      claim_all();
    }
    return arrow::Status::OK();
  }

 private:
  struct Task {
    arrow::internal::FnOnce<void()> body;
    StopCallback stop;
  };

  // A task that throws would leave its future unfinished and its waiter
  // blocked: the failure finishes the future instead.
  static void run(Task& task) {
    std::string failure;
    try {
      std::move(task.body)();
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception from Parquet C++";
    }
    if (task.stop) std::move(task.stop)(arrow::Status::IOError(failure));
  }

  void claim_all() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (claim_order_.empty()) return;
        task = std::move(tasks_[claim_order_.back()]);
        claim_order_.pop_back();
      }
      // A column whose task never arrived (the submitter failed first).
      if (!task.body) continue;
      run(task);
      ran_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool fanning_ = false;
  bool closed_ = false;
  uint64_t submitted_ = 0;
  std::vector<Task> tasks_;
  std::vector<uint32_t> claim_order_;
  std::atomic<uint64_t> ran_{0};
};

// The writer's view of the caller's stream. A writer dropped without a
// successful close shuts it first: Parquet C++ ends a file with its footer
// when it is destroyed, and a failed or abandoned write would then look
// complete.
class GatedOutputStream final : public arrow::io::OutputStream {
 public:
  explicit GatedOutputStream(std::shared_ptr<arrow::io::OutputStream> inner) : inner_(std::move(inner)) {}

  void shut() noexcept { shut_ = true; }

  arrow::Status Close() override { return shut_ ? arrow::Status::OK() : inner_->Close(); }
  arrow::Result<int64_t> Tell() const override { return inner_->Tell(); }
  bool closed() const override { return shut_ || inner_->closed(); }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    return shut_ ? refused() : inner_->Write(data, nbytes);
  }
  arrow::Status Write(const std::shared_ptr<arrow::Buffer>& data) override {
    return shut_ ? refused() : inner_->Write(data);
  }
  arrow::Status Flush() override { return shut_ ? arrow::Status::OK() : inner_->Flush(); }

 private:
  static arrow::Status refused() { return arrow::Status::Invalid("the Parquet writer was dropped unfinished"); }

  std::shared_ptr<arrow::io::OutputStream> inner_;
  bool shut_ = false;
};

}  // namespace writer_detail

ArrowResult<ParquetWriterSettings> parquet_writer_properties(const options::ParquetOptions& options) {
  const CodecChoice codec = codec_choice(options.compression.codec);
  const std::string name = options::parquet_compression_text(options.compression);
  if (codec.type == arrow::Compression::LZO)
    return ArrowRecordError::unsupported(
        Word::from_static("parquet compression"),
        Text::from_static("Parquet C++ cannot write LZO pages; choose another compression"));
  if (!arrow::util::Codec::IsAvailable(codec.type))
    return ArrowRecordError::unsupported(Word::from_static("parquet compression"),
                                         Text::copy_unchecked("this build cannot write " + name + " pages"));
  ParquetWriterSettings settings;
  settings.rows_per_group = std::max<uint64_t>(1, options.max_row_group_size);
  parquet::WriterProperties::Builder builder;
  builder.compression(codec.type);
  builder.dictionary_pagesize_limit(kParquetDictionaryLimit);
  if (codec.leveled) builder.compression_level(options.compression.level);
  // The writer cuts the groups itself; the library's bound only has to let
  // the longest of them through.
  uint64_t longest_group = settings.rows_per_group;
  for (uint64_t rows : options.leading_row_groups) longest_group = std::max(longest_group, rows);
  builder.max_row_group_length(static_cast<int64_t>(
      std::min<uint64_t>(longest_group, std::numeric_limits<int64_t>::max())));
  if (!options.sorting_columns.empty()) {
    std::vector<parquet::SortingColumn> sorting;
    for (const auto& column : options.sorting_columns) {
      sorting.push_back(parquet::SortingColumn{column.column, column.descending, column.nulls_first});
    }
    builder.set_sorting_columns(std::move(sorting));
  }
  auto built = parquet_call([&] {
    settings.properties = builder.build();
    return arrow::Status::OK();
  });
  if (!built) return std::move(built).error();
  if (!options.key_value_metadata.empty()) {
    auto metadata = std::make_shared<arrow::KeyValueMetadata>();
    for (const auto& [key, value] : options.key_value_metadata)
      metadata->Append(std::string(key.view()), value ? std::string(value->view()) : std::string());
    settings.key_value_metadata = std::move(metadata);
  }
  return settings;
}

ArrowStatus check_column_leaves(std::string_view name, uint64_t writers, uint64_t leaves) {
  if (writers == leaves) return {};
  return error_from_parquet("expected " + std::to_string(writers) + " leaf columns under " + quoted(name) + ", got " +
                            std::to_string(leaves));
}

uint64_t arrow_leaf_count(const arrow::DataType& type) {
  const arrow::DataType* t = &type;
  if (t->id() == arrow::Type::EXTENSION) t = static_cast<const arrow::ExtensionType&>(*t).storage_type().get();
  if (!arrow::is_nested(t->id())) return 1;
  uint64_t leaves = 0;
  for (const auto& child : t->fields()) leaves += arrow_leaf_count(*child->type());
  return leaves;
}

namespace {

uint64_t parquet_leaf_count(const parquet::schema::Node& node) {
  if (!node.is_group()) return 1;
  const auto& group = static_cast<const parquet::schema::GroupNode&>(node);
  uint64_t leaves = 0;
  for (int i = 0; i < group.field_count(); ++i) leaves += parquet_leaf_count(*group.field(i));
  return leaves;
}

// A schema of our own making (the extension columns) must give every
// top-level column as many leaf writers as its data has leaves.
ArrowStatus check_schema_leaves(const arrow::Schema& schema, const parquet::SchemaDescriptor& written) {
  const parquet::schema::GroupNode& root = *written.group_node();
  KS_ASSERT(root.field_count() == schema.num_fields(), "a Parquet schema of our making has a node per top-level column");
  for (int i = 0; i < schema.num_fields(); ++i)
    KS_TRY(check_column_leaves(schema.field(i)->name(), parquet_leaf_count(*root.field(i)),
                               arrow_leaf_count(*schema.field(i)->type())));
  return {};
}

// The footer metadata a file opened from an Arrow schema gets: the schema's
// own metadata and the serialized Arrow schema, so a file written under a
// schema of our own making reads back the fields (and their metadata) that
// were written, as every other file does.
arrow::Result<std::shared_ptr<const arrow::KeyValueMetadata>> arrow_footer_metadata(const arrow::Schema& schema,
                                                                                    arrow::MemoryPool* pool) {
  std::shared_ptr<arrow::KeyValueMetadata> out =
      schema.metadata() ? schema.metadata()->Copy() : std::make_shared<arrow::KeyValueMetadata>();
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> serialized, arrow::ipc::SerializeSchema(schema, pool));
  ARROW_RETURN_NOT_OK(out->Set("ARROW:schema", arrow::util::base64_encode(serialized->ToString())));
  return out;
}

}  // namespace

uint64_t parquet_encode_threads(uint64_t pending_bytes, uint64_t columns, uint64_t worker_limit) noexcept {
  if (pending_bytes < kParquetParallelFloor) return 1;
  return std::max<uint64_t>(1, std::min(columns, worker_limit));
}

struct ParquetRecordWriter::State {
  // Declared before the file writer, which keeps a pointer to it.
  writer_detail::ColumnTaskExecutor executor;
  std::shared_ptr<writer_detail::GatedOutputStream> sink;
  std::shared_ptr<arrow::Schema> schema;
  std::unique_ptr<parquet::arrow::FileWriter> file;
  uint64_t rows_per_group = 1;
  // The row counts of the first groups, then groups of rows_per_group.
  std::vector<uint64_t> leading_groups;
  uint64_t groups_ended = 0;
  uint64_t worker_limit = 1;
  uint64_t rows_in_group = 0;

  uint64_t group_rows() const noexcept {
    if (groups_ended < leading_groups.size()) return std::max<uint64_t>(1, leading_groups[groups_ended]);
    return rows_per_group;
  }
  // The allocator of the encoders.
  arrow::MemoryPool* pool = nullptr;
  // A buffered row group is open in the file: the pending columns of the
  // row group in progress passed the encode threshold before its last row.
  bool group_open = false;
  // Row groups are gathered whole and written unbuffered.
  bool gather_whole = false;
  bool closed = false;
  // Set by the first failure: the file is unfinished for good.
  bool failed = false;
  // The row group in progress: per top-level column, the arrays not yet
  // encoded and their bytes.
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> pending;
  std::vector<uint64_t> pending_bytes;
  uint64_t pending_total = 0;
  int64_t pending_rows = 0;
  // The column bytes of the row group in progress, pending or encoded.
  uint64_t group_bytes = 0;
  uint64_t last_threads = 0;
  uint64_t last_fanned = 0;

  ArrowStatus write_slice(const arrow::RecordBatch& slice);
  ArrowStatus encode_pending();
  ArrowStatus encode(const arrow::RecordBatch& batch, const std::vector<uint64_t>& column_bytes, uint64_t total);
  ArrowStatus finish_group();
  // `release`: each column chunk's encoder scratch goes back to the system
  // when the chunk is written.
  ArrowStatus write_gathered(bool release);
  // Adds the slice's columns to the pending row group.
  void hold(const arrow::RecordBatch& slice);
  void clear_pending();

  ~State() {
    if (sink && !(closed && !failed)) sink->shut();
  }
};

void ParquetRecordWriter::State::clear_pending() {
  for (auto& list : pending) list.clear();
  std::fill(pending_bytes.begin(), pending_bytes.end(), 0);
  pending_total = 0;
  pending_rows = 0;
}

ArrowStatus ParquetRecordWriter::State::encode(const arrow::RecordBatch& batch,
                                               const std::vector<uint64_t>& column_bytes, uint64_t total) {
  const uint64_t columns = static_cast<uint64_t>(batch.num_columns());
  const uint64_t threads = parquet_encode_threads(total, columns, worker_limit);
  last_threads = threads;
  last_fanned = 0;
  if (threads < 2) {
    executor.run_here();
    return parquet_call([&] { return file->WriteRecordBatch(batch); });
  }
  // A stable ascending sort claimed from the back: the largest column first.
  std::vector<uint32_t> order(columns);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return column_bytes[a] < column_bytes[b]; });
  executor.fan_out(std::move(order));
  ArrowStatus outcome;
  parallel::run_scoped_workers(threads, [&](uint64_t worker) {
    if (worker != 0) {
      executor.work();
      return;
    }
    struct CloseAfter {
      writer_detail::ColumnTaskExecutor& executor;
      ~CloseAfter() { executor.close(); }
    } close_after{executor};
    outcome = parquet_call([&] { return file->WriteRecordBatch(batch); });
  });
  last_fanned = executor.fanned_tasks();
  return outcome;
}

ArrowStatus ParquetRecordWriter::State::encode_pending() {
  if (pending_rows == 0) {
    clear_pending();
    return {};
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(pending.size());
  arrow::Status joined;
  for (auto& list : pending) {
    if (list.size() == 1) {
      columns.push_back(list.front());
      continue;
    }
    arrow::Result<std::shared_ptr<arrow::Array>> one = arrow::Concatenate(list);
    if (!one.ok()) {
      joined = one.status();
      break;
    }
    columns.push_back(*std::move(one));
  }
  const std::vector<uint64_t> column_bytes = pending_bytes;
  const uint64_t total = pending_total;
  const int64_t rows = pending_rows;
  clear_pending();
  if (!joined.ok()) return ArrowRecordError::arrow(joined);
  return encode(*arrow::RecordBatch::Make(schema, rows, std::move(columns)), column_bytes, total);
}

// The gathered row group, one column chunk after the other, each streamed
// into the sink as its pages are encoded.
ArrowStatus ParquetRecordWriter::State::write_gathered(bool release) {
  const int64_t rows = pending_rows;
  std::vector<std::shared_ptr<arrow::ChunkedArray>> columns;
  columns.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i)
    columns.push_back(std::make_shared<arrow::ChunkedArray>(std::move(pending[i]), schema->field(static_cast<int>(i))->type()));
  // Only a large chunk leaves scratch worth handing back: after each of ten
  // thousand small ones the next would fault in fresh pages again.
  std::vector<bool> release_after(columns.size(), false);
  if (release)
    for (size_t i = 0; i < columns.size(); ++i) release_after[i] = pending_bytes[i] >= kParquetReleaseFloor;
  clear_pending();
  last_threads = 1;
  last_fanned = 0;
  executor.run_here();
  return parquet_call([&] {
    ARROW_RETURN_NOT_OK(file->NewRowGroup());
    for (size_t i = 0; i < columns.size(); ++i) {
      ARROW_RETURN_NOT_OK(file->WriteColumnChunk(columns[i], 0, rows));
      if (release_after[i]) pool->ReleaseUnused();
    }
    return arrow::Status::OK();
  });
}

void ParquetRecordWriter::State::hold(const arrow::RecordBatch& slice) {
  for (int i = 0; i < slice.num_columns(); ++i) {
    const uint64_t bytes = arrow_bridge::array_kind_bytes(*slice.column(i));
    pending[i].push_back(slice.column(i));
    pending_bytes[i] += bytes;
    pending_total += bytes;
    group_bytes += bytes;
  }
  pending_rows += slice.num_rows();
}

ArrowStatus ParquetRecordWriter::State::write_slice(const arrow::RecordBatch& slice) {
  if (group_open) {
    if (worker_limit < 2) {
      for (int i = 0; i < slice.num_columns(); ++i) group_bytes += arrow_bridge::array_kind_bytes(*slice.column(i));
      std::vector<uint64_t> none(pending.size(), 0);
      return encode(slice, none, 0);
    }
    hold(slice);
    if (pending_total >= kParquetEncodeThreshold) return encode_pending();
    return {};
  }
  hold(slice);
  if (gather_whole || pending_total < kParquetEncodeThreshold) return {};
  // The row group outgrows what is held for it: it becomes a buffered row
  // group, encoded as it grows. Starting it ends the one before it in the
  // file.
  KS_TRY(parquet_call([&] { return file->NewBufferedRowGroup(); }));
  group_open = true;
  return encode_pending();
}

ArrowStatus ParquetRecordWriter::State::finish_group() {
  rows_in_group = 0;
  ++groups_ended;
  const bool buffered = std::exchange(group_open, false);
  const uint64_t bytes = std::exchange(group_bytes, 0);
  // The encoders' scratch of a large row group (a dictionary's hash table
  // grows to tens of MiB) goes back to the system as soon as it is freed,
  // not when the allocator gets round to it: the next column's encoder and
  // the next row group's input would otherwise count on top of it at the
  // peak.
  const bool release = bytes >= kParquetReleaseFloor;
  if (!buffered && pending_rows == 0) return {};
  // A held row group of one array per column and a megabyte or more is
  // encoded on the workers, as a buffered group, into the same pages; a
  // smaller one, one gathered from several arrays (whose pages break where
  // its arrays do) or one of the caller's own arrays is streamed column by
  // column on the calling thread.
  const bool one_array_each =
      std::all_of(pending.begin(), pending.end(), [](const auto& list) { return list.size() == 1; });
  if (!buffered && (gather_whole || !one_array_each ||
                    parquet_encode_threads(pending_total, pending.size(), worker_limit) < 2)) {
    return write_gathered(release);
  }
  if (!buffered) KS_TRY(parquet_call([&] { return file->NewBufferedRowGroup(); }));
  ArrowStatus finished = encode_pending();
  if (finished && release) pool->ReleaseUnused();
  return finished;
}

ArrowResult<ParquetRecordWriter> ParquetRecordWriter::open(std::shared_ptr<arrow::io::OutputStream> sink,
                                                           std::shared_ptr<arrow::Schema> schema,
                                                           const options::ParquetOptions& options,
                                                           uint64_t worker_limit, arrow::MemoryPool* pool,
                                                           DecimalStorage decimals) {
  KS_TRY(arrow_bridge::check_storable_dictionaries(*schema));
  KS_ASSIGN_OR_RETURN(ParquetWriterSettings settings, parquet_writer_properties(options));
  if (!pool) pool = arrow::default_memory_pool();
  auto state = std::make_unique<State>();
  state->schema = schema;
  state->rows_per_group = settings.rows_per_group;
  state->leading_groups = options.leading_row_groups;
  state->pool = pool;
  state->worker_limit = std::max<uint64_t>(1, worker_limit);
  const size_t columns = static_cast<size_t>(schema->num_fields());
  state->pending.resize(columns);
  state->pending_bytes.assign(columns, 0);
  state->sink = std::make_shared<writer_detail::GatedOutputStream>(std::move(sink));
  parquet::ArrowWriterProperties::Builder arrow_builder;
  arrow_builder.set_use_threads(true);
  arrow_builder.set_executor(&state->executor);
  // The Arrow schema rides in the footer, so readers get back what was
  // written: dictionary columns, list item names, time zones, the schema's
  // own metadata.
  arrow_builder.store_schema();
  std::shared_ptr<parquet::ArrowWriterProperties> arrow_properties = arrow_builder.build();
  KS_ASSIGN_OR_RETURN(std::optional<std::shared_ptr<parquet::SchemaDescriptor>> override_schema,
                      parquet_schema_override(*schema, settings.properties.get(), arrow_properties.get()));
  if (override_schema) KS_TRY(check_schema_leaves(*schema, **override_schema));
  KS_TRY(parquet_call([&] {
    parquet::WriterProperties::Builder properties_builder(*settings.properties);
    properties_builder.memory_pool(pool);
    if (decimals == DecimalStorage::Integers) properties_builder.enable_store_decimal_as_integer();
    std::shared_ptr<parquet::WriterProperties> properties = properties_builder.build();
    if (override_schema) {
      // Extension columns the library would write as plain binaries get
      // their own Parquet schema; the library then also stores the
      // geospatial statistics of each GEOMETRY chunk.
      auto root = std::static_pointer_cast<parquet::schema::GroupNode>((*override_schema)->schema_root());
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<const arrow::KeyValueMetadata> footer_metadata,
                            arrow_footer_metadata(*schema, pool));
      std::unique_ptr<parquet::ParquetFileWriter> parquet_file =
          parquet::ParquetFileWriter::Open(state->sink, std::move(root), properties, std::move(footer_metadata));
      ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(pool, std::move(parquet_file), schema, arrow_properties,
                                                           &state->file));
    } else {
      ARROW_ASSIGN_OR_RAISE(state->file,
                            parquet::arrow::FileWriter::Open(*schema, pool, state->sink, properties, arrow_properties));
    }
    if (settings.key_value_metadata) return state->file->AddKeyValueMetadata(settings.key_value_metadata);
    return arrow::Status::OK();
  }));
  return ParquetRecordWriter(std::move(state));
}

ParquetRecordWriter::ParquetRecordWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ParquetRecordWriter::ParquetRecordWriter(ParquetRecordWriter&&) noexcept = default;
ParquetRecordWriter& ParquetRecordWriter::operator=(ParquetRecordWriter&&) noexcept = default;
ParquetRecordWriter::~ParquetRecordWriter() = default;

void ParquetRecordWriter::gather_whole_groups() noexcept {
  KS_ASSERT(state_->pending_rows == 0 && !state_->group_open, "a Parquet writer gathers whole row groups from its first batch on");
  state_->gather_whole = true;
}

ArrowStatus ParquetRecordWriter::write(const arrow::RecordBatch& batch, uint64_t batch_index) {
  State& s = *state_;
  if (s.closed || s.failed) return ArrowRecordError::internal("parquet_bridge::ParquetRecordWriter::write");
  const arrow::Schema& written = *s.schema;
  if (batch.schema().get() != s.schema.get()) {
    // More columns than the row group has are refused as surely as fewer:
    // nothing of a batch is ever dropped silently.
    if (!arrow_bridge::column_names_match(written.fields(), batch.schema()->fields()))
      return batch_mismatch(batch_index, "names different columns than the written root", written, *batch.schema());
    for (int i = 0; i < batch.num_columns(); ++i)
      if (!batch.column(i)->type()->Equals(*written.field(i)->type()))
        return batch_mismatch(batch_index, "holds a column of another type than the written root", written,
                              *batch.schema());
  }
  if (Status required = arrow_bridge::check_required_values(batch); !required) {
    return ArrowRecordError::core(std::move(required).error());
  }
  const uint64_t rows = static_cast<uint64_t>(batch.num_rows());
  uint64_t offset = 0;
  while (offset < rows) {
    const uint64_t group_rows = s.group_rows();
    const uint64_t take = std::min(rows - offset, group_rows - s.rows_in_group);
    std::shared_ptr<arrow::RecordBatch> slice =
        batch.Slice(static_cast<int64_t>(offset), static_cast<int64_t>(take));
    if (auto written_slice = s.write_slice(*slice); !written_slice) {
      s.clear_pending();
      s.failed = true;
      return written_slice;
    }
    s.rows_in_group += take;
    if (s.rows_in_group == group_rows) {
      if (auto finished = s.finish_group(); !finished) {
        s.failed = true;
        return finished;
      }
    }
    offset += take;
  }
  return {};
}

ArrowStatus ParquetRecordWriter::close() {
  State& s = *state_;
  if (s.failed) return ArrowRecordError::internal("parquet_bridge::ParquetRecordWriter::close");
  if (s.closed) return {};
  s.closed = true;
  ArrowStatus outcome = s.group_open || s.pending_rows > 0 ? s.finish_group() : ArrowStatus();
  if (outcome) outcome = parquet_call([&] { return s.file->Close(); });
  if (!outcome) s.failed = true;
  return outcome;
}

std::shared_ptr<parquet::FileMetaData> ParquetRecordWriter::metadata() const {
  if (!state_->closed || state_->failed) return nullptr;
  return state_->file->metadata();
}

uint64_t ParquetRecordWriter::pending_bytes() const noexcept { return state_->pending_total; }
uint64_t ParquetRecordWriter::pending_arrays() const noexcept {
  uint64_t n = 0;
  for (const auto& list : state_->pending) n += list.size();
  return n;
}
uint64_t ParquetRecordWriter::last_encode_threads() const noexcept { return state_->last_threads; }
uint64_t ParquetRecordWriter::last_fanned_columns() const noexcept { return state_->last_fanned; }

namespace {

ArrowStatus encode_all(const std::shared_ptr<arrow::io::OutputStream>& sink, arrow::RecordBatchReader& reader,
                       const options::ParquetOptions& options, std::optional<uint64_t> workers, bool input_held) {
  KS_ASSIGN_OR_RETURN(ParquetRecordWriter writer,
                      ParquetRecordWriter::open(sink, reader.schema(), options, parallel::worker_count(workers)));
  if (input_held) writer.gather_whole_groups();
  for (uint64_t index = 0;; ++index) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status next = reader.ReadNext(&batch);
    // A refusal of the system's own that the source carried comes back as
    // it was made.
    if (!next.ok()) return arrow_bridge::recover_wrapped_error(next);
    if (!batch) break;
    KS_TRY(writer.write(*batch, index));
  }
  KS_TRY(writer.close());
  if (arrow::Status flushed = sink->Flush(); !flushed.ok()) return ArrowRecordError::arrow(flushed);
  return {};
}

}  // namespace

ArrowStatus write_parquet_to_handle(iobase::IOBase& handle, arrow::RecordBatchReader& reader,
                                    const options::ParquetOptions& options, std::optional<uint64_t> workers,
                                    bool input_held) {
  KS_TRY(require_uncoded_parquet_handle(handle));
  if (iobase::stages_pieces(handle)) {
    // Row groups reach the staged content as they are encoded; the file is
    // published whole at the end.
    auto sink = std::make_shared<iobase::HandleSink>(handle);
    Status started = sink->start();
    ArrowStatus written = started ? encode_all(sink, reader, options, workers, input_held)
                                  : ArrowStatus(ArrowRecordError::core(std::move(started).error()));
    if (written) {
      Status published = handle.in_scope() ? ok() : handle.flush();
      if (!published) written = ArrowRecordError::core(std::move(published).error());
    } else if (std::optional<Error> own = sink->take_error()) {
      written = ArrowRecordError::core(std::move(*own));
    }
    if (!written) (void)handle.discard();
    return written;
  }
  arrow::Result<std::shared_ptr<arrow::io::BufferOutputStream>> sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return ArrowRecordError::arrow(sink.status());
  KS_TRY(encode_all(*sink, reader, options, workers, input_held));
  arrow::Result<std::shared_ptr<arrow::Buffer>> bytes = (*sink)->Finish();
  if (!bytes.ok()) return ArrowRecordError::arrow(bytes.status());
  Status stored = handle.write_bytes(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), static_cast<size_t>((*bytes)->size())));
  if (!stored) return ArrowRecordError::core(std::move(stored).error());
  return {};
}

}  // namespace kestrum::parquet_bridge
