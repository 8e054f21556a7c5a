// Series across the Arrow C data and stream interfaces: columns made from
// fields, from pyarrow, pandas, polars and NumPy objects and from any Arrow
// C exporter, and columns handed back as pyarrow, pandas, polars and NumPy
// objects. Buffers cross shared in both directions.
#include <arrow/array.h>
#include <arrow/array/validate.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/batch.h"
#include "kestrum/cast/intake.h"
#include "kestrum/cast/reader.h"
#include "kestrum/cast/readers.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/text.h"
#include "kestrum/error/quoted.h"
#include "kestrum/field/arrow.h"
#include "kestrum/field/equality.h"
#include "kspy/glue/gil.h"
#include "kestrum/serie/infer.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/defaults.h"
#include "kspy/datatype/arrow_bridge.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/serie/c_intake.h"
#include "kspy/serie/row_appenders.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/serie/serie_members.h"
#include "kspy/serie/serie_object.h"

namespace kestrum::py {

using chunked_serie::ChunkedSerie;

namespace {

// ---- Cast options ------------------------------------------------------------------

using cast::CastOptions;

PyResult<std::shared_ptr<cast::ArrowCastPlan>> plan_between(const Field& source, const Field& target,
                                                            const CastOptions& options);
PyResult<Serie> cast_through(const cast::ArrowCastPlan& plan, const Serie& column);

// Trims Unicode white space from both ends of `word` and compares it with
// `accepted` without regard to ASCII case; the index of the match or -1.
PyResult<int> option_word(Borrowed word, std::initializer_list<std::string_view> accepted) {
  KS_PY_ASSIGN(Ref stripped, checked(PyObject_CallMethod(word.get(), "strip", nullptr)));
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(stripped.borrow()));
  int i = 0;
  for (std::string_view candidate : accepted) {
    if (text.size() == candidate.size()) {
      bool same = true;
      for (std::size_t k = 0; k < text.size() && same; ++k) {
        char a = text[k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        same = a == candidate[k];
      }
      if (same) return i;
    }
    ++i;
  }
  return -1;
}

PyResult<bool> parse_option(const Call& c, std::size_t i, Word name, std::string_view first, std::string_view second) {
  if (!c.given(i)) return false;
  KS_PY_ASSIGN(std::string_view given, c.get<std::string_view>(i));
  KS_PY_ASSIGN(int which, option_word(c.arg(i), {first, second}));
  if (which < 0) {
    std::string reason = "expected one of " + std::string(first) + ", " + std::string(second) + ", got " + quoted(given);
    return render_error(Error::parse(name, 0, Text::copy_unchecked(reason)));
  }
  return which == 1;
}

// The options of a member whose keyword-only options start at `first`.
PyResult<CastOptions> cast_options(const Call& c, std::size_t first) {
  CastOptions options;
  if (c.given(first)) {
    Borrowed safe = c.arg(first);
    if (PyBool_Check(safe.get())) {
      options.safe = safe.get() == Py_True;
    } else if (std::string_view(Py_TYPE(safe.get())->tp_name) == "numpy.bool" ||
               std::string_view(Py_TYPE(safe.get())->tp_name) == "numpy.bool_") {
      int truth = PyObject_IsTrue(safe.get());
      if (truth < 0) return error_set();
      options.safe = truth == 1;
    } else {
      KS_PY_ASSIGN(options.safe, c.get<bool>(first));
    }
  }
  if (c.given(first + 1)) { KS_PY_TRY(c.get<std::string_view>(first + 1)); }
  if (c.given(first + 2)) { KS_PY_TRY(c.get<std::string_view>(first + 2)); }
  KS_PY_ASSIGN(bool strict, parse_option(c, first + 1, "nullability", "default", "strict"));
  KS_PY_ASSIGN(bool bits, parse_option(c, first + 2, "representation", "value", "bits"));
  options.nullability = strict ? cast::CastNullability::Strict : cast::CastNullability::Default;
  options.representation = bits ? cast::CastRepresentation::Bits : cast::CastRepresentation::Value;
  return options;
}

// ---- Python helpers -------------------------------------------------------------------

PyResult<Ref> import_module(const char* name) { return checked(PyImport_ImportModule(name)); }


// The type's qualified name, or its module, a dot and the qualified name.
std::string python_type_name(Borrowed o) {
  PyTypeObject* type = Py_TYPE(o.get());
  std::string name = type->tp_name;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  if (!module || !qualname || !PyUnicode_Check(module.get()) || !PyUnicode_Check(qualname.get())) {
    PyErr_Clear();
    return name;
  }
  std::string q = PyUnicode_AsUTF8(qualname.get());
  std::string m = PyUnicode_AsUTF8(module.get());
  if (m == "builtins" || m == "__main__") return q;
  return m + "." + q;
}

// Whether the object's type is `package`'s class `qualname`, recognised by
// name alone so the package is never imported for it.
bool type_is_named(Borrowed o, std::string_view package, std::string_view qualname) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o.get()));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  const char* m = PyUnicode_AsUTF8(module.get());
  const char* n = PyUnicode_AsUTF8(name.get());
  if (m == nullptr || n == nullptr) {
    PyErr_Clear();
    return false;
  }
  std::string_view mv(m);
  if (std::string_view(n) != qualname) return false;
  return mv == package || (mv.size() > package.size() && mv.starts_with(package) && mv[package.size()] == '.');
}

PyResult<bool> has_attribute(Borrowed o, const char* name) {
  Ref attribute = Ref::steal(PyObject_GetAttrString(o.get(), name));
  if (attribute) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  return false;
}

// ---- Arrow C data interface: in --------------------------------------------------------

struct CArrays {
  ArrowSchema schema{};
  ArrowArray array{};
  CArrays() = default;
  CArrays(const CArrays&) = delete;
  ~CArrays() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
};

// Moves the C structs out of a (schema, array) capsule pair.
PyStatus take_capsules(Borrowed pair, CArrays& out) {
  static constexpr const char* kBadPair = "Expected __arrow_c_array__ to return a tuple of (schema, array) capsules.";
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2 ||
      !PyCapsule_IsValid(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema") ||
      !PyCapsule_IsValid(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array")) {
    return raise_message(PyExc_TypeError, kBadPair);
  }
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
  if (schema == nullptr || array == nullptr) return error_set();
  if (schema->release == nullptr || array->release == nullptr) {
    return raise_message(PyExc_ValueError, "the Arrow C data capsules were already consumed");
  }
  out.schema = *schema;
  schema->release = nullptr;
  out.array = *array;
  array->release = nullptr;
  return check_c_pair(out.schema, out.array);
}

// The C structs an object exports: through `__arrow_c_array__`, else a
// pyarrow.Array through `_export_to_c`.
PyStatus export_c_array(Borrowed o, CArrays& out) {
  // The exporter is looked up once, by a name made once, and called as found.
  static PyObject* exporter_name = nullptr;
  if (exporter_name == nullptr) {
    KS_PY_ASSIGN(Ref name, checked(PyUnicode_InternFromString("__arrow_c_array__")));
    exporter_name = name.release();
  }
  Ref exporter = Ref::steal(PyObject_GetAttr(o.get(), exporter_name));
  if (exporter) {
    KS_PY_ASSIGN(Ref pair, checked(PyObject_CallNoArgs(exporter.get())));
    return take_capsules(pair.borrow(), out);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  KS_PY_ASSIGN(Ref array_type, pyarrow_attribute("Array"));
  int is_array = PyObject_IsInstance(o.get(), array_type.get());
  if (is_array < 0) return error_set();
  if (is_array == 0) {
    Ref module = Ref::steal(PyObject_GetAttrString(array_type.get(), "__module__"));
    Ref name = Ref::steal(PyObject_GetAttrString(array_type.get(), "__name__"));
    std::string wanted = (module && name) ? std::string(PyUnicode_AsUTF8(module.get())) + "." + PyUnicode_AsUTF8(name.get())
                                          : std::string("pyarrow.lib.Array");
    PyErr_Clear();
    PyTypeObject* found = Py_TYPE(o.get());
    Ref found_module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(found), "__module__"));
    std::string found_name = found_module && PyUnicode_Check(found_module.get())
                                 ? std::string(PyUnicode_AsUTF8(found_module.get())) + "." + found->tp_name
                                 : std::string(found->tp_name);
    PyErr_Clear();
    return raise_message(PyExc_TypeError, "Expected instance of " + wanted + ", got " + found_name);
  }
  KS_PY_TRY(checked(PyObject_CallMethod(o.get(), "_export_to_c", "KK",
                                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&out.array)),
                                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&out.schema)))));
  return check_c_pair(out.schema, out.array);
}

// An Arrow failure as a ValueError: a record error carried through Arrow
// comes out as itself.
std::unexpected<ErrorSet> raise_arrow(const arrow::Status& status) {
  return render_arrow_record_error(arrow_bridge::recover_wrapped_error(status));
}

struct ImportedArray {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> array;
  // Whether the array is already checked in full (its buffers need no
  // second look when it becomes a column).
  bool checked = false;
};

// Whether an array of the type is checked in full once its layout is and
// its null count agrees with its bitmap: integers, floats and booleans hold
// no value that could be wrong.
bool checked_by_layout(arrow::Type::type id) noexcept {
  switch (id) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: case arrow::Type::DOUBLE:
      return true;
    default: return false;
  }
}

// Whether a stated null count is the number of clear bits of the bitmap
// (checked after the layout, so the bitmap covers the rows).
bool null_count_holds(const arrow::ArrayData& d) noexcept {
  const int64_t stated = d.null_count.load(std::memory_order_relaxed);
  if (stated == arrow::kUnknownNullCount) return true;
  const uint8_t* bits = !d.buffers.empty() && d.buffers[0] != nullptr ? d.buffers[0]->data() : nullptr;
  if (bits == nullptr) return stated == 0;
  return arrow::internal::CountSetBits(bits, d.offset, d.length) == d.length - stated;
}

// A one-child parent the imported array hangs under: Arrow imports a
// parent's children as data only, so the array is checked before it becomes
// an Arrow array object (making one of some hostile layouts, a map whose
// keys claim nulls among them, ends the process inside Arrow). The parent's
// release releases the child, as the interface asks.
struct ParentOfOne {
  ArrowArray child{};
  ArrowArray* children[1] = {nullptr};
  const void* buffers[1] = {nullptr};
};

void release_parent_of_one(ArrowArray* parent) {
  auto* held = static_cast<ParentOfOne*>(parent->private_data);
  if (held->child.release != nullptr) held->child.release(&held->child);
  delete held;
  parent->release = nullptr;
}

// The values buffer of a C array taken over, owning the array: its release
// runs when the buffer goes, after the bitmap buffer that holds it.
class OwningCBuffer final : public arrow::Buffer {
 public:
  OwningCBuffer(const ArrowArray& c, int64_t size)
      : arrow::Buffer(static_cast<const uint8_t*>(c.buffers[1]), size), c_(c) {}
  OwningCBuffer(const OwningCBuffer&) = delete;
  ~OwningCBuffer() override {
    if (c_.release != nullptr) c_.release(&c_);
  }

 private:
  ArrowArray c_;
};

// Another buffer of a C array taken over, holding the buffer that owns it.
class HeldCBuffer final : public arrow::Buffer {
 public:
  HeldCBuffer(const void* data, int64_t size, std::shared_ptr<arrow::Buffer> owner)
      : arrow::Buffer(static_cast<const uint8_t*>(data), size), owner_(std::move(owner)) {}

 private:
  std::shared_ptr<arrow::Buffer> owner_;
};

// The byte sizes of a flat fixed-width C array's bitmap and values: nothing
// unless its counts, offset and buffers are those of a sound array of
// `bits`-wide values (1 for booleans), so that every byte it claims lies
// within the sizes given. An array not taken here goes the general way.
std::optional<std::pair<int64_t, int64_t>> flat_sizes(const ArrowArray& a, int bits) noexcept {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (bits <= 0 || (bits != 1 && bits % 8 != 0)) return std::nullopt;
  if (a.n_buffers != 2 || a.n_children != 0 || a.dictionary != nullptr || a.buffers == nullptr) return std::nullopt;
  if (a.length < 0 || a.offset < 0 || a.length > kMax - a.offset) return std::nullopt;
  if (a.null_count < -1 || a.null_count > a.length) return std::nullopt;
  if (a.buffers[1] == nullptr || (a.buffers[0] == nullptr && a.null_count > 0)) return std::nullopt;
  const int64_t end = a.offset + a.length;
  const int64_t bitmap = end / 8 + (end % 8 != 0 ? 1 : 0);
  if (bits == 1) return std::pair{bitmap, bitmap};
  const int64_t width = bits / 8;
  if (end > kMax / width) return std::nullopt;
  return std::pair{bitmap, end * width};
}

