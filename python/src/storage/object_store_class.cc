/*
 * Builds the Python object-store handles and answers what the binding asks of them: kind, size,
 * existence, upload metadata and whole-object content. The constructors and the location openers
 * reduce their input to a client, a container and a key, and one function turns that triple into a
 * handle of the wanted role. That is also how an existing handle is given another role while
 * keeping its client. Core calls report failure as values, which are turned into Python exceptions
 * here, so the interpreter lock must be held on entry; a container check and a whole-object read
 * give it up around the store call.
 */
#include "kspy/storage/object_store_class.h"

#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/objstore/client.h"
#include "kestrum/objstore/handles.h"
#include "kestrum/s3/option_table.h"
#include "kestrum/s3/option_values.h"
#include "kestrum/string/trim.h"
#include "kestrum/uri/endpoint.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/uri.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/object.h"
#include "kspy/glue/text.h"
#include "kspy/glue/trampoline.h"
#include "kspy/storage/handle_object.h"
#include "kspy/uri/path_arg.h"

namespace kestrum::py::storage {
namespace {

using iobase::HandleKind;
using iobase::IOBaseVariant;
using objstore::ClientConfig;
using objstore::S3Client;

// The constructors fix the role as a template argument; the openers and the rebuild choose only
// between Folder and Path, from a bool.
enum class Role : uint8_t { File, Folder, Path };

// Where a handle of a store stands: its client, container and key.
struct Place {
  std::shared_ptr<S3Client> client;
  // For a folder the key is its prefix. An empty key stands for the container itself.
  std::string bucket, key;
};

// Takes the place by value because its parts are moved into the new handle.
IOBaseVariant handle_at(Place place, Role role) {
  switch (role) {
    case Role::File:
      return IOBaseVariant(HandleKind::S3File, std::make_unique<objstore::S3File>(
                                                   std::move(place.client), std::move(place.bucket), std::move(place.key)));
    case Role::Folder:
      // A folder prefix ends in a slash, so "logs" becomes "logs/" and does not also cover
      // "logs-old/x". An empty key stays empty, since "/" would be a prefix of its own rather than
      // the container root.
      if (!place.key.empty() && !place.key.ends_with('/')) place.key += '/';
      return IOBaseVariant(HandleKind::S3Folder, std::make_unique<objstore::S3Folder>(
                                                     std::move(place.client), std::move(place.bucket), std::move(place.key)));
    case Role::Path:
      // A path keeps its key as given, with or without a trailing slash. Leaving the switch also
      // gives a role outside the enum a return value.
      break;
  }
  return IOBaseVariant(HandleKind::S3Path, std::make_unique<objstore::S3Path>(
                                               std::move(place.client), std::move(place.bucket), std::move(place.key)));
}

// The place of an object or folder handle of the stores.
std::optional<Place> place_of(const iobase::IOBase& held) {
  // Handles of other kinds give nothing, and the caller decides whether that is an error or, for a
  // path, a reason to ask its parent.
  if (const auto* file = dynamic_cast<const objstore::S3File*>(&held)) {
    return Place{file->client(), file->bucket(), file->key()};
  }
  if (const auto* folder = dynamic_cast<const objstore::S3Folder*>(&held)) {
    return Place{folder->client(), folder->bucket(), folder->prefix()};
  }
  return std::nullopt;
}

// The place a location names on a client built from it and the settings.
PyResult<Place> place_of_location(const uri::Url& location, ClientConfig config) {
  // The opened handle serves only to resolve the location and build the client. It is dropped on
  // return, while the shared client lives on in the place.
  KS_PY_ASSIGN(IOBaseVariant opened, from_core(objstore::open_object_store_handle(location, std::move(config))));
  std::optional<Place> place = place_of(opened.held());
  if (!place) return raise_message(PyExc_ValueError, "expected an object-store location");
  return std::move(*place);
}

// ---- Upload metadata ----------------------------------------------------------------------

// One key or value of a metadata mapping: str as UTF-8, bytes as they are;
// it must be fit to travel in a header.
PyResult<std::string> metadata_text(Borrowed item, const char* what) {
  std::string text;
  if (PyUnicode_Check(item.get())) {
    KS_PY_ASSIGN(std::string_view view, str_utf8(item));
    text = std::string(view);
  } else if (PyBytes_Check(item.get())) {
    // The length is passed explicitly, so a NUL inside the bytes is kept and then refused by the
    // loop below instead of cutting the text short.
    text = std::string(PyBytes_AS_STRING(item.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.get())));
  } else {
    return raise_message(PyExc_TypeError, std::string("expected str or bytes as a metadata ") + what + ", got " +
                                              Py_TYPE(item.get())->tp_name);
  }
  for (char ch : text) {
    // Through a signed char, UTF-8 bytes above 127 would be negative and count as control
    // characters. As unsigned, "é" is 195 and 169 and passes.
    auto b = static_cast<unsigned char>(ch);
    if ((b < 32 && b != '\t') || b == 127)
      return raise_message(PyExc_ValueError,
                           std::string("expected a metadata ") + what + " without control characters");
  }
  // The trimmed text is used only for this test: a key of spaces is refused, but " a " is returned
  // with its spaces. A blank value is allowed.
  if (std::string_view(what) == "key" && string::trim_unicode_white_space(text).empty())
    return raise_message(PyExc_ValueError, "expected a non-empty metadata key");
  return text;
}

// ---- Options ----------------------------------------------------------------------------

// str() of a value, which must answer a str.
PyResult<std::string> text_of(Borrowed value) {
  // The str object is released on return, so its text is copied out rather than handed on as a
  // view.
  KS_PY_ASSIGN(Ref text, checked(PyObject_Str(value.get())));
  KS_PY_ASSIGN(std::string_view view, str_utf8(text.borrow()));
  return std::string(view);
}

// The client configuration an options dict gives: each entry whose value is
// not None taken by the texts of its key and value, in the dict's order; a
// blank value leaves its setting unset. The dict must not change while its
// entries are turned into text.
PyResult<ClientConfig> store_options_from_mapping(Borrowed options) {
  // Works in two passes: str() and strip() may run Python code, so all entries become plain
  // strings before the first setting is applied.
  ClientConfig config;
  if (options.get() == nullptr || options.get() == Py_None) return config;
  PyObject* dict = options.get();
  // The unchecked size macro needs a real dict, so the caller must have refused other types
  // already.
  const Py_ssize_t entries = PyDict_GET_SIZE(dict);
  // A list of pairs keeps the dict's order and also keeps distinct keys with equal texts, such as
  // 1 and "1"; both are applied in turn.
  std::vector<std::pair<std::string, std::string>> pairs;
  Py_ssize_t position = 0, steps = 0;
  for (;;) {
    // PyDict_Next is only valid while the key set stays put, and the str() calls of the previous
    // round may have changed it. The size is therefore compared before each step, including the
    // one that would end the walk.
    if (PyDict_GET_SIZE(dict) != entries) {
      raise_panic("dictionary changed size during iteration");
      return error_set();
    }
    PyObject *key = nullptr, *value = nullptr;
    if (!PyDict_Next(dict, &position, &key, &value)) break;
    // Removing one key and adding another leaves the size equal and passes the check above.
    // Counting steps still bounds the walk: with 2 entries, a third successful step is refused.
    if (++steps > entries) {
      raise_panic("dictionary keys changed during iteration");
      return error_set();
    }
    // Tested before str(), which would turn None into the text "None".
    if (value == Py_None) continue;
    // Held across the str() calls, which may change the dict.
    Ref key_ref = Ref::incref(key), value_ref = Ref::incref(value);
    KS_PY_ASSIGN(std::string key_text, text_of(key_ref.borrow()));
    KS_PY_ASSIGN(Ref value_text, checked(PyObject_Str(value_ref.get())));
    // Python's own strip decides what counts as white space, so " 30 " is stored as "30".
    KS_PY_ASSIGN(Ref stripped, checked(PyObject_CallMethod(value_text.get(), "strip", nullptr)));
    KS_PY_ASSIGN(std::string_view trimmed, str_utf8(stripped.borrow()));
    pairs.emplace_back(std::move(key_text), std::string(trimmed));
  }
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    // The options are moved in and the updated set is moved back, so each entry builds on the ones
    // before it. A failure leaves the function at once, and the moved-from options are not read
    // again.
    KS_PY_ASSIGN(config.options, from_core(s3::apply_storage_option(std::move(config.options),
                                                                    s3::normalize_option_key(key), key, value,
                                                                    config.properties)));
  }
  return config;
}

