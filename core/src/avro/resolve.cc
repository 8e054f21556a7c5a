/*
 * Resolves data written under one Avro schema into the shape of a reader's schema, in two phases.
 * Compiling walks both schemas together and yields a tree of plans; reader fields the writer lacks
 * get their default values built at this point, by the same code that turns a schema default into
 * a typed scalar. Decoding then walks a plan over the bytes in the writer's order, placing or
 * skipping each field. Record plans are also kept by writer and reader name, so a record that
 * contains itself can refer back to its own plan.
 */
#include "kestrum/avro/resolve.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrum/avro/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/variant/variant.h"

namespace kestrum::avro {

namespace {

using scalar::ScalarKind;

// Both forms count as an object, so record and map defaults may arrive as a struct or as a
// mapping.
bool is_object(const Scalar& v) { return v.kind() == ScalarKind::Struct || scalar::is_mapping_kind(v.kind()); }

Error default_error(AvroKind kind, const Scalar& value) {
  return error_avro_default_of_kind(kind, scalar::scalar_kind_name(value));
}

// One byte per code point 0 to 255.
Result<std::string> avro_default_bytes(const Scalar& value) {
  // Undoes the text form in which a schema spells bytes. U+00E9 is held as C3 A9: (0xC3 & 0x1F) <<
  // 6 is 0xC0, and 0xA9 & 0x3F adds 0x29, which gives the single byte E9.
  auto text = scalar::scalar_text(value);
  if (!text) return default_error(AvroKind::Bytes, value);
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(text->data());
  std::size_t n = text->size();
  for (std::size_t i = 0; i < n;) {
    uint32_t cp = p[i];
    std::size_t len = 1;
    if (cp >= 0xC0 && cp < 0xE0 && i + 1 < n) {
      cp = ((cp & 0x1F) << 6) | (p[i + 1] & 0x3F);
      // The two bytes of the sequence are consumed together; an ASCII character leaves the length
      // at 1.
      len = 2;
    } else if (cp >= 0x80) {
      // Leads of three and four byte sequences end here, since their code points cannot fit a
      // byte, and so does a two-byte lead that is the last byte of the text.
      return default_error(AvroKind::Bytes, value);
    }
    // Two-byte sequences reach up to U+07FF, so the range still needs a check: U+0100 is C4 80,
    // which gives 4 << 6 = 256 and is refused.
    if (cp > 0xFF) return default_error(AvroKind::Bytes, value);
    out += static_cast<char>(cp);
    i += len;
  }
  return out;
}

// Shared by record defaults and by decoding, so a Variant from either road passes the same checks.
// Metadata comes first, value second.
Result<Scalar> variant_from_fields(const Scalar& metadata, const Scalar& value) {
  if (!scalar::is_byte_kind(metadata.kind())) return avro_error(0, "expected a Variant metadata bytes field");
  if (!scalar::is_byte_kind(value.kind())) return avro_error(0, "expected a Variant value bytes field");
  // Called for its check alone: the result is dropped, and a payload it refuses ends the build
  // before the scalar is made.
  KS_TRY(variant::variant_value_payload(metadata.byte_payload(), value.byte_payload()));
  return Scalar::variant(metadata.byte_payload(), value.byte_payload());
}

// Builds the default of a whole record by walking the schema's fields, not the value's members.
// The entries therefore come out in schema order, and members that no field names are ignored.
Result<Scalar> record_default(const AvroRecord& r, const Scalar& value, const AvroNamedTypes& types, uint64_t depth) {
  std::vector<scalar::OwnedNamedValue> entries;
  for (const AvroField& f : r.fields) {
    const Scalar* member = scalar::scalar_member(value, f.name.view());
    if (member == nullptr) {
      // A member left out falls back to the field's own default, so {} is a valid record default
      // when every field declares one. That default is still in its raw schema form and goes
      // through the same conversion below.
      if (!f.default_value) {
        return avro_error(0, fmt::format("expected a default for {}.{} inside the record default", r.name.view(),
                                         f.name.view()));
      }
      member = &*f.default_value;
    }
    KS_ASSIGN_OR_RETURN(Scalar v, avro_default_value(f.type, *member, types, depth + 1));
    entries.emplace_back(f.name, std::move(v));
  }
  if (!r.variant) return scalar::record_scalar_from_fields(std::move(entries));
  // These point into the entries, which must not grow or move until the Variant is built.
  const Scalar* metadata = nullptr;
  const Scalar* payload = nullptr;
  for (const auto& [name, v] : entries) {
    if (name.view() == "metadata") {
      metadata = &v;
    } else if (name.view() == "value") {
      payload = &v;
    } else {
      return avro_error(0, "expected a Variant record field");
    }
  }
  if (metadata == nullptr) return avro_error(0, "expected a Variant metadata default");
  if (payload == nullptr) return avro_error(0, "expected a Variant value default");
  return variant_from_fields(*metadata, *payload);
}

}  // namespace

// Converts a raw default from a schema document into the scalar a decoded value of that type would
// have. Each case returns on success; a break means the value does not suit the type and leads to
// the common refusal at the end. Errors carry position 0, as there is no byte offset to report.
Result<Scalar> avro_default_value(const AvroNode& type, const Scalar& value, const AvroNamedTypes& types,
                                  uint64_t depth) {
  // Bounds the recursion. A record whose field refers back to the record and defaults to {} would
  // otherwise expand without end, since every expansion finds the member missing and takes the
  // default again.
  if (depth >= kAvroDefaultDepthLimit) {
    return avro_error(0, fmt::format("expected a default at most {} levels deep", kAvroDefaultDepthLimit));
  }
  AvroKind kind = type.kind();
  // Bounds are compared in 128 bits before narrowing, so an integer outside the range yields
  // nothing instead of wrapping. For an Int, 2147483647 passes and 2147483648 is refused.
  auto fits = [&](int128 lo, int128 hi) -> std::optional<int64_t> {
    auto i = scalar::scalar_signed_integer(value);
    if (!i || *i < lo || *i > hi) return std::nullopt;
    return static_cast<int64_t>(*i);
  };
  constexpr int128 kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int128 kI32Max = std::numeric_limits<int32_t>::max();
  constexpr int128 kI64Min = std::numeric_limits<int64_t>::min();
  constexpr int128 kI64Max = std::numeric_limits<int64_t>::max();
  switch (kind) {
    case AvroKind::Null:
      if (value.is_null()) return Scalar::null();
      break;
    case AvroKind::Boolean:
      if (value.kind() == ScalarKind::Boolean) return value;
      break;
    case AvroKind::Int:
      if (auto v = fits(kI32Min, kI32Max)) return Scalar::i32(static_cast<int32_t>(*v));
      break;
    case AvroKind::Long:
      if (auto v = fits(kI64Min, kI64Max)) return Scalar::i64(*v);
      break;
    case AvroKind::Float:
    case AvroKind::Double: {
      // Whole numbers are accepted for both floating kinds, so a default of 1 becomes 1.0. An
      // integer outside the 64-bit range leaves this empty and is refused.
      std::optional<double> d;
      if (scalar::is_float_kind(value.kind())) {
        d = value.float_value();
      } else if (auto v = fits(kI64Min, kI64Max)) {
        d = static_cast<double>(*v);
      }
      if (!d) break;
      if (kind == AvroKind::Float) return avro_float_value(static_cast<float>(*d));
      return avro_double_value(*d);
    }
    case AvroKind::Bytes: {
      KS_ASSIGN_OR_RETURN(std::string b, avro_default_bytes(value));
      return Scalar::bytes(b);
    }
    case AvroKind::String:
    case AvroKind::Enum:
      if (auto text = scalar::scalar_text(value)) return Scalar::string(Text::copy_unchecked(*text));
      break;
    case AvroKind::Date:
    case AvroKind::TimeMillis:
      if (auto v = fits(kI32Min, kI32Max)) return avro_temporal_value(kind, *v);
      break;
    case AvroKind::TimeMicros:
    case AvroKind::TimestampMillis:
    case AvroKind::TimestampMicros:
    case AvroKind::TimestampNanos:
    case AvroKind::LocalTimestampMillis:
    case AvroKind::LocalTimestampMicros:
    case AvroKind::LocalTimestampNanos:
      if (auto v = fits(kI64Min, kI64Max)) return avro_temporal_value(kind, *v);
      break;
    case AvroKind::Uuid:
      if (auto text = scalar::scalar_text(value)) {
        return avro_logical_value(type, Scalar::string(Text::copy_unchecked(*text)));
      }
      break;
    case AvroKind::Decimal: {
      KS_ASSIGN_OR_RETURN(std::string b, avro_default_bytes(value));
      // An int128 has room for any value of 38 digits, as 10^38 is below 2^127; a higher precision
      // is tried in 256 bits. Testing the bytes first lets an unfit default be reported as a
      // default error, not as a decoding error.
      const bool held = type.as_decimal().precision > 38 ? avro_decimal_bytes_to_i256(b).has_value()
                                                         : avro_decimal_bytes_to_i128(b).has_value();
      if (!held) return default_error(AvroKind::Decimal, value);
      return avro_decimal_value(type, b, 0);
    }
    case AvroKind::Duration:
    case AvroKind::Fixed:
    case AvroKind::FixedUuid: {
      KS_ASSIGN_OR_RETURN(std::string b, avro_default_bytes(value));
      uint64_t size = type.as_fixed().size;
      // The length is that of the decoded bytes, not of the text: four characters U+00FF take
      // eight bytes as UTF-8 but fill a fixed of size 4.
      if (b.size() != size) {
        return avro_error(0, fmt::format("expected a fixed default of {} bytes, got {}", size, b.size()));
      }
      // A duration goes through the decoder used for data, so its months, days and milliseconds
      // are split in the same way for defaults and for stored values.
      if (kind == AvroKind::Duration) {
        KS_ASSIGN_OR_RETURN(Scalar v, decode_avro_duration(b, 0));
        return avro_logical_value(type, std::move(v));
      }
      return avro_logical_value(type, Scalar::bytes(b));
    }
    case AvroKind::Record:
      if (is_object(value)) return record_default(type.as_record(), value, types, depth);
      break;
    case AvroKind::Array:
      if (scalar::is_serie_kind(value.kind())) {
        std::vector<Scalar> items;
        for (const Scalar& item : value.serie_items()) {
          // The first element that does not convert fails the whole array; no partial default is
          // returned.
          KS_ASSIGN_OR_RETURN(Scalar v, avro_default_value(type.inner(), item, types, depth + 1));
          items.push_back(std::move(v));
        }
        return scalar::serie_scalar_from_values(std::move(items));
      }
      break;
    case AvroKind::Map:
      // A JSON object reaches here as a struct value; its members are the entries.
      if (is_object(value)) {
        std::vector<std::pair<Scalar, Scalar>> pairs;
        if (value.kind() == ScalarKind::Struct) {
          for (const auto& [name, item] : value.record_entries()) {
            KS_ASSIGN_OR_RETURN(Scalar v, avro_default_value(type.inner(), item, types, depth + 1));
            pairs.emplace_back(Scalar::string(name), std::move(v));
          }
        } else {
          for (const auto& [key, item] : value.mapping_pairs()) {
            KS_ASSIGN_OR_RETURN(Scalar v, avro_default_value(type.inner(), item, types, depth + 1));
            pairs.emplace_back(key, std::move(v));
          }
        }
        return scalar::mapping_scalar_from_pairs(std::move(pairs));
      }
      break;
    case AvroKind::Union:
      // A union's default belongs to its first branch, as the Avro specification has it. Null
      // therefore suits ["null", "string"] but is refused for ["string", "null"]. A union without
      // branches falls through to the refusal.
      if (!type.branches().empty()) return avro_default_value(type.branches().front(), value, types, depth + 1);
      break;
    case AvroKind::Named:
      // Following a reference costs a level, so a chain of references stays under the depth limit
      // too. An unknown name is refused as a default of kind "reference".
      if (const AvroNode* def = find_avro_named_type(types, type.reference().view())) {
        return avro_default_value(*def, value, types, depth + 1);
      }
      break;
  }
  return default_error(kind, value);
}

// ---- Compiling ------------------------------------------------------------------------------

namespace {

// Borrows the name and the aliases from a node, so it must not outlive that node. The alias
// pointer is always set.
struct NamedInfo {
  std::string_view name;
  const std::vector<Text>* aliases;
};

// Gives the declared name of the kinds that have one. A decimal has a name when it lies on a
// fixed, and none when it lies on bytes. References yield nothing, so callers look them up first.
std::optional<NamedInfo> named_info(const AvroNode& node) {
  switch (node.kind()) {
    case AvroKind::Record: return NamedInfo{node.as_record().name.view(), &node.as_record().aliases};
    case AvroKind::Enum: return NamedInfo{node.as_enum().name.view(), &node.as_enum().aliases};
    case AvroKind::Fixed:
    case AvroKind::Duration:
    case AvroKind::FixedUuid: return NamedInfo{node.as_fixed().name.view(), &node.as_fixed().aliases};
    case AvroKind::Decimal:
      if (node.as_decimal().fixed) return NamedInfo{node.as_decimal().fixed->name.view(), &node.as_decimal().fixed->aliases};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Drops the namespace: "a.b.User" becomes "User", and a name without a dot comes back whole.
std::string_view simple_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Tries the full names, then the reader's aliases against the writer's full name, then the simple
// names. The order of arguments matters, as the writer's aliases are not consulted. By the last
// rule "old.User" and "new.User" match without an alias.
bool avro_names_match(const AvroNode& w, const AvroNode& r) {
  auto wn = named_info(w);
  auto rn = named_info(r);
  if (!wn || !rn) return false;
  if (wn->name == rn->name) return true;
  for (const Text& alias : *rn->aliases) {
    if (alias.view() == wn->name) return true;
  }
  return simple_name(wn->name) == simple_name(rn->name);
}

// Tells whether a value of the first wire kind may be read as the second. Numbers only widen: Int
// to Double holds, Double to Int does not. Bytes and String convert both ways. Fixed has rules of
// its own at the call site.
bool promotes(AvroWireKind from, AvroWireKind to) {
  if (from == to) return true;
  switch (from) {
    case AvroWireKind::Int: return to == AvroWireKind::Long || to == AvroWireKind::Float || to == AvroWireKind::Double;
    case AvroWireKind::Long: return to == AvroWireKind::Float || to == AvroWireKind::Double;
    case AvroWireKind::Float: return to == AvroWireKind::Double;
    case AvroWireKind::Bytes: return to == AvroWireKind::String;
    case AvroWireKind::String: return to == AvroWireKind::Bytes;
    default: return false;
  }
}

std::string kind_and_name(const AvroNode& node) {
  std::string out(node.kind_name());
  if (auto info = named_info(node)) {
    out += ' ';
    out += info->name;
  }
  return out;
}

// Names both sides by kind and declared name, so two records that differ only in name can be told
// apart in the message.
Error avro_type_mismatch(const AvroNode& w, const AvroNode& r) {
  return avro_error(0, fmt::format("expected a reader type resolving Avro {}, got {}", kind_and_name(w),
                                   kind_and_name(r)));
}

using PlanKey = std::pair<std::string, std::string>;

// State shared by one whole compilation. Code that tries a pairing which may fail must put the map
// back afterwards, as a failed record leaves its key behind without a plan.
struct PlanContext {
  const AvroNamedTypes& writer_types;
  const AvroNamedTypes& reader_types;
  // A key with no plan is being compiled.
  std::map<PlanKey, std::shared_ptr<const AvroRecordPlan>> in_progress;
};

Result<AvroPlan> compile_plan(PlanContext& ctx, const AvroNode& w, const AvroNode& r);

// Makes one step per writer field, in the writer's order, because the bytes can only be read in
// that order. Each step either points to a slot, the index of a reader field, or carries the type
// to skip. Reader fields left unmatched are filled from defaults.
Result<std::shared_ptr<const AvroRecordPlan>> compile_record_plan(PlanContext& ctx, const AvroRecord& w,
                                                                  const AvroRecord& r) {
  auto plan = std::make_shared<AvroRecordPlan>();
  std::vector<bool> matched(r.fields.size(), false);
  for (const AvroField& f : w.fields) {
    std::optional<std::size_t> found;
    // Names are tried over all reader fields before any alias, so an alias cannot take a writer
    // field that another reader field names exactly.
    for (std::size_t k = 0; k < r.fields.size() && !found; ++k) {
      if (r.fields[k].name == f.name) found = k;
    }
    for (std::size_t k = 0; k < r.fields.size() && !found; ++k) {
      for (const Text& alias : r.fields[k].aliases) {
        if (alias == f.name) {
          found = k;
          break;
        }
      }
    }
    AvroRecordStep step;
    if (found) {
      matched[*found] = true;
      auto compiled = compile_plan(ctx, f.type, r.fields[*found].type);
      if (!compiled) {
        // Each enclosing record adds its own prefix on the way out, so a nested failure reads as a
        // path from the outside in, as in "Outer.a: Inner.b: expected ...".
        return prefix_avro_error(std::move(compiled).error(),
                                 fmt::format("{}.{}", r.name.view(), r.fields[*found].name.view()));
      }
      step.read = true;
      step.plan = std::move(*compiled);
      step.slot = *found;
    } else {
      // The dropped field's writer type is kept, because its bytes still have to be walked to find
      // where the next field starts.
      step.skip_node = f.type;
    }
    plan->steps.push_back(std::move(step));
  }
  for (std::size_t j = 0; j < r.fields.size(); ++j) {
    if (matched[j]) continue;
    const AvroField& field = r.fields[j];
    if (!field.default_value) {
      return avro_error(0, fmt::format("expected the writer to carry {}.{} or the reader to declare a default",
                                       r.name.view(), field.name.view()));
    }
    // Defaults are converted once here, not per row. A bad default thus fails the compilation, but
    // only if the writer lacks the field: the default of a matched field is not looked at.
    auto value = avro_default_value(field.type, *field.default_value, ctx.reader_types, 0);
    if (!value) {
      return prefix_avro_error(std::move(value).error(), fmt::format("{}.{}", r.name.view(), field.name.view()));
    }
    plan->defaults.emplace_back(j, std::move(*value));
  }
  if (r.variant) {
    plan->variant = true;
    std::optional<std::size_t> metadata;
    std::optional<std::size_t> value;
    // Remembers where the two parts lie among the reader's fields, since the schema may declare
    // them in either order. The names list stays empty for a Variant, so its length must not be
    // used as the slot count.
    for (std::size_t k = 0; k < r.fields.size(); ++k) {
      if (!metadata && r.fields[k].name.view() == "metadata") metadata = k;
      if (!value && r.fields[k].name.view() == "value") value = k;
    }
    if (!metadata) return avro_error(0, "expected a variant field metadata");
    if (!value) return avro_error(0, "expected a variant field value");
    plan->metadata_slot = *metadata;
    plan->value_slot = *value;
  } else {
    for (const AvroField& f : r.fields) plan->names.push_back(f.name);
  }
  return std::shared_ptr<const AvroRecordPlan>(std::move(plan));
}

// Picks the reader branch for a writer type that is not a union: branches sharing its full name or
// alias first, then the others as declared, and the first that compiles wins. A writer int against
// ["null", "double", "int"] is therefore read as double, because the promotion succeeds before the
// exact kind is tried.
Result<AvroPlan> compile_reader_union(PlanContext& ctx, const AvroNode& w, const AvroNode& r) {
  const AvroBranches& branches = r.branches();
  std::vector<std::size_t> order;
  if (auto wn = named_info(w)) {
    for (std::size_t i = 0; i < branches.size(); ++i) {
      const AvroNode* b = &branches[i];
      if (b->kind() == AvroKind::Named) b = find_avro_named_type(ctx.reader_types, b->reference().view());
      // An unknown reference gets no priority here but stays in the second pass, where compiling
      // it fails like any other branch.
      if (b == nullptr) continue;
      auto bn = named_info(*b);
      if (!bn) continue;
      // Agreement on the simple name alone gives no priority, though such a branch can still be
      // chosen in the second pass.
      bool hit = bn->name == wn->name;
      for (const Text& alias : *bn->aliases) hit = hit || alias.view() == wn->name;
      if (hit) order.push_back(i);
    }
  }
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  }
  // A branch that fails midway may leave record keys without plans. If they stayed, a later branch
  // meeting the same pair would take it as already under way and refer to a plan that never gets
  // finished. The snapshot is copied back, not moved, since several branches may fail.
  auto snapshot = ctx.in_progress;
  for (std::size_t i : order) {
    auto plan = compile_plan(ctx, w, branches[i]);
    if (plan) return plan;
    ctx.in_progress = snapshot;
  }
  return avro_error(0, fmt::format("expected a reader union branch resolving Avro {}, got none of {} branches",
                                   w.kind_name(), branches.size()));
}

// Pairs one writer type with one reader type. References are followed first, each in its own
// schema's names. The writer's union is opened before the reader's, so every writer branch is
// matched against the reader's complete union and may settle on a different branch of it.
Result<AvroPlan> compile_plan(PlanContext& ctx, const AvroNode& w, const AvroNode& r) {
  if (w.kind() == AvroKind::Named) {
    const AvroNode* def = find_avro_named_type(ctx.writer_types, w.reference().view());
    if (def == nullptr) return error_avro_declared_type(w.reference().view());
    return compile_plan(ctx, *def, r);
  }
  if (r.kind() == AvroKind::Named) {
    const AvroNode* def = find_avro_named_type(ctx.reader_types, r.reference().view());
    if (def == nullptr) return error_avro_declared_type(r.reference().view());
    return compile_plan(ctx, w, *def);
  }
  AvroPlan plan;
  if (w.kind() == AvroKind::Union) {
    auto branches = std::make_shared<std::vector<AvroPlan>>();
    for (const AvroNode& branch : w.branches()) {
      auto snapshot = ctx.in_progress;
      auto compiled = compile_plan(ctx, branch, r);
      if (compiled) {
        branches->push_back(std::move(*compiled));
      } else {
        // A branch that does not resolve is kept with its message instead of failing the
        // compilation, since the data may never use it. With writer ["null", "string"] and reader
        // "string", branch 1 decodes and only a datum on branch 0 is refused. Leaving the branch
        // out would shift the indexes that the data stores.
        ctx.in_progress = std::move(snapshot);
        AvroPlan unresolvable;
        unresolvable.kind = AvroPlan::Kind::Unresolvable;
        unresolvable.message = compiled.error().message();
        branches->push_back(std::move(unresolvable));
      }
    }
    plan.kind = AvroPlan::Kind::WriterUnion;
    plan.branches = std::move(branches);
    return plan;
  }
  if (r.kind() == AvroKind::Union) return compile_reader_union(ctx, w, r);
  switch (w.kind()) {
    case AvroKind::Record: {
      if (r.kind() != AvroKind::Record || !avro_names_match(w, r)) return avro_type_mismatch(w, r);
      // The key holds both names, because one writer record may be read as different reader
      // records in different places.
      PlanKey key{std::string(w.as_record().name.view()), std::string(r.as_record().name.view())};
      // True while the pair is being compiled and also once it is done. The first case ends the
      // recursion for records that contain themselves, the second avoids compiling a repeated pair
      // twice.
      if (ctx.in_progress.contains(key)) {
        plan.kind = AvroPlan::Kind::NamedRecord;
        plan.names = std::move(key);
        return plan;
      }
      // The key must be in place before the fields are compiled, or a field referring back to this
      // record would start the same work again.
      ctx.in_progress.emplace(key, nullptr);
      KS_ASSIGN_OR_RETURN(auto record, compile_record_plan(ctx, w.as_record(), r.as_record()));
      ctx.in_progress[key] = record;
      plan.kind = AvroPlan::Kind::Record;
      plan.record = std::move(record);
      return plan;
    }
    case AvroKind::Enum: {
      if (r.kind() != AvroKind::Enum || !avro_names_match(w, r)) return avro_type_mismatch(w, r);
      auto e = std::make_shared<AvroEnumPlan>();
      const AvroEnum& we = w.as_enum();
      const AvroEnum& re = r.as_enum();
      // Indexed by the writer's symbol number. With writer symbols A, B, C and reader symbols C, A
      // with default A, the table is A, nothing, C, so a stored 1 falls to the default A.
      for (const Text& symbol : we.symbols) {
        auto it = std::find(re.symbols.begin(), re.symbols.end(), symbol);
        e->symbols.push_back(it == re.symbols.end() ? std::nullopt : std::optional<Text>(*it));
      }
      // A default outside the reader's own symbols is dropped, and unmatched writer symbols are
      // then refused during decoding.
      if (re.default_symbol &&
          std::find(re.symbols.begin(), re.symbols.end(), *re.default_symbol) != re.symbols.end()) {
        e->default_symbol = re.default_symbol;
      }
      // Kept so that a refusal can name the symbol that the reader lacks.
      e->writer_symbols = we.symbols;
      plan.kind = AvroPlan::Kind::Enum;
      plan.enumeration = std::move(e);
      return plan;
    }
    case AvroKind::Array:
    case AvroKind::Map: {
      if (r.kind() != w.kind()) return avro_type_mismatch(w, r);
      KS_ASSIGN_OR_RETURN(AvroPlan inner, compile_plan(ctx, w.inner(), r.inner()));
      plan.kind = w.kind() == AvroKind::Array ? AvroPlan::Kind::Array : AvroPlan::Kind::Map;
      plan.inner = std::make_shared<const AvroPlan>(std::move(inner));
      return plan;
    }
    default: break;
  }
  auto wc = avro_wire_class(w);
  auto rc = avro_wire_class(r);
  if (!wc || !rc) return avro_type_mismatch(w, r);
  // Two fixed types need equal sizes and matching names, while other leaves follow the promotion
  // rules. A fixed never pairs with bytes, because neither side of this choice allows it.
  bool resolves = wc->kind == AvroWireKind::Fixed
                      ? rc->kind == AvroWireKind::Fixed && rc->size == wc->size && avro_names_match(w, r)
                      : promotes(wc->kind, rc->kind);
  if (!resolves) return avro_type_mismatch(w, r);
  plan.kind = AvroPlan::Kind::Leaf;
  // The writer's wire class says how the bytes are read, and the reader's node says what value
  // they become. Both are needed for a promotion such as int to long.
  plan.wire = *wc;
  plan.reader = r;
  return plan;
}

}  // namespace

// Entry point of the compile phase. Both schemas must hold their table of named types, as both are
// dereferenced here.
Result<std::shared_ptr<const AvroResolution>> compile_avro_resolution(const AvroSchema& writer,
                                                                      const AvroSchema& reader) {
  PlanContext ctx{*writer.named_types, *reader.named_types, {}};
  KS_ASSIGN_OR_RETURN(AvroPlan root, compile_plan(ctx, writer.root, reader.root));
  auto resolution = std::make_shared<AvroResolution>();
  resolution->root = std::move(root);
  for (auto& [key, plan] : ctx.in_progress) {
    // Finished record plans are filed under their name pair, where decoding looks up back
    // references. Keys without a plan are left out.
    if (plan) resolution->records.emplace(key, plan);
  }
  // The type tables stay with the resolution: skipping a dropped field during decoding may have to
  // follow references among the writer's types.
  resolution->writer_types = writer.named_types;
  resolution->reader_types = reader.named_types;
  return std::shared_ptr<const AvroResolution>(std::move(resolution));
}

// ---- Decoding under a plan --------------------------------------------------------------

namespace {

// One walk over the input. The cursor and the node budget are the caller's own, so what is read
// and spent here carries over to the next datum. The resolution must outlive the walk.
struct PlanWalk {
  const AvroResolution& resolution;
  AvroDatumContext writer;  // the writer's types and the limits, for skipping
  AvroCursor& cur;
  uint64_t& remaining;

