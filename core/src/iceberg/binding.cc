/*
 * Judges the schemas, partition specs and sort orders of a table against each other, without
 * keeping state between calls. The history check orders the schemas by id, judges the first on its
 * own, then hands neighbouring pairs to the evolution check together with the largest field id met
 * so far. The evolution check maps both schemas by field id and compares the fields the candidate
 * holds. Binding goes the other way round: a spec or order is tried on one schema after another
 * until its source columns resolve and its transforms apply. A binding attempt answers with a
 * reason text, where nothing means success, and becomes an error only when no schema is left.
 */
#include "kestrum/iceberg/binding.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kestrum/datatype/children.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/messages/excerpt.h"

namespace kestrum::iceberg {

using datatype::DataTypeKindTag;

namespace {

// A tag listed here is not handed to iceberg_primitive_type by check_carriable, and bind_source
// refuses it as a source column unless the transform is Void or Unknown.
bool nested_tag(DataTypeKindTag tag) {
  return tag == DataTypeKindTag::Struct || tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::SerieView ||
         tag == DataTypeKindTag::LargeSerie || tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap ||
         tag == DataTypeKindTag::Union || tag == DataTypeKindTag::RunEndEncoded;
}

// An embedded failure text cut to 160 bytes with "…".
std::string bounded_reason(std::string text) { return messages::excerpt(text, 160); }

// The first field below the root, pre-order, whose kind the version cannot
// carry; judged before its own children.
Status check_carriable(const Field& field, FormatVersion version) {
  // The version is used only in the message: the kinds below are refused whatever it says, so a
  // caller must leave v3 schemas out beforehand, as check_carriable_column_types and
  // check_schema_history do. The root itself is not judged, only what lies below it.
  for (std::size_t i = 0; i < datatype::child_count(field); ++i) {
    const Field& child = *datatype::child_at(field, i);
    if (!nested_tag(child.tag())) {
      Result<IcebergPrimitiveType> primitive = iceberg_primitive_type(child.dtype());
      const char* added = nullptr;
      // A type without an Iceberg counterpart leaves this null and passes: this check refuses only
      // kinds that came with v3.
      if (primitive) {
        switch (primitive->kind) {
          case IcebergKind::Unknown: added = "unknown"; break;
          case IcebergKind::Variant: added = "variant"; break;
          case IcebergKind::TimestampNs: added = "timestamp_ns"; break;
          case IcebergKind::TimestamptzNs: added = "timestamptz_ns"; break;
          default: break;
        }
      }
      if (added != nullptr) {
        return iceberg_codec_error(fmt::format("expected a column type Iceberg format v{} can carry for {}, got {} (added in v3)",
                                               static_cast<int>(version), quoted(child.name()), added));
      }
    }
    KS_TRY(check_carriable(child, version));
  }
  return ok();
}

// The smallest field id below the root carrying a default, if any.
Result<std::optional<int32_t>> first_default_id(const Field& field) {
  // The smallest id wins, not the first one met. If field 7 has a default and its child 3 has one
  // too, best is 7 after the field itself and 3 after the recursion, because 3 < 7.
  std::optional<int32_t> best;
  for (std::size_t i = 0; i < datatype::child_count(field); ++i) {
    const Field& child = *datatype::child_at(field, i);
    if (iceberg_field_property(child, "initial-default") || iceberg_field_property(child, "write-default")) {
      KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(child));
      if (id && (!best || *id < *best)) best = id;
    }
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> below, first_default_id(child));
    if (below && (!best || *below < *best)) best = below;
  }
  return best;
}

