#include "kestrum/fix/capture.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/rows.h"
#include "kestrum/datatype/version.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/directions.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/fixed_row.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/rows.h"
#include "kestrum/fix/text_lines.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

constexpr std::array<std::string_view, 18> kNotFixColumns = {
    "beginstring", "MsgDirection", "currunix",     "creaunix",      "execunix", "recdunix",
    "exprtime",    "prevunix",     "snapunix",     "curruuid",      "crossuuid", "crosscode",
    "currhashcode", "crosshashcode", "prevuuid",   "seqnum",        "srcuuids", "state"};

constexpr int32_t kSourceUrl = 65026;

std::optional<int32_t> decimal_tag(std::string_view name) {
  int32_t tag = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), tag);
  if (ec != std::errc() || ptr != name.data() + name.size() || tag < 1) return std::nullopt;
  return tag;
}

bool is_line_type(const DataType& given) {
  // A dictionary column is read by its values.
  std::optional<DataType> value = given.dictionary_value();
  const DataType& dtype = value ? *value : given;
  datatype::DataTypeKind family = dtype.family();
  return family == datatype::DataTypeKind::Text || family == datatype::DataTypeKind::Bytes;
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t fixed_width(const CaptureLayout& layout) {
  const DataType& t = layout.fixed.dtype();
  return t.tag() == datatype::DataTypeKindTag::Struct ? t.struct_fields().size() : 0;
}

}  // namespace

std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> next_capture_batch(arrow::RecordBatchReader& reader,
                                                                              const BatchReaderNames& names) {
  using Answer = Result<std::shared_ptr<arrow::RecordBatch>>;
  std::shared_ptr<arrow::RecordBatch> batch;
  if (arrow::Status st = reader.ReadNext(&batch); !st.ok()) return Answer(std::unexpected(arrow_bridge::error_from_arrow_status(st)));
  if (!batch) return std::nullopt;
  const std::shared_ptr<arrow::Schema> declared = reader.schema();
  if (batch->schema() != declared && !batch->schema()->Equals(*declared, true))
    return Answer(std::unexpected(Error::conflict(names.declared, "a different batch schema",
                                                  Text::from_static_unchecked(names.location))));
  return Answer(std::move(batch));
}

namespace {

// The FIX field a capture column named so states, by decimal tag, then by
// name: none for the payload, BeginString, MsgDirection, the own clocks and
// identities, the capture's source column and any name the registry lacks.
std::optional<CaptureFixColumn> capture_column_field(const CodecOptions& codec, std::string_view name,
                                                     std::size_t position) {
  if (string::compare_names_loosely(name, codec.payload_column)) return std::nullopt;
  if (std::ranges::any_of(kNotFixColumns, [&](std::string_view n) { return string::compare_names_loosely(name, n); }))
    return std::nullopt;
  const Field* definition = nullptr;
  if (std::optional<int32_t> tag = decimal_tag(name)) definition = codec.registry->field_by_tag(*tag);
  else definition = codec.registry->field_by_name(name);
  if (!definition) return std::nullopt;
  Result<std::optional<int32_t>> tag = fix_tag(*definition);
  if (!tag || !*tag || **tag == kSourceUrl) return std::nullopt;
  return CaptureFixColumn{position, definition->name().to_string(), **tag};
}

// A column written "#name" is the #-marked twin of the key `name`.
std::pair<std::string_view, bool> capture_column_name(std::string_view name) {
  if (name.starts_with('#')) return {name.substr(1), true};
  return {name, false};
}

}  // namespace

std::vector<CaptureFixColumn> capture_fix_columns(const CodecOptions& codec, const Field& capture_root) {
  std::vector<CaptureFixColumn> out;
  std::span<const Field> columns = capture_root.dtype().struct_fields();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (string::compare_names_loosely(columns[i].name().view(), codec.payload_column)) continue;
    if (std::optional<CaptureFixColumn> column =
            capture_column_field(codec, capture_column_name(columns[i].name().view()).first, i))
      out.push_back(std::move(*column));
  }
  return out;
}

std::optional<std::string> capture_cell_text(const Scalar& cell) {
  if (cell.is_null()) return std::nullopt;
  if (std::optional<std::string_view> t = scalar::scalar_text(cell)) {
    std::string_view kept = trimmed(*t);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
  }
  if (scalar::scalar_is_integer(cell)) {
    int256::int128 v = cell.as_i128();
    bool negative = v < 0;
    int256::uint128 u = negative ? int256::uint128(-(v + 1)) + 1 : int256::uint128(v);
    std::string digits;
    do {
      digits.push_back(char('0' + int(u % 10)));
      u /= 10;
    } while (u != 0);
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
  }
  return std::nullopt;
}

