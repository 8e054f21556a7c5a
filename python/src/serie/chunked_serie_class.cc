// The Python class ChunkedSerie: columns under one field held apart, read as
// one column of rows without joining their buffers.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/arrow/hidden.h"
#include "kestrum/datatype/field_path.h"
#include "kestrum/field/arrow.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/equality.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/read_rows.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/serie/serie_members.h"
#include "kspy/serie/serie_object.h"

namespace kestrum::py {
namespace {

using chunked_serie::ChunkedSerie;

ChunkedSerieObject* self_of(Borrowed self) { return as_object<ChunkedSerieObject>(self); }

// Copies the value out under a shared hold that ends on return. Callers then work on a snapshot
// that a later `push_chunk` cannot change, so they may run Python code without keeping writers
// out. The price is a copy of the chunk list.
PyResult<ChunkedSerie> held(Borrowed self) {
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(self_of(self)->borrow));
  return self_of(self)->value;
}

// The value read in place under a shared hold that lasts as long as this
// does: row reads cost no copy of the chunk list.
struct Reading {
  // The reference points into the Python object, so it is good only while this hold lives. Keep
  // the `Reading` as a named local for as long as `value` is used, and copy out whatever must
  // outlast it.
  SharedBorrow hold;
  const ChunkedSerie& value;
};

// The hold is taken before the reference is formed, so a borrow that fails returns its error and
// never hands out a `value`. Use this where no Python code runs during the read, and `held` where
// it may.
PyResult<Reading> reading(Borrowed self) {
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(self_of(self)->borrow));
  return Reading{std::move(hold), self_of(self)->value};
}

PyResult<Ref> none() { return Ref::incref(Py_None); }

Error run_refusal() {
  return Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field"));
}

// The field proved to lay out an Arrow column: a union of no member, here or
// anywhere below, lays out none.
PyStatus check_lays_out(const Field& field) {
  KS_PY_ASSIGN(const field::Projection* projection, from_core(field::arrow_projection(field)));
  const arrow::DataType& type = *projection->field->type();
  // Judged on the whole Arrow type, and ahead of the build below, so the refusal can name both the
  // column and the layout.
  if (arrow_bridge::has_empty_union(type)) {
    return render_arrow_record_error(ArrowRecordError::unsupported(
        Word::from_static("serie"),
        Text::copy_unchecked(fmt::format("column {} lays out as {}, and a union of no member lays out no column",
                                         field.name().view(), type.ToString()))));
  }
  // Building a column of zero rows is the proof: whatever the core refuses about the field itself
  // is raised here, and the empty column is dropped.
  Result<Serie> empty = serie::serie_from_rows(field, {});
  if (!empty) return render_error(std::move(empty.error()));
  return {};
}

// ---- Construction --------------------------------------------------------------------

