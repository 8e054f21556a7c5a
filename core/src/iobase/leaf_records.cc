// The records beneath a container, read leaf by leaf. Before batches are
// pulled, an undeclared root costs one listing of the tree (for the level
// names its paths spell) and the first non-empty leaf's stored root; a leaf
// is opened only when the stream reaches it, so a reader over a large tree
// holds one leaf at a time.
#include "kestrum/iobase/leaf_records.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/coding/stream.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/iobase/partition_columns.h"
#include "kestrum/iobase/partition_text.h"
#include "kestrum/iobase/pull.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/string/text.h"
#include "kestrum/uri/url_path.h"

namespace kestrum::iobase {

namespace {

using options::RecordEncoding;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

std::string_view leaf_mime_text(RecordEncoding encoding) {
  switch (encoding) {
    case RecordEncoding::IpcStream: return "application/vnd.apache.arrow.stream";
    case RecordEncoding::Parquet: return "application/vnd.apache.parquet";
    case RecordEncoding::Avro: return "application/avro";
    case RecordEncoding::Text: break;
  }
  return "text/plain";
}

// The listing narrowed to the leaves of one MIME type; failed items pass
// through so the stream reports them where it meets them.
class LeavesOfType final : public HandleIter {
 public:
  LeavesOfType(HandleIterPtr inner, std::string_view mime) : inner_(std::move(inner)), mime_(mime) {}
  std::optional<Result<IOBaseVariant>> next() override {
    for (;;) {
      std::optional<Result<IOBaseVariant>> item = pull_next_owned(inner_);
      if (!item || !item->has_value()) return item;
      if ((**item).media_type().base().text() == mime_) return item;
    }
  }

 private:
  HandleIterPtr inner_;
  std::string_view mime_;
};

// The listing less the leaves whose path spells another text for a column
// the filter pins: the first pair of that name in the leaf's whole path
// decides, byte for byte, in the form its column reads (so a level the
// peers wrote for a null meets `is null`). A leaf without a location, or
// whose path names no pinned column, stays; failed items pass through.
class LeavesMatchingPairs final : public HandleIter {
 public:
  LeavesMatchingPairs(HandleIterPtr inner, TextPairs pinned) : inner_(std::move(inner)), pinned_(std::move(pinned)) {}
  std::optional<Result<IOBaseVariant>> next() override {
    for (;;) {
      std::optional<Result<IOBaseVariant>> item = pull_next_owned(inner_);
      if (!item || !item->has_value() || matches(**item)) return item;
    }
  }

 private:
  bool matches(const IOBase& leaf) const {
    std::optional<uri::Url> location = leaf.url();
    if (!location) return true;
    const auto spelled = location_partition_texts(*location);
    for (const auto& [column, text] : pinned_) {
      for (const auto& pair : spelled) {
        if (pair.first != column) continue;
        if (partition_read_text(pair.second) != text) return false;
        break;
      }
    }
    return true;
  }

