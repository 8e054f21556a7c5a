// IOBase.read_text_lines and the classes it answers: TextLines, the lazy
// iterator over the native text-line reader, bound to the thread that made
// it, and TextLine, one decoded line with its provenance and the event
// columns derived from it. The reader owns its byte source (the resource
// reopened, else a snapshot of its bytes), so the handle object is free
// again once the call answers; every pull releases the interpreter lock.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/iobase/interrupt.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/text/framing.h"
#include "kestrum/text/line.h"
#include "kestrum/text/reader.h"
#include "kestrum/text/source.h"
#include "kestrum/uri/uri.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/storage_errors.h"
#include "kspy/glue/text.h"
#include "kspy/module.h"
#include "kspy/scalar/scalar_object.h"
#include "kspy/storage/arguments.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/record_members.h"
#include "kspy/storage/record_options_arg.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py::storage {
namespace {

using iobase::IOBaseVariant;
using options::RecordOptions;

// ---- TextLine --------------------------------------------------------------------------------

using TextLineObject = FrozenObject<text::TextLine>;

// The object is frozen, so the getters read through this reference without taking a borrow; the
// reference is good only while self is alive.
const text::TextLine& line_of(Borrowed self) { return as_object<TextLineObject>(self)->value; }

// Builds a new deriver for each call from the line's own options, which must not be null: the
// options pointer is dereferenced without a test here and in line_captures.
text::EventDeriver deriver_of(const text::TextLine& line) { return text::EventDeriver(*line.options); }

std::string body_text(const text::TextLine& line) {
  std::string out;
  text::write_line_body(line, out);
  return out;
}

// An identifier text as the narrowest identifier class that takes it; a
// text that no longer parses is answered as text.
PyResult<Ref> identifier_or_none(const std::optional<Text>& spelled) {
  if (!spelled) return Ref::none();
  Result<uri::Uri> parsed = uri::Uri::from_str(spelled->view());
  if (!parsed) return py_text(spelled->view());
  return new_identifier_object(std::move(*parsed));
}

PyResult<Ref> line_index(Borrowed self) { return py_u64(line_of(self).index); }
PyResult<Ref> line_body(Borrowed self) { return py_text(body_text(line_of(self))); }

PyResult<Ref> line_sourceuri(Borrowed self) {
  const text::TextLine& line = line_of(self);
  // read_text_lines leaves the source null when the input has neither a name nor a location, so
  // the pointer is tested before it is used.
  if (!line.source) return Ref::none();
  return identifier_or_none(line.source->sourceuri());
}

PyResult<Ref> line_sourceurl(Borrowed self) {
  const text::TextLine& line = line_of(self);
  if (!line.source) return Ref::none();
  return identifier_or_none(line.source->location);
}

PyResult<Ref> line_mtime(Borrowed self) {
  const text::TextLine& line = line_of(self);
  text::Derived<std::optional<int64_t>> mtime = deriver_of(line).mtime(line);
  // A failure and an empty value are different answers: a failure raises, an empty value is None.
  // The failure is tested first, so a time that could not be derived is not shown as a missing
  // one.
  if (mtime.failure) return render_error(text::line_failure_error(line, *mtime.failure));
  if (!mtime.value) return Ref::none();
  return checked(PyLong_FromLongLong(*mtime.value));
}

PyResult<Ref> line_decoded_byte_size(Borrowed self) { return py_u64(line_of(self).decoded_byte_size); }

PyResult<Ref> line_dropped_byte_size(Borrowed self) {
  const std::optional<uint64_t>& dropped = line_of(self).dropped_byte_size;
  if (!dropped) return Ref::none();
  return py_u64(*dropped);
}

PyResult<Ref> line_curruuid(Borrowed self) {
  const text::TextLine& line = line_of(self);
  KS_PY_ASSIGN(uuid::UuidBytes id, from_core(deriver_of(line).curruuid(line)));
  return new_scalar_object(Scalar::uuid(id));
}

PyResult<Ref> line_crossuuid(Borrowed self) {
  const text::TextLine& line = line_of(self);
  KS_PY_ASSIGN(uuid::UuidBytes id, from_core(deriver_of(line).crossuuid(line)));
  return new_scalar_object(Scalar::uuid(id));
}

PyResult<Ref> line_crosscode(Borrowed self) {
  const text::TextLine& line = line_of(self);
  // The view is turned into a Python str within the same expression, while the temporary deriver
  // still lives. No cross code gives the empty str, not None.
  return py_text(deriver_of(line).crosscode(line).value_or(std::string_view()));
}

PyResult<Ref> line_currhashcode(Borrowed self) {
  const text::TextLine& line = line_of(self);
  KS_PY_ASSIGN(uint64_t code, from_core(deriver_of(line).currhashcode(line)));
  return py_u64(code);
}

PyResult<Ref> line_crosshashcode(Borrowed self) {
  const text::TextLine& line = line_of(self);
  return py_u64(deriver_of(line).crosshashcode(line));
}

// A failing mtime gives 0 here rather than raising.
PyResult<Ref> line_currunix(Borrowed self) {
  const text::TextLine& line = line_of(self);
  return checked(PyLong_FromLongLong(deriver_of(line).currunix_lenient(line)));
}

// The row number under the options' start; the physical line number where
// it cannot be read.
PyResult<Ref> line_seqnum(Borrowed self) {
  const text::TextLine& line = line_of(self);
  text::Derived<uint64_t> seqnum = deriver_of(line).seqnum(line);
  // With index 7 and a failed derivation the answer is 7; without a failure the derived number
  // wins, even where it differs from the index.
  return py_u64(seqnum.failure ? line.index : seqnum.value);
}

PyResult<Ref> line_captures(Borrowed self) {
  const text::TextLine& line = line_of(self);
  // The tuple has one slot for each capture field the options name, not for each group that
  // matched, so a slot keeps its meaning from line to line under the same options.
  const std::size_t count = line.options->capture_fields.size();
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(count))));
  for (std::size_t slot = 0; slot < count; ++slot) {
    std::optional<std::string_view> capture = text::line_capture(line, slot);
    KS_PY_ASSIGN(Ref item, capture ? py_text(*capture) : Ref::none());
    // PyTuple_SET_ITEM takes over the reference, so item must release it; keeping it would drop
    // the object twice.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(slot), item.release());
  }
  return tuple;
}

