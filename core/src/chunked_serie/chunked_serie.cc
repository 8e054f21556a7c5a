/*
 * Holds a column as several chunks under one field and lets callers address it as one run of rows.
 * Construction records running row totals, and row lookup, slicing and comparison find their chunk
 * by binary search over those totals, so chunks and totals must stay in step. Joining first walks
 * the chunks' Arrow data for dictionaries that would outgrow their key type, and only then
 * concatenates and rebuilds a column under the shared field. That walk recurses through nested
 * types, with the path of the offending dictionary put together on the way back up.
 */
#include "kestrum/chunked_serie/chunked_serie.h"

#include <arrow/array.h>
#include <arrow/array/array_dict.h>
#include <arrow/array/concatenate.h>
#include <arrow/type.h>

#include <fmt/format.h>

#include <algorithm>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/mutation.h"

namespace kestrum::chunked_serie {
namespace {

constexpr std::string_view kChunkPanic = "a chunk is a column under the chunked serie's field";

// The largest key of a key type, nothing for uint64.
std::optional<uint64_t> largest_key(const arrow::DataType& key) {
  // These are the limits the overflow check compares a count of dictionary values with. A uint64
  // count cannot pass a uint64 key, so that type needs no limit.
  switch (key.id()) {
    case arrow::Type::INT8: return 127;
    case arrow::Type::INT16: return 32767;
    case arrow::Type::INT32: return 2147483647;
    case arrow::Type::INT64: return uint64_t{9223372036854775807};
    case arrow::Type::UINT8: return 255;
    case arrow::Type::UINT16: return 65535;
    case arrow::Type::UINT32: return 4294967295;
    default: return std::nullopt;
  }
}

// Value types whose top-level dictionaries Arrow's concatenation merges.
bool merged_by_concatenation(const arrow::DataType& t) {
  // For value types outside this list the overflow check does not look for repeats: the plain sum
  // of the dictionary lengths decides.
  switch (t.id()) {
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256:
      return true;
    default:
      return arrow::is_integer(t.id()) || arrow::is_floating(t.id()) || arrow::is_temporal(t.id()) ||
             arrow::is_interval(t.id());
  }
}

// Two buffers are the same when they are one memory: chunks imported one by
// one over the same dictionary hold separate handles on the same bytes.
bool same_buffer(const std::shared_ptr<arrow::Buffer>& a, const std::shared_ptr<arrow::Buffer>& b) {
  // Two absent buffers match, an absent and a present one do not; settling this first keeps the
  // next line from reading through a null pointer.
  if (a == nullptr || b == nullptr) return a == b;
  return a->address() == b->address() && a->size() == b->size();
}

// How many distinct values the chunks' dictionaries hold together, or nothing
// when Arrow cannot tell (its concatenation then answers for itself).
std::optional<uint64_t> distinct_dictionary_values(const std::vector<std::shared_ptr<arrow::ArrayData>>& chunks,
                                                   const std::shared_ptr<arrow::DataType>& value_type) {
  auto unifier = arrow::DictionaryUnifier::Make(value_type);
  if (!unifier.ok()) return std::nullopt;
  for (const std::shared_ptr<arrow::ArrayData>& chunk : chunks) {
    // The unifier keeps one table across the chunks, so a value repeated in a later dictionary
    // counts once: {a, b} and {b, c} give 3, not 4.
    if (!(*unifier)->Unify(*arrow::MakeArray(chunk->dictionary)).ok()) return std::nullopt;
  }
  std::shared_ptr<arrow::DataType> index_type;
  std::shared_ptr<arrow::Array> values;
  // The index type the unifier picks is ignored; only the number of gathered values matters here.
  if (!(*unifier)->GetResult(&index_type, &values).ok()) return std::nullopt;
  return static_cast<uint64_t>(values->length());
}

// Compares where the memory lies, not what it holds. Equal values in separate buffers count as
// different, which only sends the caller on to counting them.
bool same_dictionary(const arrow::ArrayData& a, const arrow::ArrayData& b) {
  if (a.offset != b.offset || a.length != b.length || !a.type->Equals(*b.type)) return false;
  // Equal buffer counts keep the index into b in range in the loop below.
  if (a.buffers.size() != b.buffers.size()) return false;
  for (std::size_t i = 0; i < a.buffers.size(); ++i) {
    if (!same_buffer(a.buffers[i], b.buffers[i])) return false;
  }
  return true;
}

// Lines up one child of each chunk as a column of its own and checks that, calling back into
// check_dictionary_overflow for deeper levels.
std::optional<DictionaryOverflow> check_children(const std::vector<std::shared_ptr<arrow::ArrayData>>& chunks,
                                                 int child, std::string_view name, bool nested) {
  std::vector<std::shared_ptr<arrow::ArrayData>> column;
  column.reserve(chunks.size());
  for (const auto& c : chunks) {
    // A chunk with fewer children than the type names ends the check with nothing found, rather
    // than an index past its children.
    if (child >= static_cast<int>(c->child_data.size())) return std::nullopt;
    column.push_back(c->child_data[static_cast<std::size_t>(child)]);
  }
  std::optional<DictionaryOverflow> found = check_dictionary_overflow(column, nested);
  // Each level puts its own name in front: a dictionary in field b of field a starts as "",
  // becomes ".b", then ".a.b", and join_chunks prints it after a "$".
  if (found) found->path = "." + std::string(name) + found->path;
  return found;
}

}  // namespace

ChunkedSerie new_chunked_serie(Field field, std::vector<Serie> chunks) {
  std::vector<uint64_t> ends;
  ends.reserve(chunks.size());
  uint64_t total = 0;
  for (const Serie& c : chunks) {
    // Chunks of 3, 0 and 2 rows give the ends 3, 3, 5. An empty chunk repeats the end before it,
    // which the binary searches rely on to pass over it.
    total += serie::serie_len(c);
    ends.push_back(total);
  }
  return ChunkedSerie{std::move(chunks), std::move(ends), std::move(field)};
}

Result<ChunkedSerie> chunked_from_serie(Serie column) {
  if (column.is_run()) {
    return Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field"));
  }
  // The field is taken before the column is moved into the vector below.
  std::optional<Field> field = serie::serie_field_handle(column);
  if (!field) panic(kChunkPanic);
  std::vector<Serie> chunks;
  chunks.push_back(std::move(column));
  return new_chunked_serie(std::move(*field), std::move(chunks));
}

uint64_t chunked_len(const ChunkedSerie& chunked) noexcept {
  // An empty vector has no last element to read, so no chunks must be answered apart.
  return chunked.ends.empty() ? 0 : chunked.ends.back();
}

// Only words the refusal: nothing here compares the types, so the caller must already have found
// them different.
ArrowRecordError chunk_mismatch_error(uint64_t position, const Field& first, const DataType& chunk_type) {
  return ArrowRecordError::incompatible_schema(
      Text::copy_unchecked(fmt::format("chunk {} of {} is {}, and the first chunk {}; pass a field to cast into",
                                       position, quoted(first.name().view()), chunk_type.to_string(),
                                       first.dtype().to_string())));
}

std::optional<DictionaryOverflow> check_dictionary_overflow(
    const std::vector<std::shared_ptr<arrow::ArrayData>>& chunks, bool nested) {
  if (chunks.empty()) return std::nullopt;
  // The first chunk's type steers the walk for the rest, so the chunks are expected to share one
  // type.
  const arrow::DataType& type = *chunks.front()->type;
  switch (type.id()) {
    case arrow::Type::DICTIONARY: {
      const auto& dt = static_cast<const arrow::DictionaryType&>(type);
      uint64_t total = 0;
      bool shared = true;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i]->dictionary == nullptr) return std::nullopt;
        // The whole dictionary counts, whether or not the chunk's rows use all its values.
        total += static_cast<uint64_t>(chunks[i]->dictionary->length);
        // Comparing neighbours is enough, since sameness carries over from one chunk to the next.
        if (i > 0 && !same_dictionary(*chunks[i - 1]->dictionary, *chunks[i]->dictionary)) shared = false;
      }
      if (shared) return std::nullopt;
      std::optional<uint64_t> largest = largest_key(*dt.index_type());
      // The sum can only overstate the distinct values, so it serves as a cheap first test. With
      // int8 keys, 100 + 27 = 127 passes, while 100 + 28 = 128 goes on to the next step.
      if (!largest || total <= *largest) return std::nullopt;
      if (!nested && merged_by_concatenation(*dt.value_type())) {
        // Arrow's concatenation merges equal values of these: it gathers the
        // distinct values of every chunk's dictionary.
        std::optional<uint64_t> distinct = distinct_dictionary_values(chunks, dt.value_type());
        // Two int8-keyed dictionaries of the same 100 strings sum to 200 but hold 100 distinct
        // values, so they are let through here.
        if (!distinct || *distinct <= *largest) return std::nullopt;
        total = *distinct;
      }
      return DictionaryOverflow{"", total, dt.index_type()};
    }
    case arrow::Type::STRUCT:
      for (int i = 0; i < type.num_fields(); ++i) {
        if (auto f = check_children(chunks, i, type.field(i)->name(), nested)) return f;
      }
      return std::nullopt;
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      for (int i = 0; i < type.num_fields(); ++i) {
        // Below a union, as below a fixed-size list, the nested flag is set, so the sum decides
        // there even for value types whose repeats could be merged.
        if (auto f = check_children(chunks, i, type.field(i)->name(), true)) return f;
      }
      return std::nullopt;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::MAP:
      // A map's only child is its struct of entries, so the recursion reaches keys and values
      // through the struct case.
      return check_children(chunks, 0, type.field(0)->name(), nested);
    case arrow::Type::FIXED_SIZE_LIST:
      return check_children(chunks, 0, type.field(0)->name(), true);
    case arrow::Type::RUN_END_ENCODED:
      // Child 0 holds the integer run ends; only child 1, the values, can contain a dictionary.
      return check_children(chunks, 1, type.field(1)->name(), nested);
    default:
      return std::nullopt;
  }
}

