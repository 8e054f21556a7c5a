// Arrow data read in for series: arrays, record batches and streams taken
// across the Arrow C data and stream interfaces and checked before their
// buffers are read, made into columns and cast onto a field; the keyword
// cast options a member reads, and the pyarrow module the exchange holds.
#include <arrow/array.h>
#include <arrow/array/validate.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <array>
#include <cstring>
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
#include "kspy/serie/serie_arrow_internal.h"
#include "kspy/serie/serie_members.h"
#include "kspy/serie/serie_object.h"

namespace kestrum::py {

using chunked_serie::ChunkedSerie;
using cast::CastOptions;
using serie_arrow_internal::plan_between;
using serie_arrow_internal::cast_through;
using serie_arrow_internal::raise_arrow;
using serie_arrow_internal::ImportedArray;
using serie_arrow_internal::import_array;
using serie_arrow_internal::import_batch;

namespace serie_arrow_internal {

// ---- Cast options ------------------------------------------------------------------

PyResult<std::shared_ptr<cast::ArrowCastPlan>> plan_between(const Field& source, const Field& target,
                                                            const CastOptions& options);
PyResult<Serie> cast_through(const cast::ArrowCastPlan& plan, const Serie& column);

// The options of a member whose keyword-only options start at `first`.
PyResult<CastOptions> cast_options(const Call& c, std::size_t first) {
  CastOptions options;
  if (c.given(first)) {
    Borrowed safe = c.arg(first);
    if (PyBool_Check(safe.get())) {
      options.safe = safe.get() == Py_True;
    } else if (is_numpy_bool(safe)) {
      int truth = PyObject_IsTrue(safe.get());
      if (truth < 0) return error_set();
      options.safe = truth == 1;
    } else {
      KS_PY_ASSIGN(options.safe, c.get<bool>(first));
    }
  }
  std::string_view nullability = "default";
  std::string_view representation = "value";
  if (c.given(first + 1)) { KS_PY_ASSIGN(nullability, c.get<std::string_view>(first + 1)); }
  if (c.given(first + 2)) { KS_PY_ASSIGN(representation, c.get<std::string_view>(first + 2)); }
  KS_PY_ASSIGN(options.nullability, from_core(cast::parse_nullability(nullability)));
  KS_PY_ASSIGN(options.representation, from_core(cast::parse_representation(representation)));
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

// The width of an offset layout's offsets (binary and text, narrow or
// large), 0 for any other type.
int offset_width(arrow::Type::type id) noexcept {
  switch (id) {
    case arrow::Type::STRING: case arrow::Type::BINARY: return 4;
    case arrow::Type::LARGE_STRING: case arrow::Type::LARGE_BINARY: return 8;
    default: return 0;
  }
}

// A C array of an offset layout taken over as it is (moved out of `array`),
// its buffers sized as the importer sizes them: the bitmap and offsets by
// the rows, the bytes by the last offset (read where the stream's probe
// found mapped memory). Nothing, and `array` left as it is, when its counts
// or buffers are not those the importer takes without a substitute; its
// layout and bytes are checked afterwards like any other.
std::optional<std::shared_ptr<arrow::ArrayData>> take_offset_layout(const std::shared_ptr<arrow::DataType>& type,
                                                                    ArrowArray& array) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int width = offset_width(type->id());
  const ArrowArray& a = array;
  if (width == 0 || a.n_buffers != 3 || a.n_children != 0 || a.dictionary != nullptr || a.buffers == nullptr)
    return std::nullopt;
  if (a.length < 0 || a.offset < 0 || a.length > kMax - a.offset) return std::nullopt;
  if (a.null_count < -1 || a.null_count > a.length) return std::nullopt;
  if (a.buffers[1] == nullptr || a.buffers[2] == nullptr || (a.buffers[0] == nullptr && a.null_count > 0))
    return std::nullopt;
  const int64_t end = a.offset + a.length;
  if (end > kMax / width - 1) return std::nullopt;
  int64_t bytes = 0;
  if (width == 4) {
    int32_t last = 0;
    std::memcpy(&last, static_cast<const char*>(a.buffers[1]) + end * 4, 4);
    bytes = last;
  } else {
    std::memcpy(&bytes, static_cast<const char*>(a.buffers[1]) + end * 8, 8);
  }
  if (bytes < 0) return std::nullopt;
  const ArrowArray c = array;
  std::shared_ptr<arrow::Buffer> offsets = std::make_shared<OwningCBuffer>(c, (end + 1) * width);
  array.release = nullptr;
  std::shared_ptr<arrow::Buffer> bitmap =
      c.buffers[0] != nullptr ? std::make_shared<HeldCBuffer>(c.buffers[0], end / 8 + (end % 8 != 0 ? 1 : 0), offsets)
                              : nullptr;
  auto data = std::make_shared<HeldCBuffer>(c.buffers[2], bytes, offsets);
  return std::make_shared<arrow::ArrayData>(
      type, c.length, std::vector<std::shared_ptr<arrow::Buffer>>{std::move(bitmap), std::move(offsets), std::move(data)},
      c.null_count, c.offset);
}

// One checked C array (moved out of `array`) under an imported field. A flat
// array, or one of an offset layout, is taken over as it is; any other hangs
// under a one-child struct parent of the type `parent_type` gives (made once
// per stream by callers that import many).
template <class ParentType>
PyResult<ImportedArray> import_under(std::shared_ptr<arrow::Field> field, ParentType&& parent_type,
                                     ArrowArray& array) {
  if (std::optional<std::shared_ptr<arrow::ArrayData>> flat = take_flat(field->type(), array)) {
    ImportedArray answer{std::move(field), arrow::MakeArray(*flat)};
    // A count that does not hold is left to Arrow's full check for its message.
    if (!serie::null_count_holds(**flat)) return raise_arrow(answer.array->ValidateFull());
    answer.checked = true;
    return answer;
  }
  if (std::optional<std::shared_ptr<arrow::ArrayData>> taken = take_offset_layout(field->type(), array)) {
    // Nothing reads its offsets or bytes before its full check (layout
    // first, then values) as it becomes a column: an array of these types is
    // made without reading them, and its bitmap and offsets buffers hold
    // every row by the sizes given them.
    return ImportedArray{std::move(field), arrow::MakeArray(*taken)};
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
    if (!serie::null_count_holds(*child)) return raise_arrow(answer.array->ValidateFull());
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
// them instead of one Python export per chunk. Every array is pulled before
// any is imported, so that the reads of memory their checks make are made
// together (one system call, not one per chunk); the first fault in stream
// order is still the one reported, the arrays before it imported first.
PyResult<std::vector<ImportedArray>> import_stream_arrays(Borrowed o) {
  KS_PY_ASSIGN(Ref capsule, checked(PyObject_CallMethod(o.get(), "__arrow_c_stream__", nullptr)));
  auto* exported = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (exported == nullptr) return error_set();
  std::vector<arrow_bridge::ReadProbe> probes;
  KS_PY_TRY(guard_stream(*exported, &probes));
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
  // The arrays pulled and not yet imported, released when left.
  struct Pulled {
    std::vector<ArrowArray> arrays;
    ~Pulled() {
      for (ArrowArray& a : arrays) {
        if (a.release != nullptr) a.release(&a);
      }
    }
  } pulled;
  std::vector<std::size_t> first_probe;  // of each array pulled
  int stop = 0;
  for (;;) {
    ArrowArray array{};
    const std::size_t before = probes.size();
    if (int code = stream.get_next(&stream, &array); code != 0) {
      // A refused array was released: its memory is not read again.
      probes.resize(before);
      stop = code;
      break;
    }
    if (array.release == nullptr) break;
    first_probe.push_back(before);
    pulled.arrays.push_back(array);
  }
  // Arrays up to the first whose memory is not mapped (or that the stream
  // refused) are imported; then that one's refusal.
  std::size_t importable = pulled.arrays.size();
  std::optional<std::size_t> unreadable = arrow_bridge::first_unreadable(probes);
  if (unreadable) {
    importable = static_cast<std::size_t>(std::upper_bound(first_probe.begin(), first_probe.end(), *unreadable) -
                                          first_probe.begin()) - 1;
  }
  std::shared_ptr<arrow::DataType> one;
  auto parent_type = [&]() -> const std::shared_ptr<arrow::DataType>& {
    if (one == nullptr) one = arrow::struct_({*field});
    return one;
  };
  std::vector<ImportedArray> arrays;
  arrays.reserve(importable);
  for (std::size_t k = 0; k < importable; ++k) {
    KS_PY_ASSIGN(ImportedArray imported, import_under(*field, parent_type, pulled.arrays[k]));
    arrays.push_back(std::move(imported));
  }
  if (unreadable) return raise_message(PyExc_ValueError, arrow_bridge::read_probe_refusal(probes[*unreadable]).message());
  if (stop != 0) return failed(stop);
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

}  // namespace serie_arrow_internal

using serie_arrow_internal::CArrays;
using serie_arrow_internal::export_c_array;
using serie_arrow_internal::run_refusal;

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

namespace serie_arrow_internal {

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

}  // namespace serie_arrow_internal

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

namespace serie_arrow_internal {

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

}  // namespace serie_arrow_internal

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

namespace serie_arrow_internal {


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

}  // namespace serie_arrow_internal

}  // namespace kestrum::py
