#include "kestrum/parquet/parallel_reader.h"

#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <cxxabi.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "kestrum/arrow/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/ipc/resident.h"
#include "kestrum/parallel/channel.h"
#include "kestrum/parallel/threads.h"

namespace kestrum::parquet_bridge {

namespace {

std::atomic<uint64_t> g_live_producers{0};

// What a producer sends: a batch, or the failure its reader answered.
using GroupItem = arrow::Result<std::shared_ptr<arrow::RecordBatch>>;

uint64_t non_negative(int64_t v) noexcept { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Whether the pool's freed pages are given back behind row group `r`: when
// it decodes to enough bytes (its recorded size, uncompressed), and the read
// is not a whole read into one frame (the one read whose text crosses as
// views), which keeps every batch, so frees little behind a row group and
// would fault every page given back in again for the next.
bool releases_behind(const ParquetReadSetup& setup, int r) {
  const ::parquet::FileMetaData& metadata = *setup.metadata;
  if (setup.text_views || r < 0 || r >= metadata.num_row_groups()) return false;
  return non_negative(metadata.RowGroup(r)->total_byte_size()) >= kParquetReadReleaseFloor;
}

// A turn among the opens: held from the open until the first item is sent
// (a channel always takes one item, so a turn never waits on the consumer).
struct OpeningTurns {
  explicit OpeningTurns(uint64_t at_once) : free(at_once) {}
  void take() {
    std::unique_lock<std::mutex> lock(mutex);
    freed.wait(lock, [&] { return free > 0; });
    --free;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++free;
    }
    freed.notify_one();
  }
  std::mutex mutex;
  std::condition_variable freed;
  uint64_t free;
};

// Opens the reader of one column group of row group `r` and pulls every
// item of it into the channel; stops at the first send the consumer is no
// longer there for. The open runs here, beside the other groups' opens: each
// builds its reader over every column of the file and fetches its chunks,
// which for thousands of columns costs more than their decoding.
void column_group_worker(const std::shared_ptr<const ParquetReadSetup>& setup, int r, const std::vector<int>& group,
                         parallel::Sender<GroupItem> sender, const std::shared_ptr<OpeningTurns>& turns,
                         bool release, const std::shared_ptr<const std::atomic<bool>>& let_go) {
  turns->take();
  // Given back on every way out, a throw included.
  struct Turn {
    OpeningTurns& turns;
    bool held = true;
    void give() {
      if (std::exchange(held, false)) turns.give();
    }
    ~Turn() { give(); }
  } turn{*turns};
  auto give_turn = [&] { turn.give(); };
  ArrowResult<iobase::BatchReaderPtr> opened =
      open_parquet_reader(*setup, std::vector<int>{r}, std::optional<std::vector<int>>(group));
  if (!opened) {
    (void)sender.send(GroupItem(arrow_bridge::external_arrow_status(std::move(opened.error()))));
    give_turn();
    sender.close();
    return;
  }
  iobase::BatchReaderPtr reader = std::move(*opened);
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status pulled = reader->ReadNext(&batch);
    if (pulled.ok() && batch == nullptr) break;
    GroupItem item = pulled.ok() ? GroupItem(std::move(batch)) : GroupItem(std::move(pulled));
    const bool sent = sender.send(std::move(item));
    give_turn();
    if (!sent) break;
  }
  reader.reset();
  // The group's chunks of this row group are decoded: their pages of the
  // map go back (they page in again if touched) before the consumer learns
  // that the group is done.
  if (setup->resident) {
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(setup->resident->size(), 0));
    for (const ByteRange& range : field_chunk_ranges(*setup->metadata, group, r, size)) {
      setup->resident->release_resident(range.start, range.end);
    }
  }
  give_turn();
  sender.close();
  // The chunk bytes and decoding scratch this thread freed go back now, the
  // consumer no longer waiting on it: an ended thread never collects them.
  // Only while the consumer lets its batches go: one that keeps them frees
  // little here, and the pages given back would fault in again for the next.
  if (release && let_go->load(std::memory_order_relaxed)) arrow::default_memory_pool()->ReleaseUnused();
}

