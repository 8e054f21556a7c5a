// The Python class MediaType: a base MIME type plus ordered transparent
// encodings and an optional charset; a read-only sequence of its encodings.
#include <string>
#include <vector>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"
#include "kestrum/json/writer.h"
#include "kestrum/hash/xxh3.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"
#include "kspy/glue/slots.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/uri/path_arg.h"

namespace kestrum::py {
namespace {

using charset::Charset;
using media_type::EncodingChain;
using media_type::MediaType;
using mime_type::KnownMime;
using mime_type::MimeType;

// Gives Python a mutable view of a core media type value that locks itself at its first hash.
// Constructors and coercions end in a new wrapper holding its own value; getters and predicates
// look at that value under a shared borrow, while mutators take an exclusive borrow, check the
// frozen flag and then assign a freshly built value. Text is the main written form, and JSON takes
// over in repr and pickling where the text would not read back as the same value. Iteration runs
// over a copy held by a second class, so it does not depend on the source object afterwards.
// Failures of the core library are rendered into Python exceptions before they leave.
struct MediaValue {
  MediaType media;
  bool frozen = false;
};

using MediaObject = MutableObject<MediaValue>;

// Holds its own media value, copied when iteration starts, so a later mutation of the source
// object does not change what is yielded. The position is the index of the next encoding and stops
// at the number of encodings.
struct IteratorValue {
  MediaType media;
  std::size_t position = 0;
};

using IteratorObject = MutableObject<IteratorValue>;

// Does no type test for the caller: it is used on self, or on a value that is_instance_of has
// already accepted as a MediaType.
MediaObject* object_of(Borrowed self) { return as_object<MediaObject>(self); }

// Runs f on the value while a shared borrow is held. The borrow ends when this call returns, so f
// must build a finished Python object and not hand back a view into the media value. If the borrow
// cannot be taken, f does not run and the error goes to the caller.
template <class F>
PyResult<Ref> read(Borrowed self, F&& f) {
  MediaObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return f(o->value.media);
}

// Sets the Python exception and returns the matching marker, so a function with any PyResult type
// can return this call directly.
std::unexpected<ErrorSet> frozen_error() {
  PyErr_SetString(PyExc_TypeError, "a hashed MediaType is frozen; copy it before mutation");
  return error_set();
}

// Joins the core's error style to Python's: a failed Result becomes a raised exception, a good one
// moves into a new, unfrozen wrapper.
PyResult<Ref> answer(Result<MediaType> media) {
  if (!media) return render_error(std::move(media.error()));
  return new_media_type(std::move(*media));
}

// The encodings of a Python iterable of MIME types or texts, checked.
PyResult<std::vector<MimeType>> mime_list_from_python(Borrowed values) {
  // A str is itself iterable, so without this test "gzip" would be walked as the four items "g",
  // "z", "i" and "p", and the error would speak of a letter and not of the missing list.
  if (PyUnicode_Check(values.get())) {
    PyErr_SetString(PyExc_TypeError, "encodings must be an iterable of MimeType values or strings, not one string");
    return error_set();
  }
  Ref iterator = Ref::steal(PyObject_GetIter(values.get()));
  if (!iterator) return error_set();
  std::vector<MimeType> out;
  while (true) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    // PyIter_Next answers null both at the end and on failure. Only a pending exception tells the
    // two apart, so it must be checked before the loop ends as a success.
    if (!item) {
      if (PyErr_Occurred()) return error_set();
      break;
    }
    // Each item may be a MimeType or a str. The first one that fails to convert ends the walk, and
    // the values gathered so far are dropped with the vector.
    KS_PY_ASSIGN(MimeType mime, mime_type_from_python(item.borrow()));
    out.push_back(std::move(mime));
  }
  return out;
}

// Items are converted first and the list as a whole is judged afterwards by build_encoding_chain.
// Callers must allow for a null chain, which stands for no encodings.
PyResult<EncodingChain> chain_from_python(Borrowed values) {
  KS_PY_ASSIGN(std::vector<MimeType> codings, mime_list_from_python(values));
  Result<EncodingChain> chain = media_type::build_encoding_chain(std::move(codings));
  if (!chain) return render_error(std::move(chain.error()));
  return std::move(*chain);
}

// ---- Constructors ------------------------------------------------------------

PyResult<Ref> media_new(PyTypeObject* type, Call& c) {
  // MediaType() and MediaType(None) both keep this default; any other argument replaces it through
  // the shared coercion.
  MediaType value(KnownMime::OctetStream);
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(value, media_type_from_python(c.arg(0)));
  }
  // Uses the type Python asked to construct, where new_media_type takes the one from the type
  // cell.
  return new_object<MediaObject>(type, MediaValue{std::move(value)});
}