PyResult<Ref> line_str(Borrowed self) { return line_body(self); }

PyResult<Ref> line_repr(Borrowed self) {
  const text::TextLine& line = line_of(self);
  return py_text("TextLine(index=" + std::to_string(line.index) + ", body=" + body_text(line) + ")");
}

// PyObject_HashNotImplemented makes hash() raise TypeError, so a line can't be a dict key or set
// member. Without that slot, and with no comparison slot here, the class would inherit the
// identity hash of object.
const MemberRow kTextLineMembers[] = {
    getter("index", &line_index, "The physical line number within the object, from zero."),
    getter("body", &line_body, "The line itself, as text, row header included."),
    getter("sourceuri", &line_sourceuri, "The identifier the line was read under, or `None`."),
    getter("sourceurl", &line_sourceurl, "The location the line was read from, or `None`."),
    getter("mtime", &line_mtime,
           "Nanoseconds UTC: the row header's captured instant, else the handle's modification time, else `None`."),
    getter("decoded_byte_size", &line_decoded_byte_size, "How many bytes of the line were not UTF-8 and were decoded."),
    getter("dropped_byte_size", &line_dropped_byte_size,
           "How many bytes of the record went over the retained limit, or `None`."),
    getter("curruuid", &line_curruuid, "The line's identity, a uuid `Scalar`."),
    getter("crossuuid", &line_crossuuid, "The identity every event of one chain shares, a uuid `Scalar`."),
    getter("crosscode", &line_crosscode, "The code the chain is named by; empty where the line was read under none."),
    getter("currhashcode", &line_currhashcode, "The XXH3-64 of what the line states."),
    getter("crosshashcode", &line_crosshashcode, "The XXH3-64 of the cross code; 0 where there is none."),
    getter("currunix", &line_currunix, "Nanoseconds since the Unix epoch, UTC: the stated instant, else `mtime`, else 0."),
    getter("seqnum", &line_seqnum, "The row number under the options' `start_rownum`."),
    getter("captures", &line_captures, "The row header's named captures, `None` for a group that took no part."),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_str, &unary_shim<&line_str>),
    slot(Py_tp_repr, &unary_shim<&line_repr>),
};

const ClassSpec kTextLineSpec{"TextLine",
                              "One decoded text row, typed the way its columns are.",
                              nullptr,
                              false,
                              sizeof(TextLineObject),
                              &dealloc_shim<TextLineObject>,
                              kTextLineMembers};

TypeCell text_line_cell{kTextLineSpec};

// ---- TextLines -------------------------------------------------------------------------------

struct TextLinesState {
  // Owned by the iterator alone: read_text_lines hands it over and text_lines_next pulls from it.
  // It stays allocated after the last line, until the state is destroyed.
  std::unique_ptr<text::TextLineReader> reader;
  // Set at the end of the lines, on a read error or on an interrupt, and not cleared again; from
  // then on the reader is not asked for more.
  bool finished = false;
};
using TextLinesObject = ThreadBoundObject<TextLinesState>;
// A named array because it is also a template argument of the dealloc shim, where C++ does not
// accept a string literal.
constexpr char kTextLinesPath[] = "kestrum._native.TextLines";

