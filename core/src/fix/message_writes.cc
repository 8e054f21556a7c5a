// A message's writes (by tag, name and field values, removals), its carried
// row, its content entries and the digests and equality read from them.
#include "kestrum/fix/message.h"

#include <algorithm>
#include <array>

#include "kestrum/datatype/children.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/codec_text.h"
#include "kestrum/fix/content_walk.h"
#include "kestrum/fix/message_internal.h"
#include "kestrum/fix/own_definitions.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/hash/hash_sink.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/value/entry_points.h"
#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;
using field::new_field;
using scalar::ScalarKind;
using int256::int128;
using int256::uint128;
using namespace message_internal;

struct StateSink final : hash::HashSink {
  xxhash::HashState state = xxhash::HashState::seeded(digest::DigestAlgorithm::Xxh3_64, 0);
  void write(std::string_view bytes) override { state.write(bytes); }
};

}  // namespace

// ---- Writes -------------------------------------------------------------------------------

namespace {

Error capture_column_error(const Field& field) {
  return Error::invalid_record(Text::from_lossy("$." + field.name().to_string()),
                               Text::from_lossy("expected a field a message states, got the capture's own column " +
                                                field.name().to_string() + " (65026), which whoever read the line "
                                                "states on the row"));
}

}  // namespace

