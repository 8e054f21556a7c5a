/*
 * Turns Python call arguments into core document operations and the results back into Python
 * objects: naming a format, decoding from memory or from a reader, and encoding to bytes, a writer
 * or a path. A call passes its arguments through the small converters, hands the content to the
 * document library, and returns through answer or answer_list when decoding, or through bytes or a
 * Python writer when encoding. Core failures become Python exceptions in render_error. Reader
 * calls also share a failure slot with their reader, so that an exception from the source's own
 * read reaches the caller in place of the decoder's error. The rows at the end bind Python
 * signatures to functions that read arguments by position.
 */
#include "kspy/codec/codec_functions.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/document/decode.h"
#include "kestrum/document/format.h"
#include "kestrum/document/placeholders.h"
#include "kestrum/document/streams.h"
#include "kestrum/document/writer.h"
#include "kestrum/field/field.h"
#include "kestrum/json/extent.h"
#include "kestrum/json/scanner.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/scalar/containers.h"
#include "kspy/field/args.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/pyfs/python_file.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/scalar/typed_into_python.h"

namespace kestrum::py::codec {
namespace {

using document::DecodeOptions;
using document::DocumentLimits;
using document::Format;

// The single refusal of parse_format: an unknown alias, a malformed MIME type and an empty string
// all end in this text.
constexpr std::string_view kFormatRefusal = "expected json, jsonl/ndjson, yaml/yml, or toml";
// Inclusive limit on the items encode_all and encode_all_writer take from an iterable: 1024 values
// pass, and a 1025th is refused.
constexpr std::size_t kMaxCollectionDocuments = 1024;

// The reason is taken unchecked, so it must be valid UTF-8; the callers here pass ASCII literals.
Error format_error(uint64_t position, std::string_view reason) {
  return Error::codec(Word::from_static("format"), position, Text::copy_unchecked(reason));
}

// The code points with Unicode's White_Space property. Zero-width characters such as U+200B and
// U+FEFF are not among them, so they stay in an alias and make it unknown.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) noexcept {
  // The cast keeps bytes of 0x80 and above from becoming negative where char is signed, which
  // would break the comparisons below.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte alone gives the length, so `i` must point at a lead byte and not at a
  // continuation byte.
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For E3 80 80, n is 3 and c starts as 3; the two continuation bytes then make it 0xC0
  // and 0x3000, the ideographic space.
  char32_t c = b & (0xFF >> (n + 1));
  // The size check stops reads past the end, but the returned length is still the one the lead
  // byte announces. Callers that skip by it therefore rely on valid UTF-8.
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Strips white space from both ends and returns a view into the same storage, so the caller's text
// must outlive the result. Text made up of white space alone comes back empty.
std::string_view trim_unicode_space(std::string_view s) noexcept {
  while (!s.empty()) {
    auto [c, n] = code_point_at(s, 0);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Only the code point matters here: the suffix is cut by the distance from `start` to the end,
    // not by `n`.
    auto [c, n] = code_point_at(s, start);
    if (!is_unicode_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Folds A to Z only, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A format alias: a canonical JSON-lines name, a MIME type, or a filename
// extension; nothing else names a format, even where the MIME tables know it.
Result<Format> parse_format(std::string_view alias) {
  // Trimming comes first so that every later test sees the bare alias: " JSON-Lines " matches the
  // line below.
  std::string_view text = trim_unicode_space(alias);
  // The JSON-lines spellings with an underscore or a hyphen are settled here, before the MIME and
  // extension tables are asked.
  if (ascii_iequal(text, "json_lines") || ascii_iequal(text, "json-lines")) return Format::JsonLines;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::optional<mime_type::MimeType> mime;
  // A slash decides that the alias is a MIME type, and it is then never tried as an extension. A
  // parse failure in either branch just leaves `mime` empty, so the caller gets the common refusal
  // instead of the parser's own error.
  if (text.find('/') != std::string_view::npos) {
    if (Result<mime_type::MimeType> parsed = mime_type::mime_type_from_value(text)) mime = *parsed;
  } else {
    std::string_view extension = text;
    // One leading dot is dropped, so ".yaml" and "yaml" are the same alias.
    if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    // A dot or backslash that remains means a file name or path, not an extension: "data.yaml" is
    // refused here, and format_of_path is the function that takes paths.
    if (!extension.empty() && extension.find_first_of("./\\") == std::string_view::npos) {
      if (Result<mime_type::MimeType> parsed = mime_type::mime_type_from_extension(extension)) mime = *parsed;
    }
  }
  if (mime) {
    if (std::optional<Format> format = document::format_of_mime(*mime)) return *format;
    // A MIME type with no format of its own may still carry one in its structured suffix: a type
    // ending in "+json" that format_of_mime does not map is read as JSON. Suffixes other than json
    // and yaml fall through to the refusal.
    if (std::optional<std::string_view> suffix = mime->structured_suffix()) {
      if (ascii_iequal(*suffix, "json")) return Format::Json;
      if (ascii_iequal(*suffix, "yaml")) return Format::Yaml;
    }
  }
  return format_error(0, kFormatRefusal);
}

// The format a path's file name extension names.
Result<Format> format_of_path(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  // Walks the components and keeps the last one that is neither empty nor ".", so trailing slashes
  // do not hide the name: "a/data.json/" and "a/data.json/." both give "data.json". The last
  // component sets `start` to size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  const std::size_t dot = last.rfind('.');
  // A dot at index 0 marks a hidden file and not an extension, so ".json" is refused. ".." needs
  // its own test because its last dot is at index 1.
  if (last.empty() || last == ".." || dot == std::string_view::npos || dot == 0) {
    return format_error(path.size(), "path has no supported UTF-8 extension");
  }
  // Only the part after the last dot counts, and it passes through the same alias rules:
  // "x.tar.json" gives "json", while "x." gives an empty alias and the common refusal.
  return parse_format(last.substr(dot + 1));
}

// The step from core results to Python results: an error is raised as a Python exception by
// render_error, and a value is moved out. Taking an rvalue makes callers give up the result.
template <class T>
PyResult<T> checked_value(Result<T>&& result) {
  if (!result) return render_error(std::move(result.error()));
  return std::move(*result);
}

// Bytes-like content: bytes in place, a bytearray copied (Python code may
// resize it), a memoryview through its own tobytes().
struct Content {
  // Points into the Python object, into `copy` or into the object held by `keep`, depending on the
  // input type. A Content must stay where it was filled: moving it could leave this view on the
  // old buffer of a short `copy`.
  std::string_view bytes;
  std::string copy;
  Ref keep;
};

// Fills the caller's Content in place instead of returning one, because the view may point into
// the struct itself. For a bytes argument nothing is held here, so the argument must outlive the
// use of the view.
PyResult<std::monostate> take_content(Borrowed data, Content& content) {
  PyObject* o = data.get();
  if (PyBytes_Check(o)) {
    content.bytes = {PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
  } else if (PyByteArray_Check(o)) {
    content.copy.assign(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
    content.bytes = content.copy;
  } else if (Py_IS_TYPE(o, &PyMemoryView_Type)) {
    // tobytes() gives a contiguous copy even of a strided view; `keep` owns it for as long as the
    // Content lives.
    KS_PY_ASSIGN(content.keep, checked(PyObject_CallMethod(o, "tobytes", nullptr)));
    if (!PyBytes_Check(content.keep.get())) {
      return raise_message(PyExc_TypeError, "codec content must be bytes, bytearray, or memoryview");
    }
    PyObject* bytes = content.keep.get();
    content.bytes = {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
  } else {
    return raise_message(PyExc_TypeError, "codec content must be bytes, bytearray, or memoryview");
  }
  return std::monostate{};
}

// The four limits from consecutive arguments; None or absent keeps the
// default, never lifts the limit.
PyResult<DocumentLimits> limits_from(Call& c, std::size_t first) {
  DocumentLimits limits;
  // The order must match the signatures, which list max_depth, max_input_bytes, max_nodes and
  // max_documents in a row. With `first` = 6, argument 8 sets max_nodes.
  uint64_t* fields[] = {&limits.max_depth, &limits.max_input_bytes, &limits.max_nodes, &limits.max_documents};
  for (std::size_t k = 0; k < 4; ++k) {
    KS_PY_ASSIGN(std::optional<uint64_t> value, c.optional<uint64_t>(first + k));
    if (value) *fields[k] = *value;
  }
  return limits;
}

// An absent argument and an explicit None both mean no field; anything else must convert or the
// call fails.
PyResult<std::optional<Field>> field_from(Call& c, std::size_t i) {
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<Field>();
  KS_PY_ASSIGN(Field field, field_from_python(c.arg(i)));
  return std::optional<Field>(std::move(field));
}

PyResult<bool> flag_from(Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::optional<bool> flag, c.if_given<bool>(i));
  return flag.value_or(false);
}

// A decoded value as Python sees it: a Scalar object, the field's typed
// Python value, or plain Python values.
PyResult<Ref> answer(Scalar value, const std::optional<Field>& field, bool native_scalar) {
  if (native_scalar) return new_scalar_object(std::move(value));
  if (field) return typed_scalar_into_python(value, *field);
  return scalar_into_python(value);
}

// Moves each value out of the vector, which is of no further use to the caller.
PyResult<Ref> answer_list(std::vector<Scalar>& values, const std::optional<Field>& field, bool native_scalar) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    KS_PY_ASSIGN(Ref item, answer(std::move(values[i]), field, native_scalar));
    // PyList_SET_ITEM takes over the reference, hence release(). Should a later item fail, the
    // list is dropped with its remaining slots still null, which list deallocation allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// An empty optional means that no placeholder handling was asked for, and one_document_of and
// decode_reader choose their path by it. environment=True without a mapping still gives a table,
// one with no entries of its own.
PyResult<std::optional<document::PlaceholderVariables>> placeholders_from(Borrowed placeholders, bool environment) {
  const bool have = placeholders.get() != nullptr && placeholders.get() != Py_None;
  if (!have && !environment) return std::optional<document::PlaceholderVariables>();
  document::PlaceholderVariables table;
  table.environment = environment;
  if (have) {
    KS_PY_ASSIGN(Scalar value, scalar_from_python(placeholders));
    KS_PY_ASSIGN(table.entries, checked_value(document::placeholder_variables(value)));
  }
  return std::optional<document::PlaceholderVariables>(std::move(table));
}

// ---- format names -----------------------------------------------------

PyResult<Ref> normalize_format(Call& c) {
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Format format, checked_value(parse_format(value)));
  return py_text(document::format_name(format));
}

// Judges by the name alone; the file is neither opened nor required to exist.
PyResult<Ref> infer_path(Call& c) {
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Format format, checked_value(format_of_path(value)));
  return py_text(document::format_name(format));
}

// Looks at the content and not at a name; infer_text does the same for a str.
PyResult<Ref> infer_bytes(Call& c) {
  Content content;
  KS_PY_TRY(take_content(c.arg(0), content));
  KS_PY_ASSIGN(Format format, checked_value(document::infer_format(content.bytes)));
  return py_text(document::format_name(format));
}

PyResult<Ref> infer_text(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Format format, checked_value(document::infer_format(text)));
  return py_text(document::format_name(format));
}

// ---- decoding -----------------------------------------------------------
// Arguments (data, format, placeholders, environment, field, native_scalar,
// four limits): the format and the options are read before the content, so
// a wrong format or field is reported before wrong content.

template <bool kText>
PyResult<Ref> decode_one(Call& c) {
  std::string_view text;
  if constexpr (kText) {
    KS_PY_ASSIGN(text, c.get<std::string_view>(0));
  }
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(1));
  Borrowed placeholders = c.given(2) ? c.arg(2) : Borrowed();
  KS_PY_ASSIGN(bool environment, flag_from(c, 3));
  KS_PY_ASSIGN(bool native_scalar, flag_from(c, 5));
  KS_PY_ASSIGN(DocumentLimits limits, limits_from(c, 6));
  std::optional<Format> format;
  if constexpr (!kText) {
    // For bytes the format name is checked before the field and the placeholders are converted;
    // for text it is checked after them. When several arguments are wrong, the two variants thus
    // report different ones.
    KS_PY_ASSIGN(format, checked_value(parse_format(format_text)));
  }
  KS_PY_ASSIGN(std::optional<Field> field, field_from(c, 4));
  DecodeOptions options;
  // Copied and not moved, because answer needs the field again after decoding.
  options.field = field;
  options.limits = limits;
  KS_PY_ASSIGN(options.placeholders, placeholders_from(placeholders, environment));
  if constexpr (kText) {
    KS_PY_ASSIGN(format, checked_value(parse_format(format_text)));
  }
  Content content;
  if constexpr (kText) {
    content.bytes = text;
  } else {
    // The placeholder and field conversions may run Python code, so the content is taken after
    // them: a bytearray is copied as it stands once they are done.
    KS_PY_TRY(take_content(c.arg(0), content));
  }
  KS_PY_ASSIGN(Scalar value, checked_value(document::decode_document(content.bytes, *format, options, kText)));
  return answer(std::move(value), field, native_scalar);
}

// Arguments (data, format, field, native_scalar, four limits).
template <bool kText>
PyResult<Ref> decode_all(Call& c) {
  std::string_view text;
  if constexpr (kText) {
    KS_PY_ASSIGN(text, c.get<std::string_view>(0));
  }
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(bool native_scalar, flag_from(c, 3));
  KS_PY_ASSIGN(DocumentLimits limits, limits_from(c, 4));
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  KS_PY_ASSIGN(std::optional<Field> field, field_from(c, 2));
  Content content;
  if constexpr (kText) {
    content.bytes = text;
  } else {
    KS_PY_TRY(take_content(c.arg(0), content));
  }
  KS_PY_ASSIGN(std::vector<Scalar> values, checked_value(document::decode_documents(
                                               content.bytes, format, field ? &*field : nullptr, limits, kText)));
  return answer_list(values, field, native_scalar);
}

// Arguments (data, field, native_scalar, four limits).
template <bool kText>
PyResult<Ref> decode_inferred(Call& c) {
  std::string_view text;
  if constexpr (kText) {
    KS_PY_ASSIGN(text, c.get<std::string_view>(0));
  }
  KS_PY_ASSIGN(bool native_scalar, flag_from(c, 2));
  KS_PY_ASSIGN(DocumentLimits limits, limits_from(c, 3));
  KS_PY_ASSIGN(std::optional<Field> field, field_from(c, 1));
  Content content;
  if constexpr (kText) {
    content.bytes = text;
  } else {
    KS_PY_TRY(take_content(c.arg(0), content));
  }
  // The core call takes limits but no field, so a field is applied in a second step below, under
  // the format that was found. Without a field the value is answered as decoded.
  auto decoded = document::decode_inferred(content.bytes, limits);
  KS_PY_ASSIGN(auto found, checked_value(std::move(decoded)));
  Scalar value = std::move(found.second);
  if (field) {
    DecodeOptions options;
    options.field = field;
    options.limits = limits;
    // The original bytes go along with the value. The options carry no placeholders, since this
    // call has no such argument.
    KS_PY_ASSIGN(value, checked_value(document::finish_decoded_document(std::move(value), content.bytes,
                                                                        found.first, options)));
  }
  return answer(std::move(value), field, native_scalar);
}

// ---- encoding -----------------------------------------------------------

// The indent code: -2 (omitted) the default layout, -1 compact, -3 a tab,
// 0 to 255 that many spaces (at most 16 written).
PyResult<document::JsonIndent> indent_from(Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::optional<int16_t> given, c.if_given<int16_t>(i));
  // An omitted argument becomes -2, the default layout, so it stays distinct from the compact -1
  // and from 0, which asks for zero spaces.
  const int code = given.value_or(-2);
  if (code == -2) return document::JsonIndent{0, 0};
  if (code == -1) return document::JsonIndent{1, 0};
  if (code == -3) return document::JsonIndent{3, 0};
  // The width is stored whole and must fit in a uint8_t: 4 gives {2, 4}. Codes such as 256 and -4
  // reach the error below.
  if (code >= 0 && code <= 255) return document::JsonIndent{2, static_cast<uint8_t>(code)};
  return raise_message(PyExc_ValueError, "indent must be None, a non-negative integer up to 255, or '\\t'");
}

PyResult<Ref> bytes_result(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Ref> encode(Call& c) {
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(1));
  // Read here only so that an indent of the wrong type fails before the value is converted. Its
  // range is checked later by indent_from, after the format name.
  KS_PY_ASSIGN(std::optional<int16_t> indent_check, c.if_given<int16_t>(2));
  (void)indent_check;
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  KS_PY_ASSIGN(document::JsonIndent indent, indent_from(c, 2));
  KS_PY_ASSIGN(std::string out, checked_value(document::encode_document(value, format, indent)));
  return bytes_result(out);
}

// Gives a generator the chance to run its cleanup when a loop stops early. The pending exception,
// if there is one, is set aside first, because Python code must not be called with an exception
// set, and it is put back afterwards. A missing close method or a failing close is ignored.
void close_iterator_quietly(PyObject* iterator) {
  PyObject* saved = PyErr_GetRaisedException();
  Ref close = Ref::steal(PyObject_GetAttrString(iterator, "close"));
  if (close) {
    Ref ignored = Ref::steal(PyObject_CallNoArgs(close.get()));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(saved);
}

// Collects every value first and then encodes them into one bytes object. The format name is
// parsed after the iterable is used up, so a wrong name is reported only then.
PyResult<Ref> encode_all(Call& c) {
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::optional<int16_t> indent_check, c.if_given<int16_t>(2));
  (void)indent_check;
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  std::vector<Scalar> values;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    // PyIter_Next returns null both at the end and on an exception; only PyErr_Occurred tells the
    // two apart.
    const bool failed = !item && PyErr_Occurred();
    if (!item && !failed) break;
    // Tested after the pull, so exactly 1024 items pass: the next pull finds the end and leaves
    // the loop. The limit is tested before the failure too, so an exception raised by that extra
    // pull gives way to the limit error.
    if (values.size() == kMaxCollectionDocuments) {
      PyErr_Clear();
      close_iterator_quietly(iterator.get());
      return raise_message(PyExc_ValueError, "codec collection exceeds the 1024-document limit");
    }
    if (failed) {
      close_iterator_quietly(iterator.get());
      return error_set();
    }
    PyResult<Scalar> value = scalar_from_python(Borrowed(item.get()));
    if (!value) {
      close_iterator_quietly(iterator.get());
      // The Python exception is already set and close_iterator_quietly has restored it; the
      // returned error only signals that.
      return std::unexpected(value.error());
    }
    values.push_back(std::move(*value));
  }
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  KS_PY_ASSIGN(document::JsonIndent indent, indent_from(c, 2));
  std::string out;
  // A lambda, so that KS_TRY can leave the switch with a core Status, which is turned into a
  // Python exception in one place below.
  auto encoded = [&]() -> Status {
    switch (format) {
      case Format::Json:
      case Format::JsonLines:
        // JSON and JSON lines share one form here, each value followed by a newline; no values
        // give empty output.
        for (const Scalar& value : values) {
          KS_TRY(document::encode_document_into(out, value, Format::Json, indent));
          out.push_back('\n');
        }
        return {};
      case Format::Yaml:
        for (std::size_t i = 0; i < values.size(); ++i) {
          // The separator stands between documents and not before the first: values a and b give
          // a, "---", b.
          if (i > 0) out.append("---\n");
          KS_TRY(document::encode_document_into(out, values[i], Format::Yaml, indent));
        }
        return {};
      case Format::Toml:
        // TOML has no document separator, so any count but one is an error, zero included.
        if (values.empty()) {
          return Error::codec(Word::from_static("toml"), 0,
                              Text::from_static("expected exactly one value for a TOML document"));
        }
        if (values.size() > 1) {
          return Error::codec(Word::from_static("toml"), 0,
                              Text::from_static("TOML does not support multiple documents"));
        }
        return document::encode_document_into(out, values.front(), Format::Toml, indent);
    }
    return {};
  }();
  if (!encoded) return render_error(std::move(encoded.error()));
  return bytes_result(out);
}

// ---- encoding to Python writers ---------------------------------------------------

// The bytes to a Python writer in pieces of 8 KiB; the writer's own
// exception is raised unchanged, any other failure as OSError.
PyStatus write_to_python(PythonFileWriter& writer, std::string_view bytes) {
  // An 8192-byte cut can fall inside a multi-byte character, so the test for partial text comes
  // only after the last piece.
  KS_PY_TRY(write_whole(writer, bytes, PyExc_OSError, "failed to write whole buffer", 8192));
  if (writer.holds_partial_text()) return raise_message(PyExc_ValueError, "native codec emitted incomplete UTF-8");
  return {};
}

// Arguments (value, destination, format, indent): the value's document,
// made whole before the writer sees a byte.
PyResult<std::string> document_for_writer(Call& c) {
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::optional<int16_t> indent_check, c.if_given<int16_t>(3));
  (void)indent_check;
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  KS_PY_ASSIGN(document::JsonIndent indent, indent_from(c, 3));
  return checked_value(document::encode_document(value, format, indent));
}

