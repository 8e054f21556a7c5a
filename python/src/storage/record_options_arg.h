#pragma once
// The options of one record read or write from Python: the `options`
// argument (a media type form) or the handle's own record options, with
// every further keyword set on a copy in the order the caller wrote them.
// The caller's arguments are never changed. Runs with the interpreter lock
// held.
#include <optional>

#include "kestrum/options/record_options.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"
#include "kspy/storage/handle_object.h"

namespace kestrum::py::storage {

// Options from a Python object: a RecordOptions or TextOptions object gives
// a copy of its settings; a MediaType, MimeType or media text names the
// defaults of its record encoding; a media type naming none is the core's
// ValueError.
PyResult<options::RecordOptions> record_options_from_python(Borrowed o);

// `options` and `properties` may be null (not given); `options` of None
// counts as not given. Without either, the handle's own options (the
// consumed refusal, or a ValueError with the handle's failure).
PyResult<options::RecordOptions> effective_record_options(HandleObject* handle, Borrowed options,
                                                          Borrowed properties);
// The same over a handle already taken from its object.
PyResult<options::RecordOptions> effective_record_options(const iobase::IOBaseVariant& handle, Borrowed options,
                                                          Borrowed properties);
// What one record read of a handle object reads: the held handle, or a
// handle on the same object that asked the store about it once
// (object_known_for_read), with the effective options. Options given are
// taken first (they ask the handle nothing), then the consumed refusal.
struct RecordReadTarget {
  iobase::IOBaseVariant* handle = nullptr;
  std::optional<iobase::IOBaseVariant> known;
  std::optional<options::RecordOptions> options;  // always set once made
  const iobase::IOBaseVariant& reading() const { return known ? *known : *handle; }
};
PyResult<RecordReadTarget> record_read_target(HandleObject* handle, Borrowed options, Borrowed properties);
// The same, answering nothing when neither was given; keywords over a
// handle that answers no options start from the Arrow IPC stream defaults.
PyResult<std::optional<options::RecordOptions>> effective_record_options_or_none(HandleObject* handle,
                                                                                 Borrowed options,
                                                                                 Borrowed properties);

}  // namespace kestrum::py::storage