  Status node() { return take_datum_node(writer.limits.max_nodes, remaining); }
  Result<uint64_t> level(uint64_t depth) { return enter_datum_level(writer.limits.max_depth, depth); }

  // Fills one value per slot, first from the defaults and then from the steps. The two do not
  // collide, since defaults exist only for reader fields that no writer field matched.
  Result<Scalar> record(const AvroRecordPlan& plan, uint64_t depth) {
    KS_TRY(node());
    KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
    std::size_t slots = plan.variant ? 2 : plan.names.size();
    std::vector<Scalar> values(slots);
    // For a Variant, places metadata at 0 and value at 1 whatever the declared order. If the
    // reader declares value first, metadata_slot is 1 and maps to 0. Other records keep their
    // field index.
    auto slot_of = [&](std::size_t k) -> Result<std::size_t> {
      if (!plan.variant) return k;
      if (k == plan.metadata_slot) return std::size_t{0};
      if (k == plan.value_slot) return std::size_t{1};
      return avro_error(0, "expected a resolved Variant field");
    };
    for (const auto& [k, v] : plan.defaults) {
      KS_ASSIGN_OR_RETURN(std::size_t s, slot_of(k));
      values[s] = v;
    }
    for (const AvroRecordStep& step : plan.steps) {
      if (!step.read) {
        // Skipped data counts against the same depth and node limits as decoded data, so a dropped
        // field cannot get round them.
        KS_TRY(skip_avro_datum(writer, step.skip_node, cur, inner, remaining));
        continue;
      }
      KS_ASSIGN_OR_RETURN(std::size_t s, slot_of(step.slot));
      KS_ASSIGN_OR_RETURN(values[s], decode(step.plan, inner));
    }
    if (plan.variant) return variant_from_fields(values[0], values[1]);
    std::vector<scalar::OwnedNamedValue> entries;
    entries.reserve(slots);
    for (std::size_t k = 0; k < slots; ++k) entries.emplace_back(plan.names[k], std::move(values[k]));
    return scalar::record_scalar_from_fields(std::move(entries));
  }

