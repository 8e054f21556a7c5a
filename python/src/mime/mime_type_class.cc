// The Python class MimeType: an immutable validated canonical MIME
// type/subtype value, with one class attribute per known type.
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/json/wire.h"
#include "kestrum/json/writer.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/mime_type/captured_line.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"
#include "kspy/glue/slots.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/uri/path_arg.h"

#include <sys/stat.h>

namespace kestrum::py {
namespace {

using mime_type::KnownMime;
using mime_type::MimeType;

// Gives Python an immutable wrapper around one core MIME type value. The from_ functions parse
// text, JSON, paths or captured lines into a core value and wrap it, with parse failures rendered
// as Python exceptions, while every other method reads the value through a const reference. Since
// no method here changes a value after construction, there is no borrow to take and hashing needs
// no lock. The coercion at the end also serves other classes that accept a MimeType or a str.
const MimeType& value_of(Borrowed self) { return as_object<MimeTypeObject>(self)->value; }

PyResult<Ref> answer(Result<MimeType> mime) {
  if (!mime) return render_error(std::move(mime.error()));
  return new_mime_type(std::move(*mime));
}

// The parser is a template argument, so each one yields its own plain function for the member
// table, all with the same argument check and error rendering.
template <Result<MimeType> (*Read)(std::string_view)>
PyResult<Ref> from_text(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(Read(text));
}

PyResult<Ref> from_content_type(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(mime_type::parse_content_type(text));
}

// The extension of a path's last ordinary component: nothing without one.
std::optional<std::string_view> path_extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of "/" keeps its slash in the loop above and therefore gives an empty name here, which
  // the next test answers with nothing.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A dot at the start marks a hidden file and not an extension, so ".profile" has none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Takes only the last part: "a.tar.gz" gives "gz". A name ending in a dot gives an empty
  // extension, which is not the same as none. The result points into the caller's path, so that
  // text must outlive it.
  return name.substr(dot + 1);
}

PyResult<Ref> from_path(Call& c) {
  KS_PY_ASSIGN(std::string path, path_text_from_python(c.arg(0)));
  auto extension = path_extension_of(path);
  if (!extension) {
    // Strict, unlike from_local_path: a path without an extension raises, with the end of the path
    // as the position, and so does an extension the lookup refuses.
    return render_error(Error::parse("MIME path", path.size(), Text::from_static("path has no supported UTF-8 extension")));
  }
  return answer(mime_type::mime_type_from_extension(*extension));
}

PyResult<Ref> from_local_path(Call& c) {
  KS_PY_ASSIGN(std::string path, path_text_from_python(c.arg(0)));
  struct stat st {};
  // The mode is looked at only when stat succeeded. This test comes before the name, so a
  // directory called "data.parquet" is a directory. stat follows links, so a link to a directory
  // counts as one, and a path that does not exist goes on to the name.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return new_mime_type(KnownMime::Directory);
  if (auto extension = path_extension_of(path)) {
    // A refused extension is dropped without raising and falls through to File, so once the
    // argument is read as a path this function has an answer for any name.
    if (auto mime = mime_type::mime_type_from_extension(*extension)) return new_mime_type(std::move(*mime));
  }
  return new_mime_type(KnownMime::File);
}

PyResult<Ref> infer_text(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return new_mime_type(mime_type::classify_captured_line(text));
}

// bytes (or a subclass) as they are, a copy of a bytearray, or the tobytes()
// of an exact memoryview.
PyResult<Ref> infer_bytes(Call& c) {
  PyObject* line = c.arg(0).get();
  if (PyBytes_Check(line)) {
    // A bytes object cannot change while it is held, so its buffer is viewed in place without a
    // copy.
    return new_mime_type(mime_type::classify_captured_line(
        std::string_view(PyBytes_AS_STRING(line), static_cast<std::size_t>(PyBytes_GET_SIZE(line)))));
  }
  if (PyByteArray_Check(line)) {
    // A bytearray can be resized or rewritten by its other holders, so the line is classified from
    // a private copy.
    std::string copy(PyByteArray_AS_STRING(line), static_cast<std::size_t>(PyByteArray_GET_SIZE(line)));
    return new_mime_type(mime_type::classify_captured_line(copy));
  }
  if (Py_IS_TYPE(line, &PyMemoryView_Type)) {
    // A memoryview may be strided or have several dimensions, so its memory is not one plain run
    // of bytes; tobytes() flattens it into a bytes object first.
    KS_PY_ASSIGN(Ref copy, checked(PyObject_CallMethod(line, "tobytes", nullptr)));
    // The macros below do no type check of their own, so the result has to be proved a bytes
    // object before they read it.
    if (!PyBytes_Check(copy.get())) return raise_downcast_error(copy.borrow(), &PyBytes_Type);
    return new_mime_type(mime_type::classify_captured_line(
        std::string_view(PyBytes_AS_STRING(copy.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(copy.get())))));
  }
  PyErr_SetString(PyExc_TypeError, "a captured line must be bytes, bytearray, or memoryview");
  return error_set();
}

PyResult<Ref> from_value(Call& c) {
  KS_PY_ASSIGN(MimeType mime, mime_type_from_python(c.arg(0)));
  return new_mime_type(std::move(mime));
}

Result<MimeType> read_json_mime(std::string_view text) {
  json::WireReader reader(text);
  KS_ASSIGN_OR_RETURN(json::WireKind kind, reader.peek_kind());
  // Peeking first lets the error say that a MIME type string was expected, where read_string would
  // have to report the wrong kind in its own words.
  if (kind != json::WireKind::String) return reader.invalid_type("a MIME type/subtype string");
  KS_ASSIGN_OR_RETURN(Text value, reader.read_string());
  auto mime = mime_type::mime_type_from_value(value.view());
  if (!mime) return reader.error(mime.error().message());
  // Run after the MIME type is checked, so an invalid type is reported ahead of anything wrong
  // with the text that follows the string.
  KS_TRY(reader.finish());
  return mime;
}

PyResult<Ref> from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(read_json_mime(text));
}

