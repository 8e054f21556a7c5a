/*
 * Checks how a stream of pulled rows is cut into Arrow record batches: where a batch ends, when a
 * failing row is reported, and whether rows converted on worker threads still come out in order.
 * Prepared rows numbered from 0 go into a list-backed source or a task generator, the stream is
 * built over that, and a drain helper turns its answers into a short text that the stream tests
 * compare with the expected one. The numbering exposes a lost, repeated or swapped row. Batches
 * built straight from record values and the byte estimates of single values are tested apart.
 */
#include "kestrum/arrow/rows.h"

#include <gtest/gtest.h>

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/table.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using serie::fixtures::column;
using serie::fixtures::field_of;

// The drain helper casts column 0 to int64, so a has to stay the first field.
constexpr std::string_view kRootType = "struct<a: int64, b: utf8>";

// Rows of the root from a JSON list of records.
std::vector<Scalar> rows_of(std::string_view json) {
  serie::Serie s = column("row", kRootType, json, false);
  Arc<scalar::Run> run = serie::serie_scalars(s);
  return std::vector<Scalar>(run->begin(), run->end());
}

// Gives n rows whose a runs from 0 to n-1 while b is the same one-letter text, so the rows differ
// in a alone. For n of 0 the text is [], an empty list.
std::vector<Scalar> numbered_rows(int n) {
  std::string json = "[";
  for (int i = 0; i < n; ++i) json += (i ? "," : "") + std::string("{\"a\": ") + std::to_string(i) + ", \"b\": \"r\"}";
  return rows_of(json + "]");
}

// Yields the prepared pulls, then the end; counts how often it was asked.
class ListSource final : public RowSource {
 public:
  // The counter is borrowed: it must outlive the stream and start at 0, since it also serves as
  // the expected index.
  explicit ListSource(std::deque<RowPull> pulls, int* asked) : pulls_(std::move(pulls)), asked_(asked) {}
  RowPull next(uint64_t index) override {
    // Pulls must be numbered from 0 without gaps, the one answered with the end included. The
    // counter is read before it is raised, so the third call expects index 2.
    EXPECT_EQ(index, static_cast<uint64_t>(*asked_));
    ++*asked_;
    if (pulls_.empty()) return RowPull::end();
    RowPull pull = std::move(pulls_.front());
    pulls_.pop_front();
    return pull;
  }

 private:
  std::deque<RowPull> pulls_;
  int* asked_;
};

// What the stream gives call by call: a batch's row count, "E" for an error,
// "." for the end; the first column's values are checked to run 0, 1, 2, ...
std::string drain(RowBatches batches, std::string* first_error = nullptr) {
  std::string out;
  // Runs on across batches: after a first batch of 100 rows the next one has to start at 100.
  int64_t next_value = 0;
  // The bound stops a stream that never reports its end; the longest expected text here takes
  // seven calls.
  for (int call = 0; call < 20; ++call) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status status = batches.next_batch(&batch);
    if (!status.ok()) {
      out += "E ";
      // Only the first message is kept. It is recovered from the Arrow status, so it can be
      // compared with the text of the error the row carried.
      if (first_error && first_error->empty()) *first_error = recover_wrapped_error(status).message();
      // Asks again after an error, so the text also shows what the stream does next.
      continue;
    }
    if (!batch) {
      out += ".";
      break;
    }
    EXPECT_TRUE(batch->schema()->Equals(*batches.schema()));
    auto values = std::static_pointer_cast<arrow::Int64Array>(batch->column(0));
    for (int64_t i = 0; i < values->length(); ++i) EXPECT_EQ(values->Value(i), next_value++);
    out += std::to_string(batch->num_rows()) + " ";
  }
  return out;
}

RowBatches batches_over(std::deque<RowPull> pulls, RowBatchOptions options, int* asked) {
  auto made = RowBatches::make(field_of("row", kRootType, false), std::make_unique<ListSource>(std::move(pulls), asked),
                               std::move(options));
  // ASSERT macros return without a value, so a function that returns one has to use EXPECT.
  EXPECT_TRUE(made) << made.error().message();
  return std::move(*made);
}

// Sets the count, the budget and the predicate; row limit and cadence keep their defaults unless a
// test sets them afterwards.
RowBatchOptions options(uint64_t batch_rows, std::optional<uint64_t> byte_budget = std::nullopt,
                        std::function<bool(RowPull&)> cut = {}) {
  RowBatchOptions o;
  o.batch_rows = batch_rows;
  o.byte_budget = byte_budget;
  o.cut = std::move(cut);
  return o;
}

std::deque<RowPull> pulls_of(std::vector<Scalar> rows) {
  std::deque<RowPull> pulls;
  for (Scalar& row : rows) pulls.push_back(RowPull::of(std::move(row)));
  return pulls;
}