std::optional<std::string> bind_source(int32_t source_id, const Transform& transform, std::string_view owner,
                                       const Field& schema) {
  std::optional<Field> source = field::field_by_parquet_field_id(schema, source_id);
  // A match on the schema root counts as missing too: the row as a whole is no source column.
  if (!source || source->shares_rep(schema)) {
    return fmt::format("DataInvalid => Cannot find source column for {}: {}", owner, source_id);
  }
  // Void and Unknown need the source column to exist, but nothing of its type. The return stands
  // before the nested and primitive checks, so such a transform binds to a struct column as well.
  if (transform.kind == TransformKind::Void || transform.kind == TransformKind::Unknown) return std::nullopt;
  if (nested_tag(source->tag())) {
    return fmt::format("DataInvalid => Cannot partition or sort by nested column {} for {}",
                       source->name().view(), owner);
  }
  Result<IcebergPrimitiveType> primitive = iceberg_primitive_type(source->dtype());
  // A type that Iceberg cannot express is a reason like the others, not an error, so that the
  // caller can go on to the next retained schema.
  if (!primitive) return bounded_reason(primitive.error().message());
  if (!transform_applies(transform, *primitive)) {
    return fmt::format("DataInvalid => Invalid source type {} for transform: {}",
                       iceberg_primitive_text(*primitive), transform_text(transform));
  }
  return std::nullopt;
}

// Where a field id stands in one schema: the nearest ancestor that has an id (none at the top
// level) and the field itself. The pointer is borrowed, so the schema must outlive the map.
struct FieldPlace {
  std::optional<int32_t> parent;
  const Field* field = nullptr;
};

Status map_field_parents(const Field& field, std::optional<int32_t> parent,
                         std::unordered_map<int32_t, FieldPlace>& out) {
  for (std::size_t i = 0; i < datatype::child_count(field); ++i) {
    const Field& child = *datatype::child_at(field, i);
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::field_parquet_field_id(child));
    // A field without an id hands its own parent's id down. For a map with id 5 whose entries have
    // no id, the key 6 and the value 7 are both recorded under parent 5, so parents compare equal
    // however the entries in between are built.
    std::optional<int32_t> below = parent;
    if (id) {
      // One map serves the whole schema, so an id used twice is refused even when the two fields
      // stand in different structs.
      if (!out.emplace(*id, FieldPlace{parent, &child}).second) {
        return iceberg_codec_error(fmt::format("expected unique field ids, got {} more than once", *id));
      }
      below = id;
    } else if (child.tag() != DataTypeKindTag::Struct || &field == &child) {
      // Map entries carry no id of their own: their key and value do.
    }
    KS_TRY(map_field_parents(child, below, out));
  }
  return ok();
}

bool has_default(const Field& f) {
  return iceberg_field_property(f, "initial-default") || iceberg_field_property(f, "write-default");
}

// The shape class of a type for promotions: nested kinds change only within
// their class; primitives by their Iceberg type.
int nested_class(DataTypeKindTag tag) {
  // The list layouts share class 2, as the two map kinds share class 3: a change from Serie to
  // LargeSerie is no change of type to legal_field_change. Class 0 stands for all the rest, which
  // is then judged by its Iceberg primitive type.
  switch (tag) {
    case DataTypeKindTag::Struct: return 1;
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::SerieView:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::LargeSerieView:
    case DataTypeKindTag::FixedSizeSerie: return 2;
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap: return 3;
    default: return 0;
  }
}

bool legal_field_change(const Field& current, const Field& candidate, FormatVersion version) {
  int a = nested_class(current.tag());
  int b = nested_class(candidate.tag());
  // Only the outer shape is compared here. Children with ids of their own are visited separately
  // by check_schema_evolution, so a struct whose members changed still passes at this point.
  if (a != 0 || b != 0) return a == b;
  // In v3 a null column may take on a primitive type. Before v3 it gets no such freedom and goes
  // through the comparisons below.
  if (version == FormatVersion::V3 && current.tag() == DataTypeKindTag::Null) return true;
  Result<IcebergPrimitiveType> x = iceberg_primitive_type(current.dtype());
  Result<IcebergPrimitiveType> y = iceberg_primitive_type(candidate.dtype());
  if (!x || !y) return false;
  auto binary_like = [](IcebergKind k) {
    return k == IcebergKind::Binary || k == IcebergKind::Unknown || k == IcebergKind::Variant;
  };
  if (*x == *y || (binary_like(x->kind) && binary_like(y->kind))) return true;
  if (x->kind == IcebergKind::Int && y->kind == IcebergKind::Long) return true;
  if (x->kind == IcebergKind::Float && y->kind == IcebergKind::Double) return true;
  // A decimal may only gain precision, up to 38, at an unchanged scale: (9, 2) to (12, 2) passes,
  // while (12, 3) fails on the scale and (8, 2) on the precision.
  return x->kind == IcebergKind::Decimal && y->kind == IcebergKind::Decimal && x->scale == y->scale &&
         x->precision <= y->precision && y->precision <= 38;
}

