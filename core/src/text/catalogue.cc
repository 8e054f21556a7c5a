#include "kestrum/text/catalogue.h"

#include <algorithm>
#include <array>
#include <string>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/error/try.h"

namespace kestrum::text {
namespace {

using datatype::DataType;
using datatype::DataTypeKindTag;

struct EventRow {
  std::string_view name;
  std::string_view title;
  std::string_view datatype;  // "@uuids": a serie of non-null uuid items named srcuuid
  bool nullable;
  std::string_view description;
};

constexpr std::string_view kClock = "timestamp(9, timezone = UTC)";

constexpr std::array<EventRow, kEventColumnCount> kEventRows = {{
    {"currunix", "CurrUnix", kClock, false, "When the event happened: the settled instant, UTC."},
    {"creaunix", "CreaUnix", kClock, true,
     "When the event was created, where that is known; the earliest its chain knows once followed."},
    {"execunix", "ExecUnix", kClock, true,
     "The latest execution clock this lifecycle reached as of this event; an execution dates itself, following "
     "carries it, and duplicate statements keep their earliest observation."},
    {"recdunix", "RecdUnix", kClock, true,
     "When this event was recorded, where that is known; the earliest its statements know."},
    {"exprtime", "ExprTime", kClock, true,
     "When the event stops being good, where it does; the latest its chain knows once followed."},
    {"prevunix", "PrevUnix", kClock, true, "When the event this one follows happened, where it follows one."},
    {"snapunix", "SnapUnix", kClock, true,
     "The grid instant a walk read this event as the snapshot of; empty on every row no snapshot was taken of."},
    {"curruuid", "CurrUuid", "uuid", false,
     "The event's identity: UUIDv7 ordered by millisecond and sequence, with a content payload seeded by its cross "
     "hash."},
    {"crossuuid", "CrossUuid", "uuid", false,
     "The identity every event of one chain shares, derived from the code they share; the event's own where it names "
     "none."},
    {"crosscode", "CrossCode", "utf8", true,
     "The code every event of one chain shares, as the event spells it; empty where none."},
    {"currhashcode", "CurrHashCode", "uint64", false, "The XXH3-64 of what the event states."},
    {"crosshashcode", "CrossHashCode", "uint64", false,
     "The XXH3-64 of the cross code; zero where the event names none."},
    {"prevuuid", "PrevUuid", "uuid", true, "The identity of the event this one follows, where it follows one."},
    {"seqnum", "SeqNum", "uint64", true, "The event's place in its chain: how many came before it."},
    {"srcuuids", "SrcUuids", "@uuids", true,
     "The sorted unique identities of the elements this event was read from: provenance, never its chain - no walk "
     "moves it."},
    {"state", "State", "state", true,
     "The state the event reached, ranked so it sorts by lifecycle; 00UNKNOWN where nothing states one, the furthest "
     "its chain knows once followed."},
}};

// Captures that state an event column of the line rather than add one.
constexpr std::array<std::string_view, 8> kStatingCaptures = {"creaunix", "execunix", "recdunix", "exprtime",
                                                              "prevunix", "snapunix", "prevuuid", "state"};

Result<DataType> event_datatype(std::string_view spelled) {
  if (spelled == "@uuids") {
    KS_ASSIGN_OR_RETURN(DataType uuid, datatype::parse_datatype("uuid"));
    return datatype::serie_datatype(DataTypeKindTag::Serie, field::new_field("srcuuid", uuid, false));
  }
  return datatype::parse_datatype(spelled);
}

// The event columns' names, types and descriptions, built once.
Result<const std::vector<ColumnSpec>*> event_specs() {
  static const Result<std::vector<ColumnSpec>> specs = []() -> Result<std::vector<ColumnSpec>> {
    std::vector<ColumnSpec> out;
    out.reserve(kEventColumnCount);
    for (std::size_t i = 0; i < kEventColumnCount; ++i) {
      const EventRow& row = kEventRows[i];
      ColumnSpec spec;
      spec.kind = ColumnKind::Event;
      spec.event = static_cast<EventColumn>(i);
      spec.name = Text::from_static_unchecked(row.name);
      KS_ASSIGN_OR_RETURN(spec.dtype, event_datatype(row.datatype));
      spec.title = Text::from_static_unchecked(row.title);
      spec.description = Text::from_static_unchecked(row.description);
      spec.nullable = row.nullable;
      out.push_back(std::move(spec));
    }
    return out;
  }();
  if (!specs) return specs.error().clone();
  return &*specs;
}

Error rename_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$.rename_columns"), Text::copy_unchecked(reason));
}

}  // namespace

std::vector<Text> capture_names(const options::TextOptions& options) {
  std::vector<Text> names;
  names.reserve(options.capture_fields.size());
  for (const field::Field& capture : options.capture_fields) names.push_back(capture.name());
  return names;
}

