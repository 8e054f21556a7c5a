#pragma once
// The record writes above single files: the append and merge entries every
// handle's record writes reach, and the overwrite of a folder.
//
// An entry checks the options before a row is pulled (merge keys for the
// mode, a commit size of 0, row and byte bounds against keys), leaves its
// target untouched when the stream brings no row, and then writes a folder
// as a partition tree (or through the table that owns it) and any
// other target as the one record file it holds: stored rows are read back
// first (copied out of the stored bytes, which the rewrite replaces) and the
// file is rewritten with them and the new rows, appended after them or
// merged into them by key, once per commit when `commit_row_size` is set.
// A stored file whose rows cannot be read is never rewritten; commits
// written before a failure stay written. The rewrite keeps the stored file's
// form: a Parquet file's codec and row-group row count, an Avro container's
// block codec and writer schema (names, namespaces, docs). Written columns
// the stored file does not hold, and merge keys the written rows lack, are
// refused before anything is written. On a local file each commit's rows
// are pulled and held first; its read, rewrite and publishing then run in
// the turn of the file's writers (local/writers_turn.h), so concurrent
// writers of the file, in this process or others, take turns, and no turn
// is held while the caller's stream is pulled.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/options/record_options.h"

namespace kestrum::media {

using iobase::IOBase;
using options::RecordOptions;

Status append_record_stream(IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> source,
                            const RecordOptions& options);
Status merge_record_stream(IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> source,
                           const RecordOptions& options);
// The overwrite of a folder: its owning table's, else a partition tree.
Status overwrite_folder_stream(IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> source,
                               const RecordOptions& options);

// Hands the entries to the handle layer's defaults, for the whole process.
void install_record_writes() noexcept;

}  // namespace kestrum::media