// ---- Constructors ---------------------------------------------------------------------

constexpr std::string_view kProviderRequired =
    "expected provider= alongside a container and a key: a raw name, unlike a location, does not say which store "
    "holds it";

// Gives the scheme that lets a bare container name be written as a location.
std::string_view scheme_of_provider(s3::StoreKind kind) {
  switch (kind) {
    case s3::StoreKind::AmazonS3: return "s3";
    case s3::StoreKind::GoogleCloudStorage: return "gs";
    case s3::StoreKind::AzureBlobStorage: return "az";
  }
  return "s3";
}

// The place of a container and key on the store a provider names.
PyResult<Place> place_of_parts(std::string_view provider, std::string_view container, std::string key,
                               ClientConfig config) {
  KS_PY_ASSIGN(s3::StoreKind kind, from_core(s3::parse_store_provider(provider)));
  // Checked before the location is built, since an empty name would leave it without a container.
  if (container.empty()) {
    std::string_view store = kind == s3::StoreKind::AmazonS3             ? "Amazon S3 bucket"
                             : kind == s3::StoreKind::GoogleCloudStorage ? "Google Cloud Storage bucket"
                                                                         : "Azure Blob Storage container";
    // Made as a core error first, so that it reaches Python through the same translation as the
    // other core failures.
    return from_core(Result<Place>(
        Error::io(IoError::custom(IoKind::InvalidInput, Text::from_lossy("expected " + std::string(store) + " name, got \"\"")))));
  }
  std::string text = std::string(scheme_of_provider(kind)) + "://" + std::string(container) + "/";
  KS_PY_ASSIGN(uri::Url root, from_core(uri::Url::from_str(text)));
  KS_PY_ASSIGN(Place place, place_of_location(root, std::move(config)));
  // A name that a location would read as more than a container (a "/" or
  // an authority's punctuation in it) addresses some other place.
  if (place.bucket != container || !place.key.empty()) {
    return raise_message(PyExc_ValueError, "expected a container name, got " + std::string(container));
  }
  // Set only after the check above, which relies on an empty key. It bypasses location parsing, so
  // "a%20b" and "x?y" keep their characters.
  place.key = std::move(key);
  return place;
}

