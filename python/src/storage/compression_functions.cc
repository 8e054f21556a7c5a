// The module functions that encode and decode one whole value in memory:
// gzip, zlib, raw DEFLATE and Zstandard. The codec work runs without the
// interpreter lock. Decoding goes through the shared capped decoder, so a
// small input can never claim more than the shared cap of output, and gzip
// input is decoded member after member, as gzip.decompress reads it.
#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/gil.h"
#include "kspy/module.h"
#include "kspy/storage/arguments.h"
#include "kspy/storage/handle_object.h"

namespace kestrum::py::storage {
namespace {

using coding::ContentEncoding;

template <ContentEncoding Coding>
PyResult<Ref> dumps(Call& c) {
  KS_PY_ASSIGN(std::string_view data, bytes_argument(c, 0));
  KS_PY_ASSIGN(std::optional<uint8_t> level, c.optional<uint8_t>(1));
  const uint8_t effective = coding::clamp_level(level.value_or(6));
  std::optional<Result<std::string>> encoded;
  {
    gil::Released release;
    encoded.emplace(coding::encode_with_coding(Coding, data, effective));
  }
  KS_PY_ASSIGN(std::string bytes, from_core(std::move(*encoded)));
  return py_bytes(bytes);
}

template <ContentEncoding Coding>
PyResult<Ref> loads(Call& c) {
  KS_PY_ASSIGN(std::string_view data, bytes_argument(c, 0));
  // gzip.decompress reads no member at all from empty input.
  if (Coding == ContentEncoding::Gzip && data.empty()) return py_bytes({});
  std::optional<Result<std::string>> decoded;
  {
    gil::Released release;
    coding::DecodeBudget budget;
    decoded.emplace(coding::decode_capped(Coding, data, budget));
  }
  KS_PY_ASSIGN(std::string bytes, from_core(std::move(*decoded)));
  return py_bytes(bytes);
}

using F = Members<"">;

const MemberRow kCompressionFunctions[] = {
    F::method<"gzip_loads(data)", &loads<ContentEncoding::Gzip>>(
        "Decode one gzip value, as `gzip.decompress` reads the same bytes.\n\nEvery member of a multi-member "
        "value is decoded; the output is capped at 64 MiB."),
    F::method<"gzip_dumps(data, level=None)", &dumps<ContentEncoding::Gzip>>(
        "Encode one gzip value; `level` is the shared 0-9 scale."),
    F::method<"zlib_loads(data)", &loads<ContentEncoding::Zlib>>(
        "Decode one zlib value, as `zlib.decompress` reads the same bytes."),
    F::method<"zlib_dumps(data, level=None)", &dumps<ContentEncoding::Zlib>>(
        "Encode one zlib value; `level` is the shared 0-9 scale."),
    F::method<"zlib_loads_raw(data)", &loads<ContentEncoding::Deflate>>(
        "Decode one raw DEFLATE value - no zlib header, no checksum - as `zlib.decompress(data, -zlib.MAX_WBITS)` "
        "reads the same bytes."),
    F::method<"zlib_dumps_raw(data, level=None)", &dumps<ContentEncoding::Deflate>>(
        "Encode one raw DEFLATE value, the framing a zip member and an Avro `deflate` block carry; `level` is the "
        "shared 0-9 scale."),
    F::method<"zstd_loads(data)", &loads<ContentEncoding::Zstd>>("Decode one Zstandard value."),
    F::method<"zstd_dumps(data, level=None)", &dumps<ContentEncoding::Zstd>>(
        "Encode one Zstandard value; `level` is the shared 0-9 scale."),
};

}  // namespace

PyStatus register_compression_functions(PyObject* module) {
  for (const MemberRow& row : kCompressionFunctions) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py::storage
