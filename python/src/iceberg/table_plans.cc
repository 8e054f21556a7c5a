// The planning, inspection and compaction members of the Python Table.
#include "kspy/iceberg/table_plans.h"

#include <arrow/record_batch.h>
#include <fmt/format.h>

#include <optional>

#include "kestrum/iceberg/data_file_record.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_inspect.h"
#include "kestrum/iceberg/table_plan.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/object.h"
#include "kspy/iceberg/table_class.h"
#include "kspy/iceberg/file_views.h"
#include "kspy/iceberg/value_views.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {
namespace {

namespace ice = kestrum::iceberg;
// The layout of a Table object (see the Table class).
using TableObjectLayout = MutableObject<std::optional<ice::Table>>;

// Runs `read` with the table under a shared borrow that ends when this function returns. The
// result must therefore own its data: a Python object built from copies, not a pointer into the
// table.
template <class F>
PyResult<Ref> with_table(Borrowed self, F&& read) {
  auto* o = as_object<TableObjectLayout>(self);
  KS_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(o->borrow));
  return read(static_cast<const ice::Table&>(*o->value));
}

// Reduces a file plan to its counts, which are all the view receives; the plan itself can be
// dropped once this returns.
PyResult<Ref> plan_view(const ice::FilePlan& plan) {
  KS_PY_ASSIGN(ice::ScanCounts counts, from_core(ice::scan_counts(plan)));
  return new_scan_plan_view(counts);
}

PyResult<Ref> batch_reader(Result<std::shared_ptr<arrow::RecordBatch>> batch) {
  // A failed inspection returns here, before `b` is used for its schema below.
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> b, from_core(std::move(batch)));
  // Wraps the single batch as a stream of one, so the inspection members hand pyarrow a reader
  // rather than a bare batch. The schema is passed explicitly and is the batch's own.
  auto reader = arrow::RecordBatchReader::Make({b}, b->schema());
  if (!reader.ok()) return render_error(Error::arrow(reader.status()));
  return storage::reader_into_pyarrow(std::move(*reader));
}

}  // namespace

PyResult<Ref> iceberg_table_plan(Call& c) {
  // Converted before the borrow is taken, so any Python code that the conversion runs finds the
  // table free.
  KS_PY_ASSIGN(ice::FilterPairs pairs, iceberg_filter_pairs(c, 0));
  return with_table(c.self(), [&](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(const Field* schema, from_core(ice::schema_by_id(t.metadata)));
    // The filters are bound to the same schema that the file planning gets next, so the column a
    // filter resolves to and the column the plan tests agree.
    KS_PY_ASSIGN(std::vector<expression::Bound> conjuncts, from_core(ice::bind_scan_filters(*schema, pairs)));
    KS_PY_ASSIGN(ice::FilePlan plan,
                 from_core(ice::plan_snapshot_files(t, ice::current_snapshot(t.metadata), conjuncts, *schema)));
    return plan_view(plan);
  });
}

PyResult<Ref> iceberg_table_plan_at(Call& c) {
  KS_PY_ASSIGN(int64_t id, c.get<int64_t>(0));
  KS_PY_ASSIGN(ice::FilterPairs pairs, iceberg_filter_pairs(c, 1));
  return with_table(c.self(), [&](const ice::Table& t) -> PyResult<Ref> {
    // The id is looked up among this table's snapshots, and a failed lookup is raised before any
    // filter is bound.
    KS_PY_ASSIGN(const ice::Snapshot* snapshot, from_core(ice::retained_snapshot(t.metadata, id)));
    // Unlike `plan`, this resolves the schema from the chosen snapshot. Filters must name columns
    // as that schema has them, so a column renamed later is still found here under its earlier
    // name.
    KS_PY_ASSIGN(const Field* schema, from_core(ice::snapshot_schema(t.metadata, snapshot)));
    KS_PY_ASSIGN(std::vector<expression::Bound> conjuncts, from_core(ice::bind_scan_filters(*schema, pairs)));
    KS_PY_ASSIGN(ice::FilePlan plan, from_core(ice::plan_snapshot_files(t, snapshot, conjuncts, *schema)));
    return plan_view(plan);
  });
}

