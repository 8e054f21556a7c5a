// Test hooks over Avro schemas and datums: the canonical form and
// fingerprint of a schema, datums encoded and decoded (with or without a
// reader schema), single-object frames. Schemas arrive as JSON text, values
// as Python values.
#include <memory>
#include <string>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/resolve.h"
#include "kestrum/avro/schema.h"
#include "kestrum/avro/single.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"

namespace kestrum::py {
namespace {

// Lets Python tests run the Avro schema and datum code directly, with no container around it. Each
// hook parses its schema from JSON text through avro_schema_arg, so no state carries over between
// calls. Values come in through scalar_from_python and go out through scalar_into_python, and
// library errors pass through error_to_python. The view returned here borrows the bytes object's
// storage and must not outlive it.
PyResult<std::string_view> avro_bytes_arg(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// The index lets one helper serve both the schema at argument 0 and the optional reader schema at
// argument 2.
PyResult<avro::AvroSchema> avro_schema_arg(Call& c, int at) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(at));
  auto schema = avro::parse_avro_schema_json(text, json::DocumentLimits{});
  if (!schema) return error_to_python(schema.error());
  return std::move(*schema);
}

// The explicit length keeps zero bytes, which are ordinary in encoded datums.
PyResult<Ref> avro_bytes_result(const std::string& out) {
  return checked(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

// avro_canonical(schema): (canonical form, fingerprint).
PyResult<Ref> avro_canonical_hook(Call& c) {
  KS_PY_ASSIGN(avro::AvroSchema schema, avro_schema_arg(c, 0));
  std::string form = avro::avro_canonical_form(schema);
  uint64_t fp = avro::avro_schema_fingerprint(schema);
  // The arguments are variadic and get no conversion to the format's types, hence the casts: s#
  // reads a pointer and a Py_ssize_t, K an unsigned long long. A fingerprint of 2^63 or more stays
  // positive in Python.
  return checked(Py_BuildValue("(s#K)", form.data(), static_cast<Py_ssize_t>(form.size()),
                               static_cast<unsigned long long>(fp)));
}

// avro_encode(schema, value): the datum's bytes.
PyResult<Ref> avro_encode_hook(Call& c) {
  KS_PY_ASSIGN(avro::AvroSchema schema, avro_schema_arg(c, 0));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  // The context holds a raw pointer to the schema's named types, so the schema must outlive it.
  avro::AvroDatumContext ctx{schema.named_types.get(), json::DocumentLimits{}};
  std::string out;
  auto done = avro::encode_avro_datum(ctx, schema.root, value, out, 0);
  if (!done) return error_to_python(done.error());
  return avro_bytes_result(out);
}

// avro_decode(schema, data, reader=None): the value of one datum that must
// fill `data`, read as `reader` when one is given.
PyResult<Ref> avro_decode_hook(Call& c) {
  KS_PY_ASSIGN(avro::AvroSchema schema, avro_schema_arg(c, 0));
  KS_PY_ASSIGN(std::string_view data, avro_bytes_arg(c.arg(1)));
  json::DocumentLimits limits;
  avro::AvroCursor cursor{data, 0};
  uint64_t remaining = limits.max_nodes;
  // This null is only a starting value, and whichever branch runs below replaces it.
  Result<Scalar> value = Scalar::null();
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(avro::AvroSchema reader, avro_schema_arg(c, 2));
    // The plan is compiled from the data's own schema first and the reader's second. Decoding
    // happens inside this block, while the reader schema and the plan are both alive.
    auto resolution = avro::compile_avro_resolution(schema, reader);
    if (!resolution) return error_to_python(resolution.error());
    value = avro::decode_avro_datum_with_plan(**resolution, limits, (*resolution)->root, cursor, 0, remaining);
  } else {
    avro::AvroDatumContext ctx{schema.named_types.get(), limits};
    value = avro::decode_avro_datum(ctx, schema.root, cursor, 0, remaining);
  }
  if (!value) return error_to_python(value.error());
  // Checked after the decode error, so a failed datum reports its own cause. For an int schema,
  // the bytes 02 00 decode to 1 from the first byte, and the leftover second byte is then reported
  // at position 1.
  if (!cursor.at_end()) {
    return error_to_python(Error::codec("avro", cursor.position, Text::from_static("bytes left after the datum")));
  }
  return scalar_into_python(*value);
}

// avro_dumps_single(schema, value) and avro_loads_single(schema, data).
PyResult<Ref> avro_single_encode_hook(Call& c) {
  KS_PY_ASSIGN(avro::AvroSchema schema, avro_schema_arg(c, 0));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(1)));
  auto out = avro::encode_avro_single_object(schema, value);
  if (!out) return error_to_python(out.error());
  return avro_bytes_result(*out);
}

// The whole frame goes to the decoder, and unlike avro_decode_hook this hook makes no end-of-data
// check itself.
PyResult<Ref> avro_single_decode_hook(Call& c) {
  KS_PY_ASSIGN(avro::AvroSchema schema, avro_schema_arg(c, 0));
  KS_PY_ASSIGN(std::string_view data, avro_bytes_arg(c.arg(1)));
  auto value = avro::decode_avro_single_object(data, schema, json::DocumentLimits{});
  if (!value) return error_to_python(value.error());
  return scalar_into_python(*value);
}

using F = Members<"">;
// Python sees the names in these strings, so the single-object hooks are called as
// avro_single_encode and avro_single_decode.
const MemberRow kAvroHooks[] = {
    F::method<"avro_canonical(schema)", &avro_canonical_hook>(),
    F::method<"avro_encode(schema, value)", &avro_encode_hook>(),
    F::method<"avro_decode(schema, data, reader=None)", &avro_decode_hook>(),
    F::method<"avro_single_encode(schema, value)", &avro_single_encode_hook>(),
    F::method<"avro_single_decode(schema, data)", &avro_single_decode_hook>(),
};

}  // namespace

PyStatus add_avro_hooks(PyObject* module) {
  for (const MemberRow& row : kAvroHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
