/*
 * Works out the default value of a data type in stages and tests whether a given value is that
 * default. Planning walks the type recursively and yields a tree that says which kind of zero or
 * empty value stands at each place, with node and byte totals held against limits before anything
 * of that size is allocated. Building turns the plan into a plain scalar without looking at the
 * type, and typing then gives that scalar the type's exact kind, scale, unit or width. A path
 * shared by the planning calls grows and shrinks with the recursion, so that an error names the
 * place it arose.
 */
#include "kestrum/value/defaults.h"

#include <algorithm>
#include <bit>
#include <new>
#include <span>

#include <fmt/format.h>

#include "kestrum/datatype/kind_checks.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/metadata/schema_limits.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/variant/encode.h"
#include "kestrum/variant/reader.h"

namespace kestrum::datatype {

namespace {

using Tag = DataTypeKindTag;
using scalar::ScalarKind;
using Seg = DefaultPathSegment::Kind;
using V = DefaultVariant;

// The default test compares against these texts, while build_default_value spells its own parts.
// The two must agree, or a freshly built default would fail its own test.
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kFileUrl = "file:///";
constexpr std::string_view kNilUrn = "urn:nil:nil";

// The well-known binary of the empty point: little-endian, type 1, then x
// and y each the quiet NaN.
constexpr char kEmptyPoint[21] = {0x01, 0x01, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<char>(0xF8), 0x7F,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<char>(0xF8), 0x7F};
// The length is passed explicitly because the bytes contain zeros: read as a C string, the view
// would end after two bytes. The 21 bytes are 1 for the byte order, 4 for the type and 8 for each
// coordinate.
constexpr std::string_view kEmptyPointBytes(kEmptyPoint, sizeof kEmptyPoint);

// Decides whether a field name can follow a dot in a rendered path. Only ASCII letters, digits and
// underscores pass, with no leading digit and at most 32 bytes; other names, the empty one
// included, are quoted in brackets.
bool plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!head(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// Pushes a segment for the lifetime of the guard; pops on every way out.
class PathGuard {
 public:
  // Guards on one path must end in the reverse order of their creation, because the destructor
  // pops whatever segment is last. Scoped locals give that order, and copying is deleted since a
  // copy would pop a second time.
  PathGuard(DefaultPath& path, DefaultPathSegment segment) : path_(path) { path_.push_back(segment); }
  ~PathGuard() { path_.pop_back(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  DefaultPath& path_;
};

// The segment keeps a view of the field's name and no copy, so the field has to outlive the
// segment's stay on the path.
DefaultPathSegment name_segment(const Field& f) { return {Seg::FieldName, f.name().view(), 0}; }

// Only V::Null sets the null flag. A variant null is a real value of the Variant kind, so a
// non-nullable Variant field can still take it as its default.
DefaultPlan leaf(V variant) {
  DefaultPlan p;
  p.variant = variant;
  p.null = variant == V::Null;
  return p;
}

// An overflow counts as a refusal, not as an unconstructible default, so a union stops with this
// error and does not go on to its next member.
std::unexpected<DefaultFailure> overflowed(const DefaultPath& path, std::string_view label) {
  return std::unexpected(refused_default_error(path, fmt::format("{} overflowed", label)));
}

// Maps a kind to its default when the kind alone decides it. An empty result means that
// plan_default has to handle the kind in a case of its own.
std::optional<V> leaf_variant(Tag tag) {
  switch (tag) {
    case Tag::Null:
      return V::Null;
    case Tag::Variant:
      return V::VariantNull;
    case Tag::Boolean:
      return V::False;
    case Tag::Int8:
    case Tag::Int16:
    case Tag::Int32:
    case Tag::Int64:
    case Tag::DateTime64:
    case Tag::Date32:
    case Tag::Date64:
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
      return V::SignedZero;
    case Tag::UInt8:
    case Tag::UInt16:
    case Tag::UInt32:
    case Tag::UInt64:
      return V::UnsignedZero;
    case Tag::Float16:
    case Tag::Float32:
    case Tag::Float64:
      return V::FloatZero;
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
      return V::DecimalZero;
    case Tag::Decimal256:
      return V::Decimal256Zero;
    case Tag::Country:
    case Tag::Ccy:
    case Tag::MicCode:
    case Tag::CfiCode:
    case Tag::IsinCode:
    case Tag::Side:
    case Tag::State:
    case Tag::TimeInForce:
    case Tag::CusipCode:
    case Tag::SedolCode:
    case Tag::BloombergCode:
    case Tag::FIGICode:
    case Tag::Unit:
      return V::EmptyText;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      // The variable-length series and the maps default to empty, so their item types are not
      // planned. A series whose items have no default of their own still has one.
      return V::EmptySerie;
    case Tag::Map:
    case Tag::SortedMap:
      return V::EmptyMap;
    case Tag::Geometry:
    case Tag::Geography:
      return V::EmptyPoint;
    case Tag::Uuid:
      return V::NilUuid;
    case Tag::Version:
      return V::ZeroVersion;
    case Tag::Url:
      return V::FileUrl;
    case Tag::Urn:
      return V::NilUrn;
    case Tag::Timezone:
      return V::NaiveZone;
    case Tag::MimeType:
      return V::OctetStream;
    case Tag::MediaType:
      return V::OctetStreamMedia;
    default:
      // Relies on the string kinds standing together in the enum between these two tags. A tag
      // added inside that range gets empty text unless a case above catches it first.
      if (tag >= Tag::Utf8String && tag <= Tag::SizedCp1252String) return V::EmptyText;
      return std::nullopt;
  }
}

// Plans the item once and keeps a repeat count in place of n child plans. For n = 3 and an item
// plan of 1 node and 4 bytes, the totals are 3 * 1 + 1 = 4 nodes and 3 * 4 = 12 bytes.
DefaultResult<DefaultPlan> plan_fixed_size_serie(const DataType& dtype, DefaultPath& path) {
  int32_t n = static_cast<int32_t>(dtype.width_word());
  if (n < 0) return std::unexpected(refused_default_error(path, "fixed-size-serie length is negative"));
  // With no items the item type is not planned at all, so a zero-length series has a default even
  // when its item has none.
  if (n == 0) return leaf(V::EmptySerie);
  const Field& item = *dtype.item_field();
  // The guards live inside the lambda, so an item's own failure is reported at the item, while the
  // count errors further down are reported at the series.
  DefaultResult<DefaultPlan> child = [&] {
    PathGuard serie(path, {Seg::SerieItem, {}, 0});
    PathGuard name(path, name_segment(item));
    return plan_item_default(item, path);
  }();
  if (!child) return child;
  uint64_t nodes = 0;
  uint64_t bytes = 0;
  // The products are checked for overflow before the limits are compared: a wrapped product could
  // come out small and pass the limit.
  if (__builtin_mul_overflow(uint64_t(n), child->nodes, &nodes)) return overflowed(path, "fixed-size-serie node count");
  if (__builtin_add_overflow(nodes, uint64_t{1}, &nodes)) return overflowed(path, "fixed-size-serie node count");
  if (__builtin_mul_overflow(uint64_t(n), child->bytes, &bytes)) return overflowed(path, "fixed-size-serie byte count");
  if (auto st = check_default_limits(nodes, bytes, path); !st) return std::unexpected(std::move(st).error());
  DefaultPlan p;
  p.variant = V::Repeat;
  p.nodes = nodes;
  p.bytes = bytes;
  p.count = n;
  p.children.push_back(std::move(*child));
  return p;
}

DefaultResult<DefaultPlan> plan_struct(const DataType& dtype, DefaultPath& path) {
  auto fields = dtype.struct_fields();
  DefaultPlan p;
  p.variant = V::Record;
  try {
    p.children.reserve(fields.size());
  } catch (const std::bad_alloc&) {
    // The failure carries a finished error in place of text, and default_failure_error hands that
    // error on unchanged.
    return std::unexpected(DefaultFailure{DefaultFailure::Kind::Called, {},
                                          default_allocation_error(render_default_path(path), "memory allocation failed")});
  }
  for (const Field& child : fields) {
    DefaultResult<DefaultPlan> c = [&]() -> DefaultResult<DefaultPlan> {
      PathGuard name(path, name_segment(child));
      // A nullable field defaults to null, not to the zero of its type. A struct of a non-nullable
      // Int32 and a nullable Int32 therefore plans as zero and null.
      if (!child.nullable()) return plan_required_default(child, path);
      auto n = plan_null_default(child.dtype(), path);
      if (!n) return std::unexpected(std::move(n).error());
      // Reached when a nullable field has a type that finds no place for a null, such as a union
      // with no nullable member or run-end encoding over non-nullable values.
      if (!*n) return std::unexpected(unconstructible_default_error(path, "nullable physical layout cannot represent logical null"));
      return std::move(**n);
    }();
    if (!c) return c;
    // The totals are tested after each child, so a wide struct is refused at the first field that
    // passes a limit and the remaining fields are not planned.
    if (__builtin_add_overflow(p.nodes, c->nodes, &p.nodes)) return overflowed(path, "struct node count");
    if (__builtin_add_overflow(p.bytes, c->bytes, &p.bytes)) return overflowed(path, "struct byte count");
    if (auto st = check_default_limits(p.nodes, p.bytes, path); !st) return std::unexpected(std::move(st).error());
    p.children.push_back(std::move(*c));
  }
  return p;
}

// A union member's null, when its field may hold one.
DefaultResult<std::optional<DefaultPlan>> member_null(const UnionMember& member, DefaultPath& path) {
  // The segment is on the path during the whole attempt, so errors from the null plan and from
  // wrapping it in a row both name the member.
  PathGuard seg(path, {Seg::UnionMember, {}, member.type_id});
  if (!member.field.nullable()) return std::optional<DefaultPlan>();
  auto n = plan_null_default(member.field.dtype(), path);
  // Passes on both a failure and the answer that the member's type cannot hold a null; only a plan
  // that was found is wrapped in a row.
  if (!n || !*n) return n;
  auto row = union_default_row(member.type_id, std::move(**n), path);
  if (!row) return std::unexpected(std::move(row).error());
  return std::optional<DefaultPlan>(std::move(*row));
}

// Tries the members in declared order, first for a non-null default and then, in a second pass,
// for a null. With a Null member followed by an Int32 member, the first pass skips the Null one
// and settles on the Int32 zero, although the Null member comes first.
DefaultResult<DefaultPlan> plan_union_default(std::span<const UnionMember> members, DefaultPath& path) {
  for (const UnionMember& member : members) {
    DefaultResult<DefaultPlan> p = [&] {
      PathGuard seg(path, {Seg::UnionMember, {}, member.type_id});
      return plan_required_default(member.field, path);
    }();
    if (!p) {
      // Only an unconstructible member is passed over. A refusal, such as an exceeded limit, or a
      // failed allocation ends the search, so it is not hidden by a later member that happens to
      // work.
      if (p.error().kind == DefaultFailure::Kind::Unconstructible) continue;
      return p;
    }
    return union_default_row(member.type_id, std::move(*p), path);
  }
  for (const UnionMember& member : members) {
    auto n = member_null(member, path);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n) return std::move(**n);
  }
  return std::unexpected(unconstructible_default_error(path, "union has no constructible member default"));
}

// The plan is that of the values field itself, with no node added for the encoding. A non-null
// default is preferred even when the values are nullable, and null is used only when no such
// default can be built.
DefaultResult<DefaultPlan> plan_run_end(const DataType& dtype, DefaultPath& path) {
  const Field& values = dtype.run_end_type()->values;
  {
    PathGuard seg(path, {Seg::RunEndValues, {}, 0});
    auto p = plan_required_default(values, path);
    if (p || p.error().kind != DefaultFailure::Kind::Unconstructible) return p;
    if (values.nullable()) {
      auto n = plan_null_default(values.dtype(), path);
      if (!n) return std::unexpected(std::move(n).error());
      if (*n) return std::move(**n);
    }
  }
  return std::unexpected(unconstructible_default_error(path, "run-end values have no constructible logical default"));
}

}  // namespace

// Writes the path from the root down. A field "points", a series item named "item" and the union
// member with id 2 give "$.points[].item.union[2]"; a name with a space in it appears quoted in
// brackets in place of the dotted form.
std::string render_default_path(const DefaultPath& path) {
  std::string out = "$";
  for (const DefaultPathSegment& s : path) {
    switch (s.kind) {
      case Seg::FieldName:
        if (plain_identifier(s.name)) {
          out += '.';
          out += s.name;
        } else {
          out += '[';
          write_quoted(out, s.name);
          out += ']';
        }
        break;
      case Seg::SerieItem:
        out += "[]";
        break;
      case Seg::UnionMember:
        out += fmt::format(".union[{}]", static_cast<int>(s.type_id));
        break;
      case Seg::DictionaryValue:
        out += ".dictionary_value";
        break;
      case Seg::RunEndValues:
        out += ".run_end_values";
        break;
    }
  }
  return out;
}

// A refusal is final for the whole plan: the union and run-end planners return it at once and look
// for no other choice.
DefaultFailure refused_default_error(const DefaultPath& path, std::string_view message) {
  return {DefaultFailure::Kind::Refused, fmt::format("{}: {}", render_default_path(path), message), std::nullopt};
}

// This kind tells a union or run-end planner that it may try another choice. It reaches the caller
// as an error only when no choice is left.
DefaultFailure unconstructible_default_error(const DefaultPath& path, std::string_view message) {
  return {DefaultFailure::Kind::Unconstructible, fmt::format("{}: {}", render_default_path(path), message),
          std::nullopt};
}

// The failure kinds matter only while planning. Here a finished error wins, and otherwise the text
// becomes an invalid data type error.
Error default_failure_error(DefaultFailure failure) {
  if (failure.error) return std::move(*failure.error);
  return Error::invalid_data_type("DefaultValue", Text::from_lossy(failure.text));
}

Error default_allocation_error(std::string_view location, std::string_view reason) {
  return metadata::schema_limit_error("DefaultValue", location,
                                      fmt::format("default allocation could not be reserved: {}", reason));
}

// The limits are inclusive: a total equal to the limit passes. Composite planners call this on
// their running totals, so the cost of a default is bounded before building starts.
std::expected<void, DefaultFailure> check_default_limits(uint64_t nodes, uint64_t bytes, const DefaultPath& path) {
  if (nodes > DEFAULT_NODE_LIMIT)
    return std::unexpected(
        refused_default_error(path, fmt::format("default exceeds the {} node safety limit", DEFAULT_NODE_LIMIT)));
  if (bytes > DEFAULT_BYTE_LIMIT)
    return std::unexpected(
        refused_default_error(path, fmt::format("default exceeds the {} byte safety limit", DEFAULT_BYTE_LIMIT)));
  return {};
}

// Plans a type without regard to the nullability of the field that holds it; plan_required_default
// and plan_item_default add that. The result may be a null plan, as it is for the Null kind.
DefaultResult<DefaultPlan> plan_default(const DataType& dtype, DefaultPath& path) {
  Tag tag = dtype.tag();
  switch (tag) {
    case Tag::Interval: {
      if (!is_interval_layout(dtype.unit()))
        return std::unexpected(refused_default_error(path, "invalid interval layout"));
      DefaultPlan p = leaf(V::IntervalZero);
      // The layout is copied into the plan because neither the builder nor the default test's
      // interval branch sees the data type.
      p.layout = dtype.unit();
      return p;
    }
    case Tag::Binary:
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
    case Tag::FixedBinary:
    case Tag::SizedBinary: {
      // Only the fixed layout has a default that fills its width. FixedBinary of width 4 gives
      // four zero bytes, while SizedBinary and the variable-length kinds give zero bytes of length
      // 0.
      uint64_t width = tag == Tag::FixedBinary ? dtype.width_word() : 0;
      if (auto st = check_default_limits(1, width, path); !st) return std::unexpected(std::move(st).error());
      DefaultPlan p = leaf(V::ZeroBytes);
      p.width = width;
      p.bytes = width;
      return p;
    }
    case Tag::FixedSizeSerie:
      return plan_fixed_size_serie(dtype, path);
    case Tag::Struct:
      return plan_struct(dtype, path);
    case Tag::Union:
      return plan_union_default(dtype.union_members(), path);
    case Tag::Dictionary: {
      // A dictionary's default is that of its value type, with the index type playing no part. The
      // plan has no dictionary node, and typed_default_scalar looks through the encoding in the
      // same way.
      PathGuard seg(path, {Seg::DictionaryValue, {}, 0});
      return plan_default(dtype.dictionary_type()->value, path);
    }
    case Tag::RunEndEncoded:
      return plan_run_end(dtype, path);
    default: {
      std::optional<V> v = leaf_variant(tag);
      // A new kind needs either a case in this switch or an entry in leaf_variant; otherwise
      // planning it stops here.
      KS_ASSERT(v.has_value(), "every kind without parameters to plan has a leaf default");
      return leaf(*v);
    }
  }
}

// Has three outcomes: a failure, an empty optional when the type cannot represent a null, or a
// plan. Run-end encoding and unions hold their null inside the values or a member, so they are
// asked recursively; other kinds take a plain null.
DefaultResult<std::optional<DefaultPlan>> plan_null_default(const DataType& dtype, DefaultPath& path) {
  if (dtype.tag() == Tag::RunEndEncoded) {
    const Field& values = dtype.run_end_type()->values;
    PathGuard seg(path, {Seg::RunEndValues, {}, 0});
    if (!values.nullable()) return std::optional<DefaultPlan>();
    return plan_null_default(values.dtype(), path);
  }
  if (dtype.tag() == Tag::Union) {
    for (const UnionMember& member : dtype.union_members()) {
      auto n = member_null(member, path);
      // Returns at a failure or at the first member that can hold a null, so declared order
      // decides which member carries it.
      if (!n || *n) return n;
    }
    return std::optional<DefaultPlan>();
  }
  return std::optional<DefaultPlan>(leaf(V::Null));
}

DefaultResult<DefaultPlan> plan_required_default(const Field& field, DefaultPath& path) {
  auto p = plan_default(field.dtype(), path);
  // The flag is tested and not the variant, because a null may sit inside a union row, which
  // copies the flag from its value. A non-nullable union that can only offer a null member is
  // turned down here too.
  if (p && p->null)
    return std::unexpected(unconstructible_default_error(path, "non-nullable field has only a logical-null default"));
  return p;
}

// Differs from plan_required_default only for a nullable field, which must take a null and gets no
// zero in its place when its type cannot hold one.
DefaultResult<DefaultPlan> plan_item_default(const Field& field, DefaultPath& path) {
  if (!field.nullable()) return plan_required_default(field, path);
  auto n = plan_null_default(field.dtype(), path);
  if (!n) return std::unexpected(std::move(n).error());
  if (!*n) return std::unexpected(unconstructible_default_error(path, "nullable physical layout cannot represent logical null"));
  return std::move(**n);
}

// Adds two nodes to those of the value, since the row is built as a pair with a type id beside the
// value. A value of 1 node gives a row of 3.
DefaultResult<DefaultPlan> union_default_row(int8_t type_id, DefaultPlan plan, const DefaultPath& path) {
  uint64_t nodes = 0;
  if (__builtin_add_overflow(plan.nodes, uint64_t{2}, &nodes)) return overflowed(path, "union node count");
  if (auto st = check_default_limits(nodes, plan.bytes, path); !st) return std::unexpected(std::move(st).error());
  DefaultPlan row;
  row.variant = V::UnionRow;
  row.nodes = nodes;
  row.bytes = plan.bytes;
  row.null = plan.null;
  row.type_id = type_id;
  // The move comes last because the node count, byte count and null flag are read from the plan
  // above.
  row.children.push_back(std::move(plan));
  return row;
}

// ---- Building ------------------------------------------------------------------

namespace {

Error builder_allocation_error() { return default_allocation_error("$", "memory allocation failed"); }

}  // namespace

// Builds a canonical value that does not yet have the type's kind: signed integers and temporal
// kinds all become an i64 zero, and decimals get no scale. typed_default_scalar is the step that
// supplies these.
Result<Scalar> build_default_value(const DefaultPlan& plan) {
  switch (plan.variant) {
    case V::Null:
      return Scalar::null();
    case V::VariantNull: {
      // The null as the encoder writes it, so a default equals every other
      // null variant value (sorted empty dictionary, primitive null).
      KS_ASSIGN_OR_RETURN(variant::VariantBytes bytes, variant::encode_variant_bytes(Scalar::null()));
      return Scalar::variant(bytes.metadata, bytes.value);
    }
    case V::False:
      return Scalar::boolean(false);
    case V::SignedZero:
      return Scalar::i64(0);
    case V::UnsignedZero:
      return Scalar::u64(0);
    case V::FloatZero:
      return Scalar::f64(0.0);
    case V::DecimalZero:
      return Scalar::i128(0);
    case V::Decimal256Zero:
      return Scalar::d256(int256::I256{}, 0);
    case V::IntervalZero:
      // The layout is tested here too because a plan is a plain value whose fields can be set
      // without going through plan_default.
      if (!is_interval_layout(plan.layout)) {
        return Error::invalid_record(Text::from_static("$"),
                                     Text::from_static("Interval components do not fit the selected layout"));
      }
      return Scalar::interval(scalar::Interval{0, 0, 0, plan.layout});
    case V::EmptyText:
      return Scalar::string(Text::from_static(""));
    case V::ZeroBytes: {
      std::string zeros;
      try {
        zeros.assign(plan.width, '\0');
      } catch (const std::bad_alloc&) {
        // The plan keeps no path, so an allocation that fails during building is reported at the
        // root "$".
        return builder_allocation_error();
      }
      return Scalar::bytes(zeros);
    }
    case V::EmptySerie:
      return scalar::empty_serie_scalar();
    case V::Record:
    case V::Repeat: {
      std::vector<Scalar> items;
      // A record has one child plan per field, while a repeat has a single child and a count.
      // plan_fixed_size_serie makes a repeat only for a count above zero and always gives it that
      // child, which front() below depends on.
      std::size_t n = plan.variant == V::Record ? plan.children.size() : static_cast<std::size_t>(plan.count);
      try {
        items.reserve(n);
      } catch (const std::bad_alloc&) {
        return builder_allocation_error();
      }
      if (plan.variant == V::Record) {
        for (const DefaultPlan& child : plan.children) {
          KS_ASSIGN_OR_RETURN(Scalar v, build_default_value(child));
          items.push_back(std::move(v));
        }
      } else {
        KS_ASSIGN_OR_RETURN(Scalar v, build_default_value(plan.children.front()));
        // The item is built once and copied n times, so the work of building it does not grow with
        // the length.
        items.assign(n, v);
      }
      return scalar::serie_scalar_from_values(std::move(items));
    }
    case V::UnionRow: {
      KS_ASSIGN_OR_RETURN(Scalar v, build_default_value(plan.children.front()));
      // The type id comes first and the value second; typed_default_scalar,
      // is_default_for_datatype and is_logical_null_value all read the pair in this order.
      return scalar::serie_scalar_from_pair(Scalar::i64(plan.type_id), std::move(v));
    }
    case V::EmptyMap:
      return scalar::empty_mapping_scalar();
    case V::EmptyPoint:
      return Scalar::geometry(kEmptyPointBytes);
    case V::NilUuid:
      return Scalar::uuid(uuid::UuidBytes{});
    case V::ZeroVersion:
      return Scalar::version(scalar::Version{});
    case V::FileUrl: {
      scalar::UriParts parts;
      parts.scheme = Text::from_static("file");
      parts.authority = Text::from_static("");
      parts.path = Text::from_static("/");
      parts.has_authority = true;
      return Scalar::url(std::move(parts));
    }
    case V::NilUrn: {
      scalar::UriParts parts;
      parts.scheme = Text::from_static("urn");
      parts.path = Text::from_static("nil:nil");
      return Scalar::urn(std::move(parts));
    }
    case V::NaiveZone:
      // The default test compares the time zone id with this same 1, so the two must change
      // together.
      return Scalar::timezone(1);
    case V::OctetStream:
      return Scalar::mime_type(Text::from_static("application/octet-stream"));
    case V::OctetStreamMedia: {
      scalar::MediaTypeParts parts;
      parts.base = Text::from_static("application/octet-stream");
      return Scalar::media_type(std::move(parts));
    }
  }
  panic("every default variant has a canonical value");
}

// ---- Typing ------------------------------------------------------------------

namespace {

// The scalar kind of a data type kind without parameters to honour.
ScalarKind scalar_kind_of(Tag tag) {
  // Goes from the tag to its data type id and then searches the scalar kinds for the first with
  // that id. The search is linear and stops the process when there is no match, so call it only
  // for kinds that have a scalar counterpart.
  DataTypeId id = kind_id(tag);
  for (int k = 0; k < scalar::kScalarKindCount; ++k) {
    if (scalar::scalar_kind_datatype_id(static_cast<ScalarKind>(k)) == id) return static_cast<ScalarKind>(k);
  }
  panic("every data type kind with a default value has a scalar kind");
}

}  // namespace

// The canonical value must come from a plan of this same type. Many branches return a fixed zero
// or an empty container without reading it, so any other value passed in would be lost.
Result<Scalar> typed_default_scalar(const DataType& dtype, const Scalar& canonical) {
  // Tested before the type is looked at, so a null in a field, an item or a union's value stays a
  // plain null through the recursion.
  if (canonical.is_null()) return canonical;
  Tag tag = dtype.tag();
  switch (tag) {
    case Tag::Int8:
      return Scalar::i8(0);
    case Tag::Int16:
      return Scalar::i16(0);
    case Tag::Int32:
      return Scalar::i32(0);
    case Tag::Int64:
      return Scalar::i64(0);
    case Tag::UInt8:
      return Scalar::u8(0);
    case Tag::UInt16:
      return Scalar::u16(0);
    case Tag::UInt32:
      return Scalar::u32(0);
    case Tag::UInt64:
      return Scalar::u64(0);
    case Tag::Float16:
      return Scalar::f16_bits(0);
    case Tag::Float32:
      return Scalar::f32(0.0f);
    case Tag::Float64:
      return Scalar::f64(0.0);
    case Tag::Decimal32:
      // The coefficient is zero in either case, but the scale belongs to the type: a decimal of
      // scale 2 gets 0 with scale 2, where the canonical value had none.
      return Scalar::d32(0, dtype.scale());
    case Tag::Decimal64:
      return Scalar::d64(0, dtype.scale());
    case Tag::Decimal128:
      return Scalar::d128(0, dtype.scale());
    case Tag::Decimal256:
      return Scalar::d256(int256::I256{}, dtype.scale());
    case Tag::Date32:
      return Scalar::temporal(ScalarKind::Date32, 0, TimeUnit::Day);
    case Tag::Date64:
      return Scalar::temporal(ScalarKind::Date64, 0, TimeUnit::Millisecond);
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
      return Scalar::temporal(scalar_kind_of(tag), 0, dtype.unit());
    case Tag::DateTime64:
      return Scalar::temporal(ScalarKind::DateTime64, 0, dtype.unit(), dtype.timezone());
    case Tag::Binary:
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
    case Tag::FixedBinary:
    case Tag::SizedBinary:
      // The last argument is the type's width for the fixed and sized layouts and 0 for the
      // others, which have no width to keep.
      return Scalar::bytes_of(scalar_kind_of(tag), canonical.byte_payload(),
                              tag == Tag::FixedBinary || tag == Tag::SizedBinary ? dtype.width_word() : 0);
    case Tag::Geography:
      // The builder makes a geometry scalar for both geospatial kinds, so geography has to be
      // rebuilt here from the same bytes.
      return Scalar::geography(canonical.byte_payload());
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return Scalar::serie_of(scalar_kind_of(tag), scalar::empty_run());
    case Tag::Map:
    case Tag::SortedMap:
      return Scalar::mapping_of(scalar_kind_of(tag), scalar::empty_pairs());
    case Tag::FixedSizeSerie: {
      auto items = canonical.serie_items();
      if (items.empty()) return Scalar::serie_of(ScalarKind::FixedSizeSerie, scalar::empty_run());
      // Every item is a copy of one default: type it once.
      KS_ASSIGN_OR_RETURN(Scalar item, typed_default_scalar(dtype.item_field()->dtype(), items.front()));
      auto run = Arc<scalar::Run>::make(items.size(), item);
      return Scalar::serie_of(ScalarKind::FixedSizeSerie, std::move(run));
    }
    case Tag::Struct: {
      // Field values in declared order, as the default test reads them.
      auto fields = dtype.struct_fields();
      auto items = canonical.serie_items();
      // The plan adds one child per field in declared order, and this loop pairs values with
      // fields by position alone.
      KS_ASSERT(items.size() == fields.size(), "a struct default holds one value per field");
      std::vector<Scalar> typed;
      typed.reserve(fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        KS_ASSIGN_OR_RETURN(Scalar v, typed_default_scalar(fields[i].dtype(), items[i]));
        typed.push_back(std::move(v));
      }
      return scalar::serie_scalar_from_values(std::move(typed));
    }
    case Tag::Union: {
      auto items = canonical.serie_items();
      KS_ASSERT(items.size() == 2, "a union default is a type id and a value");
      // The id was written as an i64 from an int8_t, so narrowing it back loses nothing for a
      // default built from a plan.
      int8_t id = static_cast<int8_t>(items[0].as_i128());
      for (const UnionMember& member : dtype.union_members()) {
        if (member.type_id != id) continue;
        KS_ASSIGN_OR_RETURN(Scalar v, typed_default_scalar(member.field.dtype(), items[1]));
        return scalar::serie_scalar_from_pair(Scalar::i64(id), std::move(v));
      }
      panic("a union default names one of the union's members");
    }
    case Tag::Dictionary:
      // The encoding leaves no trace in the scalar: the result is typed as the value type, just as
      // the plan was that of the value type.
      return typed_default_scalar(dtype.dictionary_type()->value, canonical);
    case Tag::RunEndEncoded:
      return typed_default_scalar(dtype.run_end_type()->values.dtype(), canonical);
    case Tag::Country:
    case Tag::Ccy:
    case Tag::MicCode:
    case Tag::CfiCode:
    case Tag::IsinCode:
    case Tag::State:
    case Tag::TimeInForce:
    case Tag::CusipCode:
    case Tag::SedolCode:
    case Tag::BloombergCode:
    case Tag::FIGICode:
    case Tag::Unit:
      return Scalar::code(scalar_kind_of(tag), canonical.text_payload());
    default:
      if (dtype.is_string()) {
        auto leaf_word = dtype.string_leaf();
        // The second part of the string leaf is passed on as the type's own parameter, and 0
        // stands in when the type has none.
        return Scalar::string_of(scalar_kind_of(tag), canonical.text_payload(), leaf_word ? leaf_word->second : 0);
      }
      // Null, boolean, interval, side, uuid, version, url, urn, time zone,
      // MIME and media types, variant and geometry are built at their kind.
      return canonical;
  }
}

// ---- Entry points -------------------------------------------------------------

Result<DefaultPlan> checked_default_plan(const DataType& dtype) {
  // The schema limits and the validation come before planning, because plan_default recurses with
  // the nesting of the type and uses its parameters and child fields directly.
  KS_TRY(check_datatype_schema_limits(dtype, "DefaultValue"));
  KS_TRY(validate_datatype(dtype));
  DefaultPath path;
  auto plan = plan_default(dtype, path);
  if (!plan) return default_failure_error(std::move(plan).error());
  return std::move(*plan);
}

// Honours the field's nullability, unlike checked_default_plan, which sees only a type. A nullable
// Int32 field gives null, and a non-nullable one gives an Int32 zero.
Result<Scalar> default_scalar_of_field(const Field& field) {
  KS_TRY(check_datatype_schema_limits(field.dtype(), "DefaultValue"));
  KS_TRY(check_field_kind(field));
  DefaultPath path;
  // Puts the field's name at the head of the path, so messages begin with "$.name" and not with a
  // bare "$". The guard is declared after the path and is therefore destroyed before it.
  PathGuard root(path, name_segment(field));
  DefaultResult<DefaultPlan> plan = plan_item_default(field, path);
  if (!plan) return default_failure_error(std::move(plan).error());
  if (plan->variant == V::Null) return Scalar::null();
  KS_ASSIGN_OR_RETURN(Scalar value, build_default_value(*plan));
  return typed_default_scalar(field.dtype(), value);
}

// ---- The default test ------------------------------------------------------------

namespace {

bool is_integer_zero(const Scalar& v) {
  return scalar::is_integer_kind(v.kind()) && v.as_u128() == 0;
}

// An integer of any kind whose value is `want` (a 128-bit unsigned value is
// compared as unsigned, never wrapped).
bool integer_value_is(const Scalar& v, int256::int128 want) {
  if (!scalar::is_integer_kind(v.kind())) return false;
  if (v.kind() == ScalarKind::UInt128) return want >= 0 && v.as_u128() == static_cast<int256::uint128>(want);
  return v.as_i128() == want;
}

// Accepts the signed integers up to 64 bits and any temporal count of zero, whatever its unit,
// because the canonical value for all these types is one i64 zero. Unsigned and 128-bit integers
// do not count.
bool is_signed_zero(const Scalar& v) {
  switch (v.kind()) {
    case ScalarKind::Int8:
    case ScalarKind::Int16:
    case ScalarKind::Int32:
    case ScalarKind::Int64:
      return v.as_i128() == 0;
    default:
      return scalar::is_temporal_count_kind(v.kind()) && v.temporal().count == 0;
  }
}

bool holds_bytes(const Scalar& v) {
  return scalar::is_byte_kind(v.kind()) || v.kind() == ScalarKind::Geometry || v.kind() == ScalarKind::Geography;
}

// True for empty input as well, so callers that need a certain length must test it themselves.
bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

bool items_all_integer_zeros(const Scalar& v, std::size_t n) {
  if (!scalar::is_serie_kind(v.kind())) return false;
  auto items = v.serie_items();
  return items.size() == n && std::all_of(items.begin(), items.end(), is_integer_zero);
}

// Accepts the nil UUID as a UUID scalar, as sixteen zero bytes or as text, so a value that has not
// been converted to the UUID kind is recognised too.
bool is_nil_uuid(const Scalar& v) {
  if (v.kind() == ScalarKind::Uuid) return v.uuid_bytes() == uuid::UuidBytes{};
  if (scalar::is_byte_kind(v.kind())) {
    std::string_view b = v.byte_payload();
    return b.size() == 16 && all_zero(b);
  }
  if (auto text = scalar::scalar_text(v)) {
    // The three forms a text reads as a UUID in: sixteen bytes as they
    // stand, 32 digits, or the hyphenated form.
    if (text->size() != 16 && text->size() != 32 && text->size() != 36) return false;
    auto parsed = uuid::parse_uuid(*text);
    return parsed && *parsed == uuid::UuidBytes{};
  }
  return false;
}

// The URI's text as it was written: scheme, "//" and authority when present,
// path, query and fragment.
std::string uri_text(const scalar::UriParts& u) {
  std::string out(u.scheme.view());
  out += ':';
  if (u.has_authority) {
    out += "//";
    out += u.authority.view();
  }
  out += u.path.view();
  if (u.query) {
    out += '?';
    out += u.query->view();
  }
  if (u.fragment) {
    out += '#';
    out += u.fragment->view();
  }
  return out;
}

// Sees whether a Variant value is exactly one null and nothing else.
class NullOnly final : public variant::VariantVisitor {
 public:
  // A null inside an array or object does not count, because entering the container already sets
  // other_.
  bool only_null() const { return nulls_ == 1 && !other_; }
  void null() override { ++nulls_; }
  void boolean(bool) override { other_ = true; }
  void integer(variant::VariantPrimitive, int64_t) override { other_ = true; }
  void float64(double) override { other_ = true; }
  void float32(float) override { other_ = true; }
  void decimal(variant::VariantPrimitive, __int128, uint8_t) override { other_ = true; }
  void temporal(variant::VariantPrimitive, int64_t) override { other_ = true; }
  void binary(std::string_view) override { other_ = true; }
  void string(std::string_view) override { other_ = true; }
  void uuid(std::span<const uint8_t, 16>) override { other_ = true; }
  void begin_object(uint64_t) override { other_ = true; }
  void begin_array(uint64_t) override { other_ = true; }

 private:
  int nulls_ = 0;
  bool other_ = false;
};

// Whether some child of a nested value is not its type's default: each
// child under its own plan, or every child under one plan. A nested value is
// default only when every child is.
bool some_child_not_default(std::span<const DefaultPlan> plans, std::span<const Scalar> items) {
  // The loop runs over the items and indexes the plans with the same i, so the caller must first
  // make sure that both have the same length. The Record case does so ahead of this call.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!is_default_for_datatype(plans[i], items[i])) return true;
  return false;
}

bool some_child_not_default(const DefaultPlan& plan, std::span<const Scalar> items) {
  for (const Scalar& item : items)
    if (!is_default_for_datatype(plan, item)) return true;
  return false;
}

}  // namespace

// Compares by meaning and not by exact scalar kind, so both the canonical and the typed form of a
// default pass. A null value matches a null plan only: for a nullable Int32 planned as null, 0 is
// not the default.
bool is_default_for_datatype(const DefaultPlan& plan, const Scalar& value) {
  ScalarKind k = value.kind();
  switch (plan.variant) {
    case V::Null:
      return value.is_null();
    case V::VariantNull: {
      if (k != ScalarKind::Variant) return false;
      NullOnly visitor;
      // The metadata and value bytes must walk without error as well; bytes that cannot be read as
      // a variant are not a default.
      return variant::walk_variant_exact(value.variant_metadata(), value.variant_value(), visitor).has_value() &&
             visitor.only_null();
    }
    case V::False:
      return k == ScalarKind::Boolean && !value.as_bool();
    case V::SignedZero:
      return is_signed_zero(value);
    case V::UnsignedZero:
      return is_integer_zero(value);
    case V::FloatZero:
      // Compares bits and not numbers, so -0.0 is not the default: it equals 0.0 as a number, but
      // its sign bit is set.
      return scalar::is_float_kind(k) && std::bit_cast<uint64_t>(value.float_value()) == 0;
    case V::DecimalZero:
    case V::Decimal256Zero:
      // A decimal counts by its coefficient alone, so zero matches at any scale: 0 and 0.00 are
      // both defaults.
      return is_integer_zero(value) || (scalar::is_decimal_kind(k) && value.decimal_coefficient().is_zero());
    case V::IntervalZero:
      if (k == ScalarKind::Interval) {
        scalar::Interval iv = value.interval_value();
        return iv.unit == plan.layout && iv.months == 0 && iv.days == 0 && iv.nanoseconds == 0;
      }
      // Without an interval scalar, the components are accepted as integers: one for YearMonth, a
      // series of two for DayTime and a series of three for MonthDayNano, all of them zero.
      switch (plan.layout) {
        case TimeUnit::YearMonth:
          return is_integer_zero(value);
        case TimeUnit::DayTime:
          return items_all_integer_zeros(value, 2);
        case TimeUnit::MonthDayNano:
          return items_all_integer_zeros(value, 3);
        default:
          return false;
      }
    case V::EmptyText: {
      auto text = scalar::scalar_text(value);
      return text && text->empty();
    }
    case V::ZeroBytes:
      // The length has to match as well as the content: for width 4, two zero bytes are not the
      // default, and for width 0 only an empty value is.
      return holds_bytes(value) && value.byte_payload().size() == plan.width && all_zero(value.byte_payload());
    case V::EmptySerie:
      return scalar::is_serie_kind(k) && value.serie_items().empty();
    case V::Record: {
      if (!scalar::is_serie_kind(k)) return false;
      auto items = value.serie_items();
      // The size comparison must stay on the left, because it keeps the positional check on the
      // right within the child plans.
      return items.size() == plan.children.size() && !some_child_not_default(plan.children, items);
    }
    case V::Repeat: {
      if (!scalar::is_serie_kind(k)) return false;
      auto items = value.serie_items();
      return items.size() == static_cast<std::size_t>(plan.count) && !some_child_not_default(plan.children.front(), items);
    }
    case V::UnionRow: {
      if (!scalar::is_serie_kind(k)) return false;
      auto items = value.serie_items();
      return items.size() == 2 && integer_value_is(items[0], plan.type_id) &&
             is_default_for_datatype(plan.children.front(), items[1]);
    }
    case V::EmptyMap:
      return scalar::is_mapping_kind(k) && value.mapping_pairs().empty();
    case V::EmptyPoint:
      // The match is byte for byte, so an empty point written in the other byte order or with
      // other NaN bits is not taken as the default.
      return holds_bytes(value) && value.byte_payload() == kEmptyPointBytes;
    case V::NilUuid:
      return is_nil_uuid(value);
    case V::ZeroVersion:
      return k == ScalarKind::Version && value.version_value() == scalar::Version{};
    case V::FileUrl:
      return k == ScalarKind::Url && uri_text(value.uri()) == kFileUrl;
    case V::NilUrn:
      return k == ScalarKind::Urn && uri_text(value.uri()) == kNilUrn;
    case V::NaiveZone:
      return k == ScalarKind::Timezone && value.timezone_id() == 1;
    case V::OctetStream:
      return k == ScalarKind::MimeType && value.text_payload().view() == kOctetStream;
    case V::OctetStreamMedia: {
      if (k != ScalarKind::MediaType) return false;
      const scalar::MediaTypeParts& m = value.media_type_parts();
      // A charset makes the media type differ from the default, whereas an empty list of encodings
      // counts the same as none.
      return m.base.view() == kOctetStream && !m.charset && (!m.encodings || m.encodings->empty());
    }
  }
  return false;
}

// Tells whether a value means null even when the scalar is not null itself. For a union with an
// Int32 member of id 3, the pair (3, null) is a logical null and (3, 0) is not.
bool is_logical_null_value(const DataType& dtype, const Scalar& value) {
  if (value.is_null()) return true;
  const DataType* t = &dtype;
  // Dictionary and run-end encodings can be nested in each other, so they are peeled off until a
  // plain type remains.
  while (true) {
    if (t->tag() == Tag::Dictionary) {
      t = &t->dictionary_type()->value;
    } else if (t->tag() == Tag::RunEndEncoded) {
      t = &t->run_end_type()->values.dtype();
    } else {
      break;
    }
  }
  if (t->tag() != Tag::Union || !scalar::is_serie_kind(value.kind())) return false;
  auto items = value.serie_items();
  if (items.size() != 2) return false;
  for (const UnionMember& member : t->union_members()) {
    // The member whose id matches decides the answer, and the recursion lets a null inside a union
    // within a union be found. An id that matches no member is not a null.
    if (integer_value_is(items[0], member.type_id)) return is_logical_null_value(member.field.dtype(), items[1]);
  }
  return false;
}

}  // namespace kestrum::datatype
