/*
 * Counts, finds and edits the child fields of a nested data type, and flattens a type into its
 * leaves or unwraps its collections by one level. Two switches over the shape of a kind's
 * parameters give the child count and the child at a position; the loops, copies and name lookups
 * rest on those two agreeing. An edit works on a copied child list, builds a new type around it
 * and assigns the result last. Edits by path first walk down through copied types, then rebuild
 * the parents on the way back up. A read that misses gives null or nothing, while an edit that
 * misses gives an error with a `$` path.
 */
#include "kestrum/datatype/children.h"

#include <string>

#include <fmt/format.h>

#include "kestrum/datatype/field_path.h"
#include "kestrum/datatype/field_text.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/messages/diagnostic.h"
#include "kestrum/string/repeats.h"

namespace kestrum::datatype {

namespace {

// Whether `t`, standing at `level` (the root at 1), reaches below the limit.
bool exceeds_from(const DataType& t, uint32_t level) noexcept {
  // Tested before anything of `t` is read, so the recursion ends one level past the limit however
  // deep the type goes. With a limit of 64, a chain of 64 nested types passes and the 65th level
  // makes the answer true.
  if (level > kDatatypeNestingLimit) return true;
  // A dictionary's key and value are bare types, not child fields, so the loop below would count
  // none and miss what nests inside them.
  if (auto key = t.dictionary_key()) {
    auto value = t.dictionary_value();
    return exceeds_from(*key, level + 1) || (value && exceeds_from(*value, level + 1));
  }
  const std::size_t count = child_count(t);
  for (std::size_t i = 0; i < count; ++i)
    if (exceeds_from(child_at(t, i)->dtype(), level + 1)) return true;
  return false;
}

}  // namespace

bool exceeds_nesting_limit(const DataType& t) noexcept { return exceeds_from(t, 1); }

std::string_view nesting_limit_message() noexcept {
  // The number is spelled out in the text, so a changed limit stops the build here until the
  // wording follows.
  static_assert(kDatatypeNestingLimit == 64, "the message below names the limit");
  return "datatype nesting exceeds the limit of 64";
}

namespace {
using Tag = DataTypeKindTag;

Error invalid_record(std::string path, std::string reason) {
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(reason));
}

// `count` is the first position refused: with 3 children, position 3 reads "expected a child
// position below 3, got 3".
Error position_error(std::string path, std::size_t count, std::size_t position) {
  return invalid_record(std::move(path),
                        fmt::format("expected a child position below {}, got {}", count, position));
}

}  // namespace

// ---- Reading ----------------------------------------------------------------

std::size_t child_count(const DataType& t) noexcept {
  // Must stay in step with `child_at`: a position below this count has to give a field there,
  // because the loops below dereference the result without a null check.
  switch (kind_shape(t.tag())) {
    case ParamShape::Item:
    case ParamShape::ItemCount:
    case ParamShape::Map:
      return 1;
    case ParamShape::Children:
      return t.struct_fields().size();
    case ParamShape::Members:
      return t.union_members().size();
    case ParamShape::RunEnd:
      return 2;
    default:
      return 0;
  }
}
std::size_t child_count(const Field& f) noexcept { return child_count(f.dtype()); }

// The pointer borrows from the parameters of `t`, so copy the field before `t` is assigned or
// destroyed. A position past the last child gives null.
const Field* child_at(const DataType& t, std::size_t position) noexcept {
  switch (kind_shape(t.tag())) {
    case ParamShape::Item:
    case ParamShape::ItemCount:
      return position == 0 ? t.item_field() : nullptr;
    case ParamShape::Map:
      return position == 0 ? &t.map_type()->entries : nullptr;
    case ParamShape::Children: {
      auto fields = t.struct_fields();
      return position < fields.size() ? &fields[position] : nullptr;
    }
    case ParamShape::Members: {
      auto members = t.union_members();
      return position < members.size() ? &members[position].field : nullptr;
    }
    case ParamShape::RunEnd:
      if (position == 0) return &t.run_end_type()->run_ends;
      if (position == 1) return &t.run_end_type()->values;
      return nullptr;
    default:
      return nullptr;
  }
}
const Field* child_at(const Field& f, std::size_t position) noexcept { return child_at(f.dtype(), position); }