  HandleIterPtr inner_;
  TextPairs pinned_;
};

// The partition pairs a leaf's path spells below the container (its whole
// path when the container has no location). A column name is a field name,
// so one whose level decodes to bytes that are no UTF-8 is refused, naming
// the leaf whose path holds it.
Result<TextPairs> leaf_partitions(const IOBase& leaf, const std::optional<uri::Url>& root) {
  TextPairs pairs;
  std::optional<uri::Url> location = leaf.url();
  if (!location) return pairs;
  pairs = root ? leaf_pairs_below(*location, *root) : location_partition_texts(*location);
  for (const auto& pair : pairs) {
    if (is_valid_utf8(pair.first)) continue;
    return Error::invalid_record(
        Text::from_static("$"),
        Text::from_lossy("expected partition column names that decode as UTF-8, got " +
                         quoted(escaped_partition_text(pair.first)) + " in the path of " + handle_location_text(leaf)));
  }
  return pairs;
}

// A tree's undeclared partition columns may meet the peers' null level in
// any leaf, so the root settled from one leaf holds them as nullable text.
std::shared_ptr<arrow::Schema> with_nullable_partitions(const arrow::Schema& widened, const arrow::Schema& stored) {
  arrow::FieldVector fields = widened.fields();
  for (std::shared_ptr<arrow::Field>& field : fields) {
    if (stored.GetAllFieldIndices(field->name()).empty()) {
      field = field->WithNullable(true);
    }
  }
  return arrow::schema(std::move(fields), widened.metadata());
}

Error record_failure(ArrowRecordError error) { return arrow_bridge::error_from_record_error(std::move(error)); }

// The root less the partition columns a leaf's path adds back: the columns
// the leaf itself must store.
Result<Field> stored_part_of(const Field& root, const arrow::Schema& schema, const TextPairs& pairs) {
  if (pairs.empty()) return root;
  std::vector<std::shared_ptr<arrow::Field>> kept;
  for (const std::shared_ptr<arrow::Field>& column : schema.fields()) {
    bool added = false;
    for (const auto& pair : pairs) added = added || pair.first == column->name();
    if (!added) kept.push_back(column);
  }
  ArrowResult<Field> narrowed =
      arrow_bridge::field_from_arrow_schema(root.name(), arrow::Schema(std::move(kept), schema.metadata()));
  if (!narrowed) return record_failure(std::move(narrowed.error()));
  return std::move(*narrowed);
}

// The lazy stream over the leaves: one leaf open at a time, each read with
// the root less its partition columns and widened with them again.
class LeafRecordReader final : public arrow::RecordBatchReader {
 public:
  LeafRecordReader(std::deque<IOBaseVariant> first, HandleIterPtr rest, std::optional<uri::Url> root_url, Field root,
                   std::shared_ptr<arrow::Schema> schema, RecordOptionsPtr options, bool declared)
      : first_(std::move(first)),
        rest_(std::move(rest)),
        root_url_(std::move(root_url)),
        root_(std::move(root)),
        schema_(std::move(schema)),
        options_(std::move(options)),
        declared_(declared) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    for (;;) {
      if (current_) {
        std::shared_ptr<arrow::RecordBatch> batch;
        if (arrow::Status read = current_->ReadNext(&batch); !read.ok()) {
          return failed(naming_leaf(location_, arrow_bridge::error_from_arrow_status(std::move(read))));
        }
        if (batch) return conform(batch, out);
        current_.reset();
      }
      std::optional<Result<IOBaseVariant>> leaf = next_leaf();
      if (!leaf) return arrow::Status::OK();
      if (!leaf->has_value()) return failed(std::move(leaf->error()));
      if (Status opened = open(**leaf); !opened) {
        return failed(naming_leaf((**leaf).uri().to_string(), std::move(opened.error())));
      }
    }
  }

 private:
  std::optional<Result<IOBaseVariant>> next_leaf() {
    if (!first_.empty()) {
      Result<IOBaseVariant> leaf(std::move(first_.front()));
      first_.pop_front();
      return leaf;
    }
    return pull_next_owned(rest_);
  }

  // A leaf that stores no byte holds no records: it is passed over rather
  // than handed to a decoder that would call it malformed.
  Status open(const IOBase& leaf) {
    KS_ASSIGN_OR_RETURN(bool empty, stores_nothing(leaf));
    if (empty) return ok();
    KS_ASSIGN_OR_RETURN(TextPairs pairs, leaf_partitions(leaf, root_url_));
    KS_ASSIGN_OR_RETURN(Field stored, stored_part_of(root_, *schema_, pairs));
    RecordOptions leaf_options = *options_;
    options::set_options_field(leaf_options.common(), std::move(stored));
    KS_ASSIGN_OR_RETURN(current_, read_record_batches(leaf, leaf_options));
    slots_ = partition_slots(pairs, &root_);
    order_.reset();
    location_ = leaf.uri().to_string();
    return ok();
  }

  // A leaf's batch under the stream's schema: its partition columns added,
  // then checked column by column against the root (metadata aside).
  arrow::Status conform(std::shared_ptr<arrow::RecordBatch> batch, std::shared_ptr<arrow::RecordBatch>* out) {
    if (!slots_.empty()) {
      ArrowResult<std::shared_ptr<arrow::RecordBatch>> widened = widen_record_batch(slots_, batch);
      if (!widened) return failed(record_failure(std::move(widened.error())));
      batch = std::move(*widened);
    }
    if (!order_) order_ = root_order(*batch->schema());
    if (!*order_) {
      return arrow::Status::Invalid("the records of ", location_, " do not match the root ", schema_->ToString(),
                                    ": they hold ", batch->schema()->ToString());
    }
    const std::vector<int>& order = **order_;
    if (order.empty() && batch->num_columns() == schema_->num_fields()) {
      *out = arrow::RecordBatch::Make(schema_, batch->num_rows(), batch->columns());
    } else {
      arrow::ArrayVector columns;
      columns.reserve(order.size());
      for (int at : order) columns.push_back(batch->column(at));
      *out = arrow::RecordBatch::Make(schema_, batch->num_rows(), std::move(columns));
    }
    return arrow::Status::OK();
  }

