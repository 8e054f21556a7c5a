/*
 * Coerces the values in place and in order, then moves them with the field into serie_from_rows; a
 * refused value returns before that call.
 */
#include "kestrum/typed/values.h"

#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::typed {

Result<Serie> serie_from_value(Field field, std::vector<Scalar> values) {
  for (Scalar& value : values) {
    KS_ASSIGN_OR_RETURN(value, value::coerce_to_field(field, std::move(value)));
  }
  return serie::serie_from_rows(std::move(field), std::move(values));
}

}  // namespace kestrum::typed
