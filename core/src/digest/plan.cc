/*
 * Walks a schema level by level and turns its digest declarations into positions, algorithms and
 * casts, without looking at row data. plan_digest_holders recurses into Struct fields first, then
 * takes its own fields in order: it refuses keys below a non-Struct field, checks that the stored
 * keys can be read, refuses keys on a field that is no holder, and hands a holder to plan_holder.
 * That order matters, because plan_holder dereferences what the key check has shown to be
 * readable. Refusals tied to an entry name its key and the field's path; unsuitable storage is
 * reported as an incompatible schema.
 */
#include "kestrum/digest/plan.h"

#include <arrow/type.h>

#include <set>

#include "kestrum/datatype/params.h"
#include "kestrum/digest/declaration.h"
#include "kestrum/error/quoted.h"
#include "kestrum/metadata/field_path_list.h"
#include "kestrum/value/defaults.h"

namespace kestrum::digest {
namespace {

using datatype::DataTypeKindTag;
using field::Field;

std::unexpected<ArrowRecordError> core_failure(Error error) {
  return std::unexpected(ArrowRecordError::core(std::move(error)));
}
// For refusals about the shape of the schema rather than an entry's value: storage that suits no
// algorithm, and a default source with several direct holders.
std::unexpected<ArrowRecordError> schema_failure(std::string text) {
  return std::unexpected(ArrowRecordError::incompatible_schema(Text::from_lossy(text)));
}
std::unexpected<ArrowRecordError> holder_failure(std::string_view key, std::string_view path, std::string_view detail) {
  return core_failure(holder_metadata_error(key, path, detail));
}

// Meant for messages, not for resolving: names are joined as they stand, so a field "b.c" below
// "$.a" shows as "$.a.b.c", just like a field c inside b.
std::string child_path(std::string_view level, const Field& field) {
  std::string out(level);
  out.push_back('.');
  out.append(field.name().view());
  return out;
}

bool is_struct(const Field& field) { return field.tag() == DataTypeKindTag::Struct; }

// Answers a literal, so the view stays valid after the call. A name that is not tested here falls
// through to the unit key, so pass just the four names that first_holder_key lists.
std::string_view key_of(std::string_view name) {
  if (name == "sources") return "DIGEST:sources";
  if (name == "algorithm") return "DIGEST:algorithm";
  if (name == "time") return "DIGEST:time";
  return "DIGEST:unit";
}

// The stored DIGEST keys other than the role, checked one by one in the
// order of the declaration's rules: a malformed value names its fault
// before the key's misplacement does.
ArrowResult<bool> read_stored_keys(const Field& field, std::string_view path) {
  if (std::optional<Text> sources = digest_property(field, "sources")) {
    auto read = metadata::parse_field_path_list(Text::from_static("DIGEST:sources"), sources->view());
    if (!read) return holder_failure("DIGEST:sources", path, "cannot read stored sources: " + read.error().message());
  }
  if (auto algorithm = read_digest_algorithm(field); !algorithm)
    return holder_failure("DIGEST:algorithm", path, "cannot read stored algorithm: " + algorithm.error().message());
  if (auto unit = read_digest_unit(field); !unit)
    return holder_failure("DIGEST:unit", path, "cannot read stored unit: " + unit.error().message());
  // The time entry is not read above, because its text can be judged only against the fields of
  // the level; plan_holder does that by resolving it. The value true means nothing beyond success.
  return true;
}

// The first DIGEST key other than the role that stands on `field`.
std::optional<std::string_view> first_holder_key(const Field& field) {
  // A field that carries several of these is refused for the first one in this order.
  for (std::string_view name : {"sources", "algorithm", "time", "unit"})
    if (digest_property(field, name)) return key_of(name);
  return std::nullopt;
}

std::string belongs_only(std::string_view key) { return std::string(key) + " belongs only to a digest holder"; }

// The fields one step below a non-Struct field, as the walk for misplaced
// keys sees them.
std::vector<Field> children_below(const Field& field) {
  std::vector<Field> out;
  const datatype::DataType& t = field.dtype();
  switch (field.tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::SerieView:
    case DataTypeKindTag::FixedSizeSerie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::LargeSerieView:
      if (t.item_field() != nullptr) out.push_back(*t.item_field());
      break;
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap:
      if (t.map_type() != nullptr) out.push_back(t.map_type()->entries);
      break;
    case DataTypeKindTag::Union:
      for (const datatype::UnionMember& m : t.union_members()) out.push_back(m.field);
      break;
    case DataTypeKindTag::RunEndEncoded:
      if (t.run_end_type() != nullptr) {
        out.push_back(t.run_end_type()->run_ends);
        out.push_back(t.run_end_type()->values);
      }
      break;
    case DataTypeKindTag::Dictionary:
      if (t.dictionary_type() != nullptr) {
        // The value type's own children; a dictionary has no child field.
        Field value = field::new_field(Text::from_static("value"), t.dictionary_type()->value, true);
        // The temporary field only carries the value type into the recursion; its name "value"
        // never appears in a path, since just its children are returned.
        return children_below(value);
      }
      break;
    case DataTypeKindTag::Struct:
      // Reached from within the walk, for instance for the Struct items of a Serie; the planner
      // does not start the walk on a Struct.
      for (const Field& f : t.struct_fields()) out.push_back(f);
      break;
    default: break;
  }
  return out;
}

// No holder and no other DIGEST key stands below a field that is not a
// Struct of the level: no fill descends there.
ArrowResult<bool> check_nested_digest_keys(const Field& field, std::string_view path, std::string_view start) {
  // The field passed in is not examined itself; plan_digest_holders checks its own keys
  // afterwards. A child is judged before its subtree, so within one branch the outermost fault is
  // reported first.
  for (const Field& child : children_below(field)) {
    std::string here = child_path(path, child);
    // The path grows with the depth while `start` stays the field the walk began at. A holder deep
    // inside $.a is therefore reported under its full path, with $.a named as the field no fill
    // descends into.
    if (is_digest_holder(child))
      return holder_failure("DIGEST:role", here,
                            "a holder is filled as a Struct column, and no fill descends into " + std::string(start));
    // A key found here is refused either way; parsing it only chooses between reporting a
    // malformed value and reporting the misplacement.
    if (std::optional<Text> sources = digest_property(child, "sources")) {
      auto read = metadata::parse_field_path_list(Text::from_static("DIGEST:sources"), sources->view());
      return holder_failure("DIGEST:sources", here,
                            read ? belongs_only("DIGEST:sources")
                                 : "cannot read stored sources: " + read.error().message());
    }
    if (digest_property(child, "algorithm")) {
      auto read = read_digest_algorithm(child);
      return holder_failure("DIGEST:algorithm", here,
                            read ? belongs_only("DIGEST:algorithm")
                                 : "cannot read stored algorithm: " + read.error().message());
    }
    if (digest_property(child, "time")) return holder_failure("DIGEST:time", here, belongs_only("DIGEST:time"));
    if (digest_property(child, "unit")) {
      auto read = read_digest_unit(child);
      return holder_failure("DIGEST:unit", here,
                            read ? belongs_only("DIGEST:unit") : "cannot read stored unit: " + read.error().message());
    }
    if (auto below = check_nested_digest_keys(child, here, start); !below) return below;
  }
  return true;
}

// The algorithm a holder that names none computes: the caller's when its
// storage fits, else the one its storage calls for.
ArrowResult<DigestAlgorithm> inferred_algorithm(const Field& field, DigestAlgorithm caller, std::string_view path) {
  // The caller's algorithm wins where it fits: an int64 holder gets Xxh64 from an Xxh64 caller,
  // but Xxh3_64 from an Xxh32 caller, whose 4-byte digest does not suit the storage.
  if (holder_type_fits(field, caller)) return caller;
  const bool coupled = digest_property(field, "time").has_value();
  const DataTypeKindTag tag = field.tag();
  const bool fixed = tag == DataTypeKindTag::FixedBinary;
  // Zero stands for "no fixed width" and matches none of the widths tested below.
  const uint32_t width = fixed ? field.dtype().fixed_byte_width().value_or(0) : 0;
  if (coupled) {
    // These widths leave 8 bytes beside the digest: 12 = 8 + 4, 16 = 8 + 8 and 24 = 8 + 16. So 16
    // bytes mean a 64-bit digest here, but a 128-bit one on a holder without an instant.
    if (width == 12) return DigestAlgorithm::Xxh32;
    if (width == 16) return DigestAlgorithm::Xxh3_64;
    if (width == 24) return DigestAlgorithm::Xxh3_128;
  } else {
    if (tag == DataTypeKindTag::Int32 || tag == DataTypeKindTag::UInt32) return DigestAlgorithm::Xxh32;
    if (tag == DataTypeKindTag::Int64 || tag == DataTypeKindTag::UInt64) return DigestAlgorithm::Xxh3_64;
    if (width == 16) return DigestAlgorithm::Xxh3_128;
  }
  return schema_failure("digest holder " + std::string(path) + " must be " +
                        (coupled ? "fixed_size_binary[12], [16], or [24] when coupling an instant"
                                 : "int32, uint32, int64, uint64, or fixed_size_binary[16]") +
                        ", got " + field.dtype().to_string());
}

// Tags not listed are refused, so a further instant type has to be added here before "DIGEST:time"
// may name it.
bool is_instant_type(const Field& field) {
  switch (field.tag()) {
    case DataTypeKindTag::Int8:
    case DataTypeKindTag::Int16:
    case DataTypeKindTag::Int32:
    case DataTypeKindTag::Int64:
    case DataTypeKindTag::UInt8:
    case DataTypeKindTag::UInt16:
    case DataTypeKindTag::UInt32:
    case DataTypeKindTag::UInt64:
    case DataTypeKindTag::DateTime64:
    case DataTypeKindTag::Date32:
    case DataTypeKindTag::Date64: return true;
    default: return false;
  }
}

// A Struct source with exactly one direct holder stands for that holder.
// `holder_path` is empty for a default source, whose refusal is a storage
// fault rather than a declaration's.
ArrowResult<Selection> select_source(Selection selection, const Field& reached, std::string_view text,
                                     std::optional<std::string_view> holder_path) {
  // Anything but a Struct is selected as it is. If {2} reaches a Struct whose child 1 is its one
  // holder, the selection becomes {2, 1}; without a holder the Struct itself stays selected.
  // Holders deeper than its direct children are not looked for.
  if (!is_struct(reached)) return selection;
  std::optional<uint32_t> holder;
  std::span<const Field> children = reached.dtype().struct_fields();
  for (uint32_t i = 0; i < children.size(); ++i) {
    if (!is_digest_holder(children[i])) continue;
    if (holder) {
      std::string message = "path " + quoted(text) + " selects Struct field " + quoted(reached.name().view()) +
                            " with multiple direct digest holders";
      if (holder_path) return holder_failure("DIGEST:sources", *holder_path, message);
      return schema_failure(message);
    }
    holder = i;
  }
  if (holder) selection.push_back(*holder);
  return selection;
}

// Call this only after read_stored_keys has passed for the same field: the stored algorithm, unit
// and sources are dereferenced below without a test. `fields` must be the holder's whole level,
// since time and source paths are resolved against it.
ArrowResult<HolderPlan> plan_holder(std::span<const Field> fields, uint32_t position, DigestAlgorithm caller,
                                    const std::string& path) {
  const Field& field = fields[position];
  HolderPlan plan;
  plan.position = position;
  plan.path = path;

  // Algorithm.
  Result<std::optional<DigestAlgorithm>> stored = read_digest_algorithm(field);
  if (*stored) {
    // The fit depends on the time entry too: xxh3-128 asks for 16 bytes alone but 24 with an
    // instant, so an algorithm that suits the digest alone can still be refused.
    if (!holder_type_fits(field, **stored))
      return holder_failure("DIGEST:algorithm", path,
                            "algorithm " + std::string(algorithm_token(**stored)) + " requires " +
                                holder_type_text(field, **stored) + ", got " + field.dtype().to_string());
    plan.algorithm = **stored;
  } else {
    auto inferred = inferred_algorithm(field, caller, path);
    if (!inferred) return std::unexpected(std::move(inferred).error());
    plan.algorithm = *inferred;
  }

  // Time.
  if (std::optional<Text> time = digest_property(field, "time")) {
    Result<ResolvedPath> reached = resolve_field_path(fields, time->view(), "DIGEST:time", path);
    if (!reached) return core_failure(std::move(reached.error()));
    // Tests the field at the end of the path, so a holder inside a nested Struct is refused as an
    // instant too, while the source check below looks at the first step.
    if (is_digest_holder(reached->field))
      return holder_failure("DIGEST:time", path,
                            "time " + quoted(time->view()) + " selects digest holder " +
                                quoted(reached->field.name().view()) + "; holders are outputs, not instants");
    if (!is_instant_type(reached->field))
      return holder_failure("DIGEST:time", path,
                            "time " + quoted(time->view()) + " must name a datetime, date, or integer field, got " +
                                reached->field.dtype().to_string());
    Result<std::optional<datatype::TimeUnit>> unit = read_digest_unit(field);
    plan.time = HolderTime{std::move(reached->selection), unit->value_or(datatype::TimeUnit::Microsecond)};
  } else if (digest_property(field, "unit")) {
    return holder_failure("DIGEST:unit", path, "DIGEST:unit belongs only to a holder naming DIGEST:time");
  }

  // Sources.
  std::optional<std::vector<Text>> listed;
  if (std::optional<Text> sources = digest_property(field, "sources")) {
    auto read = metadata::parse_field_path_list(Text::from_static("DIGEST:sources"), sources->view());
    // A lone "*" leaves `listed` empty and so takes the same branch as a holder without a sources
    // entry.
    if (!(read->size() == 1 && (*read)[0].view() == "*")) listed = std::move(*read);
  }
  if (listed) {
    for (const Text& source : *listed) {
      Result<ResolvedPath> reached = resolve_field_path(fields, source.view(), "DIGEST:sources", path);
      if (!reached) return core_failure(std::move(reached.error()));
      // A holder of this same level may not feed another, but a path through a Struct to that
      // Struct's own holder is accepted, so just the first position is tested. A resolved
      // selection has at least one position, which makes front() valid.
      const Field& first = fields[reached->selection.front()];
      if (is_digest_holder(first))
        return holder_failure("DIGEST:sources", path,
                              "source " + quoted(source.view()) + " selects same-Struct digest holder " +
                                  quoted(first.name().view()) + "; holders are outputs, not sources");
      auto selected = select_source(std::move(reached->selection), reached->field, source.view(), path);
      if (!selected) return std::unexpected(std::move(selected).error());
      plan.selections.push_back(std::move(*selected));
    }
  } else {
    // Takes the level's fields in schema order and leaves out its holders, this one included, so
    // that a digest never covers its own column.
    for (uint32_t i = 0; i < fields.size(); ++i) {
      if (is_digest_holder(fields[i])) continue;
      auto selected = select_source(Selection{i}, fields[i], fields[i].name().view(), std::nullopt);
      if (!selected) return std::unexpected(std::move(selected).error());
      plan.selections.push_back(std::move(*selected));
    }
  }
  // Compared after Structs have been narrowed to their holder: if field 2 is a Struct s with a
  // single holder h at child 1, the sources "s" and "s.h" both become {2, 1} and are refused,
  // though their texts differ.
  std::set<Selection> seen;
  for (const Selection& selection : plan.selections)
    if (!seen.insert(selection).second)
      return holder_failure("DIGEST:sources", path, "multiple digest sources resolve to the same selected value");

  // Default.
  Result<Scalar> default_value = datatype::default_scalar_of_field(field);
  if (!default_value) return core_failure(std::move(default_value.error()));
  plan.default_value = std::move(*default_value);

  // A signed holder stores the unsigned digest's bits, through a cast
  // compiled once here.
  if (field.tag() == DataTypeKindTag::Int32 || field.tag() == DataTypeKindTag::Int64) {
    // A coupled holder is a fixed_binary, so only plain digests get here. Int32 goes with xxh32
    // and Int64 with one of the two 64-bit algorithms, which is why two source types are enough.
    std::shared_ptr<arrow::DataType> digests =
        plan.algorithm == DigestAlgorithm::Xxh32 ? arrow::uint32() : arrow::uint64();
    // Casting by value would have no room for digests from 2^31 or 2^63 upwards; by bits, an xxh32
    // digest of 0xFFFFFFFF is stored in an int32 holder as -1.
    cast::CastOptions bits{.safe = true,
                           .nullability = cast::CastNullability::Default,
                           .representation = cast::CastRepresentation::Bits};
    auto compiled = cast::compile_cast_plan(arrow::field(std::string(field.name().view()), digests, true), field, bits);
    if (!compiled) return std::unexpected(std::move(compiled).error());
    plan.result_cast = std::move(*compiled);
  }

  plan.prototype_serves = plan.algorithm == caller;
  return plan;
}

}  // namespace

Error holder_metadata_error(std::string_view key, std::string_view holder_path, std::string_view detail) {
  std::string reason = "holder ";
  reason.append(holder_path).append(": ").append(detail);
  return Error::invalid_metadata_value(Text::copy_unchecked(key), Text::from_lossy(reason));
}

Result<ResolvedPath> resolve_field_path(std::span<const Field> fields, std::string_view text, std::string_view key,
                                        std::string_view holder_path) {
  auto named = [&](std::string_view name) -> std::optional<uint32_t> {
    // The first field wins when several share a name.
    for (uint32_t i = 0; i < fields.size(); ++i)
      if (fields[i].name().view() == name) return i;
    return std::nullopt;
  };
  // A field literally named "a.b" is taken before the child b of a Struct a is considered. This
  // also ends the recursion once the remaining text is a plain name.
  if (std::optional<uint32_t> whole = named(text)) return ResolvedPath{Selection{*whole}, fields[*whole]};
  std::optional<std::string> note;
  // For "a.b.c" the prefixes tried are "a", then "a.b". If a is a Struct at position 0 whose child
  // 1 is named "b.c", the inner call matches that whole name and the result is {0, 1}.
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1)) {
    std::optional<uint32_t> at = named(text.substr(0, dot));
    if (!at) continue;
    const Field& prefix = fields[*at];
    if (!is_struct(prefix)) {
      // Kept for the final message in case no longer prefix succeeds; a later non-Struct prefix
      // replaces it.
      note = "path " + quoted(text) + " cannot descend through non-Struct field " + quoted(prefix.name().view()) +
             " of " + prefix.dtype().to_string();
      continue;
    }
    Result<ResolvedPath> rest = resolve_field_path(prefix.dtype().struct_fields(), text.substr(dot + 1), key, holder_path);
    // The inner refusal is dropped and a longer prefix tried, so the final message speaks of this
    // call's whole text, not of the part that failed deeper down.
    if (!rest) continue;
    // The inner positions are relative to the Struct just entered, so its own position goes in
    // front.
    rest->selection.insert(rest->selection.begin(), *at);
    return rest;
  }
  return holder_metadata_error(key, holder_path, note ? *note : "path " + quoted(text) + " does not name a field");
}