// A type in the format's own text, as the promotions judge it: unknown and
// variant stand as binary.
std::string type_text(const Field& f) {
  // Writes a member as id, name, optional or required, and type, for instance "1: price: optional
  // " followed by the type's text. An id that is absent or cannot be read only leaves out the
  // prefix, since this text serves a message.
  auto member = [](const Field& child) {
    Result<std::optional<int32_t>> id = field::field_parquet_field_id(child);
    std::string out = id && *id ? fmt::format("{}: ", **id) : std::string();
    return fmt::format("{}{}: {} {}", out, child.name().view(), child.nullable() ? "optional" : "required",
                       type_text(child));
  };
  switch (nested_class(f.tag())) {
    case 1: {
      std::string out = "struct<";
      for (std::size_t i = 0; i < datatype::child_count(f); ++i) {
        if (i > 0) out += ", ";
        out += member(*datatype::child_at(f, i));
      }
      return out + ">";
    }
    case 2:
      // A list or map whose children do not have the expected count leaves the switch and is
      // written like a primitive, in the end by the data type's own text.
      if (datatype::child_count(f) == 1) return fmt::format("list<{}>", type_text(*datatype::child_at(f, 0)));
      break;
    case 3:
      if (datatype::child_count(f) == 1) {
        const Field& entries = *datatype::child_at(f, 0);
        if (datatype::child_count(entries) == 2) {
          return fmt::format("map<{}, {}>", type_text(*datatype::child_at(entries, 0)),
                             type_text(*datatype::child_at(entries, 1)));
        }
      }
      break;
    default: break;
  }
  Result<IcebergPrimitiveType> p = iceberg_primitive_type(f.dtype());
  if (!p) return f.dtype().to_string();
  if (p->kind == IcebergKind::Unknown || p->kind == IcebergKind::Variant) return "binary";
  return iceberg_primitive_text(*p);
}

}  // namespace

Status check_carriable_column_types(const Field& root, FormatVersion version) {
  if (version == FormatVersion::V3) return ok();
  return check_carriable(root, version);
}