// When names repeat, the lowest position wins.
std::optional<std::size_t> child_position_by_name(const DataType& t, std::string_view name) noexcept {
  std::size_t n = child_count(t);
  for (std::size_t i = 0; i < n; ++i) {
    if (child_at(t, i)->name().view() == name) return i;
  }
  return std::nullopt;
}

const Field* child_field_by_name(const DataType& t, std::string_view name) noexcept {
  auto pos = child_position_by_name(t, name);
  return pos ? child_at(t, *pos) : nullptr;
}

namespace {

// A name looked up in a node, then through the items of nested series.
// `stop_at_maps`: a key segment does not look through to a map item.
const Field* find_through_series(const DataType& node, std::string_view name, bool stop_at_maps) {
  // The name is tried on a node before its item is entered, so a serie's own item field can be
  // matched by name. For a serie of series of struct<a>, "a" misses twice and is found in the
  // struct on the third turn. The loop ends because each turn goes one level deeper.
  const DataType* current = &node;
  while (true) {
    if (const Field* f = child_field_by_name(*current, name)) return f;
    if (!is_serie_family(current->tag())) return nullptr;
    const Field* item = current->item_field();
    // Tested only after the name has missed on the current node, so a key may still name the item
    // field itself, but is not looked up among the children of a map.
    if (stop_at_maps && is_map_family(item->dtype().tag())) return nullptr;
    current = &item->dtype();
  }
}

}  // namespace

// Gives a copy of the field, so the result does not depend on `t` staying alive.
std::optional<Field> field_by_path(const DataType& t, std::string_view path) {
  std::vector<PathSegment> segments;
  if (is_plain_identifier(path)) {
    segments.push_back(NameSegment{Text::copy_unchecked(path)});
  } else {
    // A text that does not parse is a miss like any other; the parser's error is dropped. A path
    // with an alias is a miss too.
    auto parsed = parse_field_path(path);
    if (!parsed || parsed->alias) return std::nullopt;
    segments = std::move(parsed->segments);
  }
  if (segments.empty()) return std::nullopt;
  const DataType* node = &t;
  const Field* found = nullptr;
  for (const PathSegment& seg : segments) {
    // Cleared for each segment: a segment that no branch below resolves, such as a range, must end
    // as a miss and not keep the field found by the segment before it.
    found = nullptr;
    if (const auto* name = std::get_if<NameSegment>(&seg)) {
      found = find_through_series(*node, name->name.view(), false);
    } else if (const auto* key = std::get_if<KeySegment>(&seg)) {
      // On a map a key does not name a child field, so it resolves to nothing, as does a key that
      // holds no text.
      if (is_map_family(node->tag()) || !key->text) return std::nullopt;
      found = find_through_series(*node, key->text->view(), true);
    } else if (std::holds_alternative<PositionSegment>(seg)) {
      // The position's number is not looked at: a serie has one item field, which describes its
      // items at any position.
      if (is_serie_family(node->tag())) found = node->item_field();
    }
    if (!found) return std::nullopt;
    node = &found->dtype();
  }
  return *found;
}

namespace {
// Only structs are opened; a serie or map of structs stays one leaf. A nullable struct "a" holding
// a non-null "b" gives the leaf "a.b", marked nullable. `prefix` is null at the top, so the first
// names get no leading dot.
void unnest_into(std::vector<Field>& out, const DataType& node, const std::string* prefix, bool ancestor_nullable) {
  std::size_t n = child_count(node);
  for (std::size_t i = 0; i < n; ++i) {
    const Field& child = *child_at(node, i);
    std::string path = prefix ? *prefix + "." + child.name().to_string() : child.name().to_string();
    bool flag = ancestor_nullable ? true : child.nullable();
    // A struct without fields adds nothing to `out`, since only leaves are pushed.
    if (child.dtype().tag() == Tag::Struct) {
      unnest_into(out, child.dtype(), &path, flag);
      continue;
    }
    Field leaf = child.with_name(Text::copy_unchecked(path));
    leaf.set_nullable(flag);
    out.push_back(std::move(leaf));
  }
}
}  // namespace

std::vector<Field> unnest_fields(const DataType& t) {
  std::vector<Field> out;
  unnest_into(out, t, nullptr, false);
  return out;
}