TEST(RowBatches, CutsByCountBudgetAndPredicate) {
  struct Case {
    std::string name;
    int rows;
    RowBatchOptions options;
    std::string want;
  };
  RowBatchOptions by_count = options(100);
  // One byte is less than a row needs, yet each batch still takes one row, so the stream moves on:
  // three rows give 1 1 1.
  RowBatchOptions tiny_budget = options(100, 1);
  // Every row has the same estimate; each adds 16 more to a batch.
  RowBatchOptions budget_of_three = options(100, 3 * (scalar_byte_size(numbered_rows(1)[0]) + 16));
  // The predicate keeps its own count and says yes on the fifth row. That row still belongs to the
  // batch it closes, so 8 rows give 5 and 3. Pulls that are not rows do not raise the count.
  RowBatchOptions cut_at_five = options(100, std::nullopt, [seen = 0](RowPull& pull) mutable {
    return pull.kind == RowPull::Kind::Row && ++seen == 5;
  });
  RowBatchOptions limited = options(4);
  // The limit counts rows over the whole stream, not per batch: 4 and 4 leave 2 of the 10, and the
  // rest of a 20-row source does not come out.
  limited.row_limit = 10;
  RowBatchOptions cadenced = options(65536);
  cadenced.cadence = 1000;
  // Batches end where the running row count leaves 250 when divided by 1000: at 250, 1250 and
  // 2250. So 3000 rows give 250, 1000, 1000 and a last 750, and the count limit of 65536 is not
  // reached.
  cadenced.cadence_remainder = 250;
  std::vector<Case> cases = {
      {"count", 250, by_count, "100 100 50 ."},
      {"source ends at once", 0, by_count, "."},
      {"budget below one row", 3, tiny_budget, "1 1 1 ."},
      {"budget of three rows", 7, budget_of_three, "3 3 1 ."},
      {"cut predicate", 8, cut_at_five, "5 3 ."},
      {"row limit", 20, limited, "4 4 2 ."},
      {"cadence", 3000, cadenced, "250 1000 1000 750 ."},
      {"row limit below the source", 3, limited, "3 ."},
  };
  for (Case& c : cases) {
    int asked = 0;
    EXPECT_EQ(drain(batches_over(pulls_of(numbered_rows(c.rows)), c.options, &asked)), c.want) << c.name;
  }
  int asked = 0;
  // A batch size of 0 ends the stream at once, without a single pull from the source, as the
  // counter shows.
  EXPECT_EQ(drain(batches_over(pulls_of(numbered_rows(3)), options(0), &asked)), ".");
  EXPECT_EQ(asked, 0);
}