// A flat C array of integers, floats or booleans taken over as it is (moved
// out of `array`), its layout checked first; nothing, and `array` left as it
// is, when it is not one.
std::optional<std::shared_ptr<arrow::ArrayData>> take_flat(const std::shared_ptr<arrow::DataType>& type,
                                                           ArrowArray& array) {
  if (!checked_by_layout(type->id())) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> sizes =
      flat_sizes(array, static_cast<const arrow::FixedWidthType&>(*type).bit_width());
  if (!sizes) return std::nullopt;
  const ArrowArray c = array;
  std::shared_ptr<arrow::Buffer> values = std::make_shared<OwningCBuffer>(c, sizes->second);
  array.release = nullptr;
  std::shared_ptr<arrow::Buffer> bitmap =
      c.buffers[0] != nullptr ? std::make_shared<HeldCBuffer>(c.buffers[0], sizes->first, values) : nullptr;
  // Made as the importer makes it: ArrayData::Make would drop a bitmap said
  // to hold no null before its count is held to it.
  return std::make_shared<arrow::ArrayData>(type, c.length,
                                            std::vector<std::shared_ptr<arrow::Buffer>>{std::move(bitmap), std::move(values)},
                                            c.null_count, c.offset);
}

// One checked C array (moved out of `array`) under an imported field. A flat
// array is taken over as it is; any other hangs under a one-child struct
// parent of the type `parent_type` gives (made once per stream by callers
// that import many).
template <class ParentType>
PyResult<ImportedArray> import_under(std::shared_ptr<arrow::Field> field, ParentType&& parent_type,
                                     ArrowArray& array) {
  if (std::optional<std::shared_ptr<arrow::ArrayData>> flat = take_flat(field->type(), array)) {
    ImportedArray answer{std::move(field), arrow::MakeArray(*flat)};
    // A count that does not hold is left to Arrow's full check for its message.
    if (!null_count_holds(**flat)) return raise_arrow(answer.array->ValidateFull());
    answer.checked = true;
    return answer;
  }
  auto* held = new ParentOfOne;
  held->child = array;
  array.release = nullptr;
  held->children[0] = &held->child;
  ArrowArray parent{};
  parent.length = held->child.length;
  parent.n_buffers = 1;
  parent.n_children = 1;
  parent.buffers = held->buffers;
  parent.children = held->children;
  parent.release = &release_parent_of_one;
  parent.private_data = held;
  // The importer releases the parent on failure too.
  auto imported = arrow::ImportArray(&parent, parent_type());
  if (!imported.ok()) return raise_arrow(imported.status());
  const std::shared_ptr<arrow::ArrayData>& child = (*imported)->data()->child_data[0];
  if (arrow::Status valid = arrow::internal::ValidateArray(*child); !valid.ok()) return raise_arrow(valid);
  ImportedArray answer{std::move(field), arrow::MakeArray(child)};
  if (checked_by_layout(child->type->id())) {
    // Arrow's full check of these types adds only the null count's; a
    // count that does not hold is left to it for its message.
    if (!null_count_holds(*child)) return raise_arrow(answer.array->ValidateFull());
    answer.checked = true;
  }
  return answer;
}

PyResult<ImportedArray> import_array(Borrowed o) {
  CArrays c;
  KS_PY_TRY(export_c_array(o, c));
  auto field = arrow::ImportField(&c.schema);
  if (!field.ok()) return raise_arrow(field.status());
  const std::shared_ptr<arrow::Field>& f = *field;
  return import_under(f, [&f] { return arrow::struct_({f}); }, c.array);
}

// Every array of an object's Arrow C stream (a chunked array's chunks), each
// checked and imported as import_array imports one: one crossing for all of
// them instead of one Python export per chunk.
PyResult<std::vector<ImportedArray>> import_stream_arrays(Borrowed o) {
  KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallMethod(o.get(), "__arrow_c_stream__", nullptr)));
  auto* exported = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (exported == nullptr) return error_set();
  KS_PY_TRY(guard_stream(*exported));
  ArrowArrayStream stream = *exported;
  exported->release = nullptr;
  struct Release {
    ArrowArrayStream& s;
    ~Release() {
      if (s.release != nullptr) s.release(&s);
    }
  } release{stream};
  auto failed = [&](int code) {
    const char* text = stream.get_last_error(&stream);
    return raise_message(PyExc_ValueError, text != nullptr ? std::string(text)
                                                           : "the Arrow C stream failed with code " + std::to_string(code));
  };
  ArrowSchema schema{};
  if (int code = stream.get_schema(&stream, &schema); code != 0) return failed(code);
  auto field = arrow::ImportField(&schema);
  if (!field.ok()) return raise_arrow(field.status());
  std::shared_ptr<arrow::DataType> one;
  auto parent_type = [&]() -> const std::shared_ptr<arrow::DataType>& {
    if (one == nullptr) one = arrow::struct_({*field});
    return one;
  };
  std::vector<ImportedArray> arrays;
  for (;;) {
    ArrowArray array{};
    if (int code = stream.get_next(&stream, &array); code != 0) return failed(code);
    if (array.release == nullptr) break;
    KS_PY_ASSIGN(ImportedArray imported, import_under(*field, parent_type, array));
    arrays.push_back(std::move(imported));
  }
  return arrays;
}

// A batch from outside, checked in full before anything reads its buffers.
PyResult<std::shared_ptr<arrow::RecordBatch>> import_batch(Borrowed o) {
  CArrays c;
  KS_PY_TRY(export_c_array(o, c));
  auto batch = arrow::ImportRecordBatch(&c.array, &c.schema);
  if (!batch.ok()) return raise_arrow(batch.status());
  if (arrow::Status valid = arrow_bridge::check_batch_in_full(**batch); !valid.ok()) return raise_arrow(valid);
  return std::move(*batch);
}

// ---- Columns from Arrow ------------------------------------------------------------------

serie::BufferCheck buffer_check(const ImportedArray& imported) noexcept {
  return imported.checked ? serie::BufferCheck::Done : serie::BufferCheck::Full;
}

// The field `item` of a flat type without metadata, nullable or not, read
// once per type and shared by every column of it (the interpreter lock
// guards the table); nothing for any other array.
PyResult<std::optional<Field>> flat_item_field(const ImportedArray& imported, bool nullable) {
  const arrow::DataType& type = *imported.field->type();
  if (!imported.checked || !checked_by_layout(type.id()) || imported.field->metadata() != nullptr) return std::nullopt;
  using Table = std::array<std::array<std::optional<Field>, 2>, arrow::Type::MAX_ID>;
  static Table* table = new Table;  // kept to the end of the process
  std::optional<Field>& cell = (*table)[type.id()][nullable ? 1 : 0];
  if (!cell) {
    KS_PY_ASSIGN(cell, from_core(field::field_from_arrow_field(arrow::field("item", imported.field->type(), nullable))));
  }
  return cell;
}

// The column of an imported array under its own type: named `name`,
// nullable exactly when the array holds a null.
PyResult<Serie> column_of_array(const ImportedArray& imported, std::string_view name) {
  if (name == "item") {
    const bool nulls = imported.array->null_count() > 0;
    KS_PY_ASSIGN(std::optional<Field> flat, flat_item_field(imported, nulls));
    if (flat) return from_core(cast::serie_from_outside_arrow(std::move(*flat), imported.array, buffer_check(imported)));
  }
  KS_PY_ASSIGN(Field field, from_core(field::field_from_arrow_field(imported.field->WithName(std::string(name)))));
  return from_core(cast::serie_from_outside_arrow_inferred(std::move(field), imported.array, buffer_check(imported)));
}

// The plan from `source` to `target` under the options.
PyResult<std::shared_ptr<cast::ArrowCastPlan>> plan_between(const Field& source, const Field& target,
                                                            const CastOptions& options) {
  ArrowResult<std::shared_ptr<cast::ArrowCastPlan>> plan = cast::compile_cast_plan_for_field(source, target, options);
  if (!plan) return render_arrow_record_error(std::move(plan.error()));
  return std::move(*plan);
}

PyResult<Serie> cast_through(const cast::ArrowCastPlan& plan, const Serie& column) {
  ArrowResult<Serie> cast = cast::cast_serie(plan, column);
  if (!cast) return render_arrow_record_error(std::move(cast.error()));
  return std::move(*cast);
}

Error run_refusal() {
  return Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field"));
}

}  // namespace

PyResult<std::shared_ptr<arrow::Array>> import_checked_array(Borrowed o) {
  KS_PY_ASSIGN(ImportedArray imported, import_array(o));
  if (arrow::Status valid = serie::validate_arrow_array_full(*imported.array); !valid.ok()) return raise_arrow(valid);
  return std::move(imported.array);
}

PyResult<std::shared_ptr<arrow::RecordBatch>> import_checked_batch(Borrowed o) { return import_batch(o); }

PyResult<std::shared_ptr<arrow::RecordBatch>> import_batch_reading(Borrowed o,
                                                                  const std::function<bool(std::string_view)>& reads) {
  CArrays c;
  KS_PY_TRY(export_c_array(o, c));
  auto batch = arrow::ImportRecordBatch(&c.array, &c.schema);
  if (!batch.ok()) return raise_arrow(batch.status());
  const arrow::Schema& schema = *(*batch)->schema();
  std::vector<bool> read(static_cast<std::size_t>(schema.num_fields()));
  for (int i = 0; i < schema.num_fields(); ++i) read[static_cast<std::size_t>(i)] = reads(schema.field(i)->name());
  if (arrow::Status valid = arrow_bridge::check_batch_columns(**batch, read); !valid.ok()) return raise_arrow(valid);
  return std::move(*batch);
}

namespace {

// The pyarrow module, imported on first need and then held for the life of
// the process (an extension module is never unloaded), so that the exchange
// paths skip the import machinery on every call. Read and written under the
// interpreter lock only.
PyResult<PyObject*> pyarrow_module() {
  static PyObject* held = nullptr;
  if (held == nullptr) {
    KS_PY_ASSIGN(Ref module, checked(PyImport_ImportModule("pyarrow")));
    held = module.release();
  }
  return held;
}

}  // namespace

PyResult<Ref> pyarrow_attribute(const char* name) {
  KS_PY_ASSIGN(PyObject * module, pyarrow_module());
  return checked(PyObject_GetAttrString(module, name));
}

namespace {

// pyarrow.Array, held like the module: every column handed out is imported
// through it.
PyResult<PyObject*> pyarrow_array_class() {
  static PyObject* held = nullptr;
  if (held == nullptr) {
    KS_PY_ASSIGN(Ref klass, pyarrow_attribute("Array"));
    held = klass.release();
  }
  return held;
}

}  // namespace

PyResult<bool> is_pyarrow_instance(Borrowed o, const char* cls) {
  KS_PY_ASSIGN(Ref type, pyarrow_attribute(cls));
  int answer = PyObject_IsInstance(o.get(), type.get());
  if (answer < 0) return error_set();
  return answer == 1;
}

PyResult<Serie> cast_serie_into_field(Serie column, const Field& target, const CastOptions& options) {
  if (column.is_run()) return render_error(run_refusal());
  if (column.typed()->field == target) return column;
  KS_PY_ASSIGN(std::shared_ptr<cast::ArrowCastPlan> plan, plan_between(column.typed()->field, target, options));
  return cast_through(*plan, column);
}

PyResult<ChunkedSerie> cast_chunked_into_field(const ChunkedSerie& chunked, const Field& target,
                                               const CastOptions& options) {
  if (chunked.field == target) return chunked;
  KS_PY_ASSIGN(std::shared_ptr<cast::ArrowCastPlan> plan, plan_between(chunked.field, target, options));
  ArrowResult<ChunkedSerie> cast = cast::cast_chunked_serie(*plan, chunked);
  if (!cast) return render_arrow_record_error(std::move(cast.error()));
  return std::move(*cast);
}

namespace {

// The record column of a batch checked by import_batch under the root `row`,
// children shared; the buffers are not checked a second time.
PyResult<Serie> column_of_batch(const std::shared_ptr<arrow::RecordBatch>& batch, std::string_view root_name) {
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name, *batch->schema());
  if (!root) return render_arrow_record_error(std::move(root.error()));
  auto array = batch->ToStructArray();
  if (!array.ok()) return raise_arrow(array.status());
  return from_core(cast::serie_from_outside_arrow(std::move(*root), std::move(*array), serie::BufferCheck::Done));
}

// ---- Streams --------------------------------------------------------------------------------

}  // namespace

PyResult<std::shared_ptr<arrow::RecordBatchReader>> import_unchecked_stream_capsule(Borrowed o) {
  KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallMethod(o.get(), "__arrow_c_stream__", nullptr)));
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (stream == nullptr) return error_set();
  KS_PY_TRY(guard_stream(*stream));
  auto reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) return raise_arrow(reader.status());
  return std::move(*reader);
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> import_stream_capsule(Borrowed o) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, import_unchecked_stream_capsule(o));
  // Every stream from Python enters here: its batches are checked in full
  // as they are pulled, before any cast or column reads them.
  return arrow_bridge::checked_reader(std::move(reader));
}

namespace {

constexpr std::string_view kNotAStream =
    "expected rows as a pyarrow RecordBatchReader, Table, RecordBatch, Dataset, Scanner, an Arrow C stream exporter, "
    "a pandas or polars frame, an iterable of any of those, or an iterable of mappings";

// The batches of a stream-like object, read to the end: the stream's schema
// and its batches, every one checked to have that schema.
struct Batches {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // Whether every batch came through a checked reader, checked in full.
  bool checked = false;
};

PyStatus read_stream(const std::shared_ptr<arrow::RecordBatchReader>& reader, Batches& out) {
  if (!out.schema) out.schema = reader->schema();
  const bool checked = arrow_bridge::is_checked_reader(*reader);
  out.checked = out.batches.empty() ? checked : out.checked && checked;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader->ReadNext(&batch);
    if (!st.ok()) return raise_arrow(st);
    if (!batch) return {};
    out.batches.push_back(std::move(batch));
  }
}

}  // namespace

