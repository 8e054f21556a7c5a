// The effective options of a record member. Keywords are applied to a copy
// in the caller's order, each converted and checked the way the options'
// own settings are, so the first refusal names the keyword that caused it.
#include "kspy/storage/record_options_arg.h"

#include <array>
#include <string>
#include <vector>

#include "kestrum/expression/selection.h"

#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/options/options_object.h"
#include "kspy/serie/serie_arrow.h"

namespace kestrum::py::storage {
namespace {

using options::RecordOptions;

bool given(Borrowed o) { return o && o.get() != Py_None; }

bool has_keywords(Borrowed properties) {
  return properties && PyDict_Check(properties.get()) && PyDict_GET_SIZE(properties.get()) > 0;
}

// The handle's own options: the consumed refusal, or its failure as a
// ValueError.
PyResult<RecordOptions> handle_options(HandleObject* handle) {
  KS_PY_ASSIGN(iobase::IOBaseVariant * h, held_handle(handle));
  KS_PY_ASSIGN(iobase::RecordOptionsPtr own, from_core(h->record_options()));
  return RecordOptions(*own);
}

PyResult<std::optional<uint64_t>> optional_count(Borrowed value) {
  if (value.get() == Py_None) return std::optional<uint64_t>();
  KS_PY_ASSIGN(uint64_t count, FromPython<uint64_t>::convert(value));
  return std::optional<uint64_t>(count);
}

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

// The settings this build converts from Python; the rest of the options
// class's settable names are refused as not available yet rather than
// silently dropped.
constexpr std::array<std::string_view, 2> kSettableLater = {"filter", "plan"};
// The settings set through the options class's own setters.
constexpr std::array<std::string_view, 4> kSetByTheClass = {"timezone", "key_value_metadata", "sync_marker",
                                                            "block_codec"};

// Column names: one text of names separated by commas, or an iterable of
// texts; None names none.
PyResult<std::vector<Text>> column_names(Borrowed value, std::string_view name) {
  std::vector<Text> names;
  if (value.get() == Py_None) return names;
  auto add = [&](std::string_view text) {
    for (;;) {
      std::size_t comma = text.find(',');
      std::string_view part = text.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (!part.empty()) names.push_back(Text::copy_unchecked(part));
      if (comma == std::string_view::npos) return;
      text.remove_prefix(comma + 1);
    }
  };
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, text_value(value, name));
    add(text);
    return names;
  }
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(value.get())));
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      return names;
    }
    KS_PY_ASSIGN(std::string_view text, text_value(item.borrow(), name));
    names.push_back(Text::copy_unchecked(text));
  }
}

PyResult<RecordOptions> options_of_object(Borrowed o);

// One setting made on a Python copy of the options by the class's setter,
// which converts and checks the value; the copy is read back whole.
PyStatus set_through_the_class(RecordOptions& options, std::string_view name, Borrowed value) {
  KS_PY_ASSIGN(Ref base, record_options_into_python(options));
  KS_PY_ASSIGN(Ref key, py_text(name));
  if (PyObject_SetAttr(base.get(), key.get(), value.get()) < 0) return error_set();
  KS_PY_ASSIGN(options, options_of_object(base.borrow()));
  return {};
}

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
    if (rows && *rows == 0) return raise_message(PyExc_ValueError, "batch_row_size must be positive");
    common.batch_row_size = rows;
    return {};
  }
  if (name == "commit_row_size") {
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
    KS_PY_ASSIGN(std::vector<Text> names, column_names(value, name));
    expression::Selector columns =
        names.empty() ? expression::Selector() : expression::Selector::columns(std::move(names));
    if (name == "merge_by") {
      options::set_record_merge_by(options, std::move(columns));
    } else {
      options::set_record_select(options, std::move(columns));
    }
    return {};
  }
  if (name == "compression") {
    KS_PY_ASSIGN(std::string_view text, text_value(value, name));
    return from_core(options::set_parquet_compression(options, text));
  }
  if (name == "max_row_group_size") {
    KS_PY_ASSIGN(uint64_t rows, FromPython<uint64_t>::convert(value));
    return from_core(options::set_max_row_group_size(options, rows));
  }
  if (name == "mime_type" || name == "write_batch_row_size") {
    return raise_message(PyExc_AttributeError,
                         "property '" + std::string(name) + "' of 'RecordOptions' object has no setter");
  }
  for (std::string_view settable : kSetByTheClass) {
    if (name == settable) return set_through_the_class(options, name, value);
  }
  for (std::string_view later : kSettableLater) {
    if (name == later) {
      return raise_message(PyExc_NotImplementedError,
                           "the record option " + std::string(name) + " cannot be given as a keyword yet");
    }
  }
  return no_attribute(name);
}

// Every keyword in the caller's order; an Ellipsis keeps the base's value.
PyStatus apply_keywords(RecordOptions& options, Borrowed properties) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(properties.get(), &position, &key, &value)) {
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

PyResult<RecordOptions> options_of_object(Borrowed o) { return record_options_from_python(o); }

// Text settings are set as attributes of a TextOptions copy, so each keyword
// goes through the class's own setter; the copy is read back whole.
PyStatus apply_text_keywords(RecordOptions& options, Borrowed properties) {
  KS_PY_ASSIGN(Ref base, record_options_into_python(options));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(properties.get(), &position, &key, &value)) {
    if (value == Py_Ellipsis) continue;
    if (PyObject_SetAttr(base.get(), key, value) < 0) return error_set();
  }
  KS_PY_ASSIGN(options, record_options_from_python(base.borrow()));
  return {};
}

PyStatus apply_any_keywords(RecordOptions& options, Borrowed properties) {
  if (options.text() != nullptr) return apply_text_keywords(options, properties);
  return apply_keywords(options, properties);
}

}  // namespace

PyResult<RecordOptions> record_options_from_python(Borrowed o) {
  KS_PY_ASSIGN(std::optional<RecordOptions> held, held_record_options(o));
  if (held) return std::move(*held);
  KS_PY_ASSIGN(media_type::MediaType media, media_type_from_python(o));
  return from_core(options::record_options_for_media_type(media.base()));
}

PyResult<RecordOptions> effective_record_options(HandleObject* handle, Borrowed options, Borrowed properties) {
  if (given(options)) {
    KS_PY_ASSIGN(RecordOptions base, record_options_from_python(options));
    if (has_keywords(properties)) KS_PY_TRY(apply_any_keywords(base, properties));
    return base;
  }
  KS_PY_ASSIGN(RecordOptions base, handle_options(handle));
  if (has_keywords(properties)) KS_PY_TRY(apply_any_keywords(base, properties));
  return base;
}

PyResult<std::optional<RecordOptions>> effective_record_options_or_none(HandleObject* handle, Borrowed options,
                                                                        Borrowed properties) {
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
    Result<iobase::RecordOptionsPtr> own = h->record_options();
    if (own) {
      base.emplace(**own);
    } else {
      KS_PY_ASSIGN(base, from_core(options::record_options_for_media_type(
                             mime_type::MimeType(mime_type::KnownMime::ArrowStream))));
    }
  }
  KS_PY_TRY(apply_any_keywords(*base, properties));
  return base;
}

}  // namespace kestrum::py::storage
