// The IOBase class: construction, the byte surface, the lifecycle, the
// identity properties, digests, the native Arrow files and the cursor of
// any handle, and the one class table the member files join into.
#include <cmath>
#include <cstring>
#include <vector>

#include "kestrum/coded/coded.h"
#include "kestrum/error/quoted.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/iobase/derived.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/fs_uri.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/log/log.h"
#include "kestrum/media/local_target.h"
#include "kestrum/media/media.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/path.h"
#include "kestrum/zip/location.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/hash/hash_objects.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/module.h"
#include "kspy/pyfs/python_filesystem.h"
#include "kspy/storage/arguments.h"
#include "kspy/storage/io_base_access.h"
#include "kspy/storage/object_store_class.h"
#include "kspy/storage/record_members.h"
#include "kspy/storage/record_writes.h"
#include "kspy/uri/path_arg.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py::storage {
namespace {

using iobase::HandleKind;
using iobase::StorageKind;

// ---- Construction ------------------------------------------------------------

PyResult<Ref> buffer_object(std::string bytes, std::optional<media_type::MediaType> media) {
  // The label goes onto the buffer before new_described_handle_object runs, because that call
  // picks the coding and record wrappers and returns the finished Python object. Without a label
  // the buffer keeps whatever media type it starts with.
  auto buffer = std::make_unique<holder::Buffer>(bytes);
  if (media) buffer->set_media_type(std::move(*media));
  return new_described_handle_object(IOBaseVariant(HandleKind::Buffer, std::move(buffer)));
}

// A file-like object is read: its own bytes are the content, whatever its
// `name` says; a str name only labels the content with the media type its
// extension spells.
PyResult<Ref> from_file_like(Borrowed value) {
  std::optional<media_type::MediaType> label;
  // The name is optional, so a failed lookup of any kind is cleared and the content is simply left
  // unlabelled. A name that is not a str is ignored too, such as the integer 3 that open(3) gives
  // its file object.
  Ref name = Ref::steal(PyObject_GetAttrString(value.get(), "name"));
  if (!name) PyErr_Clear();
  if (name && PyUnicode_Check(name.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(name.borrow()));
    // The label is taken from the name's text alone; nothing is opened or looked up under that
    // name.
    label = iobase::media_type_from_path_extension(text);
  }
  // read is called without a size, so a standard file object gives what lies between its current
  // position and its end. Bytes already consumed before the call are not part of the new buffer.
  KS_PY_ASSIGN(Ref content, checked(PyObject_CallMethod(value.get(), "read", nullptr)));
  if (PyUnicode_Check(content.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(content.borrow()));
    return buffer_object(std::string(text), std::move(label));
  }
  if (PyBytes_Check(content.get())) {
    return buffer_object(std::string(PyBytes_AS_STRING(content.get()),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(content.get()))),
                         std::move(label));
  }
  // What is neither str nor bytes may still be a sequence of integers, such as a bytearray or a
  // list. PySequence_Fast hands back a list or tuple as it is and collects other sequences into a
  // list.
  Ref sequence = content && PySequence_Check(content.get()) ? Ref::steal(PySequence_Fast(content.get(), ""))
                                                            : Ref();
  if (!sequence) {
    // PySequence_Fast may have set its own TypeError; it is dropped so that the caller sees one
    // ValueError for unusable content of whatever shape.
    PyErr_Clear();
    return raise_message(PyExc_ValueError, "a file-like resource must read bytes or text");
  }
  std::string bytes;
  // The size is read again on each pass because a list is walked in place, not copied, so the loop
  // ends at the list's present length.
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(sequence.get()); ++k) {
    // Each item has to be an integer from 0 to 255: [72, 105] becomes the two bytes "Hi", while
    // 256, -1 or a nested object ends the whole construction with the ValueError below, and the
    // bytes gathered so far are dropped.
    auto item = integer_in_range(PySequence_Fast_GET_ITEM(sequence.get(), k), 0, 255);
    if (!item) {
      PyErr_Clear();
      return raise_message(PyExc_ValueError, "a file-like resource must read bytes or text");
    }
    bytes.push_back(static_cast<char>(*item));
  }
  return buffer_object(std::move(bytes), std::move(label));
}

// Gives a second, independent handle. A memory source has no location to reopen, so its bytes and
// media type are copied and later writes to one do not show in the other. A source of another kind
// is rebuilt from its location, and both handles then address the same resource. The shared access
// lasts to the return, which keeps exclusive calls off the source meanwhile.
PyResult<Ref> from_handle_object(HandleObject* source) {
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(source->borrow));
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(source));
  if (h->kind() == StorageKind::Memory) {
    KS_PY_ASSIGN(std::string bytes, from_storage(h->read_bytes()));
    return buffer_object(std::move(bytes), h->media_type());
  }
  KS_PY_ASSIGN(IOBaseVariant rebuilt, rebuild_handle(*h));
  return new_described_handle_object(std::move(rebuilt));
}

// Tries the accepted kinds of value in a fixed order: an Arrow filesystem with its path, another
// handle, an object with a read attribute, and last anything url_from_python can turn into a
// location. A second argument is refused as soon as the first is known not to be a filesystem, so
// the later cases deal with one value.
PyResult<Ref> io_base_new(PyTypeObject*, Call& c) {
  Borrowed value = c.arg(0);
  // An explicit None counts as no path, so IOBase(value, None) behaves like IOBase(value).
  const bool has_path = c.given(1) && c.arg(1).get() != Py_None;
  // A text is a name, never a filesystem: it is not asked (asking costs an
  // import look-up on every handle made from a path).
  bool filesystem = false;
  if (!PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(filesystem, is_arrow_filesystem(value));
  }
  if (filesystem) {
    if (!has_path) return raise_message(PyExc_ValueError, "expected a path on the filesystem as the second argument, got none");
    KS_PY_ASSIGN(std::string path, path_text_from_python(c.arg(1)));
    KS_PY_ASSIGN(iobase::BoundLocation bound, foreign_location(value, path, std::nullopt));
    return new_described_handle_object(fs::fs_path(std::move(bound)));
  }
  if (has_path) {
    std::string shown = "a second argument";
    // The repr runs the argument's own code and may raise. In that case the message falls back to
    // "a second argument", and the caller still gets the ValueError about the missing filesystem.
    Ref text = Ref::steal(PyObject_Repr(c.arg(1).get()));
    if (text) {
      KS_PY_ASSIGN(std::string_view view, str_utf8(text.borrow()));
      shown = std::string(view);
    } else {
      PyErr_Clear();
    }
    return raise_message(PyExc_ValueError, "expected a pyarrow.fs.FileSystem to resolve " + shown + " against, got " +
                                               python_type_name(Py_TYPE(value.get())));
  }
  if (is_handle_object(value)) {
    HandleObject* source = handle_object(value);
    // While an exclusive call holds the source, the word is -1 and from_handle_object could not
    // take its shared access. Such a handle falls through to the cases below and is treated like
    // any other value.
    if (source->borrow.load(std::memory_order_acquire) != -1) return from_handle_object(source);
  }
  if (!PyUnicode_Check(value.get())) {
    // The attribute is fetched here as a test of presence; from_file_like looks it up again when
    // it calls it. A str skips this test.
    Ref read = Ref::steal(PyObject_GetAttrString(value.get(), "read"));
    if (read) return from_file_like(value);
    // An AttributeError alone means that there is no read attribute. An exception of another class
    // raised by a property or __getattr__ goes to the caller instead of being taken for a path.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
  }
  KS_PY_ASSIGN(uri::Url location, url_from_python(value));
  // Both conversions of the value come before open_location, so a value that cannot be converted
  // fails before a handle is made.
  KS_PY_ASSIGN(std::optional<uri::Uri> addressed, addressing_identifier(value));
  KS_PY_ASSIGN(IOBaseVariant handle, open_location(location));
  IOBaseVariant presented = present_opened_handle(std::move(handle));
  // The identifier is set after the wrapping so that it lands on the outermost handle, the one
  // Python will hold. The handle has been presented by now, which is why new_handle_object is used
  // below and not the variant that would present it a second time.
  if (addressed) presented.set_identifier(std::move(*addressed));
  return new_handle_object(std::move(presented));
}