PyResult<Ref> encode_writer(Call& c) {
  KS_PY_ASSIGN(std::string out, document_for_writer(c));
  PythonFileWriter writer(c.arg(1).to_ref());
  KS_PY_TRY(write_to_python(writer, out));
  return Ref::none();
}

// The file is opened by Python's own open(destination, "wb") and closed
// again whatever the write did; the write's failure wins over the close's.
PyResult<Ref> encode_path(Call& c) {
  // Must come before open: mode "wb" truncates, so a value that cannot be encoded leaves an
  // existing file as it was.
  KS_PY_ASSIGN(std::string out, document_for_writer(c));
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return error_set();
  KS_PY_ASSIGN(Ref file, checked(PyObject_CallMethod(builtins.get(), "open", "Os", c.arg(1).get(), "wb")));
  PyStatus wrote;
  {
    // The inner block ends the writer's life, and with it its reference to the file, before close
    // is called.
    PythonFileWriter writer(file.borrow().to_ref());
    wrote = write_to_python(writer, out);
  }
  Ref write_failure;
  // Takes the exception out of the interpreter, so that close can run without one pending.
  if (!wrote) write_failure = Ref::steal(PyErr_GetRaisedException());
  Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
  if (write_failure) {
    // Drops whatever close raised, so that the earlier write failure is the one the caller sees.
    PyErr_Clear();
    PyErr_SetRaisedException(write_failure.release());
    return error_set();
  }
  // A buffered file may write its last bytes only on close, so a failure here means the output may
  // be incomplete and is raised.
  if (!closed) return error_set();
  return Ref::none();
}

