/*
 * Compares two fields or data types and hands out their differences as text lines, one per call.
 * The walk keeps a stack of pending work and a queue of finished lines; next_difference pops work
 * until a line is queued, and each piece of work may queue lines and push more work. The stack is
 * last in, first out, so whatever must be reported first is pushed last. Cheap shallow tests keep
 * agreeing pairs off the stack, and long lists put themselves back after each line, so text is
 * made as the caller asks for it.
 */
#include "kestrum/field/difference.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/text.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/equality.h"

namespace kestrum::field {

using Tag = datatype::DataTypeKindTag;

namespace {

constexpr std::string_view kChange = "\u2260 ";
constexpr std::string_view kAddition = "+ ";
// This is the Unicode minus sign U+2212, not the ASCII hyphen, while the addition mark is the
// ASCII plus; code that matches these lines must use the same characters.
constexpr std::string_view kRemoval = "\u2212 ";
constexpr std::string_view kArrow = " \u2192 ";

// The pairs hold their own handles rather than references, because a walk may be read long after
// the arguments that started it are gone.
struct FieldPair {
  Field left;
  Field right;
};
struct DatatypePair {
  DataType left;
  DataType right;
};
// The keys are the last ones dealt with on each side, and an empty one means that side has not
// begun. They let the comparison stop after a line and go on later.
struct MetadataStep {
  Metadata left;
  Metadata right;
  std::optional<Text> left_key;
  std::optional<Text> right_key;
};
// Struct and union children are read from the data types, which share the
// children lists.
struct ChildrenStep {
  DataType left;
  DataType right;
  // The next index to look at within the current phase. What a phase does, and where it starts,
  // differs between structs and unions, so the two fields must be changed together.
  std::size_t position = 0;
  uint8_t phase = 0;
};
// Two distinct types with the same content, so that the variant and the overloads of `step` can
// tell struct work from union work.
struct StructStep : ChildrenStep {};
struct UnionStep : ChildrenStep {};

}  // namespace

struct DifferenceItem {
  std::string path;
  std::variant<FieldPair, DatatypePair, MetadataStep, StructStep, UnionStep> work;
};

// Defined below DifferenceItem because making, moving and destroying the walk's stack needs that
// type to be complete.
DifferenceWalk::DifferenceWalk() = default;
DifferenceWalk::DifferenceWalk(DifferenceWalk&&) noexcept = default;
DifferenceWalk& DifferenceWalk::operator=(DifferenceWalk&&) noexcept = default;
DifferenceWalk::~DifferenceWalk() = default;

// ---- Shallow agreement ---------------------------------------------------------

bool datatype_shallow_eq(const DataType& a, const DataType& b) {
  // A true result is final, but false means no more than that the pair needs walking: two equal
  // structs built separately give false here, and the walk then finds nothing to report.
  if (same_datatype_object(a, b)) return true;
  if (a.tag() != b.tag()) return false;
  // A nested kind agrees only when it holds the very same children; a
  // comparison deeper down is the walk's own work.
  if (a.block() != nullptr && kind_shape(a.tag()) != datatype::ParamShape::Geo) return false;
  return a == b;
}

// Leaves the same room for doubt as datatype_shallow_eq, through the data type test. Metadata
// counts when `with_metadata` is set; without it, fields that differ in metadata alone agree.
bool field_shallow_eq(const Field& a, const Field& b, bool with_metadata) {
  if (a.shares_rep(b)) return true;
  if (a.name() != b.name() || a.nullable() != b.nullable()) return false;
  const bool da = a.tag() == Tag::Dictionary;
  const bool db = b.tag() == Tag::Dictionary;
  if (da != db) return false;
  // The id and ordering are compared once both sides are known to be dictionaries.
  if (da && (a.dictionary_id() != b.dictionary_id() || a.dictionary_ordered() != b.dictionary_ordered())) {
    return false;
  }
  if (!datatype_shallow_eq(a.dtype(), b.dtype())) return false;
  return !with_metadata || a.metadata_map().same_map(b.metadata_map());
}

// Path $ and name dtype give $.dtype; the reserved extra byte is the dot. The name is added as it
// stands, without quoting.
std::string path_child(std::string_view path, std::string_view name) {
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out.append(path);
  out.push_back('.');
  out.append(name);
  return out;
}

// ---- Labels -----------------------------------------------------------------------

namespace {

// Dictionary and run-end types are missing from this list because write_label_type looks through
// them to their values before asking.
bool label_names_kind(Tag tag) noexcept {
  switch (tag) {
    case Tag::Serie:
    case Tag::LargeSerie:
    case Tag::SerieView:
    case Tag::LargeSerieView:
    case Tag::FixedSizeSerie:
    case Tag::Struct:
    case Tag::Map:
    case Tag::SortedMap:
    case Tag::Union:
    case Tag::Variant:
      return true;
    default:
      return false;
  }
}

// The short type text: the whole type, unless what it finally encodes is
// nested, which the label shortens to the kind's name.
void write_label_type(std::string& out, const DataType& type) {
  // `inner` decides the form, but the text written is that of `type`: a dictionary with struct
  // values is shown by the dictionary's kind name, not by the struct's.
  const DataType* inner = &type;
  while (true) {
    if (const auto* d = inner->dictionary_type()) {
      inner = &d->value;
    } else if (const auto* r = inner->run_end_type()) {
      inner = &r->values.dtype();
    } else {
      break;
    }
  }
  if (label_names_kind(inner->tag())) {
    out += datatype::datatype_id_name(type.id());
  } else {
    datatype::write_datatype_text(out, type);
  }
}

}  // namespace

// The short form leaves out metadata and writes the ordering only when it is true. The walk asks
// for the verbose form exactly when it compares metadata.
std::string field_label(const Field& field, bool verbose) {
  if (verbose) return field_to_text(field);
  std::string out = "field(name=";
  write_quoted(out, field.name().view());
  out += ",dtype=";
  write_label_type(out, field.dtype());
  out += field.nullable() ? ",nullable=true" : ",nullable=false";
  if (field.tag() == Tag::Dictionary) {
    fmt::format_to(std::back_inserter(out), ",dictionary_id={}", field.dictionary_id());
    if (field.dictionary_ordered()) out += ",dictionary_is_ordered=true";
  }
  out += ')';
  return out;
}

// ---- Starting ---------------------------------------------------------------------

DifferenceWalk start_field_differences(const Field& left, const Field& right, bool with_metadata) {
  DifferenceWalk walk;
  walk.with_metadata = with_metadata;
  // Agreement leaves the stack empty, so the first next_difference call returns nothing. The path
  // $ names the root.
  if (!field_shallow_eq(left, right, with_metadata)) {
    walk.stack.push_back(DifferenceItem{"$", FieldPair{left, right}});
  }
  return walk;
}

// The flag plays no part in the root test; it takes effect at the fields found beneath the two
// types.
DifferenceWalk start_datatype_differences(const DataType& left, const DataType& right, bool with_metadata) {
  DifferenceWalk walk;
  walk.with_metadata = with_metadata;
  if (!datatype_shallow_eq(left, right)) walk.stack.push_back(DifferenceItem{"$", DatatypePair{left, right}});
  return walk;
}

// ---- Processing ----------------------------------------------------------------

namespace {

std::string quoted_text(std::string_view text) { return quoted(text); }
std::string bool_text(bool b) { return b ? "true" : "false"; }

// Handles one item and keeps no state of its own: lines go to the walk's queue and follow-up work
// to its stack. There is one `step` overload for each kind of work.
class Walker {
 public:
  explicit Walker(DifferenceWalk& walk) : walk_(walk) {}