bool is_frame(Borrowed o, FrameKind kind) {
  if (kind == FrameKind::Pandas) return type_is_named(o, "pandas", "DataFrame");
  return type_is_named(o, "polars", "DataFrame") || type_is_named(o, "polars", "LazyFrame");
}

std::string_view frame_kind_text(FrameKind kind) noexcept { return kind == FrameKind::Pandas ? "pandas" : "polars"; }

PyResult<Ref> frame_into_pyarrow_table(Borrowed o) {
  if (type_is_named(o, "polars", "LazyFrame")) {
    KS_PY_ASSIGN(Ref collected, checked(PyObject_CallMethod(o.get(), "collect", nullptr)));
    return checked(PyObject_CallMethod(collected.get(), "to_arrow", nullptr));
  }
  if (type_is_named(o, "polars", "DataFrame")) {
    // Exported at the newest Arrow compatibility level polars offers.
    KS_PY_ASSIGN(Ref polars, import_module("polars"));
    KS_PY_ASSIGN(Ref compat, checked(PyObject_GetAttrString(polars.get(), "CompatLevel")));
    KS_PY_ASSIGN(Ref newest, checked(PyObject_CallMethod(compat.get(), "newest", nullptr)));
    KS_PY_ASSIGN(Ref method, checked(PyObject_GetAttrString(o.get(), "to_arrow")));
    KS_PY_ASSIGN(Ref args, checked(PyTuple_New(0)));
    KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "compat_level", newest.get())));
    return checked(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }
  KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
  return checked(PyObject_CallMethod(table_type.get(), "from_pandas", "O", o.get()));
}

PyResult<bool> is_mapping(Borrowed o) {
  if (PyDict_Check(o.get())) return true;
  KS_PY_ASSIGN(Ref abc, import_module("collections.abc"));
  KS_PY_ASSIGN(Ref mapping, checked(PyObject_GetAttrString(abc.get(), "Mapping")));
  int answer = PyObject_IsInstance(o.get(), mapping.get());
  if (answer < 0) return error_set();
  return answer == 1;
}

namespace {

// A frame or other stream-like object as a pyarrow Table or reader, or
// nothing when it is none of them.
PyResult<Ref> frame_as_arrow(Borrowed o) {
  if (is_frame(o, FrameKind::Pandas) || is_frame(o, FrameKind::Polars)) return frame_into_pyarrow_table(o);
  KS_PY_ASSIGN(bool stream, has_attribute(o, "__arrow_c_stream__"));
  if (stream) return Ref::incref(o.get());
  KS_PY_ASSIGN(bool scanner, has_attribute(o, "to_reader"));
  if (scanner) return checked(PyObject_CallMethod(o.get(), "to_reader", nullptr));
  KS_PY_ASSIGN(bool dataset, has_attribute(o, "scanner"));
  if (dataset) {
    KS_PY_ASSIGN(Ref s, checked(PyObject_CallMethod(o.get(), "scanner", nullptr)));
    return checked(PyObject_CallMethod(s.get(), "to_reader", nullptr));
  }
  return Ref();
}

// A dataclass instance (not the class itself) as a dict of its fields, or
// null when the record is no dataclass instance.
PyResult<Ref> dataclass_row(Borrowed record) {
  if (PyType_Check(record.get())) return Ref();
  KS_PY_ASSIGN(Ref dataclasses, import_module("dataclasses"));
  // One argument each: a tuple record must not become the argument list.
  KS_PY_ASSIGN(Ref is_dataclass, checked(PyObject_GetAttrString(dataclasses.get(), "is_dataclass")));
  KS_PY_ASSIGN(Ref answer, checked(PyObject_CallOneArg(is_dataclass.get(), record.get())));
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return error_set();
  if (truth == 0) return Ref();
  KS_PY_ASSIGN(Ref fields_of, checked(PyObject_GetAttrString(dataclasses.get(), "fields")));
  KS_PY_ASSIGN(Ref fields, checked(PyObject_CallOneArg(fields_of.get(), record.get())));
  KS_PY_ASSIGN(Ref row, checked(PyDict_New()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
    KS_PY_ASSIGN(Ref name, checked(PyObject_GetAttrString(PyTuple_GET_ITEM(fields.get(), i), "name")));
    KS_PY_ASSIGN(Ref value, checked(PyObject_GetAttr(record.get(), name.get())));
    KS_PY_TRY(checked_status(PyDict_SetItem(row.get(), name.get(), value.get())));
  }
  return row;
}

// The Python exception that is set, as an Arrow error carrying its class's
// qualified name and its text.
arrow::Status python_failure() {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  Ref text = Ref::steal(PyObject_Str(exception.get()));
  const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  PyErr_Clear();
  return arrow::Status::Invalid(::kestrum::py::python_type_name(Py_TYPE(exception.get())) + ": " +
                                (message != nullptr ? message : ""));
}

constexpr std::string_view kNotBatches = "expected every item of a sequence of batches to name batches too, got ";

}  // namespace

// ---- Rows into batches -----------------------------------------------------------------------

RowBatchSource::RowBatchSource(Ref iterator, Ref pending, RowChunking chunking, bool sequences)
    : iterator_(std::move(iterator)), pending_(std::move(pending)), chunking_(std::move(chunking)),
      sequences_(sequences) {
  if (chunking_.batch_rows == 0) chunking_.batch_rows = 1;
  if (chunking_.commit_period == uint64_t{0}) chunking_.commit_period.reset();
}

RowBatchSource::~RowBatchSource() = default;

PyResult<Ref> RowBatchSource::row_into_mapping(Borrowed row) {
  if (!sequences_) {
    // The rows of the stream members: records are mappings or dataclass
    // instances, and anything else is no rows of any form they take.
    KS_PY_ASSIGN(Ref fields, dataclass_row(row));
    if (fields) return fields;
    KS_PY_ASSIGN(bool mapping, is_mapping(row));
    if (!mapping) return raise_message(PyExc_TypeError, kNotAStream);
    return Ref::incref(row.get());
  }
  KS_PY_ASSIGN(bool mapping, is_mapping(row));
  if (mapping) return Ref::incref(row.get());
  KS_PY_ASSIGN(Ref fields, dataclass_row(row));
  if (fields) return fields;
  if (PyUnicode_Check(row.get())) {
    return raise_message(PyExc_TypeError, "expected a row as a mapping or a sequence of its values, got a string");
  }
  if (!names_) {
    if (!py_schema_) {
      return raise_message(PyExc_TypeError,
                           "expected a row as a mapping, got a sequence of values and no field on the options naming "
                           "the columns they fill");
    }
    KS_PY_ASSIGN(Ref names, checked(PyObject_GetAttrString(py_schema_.get(), "names")));
    KS_PY_ASSIGN(names_, checked(PySequence_List(names.get())));
  }
  Ref values = Ref::steal(PyObject_GetIter(row.get()));
  if (!values) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError,
                         "expected a row as a mapping of column to value, or as a sequence of values, got a value that "
                         "is neither");
  }
  KS_PY_ASSIGN(Ref out, checked(PyDict_New()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names_.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names_.get(), i);
    Ref value = Ref::steal(PyIter_Next(values.get()));
    if (!value) {
      if (PyErr_Occurred()) return error_set();
      Ref shown = Ref::steal(PyObject_Repr(name));
      const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
      if (text == nullptr) return error_set();
      return raise_message(PyExc_ValueError,
                           std::string("expected a value for every declared column, got a row missing ") + text);
    }
    KS_PY_TRY(checked_status(PyDict_SetItem(out.get(), name, value.get())));
  }
  Ref extra = Ref::steal(PyIter_Next(values.get()));
  if (extra) {
    return raise_message(PyExc_ValueError,
                         "expected a value for every declared column, got a row with more values than the schema has "
                         "columns");
  }
  if (PyErr_Occurred()) return error_set();
  return out;
}

PyResult<std::shared_ptr<arrow::RecordBatch>> RowBatchSource::next() {
  if (chunking_.budget == uint64_t{0}) {
    exhausted_ = true;
    pending_ = Ref();
  }
  uint64_t target = chunking_.batch_rows;
  if (chunking_.commit_period) target = std::min(target, *chunking_.commit_period - offset_);
  if (chunking_.budget) target = std::min(target, *chunking_.budget);
  if (!from_pylist_) {
    KS_PY_ASSIGN(Ref batch_type, pyarrow_attribute("RecordBatch"));
    KS_PY_ASSIGN(from_pylist_, checked(PyObject_GetAttrString(batch_type.get(), "from_pylist")));
    // A declared field names the columns of sequence rows from the first.
    if (chunking_.declared) { KS_PY_ASSIGN(py_schema_, arrow_schema_into_pyarrow(*chunking_.declared)); }
  }
  KS_PY_ASSIGN(Ref chunk, checked(PyList_New(0)));
  if (pending_ && target > 0) {
    Ref first = std::move(pending_);
    KS_PY_ASSIGN(Ref row, row_into_mapping(first.borrow()));
    KS_PY_TRY(checked_status(PyList_Append(chunk.get(), row.get())));
  }
  while (static_cast<uint64_t>(PyList_GET_SIZE(chunk.get())) < target && !exhausted_) {
    Ref item = Ref::steal(PyIter_Next(iterator_.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      exhausted_ = true;
      break;
    }
    KS_PY_ASSIGN(Ref row, row_into_mapping(item.borrow()));
    KS_PY_TRY(checked_status(PyList_Append(chunk.get(), row.get())));
  }
  const auto rows = static_cast<uint64_t>(PyList_GET_SIZE(chunk.get()));
  if (rows == 0) {
    exhausted_ = true;
    return std::shared_ptr<arrow::RecordBatch>();
  }
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, chunk.get())));
  Ref kwargs;
  if (py_schema_) { KS_PY_ASSIGN(kwargs, checked(Py_BuildValue("{s:O}", "schema", py_schema_.get()))); }
  KS_PY_ASSIGN(Ref batch, checked(PyObject_Call(from_pylist_.get(), args.get(), kwargs.get())));
  // Later chunks are built to the first chunk's columns.
  if (!py_schema_) { KS_PY_ASSIGN(py_schema_, checked(PyObject_GetAttrString(batch.get(), "schema"))); }
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> imported, import_batch(batch.borrow()));
  if (chunking_.commit_period) offset_ = (offset_ + rows) % *chunking_.commit_period;
  if (chunking_.budget) *chunking_.budget -= std::min(*chunking_.budget, rows);
  return imported;
}

namespace {

// The items of a Python iterator pulled only as batches are asked for:
// stream-like items (each stream played to its end), frames of one kind, or
// records (chunks of one batch each). Every pull that touches Python takes
// the interpreter lock for that step. A batch of another schema than the
// first item's is cast onto the first item's root (one plan kept per schema
// met in a row).
class PythonItemsReader final : public arrow::RecordBatchReader {
 public:
  enum class Kind : uint8_t { Streams, Records, Frames };

  PythonItemsReader(Kind kind, Ref iterator, std::shared_ptr<arrow::Schema> schema,
                    std::shared_ptr<arrow::RecordBatchReader> current, std::shared_ptr<arrow::RecordBatch> held,
                    CastOptions options)
      : kind_(kind), iterator_(std::move(iterator)), schema_(std::move(schema)), current_(std::move(current)),
        held_(std::move(held)), options_(options) {}

  void set_records(std::unique_ptr<RowBatchSource> rows) { rows_ = std::move(rows); }
  void set_frames(FrameKind kind, std::string root_name) {
    frame_kind_ = kind;
    root_name_ = std::move(root_name);
  }
  // The exception that is no error (a KeyboardInterrupt, SystemExit) a pull
  // met, taken out.
  Ref take_interrupt() { return std::move(interrupt_); }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    for (;;) {
      if (held_) {
        *out = std::move(held_);
        return arrow::Status::OK();
      }
      if (current_) {
        std::shared_ptr<arrow::RecordBatch> batch;
        ARROW_RETURN_NOT_OK(current_->ReadNext(&batch));
        if (batch) return conform(std::move(batch), out);
        current_.reset();
      }
      if (done_) {
        out->reset();
        return arrow::Status::OK();
      }
      gil::Acquired lock;
      if (arrow::Status st = pull(); !st.ok()) {
        done_ = true;
        iterator_.reset();
        rows_.reset();
        return st;
      }
    }
  }