// Accepts any object whose items() yields key and value pairs, not just a dict. Keys must be str,
// values str or bool; a bool becomes "true" or "false", and the integer 1 is refused because it is
// not a bool. When items() yields a key twice, the later value replaces the earlier one.
PyResult<iobase::FilesystemOptions> filesystem_options(Borrowed options) {
  iobase::FilesystemOptions out;
  KS_PY_ASSIGN(Ref items, checked(PyObject_CallMethod(options.get(), "items", nullptr)));
  KS_PY_ASSIGN(Ref iterator, checked(PyObject_GetIter(items.get())));
  // PyIter_Next returns null both at the end and on an error, so leaving this loop does not prove
  // success; the PyErr_Occurred check after it tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(item.get())) return raise_downcast_error(item.borrow(), &PyTuple_Type);
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      return raise_message(PyExc_TypeError, "filesystem options must be a mapping");
    }
    Borrowed key = PyTuple_GET_ITEM(item.get(), 0);
    Borrowed value = PyTuple_GET_ITEM(item.get(), 1);
    if (!PyUnicode_Check(key.get())) return raise_downcast_error(key, &PyUnicode_Type);
    KS_PY_ASSIGN(std::string_view key_text, str_utf8(key));
    std::string text;
    if (PyBool_Check(value.get())) {
      text = value.get() == Py_True ? "true" : "false";
    } else if (PyUnicode_Check(value.get())) {
      KS_PY_ASSIGN(std::string_view value_text, str_utf8(value));
      text = std::string(value_text);
    } else {
      // The message quotes the key and leaves the value out, so a rejected setting does not appear
      // in the exception text.
      std::string quoted;
      write_quoted(quoted, key_text);
      return raise_message(PyExc_TypeError, "filesystem option " + quoted + " must be a string or boolean");
    }
    out[std::string(key_text)] = std::move(text);
  }
  if (PyErr_Occurred()) return error_set();
  return out;
}

// The pyarrow filesystem a resolved filesystem URI names: a local one, or
// an S3 one with the settings the URI and the options gave.
PyResult<Ref> arrow_filesystem(const iobase::FilesystemTarget& target) {
  // pyarrow.fs is imported at the time of the call, so loading this module does not depend on it;
  // a missing pyarrow shows up here as the import's own exception.
  KS_PY_ASSIGN(Ref fs, checked(PyImport_ImportModule("pyarrow.fs")));
  if (target.kind == iobase::FilesystemKind::Local) return checked(PyObject_CallMethod(fs.get(), "LocalFileSystem", nullptr));
  KS_PY_ASSIGN(Ref named, checked(PyDict_New()));
  // An absent setting adds no keyword at all, which leaves pyarrow's own default in force; passing
  // None instead would count as an explicit value.
  auto set_text = [&](const char* key, const std::optional<std::string>& value) -> PyStatus {
    if (!value) return {};
    KS_PY_ASSIGN(Ref text, py_text(*value));
    return checked_status(PyDict_SetItemString(named.get(), key, text.get()));
  };
  KS_PY_TRY(set_text("access_key", target.access_key));
  KS_PY_TRY(set_text("secret_key", target.secret_key));
  KS_PY_TRY(set_text("session_token", target.session_token));
  KS_PY_TRY(set_text("endpoint_override", target.endpoint_override));
  KS_PY_TRY(set_text("region", target.region));
  KS_PY_TRY(set_text("scheme", target.scheme));
  // The anonymous keyword is written in both cases, so pyarrow is told outright whether to sign
  // requests and does not rest on its default.
  KS_PY_TRY(checked_status(PyDict_SetItemString(
      named.get(), "anonymous", target.kind == iobase::FilesystemKind::S3Anonymous ? Py_True : Py_False)));
  // Automatic addressing leaves the keyword out and so leaves the choice to pyarrow; True forces
  // the virtual-hosted style and False is passed for the remaining mode.
  if (target.addressing != iobase::S3Addressing::Automatic) {
    KS_PY_TRY(checked_status(PyDict_SetItemString(
        named.get(), "force_virtual_addressing", target.addressing == iobase::S3Addressing::Virtual ? Py_True : Py_False)));
  }
  KS_PY_ASSIGN(Ref constructor, checked(PyObject_GetAttrString(fs.get(), "S3FileSystem")));
  // PyObject_Call requires a tuple even when there are no positional arguments; null is allowed
  // for the keywords but not here.
  KS_PY_ASSIGN(Ref no_arguments, checked(PyTuple_New(0)));
  return checked(PyObject_Call(constructor.get(), no_arguments.get(), named.get()));
}

// Turns the URI into a pyarrow filesystem plus a path, then binds the two. The original text goes
// along to foreign_location, because bound_uri later hands back the caller's spelling and not a
// form rebuilt from the parsed parts.
PyResult<Ref> io_base_from_uri(Call& c) {
  KS_PY_ASSIGN(std::string text, path_text_from_python(c.arg(0)));
  std::optional<iobase::FilesystemOptions> options;
  if (c.given(1) && c.arg(1).get() != Py_None) {
    // The options are converted before the URI is parsed, so a malformed option raises its
    // TypeError even when the URI is bad as well. The S3 resolver is the one that receives them.
    KS_PY_ASSIGN(options, filesystem_options(c.arg(1)));
  }
  KS_PY_ASSIGN(uri::Uri parsed, from_storage(uri::Uri::from_str(text)));
  const uri::UriScheme& scheme = parsed.scheme();
  iobase::FilesystemTarget target;
  // The fragment is tested before the scheme. A file URI with a fragment therefore goes to the zip
  // reader and does not reach the branches that build a filesystem.
  if (parsed.fragment()) {
    // The fragment names a place inside a zip archive; archives held
    // anywhere but a local file are refused.
    KS_PY_ASSIGN(IOBaseVariant member, from_storage(zip::open_zip_member_uri(parsed)));
    return new_described_handle_object(std::move(member));
  }
  if (scheme.is(uri::KnownScheme::File)) {
    KS_PY_ASSIGN(target, from_storage(iobase::resolve_file_filesystem_uri(text, parsed)));
  } else if (scheme.is(uri::KnownScheme::S3) || scheme.is(uri::KnownScheme::S3a) ||
             scheme.is(uri::KnownScheme::S3n)) {
    // The resolver gets a null pointer when no options were passed, which keeps "none given"
    // distinct from an empty mapping.
    KS_PY_ASSIGN(target, from_storage(iobase::resolve_s3_filesystem_uri(text, parsed, options ? &*options : nullptr)));
  } else {
    return raise_storage(error_unsupported("filesystem URI scheme", scheme.word()));
  }
  KS_PY_ASSIGN(Ref filesystem, arrow_filesystem(target));
  KS_PY_ASSIGN(iobase::BoundLocation bound, foreign_location(filesystem.borrow(), target.path, text));
  return new_described_handle_object(fs::fs_path(std::move(bound)));
}

PyResult<Ref> io_base_from_fs(Call& c) {
  KS_PY_ASSIGN(bool arrow, is_arrow_filesystem(c.arg(0)));
  if (!arrow) {
    return raise_message(PyExc_ValueError,
                         "expected a pyarrow.fs.FileSystem, got " + python_type_name(Py_TYPE(c.arg(0).get())));
  }
  // A uri that was left out is passed on as an empty Borrowed, while an explicit None arrives as
  // the None object.
  KS_PY_ASSIGN(iobase::BoundLocation bound,
               foreign_location_from_python(c.arg(0), c.arg(1), c.given(2) ? c.arg(2) : Borrowed()));
  return new_described_handle_object(fs::fs_path(std::move(bound)));
}

// The buffer gets no media type here and goes through new_handle_object, so no coding or record
// wrapper is put in front of it: compressed bytes passed as data stay plain bytes. No data and
// None both give an empty buffer.
PyResult<Ref> io_base_from_bytes(Call& c) {
  std::optional<std::string> data;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(data, byte_sequence_argument(c, 0));
  }
  KS_PY_ASSIGN(std::optional<uint64_t> capacity, c.optional<uint64_t>(1));
  std::unique_ptr<holder::Buffer> buffer;
  if (capacity) {
    // The conditional yields a string_view, so the data is not copied just to be passed. The view
    // points into the local `data`, which outlives the building of the buffer. An allocation that
    // cannot be made comes back as an error result and takes the storage route.
    KS_PY_ASSIGN(buffer, from_storage(holder::Buffer::with_capacity(*capacity, data ? *data : std::string_view())));
  } else {
    buffer = std::make_unique<holder::Buffer>(data ? *data : std::string_view());
  }
  return new_handle_object(IOBaseVariant(HandleKind::Buffer, std::move(buffer)));
}