PyResult<Ref> chunked_from_series(Call& c) {
  // The cast options start at argument 2, after `chunks` (0) and `field` (1). `push_chunk` has one
  // argument fewer before them and reads from 1.
  KS_PY_ASSIGN(cast::CastOptions options, read_cast_options(c, 2));
  KS_PY_ASSIGN(std::optional<Field> field, [&]() -> PyResult<std::optional<Field>> {
    // A field left out and an explicit `None` mean the same: the field is worked out from the
    // chunks.
    if (!c.given(1) || c.arg(1).get() == Py_None) return std::optional<Field>();
    KS_PY_ASSIGN(Field f, field_from_python(c.arg(1)));
    return std::optional<Field>(std::move(f));
  }());
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  std::vector<Serie> chunks;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      // `PyIter_Next` gives null both at the end and on failure, so only a pending Python error
      // tells them apart. Without this test a failing iterator would pass as a shorter list of
      // chunks.
      if (PyErr_Occurred()) return error_set();
      break;
    }
    SerieObject* s = serie_object_of(item.borrow());
    if (s == nullptr) {
      Ref type_text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(item.get()))));
      if (!type_text) return error_set();
      return raise_message(PyExc_TypeError,
                           std::string("expected every chunk to be a Serie, got ") + PyUnicode_AsUTF8(type_text.get()));
    }
    KS_PY_ASSIGN(Serie chunk, held_serie(s));
    chunks.push_back(std::move(chunk));
  }
  // Every item is a Serie before any is judged a column.
  for (const Serie& chunk : chunks) {
    // A run has no field, so it must be turned away before the `typed()` reads below. It is
    // refused even when `field` was passed.
    if (chunk.is_run()) return render_error(run_refusal());
  }
  if (!field) {
    // With neither a chunk nor a field there is nothing to type the column by. No chunk together
    // with a passed field is fine and gives a chunkless serie.
    if (chunks.empty()) {
      return render_arrow_record_error(ArrowRecordError::incompatible_schema(
          Text::from_static("a chunked serie of no chunk names no field; pass one")));
    }
    bool nullable = false;
    // One nullable chunk makes the whole column nullable: flags of false, true, false give true.
    // Taking only the first chunk's flag would put the second chunk's nulls under a required
    // field.
    for (const Serie& chunk : chunks) nullable = nullable || chunk.typed()->field.nullable();
    const Field& first = chunks[0].typed()->field;
    // Chunk 0 is the yardstick, so the walk starts at 1, and the index in the error is the chunk's
    // place in the input. A difference in nullability alone at the top does not count here, since
    // only data types are compared.
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      // Child names do not count: a chunk that differs only there is re-typed
      // by the cast below.
      if (!field::datatype_layout_eq(chunks[i].typed()->field.dtype(), first.dtype(), false)) {
        return render_arrow_record_error(chunked_serie::chunk_mismatch_error(i, first, chunks[i].typed()->field.dtype()));
      }
    }
    // Copied out at this point because `first` refers into `chunks[0]`, a slot the cast loop below
    // overwrites.
    field = first;
    field->set_nullable(nullable);
  }
  // Runs ahead of the casts and does not depend on them, so a field that lays out no column is
  // refused even when there is no chunk to cast.
  KS_PY_TRY(check_lays_out(*field));
  // Each chunk is moved through the cast and put back in its own slot, so order is kept and all
  // end under one field. If one refuses, the local vector is dropped and no object has been made.
  for (Serie& chunk : chunks) { KS_PY_ASSIGN(chunk, cast_serie_into_field(std::move(chunk), *field, options)); }
  return new_chunked_serie_object(chunked_serie::new_chunked_serie(std::move(*field), std::move(chunks)));
}

// Takes no field and no cast options: the column stays under the field it already has, and any
// refusal comes from the core call.
PyResult<Ref> chunked_from_serie(Call& c) {
  KS_PY_ASSIGN(SerieObject * s, serie_argument(c, 0));
  KS_PY_ASSIGN(Serie column, held_serie(s));
  KS_PY_ASSIGN(ChunkedSerie chunked, from_core(chunked_serie::chunked_from_serie(std::move(column))));
  return new_chunked_serie_object(std::move(chunked));
}

PyResult<Ref> chunked_empty(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  // With no chunk here whose cast could fail, this is the one place where a field that lays out no
  // column is caught.
  KS_PY_TRY(check_lays_out(field));
  return new_chunked_serie_object(chunked_serie::new_chunked_serie(std::move(field), {}));
}

PyResult<Ref> chunked_push_chunk(Call& c) {
  auto* o = self_of(c.self());
  // Held until return, so the field cannot change while the cast reads it, and no reader can see
  // `chunks` and `ends` at different lengths.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(SerieObject * s, serie_argument(c, 0));
  KS_PY_ASSIGN(cast::CastOptions options, read_cast_options(c, 1));
  KS_PY_ASSIGN(Serie chunk, held_serie(s));
  // The last step that can refuse a chunk, and it comes before the first write. Keep new checks
  // above the two `push_back` calls, or a refusal could leave the serie half changed.
  KS_PY_ASSIGN(chunk, cast_serie_into_field(std::move(chunk), o->value.field, options));
  // `ends` holds running row totals, one per chunk. Chunks of 3 and 2 rows give 3 and 5, and
  // pushing 4 more rows appends 9. The first chunk counts from 0, and a chunk of no rows repeats
  // the total before it.
  const uint64_t end = (o->value.ends.empty() ? 0 : o->value.ends.back()) + serie::serie_len(chunk);
  o->value.chunks.push_back(std::move(chunk));
  o->value.ends.push_back(end);
  return none();
}

