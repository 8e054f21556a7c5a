// The layers a handle is put behind (the page cache, a content coding, text
// rows) as members of IOBase, and the classes of the handle kinds beneath it.
#include <cmath>

#include "kestrum/coded/coded.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/iobase/location.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "kestrum/media/media.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/uri/path.h"
#include "kspy/glue/slots.h"
#include "kspy/module.h"
#include "kspy/options/options_object.h"
#include "kspy/pyfs/python_filesystem.h"
#include "kspy/storage/arguments.h"
#include "kspy/storage/io_base_access.h"
#include "kspy/storage/object_store_class.h"
#include "kspy/storage/record_members.h"
#include "kspy/uri/path_arg.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py::storage {
namespace {

using iobase::HandleKind;
using iobase::StorageKind;

// ---- Page caches ---------------------------------------------------------------------

// The time to live in whole seconds and nanoseconds, rounded to the nearest
// nanosecond; finite, not negative and below 2^64 seconds.
PyResult<holder::CacheTtl> ttl_argument(const Call& c, std::size_t i) {
  KS_PY_ASSIGN(double seconds, c.get<double>(i));
  // The finite test has to be there beside the sign test: NaN compares false with everything, so
  // `seconds < 0` alone would let it through to the integer casts below.
  if (!std::isfinite(seconds) || seconds < 0) {
    return raise_message(PyExc_ValueError, "ttl must be a finite non-negative number of seconds");
  }
  // The literal is exactly 2^64, the first value a uint64_t cannot hold. Casting a double that
  // large to the integer type is undefined, so it is refused before the casts.
  if (seconds >= 18446744073709551616.0) {
    return raise_message(PyExc_ValueError, "ttl must be below 2^64 seconds");
  }
  // The whole seconds are split off first so that only the fraction is scaled. For 1.5 this gives
  // whole = 1 and llround(0.5 * 1e9) = 500000000 nanoseconds.
  double whole = std::floor(seconds);
  auto nanoseconds = static_cast<uint64_t>(std::llround((seconds - whole) * 1e9));
  auto full = static_cast<uint64_t>(whole);
  // Rounding can reach a full second: 0.9999999999 scales to about 999999999.9 and rounds to
  // 1000000000, which becomes one second and 0 nanoseconds. The carry cannot overflow `full`,
  // because a double has a fraction only below 2^52, far under the limit checked above.
  if (nanoseconds >= 1000000000) {
    nanoseconds -= 1000000000;
    full += 1;
  }
  return holder::CacheTtl{full, static_cast<uint32_t>(nanoseconds)};
}

// Moves the handle out of this object into a new one that has the cache around it, so self is left
// empty afterwards. The exclusive access is needed for that move, and the options are converted
// first so that a bad argument returns while self still owns its handle.
PyResult<Ref> buffered(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  KS_PY_ASSIGN(std::optional<uint64_t> page_size, c.optional<uint64_t>(0));
  KS_PY_ASSIGN(std::optional<uint64_t> max_bytes, c.optional<uint64_t>(1));
  std::optional<holder::CacheTtl> ttl;
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(ttl, ttl_argument(c, 2));
  }
  // The result is not used. The call is made for its check, because the next line dereferences the
  // optional and needs a value in it.
  KS_PY_TRY(access.handle());
  IOBaseVariant handle = std::move(*access.object->value);
  // A moved-from optional still counts as holding a value, so it is reset explicitly. Without
  // this, later calls on self would find a moved-from handle instead of an empty object.
  access.object->value.reset();
  return new_handle_object(holder::make_buffered(std::move(handle),
                                                 holder::CacheOptions::from_requests(page_size, max_bytes, ttl)));
}

// The page cache a Buffered object holds, under the caller's access.
PyResult<holder::Buffered*> page_cache_of(HandleObject* o) {
  // The kind is tested before the static_cast because held() is typed as the base, and a cast to
  // the wrong class would be undefined. The pointer returned points into the object's handle, so
  // callers use it only while their own borrow lasts.
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  if (h->handle_kind() != HandleKind::Buffered) {
    return raise_message(PyExc_ValueError, "this handle no longer holds a page cache");
  }
  return &static_cast<holder::Buffered&>(h->held());
}

// Common path of the read-only cache members: take a shared borrow, find the cache, then run
// `answer` with the borrow still held. The reference given to `answer` ends with that borrow, so
// an answer must build its Python object from it and keep no reference.
template <class Answer>
PyResult<Ref> cache_answer(Borrowed self, Answer answer) {
  HandleObject* o = handle_object(self);
  SharedBorrow hold = SharedBorrow::take_or_panic(o->borrow);
  KS_PY_ASSIGN(holder::Buffered * cached, page_cache_of(o));
  return answer(*cached);
}

