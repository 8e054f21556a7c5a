#include "kspy/storage/handle_object.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "kestrum/coded/coded.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/location.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/local_path.h"
#include "kestrum/local/names.h"
#include "kestrum/holder/buffered.h"
#include "kestrum/media/media.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/objstore/client.h"
#include "kestrum/options/record_options.h"
#include "kestrum/zip/location.h"
#include "kspy/glue/errors.h"
#include "kspy/storage/object_store_class.h"

namespace kestrum::py::storage {
namespace {

using iobase::HandleKind;
using iobase::IOBaseVariant;

// The class an object holding `handle` gets: by its kind, and for a coded
// handle by its coding, and for a media handle by its record encoding.
TypeCell& class_of_handle(const IOBaseVariant& handle) {
  switch (handle.handle_kind()) {
    case HandleKind::Buffer: return buffer_cell;
    case HandleKind::LocalFolder: return local_folder_cell;
    case HandleKind::LocalPath: return local_path_cell;
    case HandleKind::LocalFile: return local_file_cell;
    case HandleKind::FsFolder: return fs_folder_cell;
    case HandleKind::FsPath: return fs_path_cell;
    case HandleKind::FsFile: return fs_file_cell;
    case HandleKind::S3Folder: return s3_folder_cell;
    case HandleKind::S3Path: return s3_path_cell;
    case HandleKind::S3File: return s3_file_cell;
    case HandleKind::Buffered: return buffered_cell;
    case HandleKind::Text: return text_cell;
    case HandleKind::Media:
      switch (static_cast<const media::MediaHandle&>(handle.held()).encoding()) {
        case media::MediaEncoding::Parquet: return parquet_cell;
        case media::MediaEncoding::Avro: return avro_cell;
        case media::MediaEncoding::Ipc: break;
      }
      return ipc_cell;
    case HandleKind::Coded:
      switch (coded::coded_layer(handle).value_or(iobase::ContentCoding::Identity)) {
        case iobase::ContentCoding::Gzip: return gzip_cell;
        case iobase::ContentCoding::Zlib:
        case iobase::ContentCoding::Deflate: return zlib_cell;
        case iobase::ContentCoding::Zstd: return zstd_cell;
        default: return identity_cell;
      }
    default: return io_base_cell;
  }
}

}  // namespace

bool is_handle_object(Borrowed o) { return is_instance_of(o, io_base_cell.get_or_panic()); }

namespace {

// The handle and the handles its record wrappers hold, outermost first: a
// Text or media handle writes through the handle it holds, whose scope is
// the one that keeps a whole write waiting. The wrappers own what they hold.
template <class Step>
void for_each_record_layer(IOBaseVariant& handle, Step&& step) {
  IOBaseVariant* at = &handle;
  for (;;) {
    step(*at);
    if (at->handle_kind() == iobase::HandleKind::Text) {
      at = &const_cast<IOBaseVariant&>(static_cast<const media::TextHandle&>(at->held()).inner());
    } else if (at->handle_kind() == iobase::HandleKind::Media) {
      at = &const_cast<IOBaseVariant&>(static_cast<const media::MediaHandle&>(at->held()).inner());
    } else {
      return;
    }
  }
}

}  // namespace

void enter_write_scope(IOBaseVariant& handle) noexcept {
  for_each_record_layer(handle, [](IOBaseVariant& layer) { layer.enter_scope(); });
}

void leave_write_scope(IOBaseVariant& handle) noexcept {
  for_each_record_layer(handle, [](IOBaseVariant& layer) { layer.leave_scope(); });
}

PyResult<IOBaseVariant*> held_handle(HandleObject* o) {
  if (!o->value) return raise_message(PyExc_ValueError, kConsumedMessage);
  return &*o->value;
}

PyResult<Ref> new_handle_object(IOBaseVariant handle) {
  PyTypeObject* type = class_of_handle(handle).get_or_panic();
  return new_object<HandleObject>(type, HandleSlot(std::move(handle)));
}

namespace {

bool presents_records(const IOBaseVariant& handle) {
  const IOBaseVariant* at = &handle;
  while (at->handle_kind() == HandleKind::Buffered) at = &holder::buffered_record(*at)->inner();
  return at->handle_kind() == HandleKind::Text || at->handle_kind() == HandleKind::Media;
}

// The media type an opened handle is presented by. A path not resolved yet
// answers the one its name gives, without asking the store; every other
// handle answers its own.
media_type::MediaType opened_media_type(const IOBaseVariant& handle) {
  const HandleKind kind = handle.handle_kind();
  if (kind == HandleKind::LocalPath || kind == HandleKind::FsPath) {
    std::string path;
    if (auto bound = handle.bound_location()) {
      path = std::string(bound->path());
    } else if (auto url = handle.url()) {
      path = std::string(url->uri().path());
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name =
        path.empty() || path.back() == '/' ? std::string_view() : std::string_view(path).substr(slash + 1);
    return media_type::media_type_from_filename(name);
  }
  return handle.media_type();
}

}  // namespace

IOBaseVariant wrap_by_media_type(IOBaseVariant handle, const media_type::MediaType& media) {
  if (presents_records(handle)) return handle;
  Result<options::RecordOptions> options = options::record_options_for_media_type(media.base());
  if (!options) return handle;
  if (handle.handle_kind() == HandleKind::Buffered) {
    const holder::CacheOptions settings = holder::buffered_record(handle)->options();
    return holder::make_buffered(wrap_by_media_type(holder::into_handle(std::move(handle)), media), settings);
  }
  switch (options->encoding()) {
    case options::RecordEncoding::IpcStream: return media::make_ipc(std::move(handle));
    case options::RecordEncoding::Parquet: return media::make_parquet(std::move(handle));
    case options::RecordEncoding::Avro: return media::make_avro(std::move(handle));
    case options::RecordEncoding::Text: return media::make_text(std::move(handle), *options->text());
    default: return handle;
  }
}

IOBaseVariant present_opened_handle(IOBaseVariant handle) {
  const media_type::MediaType media = opened_media_type(handle);
  if (presents_records(handle)) return handle;
  if (!media.encodings().empty()) {
    const iobase::ContentCoding coding = iobase::coding_of_media_type(&media);
    if (coding != iobase::ContentCoding::Identity) {
      // A compressed Parquet name is left as stored bytes: Parquet compresses
      // inside its pages and is never read through an outer coding.
      if (media.base().is(mime_type::KnownMime::Parquet)) return handle;
      handle = coded::wrap_in_coding(std::move(handle), coding, iobase::kDefaultCompressionLevel);
    }
  }
  return wrap_by_media_type(std::move(handle), media);
}

PyResult<Ref> new_described_handle_object(IOBaseVariant handle) {
  return new_handle_object(present_opened_handle(std::move(handle)));
}

namespace {

std::unexpected<ErrorSet> refuse_scheme(const uri::Url& location) {
  return render_error(error_unsupported("holding a location of this scheme", location.uri().scheme().word()));
}

}  // namespace

PyResult<IOBaseVariant> open_location(const uri::Url& location) {
  // A fragment names a place inside a zip archive; only archives held in
  // local files mount, and any other scheme is refused rather than opened
  // whole with its fragment dropped.
  if (location.uri().fragment()) return from_storage(zip::open_zip_member_uri(location.uri()));
  if (is_object_store_location(location)) return open_object_store_location(location, false);
  if (!location.uri().scheme().is(uri::KnownScheme::File)) return refuse_scheme(location);
  KS_PY_ASSIGN(auto path, from_core(local::LocalPath::make(location)));
  return IOBaseVariant(HandleKind::LocalPath, std::move(path));
}

PyResult<IOBaseVariant> open_folder_location(const uri::Url& location) {
  if (is_object_store_location(location)) return open_object_store_location(location, true);
  if (!location.uri().scheme().is(uri::KnownScheme::File)) return refuse_scheme(location);
  KS_PY_ASSIGN(uri::Url checked, from_core(local::require_local_location(location)));
  return IOBaseVariant(HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(std::move(checked)));
}

std::optional<uri::Url> handle_location(const iobase::IOBase& handle) {
  if (handle.kind() == iobase::StorageKind::Memory) return std::nullopt;
  return handle.url();
}

// The storage handle beneath the cache, record and coding wrappers, whose
// location and client a rebuilt handle takes.
const IOBaseVariant& stored_handle(const IOBaseVariant& handle) {
  const IOBaseVariant* at = &handle;
  for (;;) {
    switch (at->handle_kind()) {
      case HandleKind::Buffered: at = &holder::buffered_record(*at)->inner(); continue;
      case HandleKind::Text: at = &static_cast<const media::TextHandle&>(at->held()).inner(); continue;
      case HandleKind::Media: at = &static_cast<const media::MediaHandle&>(at->held()).inner(); continue;
      case HandleKind::Coded:
        if (const auto* coded = dynamic_cast<const coded::Coded*>(&at->held())) {
          at = &coded->inner();
          continue;
        }
        return *at;
      default: return *at;
    }
  }
}

PyResult<IOBaseVariant> rebuild_handle(const IOBaseVariant& wrapped) {
  const IOBaseVariant& handle = stored_handle(wrapped);
  if (auto bound = handle.bound_location()) return fs::fs_path(std::move(*bound));
  // A handle on a store keeps its client and settings.
  if (auto rebuilt = rebuild_object_store_handle(handle)) return std::move(*rebuilt);
  if (auto location = handle_location(handle)) return open_location(*location);
  return raise_message(PyExc_ValueError, "an in-memory resource has no location to rebuild from");
}

std::string location_text(const iobase::IOBase& handle) {
  if (auto bound = handle.bound_location()) {
    if (bound->masked_uri()) return std::string(bound->masked_uri()->view());
    return iobase::mask_secrets(bound->path());
  }
  if (auto location = handle_location(handle)) {
    // An object-store handle's location was made free of secrets when it
    // was opened; masking it again would hide an Azure container.
    if (location->uri().scheme().is_object_store()) return objstore::strip_location_secrets(*location).to_string();
    return iobase::mask_secrets(location->to_string());
  }
  return "<memory>";
}

uri::Uri shown_identifier(const iobase::IOBase& handle, const uri::Uri& identifier) {
  // A foreign filesystem's handle shows the URI it was given, masked.
  if (!handle.bound_location() && identifier.scheme().is_object_store())
    if (auto url = identifier.into_url()) return objstore::strip_location_secrets(*url).uri();
  return identifier.with_masked_user_info();
}

namespace {

// The interruption check of long transfers: on the main thread, at most
// every 20 ms, the lock is taken for a look at the pending signals; the
// exception their handlers raised (KeyboardInterrupt for Ctrl-C) is kept
// until the transfer's error reaches Python, which raises it in its place.
unsigned long main_thread_ident = 0;
std::atomic<int64_t> next_signal_look_ns{0};
// Touched with the interpreter lock held; never destroyed (it may outlive
// the interpreter).
Ref& pending_interrupt() {
  static Ref* pending = new Ref();
  return *pending;
}
constexpr int64_t kSignalLookInterval = 20'000'000;

bool python_signal_pending() noexcept {
  if (PyThread_get_thread_ident() != main_thread_ident) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now < next_signal_look_ns.load(std::memory_order_relaxed)) return false;
  next_signal_look_ns.store(now + kSignalLookInterval, std::memory_order_relaxed);
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return false;
  PyGILState_STATE state = PyGILState_Ensure();
  bool stop = false;
  if (PyErr_CheckSignals() < 0) {
    pending_interrupt() = Ref::steal(PyErr_GetRaisedException());
    stop = true;
  }
  PyGILState_Release(state);
  return stop;
}

}  // namespace

void install_interrupt_check() noexcept {
  main_thread_ident = PyThread_get_thread_ident();
  iobase::set_interrupt_check(&python_signal_pending);
}

std::unexpected<ErrorSet> raise_storage(Error&& error) noexcept {
  if (pending_interrupt() && iobase::is_interrupt_error(error)) {
    PyErr_SetRaisedException(pending_interrupt().release());
    return error_set();
  }
  return storage_error_to_python(std::move(error));
}

PyStatus require_existing(const iobase::IOBase& handle) {
  KS_PY_ASSIGN(iobase::StorageKind kind, checked_kind(handle));
  if (kind != iobase::StorageKind::Unknown) return {};
  return raise_storage(error_expected_at("file", location_text(handle)));
}

}  // namespace kestrum::py::storage