  // The item is owned here and not read from the stack, since the steps push onto that stack and
  // could move its elements. `p` stays valid until the step returns.
  void process(DifferenceItem item) {
    const std::string& p = item.path;
    std::visit([&](auto& work) { step(p, work); }, item.work);
  }

 private:
  void change(std::string_view path, std::string_view left, std::string_view right) {
    std::string line;
    // The 8 spare bytes cover the colon and space (2) and the arrow with its spaces (5 in UTF-8).
    line.reserve(kChange.size() + path.size() + left.size() + right.size() + 8);
    line.append(kChange).append(path).append(": ").append(left).append(kArrow).append(right);
    walk_.queue.push_back(std::move(line));
  }
  void one_side(std::string_view mark, std::string_view path, std::string_view value) {
    std::string line;
    line.append(mark).append(path).append(": ").append(value);
    walk_.queue.push_back(std::move(line));
  }

  void push(std::string path, auto work) { walk_.stack.push_back(DifferenceItem{std::move(path), std::move(work)}); }

  // Tests before pushing, so that an agreeing pair costs neither a path string nor a turn on the
  // stack.
  void push_field_difference(std::string_view path, std::string_view name, const Field& left, const Field& right) {
    if (!field_shallow_eq(left, right, walk_.with_metadata)) push(path_child(path, name), FieldPair{left, right});
  }
  void push_datatype_difference(std::string_view path, std::string_view name, const DataType& left,
                                const DataType& right) {
    if (!datatype_shallow_eq(left, right)) push(path_child(path, name), DatatypePair{left, right});
  }