PyResult<Serie> joined(const ChunkedSerie& chunked) {
  // No chunk means nothing to join, so an empty column is built from the field instead. The layout
  // check goes first to give its own message for a union of no member.
  if (chunked.chunks.empty()) {
    KS_PY_TRY(check_lays_out(chunked.field));
    return from_core(serie::serie_from_rows(chunked.field, {}));
  }
  return from_core(chunked_serie::join_chunks(chunked));
}

PyResult<Ref> chunked_into_serie(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  KS_PY_ASSIGN(Serie column, joined(chunked));
  return new_serie_object(std::move(column));
}

PyResult<Ref> chunk_list(const ChunkedSerie& chunked) {
  // The list is made at full size with null slots and must be filled before Python code sees it.
  // If a chunk fails to wrap, the early return releases the partly filled list.
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(chunked.chunks.size()))));
  for (std::size_t i = 0; i < chunked.chunks.size(); ++i) {
    KS_PY_ASSIGN(Ref item, new_serie_object(chunked.chunks[i]));
    // `PyList_SET_ITEM` takes over the reference, hence `release()`. Keeping it in `item` as well
    // would drop it twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> chunked_chunks(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  return chunk_list(chunked);
}

PyResult<Ref> chunked_chunk(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Reading held_now, reading(c.self()));
  const ChunkedSerie& chunked = held_now.value;
  if (index >= chunked.chunks.size()) return none();
  return new_serie_object(chunked.chunks[index]);
}

PyResult<Ref> chunked_num_chunks(Borrowed self) {
  KS_PY_ASSIGN(Reading held_now, reading(self));
  const ChunkedSerie& chunked = held_now.value;
  return checked(PyLong_FromSize_t(chunked.chunks.size()));
}

PyResult<Ref> chunked_field(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  return new_field_object(chunked.field);
}

PyResult<Ref> chunked_dtype(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  // The type is asked of an empty column built from the field, not of a chunk, so a serie of no
  // chunks answers the same way as one with many.
  KS_PY_ASSIGN(Serie empty, from_core(serie::serie_from_rows(chunked.field, {})));
  KS_PY_ASSIGN(DataType dtype, from_core(serie::serie_dtype(empty)));
  return new_data_type_object(std::move(dtype));
}

PyResult<Ref> chunked_reduce(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  KS_PY_ASSIGN(PyTypeObject * type, chunked_serie_cell.get());
  // Looked up on the class held by `chunked_serie_cell`, not on the type of `self`, so unpickling
  // builds a plain `ChunkedSerie`.
  KS_PY_ASSIGN(Ref rebuild, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "from_series")));
  KS_PY_ASSIGN(Ref chunks, chunk_list(chunked));
  KS_PY_ASSIGN(Ref field, new_field_object(chunked.field));
  // The field goes along with the chunks because `from_series` cannot work one out from an empty
  // list. The `O` codes add their own references, so the local ones can be dropped on return.
  return checked(Py_BuildValue("(O(OO))", rebuild.get(), chunks.get(), field.get()));
}

// `held` has already copied the value, so it is moved into the new object. Original and copy have
// separate chunk lists: a chunk pushed onto one does not show in the other.
PyResult<Ref> chunked_copy(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  return new_chunked_serie_object(std::move(chunked));
}

// The memo goes unread: a deep copy is the same copy as `__copy__` makes, buffers still shared.
PyResult<Ref> chunked_deepcopy(Call& c) { return chunked_copy(c.self()); }

// Spells the call that builds the serie, with the chunks in order and then the field; no chunk
// gives an empty pair of brackets. It works on a snapshot, since `PyObject_Repr` runs Python code
// for each part.
PyResult<Ref> chunked_repr(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  KS_PY_ASSIGN(Ref chunks, chunk_list(chunked));
  KS_PY_ASSIGN(Ref separator, checked(PyUnicode_FromString(", ")));
  KS_PY_ASSIGN(Ref texts, checked(PyList_New(0)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks.get()); ++i) {
    KS_PY_ASSIGN(Ref text, checked(PyObject_Repr(PyList_GET_ITEM(chunks.get(), i))));
    KS_PY_TRY(checked_status(PyList_Append(texts.get(), text.get())));
  }
  KS_PY_ASSIGN(Ref joined_text, checked(PyUnicode_Join(separator.get(), texts.get())));
  KS_PY_ASSIGN(Ref field, new_field_object(chunked.field));
  KS_PY_ASSIGN(Ref field_text, checked(PyObject_Repr(field.get())));
  return checked(PyUnicode_FromFormat("ChunkedSerie.from_series([%U], %U)", joined_text.get(), field_text.get()));
}

