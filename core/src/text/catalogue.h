#pragma once
// The column catalogue of a text read: the sixteen event columns, the body,
// the dropped-byte count when a retained limit is set, and one column per
// row-header capture, renamed as the options ask. It depends on the options
// alone, so it is built once per read and shared by every batch.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/options/record_options.h"

namespace kestrum::text {

// The event columns of a text line, in catalogue order.
enum class EventColumn : uint8_t {
  CurrUnix = 0,
  CreaUnix,
  ExecUnix,
  RecdUnix,
  ExprTime,
  PrevUnix,
  SnapUnix,
  CurrUuid,
  CrossUuid,
  CrossCode,
  CurrHashCode,
  CrossHashCode,
  PrevUuid,
  SeqNum,
  SrcUuids,
  State,
};
inline constexpr std::size_t kEventColumnCount = 16;

enum class ColumnKind : uint8_t { Event, Body, DroppedByteSize, Capture };

struct ColumnSpec {
  ColumnKind kind = ColumnKind::Body;
  EventColumn event = EventColumn::CurrUnix;
  // A capture's position among the options' capture fields.
  uint64_t capture = 0;
  Text name;
  datatype::DataType dtype;
  std::optional<Text> title;
  Text description;
  bool nullable = true;
};
using ColumnCatalogue = std::vector<ColumnSpec>;
using CataloguePtr = std::shared_ptr<const ColumnCatalogue>;

// The catalogue the options give, or their refusal (a zero retained limit
// without a row header, a rename naming no column, two columns of a name).
Result<CataloguePtr> text_columns(const options::TextOptions& options);

// The names of the row-header captures, in declaration order.
std::vector<Text> capture_names(const options::TextOptions& options);

// The root field of a catalogue: a non-nullable Struct named `name` whose
// children are the catalogue's columns with their titles and descriptions.
Result<field::Field> catalogue_field(const ColumnCatalogue& catalogue, std::string_view name);

// The root field a text read under the options answers.
Result<field::Field> text_source_field(const options::TextOptions& options);

}  // namespace kestrum::text