// Given a MediaType, this makes a second wrapper with the same value. The frozen flag is not part
// of what is copied, so the result can be changed even when the argument was hashed.
PyResult<Ref> from_value(Call& c) {
  KS_PY_ASSIGN(MediaType media, media_type_from_python(c.arg(0)));
  return new_media_type(std::move(media));
}

PyResult<Ref> from_str(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(media_type::parse_media_type(text));
}

PyResult<Ref> from_parts(Call& c) {
  // The base is converted before the iterable is touched, so with both arguments bad the error is
  // the one for the base, and an iterator passed in has not been consumed.
  KS_PY_ASSIGN(MimeType base, mime_type_from_python(c.arg(0)));
  KS_PY_ASSIGN(EncodingChain chain, chain_from_python(c.arg(1)));
  return new_media_type(MediaType(std::move(base), std::move(chain)));
}

// The extension walk over single extensions, as for file names.
MediaType walk_extensions(const std::vector<std::string>& pieces) {
  // The walk works on file names, so a stem is needed in front of the extensions: the pieces "csv"
  // and "gz" become "x.csv.gz". An empty list leaves "x", a name with no extension.
  std::string name = "x";
  for (const std::string& piece : pieces) name.append(".").append(piece);
  return media_type::media_type_from_filename(name);
}

// The lookup answers a media type and not a Result, so text that is no known extension raises
// nothing at this point.
PyResult<Ref> from_extension(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return new_media_type(media_type::media_type_from_extension(text));
}

PyResult<Ref> from_extensions(Call& c) {
  KS_PY_ASSIGN(std::vector<Text> given, strings_from_python(c.arg(0), "extensions"));
  std::vector<std::string> pieces;
  pieces.reserve(given.size());
  for (const Text& t : given) {
    std::string_view piece = t.view();
    // One leading dot is dropped, so ".gz" and "gz" are the same piece. With "..gz" a dot remains,
    // and the next test turns the piece into an empty one, as it does for "tar.gz".
    if (piece.starts_with(".")) piece.remove_prefix(1);
    // A piece holding a separator is no extension: it clears the walk.
    pieces.emplace_back(piece.find_first_of("./\\") == std::string_view::npos ? piece : std::string_view());
  }
  return new_media_type(walk_extensions(pieces));
}

PyResult<Ref> from_file_name(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return new_media_type(media_type::media_type_from_filename(text));
}

PyResult<Ref> from_path(Call& c) {
  KS_PY_ASSIGN(std::string path, path_text_from_python(c.arg(0)));
  // The steps below narrow this view without copying; it points into the string above, which has
  // to stay alive until the media type is built.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Without a slash rfind answers npos, and adding 1 wraps it to 0, so the whole text is the name.
  // With one, "data/a.csv.gz" gives "a.csv.gz".
  std::string_view name = p.substr(p.rfind('/') + 1);
  // A path of "/" keeps its single slash in the loop above and so gives an empty name. That and
  // the two dot names are not file names, so they answer the octet-stream default and raise
  // nothing.
  if (name.empty() || name == "." || name == ".." || name == "/") return new_media_type(MediaType(KnownMime::OctetStream));
  return new_media_type(media_type::media_type_from_filename(name));
}

PyResult<Ref> from_content_headers(Call& c) {
  // Both headers stay optional on the way to the core, so a header that was not given is not
  // confused with one whose value is empty text.
  KS_PY_ASSIGN(std::optional<std::string_view> type, c.optional<std::string_view>(0));
  KS_PY_ASSIGN(std::optional<std::string_view> encoding, c.optional<std::string_view>(1));
  return answer(media_type::media_type_from_content_headers(type, encoding));
}

// ---- JSON --------------------------------------------------------------------

Result<MimeType> read_mime_string(json::WireReader& r) {
  KS_ASSIGN_OR_RETURN(Text text, r.read_string());
  auto mime = mime_type::mime_type_from_value(text.view());
  if (!mime) return r.error(mime.error().message());
  return mime;
}

