/*
 * Rewrites data types and fields into what a chosen engine can hold, or refuses with an error
 * naming the place in the type. The entry functions read the target word, check the schema limits
 * and start a recursive walk: normalize_datatype_for_target handles containers and wrappers, sends
 * nested fields through normalize_child_field and leaves the other kinds to the leaf rules. One
 * ValuePath is passed by reference through the walk; StepGuard extends and restores it, and it
 * becomes text when an error is made. A changed flag travels back up, so that a parent knows
 * whether it must be rebuilt.
 */
#include "kestrum/datatype/compat.h"

#include <fmt/format.h>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/kind_checks.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/metadata/schema_limits.h"

namespace kestrum::datatype {

namespace {
using Tag = DataTypeKindTag;
using T = CompatibilityTarget;
using StepKind = ValuePathStep::Kind;

// Holds the three names of a target: the word callers pass, the kind put on its errors, and the
// name used inside messages.
struct TargetRow {
  std::string_view scheme;
  Word label;
  std::string_view display;
};
// The rows stand in the declaration order of CompatibilityTarget: row() indexes by the
// enumerator's value, and compat_target_from_scheme turns an index back into an enumerator. A new
// target means changing the enum, this table, the 5 in both functions and the default branches of
// the leaf rules together.
constexpr TargetRow kTargets[] = {
    {"arrow", "ArrowCompatibility", "Arrow"},
    {"spark", "SparkCompatibility", "Spark"},
    {"polars", "PolarsCompatibility", "Polars"},
    {"pandas", "PandasCompatibility", "pandas"},
    {"iceberg", "IcebergCompatibility", "Iceberg"},
};
const TargetRow& row(T t) noexcept { return kTargets[static_cast<uint8_t>(t) % 5]; }

// Pushes a step for the lifetime of the guard.
class StepGuard {
 public:
  StepGuard(ValuePath& path, StepKind kind, Text name = {}) : path_(path) {
    path_.push_back(ValuePathStep{kind, std::move(name)});
  }
  // Runs on early returns and on continue too, so the path is back at the parent before the next
  // sibling is visited.
  ~StepGuard() { path_.pop_back(); }
  // A copy would pop the same step a second time.
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