// ---- Container and value slots -------------------------------------------------

PyResult<uint64_t> io_base_len(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  uint64_t size = h->size();
  // A Python length is a signed number, so a size above INT64_MAX cannot be answered and raises
  // OverflowError without a message. The size property has no such limit, since it returns a
  // Python integer.
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    PyErr_SetNone(PyExc_OverflowError);
    return error_set();
  }
  return size;
}

PyResult<Ref> io_base_str(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return py_text(location_text(*h));
}

// A name and, in parentheses, the rendering of the handle a wrapper holds,
// down to a handle that holds none, which shows the quoted location.
std::string handle_repr(const IOBaseVariant& h, const std::string& location) {
  // The location text is computed once by io_base_repr and carried unchanged through the
  // recursion, so the innermost name shows the location of the outermost handle. A page cache over
  // a gzip layer renders as Buffered(Gzip(X(location))), with X the kind name of the storage
  // handle.
  if (h.handle_kind() == HandleKind::Buffered) {
    return "Buffered(" + handle_repr(static_cast<const holder::Buffered&>(h.held()).inner(), location) + ")";
  }
  if (auto coding = coded::coded_layer(h)) {
    // The array is indexed by the numeric value of ContentCoding, so its order must follow that
    // enum, and a new coding needs an entry here. The entries at 2 and 3 both print Zlib.
    static constexpr const char* kNames[] = {"Identity", "Gzip", "Zlib", "Zlib", "Zstd"};
    // The identity layer's view is the handle it passes everything to.
    const auto* inner = *coding == iobase::ContentCoding::Identity
                            ? dynamic_cast<const IOBaseVariant*>(&h.held().as_io_base())
                            : &static_cast<const coded::Coded&>(h.held()).inner();
    // The identity layer may have no inner IOBaseVariant, in which case the cast gives null, or
    // its view may be this same handle. Recursing on the latter would not end, so both cases fall
    // through to the plain kind name.
    if (inner != nullptr && inner != &h) {
      return std::string(kNames[static_cast<int>(*coding)]) + "(" + handle_repr(*inner, location) + ")";
    }
  }
  if (h.handle_kind() == HandleKind::Text) {
    return "Text(" + handle_repr(static_cast<const media::TextHandle&>(h.held()).inner(), location) + ")";
  }
  if (h.handle_kind() == HandleKind::Media) {
    const auto& medium = static_cast<const media::MediaHandle&>(h.held());
    const char* name = "Ipc";
    switch (medium.encoding()) {
      case media::MediaEncoding::Parquet: name = "Parquet"; break;
      case media::MediaEncoding::Avro: name = "Avro"; break;
      case media::MediaEncoding::Ipc: break;
    }
    return std::string(name) + "(" + handle_repr(medium.inner(), location) + ")";
  }
  // The range test relies on the zip kinds being adjacent in HandleKind, from ZipFolder to
  // ZipMember. A kind inserted between them would also print as IOBase.
  const bool zip = h.handle_kind() >= HandleKind::ZipFolder && h.handle_kind() <= HandleKind::ZipMember;
  std::string name = zip ? "IOBase" : std::string(iobase::handle_kind_name(h.handle_kind()).view());
  return name + "(" + location + ")";
}

PyResult<Ref> io_base_repr(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return py_text(handle_repr(*h, quoted(location_text(*h))));
}

PyResult<Ref> io_base_iter(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return new_listing(h->ls(false, false));
}

// ---- Byte reads and writes -------------------------------------------------------

constexpr uint64_t kWholeReadPiece = uint64_t{8} << 20;

// The whole decoded content of a coded handle as a new bytes object: the
// stored bytes are read whole, the object is made once of the size they
// claim, and their content is decoded into it in place, both steps with the
// interpreter lock released; content that runs on past the claim is joined
// once at the end. Nothing for a handle that holds its content loaded.
std::optional<PyResult<Ref>> whole_decoded_content(const IOBaseVariant& h) {
  std::optional<Result<std::string>> stored;
  {
    // The stored bytes are read without the interpreter lock, so other Python threads run
    // meanwhile. The result lands in a variable declared outside the scope, and errors are turned
    // into Python exceptions after the lock is back.
    gil::Released release;
    stored = coded::read_stored_whole(h);
  }
  // There are two levels of answer: an empty optional means that this route does not apply and the
  // caller should read another way, while a present but failed result is a real read error and is
  // raised.
  if (!stored) return std::nullopt;
  if (!*stored) return PyResult<Ref>(raise_storage(std::move(*stored).error()));
  const std::string_view bytes = **stored;
  const uint64_t claimed = coded::decoded_size_hint(h, bytes);
  // The lambda is called on the spot. The assignment macros return a PyResult from the enclosing
  // function, and that function here returns an optional around one, so the lambda gives them a
  // matching return type.
  return [&]() -> PyResult<Ref> {
    if (claimed > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return checked(PyErr_NoMemory());
    // A null source leaves the object's storage uninitialised, to be filled by the decoder. No
    // other code holds a reference to it yet, so it can be written without the interpreter lock.
    KS_PY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(claimed))));
    std::string rest;
    Result<std::size_t> placed = std::size_t{0};
    {
      gil::Released release;
      placed = coded::decode_stored_into(h, bytes, std::span<char>(PyBytes_AS_STRING(out.get()), claimed), rest);
    }
    KS_PY_ASSIGN(std::size_t landed, from_storage(std::move(placed)));
    // The claimed size is a hint and may be wrong either way. With a claim of 10 and a content of
    // 14 bytes, 10 land in the object and 4 in `rest`, and a new object of 14 is joined here. With
    // a content of 6, the branch below shrinks the object to 6.
    if (!rest.empty()) {
      KS_PY_ASSIGN(Ref whole,
                   checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(landed + rest.size()))));
      std::memcpy(PyBytes_AS_STRING(whole.get()), PyBytes_AS_STRING(out.get()), landed);
      std::memcpy(PyBytes_AS_STRING(whole.get()) + landed, rest.data(), rest.size());
      return whole;
    }
    if (landed < claimed) {
      // _PyBytes_Resize may move the object and on failure frees it and nulls the pointer.
      // Ownership is therefore given up before the call and taken back from the updated pointer
      // afterwards; keeping it in `out` would release the object twice.
      PyObject* raw = out.release();
      if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(landed)) < 0) return error_set();
      out = Ref::steal(raw);
    }
    return out;
  }();
}

