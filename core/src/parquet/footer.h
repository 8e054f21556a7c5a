#pragma once
// Parquet footers read from storage handles.
//
// A Parquet object ends with its encoded file metadata, the metadata's length
// (4 bytes, little-endian) and the magic "PAR1". The strict reader checks that
// framing against the handle's size before it reads or allocates anything and
// reports what is wrong; the tail reader takes the footer from bytes a record
// reader already read from the end and answers no footer where the strict one
// would fail. Parquet compresses its own pages, so both refuse a handle whose
// whole content carries a content coding.
#include <memory>
#include <optional>
#include <string_view>

#include "kestrum/error/record_error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iobase/types.h"

namespace kestrum::parquet_bridge {

using ParquetFooterPtr = iobase::ParquetFooterPtr;

// Refuses a handle whose content is gzip-, zlib- or zstd-coded (Codec error
// "parquet" at 0 naming the coding).
ArrowStatus require_uncoded_parquet_handle(const iobase::IOBase& handle);
// The same for the coding a handle applies (none or identity passes).
ArrowStatus require_uncoded_parquet_coding(std::optional<iobase::ContentCoding> coding);

// The decoded file metadata of the Parquet object behind `handle`: two ranged
// reads (the 8-byte tail, then exactly the footer). Read failures come back
// as the handle's own error, framing failures as Parquet errors.
ArrowResult<ParquetFooterPtr> read_parquet_footer(const iobase::IOBase& handle);
// The same checks and texts over a whole object already held in memory.
ArrowResult<ParquetFooterPtr> parquet_footer_of_bytes(std::string_view file);

// The file metadata from the last bytes of an object of `size` bytes
// (`tail`, already read), with at most one more read of exactly the footer;
// nothing when the tail or the footer is not sound. The only error is a
// failed read.
ArrowResult<std::optional<ParquetFooterPtr>> parquet_metadata_from_tail(const iobase::IOBase& handle, uint64_t size,
                                                                       std::string_view tail);

// Decodes footer bytes (the encoded file metadata alone), or the Parquet
// library's own error.
ArrowResult<ParquetFooterPtr> decode_parquet_footer(std::string_view footer);

}  // namespace kestrum::parquet_bridge
