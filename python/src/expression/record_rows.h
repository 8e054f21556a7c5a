#pragma once
// The rows an `apply_records` member is given, read from the caller's
// iterable one item at a time as the records are pulled, never gathered
// first. A pull from Python runs with no native lock held: the records pull
// the next item themselves, outside their own lock, and hand it to the row
// chain waiting on it. Once the rows go to a reader (pulled on any thread),
// the chain pulls the iterable itself, taking the interpreter lock.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrum/arrow/rows.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/expression/records.h"
#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

class RecordFeed {
 public:
  // `declared`: the data type of the declared root, under which mappings
  // that stand where it holds a struct are read as records.
  RecordFeed(Ref iterator, std::optional<DataType> declared);

  // Pulls the next item of the iterable into the feed, with the interpreter
  // lock held; false at the end of the iterable. A failure is the Python
  // exception pending (the iterable's own, or the refusal of an item).
  PyResult<bool> pull();
  // A row pulled before the row chain was made (the first record, which
  // the root was inferred from).
  void hold(Scalar row);
  // Whether the iterable has ended and every row pulled was taken.
  bool exhausted();
  // From now on the row chain pulls the iterable itself.
  void pull_on_demand();

  // The head of the row chain: the rows of this feed in order. Answers the
  // end when the feed holds no row and the iterable has not ended yet,
  // unless it pulls on demand.
  static std::unique_ptr<arrow_bridge::RowSource> source(std::shared_ptr<RecordFeed> feed);

 private:
  class Rows;

  std::mutex mutex_;
  std::deque<Scalar> rows_;
  bool ended_ = false;
  bool on_demand_ = false;
  Ref iterator_;
  std::optional<DataType> declared_;
};

// The records an `apply_records` member runs over, and the feed its rows come
// from.
struct PythonRecords {
  expression::Records records;
  std::shared_ptr<RecordFeed> feed;
};

// The rows an `apply_records` member is given (argument 0, with the root in
// argument 1 or inferred from the first record). A declared root is checked
// and nothing is read; without one, the first record is read to infer it.
PyResult<PythonRecords> records_from_python(Call& c);

// The Python class Records over records whose rows come from a feed.
PyResult<Ref> new_records_object(expression::Records records, std::shared_ptr<RecordFeed> feed);

}  // namespace kestrum::py
