#pragma once
// The Python classes over selectors, bound selectors, plans and expressions,
// the coercions their members take arguments through, and the one road by
// which any of them is applied to pyarrow data.
#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "kestrum/expression/bound_selector.h"
#include "kestrum/expression/bounds.h"
#include "kestrum/expression/plan.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

using SelectorObject = FrozenObject<expression::Selector>;
using BoundSelectorObject = FrozenObject<expression::BoundSelector>;
using PlanObject = FrozenObject<expression::Plan>;
using ExpressionObject = FrozenObject<expression::Expression>;
using BoundsObject = FrozenObject<expression::Bounds>;

extern TypeCell selector_cell;
extern TypeCell bound_selector_cell;
extern TypeCell plan_cell;
extern TypeCell expression_cell;
extern TypeCell bounds_cell;

bool is_selector(Borrowed o);
bool is_plan(Borrowed o);
bool is_expression(Borrowed o);
bool is_bounds(Borrowed o);

PyResult<Ref> new_selector_object(expression::Selector s);
PyResult<Ref> new_bound_selector_object(expression::BoundSelector b);
PyResult<Ref> new_plan_object(expression::Plan p);
PyResult<Ref> new_expression_object(expression::Expression e);
PyResult<Ref> new_bounds_object(expression::Bounds b);

// statistics_certainty($self, bounds) and statistics_prune($self, bounds)
// of Bound.
PyResult<Ref> bound_statistics_certainty(Call& c);
PyResult<Ref> bound_statistics_prune(Call& c);

// ---- Coercions ------------------------------------------------------------------

// A Term, projection text, or a (term, alias) pair.
PyResult<expression::Projection> projection_from_python(Borrowed o);
// Any iterable, each item as projection_from_python, in order.
PyResult<std::vector<expression::Projection>> projections_from_python(Borrowed o);
// A Selector; None (`select *`); selector text; a Term (one projection);
// any other iterable, each item a projection.
PyResult<expression::Selector> selector_from_python(Borrowed o);
// Target text, a URL text, or a list of catalog-path names.
PyResult<expression::Target> target_from_python(Borrowed o);
// An Expression; a Plan, Selector, Filter or Term as the expression it is;
// anything else through expression_from_scalar.
PyResult<expression::Expression> expression_from_python(Borrowed o);
// A Plan; a Selector, Filter or Expression folded into one plan; a Field as
// the plan it declares; plan text; None the default plan.
PyResult<expression::Plan> plan_from_python(Borrowed o);

// ---- Application ----------------------------------------------------------------

enum class ApplyTo : uint8_t { Any, Batch, Table, Reader };
// The expression applied to a pyarrow batch, table or reader (any: chosen by
// the value's type); the answer keeps the input's kind.
PyResult<Ref> apply_expression_to_python(const expression::Expression& e, Borrowed value, ApplyTo to);
// A struct array's rows through the expression, answered as a struct array;
// `verb` names the work in the refusal of any other array ("select from").
PyResult<Ref> apply_expression_to_python_array(const expression::Expression& e, Borrowed value,
                                               std::string_view verb);
// `apply_records(rows, schema=None)` of every expression class: a select
// clause and a where clause row by row, a plan or a sequence over the rows
// batched into a stream and read back as rows as the answer is iterated.
PyResult<Ref> apply_expression_to_records(const expression::Expression& e, Call& c);

// XXH3-64 (seed 0) of a text, as a Python int.
PyResult<Ref> text_stable_hash(std::string_view text);

// Registers the storage side of plans (reading and writing targets) with
// the plan machinery, once per process.
void install_plan_target_host() noexcept;

PyStatus register_plan_classes(PyObject* module);

}  // namespace kestrum::py