Result<CataloguePtr> text_columns(const options::TextOptions& options) {
  if (options.max_record_byte_size == uint64_t{0} && !options.rowheader) {
    return Error::invalid_record(
        Text::from_static("$.max_record_byte_size"),
        Text::from_static("expected a retained record limit that keeps a body, got 0 with no rowheader to retain"));
  }
  KS_ASSIGN_OR_RETURN(const std::vector<ColumnSpec>* events, event_specs());
  auto catalogue = std::make_shared<ColumnCatalogue>();
  catalogue->reserve(events->size() + 2 + options.capture_fields.size());
  catalogue->insert(catalogue->end(), events->begin(), events->end());

  ColumnSpec body;
  body.kind = ColumnKind::Body;
  body.name = Text::from_static("body");
  KS_ASSIGN_OR_RETURN(body.dtype, datatype::parse_datatype("utf8"));
  body.title = Text::from_static("Body");
  body.description = Text::from_static(
      "The line past its row header, as text: the edges stripped, the byte limit applied; never empty, because a "
      "line with no body is no line.");
  body.nullable = false;
  const DataType utf8 = body.dtype;
  catalogue->push_back(std::move(body));

  if (options.max_record_byte_size) {
    ColumnSpec dropped;
    dropped.kind = ColumnKind::DroppedByteSize;
    dropped.name = Text::from_static("dropped_byte_size");
    KS_ASSIGN_OR_RETURN(dropped.dtype, datatype::parse_datatype("uint64"));
    dropped.title = Text::from_static("DroppedByteSize");
    dropped.description = Text::from_static("How many bytes of this record went over the retained limit.");
    catalogue->push_back(std::move(dropped));
  }

  for (std::size_t i = 0; i < options.capture_fields.size(); ++i) {
    const field::Field& capture = options.capture_fields[i];
    const std::string_view name = capture.name().view();
    if (options.parse_mtime && name == "mtime") continue;
    if (std::ranges::find(kStatingCaptures, name) != kStatingCaptures.end()) continue;
    ColumnSpec spec;
    spec.kind = ColumnKind::Capture;
    spec.capture = i;
    spec.name = capture.name();
    spec.description = Text::from_static(
        "One row-header capture, read at the datatype its syntax matches; empty on every line the header declared it "
        "for and did not match.");
    if (!options.autotype) {
      spec.dtype = utf8;
    } else {
      spec.dtype = capture.dtype();
      if (spec.dtype.tag() == DataTypeKindTag::DateTime64 && options.timezone &&
          timezone::Timezone(spec.dtype.timezone()).is_naive()) {
        KS_ASSIGN_OR_RETURN(spec.dtype, datatype::datetime64_datatype(spec.dtype.unit(), options.timezone->id()));
      }
    }
    catalogue->push_back(std::move(spec));
  }

  std::vector<const std::pair<Text, Text>*> renames;
  renames.reserve(options.rename_columns.size());
  for (const auto& entry : options.rename_columns) renames.push_back(&entry);
  std::ranges::sort(renames, [](const auto* a, const auto* b) { return a->first.view() < b->first.view(); });
  for (const auto* entry : renames) {
    auto column = std::ranges::find_if(*catalogue, [&](const ColumnSpec& c) { return c.name == entry->first; });
    if (column == catalogue->end()) {
      return rename_error("expected a column name to rename, got " + std::string(entry->first.view()) +
                          "; only a row-header capture adds one");
    }
    column->name = entry->second;
  }
  for (std::size_t i = 1; i < catalogue->size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if ((*catalogue)[i].name != (*catalogue)[j].name) continue;
      return rename_error("expected one column per name, got " + std::string((*catalogue)[i].name.view()) + " twice");
    }
  }
  return CataloguePtr(std::move(catalogue));
}

Result<field::Field> catalogue_field(const ColumnCatalogue& catalogue, std::string_view name) {
  std::vector<field::Field> children;
  children.reserve(catalogue.size());
  for (const ColumnSpec& spec : catalogue) {
    field::Field child = field::new_field(spec.name, spec.dtype, spec.nullable);
    if (spec.title) KS_TRY(field::set_display(child, spec.title->view()));
    if (!spec.description.empty()) KS_TRY(field::set_description(child, spec.description.view()));
    children.push_back(std::move(child));
  }
  KS_ASSIGN_OR_RETURN(datatype::DataType root, datatype::struct_type_from_fields(std::move(children)));
  return field::new_field(name, std::move(root), false);
}

Result<field::Field> text_source_field(const options::TextOptions& options) {
  KS_ASSIGN_OR_RETURN(CataloguePtr catalogue, text_columns(options));
  return catalogue_field(*catalogue, options.name.view());
}

}  // namespace kestrum::text
