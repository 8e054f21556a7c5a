// The Python class Serie and its seven nested-layout classes: making,
// copying, pickling and printing columns, reading rows, slices and children,
// and changing rows in place under the exclusive borrow.
#include <arrow/array.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/field_path.h"
#include "kestrum/datatype/params.h"
#include "kestrum/serie/infer.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/read_rows.h"
#include "kestrum/serie/structure.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/scalar/typed_into_python.h"
#include "kspy/serie/serie_members.h"
#include "kspy/serie/serie_object.h"

namespace kestrum::py {
namespace {

using serie::SerieVariant;

// Used for receivers only. An argument that may be of another class goes through serie_object_of,
// which tests the class before it casts.
SerieObject* self_of(Borrowed self) { return as_object<SerieObject>(self); }

PyResult<Ref> none() { return Ref::incref(Py_None); }

PyResult<Ref> text_object(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// An absent column becomes Python's None rather than an error, so callers can tell "nothing there"
// from a failed read. A present one goes through new_serie_object and so takes the class of its
// own layout.
PyResult<Ref> maybe_serie(std::optional<Serie> column) {
  if (!column) return none();
  return new_serie_object(std::move(*column));
}

// Takes the vector by value so that each column can be moved into its Python object. If making one
// fails, the early return drops a list whose later slots are still empty, which list deallocation
// accepts.
PyResult<Ref> serie_list(std::vector<Serie> columns) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(columns.size()))));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    KS_PY_ASSIGN(Ref item, new_serie_object(std::move(columns[i])));
    // PyList_SET_ITEM steals the reference, so the Ref has to release it. Keeping it in the Ref as
    // well would drop the object twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Fills a list of the exact length with one Scalar object per row, in row order. Both serie_reduce
// and serie_rows build their answer here, the first from serie_scalars and the second from
// serie_read_rows.
PyResult<Ref> scalar_list(const scalar::Run& rows) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    KS_PY_ASSIGN(Ref item, new_scalar_object(rows[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Serie run_of(scalar::Run rows) { return Serie::from_run(Arc<scalar::Run>::make(std::move(rows))); }

// ---- Making, copying, pickling, printing --------------------------------------

PyResult<Ref> serie_new(PyTypeObject* type, Call& c) {
  // A missing argument and an explicit None both leave this default-made value in place. Anything
  // else is collected into rows and wrapped as a run, so the constructor attaches no field. The
  // object is made of the type being called, not of a class picked by layout.
  Serie run;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(scalar::Run rows, rows_from_python(c.arg(0)));
    run = run_of(std::move(rows));
  }
  return new_object<SerieObject>(type, std::move(run));
}

// The counterpart of serie_reduce, which hands over the rows and either a field or None. With None
// or no second argument the rows come back as a run. With a field they are laid out again by
// column_of_rows, and new_serie_object then picks the class from the layout that results.
PyResult<Ref> serie_from_pickle(Call& c) {
  KS_PY_ASSIGN(scalar::Run rows, rows_from_python(c.arg(0)));
  if (!c.given(1) || c.arg(1).get() == Py_None) return new_serie_object(run_of(std::move(rows)));
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(1)));
  KS_PY_ASSIGN(Serie column, column_of_rows(std::move(field), std::move(rows)));
  return new_serie_object(std::move(column));
}

// serie_field gives a null pointer when there is no field to report, and this turns it into None.
// That None is what serie_from_pickle reads as "rebuild a run", so the two have to agree.
PyResult<Ref> field_or_none(const Serie& column) {
  if (const Field* f = serie::serie_field(column)) return new_field_object(*f);
  return none();
}

PyResult<Ref> serie_reduce(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  // The rebuild function is looked up on the base class whatever class the receiver has. That is
  // enough for nested columns too, because _from_pickle returns through new_serie_object, which
  // chooses the nested class again from the column's layout.
  KS_PY_ASSIGN(PyTypeObject * base, serie_cell.get());
  KS_PY_ASSIGN(Ref rebuild, checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(base), "_from_pickle")));
  KS_PY_ASSIGN(Ref rows, scalar_list(*serie::serie_scalars(column)));
  KS_PY_ASSIGN(Ref field, field_or_none(column));
  // The format "O" takes its own references, so the three Refs still release theirs on return. The
  // shape is the pair pickle expects: a callable, then the tuple of its arguments, here (rows,
  // field).
  return checked(Py_BuildValue("(O(OO))", rebuild.get(), rows.get(), field.get()));
}

PyResult<Ref> serie_copy(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return new_serie_object(std::move(column));
}

// The memo argument is not read. A deep copy is answered exactly as a shallow one, from the value
// held_serie copies out.
PyResult<Ref> serie_deepcopy(Call& c) { return serie_copy(c.self()); }

// ---- Printing -------------------------------------------------------------------------

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

// Declared ahead because it and rebuildable_list call each other: a list row converts its items as
// rows, and an item may itself be a list.
PyResult<Ref> rebuildable_row(const Scalar& value, const Field& field);

PyResult<Ref> rebuildable_list(std::span<const Scalar> items, const Field& item) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_PY_ASSIGN(Ref converted, rebuildable_row(items[i], item));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted.release());
  }
  return list;
}

// A leaf whose plain Python value would not give it back: a NaN or an
// infinity (Python spells them as names), a time, timestamp or duration
// finer than the microseconds Python's datetime types hold.
bool leaf_loses_in_python(const Scalar& value) {
  // Floats are decided by their value alone and never reach the switch on time kinds. For example
  // 1.5 keeps its plain form, while an infinity is reported as lost.
  if (scalar::is_float_kind(value.kind())) return !std::isfinite(value.float_value());
  switch (value.kind()) {
    case ScalarKind::Time32:
    case ScalarKind::Time64:
    case ScalarKind::DateTime64:
    case ScalarKind::Duration32:
    case ScalarKind::Duration64: {
      // Only a nanosecond count that is not a whole number of microseconds is lost. A count of
      // 2000 ns is 2 microseconds and passes, while 1500 ns leaves a remainder of 500 and is
      // reported. Coarser units fit into microseconds and are not tested further.
      const scalar::TemporalValue t = value.temporal();
      return t.unit == datatype::TimeUnit::Nanosecond && t.count % 1000 != 0;
    }
    default:
      return false;
  }
}