// Arguments (values, destination, format, indent): each value written as
// its document before the next is pulled.
PyResult<Ref> encode_all_writer(Call& c) {
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::optional<int16_t> indent_check, c.if_given<int16_t>(3));
  (void)indent_check;
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  KS_PY_ASSIGN(document::JsonIndent indent, indent_from(c, 3));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(c.arg(0).get())));
  PythonFileWriter writer(c.arg(1).to_ref());
  std::size_t count = 0;
  std::string out;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    const bool failed = !item && PyErr_Occurred();
    // The normal way out. An empty iterable ends here at once, with nothing written.
    if (!item && !failed) return Ref::none();
    if (count == kMaxCollectionDocuments) {
      PyErr_Clear();
      close_iterator_quietly(iterator.get());
      return raise_message(PyExc_ValueError, "codec collection exceeds the 1024-document limit");
    }
    if (failed) {
      close_iterator_quietly(iterator.get());
      return error_set();
    }
    PyResult<Scalar> value = scalar_from_python(Borrowed(item.get()));
    if (!value) {
      close_iterator_quietly(iterator.get());
      return std::unexpected(value.error());
    }
    // Checked inside the loop, so the refusal comes once a first value has been pulled and
    // converted, before anything is written.
    if (format == Format::Toml) {
      close_iterator_quietly(iterator.get());
      return raise_message(PyExc_ValueError, "TOML supports exactly one document; use dump()");
    }
    // The buffer is reused for each document, so at most one encoded document is held at a time.
    out.clear();
    if (format == Format::Yaml && count > 0) out.append("---\n");
    Status encoded = document::encode_document_into(out, *value, format == Format::Yaml ? Format::Yaml
                                                                                       : Format::JsonLines,
                                                    indent);
    // Written before the encoding status is looked at, so text produced ahead of an encoding
    // failure still goes out. If both fail, the writer's exception is the one raised.
    PyStatus wrote = write_to_python(writer, out);
    if (!wrote || !encoded) {
      close_iterator_quietly(iterator.get());
      if (!wrote) return std::unexpected(wrote.error());
      return render_error(std::move(encoded).error());
    }
    ++count;
  }
}