PyResult<Ref> mime_new(PyTypeObject* type, Call& c) {
  // MimeType() and MimeType(None) both keep this default. given(0) is tested first because an
  // omitted argument has no value to compare with None.
  MimeType value = KnownMime::OctetStream;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(value, mime_type_from_python(c.arg(0)));
  }
  return new_object<MimeTypeObject>(type, std::move(value));
}

// The result is a JSON string with its quotes, which from_json reads back; str() gives the same
// text without them.
PyResult<Ref> into_json(Borrowed self) {
  std::string out;
  json::write_json_string(out, value_of(self).text());
  return py_text(out);
}

PyResult<Ref> top_level(Borrowed self) { return py_text(value_of(self).top_level()); }
PyResult<Ref> subtype(Borrowed self) { return py_text(value_of(self).subtype()); }
// A MIME type has a top level and a subtype in every case, but this part and the three below may
// be absent, so they go through the optional form.
PyResult<Ref> structured_suffix(Borrowed self) { return py_optional_text(value_of(self).structured_suffix()); }
PyResult<Ref> extension(Borrowed self) { return py_optional_text(value_of(self).extension()); }
PyResult<Ref> content_coding(Borrowed self) { return py_optional_text(value_of(self).content_coding()); }
PyResult<Ref> format(Borrowed self) { return py_optional_text(value_of(self).format()); }

template <bool (MimeType::*Predicate)() const noexcept>
PyResult<Ref> predicate(Borrowed self) {
  // Each instantiation is a separate function, which lets the table register one row per core
  // predicate without a handwritten wrapper.
  return bool_object((value_of(self).*Predicate)());
}

// Both __hash__ and stable_hash start from this digest of the canonical text. It uses no
// per-process seed, unlike Python's own str hash, so it can be compared between runs.
uint64_t digest(Borrowed self) { return xxhash::xxh3_64(value_of(self).text()); }
PyResult<uint64_t> mime_hash(Borrowed self) { return digest(self); }
PyResult<Ref> stable_hash(Borrowed self) { return checked(PyLong_FromUnsignedLongLong(digest(self))); }

PyResult<Ref> mime_str(Borrowed self) { return py_text(value_of(self).text()); }

PyResult<Ref> mime_repr(Borrowed self) {
  std::string out = "MimeType.from_str(";
  // The canonical text is quoted as the argument of from_str, so the output reads as the call that
  // makes the value again.
  write_quoted(out, value_of(self).text());
  out.push_back(')');
  return py_text(out);
}

PyResult<Ref> mime_compare(Borrowed self, Borrowed other, int op) {
  // A str on the other side is not coerced: MimeType compared with "text/csv" gives
  // NotImplemented, and == then ends as False.
  if (!is_instance_of(other, mime_type_cell.get_or_panic())) return not_implemented();
  auto c = value_of(self) <=> value_of(other);
  // The ordering result can be compared only with a literal zero, so it is turned into the -1, 0
  // or 1 that compare_answer works from.
  return compare_answer(c < 0 ? -1 : (c > 0 ? 1 : 0), op);
}

PyResult<Ref> mime_copy(Borrowed self) { return new_mime_type(value_of(self)); }
// The memo is ignored; a deep copy does the same as __copy__.
PyResult<Ref> mime_deepcopy(Call& c) { return new_mime_type(value_of(c.self())); }