// A row in the form from_scalars reads back under `field`: the plain value
// as_py gives, except where that value would not rebuild the row. A record
// row becomes the list of its children's values in declared order (the
// sequence a struct column takes), a union row [type id, payload], and a
// leaf whose plain value loses part of it its Scalar, whose repr rebuilds it.
PyResult<Ref> rebuildable_row(const Scalar& value, const Field& guide) {
  // Null is answered before the field is looked at, so every layout below may take its value as
  // present.
  if (value.is_null()) return Ref::incref(Py_None);
  // A run-end encoding changes how rows are stored, not what a row is, so the guide steps down to
  // the values field. It is a loop because the values field may be run-end encoded again. A
  // pointer is used so the guide can be moved along without copying fields.
  const Field* field = &guide;
  while (field->dtype().tag() == DataTypeKindTag::RunEndEncoded) field = &field->dtype().run_end_type()->values;
  const DataType& t = field->dtype();
  switch (t.tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::SerieView:
    case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::LargeSerieView:
      // Each case first checks that the value has the shape its field calls for. On a mismatch it
      // breaks out of the switch to the last line of the function, which prints the row as a
      // Scalar instead of forcing it into the wrong form.
      if (!scalar::is_serie_kind(value.kind())) break;
      return rebuildable_list(value.serie_items(), *t.item_field());
    case DataTypeKindTag::Struct: {
      std::span<const Field> children = t.struct_fields();
      // A stored record row is the sequence of its children's values.
      if (scalar::is_serie_kind(value.kind()) && value.serie_items().size() == children.size()) {
        // The values are already in declared order here, so child i guides value i directly. The
        // size test before it is what keeps both indexes in range.
        KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(children.size()))));
        for (std::size_t i = 0; i < children.size(); ++i) {
          KS_PY_ASSIGN(Ref converted, rebuildable_row(value.serie_items()[i], children[i]));
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted.release());
        }
        return list;
      }
      // A named record is the other form a struct row can have. Its entries are ordered by name,
      // not as declared, so each child has to be searched for. With children declared (b, a) and
      // entries a=1, b=2, the list becomes [2, 1].
      if (value.kind() != ScalarKind::Struct) break;
      std::span<const std::pair<Text, Scalar>> entries = value.record_entries();
      KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(children.size()))));
      bool complete = true;
      for (std::size_t i = 0; i < children.size() && complete; ++i) {
        // Entries are kept in ascending name order.
        auto at = std::lower_bound(entries.begin(), entries.end(), children[i].name(),
                                   [](const auto& e, std::string_view name) { return std::string_view(e.first) < name; });
        // lower_bound gives the first entry not less than the name, which may be a different,
        // later name or the end. Both have to be ruled out before the entry is read.
        complete = at != entries.end() && std::string_view(at->first) == children[i].name();
        if (!complete) continue;
        KS_PY_ASSIGN(Ref converted, rebuildable_row(at->second, children[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted.release());
      }
      // A child without an entry makes the positional list unusable, since a gap would shift or
      // lose its meaning. The partly filled list is dropped and the whole row is printed as a
      // Scalar.
      if (!complete) break;
      return list;
    }
    case DataTypeKindTag::Union: {
      // A union row is stored as a sequence of exactly two values, the type id and then the
      // payload. Any other shape falls through to the Scalar form.
      if (!scalar::is_serie_kind(value.kind()) || value.serie_items().size() != 2) break;
      const Scalar& id = value.serie_items()[0];
      for (const datatype::UnionMember& m : t.union_members()) {
        // The id has to be an integer before as_i128 is asked for. The member is found by its
        // declared type id, not by its position, because ids need not match positions: members
        // with ids 5 and 7 are matched by 5 and 7.
        if (!scalar::is_integer_kind(id.kind()) || id.as_i128() != m.type_id) continue;
        KS_PY_ASSIGN(Ref payload, rebuildable_row(value.serie_items()[1], m.field));
        // The format "N" takes over the payload's reference, which is why it is released into the
        // call. The inner value was converted under the matched member's own field, so nested
        // records and lists in a payload keep their rebuildable form.
        return checked(Py_BuildValue("[iN]", static_cast<int>(m.type_id), payload.release()));
      }
      break;
    }
    case DataTypeKindTag::Dictionary: {
      // A dictionary row is the value itself, not its code. The conversion starts over under a
      // field of the value type with the same name and nullability, and that field lives until the
      // nested call returns.
      std::optional<DataType> values = t.dictionary_value();
      if (!values) break;
      return rebuildable_row(value, field::new_field(field->name(), *values, field->nullable()));
    }
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap: {
      const Field& entries = t.map_type()->entries;
      // The entries have to be a record of exactly two children, because the second child is used
      // below as the guide for the values. Anything else leaves the switch and is printed as a
      // Scalar.
      if (!scalar::is_mapping_kind(value.kind()) || entries.dtype().tag() != DataTypeKindTag::Struct ||
          entries.dtype().struct_fields().size() != 2) {
        break;
      }
      const Field& item = entries.dtype().struct_fields()[1];
      KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
      for (const auto& [key, entry] : value.mapping_pairs()) {
        // Keys take a separate conversion from values because they must be usable as dict keys,
        // and so hashable. Only the value side is guided by its field and may become a list or a
        // Scalar.
        KS_PY_ASSIGN(Ref k, scalar_into_python_key(key));
        KS_PY_ASSIGN(Ref v, rebuildable_row(entry, item));
        KS_PY_TRY(checked_status(PyDict_SetItem(dict.get(), k.get(), v.get())));
      }
      return dict;
    }
    default:
      // Leaves end here. A value Python holds in full is printed plainly, while one it would cut
      // or spell as a bare name stays a Scalar object, so its repr appears inside the printed
      // list.
      if (leaf_loses_in_python(value)) return new_scalar_object(value);
      return scalar_into_python(value);
  }
  // A row the field does not guide is printed as the value it is.
  return new_scalar_object(value);
}

// Only for a column, never for a run, since each row is guided by the column's field. The rows are
// read with serie_get, the stored form, which is why a record may reach rebuildable_row as a bare
// sequence of child values.
PyResult<Ref> rebuildable_rows(const Serie& column) {
  const uint64_t n = serie::serie_len(column);
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (uint64_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(Scalar row, from_core(serie::serie_get(column, i)));
    KS_PY_ASSIGN(Ref item, rebuildable_row(row, column.typed()->field));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> serie_repr(Borrowed self) {
  // Unlike most readers this one does not go through held_serie. It keeps the shared borrow in
  // `hold` until the text is finished, and it needs the failed borrow in hand to turn it into a
  // different error.
  SerieObject* o = self_of(self);
  PyResult<SharedBorrow> hold = SharedBorrow::take(o->borrow);
  if (!hold) {
    // A repr met during a mutation of the same object is the runtime's panic.
    PyErr_Clear();
    raise_panic("Already mutably borrowed");
    return error_set();
  }
  const Serie& column = o->value;
  // A run has no field to print and rebuildable_rows would have nothing to guide it, so its text
  // is the constructor call around the plain Python list.
  if (column.is_run()) {
    KS_PY_ASSIGN(Ref rows, serie_into_python_list(column));
    KS_PY_ASSIGN(Ref rows_text, checked(PyObject_Repr(rows.get())));
    return checked(PyUnicode_FromFormat("Serie(%U)", rows_text.get()));
  }
  // A column's text is the from_scalars call that rebuilds it.
  KS_PY_ASSIGN(Ref rows, rebuildable_rows(column));
  KS_PY_ASSIGN(Ref rows_text, checked(PyObject_Repr(rows.get())));
  KS_PY_ASSIGN(Ref field, field_or_none(column));
  KS_PY_ASSIGN(Ref field_text, checked(PyObject_Repr(field.get())));
  // The field comes first and the rows second, in the order from_scalars(field, rows) takes them.
  // "%U" inserts the Python strings made above, and their Refs stay alive until the new string is
  // built.
  return checked(PyUnicode_FromFormat("Serie.from_scalars(%U, %U)", field_text.get(), rows_text.get()));
}

PyResult<Ref> serie_field_getter(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return field_or_none(column);
}

PyResult<Ref> serie_is_column(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return bool_object(!column.is_run());
}

// Unlike the field getter this one can fail, since the type of a run has to be worked out from its
// rows. The library's error is then rendered as a Python exception.
PyResult<Ref> serie_dtype_getter(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  Result<DataType> dtype = serie::serie_dtype(column);
  if (!dtype) return render_error(std::move(dtype.error()));
  return new_data_type_object(std::move(*dtype));
}

// ---- Reading ---------------------------------------------------------------------

PyResult<uint64_t> serie_length(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return serie::serie_len(column);
}

PyResult<Ref> serie_is_empty(Borrowed self) {
  // Goes through serie_length, so the borrow is taken once there and is over before the answer is
  // made.
  KS_PY_ASSIGN(uint64_t n, serie_length(self));
  return bool_object(n == 0);
}

PyResult<Ref> serie_null_count(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return checked(PyLong_FromUnsignedLongLong(serie::serie_null_count(column)));
}

PyResult<Ref> serie_is_null(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(c.self())));
  KS_PY_ASSIGN(bool null, from_core(serie::serie_is_null(column, index)));
  return bool_object(null);
}

PyResult<Ref> serie_get(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(c.self())));
  // The bound is tested here so that a position past the end gives None. serie_scalar leaves the
  // test out and lets serie_read report the same position as an error, which is the whole
  // difference between the two methods.
  if (index >= serie::serie_len(column)) return none();
  KS_PY_ASSIGN(Scalar row, from_core(serie::serie_read(column, index)));
  return new_scalar_object(std::move(row));
}

PyResult<Ref> serie_scalar(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(c.self())));
  KS_PY_ASSIGN(Scalar row, from_core(serie::serie_read(column, index)));
  return new_scalar_object(std::move(row));
}

PyResult<Ref> serie_subscript(Borrowed self, Borrowed key) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  // The key is resolved against the length of the same copied column that is read below, so the
  // position or window found here still fits when it is used.
  KS_PY_ASSIGN(RowKey k, row_key_from_python(key, serie::serie_len(column), "Serie"));
  // A slice gives a column or run of the same kind, while a single index gives one Scalar. For the
  // latter, k.start is the row with negative positions already resolved.
  if (k.window) {
    KS_PY_ASSIGN(Serie part, from_core(serie::serie_slice(column, k.start, k.length)));
    return new_serie_object(std::move(part));
  }
  KS_PY_ASSIGN(Scalar row, from_core(serie::serie_read(column, k.start)));
  return new_scalar_object(std::move(row));
}