// Accepts two shapes: an object with named fields, or an array with base, charset and encodings by
// position. Both fill the same three locals, and the value is built once at the end, so a failure
// on the way leaves nothing half made.
Result<MediaType> read_json_media(std::string_view text) {
  json::WireReader r(text);
  // Optional so that the object branch can tell from it whether a base was already read, for a
  // repeated field, and whether one was read at all, for a missing field.
  std::optional<MimeType> base;
  std::optional<Charset> charset;
  std::vector<MimeType> codings;
  auto read_charset = [&]() -> Status {
    KS_ASSIGN_OR_RETURN(bool null, r.read_null());
    // JSON null is accepted and leaves the charset undeclared, the same result as leaving the
    // field out.
    if (null) return ok();
    KS_ASSIGN_OR_RETURN(Text name, r.read_string());
    auto parsed = charset::parse_charset(name.view());
    if (!parsed) return r.error(parsed.error().message());
    charset = *parsed;
    return ok();
  };
  auto read_codings = [&]() -> Status {
    KS_TRY(r.begin_array("a list of MIME types"));
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      KS_ASSIGN_OR_RETURN(MimeType coding, read_mime_string(r));
      codings.push_back(std::move(coding));
    }
    return r.end_array();
  };
  KS_ASSIGN_OR_RETURN(json::WireKind kind, r.peek_kind());
  // In the array form only the base is required: ["text/csv"] and ["text/csv", null] are both
  // read, and the parts left out keep their empty start values. The encodings are looked for only
  // after a charset position, so null must hold that place when no charset is meant.
  if (kind == json::WireKind::Array) {
    KS_TRY(r.begin_array("struct MediaType"));
    KS_ASSIGN_OR_RETURN(bool has_base, r.next_element());
    if (!has_base) return r.error(json::invalid_length_message(0, "struct MediaType with 3 elements"));
    KS_ASSIGN_OR_RETURN(base, read_mime_string(r));
    KS_ASSIGN_OR_RETURN(bool has_charset, r.next_element());
    if (has_charset) {
      KS_TRY(read_charset());
      KS_ASSIGN_OR_RETURN(bool has_codings, r.next_element());
      if (has_codings) KS_TRY(read_codings());
    }
    KS_TRY(r.end_array());
  } else {
    // Every kind other than an array arrives here, so it is begin_object that has to deal with
    // text holding neither shape.
    KS_TRY(r.begin_object("struct MediaType"));
    // Flags are needed because the values cannot show a repeat: after "charset":null or
    // "encodings":[] the locals look untouched. With the flag, a second charset field is refused
    // even if the first was null.
    bool seen_charset = false, seen_codings = false;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
      if (!key) break;
      if (key->view() == "base") {
        if (base) return r.error(json::duplicate_field_message("base"));
        KS_ASSIGN_OR_RETURN(base, read_mime_string(r));
      } else if (key->view() == "charset") {
        if (seen_charset) return r.error(json::duplicate_field_message("charset"));
        seen_charset = true;
        KS_TRY(read_charset());
      } else if (key->view() == "encodings") {
        if (seen_codings) return r.error(json::duplicate_field_message("encodings"));
        seen_codings = true;
        KS_TRY(read_codings());
      } else {
        // Unknown fields are allowed, but their value must still be read past, or the next key
        // would be looked for in the middle of it.
        KS_TRY(r.skip_value());
      }
    }
    KS_TRY(r.end_object());
    // Fields may come in any order, so a missing base is known only once the object has ended.
    if (!base) return r.error(json::missing_field_message("base"));
  }
  // The reader is finished before the encodings are judged as a list, so an error in the JSON text
  // itself is reported ahead of an unacceptable chain.
  KS_TRY(r.finish());
  auto chain = media_type::build_encoding_chain(std::move(codings));
  if (!chain) return r.error(chain.error().message());
  // Both branches have returned an error by now if no base was read, so the dereference of base
  // holds a value.
  return MediaType(std::move(*base), std::move(*chain), charset);
}

PyResult<Ref> from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return answer(read_json_media(text));
}

// Writes the object form that read_json_media accepts. The charset field is left out when none is
// declared, while encodings is written even when empty: a bare text/csv gives
// {"base":"text/csv","encodings":[]}.
std::string media_json(const MediaType& m) {
  std::string out = "{\"base\":";
  json::write_json_string(out, m.base().text());
  if (auto cs = m.charset()) {
    out.append(",\"charset\":");
    json::write_json_string(out, charset::charset_name(*cs).view());
  }
  out.append(",\"encodings\":[");
  bool first = true;
  for (const MimeType& coding : m.encodings()) {
    if (!first) out.push_back(',');
    first = false;
    json::write_json_string(out, coding.text());
  }
  out.append("]}");
  return out;
}

