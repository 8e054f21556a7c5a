// The effective options of a record member. Keywords are applied to a copy
// in the caller's order, each converted and checked the way the options'
// own settings are, so the first refusal names the keyword that caused it.
#include "kspy/storage/record_options_arg.h"

#include <array>
#include <string>
#include <vector>

#include "kestrum/expression/selection.h"
#include "kestrum/options/shaping.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"

#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/options/options_object.h"
#include "kspy/serie/serie_arrow.h"
#include "kspy/storage/object_store_class.h"

namespace kestrum::py::storage {
namespace {

using options::RecordOptions;

// Both a null reference and None count as not given. The null test runs first, so the pointer is
// compared only when there is an object.
bool given(Borrowed o) { return o && o.get() != Py_None; }

// Null, an object that is not a dict, and an empty dict all count as no keywords, so the loops
// below walk a real dict. A dict whose values are all Ellipsis still counts as having keywords,
// although it sets nothing.
bool has_keywords(Borrowed properties) {
  return properties && PyDict_Check(properties.get()) && PyDict_GET_SIZE(properties.get()) > 0;
}

// The handle's own options: the consumed refusal, or its failure as a
// ValueError.
PyResult<RecordOptions> handle_options(const iobase::IOBaseVariant& handle) {
  KS_PY_ASSIGN(iobase::RecordOptionsPtr own, from_core(handle.record_options()));
  // Copies what the handle answered, so keywords applied later change the copy and not the
  // handle's own options.
  return RecordOptions(*own);
}

// The refusal of held_handle is returned before the handle is asked for its options.
PyResult<RecordOptions> handle_options(HandleObject* handle) {
  KS_PY_ASSIGN(iobase::IOBaseVariant * h, held_handle(handle));
  return handle_options(*h);
}

// None becomes an empty optional, while 0 stays a real count: None gives no value, 0 gives an
// optional holding 0. A caller that cannot take 0 has to refuse it itself, as batch_row_size does.
PyResult<std::optional<uint64_t>> optional_count(Borrowed value) {
  if (value.get() == Py_None) return std::optional<uint64_t>();
  KS_PY_ASSIGN(uint64_t count, FromPython<uint64_t>::convert(value));
  return std::optional<uint64_t>(count);
}

// The result is a view that owns nothing, so the Python object must stay alive until the text has
// been used or copied.
PyResult<std::string_view> text_value(Borrowed value, std::string_view name) {
  if (!PyUnicode_Check(value.get())) {
    return raise_message(PyExc_TypeError, "expected str for " + std::string(name) + ", got " +
                                              python_type_name(value.type()));
  }
  return str_utf8(value);
}

std::unexpected<ErrorSet> no_attribute(std::string_view name) {
  return raise_message(PyExc_AttributeError, "'RecordOptions' object has no attribute '" + std::string(name) + "'");
}

// The settings set through the options class's own setters, which convert
// and check their values.
constexpr std::array<std::string_view, 2> kSetByTheClass = {"timezone", "key_value_metadata"};

// Defined further down, where it forwards to record_options_from_python.
PyResult<RecordOptions> options_of_object(Borrowed o);

// One setting made on a Python copy of the options by the class's setter;
// the copy is read back whole.
PyStatus set_through_the_class(RecordOptions& options, std::string_view name, Borrowed value) {
  // The setter runs on a separate Python object, and `options` is assigned only from the
  // read-back. A refused value therefore returns with `options` as it was.
  KS_PY_ASSIGN(Ref base, record_options_into_python(options));
  KS_PY_ASSIGN(Ref key, py_text(name));
  if (PyObject_SetAttr(base.get(), key.get(), value.get()) < 0) return error_set();
  KS_PY_ASSIGN(options, options_of_object(base.borrow()));
  return {};
}

// The first branch that matches the name returns, and a name that matches none ends in the
// AttributeError at the bottom. On a refusal, keywords applied earlier stay on `options`; the
// callers here return the error and drop that copy.
PyStatus apply_keyword(RecordOptions& options, std::string_view name, Borrowed value) {
  auto& common = options.common();
  if (name == "name") {
    KS_PY_ASSIGN(std::string_view text, text_value(value, name));
    options::set_record_options_name(options, Text::copy_unchecked(text));
    return {};
  }
  if (name == "field") {
    if (value.get() == Py_None) {
      options::set_record_options_field(options, std::nullopt);
      return {};
    }
    // The current name of the options is passed to the schema conversion, so keyword order
    // matters. With name="a" written before field, the conversion gets "a"; with field first, it
    // gets the name held before.
    KS_PY_ASSIGN(Field root, schema_from_python(value, options::record_options_name(options)));
    options::set_record_options_field(options, std::move(root));
    return {};
  }
  if (name == "safe") {
    KS_PY_ASSIGN(common.safe, FromPython<bool>::convert(value));
    return {};
  }
  if (name == "batch_row_size") {
    KS_PY_ASSIGN(auto rows, optional_count(value));
    // Checked before the store, so a refused 0 leaves the earlier size in place. None passes and
    // clears it.
    if (rows && *rows == 0) return raise_message(PyExc_ValueError, "batch_row_size must be positive");
    common.batch_row_size = rows;
    return {};
  }
  if (name == "commit_row_size") {
    // Unlike batch_row_size, this count and the two maximums below accept 0 here and store it as a
    // value.
    KS_PY_ASSIGN(common.commit_row_size, optional_count(value));
    return {};
  }
  if (name == "max_row_size") {
    KS_PY_ASSIGN(common.max_row_size, optional_count(value));
    return {};
  }
  if (name == "max_byte_size") {
    KS_PY_ASSIGN(common.max_byte_size, optional_count(value));
    return {};
  }
  if (name == "level") {
    KS_PY_ASSIGN(common.level, FromPython<uint8_t>::convert(value));
    return {};
  }
  if (name == "merge_by" || name == "select") {
    // A selector, selector text, or the projections one at a time; only the
    // clause itself is read, never a plan.
    KS_PY_ASSIGN(expression::Selector columns, selector_from_python(value));
    if (name == "merge_by") {
      // The check reads `columns`, so it has to come before the move that empties it. A select
      // list gets no such check here.
      KS_PY_TRY(from_core(options::check_merge_keys(columns)));
      options::set_record_merge_by(options, std::move(columns));
    } else {
      options::set_record_select(options, std::move(columns));
    }
    return {};
  }
  // Two names for one setting: the later one replaces the earlier and the two are not combined.
  // filter=a followed by where=b leaves only b.
  if (name == "filter" || name == "where") {
    KS_PY_ASSIGN(expression::Term predicate, filter_from_python(value));
    common.filter = expression::Filter(std::move(predicate));
    return {};
  }
  if (name == "plan") {
    // The read and shaping sections of a plan; a plan carried in options
    // writes to no target.
    KS_PY_ASSIGN(expression::Plan plan, plan_from_python(value));
    // The plan is checked before any of it is applied, so a plan refused here has changed nothing.
    KS_PY_TRY(from_core(options::check_plan_for_options(plan)));
    return from_core(options::set_options_from_plan(options, plan));
  }
  if (name == "compression") {
    KS_PY_ASSIGN(std::string_view text, text_value(value, name));
    return from_core(options::set_parquet_compression(options, text));
  }
  if (name == "max_row_group_size") {
    KS_PY_ASSIGN(uint64_t rows, FromPython<uint64_t>::convert(value));
    return from_core(options::set_max_row_group_size(options, rows));
  }
  if (name == "block_codec") {
    KS_PY_ASSIGN(std::string_view text, text_value(value, name));
    return from_core(options::set_block_codec(options, text));
  }
  if (name == "sync_marker") {
    if (value.get() == Py_None) return from_core(options::set_sync_marker(options, std::nullopt));
    PyObject* v = value.get();
    std::string marker;
    // Bytes are copied with their explicit length, so zero bytes inside the marker survive:
    // b"\x00\x01" gives a marker of length 2. The length itself is not checked here.
    if (PyBytes_Check(v)) {
      marker.assign(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    } else if (PyByteArray_Check(v)) {
      marker.assign(PyByteArray_AS_STRING(v), static_cast<std::size_t>(PyByteArray_GET_SIZE(v)));
    } else if (Py_IS_TYPE(v, &PyMemoryView_Type)) {
      // A memoryview may be strided, so tobytes first lays its content out as one contiguous bytes
      // object. `bytes` keeps that object alive while it is copied.
      KS_PY_ASSIGN(Ref bytes, checked(PyObject_CallMethod(v, "tobytes", nullptr)));
      marker.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    } else {
      return raise_message(PyExc_TypeError, "sync_marker must be bytes, bytearray, memoryview, or None");
    }
    return from_core(options::set_sync_marker(options, marker));
  }
  // These names are known but cannot be set, so they get a different message from the unknown
  // names at the end.
  if (name == "mime_type" || name == "write_batch_row_size") {
    return raise_message(PyExc_AttributeError,
                         "property '" + std::string(name) + "' of 'RecordOptions' object has no setter");
  }
  for (std::string_view settable : kSetByTheClass) {
    if (name == settable) return set_through_the_class(options, name, value);
  }
  return no_attribute(name);
}

// Every keyword in the caller's order; an Ellipsis keeps the base's value.
PyStatus apply_keywords(RecordOptions& options, Borrowed properties) {
  // PyDict_Next lends the key and value without new references and follows insertion order, which
  // for keywords is the order the caller wrote.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(properties.get(), &position, &key, &value)) {
    // This skip comes before the name is looked at, so an unknown name given as Ellipsis is passed
    // over too.
    if (value == Py_Ellipsis) continue;
    if (!PyUnicode_Check(key)) return raise_message(PyExc_TypeError, "keywords must be strings");
    KS_PY_ASSIGN(std::string_view name, str_utf8(key));
    KS_PY_TRY(apply_keyword(options, name, value));
  }
  return {};
}

}  // namespace

PyResult<RecordOptions> record_options_from_python(Borrowed o);

namespace {

// Text settings are set as attributes of a TextOptions copy, so each keyword
// goes through the class's own setter; the copy is read back whole. The
// settings every record encoding shares (merge_by, where, select, ...) that
// the text class does not carry as attributes are applied as for any other
// encoding.
PyStatus apply_text_keywords(RecordOptions& options, Borrowed properties) {
  KS_PY_ASSIGN(Ref base, record_options_into_python(options));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // Holds borrowed pointers, which stay valid because `properties` still owns the keys and values
  // when the second loop uses them.
  std::vector<std::pair<PyObject*, PyObject*>> shared;
  while (PyDict_Next(properties.get(), &position, &key, &value)) {
    if (value == Py_Ellipsis) continue;
    if (!PyUnicode_Check(key)) return raise_message(PyExc_TypeError, "keywords must be strings");
    // The name is looked up on the type, so a property is found without running its getter on the
    // copy.
    if (PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(base.get())), key) == 0) {
      shared.emplace_back(key, value);
      continue;
    }
    if (PyObject_SetAttr(base.get(), key, value) < 0) return error_set();
  }
  // This replaces `options` as a whole, so the shared keywords must wait until after it; applied
  // earlier, they would be overwritten. Class attributes are thus set before shared settings, with
  // the caller's order kept within each group.
  KS_PY_ASSIGN(options, record_options_from_python(base.borrow()));
  for (const auto& [name, setting] : shared) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(name));
    KS_PY_TRY(apply_keyword(options, text, Borrowed(setting)));
  }
  return {};
}

