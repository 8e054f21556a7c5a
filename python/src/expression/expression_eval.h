#pragma once
// Binding and evaluation from Python: the Bound class, the bind and apply
// members of Term and Filter, and the hosts through which the evaluators call
// registered Python functions.
#include "kestrum/error/record_error.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/records.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

using BoundObject = FrozenObject<expression::Bound>;

extern TypeCell bound_cell;

PyResult<Ref> new_bound_object(expression::Bound bound);

// bind($self, schema, parameters=None) of Term (no boolean check) and Filter.
PyResult<Ref> term_bind(Call& c);
// field($self, schema) of Term: the field the term produces against schema.
PyResult<Ref> term_field(Call& c);
PyResult<Ref> filter_bind(Call& c);

PyResult<Ref> filter_apply_arrow_batch(Call& c);
PyResult<Ref> filter_apply_arrow_table(Call& c);
PyResult<Ref> filter_apply_arrow_reader(Call& c);
PyResult<Ref> filter_apply_arrow_array(Call& c);
PyResult<Ref> filter_apply_arrow(Call& c);
PyResult<Ref> filter_apply_records(Call& c);
PyResult<Ref> filter_apply_field(Call& c);

// One row for the row tier: a dict looked up by column name (absent names
// null, other keys ignored), or a list or tuple of the column values in
// schema order; floats are held at their column's width, and mappings under
// struct columns are the records they spell.
PyResult<Scalar> row_from_python(const Field& schema, Borrowed row);

// `value` with every mapping (text keys) that stands where `type` holds a
// struct read as the record it spells, through structs and series.
Scalar records_under_structs(const DataType& type, Scalar value, unsigned depth = 0);

// Records: rows under one root, read once.
extern TypeCell records_cell;
PyResult<Ref> new_records_object(expression::Records records);

// An evaluation failure: an interrupt kept by a user-function call raised as
// it was, anything else as ValueError with the error's text.
std::unexpected<ErrorSet> raise_arrow_evaluation_error(ArrowRecordError&& error) noexcept;

// Registers the row host (and the per-batch host) with the evaluators, once
// per process; both take the interpreter lock themselves.
void install_user_function_callers() noexcept;

}  // namespace kestrum::py
