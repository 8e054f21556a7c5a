// DataType members that build or rebuild data types with child fields.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"
#include "kspy/datatype/datatype_members.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

using datatype::DataTypeKindTag;

// Children arrive within the limit from their own readers; one more level
// around them may be one too many.
PyResult<Ref> wrap(Result<DataType> built) { return new_nested_data_type_object(std::move(built)); }

// A field argument; its failure gains the note naming the argument.
PyResult<Field> field_argument(Call& c, std::size_t i) {
  PyResult<Field> field = field_from_python(c.arg(i));
  if (!field) note_processing(c.name(i));
  return field;
}

// Member ids are int8_t and dt_variant numbers from 0, so ids 0 to 127 give room for exactly 128
// members.
constexpr std::size_t kMaxVariantMembers = 128;

}  // namespace

PyResult<Ref> dt_map(Call& c) {
  KS_PY_ASSIGN(Field entries, field_argument(c, 0));
  KS_PY_ASSIGN(bool keys_sorted, c.get<bool>(1));
  return wrap(datatype::map_datatype(std::move(entries), keys_sorted));
}

PyResult<Ref> dt_serie(Call& c) {
  KS_PY_ASSIGN(std::string_view kind, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Field item, field_argument(c, 1));
  KS_PY_ASSIGN(std::optional<int32_t> length, c.optional<int32_t>(2));
  std::optional<DataTypeKindTag> tag;
  // Text that does not parse raises nothing here: tag stays empty and the kind is refused further
  // down, quoted in the ValueError.
  if (Result<datatype::DataTypeId> id = datatype::parse_datatype_id(kind); id) tag = datatype::kind_of_id(*id);
  if (tag == DataTypeKindTag::FixedSizeSerie) {
    if (!length) return raise_message(PyExc_TypeError, "fixed_size_serie requires a length");
    return wrap(datatype::fixed_size_serie_datatype(std::move(item), *length));
  }
  bool variable = tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::LargeSerie ||
                  tag == DataTypeKindTag::SerieView || tag == DataTypeKindTag::LargeSerieView;
  // A length is refused for the variable kinds, not ignored: one given with length 3 raises a
  // message ending in ", Some(3)", while an unknown kind without a length ends in ", None".
  if (!variable || length) {
    std::string message = "invalid serie kind/length combination: ";
    write_quoted(message, kind);
    message += length ? fmt::format(", Some({})", *length) : std::string(", None");
    return raise_message(PyExc_ValueError, message);
  }
  // Dereferencing tag relies on the check above, since variable is true only when tag holds one of
  // the four kinds.
  return wrap(datatype::serie_datatype(*tag, std::move(item)));
}

PyResult<Ref> dt_union(Call& c) {
  // The mode is settled before the members are touched, so a bad mode does not consume a generator
  // passed as the first argument.
  KS_PY_ASSIGN(std::string_view mode_text, c.get<std::string_view>(1));
  UnionMode mode;
  if (mode_text == "sparse") {
    mode = UnionMode::Sparse;
  } else if (mode_text == "dense") {
    mode = UnionMode::Dense;
  } else {
    return raise_message(PyExc_ValueError, "union mode must be 'sparse' or 'dense'");
  }
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  std::vector<datatype::UnionMember> members;
  for (std::size_t index = 0;; ++index) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      // PyIter_Next returns null both at the end and on failure; only a pending exception tells
      // them apart, and without this test a failing iterator would pass for a shorter member list.
      if (PyErr_Occurred()) return error_set();
      break;
    }
    auto refuse = [&] {
      return raise_message(PyExc_TypeError,
                           fmt::format("union member at index {} must be an (int8, Field) pair", index));
    };
    // The order matters: PyTuple_GET_SIZE does no type check of its own. A two-item list is
    // refused, as only tuples count as pairs.
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) return refuse();
    PyResult<int8_t> id = FromPython<int8_t>::convert(PyTuple_GET_ITEM(item.get(), 0));
    if (!id) {
      // The conversion's own exception is dropped so that the caller sees the pair message with
      // the zero-based index instead.
      PyErr_Clear();
      return refuse();
    }
    PyResult<Field> field = field_from_python(PyTuple_GET_ITEM(item.get(), 1));
    if (!field) {
      // Only a TypeError means that the second item is not a field; any other exception passes
      // through unchanged, keeping its detail.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return error_set();
      PyErr_Clear();
      return refuse();
    }
    members.push_back(datatype::UnionMember{*id, std::move(*field)});
  }
  Result<DataType> built = datatype::union_datatype(std::move(members), mode);
  if (!built) return render_error(std::move(built.error()));
  return validated_data_type(std::move(*built));
}