PyStatus apply_any_keywords(RecordOptions& options, Borrowed properties) {
  if (options.text() != nullptr) return apply_text_keywords(options, properties);
  return apply_keywords(options, properties);
}

}  // namespace

namespace {
PyResult<RecordOptions> options_of_object(Borrowed o) { return record_options_from_python(o); }
}  // namespace

PyResult<RecordOptions> record_options_from_python(Borrowed o) {
  KS_PY_ASSIGN(std::optional<RecordOptions> held, held_record_options(o));
  // An object that holds options is answered here; anything else is tried as a media type, whose
  // conversion error is then the one returned.
  if (held) return std::move(*held);
  KS_PY_ASSIGN(media_type::MediaType media, media_type_from_python(o));
  return from_core(options::record_options_for_media_type(media.base()));
}

namespace {

// The given options, else the handle's own, with any extra keywords set on
// the copy.
template <class Handle>
PyResult<RecordOptions> options_with_keywords(Handle&& handle, Borrowed options, Borrowed properties) {
  // One body serves both public overloads, because handle_options accepts either kind of handle.
  // When options are given, the handle is not asked for its own.
  KS_PY_ASSIGN(RecordOptions base, given(options) ? record_options_from_python(options) : handle_options(handle));
  if (has_keywords(properties)) KS_PY_TRY(apply_any_keywords(base, properties));
  return base;
}

}  // namespace

