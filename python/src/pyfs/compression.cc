#include "kspy/pyfs/compression.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"

namespace kestrum::py {
namespace {

using coding::ContentEncoding;

// The bytes of a bytes argument (bytes or a subclass; no other buffer),
// read in place while the argument lives.
PyResult<std::string_view> data_arg(Call& c) {
  Borrowed o = c.arg(0);
  if (!PyBytes_Check(o.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'", Py_TYPE(o.get())->tp_name);
    note_processing(c.name(0));
    return error_set();
  }
  return std::string_view(PyBytes_AS_STRING(o.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(o.get())));
}

// The shared 0-9 scale: None or absent is 6, 0-255 is taken, above 9 is 9.
PyResult<uint8_t> level_arg(Call& c) {
  KS_PY_ASSIGN(std::optional<uint8_t> level, c.optional<uint8_t>(1));
  return coding::clamp_level(level.value_or(6));
}

PyResult<Ref> bytes_answer(const std::string& bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

template <ContentEncoding kCoding>
PyResult<Ref> dumps(Call& c) {
  KS_PY_ASSIGN(std::string_view data, data_arg(c));
  KS_PY_ASSIGN(uint8_t level, level_arg(c));
  Result<std::string> encoded = std::string();
  {
    gil::Released released;
    encoded = coding::encode_with_coding(kCoding, data, level);
  }
  if (!encoded) return render_error(std::move(encoded.error()));
  return bytes_answer(*encoded);
}

// A decode answers the whole value, however long; a small input cannot
// claim unbounded memory, since the decoders refuse a stream that expands
// like a decompression bomb. gzip reads every member, as gzip.decompress
// does.
template <ContentEncoding kCoding>
PyResult<Ref> loads(Call& c) {
  KS_PY_ASSIGN(std::string_view data, data_arg(c));
  // gzip.decompress reads no member at all from empty input as empty.
  if (kCoding == ContentEncoding::Gzip && data.empty()) return bytes_answer(std::string());
  coding::DecodeBudget budget = coding::unbounded_budget();
  // The answer is made once, of the size the value claims (a Zstandard frame
  // header's, a gzip trailer's, believed within the expansion bound), and
  // decoded into in place; content that runs on past it goes on in a buffer
  // of its own and is joined once at the end.
  const uint64_t claimed = coding::first_decode_size(kCoding, data, budget);
  KS_PY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(claimed))));
  std::string rest;
  Result<std::size_t> placed = std::size_t{0};
  {
    gil::Released released;
    placed = coding::decode_capped_into(kCoding, data, budget,
                                        std::span<char>(PyBytes_AS_STRING(out.get()), claimed), rest);
  }
  if (!placed) return render_error(std::move(placed.error()));
  if (!rest.empty()) {
    KS_PY_ASSIGN(Ref whole,
                 checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*placed + rest.size()))));
    std::memcpy(PyBytes_AS_STRING(whole.get()), PyBytes_AS_STRING(out.get()), *placed);
    std::memcpy(PyBytes_AS_STRING(whole.get()) + *placed, rest.data(), rest.size());
    return whole;
  }
  if (*placed < claimed) {
    PyObject* raw = out.release();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(*placed)) < 0) return error_set();
    out = Ref::steal(raw);
  }
  return out;
}

using M = Members<"">;

}  // namespace

const MemberRow kGzipLoads = M::method<"gzip_loads(data)", &loads<ContentEncoding::Gzip>>(
    "Decode one gzip value, as `gzip.decompress` reads the same bytes.\n\nEvery member of a multi-member value "
    "is decoded; a decompression bomb is refused.");
const MemberRow kGzipDumps = M::method<"gzip_dumps(data, level=None)", &dumps<ContentEncoding::Gzip>>(
    "Encode one gzip value; `level` is the shared 0-9 scale.");
const MemberRow kZlibLoads = M::method<"zlib_loads(data)", &loads<ContentEncoding::Zlib>>(
    "Decode one zlib value, as `zlib.decompress` reads the same bytes.\n\nA decompression bomb is refused.");
const MemberRow kZlibDumps = M::method<"zlib_dumps(data, level=None)", &dumps<ContentEncoding::Zlib>>(
    "Encode one zlib value; `level` is the shared 0-9 scale.");
const MemberRow kZlibLoadsRaw = M::method<"zlib_loads_raw(data)", &loads<ContentEncoding::Deflate>>(
    "Decode one raw DEFLATE value - no zlib header, no checksum - as `zlib.decompress(data, -zlib.MAX_WBITS)` "
    "reads the same bytes.\n\nA decompression bomb is refused.");
const MemberRow kZlibDumpsRaw = M::method<"zlib_dumps_raw(data, level=None)", &dumps<ContentEncoding::Deflate>>(
    "Encode one raw DEFLATE value, the framing a zip member and an Avro `deflate` block carry; `level` is the "
    "shared 0-9 scale.");
const MemberRow kZstdLoads = M::method<"zstd_loads(data)", &loads<ContentEncoding::Zstd>>(
    "Decode one Zstandard value.\n\nEvery frame is decoded; a decompression bomb is refused.");
const MemberRow kZstdDumps = M::method<"zstd_dumps(data, level=None)", &dumps<ContentEncoding::Zstd>>(
    "Encode one Zstandard value; `level` is the shared 0-9 scale.");

}  // namespace kestrum::py