ArrowResult<DigestPlan> plan_digest_holders(std::span<const Field> fields, DigestAlgorithm algorithm,
                                            std::string_view level_path) {
  DigestPlan plan;
  // A pass of its own, so that a fault at a deeper level is reported before any on this one. A
  // Struct gets a nested plan even when no holder stands below it.
  for (uint32_t i = 0; i < fields.size(); ++i) {
    if (!is_struct(fields[i])) continue;
    auto nested = plan_digest_holders(fields[i].dtype().struct_fields(), algorithm, child_path(level_path, fields[i]));
    if (!nested) return std::unexpected(std::move(nested).error());
    plan.nested.push_back(NestedPlan{i, std::move(*nested)});
  }
  for (uint32_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    const std::string path = child_path(level_path, field);
    // Structs are skipped because the recursive call above has already checked their children.
    if (!is_struct(field)) {
      if (auto ok = check_nested_digest_keys(field, path, path); !ok) return std::unexpected(std::move(ok).error());
    }
    // Has to come before plan_holder, which relies on these values being readable. It runs for
    // fields that are no holders as well, so a malformed value there is reported ahead of its
    // misplacement.
    if (auto ok = read_stored_keys(field, path); !ok) return std::unexpected(std::move(ok).error());
    if (!is_digest_holder(field)) {
      if (std::optional<std::string_view> key = first_holder_key(field))
        return holder_failure(*key, path, belongs_only(*key));
      continue;
    }
    auto holder = plan_holder(fields, i, algorithm, path);
    if (!holder) return std::unexpected(std::move(holder).error());
    plan.holders.push_back(std::move(*holder));
  }
  return plan;
}

}  // namespace kestrum::digest