// The shared constructor body. Argument slots follow the signature texts below: 0 is location, 1
// key, 2 provider, 3 options. Whether a key is given decides if slot 0 is read as a whole location
// or as a bare container name.
template <Role R>
PyResult<Ref> object_store_new(PyTypeObject* type, Call& c) {
  std::optional<std::string_view> provider;
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(provider, c.get<std::string_view>(2));
  }
  Borrowed options = c.given(3) ? c.arg(3) : Borrowed(nullptr);
  // Checked before the location is converted, because the options reader uses unchecked dict
  // macros.
  if (options.get() != nullptr && options.get() != Py_None && !PyDict_Check(options.get())) {
    auto refused = raise_downcast_error(options, &PyDict_Type);
    note_processing("options");
    return refused;
  }
  KS_PY_ASSIGN(std::string location, path_text_from_python(c.arg(0)));
  KS_PY_ASSIGN(ClientConfig config, store_options_from_mapping(options));
  Place place;
  // An explicit None counts as no key, but an empty string counts as a key and takes the other
  // branch.
  if (!c.given(1) || c.arg(1).get() == Py_None) {
    KS_PY_ASSIGN(uri::Url url, from_core(objstore::object_store_url_from_text(location)));
    KS_PY_ASSIGN(place, place_of_location(url, std::move(config)));
  } else {
    if (!provider) return raise_message(PyExc_ValueError, kProviderRequired);
    KS_PY_ASSIGN(std::string key, path_text_from_python(c.arg(1)));
    KS_PY_ASSIGN(place, place_of_parts(*provider, location, std::move(key), std::move(config)));
  }
  // Only a file needs a key; a folder or a path may stand for the whole container.
  if (R == Role::File && place.key.empty()) {
    return raise_message(PyExc_ValueError, "expected an object key, got the whole container " + place.bucket);
  }
  return new_object<HandleObject>(type, HandleSlot(handle_at(std::move(place), R)));
}