PyResult<Ref> serie_rows(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return scalar_list(*serie::serie_read_rows(column));
}

PyResult<Ref> serie_as_py(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return serie_into_python_list(column);
}

PyResult<Ref> serie_into_run(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  // The plain constructor is used because the field is dropped here: without it the nested classes
  // have no layout to describe, so the answer is always the base class.
  return new_plain_serie_object(serie::serie_into_run(std::move(column)));
}

PyResult<Ref> serie_into_scalar(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return new_scalar_object(serie::serie_value_of(column));
}

PyResult<Ref> serie_iter(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  Arc<scalar::Run> rows = serie::serie_read_rows(column);
  // The iterator gets its own vector of rows and no borrow stays open once this returns. A loop
  // may therefore change the serie while it runs, and it still walks the rows as they were when it
  // began.
  return new_scalar_iterator_object(std::vector<Scalar>(rows->begin(), rows->end()));
}

// The item is converted once, before the borrow, and then compared with each row in turn until one
// matches. The cost grows with the number of rows, and a value that cannot be converted to a
// Scalar raises instead of answering False.
PyResult<bool> serie_contains(Borrowed self, Borrowed item) {
  KS_PY_ASSIGN(Scalar value, scalar_from_python(item));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  const uint64_t n = serie::serie_len(column);
  for (uint64_t i = 0; i < n; ++i) {
    // A row matches in the form a read hands out and in its stored form.
    KS_PY_ASSIGN(Scalar row, from_core(serie::serie_get(column, i)));
    if (scalar::compare_scalars(row, value) == 0) return true;
    // A run has no field, so there is no second form to build, and typed() must not be asked of
    // it.
    if (column.is_run()) continue;
    KS_PY_ASSIGN(Scalar read, from_core(serie::read_row_form(column.typed()->field.dtype(), std::move(row))));
    if (scalar::compare_scalars(read, value) == 0) return true;
  }
  return false;
}

PyResult<Ref> serie_compare(Borrowed self, Borrowed other, int op) {
  SerieObject* theirs = serie_object_of(other);
  // A plain list or any other object is not compared by its contents. NotImplemented hands the
  // question back to Python, which may try the other operand and then its own default.
  if (theirs == nullptr) return not_implemented();
  PyResult<Serie> b = held_serie(theirs);
  // An operand that is being changed at this moment is treated as not comparable: its borrow error
  // is cleared and NotImplemented returned. The same failure on the receiver, just below, is
  // passed on as an error.
  if (!b) {
    PyErr_Clear();
    return not_implemented();
  }
  KS_PY_ASSIGN(Serie a, held_serie(self_of(self)));
  return compare_answer(serie::serie_cmp(a, *b), op);
}

PyResult<Ref> serie_slice_member(Call& c) {
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t length, c.get<uint64_t>(1));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(c.self())));
  KS_PY_ASSIGN(Serie part, from_core(serie::serie_slice(column, offset, length)));
  return new_serie_object(std::move(part));
}

PyResult<Ref> serie_child(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(c.self())));
  // Names belong to record columns only, so any other layout, a run included, answers None before
  // the field is touched. serie_child_at has no such test, because it works on whatever
  // serie_children gives.
  if (column.variant() != SerieVariant::Struct) return none();
  std::span<const Field> fields = column.typed()->field.dtype().struct_fields();
  std::vector<Serie> children = serie::serie_children(column);
  // Field i names child i. Both lengths bound the loop so that neither sequence is read past its
  // end, and when two fields share a name the first one is returned.
  for (std::size_t i = 0; i < fields.size() && i < children.size(); ++i) {
    if (fields[i].name() == name) return new_serie_object(std::move(children[i]));
  }
  return none();
}

PyResult<Ref> serie_child_at(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(c.self())));
  std::vector<Serie> children = serie::serie_children(column);
  if (index >= children.size()) return none();
  return new_serie_object(std::move(children[index]));
}

PyResult<Ref> serie_children_member(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return serie_list(serie::serie_children(column));
}

PyResult<Ref> serie_items_member(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  return maybe_serie(serie::serie_items(column));
}

PyResult<Ref> serie_get_child_by_path(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(datatype::FieldPath path, serie_path_from_text(text));
  KS_PY_ASSIGN(Serie column, held_serie(self_of(c.self())));
  return maybe_serie(serie::serie_child_by_path(column, path));
}

// ---- Mutation ------------------------------------------------------------------------

// The exclusive borrow of the receiver; arguments are converted after it.
PyResult<ExclusiveBorrow> write_hold(Borrowed self) { return ExclusiveBorrow::take(self_of(self)->borrow); }

// A reference into the object itself, not the copy held_serie gives, so changes made through it
// stay. It may be used only while the ExclusiveBorrow from write_hold is alive.
Serie& value_of(Borrowed self) { return self_of(self)->value; }

PyResult<Ref> status_answer(Status st) {
  if (!st) return render_error(std::move(st.error()));
  return none();
}

// Replaces the half-open range start..end, so the number of rows may grow or shrink. The methods
// truncate, clear and extend below are this same splice with the range or the rows fixed.
PyResult<Ref> serie_splice_member(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(uint64_t start, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t end, c.get<uint64_t>(1));
  KS_PY_ASSIGN(scalar::Run rows, rows_from_python(c.arg(2)));
  return status_answer(serie::serie_splice(value_of(c.self()), start, end, std::move(rows)));
}

PyResult<Ref> serie_set(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  return status_answer(serie::serie_set_row(value_of(c.self()), index, std::move(value)));
}

PyResult<Ref> serie_push(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  Serie& column = value_of(c.self());
  // The length is read after the value has been converted and under the exclusive borrow, so it is
  // still the end when the row goes in. With 3 rows the new one is inserted at position 3.
  const uint64_t n = serie::serie_len(column);
  return status_answer(serie::serie_insert_row(column, n, std::move(value)));
}

PyResult<Ref> serie_insert(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  return status_answer(serie::serie_insert_row(value_of(c.self()), index, std::move(value)));
}

PyResult<Ref> serie_remove(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Scalar removed, from_core(serie::serie_remove_row(value_of(c.self()), index)));
  return new_scalar_object(std::move(removed));
}

PyResult<Ref> serie_pop(Borrowed self) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(self));
  Serie& column = value_of(self);
  const uint64_t n = serie::serie_len(column);
  // Answering None here also protects the subtraction below: the length is unsigned, so 0 - 1
  // would wrap to the largest position.
  if (n == 0) return none();
  KS_PY_ASSIGN(Scalar removed, from_core(serie::serie_remove_row(column, n - 1)));
  return new_scalar_object(std::move(removed));
}

PyResult<Ref> serie_truncate(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(uint64_t len, c.get<uint64_t>(0));
  Serie& column = value_of(c.self());
  const uint64_t n = serie::serie_len(column);
  // A length at or past the end changes nothing and is not an error, so truncate never grows a
  // serie. With 5 rows and len 2, the splice below replaces rows 2..5 by nothing.
  if (len >= n) return none();
  return status_answer(serie::serie_splice(column, len, n, {}));
}

PyResult<Ref> serie_clear(Borrowed self) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(self));
  Serie& column = value_of(self);
  // Replaces the whole range 0..n by no rows. On an empty serie that is the empty range 0..0.
  return status_answer(serie::serie_splice(column, 0, serie::serie_len(column), {}));
}

PyResult<Ref> serie_extend(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  // Extending a serie by itself fails here: rows_from_python asks for a shared borrow of an object
  // this call already holds exclusively.
  KS_PY_ASSIGN(scalar::Run rows, rows_from_python(c.arg(0)));
  Serie& column = value_of(c.self());
  const uint64_t n = serie::serie_len(column);
  // The empty range n..n removes nothing, so the splice becomes an append. All rows go in by one
  // call rather than one insert for each.
  return status_answer(serie::serie_splice(column, n, n, std::move(rows)));
}

PyResult<Ref> serie_extend_from_serie(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(SerieObject * other_object, serie_argument(c, 0));
  // The other serie is copied out under its own shared borrow, which ends before the append
  // starts. When `other` is the receiver this borrow meets the exclusive one above, and the call
  // ends with that error.
  KS_PY_ASSIGN(Serie other, held_serie(other_object));
  return status_answer(serie::serie_extend_from_serie(value_of(c.self()), other));
}