// Takes one predicate expression in place of the name and value pairs, splits it into bound
// conjuncts, and from there plans as `plan` does. The result is a plain dict of counts instead of
// a view.
PyResult<Ref> iceberg_table_plan_matching(Call& c) {
  KS_PY_ASSIGN(expression::Term predicate, term_from_python(c.arg(0)));
  return with_table(c.self(), [&](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(const Field* schema, from_core(ice::schema_by_id(t.metadata)));
    KS_PY_ASSIGN(std::vector<expression::Bound> conjuncts, from_core(ice::bind_conjuncts(*schema, predicate)));
    KS_PY_ASSIGN(ice::FilePlan plan,
                 from_core(ice::plan_snapshot_files(t, ice::current_snapshot(t.metadata), conjuncts, *schema)));
    KS_PY_ASSIGN(ice::ScanCounts counts, from_core(ice::scan_counts(plan)));
    KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
    // The integers are created unchecked here and tested in the loop below, so each one needs the
    // null test before it goes into the dict. The planned file count appears under the key
    // "tasks".
    const std::pair<const char*, Ref> items[] = {
        {"tasks", Ref::steal(PyLong_FromUnsignedLongLong(counts.files_planned))},
        {"files_skipped", Ref::steal(PyLong_FromUnsignedLongLong(counts.files_skipped))},
        {"manifests_read", Ref::steal(PyLong_FromUnsignedLongLong(counts.manifests_read))},
        {"manifests_skipped", Ref::steal(PyLong_FromUnsignedLongLong(counts.manifests_skipped))},
        {"record_count", Ref::steal(PyLong_FromLongLong(counts.record_count))},
    };
    for (const auto& [key, value] : items) {
      if (!value) return error_set();
      // The dict takes a reference of its own, so the array can release its references when it
      // goes out of scope.
      if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) return error_set();
    }
    return dict;
  });
}

PyResult<Ref> iceberg_table_target_file_size(Borrowed self) {
  return with_table(self, [](const ice::Table& t) -> PyResult<Ref> {
    // Starts from the options set explicitly on the table and falls back on its metadata, so the
    // answer is the size in force and not merely the stored property.
    KS_PY_ASSIGN(uint64_t size, from_core(ice::resolved_target_file_size(ice::explicit_options(t), t.metadata)));
    return checked(PyLong_FromUnsignedLongLong(size));
  });
}

PyResult<Ref> iceberg_table_data_files(Borrowed self) {
  return with_table(self, [](const ice::Table& t) -> PyResult<Ref> {
    KS_PY_ASSIGN(std::vector<ice::PlannedFile> files, from_core(ice::current_data_files(t)));
    KS_PY_ASSIGN(const Field* schema, from_core(ice::schema_by_id(t.metadata)));
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    for (const ice::PlannedFile& planned : files) {
      // Each file is read with the spec it was written under. After the partitioning changes, one
      // table holds files of several specs, and decoding them all with a single spec would misread
      // their partition values.
      KS_PY_ASSIGN(const ice::PartitionSpec* spec,
                   from_core(ice::partition_spec_with_id(t.metadata.partition_specs, planned.spec_id)));
      KS_PY_ASSIGN(ice::DataFileRecord record, from_core(ice::data_file_record(planned.entry.data_file, *spec, *schema)));
      KS_PY_ASSIGN(Ref file, new_data_file_view(std::move(record)));
      KS_PY_ASSIGN(Ref spec_view, new_partition_spec_view(*spec));
      // Each entry is a (file, spec) tuple. PyTuple_Pack and PyList_Append both add their own
      // references, so the local ones are released on every turn. Files that share a spec still
      // get separate, equal spec views.
      KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, file.get(), spec_view.get())));
      if (PyList_Append(list.get(), pair.get()) < 0) return error_set();
    }
    return list;
  });
}

PyResult<Ref> iceberg_table_inspect_history(Borrowed self) {
  return with_table(self, [](const ice::Table& t) { return batch_reader(ice::inspect_history(t.metadata)); });
}

PyResult<Ref> iceberg_table_inspect_snapshots(Borrowed self) {
  return with_table(self, [](const ice::Table& t) { return batch_reader(ice::inspect_snapshots(t.metadata)); });
}

// Passes the whole table where the two inspections above need only its metadata.
PyResult<Ref> iceberg_table_inspect_files(Borrowed self) {
  return with_table(self, [](const ice::Table& t) { return batch_reader(ice::inspect_files(t)); });
}

PyResult<Ref> iceberg_table_compact(Borrowed self) {
  auto* o = as_object<TableObjectLayout>(self);
  // Compaction replaces table state, so it cannot go through with_table, which lends the table as
  // const under a shared borrow. The exclusive borrow is held for the whole run.
  KS_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(o->borrow));
  KS_PY_ASSIGN(ice::Compaction done, from_core(ice::compact_table(*o->value)));
  return new_compaction_view(done);
}

}  // namespace kestrum::py