// ---- Reading ----------------------------------------------------------------------------

PyResult<uint64_t> chunked_length(Borrowed self) {
  KS_PY_ASSIGN(Reading held_now, reading(self));
  const ChunkedSerie& chunked = held_now.value;
  return chunked_serie::chunked_len(chunked);
}

// Judged by rows, not chunks: a serie of three chunks with no rows is empty although `num_chunks`
// is 3.
PyResult<Ref> chunked_is_empty(Borrowed self) {
  KS_PY_ASSIGN(uint64_t n, chunked_length(self));
  return bool_object(n == 0);
}

// Adds up the chunks' own counts on every call: 1, 0 and 2 nulls give 3, and no chunk gives 0.
PyResult<Ref> chunked_null_count(Borrowed self) {
  KS_PY_ASSIGN(Reading held_now, reading(self));
  const ChunkedSerie& chunked = held_now.value;
  uint64_t nulls = 0;
  for (const Serie& chunk : chunked.chunks) nulls += serie::serie_null_count(chunk);
  return checked(PyLong_FromUnsignedLongLong(nulls));
}

// A row of the whole chunked column, located by its chunk; past its end is
// "row {index} is past the end of {len} rows" at the field's name.
PyResult<chunked_serie::ChunkedRow> locate(const ChunkedSerie& chunked, uint64_t index) {
  return from_core(chunked_serie::chunked_locate_row(chunked, index));
}

// Reads in two steps: the index is turned into a chunk and a row inside it, then that chunk is
// read. With chunks of 3 and 2 rows, index 4 is chunk 1, row 1. An index past the end fails in the
// first step.
PyResult<Scalar> row_at(const ChunkedSerie& chunked, uint64_t index) {
  KS_PY_ASSIGN(chunked_serie::ChunkedRow at, locate(chunked, index));
  return from_core(serie::serie_read(chunked.chunks[at.chunk], at.row));
}

PyResult<Ref> chunked_is_null(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Reading held_now, reading(c.self()));
  const ChunkedSerie& chunked = held_now.value;
  // Past the end this raises, where `get` answers `None`. A located row is asked for its null flag
  // alone, without building a `Scalar`.
  KS_PY_ASSIGN(chunked_serie::ChunkedRow at, locate(chunked, index));
  KS_PY_ASSIGN(bool null, from_core(serie::serie_is_null(chunked.chunks[at.chunk], at.row)));
  return bool_object(null);
}

PyResult<Ref> chunked_get(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Reading held_now, reading(c.self()));
  const ChunkedSerie& chunked = held_now.value;
  // Only an index past the end becomes `None`: with 5 rows, index 5 stops here. A row that exists
  // but fails to read still raises from `row_at`.
  if (index >= chunked_serie::chunked_len(chunked)) return none();
  KS_PY_ASSIGN(Scalar value, row_at(chunked, index));
  return new_scalar_object(std::move(value));
}

PyResult<Ref> chunked_scalar(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Reading held_now, reading(c.self()));
  const ChunkedSerie& chunked = held_now.value;
  // No bounds test comes first, so the error from `locate` reaches the caller. That is the whole
  // difference from `get`.
  KS_PY_ASSIGN(Scalar value, row_at(chunked, index));
  return new_scalar_object(std::move(value));
}

// The window offset..offset+length: the chunks it reaches, the edge ones
// cut, all shared.
PyResult<ChunkedSerie> window(const ChunkedSerie& chunked, uint64_t offset, uint64_t length) {
  return from_core(chunked_serie::chunked_slice(chunked, offset, length));
}

PyResult<Ref> chunked_slice(Call& c) {
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t length, c.get<uint64_t>(1));
  KS_PY_ASSIGN(ChunkedSerie chunked, held(c.self()));
  KS_PY_ASSIGN(ChunkedSerie part, window(chunked, offset, length));
  return new_chunked_serie_object(std::move(part));
}