 private:
  // The set exception as the stream's failure; one that is no error is kept
  // for the caller to raise as it is.
  arrow::Status failure() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      Ref exception = Ref::steal(PyErr_GetRaisedException());
      Ref text = Ref::steal(PyObject_Str(exception.get()));
      PyErr_Clear();
      std::string name = ::kestrum::py::python_type_name(Py_TYPE(exception.get()));
      interrupt_ = std::move(exception);
      return arrow::Status::Cancelled(name);
    }
    return python_failure();
  }

  // Takes the next item (or chunk) under the interpreter lock.
  arrow::Status pull() {
    if (kind_ == Kind::Records) {
      PyResult<std::shared_ptr<arrow::RecordBatch>> chunk = rows_->next();
      if (!chunk) return failure();
      if (!*chunk) return finish();
      return hold(std::move(*chunk));
    }
    Ref item = Ref::steal(PyIter_Next(iterator_.get()));
    if (!item) {
      if (PyErr_Occurred()) return failure();
      return finish();
    }
    if (kind_ == Kind::Frames) {
      if (!is_frame(item.borrow(), frame_kind_)) {
        PyErr_SetString(PyExc_TypeError, (std::string("expected one ") + std::string(frame_kind_text(frame_kind_)) +
                                          " frame, got " + ::kestrum::py::python_type_name(Py_TYPE(item.get())))
                                             .c_str());
        return failure();
      }
      PyResult<Ref> table = frame_into_pyarrow_table(item.borrow());
      if (!table) return failure();
      PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader = import_stream_capsule(table->borrow());
      if (!reader) return failure();
      current_ = std::move(*reader);
      return arrow::Status::OK();
    }
    PyResult<Ref> streamable = frame_as_arrow(item.borrow());
    if (!streamable) return failure();
    if (*streamable) {
      PyResult<std::shared_ptr<arrow::RecordBatchReader>> reader = import_stream_capsule(streamable->borrow());
      if (!reader) return failure();
      current_ = std::move(*reader);
      return arrow::Status::OK();
    }
    PyResult<bool> batch_like = has_attribute(item.borrow(), "__arrow_c_array__");
    if (!batch_like) return failure();
    if (!*batch_like) {
      PyErr_SetString(PyExc_TypeError, (std::string(kNotBatches) + ::kestrum::py::python_type_name(Py_TYPE(item.get()))).c_str());
      return failure();
    }
    PyResult<std::shared_ptr<arrow::RecordBatch>> batch = import_batch(item.borrow());
    if (!batch) return failure();
    return hold(std::move(*batch));
  }

  arrow::Status hold(std::shared_ptr<arrow::RecordBatch> batch) { return conform(std::move(batch), &held_); }

  // A batch under the stream's schema: as it is when it carries that schema,
  // else cast onto the stream's root.
  arrow::Status conform(std::shared_ptr<arrow::RecordBatch> batch, std::shared_ptr<arrow::RecordBatch>* out) {
    if (!root_ && !batch->schema()->Equals(*schema_)) {
      ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name_, *schema_);
      if (!root) return arrow_bridge::external_arrow_status(std::move(root.error()));
      root_ = std::move(*root);
    }
    if (!root_) {
      *out = std::move(batch);
      return arrow::Status::OK();
    }
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> conformed =
        cast::batch_onto_stream_schema(slot_, schema_, *root_, std::move(batch), options_);
    if (!conformed) return arrow_bridge::external_arrow_status(std::move(conformed.error()));
    *out = std::move(*conformed);
    return arrow::Status::OK();
  }

  arrow::Status finish() {
    done_ = true;
    iterator_.reset();
    rows_.reset();
    return arrow::Status::OK();
  }

  Kind kind_;
  Ref iterator_;
  std::unique_ptr<RowBatchSource> rows_;
  FrameKind frame_kind_ = FrameKind::Pandas;
  std::string root_name_ = "row";
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<arrow::RecordBatchReader> current_;
  std::shared_ptr<arrow::RecordBatch> held_;
  CastOptions options_;
  std::optional<Field> root_;
  cast::BatchPlanSlot slot_;
  Ref interrupt_;
  bool done_ = false;
};

PyResult<std::shared_ptr<arrow::RecordBatchReader>> one_batch_reader(std::shared_ptr<arrow::RecordBatch> batch) {
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  auto reader = arrow::RecordBatchReader::Make({std::move(batch)}, std::move(schema));
  if (!reader.ok()) return raise_arrow(reader.status());
  return std::move(*reader);
}

// The stream over a row source whose first chunk is built now, so a wrong
// first record fails the call.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> stream_of_rows(std::unique_ptr<RowBatchSource> rows,
                                                                   const CastOptions& options) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> chunk, rows->next());
  if (!chunk) return raise_message(PyExc_ValueError, "expected at least one row to take a schema from, got none");
  std::shared_ptr<arrow::Schema> schema = chunk->schema();
  auto reader = std::make_shared<PythonItemsReader>(PythonItemsReader::Kind::Records, Ref(), std::move(schema),
                                                    nullptr, std::move(chunk), options);
  reader->set_records(std::move(rows));
  return std::shared_ptr<arrow::RecordBatchReader>(std::move(reader));
}

// The rows argument of the stream members as one stream: a stream-like
// object (read lazily), a record batch, or an iterable of stream-likes or of
// records, whose first item fixes the schema and whose later items are
// pulled only as the stream is read.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_reader_from_python(Borrowed o, const CastOptions& options = {}) {
  KS_PY_ASSIGN(Ref streamable, frame_as_arrow(o));
  if (streamable) return import_stream_capsule(streamable.borrow());
  KS_PY_ASSIGN(bool batch_like, has_attribute(o, "__arrow_c_array__"));
  if (batch_like) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(o));
    return one_batch_reader(std::move(batch));
  }
  KS_PY_ASSIGN(bool mapping, is_mapping(o));
  if (mapping) {
    return raise_message(PyExc_TypeError,
                         "expected rows, got one mapping; wrap it in a list to write it as a single row, or pass "
                         "pyarrow.table(mapping) to write it as columns");
  }
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator || PyUnicode_Check(o.get()) || PyBytes_Check(o.get())) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError, kNotAStream);
  }
  Ref first = Ref::steal(PyIter_Next(iterator.get()));
  if (!first) {
    if (PyErr_Occurred()) return error_set();
    return raise_message(PyExc_ValueError, "expected at least one item to take a schema from, got an empty iterable");
  }
  using Kind = PythonItemsReader::Kind;
  KS_PY_ASSIGN(Ref first_stream, frame_as_arrow(first.borrow()));
  if (first_stream) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> current, import_stream_capsule(first_stream.borrow()));
    std::shared_ptr<arrow::Schema> schema = current->schema();
    return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<PythonItemsReader>(
        Kind::Streams, std::move(iterator), std::move(schema), std::move(current), nullptr, options));
  }
  KS_PY_ASSIGN(bool first_batch_like, has_attribute(first.borrow(), "__arrow_c_array__"));
  if (first_batch_like) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(first.borrow()));
    std::shared_ptr<arrow::Schema> schema = batch->schema();
    return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<PythonItemsReader>(
        Kind::Streams, std::move(iterator), std::move(schema), nullptr, std::move(batch), options));
  }
  return stream_of_rows(std::make_unique<RowBatchSource>(std::move(iterator), std::move(first), RowChunking{}, false),
                        options);
}

}  // namespace

PyResult<std::shared_ptr<arrow::RecordBatchReader>> records_stream(Ref iterator, Ref first, RowChunking chunking) {
  return stream_of_rows(std::make_unique<RowBatchSource>(std::move(iterator), std::move(first), std::move(chunking), true),
                        {});
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> frames_stream(Ref iterator, FrameKind kind,
                                                                  std::string_view root_name,
                                                                  const CastOptions& options) {
  Ref first = Ref::steal(PyIter_Next(iterator.get()));
  if (!first) {
    if (PyErr_Occurred()) return error_set();
    return raise_message(PyExc_ValueError, "expected at least one item to take a schema from, got an empty iterable");
  }
  if (!is_frame(first.borrow(), kind)) {
    return raise_message(PyExc_TypeError, std::string("expected one ") + std::string(frame_kind_text(kind)) +
                                              " frame, got " + ::kestrum::py::python_type_name(Py_TYPE(first.get())));
  }
  KS_PY_ASSIGN(Ref table, frame_into_pyarrow_table(first.borrow()));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> current, import_stream_capsule(table.borrow()));
  std::shared_ptr<arrow::Schema> schema = current->schema();
  // The first frame's root, under the options' name, is what the later
  // frames are cast onto; one it cannot describe is refused now.
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name, *schema);
  if (!root) return render_arrow_record_error(std::move(root.error()));
  auto reader = std::make_shared<PythonItemsReader>(PythonItemsReader::Kind::Frames, std::move(iterator),
                                                    std::move(schema), std::move(current), nullptr, options);
  reader->set_frames(kind, std::string(root_name));
  return std::shared_ptr<arrow::RecordBatchReader>(std::move(reader));
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> rows_stream_from_python(Borrowed o) {
  return rows_reader_from_python(o);
}

Ref take_stream_interrupt(const std::shared_ptr<arrow::RecordBatchReader>& reader) {
  if (auto* items = dynamic_cast<PythonItemsReader*>(reader.get())) return items->take_interrupt();
  return Ref();
}

namespace {

PyResult<Batches> batches_from_python(Borrowed o, const CastOptions& options = {}) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, rows_reader_from_python(o, options));
  Batches out;
  out.schema = reader->schema();
  KS_PY_TRY(read_stream(reader, out));
  return out;
}

// The chunks of a stream: one record column per batch under the root `row`.
PyResult<ChunkedSerie> chunks_of_batches(const Batches& in, const std::optional<Field>& root,
                                         const CastOptions& options = {}) {
  ArrowResult<Field> own = arrow_bridge::field_from_arrow_schema("row", *in.schema);
  if (!own) return render_arrow_record_error(std::move(own.error()));
  // One plan for the stream's schema, compiled before any batch is cast.
  std::shared_ptr<cast::ArrowCastPlan> plan;
  if (root && !(*root == *own)) { KS_PY_ASSIGN(plan, plan_between(*own, *root, options)); }
  std::vector<Serie> chunks;
  chunks.reserve(in.batches.size());
  for (const auto& batch : in.batches) {
    auto array = batch->ToStructArray();
    if (!array.ok()) return raise_arrow(array.status());
    KS_PY_ASSIGN(Serie chunk,
                 from_core(cast::serie_from_outside_arrow(
                     *own, std::move(*array), in.checked ? serie::BufferCheck::Done : serie::BufferCheck::Full)));
    if (plan) { KS_PY_ASSIGN(chunk, cast_through(*plan, chunk)); }
    chunks.push_back(std::move(chunk));
  }
  return chunked_serie::new_chunked_serie(root ? *root : *own, std::move(chunks));
}

PyStatus check_table_root(const Field& root) { return from_core(cast::check_table_root(root)); }

// ---- Classifying Python objects -------------------------------------------------------------

struct Input {
  enum class Kind : uint8_t { Column, Chunked, Stream, Value };
  Kind kind = Kind::Value;
  Serie column;
  std::optional<ChunkedSerie> chunked;
  Batches stream;
  // The one-row column of a pyarrow scalar.
  bool arrow_scalar = false;
  // The root of a taken reader, which its columns are typed by.
  std::optional<Field> root;
};

constexpr std::string_view kHandedOver = "SerieReader was already handed over by into_arrow_reader";

// The rest of a reader object's columns as an Arrow stream of its schema,
// leaving it handed over; it keeps its root.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> take_reader(SerieReaderObject* o) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  if (o->value.handed_over) return raise_message(PyExc_ValueError, kHandedOver);
  o->value.handed_over = true;
  serie::SerieReader& r = o->value.reader;
  return cast::reader_into_arrow_reader(serie::SerieReader(r.root(), r.schema(), r.step(), r.take_source()));
}

PyResult<ChunkedSerie> chunks_of_arrays(std::vector<ImportedArray> arrays, const std::optional<Field>& field,
                                        const CastOptions& options = {});

