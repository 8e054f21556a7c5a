#include "kspy/serie/c_intake.h"

#include <Python.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/arrow/c_structs.h"
#include "kspy/glue/errors.h"

namespace kestrum::py {
namespace {

// Runs a caller's callback with the pending exception of this thread set
// aside and put back afterwards; whatever the callback left set is dropped
// (a release cannot fail). Without the interpreter lock there is nothing
// of this thread's to keep.
template <class F>
void aside_of_pending(F&& f) {
  if (Py_IsInitialized() == 0 || PyGILState_Check() == 0) {
    f();
    return;
  }
  PyObject* pending = PyErr_GetRaisedException();
  f();
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  if (pending != nullptr) PyErr_SetRaisedException(pending);
}

template <class S>
struct Guarded {
  S original;
};

template <class S>
void release_guarded(S* s) {
  auto* held = static_cast<Guarded<S>*>(s->private_data);
  if (held->original.release != nullptr) aside_of_pending([&] { held->original.release(&held->original); });
  delete held;
  s->release = nullptr;
}

template <class S>
void guard(S& s) noexcept {
  if (s.release == nullptr || s.release == &release_guarded<S>) return;
  auto* held = new Guarded<S>{s};
  s.release = &release_guarded<S>;
  s.private_data = held;
}

// ---- Streams ----------------------------------------------------------------------------

struct GuardedStream {
  ArrowArrayStream inner;
  std::string error;
  // The formats of the schema the stream handed over, which its batches
  // are checked against (absent until the schema has been asked for).
  std::optional<arrow_bridge::CFormatTree> formats;
  std::vector<arrow_bridge::ReadProbe>* deferred = nullptr;
  // The probes of one batch when no caller gathers them: made together, in
  // one system call for the batch rather than one per buffer.
  std::vector<arrow_bridge::ReadProbe> batch_probes;
};

GuardedStream& held_stream(ArrowArrayStream* s) { return *static_cast<GuardedStream*>(s->private_data); }

template <class S>
int refuse_handed(GuardedStream& held, S* out, const arrow::Status& status) {
  held.error = status.message();
  if (out->release != nullptr) out->release(out);
  return EINVAL;
}

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  GuardedStream& held = held_stream(s);
  int code = 0;
  aside_of_pending([&] { code = held.inner.get_schema(&held.inner, out); });
  if (code != 0) return code;
  guard(*out);
  if (arrow::Status st = arrow_bridge::check_c_schema_tree(*out); !st.ok()) return refuse_handed(held, out, st);
  held.formats = arrow_bridge::c_format_tree(*out);
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  GuardedStream& held = held_stream(s);
  int code = 0;
  aside_of_pending([&] { code = held.inner.get_next(&held.inner, out); });
  if (code != 0 || out->release == nullptr) return code;
  guard(*out);
  const arrow_bridge::CFormatTree* formats = held.formats ? &*held.formats : nullptr;
  if (held.deferred != nullptr) {
    if (arrow::Status st = arrow_bridge::check_c_array_tree(*out, formats, held.deferred); !st.ok()) {
      return refuse_handed(held, out, st);
    }
    return 0;
  }
  std::vector<arrow_bridge::ReadProbe>& probes = held.batch_probes;
  probes.clear();
  arrow::Status st = arrow_bridge::check_c_array_tree(*out, formats, &probes);
  // The probes gathered came before any refusal of the tree's shape; the
  // first fault in tree order is the one reported, as when each is made
  // where it is met.
  if (std::optional<std::size_t> unreadable = arrow_bridge::first_unreadable(probes)) {
    st = arrow_bridge::read_probe_refusal(probes[*unreadable]);
  }
  if (!st.ok()) return refuse_handed(held, out, st);
  return 0;
}

const char* stream_get_last_error(ArrowArrayStream* s) {
  GuardedStream& held = held_stream(s);
  if (!held.error.empty()) return held.error.c_str();
  if (held.inner.get_last_error == nullptr) return nullptr;
  const char* text = nullptr;
  aside_of_pending([&] { text = held.inner.get_last_error(&held.inner); });
  return text;
}

void stream_release(ArrowArrayStream* s) {
  auto* held = static_cast<GuardedStream*>(s->private_data);
  if (held->inner.release != nullptr) aside_of_pending([&] { held->inner.release(&held->inner); });
  delete held;
  s->release = nullptr;
}

}  // namespace


PyStatus check_c_pair(ArrowSchema& schema, ArrowArray& array) {
  guard(schema);
  guard(array);
  arrow::Status st = arrow_bridge::check_c_schema_tree(schema);
  if (st.ok()) {
    const arrow_bridge::CFormatTree formats = arrow_bridge::c_format_tree(schema);
    // The memory the nodes' buffers must reach is probed at once, most often
    // in one system call for the whole tree.
    std::vector<arrow_bridge::ReadProbe> probes;
    st = arrow_bridge::check_c_array_tree(array, &formats, &probes);
    if (st.ok()) {
      if (std::optional<std::size_t> unreadable = arrow_bridge::first_unreadable(probes)) {
        st = arrow_bridge::read_probe_refusal(probes[*unreadable]);
      }
    }
  }
  if (!st.ok()) return raise_message(PyExc_ValueError, st.message());
  return {};
}

PyStatus guard_stream(ArrowArrayStream& stream, std::vector<arrow_bridge::ReadProbe>* deferred) {
  if (stream.release == nullptr) return raise_message(PyExc_ValueError, "the Arrow C stream was already released");
  if (stream.release == &stream_release) {
    held_stream(&stream).deferred = deferred;
    return {};
  }
  if (stream.get_schema == nullptr || stream.get_next == nullptr) {
    return raise_message(PyExc_ValueError, "an Arrow C stream lacks its get_schema or get_next callback");
  }
  auto* held = new GuardedStream{stream, {}, std::nullopt, deferred, {}};
  stream.get_schema = &stream_get_schema;
  stream.get_next = &stream_get_next;
  stream.get_last_error = &stream_get_last_error;
  stream.release = &stream_release;
  stream.private_data = held;
  return {};
}

}  // namespace kestrum::py
