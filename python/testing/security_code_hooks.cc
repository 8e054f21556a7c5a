// Test hooks over the security codes: check digits, the order vocabularies,
// identifier sources and CFI codes, and the doors into a code value that
// Python reaches no other way (a typed-value document, a stored Arrow cell).
#include <arrow/array.h>
#include <arrow/builder.h>

#include <string>

#include "kestrum/datatype/grammar.h"
#include "kestrum/enums/figi_text.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/security_code/cfi.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/serie/serie.h"
#include "kestrum/wire/value_document.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

// Copies the text into a new str, so views into local values may be passed. The bytes must be
// valid UTF-8, otherwise Python sets a decoding error.
PyResult<Ref> text_object(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Works for an optional of any type that converts to a string view. Only an absent value becomes
// None; a present but empty text stays an empty str.
template <class T>
PyResult<Ref> text_or_none(const std::optional<T>& text) {
  if (!text) return Ref::none();
  return text_object(*text);
}

// The text a code value holds (a side's stored name).
PyResult<Ref> code_text(Result<Scalar> value) {
  // Taking the whole result lets the callers pass a failure straight in, so errors from reading a
  // document or a cell are raised in one place.
  if (!value) return error_to_python(value.error());
  // The view may look into the scalar, which lives until this function returns; text_object copies
  // it before then. A scalar without text, such as one that is not a code, gives the TypeError
  // below.
  std::optional<std::string_view> text = scalar::scalar_text(*value);
  if (!text) return raise_message(PyExc_TypeError, "not a code value");
  return text_object(*text);
}

// code_check_digit(kind, body): the check digit of an isin, cusip, sedol or figi body.
PyResult<Ref> check_digit_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view kind, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view body, c.get<std::string_view>(1));
  // Keeps two failures apart: an unknown kind raises ValueError, while a known kind whose body
  // yields no digit returns None.
  std::optional<int> digit;
  if (kind == "isin") digit = security_code::isin_check_digit(body);
  else if (kind == "cusip") digit = security_code::cusip_check_digit(body);
  else if (kind == "sedol") digit = security_code::sedol_check_digit(body);
  else if (kind == "figi") digit = enums::figi_check_digit(body);
  else return raise_message(PyExc_ValueError, "unknown code kind");
  // Tests presence and not the number, so a check digit of 0 is returned as 0 and not as None.
  if (!digit) return Ref::none();
  return checked(PyLong_FromLong(*digit));
}

// code_from_document(json): the text of the code a typed-value document holds.
PyResult<Ref> document_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view json, c.get<std::string_view>(0));
  json::WireReader reader(json);
  Result<Scalar> value = wire::read_structural_wire(reader);
  // The failed result is passed on only to have its error raised; code_text does not look for a
  // value in it.
  if (!value) return code_text(std::move(value));
  // A value that was read well is still refused when finish() fails, so the end of the document
  // has to be checked before the code is returned.
  if (Status end = reader.finish(); !end) return code_text(Result<Scalar>(std::move(end).error()));
  return code_text(std::move(value));
}

// code_from_cell(datatype, text): the value a stored utf8 cell reads as under
// a field of `datatype`.
PyResult<Ref> cell_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view type_text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(1));
  // The type text is parsed first, so a bad type raises its own error before any cell is built.
  Result<DataType> dtype = datatype::parse_datatype(type_text);
  if (!dtype) return error_to_python(dtype.error());
  arrow::StringBuilder builder;
  std::shared_ptr<arrow::Array> cell;
  // Finish runs only if Append succeeded, and a failure of either is raised as MemoryError. The
  // array then holds exactly one row, which is why row 0 is read below.
  if (!builder.Append(text).ok() || !builder.Finish(&cell).ok()) return raise_message(PyExc_MemoryError, "cell");
  return code_text(serie::arrow_row_scalar(*dtype, *cell, 0));
}

// Goes from text to the side's number and back to its name, so every spelling that maps to the
// same side gives the same answer. Text that names no side returns None.
PyResult<Ref> side_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  std::optional<uint8_t> side = security_code::side_from_text(text);
  if (!side) return Ref::none();
  return text_object(security_code::side_name(*side));
}

// Unrecognised text is an ordinary answer here and comes back as None, without an exception.
PyResult<Ref> state_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return text_or_none(security_code::state_from_text(text));
}

PyResult<Ref> time_in_force_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return text_or_none(security_code::time_in_force_from_text(text));
}

// Differs from the side, state and time-in-force hooks: text that does not parse raises the
// parser's error and does not return None.
PyResult<Ref> source_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  Result<Text> source = securityid::parse_id_source(text);
  if (!source) return error_to_python(source.error());
  return text_object(source->view());
}

// cfi_class(text): (category name, group name) or None.
PyResult<Ref> cfi_class_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  std::optional<security_code::CfiClass> found = security_code::lookup_cfi_category(text);
  if (!found) return Ref::none();
  KS_PY_ASSIGN(Ref category, text_object(found->category->name));
  KS_PY_ASSIGN(Ref group, text_object(found->group->name));
  // PyTuple_Pack takes references of its own, so both Refs can release theirs on return.
  return checked(PyTuple_Pack(2, category.get(), group.get()));
}

// Returns None when the merge yields no code. The arguments are passed on in the order given,
// which matters if the merge favours one side.
PyResult<Ref> cfi_merge_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view a, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view b, c.get<std::string_view>(1));
  return text_or_none(security_code::merge_cfi_codes(a, b));
}

using F = Members<"">;
// Each signature gives the name and the parameter order Python sees; the hooks read arguments by
// that position.
const MemberRow kHooks[] = {
    F::method<"code_check_digit(kind, body)", &check_digit_hook>(),
    F::method<"code_from_document(json)", &document_hook>(),
    F::method<"code_from_cell(datatype, text)", &cell_hook>(),
    F::method<"side_from_text(text)", &side_hook>(),
    F::method<"state_from_text(text)", &state_hook>(),
    F::method<"time_in_force_from_text(text)", &time_in_force_hook>(),
    F::method<"parse_id_source(text)", &source_hook>(),
    F::method<"cfi_class(text)", &cfi_class_hook>(),
    F::method<"cfi_merge(a, b)", &cfi_merge_hook>(),
};

}  // namespace

// The first failing row ends the loop and its error goes to the caller, with the earlier functions
// left on the module.
PyStatus add_security_code_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