PyResult<Ref> chunked_subscript(Borrowed self, Borrowed key) {
  KS_PY_ASSIGN(Reading held_now, reading(self));
  const ChunkedSerie& chunked = held_now.value;
  // The key is resolved against the length under the same hold that covers the read, so the row
  // count cannot change between the two.
  KS_PY_ASSIGN(RowKey k, row_key_from_python(key, chunked_serie::chunked_len(chunked), "ChunkedSerie"));
  // A window key gives a new `ChunkedSerie` of `k.length` rows from `k.start`. Otherwise `k.start`
  // is the one row wanted and a scalar comes back.
  if (k.window) {
    KS_PY_ASSIGN(ChunkedSerie part, window(chunked, k.start, k.length));
    return new_chunked_serie_object(std::move(part));
  }
  KS_PY_ASSIGN(Scalar value, row_at(chunked, k.start));
  return new_scalar_object(std::move(value));
}

// Builds every row in memory before returning, so the cost grows with the whole column. The first
// row that fails to read ends the walk, and the rows gathered so far are dropped.
PyResult<scalar::Run> all_rows(const ChunkedSerie& chunked) {
  scalar::Run rows;
  rows.reserve(chunked_serie::chunked_len(chunked));
  chunked_serie::ChunkedSerieRows walk(chunked);
  while (std::optional<Scalar> row = walk.next()) {
    // The walk gives rows in stored form. This step turns each into the form a read hands out, so
    // both callers, `rows` and `__iter__`, need no conversion of their own.
    KS_PY_ASSIGN(Scalar read, from_core(serie::read_row_form(chunked.field.dtype(), std::move(*row))));
    rows.push_back(std::move(read));
  }
  return rows;
}