PyResult<Ref> cache_ttl(Borrowed self) {
  return cache_answer(self, [](const holder::Buffered& cache) {
    // The two integer parts are joined back into float seconds, so {1, 500000000} reads as 1.5. A
    // double has about 16 significant digits, so the nanoseconds of a very long time to live can
    // be lost here while the stored value keeps them.
    const holder::CacheTtl& ttl = cache.options().ttl;
    return checked(PyFloat_FromDouble(static_cast<double>(ttl.seconds) + ttl.nanoseconds / 1e9));
  });
}

PyResult<Ref> cache_page_size(Borrowed self) {
  return cache_answer(self, [](const holder::Buffered& cache) { return py_u64(cache.options().page_size); });
}

PyResult<Ref> cache_max_bytes(Borrowed self) {
  return cache_answer(self, [](const holder::Buffered& cache) { return py_u64(cache.options().max_bytes); });
}

PyResult<Ref> cache_cached_bytes(Borrowed self) {
  return cache_answer(self, [](const holder::Buffered& cache) { return py_u64(cache.cached_bytes()); });
}

PyResult<Ref> cache_cached_pages(Borrowed self) {
  return cache_answer(self, [](const holder::Buffered& cache) { return py_u64(cache.cached_pages()); });
}

// Computed from the options alone, as page_start is, so both answer for pages that are not
// resident. has_cached_page is the member that asks the cache itself.
PyResult<Ref> cache_page_index(Call& c) {
  KS_PY_ASSIGN(uint64_t offset, c.get<uint64_t>(0));
  return cache_answer(c.self(), [&](const holder::Buffered& cache) { return py_u64(cache.options().page_index(offset)); });
}

PyResult<Ref> cache_page_start(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  return cache_answer(c.self(), [&](const holder::Buffered& cache) { return py_u64(cache.options().page_start(index)); });
}

PyResult<Ref> cache_has_page(Call& c) {
  KS_PY_ASSIGN(uint64_t index, c.get<uint64_t>(0));
  return cache_answer(c.self(),
                      [&](const holder::Buffered& cache) -> PyResult<Ref> { return bool_object(cache.has_cached_page(index)); });
}

// Takes exclusive access where the other cache members take a shared borrow, since this one
// changes the cache. It goes to page_cache_of directly because cache_answer would take a second
// borrow on the same object.
PyResult<Ref> cache_clear(Borrowed self) {
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(holder::Buffered * cached, page_cache_of(access.object));
  cached->clear_cache();
  return none();
}