PyResult<Input> classify(Borrowed o) {
  Input in;
  // An object of the module that one of its own members is changing at this
  // moment fails its class test and goes on to the later ones.
  if (SerieObject* s = serie_object_of(o)) {
    if (PyResult<Serie> held = held_serie(s)) {
      in.kind = Input::Kind::Column;
      in.column = std::move(*held);
      return in;
    }
    PyErr_Clear();
  }
  if (ChunkedSerieObject* s = chunked_serie_object_of(o)) {
    if (PyResult<SharedBorrow> hold = SharedBorrow::take(s->borrow)) {
      in.kind = Input::Kind::Chunked;
      in.chunked = s->value;
      return in;
    }
    PyErr_Clear();
  }
  if (SerieReaderObject* r = serie_reader_object_of(o)) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> reader, take_reader(r));
    in.kind = Input::Kind::Stream;
    in.root = r->value.reader.root();
    in.stream.schema = reader->schema();
    KS_PY_TRY(read_stream(reader, in.stream));
    return in;
  }
  Ref arrow_array;
  if (type_is_named(o, "polars", "Series")) {
    KS_PY_ASSIGN(arrow_array, checked(PyObject_CallMethod(o.get(), "to_arrow", nullptr)));
  } else if (type_is_named(o, "pandas", "Series")) {
    KS_PY_ASSIGN(Ref array_type, pyarrow_attribute("Array"));
    KS_PY_ASSIGN(arrow_array, checked(PyObject_CallMethod(array_type.get(), "from_pandas", "O", o.get())));
  } else if (type_is_named(o, "numpy", "ndarray")) {
    KS_PY_ASSIGN(Ref ndim_object, checked(PyObject_GetAttrString(o.get(), "ndim")));
    long ndim = PyLong_AsLong(ndim_object.get());
    if (ndim == -1 && PyErr_Occurred()) return error_set();
    if (ndim != 1) {
      return raise_message(PyExc_TypeError, "expected a one-dimensional numpy array; Arrow has no " + std::to_string(ndim) +
                                                "-dimensional column, so reshape it or build a fixed_size_serie column");
    }
    KS_PY_ASSIGN(Ref dtype, checked(PyObject_GetAttrString(o.get(), "dtype")));
    KS_PY_ASSIGN(Ref names, checked(PyObject_GetAttrString(dtype.get(), "names")));
    KS_PY_ASSIGN(Ref pa_array, pyarrow_attribute("array"));
    if (names.get() == Py_None) {
      KS_PY_ASSIGN(arrow_array, checked(PyObject_CallOneArg(pa_array.get(), o.get())));
    } else {
      KS_PY_ASSIGN(Ref columns, checked(PyList_New(0)));
      KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(names.get())));
      for (;;) {
        Ref name = Ref::steal(PyIter_Next(iterator.get()));
        if (!name) {
          if (PyErr_Occurred()) return error_set();
          break;
        }
        KS_PY_ASSIGN(Ref part, checked(PyObject_GetItem(o.get(), name.get())));
        KS_PY_ASSIGN(Ref array, checked(PyObject_CallOneArg(pa_array.get(), part.get())));
        KS_PY_TRY(checked_status(PyList_Append(columns.get(), array.get())));
      }
      KS_PY_ASSIGN(Ref batch_type, pyarrow_attribute("RecordBatch"));
      KS_PY_ASSIGN(Ref from_arrays, checked(PyObject_GetAttrString(batch_type.get(), "from_arrays")));
      KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, columns.get())));
      KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "names", names.get())));
      KS_PY_ASSIGN(Ref batch, checked(PyObject_Call(from_arrays.get(), args.get(), kwargs.get())));
      KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> imported, import_batch(batch.borrow()));
      in.kind = Input::Kind::Column;
      KS_PY_ASSIGN(in.column, column_of_batch(imported, "row"));
      return in;
    }
  }
  if (arrow_array) {
    KS_PY_ASSIGN(ImportedArray imported, import_array(arrow_array.borrow()));
    in.kind = Input::Kind::Column;
    KS_PY_ASSIGN(in.column, column_of_array(imported, "item"));
    return in;
  }
  // The pyarrow classes, when pyarrow is there to ask.
  Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) PyErr_Clear();
  if (pyarrow) {
    KS_PY_ASSIGN(bool batch, is_pyarrow_instance(o, "RecordBatch"));
    if (batch) {
      KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> imported, import_batch(o));
      in.kind = Input::Kind::Column;
      KS_PY_ASSIGN(in.column, column_of_batch(imported, "row"));
      return in;
    }
    KS_PY_ASSIGN(bool table, is_pyarrow_instance(o, "Table"));
    KS_PY_ASSIGN(bool reader, is_pyarrow_instance(o, "RecordBatchReader"));
    if (table || reader) {
      in.kind = Input::Kind::Stream;
      KS_PY_ASSIGN(in.stream, batches_from_python(o));
      return in;
    }
    KS_PY_ASSIGN(bool chunked, is_pyarrow_instance(o, "ChunkedArray"));
    if (chunked) {
      in.kind = Input::Kind::Chunked;
      KS_PY_ASSIGN(Ref chunks, checked(PyObject_GetAttrString(o.get(), "chunks")));
      std::vector<ImportedArray> arrays;
      if (PyList_Size(chunks.get()) == 0) {
        KS_PY_ASSIGN(Ref combined, checked(PyObject_CallMethod(o.get(), "combine_chunks", nullptr)));
        KS_PY_ASSIGN(ImportedArray empty, import_array(combined.borrow()));
        KS_PY_ASSIGN(Serie own, column_of_array(empty, "item"));
        in.chunked = chunked_serie::new_chunked_serie(own.typed()->field, {});
        return in;
      }
      for (Py_ssize_t i = 0; i < PyList_Size(chunks.get()); ++i) {
        KS_PY_ASSIGN(ImportedArray a, import_array(PyList_GET_ITEM(chunks.get(), i)));
        arrays.push_back(std::move(a));
      }
      KS_PY_ASSIGN(in.chunked, chunks_of_arrays(std::move(arrays), std::nullopt));
      return in;
    }
    KS_PY_ASSIGN(bool array, is_pyarrow_instance(o, "Array"));
    if (array) {
      KS_PY_ASSIGN(ImportedArray imported, import_array(o));
      in.kind = Input::Kind::Column;
      KS_PY_ASSIGN(in.column, column_of_array(imported, "item"));
      return in;
    }
    KS_PY_ASSIGN(bool scalar, is_pyarrow_instance(o, "Scalar"));
    if (scalar) {
      KS_PY_ASSIGN(Ref type, checked(PyObject_GetAttrString(o.get(), "type")));
      KS_PY_ASSIGN(Ref pa_array, pyarrow_attribute("array"));
      KS_PY_ASSIGN(Ref items, checked(Py_BuildValue("[O]", o.get())));
      KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, items.get())));
      KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "type", type.get())));
      KS_PY_ASSIGN(Ref one, checked(PyObject_Call(pa_array.get(), args.get(), kwargs.get())));
      KS_PY_ASSIGN(ImportedArray imported, import_array(one.borrow()));
      in.kind = Input::Kind::Column;
      in.arrow_scalar = true;
      KS_PY_ASSIGN(in.column, column_of_array(imported, "value"));
      return in;
    }
  }
  KS_PY_ASSIGN(Ref streamable, frame_as_arrow(o));
  if (streamable) {
    in.kind = Input::Kind::Stream;
    KS_PY_ASSIGN(in.stream, batches_from_python(o));
    return in;
  }
  KS_PY_ASSIGN(bool exports_array, has_attribute(o, "__arrow_c_array__"));
  if (exports_array) {
    KS_PY_ASSIGN(ImportedArray imported, import_array(o));
    in.kind = Input::Kind::Column;
    KS_PY_ASSIGN(in.column, column_of_array(imported, "item"));
    return in;
  }
  return in;
}

}  // namespace

PyResult<Field> schema_from_python(Borrowed o, std::string_view root_name) {
  if (!is_field(o) && !PyUnicode_Check(o.get())) {
    Ref schema_type = Ref::steal(PyImport_ImportModule("pyarrow"));
    if (schema_type) schema_type = Ref::steal(PyObject_GetAttrString(schema_type.get(), "Schema"));
    int is_schema = schema_type ? PyObject_IsInstance(o.get(), schema_type.get()) : -1;
    if (is_schema < 0) PyErr_Clear();
    if (is_schema == 1) {
      KS_PY_ASSIGN(std::shared_ptr<arrow::Schema> schema, import_arrow_schema(o));
      ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(root_name, *schema);
      if (!root) return render_arrow_record_error(std::move(root.error()));
      return std::move(*root);
    }
  }
  return field_from_python(o);
}

namespace {

// Rows of built-in values in a list or tuple, under a field given as a
// Field, its text or a pyarrow.Schema, written straight into the column's
// buffers (row_appenders.h); nothing when that path does not take them, and
// the general one then reads the field again and gives its answer.
std::optional<Serie> direct_rows_column(Borrowed o, Borrowed field_arg) {
  if (field_arg.get() == nullptr || field_arg.get() == Py_None) return std::nullopt;
  if (Py_TYPE(o.get()) != &PyList_Type && Py_TYPE(o.get()) != &PyTuple_Type) return std::nullopt;
  if (!is_field(field_arg) && !PyUnicode_CheckExact(field_arg.get()) && !type_is_named(field_arg, "pyarrow", "Schema")) {
    return std::nullopt;
  }
  PyResult<Field> field = schema_from_python(field_arg, "row");
  if (!field) {
    PyErr_Clear();
    return std::nullopt;
  }
  return column_of_plain_rows(*field, o);
}

// A value that is not columnar, read as one column: a sequence as its rows,
// any other value as one row. Under a field the rows are checked against it;
// without one the field is inferred from the value.
PyResult<Serie> column_of_value(Borrowed o, Borrowed field_arg) {
  if (std::optional<Serie> direct = direct_rows_column(o, field_arg)) return std::move(*direct);
  PyResult<Scalar> value = scalar_from_python(o);
  if (!value) {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Ref message = Ref::steal(PyObject_Str(exception.get()));
    if (!message) return error_set();
    std::string text =
        "expected a pyarrow Scalar, Array, ChunkedArray, RecordBatch, Table, RecordBatchReader, Dataset or Scanner, "
        "a pandas or polars frame or series, a numpy array, an Arrow C data or stream exporter, or a value a Scalar "
        "can hold, got " +
        python_type_name(o) + ": " + PyUnicode_AsUTF8(message.get());
    return raise_message(PyExc_TypeError, text);
  }
  const bool sequence = scalar::is_serie_kind(value->kind());
  std::optional<Field> field;
  if (field_arg.get() != nullptr && field_arg.get() != Py_None) {
    KS_PY_ASSIGN(field, schema_from_python(field_arg, "row"));
  }
  if (field) {
    scalar::Run rows;
    if (sequence) {
      std::span<const Scalar> items = value->serie_items();
      rows.assign(items.begin(), items.end());
    } else {
      rows.push_back(std::move(*value));
    }
    return column_of_rows(std::move(*field), std::move(rows));
  }
  if (sequence) {
    KS_PY_ASSIGN(Field item, from_core(serie::infer_array_item_field(*value)));
    std::span<const Scalar> items = value->serie_items();
    return column_of_rows(std::move(item), scalar::Run(items.begin(), items.end()));
  }
  KS_PY_ASSIGN(DataType dtype, from_core(serie::infer_field_from_value(*value)));
  const bool null = value->is_null();
  return column_of_rows(field::new_field("value", std::move(dtype), null), scalar::Run{std::move(*value)});
}

// The chunks of imported arrays: one field (the given one, or the first
// array's under `item`, nullable when any array holds a null), every array
// taken into it: as it is when already laid out as the field, else through
// a plan kept while the arrays keep one Arrow type.
PyResult<ChunkedSerie> chunks_of_arrays(std::vector<ImportedArray> arrays, const std::optional<Field>& given,
                                        const CastOptions& options) {
  std::optional<Field> field = given;
  if (!field) {
    if (arrays.empty()) {
      return render_arrow_record_error(ArrowRecordError::incompatible_schema(
          Text::from_static("a chunked serie of no array names no field; pass one")));
    }
    KS_PY_ASSIGN(field, from_core(field::field_from_arrow_field(arrays[0].field->WithName("item"))));
    for (std::size_t i = 1; i < arrays.size(); ++i) {
      if (!arrays[i].array->type()->Equals(*arrays[0].array->type())) {
        KS_PY_ASSIGN(Field chunk_field, from_core(field::field_from_arrow_field(arrays[i].field)));
        return render_arrow_record_error(ArrowRecordError::incompatible_schema(Text::copy_unchecked(
            "chunk " + std::to_string(i) + " of " + quoted(field->name().view()) + " is " +
            chunk_field.dtype().to_string() + ", and the first chunk " + field->dtype().to_string() +
            "; pass a field to cast into")));
      }
    }
    // Every array is checked and typed by itself; the field is nullable when
    // any chunk holds a null, and every chunk is put under that one field.
    std::vector<Serie> chunks;
    chunks.reserve(arrays.size());
    bool nullable = false;
    // Arrays imported under one Arrow field (a stream's) read it once, and
    // their chunks share the one field read.
    const arrow::Field* read_from = nullptr;
    std::optional<Field> read;
    for (ImportedArray& a : arrays) {
      if (a.field.get() != read_from || !read) {
        KS_PY_ASSIGN(read, from_core(field::field_from_arrow_field(a.field->WithName("item"))));
        read->set_nullable(true);
        read_from = a.field.get();
      }
      KS_PY_ASSIGN(Serie chunk, from_core(cast::serie_from_outside_arrow(*read, a.array, buffer_check(a))));
      nullable = nullable || serie::serie_null_count(chunk) > 0;
      chunks.push_back(std::move(chunk));
    }
    // A chunk that holds the first chunk's field differs from the answer's
    // in its nullability alone.
    const Field first = chunks.front().typed()->field;
    field = first;
    field->set_nullable(nullable);
    for (Serie& chunk : chunks) {
      const Field& held = chunk.typed()->field;
      if (held.shares_rep(*field)) continue;
      if (held.shares_rep(first) || !(held == *field)) chunk.make_unique().field = *field;
    }
    return chunked_serie::new_chunked_serie(std::move(*field), std::move(chunks));
  }
  std::vector<Serie> chunks;
  chunks.reserve(arrays.size());
  KS_PY_ASSIGN(std::shared_ptr<arrow::DataType> projected, from_core(datatype::datatype_to_arrow(field->dtype())));
  std::shared_ptr<cast::ArrowCastPlan> plan;
  std::shared_ptr<arrow::DataType> plan_type;
  for (ImportedArray& a : arrays) {
    if (a.array->type()->Equals(*projected)) {
      KS_PY_ASSIGN(Serie chunk, from_core(cast::serie_from_outside_arrow(*field, std::move(a.array), buffer_check(a))));
      chunks.push_back(std::move(chunk));
    } else {
      KS_PY_ASSIGN(Serie own, column_of_array(a, field->name()));
      if (plan == nullptr || !plan_type->Equals(*a.array->type())) {
        KS_PY_ASSIGN(plan, plan_between(own.typed()->field, *field, options));
        plan_type = a.array->type();
      }
      KS_PY_ASSIGN(Serie chunk, cast_through(*plan, own));
      chunks.push_back(std::move(chunk));
    }
  }
  return chunked_serie::new_chunked_serie(std::move(*field), std::move(chunks));
}

// ---- Exports ---------------------------------------------------------------------------------

PyResult<Serie> held_column(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_serie(as_object<SerieObject>(self)));
  if (column.is_run()) {
    return render_error(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  return column;
}

// The record root of a column: its own field when a record, else a record
// named `row` whose one child is the column's field.
Field record_root_for_field(const Field& field) {
  if (field.dtype().tag() == datatype::DataTypeKindTag::Struct) return field;
  return field::new_field("row", datatype::struct_datatype({field}), false);
}

// The column as one record batch of its root.
PyResult<std::pair<Field, std::shared_ptr<arrow::RecordBatch>>> batch_of_column(const Serie& column) {
  const Field& field = column.typed()->field;
  Field root = record_root_for_field(field);
  std::shared_ptr<arrow::Array> array = column.typed()->array;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  if (field.dtype().tag() == datatype::DataTypeKindTag::Struct) {
    if (uint64_t nulls = serie::serie_null_count(column); nulls > 0) {
      return render_arrow_record_error(ArrowRecordError::incompatible_schema(Text::copy_unchecked(
          "record column " + quoted(field.name()) + " holds " + std::to_string(nulls) +
          " absent rows, which a table cannot state")));
    }
    const auto& sa = static_cast<const arrow::StructArray&>(*array);
    for (int i = 0; i < sa.num_fields(); ++i) columns.push_back(sa.field(i));
  } else {
    columns.push_back(array);
  }
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::root_into_arrow_schema(root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  // The projection may spell nested names as the field does; the batch is
  // seen under the schema's types, buffers shared.
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    const auto& want = (*schema)->field(i)->type();
    if (!columns[i]->type()->Equals(*want)) {
      auto viewed = columns[i]->View(want);
      if (!viewed.ok()) return raise_arrow(viewed.status());
      columns[i] = std::move(*viewed);
    }
  }
  return std::pair{std::move(root), arrow::RecordBatch::Make(*schema, array->length(), std::move(columns))};
}

}  // namespace

PyResult<Ref> stream_into_pyarrow(const std::shared_ptr<arrow::RecordBatchReader>& reader) {
  ArrowArrayStream stream{};
  if (arrow::Status st = arrow::ExportRecordBatchReader(kestrum::field::c_crossing_reader(reader), &stream); !st.ok()) {
    return raise_arrow(st);
  }
  Ref answer;
  if (PyResult<Ref> k = pyarrow_attribute("RecordBatchReader"); k) {
    answer = Ref::steal(PyObject_CallMethod(k->get(), "_import_from_c", "K",
                                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&stream))));
  }
  if (stream.release != nullptr) stream.release(&stream);
  if (!answer) return error_set();
  return answer;
}