  // Where each root column stands in a leaf's widened batches: nothing
  // inside when the two do not hold the same columns, empty when they stand
  // in root order already. A partition column stands wherever the root
  // declares it, while the leaf adds it after the columns it stores; one
  // a declared root does not hold is left out, as the cast onto the root
  // leaves out what it lacks. A settled root holds every level the tree
  // spelled when the read began, so a leaf spelling another (written since)
  // does not match it: its level is never dropped unasked.
  std::optional<std::vector<int>> root_order(const arrow::Schema& held) const {
    if (held.Equals(*schema_, /*check_metadata=*/false)) return std::vector<int>();
    int extra = 0;
    if (declared_) {
      for (const PartitionSlot& slot : slots_) {
        const bool stored = held.GetFieldIndex(slot.name) >= 0;
        if (stored && schema_->GetFieldIndex(slot.name) < 0) ++extra;
      }
    }
    if (held.num_fields() != schema_->num_fields() + extra) return std::nullopt;
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(schema_->num_fields()));
    for (const std::shared_ptr<arrow::Field>& field : schema_->fields()) {
      const std::vector<int> found = held.GetAllFieldIndices(field->name());
      if (found.size() != 1 || !held.field(found.front())->Equals(*field, /*check_metadata=*/false)) {
        return std::nullopt;
      }
      order.push_back(found.front());
    }
    return order;
  }

  static arrow::Status failed(Error error) { return arrow_bridge::external_arrow_status(std::move(error)); }
  // A leaf's failure says which leaf it is, unless its text already does:
  // a folder of thousands of files is otherwise searched by hand. Failures
  // of the storage itself (a leaf gone, a refused request) keep their kind.
  static Error naming_leaf(const std::string& location, Error error) {
    if (error.kind() == ErrorKind::Io || error.kind() == ErrorKind::Remote) return error;
    std::string text = error.message();
    if (text.find(location) != std::string::npos) return error;
    return Error::invalid_record(Text::copy_unchecked(location), Text::from_lossy(text));
  }

  std::deque<IOBaseVariant> first_;
  HandleIterPtr rest_;
  std::optional<uri::Url> root_url_;
  Field root_;
  std::shared_ptr<arrow::Schema> schema_;
  RecordOptionsPtr options_;
  bool declared_;
  BatchReaderPtr current_;
  std::vector<PartitionSlot> slots_;
  // Settled at the leaf's first batch: all its batches share one schema.
  std::optional<std::optional<std::vector<int>>> order_;
  std::string location_;
};

// The field text lines are read as under the options: the schema the text
// reader gives for no bytes at all.
Result<Field> text_record_field(const IOBase& container, const RecordOptions& options) {
  const options::TextOptions* text = options.text();
  const TextRecordServices* services = text_record_services();
  if (text == nullptr || services == nullptr || services->read == nullptr) {
    return defaults::record_operation_unavailable(container, "read_arrow_reader");
  }
  KS_TRY(services->check(*text));
  KS_ASSIGN_OR_RETURN(BatchReaderPtr none, services->read(std::make_unique<coding::ViewSource>(std::string_view()),
                                                          media_type::MediaType(mime_type::KnownMime::PlainText), std::nullopt,
                                                          std::nullopt, std::nullopt, *text));
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(options::record_options_name(options), *none->schema());
  if (!root) return record_failure(std::move(root.error()));
  return std::move(*root);
}

// A reader of no columns and no batch: what a tree without leaves holds.
class NoRecords final : public arrow::RecordBatchReader {
 public:
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_ = arrow::schema(arrow::FieldVector{});
};