  Result<Scalar> decode(const AvroPlan& plan, uint64_t depth) {
    switch (plan.kind) {
      case AvroPlan::Kind::Leaf:
        KS_TRY(node());
        return decode_avro_leaf(cur, plan.wire, plan.reader);
      case AvroPlan::Kind::Record: return record(*plan.record, depth);
      // The reference takes a level of its own and the record then takes another, so data nested
      // through back references reaches the depth limit sooner than its record count suggests.
      case AvroPlan::Kind::NamedRecord: {
        auto it = resolution.records.find(plan.names);
        if (it == resolution.records.end()) {
          return avro_error(0, fmt::format("expected a compiled plan for {} as {}", plan.names.first, plan.names.second));
        }
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        return record(*it->second, inner);
      }
      case AvroPlan::Kind::Array:
      case AvroPlan::Kind::Map: {
        KS_TRY(node());
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        bool is_map = plan.kind == AvroPlan::Kind::Map;
        std::vector<Scalar> items;
        std::vector<std::pair<Scalar, Scalar>> pairs;
        while (true) {
          KS_ASSIGN_OR_RETURN(AvroBlockCount block, read_avro_block_count(cur));
          // Blocks follow one another until one has count 0, so an empty array or map is that
          // single count.
          if (block.count == 0) break;
          for (uint64_t i = 0; i < block.count; ++i) {
            if (is_map) {
              // A map entry spends one node for its key besides those of its value. For arrays the
              // items spend their own, which bounds a block that claims many items of a type
              // without bytes, such as null.
              KS_TRY(node());
              KS_ASSIGN_OR_RETURN(std::string_view key, read_avro_bytes(cur));
              // Must precede the unchecked copy below, which relies on the key being valid text.
              if (!is_valid_utf8(key)) return error_avro_map_key_utf8(cur.position, utf8_fault_detail(key));
              KS_ASSIGN_OR_RETURN(Scalar v, decode(*plan.inner, inner));
              pairs.emplace_back(Scalar::string(Text::copy_unchecked(key)), std::move(v));
            } else {
              KS_ASSIGN_OR_RETURN(Scalar v, decode(*plan.inner, inner));
              items.push_back(std::move(v));
            }
          }
        }
        if (is_map) return scalar::mapping_scalar_from_pairs(std::move(pairs));
        return scalar::serie_scalar_from_values(std::move(items));
      }
      case AvroPlan::Kind::Enum: {
        KS_TRY(node());
        KS_ASSIGN_OR_RETURN(int64_t index, read_avro_long(cur));
        const AvroEnumPlan& e = *plan.enumeration;
        // The sign is tested before the cast, as a negative index would turn into a huge unsigned
        // one and be hard to tell from a real count.
        if (index < 0 || static_cast<uint64_t>(index) >= e.symbols.size()) {
          return error_avro_enum_index(cur.position, e.symbols.size(), index);
        }
        const auto& symbol = e.symbols[static_cast<std::size_t>(index)];
        if (symbol) return Scalar::string(*symbol);
        if (e.default_symbol) return Scalar::string(*e.default_symbol);
        return error_avro_reader_symbol(cur.position, e.writer_symbols[static_cast<std::size_t>(index)].view());
      }
      case AvroPlan::Kind::WriterUnion: {
        KS_TRY(node());
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        KS_ASSIGN_OR_RETURN(int64_t index, read_avro_long(cur));
        const auto& branches = *plan.branches;
        // The plans lie in the writer's branch order, so the stored index selects directly.
        // Branches that did not resolve are counted as well.
        if (index < 0 || static_cast<uint64_t>(index) >= branches.size()) {
          return error_avro_union_branch(cur.position, branches.size(), index);
        }
        return decode(branches[static_cast<std::size_t>(index)], inner);
      }
      // The mismatch found while compiling surfaces here, now with the byte offset of the datum
      // that uses the branch.
      case AvroPlan::Kind::Unresolvable: return avro_error(cur.position, plan.message);
    }
    return Scalar::null();
  }
};

}  // namespace

// Decodes one datum under any plan of the resolution, starting at the given depth. The cursor and
// the remaining budget are advanced in place, so a caller reading several datums can share one
// budget among them.
Result<Scalar> decode_avro_datum_with_plan(const AvroResolution& resolution, const DocumentLimits& limits,
                                           const AvroPlan& plan, AvroCursor& cursor, uint64_t depth,
                                           uint64_t& remaining) {
  PlanWalk walk{resolution, AvroDatumContext{resolution.writer_types.get(), limits}, cursor, remaining};
  return walk.decode(plan, depth);
}

}  // namespace kestrum::avro