ArrowResult<Serie> join_chunks(const ChunkedSerie& chunked) {
  if (chunked.chunks.size() == 1) return chunked.chunks.front();
  // Arrow's concatenation needs at least one array, so a column without chunks is built from the
  // field with no rows.
  if (chunked.chunks.empty()) {
    Result<Serie> empty = serie::serie_from_rows(chunked.field, {});
    if (!empty) return ArrowRecordError::core(std::move(empty).error());
    return std::move(*empty);
  }
  arrow::ArrayVector arrays;
  std::vector<std::shared_ptr<arrow::ArrayData>> data;
  arrays.reserve(chunked.chunks.size());
  for (const Serie& c : chunked.chunks) {
    std::shared_ptr<arrow::Array> a = serie::serie_as_arrow(c);
    if (a == nullptr) panic(kChunkPanic);
    data.push_back(a->data());
    arrays.push_back(std::move(a));
  }
  // This must come before the concatenation, so that an overflow is reported with its path and
  // count.
  if (std::optional<DictionaryOverflow> found = check_dictionary_overflow(data, false)) {
    Result<DataType> key = datatype::datatype_from_arrow(*found->key, 0);
    // If the key type has no counterpart among this library's types, Arrow's own name for it is
    // printed.
    std::string key_text = key ? key->to_string() : found->key->ToString();
    // Reading largest_key without a check is sound here: an overflow is only reported for a key
    // type that has a limit.
    return ArrowRecordError::unsupported(
        Word::from_static("serie"),
        Text::copy_unchecked(fmt::format(
            "joining {} chunks of {} gathers {} dictionary values at ${}, past the largest {} key ({})",
            chunked.chunks.size(), quoted(chunked.field.name().view()), found->total, found->path, key_text,
            *largest_key(*found->key))));
  }
  auto joined = arrow::Concatenate(arrays);
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  // Every chunk's buffers were checked when it became a column, and the
  // concatenation of checked arrays is sound: they are not read again.
  Result<Serie> column = serie::serie_from_arrow(chunked.field, std::move(joined).ValueUnsafe(), serie::BufferCheck::Done);
  if (!column) return ArrowRecordError::core(std::move(column).error());
  return std::move(*column);
}

