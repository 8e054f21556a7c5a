// Test hooks over the Avro container layer, at the byte level: headers and
// blocks of containers held in bytes, and containers written from datum
// bytes encoded elsewhere, so the tests can cross-check both ways with a
// peer that reads and writes Avro.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/codec.h"
#include "kestrum/avro/container_header.h"
#include "kestrum/avro/container_writer.h"
#include "kestrum/holder/buffer.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

// Gives Python tests byte-level access to Avro containers through module functions that trade in
// bytes, strings, tuples and lists. header_hook and blocks_hook parse limits with limits_of, then
// open a stream with open_bytes, while row_count_hook counts straight from a buffer. dumps_hook
// encodes one block in a single call, and stream_hook collects its blocks first and then drives a
// container writer. Library errors leave the hooks through render_error. Views from bytes_view
// borrow the Python object's storage, so they hold only as long as that object lives.
PyResult<std::string_view> bytes_view(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

Ref bytes_of(std::string_view bytes) {
  return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// Decodes the text as UTF-8, with the length passed explicitly so embedded zero bytes survive.
Ref str_of(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The limits of a call: max_input_bytes and max_nodes when given.
PyResult<json::DocumentLimits> limits_of(Call& c, std::size_t first) {
  json::DocumentLimits limits;
  // The two limits sit side by side in the argument list: with first = 1, max_input_bytes is
  // argument 1 and max_nodes is argument 2. A hook that uses this must keep them adjacent and in
  // that order.
  KS_PY_ASSIGN(std::optional<int64_t> bytes, c.optional<int64_t>(first));
  KS_PY_ASSIGN(std::optional<int64_t> nodes, c.optional<int64_t>(first + 1));
  if (bytes) limits.max_input_bytes = static_cast<uint64_t>(*bytes);
  if (nodes) limits.max_nodes = static_cast<uint64_t>(*nodes);
  return limits;
}

// (schema text, codec name, [(key, value)], marker) of a header.
PyResult<Ref> header_tuple(const avro::ContainerHeader& header) {
  KS_PY_ASSIGN(Ref metadata, checked(PyList_New(0)));
  // A list of pairs, not a dict, keeps the header's iteration order and would keep a repeated key.
  for (const auto& [key, value] : header.metadata) {
    // PyTuple_Pack takes its own references, so the temporary strings may be dropped at the end of
    // this statement.
    KS_PY_ASSIGN(Ref pair, checked(PyTuple_Pack(2, str_of(key.view()).get(), str_of(value.view()).get())));
    if (PyList_Append(metadata.get(), pair.get()) != 0) return error_set();
  }
  return checked(PyTuple_Pack(4, str_of(header.schema_text).get(), str_of(avro::avro_codec_name(header.codec)).get(),
                              metadata.get(), bytes_of(std::string_view(header.marker.data(), 16)).get()));
}

PyResult<avro::AvroContainerStream> open_bytes(std::string_view data, const json::DocumentLimits& limits) {
  // The unique_ptr hands the buffer over to the container input, so nothing in this function has
  // to outlive the stream.
  auto stream = avro::open_avro_container(avro::ContainerInput(std::make_unique<holder::Buffer>(data)), limits);
  if (!stream) return render_error(std::move(stream.error()));
  return std::move(*stream);
}

// avro_container_header(data, max_input_bytes=None, max_nodes=None): the
// header of the container in `data`, read from a buffer handle.
PyResult<Ref> header_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view data, bytes_view(c.arg(0)));
  KS_PY_ASSIGN(json::DocumentLimits limits, limits_of(c, 1));
  KS_PY_ASSIGN(avro::AvroContainerStream stream, open_bytes(data, limits));
  // The header is already parsed once the stream is open, so this hook pulls no block.
  return header_tuple(stream.header);
}

// avro_container_blocks(data, max_input_bytes=None, max_nodes=None): every
// block as (count, payload, decoded payload).
PyResult<Ref> blocks_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view data, bytes_view(c.arg(0)));
  KS_PY_ASSIGN(json::DocumentLimits limits, limits_of(c, 1));
  KS_PY_ASSIGN(avro::AvroContainerStream stream, open_bytes(data, limits));
  KS_PY_ASSIGN(Ref blocks, checked(PyList_New(0)));
  for (;;) {
    auto block = avro::read_avro_block(stream);
    if (!block) return render_error(std::move(block.error()));
    // A read has three outcomes: an error, an empty optional at the end of the container, or a
    // block. The empty one is the loop's normal exit, so a container without blocks gives an empty
    // list.
    if (!*block) return blocks;
    // max_input_bytes is handed to the decoder as well, so the one argument governs both opening
    // the container and decoding each block.
    auto decoded = avro::decode_avro_block_to_vec(stream.header.codec, (*block)->payload, limits.max_input_bytes);
    if (!decoded) return render_error(std::move(decoded.error()));
    Ref count = Ref::steal(PyLong_FromUnsignedLongLong((*block)->count));
    // Both payloads are copied into Python bytes here, so the entry no longer depends on the block
    // when the next one is read.
    KS_PY_ASSIGN(Ref entry, checked(PyTuple_Pack(3, count.get(), bytes_of((*block)->payload).get(),
                                                 bytes_of(*decoded).get())));
    if (PyList_Append(blocks.get(), entry.get()) != 0) return error_set();
  }
}