Result<CaptureLayout> capture_layout(const CodecOptions& codec, const Field& capture_root) {
  std::span<const Field> columns = capture_root.dtype().struct_fields();
  std::optional<std::size_t> payload;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (string::compare_names_loosely(columns[i].name().view(), codec.payload_column)) {
      payload = i;
      break;
    }
  if (!payload) {
    std::string names;
    for (const Field& c : columns) {
      if (!names.empty()) names += ", ";
      names += c.name().view();
    }
    return std::unexpected(Error::invalid_record(
        Text::from_lossy(codec.payload_column),
        Text::from_lossy("expected a text or binary column named " + codec.payload_column +
                         ", got a source carrying only [" + names + "]")));
  }
  if (!is_line_type(columns[*payload].dtype()))
    return std::unexpected(Error::invalid_record(
        Text::from_lossy(codec.payload_column),
        Text::from_lossy("expected a text or binary column named " + codec.payload_column + ", got a column of " +
                         std::string(columns[*payload].dtype().to_string()))));
  CaptureLayout layout;
  layout.source = capture_root;
  layout.payload = *payload;
  KS_ASSIGN_OR_RETURN(layout.fixed, fixed_root(*codec.registry, "fix"));
  // The carried root: every column but the payload, each made nullable; a
  // column the fixed root takes by its folded name is dropped.
  std::vector<Field> carried;
  std::span<const Field> fix_columns = layout.fixed.dtype().struct_fields();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i == *payload) continue;
    std::string_view name = columns[i].name().view();
    auto same = [&](const Field& f) { return string::compare_names_loosely(f.name().view(), name); };
    if (std::ranges::any_of(fix_columns, same)) continue;
    Field kept = columns[i];
    kept.set_nullable(true);
    carried.push_back(std::move(kept));
    layout.carried.push_back(i);
  }
  Field carrier = field::new_field("capture", datatype::struct_datatype(std::move(carried)), false);
  KS_ASSIGN_OR_RETURN(layout.root, carry_fix_root(carrier, layout.fixed));
  layout.fix_columns = capture_fix_columns(codec, capture_root);
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (i != *payload && capture_column_name(columns[i].name().view()).second) layout.any_marked = true;
  auto special = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (i != *payload && string::compare_names_loosely(columns[i].name().view(), name)) return i;
    return std::nullopt;
  };
  layout.version_column = special("beginstring");
  layout.direction_column = special("MsgDirection");
  layout.clock_column = special("currunix");
  layout.identity_column = special("curruuid");
  return layout;
}

namespace {

// The facts a capture row states beside its line: direction, version,
// clock, identity and the captures naming fields.
LineFacts capture_line_facts(const CodecOptions& codec, const CaptureLayout& layout, std::span<const Scalar> cells) {
  LineFacts facts;
  auto cell = [&](const std::optional<std::size_t>& at) -> const Scalar* {
    return at && *at < cells.size() && !cells[*at].is_null() ? &cells[*at] : nullptr;
  };
  if (const Scalar* stated = cell(layout.direction_column))
    if (std::optional<std::string> text = capture_cell_text(*stated))
      facts.direction = codec.direction_rules->direction_code_of(*text);
  facts.pinned_direction = codec.direction;
  if (const Scalar* stated = cell(layout.version_column))
    if (std::optional<std::string> text = capture_cell_text(*stated)) {
      std::string_view version = *text;
      if (version.starts_with("FIX.")) version.remove_prefix(4);
      if (Result<datatype::ParsedVersion> parsed = datatype::parse_version(version))
        facts.version = std::pair{parsed->version.major, parsed->version.minor};
    }
  // A clock is a temporal value counted in its unit, days included; a bare
  // number or a zero instant states none.
  if (const Scalar* stated = cell(layout.clock_column))
    if (std::optional<int64_t> ns = temporal_nanos(*stated); ns && *ns != 0) facts.line_clock = *ns;
  if (const Scalar* stated = cell(layout.identity_column); stated && stated->kind() == scalar::ScalarKind::Uuid)
    facts.source_line = stated->uuid_bytes();
  if (!layout.any_marked) {
    for (const CaptureFixColumn& column : layout.fix_columns) {
      if (column.position >= cells.size()) continue;
      if (std::optional<std::string> text = capture_cell_text(cells[column.position]))
        facts.captured.emplace_back(column.name, std::move(*text));
    }
  } else {
    // Every column but the payload is a capture; a #-marked one is named
    // against the row's bare ones first.
    std::span<const Field> columns = layout.source.dtype().struct_fields();
    std::vector<std::string> texts;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < columns.size() && i < cells.size(); ++i)
      if (i != layout.payload)
        if (std::optional<std::string> text = capture_cell_text(cells[i])) {
          texts.push_back(std::move(*text));
          positions.push_back(i);
        }
    std::vector<LineCapture> captures;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      auto [name, marked] = capture_column_name(columns[positions[k]].name().view());
      captures.push_back(LineCapture{name, texts[k], marked});
    }
    const std::vector<CaptureColumn> named = capture_columns(codec, captures, facts.anomalies);
    for (std::size_t k = 0; k < captures.size(); ++k) {
      std::optional<CaptureFixColumn> column;
      if (named[k].kind == CaptureColumn::Kind::Renamed) {
        column = capture_column_field(codec, named[k].renamed, positions[k]);
      } else if (named[k].kind == CaptureColumn::Kind::Own) {
        auto own = std::ranges::find(layout.fix_columns, positions[k], &CaptureFixColumn::position);
        if (own != layout.fix_columns.end()) column = *own;
      }
      if (column) facts.captured.emplace_back(column->name, std::move(texts[k]));
    }
  }
  return facts;
}

}  // namespace

