#pragma once
// The rows of one commit, pulled from the caller's stream before the
// commit asks for its turn among the file's writers, so that no turn is
// held while the caller's code runs: in memory up to a bound, past it as
// an Arrow IPC stream in a file without a name beside the file written
// (see held_bytes.h), so a streamed commit stays bounded in memory.
#include <arrow/record_batch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum::media {

class HeldRows {
 public:
  // Pulls `reader` to its end.
  static Result<HeldRows> pull(arrow::RecordBatchReader& reader, const std::string& file_path,
                               uint64_t memory_limit = kDefaultMemoryLimit);

  const std::shared_ptr<arrow::Schema>& schema() const noexcept { return schema_; }
  // The rows from the first, under the schema they were pulled with; as
  // often as asked.
  Result<std::shared_ptr<arrow::RecordBatchReader>> reader() const;

  HeldRows(HeldRows&& other) noexcept;
  HeldRows& operator=(HeldRows&&) = delete;
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  ~HeldRows();

  static constexpr uint64_t kDefaultMemoryLimit = uint64_t{64} << 20;

 private:
  HeldRows(std::shared_ptr<arrow::Schema> schema, std::string file_path)
      : schema_(std::move(schema)), file_path_(std::move(file_path)) {}
  std::shared_ptr<arrow::Schema> schema_;
  std::string file_path_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  // Past the bound: the unnamed file holding the IPC stream, and its size.
  int descriptor_ = -1;
  int64_t size_ = 0;
};

}  // namespace kestrum::media
