#pragma once
// Whole Avro object containers as values: a container in memory decoded
// into its writer schema, user metadata and rows (each row a Scalar, read
// through a reader schema when one is given), and rows written as the
// deterministic one-block container.
//
// Thread-safety: pure; the schemas are shared read-only.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/avro/container_writer.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::avro {

struct AvroContainerValue {
  AvroSchema schema;
  // Header entries other than "avro.schema" and "avro.codec", in header order.
  std::vector<std::pair<Text, Text>> metadata;
  std::vector<Scalar> rows;
};

// The container in `bytes`: at most max_input_bytes in all and max_nodes
// rows in all, every block closed by the header's marker. With `reader`
// every row is resolved from the writer schema to it; an impossible
// resolution fails before a block is read.
Result<AvroContainerValue> decode_avro_container(std::string_view bytes, const DocumentLimits& limits,
                                                 const AvroSchema* reader);

// The one-block deflate container of `rows` under the schema whose document
// `schema` holds, the schema written as compact JSON text and the user
// metadata after the two reserved entries (a reserved or repeated key is
// refused before anything is encoded). Equal input, equal bytes.
Result<std::string> encode_avro_rows(const AvroSchema& schema, std::span<const Scalar> rows,
                                     std::span<const MetadataPair> metadata);

}  // namespace kestrum::avro