Status read_capture_messages(const CodecOptions& codec, const CaptureLayout& layout, const Scalar& row,
                             const std::function<Status(const FixMsg&)>& each) {
  std::span<const Scalar> cells = row.is_null() ? std::span<const Scalar>() : row.serie_items();
  if (layout.payload >= cells.size() || cells[layout.payload].is_null()) return ok();
  const Scalar& payload = cells[layout.payload];
  std::string_view line;
  if (std::optional<std::string_view> t = scalar::scalar_text(payload)) line = *t;
  else if (scalar::is_byte_kind(payload.kind())) line = payload.byte_payload();
  if (line.empty()) return ok();
  LineFacts facts = capture_line_facts(codec, layout, cells);
  // The row keeps the line's bytes while they are read; the pair storage
  // passes from line to line on this thread.
  // Held through a pointer: the module's thread-local block is small.
  thread_local std::unique_ptr<std::vector<FramePair>> scratch;
  if (!scratch) scratch = std::make_unique<std::vector<FramePair>>();
  // A line whose reading fails before it gives a message (a clock that is
  // no clock, say) is answered as the unknown message its row's facts make,
  // so that one bad line never ends the stream; only when that fails too is
  // the failure the row's. The facts are made again there: failing is rare.
  Result<LineReading> reading = read_captured_bytes(codec, line, std::move(facts), std::move(*scratch));
  std::optional<Error> failed;
  bool gave = false;
  if (!reading) failed = std::move(reading.error());
  else
    while (std::optional<Result<FixMsg>> next = reading->next()) {
      if (!*next) [[unlikely]] {
        failed = std::move(next->error());
        break;
      }
      KS_TRY(each(**next));  // read where it stands: a message is costly to move
      gave = true;
    }
  if (reading) *scratch = std::move(*reading).release_pairs();
  if (!failed) return ok();
  if (gave) return std::unexpected(std::move(*failed));
  const LineFacts kept = capture_line_facts(codec, layout, cells);
  Result<FixMsg> unknown = unknown_message(codec, kept, *failed);
  if (!unknown) return std::unexpected(std::move(*failed));
  // A row holds no anomalies: the failure is logged where the row is laid.
  KS_LOG(log::Level::Warn, log::targets::kFixSchema, "FIX line read as an unknown message: {}", failed->message());
  return each(*unknown);
}

Result<Scalar> capture_message_row(const CaptureLayout& layout, const Scalar& row, const FixMsg& message) {
  std::span<const Scalar> cells = row.is_null() ? std::span<const Scalar>() : row.serie_items();
  // A vector of a row laid on this thread already, where there is one.
  std::vector<Scalar> values = arrow_bridge::reused_row_values(layout.carried.size() + fixed_width(layout));
  for (std::size_t position : layout.carried) values.push_back(position < cells.size() ? cells[position] : Scalar::null());
  KS_TRY(append_schema_row(message, layout.fixed, values));
  return scalar::serie_scalar_from_values(std::move(values));
}

}  // namespace kestrum::fix
