/*
 * Each entry point reads its Python arguments into native fields, types or JSON documents, calls
 * the core schema function and turns a failed result into a Python exception. Fields come in
 * through the shared schema reader and go out as new field objects, while schema documents pass
 * through the JSON text conversion. No table or shared state is involved, so the calls are
 * independent. Numbering comes before writing a document, because the writer needs an id on every
 * column.
 */
#include "kspy/iceberg/schema_functions.h"

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/field/field.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/json/parser.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/iceberg/json_data.h"
#include "kspy/serie/serie_arrow.h"

namespace kestrum::py::iceberg {

PyResult<Field> struct_root_from_python(Borrowed value) {
  KS_PY_ASSIGN(Field root, schema_from_python(value, "row"));
  // The reader accepts more than numbering can use, so a root of another kind, such as a lone
  // int64 field, is refused here with its name and type in the message.
  if (root.tag() != datatype::DataTypeKindTag::Struct) {
    return render_error(Error::invalid_record(
        Text::from_static("$"),
        Text::copy_unchecked(fmt::format("expected a struct root, got field {} of {}", quoted(root.name()),
                                         root.dtype().to_string()))));
  }
  return root;
}

namespace {

using M = Members<"">;

PyResult<Ref> can_promote(Call& c) {
  KS_PY_ASSIGN(DataType from, data_type_from_python(c.arg(0)));
  KS_PY_ASSIGN(DataType to, data_type_from_python(c.arg(1)));
  // Success carries no value, so a legal change answers None and the core's explanation of an
  // illegal one becomes the exception.
  if (Status legal = kestrum::iceberg::can_promote(from, to); !legal) return render_error(std::move(legal.error()));
  return Ref::none();
}

PyResult<Ref> assign_field_ids(Call& c) {
  KS_PY_ASSIGN(Field root, struct_root_from_python(c.arg(0)));
  int32_t start = 1;
  if (c.given(1)) {
    // `bool` is a subclass of `int` in Python, so without this test `start=True` could pass as the
    // number 1.
    if (PyBool_Check(c.arg(1).get())) {
      PyErr_SetString(PyExc_TypeError, "start must be an integer, not bool");
      note_processing(c.name(1));
      return error_set();
    }
    KS_PY_ASSIGN(start, c.get<int32_t>(1));
  }
  // Numbering edits `root` in place. The returned counter is looked at just to detect failure; the
  // numbered field is the answer.
  Result<int32_t> next = field::assign_parquet_field_ids(root, start);
  if (!next) return render_error(std::move(next.error()));
  return new_field_object(std::move(root));
}

PyResult<Ref> schema_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(json::DocumentNode document, document_from_python(c.arg(1)));
  Result<Field> root = kestrum::iceberg::schema_from_json(name, document);
  if (!root) return render_error(std::move(root.error()));
  return new_field_object(std::move(*root));
}

PyResult<Ref> schema_into_json(Call& c) {
  KS_PY_ASSIGN(Field root, schema_from_python(c.arg(0), "row"));
  Result<json::DocumentNode> document = kestrum::iceberg::schema_into_json(root);
  if (!document) return render_error(std::move(document.error()));
  return document_into_python(*document);
}

}  // namespace

const MemberRow kCanPromote = M::method<"can_promote(from_type, to_type)", &can_promote>(
    "Check one type change against the promotions Iceberg allows.\n\nReturns None for a legal change (equal types, "
    "int32 to int64, float32 to float64,\na decimal widened at the same scale up to 38 digits); raises ValueError "
    "otherwise.");
const MemberRow kAssignFieldIds = M::method<"assign_field_ids(schema, start=1)", &assign_field_ids>(
    "Number every field of a schema, depth first, and return the numbered copy.\n\nFields that already carry an id "
    "keep it; the counter starts at `start`.");
const MemberRow kSchemaFromJson = M::method<"schema_from_json(name, document)", &schema_from_json>(
    "Read one Iceberg schema document as a native root Field.\n\n`document` is ordinary JSON data, as `json.loads` "
    "gives it; `name` names the root.");
const MemberRow kSchemaIntoJson = M::method<"schema_into_json(schema)", &schema_into_json>(
    "Write a native root Field as an Iceberg schema document.\n\nEvery column must carry a field id "
    "(see `assign_field_ids`).");

}  // namespace kestrum::py::iceberg