Status check_schema_evolution(const Field& current, const Field& candidate, int32_t highest, FormatVersion version) {
  // Only ids of the candidate are visited below, so dropping a column is allowed. Names and
  // positions are not compared either: a field is the same field as long as its id is, which lets
  // a rename or a reordering pass.
  std::unordered_map<int32_t, FieldPlace> before, after;
  KS_TRY(map_field_parents(current, std::nullopt, before));
  KS_TRY(map_field_parents(candidate, std::nullopt, after));
  // Visited in id order, so that a candidate breaking two rules always
  // reports the same one.
  std::vector<int32_t> ids;
  ids.reserve(after.size());
  for (const auto& [id, place] : after) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (int32_t id : ids) {
    const FieldPlace& now = after.at(id);
    const Field& field = *now.field;
    // Stands before the split into new and existing ids, so that a default is refused on both.
    if (version != FormatVersion::V3 && has_default(field)) {
      return iceberg_codec_error(
          fmt::format("expected no field defaults before Iceberg v3, got defaults on field id {}", id));
    }
    if (id > highest) {
      // Existing rows have no value for a new required field, hence the default. Under a parent
      // that is new itself the demand falls away. With highest 4, a new optional struct 5 may hold
      // a required field 6 without a default, but a required top-level field 5 may not go without
      // one. Before v3, where defaults are refused above, a new field under an existing parent
      // must therefore be optional.
      bool parent_new = now.parent && *now.parent > highest;
      if (!parent_new && !field.nullable() && !iceberg_field_property(field, "initial-default")) {
        return iceberg_codec_error(
            fmt::format("expected an initial-default on new required field id {} ({})", id, quoted(field.name())));
      }
      continue;
    }
    auto it = before.find(id);
    // An id up to the highest that the preceding schema lacks was given out earlier and may not
    // come back. With highest 9 and a current schema of 1, 2 and 9, a candidate with field 5 fails
    // here, while field 10 counts as new.
    if (it == before.end()) {
      return error_iceberg_retired_field_id(highest, id);
    }
    const FieldPlace& was = it->second;
    if (was.parent != now.parent) {
      auto show = [](const std::optional<int32_t>& p) { return p ? fmt::format("Some({})", *p) : std::string("None"); };
      return iceberg_codec_error(
          fmt::format("expected field id {} to remain under parent {}, got {}", id, show(was.parent), show(now.parent)));
    }
    // Both sides are optional values, so adding or removing an initial-default later is a change
    // as well. A changed write-default is not looked at.
    if (iceberg_field_property(*was.field, "initial-default") != iceberg_field_property(field, "initial-default")) {
      return iceberg_codec_error(
          fmt::format("expected immutable initial-default on field id {} ({})", id, quoted(field.name())));
    }
    if (was.field->nullable() && !field.nullable()) {
      return iceberg_codec_error(
          fmt::format("expected field id {} to stay optional, got required field {}", id, quoted(field.name())));
    }
    if (!legal_field_change(*was.field, field, version)) {
      return iceberg_codec_error(fmt::format("expected an Iceberg-legal promotion for field id {}, got {} to {}", id,
                                             type_text(*was.field), type_text(field)));
    }
  }
  return ok();
}

bool transform_applies(const Transform& t, const IcebergPrimitiveType& type) {
  IcebergKind k = type.kind;
  bool timestamp = k == IcebergKind::Timestamp || k == IcebergKind::Timestamptz || k == IcebergKind::TimestampNs ||
                   k == IcebergKind::TimestamptzNs;
  // Calendar transforms need a date part, so Date fits Year, Month and Day, but not Hour, which
  // needs a time of day. Bucket and Truncate list their kinds one by one: a new IcebergKind is
  // refused by both until it is added, whereas Identity accepts it at once.
  switch (t.kind) {
    case TransformKind::Identity: return k != IcebergKind::Variant && k != IcebergKind::Unknown;
    case TransformKind::Bucket:
      return k == IcebergKind::Int || k == IcebergKind::Long || k == IcebergKind::Decimal || k == IcebergKind::Date ||
             k == IcebergKind::Time || timestamp || k == IcebergKind::String || k == IcebergKind::Uuid ||
             k == IcebergKind::Fixed || k == IcebergKind::Binary;
    case TransformKind::Truncate:
      return k == IcebergKind::Int || k == IcebergKind::Long || k == IcebergKind::Decimal ||
             k == IcebergKind::String || k == IcebergKind::Binary;
    case TransformKind::Year:
    case TransformKind::Month:
    case TransformKind::Day: return k == IcebergKind::Date || timestamp;
    case TransformKind::Hour: return timestamp;
    case TransformKind::Void:
    case TransformKind::Unknown: return true;
  }
  return false;
}