ExplodeState explode_state(const DataType& parent) noexcept { return ExplodeState{&parent, 0, child_count(parent)}; }

// Advances `state` by one child per call, and keeps giving nothing once the count is reached. The
// result keeps the child's name and metadata; only the type and the nullability come from inside.
std::optional<Field> next_exploded_field(ExplodeState& state) {
  if (state.next >= state.count) return std::nullopt;
  const Field& child = *child_at(*state.parent, state.next++);
  const DataType& dt = child.dtype();
  // A child without metadata gets a default Arc, so no empty entry list is made for it.
  auto exploded = [&](const DataType& inner, bool nullable) {
    return Field(child.name(), inner, nullable,
                 child.metadata().empty()
                     ? Arc<field::MetadataEntries>()
                     : Arc<field::MetadataEntries>::make(
                           field::MetadataEntries(child.metadata().begin(), child.metadata().end())));
  };
  // Unwrapping folds two fields into one, so a null allowed on either has to stay allowed: a
  // non-null serie of nullable items comes out nullable.
  if (is_serie_family(dt.tag())) {
    const Field* item = dt.item_field();
    return exploded(item->dtype(), item->nullable() || child.nullable());
  }
  // A map opens to the type of its entries field, not to its key or value alone.
  if (is_map_family(dt.tag())) {
    const Field& entries = dt.map_type()->entries;
    return exploded(entries.dtype(), entries.nullable() || child.nullable());
  }
  // The value of a dictionary is a type without a nullable flag of its own, so the child's flag
  // stands alone.
  if (dt.tag() == Tag::Dictionary) return exploded(dt.dictionary_type()->value, child.nullable());
  if (dt.tag() == Tag::RunEndEncoded) {
    const Field& values = dt.run_end_type()->values;
    return exploded(values.dtype(), values.nullable() || child.nullable());
  }
  // Other kinds come back as they are, structs included; `unnest_fields` is the one that opens
  // structs.
  return child;
}

std::vector<Field> explode_fields(const DataType& t) {
  ExplodeState state = explode_state(t);
  std::vector<Field> out;
  out.reserve(state.count);
  while (std::optional<Field> f = next_exploded_field(state)) out.push_back(std::move(*f));
  return out;
}

// ---- Rebuilding and checking ----------------------------------------------

Status check_unique_child_names(std::span<const Field> children, Word label) {
  auto repeat = first_repeated_name(children.size(), [&](std::size_t i) { return children[i].name().view(); });
  if (!repeat) return ok();
  std::string reason = "duplicate field name ";
  write_quoted(reason, children[*repeat].name().view());
  return Error::invalid_data_type(label, Text::copy_unchecked(reason));
}

Status check_children(std::span<const Field> children, Word label) {
  // The per-kind field checks belong to the field area; the names are ours.
  return check_unique_child_names(children, label);
}

Result<DataType> struct_type_from_fields(std::vector<Field> fields) {
  // Checked while `fields` is still whole, as the next line moves it away.
  KS_TRY(check_unique_child_names(fields, "StructType"));
  return struct_datatype(std::move(fields));
}

std::vector<Field> clone_children(const DataType& t) {
  std::size_t n = child_count(t);
  std::vector<Field> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Field* f = child_at(t, i);
    // Null here means that `child_count` and `child_at` disagree about a kind, which is a broken
    // rule of this code and not bad input, hence a panic instead of an error.
    if (!f) panic("a child of the arity this layout declares");
    out.push_back(*f);
  }
  return out;
}