// The whole content of an existing resource as a new bytes object, read
// straight into the object's storage without the interpreter lock (the
// handle stays under the caller's shared access meanwhile).
PyResult<Ref> whole_content(Borrowed self) {
  // The order of attempts matters. Existence and the zip limits are checked first, then coded
  // content is tried, since asking its size would cost a decode, then the handles that prefer one
  // whole read, and last the read in pieces into an object of known size. The shared access covers
  // every step.
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_TRY(require_existing(*h));
  // A zip member whose recorded sizes claim a bomb is refused before any
  // decoding; the reads in pieces below are held to the member's recorded
  // size and checked as they reach it.
  KS_PY_TRY(from_storage(zip::check_zip_whole_read(*h)));
  auto whole_read = [&]() -> PyResult<Ref> {
    // whole_object_content gets the first chance because it can answer with a finished bytes
    // object. Otherwise the content is read into a string and copied once more into the Python
    // object.
    if (std::optional<PyResult<Ref>> object = whole_object_content(h->held())) return std::move(*object);
    std::optional<Result<std::string>> whole;
    {
      gil::Released release;
      whole.emplace(h->read_bytes());
    }
    KS_PY_ASSIGN(std::string bytes, from_storage(std::move(*whole)));
    return py_bytes(bytes);
  };
  // The decoded size of a coded value costs a whole decode: the size its
  // stored bytes claim sizes the object instead.
  // A text handle reads the bytes of the handle it stands in front of.
  const IOBaseVariant* bytes_of = h;
  // Text layers can be nested, so they are peeled in a loop. The peeled handle serves the decoding
  // attempt below alone; the other reads go through the original handle.
  while (bytes_of->handle_kind() == HandleKind::Text) {
    bytes_of = &static_cast<const media::TextHandle&>(bytes_of->held()).inner();
  }
  if (std::optional<PyResult<Ref>> decoded = whole_decoded_content(*bytes_of)) return std::move(*decoded);
  if (reads_whole_at_once(*h)) return whole_read();
  const uint64_t size = h->size();
  // A size the store could not be asked for also reads as 0: the whole
  // read asks again and reports that failure instead of empty content.
  if (size == 0) return whole_read();
  if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return checked(PyErr_NoMemory());
  KS_PY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
  char* data = PyBytes_AS_STRING(out.get());
  uint64_t got = 0;
  // A failure inside the unlocked section is kept as a core error and raised later, because
  // setting a Python exception requires the interpreter lock.
  std::optional<Error> failure;
  {
    gil::Released release;
    while (got < size) {
      // In pieces, with a look for an interruption between them.
      if (Status go_on = iobase::check_interrupt(); !go_on) {
        failure.emplace(std::move(go_on).error());
        break;
      }
      // Each call asks for at most 8 MiB, which bounds the wait before the next look for an
      // interruption. A content of 20 MiB is asked for as 8, 8 and 4 MiB when the reads come back
      // full; a short read just moves the next offset.
      Result<uint64_t> count = h->pread(got, {data + got, std::min(size - got, kWholeReadPiece)});
      if (!count) {
        failure.emplace(std::move(count.error()));
        break;
      }
      // A count of zero means the content ended before the size measured above, for instance
      // because it was cut meanwhile. The object is then shrunk to what was read. Bytes added past
      // that size during the read are not picked up.
      if (*count == 0) break;
      // The count is capped at what was still wanted, so `got` cannot pass `size` and the
      // subtraction in the next request cannot wrap around.
      got += std::min(*count, size - got);
    }
  }
  if (failure) return raise_storage(std::move(*failure));
  if (got < size) {
    PyObject* raw = out.release();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(got)) < 0) return error_set();
    out = Ref::steal(raw);
  }
  return out;
}

PyResult<Ref> read_bytes(Borrowed self) { return whole_content(self); }

PyResult<Ref> read_text(Borrowed self) {
  KS_PY_ASSIGN(Ref bytes, whole_content(self));
  // The text is built from a view into the bytes object, so `bytes` has to stay referenced until
  // the conversion has returned.
  return py_strict_text(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

// The caller's access is taken by reference, so its borrow covers the read. The existence check
// makes a missing resource an error; without it a range read could pass for one past the end of
// the content.
PyResult<std::string> range_bytes(Access<SharedBorrow>& access, uint64_t offset, uint64_t length) {
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_TRY(require_existing(*h));
  return from_storage(h->read_range(offset, length));
}

PyResult<Ref> read_range_bytes(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t length, c.get<uint64_t>(1));
  KS_PY_ASSIGN(std::string bytes, range_bytes(access, offset, length));
  return py_bytes(bytes);
}

PyResult<Ref> read_range(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t length, c.get<uint64_t>(1));
  PyObject* cls = c.given(2) ? c.arg(2).get() : Py_None;
  // The class is compared by identity, so subclasses of str or bytes are refused. The check comes
  // before the read, and a wrong cls costs no I/O. None and bytes mean the same.
  const bool as_text = cls == reinterpret_cast<PyObject*>(&PyUnicode_Type);
  if (cls != Py_None && cls != reinterpret_cast<PyObject*>(&PyBytes_Type) && !as_text) {
    return raise_message(PyExc_TypeError, "cls must be bytes, str, or None");
  }
  KS_PY_ASSIGN(std::string bytes, range_bytes(access, offset, length));
  return as_text ? py_strict_text(bytes) : py_bytes(bytes);
}

PyResult<Ref> pread_exact(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t length, c.get<uint64_t>(1));
  // Nothing is read for a length of zero, but the handle is still asked for, so a consumed one is
  // refused as usual. Whether the resource exists is not checked on this path.
  if (length == 0) {
    KS_PY_TRY(access.handle());
    return py_bytes({});
  }
  if (length > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return checked(PyErr_NoMemory());
  KS_PY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length))));
  char* data = PyBytes_AS_STRING(out.get());
  // The new object's storage is uninitialised. Zeroing it keeps leftover process memory out of the
  // buffer that is handed to the handle's pread.
  std::memset(data, 0, length);
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  uint64_t got = 0;
  while (got < length) {
    // A short read is continued from where it stopped: for 10 bytes at offset 100, a first read of
    // 4 is followed by a request for 6 at 104. A count of zero means that no more will come, and
    // the error reports how much was obtained instead of returning a shorter object.
    KS_PY_ASSIGN(uint64_t count, from_storage(h->pread(offset + got, {data + got, length - got})));
    if (count == 0) return raise_storage(iobase::error_short_read(length, offset, got));
    got += std::min(count, length - got);
  }
  return out;
}

PyResult<Ref> pwrite(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(std::string_view data, bytes_argument(c, 1));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // This is a single attempt, and the count returned may be smaller than the data. Callers that
  // need the whole data written use pwrite_all, which repeats the call.
  KS_PY_ASSIGN(uint64_t count, from_storage(h->pwrite(offset, data)));
  return py_u64(count);
}

PyResult<Ref> pwrite_all(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(std::string_view data, bytes_argument(c, 1));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  uint64_t written = 0;
  // Each pass writes the remainder: of 10 bytes at offset 100, a first write of 6 leaves 4 to go
  // at 106. A count of zero would repeat forever and is raised as a stalled write; the bytes
  // written before it stay written. Empty data makes no write but has already passed the consumed
  // check.
  while (written < data.size()) {
    KS_PY_ASSIGN(uint64_t count, from_storage(h->pwrite(offset + written, data.substr(written))));
    if (count == 0) return raise_storage(iobase::error_write_stalled(data.size(), offset, written));
    written += std::min<uint64_t>(count, data.size() - written);
  }
  return none();
}

// The bytes belong to an argument the call keeps alive, so the write runs
// without the interpreter lock.
PyResult<Ref> write_all(Access<ExclusiveBorrow>& access, std::string_view bytes) {
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  std::optional<Status> written;
  {
    // The caller's exclusive access stays in force while the lock is released, so a call on this
    // handle from another Python thread is refused at once and cannot touch the handle in the
    // middle of the write.
    gil::Released release;
    written.emplace(h->write_bytes(bytes));
  }
  KS_PY_TRY(from_storage(std::move(*written)));
  // The answer counts bytes. For write_text that is the UTF-8 length, so writing "é" returns 2,
  // where Path.write_text counts characters.
  return py_u64(bytes.size());
}

PyResult<Ref> write_bytes(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(std::string_view data, bytes_argument(c, 0));
  return write_all(access, data);
}

PyResult<Ref> write_text(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return write_all(access, text);
}

PyResult<Ref> append_bytes(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(std::string_view data, bytes_argument(c, 0));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // The end of the content is found within the writers' turn, not measured here beforehand, so two
  // appenders do not both aim at the same old end. The offset returned is where the data landed.
  KS_PY_ASSIGN(uint64_t offset, from_storage(media::append_in_writers_turn(*h, data)));
  return py_u64(offset);
}

PyResult<Ref> append(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  PyObject* data = c.arg(0).get();
  // `copied` and `keep` own the data for the types whose bytes cannot be viewed directly. They are
  // declared outside the branches because `bytes` points into them until the append is done.
  std::string copied;
  std::string_view bytes;
  Ref keep;
  if (PyUnicode_Check(data)) {
    KS_PY_ASSIGN(bytes, str_utf8(data));
  } else if (PyBytes_Check(data)) {
    bytes = std::string_view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  } else if (PyByteArray_Check(data)) {
    // A bytearray can be changed or resized by other code, which would leave a view dangling, so
    // its content is copied. The str and bytes objects above are immutable and can be viewed in
    // place.
    copied.assign(PyByteArray_AS_STRING(data), static_cast<std::size_t>(PyByteArray_GET_SIZE(data)));
    bytes = copied;
  } else if (Py_TYPE(data) == &PyMemoryView_Type) {
    // tobytes also flattens a memoryview with strides or several dimensions, which has no single
    // contiguous block to view.
    KS_PY_ASSIGN(keep, checked(PyObject_CallMethod(data, "tobytes", nullptr)));
    if (!PyBytes_Check(keep.get())) return raise_downcast_error(keep.borrow(), &PyBytes_Type);
    bytes = std::string_view(PyBytes_AS_STRING(keep.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.get())));
  } else {
    return raise_message(PyExc_TypeError, "appended data must be bytes, bytearray, memoryview, or str");
  }
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(uint64_t offset, from_storage(media::append_in_writers_turn(*h, bytes)));
  return py_u64(offset);
}