 private:
  ValuePath& path_;
};

// Arrow marks an extension type by these two keys in the metadata of the field that holds its
// storage. Either key alone is enough to count.
bool has_extension_keys(const Field& f) noexcept {
  for (const auto& [key, value] : f.metadata()) {
    if (key == std::string_view("ARROW:extension:name") || key == std::string_view("ARROW:extension:metadata"))
      return true;
  }
  return false;
}

Normalized<DataType> kept(const DataType& t) { return {t, false}; }
// Compares before reporting, so a rule that maps a kind to itself does not force the parent to
// rebuild: Binary to Binary answers unchanged, Int8 to Int32 answers changed.
Normalized<DataType> replaced(const DataType& t, DataType by) {
  bool changed = !(t == by);
  return {std::move(by), changed};
}

// For a Spark timestamp in nanoseconds the message starts "expected timestamp of us, got ns".
Error resolution_error(T target, const ValuePath& path, std::string_view label, std::string_view expected,
                       TimeUnit unit) {
  return compat_error(target, path,
                      fmt::format("expected {} of {}, got {}; a resolution change is a value cast, not a schema "
                                  "normalization",
                                  label, expected, time_unit_short_name(unit)));
}

// Moves Decimal32 and Decimal64 to Decimal128 with precision and scale untouched, so decimal32(9,
// 2) becomes decimal128(9, 2). A Decimal128 comes out equal to its input and is reported as
// unchanged.
Result<Normalized<DataType>> normalize_decimal_for_target(T target, const DataType& t, const ValuePath& path) {
  uint8_t precision = t.precision();
  int8_t scale = t.scale();
  // This has to be tested here, because the shared precision and scale check accepts negative
  // scales.
  if (scale < 0) {
    return compat_error(target, path,
                        fmt::format("expected a non-negative decimal scale, got {}; {} does not exchange negative "
                                    "scales",
                                    scale, row(target).display));
  }
  KS_TRY(check_decimal_precision_scale("Decimal128", precision, scale, 38));
  KS_ASSIGN_OR_RETURN(DataType d, decimal128_datatype(precision, scale));
  return replaced(t, std::move(d));
}

// The arrow target returns before this function is reached, so in the inner switches default
// stands for the one target the other cases leave out: Iceberg for the temporal kinds, pandas for
// variant and the geospatial kinds.
Result<Normalized<DataType>> normalize_leaf_for_target(T target, const DataType& t, const ValuePath& path) {
  auto refuse = [&](std::string_view reason) -> Result<Normalized<DataType>> {
    return compat_error(target, path, reason);
  };
  // DataType::of asserts that the kind takes no parameters, so this shortcut suits such tags
  // alone; a decimal has to go through its checked constructor.
  auto to = [&](Tag tag) -> Result<Normalized<DataType>> { return replaced(t, DataType::of(tag)); };
  std::string_view display = row(target).display;
  Tag tag = t.tag();
  switch (tag) {
    case Tag::Null:
    case Tag::Boolean:
    case Tag::Int32:
    case Tag::Int64:
    case Tag::Float32:
    case Tag::Float64:
    case Tag::Date32:
      return kept(t);
    case Tag::Int8:
    case Tag::Int16:
      return target == T::Iceberg ? to(Tag::Int32) : Result<Normalized<DataType>>(kept(t));
    case Tag::UInt8:
      // An unsigned range needs a wider signed type: 255 does not fit Int8 but fits Int16, 65535
      // needs Int32, and 4294967295 needs Int64. Iceberg starts at Int32, its narrowest integer.
      if (target == T::Spark) return to(Tag::Int16);
      if (target == T::Iceberg) return to(Tag::Int32);
      return kept(t);
    case Tag::UInt16:
      if (target == T::Spark || target == T::Iceberg) return to(Tag::Int32);
      return kept(t);
    case Tag::UInt32:
      if (target == T::Spark || target == T::Iceberg) return to(Tag::Int64);
      return kept(t);
    case Tag::UInt64:
      if (target == T::Spark || target == T::Iceberg) {
        // The largest value, 18446744073709551615, exceeds a signed 64-bit integer and has 20
        // digits, hence precision 20 and scale 0.
        KS_ASSIGN_OR_RETURN(DataType d, decimal128_datatype(20, 0));
        return replaced(t, std::move(d));
      }
      return kept(t);
    case Tag::Float16:
      return to(Tag::Float32);
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
      return normalize_decimal_for_target(target, t, path);
    // Refused whatever the precision: even decimal256(10, 2) stores wider coefficients than
    // Decimal128, and narrowing them would touch values.
    case Tag::Decimal256: {
      std::string head = fmt::format("decimal256({}, {})", t.precision(), t.scale());
      if (target == T::Pandas)
        return refuse(head + " exceeds the 38-digit decimal precision pandas exchanges through Arrow");
      return refuse(fmt::format("{} requires a coefficient value cast and {} precision is limited to 38", head,
                                display));
    }
    case Tag::DateTime64: {
      TimeUnit u = t.unit();
      bool ok = false;
      std::string_view expected;
      switch (target) {
        case T::Spark: ok = u == TimeUnit::Microsecond; expected = "us"; break;
        // Relies on TimeUnit running from coarse to fine (day, second, millisecond, microsecond,
        // nanosecond), so this admits ms, us and ns. The interval layouts have still higher
        // values, but datetime64_datatype refuses units that are not resolutions.
        case T::Polars: ok = u >= TimeUnit::Millisecond; expected = "ms, us, or ns"; break;
        case T::Pandas: ok = u == TimeUnit::Nanosecond; expected = "ns"; break;
        default: ok = u >= TimeUnit::Microsecond; expected = "us or ns"; break;
      }
      // The time zone plays no part in the decision and stays on the kept type.
      if (ok) return kept(t);
      return resolution_error(target, path, "timestamp", expected, u);
    }
    case Tag::Date64:
      if (target == T::Pandas)
        return refuse("date64 milliseconds require a value cast to a pandas date32 day representation");
      return refuse(fmt::format("date64 milliseconds require a value cast to {} date32 days", display));
    case Tag::Time32:
    case Tag::Time64: {
      TimeUnit u = t.unit();
      std::string_view unit = time_unit_short_name(u);
      switch (target) {
        case T::Spark:
          return refuse(fmt::format("time-of-day compatibility is Spark-version-dependent and has no conservative "
                                    "common encoding, got {} of {}",
                                    t.name(), unit));
        case T::Pandas:
          return refuse(fmt::format(
              "pandas has no time-of-day dtype and materializes it as opaque objects, got {} of {}", t.name(), unit));
        case T::Polars:
          // Kind and unit must both fit. A time64 of microseconds is refused as well, since
          // turning 1 us into 1000 ns changes the stored numbers.
          if (tag == Tag::Time64 && u == TimeUnit::Nanosecond) return kept(t);
          return resolution_error(target, path, "time-of-day", "time64 of ns", u);
        default:
          if (tag == Tag::Time64 && u == TimeUnit::Microsecond) return kept(t);
          return resolution_error(target, path, "time-of-day", "us", u);
      }
    }
    case Tag::Duration32:
    case Tag::Duration64: {
      TimeUnit u = t.unit();
      switch (target) {
        case T::Spark:
          if (u == TimeUnit::Microsecond) return kept(t);
          return resolution_error(target, path, t.name(), "us", u);
        case T::Polars:
          if (u >= TimeUnit::Millisecond) return kept(t);
          return resolution_error(target, path, t.name(), "ms, us, or ns", u);
        case T::Pandas:
          if (u == TimeUnit::Nanosecond) return kept(t);
          return resolution_error(target, path, t.name(), "ns", u);
        default:
          return refuse(fmt::format("Iceberg has no elapsed-time type, got {}({})", t.name(),
                                    time_unit_short_name(u)));
      }
    }
    case Tag::Interval: {
      TimeUnit u = t.unit();
      std::string_view layout = time_unit_short_name(u);
      switch (target) {
        case T::Spark:
          if (u == TimeUnit::YearMonth) return kept(t);
          if (u == TimeUnit::DayTime)
            return refuse("Spark day-time intervals use duration(microsecond), not interval(day_time)");
          if (u == TimeUnit::MonthDayNano)
            return refuse("interval(month_day_nano) is not in the conservative cross-version Spark interchange "
                          "subset");
          return refuse(fmt::format("expected an interval layout, got interval({})", layout));
        case T::Polars:
          return refuse(fmt::format("Polars has no calendar interval type, got interval({})", layout));
        case T::Pandas:
          return refuse(fmt::format("a pandas IntervalDtype describes value bounds, not an Arrow calendar "
                                    "interval, got interval({})",
                                    layout));
        default:
          return refuse(fmt::format("Iceberg has no calendar interval type, got interval({})", layout));
      }
    }
    case Tag::Binary:
    case Tag::FixedBinary:
      // Iceberg keeps a fixed width, while the other targets lose it. A plain Binary comes out
      // equal to itself and therefore unchanged.
      if (target == T::Iceberg) return kept(t);
      return to(Tag::Binary);
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
    case Tag::SizedBinary:
      return to(Tag::Binary);
    case Tag::Uuid:
      if (target == T::Iceberg) return kept(t);
      return to(Tag::Utf8String);
    case Tag::Variant:
      switch (target) {
        case T::Iceberg: return kept(t);
        case T::Spark:
          return refuse("Spark's variant is Spark-4-only and has no conservative Arrow interchange encoding");
        case T::Polars: return refuse("Polars has no nested type; got variant");
        default: return refuse("pandas has no nested column type; got variant");
      }
    case Tag::Geometry:
    case Tag::Geography:
      switch (target) {
        case T::Iceberg: return kept(t);
        case T::Spark: return refuse(fmt::format("Spark has no first-class geospatial type; got {}", t.name()));
        case T::Polars: return refuse(fmt::format("Polars has no geospatial type; got {}", t.name()));
        default: return refuse(fmt::format("pandas has no geospatial column type; got {}", t.name()));
      }
    default:
      break;
  }
  if (t.is_string() || t.is_code() || t.family() == DataTypeKind::Text) return to(Tag::Utf8String);
  return refuse(fmt::format("expected a scalar datatype, got {}; this container is handled by the generic walker",
                            t.name()));
}

// Called once the type is known to differ. A field with extension keys is refused, because its
// metadata describes the old storage type and would end up on another one.
Result<Normalized<Field>> rebuild_field_for_target(T target, const Field& f, DataType new_type,
                                                   const ValuePath& path) {
  if (has_extension_keys(f)) {
    return compat_error(target, path,
                        "normalizing " + f.dtype().to_string() + " to " + new_type.to_string() +
                            " would relabel Arrow extension storage");
  }
  return Normalized<Field>{f.with_dtype(std::move(new_type)), true};
}

// Copies no child until one changes. With three children of which the second changes, i is 1:
// child 0 is copied over, child 1 is rebuilt, and child 2 then takes the normalize_child_field
// road whether it changes or not. If no child changes, the input type is returned and its block
// stays in use.
Result<Normalized<DataType>> normalize_struct_fields(T target, const DataType& t, ValuePath& path) {
  auto children = t.struct_fields();
  std::vector<Field> rebuilt;
  bool changed = false;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Field& child = children[i];
    StepGuard step(path, StepKind::Child, child.name());
    if (!changed) {
      KS_ASSIGN_OR_RETURN(Normalized<DataType> n, normalize_datatype_for_target(target, child.dtype(), path));
      if (!n.changed) continue;
      changed = true;
      rebuilt.reserve(children.size());
      rebuilt.insert(rebuilt.end(), children.begin(), children.begin() + static_cast<std::ptrdiff_t>(i));
      KS_ASSIGN_OR_RETURN(Normalized<Field> f, rebuild_field_for_target(target, child, std::move(n.value), path));
      rebuilt.push_back(std::move(f.value));
      continue;
    }
    KS_ASSIGN_OR_RETURN(Normalized<Field> f, normalize_child_field(target, child, path));
    rebuilt.push_back(std::move(f.value));
  }
  if (!changed) return kept(t);
  KS_ASSIGN_OR_RETURN(DataType s, struct_type_from_fields(std::move(rebuilt)));
  return Normalized<DataType>{std::move(s), true};
}

}  // namespace