TEST(RowBatches, FailingRowsComeAfterTheRowsBeforeThem) {
  auto failing = [] { return RowPull::failed(Error::invalid_record(Text::from_static("x"), Text::from_static("bad"))); };
  std::string message = Error::invalid_record(Text::from_static("x"), Text::from_static("bad")).message();
  struct Case {
    std::string name;
    std::deque<RowPull> pulls;
    std::string want;
    std::string error;
  };
  std::deque<Case> cases;
  {
    // Ten rows do not fill a batch of 100, but they go out before the error, which waits for the
    // next call. The row behind the failure is not delivered, because the stream ends after an
    // error.
    std::deque<RowPull> pulls = pulls_of(numbered_rows(10));
    pulls.push_back(failing());
    pulls.push_back(RowPull::of(numbered_rows(1)[0]));
    cases.push_back({"after ten rows", std::move(pulls), "10 E .", message});
  }
  {
    std::deque<RowPull> pulls;
    // With no row before the failure, no empty batch comes ahead of the error, and the two good
    // rows behind it are dropped.
    pulls.push_back(failing());
    for (RowPull& p : pulls_of(numbered_rows(2))) pulls.push_back(std::move(p));
    cases.push_back({"first row", std::move(pulls), "E .", message});
  }
  {
    // A row that does not fit the root fails its check.
    std::deque<RowPull> pulls = pulls_of(numbered_rows(2));
    // The source hands this over as a good row, so the failure arises on the stream's side; the
    // two rows before it still come out first.
    pulls.push_back(RowPull::of(Scalar::i64(3)));
    cases.push_back({"row of another shape", std::move(pulls), "2 E .", "?"});
  }
  for (Case& c : cases) {
    int asked = 0;
    std::string error;
    EXPECT_EQ(drain(batches_over(std::move(c.pulls), options(100), &asked), &error), c.want)
        << c.name;
    // A question mark means the text is left open and only has to be non-empty.
    if (c.error != "?") {
      EXPECT_EQ(error, c.error) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(RowBatches, BatchesOfRecords) {
  Field root = field_of("row", kRootType, false);
  auto schema = expect_tabular_field(root);
  ASSERT_TRUE(schema);
  // No records still give a real batch with the root's two columns, not an error.
  auto empty = batch_from_record_array(root, *schema, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->num_columns(), 2);

  Field bare = field_of("row", "struct<>", false);
  auto bare_schema = expect_tabular_field(bare);
  ASSERT_TRUE(bare_schema);
  // Without columns there is no array length to read a row count from, so it has to come from the
  // number of records: three records, 3 rows, 0 columns.
  serie::Serie three = column("row", "struct<>", "[{}, {}, {}]", false);
  Arc<scalar::Run> rows = serie::serie_scalars(three);
  auto counted = batch_from_record_array(bare, *bare_schema, *rows);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ((*counted)->num_rows(), 3);
  EXPECT_EQ((*counted)->num_columns(), 0);

  // Record values as they come from outside: entries by name, checked under
  // the root's rules; an entry the root refuses is the field's own error.
  auto record = [](Scalar a, Scalar b) {
    return Scalar::record_of(Arc<scalar::RecordEntries>::make(
        scalar::RecordEntries{{Text::from_static("a"), std::move(a)}, {Text::from_static("b"), std::move(b)}}));
  };
  // An int32 7 is accepted for the int64 field and must arrive as 7 in an int64 column; null
  // entries pass for both fields.
  std::vector<Scalar> records = {record(Scalar::i32(7), Scalar::string(Text::from_static("x"))),
                                 record(Scalar::null(), Scalar::null())};
  auto from_records = batch_from_record_array(root, *schema, records);
  ASSERT_TRUE(from_records) << from_records.error().message();
  EXPECT_EQ((*from_records)->num_rows(), 2);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*from_records)->column(0))->Value(0), 7);
  std::vector<Scalar> misfit = {record(Scalar::string(Text::from_static("seven")), Scalar::null())};
  auto refused = batch_from_record_array(root, *schema, misfit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RecordErrorKind::Core);

  int asked = 0;
  // The reader pulls the stream to its end: five rows cut by two come as 2, 2 and 1, and the table
  // joins them to 5 again.
  auto through_reader = row_batch_reader(
      RowBatches::make(root, std::make_unique<ListSource>(pulls_of(numbered_rows(5)), &asked),
                       options(2))
          .value());
  auto table = through_reader->ToTable();
  ASSERT_TRUE(table.ok()) << table.status().ToString();
  EXPECT_EQ((*table)->num_rows(), 5);
}

// Pins the estimates down: null costs nothing, text and bytes cost their length, a side the length
// of its name, the fixed-size values a flat 16, and a container 16 plus its content. A record adds
// the names of its entries, so one entry ab with the text xyz comes to 2 + 3 + 16 = 21.
TEST(RowBatches, ByteSizeEstimates) {
  Scalar text = Scalar::string(Text::from_static("xyz"));
  auto entries = Arc<scalar::RecordEntries>::make(scalar::RecordEntries{{Text::from_static("ab"), text}});
  struct Case {
    Scalar value;
    uint64_t want;
  };
  std::vector<Case> cases = {
      {Scalar::null(), 0},
      {text, 3},
      {Scalar::bytes("\x01\x02"), 2},
      {Scalar::i64(-5), 16},
      {Scalar::boolean(false), 16},
      {Scalar::f64(0.5), 16},
      {Scalar::temporal(scalar::ScalarKind::DateTime64, 7, datatype::TimeUnit::Nanosecond), 16},
      {Scalar::uuid(uuid::UuidBytes{}), 16},
      {Scalar::side(2), 4},  // "SELL"
      {Scalar::geometry("\x01\x02\x03"), 3},
      // Items sized in place, by name and by payload alike.
      {Scalar::serie_of(scalar::ScalarKind::Serie,
                        Arc<scalar::Run>::make(scalar::Run{Scalar::side(1), Scalar::null(), Scalar::bytes("ab"),
                                                           Scalar::f64(1.0)})),
       16 + 3 + 0 + 2 + 16},
      // The entry's name, its text, and 16 for the record.
      {Scalar::record_of(entries), 2 + 3 + 16},
      {Scalar::mapping_of(scalar::ScalarKind::Map, Arc<scalar::Pairs>::make()), 16},
      {Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(scalar::Run{text, Scalar::i64(1)})), 16 + 3 + 16},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_byte_size(c.value), c.want) << scalar::scalar_compact_text(c.value);
}

}  // namespace