// The order and defaults in this signature text must agree with the slot numbers read in the
// constructor body; the same holds for the two tables below.
const MemberRow kS3FileMembers[] = {
    Members<"S3File">::constructor<"S3File(location, key=None, *, provider=None, options=None)",
                                   &object_store_new<Role::File>>(),
};
const MemberRow kS3FolderMembers[] = {
    Members<"S3Folder">::constructor<"S3Folder(location, key=None, *, provider=None, options=None)",
                                     &object_store_new<Role::Folder>>(),
};
const MemberRow kS3PathMembers[] = {
    Members<"S3Path">::constructor<"S3Path(location, key=None, *, provider=None, options=None)",
                                   &object_store_new<Role::Path>>(),
};

}  // namespace

// The spans view static tables, so they stay valid for the life of the program.
std::span<const MemberRow> s3_file_members() { return kS3FileMembers; }
std::span<const MemberRow> s3_folder_members() { return kS3FolderMembers; }
std::span<const MemberRow> s3_path_members() { return kS3PathMembers; }

// Looks at the scheme alone: no client is built and the rest of the location is not examined.
bool is_object_store_location(const uri::Url& location) {
  return objstore::store_kind_of_scheme(location.uri().scheme().word()).has_value();
}

PyResult<IOBaseVariant> open_object_store_location(const uri::Url& location, bool folder) {
  return open_object_store_location(location, folder, {});
}

PyResult<IOBaseVariant> open_object_store_location(const uri::Url& location, bool folder,
                                                   std::span<const std::pair<Text, Text>> options) {
  ClientConfig config;
  for (const auto& [key, value] : options) {
    std::string_view trimmed = string::trim_unicode_white_space(value.view());
    // A blank value leaves its setting unset, as it does in the constructors' options dict.
    if (trimmed.empty()) continue;
    KS_PY_ASSIGN(config.options, from_core(s3::apply_storage_option(std::move(config.options),
                                                                    s3::normalize_option_key(key.view()), key.view(),
                                                                    trimmed, config.properties)));
  }
  Result<IOBaseVariant> opened = objstore::open_object_store_handle(location, std::move(config));
  if (!opened) return raise_storage(std::move(opened.error()));
  std::optional<Place> place = place_of(opened->held());
  if (!place) return raise_message(PyExc_ValueError, "expected an object-store location");
  // Only the client, container and key of the opened handle are kept; the role comes from the
  // flag. With folder set, the key "logs" becomes "logs/"; otherwise the result is a path even
  // where a file handle was opened.
  return handle_at(std::move(*place), folder ? Role::Folder : Role::Path);
}

// Returns a new handle on the same client and leaves the given one as it was. An empty result
// means that no place could be found; failures on the way are folded into it and no Python
// exception is raised.
std::optional<IOBaseVariant> rebuild_object_store_handle(const IOBaseVariant& handle, bool folder) {
  const iobase::IOBase& held = handle.held();
  std::optional<Place> place = place_of(held);
  if (!place && dynamic_cast<const objstore::S3Path*>(&held) != nullptr) {
    // A path shares its client with its parent folder; its key is the one
    // its location spells.
    Result<std::optional<IOBaseVariant>> parent = held.parent();
    std::optional<uri::Url> url = held.url();
    if (!parent || !*parent || !url) return std::nullopt;
    // Supplies the client and container; the key is still the parent's prefix until it is replaced
    // below.
    place = place_of((*parent)->held());
    std::optional<uri::StoreEndpoint> parsed = uri::parse_store_endpoint(url->uri());
    if (!place || !parsed) return std::nullopt;
    // The location spells the key percent-encoded, while a place holds it raw: "a%20b" must become
    // "a b". If decoding fails, the spelling is kept as it stands.
    Result<Text> decoded = uri::percent_decode(Text::from_lossy(parsed->key), "uri path");
    place->key = decoded ? std::string(decoded->view()) : std::string(parsed->key);
  }
  if (!place) return std::nullopt;
  return handle_at(std::move(*place), folder ? Role::Folder : Role::Path);
}