// One step of iteration: check the thread, take the borrow, pull a line without the interpreter
// lock, then turn the result into Python objects with the lock held again. An empty optional
// stands for the end of the lines.
PyObject* text_lines_next(PyObject* self) noexcept {
  return iterator_step([&]() -> PyResult<std::optional<Ref>> {
    auto* o = as_object<TextLinesObject>(self);
    check_thread(*o, kTextLinesPath);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    TextLinesState& state = o->value;
    if (state.finished) return std::optional<Ref>();
    // Stored outside the inner lambda because an interrupt is raised through raise_storage and a
    // read error through render_error, so the two must stay apart.
    std::optional<Error> interrupted;
    Result<std::optional<text::TextLine>> next = [&]() -> Result<std::optional<text::TextLine>> {
      // Lives only as long as the inner lambda, which therefore must not touch Python objects.
      // Raising errors and building the TextLine wait until it has ended.
      gil::Released released;
      // Checked before each pull, so an interrupted loop stops without taking another line from
      // the reader.
      if (Status check = iobase::check_interrupt(); !check) {
        interrupted.emplace(std::move(check.error()));
        return std::optional<text::TextLine>();
      }
      Result<std::optional<text::TextLine>> line = state.reader->next();
      // The captures are found once, while the line is still ours to change.
      if (line && *line) text::ensure_line_captures(**line);
      return line;
    }();
    // Tested before next: after an interrupt next holds an empty optional, which further down
    // would read as a normal end of the lines.
    if (interrupted) {
      state.finished = true;
      return raise_storage(std::move(*interrupted));
    }
    if (!next) {
      // An error ends the iteration too: it is raised once, and a later next() reports the end
      // instead of reading on from a failed reader.
      state.finished = true;
      return render_error(std::move(next.error()));
    }
    if (!*next) {
      state.finished = true;
      return std::optional<Ref>();
    }
    KS_PY_ASSIGN(Ref line, new_object<TextLineObject>(text_line_cell.get_or_panic(), std::move(**next)));
    return std::optional<Ref>(std::move(line));
  });
}

PyObject* text_lines_iter(PyObject* self) noexcept {
  return run_object([&]() -> PyResult<Ref> {
    check_thread(*as_object<TextLinesObject>(self), kTextLinesPath);
    // The iterator is its own iterable, so a second for loop over it goes on from the current line
    // and does not start again.
    return Borrowed(self).to_ref();
  });
}

const MemberRow kTextLinesMembers[] = {
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &text_lines_iter),
    slot(Py_tp_iternext, &text_lines_next),
};

const ClassSpec kTextLinesSpec{"TextLines",
                               "The lines of a plain-text resource, one `TextLine` per step.",
                               nullptr,
                               false,
                               sizeof(TextLinesObject),
                               &thread_bound_dealloc_shim<TextLinesObject, kTextLinesPath>,
                               kTextLinesMembers};

TypeCell text_lines_cell{kTextLinesSpec};

// ---- read_text_lines -------------------------------------------------------------------------

PyResult<Ref> read_text_lines(Call& c) {
  HandleObject* o = handle_object(c.self());
  // Held to the end of the call, because h below points at the handle that o holds.
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(RecordOptions options, effective_record_options(o, c.arg(0), c.star_star()));
  const options::TextOptions* settings = options.text();
  if (settings == nullptr) return raise_message(PyExc_ValueError, "read_text_lines expects plain-text record options");
  KS_PY_ASSIGN(IOBaseVariant * h, held_handle(o));
  // Framing settings are checked before the resource is looked up, so bad settings are reported
  // even when the resource is missing as well.
  KS_PY_TRY(from_core(text::check_framing_options(*settings)));
  // A missing resource is not one that holds no line.
  KS_PY_TRY(require_stored_records(*h, true));
  // The parts of input go separate ways: name and location into the source, stored into the
  // decoder, mtime into the reader. The first three are moved from, so they can't be read again
  // afterwards.
  KS_PY_ASSIGN(iobase::TextReadInput input, from_core(iobase::text_read_input(*h, settings->parse_mtime)));
  text::LineSourcePtr source;
  if (input.name || input.location) {
    source = std::make_shared<const text::LineSource>(text::LineSource{std::move(input.name), std::move(input.location)});
  }
  // Lines are cut from this source and not from the stored bytes; the media type tells it how to
  // decode them.
  std::unique_ptr<coding::ByteSource> decoded = text::decoded_text_source(h->media_type(), std::move(input.stored));
  KS_PY_ASSIGN(std::unique_ptr<text::TextLineReader> reader,
               from_core(text::open_text_line_reader(std::move(decoded), std::move(source), input.mtime, *settings)));
  return new_object<TextLinesObject>(text_lines_cell.get_or_panic(), TextLinesState{std::move(reader), false});
}

using M = Members<"IOBase">;

const MemberRow kTextLineReadMembers[] = {
    M::method<"read_text_lines($self, *, options=None, **properties)", &read_text_lines>(
        "Decode this resource into typed text lines.\n\nThis is the one decode entry point for plain text: every text "
        "record read goes through the same line reader. Lines are pulled one at a time and never collected, and "
        "every line the resource holds is yielded: the options' `where`, `select` and row bounds belong to record "
        "reads and are not answered here."),
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the program.
std::span<const MemberRow> io_base_text_line_members() { return kTextLineReadMembers; }

PyStatus register_text_line_classes(PyObject* module) {
  KS_PY_TRY(add_class(module, text_lines_cell));
  return add_class(module, text_line_cell);
}

}  // namespace kestrum::py::storage
