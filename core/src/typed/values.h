#pragma once
// The column of a field built from loose values: each value is taken through
// the field's rules (restated in its data type, the null rule applied) in
// order; the first refusal is the answer, else one typed column of them.
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/serie.h"

namespace kestrum::typed {

Result<Serie> serie_from_value(Field field, std::vector<Scalar> values);

}  // namespace kestrum::typed