PyResult<Ref> chunked_rows(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  // All rows are read before the first Python object is made, so a row that cannot be read raises
  // with no list begun.
  KS_PY_ASSIGN(scalar::Run rows, all_rows(chunked));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    KS_PY_ASSIGN(Ref item, new_scalar_object(std::move(rows[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> chunked_as_py(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const Serie& chunk : chunked.chunks) {
    KS_PY_ASSIGN(Ref part, serie_into_python_list(chunk));
    // Both bounds lie past the end and are clamped to the list's length, so this appends the whole
    // part and replaces nothing: a list of 3 and a part of 2 make 5.
    KS_PY_TRY(checked_status(PyList_SetSlice(list.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, part.get())));
  }
  return list;
}

// The rows are read up front and moved into the iterator, which then needs no hold on this object.
// A chunk pushed during the loop does not show in it.
PyResult<Ref> chunked_iter(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  KS_PY_ASSIGN(scalar::Run rows, all_rows(chunked));
  return new_scalar_iterator_object(std::move(rows));
}

PyResult<bool> chunked_contains(Borrowed self, Borrowed item) {
  // An item that cannot be read as a scalar raises; it does not count as absent.
  KS_PY_ASSIGN(Scalar value, scalar_from_python(item));
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  chunked_serie::ChunkedSerieRows walk(chunked);
  while (std::optional<Scalar> row = walk.next()) {
    // A row matches in the form a read hands out and in its stored form.
    if (scalar::compare_scalars(*row, value) == 0) return true;
    // The row is moved from here, so the comparison in stored form has to come first. The
    // conversion runs only for rows that did not match as stored.
    KS_PY_ASSIGN(Scalar read, from_core(serie::read_row_form(chunked.field.dtype(), std::move(*row))));
    if (scalar::compare_scalars(read, value) == 0) return true;
  }
  return false;
}

PyResult<Ref> chunked_compare(Borrowed self, Borrowed other, int op) {
  KS_PY_ASSIGN(ChunkedSerie mine, held(self));
  if (ChunkedSerieObject* theirs = chunked_serie_object_of(other)) {
    // The lambda keeps a failed borrow inside `b`. Written directly in the function, the macro
    // would return the error to Python instead of reaching the `NotImplemented` answer.
    PyResult<ChunkedSerie> b = [&]() -> PyResult<ChunkedSerie> {
      KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(theirs->borrow));
      return theirs->value;
    }();
    if (!b) {
      // The error must be cleared before an object is returned, as Python does not allow a result
      // with an exception still set. A failed borrow of `self`, by contrast, raises.
      PyErr_Clear();
      return not_implemented();
    }
    return compare_answer(chunked_serie::chunked_serie_cmp(mine, *b), op);
  }
  // A plain `Serie` can be compared too, and its rows need not be wrapped as a chunk first.
  if (SerieObject* theirs = serie_object_of(other)) {
    PyResult<Serie> b = held_serie(theirs);
    if (!b) {
      PyErr_Clear();
      return not_implemented();
    }
    return compare_answer(chunked_serie::chunked_serie_cmp_serie(mine, *b), op);
  }
  return not_implemented();
}

// The same question asked of every chunk: the answers as chunks of a new
// chunked column, or None when the first chunk (or, with no chunk, an empty
// column of the field) answers nothing.
template <class Ask>
PyResult<Ref> per_chunk(const ChunkedSerie& chunked, Ask&& ask) {
  std::vector<Serie> parts;
  std::optional<Field> field;
  // With no chunk to ask, an empty column stands in just to learn the answer's field, and the
  // result is again a serie of no chunks under that field.
  if (chunked.chunks.empty()) {
    KS_PY_ASSIGN(Serie empty, from_core(serie::serie_from_rows(chunked.field, {})));
    std::optional<Serie> answer = ask(empty);
    if (!answer) return none();
    return new_chunked_serie_object(chunked_serie::new_chunked_serie(answer->typed()->field, {}));
  }
  for (const Serie& chunk : chunked.chunks) {
    std::optional<Serie> answer = ask(chunk);
    // One chunk without an answer ends the walk with `None`, whichever chunk it is, and the parts
    // gathered so far are dropped.
    if (!answer) return none();
    // The first answer's field types the whole result. It is read before the next line moves the
    // answer away.
    if (!field) field = answer->typed()->field;
    parts.push_back(std::move(*answer));
  }
  // `field` is set by now: the list is not empty here, and each pass either returned or left it
  // filled.
  return new_chunked_serie_object(chunked_serie::new_chunked_serie(std::move(*field), std::move(parts)));
}

PyResult<Ref> chunked_child(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(ChunkedSerie chunked, held(c.self()));
  return per_chunk(chunked, [&](const Serie& chunk) -> std::optional<Serie> {
    // Names are looked up on records alone. A union's members have to be reached through
    // `child_at` or `children`, which do not test the variant.
    if (chunk.variant() != serie::SerieVariant::Struct) return std::nullopt;
    std::span<const Field> fields = chunk.typed()->field.dtype().struct_fields();
    std::vector<Serie> children = serie::serie_children(chunk);
    // Field `i` describes child `i`, so the two lists are walked together up to the shorter one.
    // If a name occurs twice, the first match wins.
    for (std::size_t i = 0; i < fields.size() && i < children.size(); ++i)
      if (fields[i].name() == name) return children[i];
    return std::nullopt;
  });
}

PyResult<Ref> chunked_child_at(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(ChunkedSerie chunked, held(c.self()));
  return per_chunk(chunked, [&](const Serie& chunk) -> std::optional<Serie> {
    std::vector<Serie> children = serie::serie_children(chunk);
    // An index past the last child answers nothing, which `per_chunk` turns into `None` for the
    // whole call, not an error.
    if (index >= children.size()) return std::nullopt;
    return children[index];
  });
}

PyResult<Ref> chunked_children(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  // Needed only for the number of children. Chunk 0 can speak for the rest because the chunks
  // share one field; with no chunk, an empty column of that field is counted.
  KS_PY_ASSIGN(Serie first, [&]() -> PyResult<Serie> {
    if (!chunked.chunks.empty()) return chunked.chunks[0];
    return from_core(serie::serie_from_rows(chunked.field, {}));
  }());
  const std::size_t count = serie::serie_children(first).size();
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (std::size_t k = 0; k < count; ++k) {
    // Each child is a separate pass over all chunks, and each pass lists the chunk's children
    // again: 3 children over 4 chunks make 12 such calls, plus the one for the count.
    KS_PY_ASSIGN(Ref child, per_chunk(chunked, [&](const Serie& chunk) -> std::optional<Serie> {
                   std::vector<Serie> children = serie::serie_children(chunk);
                   if (k >= children.size()) return std::nullopt;
                   return children[k];
                 }));
    // `PyList_Append` adds its own reference, unlike `PyList_SET_ITEM`, so `child` keeps its own
    // and there is no `release()`.
    KS_PY_TRY(checked_status(PyList_Append(list.get(), child.get())));
  }
  return list;
}

PyResult<Ref> chunked_items(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held(self));
  // `serie_items` decides which columns have items; where it gives none, the result is `None`.
  return per_chunk(chunked, [](const Serie& chunk) { return serie::serie_items(chunk); });
}

PyResult<Ref> chunked_get_child_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  // Parsed once, before any chunk is asked, so a path that cannot be read raises even for a serie
  // of no chunks.
  KS_PY_ASSIGN(datatype::FieldPath path, serie_path_from_text(text));
  KS_PY_ASSIGN(ChunkedSerie chunked, held(c.self()));
  return per_chunk(chunked, [&](const Serie& chunk) { return serie::serie_child_by_path(chunk, path); });
}

using M = Members<"ChunkedSerie">;

// The signatures fix the argument positions the functions read, with `$self` not counted: `index`
// in `chunk` is argument 0. Changing an order here means changing the `c.arg` and `c.get` numbers
// too. Hashing is switched off, so a `ChunkedSerie` cannot be a dict key, which fits a class that
// compares by value and can grow.
const MemberRow kChunkedSerieMembers[] = {
    M::method<"empty(field)", &chunked_empty>("The chunked serie of no chunks under `field`."),
    M::method<"from_serie(serie)", &chunked_from_serie>(
        "One held column as the one chunk it is, sharing its buffers; a run names no field and is refused."),
    M::method<"from_series(chunks, field=None, *, safe=True, nullability='default', representation='value')",
              &chunked_from_series>(
        "Hold `chunks`, each a `Serie` column, under one field: the first chunk's own, nullable where any chunk's "
        "is, or `field`."),
    M::method<"from_arrow_chunked_array(chunked, field=None, *, safe=True, nullability='default', "
              "representation='value')",
              &chunked_from_arrow_chunked_array>(
        "Take Arrow arrays as chunks: of their own layout, or cast into `field`, one plan per run of arrays of one "
        "layout."),
    M::method<"from_arrow_reader(reader, root=None, *, safe=True, nullability='default', representation='value')",
              &chunked_from_arrow_reader>(
        "Drain a record batch stream into its chunks, one per batch and none joined: of its own schema, or cast "
        "into `root` by one plan."),
    M::method<"from_(value, field=None, *, safe=True, nullability='default', representation='value')",
              &chunked_from_any>(
        "Read any columnar object, or any value a `Scalar` holds, as chunks: of its own field, or cast into "
        "`field`."),
    M::method<"chunk($self, index)", &chunked_chunk>("Chunk `index`, or `None` past the last."),
    M::method<"null_count($self)", &chunked_null_count>(),
    M::method<"is_empty($self)", &chunked_is_empty>(),
    M::method<"is_null($self, index)", &chunked_is_null>(),
    M::method<"scalar($self, index)", &chunked_scalar>("Row `index`, built as one value out of the chunk that holds it."),
    M::method<"get($self, index)", &chunked_get>("Row `index`, or `None` past the end."),
    M::method<"rows($self)", &chunked_rows>("Every row, chunk after chunk, each built once."),
    M::method<"as_py($self)", &chunked_as_py>("Every row as the Python value it is, a record as a `dict`."),
    M::method<"slice($self, offset, length)", &chunked_slice>(
        "`length` rows from `offset`, keeping the chunks the window reaches."),
    M::method<"child($self, name)", &chunked_child>(
        "A record's child named `name` in every chunk - a table's column - or `None`."),
    M::method<"child_at($self, index)", &chunked_child_at>(
        "A record's child, or a union's member, at `index` in every chunk."),
    M::method<"children($self)", &chunked_children>("Every child of a record, or member of a union, in every chunk."),
    M::method<"items($self)", &chunked_items>("A sequence's items, a mapping's entries, an encoding's values."),
    M::method<"get_child_by_path($self, path)", &chunked_get_child_by_path>(
        "The chunked column `path` reaches, spelled as a field path."),
    M::method<"push_chunk($self, chunk, *, safe=True, nullability='default', representation='value')",
              &chunked_push_chunk>(
        "Append one chunk: a column under the field as it stands, any other column cast into it.\n\nA refusal "
        "leaves this serie as it was."),
    M::method<"into_serie($self)", &chunked_into_serie>(
        "Every row as one column: the one join, handed out as its leaf class."),
    M::method<"cast($self, field, *, safe=True, nullability='default', representation='value')", &chunked_cast>(
        "Every chunk under `field`, one plan compiled and applied to each; a `DataType` is the required column "
        "named `value` it declares."),
    M::method<"into_arrow_chunked_array($self)", &chunked_into_arrow_chunked_array>(
        "Every chunk's buffers as one `pyarrow.ChunkedArray`, shared: one array per chunk, typed by the field even "
        "with no chunk."),
    M::method<"into_arrow_reader($self)", &chunked_into_arrow_reader>(
        "Every chunk as one batch of a `pyarrow.RecordBatchReader`: a record's chunks as their children, any "
        "other's each the one column of a `row`."),
    M::method<"into_arrow_table($self)", &chunked_into_arrow_table>("Every chunk as one batch of a `pyarrow.Table`."),
    M::method<"into_pandas($self)", &chunked_into_pandas>("Every row as one pandas frame."),
    M::method<"into_polars($self)", &chunked_into_polars>("Every row as one polars frame."),
    M::method<"into_numpy($self)", &chunked_into_numpy>(
        "Every row as one `NumPy` array, which `PyArrow`'s own conversion of the chunked array answers - allowed to "
        "copy, since `NumPy` has no null mask, no nested layout and no chunks."),
    M::method<"__copy__($self)", &chunked_copy>("A copy sharing every chunk's buffers."),
    M::method<"__deepcopy__($self, _memo)", &chunked_deepcopy>(),
    M::method<"__reduce__($self)", &chunked_reduce>("Rebuild through `from_series` from the chunks and the field."),
    getter("field", &chunked_field, "The field every chunk is typed by."),
    getter("dtype", &chunked_dtype, "`serie(<the field named item>)`: what a column of this field declares."),
    getter("chunks", &chunked_chunks, "Every chunk, in order, each handed out as its own leaf class."),
    getter("num_chunks", &chunked_num_chunks, "How many chunks the rows are cut into."),
    slot(Py_tp_repr, &unary_shim<&chunked_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&chunked_compare>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &unary_shim<&chunked_iter>),
    slot(Py_mp_length, &length_shim<&chunked_length>),
    slot(Py_mp_subscript, &binary_shim<&chunked_subscript>),
    slot(Py_sq_contains, &contains_shim<&chunked_contains>),
};

// The size and the deallocator must name the same struct that `new_chunked_serie_object` creates,
// or objects would be allocated at one size and torn down as another type.
const ClassSpec kChunkedSerieSpec{"ChunkedSerie",
                                  "Many columns under one field, held apart: a chunked array, or a table.",
                                  nullptr,
                                  false,
                                  sizeof(ChunkedSerieObject),
                                  &dealloc_shim<ChunkedSerieObject>,
                                  kChunkedSerieMembers};

}  // namespace

TypeCell chunked_serie_cell{kChunkedSerieSpec};

// Takes the value over and wraps it with a borrow state of its own. `get_or_panic` leaves no error
// to pass on if the type is not available, whereas `chunked_reduce` uses `get()` and reports it.
PyResult<Ref> new_chunked_serie_object(ChunkedSerie value) {
  return new_object<ChunkedSerieObject>(chunked_serie_cell.get_or_panic(), std::move(value));
}

// Null means "not one of ours" and is an ordinary answer, not a raised error: `chunked_compare`
// goes on to try a plain `Serie` after it. The pointer adds no reference, so it is good only while
// `o` lives.
ChunkedSerieObject* chunked_serie_object_of(Borrowed o) {
  if (!is_instance_of(o, chunked_serie_cell.get_or_panic())) return nullptr;
  return as_object<ChunkedSerieObject>(o);
}

}  // namespace kestrum::py