namespace {

// The text of a UUID (hyphenated, or its 32 digits), the form a Python
// uuid.UUID arrives in, as the UUID it spells, and so the texts of a list;
// any other value as it is.
Scalar uuids_from_texts(Scalar value) {
  auto one = [](const Scalar& v) -> std::optional<Scalar> {
    std::optional<std::string_view> text = scalar::is_string_kind(v.kind()) ? scalar::scalar_text(v) : std::nullopt;
    if (!text || (text->size() != 36 && text->size() != 32)) return std::nullopt;
    Result<uuid::UuidBytes> id = uuid::parse_uuid(*text);
    if (!id) return std::nullopt;
    return Scalar::uuid(*id);
  };
  if (std::optional<Scalar> id = one(value)) return std::move(*id);
  if (!scalar::is_serie_kind(value.kind())) return value;
  std::vector<Scalar> items(value.serie_items().begin(), value.serie_items().end());
  bool changed = false;
  for (Scalar& item : items)
    if (std::optional<Scalar> id = one(item)) {
      item = std::move(*id);
      changed = true;
    }
  return changed ? scalar::serie_scalar_from_values(std::move(items)) : value;
}

// The system's own facts that hold a number or an instant: a value that is
// none is refused as a wire tag's value is, never kept as an anomaly.
bool refuses_by_type(int32_t tag) {
  switch (tag) {
    case 65003: case 65017: case 65018: case 65023: case 65042: case 65054:
      return true;
    default:
      return false;
  }
}

// Whether a text holds U+FFFD, which the reader drops as the mark of bytes
// that were not UTF-8.
bool holds_replacement_character(std::string_view text) noexcept {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

// Why no frame carries a value written under a wire tag: an empty value is
// no field, and SOH ends a field early unless a length covers the bytes
// (a data field). A frame opens with its BeginString and its MsgType, so
// neither is ever none. A text is written only as the reader gives it back
// and as the text form writes it: without control characters (a tab among
// them) or U+FFFD, and not blank (the reader takes blanks for nothing
// stated). Nothing for a value a frame carries.
std::optional<std::string_view> unframed_value(std::optional<int32_t> tag, const Scalar& value,
                                               const Field* target) {
  if (tag && *tag >= 65000 && *tag <= 65099) return std::nullopt;  // the system's own facts, never on the wire
  if ((tag == 8 || tag == 35) && value.is_null()) return "expected a value a frame carries, got none";
  std::optional<std::string_view> text;
  const bool data = tag && is_fix_data_tag(*tag);
  if (scalar::is_string_kind(value.kind())) text = scalar::scalar_text(value);
  else if (scalar::is_byte_kind(value.kind())) text = value.byte_payload();
  if (!text) return std::nullopt;
  if (text->empty()) return "expected a value a frame carries, got an empty value";
  if (data) return std::nullopt;
  if (text->find('\x01') != std::string_view::npos)
    return "expected a value a frame carries, got a text holding the field separator SOH";
  // A field that reads bytes keeps them as they stand.
  if (target != nullptr && target->dtype().is_binary()) return std::nullopt;
  if (holds_wire_control(*text)) return "expected a value a frame carries, got a text holding a control character";
  if (holds_replacement_character(*text))
    return "expected a value a frame carries, got a text holding the replacement character U+FFFD";
  if (codec_text::trim_ascii(*text).empty()) return "expected a value a frame carries, got a blank value";
  return std::nullopt;
}

// Whether a value is a text that states nothing: empty, or blanks only.
bool is_blank_text(const Scalar& value) {
  if (!scalar::is_string_kind(value.kind())) return false;
  std::optional<std::string_view> text = scalar::scalar_text(value);
  return text && codec_text::trim_ascii(*text).empty();
}

}  // namespace

Status FixMsg::set_by_tag(int32_t tag, Scalar value) {
  if (tag == 65026) {
    const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
    return std::unexpected(capture_column_error(def ? *def : field::new_field("sourceurl", DataType(), true)));
  }
  // An empty or blank text under a typed header fact states no text (the
  // fact is absent); the message type has none to fall back on.
  const Field* target = registry_ ? registry_->field_by_tag(tag) : nullptr;
  if (target == nullptr)
    if (std::optional<std::size_t> p = row_position_of_tag(tag)) target = &children()[*p];
  std::optional<std::string_view> reason = unframed_value(tag, value, target);
  if (reason && tag != 35 && tag != 8 && is_schema_tag(tag) && is_blank_text(value)) {
    reason.reset();
    value = Scalar::string(Text());
  }
  if (reason) {
    const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
    return std::unexpected(Error::invalid_record(
        Text::from_lossy(def ? def->name().to_string() : std::to_string(tag)), Text::copy_unchecked(*reason)));
  }
  if (is_schema_tag(tag)) {
    if (value.is_null()) {
      KS_TRY(remove_by_tag(tag));
      return {};
    }
    // A lifted field the content stated more than once is stated anew:
    // its former statements leave the content.
    bool dropped = false;
    if (is_lifted_tag(tag) && first_repeated_statement(tag)) KS_TRY(drop_repeated_statements(tag, dropped));
    if (tag == 58) {
      text_ = text_of(value);
      if (text_ && text_->empty()) text_.reset();  // an empty text states none
    } else {
      // A value read from the wire that its holder refuses is an anomaly of
      // the message; one a caller writes under a wire tag is the caller's
      // error, and the message keeps what it held. The system's own facts
      // (the security codes, the market code) settle a refused statement
      // themselves.
      if (tag == 65022 || tag == 65039 || tag == 65040 || tag == 65051) value = uuids_from_texts(std::move(value));
      const std::size_t kept = anomalies_.size();
      KS_TRY(fill_holder(tag, value));
      if (anomalies_.size() > kept && (tag < 65000 || tag > 65099 || refuses_by_type(tag))) {
        std::string reason = std::move(anomalies_.back().reason);
        anomalies_.resize(kept);
        const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
        return std::unexpected(Error::invalid_record(
            Text::from_lossy(def ? def->name().to_string() : std::to_string(tag)), Text::from_lossy(reason)));
      }
    }
    refresh_event();
    return {};
  }
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row().serie_items().begin(), row().serie_items().end());
  std::optional<std::size_t> p = row_position_of_tag(tag);
  const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
  if (def == nullptr && registry_) def = registry_->group_counted_by(tag);
  Field field = def ? *def : p ? fields[*p] : new_field(std::to_string(tag), DataType::of(DataTypeKindTag::Utf8String), true);
  // A number below 1 is no FIX tag: its child is found by its name alone.
  if (!def && !p && tag > 0) KS_TRY(set_fix_tag(field, tag));
  // A null is a stated null: the field becomes nullable to hold it.
  field.set_nullable(value.is_null());
  KS_ASSIGN_OR_RETURN(Scalar coerced, value::coerce_to_field(field, std::move(value)));
  if (p) {
    fields[*p] = std::move(field);
    values[*p] = std::move(coerced);
  } else {
    fields.push_back(std::move(field));
    values.push_back(std::move(coerced));
  }
  KS_TRY(rebuild_from_children(std::move(fields), std::move(values)));
  refresh_event();
  return {};
}