  // Lines come out in the order name, nullable, dictionary id, ordering, then everything under the
  // data type, then metadata. The first four are queued at once; the rest is pushed as work.
  void step(const std::string& p, FieldPair& pair) {
    const Field& l = pair.left;
    const Field& r = pair.right;
    if (l.name() != r.name()) change(path_child(p, "name"), quoted_text(l.name().view()), quoted_text(r.name().view()));
    if (l.nullable() != r.nullable()) change(path_child(p, "nullable"), bool_text(l.nullable()), bool_text(r.nullable()));
    const bool ld = l.tag() == Tag::Dictionary;
    const bool rd = r.tag() == Tag::Dictionary;
    // A side that is not a dictionary counts as id 0 and unordered. When just one side is a
    // dictionary, both lines below are written whatever the values are.
    const int64_t lid = ld ? l.dictionary_id() : 0;
    const int64_t rid = rd ? r.dictionary_id() : 0;
    const bool lord = ld && l.dictionary_ordered();
    const bool rord = rd && r.dictionary_ordered();
    if (ld != rd || (ld && lid != rid)) change(path_child(p, "dictionary_id"), fmt::format("{}", lid), fmt::format("{}", rid));
    if (ld != rd || (ld && lord != rord)) {
      change(path_child(p, "dictionary_is_ordered"), bool_text(lord), bool_text(rord));
    }
    // Pushed first so that it runs last: a node's metadata lines follow
    // everything under its data type.
    if (walk_.with_metadata && !l.metadata_map().same_map(r.metadata_map())) {
      push(p, MetadataStep{l.metadata_map(), r.metadata_map(), std::nullopt, std::nullopt});
    }
    push_datatype_difference(p, "dtype", l.dtype(), r.dtype());
  }