// ---- decoding from Python readers --------------------------------------------
// The reader stays the caller's: nothing here closes or seeks it. A Python
// exception its read raised is kept by the adapter and raised unchanged in
// place of the decoder's error, which only says that the read failed.

// The kept Python exception, raised as it was; else the decoder's error.
std::unexpected<ErrorSet> raise_reader_failure(PythonFailureSlot& slot, Error error) {
  if (Ref kept = slot.take()) {
    PyErr_SetRaisedException(kept.release());
    return error_set();
  }
  return render_error(std::move(error));
}

// Every byte the reader gives, at most the byte budget and one more.
Result<std::string> read_reader(Borrowed source, const PythonFailureSlotPtr& slot, uint64_t budget) {
  PythonFileReader reader(source.to_ref(), slot);
  return document::read_capped(reader, budget);
}

// Every document of a stream over the reader, in order; the first failure
// ends the reading.
Result<std::vector<Scalar>> streamed_documents(Borrowed source, const PythonFailureSlotPtr& slot, Format format,
                                               const DocumentLimits& limits) {
  KS_ASSIGN_OR_RETURN(std::unique_ptr<document::DocumentStream> stream,
                      document::open_document_stream(std::make_unique<PythonFileReader>(source.to_ref(), slot), format,
                                                     limits));
  std::vector<Scalar> values;
  for (;;) {
    KS_ASSIGN_OR_RETURN(std::optional<Scalar> next, stream->next());
    // An empty optional is the normal end of the stream, so a source without documents gives an
    // empty vector.
    if (!next) return values;
    values.push_back(std::move(*next));
  }
}