Status FixMsg::set_by_name(std::string_view name, Scalar value) {
  const Field* def = registry_ ? registry_->member_by_name(name) : nullptr;
  if (def)
    if (std::optional<int32_t> tag = definition_tag(*def)) return set_by_tag(*tag, std::move(value));
  std::optional<std::size_t> p = root_child_by_name(name);
  if (!p) return std::unexpected(Error::absent("fix value", Text::from_lossy("name " + std::string(name))));
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row().serie_items().begin(), row().serie_items().end());
  Field field = fields[*p];
  if (std::optional<std::string_view> reason = unframed_value(child_tag(*p), value, &field))
    return std::unexpected(Error::invalid_record(field.name(), Text::copy_unchecked(*reason)));
  if (value.is_null()) field.set_nullable(true);
  KS_ASSIGN_OR_RETURN(Scalar coerced, value::coerce_to_field(field, std::move(value)));
  fields[*p] = std::move(field);
  values[*p] = std::move(coerced);
  KS_TRY(rebuild_from_children(std::move(fields), std::move(values)));
  refresh_event();
  return {};
}

Status FixMsg::put_field_values(std::span<const std::pair<int32_t, Scalar>> values) {
  // What a value could not be stored as is kept across settling; what the
  // last settling derived stays derived, and is said again only if it holds.
  auto keep_since = [this](std::size_t from) {
    std::rotate(anomalies_.begin() + std::ptrdiff_t(kept_anomalies_), anomalies_.begin() + std::ptrdiff_t(from),
                anomalies_.end());
    kept_anomalies_ += anomalies_.size() - from;
  };
  // Values the holders take alone leave the content as it stands.
  const bool reaches_row = std::any_of(values.begin(), values.end(), [](const std::pair<int32_t, Scalar>& v) {
    return v.first != 65026 && !is_schema_tag(v.first);
  });
  std::vector<Field> fields;
  std::vector<Scalar> row;
  if (reaches_row) {
    fields.assign(children().begin(), children().end());
    row.assign(this->row().serie_items().begin(), this->row().serie_items().end());
  }
  for (const auto& [tag, value] : values) {
    // The capture's own column is stated by whoever read the line, never here.
    if (tag == 65026) continue;
    if (is_schema_tag(tag)) {
      // A stated null unsets the fact. These values may build a message
      // stating no BeginString or MsgType; only a caller's removal of a
      // held one is refused.
      if (value.is_null()) {
        if (tag == 8 || tag == 35) clear_fact(tag);
        else KS_TRY(remove_by_tag(tag));
        continue;
      }
      if (tag == 58) {
        text_ = text_of(value);
      } else {
        // A value its holder refuses leaves the fact unstated, never the
        // value it replaced; the sending clock keeps what it held.
        const std::size_t kept = anomalies_.size();
        KS_TRY(fill_holder(tag, value));
        if (anomalies_.size() > kept && tag != 52) clear_fact(tag);
        keep_since(kept);
      }
      continue;
    }
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (definition_tag(fields[i]) == tag) at = i;
    const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
    Field field = at ? fields[*at]
                  : def ? *def
                        : new_field(std::to_string(tag), DataType::of(DataTypeKindTag::Utf8String), true);
    if (!at && !def) KS_TRY(set_fix_tag(field, tag));
    // A null is a stated null, held by a nullable copy of the field.
    if (value.is_null() || !at) field.set_nullable(true);
    Result<Scalar> converted = value::coerce_to_field(field, value);
    if (!converted) {
      const std::size_t from = anomalies_.size();
      add_anomaly(field.name().to_string(), converted.error().message());
      keep_since(from);
      continue;
    }
    if (at) {
      fields[*at] = std::move(field);
      row[*at] = std::move(*converted);
    } else {
      fields.push_back(std::move(field));
      row.push_back(std::move(*converted));
    }
  }
  if (reaches_row) KS_TRY(rebuild_from_children(std::move(fields), std::move(row)));
  refresh_event();
  return {};
}