  static std::optional<uint8_t> plain_string_leaf(const DataType& t) {
    auto leaf = t.string_leaf();
    if (!leaf) return std::nullopt;
    uint8_t index = leaf->first;
    // Leaf indices run in groups of six, and the last of a group is folded onto its first: 5
    // becomes 0, 11 becomes 6, and 7 stays 7. Such a pair then differs by its bound and not by its
    // kind.
    return index % 6 == 5 ? static_cast<uint8_t>(index - 5) : index;
  }
  static std::optional<uint8_t> plain_byte_layout(const DataType& t) {
    const auto tag = static_cast<uint8_t>(t.tag());
    const auto first = static_cast<uint8_t>(Tag::Binary);
    // The range test and the subtraction rely on the tags from Binary to SizedBinary being
    // consecutive; a tag placed among them would shift the layouts. Layout 5 is folded onto 0, as
    // for strings.
    if (tag < first || tag > static_cast<uint8_t>(Tag::SizedBinary)) return std::nullopt;
    uint8_t layout = tag - first;
    return layout == 5 ? uint8_t{0} : layout;
  }
  // A fixed or sized layout's width, none for the others.
  static std::string bound_text(const DataType& t) {
    auto shape = kind_shape(t.tag());
    if (shape == datatype::ParamShape::Width || shape == datatype::ParamShape::Bound) {
      return fmt::format("Some({})", t.width_word());
    }
    return "None";
  }
  // If the left type has no width and the right has width 10, the line reads None → Some(10).
  // Equal bounds write nothing.
  void bound_lines(const std::string& p, const DataType& l, const DataType& r) {
    std::string lb = bound_text(l);
    std::string rb = bound_text(r);
    if (lb != rb) change(path_child(p, "bound"), lb, rb);
  }
  void unit_line(const std::string& p, const DataType& l, const DataType& r) {
    if (l.unit() != r.unit()) {
      change(path_child(p, "unit"), datatype::time_unit_short_name(l.unit()), datatype::time_unit_short_name(r.unit()));
    }
  }
  static std::string zone_text(uint32_t zone) {
    std::string out = "Timezone(";
    write_quoted(out, datatype::timezone_id_name(zone));
    out += ')';
    return out;
  }

