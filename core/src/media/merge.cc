#include "kestrum/media/merge.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/exec.h>
#include <arrow/compute/row/grouper.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/future.h>
#include <arrow/util/io_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/required.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/plan.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/string/fold.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/bound_selector.h"
#include "kestrum/options/shaping.h"
#include "kestrum/serie/value_path.h"
#include "kestrum/typed/spill.h"
#include "kestrum/typed/spill_reader.h"

namespace kestrum::media {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using ReaderPtr = std::shared_ptr<arrow::RecordBatchReader>;

// ---- Spill file --------------------------------------------------------------

Result<std::shared_ptr<MergeSpillFile>> MergeSpillFile::create() {
  KS_ASSIGN_OR_RETURN(typed::SpillFile reserved, typed::reserve_merge_spill_file());
  // The descriptor moves into the owner that removes the path.
  int fd = ::dup(reserved.fd());
  if (fd < 0) {
    const int failure = errno;
    (void)::unlink(reserved.path().c_str());
    return Error::io(IoError::from_os(failure));
  }
  std::string path = reserved.path();
  return std::shared_ptr<MergeSpillFile>(new MergeSpillFile(std::move(path), fd));
}

MergeSpillFile::~MergeSpillFile() {
  if (fd_ >= 0) (void)::close(fd_);
  // A failed removal has nobody to report to.
  (void)::unlink(path_.c_str());
}

namespace {

Error arrow_error(const arrow::Status& status) { return arrow_bridge::error_from_arrow_status(status); }

// The spill file's descriptor as Arrow streams: each takes a duplicate of
// it, so the file stays open (and owned) by the spill file alone.
Result<std::shared_ptr<arrow::io::FileOutputStream>> spill_output(const MergeSpillFile& file) {
  int fd = ::dup(file.descriptor());
  if (fd < 0) return Error::io(IoError::from_os(errno));
  auto opened = arrow::io::FileOutputStream::Open(fd);
  if (!opened.ok()) {
    (void)::close(fd);
    return arrow_error(opened.status());
  }
  return std::move(opened).ValueUnsafe();
}

// The spill file as Arrow's readers see it: positioned reads through its own
// descriptor, each into a fresh buffer aligned to 128 bytes (so decoded
// arrays can point into it). It owns the spill file: the file is closed and
// removed when the last reader of it goes.
class SpillInput final : public arrow::io::RandomAccessFile {
 public:
  explicit SpillInput(std::shared_ptr<MergeSpillFile> file) : file_(std::move(file)) {}

  arrow::Status Close() override {
    file_.reset();
    return arrow::Status::OK();
  }
  bool closed() const override { return file_ == nullptr; }
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Status Seek(int64_t position) override {
    if (position < 0) return arrow::Status::Invalid("cannot seek the spill file to a negative offset");
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> GetSize() override {
    struct stat status{};
    if (::fstat(open_file().descriptor(), &status) != 0) {
      return arrow::internal::IOErrorFromErrno(errno, "cannot stat the merge spill file");
    }
    return static_cast<int64_t>(status.st_size);
  }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t got, ReadAt(position_, nbytes, true, out));
    position_ += got;
    return got;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> got, ReadAt(position_, nbytes, true));
    position_ += got->size();
    return got;
  }

  using arrow::io::RandomAccessFile::ReadAt;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("cannot read the spill file at a negative offset");
    const int fd = open_file().descriptor();
    auto* into = static_cast<uint8_t*>(out);
    int64_t got = 0;
    // One call moves at most 2^31 - 1 bytes; an interrupted call is asked again.
    constexpr int64_t kMaxCall = 2'147'483'647;
    while (got < nbytes) {
      const auto ask = static_cast<size_t>(std::min(nbytes - got, kMaxCall));
      const ssize_t n = ::pread(fd, into + got, ask, static_cast<off_t>(position + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return arrow::internal::IOErrorFromErrno(errno, "cannot read the merge spill file");
      }
      if (n == 0) break;
      got += n;
    }
    if (got < nbytes && !allow_short_read) {
      return arrow::Status::IOError("the merge spill file ended after ", got, " of ", nbytes, " bytes at offset ",
                                    position);
    }
    return got;
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    return ReadAt(position, nbytes, true, out);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    if (nbytes < 0) return arrow::Status::Invalid("cannot read a negative length from the spill file");
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::ResizableBuffer> buffer, arrow::AllocateResizableBuffer(nbytes, 128));
    ARROW_ASSIGN_OR_RAISE(int64_t got, ReadAt(position, nbytes, allow_short_read, buffer->mutable_data()));
    if (got < nbytes) ARROW_RETURN_NOT_OK(buffer->Resize(got, false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    return ReadAt(position, nbytes, true);
  }
  // Reads stay on the thread that asks: the library's default would run them
  // on its I/O threads, which could then hold (and remove) the file last.
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext&, int64_t position,
                                                          int64_t nbytes, bool allow_short_read) override {
    return arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(ReadAt(position, nbytes, allow_short_read));
  }
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext& context, int64_t position,
                                                          int64_t nbytes) override {
    return ReadAsync(context, position, nbytes, true);
  }

 private:
  const MergeSpillFile& open_file() const {
    KS_ASSERT(file_ != nullptr, "the spill file is open");
    return *file_;
  }

  std::shared_ptr<MergeSpillFile> file_;
  int64_t position_ = 0;
};