PyResult<Ref> into_json(Borrowed self) {
  return read(self, [](const MediaType& m) { return py_text(media_json(m)); });
}

// Whether from_str rebuilds the value from its text. Media text is also read
// as a file name when its base is not a registered type, so a custom base
// such as "tion/vnd.x.parquet" would read back as another type; such values
// go through the JSON form, which reads every MIME type as written.
bool text_reads_back(const MediaType& m) {
  // Costs a full write and parse at each call. Text that fails to parse and text that parses to a
  // different value both count as not reading back.
  Result<MediaType> again = media_type::parse_media_type(m.to_string());
  return again && *again == m;
}

// ---- Getters -------------------------------------------------------------------

PyResult<Ref> get_base(Borrowed self) {
  return read(self, [](const MediaType& m) { return new_mime_type(m.base()); });
}

// Answers a new tuple in the order the encodings were applied, innermost first. Being a tuple, it
// gives callers no way to change the media type through it.
PyResult<Ref> get_encodings(Borrowed self) {
  return read(self, [](const MediaType& m) -> PyResult<Ref> {
    KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(m.encodings().size()))));
    Py_ssize_t i = 0;
    for (const MimeType& coding : m.encodings()) {
      KS_PY_ASSIGN(Ref item, new_mime_type(coding));
      // PyTuple_SET_ITEM takes over the reference, so the item is released into it. If a later
      // item fails, the Ref frees the partly filled tuple, whose open slots are null.
      PyTuple_SET_ITEM(tuple.get(), i++, item.release());
    }
    return tuple;
  });
}

PyResult<Ref> get_encoding(Borrowed self) {
  return read(self, [](const MediaType& m) -> PyResult<Ref> {
    // The last element is the outermost encoding, the first one to undo when decoding. Without
    // encodings the answer is None.
    if (m.encodings().empty()) return Ref::none();
    return new_mime_type(m.encodings().back());
  });
}

PyResult<Ref> get_charset(Borrowed self) {
  return read(self, [](const MediaType& m) -> PyResult<Ref> {
    if (!m.charset()) return Ref::none();
    // The name comes from the stored charset and not from the text it was set with, so an accepted
    // alias may be answered under another spelling.
    return py_text(charset::charset_name(*m.charset()).view());
  });
}

PyResult<Ref> get_extension(Borrowed self) {
  return read(self, [](const MediaType& m) -> PyResult<Ref> {
    std::optional<std::string_view> e;
    // The outermost encoding decides first: a CSV under gzip answers the gzip extension. The base
    // is asked when there is no encoding, and also when the last encoding has no extension of its
    // own.
    if (!m.encodings().empty()) e = m.encodings().back().extension();
    if (!e) e = m.base().extension();
    if (!e) return Ref::none();
    return py_text(*e);
  });
}

PyResult<Ref> get_extensions(Borrowed self) {
  return read(self, [](const MediaType& m) -> PyResult<Ref> {
    // Parts without an extension are skipped, so the final length is not known beforehand and the
    // list grows from empty. It can therefore be shorter than the encodings plus one.
    KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
    auto add = [&](std::optional<std::string_view> e) -> PyStatus {
      if (!e) return {};
      KS_PY_ASSIGN(Ref text, py_text(*e));
      // PyList_Append takes its own reference, unlike the tuple macro, so text keeps its reference
      // and drops it on return.
      if (PyList_Append(list.get(), text.get()) < 0) return error_set();
      return {};
    };
    KS_PY_TRY(add(m.base().extension()));
    for (const MimeType& coding : m.encodings()) KS_PY_TRY(add(coding.extension()));
    return list;
  });
}

// ---- Mutators ------------------------------------------------------------------

template <class F>
PyResult<Ref> mutate(Borrowed self, F&& f) {
  MediaObject* o = object_of(self);
  // Held while f runs, so no other borrow of this object should overlap with the change. It is the
  // counterpart of the shared borrow in read.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  // Checked after the borrow and before f, so a hashed object refuses the change before the
  // callbacks convert or assign anything.
  if (o->value.frozen) return frozen_error();
  return f(o->value.media);
}

PyResult<Ref> set_base(Call& c) {
  return mutate(c.self(), [&](MediaType& m) -> PyResult<Ref> {
    KS_PY_ASSIGN(MimeType base, mime_type_from_python(c.arg(0)));
    // The base cannot be swapped alone, so a whole value is built around the existing chain and
    // charset. The conversion above returns first on failure, which leaves the old value in place.
    m = MediaType(std::move(base), m.encoding_chain(), m.charset());
    return Ref::none();
  });
}