Result<std::optional<Scalar>> FixMsg::remove_at(std::size_t position) {
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row().serie_items().begin(), row().serie_items().end());
  if (position >= fields.size() || position >= values.size()) return std::optional<Scalar>();
  Scalar taken = values[position];
  fields.erase(fields.begin() + std::ptrdiff_t(position));
  values.erase(values.begin() + std::ptrdiff_t(position));
  KS_TRY(rebuild_from_children(std::move(fields), std::move(values)));
  refresh_event();
  return std::optional<Scalar>(std::move(taken));
}

// Takes the fact the holder states for a holder-owned tag away, leaving it
// unstated; settling may derive it again.
void FixMsg::clear_fact(int32_t tag) {
  if (tag == 58) {
    text_.reset();
  } else if (tag == 52) {
    stated_sendingtime_ = false;
  } else if (tag == 65048) {
    event_.crosscode.reset();
    event_.crosshashcode = 0;
  } else if (tag == 65051) {
    event_.srcuuids.clear();
  } else if (tag == 65055 || tag == 65059 || tag == 65061) {
    // The code leaves the identifiers; settling derives the source's
    // code from the content again, if it states one.
    event_.securityids.erase(tag == 65055 ? "ISIN" : tag == 65059 ? "BLOOMBERG" : "FIGI");
    stated_marks_ &= uint16_t(~(tag == 65055 ? kStatedIsin : tag == 65059 ? kStatedBloomberg : kStatedFigi));
  } else if (tag == 65060) {
    event_.miccode.reset();
    stated_marks_ &= uint16_t(~kStatedMic);
  } else if (tag == 65042) {
    event_.seqnum = 0;
  } else if (tag == 65054) {
    // The category leaves with its statement; none is derived again.
    event_.msgcat.reset();
    stated_marks_ &= uint16_t(~kStatedMsgcat);
  } else if (!facts_.erase(tag)) {
    event_.other.erase(tag);
  }
  // The state and the clocks a statement pins settle from the content again
  // once their statement is gone.
  if (tag == 65052) stated_marks_ &= uint16_t(~kStatedState);
  else if (tag == 65053) stated_marks_ &= uint16_t(~kStatedExprtime);
  else if (tag == 65062) stated_marks_ &= uint16_t(~kStatedExecunix);
  else if (tag == 65063) stated_marks_ &= uint16_t(~kStatedRecdunix);
}

Result<std::optional<Scalar>> FixMsg::remove_by_tag(int32_t tag) {
  // A frame opens with its BeginString and its MsgType: a message keeps the
  // ones it holds.
  if ((tag == 8 || tag == 35) && typed_fact(tag)) {
    const Field* def = registry_ ? registry_->field_by_tag(tag) : nullptr;
    return std::unexpected(Error::invalid_record(Text::from_lossy(def ? def->name().to_string() : std::to_string(tag)),
                                                 Text::from_static("expected a value a frame carries, got none")));
  }
  if (tag == 65049) {
    std::optional<Scalar> held = lookup_fact(tag);
    if (!held) return std::optional<Scalar>();
    metadata_.clear();
    refresh_event();
    return held;
  }
  if (is_schema_tag(tag)) {
    std::optional<Scalar> held = tag == 52 && !stated_sendingtime_ ? std::nullopt : typed_fact(tag);
    if (tag == 65042 && event_.seqnum == 0) held.reset();  // 0 is no sequence number
    if (!held && is_lifted_tag(tag)) {
      // Stated more than once, the field leaves with all its statements.
      held = first_repeated_statement(tag);
      if (!held) return std::optional<Scalar>();
      bool dropped = false;
      KS_TRY(drop_repeated_statements(tag, dropped));
      refresh_event();
      return held;
    }
    if (!held || held->is_null()) return std::optional<Scalar>();
    clear_fact(tag);
    refresh_event();
    return held;
  }
  std::optional<std::size_t> p = row_position_of_tag(tag);
  if (!p) return std::optional<Scalar>();
  return remove_at(*p);
}

