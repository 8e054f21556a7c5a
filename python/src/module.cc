/*
 * Fills the extension module when Python executes it: exec_native runs exec_steps, which installs
 * hooks and services and then walks one ordered registration table. Each row goes through
 * register_entry to the adder for its kind, while a group row hands the module to another area's
 * function. The class, function and constant adders all end in add, which appends the name to
 * `__all__` before setting the attribute, so table order becomes export order. Failures travel
 * back as PyStatus and stop the walk at the first bad row; a null from one of the small object
 * constructors panics instead.
 */
#include "kspy/module.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "kestrum/document/handles.h"
#include "kestrum/error/panic.h"
#include "kestrum/avro/handle_records.h"
#include "kestrum/media/record_writes.h"
#include "kestrum/iceberg/table_records.h"
#include "kestrum/local/local_file.h"
#include "kspy/avro/avro_objects.h"
#include "kestrum/parquet/reader.h"
#include "kestrum/text/framing.h"
#include "kspy/cast/cast_plan_object.h"
#include "kspy/charset/charset_functions.h"
#include "kspy/codec/codec_functions.h"
#include "kspy/pyfs/compression.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/uri/uri_object.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/datatype/difference_iterator.h"
#include "kspy/datatype/python_metadata_object.h"
#include "kspy/enums/enum_values.h"
#include "kspy/enums/string_enum_object.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/field/field_object.h"
#include "kspy/fix/fix_functions.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/hash/hash_objects.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/object.h"
#include "kspy/log_bridge.h"
#include "kspy/options/options_object.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/iceberg/catalog_classes.h"
#include "kspy/iceberg/file_views.h"
#include "kspy/iceberg/schema_functions.h"
#include "kspy/iceberg/table_class.h"
#include "kspy/iceberg/table_maintenance.h"
#include "kspy/iceberg/value_views.h"
#include "kspy/serie/serie_members.h"
#include "kspy/serie/serie_object.h"
#include "kspy/text/text_line_objects.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/partition_functions.h"
#include "kspy/storage/record_members.h"
#include "kspy/timezone/timezone_object.h"