namespace {

// The one-batch stream of a column and the one-batch-per-chunk stream of a
// chunked column (defined with the readers below).
PyResult<std::shared_ptr<arrow::RecordBatchReader>> column_stream(const Serie& column);
PyResult<std::shared_ptr<arrow::RecordBatchReader>> chunked_stream(const ChunkedSerie& chunked);

PyResult<Ref> column_reader(const Serie& column) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, column_stream(column));
  return stream_into_pyarrow(stream);
}

}  // namespace

PyResult<Ref> import_frame_package(const char* package) {
  Ref module = Ref::steal(PyImport_ImportModule(package));
  if (module) return module;
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  Ref message = Ref::steal(PyObject_Str(exception.get()));
  const char* message_text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
  PyErr_Clear();
  std::string text = std::string("reading rows as ") + package + " frames needs " + package +
                     " installed, and importing it failed: " + Py_TYPE(exception.get())->tp_name + ": " +
                     (message_text != nullptr ? message_text : "");
  PyErr_Clear();
  return raise_message(PyExc_ImportError, text);
}

PyResult<Ref> table_into_frame(const char* package, Ref table, Borrowed module) {
  if (std::string_view(package) == "pandas") return checked(PyObject_CallMethod(table.get(), "to_pandas", nullptr));
  return checked(PyObject_CallMethod(module.get(), "from_arrow", "O", table.get()));
}

namespace {

// The frame of `package` over the table `table_of` makes of the object;
// the package is imported before anything is exported.
PyResult<Ref> frame_of(Borrowed self, const char* package, PyResult<Ref> (*table_of)(Borrowed)) {
  KS_PY_ASSIGN(Ref module, import_frame_package(package));
  KS_PY_ASSIGN(Ref table, table_of(self));
  return table_into_frame(package, std::move(table), module.borrow());
}

// The whole of an exported reader as one pyarrow.Table.
PyResult<Ref> read_all(PyResult<Ref> reader) {
  if (!reader) return error_set();
  return checked(PyObject_CallMethod(reader->get(), "read_all", nullptr));
}

// pyarrow's own NumPy conversion, allowed to copy.
PyResult<Ref> pyarrow_into_numpy(Borrowed array) {
  KS_PY_ASSIGN(Ref method, checked(PyObject_GetAttrString(array.get(), "to_numpy")));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_New(0)));
  KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "zero_copy_only", Py_False)));
  return checked(PyObject_Call(method.get(), args.get(), kwargs.get()));
}

PyResult<ChunkedSerie> held_chunked(Borrowed self) {
  auto* o = as_object<ChunkedSerieObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value;
}

PyResult<std::optional<Field>> optional_field(const Call& c, std::size_t i) {
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<Field>();
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(i)));
  return std::optional<Field>(std::move(field));
}

}  // namespace

namespace {

// The C structs of a column handed over as the capsule pair of the Arrow
// PyCapsule interface: each capsule owns its struct, and its destructor
// releases what the importer did not take.
template <class CStruct>
void release_capsule_struct(PyObject* capsule, const char* name) {
  auto* held = static_cast<CStruct*>(PyCapsule_GetPointer(capsule, name));
  if (held == nullptr) return;
  if (held->release != nullptr) held->release(held);
  delete held;
}

void release_schema_capsule(PyObject* capsule) { release_capsule_struct<ArrowSchema>(capsule, "arrow_schema"); }
void release_array_capsule(PyObject* capsule) { release_capsule_struct<ArrowArray>(capsule, "arrow_array"); }

// A capsule owning `held` (released and freed on failure too).
template <class CStruct>
PyResult<Ref> owning_capsule(CStruct* held, const char* name, PyCapsule_Destructor destructor) {
  Ref capsule = Ref::steal(PyCapsule_New(held, name, destructor));
  if (!capsule) {
    if (held->release != nullptr) held->release(held);
    delete held;
    return error_set();
  }
  return capsule;
}

// The name of pyarrow's capsule importer, made once.
PyResult<PyObject*> capsule_import_name() {
  static PyObject* held = nullptr;
  if (held == nullptr) {
    KS_PY_ASSIGN(Ref name, checked(PyUnicode_InternFromString("_import_from_c_capsule")));
    held = name.release();
  }
  return held;
}

}  // namespace

PyResult<Ref> column_into_pyarrow(const Serie& column) {
  auto* schema = new ArrowSchema{};
  auto* array = new ArrowArray{};
  if (Status st = serie::serie_into_arrow_c(column, schema, array); !st) {
    if (array->release != nullptr) array->release(array);
    if (schema->release != nullptr) schema->release(schema);
    delete array;
    delete schema;
    return render_error(std::move(st.error()));
  }
  PyResult<Ref> schema_capsule = owning_capsule(schema, "arrow_schema", &release_schema_capsule);
  if (!schema_capsule) {
    if (array->release != nullptr) array->release(array);
    delete array;
    return error_set();
  }
  KS_PY_ASSIGN(Ref array_capsule, owning_capsule(array, "arrow_array", &release_array_capsule));
  KS_PY_ASSIGN(PyObject * klass, pyarrow_array_class());
  KS_PY_ASSIGN(PyObject * name, capsule_import_name());
  PyObject* args[] = {klass, schema_capsule->get(), array_capsule.get()};
  return checked(PyObject_VectorcallMethod(name, args, 3, nullptr));
}

PyStatus check_cast_options(const Call& c, std::size_t first) {
  KS_PY_TRY(cast_options(c, first));
  return {};
}

PyResult<CastOptions> read_cast_options(const Call& c, std::size_t first) { return cast_options(c, first); }

PyResult<Field> cast_target_from_python(Borrowed o) {
  if (is_data_type(o)) {
    KS_PY_ASSIGN(DataType dtype, data_type_from_python(o));
    return from_core(field::try_new_field("value", std::move(dtype), false, {}));
  }
  return field_from_python(o);
}

PyResult<Ref> serie_cast(Call& c) {
  KS_PY_ASSIGN(Serie column, held_serie(as_object<SerieObject>(c.self())));
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 1));
  KS_PY_ASSIGN(Field target, cast_target_from_python(c.arg(0)));
  KS_PY_ASSIGN(Serie cast, cast_serie_into_field(std::move(column), target, options));
  return new_serie_object(std::move(cast));
}

PyResult<Ref> chunked_cast(Call& c) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(c.self()));
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 1));
  KS_PY_ASSIGN(Field target, cast_target_from_python(c.arg(0)));
  KS_PY_ASSIGN(ChunkedSerie cast, cast_chunked_into_field(chunked, target, options));
  return new_chunked_serie_object(std::move(cast));
}

// ---- Serie constructors -----------------------------------------------------------------------

PyResult<Ref> serie_empty(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Serie column, from_core(serie::serie_from_rows(std::move(field), {})));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_with_capacity(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_TRY(c.get<uint64_t>(1));
  // Arrow arrays are immutable once built: room reserved in a builder would
  // be dropped when it finishes, so the empty column is the answer.
  KS_PY_ASSIGN(Serie column, from_core(serie::serie_from_rows(std::move(field), {})));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_from_default(Call& c) {
  uint64_t rows = 1;
  if (c.given(1)) { KS_PY_ASSIGN(rows, c.get<uint64_t>(1)); }
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Scalar value, from_core(datatype::default_scalar_of_field(field)));
  KS_PY_ASSIGN(Serie one, from_core(serie::serie_from_rows(field, {value})));
  if (rows == 1) return new_serie_object(std::move(one));
  // The one row repeated by taking its slot `rows` times.
  std::shared_ptr<arrow::Array> single = one.typed()->array;
  if (rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return raise_message(PyExc_MemoryError, "a default column of " + std::to_string(rows) + " rows does not fit in memory");
  }
  serie::Rows repeated;
  try {
    repeated.assign(rows, *serie::serie_scalar(one, 0));
  } catch (const std::bad_alloc&) {
    return raise_message(PyExc_MemoryError, "a default column of " + std::to_string(rows) + " rows does not fit in memory");
  }
  KS_PY_ASSIGN(Serie column, from_core(serie::serie_from_rows(std::move(field), std::move(repeated))));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_from_scalars(Call& c) {
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(scalar::Run rows, rows_from_python(c.arg(1)));
  KS_PY_ASSIGN(Serie column, column_of_rows(std::move(field), std::move(rows)));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_from_arrow_array(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(ImportedArray imported, import_array(c.arg(0)));
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 1));
  if (!field) {
    KS_PY_ASSIGN(Serie column, column_of_array(imported, "item"));
    return new_serie_object(std::move(column));
  }
  KS_PY_ASSIGN(std::shared_ptr<arrow::DataType> projected, from_core(datatype::datatype_to_arrow(field->dtype())));
  if (imported.array->type()->Equals(*projected)) {
    KS_PY_ASSIGN(Serie column, from_core(cast::serie_from_outside_arrow(std::move(*field), imported.array)));
    return new_serie_object(std::move(column));
  }
  KS_PY_ASSIGN(Serie own, column_of_array(imported, field->name()));
  KS_PY_ASSIGN(Serie column, cast_serie_into_field(std::move(own), *field, options));
  return new_serie_object(std::move(column));
}