PyResult<Ref> serie_resize(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(uint64_t len, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  return status_answer(serie::serie_resize(value_of(c.self()), len, std::move(value)));
}

PyResult<Ref> serie_set_child(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  // The argument must be a Serie object, since the child's name has to come from its field. No
  // list of rows is accepted here.
  KS_PY_ASSIGN(SerieObject * child_object, serie_argument(c, 0));
  KS_PY_ASSIGN(Serie child, held_serie(child_object));
  return status_answer(serie::set_child(value_of(c.self()), std::move(child)));
}

PyResult<Ref> serie_set_cell(Call& c) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(c.self()));
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(datatype::FieldPath path, serie_path_from_text(text));
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(1));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(2)));
  return status_answer(serie::set_cell(value_of(c.self()), path.segments, index, std::move(value)));
}

// Item assignment and deletion by row position, negative positions counted
// from the end.
int serie_ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
  // Python calls this slot directly, without one of the shims the other slots use. run_status
  // therefore has to turn the result into the int the C interface expects, and nothing may be
  // thrown out of it.
  return run_status([&]() -> PyStatus {
    KS_PY_ASSIGN(ExclusiveBorrow hold, write_hold(self));
    // The key is taken through __index__, so any integer-like object works, while a slice is
    // refused with Python's own TypeError. Assignment and deletion cover one row at a time.
    Ref index_object = Ref::steal(PyNumber_Index(key));
    if (!index_object) {
      note_processing("index");
      return error_set();
    }
    int64_t index = PyLong_AsLongLong(index_object.get());
    // -1 is both a valid index and the error mark of PyLong_AsLongLong, so only a pending
    // exception tells them apart. An integer too large for 64 bits ends here.
    if (index == -1 && PyErr_Occurred()) {
      note_processing("index");
      return error_set();
    }
    Serie& column = value_of(self);
    KS_PY_ASSIGN(uint64_t row, row_position(index, serie::serie_len(column)));
    // Python uses one slot for both statements and passes a null value for `del s[i]`. The test
    // has to come before the conversion below, which needs a real object.
    if (value == nullptr) {
      KS_PY_TRY(from_core(serie::serie_remove_row(column, row)));
      return {};
    }
    KS_PY_ASSIGN(Scalar converted, scalar_from_python(value));
    return from_core(serie::serie_set_row(column, row, std::move(converted)));
  });
}

// ---- The nested-layout classes -------------------------------------------------------

// The held column of a nested class, under the shared borrow; a column of
// another layout is a broken invariant.
PyResult<Serie> nested_column(Borrowed self, std::initializer_list<SerieVariant> variants) {
  KS_PY_ASSIGN(Serie column, held_serie(self_of(self)));
  for (SerieVariant v : variants)
    if (column.variant() == v) return column;
  panic("a nested Serie class holds the leaf it is named for");
}

// The layouts whose rows are ranges of one child column. Maps belong here because their rows are
// ranges of entries; records do not, since they have one child per field.
constexpr std::initializer_list<SerieVariant> kSequenceVariants = {
    SerieVariant::Serie, SerieVariant::SerieView, SerieVariant::FixedSizeSerie, SerieVariant::LargeSerie,
    SerieVariant::LargeSerieView, SerieVariant::Map, SerieVariant::SortedMap};

// The item range of one row of a sequence or map column, or nothing past the
// end, for a null row, or for bounds that do not make a range.
std::optional<std::pair<int64_t, int64_t>> row_range(const Serie& column, uint64_t index) {
  const arrow::Array& a = *column.typed()->array;
  // The index is compared as unsigned before it is narrowed, so a value above the int64 range is
  // turned away here and cannot become a negative position.
  if (index >= static_cast<uint64_t>(a.length())) return std::nullopt;
  const int64_t i = static_cast<int64_t>(index);
  // The offsets under a null row may still span items, so the row is answered as nothing rather
  // than by its offsets.
  if (a.IsNull(i)) return std::nullopt;
  switch (a.type_id()) {
    case arrow::Type::LIST: {
      const auto& l = static_cast<const arrow::ListArray&>(a);
      // The range runs from this row's offset to the next one. With offsets [0, 2, 2, 5], row 0 is
      // 0..2, row 1 is the empty range 2..2 and row 2 is 2..5. The int32 offsets are widened to
      // the common int64 pair.
      return std::pair<int64_t, int64_t>{l.value_offset(i), l.value_offset(i + 1)};
    }
    case arrow::Type::MAP: {
      const auto& l = static_cast<const arrow::MapArray&>(a);
      int64_t start = l.value_offset(i), end = l.value_offset(i + 1);
      if (start < 0 || end < 0) return std::nullopt;
      return std::pair<int64_t, int64_t>{start, end};
    }
    case arrow::Type::LARGE_LIST: {
      const auto& l = static_cast<const arrow::LargeListArray&>(a);
      return std::pair<int64_t, int64_t>{l.value_offset(i), l.value_offset(i + 1)};
    }
    case arrow::Type::LIST_VIEW: {
      const auto& l = static_cast<const arrow::ListViewArray&>(a);
      int64_t start = l.value_offset(i);
      int64_t end = 0;
      // Views store a start and a size, so the end has to be added up. If the sum does not fit in
      // 64 bits, the row is given as an empty range at its start.
      if (__builtin_add_overflow(start, static_cast<int64_t>(l.value_length(i)), &end)) end = start;
      return std::pair<int64_t, int64_t>{start, end};
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      const auto& l = static_cast<const arrow::LargeListViewArray&>(a);
      int64_t start = l.value_offset(i);
      int64_t end = 0;
      if (__builtin_add_overflow(start, l.value_length(i), &end)) end = start;
      return std::pair<int64_t, int64_t>{start, end};
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListArray&>(a);
      // Nothing is stored per row here, so the range follows from the width. In an uncut column of
      // width 3, row 2 is items 6..9.
      return std::pair<int64_t, int64_t>{l.value_offset(i), l.value_offset(i) + l.value_length()};
    }
    default: return std::nullopt;
  }
}

PyResult<Ref> nested_range(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Serie column, nested_column(c.self(), kSequenceVariants));
  std::optional<std::pair<int64_t, int64_t>> r = row_range(column, index);
  if (!r) return none();
  // "L" reads a long long from the argument list. The casts are needed because int64_t may be
  // another type of the same size, and a variadic call does not convert it.
  return checked(Py_BuildValue("(LL)", static_cast<long long>(r->first), static_cast<long long>(r->second)));
}

PyResult<Ref> nested_row(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  KS_PY_ASSIGN(Serie column, nested_column(c.self(), kSequenceVariants));
  std::optional<std::pair<int64_t, int64_t>> r = row_range(column, index);
  if (!r) return none();
  // The child column is cut to the row's range instead of its values being read one by one. A
  // failure to get the items, like a failed cut below, answers None, the same as a null row or one
  // past the end.
  std::optional<Serie> items = serie::serie_items(column);
  if (!items) return none();
  // Both numbers become unsigned, so they are made non-negative first. A range that ends at or
  // before its start becomes length 0; for the range 2..5 the cut starts at 2 and is 3 long.
  const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(r->first, 0));
  const uint64_t length = r->second > r->first ? static_cast<uint64_t>(r->second - r->first) : 0;
  Result<Serie> cut = serie::serie_slice(*items, start, length);
  if (!cut) return none();
  return new_serie_object(std::move(*cut));
}