PyResult<Ref> dt_variant(Call& c) {
  // Absent or None gives the bare Variant kind. An empty list of fields does not: it goes on to
  // union_datatype with no members.
  if (!c.given(0) || c.arg(0).get() == Py_None) return new_data_type_object(DataType::of(DataTypeKindTag::Variant));
  KS_PY_ASSIGN(std::vector<Field> fields, fields_from_python(c.arg(0)));
  // This must come before the numbering: a 129th field would have index 128, which the int8_t cast
  // turns into -128.
  if (fields.size() > kMaxVariantMembers) {
    return render_error(Error::invalid_data_type("Variant", Text::from_static("a variant cannot contain more than 128 members")));
  }
  std::vector<datatype::UnionMember> members;
  members.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    members.push_back(datatype::UnionMember{static_cast<int8_t>(i), std::move(fields[i])});
  }
  return wrap(datatype::union_datatype(std::move(members), UnionMode::Dense));
}

PyResult<Ref> dt_run_end_encoded(Call& c) {
  KS_PY_ASSIGN(Field run_ends, field_argument(c, 0));
  KS_PY_ASSIGN(Field values, field_argument(c, 1));
  return wrap(datatype::run_end_datatype(std::move(run_ends), std::move(values)));
}

PyResult<Ref> dt_from_fields(Call& c) {
  KS_PY_ASSIGN(std::vector<Field> fields, fields_from_python(c.arg(0)));
  return wrap(datatype::struct_type_from_fields(std::move(fields)));
}

// Rebuilds this node around new children; the object itself is left alone,
// so a protected data type may still answer a changed copy.
PyResult<Ref> dt_with_fields(Call& c) {
  // The new children are converted before the borrow is taken, so no borrow of this object is held
  // while the argument is read.
  KS_PY_ASSIGN(std::vector<Field> fields, field_forms_from_python(c.arg(0)));
  DataType value;
  {
    DataTypeObject* o = as_object<DataTypeObject>(c.self());
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    // The value is copied out and the borrow ends with this block, so with_children works on a
    // local value.
    value = o->value.value;
  }
  return wrap(datatype::with_children(value, std::move(fields)));
}

// Text names a child by path, an integer by position, a Field is contained
// when a direct child equals it in the fields' total order (name,
// nullability, metadata and data type); anything else is simply not
// contained.
PyResult<bool> dt_contains(Borrowed self, Borrowed item) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  // This is a reference into the object, not a copy, so hold has to live until the last use of t.
  const DataType& t = o->value.value;
  if (PyUnicode_Check(item.get())) {
    KS_PY_ASSIGN(std::string_view path, FromPython<std::string_view>::convert(item));
    return datatype::field_by_path(t, path).has_value();
  }
  // bool is a subclass of int in Python, so True is taken as position 1.
  if (PyLong_Check(item.get())) {
    int overflow = 0;
    long long index = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
    // -1 is also a valid position, hence the second test. An integer too large for long long gives
    // -1 with no exception set, so it passes here and is answered by the overflow check.
    if (index == -1 && PyErr_Occurred()) return error_set();
    if (overflow != 0) return false;
    auto count = static_cast<long long>(datatype::child_count(t));
    // With 3 children, 0 to 2 and -3 to -1 are contained: -3 + 3 is 0, while -4 + 3 is negative.
    // With no children, neither side can hold.
    return (index >= 0 && index < count) || (index < 0 && index + count >= 0);
  }
  if (is_field(item)) {
    KS_PY_ASSIGN(PyField wanted, field_state(item));
    for (std::size_t i = 0, n = datatype::child_count(t); i < n; ++i) {
      if (*datatype::child_at(t, i) == wanted.value) return true;
    }
    return false;
  }
  return false;
}

}  // namespace kestrum::py
