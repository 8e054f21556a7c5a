// The Python class DataType: construction of leaf, dictionary, variant and
// geospatial types, the reading properties, text forms, comparison, hashing,
// copying and pickling.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "kestrum/datatype/compat.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/enums/string_enum.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/datatype/logical_datatype.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/metadata/uri_scheme.h"
#include "kestrum/regex/typed_fields.h"
#include "kspy/datatype/datatype_args.h"
#include "kspy/datatype/datatype_members.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/params_object.h"
#include "kspy/field/field_members.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"

namespace kestrum::py {
namespace {

using datatype::DataTypeKindTag;

// ---- Small conversions ------------------------------------------------------

PyResult<Ref> py_uint(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyResult<Ref> py_bool(bool value) { return bool_object(value); }

PyResult<Ref> py_optional_text(std::optional<std::string_view> text) {
  if (!text) return Ref::none();
  return py_text(*text);
}
PyResult<Ref> py_optional_uint(std::optional<uint32_t> value) {
  if (!value) return Ref::none();
  return py_uint(*value);
}

// A data type from the core, or its error as ValueError.
PyResult<Ref> wrap(Result<DataType> built) {
  if (!built) return render_error(std::move(built.error()));
  return new_data_type_object(std::move(*built));
}

Text own_text(std::string_view text) { return Text::copy_unchecked(text); }

// Runs `read` on the value under a shared borrow of the object.
template <class F>
PyResult<Ref> read(Borrowed self, F&& read) {
  // The borrow is held until the callback has returned, so views and pointers into the value stay
  // valid while it builds its Python answer. The callback must not ask for an exclusive borrow of
  // the same object, as dt_hash does, and should not hand out references into the value.
  DataTypeObject* o = as_object<DataTypeObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return read(static_cast<const PyDataType&>(o->value));
}

// ---- Construction -----------------------------------------------------------

PyResult<Ref> dt_new(PyTypeObject* type, Call& c) {
  // The type Python called is passed on to the new object, where from_value, with the same
  // conversion, uses the overload that takes none. A failed conversion leaves before an object
  // exists.
  KS_PY_ASSIGN(DataType value, data_type_from_python(c.arg(0)));
  return new_data_type_object(type, PyDataType{std::move(value)});
}

// The tag is a template argument, so every instantiation is a plain function that the member table
// can point to; utf8() and large_binary(), for instance, share this body.
template <DataTypeKindTag Tag>
PyResult<Ref> dt_plain(Borrowed) {
  return new_data_type_object(DataType::of(Tag));
}

// Width zero is refused here with the string family's own error, before the core builder is asked.
// The charset is fixed by the instantiation, so fixed_utf8 and fixed_ascii differ in nothing but
// that argument.
template <datatype::Charset Set>
PyResult<Ref> dt_fixed_string(Call& c) {
  KS_PY_ASSIGN(uint32_t width, c.get<uint32_t>(0));
  if (width == 0) return render_error(datatype::zero_width_error("string"));
  return wrap(datatype::string_datatype(Set, datatype::Layout::Fixed, width));
}

// The leaf has already been resolved from layout, charset and bound; its layout number alone tells
// the core which charset and layout are meant, as the charset is not passed on separately.
PyResult<Ref> dt_string(Call& c) {
  KS_PY_ASSIGN(string::StringParameters leaf, string_parameters_argument(c));
  return wrap(datatype::string_datatype_by_leaf(static_cast<uint8_t>(leaf.layout), leaf.bound));
}

// The cast carries the number over from one layout enumeration to the other, so bytes::BytesLayout
// and datatype::Layout have to agree on the byte layouts. dt_fixed_size_binary relies on the same
// match.
PyResult<Ref> dt_bytes(Call& c) {
  KS_PY_ASSIGN(bytes::BytesParameters leaf, bytes_parameters_argument(c));
  return wrap(datatype::binary_datatype(static_cast<datatype::Layout>(leaf.layout), leaf.bound));
}

PyResult<TimeUnit> unit_argument(Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(i));
  Result<TimeUnit> unit = parse_temporal_unit(text);
  if (!unit) return render_error(std::move(unit.error()));
  return *unit;
}

// TimeUnit also holds interval layouts such as year_month, which parse without complaint, so the
// default branch can be reached from Python and refuses them. A resolution picks the width: ms
// gives time32, us gives time64.
PyResult<Ref> dt_time(Call& c) {
  KS_PY_ASSIGN(TimeUnit unit, unit_argument(c, 0));
  switch (unit) {
    case TimeUnit::Second:
    case TimeUnit::Millisecond: return wrap(datatype::time32_datatype(unit));
    case TimeUnit::Microsecond:
    case TimeUnit::Nanosecond: return wrap(datatype::time64_datatype(unit));
    default: return render_error(Error::invalid_data_type("Time", Text::from_static("unit must be a temporal resolution")));
  }
}

template <bool Wide>
PyResult<Ref> dt_duration(Call& c) {
  KS_PY_ASSIGN(TimeUnit unit, unit_argument(c, 0));
  // Both builders take the unit as parsed: unlike in dt_temporal, there is no interval layout test
  // before the call, so the answer for year_month is the builder's.
  return wrap(Wide ? datatype::duration64_datatype(unit) : datatype::duration32_datatype(unit));
}

// The time zone of `_temporal`: None for naive, else whatever the shared
// time zone coercion accepts; its refusal gains the argument's note.
PyResult<uint32_t> timezone_argument(Call& c, std::size_t i) {
  if (!c.given(i) || c.arg(i).get() == Py_None) return datatype::kNaiveZoneId;
  PyResult<timezone::Timezone> zone = timezone_from_python(c.arg(i));
  if (!zone) {
    note_processing(c.name(i));
    return error_set();
  }
  return zone->id();
}

PyResult<Ref> dt_temporal(Call& c) {
  KS_PY_ASSIGN(std::string_view kind, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view unit_text, c.get<std::string_view>(1));
  // The zone is read for every kind although datetime64 alone uses it, so a bad time zone fails a
  // time32 request as well. Errors come in a fixed order: zone, then unit, then the kind itself.
  KS_PY_ASSIGN(uint32_t zone, timezone_argument(c, 2));
  Result<TimeUnit> parsed = parse_temporal_unit(unit_text);
  if (!parsed) return render_error(std::move(parsed.error()));
  TimeUnit unit = *parsed;
  // One enumeration covers both resolutions (second to nanosecond) and interval layouts
  // (year_month, day_time). This flag splits them, so interval demands a layout, while datetime64
  // and the durations demand a resolution. The time kinds are handed to their builders without the
  // test.
  bool layout = datatype::is_interval_layout(unit);
  if (kind == "time32") return wrap(datatype::time32_datatype(unit));
  if (kind == "time64") return wrap(datatype::time64_datatype(unit));
  if (kind == "interval") {
    if (!layout) return raise_message(PyExc_ValueError, "interval requires an interval layout unit");
    return wrap(datatype::interval_datatype(unit));
  }
  if (kind == "datetime64" || kind == "duration32" || kind == "duration64") {
    if (layout) return raise_message(PyExc_ValueError, fmt::format("{} requires a temporal resolution unit", kind));
    if (kind == "datetime64") return wrap(datatype::datetime64_datatype(unit, zone));
    return wrap(kind == "duration32" ? datatype::duration32_datatype(unit) : datatype::duration64_datatype(unit));
  }
  return raise_message(PyExc_ValueError, fmt::format("{} is not a temporal datatype kind", quoted(kind)));
}

PyResult<int8_t> scale_argument(Call& c, std::size_t i) {
  // An omitted scale is 0. The _decimal signature shows its default as an ellipsis, so this line
  // is what decides the value.
  if (!c.given(i)) return int8_t{0};
  return extract_scale_argument(c.arg(i));
}

PyResult<Ref> dt_decimal(Call& c) {
  // Precision is read before scale, so when both are bad the precision is the one reported. Both
  // checks cover no more than the byte range: 200 passes as a precision here, and the core decides
  // whether a decimal can hold it.
  KS_PY_ASSIGN(uint8_t precision, extract_precision_argument(c.arg(0)));
  KS_PY_ASSIGN(int8_t scale, scale_argument(c, 1));
  return wrap(datatype::decimal_datatype_by_width(precision, scale));
}

// Both numbers are converted before the kind is looked at, so a bad precision is reported even
// when the kind is unknown too. In contrast to dt_decimal, the caller fixes the width and the
// precision does not choose it.
PyResult<Ref> dt_decimal_of_kind(Call& c) {
  KS_PY_ASSIGN(std::string_view kind, c.get<std::string_view>(0));
  KS_PY_ASSIGN(uint8_t precision, extract_precision_argument(c.arg(1)));
  KS_PY_ASSIGN(int8_t scale, scale_argument(c, 2));
  if (kind == "decimal32") return wrap(datatype::decimal32_datatype(precision, scale));
  if (kind == "decimal64") return wrap(datatype::decimal64_datatype(precision, scale));
  if (kind == "decimal128") return wrap(datatype::decimal128_datatype(precision, scale));
  if (kind == "decimal256") return wrap(datatype::decimal256_datatype(precision, scale));
  return raise_message(PyExc_ValueError, fmt::format("{} is not an exact decimal datatype kind", quoted(kind)));
}

// The kinds that carry no parameter, by their exact names.
constexpr std::array<std::string_view, 51> kParameterFreeKinds = {
    "null",         "boolean",      "int8",          "int16",          "int32",        "int64",
    "uint8",        "uint16",       "uint32",        "uint64",         "float16",      "float32",
    "float64",      "date32",       "date64",        "binary",         "large_binary", "binary_view",
    "large_binary_view", "utf8",    "large_utf8",    "utf8_view",      "large_utf8_view", "ascii",
    "large_ascii",  "ascii_view",   "large_ascii_view", "cp1252",      "large_cp1252", "cp1252_view",
    "large_cp1252_view", "country", "ccy",           "mic",            "cfi",          "isin",
    "side",         "state",        "timeinforce",   "uuid",           "version",      "url",
    "urn",          "timezone",     "mimetype",      "mediatype",      "cusip",        "sedol",
    "bloomberg",    "figi",         "unit"};

PyResult<Ref> dt_simple(Call& c) {
  KS_PY_ASSIGN(std::string_view kind, c.get<std::string_view>(0));
  // The array, not the enumeration, decides what is accepted: a kind known to kind_name but not
  // listed is refused, and so is a listed name that no tag carries. A new parameter-free kind
  // therefore needs an entry there and a larger array size.
  for (std::string_view name : kParameterFreeKinds) {
    if (name != kind) continue;
    // The tag is found by comparing names over all ordinals, which needs tag values that run from
    // 0 to kKindCount - 1 without gaps.
    for (int ordinal = 0; ordinal < datatype::kKindCount; ++ordinal) {
      auto tag = static_cast<DataTypeKindTag>(ordinal);
      if (datatype::kind_name(tag) == name) return new_data_type_object(DataType::of(tag));
    }
  }
  return raise_message(PyExc_ValueError, fmt::format("{} is not a parameter-free datatype kind", quoted(kind)));
}

PyResult<Ref> dt_dictionary(Call& c) {
  KS_PY_ASSIGN(DataType key, data_type_from_python(c.arg(0)));
  KS_PY_ASSIGN(DataType value, data_type_from_python(c.arg(1)));
  return new_nested_data_type_object(datatype::dictionary_datatype(std::move(key), std::move(value)));
}

// The result and the optional inside it keep failure and absence apart: the result fails on a bad
// argument, while an empty optional means the CRS was left out and the choice is up to the core
// builder.
PyResult<std::optional<Text>> crs_argument(Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::optional<std::string_view> crs, c.optional<std::string_view>(i));
  if (!crs) return std::optional<Text>();
  return std::optional<Text>(own_text(*crs));
}

PyResult<Ref> dt_geometry(Call& c) {
  KS_PY_ASSIGN(std::optional<Text> crs, crs_argument(c, 0));
  return wrap(datatype::new_geometry_type(std::move(crs)));
}

PyResult<Ref> dt_geography(Call& c) {
  KS_PY_ASSIGN(std::optional<Text> crs, crs_argument(c, 0));
  KS_PY_ASSIGN(std::optional<std::string_view> algorithm_text, c.optional<std::string_view>(1));
  // An algorithm that was not given stays an empty optional and is passed on like that, so this
  // function sets no default of its own. A given one must match one of the five names, in any
  // letter case.
  std::optional<EdgeAlgorithm> algorithm;
  if (algorithm_text) {
    Result<EdgeAlgorithm> parsed = parse_edge_algorithm(*algorithm_text);
    if (!parsed) return render_error(std::move(parsed.error()));
    algorithm = *parsed;
  }
  return wrap(datatype::new_geography_type(std::move(crs), algorithm));
}

PyResult<Ref> dt_from_str(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  // The repr and pickling both hand to_string text back to this method, so the grammar has to read
  // what to_string writes.
  return wrap(datatype::parse_datatype(text));
}

PyResult<Ref> dt_from_value(Call& c) {
  KS_PY_ASSIGN(DataType value, data_type_from_python(c.arg(0)));
  return new_data_type_object(std::move(value));
}

// A function of one of the package's own Python modules, imported on need.
PyResult<Ref> package_function(const char* module, const char* name) {
  // After the first call the module comes from sys.modules, so repeated calls pay for a lookup and
  // not for an import. The returned function is a new reference of its own, so the module
  // reference can be dropped on return.
  KS_PY_ASSIGN(Ref imported, checked(PyImport_ImportModule(module)));
  return checked(PyObject_GetAttrString(imported.get(), name));
}

PyResult<Ref> dt_from_pyhint(Call& c) {
  KS_PY_ASSIGN(Ref convert, package_function("kestrum._hints", "datatype_from_pyhint"));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallOneArg(convert.get(), c.arg(0).get())));
  // The converter is Python code and could return anything, so the answer is checked to be a data
  // type before it leaves. The same object is returned, not a rebuilt one, and the extracted
  // pointer serves the check alone.
  KS_PY_ASSIGN(DataTypeObject * object, extract_data_type(answer.borrow()));
  (void)object;
  return answer;
}