Result<DataType> with_children(const DataType& t, std::vector<Field> children) {
  // The length must match exactly, which is also what lets the cases below index `children`
  // without further checks. Adding or removing fields goes through `struct_type_from_fields`
  // instead.
  std::size_t want = child_count(t);
  if (children.size() != want) {
    return Error::invalid_data_type(
        "DataType", Text::copy_unchecked(fmt::format("expected {} children for a {}, got {}", want,
                                                     t.name(), children.size())));
  }
  switch (t.tag()) {
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return serie_datatype(t.tag(), std::move(children[0]));
    case Tag::FixedSizeSerie:
      // The item count is not part of the child, so it is carried over from the old type.
      return fixed_size_serie_datatype(std::move(children[0]), static_cast<int32_t>(t.width_word()));
    case Tag::Struct:
      // Struct is the one case here that checks for repeated names before rebuilding.
      KS_TRY(check_children(children, "StructType"));
      return struct_datatype(std::move(children));
    case Tag::Union: {
      // Type codes stay with their position, not with the field: if the old codes are 5 and 9, the
      // first new child gets 5 and the second 9, whatever their names.
      auto old = t.union_members();
      std::vector<UnionMember> members;
      members.reserve(children.size());
      for (std::size_t i = 0; i < children.size(); ++i) {
        members.push_back(UnionMember{old[i].type_id, std::move(children[i])});
      }
      return union_datatype(std::move(members), t.union_mode());
    }
    case Tag::Map:
      // Whether the keys are sorted lives in the tag alone, so the two map kinds differ only in
      // the flag passed on.
      return map_datatype(std::move(children[0]), false);
    case Tag::SortedMap:
      return map_datatype(std::move(children[0]), true);
    case Tag::RunEndEncoded:
      return run_end_datatype(std::move(children[0]), std::move(children[1]));
    // A kind without children reaches this point only with an empty list, so there is nothing to
    // rebuild.
    default:
      return t;
  }
}

// Only a struct can grow or shrink; the other nested kinds fix their child count or, for a union,
// tie type codes to it. The path is a bare `$` because a type has no name, unlike the field
// overload below.
Result<std::vector<Field>> struct_children_for_edit(const DataType& t) {
  if (t.tag() != Tag::Struct) {
    return invalid_record("$", "expected a struct field whose children can be added or removed, got " +
                                   t.to_string());
  }
  return clone_children(t);
}

Result<std::vector<Field>> struct_field_children_for_edit(const Field& f) {
  if (f.dtype().tag() != Tag::Struct) {
    return invalid_record("$." + f.name().to_string(),
                          "expected a struct field whose children can be replaced, got " + f.dtype().to_string());
  }
  return clone_children(f.dtype());
}

// ---- Editing by position ----------------------------------------------------

Status set_child_at(DataType& t, std::size_t position, Field child) {
  // Works for any nested kind, since the child count does not change. A type without children
  // refuses position 0 already, with "below 0".
  std::size_t n = child_count(t);
  if (position >= n) return position_error(fmt::format("$[{}]", position), n, position);
  std::vector<Field> children = clone_children(t);
  children[position] = std::move(child);
  KS_ASSIGN_OR_RETURN(DataType rebuilt, with_children(t, std::move(children)));
  t = std::move(rebuilt);
  return ok();
}

Result<Field> remove_child_at(DataType& t, std::size_t position) {
  std::size_t n = child_count(t);
  // The position is checked before the kind: on a serie, position 5 gives the position error,
  // while position 0 gets as far as the refusal of non-structs.
  if (position >= n) return position_error(fmt::format("$[{}]", position), n, position);
  KS_ASSIGN_OR_RETURN(std::vector<Field> children, struct_children_for_edit(t));
  // Taken out of the cloned list, so `t` still holds the child if the rebuild fails.
  Field removed = std::move(children[position]);
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(position));
  KS_ASSIGN_OR_RETURN(DataType rebuilt, struct_type_from_fields(std::move(children)));
  t = std::move(rebuilt);
  return removed;
}

Status replace_child_at(Field& f, std::size_t position, Field child) {
  // The kind is checked before the position here, and only structs are accepted, whereas
  // `set_child_at` also takes the other nested kinds. For a field "a" with too few children,
  // position 4 is reported at "$.a[4]".
  KS_ASSIGN_OR_RETURN(std::vector<Field> children, struct_field_children_for_edit(f));
  if (position >= children.size()) {
    return position_error(fmt::format("$.{}[{}]", f.name().view(), position), children.size(), position);
  }
  children[position] = std::move(child);
  KS_ASSIGN_OR_RETURN(DataType rebuilt, struct_type_from_fields(std::move(children)));
  f = f.with_dtype(std::move(rebuilt));
  return ok();
}

