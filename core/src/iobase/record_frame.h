#pragma once
// The record read frame: the stored records behind any handle as an Arrow
// record batch reader, the decoder chosen by the options' encoding alone, and
// the Arrow IPC stream written to a handle.
//
// The reader a read answers owns its source (a second handle on the same
// resource, or a snapshot of the stored bytes), so it outlives the handle it
// was opened from. Reading pulls no batch: the caller pulls them, and applies
// the `where` and `select` sections and the read bounds around the reader
// (options/shaping.h, options/limited_reader.h).
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iobase/types.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/options/record_options.h"

namespace kestrum::serie {
class Serie;
}  // namespace kestrum::serie

namespace kestrum::iobase {

// The handle's records in the encoding the options hold; with a declared
// root field every batch is applied to that field (cast, then digest
// holders). Arrow IPC streams and, once their layers installed their
// services, Parquet files, Avro containers and text records are decoded.
Result<BatchReaderPtr> read_record_batches(const IOBase& handle, const options::RecordOptions& options);

// The Arrow IPC road alone, without the declared field's application: a
// declared field only narrows the stored columns to those it names (ASCII
// case ignored), and an empty resource reads as no batches under the
// declared field's columns (no columns without one).
Result<BatchReaderPtr> read_ipc_record_batches(const IOBase& handle, const options::CommonRecordSettings& settings);

// The rows of the Arrow IPC stream the handle stores (coded whole or not),
// counted from the stream's messages without decoding a body; an empty
// resource counts 0.
Result<uint64_t> ipc_row_count(const IOBase& handle);

// The positions of the stored top-level columns the declared root's
// children name (ASCII case ignored), ascending and once each; nothing when
// every stored column is wanted, when the root is nullable, not a struct or
// names none, or when one of its names matches no stored column (the root's
// application then decides).
std::optional<std::vector<int>> declared_projection(const Field* declared, const arrow::Schema& stored);

// Replaces the handle's content with the Arrow IPC stream of the reader's
// rows (the IPC file format, footer included, when the handle's media type
// is "application/vnd.apache.arrow.file"), applied to the declared root
// first (without one, the root the reader's schema gives, named by the
// options). Each batch is encoded into the handle's staged content as it
// arrives; a handle whose content is coded (in the content coding its media
// type ends in) or replaced whole gets the encoded bytes at each commit
// instead. With a commit size the rows are published every that many rows,
// each commit publishing the stream or file of every row so far, so a
// failed commit leaves the rows of the commits before it.
Status write_ipc_records(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options);

// The root field the stored records declare in the options' encoding, named
// by the options' name: a declared root is answered as it is; an IPC stream
// is read up to its schema, a Parquet file's footer alone (8 bytes, then the
// footer), an Avro container's header alone. Text answers that the read is
// not available.
Result<Field> stored_root_field_of(const IOBase& handle, const options::RecordOptions& options);

// Whether the handle's resource holds no byte, read rather than taken from a
// size that may answer 0 for a query that failed: a failed read is the
// error, never "empty", so a file is never rewritten without its rows.
Result<bool> stores_nothing(const IOBase& handle);

// The handle's own record options with every shaping setting taken out (the
// `where` section keeps every row, `select *`, no row or byte bound), so a
// count sees what is stored; every other setting stays as the handle has it.
// The handle's refusal of record options is the answer.
Result<RecordOptions> unshaped_record_options(const IOBase& handle);

// What a write over `handle` must follow: the stored records' root field
// under the options' name, read with the encoding's default options; nothing
// for an empty handle or text records.
Result<std::optional<Field>> read_stored_root_field(const IOBase& handle, const options::RecordOptions& options);

// The stored bytes of the handle's resource, still in its content coding,
// from a source the caller owns (the resource reopened, else its bytes
// copied), so a reader over them outlives the handle.
Result<std::unique_ptr<coding::ByteSource>> owned_stored_bytes(const IOBase& handle);
// The stored bytes a source from owned_stored_bytes (or the text records'
// read) reads in place, in one piece - the snapshot it copied, an uncoded
// local file's map - while nothing has been read from it; null for any other
// source. The buffer keeps the bytes alive on its own.
std::shared_ptr<arrow::Buffer> held_stored_bytes(const coding::ByteSource& source) noexcept;
// A second handle on the handle's resource, carrying its media type, for a
// reader that reads the stored bytes by range after the handle is gone;
// nothing when the handle has no parent or no name to reopen it by, or when
// its name implies a content coding the second handle would decode.
Result<std::unique_ptr<IOBaseVariant>> reopened_stored_handle(const IOBase& handle);
// What lines read from the handle name their source by, from the handle's
// identifier (credentials masked): a location alone, or a name (a URN, an
// ARN) with the location the handle opened it at when that is one.
void text_provenance(const IOBase& handle, std::optional<Text>& name, std::optional<Text>& location);

// The Parquet record services. Parquet sits above the handle layer, so the
// Parquet layer hands them in once (parquet_bridge::install_parquet_records);
// until then every one answers that the operation is not available.
struct ParquetRecordServices {
  // The Parquet road of read_record_batches, before the declared field's
  // application (it only narrows the decoded columns).
  Result<BatchReaderPtr> (*read)(const IOBase& handle, const options::ParquetOptions& options);
  // The row count the footer records.
  Result<uint64_t> (*row_count)(const IOBase& handle);
  // The stored root field named `name`, from the footer alone.
  Result<Field> (*stored_root_field)(const IOBase& handle, std::string_view name);
  // The decoded footer, read by range through the handle.
  Result<ParquetFooterPtr> (*footer)(const IOBase& handle);
  // The geospatial statistics of the top-level column `column`, recomputed
  // from that column's chunks alone.
  Result<GeospatialStatisticsPtr> (*geospatial_statistics)(const IOBase& handle, std::string_view column);
};

// Whether the handle is one Parquet file, decided from its record options
// and whether it is a container, without reading a stored byte: options of
// another encoding are refused at "$.encoding" naming that encoding's MIME
// type, a container whose options are Parquet (or which cannot say yet) at
// "$"; a failure of the options themselves is answered as it is.
Status require_parquet_media(const IOBase& handle);

// Installs the services for the whole process; `services` must live until
// the process ends. Null uninstalls them.
void install_parquet_record_services(const ParquetRecordServices* services) noexcept;
// The installed services, or null.
const ParquetRecordServices* parquet_record_services() noexcept;

// The text record services, handed in by the text layer (which sits above
// the handle layer) once: text::install_text_records.
struct TextRecordServices {
  // The logical records the handle's text holds, framed by `options`.
  Result<uint64_t> (*row_count)(const IOBase& handle, const options::TextOptions& options);
  // The options' refusals that come before any byte is read.
  Status (*check)(const options::TextOptions& options);
  // The text records of `stored` (the handle's stored bytes, coded and in
  // the charset `media` declares), each line carrying the source's name and
  // location texts and the handle's modification time.
  Result<BatchReaderPtr> (*read)(std::unique_ptr<coding::ByteSource> stored, const media_type::MediaType& media,
                                 std::optional<Text> name, std::optional<Text> location, std::optional<int64_t> mtime,
                                 const options::TextOptions& options);
  // Appends the reader's rows to the handle as lines.
  Status (*append)(IOBase& handle, BatchReaderPtr reader, const options::TextOptions& options);
  // Replaces the handle's content with the reader's rows as lines.
  Status (*write)(IOBase& handle, BatchReaderPtr reader, const options::TextOptions& options);
  // The root field text records are read as, built from the options alone.
  Result<field::Field> (*root_field)(const options::TextOptions& options);
};
void install_text_record_services(const TextRecordServices* services) noexcept;
const TextRecordServices* text_record_services() noexcept;

// The content codings a handle's byte view undoes over the bytes its
// resource stores, outermost first: the coded layers under any record or
// cache wrapper. Nothing when a coded layer holds content of its own (its
// bytes are not what is stored). Handed in by the media layer, which sees
// every wrapper, once: media::install_record_writes.
using DecodedLayers = std::optional<std::vector<ContentCoding>> (*)(const IOBase& handle);
void install_decoded_layers(DecodedLayers layers) noexcept;

// The whole content of a local file handle as one read-only map of the file
// it reads (see local/mapped_file.h), so that record reads hand out buffers
// into the file instead of copies; null when the handle is no local file or
// its file cannot be mapped so. Handed in by the local handles once:
// local::install_mapped_local_files.
using MappedBytes = Result<std::shared_ptr<arrow::Buffer>> (*)(const IOBase& handle);
void install_mapped_bytes(MappedBytes mapped) noexcept;
// The installed routine, or null before the local handles hand it in.
MappedBytes mapped_bytes() noexcept;

// Whole structured-text documents (read_scalar, write_scalar), handed in by
// the document layer above the handles once: document::install_document_services.
struct DocumentServices {
  Result<Scalar> (*read_scalar)(const IOBase& handle, const Field* field);
  Status (*write_scalar)(IOBase& handle, const Scalar& value);
  // The rows of a serie reader as one whole document (overwrite only).
  Status (*write_documents)(IOBase& handle, serie::SerieReader& rows);
  // The whole document as one column of record rows of the declared root
  // (inferred from the rows when none is declared).
  Result<serie::Serie> (*read_records)(const IOBase& handle, const Field* declared);
  // A JSON lines document as a stream of batches under its root (declared,
  // else inferred over every line); nothing when the whole read serves it.
  Result<std::optional<std::pair<Field, BatchReaderPtr>>> (*read_record_stream)(const IOBase& handle,
                                                                                const Field* declared);
};
void install_document_services(const DocumentServices* services) noexcept;
const DocumentServices* document_services() noexcept;
// The Avro container record services, handed in by the Avro layer (which
// sits above the handle layer) once: avro::install_avro_records.
struct AvroRecordServices {
  // The Avro road of read_record_batches, before the declared field's
  // application (it only chooses the writer fields decoded).
  Result<BatchReaderPtr> (*read)(const IOBase& handle, const options::AvroOptions& options);
  // The rows the block headers declare, no datum decoded.
  Result<uint64_t> (*row_count)(const IOBase& handle);
  // The stored root field named `name`, from the container header alone.
  Result<Field> (*stored_root_field)(const IOBase& handle, std::string_view name);
  // Replaces the handle's content with a container of the reader's rows
  // (commits as write_ipc_records makes them).
  Status (*write)(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options);
};
void install_avro_record_services(const AvroRecordServices* services) noexcept;
const AvroRecordServices* avro_record_services() noexcept;

}  // namespace kestrum::iobase

namespace kestrum::iobase {

// The record writes above single files (appends and merges of every handle,
// overwrites of folders), handed in by the media layer once:
// media::install_record_writes.
struct RecordWriteServices {
  Status (*append)(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options);
  Status (*merge)(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options);
  // The overwrite of a folder (a partition tree, or the table that owns it).
  Status (*overwrite_folder)(IOBase& handle, BatchReaderPtr reader, const options::RecordOptions& options);
};
void install_record_write_services(const RecordWriteServices* services) noexcept;
const RecordWriteServices* record_write_services() noexcept;

}  // namespace kestrum::iobase