PyResult<Ref> dt_default_pyhint(Borrowed self) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  PyDataType copy;
  {
    // The copy is taken under the borrow, and the block ends it before Python code is imported and
    // called. The converter may then touch this very object without meeting a borrow still held by
    // this call.
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    copy = o->value;
  }
  KS_PY_ASSIGN(Ref convert, package_function("kestrum._defaults", "_default_pyhint_from_datatype"));
  KS_PY_ASSIGN(Ref argument, new_data_type_object(data_type_cell.get_or_panic(), std::move(copy)));
  return checked(PyObject_CallOneArg(convert.get(), argument.get()));
}

// ---- Logical names, regular expressions, compatibility ------------------------

PyResult<Ref> dt_logical_names(Borrowed) {
  KS_PY_ASSIGN(Ref answer, checked(PyDict_New()));
  // The dict is built anew on each call, so a caller may change it freely. PyDict_SetItem takes
  // references of its own and would let a repeated name replace the earlier entry; one type that
  // fails to build fails the whole call.
  for (const enums::LogicalDatatype& entry : enums::logical_datatypes()) {
    KS_PY_ASSIGN(Ref value, wrap(entry.make()));
    KS_PY_ASSIGN(Ref key, py_text(entry.name));
    KS_PY_TRY(checked_status(PyDict_SetItem(answer.get(), key.get(), value.get())));
  }
  return answer;
}

