// Scan planning: conjuncts bound to a table schema, manifests pruned on
// their partition summaries, data files pruned on their partition tuples
// and column statistics, and the counts a plan reports.
#include "kestrum/error/try.h"
#include "kestrum/iceberg/table_plan.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include "kestrum/datatype/children.h"
#include "kestrum/expression/bounds.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/term.h"
#include "kestrum/expression/typing.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/maintenance.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/single_value.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"

namespace kestrum::iceberg {
namespace {

namespace ex = kestrum::expression;

// A top-level column of the schema with its field id.
struct IdColumn {
  const Field* field = nullptr;
  int32_t id = 0;
};

// The entries point at the child fields rather than own them, so the schema must outlive the
// result. A child without a field id, or whose id cannot be read, is left out; a root that is not
// a struct gives an empty list. Planning then simply knows nothing about such columns and cannot
// prune on them.
std::vector<IdColumn> id_columns(const Field& schema) {
  std::vector<IdColumn> out;
  if (schema.tag() != datatype::DataTypeKindTag::Struct) return out;
  for (const Field& child : schema.dtype().struct_fields()) {
    Result<std::optional<int32_t>> id = field::field_parquet_field_id(child);
    if (!id || !*id) continue;
    out.push_back(IdColumn{&child, **id});
  }
  return out;
}

// Matching goes by field id, not by name, so a column renamed since a file was written still finds
// its partition field. The pointer is into the vector passed in, and null means that the schema
// has no top-level column with that id.
const IdColumn* column_with_id(const std::vector<IdColumn>& columns, int32_t id) {
  for (const IdColumn& c : columns) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// An absent bound and one that does not decode both come back empty. Callers store the result as a
// minimum or maximum, where empty means unknown, so bad bytes cost pruning and not the plan.
std::optional<Scalar> decoded(const std::optional<std::string>& bytes, const Field& column) {
  if (!bytes) return std::nullopt;
  return decode_iceberg_value(*bytes, column.dtype());
}

// The scalar of an identity partition value under its source column.
std::optional<Scalar> partition_scalar(const PartitionValue& value, const Field& column) {
  // The partition value is first put into single-value bytes and then decoded like a column bound,
  // so both kinds of statistic reach the comparison as the same kind of scalar. A column type with
  // no Iceberg primitive counterpart gives no value.
  Result<IcebergPrimitiveType> type = iceberg_primitive_type(column.dtype());
  if (!type) return std::nullopt;
  return decoded(partition_value_bytes(value, *type), column);
}

// Statistics are id and value pairs searched from the front, so the first entry wins if an id is
// repeated. The pointer is into the file's own vector, and null means not recorded, which callers
// must keep apart from a recorded zero.
template <class V>
const V* first_stat(const std::vector<std::pair<int32_t, V>>& stats, int32_t id) {
  for (const auto& [fid, value] : stats) {
    if (fid == id) return &value;
  }
  return nullptr;
}

// The bounds a manifest's partition summaries give its identity columns.
ex::Bounds manifest_bounds(const ManifestFile& manifest, const PartitionSpec& spec,
                           const std::vector<IdColumn>& columns) {
  ex::Bounds bounds;
  // Summaries carry no field id: the summary at position i describes the field at position i of
  // the spec. The loop stops at the shorter list, and fields past it stay unknown.
  for (std::size_t i = 0; i < manifest.partitions.size() && i < spec.fields.size(); ++i) {
    const PartitionField& pf = spec.fields[i];
    // The summary of any other transform bounds the transformed values, for example bucket
    // numbers, and these cannot be compared with literals of the source column.
    if (pf.transform.kind != TransformKind::Identity) continue;
    const IdColumn* column = column_with_id(columns, pf.source_id);
    if (column == nullptr) continue;
    const PartitionFieldSummary& s = manifest.partitions[i];
    ex::ColumnBounds c;
    // A missing contains_nan counts as true. The bounds say nothing about NaN rows: with 3.0 as
    // both lower and upper bound, x <> 3.0 would look impossible although a NaN row satisfies it.
    // A floating-point column that may hold NaN therefore gets no range at all.
    const bool nan_possible = !s.contains_nan.has_value() || *s.contains_nan;
    if (!(nan_possible && column->field->dtype().is_floating())) {
      c.minimum = decoded(s.lower_bound, *column->field);
      c.maximum = decoded(s.upper_bound, *column->field);
      c.no_nan = true;
    }
    // Only the absence of nulls can be expressed as a number here. When the summary reports nulls
    // their count is unknown, so the field stays empty.
    if (!s.contains_null) c.nulls = 0;
    bounds.columns.emplace_back(column->field->name(), std::move(c));
  }
  return bounds;
}

// The bounds one data file gives the schema's top-level columns: identity
// partition values first, then the recorded statistics of the others.
ex::Bounds file_bounds(const DataFile& file, const PartitionSpec& spec, const std::vector<IdColumn>& columns) {
  ex::Bounds bounds;
  if (file.record_count >= 0) bounds.rows = static_cast<uint64_t>(file.record_count);
  std::vector<std::string_view> partition_columns;
  for (std::size_t f = 0; f < spec.fields.size() && f < file.partition.size(); ++f) {
    const PartitionField& pf = spec.fields[f];
    if (pf.transform.kind != TransformKind::Identity) continue;
    const IdColumn* column = column_with_id(columns, pf.source_id);
    if (column == nullptr) continue;
    ex::ColumnBounds c;
    // A null partition value means that each row of the file is null in this column, so the null
    // count equals the record count. Minimum and maximum stay empty because there is no value to
    // bound.
    if (std::holds_alternative<std::monostate>(file.partition[f])) {
      if (file.record_count >= 0) c.nulls = static_cast<uint64_t>(file.record_count);
    } else {
      std::optional<Scalar> value = partition_scalar(file.partition[f], *column->field);
      c.no_nan = !value || !scalar::is_float_kind(value->kind()) || !std::isnan(value->float_value());
      // An identity partition holds a single value, so it is both ends of the range: a file under
      // region = 'eu' gets minimum and maximum 'eu' and no nulls. An equality with any other
      // region is then ruled out without opening the file.
      c.minimum = value;
      c.maximum = value;
      c.nulls = 0;
    }
    bounds.columns.emplace_back(column->field->name(), std::move(c));
    partition_columns.push_back(column->field->name().view());
  }
  for (const IdColumn& column : columns) {
    const std::string_view name = column.field->name().view();
    // The partition tuple has already described this column. A second entry under the same name
    // would set the recorded statistics against it.
    if (std::find(partition_columns.begin(), partition_columns.end(), name) != partition_columns.end()) continue;
    ex::ColumnBounds c;
    // A missing or negative null count is treated as unknown, never as zero, since zero would let
    // an is-null test exclude the file.
    if (const int64_t* nulls = first_stat(file.null_value_counts, column.id); nulls != nullptr && *nulls >= 0) {
      c.nulls = static_cast<uint64_t>(*nulls);
    }
    bool use_range = true;
    if (column.field->dtype().is_floating()) {
      const int64_t* nans = first_stat(file.nan_value_counts, column.id);
      // For floating-point columns the range is used only when a NaN count was recorded and it is
      // zero. A missing count is not enough, for the same reason as in manifest_bounds.
      use_range = nans != nullptr && *nans == 0;
      c.no_nan = use_range;
    }
    if (use_range) {
      if (const std::string* lower = first_stat(file.lower_bounds, column.id)) {
        c.minimum = decode_iceberg_value(*lower, column.field->dtype());
      }
      if (const std::string* upper = first_stat(file.upper_bounds, column.id)) {
        c.maximum = decode_iceberg_value(*upper, column.field->dtype());
      }
    }
    // Nothing is known about this column, so it gets no entry.
    if (!c.minimum && !c.maximum && !c.nulls) continue;
    bounds.columns.emplace_back(column.field->name(), std::move(c));
  }
  return bounds;
}

// Drops what reading a planned file does not use; the statistics go too
// when no conjunct is weighed against them.
void slim_entry(DataFile& file, bool drop_statistics) {
  // The content kind, path, partition tuple, record count and first row id must survive, because
  // plan_snapshot_files still checks and uses them after this call.
  file.column_sizes = {};
  file.key_metadata.reset();
  file.split_offsets = {};
  file.equality_ids.reset();
  file.sort_order_id.reset();
  file.referenced_data_file.reset();
  file.content_offset.reset();
  file.content_size_in_bytes.reset();
  // The fields below are what file_bounds reads, so they may be dropped only when there is no
  // conjunct to weigh.
  if (!drop_statistics) return;
  file.value_counts = {};
  file.null_value_counts = {};
  file.nan_value_counts = {};
  file.lower_bounds = {};
  file.upper_bounds = {};
}

// ---- NaN in table predicates --------------------------------------------------
// A table's predicates compare floating-point values as the table format
// does: an order comparison or an equality with NaN on either side is false
// (NaN != x is true), while the expression language orders NaN above +inf.
// Each comparison that can meet a NaN is widened with the NaN tests it needs;
// nulls still give null, as they do without a NaN.

// What one operand of a comparison can bring.
struct NanOperand {
  bool floating = false;  // a floating-point value, possibly NaN
  bool literal = false;   // a constant: no null test needed
  bool nan_literal = false;
  DataType dtype;
};

// A literal counts as floating only when it is NaN itself, since any other constant can never
// bring one. Against x < 5.0 the left side is floating and the right is not, so only x gets a NaN
// test. A term that cannot be typed is reported as not floating, which leaves its comparison as
// written.
NanOperand nan_operand(const ex::Term& t, const Field& root) {
  NanOperand out;
  if (t.kind() == ex::TermKind::Literal) {
    out.literal = true;
    const Scalar& value = t->value();
    if (scalar::is_float_kind(value.kind()) && std::isnan(value.float_value())) {
      out.floating = out.nan_literal = true;
    }
    return out;
  }
  Result<Field> typed = ex::type_term(t, root);
  if (typed && typed->dtype().is_floating()) {
    out.floating = true;
    out.dtype = typed->dtype();
  }
  return out;
}

// The NaN takes the operand's own width, so that the equality built in is_nan_term compares values
// of one type. Types other than the two narrower floats fall to the 64-bit form; callers pass
// floating-point types only.
Scalar nan_of(const DataType& dtype) {
  switch (dtype.tag()) {
    case datatype::DataTypeKindTag::Float16: return Scalar::f16_bits(0x7E00);
    case datatype::DataTypeKindTag::Float32: return Scalar::f32(std::numeric_limits<float>::quiet_NaN());
    default: return Scalar::f64(std::numeric_limits<double>::quiet_NaN());
  }
}

// `t is NaN`: true, false or null (for a null value).
ex::Term is_nan_term(const ex::Term& t, const NanOperand& o) {
  // A literal is answered at once, and has to be: nan_operand leaves dtype unset for literals. For
  // other terms the test works because the expression language holds NaN equal to itself. This
  // equality must therefore stay in its plain form and never pass through the NaN rule.
  if (o.literal) return ex::bool_term(o.nan_literal);
  return ex::compare_term(ex::Comparison::Eq, t, ex::literal_term(nan_of(o.dtype), o.dtype));
}

// Used to keep a null result null: the NaN guards step aside when the other operand is null.
ex::Term is_null_of(const ex::Term& t, const NanOperand& o) {
  if (o.literal) return ex::bool_term(t->value().is_null());
  return ex::is_null_term(t);
}

// `left op right` with the table format's NaN rule; `compare` is the plain
// comparison node.
ex::Term nan_compare(ex::Comparison op, const ex::Term& compare, const ex::Term& left, const ex::Term& right,
                     const Field& root) {
  const NanOperand a = nan_operand(left, root);
  const NanOperand b = nan_operand(right, root);
  // Neither side can be NaN, so the plain comparison is already right and the term does not grow.
  if (!a.floating && !b.floating) return compare;
  switch (op) {
    case ex::Comparison::Eq:
      // Differs from the plain order only when both sides are NaN.
      if (!a.floating || !b.floating) return compare;
      // With NaN on both sides the plain equality is true and the added part false, giving false.
      // With x NaN and y null the comparison is null and the negated pair is null too, so the
      // result stays null.
      return ex::and_node({compare, ex::not_term(ex::and_node({is_nan_term(left, a), is_nan_term(right, b)}))});
    case ex::Comparison::NotEq:
      if (!a.floating || !b.floating) return compare;
      // For two NaN operands the plain test is false and the added pair true, so the result is
      // true. A single NaN needs no help, since it already differs from any number.
      return ex::or_node({compare, ex::and_node({is_nan_term(left, a), is_nan_term(right, b)})});
    case ex::Comparison::Lt:
    case ex::Comparison::LtEq:
    case ex::Comparison::Gt:
    case ex::Comparison::GtEq: {
      // False when a side is NaN, unless the other side is null (then null).
      std::vector<ex::Term> parts{compare};
      const auto guard = [&](const ex::Term& nan_side, const NanOperand& n, const ex::Term& other,
                             const NanOperand& m) {
        if (!n.floating) return;
        if (n.literal && !n.nan_literal) return;
        if (m.literal) {
          // Against a null literal the comparison is null for any value, so a NaN test could only
          // turn that null into false.
          if (other->value().is_null()) return;
          parts.push_back(ex::not_term(is_nan_term(nan_side, n)));
        } else {
          // Take x > y with x NaN. If y is 1.0 the plain order says true, the guard is false and
          // so is the result. If y is null the comparison is null, the guard is true through its
          // null test, and null and true stays null.
          parts.push_back(ex::or_node({ex::not_term(is_nan_term(nan_side, n)), is_null_of(other, m)}));
        }
      };
      guard(left, a, right, b);
      guard(right, b, left, a);
      return parts.size() == 1 ? compare : ex::and_node(std::move(parts));
    }
    default: return compare;  // the distinct-from tests keep their own rule
  }
}

// Rewrites bottom-up: children first, then the node itself over its rewritten children. The nodes
// it creates are not visited again, and the rule must not be applied twice to one term: a second
// pass would treat the added equality with NaN as a predicate of the table and make it false for
// NaN, which undoes the guard.
ex::Term nan_rule(const ex::Term& t, const Field& root) {
  const ex::TermNode& n = t.node();
  if (n.kind == ex::TermKind::Literal || n.kind == ex::TermKind::Path || n.kind == ex::TermKind::Parameter) return t;
  std::vector<ex::Term> kids;
  kids.reserve(n.children().size());
  bool changed = false;
  for (const ex::Term& child : n.children()) {
    kids.push_back(nan_rule(child, root));
    // Node identity, not equality, shows whether a child was rewritten. An unchanged subtree is
    // returned as the same node, so a filter without floating-point comparisons comes back without
    // being rebuilt.
    changed = changed || !kids.back().same_node(child);
  }
  ex::Term rebuilt = changed ? ex::with_children(t, kids) : t;
  switch (n.kind) {
    case ex::TermKind::Compare:
      if (kids.size() != 2) return rebuilt;
      return nan_compare(n.comparison(), rebuilt, kids[0], kids[1], root);
    case ex::TermKind::Between: {
      if (kids.size() != 3) return rebuilt;
      const bool floating = nan_operand(kids[0], root).floating || nan_operand(kids[1], root).floating ||
                            nan_operand(kids[2], root).floating;
      if (!floating) return rebuilt;
      // The range test is split because each bound needs its own NaN guard. For x between 1.0 and
      // y with y NaN and x 5.0, the plain order has 5.0 below NaN and would say true; the guard on
      // the upper half makes it false.
      ex::Term low = ex::compare_term(ex::Comparison::GtEq, kids[0], kids[1]);
      ex::Term high = ex::compare_term(ex::Comparison::LtEq, kids[0], kids[2]);
      return ex::and_node({nan_compare(ex::Comparison::GtEq, low, kids[0], kids[1], root),
                           nan_compare(ex::Comparison::LtEq, high, kids[0], kids[2], root)});
    }
    case ex::TermKind::In: {
      if (kids.empty()) return rebuilt;
      const NanOperand operand = nan_operand(kids[0], root);
      if (!operand.floating) return rebuilt;
      // Only a candidate that can be NaN can meet a NaN operand as equal.
      const bool nan_candidate = std::any_of(kids.begin() + 1, kids.end(), [&](const ex::Term& c) {
        const NanOperand o = nan_operand(c, root);
        return o.floating && (!o.literal || o.nan_literal);
      });
      if (!nan_candidate) return rebuilt;
      // With x in (1.0, NaN), a NaN x matches the list in the plain language and the added test
      // turns that into false. For x = 1.0 the test is true and changes nothing, and for a null x
      // both parts are null.
      return ex::and_node({rebuilt, ex::not_term(is_nan_term(kids[0], operand))});
    }
    default: return rebuilt;
  }
}

}  // namespace

ex::Term with_table_nan_rule(const ex::Term& conjunct, const Field& root) {
  // Widening adds nodes, so a conjunct that was within the expression limits can exceed them
  // afterwards, which is why the result and not the input is checked.
  ex::Term out = nan_rule(conjunct, root);
  // A predicate at the size limits keeps its own form.
  if (!ex::check_expression_limits(out)) return conjunct;
  return out;
}

Result<std::vector<ex::Bound>> bind_conjuncts(const Field& root, const ex::Term& filter) {
  std::vector<ex::Bound> out;
  // Each conjunct is bound on its own so that planning can drop a file on one of them and list the
  // others as residual by position. The filter must come in as written, because the NaN rule is
  // applied here. The first conjunct that fails to bind or is not boolean ends the call with its
  // error.
  for (const ex::Term& conjunct : ex::conjuncts(filter)) {
    KS_ASSIGN_OR_RETURN(ex::Bound bound, ex::bind_term(with_table_nan_rule(conjunct, root), root, std::nullopt));
    KS_TRY(ex::check_where_boolean(bound.field()));
    out.push_back(std::move(bound));
  }
  return out;
}

Result<std::vector<ex::Bound>> bind_scan_filters(const Field& root, const FilterPairs& pairs,
                                                 std::vector<std::size_t>* pair_of_conjunct) {
  std::vector<ex::Bound> out;
  // Pairs can be passed over below, so a conjunct's position is not its pair's position. If the
  // second of three pairs gives no conjunct, this vector ends as 0, 2. It must grow in step with
  // the result, at both places that append.
  if (pair_of_conjunct != nullptr) pair_of_conjunct->clear();
  if (pairs.empty()) return out;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> arrow_schema, table_arrow_schema(root));
  for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
    const auto& [name, text] = pairs[pair];
    const Field* column = datatype::child_field_by_name(root.dtype(), name);
    std::shared_ptr<arrow::Field> arrow_field = arrow_schema->GetFieldByName(name);
    if (column == nullptr || !arrow_field) {
      // A name the schema lacks is compared as the plain text it is; binding
      // resolves the name, as it does for any filter, and refuses it.
      const ex::Term plain =
          ex::compare_term(ex::Comparison::Eq, ex::column_term(Text::copy_unchecked(name)), ex::utf8_term(text));
      KS_ASSIGN_OR_RETURN(ex::Bound bound, ex::bind_term(plain, root, std::nullopt));
      out.push_back(std::move(bound));
      if (pair_of_conjunct != nullptr) pair_of_conjunct->push_back(pair);
      continue;
    }
    // A text the column's type cannot hold settles nothing here; the rows
    // are tested against the pair, which selects none of them.
    Result<std::shared_ptr<arrow::Array>> cast = filter_pair_value(text, arrow_field->type());
    if (!cast) continue;
    const std::shared_ptr<arrow::Array>& value = *cast;
    ex::Term term;
    // A null cell has to become a null test, as an equality with null is null for each row and
    // would select nothing.
    if (value->IsNull(0)) {
      term = ex::is_null_term(ex::column_term(column->name()));
    } else {
      // A value without a single-value form settles nothing on statistics;
      // the rows are still tested against the pair.
      Result<IcebergPrimitiveType> type = iceberg_primitive_type(column->dtype());
      if (!type) continue;
      // The text goes through an Arrow cell and the single-value bytes to a scalar, so the literal
      // is decoded by the same function as the column bounds it will be compared with.
      std::optional<std::string> bytes = arrow_cell_single_value(*value, 0, *type);
      if (!bytes) continue;
      std::optional<Scalar> literal = decode_iceberg_value(*bytes, column->dtype());
      if (!literal) continue;
      term = ex::compare_term(ex::Comparison::Eq, ex::column_term(column->name()),
                              ex::literal_term(std::move(*literal), column->dtype()));
    }
    Result<ex::Bound> bound = ex::bind_term(term, root, std::nullopt);
    if (!bound) continue;
    out.push_back(std::move(*bound));
    if (pair_of_conjunct != nullptr) pair_of_conjunct->push_back(pair);
  }
  return out;
}

