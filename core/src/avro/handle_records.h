#pragma once
// Avro object containers as the records of a storage handle: the Avro road
// of the record read frame (iobase/record_frame.h), the stored root field
// and the stored row count, handed to the handle layer as its Avro record
// services.
//
// The road reads the handle's content whole, once, and keeps it shared and
// immutable: the reader it answers (and, for a large container, the decode
// workers) slice it without copying. The Arrow columns follow the writer
// schema the container stores; the options only choose which writer fields
// are decoded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/avro/batch.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/options/record_options.h"

namespace kestrum::avro {

// A container inside an outer content coding (gzip, zstd) is refused before
// any byte is read: its blocks are coded by the container's own codec.
Status require_uncoded_avro_handle(const iobase::IOBase& handle);

// The writer fields a read decodes: a declared root's children (none for a
// root that is not a struct), else the columns the `where` and `select`
// sections name, or every field (nothing) when `select` names none.
std::optional<std::vector<std::string>> avro_read_projection(const options::AvroOptions& options);

// A reader over the blocks of the container held in `content`, the header
// read and the body starting at `body_start`, decoding `batch_rows` rows per
// batch on the pulling thread; batches run across block borders and only
// the last may be shorter. A batch row count of 0 reads no batch.
std::shared_ptr<arrow::RecordBatchReader> avro_batch_reader(std::shared_ptr<const std::string> content,
                                                            uint64_t body_start, const ContainerHeader& header,
                                                            AvroBatchDecoder decoder, uint64_t batch_rows);

// The handle's container as record batches under `options`.
Result<std::shared_ptr<arrow::RecordBatchReader>> read_avro_records(const iobase::IOBase& handle,
                                                                    const options::AvroOptions& options);

// Replaces the handle's content with a container of the reader's rows, cast
// to the declared root when the options declare one; with commit_row_size
// every commit stores every row so far, so a failed commit leaves the
// commits before it.
Status write_avro_records(iobase::IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> reader,
                          const options::RecordOptions& options);

// Installs the Avro record services of the handle layer for the process.
void install_avro_records() noexcept;

}  // namespace kestrum::avro