PyResult<Ref> truncate(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(uint64_t size, c.get<uint64_t>(0));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_TRY(from_storage(h->truncate(size)));
  return none();
}

PyResult<Ref> reserve(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(uint64_t capacity, c.get<uint64_t>(0));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_TRY(from_storage(h->reserve(capacity)));
  return none();
}

PyResult<Ref> capacity(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return py_u64(h->capacity());
}

// ---- Lifecycle ---------------------------------------------------------------------

template <Status (iobase::IOBase::*Operation)()>
PyResult<Ref> exclusive_step(Borrowed self) {
  // The operation is a template argument, so open, close, flush and clear share this one body:
  // exclusive access, the consumed check, the call, and the storage route for a failure.
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_TRY(from_storage((h->*Operation)()));
  return none();
}

PyResult<Ref> enter(Borrowed self) {
  {
    KS_PY_ASSIGN(auto access, exclusive(self));
    KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
    // The write scope is entered after open has succeeded. Python does not call __exit__ when
    // __enter__ raises, so a scope entered earlier would never be left after a failed open, and
    // the handle's writes would go on waiting.
    KS_PY_TRY(from_storage(h->open()));
    // Whole writes in the block wait for its end like the handle's other
    // writes, so a block that raises leaves the stored resource as it was.
    enter_write_scope(*h);
  }
  // The same object is returned, so the name after `as` and the original variable share one handle
  // and one borrow word.
  return self.to_ref();
}

constexpr std::string_view kLifecycleLogTarget = "kestrum::storage";

// A clean exit publishes and closes; an exit by an exception drops what the
// block wrote unpublished and lets the exception go on (a failure to drop is
// logged: the block's own exception is the one the caller sees).
PyResult<Ref> exit(Call& c) {
  PyObject* const raised_type = c.arg(0).get();
  // All three arguments default to None, so a bare __exit__() counts as a clean exit. The
  // exception type alone decides between publishing and dropping.
  const bool raised = raised_type != nullptr && raised_type != Py_None;
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // The scope is left on both roads and before either of them runs: close has to publish the
  // writes that the scope was holding back, and a handle used again afterwards must not go on
  // deferring.
  leave_write_scope(*h);
  if (raised) {
    if (Status dropped = h->discard(); !dropped) {
      KS_LOG(log::Level::Warn, kLifecycleLogTarget, "could not drop the unpublished writes of {}: {}",
             location_text(*h), dropped.error().message());
    }
    // A false result tells Python to go on raising the block's exception; True would swallow it.
    return Ref::incref(Py_False);
  }
  // After a clean block a failed publish is raised from here, so the caller learns that the writes
  // did not reach the resource.
  KS_PY_TRY(from_storage(h->close()));
  return Ref::incref(Py_False);
}

PyResult<Ref> opened(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return bool_object(h->opened());
}

PyResult<Ref> closed(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // This is the plain opposite of opened. A handle that was not opened yet reads as closed, and
  // the byte members here do not consult it, so they still work on such a handle.
  return bool_object(!h->opened());
}

// ---- Identity ----------------------------------------------------------------------

// What a handle shows of its location never holds credentials: user
// information reads "***", as in str and repr.
PyResult<Ref> uri(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return new_identifier_object(shown_identifier(*h, h->identifier()));
}

PyResult<Ref> url(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  auto location = handle_location(*h);
  if (!location) return none();
  return new_identifier_object(shown_identifier(*h, location->uri()));
}