Result<ChunkedRow> chunked_locate_row(const ChunkedSerie& chunked, uint64_t index) {
  const uint64_t len = chunked_len(chunked);
  if (index >= len) {
    return Error::invalid_record(Text::copy_unchecked(chunked.field.name().view()),
                                 Text::copy_unchecked(fmt::format("row {} is past the end of {} rows", index, len)));
  }
  // Finds the first end strictly above the index. With ends 3, 3, 5, row 3 gives chunk 2, past the
  // empty chunk 1, and row 3 - 3 = 0 inside it.
  auto at = std::upper_bound(chunked.ends.begin(), chunked.ends.end(), index);
  auto chunk = static_cast<std::size_t>(at - chunked.ends.begin());
  return ChunkedRow{chunk, index - (chunk == 0 ? 0 : chunked.ends[chunk - 1])};
}

Result<ChunkedSerie> chunked_slice(const ChunkedSerie& chunked, uint64_t offset, uint64_t length) {
  const uint64_t total = chunked_len(chunked);
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    return serie::error_window_past_end(chunked.field.name().view(), length, offset, total);
  }
  KS_TRY(serie::check_row_range(chunked.field.name().view(), offset, end, total));
  // An empty window must leave here: end - 1 below would wrap round for offset 0, and an offset
  // equal to the total lies in no chunk.
  if (length == 0 || chunked.chunks.empty()) return new_chunked_serie(chunked.field, {});
  auto first = static_cast<std::size_t>(std::upper_bound(chunked.ends.begin(), chunked.ends.end(), offset) -
                                        chunked.ends.begin());
  // Searching for the last row, end - 1, keeps a window that stops on a chunk border from pulling
  // in the next chunk.
  auto last = static_cast<std::size_t>(std::upper_bound(chunked.ends.begin(), chunked.ends.end(), end - 1) -
                                       chunked.ends.begin());
  std::vector<Serie> pieces;
  pieces.reserve(last - first + 1);
  for (std::size_t k = first; k <= last; ++k) {
    const uint64_t start = k == 0 ? 0 : chunked.ends[k - 1];
    const uint64_t stop = chunked.ends[k];
    if (start >= offset && stop <= end) {
      pieces.push_back(chunked.chunks[k]);
      continue;
    }
    const uint64_t from = std::max(offset, start);
    // With ends 3, 3, 5, a window of 3 rows from offset 1 ends at 4: chunk 0 gives 2 rows from its
    // row 1, empty chunk 1 is shared whole, and chunk 2 gives 1 row from its row 0.
    KS_ASSIGN_OR_RETURN(Serie part, serie::serie_slice(chunked.chunks[k], from - start, std::min(end, stop) - from));
    pieces.push_back(std::move(part));
  }
  return new_chunked_serie(chunked.field, std::move(pieces));
}