// The offsets (or sizes) of a sequence or map column as cut, widened.
PyResult<Ref> offsets_list(Borrowed self, bool sizes) {
  KS_PY_ASSIGN(Serie column, nested_column(self, kSequenceVariants));
  const arrow::Array& a = *column.typed()->array;
  const int64_t n = a.length();
  std::vector<int64_t> values;
  switch (a.type_id()) {
    case arrow::Type::LIST:
    case arrow::Type::MAP: {
      // MapArray derives from ListArray in Arrow, so one cast covers both. The loop runs to n
      // inclusive, because 3 rows have 4 offsets. value_offset counts from the cut's first row, so
      // the last two rows of a column with offsets [0, 2, 2, 5] give [2, 2, 5].
      const auto& l = static_cast<const arrow::ListArray&>(a);
      for (int64_t i = 0; i <= n; ++i) values.push_back(l.value_offset(i));
      break;
    }
    case arrow::Type::LARGE_LIST: {
      const auto& l = static_cast<const arrow::LargeListArray&>(a);
      for (int64_t i = 0; i <= n; ++i) values.push_back(l.value_offset(i));
      break;
    }
    case arrow::Type::LIST_VIEW: {
      const auto& l = static_cast<const arrow::ListViewArray&>(a);
      // Views have one start and one size for each row and no closing offset, so the loop stops
      // before n. `sizes` is read only in the two view cases, and only the view classes offer the
      // sizes getter.
      for (int64_t i = 0; i < n; ++i) values.push_back(sizes ? l.value_length(i) : l.value_offset(i));
      break;
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      const auto& l = static_cast<const arrow::LargeListViewArray&>(a);
      for (int64_t i = 0; i < n; ++i) values.push_back(sizes ? l.value_length(i) : l.value_offset(i));
      break;
    }
    default: panic("a nested Serie class holds the leaf it is named for");
  }
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    KS_PY_ASSIGN(Ref item, checked(PyLong_FromLongLong(values[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> nested_offsets(Borrowed self) { return offsets_list(self, false); }
PyResult<Ref> nested_sizes(Borrowed self) { return offsets_list(self, true); }

PyResult<Ref> fixed_width(Borrowed self) {
  KS_PY_ASSIGN(Serie column, nested_column(self, {SerieVariant::FixedSizeSerie}));
  // The cast to FixedSizeListArray rests on nested_column having admitted that one layout. The
  // width belongs to the type, so the answer is the same for a column with no rows.
  return checked(PyLong_FromLongLong(static_cast<const arrow::FixedSizeListArray&>(*column.typed()->array).value_length()));
}

// The shared first step of the entries, keys and values getters. A mapping column without
// reachable entries is treated as a broken invariant and panics, so callers have no empty case to
// handle.
PyResult<Serie> map_entries(Borrowed self) {
  KS_PY_ASSIGN(Serie column, nested_column(self, {SerieVariant::Map, SerieVariant::SortedMap}));
  std::optional<Serie> entries = serie::serie_items(column);
  if (!entries) panic("a mapping column's cut ends at its entries: no public path misaligns them");
  return std::move(*entries);
}

PyResult<Ref> map_entries_getter(Borrowed self) {
  KS_PY_ASSIGN(Serie entries, map_entries(self));
  return new_serie_object(std::move(entries));
}

// `which` is 0 for keys and 1 for values, the order of the two children in an entries record. The
// size test is what makes indexing by it valid.
PyResult<Ref> map_entry_child(Borrowed self, std::size_t which) {
  KS_PY_ASSIGN(Serie entries, map_entries(self));
  std::vector<Serie> children = serie::serie_children(entries);
  if (children.size() != 2) panic("a mapping column's cut ends at its entries: no public path misaligns them");
  return new_serie_object(std::move(children[which]));
}

PyResult<Ref> map_keys(Borrowed self) { return map_entry_child(self, 0); }
PyResult<Ref> map_values(Borrowed self) { return map_entry_child(self, 1); }

PyResult<Ref> map_keys_sorted(Borrowed self) {
  KS_PY_ASSIGN(Serie column, nested_column(self, {SerieVariant::Map, SerieVariant::SortedMap}));
  // Answered from the layout variant alone. The rows are not scanned, so this reports what the
  // column is declared as.
  return bool_object(column.variant() == SerieVariant::SortedMap);
}

PyResult<Ref> struct_names(Borrowed self) {
  KS_PY_ASSIGN(Serie column, nested_column(self, {SerieVariant::Struct}));
  std::span<const Field> fields = column.typed()->field.dtype().struct_fields();
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(fields.size()))));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    KS_PY_ASSIGN(Ref name, text_object(fields[i].name()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return list;
}

PyResult<Ref> struct_without_child(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Serie column, nested_column(c.self(), {SerieVariant::Struct}));
  KS_PY_ASSIGN(Serie without, from_core(serie::without_child(column, name)));
  return new_serie_object(std::move(without));
}

// ---- Class tables -------------------------------------------------------------------------

using M = Members<"Serie">;

const MemberRow kSerieMembers[] = {
    M::constructor<"Serie(values=None)", &serie_new>(),
    M::method<"from_scalars(field, rows)", &serie_from_scalars>(
        "The column `field` types `rows` into, each through its contract once."),
    M::method<"empty(field)", &serie_empty>("The empty column of `field`."),
    M::method<"with_capacity(field, rows)", &serie_with_capacity>(
        "The empty column of `field`, with room for `rows` rows."),
    M::method<"from_arrow_array(array, field=None, *, safe=True, nullability='default', representation='value')",
              &serie_from_arrow_array>("Take one Arrow array as a column: of its own field, or cast into `field`."),
    M::method<"from_arrow_batch(batch, root=None, *, safe=True, nullability='default', representation='value')",
              &serie_from_arrow_batch>(
        "Take one record batch as a record column: of its own schema, under the root `row`, or cast into `root`."),
    M::method<"from_arrow_reader(reader, root=None, *, safe=True, nullability='default', representation='value')",
              &serie_from_arrow_reader>(
        "Drain a record batch stream into one record column: of its own schema, or cast into `root` by one plan."),
    M::method<"from_default(field, rows=1)", &serie_from_default>(
        "`rows` copies of `field`'s canonical default, laid out once."),
    M::method<"from_(value, field=None, *, safe=True, nullability='default', representation='value')",
              &serie_from_any>(
        "Read any columnar object, or any value a `Scalar` holds, as one column: of its own field, or cast into "
        "`field`."),
    M::method<"_from_pickle(rows, field=None)", &serie_from_pickle>(
        "Rebuild a pickled serie: its rows, under its field when it had one."),
    M::method<"null_count($self)", &serie_null_count>(),
    M::method<"is_empty($self)", &serie_is_empty>(),
    M::method<"is_null($self, index)", &serie_is_null>(),
    M::method<"scalar($self, index)", &serie_scalar>("Row `index`, built as one value."),
    M::method<"get($self, index)", &serie_get>("Row `index`, or `None` past the end."),
    M::method<"rows($self)", &serie_rows>("Every row, each built once and kept by the list alone."),
    M::method<"as_py($self)", &serie_as_py>("Every row as the Python value it is, a record as a `dict`."),
    M::method<"into_scalar($self)", &serie_into_scalar>("This serie as the one value a `Scalar` sequence holds."),
    M::method<"into_run($self)", &serie_into_run>("The run of this serie's rows, dropping the field."),
    M::method<"cast($self, field, *, safe=True, nullability='default', representation='value')", &serie_cast>(
        "This column under `field`, cast once; a `DataType` is the required column named `value` it declares. A "
        "run has no layout to cast."),
    M::method<"slice($self, offset, length)", &serie_slice_member>(
        "`length` rows from `offset`, sharing a column's buffers."),
    M::method<"child($self, name)", &serie_child>("A record column's child named `name`, or `None`."),
    M::method<"child_at($self, index)", &serie_child_at>(
        "A record column's child, or a union's member, at `index`."),
    M::method<"children($self)", &serie_children_member>("Every child of a record column, or member of a union."),
    M::method<"items($self)", &serie_items_member>(
        "A sequence column's items, a mapping's entries, an encoding's values."),
    M::method<"get_child_by_path($self, path)", &serie_get_child_by_path>(
        "The column `path` reaches, spelled as a field path."),
    M::method<"splice($self, start, end, rows)", &serie_splice_member>(
        "Replace rows `start..end` by `rows`: the one mutation."),
    M::method<"set($self, index, value)", &serie_set>(),
    M::method<"push($self, value)", &serie_push>(),
    M::method<"insert($self, index, value)", &serie_insert>(),
    M::method<"remove($self, index)", &serie_remove>(),
    M::method<"pop($self)", &serie_pop>("Remove the last row and answer it, or `None` when empty."),
    M::method<"truncate($self, len)", &serie_truncate>(),
    M::method<"clear($self)", &serie_clear>(),
    M::method<"extend($self, rows)", &serie_extend>(),
    M::method<"extend_from_serie($self, other)", &serie_extend_from_serie>(
        "Append every row of `other`, buffer to buffer where the fields agree."),
    M::method<"resize($self, len, value)", &serie_resize>(),
    M::method<"set_child($self, child)", &serie_set_child>(
        "Replace a record column's child of `child`'s name, or add it."),
    M::method<"set_cell($self, path, index, value)", &serie_set_cell>(
        "Write one cell of row `index`, `path` deep, in place."),
    M::method<"into_arrow_scalar($self)", &serie_into_arrow_scalar>(
        "This column's one row as a `pyarrow.Scalar`, sharing its buffers."),
    M::method<"into_arrow_array($self)", &serie_into_arrow_array>(
        "The column's buffers as a `pyarrow.Array`, shared; a run has none."),
    M::method<"into_arrow_batch($self)", &serie_into_arrow_batch>(
        "A record column as one `pyarrow.RecordBatch` of its children."),
    M::method<"into_arrow_reader($self)", &serie_into_arrow_reader>(
        "A record column as a `pyarrow.RecordBatchReader` of one batch."),
    M::method<"into_arrow_table($self)", &serie_into_arrow_table>(
        "This column's rows as a `pyarrow.Table` of one batch."),
    M::method<"into_pandas($self)", &serie_into_pandas>("This column's rows as one pandas frame."),
    M::method<"into_polars($self)", &serie_into_polars>("This column's rows as one polars frame."),
    M::method<"into_numpy($self)", &serie_into_numpy>("This column as one `NumPy` array."),
    M::method<"__copy__($self)", &serie_copy>("A copy sharing the buffers, of the same class."),
    M::method<"__deepcopy__($self, _memo)", &serie_deepcopy>(),
    M::method<"__reduce__($self)", &serie_reduce>("Rebuild through `_from_pickle` from the rows and the field."),
    getter("field", &serie_field_getter, "The field a column carries, or `None` for a run."),
    getter("dtype", &serie_dtype_getter,
           "`serie(<the field named item>)` for a column; agreed out of a run's rows."),
    getter("is_column", &serie_is_column, "Whether this is a column rather than a schema-free run."),
    slot(Py_tp_repr, &unary_shim<&serie_repr>),
    slot(Py_tp_richcompare, &richcompare_shim<&serie_compare>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &unary_shim<&serie_iter>),
    slot(Py_mp_length, &length_shim<&serie_length>),
    slot(Py_mp_subscript, &binary_shim<&serie_subscript>),
    slot(Py_mp_ass_subscript, &serie_ass_subscript),
    slot(Py_sq_contains, &contains_shim<&serie_contains>),
};

const ClassSpec kSerieSpec{"Serie",
                           "Many values: a schema-free run, or the Arrow buffers of one field.",
                           nullptr,
                           true,
                           sizeof(SerieObject),
                           &dealloc_shim<SerieObject>,
                           kSerieMembers};

// A macro rather than a function because the class name has to be a string literal used as a
// template argument. It expands to two rows of the table, row and range, so each use is followed
// by a comma like any other entry.
#define KS_SEQUENCE_MEMBERS(NAME, ROW_DOC, RANGE_DOC)                        \
  Members<NAME>::method<"row($self, index)", &nested_row>(ROW_DOC),          \
      Members<NAME>::method<"range($self, index)", &nested_range>(RANGE_DOC)

constexpr const char* kRowDoc = "The item column cut to row `index`, sharing its buffers, or `None` past the end.";
constexpr const char* kRangeDoc = "The items row `index` holds, or `None` past the end.";
constexpr const char* kOffsetsDoc = "The offsets cut, one more than the rows: row `i` is items `offsets[i]..offsets[i + 1]`.";

const MemberRow kSerieSerieMembers[] = {
    KS_SEQUENCE_MEMBERS("SerieSerie", kRowDoc, kRangeDoc),
    getter("offsets", &nested_offsets, kOffsetsDoc),
};
const MemberRow kLargeSerieSerieMembers[] = {
    KS_SEQUENCE_MEMBERS("LargeSerieSerie", kRowDoc, kRangeDoc),
    getter("offsets", &nested_offsets, kOffsetsDoc),
};
const MemberRow kSerieViewSerieMembers[] = {
    KS_SEQUENCE_MEMBERS("SerieViewSerie", kRowDoc, kRangeDoc),
    getter("offsets", &nested_offsets, "Where each row's items start."),
    getter("sizes", &nested_sizes, "How many items each row holds."),
};
const MemberRow kLargeSerieViewSerieMembers[] = {
    KS_SEQUENCE_MEMBERS("LargeSerieViewSerie", kRowDoc, kRangeDoc),
    getter("offsets", &nested_offsets, "Where each row's items start."),
    getter("sizes", &nested_sizes, "How many items each row holds."),
};
const MemberRow kFixedSizeSerieSerieMembers[] = {
    KS_SEQUENCE_MEMBERS("FixedSizeSerieSerie", kRowDoc, kRangeDoc),
    getter("width", &fixed_width, "How many items every row holds."),
};
const MemberRow kMapSerieMembers[] = {
    KS_SEQUENCE_MEMBERS("MapSerie", "The entries column cut to row `index`, sharing its buffers, or `None` past the end.",
                        "The entries row `index` holds, or `None` past the end."),
    getter("entries", &map_entries_getter, "The entries column: a key and a value per entry."),
    getter("keys", &map_keys, "The entries' key column."),
    getter("values", &map_values, "The entries' value column."),
    getter("offsets", &nested_offsets, "The offsets cut: row `i` is entries `offsets[i]..offsets[i + 1]`."),
    getter("keys_sorted", &map_keys_sorted, "Whether the field declares every row's keys sorted."),
};
const MemberRow kStructSerieMembers[] = {
    Members<"StructSerie">::method<"without_child($self, name)", &struct_without_child>(
        "This record without the child named `name`, sharing every other."),
    getter("names", &struct_names, "The child fields' names, in the record's order."),
};

#undef KS_SEQUENCE_MEMBERS

// Every nested class differs only in name, doc and member table. They share the base class cell,
// the object struct and the deallocator, so serie_object_of accepts each of them wherever a Serie
// is asked for.
ClassSpec nested_spec(const char* name, const char* doc, std::span<const MemberRow> members) {
  return ClassSpec{name, doc, &serie_cell, false, sizeof(SerieObject), &dealloc_shim<SerieObject>, members};
}

const ClassSpec kSerieSerieSpec =
    nested_spec("SerieSerie", "A serie column: `int32` offsets over one item column.", kSerieSerieMembers);
const ClassSpec kLargeSerieSerieSpec = nested_spec(
    "LargeSerieSerie", "A large serie column: `int64` offsets over one item column.", kLargeSerieSerieMembers);
const ClassSpec kSerieViewSerieSpec =
    nested_spec("SerieViewSerie", "A serie-view column: `int32` offsets and sizes over one item column.",
                kSerieViewSerieMembers);
const ClassSpec kLargeSerieViewSerieSpec =
    nested_spec("LargeSerieViewSerie", "A large serie-view column: `int64` offsets and sizes over one item column.",
                kLargeSerieViewSerieMembers);
const ClassSpec kFixedSizeSerieSerieSpec = nested_spec(
    "FixedSizeSerieSerie", "A fixed-size serie column: `width` items per row.", kFixedSizeSerieSerieMembers);
const ClassSpec kMapSerieSpec =
    nested_spec("MapSerie", "A map column: `int32` offsets over one record column of entries.", kMapSerieMembers);
const ClassSpec kStructSerieSpec =
    nested_spec("StructSerie", "A record column: one child column per child field.", kStructSerieMembers);

}  // namespace

// Definitions in one source are initialized from top to bottom, so the specs and member tables
// above must stay ahead of these cells.
TypeCell serie_cell{kSerieSpec};
TypeCell serie_serie_cell{kSerieSerieSpec};
TypeCell large_serie_serie_cell{kLargeSerieSerieSpec};
TypeCell serie_view_serie_cell{kSerieViewSerieSpec};
TypeCell large_serie_view_serie_cell{kLargeSerieViewSerieSpec};
TypeCell fixed_size_serie_serie_cell{kFixedSizeSerieSerieSpec};
TypeCell map_serie_cell{kMapSerieSpec};
TypeCell struct_serie_cell{kStructSerieSpec};

PyResult<Ref> new_serie_object(Serie value) {
  // Runs, and columns whose layout has no class of its own, keep this base class. The layouts
  // listed below must match what the nested classes accept in nested_column, or their methods
  // would panic on a column placed in the wrong class.
  TypeCell* cell = &serie_cell;
  switch (value.variant()) {
    case SerieVariant::Serie: cell = &serie_serie_cell; break;
    case SerieVariant::LargeSerie: cell = &large_serie_serie_cell; break;
    case SerieVariant::SerieView: cell = &serie_view_serie_cell; break;
    case SerieVariant::LargeSerieView: cell = &large_serie_view_serie_cell; break;
    case SerieVariant::FixedSizeSerie: cell = &fixed_size_serie_serie_cell; break;
    case SerieVariant::Map:
    case SerieVariant::SortedMap: cell = &map_serie_cell; break;
    case SerieVariant::Struct: cell = &struct_serie_cell; break;
    default: break;
  }
  return new_object<SerieObject>(cell->get_or_panic(), std::move(value));
}

// Skips the choice by layout and always gives the base class.
PyResult<Ref> new_plain_serie_object(Serie value) {
  return new_object<SerieObject>(serie_cell.get_or_panic(), std::move(value));
}

// Returns null without setting a Python error, so callers can try another reading of the object:
// compare answers NotImplemented, rows_from_python iterates, and serie_argument raises its own
// TypeError.
SerieObject* serie_object_of(Borrowed o) {
  if (!is_instance_of(o, serie_cell.get_or_panic())) return nullptr;
  return as_object<SerieObject>(o);
}

PyResult<Serie> held_serie(SerieObject* o) {
  // The borrow lasts only while the value is copied out and is released on return. Callers then
  // work on their copy and can run Python code freely, but a change made to that copy would not
  // reach the object. Fails if the object is being mutated.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value;
}

PyResult<SerieObject*> serie_argument(const Call& c, std::size_t i) {
  if (SerieObject* o = serie_object_of(c.arg(i))) return o;
  // The error names the class actually given, and note_processing is then told which parameter it
  // was. The exception has to be set before the note is added.
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Serie'", Py_TYPE(c.arg(i).get())->tp_name);
  note_processing(c.name(i));
  return error_set();
}

PyResult<scalar::Run> rows_from_python(Borrowed o) {
  // A Serie is read directly from its scalars, without making a Python object for each row. The
  // rows are copied into a new Run, so the caller may move or change them.
  if (SerieObject* s = serie_object_of(o)) {
    KS_PY_ASSIGN(Serie column, held_serie(s));
    Arc<scalar::Run> rows = serie::serie_scalars(column);
    return scalar::Run(rows->begin(), rows->end());
  }
  // Anything else needs only to be iterable, generators included. A non-iterable argument raises
  // here, and each item is converted as it is drawn, so one bad item fails the whole call.
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(o.get())));
  return collect_python_items(iterator.borrow(), [](Borrowed item) { return scalar_from_python(item); });
}