// ---- Keys --------------------------------------------------------------------

// The positions of the key columns in the root, by the names `merge_by`
// publishes: an exact name first, else the first name equal ignoring ASCII
// case.
Result<std::vector<int>> key_positions(const arrow::Schema& schema, const expression::Selector& merge_by) {
  std::vector<int> positions;
  for (const Text& name : merge_by.names()) {
    int found = schema.GetFieldIndex(std::string(name.view()));
    if (found < 0) {
      for (int i = 0; i < schema.num_fields(); ++i) {
        if (string::equal_ignoring_ascii_case(schema.field(i)->name(), name.view())) {
          found = i;
          break;
        }
      }
    }
    if (found < 0) {
      std::string reason = "expected merge key ";
      reason.append(name.view());
      reason.append(" among the columns ");
      for (int i = 0; i < schema.num_fields(); ++i) {
        if (i > 0) reason.append(", ");
        reason.append(schema.field(i)->name());
      }
      reason.append(", got none");
      return Error::invalid_record(Text::from_static("$.merge_by"), Text::copy_unchecked(reason));
    }
    positions.push_back(found);
  }
  return positions;
}

// Where a batch's keys come from: columns of the root, found by name, or,
// for keys that compute their values, the selector bound to the root and
// evaluated over each batch.
struct MergeKeys {
  std::vector<int> positions;  // in the root, or in the computed key batch
  std::optional<expression::BoundSelector> computed;
  std::vector<arrow::TypeHolder> types;
};

Result<MergeKeys> merge_keys(const arrow::Schema& schema, const field::Field& root,
                             const expression::Selector& merge_by) {
  MergeKeys keys;
  const auto& projections = merge_by.projections();
  const bool bare = std::all_of(projections.begin(), projections.end(),
                                [](const expression::Projection& p) { return p.is_bare_column(); });
  if (bare) {
    KS_ASSIGN_OR_RETURN(keys.positions, key_positions(schema, merge_by));
    for (int position : keys.positions) keys.types.emplace_back(schema.field(position)->type());
    return keys;
  }
  KS_ASSIGN_OR_RETURN(expression::BoundSelector bound, expression::bind_selector(merge_by, root, std::nullopt));
  ArrowResult<std::shared_ptr<arrow::Schema>> published = arrow_bridge::expect_tabular_field(bound.output);
  if (!published) return arrow_bridge::error_from_record_error(std::move(published.error()));
  for (int i = 0; i < (*published)->num_fields(); ++i) {
    keys.positions.push_back(i);
    keys.types.emplace_back((*published)->field(i)->type());
  }
  keys.computed.emplace(std::move(bound));
  return keys;
}

// The group ids of every row's key: equal keys share one id, ids are handed
// out in first-appearance order across every batch the grouper sees.
Result<std::shared_ptr<arrow::UInt32Array>> group_ids(arrow::compute::Grouper& grouper, const BatchPtr& rows,
                                                      const MergeKeys& keys) {
  BatchPtr source = rows;
  if (keys.computed) {
    KS_ASSIGN_OR_RETURN(source, expression::apply_bound_selector_to_batch(*keys.computed, rows));
  }
  const arrow::RecordBatch& batch = *source;
  std::vector<arrow::Datum> columns;
  columns.reserve(keys.positions.size());
  for (int position : keys.positions) columns.emplace_back(batch.column(position));
  arrow::compute::ExecBatch exec(std::move(columns), batch.num_rows());
  arrow::compute::ExecSpan span(exec);
  arrow::Result<arrow::Datum> ids = grouper.Consume(span);
  if (!ids.ok()) return arrow_error(ids.status());
  return std::static_pointer_cast<arrow::UInt32Array>(ids->make_array());
}