PyResult<RecordOptions> effective_record_options(HandleObject* handle, Borrowed options, Borrowed properties) {
  return options_with_keywords(handle, options, properties);
}

PyResult<RecordOptions> effective_record_options(const iobase::IOBaseVariant& handle, Borrowed options,
                                                 Borrowed properties) {
  return options_with_keywords(handle, options, properties);
}

PyResult<RecordReadTarget> record_read_target(HandleObject* handle, Borrowed options, Borrowed properties) {
  std::optional<RecordOptions> taken;
  if (given(options)) {
    KS_PY_ASSIGN(RecordOptions own, effective_record_options(handle, options, properties));
    taken = std::move(own);
  }
  RecordReadTarget target;
  // A plain pointer that the target does not own, so the handle object has to outlive the target.
  KS_PY_ASSIGN(target.handle, held_handle(handle));
  KS_PY_ASSIGN(target.known, object_known_for_read(*target.handle));
  if (taken) {
    target.options = std::move(*taken);
  } else {
    // Without given options, the settings come from reading(), which is the `known` handle when
    // there is one. `known` must therefore be filled first.
    KS_PY_ASSIGN(RecordOptions own, effective_record_options(target.reading(), options, properties));
    target.options = std::move(own);
  }
  return target;
}

PyResult<std::optional<RecordOptions>> effective_record_options_or_none(HandleObject* handle, Borrowed options,
                                                                        Borrowed properties) {
  // Without keywords the handle is never touched: the answer is nothing, or the given options as
  // they are.
  if (!has_keywords(properties)) {
    if (!given(options)) return std::optional<RecordOptions>();
    KS_PY_ASSIGN(RecordOptions base, record_options_from_python(options));
    return std::optional<RecordOptions>(std::move(base));
  }
  std::optional<RecordOptions> base;
  if (given(options)) {
    KS_PY_ASSIGN(base, record_options_from_python(options));
  } else {
    KS_PY_ASSIGN(iobase::IOBaseVariant * h, held_handle(handle));
    // A failure to answer options is not raised here, unlike in handle_options; it selects the
    // stream defaults below. The refusal of held_handle just above is still returned.
    Result<iobase::RecordOptionsPtr> own = h->record_options();
    if (own) {
      base.emplace(**own);
    } else {
      KS_PY_ASSIGN(base, from_core(options::record_options_for_media_type(
                             mime_type::MimeType(mime_type::KnownMime::ArrowStream))));
    }
  }
  // Each path that reaches this line has filled `base`, so the dereference holds.
  KS_PY_TRY(apply_any_keywords(*base, properties));
  return base;
}

}  // namespace kestrum::py::storage