// The level names the tree's leaves of the read's encoding spell below the
// container, each once, in the order the listing first spells them. Only
// the listing is read; a failure of it, or a name that is no UTF-8, is the
// answer.
Result<std::vector<std::string>> tree_level_names(const IOBase& container, RecordEncoding encoding,
                                                  const std::optional<uri::Url>& root_url) {
  KS_ASSIGN_OR_RETURN(HandleIterPtr listing, container.children_where({}, false));
  LeavesOfType leaves(std::move(listing), leaf_mime_text(encoding));
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (;;) {
    std::optional<Result<IOBaseVariant>> item = leaves.next();
    if (!item) return names;
    KS_ASSIGN_OR_RETURN(IOBaseVariant leaf, std::move(*item));
    KS_ASSIGN_OR_RETURN(TextPairs pairs, leaf_partitions(leaf, root_url));
    for (auto& pair : pairs) {
      if (seen.insert(pair.first).second) names.push_back(std::move(pair.first));
    }
  }
}

// The tree's root when none is declared: the first non-empty leaf's stored
// root (the text record field for text lines, whatever a leaf holds)
// widened with the text columns its path spells, then with every other
// level name of the tree, nothing for a tree without such a leaf. A leaf
// that sits above a level, or beside it, reads that column as null, as the
// peers' hive readers do, whichever leaf the listing gives first. The
// leaves taken from the listing on the way (empty ones, then the one that
// settled it) are appended to `taken`, to be read first.
Result<std::optional<Field>> settle_tree_root(const IOBase& container, const RecordOptions& options, HandleIter& leaves,
                                              const std::optional<uri::Url>& root_url,
                                              std::span<const std::string> level_names,
                                              std::deque<IOBaseVariant>& taken) {
  RecordOptions undeclared = options;
  options::set_options_field(undeclared.common(), std::nullopt);
  const bool text = options.encoding() == RecordEncoding::Text;
  std::optional<Field> text_field;
  if (text) {
    KS_ASSIGN_OR_RETURN(Field lines, text_record_field(container, undeclared));
    text_field = std::move(lines);
  }
  for (;;) {
    std::optional<Result<IOBaseVariant>> item = leaves.next();
    if (!item) return text_field;
    KS_ASSIGN_OR_RETURN(IOBaseVariant leaf, std::move(*item));
    // Emptiness is read, not taken from a size that may answer 0 for a
    // failed query; the empty leaf still belongs to the stream.
    if (!text) {
      KS_ASSIGN_OR_RETURN(bool empty, stores_nothing(leaf));
      if (empty) {
        taken.push_back(std::move(leaf));
        continue;
      }
    }
    KS_ASSIGN_OR_RETURN(Field stored, text_field ? Result<Field>(*text_field) : stored_root_field_of(leaf, undeclared));
    ArrowResult<std::shared_ptr<arrow::Schema>> tabular = arrow_bridge::expect_tabular_field(stored);
    if (!tabular) return record_failure(std::move(tabular.error()));
    KS_ASSIGN_OR_RETURN(TextPairs pairs, leaf_partitions(leaf, root_url));
    // The levels this leaf does not spell widen it as the null level would.
    TextPairs unspelled;
    {
      std::unordered_set<std::string_view> spelled;
      for (const auto& pair : pairs) spelled.insert(pair.first);
      for (const std::string& name : level_names) {
        if (!spelled.contains(name)) unspelled.emplace_back(name, std::string(kPeerNullPartitionText));
      }
    }
    pairs.insert(pairs.end(), std::make_move_iterator(unspelled.begin()), std::make_move_iterator(unspelled.end()));
    std::shared_ptr<arrow::Schema> widened_schema = *tabular;
    if (!pairs.empty()) {
      auto no_rows = arrow::RecordBatch::MakeEmpty(*tabular);
      if (!no_rows.ok()) return arrow_bridge::error_from_arrow_status(no_rows.status());
      ArrowResult<std::shared_ptr<arrow::RecordBatch>> widened = widen_batch_with_partitions(*no_rows, pairs, nullptr);
      if (!widened) return record_failure(std::move(widened.error()));
      widened_schema = with_nullable_partitions(*(*widened)->schema(), **tabular);
    }
    ArrowResult<Field> settled =
        arrow_bridge::field_from_arrow_schema(options::record_options_name(options), *widened_schema);
    if (!settled) return record_failure(std::move(settled.error()));
    taken.push_back(std::move(leaf));
    return std::optional<Field>(std::move(*settled));
  }
}

}  // namespace