PyResult<Ref> serie_from_arrow_batch(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(bool is_batch, is_pyarrow_instance(c.arg(0), "RecordBatch"));
  if (!is_batch) return raise_message(PyExc_TypeError, "expected a pyarrow.RecordBatch, got " + python_type_name(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(c.arg(0)));
  KS_PY_ASSIGN(std::optional<Field> root, optional_field(c, 1));
  KS_PY_ASSIGN(Serie column, column_of_batch(batch, "row"));
  if (root) {
    if (root->dtype().tag() != datatype::DataTypeKindTag::Struct) {
      return render_error(Error::invalid_record(
          Text::copy_unchecked(root->name()),
          Text::copy_unchecked("record-batch cast target " + quoted(root->name()) + " must have a struct datatype")));
    }
    KS_PY_ASSIGN(column, cast_serie_into_field(std::move(column), *root, options));
  }
  return new_serie_object(std::move(column));
}

namespace {

// The chunks a stream argument gives, one per batch, under `root` or the
// stream's own root.
PyResult<ChunkedSerie> chunks_of_reader(const Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(std::optional<Field> root, optional_field(c, 1));
  if (root) KS_PY_TRY(check_table_root(*root));
  KS_PY_ASSIGN(Batches batches, batches_from_python(c.arg(0), options));
  return chunks_of_batches(batches, root, options);
}

}  // namespace

PyResult<Ref> serie_from_arrow_reader(Call& c) {
  KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_reader(c));
  KS_PY_ASSIGN(Serie joined, from_core(chunked_serie::join_chunks(chunked)));
  return new_serie_object(std::move(joined));
}

namespace {

// The field a `from_` member casts into, when given: a pyarrow.Schema takes
// its root name from the source (a column's or chunks' field name, a taken
// reader's root, else "row").
PyResult<std::optional<Field>> target_field(const Input& in, Borrowed field_arg) {
  if (field_arg.get() == nullptr || field_arg.get() == Py_None) return std::optional<Field>();
  std::string_view default_name = "row";
  if (in.kind == Input::Kind::Column && !in.column.is_run()) default_name = in.column.typed()->field.name();
  if (in.kind == Input::Kind::Chunked) default_name = in.chunked->field.name();
  if (in.root) default_name = in.root->name();
  KS_PY_ASSIGN(Field field, schema_from_python(field_arg, default_name));
  return std::optional<Field>(std::move(field));
}

}  // namespace

PyResult<Ref> serie_from_any(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(Input in, classify(c.arg(0)));
  if (in.kind == Input::Kind::Value) {
    KS_PY_ASSIGN(Serie column, column_of_value(c.arg(0), c.arg(1)));
    return new_serie_object(std::move(column));
  }
  KS_PY_ASSIGN(std::optional<Field> field, target_field(in, c.arg(1)));
  Serie column;
  switch (in.kind) {
    case Input::Kind::Column: column = std::move(in.column); break;
    case Input::Kind::Chunked: {
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(*in.chunked)));
      break;
    }
    case Input::Kind::Stream: {
      KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_batches(in.stream, in.root));
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(chunked)));
      break;
    }
    case Input::Kind::Value: break;
  }
  if (field) { KS_PY_ASSIGN(column, cast_serie_into_field(std::move(column), *field, options)); }
  return new_serie_object(std::move(column));
}

// ---- Serie exports ------------------------------------------------------------------------------

PyResult<Ref> serie_into_arrow_array(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_column(self));
  return column_into_pyarrow(column);
}

PyResult<Ref> serie_into_arrow_scalar(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_column(self));
  if (uint64_t n = serie::serie_len(column); n != 1) {
    return render_arrow_record_error(ArrowRecordError::incompatible_schema(
        Text::copy_unchecked("an Arrow scalar is exactly one row, got " + std::to_string(n))));
  }
  KS_PY_ASSIGN(Ref array, column_into_pyarrow(column));
  return checked(PySequence_GetItem(array.get(), 0));
}

PyResult<Ref> serie_into_arrow_reader(Borrowed self) {
  KS_PY_ASSIGN(Serie column, held_column(self));
  return column_reader(column);
}

PyResult<Ref> serie_into_arrow_batch(Borrowed self) {
  KS_PY_ASSIGN(Ref reader, serie_into_arrow_reader(self));
  return checked(PyObject_CallMethod(reader.get(), "read_next_batch", nullptr));
}

PyResult<Ref> serie_into_arrow_table(Borrowed self) { return read_all(serie_into_arrow_reader(self)); }
PyResult<Ref> serie_into_pandas(Borrowed self) { return frame_of(self, "pandas", &serie_into_arrow_table); }
PyResult<Ref> serie_into_polars(Borrowed self) { return frame_of(self, "polars", &serie_into_arrow_table); }

PyResult<Ref> serie_into_numpy(Borrowed self) {
  KS_PY_ASSIGN(Ref array, serie_into_arrow_array(self));
  return pyarrow_into_numpy(array.borrow());
}

// ---- ChunkedSerie constructors and exports --------------------------------------------------------

PyResult<Ref> chunked_from_any(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(Input in, classify(c.arg(0)));
  if (in.kind == Input::Kind::Value) {
    KS_PY_ASSIGN(Serie column, column_of_value(c.arg(0), c.arg(1)));
    KS_PY_ASSIGN(ChunkedSerie chunked, from_core(chunked_serie::chunked_from_serie(std::move(column))));
    return new_chunked_serie_object(std::move(chunked));
  }
  KS_PY_ASSIGN(std::optional<Field> field, target_field(in, c.arg(1)));
  std::optional<ChunkedSerie> chunked;
  switch (in.kind) {
    case Input::Kind::Column: {
      Serie column = std::move(in.column);
      if (field) { KS_PY_ASSIGN(column, cast_serie_into_field(std::move(column), *field, options)); }
      KS_PY_ASSIGN(chunked, from_core(chunked_serie::chunked_from_serie(std::move(column))));
      break;
    }
    case Input::Kind::Chunked: {
      chunked = std::move(in.chunked);
      if (field) { KS_PY_ASSIGN(chunked, cast_chunked_into_field(*chunked, *field, options)); }
      break;
    }
    case Input::Kind::Stream: {
      KS_PY_ASSIGN(chunked, chunks_of_batches(in.stream, field ? field : in.root, options));
      break;
    }
    case Input::Kind::Value: break;
  }
  return new_chunked_serie_object(std::move(*chunked));
}

PyResult<Ref> chunked_from_arrow_chunked_array(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 1));
  Borrowed o = c.arg(0);
  std::vector<ImportedArray> arrays;
  KS_PY_ASSIGN(bool chunked, is_pyarrow_instance(o, "ChunkedArray"));
  if (chunked) {
    KS_PY_ASSIGN(Ref count, checked(PyObject_GetAttrString(o.get(), "num_chunks")));
    const long chunk_count = PyLong_AsLong(count.get());
    if (chunk_count < 0 && PyErr_Occurred()) return error_set();
    if (chunk_count > 0) {
      KS_PY_ASSIGN(arrays, import_stream_arrays(o));
    } else {
      KS_PY_ASSIGN(Ref combined, checked(PyObject_CallMethod(o.get(), "combine_chunks", nullptr)));
      KS_PY_ASSIGN(ImportedArray empty, import_array(combined.borrow()));
      if (!field) {
        KS_PY_ASSIGN(Serie own, column_of_array(empty, "item"));
        field = own.typed()->field;
      }
      return new_chunked_serie_object(chunked_serie::new_chunked_serie(std::move(*field), {}));
    }
  } else {
    KS_PY_ASSIGN(bool one, has_attribute(o, "__arrow_c_array__"));
    if (one) {
      KS_PY_ASSIGN(ImportedArray a, import_array(o));
      arrays.push_back(std::move(a));
    } else {
      Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
      if (!iterator) {
        PyErr_Clear();
        return raise_message(PyExc_TypeError,
                             "expected a pyarrow.ChunkedArray, an Arrow array, or an iterable of Arrow arrays, got " +
                                 python_type_name(o));
      }
      for (;;) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
          if (PyErr_Occurred()) return error_set();
          break;
        }
        KS_PY_ASSIGN(ImportedArray a, import_array(item.borrow()));
        arrays.push_back(std::move(a));
      }
    }
  }
  KS_PY_ASSIGN(ChunkedSerie built, chunks_of_arrays(std::move(arrays), field, options));
  return new_chunked_serie_object(std::move(built));
}

PyResult<Ref> chunked_from_arrow_reader(Call& c) {
  KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_reader(c));
  return new_chunked_serie_object(std::move(chunked));
}

PyResult<Ref> chunked_into_arrow_chunked_array(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(self));
  KS_PY_ASSIGN(Ref pa_field, new_field_object(chunked.field));
  KS_PY_ASSIGN(Ref arrow_field, checked(PyObject_CallMethod(pa_field.get(), "into_arrow", nullptr)));
  KS_PY_ASSIGN(Ref type, checked(PyObject_GetAttrString(arrow_field.get(), "type")));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const Serie& chunk : chunked.chunks) {
    KS_PY_ASSIGN(Ref array, column_into_pyarrow(chunk));
    KS_PY_TRY(checked_status(PyList_Append(list.get(), array.get())));
  }
  KS_PY_ASSIGN(Ref make, pyarrow_attribute("chunked_array"));
  KS_PY_ASSIGN(Ref args, checked(PyTuple_Pack(1, list.get())));
  KS_PY_ASSIGN(Ref kwargs, checked(Py_BuildValue("{s:O}", "type", type.get())));
  return checked(PyObject_Call(make.get(), args.get(), kwargs.get()));
}

PyResult<Ref> chunked_into_arrow_reader(Borrowed self) {
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(self));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, chunked_stream(chunked));
  return stream_into_pyarrow(stream);
}

PyResult<Ref> chunked_into_arrow_table(Borrowed self) { return read_all(chunked_into_arrow_reader(self)); }
PyResult<Ref> chunked_into_pandas(Borrowed self) { return frame_of(self, "pandas", &chunked_into_arrow_table); }
PyResult<Ref> chunked_into_polars(Borrowed self) { return frame_of(self, "polars", &chunked_into_arrow_table); }

PyResult<Ref> chunked_into_numpy(Borrowed self) {
  KS_PY_ASSIGN(Ref array, chunked_into_arrow_chunked_array(self));
  return pyarrow_into_numpy(array.borrow());
}

PyResult<std::optional<Scalar>> columnar_scalar_from_python(Borrowed o) {
  KS_PY_ASSIGN(Input in, classify(o));
  Serie column;
  switch (in.kind) {
    case Input::Kind::Value: return std::optional<Scalar>();
    case Input::Kind::Column: {
      if (in.arrow_scalar) {
        KS_PY_ASSIGN(Scalar row, from_core(serie::serie_get(in.column, 0)));
        return std::optional<Scalar>(std::move(row));
      }
      column = std::move(in.column);
      break;
    }
    case Input::Kind::Chunked: {
      if (in.chunked->chunks.empty()) return std::optional<Scalar>(Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make()));
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(*in.chunked)));
      break;
    }
    case Input::Kind::Stream: {
      KS_PY_ASSIGN(ChunkedSerie chunked, chunks_of_batches(in.stream, in.root));
      if (chunked.chunks.empty()) return std::optional<Scalar>(Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make()));
      KS_PY_ASSIGN(column, from_core(chunked_serie::join_chunks(chunked)));
      break;
    }
  }
  return std::optional<Scalar>(Scalar::serie_of(scalar::ScalarKind::Serie, serie::serie_scalars(column)));
}

// ---- Scalars as Arrow data ---------------------------------------------------------------------------

namespace {

const Scalar& scalar_self(Borrowed self) { return *held_scalar(self); }

// A sequence value as a column of `field`: its stored values, each checked
// against the field.
PyStatus expect_sequence(const Scalar& value) {
  if (scalar::is_serie_kind(value.kind())) return {};
  return raise_message(PyExc_ValueError, "expected an outer Sequence to lay out as an Arrow column, got " +
                                             std::string(scalar::scalar_kind_name(value.kind())));
}

PyResult<Serie> sequence_into_column(const Field& field, const Scalar& value) {
  KS_PY_TRY(expect_sequence(value));
  std::span<const Scalar> items = value.serie_items();
  // Rows already in the field's form are laid out where they are, uncopied.
  if (serie::rows_canonical_for(field, items)) return from_core(serie::serie_from_canonical_rows(field, items));
  return column_of_rows(field, scalar::Run(items.begin(), items.end()));
}

PyResult<Field> value_field(const Scalar& value) {
  KS_PY_ASSIGN(DataType dtype, from_core(serie::infer_field_from_value(value)));
  return field::new_field("value", std::move(dtype), value.is_null());
}

PyResult<Ref> record_batch_of(const Serie& column) {
  KS_PY_ASSIGN(Ref reader, column_reader(column));
  return checked(PyObject_CallMethod(reader.get(), "read_next_batch", nullptr));
}

}  // namespace

PyResult<Ref> scalar_into_field(Borrowed self) {
  KS_PY_ASSIGN(Field field, value_field(scalar_self(self)));
  return new_field_object(std::move(field));
}

PyResult<Ref> scalar_into_array_field(Borrowed self) {
  KS_PY_ASSIGN(Field field, from_core(serie::infer_array_item_field(scalar_self(self))));
  return new_field_object(std::move(field));
}

PyResult<Ref> scalar_into_struct_field(Borrowed self) {
  KS_PY_ASSIGN(Field field, from_core(serie::infer_struct_field(scalar_self(self))));
  return new_field_object(std::move(field));
}

PyResult<Ref> scalar_into_arrow_scalar(Call& c) {
  const Scalar& value = scalar_self(c.self());
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 0));
  if (!field) { KS_PY_ASSIGN(field, value_field(value)); }
  KS_PY_ASSIGN(Serie column, column_of_rows(std::move(*field), scalar::Run{value}));
  KS_PY_ASSIGN(Ref array, column_into_pyarrow(column));
  return checked(PySequence_GetItem(array.get(), 0));
}