PyResult<Ref> name(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  if (auto bound = h->bound_location()) {
    // A bound path is opaque text, so it is cut at slashes without decoding escapes. One trailing
    // slash is dropped first: "bucket/dir/" gives "dir", and a path without a slash is returned
    // whole.
    std::string_view path = bound->path();
    if (path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    return py_text(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  auto location = handle_location(*h);
  if (!location) return py_text("");
  // The last segment as the name it spells, as pathlib gives it: escapes
  // decoded; kept escaped only where the decoded bytes are no UTF-8 text.
  std::string_view segment = uri::uri_file_name(location->uri()).value_or("");
  // A segment without a percent sign needs no decoding. Otherwise "a%20b.csv" becomes "a b.csv",
  // while "%FF" is returned as written, because the single byte it stands for is not UTF-8 and
  // could not become a str.
  if (segment.find('%') == std::string_view::npos) return py_text(segment);
  Result<std::string> decoded = uri::decode_escape_bytes(segment, "uri path");
  if (!decoded || valid_utf8_prefix(*decoded) != decoded->size()) return py_text(segment);
  return py_text(*decoded);
}

template <class Field>
PyResult<Ref> bound_text(Borrowed self, Field field) {
  // The callback runs while the shared access and the bound location are alive and must turn what
  // it needs into a Python object before returning. A handle that is not bound answers None
  // without calling it.
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  auto bound = h->bound_location();
  if (!bound) return none();
  return field(*bound);
}

PyResult<Ref> path(Borrowed self) {
  return bound_text(self, [](const iobase::BoundLocation& b) { return py_text(b.path()); });
}

PyResult<Ref> filesystem(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  auto bound = h->bound_location();
  // A location can be bound to a filesystem that is not a Python object; there is nothing to hand
  // out then, and the answer is None, as for an unbound handle.
  const PythonFileSystem* python = bound ? python_filesystem_of(*bound) : nullptr;
  if (python == nullptr) return none();
  return python->object().to_ref();
}

PyResult<Ref> bound_uri(Borrowed self) {
  return bound_text(self, [](const iobase::BoundLocation& b) -> PyResult<Ref> {
    if (!b.uri()) return none();
    return py_text(b.uri()->view());
  });
}

PyResult<Ref> masked_uri(Borrowed self) {
  return bound_text(self, [](const iobase::BoundLocation& b) -> PyResult<Ref> {
    if (!b.masked_uri()) return none();
    return py_text(b.masked_uri()->view());
  });
}


PyResult<StorageKind> current_kind(const IOBaseVariant& h) {
  // A bound handle asks its filesystem on each call, so the answer follows changes made elsewhere
  // and a failed query raises. An unbound one answers from the handle itself.
  KS_PY_ASSIGN(auto info, bound_info(h));
  return info ? info->kind : h.kind();
}

PyResult<Ref> kind(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(StorageKind k, current_kind(*h));
  return py_text(iobase::storage_kind_name(k).view());
}

PyResult<Ref> size(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(auto info, bound_info(*h));
  // A filesystem that reports no size for the path, as for a directory, gives 0 here. For an
  // unbound handle checked_size is used, whose failure is raised.
  if (info) return py_u64(info->size.value_or(0));
  KS_PY_ASSIGN(uint64_t bytes, checked_size(*h));
  return py_u64(bytes);
}

// The coding of the stored bytes: a coded layer answers its own (identity
// is none); otherwise the outermost encoding of the media type decides. Page
// caches are looked through.
PyResult<Ref> codec(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // Down through the page caches and the text and record wrappers to the
  // handle presenting the stored bytes.
  const IOBaseVariant* at = h;
  // Each pass goes one wrapper inward and the first handle that is none of the three ends the
  // loop. For a page cache over a record wrapper over a gzip layer it stops at the gzip layer,
  // which then answers for itself below.
  for (;;) {
    if (const auto* cache = dynamic_cast<const holder::Buffered*>(&at->held())) {
      at = &cache->inner();
    } else if (const auto* text = dynamic_cast<const media::TextHandle*>(&at->held())) {
      at = &text->inner();
    } else if (const auto* records = dynamic_cast<const media::MediaHandle*>(&at->held())) {
      at = &records->inner();
    } else {
      break;
    }
  }
  std::optional<iobase::ContentCoding> coding = coded::coded_layer(*at);
  // Without a coded layer the stored bytes may still be compressed, merely presented undecoded, as
  // with a compressed Parquet name that stays plain. The media type is read from the inner handle
  // reached above, not from the wrappers around it.
  if (!coding) coding = iobase::coding_of_media_type(&at->media_type());
  switch (*coding) {
    case iobase::ContentCoding::Gzip: return py_text("gzip");
    case iobase::ContentCoding::Zlib: return py_text("zlib");
    case iobase::ContentCoding::Zstd: return py_text("zstd");
    default: return none();
  }
}

PyResult<Ref> get_media_type(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  return new_media_type(h->media_type());
}

PyStatus set_media_type(Borrowed self, Borrowed value) {
  // Python calls a setter with a null value for `del handle.media_type`, which is refused before
  // any access is taken.
  if (!value) return raise_message(PyExc_AttributeError, "property has no deleter");
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // The value is converted before the handle is changed, so a refused value leaves the old media
  // type in place.
  KS_PY_ASSIGN(media_type::MediaType media, media_type_from_python(value));
  h->set_media_type(std::move(media));
  return {};
}

PyResult<Ref> fspath(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // This text is what os.fspath() and open() receive, and credentials in it are masked like the
  // shown location. The path property returns the bound path unmasked.
  if (auto bound = h->bound_location()) return py_text(iobase::mask_secrets(bound->path()));
  auto location = handle_location(*h);
  if (!location) return raise_message(PyExc_ValueError, "this resource has no file system path");
  KS_PY_ASSIGN(std::string platform, from_core(uri::file_uri_to_path(location->uri().with_masked_user_info())));
  // The "replace" handler turns path bytes that are not UTF-8 into U+FFFD, so a str comes back
  // where strict decoding would raise.
  return checked(PyUnicode_DecodeUTF8(platform.data(), static_cast<Py_ssize_t>(platform.size()), "replace"));
}

// ---- Digests -----------------------------------------------------------------------

// A resource that does not exist streams no bytes: its digest is that of
// empty input. A failure to look is raised, never read as nothing.
PyResult<Ref> digest_of(Access<SharedBorrow>& access, digest::DigestAlgorithm algorithm,
                        std::optional<std::pair<uint64_t, uint64_t>> window) {
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // The kind itself is not used; the call is made for its failure, which the macro returns before
  // any digest is computed. Without it, a resource that could not be looked at might pass for an
  // empty one.
  KS_PY_ASSIGN(iobase::StorageKind kind, present_kind(*h));
  (void)kind;
  std::optional<Result<digest::Digest>> answer;
  {
    gil::Released release;
    answer.emplace(window ? h->read_range_digest(window->first, window->second, algorithm)
                          : h->read_digest(algorithm));
  }
  KS_PY_ASSIGN(digest::Digest value, from_storage(std::move(*answer)));
  return new_digest_object(value);
}

PyResult<digest::DigestAlgorithm> algorithm_or_default(const Call& c, std::size_t i) {
  // This default has to match the "xxh3-64" written in the two method signatures, which is what
  // Python's help shows.
  if (!c.given(i)) return digest::DigestAlgorithm::Xxh3_64;
  return algorithm_argument(c, i);
}

PyResult<Ref> read_digest(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(digest::DigestAlgorithm algorithm, algorithm_or_default(c, 0));
  return digest_of(access, algorithm, std::nullopt);
}

PyResult<Ref> read_range_digest(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  KS_PY_ASSIGN(uint64_t length, c.get<uint64_t>(1));
  KS_PY_ASSIGN(digest::DigestAlgorithm algorithm, algorithm_or_default(c, 2));
  return digest_of(access, algorithm, std::pair(offset, length));
}

// ---- Native Arrow files -------------------------------------------------------------------

// The keywords of the stream openers: compression ("detect" when left out),
// buffer_size and, for the writers, metadata.
PyResult<Ref> stream_keywords(const Call& c, bool with_metadata) {
  KS_PY_ASSIGN(Ref named, checked(PyDict_New()));
  Ref compression;
  // Leaving compression out and passing None differ: the first sends "detect", the second sends
  // None and so asks for no compression. A str goes through unchanged.
  if (!c.given(0)) {
    KS_PY_ASSIGN(compression, py_text("detect"));
  } else if (c.arg(0).get() == Py_None) {
    compression = Ref::none();
  } else {
    // The conversion serves as a type check and its result is dropped; the caller's own object is
    // forwarded in the next step.
    KS_PY_TRY(c.get<std::string_view>(0));
    compression = c.arg(0).to_ref();
  }
  KS_PY_TRY(checked_status(PyDict_SetItemString(named.get(), "compression", compression.get())));
  Ref buffer_size = Ref::none();
  if (c.given(1) && c.arg(1).get() != Py_None) {
    KS_PY_ASSIGN(int64_t size, c.get<int64_t>(1));
    KS_PY_ASSIGN(buffer_size, checked(PyLong_FromLongLong(size)));
  }
  KS_PY_TRY(checked_status(PyDict_SetItemString(named.get(), "buffer_size", buffer_size.get())));
  if (with_metadata) {
    // The metadata key is put in even when the caller gave none. open_writer depends on that when
    // it deletes the key, since deleting a missing one would raise KeyError.
    Ref metadata = c.given(2) ? c.arg(2).to_ref() : Ref::none();
    KS_PY_TRY(checked_status(PyDict_SetItemString(named.get(), "metadata", metadata.get())));
  }
  return named;
}

// The pyarrow filesystem and raw path a handle is bound to, when it lives
// on one; nothing for every other handle and for a consumed one.
std::optional<std::pair<Ref, std::string>> bound_python_filesystem(HandleObject* o) {
  // A consumed handle gives an empty answer here, not an error, so an empty answer does not prove
  // that the handle can still be used.
  if (!o->value) return std::nullopt;
  auto bound = o->value->bound_location();
  const PythonFileSystem* python = bound ? python_filesystem_of(*bound) : nullptr;
  if (python == nullptr) return std::nullopt;
  // The filesystem is returned as a new reference and the path as a copy, so the pair does not
  // depend on the bound location, which goes away with this function.
  return std::pair(python->object().to_ref(), std::string(bound->path()));
}

// The exception a failed open of the filesystem raises to the caller: a
// directory at the path is IsADirectoryError; anything else keeps its class
// with its text masked of credentials.
std::unexpected<ErrorSet> open_call_exception(Borrowed filesystem, std::string_view path) {
  // The exception is taken out of the interpreter state first, because the calls below must not
  // run with one already set.
  Ref caught = Ref::steal(PyErr_GetRaisedException());
  if (may_be_directory_error(caught.borrow())) {
    // The extra query is made for errors that a directory could have caused, not for all failures.
    // If any step of it fails, that error is cleared and the original exception decides what is
    // raised.
    Ref info = Ref::steal(PyObject_CallMethod(filesystem.get(), "get_file_info", "s#", path.data(),
                                              static_cast<Py_ssize_t>(path.size())));
    Ref type = info ? Ref::steal(PyObject_GetAttrString(info.get(), "type")) : Ref();
    Ref name = type ? Ref::steal(PyObject_GetAttrString(type.get(), "name")) : Ref();
    if (!name) PyErr_Clear();
    if (name && PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "Directory") == 0) {
      return raise_message(PyExc_IsADirectoryError,
                           "expected a file at " + iobase::mask_secrets(path) + ", got a directory");
    }
  }
  std::string text = exception_text(caught.borrow());
  // A new exception of the same class is built from the masked text alone, so the original message
  // does not travel with it. Some classes cannot be made from a single string; for those the text
  // is raised as an OSError.
  Ref rebuilt = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(Py_TYPE(caught.get())), "s#",
                                                 text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!rebuilt) {
    PyErr_Clear();
    return raise_message(PyExc_OSError, text);
  }
  // The class is read from the rebuilt object because calling an exception class may give an
  // instance of another one.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(rebuilt.get())), rebuilt.get());
  return error_set();
}

// Calls `method` of the bound pyarrow filesystem on the raw path.
PyResult<Ref> bound_open(const std::pair<Ref, std::string>& bound, const char* method, PyObject* named) {
  KS_PY_ASSIGN(Ref path, py_text(bound.second));
  KS_PY_ASSIGN(Ref callable, checked(PyObject_GetAttrString(bound.first.get(), method)));
  KS_PY_ASSIGN(Ref arguments, checked(PyTuple_Pack(1, path.get())));
  // `named` may be null, as open_input_file passes it, and PyObject_Call accepts that. Only a
  // failure of the open call itself is rewritten; a missing method keeps its AttributeError.
  Ref answer = Ref::steal(PyObject_Call(callable.get(), arguments.get(), named));
  if (!answer) return open_call_exception(bound.first.borrow(), bound.second);
  return answer;
}

PyResult<Ref> python_native_file(Borrowed handle, uint64_t position, const char* mode,
                                 CursorWrites writes = CursorWrites::AtPosition) {
  // An IOCursor gives the handle the file interface pyarrow expects, and PythonFile wraps it as a
  // native Arrow file. The mode is given explicitly, so pyarrow does not have to infer it from the
  // cursor.
  KS_PY_ASSIGN(Ref cursor, new_cursor(handle, position, writes));
  KS_PY_ASSIGN(Ref pyarrow, checked(PyImport_ImportModule("pyarrow")));
  KS_PY_ASSIGN(Ref python_file, checked(PyObject_GetAttrString(pyarrow.get(), "PythonFile")));
  KS_PY_ASSIGN(Ref arguments, checked(PyTuple_Pack(1, cursor.get())));
  KS_PY_ASSIGN(Ref mode_text, py_text(mode));
  KS_PY_ASSIGN(Ref named, checked(PyDict_New()));
  KS_PY_TRY(checked_status(PyDict_SetItemString(named.get(), "mode", mode_text.get())));
  return checked(PyObject_Call(python_file.get(), arguments.get(), named.get()));
}

PyResult<Ref> pyarrow_stream(const char* opener, Ref file, PyObject* named) {
  KS_PY_ASSIGN(Ref pyarrow, checked(PyImport_ImportModule("pyarrow")));
  KS_PY_ASSIGN(Ref callable, checked(PyObject_GetAttrString(pyarrow.get(), opener)));
  KS_PY_ASSIGN(Ref arguments, checked(PyTuple_Pack(1, file.get())));
  return checked(PyObject_Call(callable.get(), arguments.get(), named));
}

PyResult<Ref> open_input_file(Borrowed self) {
  {
    // The inner block ends the shared access before the cursor is made. The bound road returns
    // from inside it, so the filesystem is called while the access is still held.
    KS_PY_ASSIGN(auto access, shared(self));
    auto bound = bound_python_filesystem(access.object);
    if (bound) return bound_open(*bound, "open_input_file", nullptr);
  }
  return python_native_file(self, 0, "r");
}

PyResult<Ref> open_input_stream(Call& c) {
  // The keywords are checked before the handle is looked at, so a wrong compression or buffer_size
  // raises without opening anything.
  KS_PY_ASSIGN(Ref named, stream_keywords(c, false));
  {
    KS_PY_ASSIGN(auto access, shared(c.self()));
    auto bound = bound_python_filesystem(access.object);
    if (bound) return bound_open(*bound, "open_input_stream", named.get());
  }
  KS_PY_ASSIGN(Ref file, python_native_file(c.self(), 0, "r"));
  return pyarrow_stream("input_stream", std::move(file), named.get());
}

template <bool Append>
PyResult<Ref> open_writer(Call& c) {
  // There are two roads. A handle on a Python filesystem uses that filesystem's own stream, apart
  // from appends to a local file. The rest get a cursor wrapped by pyarrow. Each step takes and
  // drops its own access, because the last one needs the handle exclusively.
  KS_PY_ASSIGN(Ref named, stream_keywords(c, true));
  const char* method = Append ? "open_append_stream" : "open_output_stream";
  {
    KS_PY_ASSIGN(auto access, shared(c.self()));
    auto bound = bound_python_filesystem(access.object);
    // A local file reached through pyarrow's local filesystem is appended
    // to on the cursor road below, in the turn its other writers take: the
    // filesystem's own stream would write beside them without it (and keep
    // writing into the file a coded append replaced).
    const bool local_file = Append && bound && access.object->value && media::local_appends(*access.object->value);
    if (bound && !local_file) return bound_open(*bound, method, named.get());
  }
  if (c.given(2) && c.arg(2).get() != Py_None) {
    // Object-store handles send it with what the stream publishes; every
    // other handle has nowhere to keep it and refuses it.
    KS_PY_ASSIGN(auto access, exclusive(c.self()));
    KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
    // Storing the metadata changes the handle, hence the exclusive access above. This happens
    // before the stream is opened, so a refusal leaves the content untouched.
    KS_PY_ASSIGN(bool kept, set_object_store_upload_metadata(*h, c.arg(2)));
    if (!kept) return raise_storage(error_unsupported(Append ? "append metadata" : "output metadata", "native IOBase"));
  }
  // pyarrow.output_stream has no metadata parameter and would reject the keyword, so it is removed
  // on the cursor road.
  KS_PY_TRY(checked_status(PyDict_DelItemString(named.get(), "metadata")));
  uint64_t position = 0;
  CursorWrites writes = CursorWrites::AtPosition;
  if (Append) {
    KS_PY_ASSIGN(auto access, shared(c.self()));
    KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
    KS_PY_ASSIGN(auto info, bound_info(*h));
    // An append starts at the current end, so a content of 100 bytes gives position 100. A bound
    // local file is measured through its filesystem, any other handle through its own size. An
    // output stream keeps position 0.
    position = info ? info->size.value_or(0) : h->size();
    // A local file takes appends from other streams, handles and processes
    // while the stream is open: its bytes go where the file ends when they
    // are appended, in the turn every writer of the file takes.
    if (std::optional<media::LocalAppends> appends = media::local_appends(*h)) {
      // The measured position cannot be relied on when other writers may extend the file. An
      // uncoded file takes each write at its current end; a coded one gathers them, because each
      // append codes the whole content again.
      writes = *appends == media::LocalAppends::AtEnd ? CursorWrites::AtEnd : CursorWrites::Gathered;
    }
  }
  KS_PY_ASSIGN(Ref file, python_native_file(c.self(), position, "w", writes));
  KS_PY_ASSIGN(Ref stream, pyarrow_stream("output_stream", std::move(file), named.get()));
  // The old content is emptied last, once the stream exists. A missing pyarrow or a refused
  // keyword therefore fails while the existing content is still in place.
  if (!Append) {
    auto emptied = [&]() -> PyStatus {
      KS_PY_ASSIGN(auto access, exclusive(c.self()));
      KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
      return from_storage(h->truncate(0));
    }();
    if (!emptied) {
      // The stream is of no use when emptying failed, so it is closed. The first error is set
      // aside during the close and then restored, and an error of the close itself is dropped so
      // that it does not hide the cause.
      Ref pending = Ref::steal(PyErr_GetRaisedException());
      Ref closed = Ref::steal(PyObject_CallMethod(stream.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
      PyErr_SetRaisedException(pending.release());
      return error_set();
    }
  }
  return stream;
}

// ---- Cursor --------------------------------------------------------------------------

PyResult<Ref> pstream_bytes(Call& c) { return handle_byte_iterator(c); }

PyResult<Ref> cursor(Call& c) {
  uint64_t position = 0;
  if (c.given(0)) {
    KS_PY_ASSIGN(position, c.get<uint64_t>(0));
  }
  // The position is passed on without comparing it with the size, so no storage query is made here
  // for it.
  return new_cursor(c.self(), position);
}

// ---- Class tables ----------------------------------------------------------------------

using M = Members<"IOBase">;

// The class table is split in two because the tree, layer and bound filesystem rows go between the
// parts; io_base_rows joins them. The same array also fills kIOBaseSpec until registration
// replaces it with the joined rows.
const MemberRow kIOBaseMembers[] = {
    M::constructor<"IOBase(value, path=None)", &io_base_new>(),
    M::method<"from_uri($cls, uri, *, options=None)", &io_base_from_uri, Binding::Class>(
        "Resolve one `file`, `s3`, `s3a`, or `s3n` URI through the core parser."),
    M::method<"from_fs($cls, filesystem, path, *, uri=None)", &io_base_from_fs, Binding::Class>(
        "Describe a resource on any `pyarrow.fs.FileSystem`.\n\nEvery Arrow filesystem is accepted, a custom one "
        "wrapped in `PyFileSystem` included; the result is an ordinary handle whose `iterdir`, `glob`, `/` and "
        "`parent` answer handles that still carry the filesystem. Nothing is opened, created or read."),
    M::method<"from_bytes($cls, data=None, *, capacity=None)", &io_base_from_bytes, Binding::Class>(
        "Describe an in-memory resource holding `data`.\n\n`capacity` reserves the allocation up front, changing "
        "what the buffer can hold without changing what it holds."),
    // Bytes.
    M::method<"read_bytes($self)", &read_bytes>("Read every byte here, as `Path.read_bytes`."),
    M::method<"read_text($self)", &read_text>("Read every byte here as text, as `Path.read_text`."),
    M::method<"read_range_bytes($self, offset, length)", &read_range_bytes>(
        "Read `length` bytes from `offset`, which `pathlib` cannot do."),
    M::method<"read_range($self, offset, length, *, cls=None)", &read_range>(
        "Read `length` bytes from `offset` as `cls`."),
    M::method<"pread_exact($self, offset, length)", &pread_exact>(
        "Read exactly `length` bytes from `offset`, or refuse naming the shortfall."),
    M::method<"pwrite($self, offset, data)", &pwrite>("Write `data` at `offset`, growing and zero-filling as needed."),
    M::method<"pwrite_all($self, offset, data)", &pwrite_all>(
        "Write every byte at `offset`, or refuse naming the shortfall."),
    M::method<"write_bytes($self, data)", &write_bytes>(
        "Replace what is here with `data`, as `Path.write_bytes`.\n\nPublished at once; inside a `with` block, when "
        "the block ends (a block that raises publishes nothing)."),
    M::method<"write_text($self, text)", &write_text>(
        "Replace what is here with `text`, as `Path.write_text`.\n\nPublished at once; inside a `with` block, when "
        "the block ends (a block that raises publishes nothing)."),
    M::method<"append_bytes($self, data)", &append_bytes>(
        "Append `data` after the last byte, returning the offset it landed at."),
    M::method<"append($self, data)", &append>("Append bytes or UTF-8 text after the last byte, returning its offset."),
    M::method<"truncate($self, size)", &truncate>("Cut this resource to `size` bytes."),
    M::method<"reserve($self, capacity)", &reserve>(
        "Grow the allocation so at least `capacity` bytes fit without a growth."),
    getter("capacity", &capacity, "The allocation behind this resource, never less than `size`."),
    // Lifecycle.
    M::method<"open($self)", &exclusive_step<&iobase::IOBase::open>>(
        "Materialize the resource and cache what repeated calls would re-derive."),
    M::method<"close($self)", &exclusive_step<&iobase::IOBase::close>>("Publish and release everything `open` cached."),
    M::method<"__enter__($self)", &enter>("Enter a scope, as `IOBase.open`."),
    M::method<"__exit__($self, exception_type=None, exception=None, traceback=None)", &exit>(
        "Leave a scope, as `IOBase.close`.\n\nWhen the block raised, what it wrote is dropped unpublished instead "
        "and the stored resource stays as it was; the exception always propagates."),
    M::method<"flush($self)", &exclusive_step<&iobase::IOBase::flush>>("Flush anything buffered, as `IOBase.flush`."),
    M::method<"clear($self)", &exclusive_step<&iobase::IOBase::clear>>("Empty the contents, keeping the resource."),
    getter("opened", &opened, "Return whether cached state is currently held."),
    getter("closed", &closed, "Return whether no cached state is currently held, as `io.IOBase.closed`."),
    // Identity.
    getter("uri", &uri, "The identifier this handle is addressed by."),
    getter("url", &url, "The location this handle addresses, when its identifier names one."),
    getter("name", &name, "The final path component, as `pathlib.PurePath.name`."),
    getter("path", &path, "The exact opaque path passed to the bound filesystem."),
    getter("filesystem", &filesystem, "The exact `pyarrow.fs.FileSystem` supplied at construction."),
    getter("bound_uri", &bound_uri, "The caller's exact optional URI spelling for the bound filesystem."),
    getter("masked_uri", &masked_uri, "A credential-free URI for diagnostics and logs."),
    getter("kind", &kind,
           "The core storage role: memory, file, directory, table, namespace, catalog, or unknown."),
    getter("size", &size, "The number of bytes here, as `Path.stat().st_size`."),
    getter("codec", &codec, "The content coding the stored bytes carry, or `None` for none."),
    getter("media_type", &get_media_type, "The media type of the bytes here."),
    setter("media_type", &set_media_type),
    M::method<"__fspath__($self)", &fspath>("The location as text, so `str(handle)` names it."),
};

// These rows follow the layer and filesystem members. The slots at the end connect len(),
// iteration, str, repr and the `/` operator to the functions above, and the hash slot makes
// handles unhashable, so they cannot serve as dict keys or set members.
const MemberRow kIOBaseTailMembers[] = {
    // Digests.
    M::method<"read_digest($self, algorithm=\"xxh3-64\")", &read_digest>(
        "Digest every byte here, without holding the value in memory."),
    M::method<"read_range_digest($self, offset, length, algorithm=\"xxh3-64\")", &read_range_digest>(
        "Digest `length` bytes from `offset`, streaming the window."),
    // Native Arrow files.
    M::method<"open_input_file($self)", &open_input_file>("Open a random-access native Arrow input file."),
    M::method<"open_input_stream($self, compression=..., buffer_size=None)", &open_input_stream>(
        "Open a sequential native Arrow input stream."),
    M::method<"open_output_stream($self, compression=..., buffer_size=None, metadata=None)", &open_writer<false>>(
        "Open a truncating native Arrow output stream."),
    M::method<"open_append_stream($self, compression=..., buffer_size=None, metadata=None)", &open_writer<true>>(
        "Open a native Arrow append stream."),
    // Cursor and byte streams.
    M::method<"pstream_bytes($self, position=0, batch_size=65536)", &pstream_bytes>(
        "Stream byte arrays from an explicit position without retaining pages.\n\nThe iterator is lazy, yields "
        "arrays of `batch_size` bytes but for a shorter last one, never an empty one, ends for good after its first "
        "read failure, and keeps the handle alive while it reads."),
    M::method<"cursor($self, position=0)", &cursor>("A positioned view over this resource, as Python files position them."),
    slot(Py_mp_length, &length_shim<&io_base_len>),
    slot(Py_tp_iter, &unary_shim<&io_base_iter>),
    slot(Py_tp_str, &unary_shim<&io_base_str>),
    slot(Py_tp_repr, &unary_shim<&io_base_repr>),
    slot(Py_nb_true_divide, &binary_shim<&truediv>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

// Its members are joined with the tree, layer and record members of their
// own files when the class is registered (io_base_access.h,
// record_members.h, record_writes.h).
ClassSpec kIOBaseSpec{"IOBase", "A random-access resource: a local file, a directory, or a memory buffer.",
                      nullptr, true, kHandleSize, kHandleDealloc, kIOBaseMembers};

// Returns a view of a function-local static, built on the first call. The vector has to outlive
// the class spec that points into it. Building it on demand also means that the tables of the
// other source files are not needed before their own initialisation has run.
std::span<const MemberRow> io_base_rows() {
  static const std::vector<MemberRow> rows = [] {
    std::vector<MemberRow> all(std::begin(kIOBaseMembers), std::end(kIOBaseMembers));
    // The order of this list is the order of the members in the class table, so a new group
    // belongs at the place where its members should appear.
    for (std::span<const MemberRow> part :
         {io_base_tree_members(), io_base_layer_members(), io_base_bound_filesystem_members(),
          std::span<const MemberRow>(kIOBaseTailMembers), io_base_record_read_members(), io_base_frame_members(),
          io_base_parquet_metadata_members(), record_write_members(), io_base_document_members()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return rows;
}

}  // namespace

// handle_argument reads this cell through get_or_panic, so the class has to be registered before a
// call can report a wrong argument type.
TypeCell io_base_cell{kIOBaseSpec};

PyStatus register_io_base_class(PyObject* module) {
  install_interrupt_check();
  // The joined rows must be in the spec before add_class builds the class from it; otherwise the
  // class would have just the rows of kIOBaseMembers and lack navigation, digests, the Arrow
  // streams and the slots.
  kIOBaseSpec.members = io_base_rows();
  return add_class(module, io_base_cell);
}

}  // namespace kestrum::py::storage