PyResult<Ref> dt_from_logical_name(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  Result<DataType> found = enums::datatype_from_logical_name(name);
  if (!found) return render_error(std::move(found.error()));
  return validated_data_type(std::move(*found));
}

PyResult<Ref> dt_fixed_size_binary(Call& c) {
  KS_PY_ASSIGN(uint32_t width, c.get<uint32_t>(0));
  // The width goes in as the bound of the FixedBinary layout, so it is judged by the same function
  // that bytes() uses for a layout and a bound.
  Result<bytes::BytesParameters> leaf = bytes::bytes_bound_datatype(bytes::BytesLayout::FixedBinary, 1, width);
  if (!leaf) return render_error(std::move(leaf.error()));
  Result<DataType> built = datatype::binary_datatype(static_cast<datatype::Layout>(leaf->layout), leaf->bound);
  if (!built) return render_error(std::move(built.error()));
  return validated_data_type(std::move(*built));
}

PyResult<Ref> dt_from_regex(Call& c) {
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::optional<bool> autotype, c.if_given<bool>(1));
  return wrap(regex::struct_from_regex(pattern, autotype.value_or(true)));
}

// The target must be a scheme word (text that is none is refused by the
// scheme reader), then name one of the compatibility targets as spelled.
PyResult<Ref> dt_into_scheme_compat(Call& c) {
  KS_PY_ASSIGN(std::string_view target, c.get<std::string_view>(0));
  Result<metadata::UriScheme> scheme = metadata::parse_uri_scheme(target);
  if (!scheme) return render_error(std::move(scheme.error()));
  std::string_view word = target;
  DataType value;
  {
    DataTypeObject* o = as_object<DataTypeObject>(c.self());
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    // Normalizing works on a copy taken under the borrow, so the receiver stays as it is and the
    // borrow is gone before the recursive work starts.
    value = o->value.value;
  }
  return wrap(datatype::datatype_into_compat(std::move(value), word));
}

