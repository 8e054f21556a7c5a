#pragma once
// Data types and fields cross to pyarrow and back through the Arrow C data
// interface: an ArrowSchema is exported natively and handed to pyarrow's own
// importer, and anything that exports a schema capsule (or a pyarrow object
// that can export itself) is imported natively.
#include <memory>

#include <arrow/type_fwd.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The Arrow field an object exports: through `__arrow_c_schema__` (its
// "arrow_schema" capsule is moved out), else through pyarrow's
// `_export_to_c`. An object that offers neither is a TypeError.
PyResult<std::shared_ptr<arrow::Field>> import_arrow_field(Borrowed o);
// The same for a whole Arrow schema (a pyarrow.Schema or any exporter).
PyResult<std::shared_ptr<arrow::Schema>> import_arrow_schema(Borrowed o);

// The data type of an object that exports an Arrow schema; a field's
// extension identity is read back into its kind.
PyResult<DataType> data_type_from_arrow_object(Borrowed o);

// The pyarrow DataType of a data type's root field projection: the
// extension identity its metadata carries is kept.
PyResult<Ref> data_type_into_pyarrow(const arrow::Field& root);

// The pyarrow DataType, Field or Schema of an Arrow value.
PyResult<Ref> arrow_type_into_pyarrow(const arrow::DataType& type);
PyResult<Ref> arrow_field_into_pyarrow(const arrow::Field& field);
PyResult<Ref> arrow_schema_into_pyarrow(const arrow::Schema& schema);

}  // namespace kestrum::py