class ColumnGroupReader final : public arrow::RecordBatchReader {
 public:
  // A streamed read (batches smaller than its row groups, `group_batches`
  // of them to a row group) keeps the row group the consumer takes and the
  // next one in flight, each column group's channel room for a whole row
  // group, so that both decode on every thread they have whatever the
  // consumer does; a read in whole row groups keeps up to `in_flight`.
  ColumnGroupReader(ParquetReadSetup setup, std::vector<std::vector<int>> groups, std::deque<int> pending,
                    std::shared_ptr<arrow::Schema> schema, uint64_t in_flight, std::optional<uint64_t> group_batches)
      : setup_(std::make_shared<const ParquetReadSetup>(std::move(setup))),
        groups_(std::move(groups)),
        pending_(std::move(pending)),
        schema_(std::move(schema)),
        in_flight_limit_(group_batches ? kParquetStreamRowGroups : std::max<uint64_t>(in_flight, 1)),
        channel_(group_batches ? static_cast<std::size_t>(std::max<uint64_t>(*group_batches, 1))
                               : kParquetGroupChannelCapacity) {
    const uint64_t file_columns =
        std::max<uint64_t>(1, static_cast<uint64_t>(setup_->metadata->schema()->num_columns()));
    // A narrow file lets every producer the read may have alive open at
    // once: a turn lasts until a producer's first batch, which for a read in
    // whole row groups is its whole decoding.
    const uint64_t producers = std::max<uint64_t>(groups_.size(), 1) * in_flight_limit_;
    turns_ = std::make_shared<OpeningTurns>(std::clamp<uint64_t>(kParquetOpeningColumns / file_columns, 1, producers));
    // The column map: for each projected field, ascending, its group and its
    // place there.
    std::vector<std::pair<int, std::pair<std::size_t, std::size_t>>> fields;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      for (std::size_t i = 0; i < groups_[g].size(); ++i) fields.push_back({groups_[g][i], {g, i}});
    }
    std::sort(fields.begin(), fields.end());
    for (const auto& f : fields) column_map_.push_back(f.second);
  }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  // Starts the next pending row group: one producer per column group.
  ArrowStatus start_next_row_group() {
    if (pending_.empty()) return {};
    const int r = pending_.front();
    pending_.pop_front();
    const bool release = releases_behind(*setup_, r);
    std::vector<parallel::Receiver<GroupItem>> receivers;
    receivers.reserve(groups_.size());
    for (const std::vector<int>& group : groups_) {
      auto [sender, receiver] = parallel::Channel<GroupItem>::bounded(channel_);
      g_live_producers.fetch_add(1, std::memory_order_relaxed);
      std::thread producer = parallel::spawn_thread(
          [setup = setup_, r, group, sender = std::move(sender), turns = turns_, release,
           let_go = std::shared_ptr<const std::atomic<bool>>(let_go_)]() mutable {
            try {
              column_group_worker(setup, r, group, std::move(sender), turns, release, let_go);
            } catch (abi::__forced_unwind&) {
              g_live_producers.fetch_sub(1, std::memory_order_relaxed);
              throw;
            } catch (...) {
            }
            g_live_producers.fetch_sub(1, std::memory_order_relaxed);
          });
      producer.detach();
      receivers.push_back(std::move(receiver));
    }
    in_flight_.push_back(RowGroupInFlight{std::move(receivers), release});
    return {};
  }

  // Starts row groups while fewer than the limit are in flight.
  ArrowStatus top_up() {
    while (!pending_.empty() && in_flight_.size() < in_flight_limit_) KS_TRY(start_next_row_group());
    return {};
  }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    if (done_) return arrow::Status::OK();
    arrow::Status answered = next(out);
    if (!answered.ok() || *out == nullptr) finish();
    return answered;
  }

 private:
  arrow::Status next(std::shared_ptr<arrow::RecordBatch>* out) {
    for (;;) {
      if (ArrowStatus started = top_up(); !started) {
        return arrow_bridge::external_arrow_status(std::move(started.error()));
      }
      if (in_flight_.empty()) return arrow::Status::OK();
      std::vector<parallel::Receiver<GroupItem>>& front = in_flight_.front().receivers;
      std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
      std::size_t ended = 0;
      for (parallel::Receiver<GroupItem>& receiver : front) {
        std::optional<GroupItem> item = receiver.recv();
        if (!item) {
          ++ended;
          continue;
        }
        if (!item->ok()) return item->status();
        batches.push_back(std::move(*item).ValueUnsafe());
      }
      if (ended == front.size()) {
        // The batches of the row group the caller has dropped were freed
        // into the pages of its ended readers: collected here, they go
        // back before the next row group is decoded into fresh ones. A
        // caller that keeps its batches (a read into one table) has freed
        // nothing to collect: its pages stay, not faulted in again.
        const bool let_go = batches_let_go();
        let_go_->store(let_go, std::memory_order_relaxed);
        if (in_flight_.front().release && let_go) arrow::default_memory_pool()->ReleaseUnused();
        in_flight_.pop_front();
        continue;
      }
      if (ended > 0) {
        return arrow::Status::ExecutionError(
            "expected every Parquet column group to yield the same batches, got one that ended early");
      }
      const int64_t rows = batches.front()->num_rows();
      bool same = true;
      for (const auto& b : batches) same = same && b->num_rows() == rows;
      if (!same) {
        std::string counts = "[";
        for (std::size_t i = 0; i < batches.size(); ++i) {
          if (i > 0) counts += ", ";
          counts += std::to_string(batches[i]->num_rows());
        }
        counts += "]";
        return arrow::Status::ExecutionError("expected every Parquet column group to yield ", rows, " rows, got ",
                                             counts);
      }
      if (batches.size() == 1) {
        *out = std::move(batches.front());
        hand_out(**out);
        return arrow::Status::OK();
      }
      arrow::ArrayVector columns;
      columns.reserve(column_map_.size());
      for (const auto& [g, i] : column_map_) columns.push_back(batches[g]->column(static_cast<int>(i)));
      std::shared_ptr<arrow::RecordBatch> zipped = arrow::RecordBatch::Make(schema_, rows, std::move(columns));
      ARROW_RETURN_NOT_OK(zipped->Validate());
      *out = std::move(zipped);
      hand_out(**out);
      return arrow::Status::OK();
    }
  }

  // Notes a batch handed out of the row group being read: its columns'
  // first buffers, watched without being held.
  void hand_out(const arrow::RecordBatch& batch) {
    // A caller already done with this row group's earlier batches lets the
    // producers still decoding give their freed pages back as they end.
    if (!let_go_->load(std::memory_order_relaxed) && earlier_let_go()) {
      let_go_->store(true, std::memory_order_relaxed);
    }
    earlier_.insert(earlier_.end(), latest_.begin(), latest_.end());
    earlier_handed_ += latest_handed_;
    latest_.clear();
    latest_handed_ = 1;
    for (const std::shared_ptr<arrow::ArrayData>& column : batch.column_data()) {
      for (const std::shared_ptr<arrow::Buffer>& buffer : column->buffers) {
        if (buffer) {
          latest_.push_back(buffer);
          break;
        }
      }
    }
  }

  // Whether the caller has let go of every batch handed out of this row
  // group before the latest (none handed out before it: not known).
  bool earlier_let_go() const {
    return earlier_handed_ > 0 && std::all_of(earlier_.begin(), earlier_.end(),
                                              [](const std::weak_ptr<arrow::Buffer>& b) { return b.expired(); });
  }

  // Whether the caller has let go of every batch of the row group just
  // handed out but the latest, the one it may still be looking at; then
  // forgets them for the next row group's.
  bool batches_let_go() {
    const bool let_go = earlier_let_go();
    earlier_.clear();
    latest_.clear();
    earlier_handed_ = 0;
    latest_handed_ = 0;
    return let_go;
  }

  // Ends the read: later calls answer the end, and the producers still
  // running stop at their next send.
  void finish() {
    done_ = true;
    in_flight_.clear();
    pending_.clear();
  }

  // Shared with the producers, which may outlive the reader.
  std::shared_ptr<const ParquetReadSetup> setup_;
  std::shared_ptr<OpeningTurns> turns_;
  std::vector<std::vector<int>> groups_;
  std::vector<std::pair<std::size_t, std::size_t>> column_map_;
  std::deque<int> pending_;
  // A started row group: the receiving end of each column group's channel,
  // and whether the pool's freed pages go back once it is handed out.
  struct RowGroupInFlight {
    std::vector<parallel::Receiver<GroupItem>> receivers;
    bool release = false;
  };
  std::deque<RowGroupInFlight> in_flight_;
  // The buffers watched of the batches handed out of the row group being
  // read: the latest batch's, and those of the batches before it.
  std::vector<std::weak_ptr<arrow::Buffer>> latest_;
  std::vector<std::weak_ptr<arrow::Buffer>> earlier_;
  std::size_t latest_handed_ = 0;
  std::size_t earlier_handed_ = 0;
  // Whether the caller let go of the last row group's batches: read by its
  // producers as they end, which may outlive the reader.
  std::shared_ptr<std::atomic<bool>> let_go_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<arrow::Schema> schema_;
  uint64_t in_flight_limit_;
  std::size_t channel_;
  bool done_ = false;
};