// The value type of a dictionary, carrying the receiver's frozen-field mark.
PyResult<Ref> dt_dictionary_value_type(Borrowed self) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  PyDataType answer;
  {
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    std::optional<DataType> part = o->value.value.dictionary_value();
    // The exception is set while the borrow is still held; leaving the block releases it. The
    // dictionary_value property answers None in the same case, so callers choose between the two
    // by how they want a non-dictionary handled.
    if (!part) {
      return raise_message(PyExc_TypeError, "dictionary value type is available only on dictionary datatypes");
    }
    answer.value = std::move(*part);
    // The mark travels with the part, so children reached through the value type stay read-only
    // when those of the receiver are. The hashed mark is not copied: hashing the dictionary says
    // nothing about this new object.
    answer.frozen_field = o->value.frozen_field;
  }
  return new_data_type_object(data_type_cell.get_or_panic(), std::move(answer));
}

// ---- Text forms, order, identity --------------------------------------------

PyResult<Ref> dt_str(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_text(t.value.to_string()); });
}

PyResult<Ref> dt_repr(Borrowed self) {
  return read(self, [](const PyDataType& t) {
    // The result reads as a Python call that gives the type back, so the text has to be quoted the
    // way Python quotes it and not merely wrapped in quotes.
    std::string out = "DataType.from_str(";
    write_python_quoted(out, t.value.to_string());
    out.push_back(')');
    return py_text(out);
  });
}

PyResult<Ref> dt_compare(Borrowed self, Borrowed other, int op) {
  // For a foreign operand Python gets NotImplemented and tries the other side. With == it then
  // falls back to identity, so comparing with a str gives False and not an error, while < raises
  // TypeError.
  if (!is_data_type(other)) return not_implemented();
  DataTypeObject* a = as_object<DataTypeObject>(self);
  DataTypeObject* b = as_object<DataTypeObject>(other);
  if (op == Py_EQ || op == Py_NE) {
    // What the kept fingerprints and keys settle is read in place: that read
    // never waits, so it never releases the interpreter lock.
    KS_PY_TRY(check_readable_in_place(a->borrow));
    KS_PY_TRY(check_readable_in_place(b->borrow));
    if (std::optional<bool> settled = settled_equality(a->value.value, b->value.value)) {
      // One expression serves both operators: two equal types give true == true for ==, and true
      // == false, so False, for !=.
      return bool_object(*settled == (op == Py_EQ));
    }
  }
  // Comparing an object with itself takes the same borrow twice, which works because both are
  // shared. From here on the wait that the in-place read avoids is possible.
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(a->borrow));
  KS_PY_ASSIGN(SharedBorrow hold_b, SharedBorrow::take(b->borrow));
  if (op == Py_EQ || op == Py_NE) return bool_object((a->value.value == b->value.value) == (op == Py_EQ));
  return compare_answer(datatype::compare_datatypes(a->value.value, b->value.value), op);
}

// Hashing marks the object: from then on it is a dictionary key or a set
// member and must not change.
PyResult<uint64_t> dt_hash(Borrowed self) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  // The borrow is exclusive because the mark is written, so hash() cannot run while a shared
  // borrow of the object is held, for example from inside a read callback.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  o->value.hashed = true;
  // Python requires equal objects to have equal hashes, so two types that compare equal have to
  // spell the same text. A change to to_string or to equality must keep that.
  return stable_text_hash(o->value.value.to_string());
}

PyResult<Ref> dt_stable_hash(Borrowed self) {
  // Gives the digest that hash() starts from, but under a shared borrow and without setting the
  // mark, so the object can still be changed. The number is unsigned; from 2^63 up it cannot equal
  // hash(), which is signed.
  return read(self, [](const PyDataType& t) { return py_uint(stable_text_hash(t.value.to_string())); });
}

// A copy keeps the snapshot and frozen-field marks but starts unhashed.
PyResult<Ref> copy_of(Borrowed self) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  PyDataType copy;
  {
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    copy = o->value;
  }
  // The assignment brought the hashed mark along with the others, so it has to be cleared; without
  // this a copy of a dictionary key would be as unchangeable as the key.
  copy.hashed = false;
  return new_data_type_object(data_type_cell.get_or_panic(), std::move(copy));
}

PyResult<Ref> dt_copy(Borrowed self) { return copy_of(self); }
PyResult<Ref> dt_deepcopy(Call& c) { return copy_of(c.self()); }

