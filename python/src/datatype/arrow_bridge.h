#pragma once
// Data types and fields cross to pyarrow and back through the Arrow C data
// interface: an ArrowSchema is exported natively and handed to pyarrow's own
// importer, and anything that exports a schema capsule (or a pyarrow object
// that can export itself) is imported natively.
#include <memory>

#include <arrow/c/abi.h>
#include <arrow/type_fwd.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The field of the Arrow schema an object exports: through
// `__arrow_c_schema__` (its "arrow_schema" capsule is moved out), else
// through pyarrow's `_export_to_c`; an object that offers neither is a
// TypeError. It is read as `datatype::field_from_c_schema` reads it.
PyResult<Field> field_from_arrow_object(Borrowed o);
// The same for a whole Arrow schema (a pyarrow.Schema or any exporter).
PyResult<std::shared_ptr<arrow::Schema>> import_arrow_schema(Borrowed o);

// The data type of an object that exports an Arrow schema; a field's
// extension identity is read back into its kind.
PyResult<DataType> data_type_from_arrow_object(Borrowed o);

// The pyarrow DataType of a data type's root field projection: the
// extension identity its metadata carries is kept.
PyResult<Ref> data_type_into_pyarrow(const arrow::Field& root);

// The pyarrow DataType of an exported C schema, which is consumed.
PyResult<Ref> c_schema_into_pyarrow_type(ArrowSchema* schema);

// The pyarrow DataType, Field or Schema of an Arrow value.
PyResult<Ref> arrow_type_into_pyarrow(const arrow::DataType& type);
PyResult<Ref> arrow_field_into_pyarrow(const arrow::Field& field);
PyResult<Ref> arrow_schema_into_pyarrow(const arrow::Schema& schema);
// The schema in the form its fields cross the C data interface
// (`field::c_crossing_form`), or null when every field crosses as it is.
std::shared_ptr<arrow::Schema> crossing_schema(const arrow::Schema& schema);

// The pyarrow Array of an Arrow array.
PyResult<Ref> arrow_array_into_pyarrow(const std::shared_ptr<arrow::Array>& array);
// The pyarrow RecordBatch of an Arrow record batch.
PyResult<Ref> arrow_batch_into_pyarrow(const arrow::RecordBatch& batch);

// The kinds whose values pyarrow cannot build by itself: the string layouts
// beyond the four UTF-8 ones, the codes, and the identifier and header kinds.
bool pyarrow_lacks_value_type(datatype::DataTypeKindTag tag) noexcept;
// A pyarrow scalar of the pyarrow DataType `type`: a pyarrow scalar of that
// type as it is, another one cast under `safe`, any other value built by
// pyarrow with that type under `safe`.
PyResult<Ref> value_into_pyarrow_scalar(Borrowed value, Borrowed type, bool safe);
// A pyarrow scalar of the data type's Arrow projection, built by the
// system's own conversion and checks as a one-row column of a nullable field
// "value"; an extension type pyarrow knows wraps the answer, so its type is
// `pyarrow_type` (the data type's pyarrow DataType).
PyResult<Ref> typed_value_into_pyarrow_scalar(Borrowed value, const DataType& type, Borrowed pyarrow_type);

}  // namespace kestrum::py
