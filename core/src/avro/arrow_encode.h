#pragma once
// Arrow record batches written as Avro datums and containers.
//
// A batch is encoded column by column per row under the writer's record
// schema: the plain columns (booleans, numbers, bytes, strings, dates, times
// and timestamps, bare or as the value of a union with null) read their
// typed buffers straight; every other column goes through
// encode_arrow_value_as_avro, which walks the schema node and the Arrow
// array together. No value object is made per cell.
//
// The containers written from Arrow carry the record schema of the batches'
// root field; each batch is cast to the field that schema reads back as
// before it is encoded, so the encoders only meet the Arrow types that Avro
// reads produce.
//
// Thread-safety: the encoders only read the schema and the batch; blocks of
// one container are encoded on scoped workers.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/avro/container_writer.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/error.h"

namespace kestrum::avro {

// Row `row` of `array` as one datum of `node`, appended to `out`.
Status encode_arrow_value_as_avro(const AvroNode& node, const AvroSchema& schema, const arrow::Array& array,
                                  int64_t row, std::string& out);

// Every row of `batch` (column k under field k of the record root) as
// concatenated datums, appended to `out`.
Status encode_avro_batch_rows(const AvroSchema& schema, const arrow::RecordBatch& batch, std::string& out);

// A container whose schema is the record schema of the batches' Arrow
// schema (a root named `root_name`) and whose blocks hold the batches'
// rows, cut into blocks of about 1 MiB of Arrow data.
struct AvroArrowWrite {
  std::string root_name = "root";
  AvroWriterSettings settings;
  // A writer schema to write under instead of the one the Arrow schema
  // gives (a stored container's own, names and docs included); the batches
  // are cast to the root it reads as.
  std::optional<std::string> schema_text;
  // The data blocks alone, without the header: blocks to append to a
  // container of the same writer schema, codec and marker.
  bool blocks_only = false;
};
Result<std::string> write_avro_container_from_batches(const std::shared_ptr<arrow::Schema>& schema,
                                                      std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                                      const AvroArrowWrite& write);


}  // namespace kestrum::avro