Word compat_target_label(CompatibilityTarget target) noexcept { return row(target).label; }

// The match is exact, so "spark" gives index 1 while "Spark" is refused.
Result<CompatibilityTarget> compat_target_from_scheme(std::string_view scheme) {
  for (uint8_t i = 0; i < 5; ++i) {
    if (kTargets[i].scheme == scheme) return static_cast<CompatibilityTarget>(i);
  }
  return Error::invalid_data_type(
      "Compatibility",
      Text::copy_unchecked(fmt::format("expected one of arrow, spark, polars, pandas, iceberg, got {}", scheme)));
}

void write_value_path(std::string& out, const ValuePath& path) {
  for (const ValuePathStep& step : path) {
    switch (step.kind) {
      case StepKind::Child: {
        std::string_view name = step.name.view();
        // Digits count from the second byte on: a1 is written .a1, while 1a, an empty name and a
        // name with non-ASCII bytes go into brackets and quotes.
        bool plain = !name.empty() && name.size() <= 32;
        for (std::size_t i = 0; plain && i < name.size(); ++i) {
          char c = name[i];
          bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
          plain = letter || (i > 0 && c >= '0' && c <= '9');
        }
        if (plain) {
          out += '.';
          out += name;
        } else {
          out += '[';
          write_quoted(out, name);
          out += ']';
        }
        break;
      }
      case StepKind::Item: out += "[]"; break;
      case StepKind::Entries: out += ".entries"; break;
      case StepKind::DictionaryValues: out += ".dictionary_value"; break;
      case StepKind::RunEnds: out += ".run_ends"; break;
      case StepKind::RunEndValues: out += ".run_end_values"; break;
    }
  }
}

