// Field members of the declarations that have members of their own: the
// string enum ("FIELD:enum"), the constructor marker ("FIELD:init") and the
// dictionary options of a dictionary field.
#include <fmt/format.h>

#include <charconv>

#include "kestrum/ascii/ascii.h"
#include "kestrum/datatype/packed.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/field.h"
#include "kestrum/field/parquet_ids.h"
#include "kspy/enums/string_enum_object.h"
#include "kspy/field/field_members.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"

namespace kestrum::py {
namespace {

constexpr std::string_view kEnumKey = "FIELD:enum";

FieldObject* self_object(Borrowed self) { return as_object<FieldObject>(self); }

// The enum a stored document holds, or ValueError naming the key.
PyResult<Ref> enum_of_document(std::string_view document) {
  // A parse failure is wrapped again as an invalid metadata value, so the message names the key
  // the bad document was stored under as well as the cause.
  Result<enums::StringEnum> read = enums::string_enum_from_json(document);
  if (!read) {
    return render_error(Error::invalid_metadata_value(Text::copy_unchecked(kEnumKey),
                                                      Text::copy_unchecked(read.error().message())));
  }
  return new_string_enum_object(std::move(*read));
}

// Every member value packs under the field's data type. A data type that
// packs no value is refused by what it should have been.
Status check_enum_packs(const DataType& dtype, const enums::StringEnum& value) {
  // The width depends on the data type alone, so it is worked out once and each member text is
  // then checked against it. Whatever error the lookup gives is replaced by one that states the
  // accepted types.
  Result<uint32_t> packs = enums::packed_ascii_width(dtype);
  if (!packs) {
    return Error::invalid_data_type(
        "ascii", Text::copy_unchecked(fmt::format("a fixed US-ASCII string of at most {} bytes, or a registered code",
                                                  enums::kMaxPackedWidth)));
  }
  const uint32_t width = *packs;
  // Only the texts are checked, not the member names. The first text that fails ends the loop with
  // its error, and an enum without members passes once the type itself packs.
  for (const auto& [name, text] : value.members) {
    KS_TRY(ascii::check_ascii_text(width, text.view()));
  }
  return ok();
}

}  // namespace

PyResult<Ref> f_string_enum(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  // Absence of the key is a normal state and gives None; a document that is present but does not
  // parse raises.
  std::optional<Text> document = metadata::metadata_get(state.value.metadata_map(), kEnumKey);
  if (!document) return Ref::none();
  return enum_of_document(document->view());
}

PyResult<Ref> f_set_string_enum(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // The result is tested by hand instead of through the assign macro so that the failing argument
  // can be noted on the Python error already set, before that error is passed on.
  PyResult<enums::StringEnum> value = string_enum_value(c.arg(0));
  if (!value) {
    note_processing("value");
    return error_set();
  }
  KS_PY_TRY(check_field_writable(o->value));
  // The check against the data type must come before the metadata entry is written, so that a
  // refused enum leaves the field as it was.
  if (Status packs = check_enum_packs(o->value.value.dtype(), *value); !packs)
    return render_error(std::move(packs.error()));
  Result<std::optional<Text>> set =
      field::set_metadata_entry(o->value.value, kEnumKey, enums::string_enum_to_json(*value));
  if (!set) return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> f_remove_string_enum(Borrowed self) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  // The removed text is what the answer is read from, so the caller gets back the enum that was
  // stored, or None when there was none.
  std::optional<Text> removed = field::remove_field_metadata(o->value.value, kEnumKey);
  if (!removed) return Ref::none();
  return enum_of_document(removed->view());
}

PyResult<Ref> f_is_init(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  // Reading the marker can fail, so there are three outcomes: true, false, or the library's error
  // raised as an exception.
  Result<bool> init = field::field_is_init(state.value);
  if (!init) return render_error(std::move(init.error()));
  return bool_object(*init);
}

PyResult<Ref> f_set_init(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(bool init, c.get<bool>(0));
  KS_PY_TRY(check_field_writable(o->value));
  if (Status set = field::set_field_init(o->value.value, init); !set) return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> f_dictionary_id(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  // The kind is tested before the id is read, so other kinds answer None, which stays distinct
  // from a dictionary whose id is 0.
  if (state.value.tag() != datatype::DataTypeKindTag::Dictionary) return Ref::none();
  return checked(PyLong_FromLongLong(state.value.dictionary_id()));
}

PyResult<Ref> f_dictionary_is_ordered(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  if (state.value.tag() != datatype::DataTypeKindTag::Dictionary) return Ref::none();
  return bool_object(state.value.dictionary_ordered());
}

PyResult<Ref> f_set_dictionary_options(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Both options are converted before the field is touched, and one call sets them together, so a
  // bad second argument cannot leave only the id changed.
  KS_PY_ASSIGN(int64_t id, c.get<int64_t>(0));
  KS_PY_ASSIGN(bool ordered, c.get<bool>(1));
  KS_PY_TRY(check_field_writable(o->value));
  if (Status set = field::set_dictionary_options(o->value.value, id, ordered); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

// ---- Parquet field identifiers ---------------------------------------------------------

namespace {

// A signed 32-bit identifier argument; a bool is refused before any integer
// conversion.
PyResult<int32_t> field_id_argument(Call& c, std::size_t i) {
  // Python's bool is a subclass of int, so without this test True could pass as identifier 1. The
  // argument's name is noted on the error for the caller.
  if (PyBool_Check(c.arg(i).get())) {
    PyErr_SetString(PyExc_TypeError, "field id must be an integer, not bool");
    note_processing(c.name(i));
    return error_set();
  }
  return c.get<int32_t>(i);
}

// Folds three outcomes into Python's terms: an error raises, an empty optional gives None, and a
// value gives an int. The double dereference first opens the result, then the optional, so a
// stored id of 0 comes back as 0 and not as None.
PyResult<Ref> optional_id(Result<std::optional<int32_t>> id) {
  if (!id) return render_error(std::move(id.error()));
  if (!*id) return Ref::none();
  return checked(PyLong_FromLong(**id));
}

}  // namespace

PyResult<Ref> f_parquet_field_id(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return optional_id(field::field_parquet_field_id(state.value));
}

PyResult<Ref> f_set_parquet_field_id(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(int32_t id, field_id_argument(c, 0));
  KS_PY_TRY(check_field_writable(o->value));
  if (Status set = field::set_field_parquet_field_id(o->value.value, id); !set)
    return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> f_remove_parquet_field_id(Borrowed self) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  // The helper's answer goes through the same conversion as the getter: an int, None, or an
  // exception.
  return optional_id(field::remove_field_parquet_field_id(o->value.value));
}

PyResult<Ref> f_max_parquet_field_id(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return optional_id(field::max_parquet_field_id(state.value));
}

PyResult<Ref> f_field_by_parquet_field_id(Call& c) {
  // The identifier is converted before the field's state is read, and no match is an ordinary None
  // rather than an exception.
  KS_PY_ASSIGN(int32_t id, field_id_argument(c, 0));
  KS_PY_ASSIGN(PyField state, field_state(c.self()));
  std::optional<Field> found = field::field_by_parquet_field_id(state.value, id);
  if (!found) return Ref::none();
  return new_field_object(std::move(*found));
}

PyResult<Ref> f_assign_parquet_field_ids(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Numbering begins at 1 unless the caller passes a start, which goes through the same refusal of
  // bool as the other identifier arguments.
  int32_t start = 1;
  if (c.given(0)) { KS_PY_ASSIGN(start, field_id_argument(c, 0)); }
  KS_PY_TRY(check_field_writable(o->value));
  if (Status valid = field::validate_field(o->value.value); !valid) return render_error(std::move(valid.error()));
  // Numbering works on a copy that replaces the field only after it succeeds. If the helper fails
  // partway, for whatever reason, the field keeps its earlier identifiers.
  Field numbered = o->value.value;
  Result<int32_t> next = field::assign_parquet_field_ids(numbered, start);
  if (!next) return render_error(std::move(next.error()));
  o->value.value = std::move(numbered);
  // Returns the number the helper hands back, not the field, which has been changed in place.
  return checked(PyLong_FromLong(*next));
}

// ---- Content length ------------------------------------------------------------------------

namespace {

constexpr std::string_view kContentLengthKey = "HTTP:content-length";

// The stored length: ASCII digits only, within 64 unsigned bits.
Result<std::optional<uint64_t>> stored_content_length(const Field& f) {
  // A missing key is an empty optional and not an error; only text that is present and malformed
  // fails.
  std::optional<Text> text = metadata::metadata_get(f.metadata_map(), kContentLengthKey);
  if (!text) return std::optional<uint64_t>();
  std::string_view digits = text->view();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Each test covers its own case. "12a" parses as 12 but stops before the end, and a sign or
  // space is not a digit. "18446744073709551616", one above the 64-bit maximum, is all digits and
  // consumed to the end, so only the error code catches it. Leading zeros are accepted: "007"
  // reads as 7.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return Error::invalid_metadata_value(Text::copy_unchecked(kContentLengthKey),
                                         Text::from_static("must be an unsigned 64-bit decimal integer"));
  }
  return std::optional<uint64_t>(value);
}

// The optional is tested for presence and not for its number, so a stored length of 0 is returned
// as 0 and None means that no length is stored.
PyResult<Ref> optional_length(Result<std::optional<uint64_t>> length) {
  if (!length) return render_error(std::move(length.error()));
  if (!*length) return Ref::none();
  return checked(PyLong_FromUnsignedLongLong(**length));
}

}  // namespace

PyResult<Ref> f_content_length(Borrowed self) {
  KS_PY_ASSIGN(PyField state, field_state(self));
  return optional_length(stored_content_length(state.value));
}

PyResult<Ref> f_set_content_length(Call& c) {
  FieldObject* o = self_object(c.self());
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // True would otherwise be open to conversion as the number 1, because bool is a subclass of int
  // in Python.
  if (PyBool_Check(c.arg(0).get())) {
    PyErr_SetString(PyExc_TypeError, "content length must be an unsigned integer, not bool");
    note_processing("value");
    return error_set();
  }
  KS_PY_ASSIGN(uint64_t length, c.get<uint64_t>(0));
  KS_PY_TRY(check_field_writable(o->value));
  // The number is written as plain decimal digits, the form stored_content_length accepts: 1048576
  // is stored as "1048576" and reads back unchanged.
  Result<std::optional<Text>> set = field::set_metadata_entry(o->value.value, kContentLengthKey, fmt::format("{}", length));
  if (!set) return render_error(std::move(set.error()));
  return Ref::none();
}

PyResult<Ref> f_remove_content_length(Borrowed self) {
  FieldObject* o = self_object(self);
  KS_PY_ASSIGN(ExclusiveBorrow hold, field_write_gate(o));
  // The length is read before anything is removed, because it is also the answer. A malformed
  // value is left in place and raises; a well-formed one, 0 included, is removed and returned.
  Result<std::optional<uint64_t>> length = stored_content_length(o->value.value);
  if (length && *length) (void)field::remove_field_metadata(o->value.value, kContentLengthKey);
  return optional_length(std::move(length));
}

}  // namespace kestrum::py