// The handle a wrapper holds, moved out into an object of its own; the
// wrapper's object is consumed.
PyResult<Ref> into_handle(Borrowed self) {
  // Shared by the Buffered, Coded, Media and Text classes, so the branch is chosen from the kind
  // of the handle held at the time of the call and not from the Python class of self.
  KS_PY_ASSIGN(auto access, exclusive(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // This refusal has to come before the move below, so that a handle with nothing beneath it stays
  // in its object and remains usable.
  if (!iobase::is_wrapper_kind(h->handle_kind())) {
    return raise_message(PyExc_ValueError, "this handle wraps no other handle to descend to");
  }
  IOBaseVariant wrapper = std::move(*access.object->value);
  access.object->value.reset();
  if (wrapper.handle_kind() == HandleKind::Buffered) {
    return new_handle_object(holder::into_handle(std::move(wrapper)));
  }
  if (wrapper.handle_kind() == HandleKind::Media) return new_handle_object(media::into_inner(std::move(wrapper)));
  if (wrapper.handle_kind() == HandleKind::Text) return new_handle_object(media::text_into_inner(std::move(wrapper)));
  // Buffered, Media and Text have returned by now, so any wrapper that gets here is unwrapped as a
  // coded one. This is the one branch whose unwrapping can report a failure, hence the from_core
  // around it. A new wrapper kind would need its own branch above.
  KS_PY_ASSIGN(IOBaseVariant inner, from_core(coded::into_inner(std::move(wrapper))));
  return new_handle_object(std::move(inner));
}

// ---- Codings ----------------------------------------------------------------------------

// Coded.level: the level writes through the coding encode at (0 where the
// coding carries none).
PyResult<Ref> coded_level(Borrowed self) {
  KS_PY_ASSIGN(auto access, shared(self));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // An empty optional means that the handle has no coding to ask, which is different from a level
  // of 0, and only the empty case raises.
  std::optional<uint8_t> level = coded::coded_level(*h);
  if (!level) return raise_message(PyExc_ValueError, "this handle no longer presents a content coding");
  return py_u64(*level);
}

// Turns a codec name into the coding the handles use, in two steps: the core parses the name, then
// the parsed encoding is mapped. A name the parser rejects comes back as a Python error. In
// into_coded this happens before the handle is moved, so self keeps it.
PyResult<iobase::ContentCoding> coding_argument(const Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(i));
  KS_PY_ASSIGN(coding::ContentEncoding parsed, from_core(coding::parse_content_encoding(name)));
  return iobase::to_content_coding(parsed);
}

// A given level goes through clamp_level instead of being compared with a range and refused here.
// An omitted one takes the default constant.
PyResult<uint8_t> level_argument(const Call& c, std::size_t i) {
  KS_PY_ASSIGN(std::optional<uint8_t> level, c.optional<uint8_t>(i));
  return level ? coding::clamp_level(*level) : iobase::kDefaultCompressionLevel;
}

// A coding beneath a Text handle's options; anything else goes behind it. A
// page cache stays outermost and is rebuilt empty around the converted handle.
IOBaseVariant into_coded_handle(IOBaseVariant handle, iobase::ContentCoding coding, uint8_t level) {
  // Recurses from the outside in and rebuilds on the way out. With gzip, Buffered(Text(file))
  // loses its cache, then its text layer, the bare file is wrapped, and the result is
  // Buffered(Text(Gzip(file))). Wrapping the outer handle directly would put the coding over the
  // cache and the rows.
  if (handle.handle_kind() == HandleKind::Buffered) {
    // The settings are copied into a value before the handle is moved on the next line. A
    // reference would point into a cache that into_handle takes apart.
    const holder::CacheOptions settings = holder::buffered_record(handle)->options();
    return holder::make_buffered(into_coded_handle(holder::into_handle(std::move(handle)), coding, level), settings);
  }
  if (handle.handle_kind() == HandleKind::Text) {
    // Copied for the same reason as the cache settings: the options live inside the handle that
    // text_into_inner consumes.
    options::TextOptions kept = static_cast<const media::TextHandle&>(handle.held()).options();
    return media::make_text(into_coded_handle(media::text_into_inner(std::move(handle)), coding, level),
                            std::move(kept));
  }
  // The end of the recursion. Any kind other than Buffered and Text, Media included, is handed
  // over whole.
  return coded::wrap_in_coding(std::move(handle), coding, level);
}

// Consumes self as `buffered` does, returning a new object. Without a codec the coding is read
// from the handle's media type, and Identity is accepted as an answer here, whereas compress_into
// refuses it.
PyResult<Ref> into_coded(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  std::optional<iobase::ContentCoding> coding;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(coding, coding_argument(c, 0));
  }
  KS_PY_ASSIGN(uint8_t level, level_argument(c, 1));
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // Must be done before the move: the media type belongs to the handle `h` points at, and `h` is
  // of no use once the value is moved out and reset.
  if (!coding) coding = iobase::coding_of_media_type(&h->media_type());
  IOBaseVariant handle = std::move(*access.object->value);
  access.object->value.reset();
  return new_handle_object(into_coded_handle(std::move(handle), *coding, level));
}

// A handle behind text options: a page cache stays outermost and a Text
// handle takes the new options, so the layers never stack.
IOBaseVariant into_text_handle(IOBaseVariant handle, std::optional<options::TextOptions> given) {
  // The cache is taken off, the inner handle converted and a new cache put on with the same
  // settings. `given` travels down unchanged, so leaving out the options means the same with or
  // without a cache.
  if (handle.handle_kind() == HandleKind::Buffered) {
    const holder::CacheOptions settings = holder::buffered_record(handle)->options();
    return holder::make_buffered(into_text_handle(holder::into_handle(std::move(handle)), std::move(given)), settings);
  }
  if (handle.handle_kind() == HandleKind::Text) {
    // With no new options an existing Text handle comes back as it is and keeps its configuration,
    // instead of falling through to the defaults drawn from its media type. Under a cache, the
    // cache around it is still rebuilt.
    if (!given) return handle;
    return media::make_text(media::text_into_inner(std::move(handle)), std::move(*given));
  }
  if (given) return media::make_text(std::move(handle), std::move(*given));
  // The options the handle's media type names, as plain-text options; a type
  // that names no record encoding gets the text defaults.
  Result<options::RecordOptions> named = options::record_options_for_media_type(handle.media_type().base());
  // text() gives a pointer into the temporary record options, which live until the end of this
  // full expression. Dereferencing it here copies the TextOptions out in time; keeping the pointer
  // for a later line would leave it dangling.
  options::TextOptions text =
      named ? *options::text_record_options_from_common(std::move(*named)).text() : options::TextOptions();
  return media::make_text(std::move(handle), std::move(text));
}

