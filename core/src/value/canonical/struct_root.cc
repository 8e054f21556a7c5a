/*
 * Gates a field used as a schema by checking that it is a struct, and runs a row through that
 * check, validation and canonicalization.
 */
#include "kestrum/value/canonical/struct_root.h"

#include <fmt/format.h>

#include "kestrum/datatype/partition.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::value {
namespace {

Error root_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// The kind check that every struct root refusal shares.
Status struct_kind(const Field& root) {
  // Only success or failure matters here; the fields themselves are dropped.
  KS_TRY(datatype::struct_root_fields(root));
  return {};
}

}  // namespace

Status struct_root_fields(const Field& root) {
  KS_TRY(field::check_field_parameters(root));
  return struct_kind(root);
}

Status expect_non_null_struct_root(const Field& root) {
  if (root.nullable()) {
    return root_error(fmt::format("expected a non-null struct root, got nullable field {}", quoted(root.name().view())));
  }
  return struct_kind(root);
}

Result<scalar::Scalar> struct_root_values(const Field& root, scalar::Scalar row) {
  KS_TRY(struct_root_fields(root));
  // Validation has to come before canonicalization, which expects an accepted value. The row is
  // moved only in the last step because validation still reads it.
  KS_TRY(validate_field_value(root, row));
  return canonicalize_field_value(root, std::move(row));
}

}  // namespace kestrum::value