Result<Field> read_root_for_filter(const Field& requested, const Field& schema, const ex::Term& filter) {
  std::vector<Field> children;
  if (requested.tag() == datatype::DataTypeKindTag::Struct) {
    for (const Field& child : requested.dtype().struct_fields()) children.push_back(child);
  }
  bool appended = false;
  for (const Text& name : ex::referenced_column_names(filter)) {
    // Names are compared without regard to letter case, so a column the caller already requested
    // under another spelling is not added a second time.
    const bool present = std::any_of(children.begin(), children.end(), [&](const Field& c) {
      const std::string_view a = c.name().view(), b = name.view();
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    });
    if (present) continue;
    if (schema.tag() != datatype::DataTypeKindTag::Struct) continue;
    for (const Field& column : schema.dtype().struct_fields()) {
      if (column.name().view() == name.view()) {
        children.push_back(column);
        appended = true;
        break;
      }
    }
  }
  // With nothing to add the requested root is returned as it is, which also covers a root that is
  // not a struct.
  if (!appended) return requested;
  KS_ASSIGN_OR_RETURN(DataType type, datatype::struct_type_from_fields(std::move(children)));
  return requested.with_dtype(std::move(type));
}

Result<FilePlan> plan_snapshot_files(const Table& table, const Snapshot* snapshot,
                                     std::span<const ex::Bound> conjuncts, const Field& schema, bool slim_entries) {
  FilePlan plan;
  const TableMetadata& m = table.metadata;
  // A table without a snapshot plans over no manifest, and says so.
  std::vector<ManifestFile> manifests;
  if (snapshot != nullptr) {
    KS_ASSIGN_OR_RETURN(manifests, snapshot_manifests(table, *snapshot));
  }
  KS_LOG(log::Level::Debug, log::targets::kIcebergTable, "planning iceberg scan of {} over {} manifests",
         m.location.view(), manifests.size());
  const std::vector<IdColumn> columns = id_columns(schema);
  for (const ManifestFile& manifest : manifests) {
    if (manifest.content != 0) {
      // A delete manifest with no added and no existing files has nothing left to apply and can be
      // passed over. Any other one stops the plan, because rows it deletes would otherwise be
      // returned.
      if (manifest.added_files_count == 0 && manifest.existing_files_count == 0) continue;
      return row_application_refused("delete manifest", manifest.path.view());
    }
    // Each manifest is read under the spec it was written with, not the table's current one; its
    // summaries and partition tuples line up only with that spec's fields.
    KS_ASSIGN_OR_RETURN(const PartitionSpec* spec, partition_spec_with_id(m.partition_specs, manifest.partition_spec_id));
    if (!conjuncts.empty()) {
      const ex::Bounds bounds = manifest_bounds(manifest, *spec, columns);
      const bool ruled_out = std::any_of(conjuncts.begin(), conjuncts.end(), [&](const ex::Bound& c) {
        // The conjuncts are joined by and, so one that can never hold rules out the whole
        // manifest. It is then not opened, and its files appear neither in the skipped files nor
        // in their count.
        return ex::statistics_certainty(c.root, c.schema, bounds) == ex::Certainty::Never;
      });
      if (ruled_out) {
        plan.skipped_manifests.push_back(manifest);
        continue;
      }
    }
    ++plan.manifests_read;
    KS_ASSIGN_OR_RETURN(std::vector<ManifestEntry> entries, read_manifest_entries(table, manifest));
    if (slim_entries) {
      // Slimming happens before the files are weighed, so the statistics may go only when there
      // are no conjuncts.
      for (ManifestEntry& entry : entries) slim_entry(entry.data_file, conjuncts.empty());
    }
    std::optional<int64_t> next_row_id = manifest.first_row_id;
    for (ManifestEntry& entry : entries) {
      const DataFile& file = entry.data_file;
      if (file.content == 1) return row_application_refused("position-delete data file", manifest.path.view());
      if (file.content == 2) return row_application_refused("equality-delete data file", manifest.path.view());
      if (file.content != 0) {
        return iceberg_codec_error(fmt::format("expected data-file content 0 in data manifest {}, got {}",
                                               manifest.path.view(), file.content));
      }
      // The tuple is matched to the spec by position, so a length mismatch would pair values with
      // the wrong fields. The check comes before the status test and thus covers deleted entries
      // too.
      if (file.partition.size() != spec->fields.size()) {
        return iceberg_codec_error(fmt::format("expected {} partition values for spec {}, got {} in {}",
                                               spec->fields.size(), spec->spec_id, file.partition.size(),
                                               file.path.view()));
      }
      if (entry.status == EntryStatus::Deleted) continue;
      // Files without a first row id are numbered from the manifest's own, in entry order. From
      // 1000, files of 40 and 25 rows get 1000 and 1040, and the next one 1065. Deleted entries
      // and files that already carry an id do not advance the counter, and without a manifest id
      // nothing is assigned.
      if (!entry.data_file.first_row_id && next_row_id) {
        const int64_t start = *next_row_id, count = entry.data_file.record_count;
        if (start < 0 || count < 0) {
          return iceberg_codec_error(fmt::format(
              "expected non-negative row lineage for {}, got first_row_id {} and record_count {}",
              entry.data_file.path.view(), start, count));
        }
        // Written as a subtraction because start + count could itself overflow; count is known to
        // be non-negative here.
        if (start > std::numeric_limits<int64_t>::max() - count) {
          return error_iceberg_scan_row_id_overflow(entry.data_file.path.view(), start, count);
        }
        entry.data_file.first_row_id = start;
        next_row_id = start + count;
      }
      if (entry.data_file.record_count == 0) continue;
      // The entry is moved from here on, so the file reference above must not be used any more;
      // the code below goes through planned.
      PlannedFile planned{std::move(entry), spec->spec_id, {}};
      bool ruled_out = false;
      if (!conjuncts.empty()) {
        const ex::Bounds bounds = file_bounds(planned.entry.data_file, *spec, columns);
        for (std::size_t i = 0; i < conjuncts.size(); ++i) {
          const ex::Certainty answer = ex::statistics_certainty(conjuncts[i].root, conjuncts[i].schema, bounds);
          if (answer == ex::Certainty::Never) {
            ruled_out = true;
            break;
          }
          // Conjuncts that the statistics settle as true need no test on the rows. For region =
          // 'eu' and price > 10, a file in partition 'eu' with prices from 3 to 20 settles the
          // first and keeps the second, so residual is 1.
          if (answer == ex::Certainty::Undecided && ex::reads_rows(conjuncts[i].root)) planned.residual.push_back(i);
        }
      }
      if (ruled_out) {
        // Earlier conjuncts may already have been noted before a later one ruled the file out, and
        // a skipped file has no rows left to test.
        planned.residual.clear();
        plan.skipped.push_back(std::move(planned));
      } else {
        plan.planned.push_back(std::move(planned));
      }
    }
  }
  KS_LOG(log::Level::Info, log::targets::kIcebergTable,
         "planned iceberg scan of {}: {} data files to open, {} excluded by filters, {} manifests read and {} "
         "skipped on their summary",
         m.location.view(), plan.planned.size(), plan.skipped.size(), plan.manifests_read,
         plan.skipped_manifests.size());
  return plan;
}