// avro_container_row_count(data): the rows the block headers declare.
PyResult<Ref> row_count_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view data, bytes_view(c.arg(0)));
  holder::Buffer buffer(data);
  auto rows = avro::count_avro_container_rows(buffer, {});
  if (!rows) return render_error(std::move(rows.error()));
  return checked(PyLong_FromUnsignedLongLong(*rows));
}

// avro_container_dumps(schema_text, datums, row_count, metadata=None): the
// one-block container of `row_count` rows whose datums are `datums`.
PyResult<Ref> dumps_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view schema, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view datums, bytes_view(c.arg(1)));
  KS_PY_ASSIGN(int64_t rows, c.get<int64_t>(2));
  std::vector<avro::MetadataPair> metadata;
  // An omitted argument and an explicit None mean the same: the metadata stays empty.
  if (c.given(3) && c.arg(3).get() != Py_None) {
    // The items read below are borrowed pointers, so this reference must stay alive for the whole
    // loop.
    KS_PY_ASSIGN(Ref items, checked(PySequence_Fast(c.arg(3).get(), "metadata must be a sequence of pairs")));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
      // PyTuple_GET_ITEM checks neither type nor length, so this test has to come first. A
      // two-element list is refused too.
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        return raise_message(PyExc_TypeError, "metadata must be a sequence of pairs");
      }
      // Keys and values must be bytes here, although header_tuple hands them back as str.
      KS_PY_ASSIGN(std::string_view key, bytes_view(Borrowed(PyTuple_GET_ITEM(pair, 0))));
      KS_PY_ASSIGN(std::string_view value, bytes_view(Borrowed(PyTuple_GET_ITEM(pair, 1))));
      metadata.emplace_back(key, value);
    }
  }
  auto out = avro::encode_avro_container(schema, datums, static_cast<uint64_t>(rows), metadata);
  if (!out) return render_error(std::move(out.error()));
  return bytes_of(*out);
}

// avro_container_stream(schema_text, blocks, codec, workers=None,
// marker=None, level=None): a streamed container whose block i holds
// blocks[i] = (row count, datums).
PyResult<Ref> stream_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view schema, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Ref items, checked(PySequence_Fast(c.arg(1).get(), "blocks must be a sequence of pairs")));
  std::vector<avro::EncodedRows> blocks;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      return raise_message(PyExc_TypeError, "blocks must be a sequence of pairs");
    }
    const long long count = PyLong_AsLongLong(PyTuple_GET_ITEM(pair, 0));
    // PyLong_AsLongLong returns -1 both for a real -1 and for a failure, so only a pending
    // exception tells them apart.
    if (count == -1 && PyErr_Occurred()) return error_set();
    KS_PY_ASSIGN(std::string_view datums, bytes_view(Borrowed(PyTuple_GET_ITEM(pair, 1))));
    // The datums are copied into a string, so each block owns its bytes apart from the Python
    // tuple.
    blocks.push_back(avro::EncodedRows{static_cast<uint64_t>(count), std::string(datums)});
  }
  KS_PY_ASSIGN(std::string_view codec_name, c.get<std::string_view>(2));
  auto codec = avro::parse_avro_codec(codec_name);
  if (!codec) return render_error(std::move(codec.error()));
  avro::AvroWriterSettings settings;
  settings.codec = *codec;
  KS_PY_ASSIGN(std::optional<int64_t> workers, c.optional<int64_t>(3));
  if (workers) settings.workers = static_cast<uint64_t>(*workers);
  if (c.given(4) && c.arg(4).get() != Py_None) {
    KS_PY_ASSIGN(std::string_view marker, bytes_view(c.arg(4)));
    // The copy below is bounded by the length of the source alone, so the size must be settled
    // first: 15 or 17 bytes raise ValueError.
    if (marker.size() != 16) return raise_message(PyExc_ValueError, "a marker is sixteen bytes");
    // The optional must hold a value before its bytes are written. Without a marker argument it
    // stays unset.
    settings.marker.emplace();
    std::copy(marker.begin(), marker.end(), settings.marker->begin());
  }
  KS_PY_ASSIGN(std::optional<int64_t> level, c.optional<int64_t>(5));
  if (level) settings.level = static_cast<uint8_t>(*level);
  avro::AvroContainerWriter writer(schema, settings);
  // The writer asks for blocks by index through the callback, which returns a copy and leaves the
  // vector unchanged. The vector is captured by reference and so must outlive this call.
  Status appended = writer.append_blocks(
      blocks.size(), [&](uint64_t i) -> Result<avro::EncodedRows> { return blocks[i]; });
  if (!appended) return render_error(std::move(appended.error()));
  // The output is copied into a Python object while the writer, a local, still exists.
  return bytes_of(writer.bytes());
}

using F = Members<"">;
// The hooks read arguments by position, so the parameter order in each signature must agree with
// the indexes in its function. In avro_container_stream, codec comes third and is read as argument
// 2.
const MemberRow kHooks[] = {
    F::method<"avro_container_header(data, max_input_bytes=None, max_nodes=None)", &header_hook>(),
    F::method<"avro_container_blocks(data, max_input_bytes=None, max_nodes=None)", &blocks_hook>(),
    F::method<"avro_container_row_count(data)", &row_count_hook>(),
    F::method<"avro_container_dumps(schema_text, datums, row_count, metadata=None)", &dumps_hook>(),
    F::method<"avro_container_stream(schema_text, blocks, codec, workers=None, marker=None, level=None)",
              &stream_hook>(),
};

}  // namespace

// Adds the rows in table order and stops at the first one that fails.
PyStatus add_avro_container_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