Status FixMsg::drop_repeated_statements(int32_t tag, bool& dropped) {
  dropped = false;
  std::vector<Field> fields;
  std::vector<Scalar> values;
  std::span<const Field> children = this->children();
  std::span<const Scalar> items = row().serie_items();
  for (std::size_t i = 0; i < std::min(children.size(), items.size()); ++i) {
    if (child_tag(i) == tag) {
      dropped = true;
      continue;
    }
    fields.push_back(children[i]);
    values.push_back(items[i]);
  }
  if (!dropped) return {};
  std::erase(repeat_order_, tag);
  return rebuild_from_children(std::move(fields), std::move(values));
}

Result<std::optional<Scalar>> FixMsg::remove_by_name(std::string_view name) {
  const Field* def = registry_ ? registry_->member_by_name(name) : nullptr;
  if (def)
    if (std::optional<int32_t> tag = definition_tag(*def)) return remove_by_tag(*tag);
  std::optional<std::size_t> p = root_child_by_name(name);
  if (!p) return std::optional<Scalar>();
  return remove_at(*p);
}

namespace {

// The data type a carried fact travels in.
Result<DataType> carried_type(const Scalar& v) {
  switch (v.kind()) {
    case ScalarKind::Boolean: return DataType::of(DataTypeKindTag::Boolean);
    case ScalarKind::Int32: return DataType::of(DataTypeKindTag::Int32);
    case ScalarKind::UInt64: return DataType::of(DataTypeKindTag::UInt64);
    case ScalarKind::Uuid: return DataType::of(DataTypeKindTag::Uuid);
    case ScalarKind::Binary: return DataType::of(DataTypeKindTag::Binary);
    case ScalarKind::DateTime64: return datatype::datetime64_datatype(TimeUnit::Nanosecond, datatype::kUtcZoneId);
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: return datatype::decimal_datatype_by_width(38, v.decimal_scale());
    default: return DataType::of(DataTypeKindTag::Utf8String);
  }
}

}  // namespace

Result<std::pair<Field, Scalar>> FixMsg::carried_row() const {
  static constexpr std::array<int32_t, 35> kCarried = {8,   35,  49,  56,  34,  43,  52,  385, 6,   11,  14,  17,
                                                       31,  32,  37,  38,  41,  44,  53,  117, 131, 151, 188, 189,
                                                       190, 191, 194, 195, 198, 262, 1003, 93, 89,  10,  58};
  std::vector<Field> fields(children().begin(), children().end());
  std::vector<Scalar> values(row().serie_items().begin(), row().serie_items().end());
  auto carry = [&](int32_t tag) -> Status {
    std::optional<Scalar> v = typed_fact(tag);
    if (!v || v->is_null()) return {};
    if (v->kind() == ScalarKind::DateTime64 && tag == 52) *v = utc_nanos(sendingtime_);
    KS_ASSIGN_OR_RETURN(DataType type, carried_type(*v));
    if (type.tag() == DataTypeKindTag::Utf8String && !scalar::scalar_text(*v)) {
      std::optional<std::string> text = scalar_wire_text(*v);
      if (!text) return {};
      *v = Scalar::string(Text::from_lossy(*text));
    }
    Field field = field::new_field(Text::from_lossy("tag" + std::to_string(tag)), std::move(type), true);
    KS_TRY(set_fix_tag(field, tag));
    KS_ASSIGN_OR_RETURN(Scalar coerced, value::coerce_to_field(field, std::move(*v)));
    fields.push_back(std::move(field));
    values.push_back(std::move(coerced));
    return {};
  };
  // A sending clock the intake settled is carried like a stated one: the
  // copy states the very instant, never a new reading of the clock.
  for (int32_t tag : kCarried) KS_TRY(carry(tag));
  for (int32_t tag = kOwnTagFirst; tag <= kOwnTagLast; ++tag)
    if (tag != 65049 && is_schema_tag(tag)) KS_TRY(carry(tag));
  for (const auto& [key, value] : metadata_) {
    if (key.find('.') == std::string::npos) continue;
    fields.push_back(field::new_field(Text::from_lossy(key), DataType::of(DataTypeKindTag::Utf8String), true));
    values.push_back(Scalar::string(Text::from_lossy(value)));
  }
  KS_TRY(datatype::check_unique_child_names(fields, "StructType"));
  Field carried = field::new_field_with_metadata(root().name(), datatype::struct_datatype(std::move(fields)), false,
                                                 root().metadata_map());
  return std::pair{std::move(carried), scalar::serie_scalar_from_values(std::move(values))};
}