PyResult<Ref> dt_reduce(Borrowed self) {
  // A pickle is made from the class and the compact text and nothing else: the hashed and
  // frozen-field marks are lost, and whatever to_string does not spell cannot come back.
  return read(self, [](const PyDataType& t) {
    return reduce_through_from_str(data_type_cell.get_or_panic(), t.value.to_string());
  });
}

// The child count: a struct's fields, a union's members, the item of a
// serie, the entries of a map, the two fields of a run-end encoding.
PyResult<uint64_t> dt_len(Borrowed self) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  const DataType& t = o->value.value;
  switch (datatype::kind_shape(t.tag())) {
    case datatype::ParamShape::Children: return t.struct_fields().size();
    case datatype::ParamShape::Members: return t.union_members().size();
    // A map counts as one child, its entries field, not the key and value inside it; a serie has
    // one item whatever its length.
    case datatype::ParamShape::Item:
    case datatype::ParamShape::ItemCount:
    case datatype::ParamShape::Map: return uint64_t{1};
    case datatype::ParamShape::RunEnd: return uint64_t{2};
    // Kinds without children have length 0. The class table has no nb_bool slot, so Python's truth
    // test falls back to this length and such a type counts as false; callers have to compare with
    // None and not rely on truth.
    default: return uint64_t{0};
  }
}

// The children of a copy of the value, handed out as read-only fields when
// this data type hands out frozen fields.
PyResult<Ref> dt_iter(Borrowed self) {
  DataTypeObject* o = as_object<DataTypeObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return new_data_type_iterator(o->value.value, o->value.frozen_field);
}

// ---- Properties -------------------------------------------------------------

template <bool (DataType::*Test)() const noexcept>
PyResult<Ref> dt_test(Borrowed self) {
  // The predicate is a template argument too, so each property built on it gets its own plain
  // function out of this body, and a further one needs no more than a table row.
  return read(self, [](const PyDataType& t) { return py_bool((t.value.*Test)()); });
}

PyResult<Ref> dt_kind(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_text(t.value.kind()); });
}
PyResult<Ref> dt_id(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_text(datatype::datatype_id_name(t.value.id())); });
}
PyResult<Ref> dt_string_parameters(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    auto leaf = t.value.string_leaf();
    if (!leaf) return Ref::none();
    // The pair holds the layout number first and the bound word second. The cast relies on the
    // leaf numbering matching string::StringLayout, as dt_string does in the other direction.
    auto layout = static_cast<string::StringLayout>(leaf->first);
    // The stored word has a meaning for bounded shapes alone; the others report the placeholder,
    // so two unbounded leaves of one layout show the same bound.
    uint32_t bound = string::is_bounded_shape(string::string_shape(layout)) ? leaf->second : string::kPlaceholderBound;
    return new_string_parameters_object(string::StringParameters{layout, bound});
  });
}
PyResult<Ref> dt_bytes_parameters(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    if (!t.value.is_binary()) return Ref::none();
    // Turns the type id into a layout by its distance from 65: id 65 gives layout 0, id 67 gives
    // layout 2. That needs the byte ids to be consecutive and in the order of BytesLayout, and the
    // is_binary test above to keep other ids away from the subtraction.
    auto layout = static_cast<bytes::BytesLayout>(static_cast<uint8_t>(t.value.id()) - 65);
    // Only the fixed and sized layouts read width_word; for the rest the bound is reported as 1,
    // whatever the type stores.
    bool bounded = layout == bytes::BytesLayout::FixedBinary || layout == bytes::BytesLayout::SizedBinary;
    return new_bytes_parameters_object(bytes::BytesParameters{layout, bounded ? t.value.width_word() : 1u});
  });
}
PyResult<Ref> dt_charset(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_optional_text(t.value.charset()); });
}
PyResult<Ref> dt_fixed_byte_width(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_optional_uint(t.value.fixed_byte_width()); });
}
PyResult<Ref> dt_code_name(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_optional_text(t.value.code_name()); });
}
PyResult<Ref> dt_code_width(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_optional_uint(t.value.code_width()); });
}
PyResult<Ref> dt_keys_sorted(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    auto sorted = t.value.keys_sorted();
    // None means that the question does not apply to this type, so a caller must not read it as
    // unsorted.
    if (!sorted) return Ref::none();
    return py_bool(*sorted);
  });
}
// The key and value properties answer None for other types where _dictionary_value_type raises,
// and the part they return is built without the receiver's frozen-field mark.
template <std::optional<DataType> (DataType::*Part)() const>
PyResult<Ref> dt_dictionary_part(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    std::optional<DataType> part = (t.value.*Part)();
    if (!part) return Ref::none();
    return new_data_type_object(std::move(*part));
  });
}
PyResult<Ref> dt_union_type_ids(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    auto ids = t.value.union_type_ids();
    if (!ids) return Ref::none();
    // The slots start out null and are filled in order. If making a number fails halfway, the Ref
    // drops the tuple, and a tuple with null slots can still be freed.
    KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(ids->size()))));
    for (std::size_t i = 0; i < ids->size(); ++i) {
      KS_PY_ASSIGN(Ref id, checked(PyLong_FromLong((*ids)[i])));
      // PyTuple_SET_ITEM steals the reference, so the Ref has to let go of it; keeping it would
      // release the number twice.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), id.release());
    }
    return tuple;
  });
}
PyResult<Ref> dt_union_mode(Borrowed self) {
  return read(self, [](const PyDataType& t) { return py_optional_text(t.value.union_mode_text()); });
}
PyResult<Ref> dt_crs(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    // The pointer leads into the value and is good while read holds the borrow; py_text makes a
    // str before that ends.
    const datatype::GeospatialParameters* geo = t.value.geospatial();
    if (geo == nullptr) return Ref::none();
    return py_text(geo->crs.view());
  });
}
PyResult<Ref> dt_has_default_crs(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    const datatype::GeospatialParameters* geo = t.value.geospatial();
    if (geo == nullptr) return Ref::none();
    // This is an exact text comparison: another spelling of the same reference system counts as
    // not the default. Types that are not geospatial give None and not False.
    return py_bool(geo->crs.view() == datatype::kDefaultCrs);
  });
}
PyResult<Ref> dt_edge_algorithm(Borrowed self) {
  return read(self, [](const PyDataType& t) -> PyResult<Ref> {
    const datatype::GeospatialParameters* geo = t.value.geospatial();
    // None covers two cases: a type that is not geospatial, and a geospatial one that carries no
    // algorithm, such as a geometry, whose constructor takes none.
    if (geo == nullptr || !geo->algorithm) return Ref::none();
    return py_text(datatype::edge_algorithm_name(*geo->algorithm));
  });
}