PyResult<Ref> into_text(Call& c) {
  KS_PY_ASSIGN(auto access, exclusive(c.self()));
  std::optional<options::TextOptions> given;
  if (c.given(0) && c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(std::optional<options::RecordOptions> held, held_record_options(c.arg(0)));
    // Two cases share this TypeError: an object that holds no record options, and record options
    // of another format, for which text() is null.
    if (!held || held->text() == nullptr) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'TextOptions'", Py_TYPE(c.arg(0).get())->tp_name);
      // This adds the argument's name to the error that is already set, so it has to follow
      // PyErr_Format, and error_set then returns that pending error.
      note_processing(c.name(0));
      return error_set();
    }
    // `held` ends with this block, so the options are copied into `given`, which outlives it.
    given = *held->text();
  }
  KS_PY_TRY(access.handle());
  IOBaseVariant handle = std::move(*access.object->value);
  access.object->value.reset();
  return new_handle_object(into_text_handle(std::move(handle), std::move(given)));
}

// Refuses a handle whose chain holds a coded layer: a copy through a coding
// must reach the stored bytes, not a decoded view of them.
PyStatus require_stored_bytes(const IOBaseVariant& handle, std::string_view role) {
  // Caches and record wrappers pass the bytes beneath them through as they
  // are: a coding under any of them is still a decoded view.
  const IOBaseVariant* at = &handle;
  // Follows `at` down through the caches and record wrappers until it meets some other kind. Each
  // step moves to the inner handle, so the walk ends at the innermost one reached. A pass-through
  // wrapper kind added later needs a branch here, or a coding under it would go unnoticed.
  for (;;) {
    if (at->handle_kind() == HandleKind::Buffered) {
      at = &static_cast<const holder::Buffered&>(at->held()).inner();
    } else if (at->handle_kind() == HandleKind::Text) {
      at = &static_cast<const media::TextHandle&>(at->held()).inner();
    } else if (at->handle_kind() == HandleKind::Media) {
      at = &static_cast<const media::MediaHandle&>(at->held()).inner();
    } else {
      break;
    }
  }
  // Only the layer where the walk stopped is asked. Buffered(Text(Gzip(file))) takes two steps,
  // finds the coding and is refused, while Buffered(file) takes one step, finds none and passes.
  auto coding = coded::coded_layer(*at);
  if (!coding) return {};
  // The location is asked of the handle as the caller passed it, not of the layer found. A handle
  // without one is described as an in-memory value.
  auto location = handle_location(handle);
  return raise_message(
      PyExc_ValueError,
      "expected " + std::string(role) + " presenting its stored bytes, got a " +
          std::string(iobase::content_coding_name(*coding).view()) + " view of " +
          (location ? location->to_string() : std::string("an in-memory value")));
}

// Encodes what self reads as into the target. Only the target is checked for stored bytes, so a
// source that is itself a decoded view is accepted, and its decoded bytes are what gets encoded.
PyResult<Ref> compress_into(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(HandleObject * target, handle_argument(c, 0));
  // Self is already held shared when the target is asked for exclusively, so an object passed as
  // its own target meets its own borrow here, before a byte is read or written. Both holds last
  // until the copy returns.
  KS_PY_ASSIGN(ExclusiveBorrow target_hold, ExclusiveBorrow::take(target->borrow));
  std::optional<iobase::ContentCoding> coding;
  if (c.given(1) && c.arg(1).get() != Py_None) {
    KS_PY_ASSIGN(coding, coding_argument(c, 1));
  }
  KS_PY_ASSIGN(uint8_t level, level_argument(c, 2));
  KS_PY_ASSIGN(IOBaseVariant * t, held_handle(target));
  KS_PY_TRY(require_stored_bytes(*t, "a target"));
  // The coding falls back to the one the target's media type declares. A target declaring gzip is
  // written as gzip; one declaring nothing yields Identity and is refused, since the copy would
  // otherwise compress nothing. A codec passed explicitly does not go through this test.
  if (!coding) {
    iobase::ContentCoding declared = iobase::coding_of_media_type(&t->media_type());
    if (declared == iobase::ContentCoding::Identity) {
      return raise_message(PyExc_ValueError, "expected a target declaring a content coding, got " +
                                                 t->media_type().to_string() +
                                                 "; pass codec= to say which coding to write");
    }
    coding = declared;
  }
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  KS_PY_ASSIGN(uint64_t written, from_core(h->compress_into(*t, *coding, level)));
  return py_u64(written);
}

