// The Python class AvroSchema: one parsed schema with the document it was
// read from, its canonical form and fingerprint; and the coercions of Avro
// input bytes and schemas the Avro functions share.
#include <string>
#include <utility>

#include "kestrum/avro/schema.h"
#include "kestrum/wire/json_value.h"
#include "kspy/avro/avro_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {
namespace {

using avro::AvroSchema;
using SchemaObject = FrozenObject<AvroSchema>;

// The reference points into the Python object, so it lasts only as long as self does. The caller
// must already know the class: held_avro_schema tests it before coming here, and schema_compare
// tests the other operand before reading it.
const AvroSchema& value_of(Borrowed self) { return as_object<SchemaObject>(self)->value; }

constexpr std::string_view kBytesRefusal = "Avro input must be bytes, bytearray, or memoryview";

// The limits are read before the value, so a bad limit is reported without parsing anything. They
// start at slot 1 because the schema value takes slot 0. The object is built on the type that was
// passed in, while from_value and the copy methods build on the class held in avro_schema_cell.
PyResult<Ref> schema_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(json::DocumentLimits limits, avro_limits_argument(c, 1));
  KS_PY_ASSIGN(AvroSchema schema, extract_avro_schema(c.arg(0), limits));
  return new_object<SchemaObject>(type, std::move(schema));
}

PyResult<Ref> schema_from_value(Call& c) {
  KS_PY_ASSIGN(json::DocumentLimits limits, avro_limits_argument(c, 1));
  KS_PY_ASSIGN(AvroSchema schema, extract_avro_schema(c.arg(0), limits));
  return new_avro_schema_object(std::move(schema));
}

PyResult<Ref> schema_kind(Borrowed self) { return py_text(value_of(self).root.kind_name()); }
PyResult<Ref> schema_into_json(Borrowed self) { return scalar_into_python(value_of(self).document); }
PyResult<Ref> schema_canonical(Borrowed self) { return py_text(avro::avro_canonical_form(value_of(self))); }
// The fingerprint is taken as an unsigned 64-bit number, so a value with its top bit set stays a
// positive Python int.
PyResult<Ref> schema_fingerprint(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(avro::avro_schema_fingerprint(value_of(self))));
}
PyResult<Ref> schema_stable_hash(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(avro::avro_schema_stable_hash(value_of(self))));
}
// This is the same 64-bit number that stable_hash() returns, here handed to hash_shim as a plain
// integer for Python's hash().
PyResult<uint64_t> schema_hash(Borrowed self) { return avro::avro_schema_stable_hash(value_of(self)); }

PyResult<std::string> document_text(const AvroSchema& schema) {
  return from_core(wire::to_json_string(schema.document));
}

// The document is shown as JSON text inside double quotes, so each quote and backslash in it gets
// a backslash first. A document whose JSON text is "int", quotes included, comes out as
// AvroSchema("\"int\""). Working byte by byte does not split characters, because neither of the
// two bytes occurs inside a multi-byte UTF-8 sequence.
PyResult<Ref> schema_repr(Borrowed self) {
  KS_PY_ASSIGN(std::string text, document_text(value_of(self)));
  std::string out = "AvroSchema(\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.append("\")");
  return py_text(out);
}

// For any operand that is not a schema the answer is NotImplemented, which lets Python try the
// other side: == then falls back to identity, and < ends in a TypeError. Two schemas are compared
// by their normalised form and not by the documents they were read from, and a single comparison
// result serves every operator through op.
PyResult<Ref> schema_compare(Borrowed self, Borrowed other, int op) {
  if (held_avro_schema(other) == nullptr) return not_implemented();
  return compare_answer(scalar::compare_scalars(value_of(self).normalised, value_of(other).normalised), op);
}

// Pickling stores the class and the document as JSON text. Loading calls the constructor with that
// text alone, so the schema is parsed anew under the default limits, and the text has to remain a
// form that extract_avro_schema accepts.
PyResult<Ref> schema_reduce(Borrowed self) {
  KS_PY_ASSIGN(std::string text, document_text(value_of(self)));
  KS_PY_ASSIGN(Ref arg, py_text(text));
  PyObject* type = reinterpret_cast<PyObject*>(avro_schema_cell.get_or_panic());
  // The format makes a pair whose second item is a one-element argument tuple, the shape pickle
  // expects. "O" takes its own references, so arg may be released on return.
  return checked(Py_BuildValue("(O(O))", type, arg.get()));
}
// The value is copied into a new object, so the copy does not depend on the life of the original.
// The deep copy does the same and does not read the memo.
PyResult<Ref> schema_copy(Borrowed self) { return new_avro_schema_object(value_of(self)); }
PyResult<Ref> schema_deepcopy(Call& c) { return new_avro_schema_object(value_of(c.self())); }

using M = Members<"AvroSchema">;