// Renders the path at once, because the guards take its steps off again while the error travels
// up. A Child step named orders followed by an Item step gives "$.orders[]: " and the reason; an
// empty path gives "$: ".
Error compat_error(CompatibilityTarget target, const ValuePath& path, std::string_view reason) {
  std::string message = "$";
  write_value_path(message, path);
  message += ": ";
  message += reason;
  return Error::invalid_data_type(row(target).label, Text::copy_unchecked(message));
}

// An unchanged type returns before the extension check in rebuild_field_for_target, so a field
// with extension keys passes as long as its storage type needs no change.
Result<Normalized<Field>> normalize_child_field(CompatibilityTarget target, const Field& f, ValuePath& path) {
  KS_ASSIGN_OR_RETURN(Normalized<DataType> n, normalize_datatype_for_target(target, f.dtype(), path));
  if (!n.changed) return Normalized<Field>{f, false};
  return rebuild_field_for_target(target, f, std::move(n.value), path);
}

Result<Normalized<DataType>> normalize_datatype_for_target(CompatibilityTarget target, const DataType& t,
                                                           ValuePath& path) {
  // Must come before the switch; otherwise arrow would have its dictionaries unwrapped and its
  // unions refused.
  if (target == T::Arrow) return kept(t);
  switch (t.tag()) {
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
    case Tag::FixedSizeSerie: {
      const Field& item = *t.item_field();
      StepGuard step(path, StepKind::Item, item.name());
      // The item is normalised before the container's own layout is considered, so a refused item
      // is reported with its path whatever happens to the outer kind.
      KS_ASSIGN_OR_RETURN(Normalized<Field> n, normalize_child_field(target, item, path));
      if (t.tag() == Tag::FixedSizeSerie && target == T::Polars) {
        if (!n.changed) return kept(t);
        KS_ASSIGN_OR_RETURN(DataType f, fixed_size_serie_datatype(std::move(n.value), static_cast<int32_t>(t.width_word())));
        return Normalized<DataType>{std::move(f), true};
      }
      // Views, large series and, outside Polars, fixed-size series become a plain Serie even when
      // the item is unchanged. A fixed-size serie gives up its length this way.
      if (t.tag() == Tag::Serie && !n.changed) return kept(t);
      return Normalized<DataType>{serie_datatype(Tag::Serie, std::move(n.value)), true};
    }
    case Tag::Struct:
      return normalize_struct_fields(target, t, path);
    case Tag::Union:
      return compat_error(target, path,
                          fmt::format("{} has no conservative tagged-union schema equivalent", row(target).display));
    case Tag::Dictionary: {
      StepGuard step(path, StepKind::DictionaryValues);
      KS_ASSIGN_OR_RETURN(Normalized<DataType> n,
                          normalize_datatype_for_target(target, t.dictionary_type()->value, path));
      // Changed is true even when the value type was kept, because the dictionary wrapper itself
      // is gone. The key type is dropped without being examined.
      return Normalized<DataType>{std::move(n.value), true};
    }
    case Tag::Map:
    case Tag::SortedMap: {
      if (target == T::Polars || target == T::Pandas) {
        return compat_error(target, path,
                            fmt::format("{} has no first-class map type; use a serie of key/value structs",
                                        row(target).display));
      }
      StepGuard step(path, StepKind::Entries);
      KS_ASSIGN_OR_RETURN(Normalized<Field> n, normalize_child_field(target, t.map_type()->entries, path));
      if (!n.changed) return kept(t);
      // The sorted flag is carried over, and map_datatype checks the rebuilt entries field again.
      KS_ASSIGN_OR_RETURN(DataType m, map_datatype(std::move(n.value), t.tag() == Tag::SortedMap));
      return Normalized<DataType>{std::move(m), true};
    }
    case Tag::RunEndEncoded: {
      const RunEndEncodedType* r = t.run_end_type();
      // Just the data type of the values field goes on from here, so extension keys on either of
      // the two fields would be lost. Both are therefore checked before the values are walked.
      if (has_extension_keys(r->run_ends)) {
        StepGuard step(path, StepKind::RunEnds);
        return compat_error(target, path,
                            "dropping run-end encoding would discard run-end extension storage metadata");
      }
      StepGuard step(path, StepKind::RunEndValues);
      if (has_extension_keys(r->values)) {
        return compat_error(target, path,
                            "dropping run-end encoding would discard logical-value extension storage metadata");
      }
      KS_ASSIGN_OR_RETURN(Normalized<DataType> n, normalize_datatype_for_target(target, r->values.dtype(), path));
      return Normalized<DataType>{std::move(n.value), true};
    }
    default:
      return normalize_leaf_for_target(target, t, path);
  }
}