// The reverse of compress_into, with the fallback coding taken from the source, because that is
// the side holding encoded bytes. Identity is not refused here and goes on to the core like any
// other coding.
PyResult<Ref> decompress_into(Call& c) {
  KS_PY_ASSIGN(auto access, shared(c.self()));
  KS_PY_ASSIGN(HandleObject * target, handle_argument(c, 0));
  KS_PY_ASSIGN(ExclusiveBorrow target_hold, ExclusiveBorrow::take(target->borrow));
  std::optional<iobase::ContentCoding> coding;
  if (c.given(1) && c.arg(1).get() != Py_None) {
    KS_PY_ASSIGN(coding, coding_argument(c, 1));
  }
  KS_PY_ASSIGN(IOBaseVariant * h, access.handle());
  // The source is checked as well as the target. A coded source already hands out decoded bytes,
  // and decoding those a second time would not read the stored form.
  KS_PY_TRY(require_stored_bytes(*h, "a source"));
  KS_PY_ASSIGN(IOBaseVariant * t, held_handle(target));
  KS_PY_TRY(require_stored_bytes(*t, "a target"));
  if (!coding) coding = iobase::coding_of_media_type(&h->media_type());
  KS_PY_ASSIGN(uint64_t written, from_core(h->decompress_into(*t, *coding)));
  return py_u64(written);
}

// ---- Class table rows -------------------------------------------------------------------

using M = Members<"IOBase">;

// The functions read their arguments by position, counted after $self and in the order of these
// signatures. `level` is index 1 in into_coded but index 2 in compress_into, where `target` comes
// first, so reordering a signature means changing the indices in its function.
const MemberRow kLayerMembers[] = {
    M::method<"buffered($self, *, page_size=None, max_bytes=None, ttl=None)", &buffered>(
        "Put this handle behind the core's bounded page cache."),
    M::method<"into_coded($self, codec=None, level=None)", &into_coded>(
        "Retain this handle behind the content coding its name declares."),
    M::method<"into_text($self, options=None)", &into_text>(
        "Retain this handle as plain-text record media."),
    M::method<"compress_into($self, target, codec=None, level=None)", &compress_into>(
        "Encode every byte here into `target`, returning the bytes written."),
    M::method<"decompress_into($self, target, codec=None)", &decompress_into>(
        "Decode every byte here into `target`, returning the bytes written."),
};

// ---- Local classes -----------------------------------------------------------------

// The platform path a location names; any other location is refused.
PyResult<std::string> platform_path(Borrowed location) {
  // The argument goes into a Url and then back out to a path, so the three local constructors
  // start from one form. Failure at either step returns before a handle is made.
  KS_PY_ASSIGN(uri::Url url, url_from_python(location));
  return from_core(uri::file_uri_to_path(url.uri()));
}

// The kind and the concrete handle class must agree. Code such as local_path_role tests the kind
// and then does an unchecked static_cast, so a wrong pairing here would be undefined behaviour
// there.
PyResult<Ref> object_of_class(PyTypeObject* type, HandleKind kind, std::unique_ptr<iobase::IOBase> handle) {
  return new_object<HandleObject>(type, HandleSlot(IOBaseVariant(kind, std::move(handle))));
}

// LocalFolder is built from a location and not from a path, so the path is turned into a Url
// first; that step can fail and the construction after it reports nothing.
PyResult<std::unique_ptr<local::LocalFolder>> folder_at(std::string_view path) {
  KS_PY_ASSIGN(uri::Url location, from_core(local::location_of_path(path)));
  return std::make_unique<local::LocalFolder>(std::move(location));
}

PyResult<Ref> local_path_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(std::string path, platform_path(c.arg(0)));
  KS_PY_ASSIGN(auto handle, from_core(local::local_path_from_text(path)));
  return object_of_class(type, HandleKind::LocalPath, std::move(handle));
}

PyResult<Ref> local_folder_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(std::string path, platform_path(c.arg(0)));
  KS_PY_ASSIGN(auto handle, folder_at(path));
  return object_of_class(type, HandleKind::LocalFolder, std::move(handle));
}

PyResult<Ref> local_file_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(std::string path, platform_path(c.arg(0)));
  KS_PY_ASSIGN(auto handle, from_core(local::LocalFile::from_path(std::move(path))));
  return object_of_class(type, HandleKind::LocalFile, std::move(handle));
}

// The LocalPath an object still holds, under the caller's shared access.
template <class Role>
PyResult<Ref> local_path_role(Borrowed self, Role role) {
  // Common path of as_file and as_directory. The LocalPath is passed by const reference under a
  // shared borrow, and the role builds a new object from it, so self keeps its handle, unlike with
  // into_handle.
  HandleObject* o = handle_object(self);
  SharedBorrow hold = SharedBorrow::take_or_panic(o->borrow);
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  if (h->handle_kind() != HandleKind::LocalPath) {
    return raise_message(PyExc_ValueError, "this handle is no longer a LocalPath");
  }
  return role(static_cast<const local::LocalPath&>(h->held()));
}

PyResult<Ref> local_path_as_file(Borrowed self) {
  return local_path_role(self, [](const local::LocalPath& path) -> PyResult<Ref> {
    KS_PY_ASSIGN(auto file, from_core(path.as_file()));
    return new_handle_object(IOBaseVariant(HandleKind::LocalFile, std::move(file)));
  });
}

