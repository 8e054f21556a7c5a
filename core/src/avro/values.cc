/*
 * Decodes and encodes containers by handing datum work to callbacks and plain byte strings while
 * the framing code walks or builds the blocks. Decoding passes two lambdas to the walker: one
 * parses the writer schema and compiles the resolution, the other uses both to turn block payloads
 * into rows. They share state through captured locals, so the schema callback must run before a
 * block is decoded. Encoding runs one way, from metadata check to schema text to a single payload.
 */
#include "kestrum/avro/values.h"

#include <memory>
#include <optional>
#include <utility>

#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/datum.h"
#include "kestrum/avro/resolve.h"
#include "kestrum/error/try.h"
#include "kestrum/wire/json_value.h"

namespace kestrum::avro {

Result<AvroContainerValue> decode_avro_container(std::string_view bytes, const DocumentLimits& limits,
                                                 const AvroSchema* reader) {
  // Filled by the check callback and dereferenced by the decode callback; `resolution` stays null
  // when no reader schema is given, which selects the plain decoder.
  std::optional<AvroSchema> writer;
  std::shared_ptr<const AvroResolution> resolution;
  const SchemaTextCheck check = [&](std::string_view text, const DocumentLimits& under) -> Status {
    KS_ASSIGN_OR_RETURN(writer, parse_avro_schema_json(text, under));
    if (reader != nullptr) {
      KS_ASSIGN_OR_RETURN(resolution, compile_avro_resolution(*writer, *reader));
    }
    return ok();
  };
  std::vector<Scalar> rows;
  const BlockRowDecoder decode = [&](uint64_t count, std::string_view payload) -> Result<uint64_t> {
    AvroCursor cursor{payload, 0};
    const AvroDatumContext context{writer->named_types.get(), limits};
    for (uint64_t r = 0; r < count; ++r) {
      // The node budget starts afresh for each row, so a large row does not use up the allowance
      // of the next.
      uint64_t remaining = limits.max_nodes;
      Result<Scalar> row = resolution == nullptr
                               ? decode_avro_datum(context, writer->root, cursor, 0, remaining)
                               : decode_avro_datum_with_plan(*resolution, limits, resolution->root, cursor, 0,
                                                             remaining);
      if (!row) return std::move(row).error();
      rows.push_back(std::move(*row));
    }
    // The position reached, rather than the payload's size, so bytes left over after the last row
    // can be noticed by the caller.
    return cursor.position;
  };
  KS_ASSIGN_OR_RETURN(ContainerHeader header, walk_avro_container(bytes, limits, check, decode));
  return AvroContainerValue{std::move(*writer), std::move(header.metadata), std::move(rows)};
}

Result<std::string> encode_avro_rows(const AvroSchema& schema, std::span<const Scalar> rows,
                                     std::span<const MetadataPair> metadata) {
  KS_TRY(check_user_metadata(metadata));
  KS_ASSIGN_OR_RETURN(std::string schema_text, wire::to_json_string(schema.document));
  // The encoding schema is the document parsed again, as a reader of the
  // container would parse it.
  KS_ASSIGN_OR_RETURN(AvroSchema parsed, parse_avro_schema(schema.document, DocumentLimits{}));
  // The context points into `parsed`, which must outlive the encoding loop.
  const AvroDatumContext context{parsed.named_types.get(), DocumentLimits{}};
  std::string payload;
  for (const Scalar& row : rows) KS_TRY(encode_avro_datum(context, parsed.root, row, payload, 0));
  return encode_avro_container(schema_text, payload, rows.size(), metadata);
}

}  // namespace kestrum::avro