namespace {

// The walk's entries as the entry tree: each entry holds its name and its
// value's wire text; an entry that states nothing (no value, no entry below
// it) is none.
class EntryTreeSink {
 public:
  explicit EntryTreeSink(std::vector<FixMsg::Entry>& out) : at_(&out) {}
  void reserve(std::size_t n) { at_->reserve(at_->size() + n); }
  void leaf(int32_t tag, const Field& field, const Scalar& value) {
    std::optional<std::string> text = scalar_wire_text(value);
    if (!text) return;
    FixMsg::Entry& entry = at_->emplace_back();
    entry.tag = tag;
    entry.name = field.name().to_string();
    entry.value = std::move(text);
    entry.bytes = is_byte_value(value);
  }
  // One nested entry per statement that states a value, as the wire writes them.
  void repeated(int32_t tag, const Field& field, std::span<const Scalar> values) {
    const std::size_t stated = std::ranges::count_if(values, [](const Scalar& v) { return !v.is_null(); });
    if (stated == 0) return;
    FixMsg::Entry& entry = at_->emplace_back();
    entry.tag = tag;
    entry.name = field.name().to_string();
    const std::string item = field.dtype().item_field()->name().to_string();
    entry.children.reserve(stated);
    for (const Scalar& v : values) {
      if (v.is_null()) continue;
      FixMsg::Entry& statement = entry.children.emplace_back();
      statement.name = item;
      statement.value = scalar_wire_text(v);
      statement.bytes = is_byte_value(v);
    }
  }
  void open_group(int32_t tag, const Field& field, std::size_t count) {
    FixMsg::Entry& entry = descend(tag, field.name());
    entry.value = std::to_string(count);
    at_->reserve(count);
  }
  void close_group() { ascend(); }
  void open_item(const Field& item) { descend(0, item.name()); }
  void close_item() { ascend(); }
  // A component: an entry without a value, its members nested under it.
  void open_component(int32_t tag, const Field& field) { descend(tag, field.name()); }
  void close_component() {
    ascend();
    if (at_->back().children.empty()) at_->pop_back();
  }

 private:
  // The entries of one level only grow once the walk is back at that level,
  // so a pointer to the open entry's children stays good while it is open.
  FixMsg::Entry& descend(int32_t tag, const Text& name) {
    FixMsg::Entry& entry = at_->emplace_back();
    entry.tag = tag;
    entry.name = name.to_string();
    up_.push_back(at_);
    at_ = &entry.children;
    return entry;
  }
  void ascend() {
    at_ = up_.back();
    up_.pop_back();
  }
  std::vector<FixMsg::Entry>* at_;
  std::vector<std::vector<FixMsg::Entry>*> up_;
};

void feed_u32(hash::HashSink& sink, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  sink.write(std::string_view(b, 4));
}

// Each entry as its tag (4 bytes, big-endian), an unresolved entry's name
// (length then bytes), the value (length then bytes; an absent one as a zero
// length), the child count and the children. An entry whose tag says nothing
// about which message it is (the framing, the routing and resend marks, the
// system's own tags) is left out with everything under it.
void feed_entries(hash::HashSink& sink, std::span<const FixMsg::Entry> entries, std::span<const int32_t> excluded) {
  for (const FixMsg::Entry& e : entries) {
    if (std::ranges::binary_search(excluded, e.tag)) continue;
    feed_u32(sink, static_cast<uint32_t>(e.tag));
    auto feed_text = [&](std::string_view t) {
      feed_u32(sink, t.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t.size()));
      sink.write(t);
    };
    if (e.tag == 0) feed_text(e.name);
    if (e.value) feed_text(*e.value);
    else feed_u32(sink, 0);
    feed_u32(sink, static_cast<uint32_t>(e.children.size()));
    feed_entries(sink, e.children, excluded);
  }
}

}  // namespace