PyResult<Ref> set_encodings(Call& c) {
  return mutate(c.self(), [&](MediaType& m) -> PyResult<Ref> {
    KS_PY_ASSIGN(EncodingChain chain, chain_from_python(c.arg(0)));
    auto now = m.encodings();
    // A null chain has no begin or end to compare, so it equals the present encodings only when
    // there are none. The four-iterator form of std::equal also compares lengths, so a list that
    // merely starts the same counts as different.
    bool same = chain ? std::equal(now.begin(), now.end(), chain->begin(), chain->end()) : now.empty();
    // An equal list keeps the present value as it is; otherwise base and charset are carried over
    // around the new chain.
    if (!same) m = MediaType(m.base(), std::move(chain), m.charset());
    return Ref::none();
  });
}

PyResult<Ref> set_charset(Call& c) {
  // Stays empty for None, which the callback below takes as the request to clear the charset. An
  // argument that is not text fails here, before the borrow.
  std::optional<std::string_view> name;
  if (c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
    name = text;
  }
  return mutate(c.self(), [&](MediaType& m) -> PyResult<Ref> {
    std::optional<Charset> charset;
    if (name) {
      auto parsed = charset::parse_charset(*name);
      // An unknown name returns before the assignment, so the charset declared earlier survives a
      // failed call.
      if (!parsed) return render_error(std::move(parsed.error()));
      charset = *parsed;
    }
    m = MediaType(m.base(), m.encoding_chain(), charset);
    return Ref::none();
  });
}

PyResult<Ref> push_encoding(Call& c) {
  return mutate(c.self(), [&](MediaType& m) -> PyResult<Ref> {
    KS_PY_ASSIGN(MimeType coding, mime_type_from_python(c.arg(0)));
    // This path builds the chain itself and does not go through build_encoding_chain, so the test
    // has to stand here. The reported position is the index the new encoding would have had: 2
    // when two are already applied.
    if (!coding.is_encoding()) {
      return render_error(Error::parse("media type encoding", m.encodings().size(),
                                       Text::from_static("expected a MIME type whose is_encoding predicate is true")));
    }
    // The chain is shared and constant, and copies of this media type may point to the same one.
    // Appending to a copy keeps the new encoding out of those.
    std::vector<MimeType> codings(m.encodings().begin(), m.encodings().end());
    codings.push_back(std::move(coding));
    m = MediaType(m.base(), std::make_shared<const std::vector<MimeType>>(std::move(codings)), m.charset());
    return Ref::none();
  });
}

PyResult<Ref> clear_encodings(Borrowed self) {
  return mutate(self, [&](MediaType& m) -> PyResult<Ref> {
    bool had = !m.encodings().empty();
    // A null chain is the form for no encodings. The flag was taken before this line because the
    // answer is about the state before the call.
    if (had) m = MediaType(m.base(), nullptr, m.charset());
    return bool_object(had);
  });
}

// ---- Predicates ----------------------------------------------------------------

template <bool (MimeType::*Predicate)() const noexcept>
PyResult<Ref> base_predicate(Borrowed self) {
  // The predicate is a template argument, so each one becomes a plain function the member table
  // can name. It asks the base alone: a tabular base stays tabular under gzip, and is_encoding
  // speaks of the base and not of the applied encodings.
  return read(self, [](const MediaType& m) { return PyResult<Ref>(bool_object((m.base().*Predicate)())); });
}

PyResult<Ref> is_encoded(Borrowed self) {
  return read(self, [](const MediaType& m) { return PyResult<Ref>(bool_object(!m.encodings().empty())); });
}

PyResult<Ref> is_binary(Borrowed self) {
  return read(self, [](const MediaType& m) {
    // Differs from the plain base predicates: any encoding makes the stored bytes binary, even
    // over a text base, and then the base is not asked.
    return PyResult<Ref>(bool_object(!m.encodings().empty() || m.base().is_binary()));
  });
}

// ---- Sequence, text, identity ----------------------------------------------------

PyResult<uint64_t> media_length(Borrowed self) {
  MediaObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value.media.encodings().size();
}

