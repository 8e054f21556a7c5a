#pragma once
// The Python Serie object and its seven nested-layout classes: one core
// column (a schema-free run or the Arrow buffers of one field) and a borrow
// word. Every column handed to Python is wrapped by new_serie_object, which
// picks the class from the column's layout.
#include <cstddef>

#include "kestrum/chunked_serie/chunked_serie.h"
#include "kestrum/datatype/field_path.h"
#include "kestrum/serie/reader.h"
#include "kestrum/serie/serie.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

using SerieObject = MutableObject<Serie>;
using ChunkedSerieObject = MutableObject<chunked_serie::ChunkedSerie>;

// A Python SerieReader: the core reader, and whether into_arrow_reader or a
// column constructor took its source (the reader keeps its root after).
struct SerieReaderState {
  serie::SerieReader reader;
  bool handed_over = false;
};
using SerieReaderObject = MutableObject<SerieReaderState>;

extern TypeCell serie_cell;
extern TypeCell serie_serie_cell;
extern TypeCell large_serie_serie_cell;
extern TypeCell serie_view_serie_cell;
extern TypeCell large_serie_view_serie_cell;
extern TypeCell fixed_size_serie_serie_cell;
extern TypeCell map_serie_cell;
extern TypeCell struct_serie_cell;
extern TypeCell chunked_serie_cell;
extern TypeCell serie_reader_cell;

// A new object of the class the column's layout selects.
PyResult<Ref> new_serie_object(Serie value);
// A new object of the plain class Serie (runs).
PyResult<Ref> new_plain_serie_object(Serie value);
PyResult<Ref> new_chunked_serie_object(chunked_serie::ChunkedSerie value);

// The object when `o` is a Serie of any class, else null.
SerieObject* serie_object_of(Borrowed o);
ChunkedSerieObject* chunked_serie_object_of(Borrowed o);
SerieReaderObject* serie_reader_object_of(Borrowed o);
// A copy of the column an object holds, read under its shared borrow.
PyResult<Serie> held_serie(SerieObject* o);
// Argument `i` as a Serie object of any class; anything else is the
// conversion TypeError naming "Serie" and the argument.
PyResult<SerieObject*> serie_argument(const Call& c, std::size_t i);

// Rows from Python: a Serie of any class gives copies of its rows; any other
// iterable one row per item, each through scalar_from_python, in order.
PyResult<scalar::Run> rows_from_python(Borrowed o);

// A columnar Python object (other than a Serie) as one value: the row of a
// pyarrow scalar, or a sequence value of every row of the one column the
// object makes; nothing when the object is not columnar.
PyResult<std::optional<Scalar>> columnar_scalar_from_python(Borrowed o);

// Rows laid out as the column of `field`, each checked against it once and
// restated in the form the field declares; the first refusal is raised.
PyResult<Serie> column_of_rows(Field field, scalar::Run rows);

// A subscription key of a column class (named `class_name` in its
// messages) over `n` rows: a slice of step 1 is a window, clamped as Python
// clamps slices; an integer is a row, negative ones counted from the end,
// and one outside the rows an IndexError carrying the integer given.
struct RowKey {
  bool window = false;
  uint64_t start = 0;
  uint64_t length = 0;
};
PyResult<RowKey> row_key_from_python(Borrowed key, uint64_t n, std::string_view class_name);
// A row position counted from the end when negative, or that IndexError.
PyResult<uint64_t> row_position(int64_t given, uint64_t n);

// A field path given to a column member: "$" alone is the column itself
// (no segment); any other text is read as a field path.
PyResult<datatype::FieldPath> serie_path_from_text(std::string_view text);

// A column's rows as a list of plain Python values.
PyResult<Ref> serie_into_python_list(const Serie& column);

}  // namespace kestrum::py