PyResult<Ref> local_path_as_directory(Borrowed self) {
  return local_path_role(self, [](const local::LocalPath& path) -> PyResult<Ref> {
    KS_PY_ASSIGN(auto folder, from_core(path.as_directory()));
    return new_handle_object(IOBaseVariant(HandleKind::LocalFolder, std::move(folder)));
  });
}

// Takes the lookup's Result unopened, so that home, config and temporary need no error handling of
// their own: a directory that cannot be named becomes a Python error here.
PyResult<Ref> folder_object(Result<uri::Url> location) {
  KS_PY_ASSIGN(uri::Url url, from_core(std::move(location)));
  return new_handle_object(IOBaseVariant(HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(std::move(url))));
}

PyResult<Ref> local_folder_home(Borrowed) { return folder_object(local::user_home_dir()); }
PyResult<Ref> local_folder_config(Borrowed) { return folder_object(local::user_config_dir()); }

PyResult<Ref> local_folder_temporary(Borrowed) {
  const char* variable = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both fall back to /tmp. The null test must come first,
  // because the second test reads the first character.
  std::string path = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  return folder_object(local::location_of_path(path));
}

const MemberRow kLocalPathMembers[] = {
    Members<"LocalPath">::constructor<"LocalPath(location)", &local_path_new>(),
    Members<"LocalPath">::method<"as_file($self)", &local_path_as_file>(
        "Read this location as a mapped file, whether or not it exists."),
    Members<"LocalPath">::method<"as_directory($self)", &local_path_as_directory>(
        "Read this location as a directory, whether or not it exists."),
};

// home, config and temporary are bound to the class, so they are called without an instance, and
// their functions ignore the argument they receive.
const MemberRow kLocalFolderMembers[] = {
    Members<"LocalFolder">::constructor<"LocalFolder(location)", &local_folder_new>(),
    Members<"LocalFolder">::method<"home($cls)", &local_folder_home, Binding::Class>(
        "The user's home directory, from `HOME` then `USERPROFILE`."),
    Members<"LocalFolder">::method<"config($cls)", &local_folder_config, Binding::Class>(
        "The user's configuration directory: `home` joined with `.config`."),
    Members<"LocalFolder">::method<"temporary($cls)", &local_folder_temporary, Binding::Class>(
        "The platform temporary directory, created by nothing."),
};

const MemberRow kLocalFileMembers[] = {
    Members<"LocalFile">::constructor<"LocalFile(location)", &local_file_new>(),
};

using BM = Members<"Buffered">;

// The getters and page queries take a shared borrow, while clear_cache and into_handle need
// exclusive access. into_handle also consumes the Buffered object, after which the other members
// here have no cache to answer from.
const MemberRow kBufferedMembers[] = {
    getter("ttl", &cache_ttl, "How long a page survives without being touched, in seconds."),
    getter("page_size", &cache_page_size, "The page size this cache is actually running with, in bytes."),
    getter("max_bytes", &cache_max_bytes, "The byte budget this cache is actually running with."),
    getter("cached_bytes", &cache_cached_bytes, "The number of bytes the cache currently holds."),
    getter("cached_pages", &cache_cached_pages, "The number of pages the cache currently holds."),
    BM::method<"page_index($self, offset)", &cache_page_index>("The index of the page holding `offset`."),
    BM::method<"page_start($self, index)", &cache_page_start>("The byte offset the page at `index` starts at."),
    BM::method<"has_cached_page($self, index)", &cache_has_page>("Return whether the page at `index` is resident."),
    BM::method<"clear_cache($self)", &cache_clear>("Drop every cached page, keeping the cache and its options."),
    BM::method<"into_handle($self)", &into_handle>("The handle underneath the cache, as its own role."),
};

// ---- Foreign-filesystem classes ----------------------------------------------------------

template <IOBaseVariant (*Make)(iobase::BoundLocation)>
PyResult<Ref> foreign_new(PyTypeObject* type, Call& c) {
  // One constructor body for three classes: `Make` decides the kind of handle and `type` the
  // Python class, so each table below has to pair its class with the matching maker. An omitted
  // uri is passed on as an empty Borrowed, while an explicit None is passed as None.
  KS_PY_ASSIGN(iobase::BoundLocation bound,
               foreign_location_from_python(c.arg(0), c.arg(1), c.given(2) ? c.arg(2) : Borrowed()));
  return new_object<HandleObject>(type, HandleSlot(Make(std::move(bound))));
}