Result<BatchPtr> take_rows(const BatchPtr& batch, const std::shared_ptr<arrow::Array>& indices) {
  arrow::Result<arrow::Datum> taken = arrow::compute::Take(batch, indices);
  if (!taken.ok()) return arrow_error(taken.status());
  return taken->record_batch();
}

Result<std::shared_ptr<arrow::Array>> index_array(const std::vector<uint32_t>& rows) {
  arrow::UInt32Builder builder;
  if (arrow::Status reserved = builder.AppendValues(rows); !reserved.ok()) return arrow_error(reserved);
  std::shared_ptr<arrow::Array> out;
  if (arrow::Status built = builder.Finish(&out); !built.ok()) return arrow_error(built);
  return out;
}

// Per root column: whether the written rows leave it alone, so that a
// replaced row keeps its stored value there. A column is written when the
// written schema names it (matched as the cast matches names) or when the
// system fills it (a digest, a transform or a partition column). Names that
// differ in ASCII case alone leave every column written: the cast that
// follows refuses them.
std::vector<bool> unwritten_columns(const field::Field& root, const arrow::Schema& written) {
  const std::span<const field::Field> columns = root.dtype().struct_fields();
  ArrowResult<std::vector<std::optional<int>>> matched = cast::match_fields_ascii_case_insensitive(written.fields(), columns);
  if (!matched) return std::vector<bool>(columns.size(), false);
  std::vector<bool> unwritten;
  unwritten.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    bool carried = (*matched)[i].has_value();
    for (const auto& entry : columns[i].metadata_map().entries()) {
      if (carried) break;
      const std::string_view key = entry.first.view();
      carried = key.starts_with("DIGEST:") || key.starts_with("TRANSFORM:") || key.starts_with("PARTITION:");
    }
    unwritten.push_back(!carried);
  }
  return unwritten;
}

// The first required column the written rows leave alone (one the system
// fills is never left alone).
std::optional<std::size_t> first_unwritten_required(const field::Field& root, const std::vector<bool>& unwritten) {
  const std::span<const field::Field> columns = root.dtype().struct_fields();
  for (std::size_t i = 0; i < columns.size() && i < unwritten.size(); ++i) {
    if (unwritten[i] && !columns[i].nullable()) return i;
  }
  return std::nullopt;
}

// The root the written rows are cast to: the merge's root, with the
// required columns they leave alone nullable. A replaced row keeps its
// stored value there, so the cast neither fills nor refuses them; a new
// key's row is refused once it is seen.
field::Field written_root(const field::Field& root, const std::vector<bool>& unwritten) {
  const std::span<const field::Field> columns = root.dtype().struct_fields();
  std::vector<field::Field> children(columns.begin(), columns.end());
  bool relaxed = false;
  for (std::size_t i = 0; i < children.size() && i < unwritten.size(); ++i) {
    if (unwritten[i] && !children[i].nullable()) {
      children[i].set_nullable(true);
      relaxed = true;
    }
  }
  if (!relaxed) return root;
  return root.with_dtype(datatype::struct_datatype(std::move(children)));
}

Error required_column_unwritten(const field::Field& root, std::size_t column) {
  std::string path = "$";
  serie::write_value_path_segment(path,
                                  serie::ValuePath::root().child_name(root.dtype().struct_fields()[column].name().view()));
  return arrow_bridge::error_required_null(path);
}

// Stored batch `stored` with rows replaced: `index` holds, per stored row,
// that row itself (below the stored length) or a written row (the stored
// length plus its position in `written`). A column the write left alone
// keeps its stored values.
Result<BatchPtr> rebuild(const BatchPtr& stored, const BatchPtr& written, const std::vector<uint32_t>& index,
                         const std::vector<bool>& unwritten) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> take, index_array(index));
  arrow::ArrayVector columns;
  columns.reserve(static_cast<size_t>(stored->num_columns()));
  for (int c = 0; c < stored->num_columns(); ++c) {
    if (static_cast<size_t>(c) < unwritten.size() && unwritten[static_cast<size_t>(c)]) {
      columns.push_back(stored->column(c));
      continue;
    }
    arrow::Result<std::shared_ptr<arrow::Array>> both =
        arrow::Concatenate({stored->column(c), written->column(c)});
    if (!both.ok()) return arrow_error(both.status());
    arrow::Result<arrow::Datum> taken = arrow::compute::Take(*both, take);
    if (!taken.ok()) return arrow_error(taken.status());
    columns.push_back(taken->make_array());
  }
  return arrow::RecordBatch::Make(stored->schema(), stored->num_rows(), std::move(columns));
}