std::vector<FixMsg::Entry> FixMsg::content_entries() const {
  std::vector<Entry> out;
  EntryTreeSink sink(out);
  content_walk::walk_members(children(), row().serie_items(), child_tags(), sink, 0);
  return out;
}

std::array<uint8_t, 16> digest_entry_lists(std::span<const std::span<const FixMsg::Entry>> lists) {
  struct Sink final : hash::HashSink {
    xxhash::HashState state = xxhash::HashState::seeded(digest::DigestAlgorithm::Xxh3_128, 0);
    void write(std::string_view bytes) override { state.write(bytes); }
  } sink;
  std::span<const int32_t> excluded = digest_excluded_tags();
  for (std::span<const FixMsg::Entry> list : lists) feed_entries(sink, list, excluded);
  uint128 value = sink.state.digest().value;
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (15 - i)));
  return out;
}

std::array<uint8_t, 16> FixMsg::digest() const {
  // The header and lifted facts with the free text lead, the content
  // follows, the trailer closes: the message as it goes back on the wire.
  HeldEntries held = held_entries();
  std::vector<Entry> content = content_entries();
  const std::array<std::span<const Entry>, 3> runs = {held.leading, content, held.trailing};
  return digest_entry_lists(runs);
}

uint64_t FixMsg::stable_hash() const {
  StateSink sink;
  put_u64(sink, event_.currhashcode);
  sink.write(root().name().view());
  std::span<const Field> kids = children();
  put_u64(sink, kids.size());
  for (const Field& f : kids) {
    put_u64(sink, f.name().size());
    sink.write(f.name().view());
    sink.write(f.dtype().name());
  }
  xxhash::hash_scalar(row(), sink);
  return sink.state.finish64();
}

bool operator==(const FixMsg& a, const FixMsg& b) {
  if (a.registry_ != b.registry_ && !(a.registry_ && b.registry_ && *a.registry_ == *b.registry_)) return false;
  if (a.stated_sendingtime_ != b.stated_sendingtime_) return false;
  const bool same = a.text_ == b.text_ && a.metadata_ == b.metadata_ && a.root() == b.root() &&
                    (a.row() <=> b.row()) == 0;
  if (!same) return false;
  // Two messages that stated no sending time and took the clock when they
  // were settled are the same message when all else agrees: the clock, and
  // the instants and identities only it gave them, are left out (as the
  // stable hash leaves them out).
  if (!a.sendingtime_of_now_ || !b.sendingtime_of_now_ || a.stated_sendingtime_) {
    return a.facts_ == b.facts_ && a.sendingtime_ == b.sendingtime_ && a.event_ == b.event_;
  }
  auto facts = [](const FixMsg& m) {
    auto held = m.facts_;
    held.erase(52);
    return held;
  };
  if (!(facts(a) == facts(b))) return false;
  auto event = [](const FixMsg& m) {
    EventFacts held = m.event_;
    if (held.currunix == m.sendingtime_) held.currunix = 0;
    if (held.creaunix == m.sendingtime_) held.creaunix = 0;
    held.curruuid = {};
    if (m.event_.crossuuid == m.event_.curruuid) held.crossuuid = {};
    return held;
  };
  return event(a) == event(b);
}

}  // namespace kestrum::fix