PyResult<Ref> media_item(Borrowed self, Borrowed key) {
  // Runs before the borrow is taken, because an __index__ method may be Python code that uses this
  // same object. A key that is no integer, such as a slice, fails here.
  Ref index_object = Ref::steal(PyNumber_Index(key.get()));
  if (!index_object) {
    note_processing("index");
    return error_set();
  }
  Py_ssize_t given = PyLong_AsSsize_t(index_object.get());
  // -1 is also a valid index, so it means failure only with an exception pending, as when the
  // integer does not fit.
  if (given == -1 && PyErr_Occurred()) return error_set();
  return read(self, [&](const MediaType& m) -> PyResult<Ref> {
    auto size = static_cast<Py_ssize_t>(m.encodings().size());
    // Negative indexes count from the end: with two encodings -1 becomes 1, while -3 becomes -1
    // and is refused by the range test.
    Py_ssize_t i = given < 0 ? given + size : given;
    if (i < 0 || i >= size) {
      PyErr_SetObject(PyExc_IndexError, index_object.get());
      return error_set();
    }
    return new_mime_type(m.encodings()[static_cast<std::size_t>(i)]);
  });
}

PyResult<bool> media_contains(Borrowed self, Borrowed item) {
  PyResult<MimeType> wanted = mime_type_from_python(item);
  if (!wanted) {
    // A value that cannot be read as a MIME type cannot be among the encodings, so the answer is
    // False. The exception must be cleared, since CPython does not allow a normal result with an
    // error still set.
    PyErr_Clear();
    return false;
  }
  MediaObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  for (const MimeType& coding : o->value.media.encodings()) {
    if (coding == *wanted) return true;
  }
  return false;
}

PyResult<Ref> media_iter(Borrowed self) {
  MediaObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  // Copies the media value into the iterator while the borrow is held; after this return the
  // iterator no longer needs the source object.
  return new_object<IteratorObject>(media_type_iterator_cell.get_or_panic(), IteratorValue{o->value.media});
}

PyResult<Ref> media_str(Borrowed self) {
  return read(self, [](const MediaType& m) { return py_text(m.to_string()); });
}

// A call that rebuilds an equal value when evaluated.
PyResult<Ref> media_repr(Borrowed self) {
  return read(self, [](const MediaType& m) {
    // Decided once, so that the constructor name and the quoted text below cannot disagree.
    const bool plain = text_reads_back(m);
    std::string out = plain ? "MediaType.from_str(" : "MediaType.from_json(";
    write_python_quoted(out, plain ? m.to_string() : media_json(m));
    out.push_back(')');
    return py_text(out);
  });
}

PyResult<Ref> media_compare(Borrowed self, Borrowed other, int op) {
  // NotImplemented lets Python try the other operand, and for == fall back to identity. A str is
  // not coerced, so comparing with text does not compare media types.
  if (!is_instance_of(other, media_type_cell.get_or_panic())) return not_implemented();
  MediaObject* a = object_of(self);
  MediaObject* b = object_of(other);
  KS_PY_ASSIGN(SharedBorrow hold_a, SharedBorrow::take(a->borrow));
  // Comparing an object with itself takes a single borrow. The second one is moved out to this
  // optional because it has to last beyond the if block, until the comparison is done.
  std::optional<SharedBorrow> hold_b;
  if (a != b) {
    KS_PY_ASSIGN(SharedBorrow taken, SharedBorrow::take(b->borrow));
    hold_b.emplace(std::move(taken));
  }
  return compare_answer(media_type::compare_media_types(a->value.media, b->value.media), op);
}

PyResult<uint64_t> media_hash(Borrowed self) {
  MediaObject* o = object_of(self);
  // Exclusive although hashing looks like reading, because the frozen flag is written here.
  // Nothing in this class sets it back, so a key in a dict keeps its hash.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  o->value.frozen = true;
  return xxhash::xxh3_64(o->value.media.to_string());
}

// The same digest that __hash__ starts from, but without freezing, so the answer changes if the
// media type is mutated later.
PyResult<Ref> stable_hash(Borrowed self) {
  return read(self, [](const MediaType& m) {
    return checked(PyLong_FromUnsignedLongLong(xxhash::xxh3_64(m.to_string())));
  });
}

// The copy starts unfrozen, which makes copying the way to get a changeable value from a hashed
// one.
PyResult<Ref> media_copy(Borrowed self) {
  return read(self, [](const MediaType& m) { return new_media_type(m); });
}

// The memo argument is accepted for the protocol and ignored; a deep copy is the same as a shallow
// one.
PyResult<Ref> media_deepcopy(Call& c) { return media_copy(c.self()); }