  // Reports what differs at this level and pushes the nested types and fields as further work.
  void step(const std::string& p, DatatypePair& pair) {
    const DataType& l = pair.left;
    const DataType& r = pair.right;
    if (datatype_shallow_eq(l, r)) return;
    const Tag lt = l.tag();
    const Tag rt = r.tag();
    // These two tests come before the switch because types with different tags can still share a
    // layout, and the switch would report them as a change of kind.
    if (auto ls = plain_string_leaf(l)) {
      if (auto rs = plain_string_leaf(r); rs && *rs == *ls) return bound_lines(p, l, r);
    }
    if (auto lb = plain_byte_layout(l)) {
      if (auto rb = plain_byte_layout(r); rb && *rb == *lb) return bound_lines(p, l, r);
    }
    // In the cases below, break leads to the kind line at the end, while return means the pair was
    // compared in detail and needs no such line.
    switch (lt) {
      case Tag::DateTime64:
        if (rt != lt) break;
        unit_line(p, l, r);
        // Ids are compared first because that is cheap; the names decide, so two ids with the same
        // name give no line.
        if (l.timezone() != r.timezone()) {
          std::string lz = zone_text(l.timezone());
          std::string rz = zone_text(r.timezone());
          if (lz != rz) change(path_child(p, "timezone"), lz, rz);
        }
        return;
      case Tag::Time32:
      case Tag::Time64:
      case Tag::Duration32:
      case Tag::Duration64:
      case Tag::Interval:
        if (rt != lt) break;
        return unit_line(p, l, r);
      case Tag::Decimal32:
      case Tag::Decimal64:
      case Tag::Decimal128:
      case Tag::Decimal256:
        if (rt != lt) break;
        if (l.precision() != r.precision()) {
          change(path_child(p, "precision"), fmt::format("{}", l.precision()), fmt::format("{}", r.precision()));
        }
        if (l.scale() != r.scale()) {
          change(path_child(p, "scale"), fmt::format("{}", l.scale()), fmt::format("{}", r.scale()));
        }
        return;
      case Tag::Serie:
      case Tag::SerieView:
      case Tag::LargeSerie:
      case Tag::LargeSerieView:
        // The tags must match exactly: a Serie against a LargeSerie is reported as a change of
        // kind, and their items are not compared.
        if (rt != lt) break;
        return push_field_difference(p, "item", *l.item_field(), *r.item_field());
      case Tag::FixedSizeSerie:
        if (rt != lt) break;
        if (l.width_word() != r.width_word()) {
          change(path_child(p, "length"), fmt::format("{}", l.width_word()), fmt::format("{}", r.width_word()));
        }
        return push_field_difference(p, "item", *l.item_field(), *r.item_field());
      case Tag::Struct: {
        if (rt != lt) break;
        const std::size_t n = l.struct_fields().size();
        const std::size_t m = r.struct_fields().size();
        if (n != m) change(path_child(p, "field_count"), fmt::format("{}", n), fmt::format("{}", m));
        // Starts at index m, the first position the right struct lacks. With 4 fields against 2,
        // positions 2 and 3 are reported as removed; with n no greater than m there is nothing to
        // remove.
        return push(p, StructStep{{l, r, m, 0}});
      }
      case Tag::Union: {
        if (rt != lt) break;
        if (l.union_mode() != r.union_mode()) {
          change(path_child(p, "mode"), datatype::union_mode_name(l.union_mode()),
                 datatype::union_mode_name(r.union_mode()));
        }
        const std::size_t n = l.union_members().size();
        const std::size_t m = r.union_members().size();
        if (n != m) change(path_child(p, "field_count"), fmt::format("{}", n), fmt::format("{}", m));
        // Starts at 0, unlike the struct step, because the first phase compares the type ids of
        // members present on both sides.
        return push(p, UnionStep{{l, r, 0, 0}});
      }
      case Tag::Dictionary: {
        if (rt != lt) break;
        // The key is pushed last so that it is walked first.
        push_datatype_difference(p, "value", l.dictionary_type()->value, r.dictionary_type()->value);
        return push_datatype_difference(p, "key", l.dictionary_type()->key, r.dictionary_type()->key);
      }
      case Tag::Map:
      case Tag::SortedMap: {
        // Map and SortedMap count as one kind here, so a difference in sorting is one line and the
        // entries are still compared.
        if (rt != Tag::Map && rt != Tag::SortedMap) break;
        const bool ls = lt == Tag::SortedMap;
        const bool rs = rt == Tag::SortedMap;
        if (ls != rs) change(path_child(p, "keys_sorted"), bool_text(ls), bool_text(rs));
        return push_field_difference(p, "entries", l.map_type()->entries, r.map_type()->entries);
      }
      case Tag::RunEndEncoded:
        if (rt != lt) break;
        // The run ends are pushed last so that they are walked first.
        push_field_difference(p, "values", l.run_end_type()->values, r.run_end_type()->values);
        return push_field_difference(p, "run_ends", l.run_end_type()->run_ends, r.run_end_type()->run_ends);
      case Tag::Geometry:
      case Tag::Geography: {
        if (rt != lt) break;
        const auto* lg = l.geospatial();
        const auto* rg = r.geospatial();
        if (lg->crs != rg->crs) change(path_child(p, "crs"), quoted_text(lg->crs.view()), quoted_text(rg->crs.view()));
        // The algorithm is optional, so both sides are tested before either is read.
        if (lg->algorithm && rg->algorithm && *lg->algorithm != *rg->algorithm) {
          change(path_child(p, "algorithm"), datatype::edge_algorithm_name(*lg->algorithm),
                 datatype::edge_algorithm_name(*rg->algorithm));
        }
        return;
      }
      default:
        break;
    }
    // Reached when the tags differ or the left tag has no case above. The kind line then stands
    // for the whole pair, and nothing below it is walked.
    if (l.id() != r.id()) {
      change(path_child(p, "kind"), datatype::datatype_id_name(l.id()), datatype::datatype_id_name(r.id()));
    }
  }

