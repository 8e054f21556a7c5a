#pragma once
// Transform declarations: a column that says how it is computed from the
// other columns of its row, in the `TRANSFORM:` family of metadata keys. The
// expression form holds the term's canonical text; the function form names a
// function and the plain columns it reads, in argument order. A partition
// declaration (`PARTITION:transform` over `PARTITION:sources`) reads back the
// same way.
#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"
#include "kestrum/field/field.h"

namespace kestrum::expression {

// Writes the term as the field's declaration, removing the keys of the other
// form; the field is unchanged on a refusal.
Status set_transform(Field& field, const Term& term);
// The term the field's declaration spells.
Result<Term> transform_term(const Field& field);
// Any of the transform or partition declaration keys present.
bool declares_transform(const Field& field);

}  // namespace kestrum::expression