namespace {

// The variant is itself a handle, so casts to a concrete store type would miss what it wraps. One
// layer is taken off, and the reference lasts no longer than the given handle.
const iobase::IOBase& innermost(const iobase::IOBase& handle) {
  if (const auto* variant = dynamic_cast<const IOBaseVariant*>(&handle)) return variant->held();
  return handle;
}

}  // namespace

// A kind that could not be asked for (a refused or failed query of an
// object store or a foreign filesystem) is that failure, never "nothing here".
PyResult<iobase::StorageKind> checked_kind(const iobase::IOBase& handle) {
  Result<iobase::StorageKind> kind = innermost(handle).checked_kind();
  if (!kind) return raise_storage(std::move(kind.error()));
  return *kind;
}

PyResult<iobase::StorageKind> present_kind(const iobase::IOBase& handle) {
  Result<iobase::StorageKind> kind = innermost(handle).checked_kind();
  // Must come before the general failure test: an absent target is an answer here, while other
  // failures still raise. This is the one difference from checked_kind.
  if (!kind && kind.error().kind() == ErrorKind::Absent) return iobase::StorageKind::Unknown;
  if (!kind) return raise_storage(std::move(kind.error()));
  return *kind;
}

PyResult<bool> store_container_exists(const iobase::IOBase& handle) {
  const iobase::IOBase& held = innermost(handle);
  // Whatever is not a container counts as existing without a request being made.
  if (!objstore::is_store_container(held)) return true;
  // Declared outside the block so that the answer outlives the unlocked section; the exception is
  // raised only once the lock is held again.
  std::optional<Result<bool>> asked;
  {
    gil::Released release;
    asked.emplace(objstore::store_container_exists(held));
  }
  if (!*asked) return raise_storage(std::move(asked->error()));
  return **asked;
}

PyResult<uint64_t> checked_size(const iobase::IOBase& handle) {
  const iobase::IOBase& held = innermost(handle);
  if (const auto* file = dynamic_cast<const objstore::S3File*>(&held)) {
    Result<std::optional<uint64_t>> size = file->object_size();
    if (!size) return raise_storage(std::move(size.error()));
    // An object the store does not have yet counts as 0 bytes; only a failed query raises.
    return size->value_or(0);
  }
  if (const auto* path = dynamic_cast<const objstore::S3Path*>(&held)) {
    Result<uint64_t> size = path->checked_size();
    if (!size) return raise_storage(std::move(size.error()));
    return *size;
  }
  return handle.size();
}

// An empty result is not an error: it tells the caller to go on with the handle it already has.
PyResult<std::optional<iobase::IOBaseVariant>> object_known_for_read(const iobase::IOBaseVariant& handle) {
  using Known = std::optional<iobase::IOBaseVariant>;
  const auto* file = dynamic_cast<const objstore::S3File*>(&handle.held());
  // An opened handle answers from what it staged; one that was written
  // without being opened holds content not yet stored (a pending string
  // always has a capacity, nothing pending answers 0).
  if (file == nullptr || file->opened() || file->capacity() != 0) return Known();
  Result<std::optional<uint64_t>> size = file->object_size();
  if (!size) return raise_storage(std::move(size.error()));
  // A missing object is left for the read itself to report.
  if (!*size) return Known();
  // The new handle shares the client and carries the size just fetched.
  iobase::IOBaseVariant known(iobase::HandleKind::S3File,
                              std::make_unique<objstore::S3File>(file->client(), file->bucket(), file->key(), **size));
  // The constructor takes no media type, so it is carried over separately.
  known.set_media_type(handle.media_type());
  return Known(std::move(known));
}

