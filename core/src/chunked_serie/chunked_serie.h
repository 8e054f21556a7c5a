#pragma once
// ChunkedSerie: columns (chunks) under one field, as data arrives in pieces
// (one chunk per record batch or per array of a chunked array), and their
// join into one column. Chunks keep sharing their buffers; a join of one
// chunk is a shared copy, of more a single concatenation.
//
// Thread-safety: a value; chunks and field are shared by atomic counts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/serie/reader.h"
#include "kestrum/serie/serie.h"

namespace kestrum::chunked_serie {

using serie::Serie;

struct ChunkedSerie {
  std::vector<Serie> chunks;
  // ends[i]: the rows of chunks 0..i.
  std::vector<uint64_t> ends;
  Field field;
};

// The chunked serie of `chunks` under `field` (not checked).
ChunkedSerie new_chunked_serie(Field field, std::vector<Serie> chunks);
// One typed column as the one chunk; a run is refused.
Result<ChunkedSerie> chunked_from_serie(Serie column);
uint64_t chunked_len(const ChunkedSerie& chunked) noexcept;
// "chunk {i} of {name} is {chunk type}, and the first chunk {first type};
// pass a field to cast into", as a record schema refusal.
ArrowRecordError chunk_mismatch_error(uint64_t position, const Field& first, const DataType& chunk_type);

// A dictionary whose joined values would pass its key: where, how many, and
// the key type.
struct DictionaryOverflow {
  std::string path;
  uint64_t total = 0;
  std::shared_ptr<arrow::DataType> key;
};
std::optional<DictionaryOverflow> check_dictionary_overflow(
    const std::vector<std::shared_ptr<arrow::ArrayData>>& chunks, bool nested);

// Every row in chunk order as one column. A gathered dictionary past its key
// type is refused as an unsupported "serie", a concatenation the Arrow
// library refuses with that library's text.
ArrowResult<Serie> join_chunks(const ChunkedSerie& chunked);

// Where row `index` lies: the first chunk whose end is above it and the row
// inside that chunk (empty chunks are passed over). Past the end is
// InvalidRecord at the field's name, "row {index} is past the end of {len} rows".
struct ChunkedRow {
  std::size_t chunk = 0;
  uint64_t row = 0;
};
Result<ChunkedRow> chunked_locate_row(const ChunkedSerie& chunked, uint64_t index);

// `length` rows from `offset`: the chunks from the one holding the first row
// to the one holding the last, those inside the window shared whole (empty
// ones between included), the two edge ones cut. A window past the end is
// the row range error; an end past u64 the window error.
Result<ChunkedSerie> chunked_slice(const ChunkedSerie& chunked, uint64_t offset, uint64_t length);

// Row `row` (below the row count), read from the first chunk whose end is
// above it.
Scalar chunked_serie_row(const ChunkedSerie& chunked, uint64_t row);
// Every row of a chunked serie in order, chunk after chunk (empty chunks
// skipped), each an owned copy. The chunked serie must outlive the walk.
class ChunkedSerieRows {
 public:
  explicit ChunkedSerieRows(const ChunkedSerie& chunked) noexcept : chunked_(&chunked) {}
  std::optional<scalar::Scalar> next();

 private:
  const ChunkedSerie* chunked_;
  std::size_t chunk_ = 0;
  uint64_t row_ = 0;
};

// The order of columns (see serie_cmp) over chunked rows.
int chunked_serie_cmp(const ChunkedSerie& a, const ChunkedSerie& b);
int chunked_serie_cmp_serie(const ChunkedSerie& a, const Serie& b);

}  // namespace kestrum::chunked_serie