Result<BatchReaderPtr> read_leaf_records(const IOBase& container, const RecordOptions& options) {
  KS_ASSIGN_OR_RETURN(HandleIterPtr listing, container.children_where({}, false));
  HandleIterPtr leaves = std::make_unique<LeavesOfType>(std::move(listing), leaf_mime_text(options.encoding()));
  // Leaves whose paths spell other texts than the filter pins hold no row it keeps.
  const TextPairs pinned = filter_partition_pairs(options.common().filter);
  if (!pinned.empty()) leaves = std::make_unique<LeavesMatchingPairs>(std::move(leaves), pinned);
  std::optional<uri::Url> root_url = container.url();
  auto kept = std::make_shared<const RecordOptions>(options);

  std::deque<IOBaseVariant> first;
  std::optional<Field> root = options.common().field;
  const bool declared = root.has_value();
  if (root) {
    // Checked before any leaf is opened.
    ArrowResult<std::shared_ptr<arrow::Schema>> tabular = arrow_bridge::expect_tabular_field(*root);
    if (!tabular) return record_failure(std::move(tabular.error()));
  } else {
    KS_ASSIGN_OR_RETURN(const std::vector<std::string> level_names,
                        tree_level_names(container, options.encoding(), root_url));
    KS_ASSIGN_OR_RETURN(root, settle_tree_root(container, options, *leaves, root_url, level_names, first));
    if (!root && !pinned.empty()) {
      // No leaf spells the pinned texts: the answer is no row, under the
      // columns the tree holds, which a leaf the pins ruled out says.
      KS_ASSIGN_OR_RETURN(HandleIterPtr every, container.children_where({}, false));
      LeavesOfType all(std::move(every), leaf_mime_text(options.encoding()));
      std::deque<IOBaseVariant> unread;
      KS_ASSIGN_OR_RETURN(root, settle_tree_root(container, options, all, root_url, level_names, unread));
      first.clear();
      leaves = empty_listing();
    }
    if (!root) return BatchReaderPtr(std::make_shared<NoRecords>());
  }
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(*root);
  if (!schema) return record_failure(std::move(schema.error()));
  return BatchReaderPtr(std::make_shared<LeafRecordReader>(std::move(first), std::move(leaves), std::move(root_url),
                                                           std::move(*root), std::move(*schema), std::move(kept), declared));
}

Result<RecordOptionsPtr> container_record_options(const IOBase& container) {
  KS_ASSIGN_OR_RETURN(HandleIterPtr listing, container.children_where({}, false));
  std::optional<RecordOptions> text;
  for (;;) {
    std::optional<Result<IOBaseVariant>> item = listing->next();
    if (!item) break;
    KS_ASSIGN_OR_RETURN(IOBaseVariant leaf, std::move(*item));
    Result<RecordOptions> options = options::record_options_for_media_type(leaf.media_type().base());
    if (!options) continue;
    if (options->encoding() != RecordEncoding::Text) return std::make_shared<const RecordOptions>(std::move(*options));
    if (!text) text = std::move(*options);
  }
  if (text) return std::make_shared<const RecordOptions>(std::move(*text));
  KS_ASSIGN_OR_RETURN(RecordOptions own, options::record_options_for_media_type(container.media_type().base()));
  return std::make_shared<const RecordOptions>(std::move(own));
}

Result<uint64_t> container_row_count(const IOBase& container, const RecordOptions& options) {
  KS_ASSIGN_OR_RETURN(HandleIterPtr listing, container.children_where({}, false));
  LeavesOfType leaves(std::move(listing), leaf_mime_text(options.encoding()));
  uint64_t total = 0;
  for (;;) {
    std::optional<Result<IOBaseVariant>> item = leaves.next();
    if (!item) return total;
    KS_ASSIGN_OR_RETURN(IOBaseVariant leaf, std::move(*item));
    KS_ASSIGN_OR_RETURN(uint64_t rows, leaf.row_size());
    if (rows > UINT64_MAX - total) {
      return Error::invalid_record(Text::from_static("$"), Text::from_static("logical row count exceeds u64::MAX"));
    }
    total += rows;
  }
}

}  // namespace kestrum::iobase