// Rows laid out as the column of `field`, each checked against it once.
PyResult<Serie> column_of_rows(Field field, scalar::Run rows) {
  // Rows that already are what a leaf field declares are laid out as they are.
  if (serie::rows_canonical_for(field, rows)) return from_core(serie::serie_from_rows(std::move(field), std::move(rows)));
  // A dictionary column is laid whole, so that its values take value order
  // rather than the order rows would be interned in one by one; a run-end
  // column too, so that its run ends are those of the rows laid at once.
  if (field.dtype().tag() == datatype::DataTypeKindTag::Dictionary ||
      field.dtype().tag() == datatype::DataTypeKindTag::RunEndEncoded) {
    return from_core(serie::serie_from_values(std::move(field), std::move(rows)));
  }
  // The remaining fields start from the empty column, and all rows then enter by one splice over
  // the empty range 0..0. That is the path later mutations take, so rows given at the start meet
  // the same checks as rows added afterwards.
  Result<Serie> column = serie::serie_from_rows(std::move(field), {});
  if (!column) return render_error(std::move(column.error()));
  if (Status st = serie::serie_splice(*column, 0, 0, std::move(rows)); !st) return render_error(std::move(st.error()));
  return std::move(*column);
}

PyResult<uint64_t> row_position(int64_t given, uint64_t n) {
  int64_t index = given;
  // Counts a negative position from the end, once only. With n = 5, -2 becomes 3, while -6 becomes
  // -1 and is refused below. With n = 0 every position is refused.
  if (index < 0) index += static_cast<int64_t>(n);
  if (index < 0 || static_cast<uint64_t>(index) >= n) {
    Ref arg = Ref::steal(PyLong_FromLongLong(given));
    if (!arg) return error_set();
    // The IndexError carries the position as the caller wrote it, not the one shifted by the
    // length.
    PyErr_SetObject(PyExc_IndexError, arg.get());
    return error_set();
  }
  return static_cast<uint64_t>(index);
}