PyResult<Ref> scalar_into_arrow_array(Call& c) {
  const Scalar& value = scalar_self(c.self());
  KS_PY_ASSIGN(std::optional<Field> field, optional_field(c, 0));
  if (!field) {
    KS_PY_TRY(expect_sequence(value));
    KS_PY_ASSIGN(field, from_core(serie::infer_array_item_field(value)));
  }
  KS_PY_ASSIGN(Serie column, sequence_into_column(*field, value));
  return column_into_pyarrow(column);
}

PyResult<Ref> scalar_into_arrow_batch(Call& c) {
  const Scalar& value = scalar_self(c.self());
  std::optional<Field> root;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(root, schema_from_python(c.arg(0), "row"));
  } else {
    KS_PY_ASSIGN(root, from_core(serie::infer_struct_field(value)));
  }
  KS_PY_ASSIGN(Serie column, sequence_into_column(*root, value));
  return record_batch_of(column);
}

PyResult<Ref> scalar_into_arrow_table(Call& c) {
  KS_PY_ASSIGN(Ref batch, scalar_into_arrow_batch(c));
  KS_PY_ASSIGN(Ref table_type, pyarrow_attribute("Table"));
  KS_PY_ASSIGN(Ref batches, checked(Py_BuildValue("[O]", batch.get())));
  return checked(PyObject_CallMethod(table_type.get(), "from_batches", "O", batches.get()));
}

PyResult<Ref> scalar_dtype(Borrowed self) {
  KS_PY_ASSIGN(DataType dtype, from_core(serie::infer_field_from_value(scalar_self(self))));
  return new_data_type_object(std::move(dtype));
}

PyResult<Ref> scalar_as_serie(Borrowed self) {
  const Scalar& value = scalar_self(self);
  if (!scalar::is_serie_kind(value.kind())) return Ref::incref(Py_None);
  return new_serie_object(Serie::from_run(value.run_block()));
}

// ---- Chaining two streams -------------------------------------------------------------------------

namespace {

PyResult<std::shared_ptr<arrow::RecordBatchReader>> batches_reader(std::shared_ptr<arrow::Schema> schema,
                                                                  std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  auto reader = arrow::RecordBatchReader::Make(std::move(batches), std::move(schema));
  if (!reader.ok()) return raise_arrow(reader.status());
  return std::move(*reader);
}

// A stream from an Arrow C stream exporter, or from an iterable of record
// batches that all carry the first batch's schema.
PyResult<std::shared_ptr<arrow::RecordBatchReader>> stream_from_arrow_object(Borrowed o, const CastOptions& options) {
  KS_PY_ASSIGN(bool exporter, has_attribute(o, "__arrow_c_stream__"));
  if (exporter) return import_stream_capsule(o);
  KS_PY_ASSIGN(bool is_batch, is_pyarrow_instance(o, "RecordBatch"));
  if (is_batch) {
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(o));
    return one_batch_reader(std::move(batch));
  }
  // Later batches of another schema are cast onto the first batch's root.
  Batches out;
  std::optional<Field> root;
  cast::BatchPlanSlot slot;
  Ref iterator = Ref::steal(PyObject_GetIter(o.get()));
  if (!iterator) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError,
                         "expected a pyarrow.RecordBatchReader, Table, RecordBatch, Arrow C stream exporter, or "
                         "iterable of RecordBatch");
  }
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      break;
    }
    KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(item.borrow()));
    if (!out.schema) {
      out.schema = batch->schema();
      ArrowResult<Field> own = arrow_bridge::field_from_arrow_schema("row", *out.schema);
      if (!own) return render_arrow_record_error(std::move(own.error()));
      root = std::move(*own);
    }
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> conformed =
        cast::batch_onto_stream_schema(slot, out.schema, *root, std::move(batch), options);
    if (!conformed) return render_arrow_record_error(std::move(conformed.error()));
    out.batches.push_back(std::move(*conformed));
  }
  if (!out.schema) {
    return raise_message(PyExc_ValueError, "expected at least one batch to take a schema from, got an empty sequence");
  }
  return batches_reader(out.schema, std::move(out.batches));
}

PyResult<Ref> combined(Call& c) {
  bool safe = true;
  if (c.given(3)) { KS_PY_ASSIGN(safe, c.get<bool>(3)); }
  CastOptions options;
  options.safe = safe;
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> left, stream_from_arrow_object(c.arg(0), options));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> right, stream_from_arrow_object(c.arg(1), options));
  std::optional<Field> root;
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(root, schema_from_python(c.arg(2), "row"));
    KS_PY_TRY(check_table_root(*root));
  }
  ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> chained =
      root ? cast::chain_cast_readers(std::move(left), std::move(right), *root, safe)
           : cast::merged_root_reader(std::move(left), std::move(right), safe);
  if (!chained) return render_arrow_record_error(std::move(chained.error()));
  return stream_into_pyarrow(std::move(*chained));
}

}  // namespace

const MemberRow kCombinedFunction = Members<"">::method<"combined(left, right, schema=None, *, safe=True)", &combined>(
    "Chain two readers onto the root their two schemas merge into.");

// ---- SerieReader -----------------------------------------------------------------------------------

namespace {

// The core reader of a stream read under `root`, or under its own schema
// with the root "row". Another root casts every batch through one plan
// compiled for the stream's schema; a root it cannot reach is refused before
// anything is pulled.
PyResult<SerieReaderState> reader_state(std::shared_ptr<arrow::RecordBatchReader> stream, std::optional<Field> root,
                                        const CastOptions& options = {}) {
  if (root) {
    if (Status st = cast::check_table_root(*root); !st) {
      return render_arrow_record_error(ArrowRecordError::core(std::move(st.error())));
    }
  }
  ArrowResult<serie::SerieReader> reader = cast::reader_from_arrow_reader(std::move(root), std::move(stream), options);
  if (!reader) return render_arrow_record_error(std::move(reader.error()));
  return SerieReaderState{std::move(*reader)};
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> column_stream(const Serie& column) {
  if (column.is_run()) {
    return render_error(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  KS_PY_ASSIGN(auto batch, batch_of_column(column));
  return batches_reader(batch.second->schema(), {batch.second});
}

PyResult<std::shared_ptr<arrow::RecordBatchReader>> chunked_stream(const ChunkedSerie& chunked) {
  Field root = record_root_for_field(chunked.field);
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::root_into_arrow_schema(root);
  if (!schema) return render_arrow_record_error(std::move(schema.error()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (const Serie& chunk : chunked.chunks) {
    KS_PY_ASSIGN(auto batch, batch_of_column(chunk));
    batches.push_back(std::move(batch.second));
  }
  return batches_reader(*schema, std::move(batches));
}

PyResult<Ref> new_reader_object(SerieReaderState state) {
  return new_object<SerieReaderObject>(serie_reader_cell.get_or_panic(), std::move(state));
}

PyResult<std::optional<Field>> optional_root(const Call& c, std::size_t i) { return optional_field(c, i); }

PyResult<Ref> reader_from_arrow_reader(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  KS_PY_ASSIGN(std::optional<Field> root, optional_root(c, 1));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, rows_reader_from_python(c.arg(0), options));
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream), std::move(root), options));
  return new_reader_object(std::move(state));
}

PyResult<Ref> reader_from_serie(Call& c) {
  KS_PY_ASSIGN(SerieObject * s, serie_argument(c, 0));
  KS_PY_ASSIGN(Serie column, held_serie(s));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, column_stream(column));
  Field root = record_root_for_field(column.typed()->field);
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream), std::move(root)));
  return new_reader_object(std::move(state));
}

PyResult<Ref> reader_from_chunked(Call& c) {
  ChunkedSerieObject* o = chunked_serie_object_of(c.arg(0));
  if (o == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'ChunkedSerie'", Py_TYPE(c.arg(0).get())->tp_name);
    note_processing(c.name(0));
    return error_set();
  }
  KS_PY_ASSIGN(ChunkedSerie chunked, held_chunked(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, chunked_stream(chunked));
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream), record_root_for_field(chunked.field)));
  return new_reader_object(std::move(state));
}

// The stream a value is read as, under the root a taken reader keeps.
PyResult<SerieStream> stream_of_value(Borrowed value) {
  SerieStream out;
  if (SerieReaderObject* r = serie_reader_object_of(value)) {
    out.root = r->value.reader.root();
    KS_PY_ASSIGN(out.batches, take_reader(r));
    return out;
  }
  KS_PY_ASSIGN(Ref streamable, frame_as_arrow(value));
  if (streamable && serie_object_of(value) == nullptr && chunked_serie_object_of(value) == nullptr) {
    KS_PY_ASSIGN(out.batches, import_stream_capsule(streamable.borrow()));
    return out;
  }
  KS_PY_ASSIGN(Input in, classify(value));
  switch (in.kind) {
    case Input::Kind::Column: {
      KS_PY_ASSIGN(out.batches, column_stream(in.column));
      break;
    }
    case Input::Kind::Chunked: {
      KS_PY_ASSIGN(out.batches, chunked_stream(*in.chunked));
      break;
    }
    case Input::Kind::Stream: {
      KS_PY_ASSIGN(out.batches, batches_reader(in.stream.schema, std::move(in.stream.batches)));
      break;
    }
    case Input::Kind::Value: {
      KS_PY_ASSIGN(Serie column, column_of_value(value, Borrowed(nullptr)));
      KS_PY_ASSIGN(out.batches, column_stream(column));
      break;
    }
  }
  return out;
}

PyResult<Ref> reader_from_any(Call& c) {
  KS_PY_ASSIGN(CastOptions options, cast_options(c, 2));
  std::optional<Field> root;
  if (c.given(1) && c.arg(1).get() != Py_None) { KS_PY_ASSIGN(root, schema_from_python(c.arg(1), "row")); }
  KS_PY_ASSIGN(SerieStream stream, stream_of_value(c.arg(0)));
  if (!root) root = std::move(stream.root);
  KS_PY_ASSIGN(SerieReaderState state, reader_state(std::move(stream.batches), std::move(root), options));
  return new_reader_object(std::move(state));
}

SerieReaderObject* reader_of(Borrowed self) { return as_object<SerieReaderObject>(self); }

PyObject* reader_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    SerieReaderObject* o = reader_of(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    ArrowResult<std::optional<Serie>> next = [&] {
      gil::Released released;
      return o->value.reader.next();
    }();
    if (!next) return render_arrow_record_error(std::move(next.error()));
    if (!*next) return {};
    KS_PY_ASSIGN(Ref object, new_serie_object(std::move(**next)));
    answer = object.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

PyResult<Ref> reader_into_arrow_reader(Borrowed self) {
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatchReader> stream, take_reader(reader_of(self)));
  return stream_into_pyarrow(stream);
}

PyResult<Ref> reader_field(Borrowed self) {
  SerieReaderObject* o = reader_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return new_field_object(o->value.reader.root());
}

PyResult<Ref> reader_iter(Borrowed self) {
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(reader_of(self)->borrow));
  return Ref::incref(self.get());
}

PyResult<Ref> reader_repr(Borrowed self) {
  SerieReaderObject* o = reader_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  std::string text = "SerieReader(field=" + field::field_to_text(o->value.reader.root()) + ")";
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

using RM = Members<"SerieReader">;

const MemberRow kSerieReaderMembers[] = {
    RM::method<"from_arrow_reader(reader, root=None, *, safe=True, nullability='default', representation='value')",
               &reader_from_arrow_reader>(),
    RM::method<"from_(value, root=None, *, safe=True, nullability='default', representation='value')",
               &reader_from_any>(),
    RM::method<"from_serie(serie)", &reader_from_serie>(),
    RM::method<"from_chunked(chunked)", &reader_from_chunked>(),
    RM::method<"into_arrow_reader($self)", &reader_into_arrow_reader>(),
    getter("field", &reader_field),
    slot(Py_tp_repr, &unary_shim<&reader_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &unary_shim<&reader_iter>),
    slot(Py_tp_iternext, &reader_next),
};

const ClassSpec kSerieReaderSpec{"SerieReader",
                                 "One record [`Serie`] per batch of an Arrow stream, each cast by one plan.",
                                 nullptr,
                                 false,
                                 sizeof(SerieReaderObject),
                                 &dealloc_shim<SerieReaderObject>,
                                 kSerieReaderMembers};

}  // namespace

TypeCell serie_reader_cell{kSerieReaderSpec};

SerieReaderObject* serie_reader_object_of(Borrowed o) {
  if (!is_instance_of(o, serie_reader_cell.get_or_panic())) return nullptr;
  return as_object<SerieReaderObject>(o);
}

PyResult<SerieStream> serie_stream_from_python(Borrowed value) {
  KS_PY_ASSIGN(SerieStream stream, stream_of_value(value));
  // The checks SerieReader.from_ makes of the root it reads under.
  if (stream.root) {
    if (Status st = cast::check_table_root(*stream.root); !st) {
      return render_arrow_record_error(ArrowRecordError::core(std::move(st.error())));
    }
  }
  return stream;
}

}  // namespace kestrum::py