// False means that the handle is of a kind this does not apply to, and no exception is set. True
// means that the metadata was stored.
PyResult<bool> set_object_store_upload_metadata(iobase::IOBaseVariant& handle, Borrowed metadata) {
  auto* file = dynamic_cast<objstore::S3File*>(&handle.held());
  auto* path = dynamic_cast<objstore::S3Path*>(&handle.held());
  if (!file && !path) return false;
  // PyMapping_Items gives a list, which allows the list macros below, but its entries come from
  // the mapping's own items() and so each one is checked to be a pair.
  KS_PY_ASSIGN(Ref items, checked(PyMapping_Items(metadata.get())));
  http::HeaderList pairs;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
      return raise_message(PyExc_TypeError, "expected metadata items of a key and a value");
    KS_PY_ASSIGN(std::string key, metadata_text(Borrowed(PyTuple_GET_ITEM(pair, 0)), "key"));
    KS_PY_ASSIGN(std::string value, metadata_text(Borrowed(PyTuple_GET_ITEM(pair, 1)), "value"));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // Refused when the stream opens, not when its content is published.
  const std::shared_ptr<objstore::S3Client>& client = file ? file->client() : path->client();
  // The check covers these pairs combined with the client's own metadata, since that is what an
  // upload would carry; only the pairs themselves are stored on the handle.
  KS_PY_TRY(from_storage(objstore::check_upload_metadata(
      client->store_kind, objstore::upload_metadata_with_client(client->store_kind, pairs,
                                                                client->settings.options.metadata))));
  // Reached only after the check has passed, so a refused mapping leaves the handle's earlier
  // metadata in place.
  if (file) file->set_upload_metadata(std::move(pairs));
  else path->set_upload_metadata(std::move(pairs));
  return true;
}

// An empty optional means that the handle is not an object file and the caller must read it
// another way; otherwise the inner result holds the bytes or the raised error. The handle is not
// unwrapped here, so the concrete one must be passed.
std::optional<PyResult<Ref>> whole_object_content(const iobase::IOBase& handle) {
  const auto* file = dynamic_cast<const objstore::S3File*>(&handle);
  if (file == nullptr) return std::nullopt;
  Ref out;
  // The bytes object is made, under the interpreter lock, once the size is
  // known; no native lock is held meanwhile.
  auto place = [&](uint64_t size) -> Result<std::span<char>> {
    // The callback runs inside the unlocked read below, so it must take the interpreter lock back
    // before touching Python objects.
    gil::Acquired held;
    // Drops a buffer from an earlier call while the lock is held.
    out = Ref();
    // A size above PY_SSIZE_T_MAX would turn negative in the cast, so it is treated as a failed
    // allocation.
    PyObject* made = size > static_cast<uint64_t>(PY_SSIZE_T_MAX)
                         ? nullptr
                         : PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (made == nullptr) {
      // The failure travels back as a core error and is raised after the read, so no Python
      // exception may stay pending in the meantime.
      PyErr_Clear();
      return Error::io(IoError::custom(
          IoKind::OutOfMemory, Text::copy_unchecked(fmt::format("cannot allocate {} bytes to read", size))));
    }
    out = Ref::steal(made);
    // The read writes straight into the bytes object, which saves a second copy. No Python code
    // has seen the object yet, so filling it is allowed.
    return std::span<char>(PyBytes_AS_STRING(made), static_cast<std::size_t>(size));
  };
  std::optional<Result<uint64_t>> read;
  {
    gil::Released release;
    read.emplace(file->read_bytes_into(place));
  }
  if (!*read) return PyResult<Ref>(raise_storage(std::move(read->error())));
  // No buffer was asked for, so the content is empty.
  if (!out) return checked(PyBytes_FromStringAndSize(nullptr, 0));
  return PyResult<Ref>(std::move(out));
}

// Judged by type alone, after unwrapping; folders and handles of other stores answer false.
bool reads_whole_at_once(const iobase::IOBase& handle) {
  const iobase::IOBase& held = innermost(handle);
  return dynamic_cast<const objstore::S3File*>(&held) != nullptr ||
         dynamic_cast<const objstore::S3Path*>(&held) != nullptr;
}

}  // namespace kestrum::py::storage