PyResult<RowKey> row_key_from_python(Borrowed key, uint64_t n, std::string_view class_name) {
  const std::string name(class_name);
  if (Py_TYPE(key.get()) == &PySlice_Type) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    // Unpacking also refuses a step of 0 and bounds that are not integers. AdjustIndices then
    // applies Python's rules: negative bounds count from the end and bounds outside are clipped,
    // so a slice past the end is empty and not an error.
    if (PySlice_Unpack(key.get(), &start, &stop, &step) < 0) return error_set();
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max())), &start,
                          &stop, step);
    if (step != 1) return raise_message(PyExc_ValueError, "a " + name + " slices with a step of 1 only");
    // With n = 5, the slice [-3:] becomes start 2 and stop 5, so the length is 3. For [4:1] the
    // stop lies before the start, and the length is 0 instead of a wrapped unsigned difference.
    return RowKey{true, static_cast<uint64_t>(start), stop > start ? static_cast<uint64_t>(stop - start) : 0};
  }
  // Python's bool is a kind of int and would pass through __index__ as 0 or 1, so it has to be
  // turned away before that call.
  if (PyBool_Check(key.get())) return raise_message(PyExc_TypeError, name + " indexes must be int");
  Ref index_object = Ref::steal(PyNumber_Index(key.get()));
  int64_t index = -1;
  if (index_object) {
    int overflow = 0;
    index = PyLong_AsLongLongAndOverflow(index_object.get(), &overflow);
    // An integer that does not fit in 64 bits resets the object and so joins the keys that are no
    // integer at all. Both leave through the single TypeError below. The -1 has to be checked
    // against a pending error because it is also a valid index.
    if (overflow != 0 || (index == -1 && PyErr_Occurred())) index_object.reset();
  }
  if (!index_object) {
    // Drops whatever error the conversion left, so that the message naming this class is the one
    // raised.
    PyErr_Clear();
    return raise_message(PyExc_TypeError, name + " indexes must be int or slice");
  }
  KS_PY_ASSIGN(uint64_t row, row_position(index, n));
  // Not a window, so readers use only `start`.
  return RowKey{false, row, 1};
}

PyResult<datatype::FieldPath> serie_path_from_text(std::string_view text) {
  // A lone "$" is the root and becomes the path with no segments. It is answered here and does not
  // reach the parser.
  if (text == "$") return datatype::FieldPath{};
  return from_core(datatype::parse_field_path(text));
}

namespace {

// ---- Rows as plain values straight from the buffers ------------------------------------

using Tag = datatype::DataTypeKindTag;

// Whether every present row of `array` under `dtype` comes out as a machine
// number, a bool, text or bytes, or as a record or a list of such: the
// layouts read below per buffer, with the Python value as_py would build row
// by row.
bool plain_layout(const DataType& dtype, const arrow::Array& array) {
  switch (dtype.tag()) {
    case Tag::Boolean: return array.type_id() == arrow::Type::BOOL;
    case Tag::Int8: case Tag::Int16: case Tag::Int32: case Tag::Int64:
    case Tag::UInt8: case Tag::UInt16: case Tag::UInt32: case Tag::UInt64:
    case Tag::Float32: case Tag::Float64:
      return arrow::is_primitive(array.type_id());
    case Tag::Utf8String: return array.type_id() == arrow::Type::STRING;
    case Tag::LargeUtf8String: return array.type_id() == arrow::Type::LARGE_STRING;
    case Tag::Binary: return array.type_id() == arrow::Type::BINARY;
    case Tag::LargeBinary: return array.type_id() == arrow::Type::LARGE_BINARY;
    case Tag::Struct: {
      if (array.type_id() != arrow::Type::STRUCT) return false;
      const auto& record = static_cast<const arrow::StructArray&>(array);
      std::span<const Field> children = dtype.struct_fields();
      // The children are walked by the field's count below, so the array must have the same
      // number.
      if (static_cast<std::size_t>(record.num_fields()) != children.size()) return false;
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (!plain_layout(children[i].dtype(), *record.field(static_cast<int>(i)))) return false;
      }
      return true;
    }
    case Tag::Serie:
    case Tag::LargeSerie: {
      // The offset width of the array may differ from the declared one. Either list array is
      // accepted under either tag, and plain_list later picks its cast by the array's own type.
      if (array.type_id() != arrow::Type::LIST && array.type_id() != arrow::Type::LARGE_LIST) return false;
      const std::shared_ptr<arrow::Array>& values =
          array.type_id() == arrow::Type::LIST ? static_cast<const arrow::ListArray&>(array).values()
                                               : static_cast<const arrow::LargeListArray&>(array).values();
      return plain_layout(dtype.item_field()->dtype(), *values);
    }
    default:
      return false;
  }
}