  // Finds the place again by key, not by a stored iterator, so the step can be moved on and off
  // the stack freely. Returns null at the end of the map.
  static const metadata::MetadataEntries::value_type* next_entry(const Metadata& map, const std::optional<Text>& after) {
    const auto& entries = map.entries();
    auto it = after ? entries.upper_bound(after->view()) : entries.begin();
    return it == entries.end() ? nullptr : &*it;
  }
  // The key is quoted so that dots or brackets inside it cannot be read as part of the path.
  static std::string metadata_path(std::string_view p, std::string_view key) {
    std::string out(p);
    out += ".metadata[";
    write_quoted(out, key);
    out += ']';
    return out;
  }

  // Merges two maps sorted by key, one line per run. Left {a:1, b:2} against right {b:3, c:4}
  // gives a removed, then b changed, then c added. The smaller key is the one missing on the other
  // side, and only its side advances.
  void step(const std::string& p, MetadataStep& s) {
    while (true) {
      const auto* l = next_entry(s.left, s.left_key);
      const auto* r = next_entry(s.right, s.right_key);
      if (l == nullptr && r == nullptr) return;
      if (r == nullptr || (l != nullptr && l->first < r->first)) {
        one_side(kRemoval, metadata_path(p, l->first.view()), quoted_text(l->second.view()));
        s.left_key = l->first;
        return push(p, std::move(s));
      }
      if (l == nullptr || r->first < l->first) {
        one_side(kAddition, metadata_path(p, r->first.view()), quoted_text(r->second.view()));
        s.right_key = r->first;
        return push(p, std::move(s));
      }
      // Both sides advance before the values are compared, so an equal entry simply lets the loop
      // go on to the next key without a trip through the stack.
      s.left_key = l->first;
      s.right_key = r->first;
      if (l->second != r->second) {
        change(metadata_path(p, l->first.view()), quoted_text(l->second.view()), quoted_text(r->second.view()));
        return push(p, std::move(s));
      }
    }
  }

  static std::string child_path(std::string_view p, std::size_t i) { return fmt::format("{}.fields[{}]", p, i); }

  // Pushes the first differing pair at or after the step's position, with
  // the step itself beneath it so that the pair's whole subtree comes first;
  // nothing when every remaining pair agrees.
  template <class Step, class Get>
  void pairs_phase(const std::string& p, Step& s, std::size_t count, Get get) {
    // Running off the end pushes nothing, and that is how the struct or union step finishes.
    for (std::size_t i = s.position; i < count; ++i) {
      const Field& l = get(s.left, i);
      const Field& r = get(s.right, i);
      if (field_shallow_eq(l, r, walk_.with_metadata)) continue;
      Field left = l;
      Field right = r;
      // Set before the step is copied onto the stack; otherwise the same pair would be found again
      // on every return.
      s.position = i + 1;
      push(p, s);
      push(child_path(p, i), FieldPair{std::move(left), std::move(right)});
      return;
    }
  }

  // Phase 0 lists fields found only on the left, phase 1 those only on the right, phase 2 compares
  // the rest by position, not by name. So [a, b] against [x, a, b] gives an added b at index 2,
  // then name changes at 0 and 1.
  void step(const std::string& p, StructStep& s) {
    const auto lf = s.left.struct_fields();
    const auto rf = s.right.struct_fields();
    const std::size_t n = lf.size();
    const std::size_t m = rf.size();
    const bool verbose = walk_.with_metadata;
    if (s.phase == 0) {
      if (s.position < n) {
        one_side(kRemoval, child_path(p, s.position), field_label(lf[s.position], verbose));
        ++s.position;
        // The step is moved away as the last act, after the label has been made, because `lf` and
        // `rf` read from the types it holds.
        return push(p, std::move(s));
      }
      s.phase = 1;
      // The right side's extra fields begin where the left side ends. With 2 fields against 4,
      // this phase reports indices 2 and 3.
      s.position = n;
    }
    if (s.phase == 1) {
      if (s.position < m) {
        one_side(kAddition, child_path(p, s.position), field_label(rf[s.position], verbose));
        ++s.position;
        return push(p, std::move(s));
      }
      s.phase = 2;
      s.position = 0;
    }
    pairs_phase(p, s, std::min(n, m),
                [](const DataType& t, std::size_t i) -> const Field& { return t.struct_fields()[i]; });
  }