PyResult<Ref> media_reduce(Borrowed self) {
  return read(self, [](const MediaType& m) -> PyResult<Ref> {
    // The frozen flag is not part of either pickled form, so an unpickled value can be changed
    // until it is hashed itself.
    if (text_reads_back(m)) return reduce_through_from_str(media_type_cell.get_or_panic(), m.to_string());
    KS_PY_ASSIGN(Ref from_json, checked(PyObject_GetAttrString(
                                    reinterpret_cast<PyObject*>(media_type_cell.get_or_panic()), "from_json")));
    const std::string text = media_json(m);
    // Builds the pair pickle expects, a callable and its argument tuple. The O code adds a
    // reference of its own, so from_json may be dropped here, and s# takes the length as a
    // Py_ssize_t, hence the cast.
    return checked(Py_BuildValue("(O(s#))", from_json.get(), text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

// ---- The iterator ---------------------------------------------------------------

PyObject* iterator_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    IteratorObject* o = as_object<IteratorObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    auto codings = o->value.media.encodings();
    if (o->value.position >= codings.size()) return {};
    KS_PY_ASSIGN(Ref item, new_mime_type(codings[o->value.position]));
    // Advanced after the item exists, so a failed creation does not skip an encoding: the next
    // call tries the same one again.
    ++o->value.position;
    answer = item.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

PyResult<Ref> iterator_length_hint(Borrowed self) {
  IteratorObject* o = as_object<IteratorObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  std::size_t size = o->value.media.encodings().size();
  // Both numbers are unsigned, so the comparison keeps the difference from wrapping. After one of
  // three encodings was taken the hint is 2.
  return checked(PyLong_FromSize_t(size > o->value.position ? size - o->value.position : 0));
}

using M = Members<"MediaType">;
using IM = Members<"PyMediaTypeIterator">;

// Rows whose signature starts with $self work on an instance; the from_ rows make a value without
// one. Comparison and hash are both set because CPython makes a type unhashable when it defines
// comparison alone.
const MemberRow kMediaMembers[] = {
    M::method<"from_value(value)", &from_value>("Coerce a MediaType, a MimeType or media text."),
    M::method<"from_str(value)", &from_str>("Read media text, a MIME type, an extension, a file name or a path."),
    M::method<"from_parts(base, encodings)", &from_parts>("Build a media type from a base and its encodings."),
    M::method<"from_extension(value)", &from_extension>("Read one file name extension."),
    M::method<"from_extensions(value)", &from_extensions>("Walk file name extensions in order."),
    M::method<"from_file_name(value)", &from_file_name>("Read the extensions of a file name."),
    M::method<"from_path(value)", &from_path>("Read the extensions of a path's last component."),
    M::method<"from_content_headers(content_type=None, content_encoding=None)", &from_content_headers>(
        "Read HTTP Content-Type and Content-Encoding values."),
    M::method<"from_json(value)", &from_json>("Read the JSON form that into_json writes."),
    M::method<"into_json($self)", &into_json>("Write the JSON form: base, charset when declared, encodings."),
    M::method<"set_base($self, value)", &set_base>("Replace the base MIME type."),
    M::method<"set_encodings($self, values)", &set_encodings>("Replace the encodings; an empty list removes them."),
    M::method<"set_charset($self, value)", &set_charset>(
        "Declare, or clear with `None`, the charset this media type's bytes are in."),
    M::method<"push_encoding($self, value)", &push_encoding>("Append one encoding as the new outermost."),
    M::method<"clear_encodings($self)", &clear_encodings>("Remove every encoding; answer whether there were any."),
    M::method<"is_encoded($self)", &is_encoded>("Return whether at least one encoding is applied."),
    M::method<"is_binary($self)", &is_binary>("Return whether the stored bytes are binary."),
    M::method<"is_application($self)", &base_predicate<&MimeType::is_application>>(),
    M::method<"is_audio($self)", &base_predicate<&MimeType::is_audio>>(),
    M::method<"is_font($self)", &base_predicate<&MimeType::is_font>>(),
    M::method<"is_haptics($self)", &base_predicate<&MimeType::is_haptics>>(),
    M::method<"is_image($self)", &base_predicate<&MimeType::is_image>>(),
    M::method<"is_message($self)", &base_predicate<&MimeType::is_message>>(),
    M::method<"is_model($self)", &base_predicate<&MimeType::is_model>>(),
    M::method<"is_multipart($self)", &base_predicate<&MimeType::is_multipart>>(),
    M::method<"is_text($self)", &base_predicate<&MimeType::is_text>>(),
    M::method<"is_video($self)", &base_predicate<&MimeType::is_video>>(),
    M::method<"is_textual($self)", &base_predicate<&MimeType::is_textual>>(),
    M::method<"is_structured($self)", &base_predicate<&MimeType::is_structured>>(),
    M::method<"is_tabular($self)", &base_predicate<&MimeType::is_tabular>>(),
    M::method<"is_io($self)", &base_predicate<&MimeType::is_io>>(),
    M::method<"is_encoding($self)", &base_predicate<&MimeType::is_encoding>>(),
    M::method<"is_archive($self)", &base_predicate<&MimeType::is_archive>>(),
    M::method<"stable_hash($self)", &stable_hash>("The process-independent 64-bit hash of the media text."),
    M::method<"__copy__($self)", &media_copy>(),
    M::method<"__deepcopy__($self, _memo)", &media_deepcopy>(),
    M::method<"__reduce__($self)", &media_reduce>(),
    getter("base", &get_base),
    getter("encodings", &get_encodings),
    getter("encoding", &get_encoding),
    getter("charset", &get_charset, "The declared charset, or `None` where the media type declares none."),
    getter("extension", &get_extension),
    getter("extensions", &get_extensions),
    M::constructor<"MediaType(value=None)", &media_new>(),
    slot(Py_tp_repr, &unary_shim<&media_repr>),
    slot(Py_tp_str, &unary_shim<&media_str>),
    slot(Py_tp_richcompare, &richcompare_shim<&media_compare>),
    slot(Py_tp_hash, &hash_shim<&media_hash>),
    slot(Py_sq_length, &length_shim<&media_length>),
    slot(Py_mp_length, &length_shim<&media_length>),
    slot(Py_mp_subscript, &binary_shim<&media_item>),
    slot(Py_sq_contains, &contains_shim<&media_contains>),
    slot(Py_tp_iter, &unary_shim<&media_iter>),
};

// The size and the dealloc shim must name the same object type that new_object creates for this
// class.
const ClassSpec kMediaSpec{"MediaType",
                           "A base MIME type plus ordered transparent encodings.\n\nThe Python view stays mutable until "
                           "it is first hashed; hashing locks that one wrapper so its value can no longer change while "
                           "it is used as a mapping key. Copies and deserialized values are independent, unlocked "
                           "wrappers.",
                           nullptr,
                           false,
                           sizeof(MediaObject),
                           &dealloc_shim<MediaObject>,
                           kMediaMembers};

// Returning itself from iter() is what the iterator protocol asks for, and it also means a second
// loop goes on where the first stopped. There is no constructor row; media_iter creates the
// instances.
const MemberRow kIteratorMembers[] = {
    IM::method<"__length_hint__($self)", &iterator_length_hint>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &iterator_next),
};

const ClassSpec kIteratorSpec{"PyMediaTypeIterator",
                              "Owning single-pass iterator over a media value's ordered encodings.",
                              nullptr,
                              false,
                              sizeof(IteratorObject),
                              &dealloc_shim<IteratorObject>,
                              kIteratorMembers};

}  // namespace

// The cells stand outside the unnamed namespace because the header declares them for other
// sources, and after the specs they are built from.
TypeCell media_type_cell{kMediaSpec};
TypeCell media_type_iterator_cell{kIteratorSpec};

PyResult<Ref> new_media_type(media_type::MediaType value) {
  return new_object<MediaObject>(media_type_cell.get_or_panic(), MediaValue{std::move(value)});
}

// The single coercion behind the constructor and from_value. Order matters little, as the three
// accepted kinds are separate Python types, but each test must pass before the object is viewed as
// that kind.
PyResult<media_type::MediaType> media_type_from_python(Borrowed value) {
  if (is_instance_of(value, media_type_cell.get_or_panic())) {
    MediaObject* o = object_of(value);
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    // The result is copied while the borrow is still held, so the caller gets a value of its own
    // that later mutations of the object do not reach.
    return o->value.media;
  }
  if (is_instance_of(value, mime_type_cell.get_or_panic())) {
    KS_PY_ASSIGN(MimeType base, mime_type_from_python(value));
    // A MimeType becomes the base with no encodings, even when it names an encoding such as gzip
    // itself.
    return MediaType(std::move(base));
  }
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(value));
    auto media = media_type::parse_media_type(text);
    if (!media) return render_error(std::move(media.error()));
    return std::move(*media);
  }
  PyErr_SetString(PyExc_TypeError, "expected a kestrum.MediaType, kestrum.MimeType, or media string");
  return error_set();
}

}  // namespace kestrum::py