Status check_schema_history(std::span<const Field> schemas, int32_t last_column_id, FormatVersion version) {
  if (schemas.empty()) return ok();
  const Field* first = &schemas[0];
  for (const Field& schema : schemas) {
    // The strict comparison keeps the earlier of two schemas with equal ids, as the stable sort
    // below does, so this is the same schema as ordered[0].
    if (schema_id_of(schema) < schema_id_of(*first)) first = &schema;
  }
  // The first schema has no predecessor and so does not pass through check_schema_evolution as a
  // candidate. Its defaults are looked for here; those of later schemas are found there.
  if (version != FormatVersion::V3) {
    KS_TRY(check_carriable(*first, version));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> with_default, first_default_id(*first));
    if (with_default) {
      return iceberg_codec_error(
          fmt::format("expected no field defaults before Iceberg v3, got defaults on field id {}", *with_default));
    }
  }
  std::vector<const Field*> ordered;
  ordered.reserve(schemas.size());
  for (const Field& schema : schemas) ordered.push_back(&schema);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Field* a, const Field* b) { return schema_id_of(*a) < schema_id_of(*b); });
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> first_top, field::max_parquet_field_id(*ordered[0]));
  // The top only grows, even when a schema drops its last column. With largest ids 3, 5 and 4 it
  // stays 5 after the third schema, so a fourth one that brings id 5 back is refused as reusing a
  // retired id instead of passing as new.
  int32_t top = first_top.value_or(0);
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    KS_TRY(check_schema_evolution(*ordered[i - 1], *ordered[i], top, version));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field::max_parquet_field_id(*ordered[i]));
    if (id) top = std::max(top, *id);
  }
  // A last-column-id above the top is fine, since ids may have been given out without being in a
  // retained schema. With a top of 5, 7 passes and 4 is refused.
  if (top > last_column_id) {
    return iceberg_codec_error(fmt::format("expected last-column-id of at least {}, got {}", top, last_column_id));
  }
  return ok();
}

std::optional<std::string> bind_spec_reason(const PartitionSpec& spec, const Field& schema) {
  // The first field that fails decides the reason. A spec without fields binds to whichever schema
  // it is given.
  for (const PartitionField& f : spec.fields) {
    std::string owner = fmt::format("partition field {}", f.name.view());
    if (std::optional<std::string> reason = bind_source(f.source_id, f.transform, owner, schema)) return reason;
  }
  return std::nullopt;
}

std::optional<std::string> bind_order_reason(const SortOrder& order, const Field& schema) {
  for (const SortField& f : order.fields) {
    if (std::optional<std::string> reason = bind_source(f.source_id, f.transform, "sort field", schema)) return reason;
  }
  return std::nullopt;
}

Status bind_partition_specs(std::span<const PartitionSpec> specs, std::span<const Field> schemas) {
  for (const PartitionSpec& spec : specs) {
    // The spec's own form is checked before the schemas are tried, so a malformed spec reports its
    // own error and not a failure to bind.
    KS_TRY(check_partition_spec(spec));
    for (const PartitionField& f : spec.fields) KS_TRY(check_transform(f.transform));
    // Stands only when there is no schema at all, in which case even a spec without fields is
    // refused. Otherwise each failed schema overwrites it, and the message carries the reason of
    // the last one tried.
    std::string reason = "no retained schemas";
    bool bound = false;
    for (const Field& schema : schemas) {
      std::optional<std::string> failure = bind_spec_reason(spec, schema);
      if (!failure) {
        bound = true;
        break;
      }
      reason = std::move(*failure);
    }
    if (!bound) {
      return iceberg_codec_error(fmt::format("expected partition spec {} to bind to a retained schema, got {}",
                                             spec.spec_id, bounded_reason(reason)));
    }
  }
  return ok();
}

Status bind_sort_orders(std::span<const SortOrder> orders, std::span<const Field> schemas) {
  for (const SortOrder& order : orders) {
    // Same course as for the partition specs: form first, then schema after schema until one fits.
    // An order without fields binds to the first schema there is.
    KS_TRY(check_sort_order(order));
    for (const SortField& f : order.fields) KS_TRY(check_transform(f.transform));
    std::string reason = "no retained schemas";
    bool bound = false;
    for (const Field& schema : schemas) {
      std::optional<std::string> failure = bind_order_reason(order, schema);
      if (!failure) {
        bound = true;
        break;
      }
      reason = std::move(*failure);
    }
    if (!bound) {
      return iceberg_codec_error(fmt::format("expected sort order {} to bind to a retained schema, got {}",
                                             order.order_id, bounded_reason(reason)));
    }
  }
  return ok();
}

}  // namespace kestrum::iceberg