PyResult<Ref> mime_reduce(Borrowed self) {
  // Pickles as a call of from_str with the canonical text, with no second form to fall back on as
  // MediaType has.
  return reduce_through_from_str(mime_type_cell.get_or_panic(), value_of(self).text());
}

template <KnownMime K>
PyResult<Ref> known() {
  return new_mime_type(K);
}

template <KnownMime K>
MemberRow known_row() {
  // K must be a type with a name, because the optional is dereferenced unchecked. The name goes on
  // as a bare pointer without its length, so it has to end in a null character.
  return class_attribute(MimeType(K).name()->data(), &known<K>);
}

using M = Members<"MimeType">;

// A new KnownMime value appears as a class attribute only once it has a known_row here. Hash and
// comparison are set together, since CPython makes a type unhashable when it defines comparison
// alone.
const MemberRow kMimeMembers[] = {
    M::method<"infer_bytes(line)", &infer_bytes>("Classify one captured byte line, without a dictionary."),
    M::method<"infer_text(line)", &infer_text>("Classify one captured text line, without a dictionary."),
    M::method<"from_value(value)", &from_value>("Coerce a MimeType or MIME/extension string."),
    M::method<"from_str(value)", &from_text<&mime_type::mime_type_from_value>>(
        "Parse `type/subtype` text or a bare file name extension."),
    M::method<"from_extension(value)", &from_text<&mime_type::mime_type_from_extension>>(
        "Look up a file name extension, with or without its leading dot."),
    M::method<"from_content_type(value)", &from_content_type>(
        "Read the MIME type of an HTTP Content-Type value; its parameters are checked and dropped."),
    M::method<"from_content_coding(value)", &from_text<&mime_type::mime_type_from_content_coding>>(
        "Read one HTTP content-coding token."),
    M::method<"from_path(value)", &from_path>("Identify a path by the extension of its last component."),
    M::method<"from_local_path(value)", &from_local_path>(
        "Report the MIME type of one local path from the file system.\n\nAn existing directory is DIRECTORY; "
        "anything else is identified from its name, falling back to FILE. from_path alone cannot tell a "
        "container from a leaf because it never looks at the file system."),
    M::method<"from_json(value)", &from_json>("Read the JSON string that into_json writes."),
    M::method<"into_json($self)", &into_json>("Write the canonical text as one JSON string."),
    M::method<"is_known($self)", &predicate<&MimeType::is_known>>(
        "Return whether this is one of the known MIME types."),
    M::method<"is_filesystem($self)", &predicate<&MimeType::is_filesystem>>(
        "Return whether this names a file system entry, not a content format."),
    M::method<"is_directory($self)", &predicate<&MimeType::is_directory>>(
        "Return whether this names a directory rather than a leaf."),
    M::method<"is_io($self)", &predicate<&MimeType::is_io>>("Return whether this names readable content."),
    M::method<"is_tabular($self)", &predicate<&MimeType::is_tabular>>("Return whether this is a tabular format."),
    M::method<"is_encoding($self)", &predicate<&MimeType::is_encoding>>("Return whether this is a content coding."),
    M::method<"is_archive($self)", &predicate<&MimeType::is_archive>>("Return whether this is an archive format."),
    M::method<"is_binary($self)", &predicate<&MimeType::is_binary>>("Return whether this content is binary."),
    M::method<"is_application($self)", &predicate<&MimeType::is_application>>(),
    M::method<"is_audio($self)", &predicate<&MimeType::is_audio>>(),
    M::method<"is_font($self)", &predicate<&MimeType::is_font>>(),
    M::method<"is_haptics($self)", &predicate<&MimeType::is_haptics>>(),
    M::method<"is_image($self)", &predicate<&MimeType::is_image>>(),
    M::method<"is_message($self)", &predicate<&MimeType::is_message>>(),
    M::method<"is_model($self)", &predicate<&MimeType::is_model>>(),
    M::method<"is_multipart($self)", &predicate<&MimeType::is_multipart>>(),
    M::method<"is_text($self)", &predicate<&MimeType::is_text>>(),
    M::method<"is_video($self)", &predicate<&MimeType::is_video>>(),
    M::method<"is_textual($self)", &predicate<&MimeType::is_textual>>("Return whether this content is text."),
    M::method<"is_structured($self)", &predicate<&MimeType::is_structured>>(
        "Return whether this is a structured data format."),
    M::method<"stable_hash($self)", &stable_hash>("The process-independent 64-bit hash of the canonical text."),
    M::method<"__copy__($self)", &mime_copy>(),
    M::method<"__deepcopy__($self, _memo)", &mime_deepcopy>(),
    M::method<"__reduce__($self)", &mime_reduce>(),
    getter("top_level", &top_level),
    getter("subtype", &subtype),
    getter("structured_suffix", &structured_suffix),
    getter("extension", &extension),
    getter("content_coding", &content_coding),
    getter("format", &format),
    known_row<KnownMime::OctetStream>(), known_row<KnownMime::Directory>(), known_row<KnownMime::File>(),
    known_row<KnownMime::Json>(), known_row<KnownMime::JsonLines>(), known_row<KnownMime::Yaml>(),
    known_row<KnownMime::Toml>(), known_row<KnownMime::Csv>(), known_row<KnownMime::Tsv>(),
    known_row<KnownMime::Parquet>(), known_row<KnownMime::ArrowFile>(), known_row<KnownMime::ArrowStream>(),
    known_row<KnownMime::Avro>(), known_row<KnownMime::Orc>(), known_row<KnownMime::Puffin>(),
    known_row<KnownMime::PlainText>(), known_row<KnownMime::Ullink>(), known_row<KnownMime::Fix>(),
    known_row<KnownMime::FixUl>(), known_row<KnownMime::KeyValue>(), known_row<KnownMime::FixMl>(),
    known_row<KnownMime::Markdown>(), known_row<KnownMime::Html>(), known_row<KnownMime::Css>(),
    known_row<KnownMime::JavaScript>(), known_row<KnownMime::Xml>(), known_row<KnownMime::Pdf>(),
    known_row<KnownMime::Cbor>(), known_row<KnownMime::MessagePack>(), known_row<KnownMime::Protobuf>(),
    known_row<KnownMime::Sqlite3>(), known_row<KnownMime::Png>(), known_row<KnownMime::Jpeg>(),
    known_row<KnownMime::Gif>(), known_row<KnownMime::Webp>(), known_row<KnownMime::Svg>(),
    known_row<KnownMime::Mp3>(), known_row<KnownMime::Wav>(), known_row<KnownMime::Ogg>(),
    known_row<KnownMime::Flac>(), known_row<KnownMime::Mp4>(), known_row<KnownMime::Webm>(),
    known_row<KnownMime::Woff>(), known_row<KnownMime::Woff2>(), known_row<KnownMime::Ttf>(),
    known_row<KnownMime::Otf>(), known_row<KnownMime::Xls>(), known_row<KnownMime::Xlsx>(),
    known_row<KnownMime::Ods>(), known_row<KnownMime::Doc>(), known_row<KnownMime::Docx>(),
    known_row<KnownMime::Gzip>(), known_row<KnownMime::Zstd>(), known_row<KnownMime::Brotli>(),
    known_row<KnownMime::Zlib>(), known_row<KnownMime::Compress>(), known_row<KnownMime::Bzip2>(),
    known_row<KnownMime::Xz>(), known_row<KnownMime::Lz4>(), known_row<KnownMime::Snappy>(),
    known_row<KnownMime::Zip>(), known_row<KnownMime::SevenZip>(), known_row<KnownMime::Rar>(),
    known_row<KnownMime::Tar>(),
    M::constructor<"MimeType(value=None)", &mime_new>(),
    slot(Py_tp_repr, &unary_shim<&mime_repr>),
    slot(Py_tp_str, &unary_shim<&mime_str>),
    slot(Py_tp_richcompare, &richcompare_shim<&mime_compare>),
    slot(Py_tp_hash, &hash_shim<&mime_hash>),
};