Scalar chunked_serie_row(const ChunkedSerie& chunked, uint64_t row) {
  auto at = std::upper_bound(chunked.ends.begin(), chunked.ends.end(), row);
  // A row out of range is a broken precondition here, not an error to return; chunked_locate_row
  // is the lookup that answers with an error.
  KS_ASSERT(at != chunked.ends.end(), "a chunked row lies below the chunked serie's row count");
  auto chunk = static_cast<std::size_t>(at - chunked.ends.begin());
  uint64_t start = chunk == 0 ? 0 : chunked.ends[chunk - 1];
  std::optional<Scalar> s = serie::serie_scalar(chunked.chunks[chunk], row - start);
  KS_ASSERT(s.has_value(), "a stored row is one its field accepts: the door proved it");
  return std::move(*s);
}

int chunked_serie_cmp(const ChunkedSerie& a, const ChunkedSerie& b) {
  // Rows are fetched by their index in the whole column, so where the chunk borders fall has no
  // effect on the order.
  return serie::compare_rows(
      chunked_len(a), chunked_len(b), [&](uint64_t i) { return chunked_serie_row(a, i); },
      [&](uint64_t i) { return chunked_serie_row(b, i); });
}

int chunked_serie_cmp_serie(const ChunkedSerie& a, const Serie& b) {
  return serie::compare_rows(
      chunked_len(a), serie::serie_len(b), [&](uint64_t i) { return chunked_serie_row(a, i); },
      [&](uint64_t i) { return *serie::serie_scalar(b, i); });
}

std::optional<scalar::Scalar> ChunkedSerieRows::next() {
  // A loop rather than a single step, because several empty chunks may follow one another. Once
  // past the last chunk the position stays there, so later calls also answer nothing.
  while (chunk_ < chunked_->chunks.size()) {
    const Serie& chunk = chunked_->chunks[chunk_];
    if (row_ < serie::serie_len(chunk)) return serie::serie_scalar(chunk, row_++);
    ++chunk_;
    row_ = 0;
  }
  return std::nullopt;
}

}  // namespace kestrum::chunked_serie