Result<Field> pop_child_at(Field& f, std::size_t position) {
  // Same order of checks as `replace_child_at`; the child is handed back only after `f` has taken
  // its new type.
  KS_ASSIGN_OR_RETURN(std::vector<Field> children, struct_field_children_for_edit(f));
  if (position >= children.size()) {
    return position_error(fmt::format("$.{}[{}]", f.name().view(), position), children.size(), position);
  }
  Field removed = std::move(children[position]);
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(position));
  KS_ASSIGN_OR_RETURN(DataType rebuilt, struct_type_from_fields(std::move(children)));
  f = f.with_dtype(std::move(rebuilt));
  return removed;
}

// ---- Editing by path --------------------------------------------------------

namespace {

// Walks the segments by recursion, one per level. Whether `new_child_` is set decides between the
// two jobs: with it the last segment is replaced or appended, without it the last segment is
// removed.
class PathEditor {
 public:
  PathEditor(std::string_view path_text, std::vector<PathSegment> segments, std::optional<Field> new_child)
      : path_text_(path_text), segments_(std::move(segments)), new_child_(std::move(new_child)) {}

  // Edits `node` in place on success; returns the removed child when removing.
  Result<std::optional<Field>> edit(DataType& node, std::size_t index) {
    // The recursion stops at the last segment, so only an empty segment list comes here.
    if (index >= segments_.size()) return missing_child_error(node);
    const PathSegment& seg = segments_[index];
    // These segments pick out no single child field. They are refused before the lookup so that
    // the message says so, instead of listing the names that were expected.
    if (std::holds_alternative<RangeSegment>(seg) || std::holds_alternative<PredicateSegment>(seg) ||
        (std::holds_alternative<KeySegment>(seg) && is_map_family(node.tag()))) {
      return unaddressable_segment_error(seg);
    }
    // Unlike `field_by_path`, this does not look through series. With "a" a serie of struct<b>,
    // "a.b" can be read, but an edit has to step into the item with a segment of its own.
    std::optional<std::size_t> pos = position_for_segment(node, seg);
    bool last = index + 1 == segments_.size();
    if (!last) {
      if (!pos) return missing_child_error(node);
      // The deeper levels change this copy, and `node` is assigned only after its own rebuild
      // succeeds, so a failure further down leaves it alone.
      DataType child_type = child_at(node, *pos)->dtype();
      KS_ASSIGN_OR_RETURN(std::optional<Field> removed, edit(child_type, index + 1));
      std::vector<Field> children = clone_children(node);
      children[*pos] = children[*pos].with_dtype(std::move(child_type));
      KS_ASSIGN_OR_RETURN(DataType rebuilt, with_children(node, std::move(children)));
      node = std::move(rebuilt);
      return removed;
    }
    if (!new_child_) {
      if (!pos) return missing_child_error(node);
      // Only structs can lose a child, so removing the item of a serie or a member of a union is
      // refused by this call.
      KS_ASSIGN_OR_RETURN(Field removed, remove_child_at(node, *pos));
      return std::optional<Field>(std::move(removed));
    }
    std::optional<Text> name = segment_name(seg);
    if (name) {
      // The path decides the name: setting "a.b" to a field called "x" stores it as "b".
      Field child = new_child_->with_name(*name);
      // An existing child is replaced where it stands, in any nested kind, and keeps its position.
      if (pos) {
        std::vector<Field> children = clone_children(node);
        children[*pos] = std::move(child);
        KS_ASSIGN_OR_RETURN(DataType rebuilt, with_children(node, std::move(children)));
        node = std::move(rebuilt);
        return std::optional<Field>();
      }
      // A name not found is appended as the last field, which only a struct allows; the parents on
      // the path must already exist.
      KS_ASSIGN_OR_RETURN(std::vector<Field> children, struct_children_for_edit(node));
      children.push_back(std::move(child));
      KS_ASSIGN_OR_RETURN(DataType rebuilt, struct_type_from_fields(std::move(children)));
      node = std::move(rebuilt);
      return std::optional<Field>();
    }
    // A position carries no name, so here the new child keeps its own.
    if (std::holds_alternative<PositionSegment>(seg) && pos) {
      std::vector<Field> children = clone_children(node);
      children[*pos] = *new_child_;
      KS_ASSIGN_OR_RETURN(DataType rebuilt, with_children(node, std::move(children)));
      node = std::move(rebuilt);
      return std::optional<Field>();
    }
    // Left over are a position on a node that is not a serie and a key that holds no text.
    return missing_child_error(node);
  }

