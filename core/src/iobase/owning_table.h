#pragma once
// The stored table that owns a folder. A folder inside a table (the table's
// root, its "data" folder or a "key=value" partition folder below it) holds
// the rows of that table rather than plain files: its record reads, counts
// and writes go through the table. The table layer sits above the handles,
// so it hands its probe in once (iceberg::install_owning_table_probe); until
// then no folder is owned by a table.
//
// Thread-safety: the probe is installed before any handle is used; an
// `OwnedTable` serves the one call that found it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iomode/iomode.h"

namespace kestrum::iobase {

// A table found above a folder, with the partition pairs the folders
// between the table and the starting folder spell out (top down).
class OwnedTable {
 public:
  virtual ~OwnedTable() = default;
  const std::vector<std::pair<std::string, std::string>>& partition_pairs() const noexcept { return pairs_; }

  // The rows the table holds under the partition pairs.
  virtual Result<uint64_t> row_count() = 0;
  // The table's current schema.
  virtual Result<Field> stored_root(const RecordOptions& options) = 0;
  // The options the table's data files are read with.
  virtual Result<RecordOptionsPtr> record_options() = 0;
  // The rows under the partition pairs, shaped by the options' sections and
  // bounds.
  virtual Result<BatchReaderPtr> read(const RecordOptions& options) = 0;
  // The rows of `reader` committed into the table in `mode` (append,
  // overwrite of the rows under the pairs, or merge by key).
  virtual Status write(BatchReaderPtr reader, const RecordOptions& options, iomode::WriteMode mode) = 0;

 protected:
  explicit OwnedTable(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The table that owns `folder`, or null when none does.
using OwningTableProbe = Result<std::unique_ptr<OwnedTable>> (*)(const IOBase& folder);

// Installs the probe for the whole process; null uninstalls it.
void install_owning_table_probe(OwningTableProbe probe) noexcept;
// The installed probe's answer for `folder`; null when none is installed.
Result<std::unique_ptr<OwnedTable>> find_owning_table(const IOBase& folder);

}  // namespace kestrum::iobase