// State of one lazy iterator. decode_iter fills it by position, so the order of the fields matters
// there.
struct CodecIteration {
  std::optional<Field> field;
  std::unique_ptr<document::DocumentStream> decoder;
  // Shared with the reader inside `decoder`: the reader stores a Python exception here, and
  // codec_iterator_next takes it out.
  PythonFailureSlotPtr failure;
  bool native_scalar = false;
  // Set at the end of the stream and on any failure, so the decoder is not asked again and later
  // calls just report the end.
  bool done = false;
};
using CodecIteratorObject = ThreadBoundObject<CodecIteration>;
// A named array because it serves as a template argument of the dealloc shim, where a string
// literal is not allowed.
constexpr char kCodecIteratorPath[] = "_native::text::codec::PyCodecScalarIterator";

// Pulls one document. A null result without an exception set means StopIteration to Python, which
// is why both the end of the stream and a finished iterator return success with `out` still null.
PyObject* codec_iterator_next(PyObject* self) noexcept {
  PyObject* out = nullptr;
  run_status([&]() -> PyStatus {
    auto* o = as_object<CodecIteratorObject>(self);
    check_thread(*o, kCodecIteratorPath);
    // Held across the decoder call, which may run the source's Python read. Code in there that
    // calls next on this same iterator meets the borrow and not a decoder in the middle of a step.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    CodecIteration& it = o->value;
    if (it.done) return {};
    Result<std::optional<Scalar>> next = it.decoder->next();
    if (!next) {
      it.done = true;
      return raise_reader_failure(*it.failure, std::move(next.error()));
    }
    if (!*next) {
      it.done = true;
      return {};
    }
    // documents_to_field_values converts a list in place, so the single value travels in a vector
    // of one.
    std::vector<Scalar> one;
    one.push_back(std::move(**next));
    if (it.field) {
      // A document that does not fit the field ends the iteration; the ones after it are not read.
      // The error is rendered directly, since no read is involved.
      if (Status typed = document::documents_to_field_values(one, *it.field); !typed) {
        it.done = true;
        return render_error(std::move(typed).error());
      }
    }
    PyResult<Ref> value = answer(std::move(one.front()), it.field, it.native_scalar);
    if (!value) {
      it.done = true;
      return std::unexpected(value.error());
    }
    // Ownership passes to the caller only once nothing can fail any more.
    out = value->release();
    return {};
  });
  return out;
}

