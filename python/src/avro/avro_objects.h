#pragma once
// The Python Avro classes and functions: AvroSchema, AvroContainer,
// AvroBlock and AvroBlockIterator, and avro_dumps, avro_loads, avro_blocks,
// avro_dumps_single and avro_loads_single, with the coercions they share.
// Every member holds the interpreter lock for the whole call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "kestrum/avro/schema.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

extern TypeCell avro_schema_cell;
extern TypeCell avro_container_cell;
extern TypeCell avro_block_cell;
extern TypeCell avro_block_iterator_cell;

// The limits of a call from the three optional arguments starting at
// `first` (max_depth, max_input_bytes, max_nodes); absent or None is the
// default.
PyResult<json::DocumentLimits> avro_limits_argument(const Call& c, std::size_t first);

// An owned copy of bytes, a bytearray, or what `tobytes()` answers;
// anything else is TypeError "Avro input must be bytes, bytearray, or
// memoryview".
PyResult<std::string> extract_avro_bytes(Borrowed value);

// An AvroSchema object's value copied; a Scalar, JSON text (str or bytes)
// or plain Python data parsed under `limits`.
PyResult<avro::AvroSchema> extract_avro_schema(Borrowed value, const json::DocumentLimits& limits);

// The value of an AvroSchema object (the class or a subclass), else null.
const avro::AvroSchema* held_avro_schema(Borrowed value);
PyResult<Ref> new_avro_schema_object(avro::AvroSchema value);

// Registers the classes, then the functions, in their order.
PyStatus register_avro_classes(PyObject* module);
PyStatus register_avro_functions(PyObject* module);

}  // namespace kestrum::py