Result<const Snapshot*> retained_snapshot(const TableMetadata& metadata, int64_t id) {
  return snapshot_by_id(metadata.snapshots, id);
}

Result<const Field*> snapshot_schema(const TableMetadata& metadata, const Snapshot* snapshot) {
  if (snapshot != nullptr && snapshot->schema_id) {
    for (const Field& s : metadata.schemas) {
      if (schema_id_of(s) == *snapshot->schema_id) return &s;
    }
    // A recorded schema id that the table does not hold is an error. Falling back to the current
    // schema would read the snapshot under columns it was not written with.
    return iceberg_codec_error(
        fmt::format("expected the snapshot's schema {} among the table's schemas, got none", *snapshot->schema_id));
  }
  return schema_by_id(metadata);
}

// Null covers two cases: no current snapshot is set, or its id is not among the retained ones.
// plan_snapshot_files takes that null as a plan over no manifests. The pointer is into the
// metadata and lasts as long as it does.
const Snapshot* current_snapshot(const TableMetadata& metadata) {
  if (!metadata.current_snapshot_id) return nullptr;
  for (const Snapshot& s : metadata.snapshots) {
    if (s.snapshot_id == *metadata.current_snapshot_id) return &s;
  }
  return nullptr;
}

Result<int64_t> planned_record_count(std::span<const ManifestEntry* const> planned) {
  int64_t total = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const int64_t count = planned[i]->data_file.record_count;
    // The error path names the file by its position in the span, so the third file is reported as
    // $.tasks[2].data_file.record_count.
    const std::string path = fmt::format("$.tasks[{}].data_file.record_count", i);
    if (count < 0) {
      return Error::invalid_record(Text::copy_unchecked(path),
                                   Text::from_static("expected an Iceberg manifest record count to be non-negative"));
    }
    // Tested before adding, because signed overflow is undefined; count is non-negative by now, so
    // the subtraction cannot overflow.
    if (total > std::numeric_limits<int64_t>::max() - count) {
      return Error::invalid_record(Text::copy_unchecked(path),
                                   Text::from_static("planned Iceberg record count does not fit in i64"));
    }
    total += count;
  }
  return total;
}

Result<ScanCounts> scan_counts(const FilePlan& plan) {
  ScanCounts counts;
  std::vector<const ManifestEntry*> planned;
  planned.reserve(plan.planned.size());
  // The entries are borrowed from the plan for the sum alone. Only planned files count towards the
  // rows, and a negative or overflowing count fails the whole report.
  for (const PlannedFile& file : plan.planned) planned.push_back(&file.entry);
  KS_ASSIGN_OR_RETURN(counts.record_count, planned_record_count(planned));
  counts.files_planned = plan.planned.size();
  counts.files_skipped = plan.skipped.size();
  counts.manifests_read = plan.manifests_read;
  counts.manifests_skipped = plan.skipped_manifests.size();
  return counts;
}

Result<std::vector<PlannedFile>> current_data_files(const Table& table) {
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(table.metadata));
  // Without conjuncts nothing can be ruled out, so the planned list is the full result. Files with
  // a record count of zero are still left out by the planner, and a delete manifest in force is
  // still refused.
  KS_ASSIGN_OR_RETURN(FilePlan plan, plan_snapshot_files(table, current_snapshot(table.metadata), {}, *schema));
  return std::move(plan.planned);
}

}  // namespace kestrum::iceberg
