#pragma once
// Field: a named, typed slot of a record or of a nested data type: its name,
// its DataType, whether it may hold nulls, and its metadata (an ordered list
// of key and value texts). A Field is one shared, reference-counted block:
// copying one takes a reference, and the setters copy the block first when
// another holder shares it, so a change never shows through a copy.
// Thread-safety: read and copy from any thread; change only an unshared copy.
#include <compare>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/mem/arc.h"
#include "kestrum/string/text.h"

namespace kestrum::field {

using datatype::DataType;

// Metadata entries in their stored order.
using MetadataEntries = std::vector<std::pair<Text, Text>>;

struct FieldRep {
  Text name;
  DataType dtype;
  bool nullable = true;
  Arc<MetadataEntries> metadata;  // empty Arc: no metadata
};

class Field {
 public:
  // A field with no metadata.
  Field(Text name, DataType dtype, bool nullable)
      : rep_(Arc<FieldRep>::make(FieldRep{std::move(name), std::move(dtype), nullable, {}})) {}
  Field(Text name, DataType dtype, bool nullable, Arc<MetadataEntries> metadata)
      : rep_(Arc<FieldRep>::make(
            FieldRep{std::move(name), std::move(dtype), nullable, std::move(metadata)})) {}

  const Text& name() const noexcept { return rep_->name; }
  const DataType& dtype() const noexcept { return rep_->dtype; }
  bool nullable() const noexcept { return rep_->nullable; }
  std::span<const std::pair<Text, Text>> metadata() const noexcept {
    const MetadataEntries* m = rep_->metadata.get();
    return m ? std::span<const std::pair<Text, Text>>(*m) : std::span<const std::pair<Text, Text>>();
  }

  void set_nullable(bool nullable) {
    if (rep_->nullable != nullable) rep_.make_mut().nullable = nullable;
  }
  // The same field under another name.
  Field with_name(Text name) const {
    Field copy = *this;
    copy.rep_.make_mut().name = std::move(name);
    return copy;
  }
  // The same field with another data type.
  Field with_dtype(DataType dtype) const {
    Field copy = *this;
    copy.rep_.make_mut().dtype = std::move(dtype);
    return copy;
  }
  bool shares_rep(const Field& other) const noexcept { return rep_.same_block(other.rep_); }

  // Fields order by name, then data type, then nullability, then metadata.
  friend std::strong_ordering operator<=>(const Field& a, const Field& b);
  friend bool operator==(const Field& a, const Field& b) { return (a <=> b) == 0; }

 private:
  Arc<FieldRep> rep_;
};

}  // namespace kestrum::field

namespace kestrum {
using field::Field;
}  // namespace kestrum