// An iterator is its own iterable: returns the same object with a new reference, after the same
// thread check as next.
PyObject* codec_iterator_iter(PyObject* self) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    auto* o = as_object<CodecIteratorObject>(self);
    check_thread(*o, kCodecIteratorPath);
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    return Borrowed(self).to_ref();
  });
}

// The hash slot makes the objects unhashable; the other two slots make up the iterator protocol.
const MemberRow kCodecIteratorMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &codec_iterator_iter),
    slot(Py_tp_iternext, &codec_iterator_next),
};

const ClassSpec kCodecIteratorSpec{"_CodecScalarIterator",
                                   "Lazy native iterator over a caller-owned Python byte or text reader.",
                                   nullptr,
                                   false,
                                   sizeof(CodecIteratorObject),
                                   &thread_bound_dealloc_shim<CodecIteratorObject, kCodecIteratorPath>,
                                   kCodecIteratorMembers};

}  // namespace

// Stands between the two unnamed namespaces to have external linkage, while the spec it refers to
// stays private. decode_iter takes the finished type from it and expects it to be there.
TypeCell codec_scalar_iterator_cell{kCodecIteratorSpec};

namespace {

// Whether `source` has the attribute; an exception raised while asking is
// raised unchanged.
PyResult<bool> has_method(Borrowed source, const char* name) {
  Ref attribute = Ref::steal(PyObject_GetAttrString(source.get(), name));
  if (attribute) return true;
  // Only AttributeError means that the method is missing; an error from a property or __getattr__
  // is passed on.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
  PyErr_Clear();
  return false;
}

// Arguments (source, format, four limits, field, native_scalar).
PyResult<Ref> decode_iter(Call& c) {
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(DocumentLimits limits, limits_from(c, 2));
  KS_PY_ASSIGN(bool native_scalar, flag_from(c, 7));
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  if (format == Format::Toml) return raise_message(PyExc_ValueError, "TOML supports exactly one document; use loads()");
  const char* order[2] = {"read", "readline"};
  // JSON lines prefers readline, the other formats prefer read. The second name is a fallback: a
  // source with only read still works for JSON lines.
  if (format == Format::JsonLines) std::swap(order[0], order[1]);
  const char* method = nullptr;
  for (const char* name : order) {
    KS_PY_ASSIGN(bool present, has_method(c.arg(0), name));
    if (present) {
      method = name;
      break;
    }
  }
  if (method == nullptr) return raise_message(PyExc_TypeError, "source must provide read(size) or readline(size)");
  auto failure = std::make_shared<PythonFailureSlot>();
  // Gets a copy of the shared pointer, so reader and iterator look at the same slot even after
  // `failure` is moved below.
  auto reader = std::make_unique<PythonFileReader>(c.arg(0).to_ref(), failure, method);
  KS_PY_ASSIGN(std::unique_ptr<document::DocumentStream> decoder,
               checked_value(document::open_document_stream(std::move(reader), format, limits)));
  // Read after the stream is opened, so a wrong field is reported after a missing read method or a
  // wrong format.
  KS_PY_ASSIGN(std::optional<Field> field, field_from(c, 6));
  CodecIteration it{std::move(field), std::move(decoder), std::move(failure), native_scalar, false};
  return new_object<CodecIteratorObject>(codec_scalar_iterator_cell.get_or_panic(), std::move(it));
}

// One document: JSON must hold exactly one value.
Result<Scalar> one_document_of(std::string_view bytes, Format format, const DecodeOptions& options) {
  // Plain JSON is read as a list of documents, so that a second value can be reported with its
  // position. With placeholders, or in another format, decode_document does the whole work.
  if (format == Format::Json && !options.placeholders) {
    KS_ASSIGN_OR_RETURN(std::vector<Scalar> values, document::read_all_documents(bytes, format, options.limits));
    if (values.empty()) return Error::codec(Word::from_static("json"), 0, Text::from_static("expected one JSON value"));
    if (values.size() > 1) {
      // Where the second value starts.
      std::size_t at = 0;
      auto skip = [&] {
        while (at < bytes.size() && json::is_json_whitespace(static_cast<unsigned char>(bytes[at]))) ++at;
      };
      skip();
      if (auto end = json::scan_json_value_extent(bytes, at)) at = *end;
      skip();
      return Error::codec(Word::from_static("json"), at,
                          Text::from_static("expected one JSON value but found trailing data"));
    }
    return document::finish_decoded_document(std::move(values.front()), bytes, format, options);
  }
  return document::decode_document(bytes, format, options);
}

// Arguments (source, format, placeholders, environment, field,
// native_scalar, four limits).
PyResult<Ref> decode_reader(Call& c) {
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(bool environment, flag_from(c, 3));
  KS_PY_ASSIGN(bool native_scalar, flag_from(c, 5));
  KS_PY_ASSIGN(DocumentLimits limits, limits_from(c, 6));
  KS_PY_ASSIGN(std::optional<Field> field, field_from(c, 4));
  DecodeOptions options;
  options.field = field;
  options.limits = limits;
  KS_PY_ASSIGN(options.placeholders, placeholders_from(c.given(2) ? c.arg(2) : Borrowed(), environment));
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  auto failure = std::make_shared<PythonFailureSlot>();
  // Streaming is possible only without placeholders; with them, JSON lines takes the path below,
  // which holds the whole input.
  if (format == Format::JsonLines && !options.placeholders) {
    // The lines stream: only their values are held.
    Result<std::vector<Scalar>> lines = streamed_documents(c.arg(0), failure, format, limits);
    if (!lines) return raise_reader_failure(*failure, std::move(lines.error()));
    // The lines become one series value. The source text is passed as empty because it was not
    // kept.
    Result<Scalar> value = document::finish_decoded_document(scalar::serie_scalar_from_values(std::move(*lines)), {},
                                                             format, options);
    if (!value) return raise_reader_failure(*failure, std::move(value.error()));
    return answer(std::move(*value), field, native_scalar);
  }
  Result<std::string> bytes = read_reader(c.arg(0), failure, limits.max_input_bytes);
  if (!bytes) return raise_reader_failure(*failure, std::move(bytes.error()));
  // The result of the read is a local string, so the value must be finished and answered before
  // this function returns.
  Result<Scalar> value = one_document_of(*bytes, format, options);
  if (!value) return raise_reader_failure(*failure, std::move(value.error()));
  return answer(std::move(*value), field, native_scalar);
}

// Arguments (source, format, field, native_scalar, four limits).
PyResult<Ref> decode_all_reader(Call& c) {
  KS_PY_ASSIGN(std::string_view format_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(bool native_scalar, flag_from(c, 3));
  KS_PY_ASSIGN(DocumentLimits limits, limits_from(c, 4));
  KS_PY_ASSIGN(Format format, checked_value(parse_format(format_text)));
  KS_PY_ASSIGN(std::optional<Field> field, field_from(c, 2));
  auto failure = std::make_shared<PythonFailureSlot>();
  Result<std::vector<Scalar>> values = std::vector<Scalar>();
  // TOML is read whole, within the input limit, and not opened as a stream.
  if (format == Format::Toml) {
    Result<std::string> bytes = read_reader(c.arg(0), failure, limits.max_input_bytes);
    if (!bytes) return raise_reader_failure(*failure, std::move(bytes.error()));
    values = document::decode_documents(*bytes, format, field ? &*field : nullptr, limits);
  } else {
    // Documents stream in: only their values are held.
    values = streamed_documents(c.arg(0), failure, format, limits);
    if (values && field) {
      // Converts the list in place; an error replaces the values and is raised below like a failed
      // read.
      if (Status typed = document::documents_to_field_values(*values, *field); !typed) values = std::move(typed).error();
    }
  }
  if (!values) return raise_reader_failure(*failure, std::move(values.error()));
  return answer_list(*values, field, native_scalar);
}

using M = Members<"">;

}  // namespace

const MemberRow kCodecNormalizeFormat = M::method<"_codec_normalize_format(value)", &normalize_format>(
    "Normalize one public codec alias through the core `Format` parser.");
const MemberRow kCodecInferPath = M::method<"_codec_infer_path(value)", &infer_path>(
    "Infer one codec from a path through the core extension table.");
const MemberRow kCodecInfer = M::method<"_codec_infer(data)", &infer_bytes>("");
const MemberRow kCodecInferText = M::method<"_codec_infer_text(data)", &infer_text>("");
// The parameter order in a signature is the contract with the function behind it, which reads by
// index: here field is 4, native_scalar 5 and the limits 6 to 9. Inserting or moving a parameter
// means changing those indexes too.
const MemberRow kCodecDecode =
    M::method<"_codec_decode(data, format, placeholders=None, environment=False, field=None, native_scalar=False, "
              "max_depth=None, max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_one<false>>("");
const MemberRow kCodecDecodeText =
    M::method<"_codec_decode_text(data, format, placeholders=None, environment=False, field=None, "
              "native_scalar=False, max_depth=None, max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_one<true>>("");
const MemberRow kCodecDecodeAll =
    M::method<"_codec_decode_all(data, format, field=None, native_scalar=False, max_depth=None, "
              "max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_all<false>>("");
const MemberRow kCodecDecodeAllText =
    M::method<"_codec_decode_all_text(data, format, field=None, native_scalar=False, max_depth=None, "
              "max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_all<true>>("");
// Without a format parameter the indexes move down by one: field is 1, native_scalar 2 and the
// limits start at 3.
const MemberRow kCodecDecodeInferred =
    M::method<"_codec_decode_inferred(data, field=None, native_scalar=False, max_depth=None, "
              "max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_inferred<false>>("");
const MemberRow kCodecDecodeInferredText =
    M::method<"_codec_decode_inferred_text(data, field=None, native_scalar=False, max_depth=None, "
              "max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_inferred<true>>("");
// An indent left out reaches indent_from as not given and selects the default layout.
const MemberRow kCodecEncode = M::method<"_codec_encode(value, format, indent=...)", &encode>("");
const MemberRow kCodecEncodeAll = M::method<"_codec_encode_all(values, format, indent=...)", &encode_all>("");

const MemberRow kCodecDecodeIter = M::method<"_codec_decode_iter(source, format, max_depth=None, max_input_bytes=None, "
                                             "max_nodes=None, max_documents=None, field=None, native_scalar=False)",
                                             &decode_iter>(
    "Start one lazy core decoder over a caller-owned Python reader.\n\nPython selects the language protocol "
    "(`read` or `readline`) and builds the target classes after each pull; document boundaries, limits and "
    "cumulative byte positions remain properties of the native parser.");
const MemberRow kCodecDecodeReader =
    M::method<"_codec_decode_reader(source, format, placeholders=None, environment=False, field=None, "
              "native_scalar=False, max_depth=None, max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_reader>("");
const MemberRow kCodecDecodeAllReader =
    M::method<"_codec_decode_all_reader(source, format, field=None, native_scalar=False, max_depth=None, "
              "max_input_bytes=None, max_nodes=None, max_documents=None)",
              &decode_all_reader>("");

// In these three rows the destination is argument 1, which moves format to 2 and indent to 3,
// unlike in the rows that return bytes.
const MemberRow kCodecEncodePath =
    M::method<"_codec_encode_path(value, destination, format, indent=...)", &encode_path>("");
const MemberRow kCodecEncodeWriter =
    M::method<"_codec_encode_writer(value, destination, format, indent=...)", &encode_writer>("");
const MemberRow kCodecEncodeAllWriter =
    M::method<"_codec_encode_all_writer(values, destination, format, indent=...)", &encode_all_writer>("");

}  // namespace kestrum::py::codec