std::vector<int> row_group_list(const ParquetReadSetup& setup) {
  if (setup.row_groups) return *setup.row_groups;
  std::vector<int> all(static_cast<std::size_t>(setup.metadata->num_row_groups()));
  for (int i = 0; i < setup.metadata->num_row_groups(); ++i) all[static_cast<std::size_t>(i)] = i;
  return all;
}

}  // namespace

std::optional<ColumnGroupPlan> plan_column_groups(const ParquetReadSetup& setup,
                                                  const std::optional<std::vector<int>>& projection,
                                                  uint64_t threads, uint64_t most_in_flight) {
  const int n = setup.schema->num_fields();
  std::vector<int> fields;
  if (projection) {
    fields = *projection;
  } else {
    for (int i = 0; i < n; ++i) fields.push_back(i);
  }
  const std::vector<int> row_groups = row_group_list(setup);
  if (threads < 2 || fields.empty() || row_groups.empty()) return std::nullopt;

  const ::parquet::FileMetaData& metadata = *setup.metadata;
  const ::parquet::SchemaDescriptor& descr = *metadata.schema();
  std::vector<int> roots(static_cast<std::size_t>(descr.num_columns()));
  for (int c = 0; c < descr.num_columns(); ++c) {
    roots[static_cast<std::size_t>(c)] = descr.group_node()->FieldIndex(*descr.GetColumnRoot(c));
  }
  std::vector<bool> projected(static_cast<std::size_t>(n), false);
  for (int f : fields) projected[static_cast<std::size_t>(f)] = true;
  std::vector<uint64_t> weight(static_cast<std::size_t>(n), 0);
  uint64_t compressed = 0;
  for (int r : row_groups) {
    if (r < 0 || r >= metadata.num_row_groups()) continue;
    std::unique_ptr<::parquet::RowGroupMetaData> group = metadata.RowGroup(r);
    for (int c = 0; c < group->num_columns(); ++c) {
      const int f = roots[static_cast<std::size_t>(c)];
      if (f < 0 || f >= n) continue;
      std::unique_ptr<::parquet::ColumnChunkMetaData> chunk = group->ColumnChunk(c);
      if (projected[static_cast<std::size_t>(f)]) compressed += non_negative(chunk->total_compressed_size());
      weight[static_cast<std::size_t>(f)] += non_negative(chunk->total_uncompressed_size());
    }
  }
  const uint64_t rows_in_flight =
      std::max<uint64_t>(1, std::min<uint64_t>({threads, row_groups.size(), most_in_flight}));
  uint64_t k = std::min<uint64_t>(threads / rows_in_flight, fields.size());
  if (k == 0) k = 1;
  if (compressed < kParquetParallelReadFloor) return std::nullopt;
  if (k == 1 && row_groups.size() == 1) return std::nullopt;

  // Heaviest first, each to the least loaded group (the lowest on a tie).
  std::vector<int> order = fields;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return weight[static_cast<std::size_t>(a)] > weight[static_cast<std::size_t>(b)];
  });
  std::vector<std::vector<int>> groups(k);
  std::vector<uint64_t> load(k, 0);
  for (int f : order) {
    const std::size_t g = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    groups[g].push_back(f);
    load[g] += weight[static_cast<std::size_t>(f)];
  }
  ColumnGroupPlan plan;
  for (std::vector<int>& group : groups) {
    if (group.empty()) continue;
    std::sort(group.begin(), group.end());
    plan.groups.push_back(std::move(group));
  }
  plan.in_flight = std::clamp<uint64_t>(threads / plan.groups.size(), 1, std::max<uint64_t>(most_in_flight, 1));
  return plan;
}

