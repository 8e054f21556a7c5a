// The Python classes AvroBlockIterator (a fused walk over the blocks of an
// object container held in memory, one block per step, none decoded) and
// AvroBlock (one block as stored, decoded when its rows are asked for), and
// the function avro_blocks that reads the header and opens the walk.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/avro/batch.h"
#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_errors.h"
#include "kestrum/avro/container_header.h"
#include "kestrum/avro/container_input.h"
#include "kestrum/avro/resolve.h"
#include "kspy/avro/avro_objects.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/into_python.h"

namespace kestrum::py {
namespace {

using avro::AvroSchema;

// What a block and its iterator share: the writer schema, the reader
// schema with its resolution when one was given, the codec and the limits.
struct BlockContext {
  AvroSchema writer;
  // Filled only after the resolution has compiled, so a context that has a reader schema also has
  // a resolution.
  std::optional<AvroSchema> reader;
  // Null when no reader schema was given. block_rows hands this pointer to the decoder as it is,
  // so null means that the rows follow the writer schema alone.
  std::shared_ptr<const avro::AvroResolution> resolution;
  avro::AvroCodec codec = avro::AvroCodec::Null;
  json::DocumentLimits limits;
};

// A block owns its payload and shares the context, so it can still be decoded after the iterator
// that made it has gone.
struct AvroBlockValue {
  std::shared_ptr<const BlockContext> context;
  uint64_t count = 0;
  std::string payload;
};

struct AvroBlockWalk {
  // The same context goes to each block the walk makes, so a step copies no schema.
  std::shared_ptr<const BlockContext> context;
  // The container's bytes, which `stream` reads in place.
  std::shared_ptr<const std::string> bytes;
  // Declared after `bytes` so that it is destroyed first: members go in reverse order, and the
  // stream must not outlive the string it reads. It is optional because avro_blocks fills the rest
  // of the walk before moving the stream in.
  std::optional<avro::AvroContainerStream> stream;
  std::vector<std::pair<Text, Text>> metadata;
  // Set at the end of the container or at the first error; from then on walk_next leaves the
  // stream alone.
  bool finished = false;
};

using BlockObject = FrozenObject<AvroBlockValue>;
using WalkObject = MutableObject<AvroBlockWalk>;

// ---- AvroBlock ----------------------------------------------------------------------------

const AvroBlockValue& block_of(Borrowed self) { return as_object<BlockObject>(self)->value; }

PyResult<Ref> block_count(Borrowed self) { return checked(PyLong_FromUnsignedLongLong(block_of(self).count)); }
// The size is that of the payload as stored, before any decompression, so asking for it decodes
// nothing.
PyResult<Ref> block_size(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(block_of(self).payload.size()));
}

// Each call decodes the payload again and keeps no result, so two calls give two separate lists
// and repeat the cost. Callers who need the rows twice should hold on to the list.
PyResult<Ref> block_rows(Borrowed self) {
  const AvroBlockValue& block = block_of(self);
  const BlockContext& context = *block.context;
  KS_PY_ASSIGN(std::vector<Scalar> rows,
               from_core(avro::decode_avro_block_rows(context.writer, context.codec, block.count, block.payload,
                                                      context.limits, context.resolution.get())));
  // The list starts at its full size with empty slots. PyList_SET_ITEM takes over the reference,
  // hence the release() below. If a row fails to convert, `out` is dropped with its remaining
  // slots still null, which list deallocation allows.
  KS_PY_ASSIGN(Ref out, checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    KS_PY_ASSIGN(Ref row, scalar_into_python(rows[i]));
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return out;
}

// Built from the stored numbers alone: a block of 3 rows in 120 payload bytes prints as
// AvroBlock(count=3, size=120), even if its payload could not be decoded.
PyResult<Ref> block_repr(Borrowed self) {
  const AvroBlockValue& block = block_of(self);
  std::string out = "AvroBlock(count=" + std::to_string(block.count) + ", size=" +
                    std::to_string(block.payload.size()) + ")";
  return py_text(out);
}

using B = Members<"AvroBlock">;
const MemberRow kBlockMembers[] = {
    B::method<"rows($self)", &block_rows>("Decode this block, applying the iterator's reader schema when supplied."),
    getter("count", &block_count, "Rows declared by the block header."),
    getter("size", &block_size, "Compressed payload bytes held by this block."),
    slot(Py_tp_repr, &unary_shim<&block_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

const ClassSpec kBlockSpec{"AvroBlock",
                           "One compressed Avro container block, decoded only when rows are requested.",
                           nullptr,
                           false,
                           sizeof(BlockObject),
                           &dealloc_shim<BlockObject>,
                           kBlockMembers};

// ---- AvroBlockIterator --------------------------------------------------------------------

PyObject* walk_next(PyObject* self) {
  // Three outcomes leave this slot: an object, null with an exception set (rc below zero), and
  // null with none set, which Python takes as the end of the iteration. `answer` therefore stays
  // null on the paths that finish normally without a block.
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    auto* o = as_object<WalkObject>(self);
    // Reading a block moves the stream forward, so the step needs the walk to itself. The hold
    // lasts until the lambda returns and covers making the block object as well.
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    AvroBlockWalk& walk = o->value;
    if (walk.finished) return {};
    Result<std::optional<avro::AvroBlockBytes>> block = avro::read_avro_block(*walk.stream);
    // The flag is set before the error is raised, so a damaged block raises once and the next step
    // simply ends the iteration instead of reading on from an unknown position.
    if (!block || !*block) walk.finished = true;
    if (!block) return render_error(std::move(block.error()));
    if (!*block) return {};
    // The count is copied and the payload moved out of the result, so the new block owns its bytes
    // and does not depend on the stream's next read.
    AvroBlockValue value{walk.context, (*block)->count, std::move((*block)->payload)};
    KS_PY_ASSIGN(Ref made, new_object<BlockObject>(avro_block_cell.get_or_panic(), std::move(value)));
    answer = made.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

PyResult<Ref> walk_schema(Borrowed self) {
  auto* o = as_object<WalkObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return new_avro_schema_object(o->value.context->writer);
}

// Builds a new dict on each call, so changes a caller makes to it do not reach the walk.
PyResult<Ref> walk_metadata(Borrowed self) {
  auto* o = as_object<WalkObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(Ref out, checked(PyDict_New()));
  for (const auto& [key, value] : o->value.metadata) {
    KS_PY_ASSIGN(Ref k, py_text(key.view()));
    KS_PY_ASSIGN(Ref v, py_text(value.view()));
    if (PyDict_SetItem(out.get(), k.get(), v.get()) != 0) return error_set();
  }
  return out;
}

// Searches the stored pairs in order and stops at the first match. A missing key gives None, not
// KeyError.
PyResult<Ref> walk_get(Call& c) {
  KS_PY_ASSIGN(std::string_view key, c.get<std::string_view>(0));
  auto* o = as_object<WalkObject>(c.self());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  for (const auto& [k, v] : o->value.metadata) {
    if (k.view() == key) return py_text(v.view());
  }
  return Ref::none();
}

using I = Members<"AvroBlockIterator">;
const MemberRow kWalkMembers[] = {
    I::method<"get($self, key)", &walk_get>("Return one header metadata value without copying the whole mapping."),
    getter("schema", &walk_schema, "The writer schema read from the container header."),
    getter("metadata", &walk_metadata, "Header metadata, excluding Avro's reserved entries."),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &walk_next),
};

const ClassSpec kWalkSpec{"AvroBlockIterator",
                          "A fused, lazy Python iterator over compressed Avro container blocks.",
                          nullptr,
                          false,
                          sizeof(WalkObject),
                          &dealloc_shim<WalkObject>,
                          kWalkMembers};

// ---- avro_blocks --------------------------------------------------------------------------

PyResult<Ref> avro_blocks(Call& c) {
  // Points into the caller's AvroSchema object and is valid only during this call, so the schema
  // is copied into the context below. Checking it first means that a wrong type is reported before
  // the input is copied.
  const AvroSchema* reader = nullptr;
  if (c.given(1) && c.arg(1).get() != Py_None) {
    reader = held_avro_schema(c.arg(1));
    if (reader == nullptr) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'AvroSchema'",
                   Py_TYPE(c.arg(1).get())->tp_name);
      note_processing(c.name(1));
      return error_set();
    }
  }
  KS_PY_ASSIGN(json::DocumentLimits limits, avro_limits_argument(c, 2));
  KS_PY_ASSIGN(std::string bytes, extract_avro_bytes(c.arg(0)));
  // The string gets a fixed heap address before the stream is opened over it. Moving the walk
  // later moves only the shared pointer; a string held directly in the walk could change address
  // and leave the stream reading the old one.
  auto held = std::make_shared<const std::string>(std::move(bytes));
  std::optional<AvroSchema> writer;
  // Opening the container asks only for a Status, so the callback keeps the parsed schema in
  // `writer` as a side effect. That saves parsing the header's schema a second time.
  const avro::SchemaTextCheck check = [&](std::string_view text, const json::DocumentLimits& under) -> Status {
    Result<AvroSchema> parsed = avro::parse_avro_schema_json(text, under);
    if (!parsed) return std::move(parsed).error();
    writer = std::move(*parsed);
    return ok();
  };
  // The header's entry count and schema parse take at least the floor, a
  // small max_nodes shrinking neither; keys, values and the blocks keep the
  // limits given.
  KS_PY_ASSIGN(avro::AvroContainerStream stream,
               from_core(avro::open_avro_container(avro::ContainerInput::over_bytes(*held), limits, check)));
  auto context = std::make_shared<BlockContext>();
  // The dereference relies on open_avro_container having run the check with success before it
  // returned a stream.
  context->writer = std::move(*writer);
  context->codec = stream.header.codec;
  context->limits = limits;
  if (reader != nullptr) {
    // An impossible resolution fails here, not while iterating.
    KS_PY_ASSIGN(context->resolution, from_core(avro::compile_avro_resolution(context->writer, *reader)));
    context->reader = *reader;
  }
  AvroBlockWalk walk;
  walk.context = std::move(context);
  // The metadata and the codec must be taken out of the header before the stream itself is moved
  // into the walk.
  walk.metadata = std::move(stream.header.metadata);
  walk.bytes = std::move(held);
  walk.stream.emplace(std::move(stream));
  return new_object<WalkObject>(avro_block_iterator_cell.get_or_panic(), std::move(walk));
}

}  // namespace

TypeCell avro_block_cell{kBlockSpec};
TypeCell avro_block_iterator_cell{kWalkSpec};

// A const at namespace scope has internal linkage unless declared extern first. Without this
// declaration, the registration code in container_class.cc could not link to the row.
extern const MemberRow kAvroBlocksFunction;
const MemberRow kAvroBlocksFunction = Members<"">::method<
    "avro_blocks(data, *, reader_schema=None, max_depth=None, max_input_bytes=None, max_nodes=None)", &avro_blocks>(
    "Open a lazy iterator over the compressed blocks of an object container.");

}  // namespace kestrum::py