PyResult<Ref> dt_parse_recursion_limit() { return py_uint(datatype::kDatatypeNestingLimit); }

// ---- The class table ----------------------------------------------------------

using M = Members<"DataType">;
using Tag = DataTypeKindTag;

// Each method row ties a signature to its handler, and the handlers read arguments by position.
// Reordering the parameters in a signature therefore changes what c.get(i) returns: in _temporal,
// timezone is third and read as index 2. $self is not counted, so target in into_scheme_compat is
// index 0. Defaults applied in a handler have to agree with those written here, such as 'string'
// for a layout and True for autotype.
const MemberRow kDataTypeMembers[] = {
    M::method<"from_value(value)", &dt_from_value>(
        "The data type of a DataType (copied) or of data type text."),
    M::method<"_simple(kind)", &dt_simple>("The parameter-free kind named exactly by `kind`."),
    M::method<"_temporal(kind, unit, timezone=None)", &dt_temporal>(
        "A time32, time64, interval, datetime64, duration32 or duration64 named exactly by `kind`."),
    M::method<"_decimal(kind, precision, scale=...)", &dt_decimal_of_kind>(
        "The decimal kind named exactly by `kind`, with its precision and scale."),
    M::method<"_serie(kind, item, length=None)", &dt_serie>(
        "Internal serie-layout constructor preserving the exact child Field."),
    M::method<"_union(fields, mode)", &dt_union>(
        "Internal Union constructor preserving exact child Fields."),
    M::method<"variant(fields=None)", &dt_variant>(
        "The semi-structured variant; with member fields, a dense union of them."),
    M::method<"geometry(crs=None)", &dt_geometry>(
        "A geometry in a coordinate reference system (default OGC:CRS84)."),
    M::method<"geography(crs=None, algorithm=None)", &dt_geography>(
        "A geography in a coordinate reference system (default OGC:CRS84) with an edge algorithm "
        "(default spherical)."),
    M::method<"string(layout='string', charset=None, bound=None)", &dt_string, Binding::Class>(
        "One of the eighteen string leaves, from a layout spelling, a charset and a bound."),
    M::method<"bytes(layout='binary', bound=None)", &dt_bytes, Binding::Class>(
        "One of the six byte leaves, from a layout spelling and a bound."),
    M::method<"fixed_utf8(width)", &dt_fixed_string<datatype::Charset::Utf8>>(
        "UTF-8 text of exactly `width` bytes."),
    M::method<"fixed_ascii(width)", &dt_fixed_string<datatype::Charset::UsAscii>>(
        "US-ASCII text of exactly `width` bytes."),
    M::method<"fixed_size_binary(width)", &dt_fixed_size_binary>("Bytes of exactly `width` bytes."),
    M::method<"from_logical_name(name)", &dt_from_logical_name>(
        "The data type a registered logical name spells; letter case, blanks, \"-\" and \"_\" do not matter."),
    M::method<"_dictionary(key, value)", &dt_dictionary>(
        "A dictionary encoding of `value` with integer indices of type `key`."),
    M::method<"_map(entries, keys_sorted)", &dt_map>(
        "A map over its entries field (a struct of key and value); sorted_map when the keys are sorted."),
    M::method<"_run_end_encoded(run_ends, values)", &dt_run_end_encoded>(
        "A run-end encoding of the values field with the run-ends field."),
    M::method<"time(unit)", &dt_time>("A time of day: time32 for s and ms, time64 for us and ns."),
    M::method<"duration32(unit)", &dt_duration<false>>("A 32-bit duration in `unit`."),
    M::method<"duration64(unit)", &dt_duration<true>>("A 64-bit duration in `unit`."),
    M::method<"decimal(precision, scale=0)", &dt_decimal>(
        "The narrowest exact decimal that holds `precision` digits."),
    M::method<"from_pyhint(hint)", &dt_from_pyhint>("The data type a Python type hint stands for."),
    M::method<"from_str(value)", &dt_from_str>("The data type that `value` spells in the type grammar."),
    M::method<"from_regex(regex, autotype=True)", &dt_from_regex>(
        "A struct with one field per named capture group, typed from each group's pattern when `autotype`."),
    M::method<"from_arrow(value)", &dt_from_arrow>(
        "The data type of a pyarrow data type, field or any Arrow schema exporter."),
    M::method<"from_fields(fields)", &dt_from_fields>("Builds a native Struct directly from native child fields."),
    M::method<"from_json(value)", &dt_from_json>(
        "The data type of a JSON document (str, bytes or bytearray) or of its structural value."),
    M::method<"into_scheme_compat($self, target)", &dt_into_scheme_compat>(
        "Returns a recursively normalized datatype for a named compatibility target."),
    M::method<"get_field_at($self, index)", &dt_get_field_at>(),
    M::method<"get_field($self, key=None, *, idx=None, path=None)", &dt_get_field>(),
    M::method<"field_at($self, index)", &dt_field_at>(),
    M::method<"field_by_path($self, path)", &dt_field_by_path>(),
    M::method<"field($self, key=None, *, idx=None, path=None)", &dt_field>(),
    M::method<"set_field_at($self, index, child)", &dt_set_field_at>(),
    M::method<"set_field($self, key=None, child=None, *, idx=None, path=None)", &dt_set_field>(),
    M::method<"remove_field($self, key=None, *, idx=None, path=None)", &dt_remove_field>(),
    M::method<"unnest_fields($self)", &dt_unnest_fields>(),
    M::method<"explode_fields($self)", &dt_explode_fields>(),
    M::method<"remove_field_at($self, index)", &dt_remove_field_at>(),
    M::method<"get_field_by_path($self, path)", &dt_get_field_by_path>(),
    M::method<"set_field_by_path($self, path, child)", &dt_set_field_by_path>(),
    M::method<"remove_field_by_path($self, path)", &dt_remove_field_by_path>(),
    M::method<"with_fields($self, fields)", &dt_with_fields>(
        "Rebuild this nested datatype with replacement children."),
    M::method<"into_json($self, *, indent=None)", &dt_into_json>(
        "The JSON document; compact, or laid out with `indent` spaces per level."),
    M::method<"into_json_bytes($self, *, indent=None)", &dt_into_json_bytes>("The JSON document as UTF-8 bytes."),
    M::method<"into_yaml($self, *, indent=...)", &dt_into_yaml>("The YAML document; block style, flow style for None."),
    M::method<"from_yaml(value)", &dt_from_yaml>("The data type read from a YAML document, validated."),
    M::method<"into_toml($self, *, indent=None)", &dt_into_toml>("The TOML document."),
    M::method<"from_toml(value)", &dt_from_toml>("The data type read from a TOML document, validated."),
    M::method<"from_dict(value)", &dt_from_dict>("The data type of a structural mapping, validated."),
    M::method<"_repr_pretty_($self, printer, _cycle)", &dt_repr_pretty>(
        "Hands the pretty text to an interactive pretty-printer."),
    M::method<"ascii_packed($self, value)", &dt_ascii_packed>(
        "The integer a value of this ASCII code or fixed_ascii type packs to: its bytes padded with NUL "
        "to the packing width, read big-endian. The same in every process."),
    M::method<"ascii_value($self, packed)", &dt_ascii_value>(
        "The ASCII text a packed integer of this code or fixed_ascii type carries."),
    M::method<"uuid_packed($self, value)", &dt_uuid_packed>(
        "The unsigned integer whose sixteen big-endian bytes are the UUID's (text or raw bytes)."),
    M::method<"uuid_value($self, packed)", &dt_uuid_value>(
        "The lowercase hyphenated text of the UUID a packed integer holds."),
    M::method<"equals($self, other, with_metadata=True)", &dt_equals>(
        "Whether `other` equals this data type; with_metadata=False leaves child metadata out."),
    M::method<"show_diffs($self, other, with_metadata=True, return_equal=False)", &dt_show_diffs>(
        "Iterate stable, terminal-readable recursive difference lines."),
    M::method<"show_diff($self, other, with_metadata=True, return_equal=True)", &dt_show_diff>(
        "Join every recursive difference line.\n\n``return_equal`` reports the equal marker instead of an empty\n"
        "string when the two values match."),
    M::method<"merge_with($self, other, upscale=True)", &dt_merge_with>(
        "Returns the datatype that holds both this one and `other`: the default meets at the type holding both, "
        "`False` at the tightest type naming both."),
    M::method<"__deepcopy__($self, _memo)", &dt_deepcopy>("A copy; `_memo` is not used."),
    M::method<"utf8()", &dt_plain<Tag::Utf8String>>("UTF-8 text."),
    M::method<"large_utf8()", &dt_plain<Tag::LargeUtf8String>>("UTF-8 text with 64-bit offsets."),
    M::method<"utf8_view()", &dt_plain<Tag::Utf8StringView>>("UTF-8 text in the view layout."),
    M::method<"ascii()", &dt_plain<Tag::AsciiString>>("US-ASCII text."),
    M::method<"binary()", &dt_plain<Tag::Binary>>("Bytes."),
    M::method<"large_binary()", &dt_plain<Tag::LargeBinary>>("Bytes with 64-bit offsets."),
    M::method<"binary_view()", &dt_plain<Tag::BinaryView>>("Bytes in the view layout."),
    M::method<"logical_names()", &dt_logical_names>("Every registered logical name with its data type."),
    M::method<"_dictionary_value_type($self)", &dt_dictionary_value_type>(
        "The value data type of a dictionary, read-only when this one is."),
    M::method<"validate($self)", &dt_validate>(
        "None when every parameter and child is valid; else ValueError with the first failure."),
    M::method<"into_arrow($self)", &dt_into_arrow>("The pyarrow data type."),
    M::method<"into_arrow_schema($self)", &dt_into_arrow_schema>("The pyarrow schema of a struct's children."),
    M::method<"into_dict($self)", &dt_into_dict>("The JSON document as a dict."),
    M::method<"pretty($self)", &dt_pretty>("The data type as an indented tree."),
    M::method<"scalar($self, value)", &dt_scalar>(
        "Check one value against this datatype and restate it as it declares."),
    M::method<"arrow_scalar($self, value, *, safe=True)", &dt_arrow_scalar>(
        "A pyarrow scalar of exactly this data type."),
    M::method<"default_scalar($self)", &dt_default_scalar>("The canonical default value of this data type."),
    M::method<"is_default_value($self, value)", &dt_is_default_value>(
        "Return whether `value` is this datatype's canonical default."),
    M::method<"default_pyhint($self)", &dt_default_pyhint>("The Python type hint this data type stands for."),
    M::method<"_time_unit($self)", &dt_time_unit>(
        "The short unit name of a datetime64, time or duration; None for every other kind."),
    M::method<"_timezone($self)", &dt_timezone>("The time zone name of a datetime64; None for every other kind."),
    M::method<"_fixed_size_serie_length($self)", &dt_fixed_size_serie_length>(
        "The length a fixed_size_serie declares; None for every other kind."),
    M::method<"stable_hash($self)", &dt_stable_hash>(
        "The XXH3 64-bit digest of the compact text, the same in every process."),
    M::method<"__reduce__($self)", &dt_reduce>("Pickles through DataType.from_str and the compact text."),
    M::method<"__copy__($self)", &dt_copy>("A copy that starts unhashed."),
    getter("kind", &dt_kind, "The family of the kind: \"integer\", \"text\", \"nested\", ..."),
    getter("id", &dt_id, "The id name of the kind: \"int32\", \"large_utf8\", ..."),
    getter("is_nested", &dt_test<&DataType::is_nested>),
    getter("is_parameterized", &dt_test<&DataType::is_parameterized>),
    getter("is_wrapper", &dt_test<&DataType::is_wrapper>),
    getter("is_integer", &dt_test<&DataType::is_integer>),
    getter("is_signed_integer", &dt_test<&DataType::is_signed_integer>),
    getter("is_unsigned_integer", &dt_test<&DataType::is_unsigned_integer>),
    getter("is_floating", &dt_test<&DataType::is_floating>),
    getter("is_decimal", &dt_test<&DataType::is_decimal>),
    getter("is_temporal", &dt_test<&DataType::is_temporal>),
    getter("is_binary", &dt_test<&DataType::is_binary>),
    getter("is_string", &dt_test<&DataType::is_string>),
    getter("string_parameters", &dt_string_parameters, "The StringParameters of a string leaf, else None."),
    getter("bytes_parameters", &dt_bytes_parameters, "The BytesParameters of a byte leaf, else None."),
    getter("charset", &dt_charset, "The charset of a string leaf, else None."),
    getter("is_numeric", &dt_test<&DataType::is_numeric>),
    getter("is_bytes", &dt_test<&DataType::is_bytes>),
    getter("is_ordered", &dt_test<&DataType::is_ordered>),
    getter("fixed_byte_width", &dt_fixed_byte_width),
    getter("is_code", &dt_test<&DataType::is_code>),
    getter("code_name", &dt_code_name),
    getter("code_width", &dt_code_width),
    getter("keys_sorted", &dt_keys_sorted),
    getter("dictionary_key", &dt_dictionary_part<&DataType::dictionary_key>),
    getter("dictionary_value", &dt_dictionary_part<&DataType::dictionary_value>),
    getter("union_type_ids", &dt_union_type_ids),
    getter("union_mode", &dt_union_mode),
    getter("crs", &dt_crs),
    getter("has_default_crs", &dt_has_default_crs),
    getter("edge_algorithm", &dt_edge_algorithm),
    getter("timezone", &dt_timezone_object, "The Timezone of a datetime64, the naive zone included; else None."),
    class_attribute("PARSE_RECURSION_LIMIT", &dt_parse_recursion_limit),
    M::constructor<"DataType(value)", &dt_new>(),
    slot(Py_tp_repr, &unary_shim<&dt_repr>),
    slot(Py_tp_str, &unary_shim<&dt_str>),
    slot(Py_tp_hash, &hash_shim<&dt_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&dt_compare>),
    slot(Py_sq_contains, &contains_shim<&dt_contains>),
    slot(Py_mp_length, &length_shim<&dt_len>),
    slot(Py_mp_subscript, &dt_subscript),
    slot(Py_mp_ass_subscript, &dt_ass_subscript),
    slot(Py_tp_iter, &unary_shim<&dt_iter>),
};

// Ties the table to the object's memory layout: the size and the deallocator both have to name
// DataTypeObject, or instances would be allocated or torn down as something else.
const ClassSpec kDataTypeSpec{
    "DataType",
    "A logical data type: one of the 83 kinds with its parameters and child fields. Hashing an object "
    "freezes it; a copy can be changed again.",
    nullptr,
    false,
    sizeof(DataTypeObject),
    &dealloc_shim<DataTypeObject>,
    kDataTypeMembers};

}  // namespace

// Defined after the spec, as objects in one source unit are initialized in order of definition.
// The copying functions call get_or_panic on this cell, so the class must have been created before
// they run.
TypeCell data_type_cell{kDataTypeSpec};

}  // namespace kestrum::py