ArrowResult<std::optional<iobase::BatchReaderPtr>> open_parallel_parquet_reader(
    const ParquetReadSetup& setup, const std::optional<std::vector<int>>& projection, uint64_t threads) {
  const std::vector<int> row_groups = row_group_list(setup);
  int64_t largest_group = 0;
  for (int r : row_groups) {
    if (r >= 0 && r < setup.metadata->num_row_groups()) {
      largest_group = std::max(largest_group, setup.metadata->RowGroup(r)->num_rows());
    }
  }
  const bool streamed = setup.batch_rows < largest_group;
  // The batches the largest row group makes (the last one may be short).
  std::optional<uint64_t> group_batches;
  if (streamed) {
    const uint64_t rows = static_cast<uint64_t>(largest_group);
    const uint64_t batch = static_cast<uint64_t>(std::max<int64_t>(setup.batch_rows, 1));
    group_batches = rows / batch + (rows % batch != 0 ? 1 : 0);
  }
  // A streamed read's threads go to the columns of its two row groups.
  std::optional<ColumnGroupPlan> plan =
      plan_column_groups(setup, projection, threads, streamed ? kParquetStreamRowGroups : UINT64_MAX);
  if (!plan) return std::optional<iobase::BatchReaderPtr>();
  // The output schema is the sequential reader's: projected fields ascending.
  std::optional<std::vector<int>> fields = projection;
  if (fields) std::sort(fields->begin(), fields->end());
  // Over no row group: the schema alone, without reading a byte.
  KS_ASSIGN_OR_RETURN(iobase::BatchReaderPtr probe, open_parquet_reader(setup, std::vector<int>{}, fields));
  std::shared_ptr<arrow::Schema> schema = probe->schema();
  probe.reset();
  ParquetReadSetup shared = setup;
  shared.row_groups.reset();
  auto reader = std::make_shared<ColumnGroupReader>(std::move(shared), std::move(plan->groups),
                                                    std::deque<int>(row_groups.begin(), row_groups.end()), schema,
                                                    plan->in_flight, group_batches);
  KS_TRY(reader->top_up());
  return std::optional<iobase::BatchReaderPtr>(std::move(reader));
}

uint64_t live_parquet_column_readers() noexcept { return g_live_producers.load(std::memory_order_relaxed); }

}  // namespace kestrum::parquet_bridge
