#pragma once
// The data type that describes a value exactly, read from the value alone:
// leaves map onto the data type of the same name, containers take the
// common type of their members (widened pairwise), records one field per
// member. An unsigned integer type that the widening gave a place holding a
// negative value turns signed (int64 for u64 values that fit it). Series
// built from plain values and the Arrow exports of scalars type their
// columns with it.
#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::serie {

// Values nest at most this deep (depths 0 to 63 are accepted).
inline constexpr uint64_t kInferenceDepthLimit = 64;

Result<datatype::DataType> infer_field_from_value(const scalar::Scalar& value, uint64_t depth = 0);
// The item field ("item") a non-empty sequence value infers.
Result<Field> infer_array_item_field(const scalar::Scalar& value);
// The non-null struct root ("row") of a non-empty sequence of records.
Result<Field> infer_struct_field(const scalar::Scalar& value);

// Refuses a row holding a record member, at any depth of records, that
// `root` (a struct root inferred from the first row) has no field for, and
// a row that holds null, or lacks the member, where the root has a field
// that is not nullable (the first row had a value there): InvalidRecord at
// "$" naming the row and the member, rather than the member being dropped,
// or a value made up for it, when the row is shaped under the root.
// `first_index` is the place of the first of `rows` among all the records.
Status check_rows_within_root(const Field& root, std::span<const scalar::Scalar> rows, std::size_t first_index = 0);

// Whether rows are already in the form `field` declares, so that laying them
// out needs no coercion: every row is null where its field is nullable, or of
// exactly the kind a boolean, integer, float (no NaN) or UTF-8 text leaf
// stores, or a sequence of such rows under a serie or large_serie field, or a
// sequence of one such row per child under a struct field.
bool rows_canonical_for(const Field& field, std::span<const scalar::Scalar> rows) noexcept;

// The test rows_canonical_for makes, worked out once for `field` and applied
// to one part of the rows after another.
class CanonicalRows {
 public:
  explicit CanonicalRows(const Field& field);
  CanonicalRows(CanonicalRows&&) noexcept;
  ~CanonicalRows();
  bool pass(std::span<const scalar::Scalar> rows) const noexcept;

 private:
  struct Check;
  std::unique_ptr<Check> check_;
};

}  // namespace kestrum::serie