// The size and the dealloc shim must name the same object type that new_object creates, here
// MimeTypeObject.
const ClassSpec kMimeSpec{"MimeType",
                          "An immutable validated canonical MIME `type/subtype` value.",
                          nullptr,
                          false,
                          sizeof(MimeTypeObject),
                          &dealloc_shim<MimeTypeObject>,
                          kMimeMembers};

}  // namespace

// Outside the unnamed namespace because other sources use this cell, for instance to test whether
// an argument is a MimeType.
TypeCell mime_type_cell{kMimeSpec};

PyResult<Ref> new_mime_type(mime_type::MimeType value) {
  return new_object<MimeTypeObject>(mime_type_cell.get_or_panic(), std::move(value));
}

// A MimeType is copied out as it is, without parsing again. A str goes through the same parser as
// from_str, so a bare extension is accepted wherever this coercion is used; other types, bytes
// among them, raise TypeError.
PyResult<mime_type::MimeType> mime_type_from_python(Borrowed value) {
  if (is_instance_of(value, mime_type_cell.get_or_panic())) return value_of(value);
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(value));
    auto mime = mime_type::mime_type_from_value(text);
    if (!mime) return render_error(std::move(mime.error()));
    return std::move(*mime);
  }
  PyErr_SetString(PyExc_TypeError, "expected a kestrum.MimeType or MIME/extension string");
  return error_set();
}

}  // namespace kestrum::py
