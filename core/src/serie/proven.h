#pragma once
// What a producer already knows about the values it hands to the column
// builder. An entry is unknown (the rows a layout can refuse are read back
// once), proven (nothing is read back at this position), or a list of child
// entries, one per child position (struct children, union members; one for
// the items of a list, the entries of a map, the values of a dictionary or of
// a run-end layout). A position past the list counts as unknown.
//
// Data from outside the process is always unknown; only the system's own
// kernels hand proven entries in.
#include <arrow/type_fwd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::serie {

class Serie;
using datatype::DataType;

class ProvenValues {
 public:
  static ProvenValues unknown() noexcept { return ProvenValues(Kind::Unknown, nullptr); }
  static ProvenValues proven() noexcept { return ProvenValues(Kind::Proven, nullptr); }
  static ProvenValues of_children(std::vector<ProvenValues> children) {
    return ProvenValues(Kind::Children, std::make_shared<const std::vector<ProvenValues>>(std::move(children)));
  }

  bool is_proven() const noexcept { return kind_ == Kind::Proven; }
  bool has_children() const noexcept;
  // The entry of child position `i`: unknown past the list, and for an entry
  // that is not a list of children.
  const ProvenValues& child(std::size_t i) const noexcept;
  std::size_t child_count() const noexcept { return children_ ? children_->size() : 0; }

 private:
  enum class Kind : unsigned char { Unknown, Proven, Children };
  ProvenValues(Kind kind, std::shared_ptr<const std::vector<ProvenValues>> children) noexcept
      : kind_(kind), children_(std::move(children)) {}

  Kind kind_;
  std::shared_ptr<const std::vector<ProvenValues>> children_;
};

// The read-back of a column's rows under what `proven` vouches for: a proven
// position reads nothing; an unknown one reads every present row whose read
// can be refused, as for data from outside; a list of child entries is
// followed into struct children and the items of lists, fixed-size lists and
// maps, only under present parent rows (any other layout reads its whole
// present rows). The first refused row's error.
Status check_rows_with(const Serie& column, const ProvenValues& proven);

// Whether a field that is not nullable may hold `array`: nothing when the
// field is nullable, the array holds no absent row (the logical ones for
// union, dictionary and run-end layouts), or an absent value is the data
// type's default; else the refusal, "column {name} is not null, got {absent}
// absent of {rows} rows".
std::optional<std::string> absent_rows_refusal(const Field& field, const arrow::Array& array);

}  // namespace kestrum::serie