namespace {
// The schema-limit walk over data types: children by the child table, and a
// dictionary's key and value types.
struct DatatypeTree {
  uint64_t child_count(const DataType* t) const {
    if (t->tag() == Tag::Dictionary) return 2;
    return datatype::child_count(*t);
  }
  const DataType* child(const DataType* t, uint64_t i) const {
    // The pointers lead into blocks held by the root type, so the root must outlive the walk.
    if (t->tag() == Tag::Dictionary) return i == 0 ? &t->dictionary_type()->key : &t->dictionary_type()->value;
    return &child_at(*t, i)->dtype();
  }
};
}  // namespace

Result<DataType> datatype_into_compat(DataType t, std::string_view target_text) {
  KS_ASSIGN_OR_RETURN(CompatibilityTarget target, compat_target_from_scheme(target_text));
  // The limits apply to arrow too, and they are checked before the recursive walk begins.
  KS_TRY(metadata::check_schema_limits<const DataType*>(&t, compat_target_label(target), DatatypeTree{}));
  if (target == T::Arrow) return t;
  // Placed after the arrow return, so arrow hands back its input without this validation.
  KS_TRY(validate_datatype(t));
  ValuePath path;
  KS_ASSIGN_OR_RETURN(Normalized<DataType> n, normalize_datatype_for_target(target, t, path));
  // The value is a member of a local, which a plain return would copy rather than move.
  return std::move(n.value);
}

Result<Field> field_into_compat(Field f, std::string_view target_text) {
  KS_ASSIGN_OR_RETURN(CompatibilityTarget target, compat_target_from_scheme(target_text));
  const DataType* root = &f.dtype();
  KS_TRY(metadata::check_schema_limits<const DataType*>(root, compat_target_label(target), DatatypeTree{}));
  if (target == T::Arrow) return f;
  ValuePath path;
  // The path starts empty, so the root field's own name does not appear in messages: a refusal at
  // the root begins with "$: ".
  KS_ASSIGN_OR_RETURN(Normalized<Field> n, normalize_child_field(target, f, path));
  return std::move(n.value);
}

}  // namespace kestrum::datatype
