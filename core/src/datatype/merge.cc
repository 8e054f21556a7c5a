/*
 * Merges two data types by recursion. merge_datatypes settles the simple cases and the dictionary
 * and run-end wrappers, then hands the pair to the nested step and, if that does not apply, to the
 * leaf step. The nested step merges children through merge_fields, which calls merge_datatypes
 * again with the same flags, so a mismatch deep inside ends the whole merge with an error. The
 * leaf step tries bytes, then strings and codes, then numbers, then temporals. No state is kept
 * between calls.
 */
#include "kestrum/datatype/merge.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/try.h"

namespace kestrum::datatype {

namespace {
using Tag = DataTypeKindTag;

// The kinds that a leaf never merges with.
bool is_container(const DataType& t) noexcept {
  return is_serie_family(t.tag()) || is_map_family(t.tag()) || t.tag() == Tag::Struct || t.tag() == Tag::Union;
}
// These kinds merge only with an equal type or with Null, because merge_datatypes tests for them
// right after those two cases; a Url beside a string kind is an error under any flags.
bool is_text_kind(Tag t) noexcept {
  return t == Tag::Version || t == Tag::Url || t == Tag::Urn || t == Tag::Timezone || t == Tag::MimeType ||
         t == Tag::MediaType;
}

// Gives the wider value when the operands are ranks or enum values that grow from narrow to wide,
// so callers depend on that numbering.
template <class T>
T pick(bool upscale, T a, T b) {
  return upscale ? std::max(a, b) : std::min(a, b);
}

// ---- Layouts of the byte kinds and the string grid --------------------------

struct LayoutWidth {
  Layout layout;
  // Carries meaning for the fixed and sized layouts; the unbounded ones hold 0 here.
  uint32_t width;
};

bool bounded(Layout l) noexcept { return l == Layout::Fixed || l == Layout::Sized; }
bool large(Layout l) noexcept { return l == Layout::Large || l == Layout::LargeView; }
bool view(Layout l) noexcept { return l == Layout::View || l == Layout::LargeView; }
Layout unbounded_of(bool is_large, bool is_view) noexcept {
  if (is_view) return is_large ? Layout::LargeView : Layout::View;
  return is_large ? Layout::Large : Layout::Plain;
}

// `strings`: between a fixed and a sized leaf the string grid takes the
// larger bound (wide) or the smaller width (narrow); the byte kinds take the
// sized side (wide) or the fixed side (narrow) without comparing.
LayoutWidth merge_layouts(LayoutWidth a, LayoutWidth b, bool upscale, bool strings) {
  bool ab = bounded(a.layout), bb = bounded(b.layout);
  if (upscale) {
    if (ab && bb) {
      if (a.layout == Layout::Fixed && b.layout == Layout::Fixed) {
        if (a.width == b.width) return a;
        // Fixed 4 and fixed 6 meet as sized 6, since no single fixed width describes both lengths.
        return {Layout::Sized, std::max(a.width, b.width)};
      }
      if (a.layout == Layout::Sized && b.layout == Layout::Sized) return {Layout::Sized, std::max(a.width, b.width)};
      if (strings) return {Layout::Sized, std::max(a.width, b.width)};
      return a.layout == Layout::Sized ? a : b;
    }
    if (ab || bb) {
      const LayoutWidth& bound = ab ? a : b;
      const LayoutWidth& other = ab ? b : a;
      // An unbounded side already takes values of one fixed width, so it is kept whole, view or
      // not. A sized side instead drops the view and keeps only the large property: sized with
      // large view gives large, sized with view gives plain.
      if (bound.layout == Layout::Fixed) return other;
      return {unbounded_of(large(other.layout), false), 0};
    }
    // Wide is large when either side is, and a view only when both are: large view with plain
    // gives large. The narrow rule at the end needs both sides for large too, so the same pair
    // gives plain.
    return {unbounded_of(large(a.layout) || large(b.layout), view(a.layout) && view(b.layout)), 0};
  }
  if (ab && bb) {
    // Narrow takes the smaller bound when the layouts agree: sized 4 and sized 6 give sized 4.
    if (a.layout == b.layout) return {a.layout, std::min(a.width, b.width)};
    if (strings) return {Layout::Fixed, std::min(a.width, b.width)};
    return a.layout == Layout::Fixed ? a : b;
  }
  // A bounded side is tighter than an unbounded one, so narrow returns it unchanged.
  if (ab) return a;
  if (bb) return b;
  return {unbounded_of(large(a.layout) && large(b.layout), view(a.layout) && view(b.layout)), 0};
}

// Reads the layout as the tag's distance from Binary, so the binary tags must stay contiguous and
// in the order of Layout. The caller has to pass a binary kind.
LayoutWidth binary_layout(const DataType& t) {
  auto layout = static_cast<Layout>(static_cast<uint8_t>(t.tag()) - static_cast<uint8_t>(Tag::Binary));
  return {layout, bounded(layout) ? t.width_word() : 0};
}

Result<DataType> build_binary(LayoutWidth lw) {
  return binary_datatype(lw.layout, bounded(lw.layout) ? lw.width : 0);
}

// ---- Numbers ----------------------------------------------------------------

int integer_rank(Tag t) noexcept {
  switch (t) {
    case Tag::Int8: return 0;
    case Tag::UInt8: return 1;
    case Tag::Int16: return 2;
    case Tag::UInt16: return 3;
    case Tag::Int32: return 4;
    case Tag::UInt32: return 5;
    case Tag::Int64: return 6;
    default: return 7;  // UInt64
  }
}
// The inverse of integer_rank, indexed by the rank it returns; the two must change together.
// UInt16 (3) and Int32 (4) give Int32 when wide and UInt16 when narrow.
constexpr Tag kIntegerByRank[] = {Tag::Int8,  Tag::UInt8,  Tag::Int16, Tag::UInt16,
                                  Tag::Int32, Tag::UInt32, Tag::Int64, Tag::UInt64};

struct DecimalShape {
  int precision;
  int scale;
  int width_class;  // 0 to 3: decimal32 to decimal256; -1 for an integer
};

// The bounds are the most decimal digits that 32, 64 and 128 bits hold in full; a larger precision
// goes to decimal256.
int width_class_of(int precision) noexcept {
  if (precision <= 9) return 0;
  if (precision <= 18) return 1;
  if (precision <= 38) return 2;
  return 3;
}

// Lets an integer take part in a decimal merge as a decimal of scale 0. The argument must be a
// decimal or an integer, because the byte width is dereferenced unchecked.
DecimalShape decimal_shape(const DataType& t) noexcept {
  if (t.is_decimal()) {
    // Needs the four decimal tags to be contiguous, from Decimal32 up to Decimal256.
    return {t.precision(), t.scale(), static_cast<int>(t.tag()) - static_cast<int>(Tag::Decimal32)};
  }
  uint32_t bytes = *t.fixed_byte_width();
  // Digits of the largest unsigned value of that size: 255 has 3, 65535 has 5, 4294967295 has 10
  // and the 8-byte maximum has 20.
  int precision = bytes == 1 ? 3 : bytes == 2 ? 5 : bytes == 4 ? 10 : 20;
  return {precision, 0, -1};
}

// Joins the larger count of integer digits with the picked scale. For decimal64(10, 2) and Int32
// the integer digits are max(8, 10) = 10; wide takes scale 2 and gives decimal64(12, 2), narrow
// takes scale 0 and gives decimal64(10, 0).
Result<DataType> merge_decimals(const DataType& l, const DataType& r, bool upscale) {
  DecimalShape a = decimal_shape(l), b = decimal_shape(r);
  // A zero or negative scale leaves no fraction digits to take off, so the precision counts whole.
  auto digits = [](const DecimalShape& d) { return d.scale > 0 ? d.precision - d.scale : d.precision; };
  int integer_digits = std::max(digits(a), digits(b));
  int scale = pick(upscale, a.scale, b.scale);
  // Digits and scale taken from different sides can add up to more than 76, so the sum is cut
  // there: 76 integer digits with scale 10 give 76, not 86.
  int precision = std::min(scale > 0 ? integer_digits + scale : integer_digits, 76);
  int width = width_class_of(precision);
  // Wide does not fall below either side's storage: decimal128(5, 0) with decimal32(5, 0) stays
  // decimal128, while narrow goes by precision alone and gives decimal32. An integer's class of -1
  // has no effect on the maximum.
  if (upscale) width = std::max({width, a.width_class, b.width_class});
  auto p = static_cast<uint8_t>(precision);
  auto s = static_cast<int8_t>(scale);
  switch (width) {
    case 0: return decimal32_datatype(p, s);
    case 1: return decimal64_datatype(p, s);
    case 2: return decimal128_datatype(p, s);
    default: return decimal256_datatype(p, s);
  }
}

MergeStep merge_numbers(const DataType& l, const DataType& r, bool upscale) {
  if (l.is_integer() && r.is_integer()) {
    return DataType::of(kIntegerByRank[pick(upscale, integer_rank(l.tag()), integer_rank(r.tag()))]);
  }
  if (l.is_floating() && r.is_floating()) {
    // Compares the tags themselves, which relies on the floating kinds being numbered from narrow
    // to wide.
    return DataType::of(static_cast<Tag>(pick(upscale, static_cast<uint8_t>(l.tag()), static_cast<uint8_t>(r.tag()))));
  }
  // Beside an integer the floating side is returned as it is, in both modes and whatever the
  // integer's width.
  if (l.is_floating() && r.is_integer()) return l;
  if (l.is_integer() && r.is_floating()) return r;
  bool ld = l.is_decimal(), rd = r.is_decimal();
  if ((ld && (rd || r.is_integer())) || (rd && l.is_integer())) {
    KS_ASSIGN_OR_RETURN(DataType merged, merge_decimals(l, r, upscale));
    return merged;
  }
  // A floating kind with a decimal ends here too; merge_temporals does not take the pair either,
  // so it becomes the merge error.
  return std::optional<DataType>();
}

MergeStep merge_temporals(const DataType& l, const DataType& r, bool upscale) {
  Tag a = l.tag(), b = r.tag();
  auto is_date = [](Tag t) { return t == Tag::Date32 || t == Tag::Date64; };
  auto is_time = [](Tag t) { return t == Tag::Time32 || t == Tag::Time64; };
  auto is_duration = [](Tag t) { return t == Tag::Duration32 || t == Tag::Duration64; };
  if (is_date(a) && is_date(b)) {
    // Date64 wins in both modes; upscale has no say for dates.
    return DataType::of(a == Tag::Date64 || b == Tag::Date64 ? Tag::Date64 : Tag::Date32);
  }
  if (is_time(a) && is_time(b)) {
    TimeUnit unit = pick(upscale, l.unit(), r.unit());
    // Units up to Millisecond go to time32 and the finer ones to time64, so the picked unit
    // decides the storage width, not the tags of the inputs.
    KS_ASSIGN_OR_RETURN(DataType t, unit <= TimeUnit::Millisecond ? time32_datatype(unit) : time64_datatype(unit));
    return t;
  }
  if (a == Tag::DateTime64 && b == Tag::DateTime64) {
    // A naive side takes the other side's zone; when both sides carry one, the left zone stands.
    uint32_t zone = l.timezone() == kNaiveZoneId ? r.timezone() : l.timezone();
    KS_ASSIGN_OR_RETURN(DataType t, datetime64_datatype(pick(upscale, l.unit(), r.unit()), zone));
    return t;
  }
  if (is_duration(a) && is_duration(b)) {
    TimeUnit unit = pick(upscale, l.unit(), r.unit());
    // The 64-bit form wins in both modes, and only the unit follows upscale.
    bool wide64 = a == Tag::Duration64 || b == Tag::Duration64;
    KS_ASSIGN_OR_RETURN(DataType t, wide64 ? duration64_datatype(unit) : duration32_datatype(unit));
    return t;
  }
  return std::optional<DataType>();
}

// ---- Strings and codes ------------------------------------------------------

struct StringLeaf {
  Charset charset;
  LayoutWidth lw;
};
// Splits the leaf index into charset and layout: 11 is charset 1 and layout 5. The argument must
// be a string or code kind, since the optional is dereferenced unchecked.
StringLeaf string_leaf_parts(const DataType& t) {
  auto [leaf, width] = *string_leaf_of(t);
  auto layout = static_cast<Layout>(leaf % 6);
  return {static_cast<Charset>(leaf / 6), {layout, bounded(layout) ? width : 0}};
}

// Settles charset and layout separately. Sized 4 US-ASCII with fixed 6 UTF-8 gives sized 6 UTF-8
// when wide and fixed 4 US-ASCII when narrow. Differing charsets without US-ASCII can only be
// UTF-8 and Windows-1252, and narrow then takes the latter.
Result<DataType> merge_string_leaves(const DataType& l, const DataType& r, bool upscale) {
  StringLeaf a = string_leaf_parts(l), b = string_leaf_parts(r);
  Charset charset = a.charset;
  if (a.charset != b.charset) {
    if (upscale) charset = Charset::Utf8;
    else if (a.charset == Charset::UsAscii || b.charset == Charset::UsAscii) charset = Charset::UsAscii;
    else charset = Charset::Windows1252;
  }
  LayoutWidth lw = merge_layouts(a.lw, b.lw, upscale, true);
  return string_datatype(charset, lw.layout, bounded(lw.layout) ? lw.width : 0);
}

// Narrow: a code holds a string that is unbounded or at least as wide.
bool code_names_string(const DataType& code, const DataType& string) {
  if (!code.is_code() || !string.is_string()) return false;
  StringLeaf s = string_leaf_parts(string);
  // A code of width 4 stands for a string sized 8 or an unbounded one, but not for a string sized
  // 3.
  return !bounded(s.lw.layout) || s.lw.width >= *code.code_width();
}

}  // namespace

std::optional<std::pair<uint8_t, uint32_t>> string_leaf_of(const DataType& t) noexcept {
  if (t.is_string()) return t.string_leaf();
  // Leaf 11 is 6 x 1 + 5, US-ASCII and sized, which lets codes go through the same layout rules as
  // strings.
  if (t.is_code()) return std::pair<uint8_t, uint32_t>(11, *t.code_width());
  return std::nullopt;
}

Error merge_error(const DataType& left, const DataType& right) {
  return Error::invalid_data_type(
      "DataType", Text::copy_unchecked("expected a datatype that merges with " + left.to_string() + ", got " +
                                       right.to_string()));
}

Result<Field> merge_fields(const Field& left, const Field& right, bool upscale, bool strict) {
  KS_ASSIGN_OR_RETURN(DataType merged, merge_datatypes(left.dtype(), right.dtype(), upscale, strict));
  const auto& lm = left.metadata();
  const auto& rm = right.metadata();
  Arc<field::MetadataEntries> metadata;
  // With no entries on either side the handle stays default-constructed and no list is allocated.
  if (!lm.empty() || !rm.empty()) {
    field::MetadataEntries entries(lm.begin(), lm.end());
    for (const auto& entry : rm) {
      if (!lm.contains(entry.first.view())) entries.push_back(entry);
    }
    // Right-only entries were appended after the left ones, so the keys have to be put back in
    // order: left {b} and right {a, b} become {a, b}, with the left value for b.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& x, const auto& y) { return x.first.view() < y.first.view(); });
    metadata = Arc<field::MetadataEntries>::make(std::move(entries));
  }
  return Field(left.name(), std::move(merged), left.nullable() || right.nullable(), std::move(metadata));
}

MergeStep merge_nested_datatypes(const DataType& l, const DataType& r, bool upscale, bool strict) {
  Tag a = l.tag(), b = r.tag();
  // Fields pair up by name, not position. The left order comes first and the right-only fields
  // follow: {a, b} with {b, c} gives a, b, c, where a and c turn nullable.
  if (a == Tag::Struct && b == Tag::Struct) {
    auto lf = l.struct_fields();
    auto rf = r.struct_fields();
    std::vector<Field> children;
    children.reserve(lf.size() + rf.size());
    // The right children by name (names are unique within a struct), and
    // which of them the left side took.
    std::unordered_map<std::string_view, std::size_t> right_by_name;
    right_by_name.reserve(rf.size());
    // The keys are views into the right struct's own names, which outlive the map.
    for (std::size_t i = 0; i < rf.size(); ++i) right_by_name.emplace(rf[i].name().view(), i);
    std::vector<bool> taken(rf.size(), false);
    for (const Field& f : lf) {
      auto other = right_by_name.find(f.name().view());
      if (other != right_by_name.end()) {
        taken[other->second] = true;
        KS_ASSIGN_OR_RETURN(Field merged, merge_fields(f, rf[other->second], upscale, strict));
        children.push_back(std::move(merged));
      } else {
        Field one = f;
        // Data of the other struct has no value for this field, so it must accept nulls.
        one.set_nullable(true);
        children.push_back(std::move(one));
      }
    }
    for (std::size_t i = 0; i < rf.size(); ++i) {
      if (taken[i]) continue;
      Field one = rf[i];
      one.set_nullable(true);
      children.push_back(std::move(one));
    }
    KS_ASSIGN_OR_RETURN(DataType merged, struct_type_from_fields(std::move(children)));
    return merged;
  }
  // Members pair up by type id, not by name. Unlike struct fields, a member found on one side is
  // copied without being made nullable.
  if (a == Tag::Union && b == Tag::Union) {
    auto lm = l.union_members();
    auto rm = r.union_members();
    auto find = [](std::span<const UnionMember> members, int8_t id) -> const UnionMember* {
      for (const UnionMember& m : members) {
        if (m.type_id == id) return &m;
      }
      return nullptr;
    };
    std::vector<UnionMember> members;
    for (const UnionMember& m : lm) {
      if (const UnionMember* other = find(rm, m.type_id)) {
        KS_ASSIGN_OR_RETURN(Field merged, merge_fields(m.field, other->field, upscale, strict));
        members.push_back(UnionMember{m.type_id, std::move(merged)});
      } else {
        members.push_back(m);
      }
    }
    for (const UnionMember& m : rm) {
      if (!find(lm, m.type_id)) members.push_back(m);
    }
    // Dense survives only when both sides are dense, in either mode.
    UnionMode mode = l.union_mode() == UnionMode::Dense && r.union_mode() == UnionMode::Dense ? UnionMode::Dense
                                                                                               : UnionMode::Sparse;
    KS_ASSIGN_OR_RETURN(DataType u, union_datatype(std::move(members), mode));
    return u;
  }
  if (is_map_family(a) && is_map_family(b)) {
    KS_ASSIGN_OR_RETURN(Field entries, merge_fields(l.map_type()->entries, r.map_type()->entries, upscale, strict));
    // The result is sorted only when both maps are, since one unsorted side breaks the promise.
    KS_ASSIGN_OR_RETURN(DataType m, map_datatype(std::move(entries), a == Tag::SortedMap && b == Tag::SortedMap));
    return m;
  }
  if (is_serie_family(a) && is_serie_family(b)) {
    KS_ASSIGN_OR_RETURN(Field item, merge_fields(*l.item_field(), *r.item_field(), upscale, strict));
    // Equal fixed sizes keep the fixed-size kind. Different sizes go on to the ranking below,
    // where both count as SerieView, so sizes 3 and 4 give SerieView.
    if (a == Tag::FixedSizeSerie && b == Tag::FixedSizeSerie && l.width_word() == r.width_word()) {
      KS_ASSIGN_OR_RETURN(DataType t, fixed_size_serie_datatype(std::move(item), static_cast<int32_t>(l.width_word())));
      return t;
    }
    auto order = [](Tag t) {
      switch (t) {
        case Tag::Serie: return 0;
        case Tag::SerieView: return 1;
        case Tag::LargeSerie: return 2;
        case Tag::LargeSerieView: return 3;
        default: return 1;  // a fixed-size serie counts as serie_view
      }
    };
    int x = order(a), y = order(b);
    // With a fixed-size side, the other side's rank is raised to at least 1: with Serie the result
    // is SerieView in both modes, with LargeSerie it is LargeSerie when wide and SerieView when
    // narrow.
    if (a == Tag::FixedSizeSerie || b == Tag::FixedSizeSerie) {
      x = std::max(x, 1);
      y = std::max(y, 1);
    }
    // The inverse of the ranks in order above; keep the two in step.
    static constexpr Tag kByOrder[] = {Tag::Serie, Tag::SerieView, Tag::LargeSerie, Tag::LargeSerieView};
    return serie_datatype(kByOrder[pick(upscale, x, y)], std::move(item));
  }
  return std::optional<DataType>();
}

MergeStep merge_leaf_datatypes(const DataType& l, const DataType& r, bool upscale, bool strict) {
  bool lb = l.is_binary(), rb = r.is_binary();
  if (lb && rb) {
    KS_ASSIGN_OR_RETURN(DataType t, build_binary(merge_layouts(binary_layout(l), binary_layout(r), upscale, false)));
    return t;
  }
  if (lb || rb) {
    const DataType& bytes = lb ? l : r;
    const DataType& other = lb ? r : l;
    // Strict lets bytes merge with bytes only, and a container does not turn into bytes under any
    // flags.
    if (strict || is_container(other)) return std::optional<DataType>();
    if (other.is_string() || other.tag() == Tag::Uuid) {
      auto bw = bytes.fixed_byte_width();
      auto ow = other.fixed_byte_width();
      // With equal fixed widths the bytes can be read as either type, so narrow keeps the string
      // or Uuid and wide keeps fixed bytes of that width.
      if (bw && ow && *bw == *ow) {
        if (!upscale) return other;
        KS_ASSIGN_OR_RETURN(DataType t, binary_datatype(Layout::Fixed, *bw));
        return t;
      }
    }
    LayoutWidth lw = binary_layout(bytes);
    // The other side's values need not have this fixed length, so the width is given up for plain
    // binary.
    if (lw.layout == Layout::Fixed) lw = {Layout::Plain, 0};
    KS_ASSIGN_OR_RETURN(DataType t, build_binary(lw));
    return t;
  }
  bool ls = l.is_string() || l.is_code(), rs = r.is_string() || r.is_code();
  if (ls && rs) {
    // Narrow prefers the code itself over a string that can hold it. Two different codes match
    // neither test and merge as sized US-ASCII strings: widths 3 and 4 give sized 3.
    if (!upscale) {
      if (code_names_string(l, r)) return l;
      if (code_names_string(r, l)) return r;
    }
    KS_ASSIGN_OR_RETURN(DataType t, merge_string_leaves(l, r, upscale));
    return t;
  }
  if (ls || rs) {
    const DataType& string = ls ? l : r;
    const DataType& other = ls ? r : l;
    if (strict || is_container(other)) return std::optional<DataType>();
    // The wide flag is passed whatever the caller asked for, so text beside a number or date ends
    // as unbounded UTF-8: sized US-ASCII with Int32 gives plain Utf8String, and a large layout
    // stays large.
    KS_ASSIGN_OR_RETURN(DataType t, merge_string_leaves(string, DataType::of(Tag::Utf8String), true));
    return t;
  }
  KS_ASSIGN_OR_RETURN(std::optional<DataType> number, merge_numbers(l, r, upscale));
  if (number) return number;
  return merge_temporals(l, r, upscale);
}

Result<DataType> merge_datatypes(const DataType& left, const DataType& right, bool upscale, bool strict) {
  // Equality comes before the text kind refusal, so that two equal Url types still merge.
  if (left == right) return left;
  if (left.tag() == Tag::Null) return right;
  if (right.tag() == Tag::Null) return left;
  if (is_text_kind(left.tag()) || is_text_kind(right.tag())) return merge_error(left, right);
  // Two dictionaries stay a dictionary, with keys and values merged separately; a failure in
  // either one ends the merge.
  if (left.tag() == Tag::Dictionary && right.tag() == Tag::Dictionary) {
    const DictionaryType* a = left.dictionary_type();
    const DictionaryType* b = right.dictionary_type();
    KS_ASSIGN_OR_RETURN(DataType key, merge_datatypes(a->key, b->key, upscale, strict));
    KS_ASSIGN_OR_RETURN(DataType value, merge_datatypes(a->value, b->value, upscale, strict));
    return dictionary_datatype(std::move(key), std::move(value));
  }
  if (left.tag() == Tag::RunEndEncoded && right.tag() == Tag::RunEndEncoded) {
    const RunEndEncodedType* a = left.run_end_type();
    const RunEndEncodedType* b = right.run_end_type();
    KS_ASSIGN_OR_RETURN(Field run_ends, merge_fields(a->run_ends, b->run_ends, upscale, strict));
    KS_ASSIGN_OR_RETURN(Field values, merge_fields(a->values, b->values, upscale, strict));
    return run_end_datatype(std::move(run_ends), std::move(values));
  }
  auto unwrap = [](const DataType& t) -> const DataType* {
    if (t.tag() == Tag::Dictionary) return &t.dictionary_type()->value;
    if (t.tag() == Tag::RunEndEncoded) return &t.run_end_type()->values.dtype();
    return nullptr;
  };
  // Reached when one side alone is wrapped or the two wrappers differ. Each call strips one
  // wrapper, left before right, so the recursion ends and the result loses the encoding: a
  // dictionary of Utf8String with Utf8String gives Utf8String.
  if (const DataType* inner = unwrap(left)) return merge_datatypes(*inner, right, upscale, strict);
  if (const DataType* inner = unwrap(right)) return merge_datatypes(left, *inner, upscale, strict);
  KS_ASSIGN_OR_RETURN(std::optional<DataType> nested, merge_nested_datatypes(left, right, upscale, strict));
  if (nested) return std::move(*nested);
  KS_ASSIGN_OR_RETURN(std::optional<DataType> leaf, merge_leaf_datatypes(left, right, upscale, strict));
  if (leaf) return std::move(*leaf);
  return merge_error(left, right);
}

}  // namespace kestrum::datatype
