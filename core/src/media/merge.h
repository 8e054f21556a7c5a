#pragma once
// Merge by keys: the upsert behind every keyed write.
//
// The stored rows are held in memory; the written rows stream one batch at a
// time. A written row whose key equals the key of stored rows replaces them
// where they stand (the last written row of a key wins); a written row with
// a key no stored row carries is added after the stored rows, one row per
// distinct new key, in the order the keys first appeared, with the values of
// the last written row of that key. Nothing is deleted. A key is what the
// merge selector publishes for a row (columns, or terms over them); keys are
// compared on their values, nulls equal to nulls.
//
// Written rows with new keys leave memory at once: each batch of them goes
// to a spill file (an Arrow IPC file in the temporary folder, created new and
// readable by its owner alone) that the result reader reads back when it
// reaches them; the file is removed when its owner goes, after success and
// after failure alike.
//
// Everything runs on the calling thread; the result reader is pulled on
// whichever thread pulls it.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/expression/selection.h"
#include "kestrum/field/field.h"

namespace kestrum::media {

// An open spill file of one merge: closed and removed when dropped.
class MergeSpillFile {
 public:
  // A new, uniquely named file ("kestrum-merge-{pid}-{n}.arrow", mode 0600).
  static Result<std::shared_ptr<MergeSpillFile>> create();
  ~MergeSpillFile();
  MergeSpillFile(const MergeSpillFile&) = delete;
  MergeSpillFile& operator=(const MergeSpillFile&) = delete;

  const std::string& path() const noexcept { return path_; }
  int descriptor() const noexcept { return fd_; }

 private:
  MergeSpillFile(std::string path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// The merge of `incoming` into `stored` on the columns `merge_by` names
// (plain top-level column names, matched exactly, then ignoring ASCII case).
// Both readers are consumed whatever the outcome. The written rows are cast
// to `root` (a struct root) with `safe`; the stored rows must already have
// the root's columns. The result's schema is the root's.
Result<std::shared_ptr<arrow::RecordBatchReader>> merge_records_by_keys(
    std::shared_ptr<arrow::RecordBatchReader> stored, std::shared_ptr<arrow::RecordBatchReader> incoming,
    const field::Field& root, const expression::Selector& merge_by, bool safe);

}  // namespace kestrum::media