 private:
  static std::optional<Text> segment_name(const PathSegment& seg) {
    if (const auto* n = std::get_if<NameSegment>(&seg)) return n->name;
    if (const auto* k = std::get_if<KeySegment>(&seg)) return k->text;
    return std::nullopt;
  }

  static std::optional<std::size_t> position_for_segment(const DataType& node, const PathSegment& seg) {
    if (std::holds_alternative<PositionSegment>(seg)) {
      // Always 0, the one item field, whatever number the segment gives.
      if (is_serie_family(node.tag())) return 0;
      return std::nullopt;
    }
    std::optional<Text> name = segment_name(seg);
    if (!name) return std::nullopt;
    return child_position_by_name(node, name->view());
  }

  std::string error_path() const { return "$." + std::string(path_text_); }

  // Lists the children of the node where the walk stopped, but quotes the whole path as what was
  // got, not the segment that missed.
  Error missing_child_error(const DataType& node) const {
    std::string what = "a child among [";
    std::size_t n = child_count(node);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) what += ", ";
      write_quoted(what, child_at(node, i)->name().view());
    }
    what += "]";
    std::string reason = "expected " + what + ", got ";
    write_quoted(reason, path_text_);
    return invalid_record(error_path(), std::move(reason));
  }

  Error unaddressable_segment_error(const PathSegment& seg) const {
    std::string reason = "expected a named child or one serie item, got ";
    write_path_segment(reason, seg);
    return invalid_record(error_path(), std::move(reason));
  }

  // Borrowed from the caller, so the path text must outlive the editor.
  std::string_view path_text_;
  std::vector<PathSegment> segments_;
  std::optional<Field> new_child_;
};

// Splits the text the way `field_by_path` does, but hands the parser's error on and gives an alias
// an error of its own, because an edit has to say why it did nothing.
Result<std::vector<PathSegment>> segments_for_edit(std::string_view path) {
  if (is_plain_identifier(path)) {
    std::vector<PathSegment> one;
    one.push_back(NameSegment{Text::copy_unchecked(path)});
    return one;
  }
  KS_ASSIGN_OR_RETURN(FieldPath parsed, parse_field_path(path));
  if (parsed.alias) {
    return invalid_record("$." + std::string(path),
                          "expected a schema address without `as`; a borrowed child cannot be renamed");
  }
  // The move is needed: a member of a local is not moved by a plain return, so the vector would be
  // copied.
  return std::move(parsed.segments);
}

}  // namespace

Status set_field_by_path(DataType& t, std::string_view path, Field child) {
  KS_ASSIGN_OR_RETURN(std::vector<PathSegment> segments, segments_for_edit(path));
  PathEditor editor(path, std::move(segments), std::move(child));
  // The editor gets a copy, so `t` changes only once the whole edit has succeeded.
  DataType copy = t;
  KS_TRY(editor.edit(copy, 0));
  t = std::move(copy);
  return ok();
}

Result<Field> remove_field_by_path(DataType& t, std::string_view path) {
  KS_ASSIGN_OR_RETURN(std::vector<PathSegment> segments, segments_for_edit(path));
  PathEditor editor(path, std::move(segments), std::nullopt);
  DataType copy = t;
  KS_ASSIGN_OR_RETURN(std::optional<Field> removed, editor.edit(copy, 0));
  // With no new child, the editor's successful returns all carry the removed field, passed up
  // unchanged through the parents.
  KS_ASSERT(removed.has_value(), "a removal by path that succeeds returns the removed child");
  t = std::move(copy);
  return std::move(*removed);
}

Status set_field_by_path(Field& f, std::string_view path, Field child) {
  // The path starts at the children of `f`, so its own name is not part of it and does not show in
  // the `$` path of an error either.
  DataType copy = f.dtype();
  KS_TRY(set_field_by_path(copy, path, std::move(child)));
  f = f.with_dtype(std::move(copy));
  return ok();
}

Result<Field> remove_field_by_path(Field& f, std::string_view path) {
  DataType copy = f.dtype();
  KS_ASSIGN_OR_RETURN(Field removed, remove_field_by_path(copy, path));
  // Reached only when the removal succeeded; until then `f` keeps its old type.
  f = f.with_dtype(std::move(copy));
  return removed;
}

}  // namespace kestrum::datatype