namespace kestrum::py {
namespace {

// A Python call that must answer a new object answered none.
[[noreturn]] void null_object() {
  // PyErr_WriteUnraisable prints the pending exception and clears it, so the cause is reported
  // before the panic, whose own message carries no detail.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  panic("PyObject pointer is null");
}

// Returns an owned str or panics through null_object, so callers use the result without a test.
// The text must be valid UTF-8, because PyUnicode_FromStringAndSize decodes it and answers null
// otherwise. The length is passed along, so no terminating zero is needed.
Ref new_str(std::string_view text) {
  Ref value = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!value) null_object();
  return value;
}

// The method definition behind a module function, made once per row: the
// interpreter keeps a pointer to it for as long as the function lives.
PyMethodDef* method_def(const MemberRow& row) {
  // Both objects are allocated once and never deleted, so no destructor frees the definitions at
  // process exit while function objects may still point at them. The map is keyed by the row's
  // address, so a row must have static lifetime: a temporary row at a reused address would be
  // given the earlier row's definition.
  static std::mutex& mutex = *new std::mutex;
  static auto& defs = *new std::unordered_map<const MemberRow*, PyMethodDef*>;
  std::lock_guard lock(mutex);
  PyMethodDef*& def = defs[&row];
  // `def` refers to the slot inside the map and is filled in place under the lock. Registering the
  // same row again, for example when the module is executed a second time, finds the slot filled
  // and reuses the definition.
  if (def == nullptr) {
    // Without METH_STATIC: the interpreter's call fast paths for built-ins
    // accept only the bare convention flags and fall back to the generic
    // call for anything more. The function is made with a null `self`
    // instead, which is what METH_STATIC would give: a null first argument
    // to the C function and `__self__` None.
    def = new PyMethodDef{(new std::string(row.spec->name))->c_str(), reinterpret_cast<PyCFunction>(row.function),
                          row.flags & ~METH_STATIC, member_docstring(row.spec->signature, row.doc)};
  }
  return def;
}

// ---- The registration table -------------------------------------------

struct Registration {
  // The kind decides which fields below have meaning: Class reads cell, Function reads function,
  // Group reads group, Text reads name and text, Integer reads name and integer. The rest keep
  // their null or empty defaults. register_entry dereferences the chosen pointer without a test,
  // so build rows with the functions below.
  enum class Kind : uint8_t { Class, Function, Group, Text, Integer };
  Kind kind;
  TypeCell* cell = nullptr;
  const MemberRow* function = nullptr;
  PyStatus (*group)(PyObject*) = nullptr;
  std::string_view name = {};
  std::string_view text = {};
  uint64_t integer = 0;
};

// These builders fill Registration by position, so their nullptr placeholders follow the field
// order. For example text_entry("NULL_PARTITION", "null") passes three null pointers for cell,
// function and group, then name and text, and leaves integer at 0. Moving or inserting a field
// means updating all of them.
Registration class_entry(TypeCell& cell) { return {Registration::Kind::Class, &cell}; }
Registration function_entry(const MemberRow& row) { return {Registration::Kind::Function, nullptr, &row}; }
Registration group_entry(PyStatus (*group)(PyObject*)) {
  return {Registration::Kind::Group, nullptr, nullptr, group};
}
// Only views are stored, so both texts must live as long as the table, as string literals and
// constexpr texts do.
Registration text_entry(std::string_view name, std::string_view text) {
  return {Registration::Kind::Text, nullptr, nullptr, nullptr, name, text};
}
Registration integer_entry(std::string_view name, uint64_t value) {
  return {Registration::Kind::Integer, nullptr, nullptr, nullptr, name, {}, value};
}

PyStatus register_entry(PyObject* module, const Registration& entry) {
  switch (entry.kind) {
    case Registration::Kind::Class: return add_class(module, *entry.cell);
    case Registration::Kind::Function: return add_function(module, *entry.function);
    case Registration::Kind::Group: return entry.group(module);
    case Registration::Kind::Text: return add_str_constant(module, entry.name, entry.text);
    case Registration::Kind::Integer: return add_int_constant(module, entry.name, entry.integer);
  }
  // Reached only by a kind without a case above. A new Kind that is not given a case would land
  // here and count as success with nothing registered.
  return {};
}

// A namespace-scope constant, so its address stays valid for method_def, which uses it as the map
// key.
const MemberRow kRefreshLogging = Members<"">::method<"refresh_logging()", &refresh_logging>(
    "Drop the cached Python loggers and their enabled levels, so that a level changed on a logger "
    "applies to the next record.\n\nSetting a level on the logger \"kestrum\" before the first record "
    "needs nothing; changing a level once records have flowed needs this call.");

// The fraction is three digits, optionally followed by `_` and three more, as in `.123` or
// `.123_456`. The first bracket holds either a thread id alone, `[42]`, or the id with all three
// message parts, `[42-0a1b2c3d:0123456789:7]`; a partial set does not match. The pattern ends in a
// space, so a line that stops at the closing parenthesis of the level does not match either.
constexpr std::string_view kDiredeRowHeader =
    "^(?P<timestamp>\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}(?:_\\d{3})?) "
    "\\[(?P<msgthreadid>[1-9]\\d*)(?:-(?P<msgsessionid>[0-9a-f]{8}):(?P<msgctxid>[0-9a-f]{10}):"
    "(?P<msgseqnum>\\d+))?\\] \\[(?P<msgpluginid>[^\\]]+)\\] \\((?P<level>[A-Z]+)\\) ";

// Every name the module registers, in the order of __all__. Classes,
// functions and groups of the other areas join at their places as they are
// built.
const std::vector<Registration>& registrations() {
  // Built on the first call, so functions such as catalog_cell() run then and not during static
  // initialisation. add does not look for duplicates, so a name listed twice here would also stand
  // twice in `__all__`.
  static const std::vector<Registration>& table = *new std::vector<Registration>{
      // Data types, fields, scalars.
      class_entry(data_type_cell),
      class_entry(string_enum_cell),
      class_entry(string_parameters_cell),
      class_entry(bytes_parameters_cell),
      class_entry(field_cell),
      class_entry(scalar_cell),

      // Series and Avro; text lines; expressions.
      class_entry(serie_cell),
      class_entry(serie_serie_cell),
      class_entry(large_serie_serie_cell),
      class_entry(serie_view_serie_cell),
      class_entry(large_serie_view_serie_cell),
      class_entry(fixed_size_serie_serie_cell),
      class_entry(map_serie_cell),
      class_entry(struct_serie_cell),
      class_entry(serie_reader_cell),
      class_entry(chunked_serie_cell),
      class_entry(scalar_iterator_cell),
      class_entry(scalar_entry_iterator_cell),
      group_entry(&register_avro_classes),
      group_entry(&register_text_line_classes),
      group_entry(&register_expression_classes),
      group_entry(&register_expression_functions),

      // Metadata, FIX, MIME types, URIs, IOBase: Version follows FixRegistry;
      // DifferenceIterator follows OperationEventData.
      class_entry(data_type_iterator_cell),
      class_entry(field_metadata_iterator_cell),
      class_entry(field_property_iterator_cell),
      class_entry(field_metadata_cell),
      class_entry(protocol_field_cell),
      class_entry(python_metadata_cell),
      class_entry(arrow_cast_plan_cell),
      class_entry(fix_registry_cell),
      class_entry(version_cell),
      class_entry(fix_field_iterator_cell),
      class_entry(fixmsg_cell),
      class_entry(fixmsg_iterator_cell),
      class_entry(vovezova_cell),
      class_entry(fix_messages_cell),
      class_entry(msgtype_cell),
      class_entry(fix_header_cell),
      class_entry(fix_capture_cell),
      class_entry(operation_event_cell),
      class_entry(difference_iterator_cell),
      class_entry(codec::codec_scalar_iterator_cell),
      class_entry(mime_type_cell),
      class_entry(media_type_cell),
      class_entry(media_type_iterator_cell),
      class_entry(uri_cell),
      class_entry(url_cell),
      class_entry(urn_cell),
      class_entry(arn_cell),
      class_entry(uri_path_iterator_cell),
      class_entry(parameters_cell),
      class_entry(parameter_iterator_cell),
      class_entry(timezone_cell),
      group_entry(&storage::register_io_base_class),

      // Handle classes; coded handles; media classes.
      group_entry(&storage::register_handle_classes),
      group_entry(&storage::register_coded_classes),
      group_entry(&storage::register_media_classes),

      // _enum_values, then combined.
      function_entry(kEnumValuesFunction),
      function_entry(kCombinedFunction),

      // Cursors, options and Iceberg classes.
      group_entry(&storage::register_storage_iterators),
      class_entry(record_options_cell),
      class_entry(text_options_cell),
      class_entry(catalog_cell()),
      class_entry(namespace_cell()),
      class_entry(namespaces_cell()),
      class_entry(tables_cell()),
      class_entry(iceberg_names_cell()),
      class_entry(iceberg_namespace_iterator_cell()),
      class_entry(iceberg_table_iterator_cell()),
      class_entry(iceberg_options_cell()),
      class_entry(iceberg_table_cell()),
      class_entry(schema_update_cell()),
      class_entry(scan_plan_view_cell()),
      class_entry(compaction_view_cell()),
      class_entry(partition_spec_view_cell()),
      class_entry(partition_field_view_cell()),
      class_entry(snapshot_view_cell()),
      class_entry(manifest_file_view_cell()),
      class_entry(data_file_view_cell()),

      // Partition functions and constants.
      function_entry(storage::kPartitionText),
      function_entry(storage::kWithPartitions),
      function_entry(storage::kWithoutPartitions),
      text_entry("NULL_PARTITION", "null"),
      integer_entry("DEFAULT_RECORD_BATCH_ROW_SIZE", 65536),
      integer_entry("AVRO_MAX_SCHEMA_DEPTH", 384),

      // Hashing classes and functions.
      group_entry(&register_hashing_members),

      // Module functions; the charset, compression, FIX, Iceberg schema,
      // codec and Avro functions follow refresh_logging.
      function_entry(kRefreshLogging),
      function_entry(kCharsetDecode),
      function_entry(kCharsetDecodeLossy),
      function_entry(kCharsetEncode),
      function_entry(kCharsetFromBom),
      function_entry(kCharsetBom),
      function_entry(kCharsetCanonicalName),
      function_entry(kGzipLoads),
      function_entry(kGzipDumps),
      function_entry(kZlibLoads),
      function_entry(kZlibDumps),
      function_entry(kZlibLoadsRaw),
      function_entry(kZlibDumpsRaw),
      function_entry(kZstdLoads),
      function_entry(kZstdDumps),
      function_entry(kGlobalRegistry),
      function_entry(kInstallGlobalRegistry),
      function_entry(kFixSchema),
      function_entry(kFixSchemaCarrying),
      function_entry(kFixSchemaTags),
      function_entry(kFixCrateFields),
      function_entry(iceberg::kAssignFieldIds),
      function_entry(iceberg::kCanPromote),
      function_entry(iceberg::kSchemaFromJson),
      function_entry(iceberg::kSchemaIntoJson),
      function_entry(codec::kCodecEncode),
      function_entry(codec::kCodecDecode),
      function_entry(codec::kCodecDecodeInferred),
      function_entry(codec::kCodecDecodeInferredText),
      function_entry(codec::kCodecEncodeAll),
      function_entry(codec::kCodecDecodeAll),
      function_entry(codec::kCodecInfer),
      function_entry(codec::kCodecInferPath),
      function_entry(codec::kCodecNormalizeFormat),
      function_entry(codec::kCodecEncodeWriter),
      function_entry(codec::kCodecEncodePath),
      function_entry(codec::kCodecEncodeAllWriter),
      function_entry(codec::kCodecDecodeText),
      function_entry(codec::kCodecDecodeReader),
      function_entry(codec::kCodecDecodeIter),
      function_entry(codec::kCodecDecodeAllText),
      function_entry(codec::kCodecDecodeAllReader),
      function_entry(codec::kCodecInferText),
      group_entry(&register_avro_functions),

      // Constants.
      text_entry("__version__", "0.1.13"),
      text_entry("IPC_DICTIONARY_IDS_KEY", "KESTRUM:ipc:dictionary-ids"),
      integer_entry("DEFAULT_STREAM_BATCH_SIZE", 65536),
      integer_entry("DEFAULT_FETCH_BYTE_SIZE", 1048576),
      text_entry("DIREDEDA_ROWHEADER", kDiredeRowHeader),
  };
  return table;
}

PyStatus exec_steps(PyObject* module) {
  // The installs come before the first registration, and nothing undoes them if a later entry
  // fails. They run again whenever the module is executed again, so each has to tolerate a
  // repeated call.
  install_log_bridge();
  gil::install_blocking_hooks();
  parquet_bridge::install_parquet_records();
  text::install_text_records();
  document::install_document_services();
  avro::install_avro_records();
  media::install_record_writes();
  local::install_mapped_local_files();
  ::kestrum::iceberg::install_owning_table_probe();
  // The first failing entry ends the walk. Entries before it are already on the module at that
  // point, and the failure reaches Python through run_module_exec.
  for (const Registration& entry : registrations()) KS_PY_TRY(register_entry(module, entry));
  return {};
}

int exec_native(PyObject* module) { return run_module_exec(module, &exec_steps); }

// CPython reads slots until it meets the zero entry, so new slots go before it.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_native)}, {0, nullptr}};

// Size 0 means no per-module state, and multi-phase initialisation does not accept a negative
// size. The method table is null because functions are added by the execution slot, through
// add_function.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyModuleDef* native_module_def() { return &kModule; }

PyStatus add(PyObject* module, std::string_view name, Borrowed value) {
  Ref key = new_str(name);
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // A missing `__all__` is the normal case on the first call, so only AttributeError is cleared;
    // any other exception is passed on. The fresh list is attached to the module straight away,
    // which makes `all` and the attribute the same object from then on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) null_object();
    KS_PY_TRY(checked_status(PyObject_SetAttrString(module, "__all__", all.get())));
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return error_set();
  }
  // The module holds this very list, so the append needs no second attribute write. A failed
  // append panics rather than returning a status.
  if (PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  // PyObject_SetAttr takes its own reference, so `value` can stay borrowed. An attribute that
  // already has this name is replaced.
  return checked_status(PyObject_SetAttr(module, key.get(), value.get()));
}

PyStatus add_class(PyObject* module, TypeCell& cell) {
  // A type that cannot be built returns its error here, before the name reaches `__all__`.
  KS_PY_ASSIGN(PyTypeObject * type, cell.get());
  return add(module, cell.spec().name, reinterpret_cast<PyObject*>(type));
}

PyStatus add_function(PyObject* module, const MemberRow& row) {
  // Read from the module instead of being fixed, so that a function's `__module__` names whichever
  // module it was added to, the test-support module included.
  KS_PY_ASSIGN(Ref module_name, checked(PyObject_GetAttrString(module, "__name__")));
  KS_PY_ASSIGN(Ref function, checked(PyCMethod_New(method_def(row), nullptr, module_name.get(), nullptr)));
  KS_PY_ASSIGN(Ref name, checked(PyObject_GetAttrString(function.get(), "__name__")));
  // `text` is a view into the str held by `name`, which therefore has to stay alive until add has
  // returned.
  KS_PY_ASSIGN(std::string_view text, FromPython<std::string_view>::convert(name.borrow()));
  return add(module, text, function.borrow());
}

PyStatus add_str_constant(PyObject* module, std::string_view name, std::string_view value) {
  Ref object = new_str(value);
  return add(module, name, object.borrow());
}

PyStatus add_int_constant(PyObject* module, std::string_view name, uint64_t value) {
  // The unsigned conversion covers the whole uint64_t range; a signed one would turn values above
  // 2^63 - 1 negative.
  Ref object = Ref::steal(PyLong_FromUnsignedLongLong(value));
  if (!object) null_object();
  return add(module, name, object.borrow());
}

int run_module_exec(PyObject* module, PyStatus (*step)(PyObject* module)) noexcept {
  // The module check runs inside run_status too, so a wrong argument takes the same route back as
  // a failing step. The function is noexcept because its caller can be C code, through which a C++
  // exception must not travel.
  return run_status([&]() -> PyStatus {
    if (!PyModule_Check(module)) return raise_downcast_error(module, &PyModule_Type);
    return step(module);
  });
}

}  // namespace kestrum::py