template <bool AsFile>
PyResult<Ref> fs_path_role(Borrowed self) {
  HandleObject* o = handle_object(self);
  SharedBorrow hold = SharedBorrow::take_or_panic(o->borrow);
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  auto bound = h->bound_location();
  // Both conditions are needed: the kind says that the handle is still an FsPath, and the location
  // is dereferenced below in either branch.
  if (h->handle_kind() != HandleKind::FsPath || !bound) {
    return raise_message(PyExc_ValueError, "this handle is no longer an FsPath");
  }
  if (!AsFile) return new_handle_object(fs::fs_folder(std::move(*bound)));
  IOBaseVariant file = fs::fs_file(std::move(*bound));
  // The new file is built from the bound location alone, so the media type self holds is set on it
  // separately. The folder branch has returned by now and carries none over.
  file.set_media_type(h->media_type());
  return new_handle_object(std::move(file));
}

const MemberRow kFsPathMembers[] = {
    Members<"FsPath">::constructor<"FsPath(filesystem, path, *, uri=None)", &foreign_new<&fs::fs_path>>(),
    Members<"FsPath">::method<"as_file($self)", &fs_path_role<true>>(
        "Read this foreign-filesystem location as a stream-backed file."),
    Members<"FsPath">::method<"as_directory($self)", &fs_path_role<false>>(
        "Read this foreign-filesystem location as a directory."),
};
const MemberRow kFsFileMembers[] = {
    Members<"FsFile">::constructor<"FsFile(filesystem, path, *, uri=None)", &foreign_new<&fs::fs_file>>(),
};
const MemberRow kFsFolderMembers[] = {
    Members<"FsFolder">::constructor<"FsFolder(filesystem, path, *, uri=None)", &foreign_new<&fs::fs_folder>>(),
};

// Gives the handle classes one object size and one deallocator, so a HandleObject has the same
// layout under each of them and a function such as into_handle can serve several. Classes are
// closed to subclassing unless the caller passes true.
constexpr ClassSpec subclass(const char* name, const char* doc, TypeCell* base, bool subclassable = false,
                             std::span<const MemberRow> members = {}) {
  return ClassSpec{name, doc, base, subclassable, kHandleSize, kHandleDealloc, members};
}

const ClassSpec kBufferSpec = subclass(
    "Buffer", "In-memory bytes: the handle `IOBase.from_bytes` answers with, and what a nameless stream is captured into.",
    &io_base_cell);
const ClassSpec kLocalFileSpec = subclass(
    "LocalFile",
    "One memory-mapped local file. The mapping is created by the first operation that needs it, not by naming the "
    "location.",
    &io_base_cell, false, kLocalFileMembers);
const ClassSpec kLocalPathSpec = subclass(
    "LocalPath",
    "One local location that resolves to `LocalFile` or `LocalFolder` when an operation needs to know which it is - "
    "the role a name that says nothing takes.",
    &io_base_cell, false, kLocalPathMembers);
const ClassSpec kLocalFolderSpec =
    subclass("LocalFolder", "One local directory, listed and walked without being opened.", &io_base_cell,
                                                false, kLocalFolderMembers);
const ClassSpec kFsFileSpec =
    subclass("FsFile", "One file on a foreign filesystem, read and written through its streams.", &io_base_cell,
                                           false, kFsFileMembers);
const ClassSpec kFsPathSpec = subclass(
    "FsPath", "One location on a foreign filesystem that resolves when an operation needs to know what is there.",
    &io_base_cell, false, kFsPathMembers);
const ClassSpec kFsFolderSpec =
    subclass("FsFolder", "One directory on a foreign filesystem.", &io_base_cell, false, kFsFolderMembers);
const ClassSpec kS3FileSpec = subclass(
    "S3File",
    "One object on Amazon S3, Google Cloud Storage, or Azure Blob Storage, read by range and written whole.",
    &io_base_cell, false, s3_file_members());
const ClassSpec kS3PathSpec = subclass(
    "S3Path",
    "One object-store location that resolves to `S3File` or `S3Folder` when an operation needs to know which it is - "
    "one listing of a single key, or none at all when a trailing slash already said it is a container.",
    &io_base_cell, false, s3_path_members());
const ClassSpec kS3FolderSpec = subclass("S3Folder", "One key prefix, or a whole bucket or container.", &io_base_cell,
                                         false, s3_folder_members());
// The rule stated in this text is kept by into_coded_handle and into_text_handle, which take a
// cache off before adding their layer and put a new one on last.
const ClassSpec kBufferedSpec = subclass(
    "Buffered",
    "Any handle read through the core's bounded page cache. A cache stays the outermost wrapper, so it never sits "
    "under a coding or a record encoding.",
    &io_base_cell, false, kBufferedMembers);
const MemberRow kCodedMembers[] = {
    Members<"Coded">::method<"into_handle($self)", &into_handle>(
        "The handle holding the *encoded* bytes, as its own role.\n\nAny pending write is published on the way out."),
    getter("level", &coded_level, "The compression level writes through this coding are encoded at."),
};
// Subclassable, because the classes for the single codings below name coded_cell as their base.
// They add no rows and get into_handle and level from here.
const ClassSpec kCodedSpec = subclass("Coded", "The handles that present decoded bytes, whatever the framing.",
                                      &io_base_cell, true, kCodedMembers);
}  // namespace