namespace {

// Items 0..n-1, each converted into its row on a worker (after a short stall
// on every seventh, so answers come back out of order); a batch ends after
// each item in `ends`, and the item `failing` fails.
RowTasks numbered_tasks(int n, std::vector<int> ends, int failing = -1) {
  // Both are shared: the tasks keep the rows alive after the generator is gone, and a copied
  // generator goes on from the same position instead of starting over.
  auto rows = std::make_shared<std::vector<Scalar>>(numbered_rows(n));
  auto next = std::make_shared<int>(0);
  return [rows, next, n, ends = std::move(ends), failing]() mutable -> std::optional<RowTask> {
    if (*next == n) return std::nullopt;
    // Item number and batch end are settled on the generating call and go into the task by value,
    // so a worker that runs late still answers for its own item.
    int i = (*next)++;
    bool ends_batch = std::find(ends.begin(), ends.end(), i) != ends.end();
    return RowTask([rows, i, ends_batch, failing]() {
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (i == failing) {
        return WorkerRow{RowPull::failed(Error::invalid_record(Text::from_static("$"), Text::from_static("bad"))),
                         false};
      }
      // The row is not moved out of the vector, because all tasks share it and read it from
      // several threads.
      return WorkerRow{RowPull::of((*rows)[static_cast<std::size_t>(i)]), ends_batch};
    });
  };
}

TEST(WorkerRows, ItemOrderAndTheItemsOwnCuts) {
  struct Case {
    uint64_t workers;
    int items;
    std::vector<int> ends;
    int failing;
    std::string drained;
  };
  // An item in ends belongs to the batch it closes: 49 gives rows 0 to 49, then come 50 to 99, 100
  // to 199 and the remaining 100. One worker and four must agree, and 0 workers must deliver too.
  // In the failing case item 9 closes a batch of 10, and items 10 to 149 make 140 before the
  // error.
  std::vector<Case> cases = {
      {4, 300, {49, 99, 199}, -1, "50 50 100 100 ."},
      {1, 300, {49, 99, 199}, -1, "50 50 100 100 ."},
      {0, 10, {}, -1, "10 ."},
      {3, 200, {9}, 150, "10 140 E ."},
      {3, 0, {}, -1, "."},
  };
  for (const Case& c : cases) {
    auto made = worker_row_batches(field_of("row", kRootType, false), numbered_tasks(c.items, c.ends, c.failing),
                                   c.workers);
    ASSERT_TRUE(made) << made.error().message();
    std::string error;
    EXPECT_EQ(drain(std::move(*made), &error), c.drained) << c.workers << " workers, " << c.items << " items";
    if (c.failing >= 0) { EXPECT_NE(error.find("bad"), std::string::npos) << error; }
  }
}

}  // namespace

namespace {

// Rows laid into Arrow on the workers come out as one thread lays them:
// batches cut inside a worker's run of rows, and a row that cannot be laid
// failing its batch the same way.
TEST(WorkerRows, LaidOnWorkersAsOnOneThread) {
  struct Case {
    int malformed;
    std::string drained;
  };
  // Batches hold 50 rows here. Row 130 falls into the third one, rows 100 to 149, which fails as a
  // whole: the good rows 100 to 129 do not come out ahead of the error, unlike the rows before a
  // failed pull.
  std::vector<Case> cases = {
      {-1, "50 50 50 50 50 50 ."},
      {130, "50 50 E ."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> drained, errors;
    for (uint64_t workers : {1, 4}) {
      auto rows = std::make_shared<std::vector<Scalar>>(numbered_rows(300));
      // Puts a run with a single item where the root has two fields, so this row cannot be laid
      // into the columns.
      if (c.malformed >= 0)
        (*rows)[static_cast<std::size_t>(c.malformed)] = Scalar::serie_of(
            scalar::ScalarKind::Serie, Arc<scalar::Run>::make(scalar::Run{Scalar::i64(c.malformed)}));
      // Rows and counter are made anew for each worker count, since a finished run has used the
      // counter up.
      auto next = std::make_shared<int>(0);
      RowTasks tasks = [rows, next]() mutable -> std::optional<RowTask> {
        if (*next == 300) return std::nullopt;
        int i = (*next)++;
        return RowTask([rows, i]() { return WorkerRow{RowPull::sized((*rows)[static_cast<std::size_t>(i)]), false}; });
      };
      auto made = worker_row_batches(field_of("row", kRootType, false), std::move(tasks), workers, 50);
      ASSERT_TRUE(made) << made.error().message();
      std::string error;
      drained.push_back(drain(std::move(*made), &error));
      errors.push_back(error);
    }
    EXPECT_EQ(drained[0], c.drained);
    EXPECT_EQ(drained[1], c.drained);
    // The error text must not depend on the number of workers; in the good case both are empty.
    EXPECT_EQ(errors[0], errors[1]);
    if (c.malformed >= 0) { EXPECT_FALSE(errors[0].empty()); }
  }
}

}  // namespace