// The shared loop for every layout: `make` returns a new reference for a present row, or null with
// a Python error set, which ends the conversion. Null rows never reach `make`, so it need not test
// for them.
template <class ArrayType, class Make>
PyResult<Ref> list_by_row(const arrow::Array& array, Make make) {
  const auto& typed = static_cast<const ArrayType&>(array);
  const int64_t n = array.length();
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(n))));
  // Asked once for the whole array, so a column without nulls skips the per-row test.
  const bool nulls = array.null_count() > 0;
  for (int64_t i = 0; i < n; ++i) {
    PyObject* item;
    if (nulls && typed.IsNull(i)) {
      item = Ref::incref(Py_None).release();
    } else {
      KS_PY_ASSIGN(Ref made, checked(make(typed, i)));
      item = made.release();
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyResult<Ref> plain_list(const DataType& dtype, const arrow::Array& array);

template <class ListType>
PyResult<Ref> list_of_lists(const DataType& dtype, const arrow::Array& array) {
  const auto& list = static_cast<const ListType&>(array);
  // All items are converted once into one Python list, and each row then takes its piece of it.
  // values() is the whole child, which value_offset counts from, so a cut list column still finds
  // its items. With items [1, 2, 3, 4, 5], offset 2 and length 3 give [3, 4, 5]. Each row is a new
  // list, but its items are the same objects as in the shared one.
  KS_PY_ASSIGN(Ref items, plain_list(dtype.item_field()->dtype(), *list.values()));
  return list_by_row<ListType>(array, [&](const ListType& l, int64_t i) {
    return PyList_GetSlice(items.get(), static_cast<Py_ssize_t>(l.value_offset(i)),
                           static_cast<Py_ssize_t>(l.value_offset(i) + l.value_length(i)));
  });
}

PyResult<Ref> plain_list(const DataType& dtype, const arrow::Array& array) {
  switch (dtype.tag()) {
    case Tag::Boolean:
      // `make` has to hand over a reference of its own, also for the shared True and False
      // objects, because the list will release one for each slot.
      return list_by_row<arrow::BooleanArray>(
          array, [](const arrow::BooleanArray& a, int64_t i) { return Ref::incref(a.Value(i) ? Py_True : Py_False).release(); });
    case Tag::Int8: return list_by_row<arrow::Int8Array>(array, [](const auto& a, int64_t i) { return PyLong_FromLong(a.Value(i)); });
    case Tag::Int16: return list_by_row<arrow::Int16Array>(array, [](const auto& a, int64_t i) { return PyLong_FromLong(a.Value(i)); });
    case Tag::Int32: return list_by_row<arrow::Int32Array>(array, [](const auto& a, int64_t i) { return PyLong_FromLong(a.Value(i)); });
    case Tag::Int64: return list_by_row<arrow::Int64Array>(array, [](const auto& a, int64_t i) { return PyLong_FromLongLong(a.Value(i)); });
    case Tag::UInt8: return list_by_row<arrow::UInt8Array>(array, [](const auto& a, int64_t i) { return PyLong_FromUnsignedLong(a.Value(i)); });
    case Tag::UInt16: return list_by_row<arrow::UInt16Array>(array, [](const auto& a, int64_t i) { return PyLong_FromUnsignedLong(a.Value(i)); });
    case Tag::UInt32: return list_by_row<arrow::UInt32Array>(array, [](const auto& a, int64_t i) { return PyLong_FromUnsignedLong(a.Value(i)); });
    case Tag::UInt64: return list_by_row<arrow::UInt64Array>(array, [](const auto& a, int64_t i) { return PyLong_FromUnsignedLongLong(a.Value(i)); });
    case Tag::Float32: return list_by_row<arrow::FloatArray>(array, [](const auto& a, int64_t i) { return PyFloat_FromDouble(a.Value(i)); });
    case Tag::Float64: return list_by_row<arrow::DoubleArray>(array, [](const auto& a, int64_t i) { return PyFloat_FromDouble(a.Value(i)); });
    case Tag::Utf8String:
      return list_by_row<arrow::StringArray>(array, [](const auto& a, int64_t i) {
        std::string_view v = a.GetView(i);
        // A null error mode means strict decoding, so bytes that are not valid UTF-8 raise instead
        // of being replaced.
        return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr);
      });
    case Tag::LargeUtf8String:
      return list_by_row<arrow::LargeStringArray>(array, [](const auto& a, int64_t i) {
        std::string_view v = a.GetView(i);
        return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr);
      });
    case Tag::Binary:
      return list_by_row<arrow::BinaryArray>(array, [](const auto& a, int64_t i) {
        std::string_view v = a.GetView(i);
        return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
      });
    case Tag::LargeBinary:
      return list_by_row<arrow::LargeBinaryArray>(array, [](const auto& a, int64_t i) {
        std::string_view v = a.GetView(i);
        return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
      });
    case Tag::Struct: {
      const auto& record = static_cast<const arrow::StructArray&>(array);
      std::span<const Field> children = dtype.struct_fields();
      // Each child becomes a full Python list first, and the rows are then put together across
      // those lists. The name strings are made once and shared as keys by all the dicts.
      std::vector<Ref> names, columns;
      for (std::size_t c = 0; c < children.size(); ++c) {
        std::string_view name = children[c].name();
        KS_PY_ASSIGN(Ref key, checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
        names.push_back(std::move(key));
        // A child array is seen through the record's offset and length.
        KS_PY_ASSIGN(Ref column, plain_list(children[c].dtype(), *record.field(static_cast<int>(c))));
        columns.push_back(std::move(column));
      }
      return list_by_row<arrow::StructArray>(array, [&](const arrow::StructArray&, int64_t i) -> PyObject* {
        PyObject* dict = PyDict_New();
        if (dict == nullptr) return nullptr;
        for (std::size_t c = 0; c < children.size(); ++c) {
          // PyDict_SetItem takes its own references, so the borrowed item from PyList_GET_ITEM
          // remains owned by its column list as well. Row i of the record is item i of each child
          // list.
          if (PyDict_SetItem(dict, names[c].get(), PyList_GET_ITEM(columns[c].get(), static_cast<Py_ssize_t>(i))) < 0) {
            // Taking the dict into a temporary Ref releases it at once, so a failed insert does
            // not leak the half-built record.
            Ref::steal(dict);
            return nullptr;
          }
        }
        return dict;
      });
    }
    case Tag::Serie:
      // The cast follows the array and not the tag. plain_layout has admitted only the two list
      // types, so whatever is not LIST here is LARGE_LIST.
      if (array.type_id() == arrow::Type::LIST) return list_of_lists<arrow::ListArray>(dtype, array);
      return list_of_lists<arrow::LargeListArray>(dtype, array);
    case Tag::LargeSerie:
      if (array.type_id() == arrow::Type::LARGE_LIST) return list_of_lists<arrow::LargeListArray>(dtype, array);
      return list_of_lists<arrow::ListArray>(dtype, array);
    default:
      panic("plain_list is asked only of layouts plain_layout accepts");
  }
}

}  // namespace

PyResult<Ref> serie_into_python_list(const Serie& column) {
  // The run test must come first, since typed() is only for columns. When the layout qualifies,
  // values are read straight from the Arrow buffers without building a Scalar for each row.
  if (!column.is_run() && plain_layout(column.typed()->field.dtype(), *column.typed()->array)) {
    return plain_list(column.typed()->field.dtype(), *column.typed()->array);
  }
  const uint64_t n = serie::serie_len(column);
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(n))));
  for (uint64_t i = 0; i < n; ++i) {
    KS_PY_ASSIGN(Scalar row, from_core(serie::serie_get(column, i)));
    // The row-by-row way for runs and for every layout plain_layout refuses. A column's stored row
    // needs its field to become the right Python value, for example to give a record its names,
    // while a run's scalars are converted as they are.
    PyResult<Ref> converted =
        column.is_run() ? scalar_into_python(row) : typed_scalar_into_python(row, column.typed()->field);
    KS_PY_ASSIGN(Ref item, std::move(converted));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace kestrum::py