  // Has one phase more than the struct step: changed type ids, removed members, added members,
  // then the member fields. Members are paired by position, so a reordered union shows as changed
  // type ids and fields.
  void step(const std::string& p, UnionStep& s) {
    const auto lm = s.left.union_members();
    const auto rm = s.right.union_members();
    const std::size_t n = lm.size();
    const std::size_t m = rm.size();
    const bool verbose = walk_.with_metadata;
    auto member_text = [&](const datatype::UnionMember& member) {
      return fmt::format("type_id={}, {}", member.type_id, field_label(member.field, verbose));
    };
    if (s.phase == 0) {
      for (std::size_t i = s.position; i < std::min(n, m); ++i) {
        if (lm[i].type_id == rm[i].type_id) continue;
        change(path_child(child_path(p, i), "type_id"), fmt::format("{}", lm[i].type_id),
               fmt::format("{}", rm[i].type_id));
        // Resumes after the member just reported; members with equal type ids are skipped within
        // the same run.
        s.position = i + 1;
        return push(p, std::move(s));
      }
      s.phase = 1;
      // Removed members start at the right side's count, and the added ones in the next phase
      // start at the left side's, so at most one of the two phases writes lines.
      s.position = m;
    }
    if (s.phase == 1) {
      if (s.position < n) {
        one_side(kRemoval, child_path(p, s.position), member_text(lm[s.position]));
        ++s.position;
        return push(p, std::move(s));
      }
      s.phase = 2;
      s.position = n;
    }
    if (s.phase == 2) {
      if (s.position < m) {
        one_side(kAddition, child_path(p, s.position), member_text(rm[s.position]));
        ++s.position;
        return push(p, std::move(s));
      }
      s.phase = 3;
      // Back to the first member, to compare the fields of those whose type ids have already been
      // compared.
      s.position = 0;
    }
    pairs_phase(p, s, std::min(n, m),
                [](const DataType& t, std::size_t i) -> const Field& { return t.union_members()[i].field; });
  }

  DifferenceWalk& walk_;
};

}  // namespace

std::optional<std::string> next_difference(DifferenceWalk& walk) {
  // A loop is needed because an item may queue no line at all, for example a pair of equal structs
  // that were built separately.
  while (walk.queue.empty()) {
    if (walk.stack.empty()) return std::nullopt;
    // Taken off the stack before it is processed, since the work it pushes must land on top of
    // what remains.
    DifferenceItem item = std::move(walk.stack.back());
    walk.stack.pop_back();
    Walker(walk).process(std::move(item));
  }
  std::string line = std::move(walk.queue.front());
  walk.queue.pop_front();
  walk.yielded = true;
  return line;
}

// The marker comes out once at most: setting `yielded` makes the next call return nothing. It is
// also withheld once a real difference has been handed out.
std::optional<std::string> next_difference_or_marker(DifferenceWalk& walk) {
  if (auto line = next_difference(walk)) return line;
  if (walk.return_equal && !walk.yielded) {
    walk.yielded = true;
    return std::string(kEqualMarker);
  }
  return std::nullopt;
}

// Takes the walk by value and runs it to its end; a walk can be moved but not copied, so the
// caller gives it up. Lines are joined without a trailing newline, and no differences give an
// empty string unless `return_equal` is set.
std::string join_differences(DifferenceWalk walk) {
  std::string out;
  bool any = false;
  while (auto line = next_difference(walk)) {
    if (any) out += '\n';
    out += *line;
    any = true;
  }
  if (!any && walk.return_equal) out = kEqualMarker;
  return out;
}

}  // namespace kestrum::field