// str() gives the canonical form, while repr() gives the whole document. The order of parameters
// in the signature texts fixes the slot numbers that schema_new, schema_from_value and
// avro_limits_argument read by position.
const MemberRow kSchemaMembers[] = {
    M::method<"from_value($cls, value, *, max_depth=None, max_input_bytes=None, max_nodes=None)",
              &schema_from_value>("Parse a schema from any accepted form under the given limits."),
    M::method<"into_json($self)", &schema_into_json>("The schema document as plain Python data."),
    M::method<"into_canonical_form($self)", &schema_canonical>("The Parsing Canonical Form of this schema."),
    M::method<"fingerprint($self)", &schema_fingerprint>(
        "The CRC-64-AVRO fingerprint of the Parsing Canonical Form."),
    M::method<"stable_hash($self)", &schema_stable_hash>("A deterministic hash of the schema document."),
    M::method<"__reduce__($self)", &schema_reduce>(),
    M::method<"__copy__($self)", &schema_copy>(),
    M::method<"__deepcopy__($self, _memo)", &schema_deepcopy>(),
    getter("kind", &schema_kind, "The kind of the root schema."),
    M::constructor<"AvroSchema(value, *, max_depth=None, max_input_bytes=None, max_nodes=None)", &schema_new>(),
    slot(Py_tp_repr, &unary_shim<&schema_repr>),
    slot(Py_tp_str, &unary_shim<&schema_canonical>),
    slot(Py_tp_hash, &hash_shim<&schema_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&schema_compare>),
};

const ClassSpec kSchemaSpec{"AvroSchema",
                            "A parsed native Apache Avro schema.",
                            nullptr,
                            false,
                            sizeof(SchemaObject),
                            &dealloc_shim<SchemaObject>,
                            kSchemaMembers};

}  // namespace

TypeCell avro_schema_cell{kSchemaSpec};

// A null result is an ordinary answer meaning "not a schema": schema_compare turns it into
// NotImplemented, and extract_avro_schema goes on to the next form. Otherwise the pointer reaches
// into the Python object and must not outlive it.
const AvroSchema* held_avro_schema(Borrowed value) {
  if (!is_instance_of(value, avro_schema_cell.get_or_panic())) return nullptr;
  return &value_of(value);
}

PyResult<Ref> new_avro_schema_object(AvroSchema value) {
  return new_object<SchemaObject>(avro_schema_cell.get_or_panic(), std::move(value));
}

// Reads three neighbouring slots in the order depth, input bytes, nodes; with first = 1 these are
// slots 1, 2 and 3. An omitted limit keeps the default that DocumentLimits gives it.
PyResult<json::DocumentLimits> avro_limits_argument(const Call& c, std::size_t first) {
  json::DocumentLimits limits;
  KS_PY_ASSIGN(std::optional<uint64_t> depth, c.optional<uint64_t>(first));
  KS_PY_ASSIGN(std::optional<uint64_t> bytes, c.optional<uint64_t>(first + 1));
  KS_PY_ASSIGN(std::optional<uint64_t> nodes, c.optional<uint64_t>(first + 2));
  if (depth) limits.max_depth = *depth;
  if (bytes) limits.max_input_bytes = *bytes;
  if (nodes) limits.max_nodes = *nodes;
  return limits;
}

// Returns an owned copy, so later changes to a bytearray do not reach the parser. Lengths are
// passed explicitly, which keeps zero bytes inside the data. Beyond bytes and bytearray, any
// object with a tobytes method is taken, memoryview among them.
PyResult<std::string> extract_avro_bytes(Borrowed value) {
  PyObject* o = value.get();
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  if (PyByteArray_Check(o)) {
    return std::string(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
  }
  Ref method = Ref::steal(PyObject_GetAttrString(o, "tobytes"));
  if (!method) {
    // Only a missing attribute becomes the refusal message. Another exception raised during the
    // lookup is passed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    return raise_message(PyExc_TypeError, kBytesRefusal);
  }
  KS_PY_ASSIGN(Ref bytes, checked(PyObject_CallNoArgs(method.get())));
  // A foreign tobytes may return anything, and the PyBytes macros below do not check the type
  // themselves.
  if (!PyBytes_Check(bytes.get())) return raise_message(PyExc_TypeError, kBytesRefusal);
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// The forms are tried from the most specific to the most general, and the first match decides. A
// schema object is copied without parsing, so the limits play no part for it.
PyResult<AvroSchema> extract_avro_schema(Borrowed value, const json::DocumentLimits& limits) {
  if (const AvroSchema* held = held_avro_schema(value)) return *held;
  if (const Scalar* scalar = held_scalar(value)) return from_core(avro::parse_avro_schema(*scalar, limits));
  // A str is read as JSON text, so it has to be caught before the last step, which would take it
  // as a plain Python value.
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(value));
    return from_core(avro::parse_avro_schema_json(text, limits));
  }
  // bytes and bytearray have no tobytes method, so they need their own tests beside the attribute
  // probe.
  if (PyBytes_Check(value.get()) || PyByteArray_Check(value.get()) || PyObject_HasAttrString(value.get(), "tobytes")) {
    KS_PY_ASSIGN(std::string bytes, extract_avro_bytes(value));
    return from_core(avro::parse_avro_schema_json(bytes, limits));
  }
  // What is left, such as a dict or list, is converted to a document value first and then parsed
  // like a scalar.
  KS_PY_ASSIGN(Scalar document, scalar_from_python(value));
  return from_core(avro::parse_avro_schema(document, limits));
}

}  // namespace kestrum::py