// The cells are outside the unnamed namespace and so can be named from other source files, while
// the specs they are built from stay private to this one.
TypeCell buffer_cell{kBufferSpec};
TypeCell local_file_cell{kLocalFileSpec};
TypeCell local_path_cell{kLocalPathSpec};
TypeCell local_folder_cell{kLocalFolderSpec};
TypeCell fs_file_cell{kFsFileSpec};
TypeCell fs_path_cell{kFsPathSpec};
TypeCell fs_folder_cell{kFsFolderSpec};
TypeCell s3_file_cell{kS3FileSpec};
TypeCell s3_path_cell{kS3PathSpec};
TypeCell s3_folder_cell{kS3FolderSpec};
TypeCell buffered_cell{kBufferedSpec};
TypeCell coded_cell{kCodedSpec};

namespace {
const ClassSpec kIdentitySpec = subclass(
    "Identity", "Bytes that pass through unchanged: the coding a name declaring none takes.", &coded_cell);
const ClassSpec kGzipSpec = subclass("Gzip", "RFC 1952 gzip framing over DEFLATE.", &coded_cell);
const ClassSpec kZlibSpec =
    subclass("Zlib", "RFC 1950 zlib framing over DEFLATE, which is also where raw DEFLATE lands.", &coded_cell);
const ClassSpec kZstdSpec = subclass("Zstd", "RFC 8878 Zstandard.", &coded_cell);
const MemberRow kMediaMembers[] = {
    Members<"Media">::method<"into_handle($self)", &into_handle>("The byte handle this encoding reads and writes through."),
};
// Subclassable for the same reason as Coded: Ipc, Parquet and Avro derive from it and inherit its
// into_handle.
const ClassSpec kMediaSpec =
    subclass("Media", "The handles that retain a record implementation.", &io_base_cell, true, kMediaMembers);
const MemberRow kTextMembers[] = {
    Members<"Text">::method<"into_handle($self)", &into_handle>(
        "The byte handle these rows are read out of, as its own role."),
};
// The base is IOBase and not Media, so a Text object is no instance of Media, although the two are
// registered together. That is also why Text lists an into_handle row of its own.
const ClassSpec kTextSpec =
    subclass("Text", "Plain-text rows under one retained flat configuration.", &io_base_cell, false, kTextMembers);
}  // namespace

TypeCell identity_cell{kIdentitySpec};
TypeCell gzip_cell{kGzipSpec};
TypeCell zlib_cell{kZlibSpec};
TypeCell zstd_cell{kZstdSpec};
TypeCell media_cell{kMediaSpec};
TypeCell text_cell{kTextSpec};

namespace {
const ClassSpec kIpcSpec = subclass("Ipc", "An Arrow IPC stream or file.", &media_cell);
const ClassSpec kParquetSpec = subclass("Parquet", "An Apache Parquet file.", &media_cell);
const ClassSpec kAvroSpec = subclass("Avro", "An Apache Avro object container.", &media_cell);
}  // namespace

TypeCell ipc_cell{kIpcSpec};
TypeCell parquet_cell{kParquetSpec};
TypeCell avro_cell{kAvroSpec};

namespace {
// Adds the classes in the order given and stops at the first failure. Classes added before it are
// not taken off the module again, so the caller has to treat the error as a failed module setup.
PyStatus add_classes(PyObject* module, std::initializer_list<TypeCell*> cells) {
  for (TypeCell* cell : cells) KS_PY_TRY(add_class(module, *cell));
  return {};
}
}  // namespace

std::span<const MemberRow> io_base_layer_members() { return kLayerMembers; }

PyStatus register_handle_classes(PyObject* module) {
  return add_classes(module, {&buffer_cell, &local_file_cell, &local_folder_cell, &local_path_cell, &fs_file_cell,
                              &fs_folder_cell, &fs_path_cell, &s3_file_cell, &s3_folder_cell, &s3_path_cell,
                              &buffered_cell});
}

// The base comes first in the list, ahead of the four classes that derive from it; the media list
// below follows the same order.
PyStatus register_coded_classes(PyObject* module) {
  return add_classes(module, {&coded_cell, &identity_cell, &gzip_cell, &zlib_cell, &zstd_cell});
}

PyStatus register_media_classes(PyObject* module) {
  return add_classes(module, {&media_cell, &ipc_cell, &parquet_cell, &avro_cell, &text_cell});
}

PyStatus register_storage_iterators(PyObject* module) {
  return add_classes(module, {&cursor_cell, &byte_iterator_cell, &record_iterator_cell, &listing_cell});
}

}  // namespace kestrum::py::storage