class BatchListReader final : public arrow::RecordBatchReader {
 public:
  BatchListReader(std::shared_ptr<arrow::Schema> schema, std::vector<BatchPtr> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(BatchPtr* out) override {
    *out = next_ < batches_.size() ? std::move(batches_[next_++]) : nullptr;
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<BatchPtr> batches_;
  size_t next_ = 0;
};

Result<BatchPtr> pull(arrow::RecordBatchReader& reader) {
  BatchPtr batch;
  if (arrow::Status pulled = reader.ReadNext(&batch); !pulled.ok()) return arrow_error(pulled);
  return batch;
}

Error error_too_many_rows() {
  return Error::invalid_record(
      Text::from_static("$"),
      Text::from_static("expected a batch addressable by u32 row indices, got one with more rows than that"));
}

}  // namespace

Result<ReaderPtr> merge_records_by_keys(ReaderPtr stored, ReaderPtr incoming, const field::Field& root,
                                        const expression::Selector& merge_by, bool safe) {
  ArrowResult<std::shared_ptr<arrow::Schema>> tabular = arrow_bridge::expect_tabular_field(root);
  if (!tabular) return arrow_bridge::error_from_record_error(std::move(tabular.error()));
  std::shared_ptr<arrow::Schema> schema = std::move(*tabular);
  if (merge_by.names().empty()) {
    return Error::invalid_record(Text::from_static("$.merge_by"),
                                 Text::from_static("expected at least one column to merge on, got an empty match key"));
  }
  KS_ASSIGN_OR_RETURN(MergeKeys keys, merge_keys(*schema, root, merge_by));
  arrow::Result<std::unique_ptr<arrow::compute::Grouper>> made = arrow::compute::Grouper::Make(keys.types);
  if (!made.ok()) return arrow_error(made.status());
  std::unique_ptr<arrow::compute::Grouper> grouper = std::move(made).ValueUnsafe();

  // Stored rows: every key's positions as a chain through the stored rows
  // (the first position per key, then each row's next row of the same key).
  constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max();
  std::vector<BatchPtr> batches;
  std::vector<uint64_t> batch_starts;  // the first global row of each stored batch
  std::vector<uint64_t> first;         // per stored key: its first global row
  std::vector<uint64_t> last;          // per stored key: its last global row
  std::vector<uint64_t> next;          // per global row: the next row of its key
  uint64_t total = 0;
  KS_ASSIGN_OR_RETURN(stored, options::apply_stored_cast(root, std::move(stored), safe));
  for (;;) {
    KS_ASSIGN_OR_RETURN(BatchPtr batch, pull(*stored));
    if (batch == nullptr) break;
    if (batch->num_rows() == 0) continue;
    if (batch->num_columns() != schema->num_fields()) {
      return Error::invalid_record(Text::from_static("$"),
                                   Text::from_static("expected stored rows with the columns of the merge's root"));
    }
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::UInt32Array> ids, group_ids(*grouper, batch, keys));
    batch_starts.push_back(total);
    next.resize(total + static_cast<uint64_t>(batch->num_rows()), kEnd);
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      const uint32_t id = ids->Value(r);
      const uint64_t global = total + static_cast<uint64_t>(r);
      // The grouper's ids are dense but need not follow the order in which
      // keys first appear: a key is new while its slot is unset.
      if (id >= first.size()) {
        first.resize(static_cast<size_t>(id) + 1, kEnd);
        last.resize(static_cast<size_t>(id) + 1, kEnd);
      }
      if (first[id] == kEnd) {
        first[id] = global;
      } else {
        next[last[id]] = global;
      }
      last[id] = global;
    }
    total += static_cast<uint64_t>(batch->num_rows());
    batches.push_back(std::move(batch));
  }
  stored.reset();
  last.clear();
  last.shrink_to_fit();
  // Every id handed out so far is a stored key's.
  const uint64_t stored_keys = grouper->num_groups();
  first.resize(static_cast<size_t>(stored_keys), kEnd);

  // The batch a global stored row lies in.
  auto batch_of = [&](uint64_t global) -> size_t {
    auto at = std::upper_bound(batch_starts.begin(), batch_starts.end(), global);
    return static_cast<size_t>(at - batch_starts.begin()) - 1;
  };

  std::shared_ptr<MergeSpillFile> spill_file;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> spill_writer;
  uint64_t spilled_batches = 0;
  // By ordinal (so in output order as collected): where each new key's
  // latest written row sits in the spill file.
  std::vector<typed::SpillRowRef> new_keys;
  // Per new key's grouper id (less the stored keys): its ordinal, the order
  // in which it first appeared among the written rows.
  std::vector<uint64_t> ordinal_of;

  const std::vector<bool> unwritten = unwritten_columns(root, *incoming->schema());
  const std::optional<std::size_t> unwritten_required = first_unwritten_required(root, unwritten);
  KS_ASSIGN_OR_RETURN(incoming, options::apply_write_cast(written_root(root, unwritten), std::move(incoming), safe));
  for (;;) {
    KS_ASSIGN_OR_RETURN(BatchPtr batch, pull(*incoming));
    if (batch == nullptr) break;
    if (batch->num_rows() == 0) continue;
    if (static_cast<uint64_t>(batch->num_rows()) > std::numeric_limits<uint32_t>::max()) return error_too_many_rows();
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::UInt32Array> ids, group_ids(*grouper, batch, keys));
    // Per stored batch touched: its take index, rows replaced in place.
    std::vector<std::pair<size_t, std::vector<uint32_t>>> plans;
    std::vector<int64_t> plan_of(batches.size(), -1);
    std::vector<uint32_t> fresh_rows;
    std::vector<uint32_t> fresh_ids;
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      const uint32_t id = ids->Value(r);
      if (id < stored_keys) {
        for (uint64_t global = first[id]; global != kEnd; global = next[global]) {
          const size_t b = batch_of(global);
          if (plan_of[b] < 0) {
            plan_of[b] = static_cast<int64_t>(plans.size());
            std::vector<uint32_t> index(static_cast<size_t>(batches[b]->num_rows()));
            for (uint32_t s = 0; s < index.size(); ++s) index[s] = s;
            plans.emplace_back(b, std::move(index));
          }
          auto& index = plans[static_cast<size_t>(plan_of[b])].second;
          index[global - batch_starts[b]] = static_cast<uint32_t>(batches[b]->num_rows()) + static_cast<uint32_t>(r);
        }
      } else {
        fresh_rows.push_back(static_cast<uint32_t>(r));
        fresh_ids.push_back(id);
      }
    }
    for (auto& [b, index] : plans) {
      KS_ASSIGN_OR_RETURN(batches[b], rebuild(batches[b], batch, index, unwritten));
    }
    if (fresh_rows.empty()) continue;
    // A new key's row holds only what was written: a required column the
    // write leaves alone would need a value nobody gave.
    if (unwritten_required) return required_column_unwritten(root, *unwritten_required);
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> indices, index_array(fresh_rows));
    KS_ASSIGN_OR_RETURN(BatchPtr spilled, take_rows(batch, indices));
    if (spill_writer == nullptr) {
      KS_ASSIGN_OR_RETURN(spill_file, MergeSpillFile::create());
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::FileOutputStream> out, spill_output(*spill_file));
      auto writer = arrow::ipc::MakeFileWriter(out, spilled->schema());
      if (!writer.ok()) return arrow_error(writer.status());
      spill_writer = std::move(writer).ValueUnsafe();
    }
    if (arrow::Status written = spill_writer->WriteRecordBatch(*spilled); !written.ok()) return arrow_error(written);
    for (uint32_t p = 0; p < fresh_ids.size(); ++p) {
      const uint64_t slot = fresh_ids[p] - stored_keys;
      if (slot >= ordinal_of.size()) ordinal_of.resize(slot + 1, kEnd);
      if (ordinal_of[slot] == kEnd) {
        ordinal_of[slot] = new_keys.size();
        new_keys.push_back(typed::SpillRowRef{.ordinal = ordinal_of[slot]});
      }
      typed::SpillRowRef& latest = new_keys[ordinal_of[slot]];
      latest.batch = spilled_batches;
      latest.row = p;
    }
    ++spilled_batches;
  }
  incoming.reset();
  grouper.reset();

  if (spill_writer == nullptr) return std::make_shared<BatchListReader>(schema, std::move(batches));
  if (arrow::Status finished = spill_writer->Close(); !finished.ok()) return arrow_error(finished);
  spill_writer.reset();
  auto in = std::make_shared<SpillInput>(std::move(spill_file));
  auto reader = arrow::ipc::RecordBatchFileReader::Open(in);
  if (!reader.ok()) return arrow_error(reader.status());
  in.reset();
  // The stored batches first, then the new keys' rows read back in ordinal
  // order (the list is collected by ordinal, so it is sorted already).
  std::deque<BatchPtr> prepared(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end()));
  batches.clear();
  return std::make_shared<typed::SpillBatchReader>(schema, std::move(prepared), std::move(new_keys),
                                                   std::move(reader).ValueUnsafe());
}

}  // namespace kestrum::media
