/*
 * Builds the dictionary that _enum_values() hands to Python, mapping the name of each vocabulary
 * to a list of its spellings. The data type ids and kinds are read from the core's own naming
 * functions, so they follow the core without an edit here. The other lists are written out as
 * literals in enum_values and must be kept in step with the code that accepts those words. Each
 * list is built first and then passed to store, which puts it in the dictionary or carries its
 * error out.
 */
#include "kspy/enums/enum_values.h"

#include <initializer_list>
#include <string_view>

#include "kestrum/datatype/kinds.h"

namespace kestrum::py {
namespace {

// Copies each spelling with its explicit length, since a string_view need not end in a NUL. The
// list keeps the order of the entries, and PyList_Append takes its own reference, so `text` is
// free to release its one.
PyResult<Ref> text_list(std::initializer_list<std::string_view> entries) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (std::string_view entry : entries) {
    KS_PY_ASSIGN(Ref text, checked(PyUnicode_FromStringAndSize(entry.data(), static_cast<Py_ssize_t>(entry.size()))));
    KS_PY_TRY(checked_status(PyList_Append(list.get(), text.get())));
  }
  return list;
}

// The names of the data type ids in ascending id order.
PyResult<Ref> data_type_ids() {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  // Tries each value from 0 to 255 and skips the ones without a name, so gaps in the numbering
  // leave no trace and a position in the list is not an id. The counter is an int because an 8-bit
  // one would wrap at 255 and never end the loop.
  for (int id = 0; id < 256; ++id) {
    auto typed = static_cast<datatype::DataTypeId>(id);
    if (!datatype::is_named_id(typed)) continue;
    std::string_view name = datatype::datatype_id_name(typed);
    KS_PY_ASSIGN(Ref text, checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    KS_PY_TRY(checked_status(PyList_Append(list.get(), text.get())));
  }
  return list;
}

// Unlike the ids, the families are taken without a test for gaps: the code relies on them being
// numbered from 0 to kFamilyCount - 1, and a list position is therefore the family's number.
PyResult<Ref> families() {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (int family = 0; family < datatype::kFamilyCount; ++family) {
    std::string_view name = datatype::datatype_kind_name(static_cast<datatype::DataTypeKind>(family));
    KS_PY_ASSIGN(Ref text, checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    KS_PY_TRY(checked_status(PyList_Append(list.get(), text.get())));
  }
  return list;
}

// Takes the builder's whole result, so a list that failed to build ends enum_values with its own
// error. The dictionary adds its own reference, and the one in `value` is released on return.
PyStatus store(PyObject* dict, const char* key, PyResult<Ref> value) {
  if (!value) return error_set();
  return checked_status(PyDict_SetItemString(dict, key, value->get()));
}

// Every call answers new objects: nothing is cached, so a caller may change
// what it got.
PyResult<Ref> enum_values(Borrowed) {
  KS_PY_ASSIGN(Ref d, checked(PyDict_New()));
  // A borrowed pointer for the calls below. `d` stays the owner, so an early return on error frees
  // the partly filled dictionary.
  PyObject* out = d.get();
  KS_PY_TRY(store(out, "data_type_ids", data_type_ids()));
  KS_PY_TRY(store(out, "data_type_kinds", families()));
  KS_PY_TRY(store(out, "time_units", text_list({"d", "s", "ms", "us", "ns", "year_month", "day_time", "month_day_nano"})));
  KS_PY_TRY(store(out, "union_modes", text_list({"sparse", "dense"})));
  KS_PY_TRY(store(out, "io_modes", text_list({"overwrite", "append", "merge", "readonly", "random"})));
  // A subset of io_modes above, kept as a separate literal, so a new write mode has to be added to
  // both lists.
  KS_PY_TRY(store(out, "io_write_modes", text_list({"overwrite", "append", "merge"})));
  KS_PY_TRY(store(out, "leading_fragments", text_list({"keep", "drop", "error"})));
  KS_PY_TRY(store(out, "codecs", text_list({"identity", "gzip", "zlib", "deflate", "zstd"})));
  KS_PY_TRY(store(out, "charsets",
                  text_list({"utf-8", "utf-16le", "utf-16be", "us-ascii", "iso-8859-1", "iso-8859-2", "iso-8859-15",
                             "windows-1250", "windows-1251", "windows-1252", "ibm437", "ibm850", "macintosh"})));
  KS_PY_TRY(store(out, "digest_algorithms", text_list({"xxh32", "xxh64", "xxh3-64", "xxh3-128"})));
  KS_PY_TRY(store(out, "io_kinds",
                  text_list({"memory", "file", "directory", "table", "namespace", "catalog", "unknown"})));
  KS_PY_TRY(store(out, "edge_algorithms", text_list({"spherical", "vincenty", "thomas", "andoyer", "karney"})));
  KS_PY_TRY(store(out, "formats", text_list({"json", "json_lines", "yaml", "toml"})));
  KS_PY_TRY(store(out, "nullabilities", text_list({"default", "strict"})));
  KS_PY_TRY(store(out, "representations", text_list({"value", "bits"})));
  // The same eight words in the same order as kKindNames in the PythonMetadata class. The two
  // tables are separate, so a new kind needs an entry in each.
  KS_PY_TRY(store(out, "python_kinds", text_list({"field", "dataclass", "typed_dict", "named_tuple", "enum", "newtype",
                                                 "type_alias", "class"})));
  return d;
}

}  // namespace

const MemberRow kEnumValuesFunction = Members<"">::method<"_enum_values()", &enum_values>(
    "Every fixed vocabulary of the core as its canonical spellings, one list per key, in one new "
    "dictionary: the single source of the package's Python enumerations.");

}  // namespace kestrum::py
