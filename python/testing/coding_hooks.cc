// Test hooks over the content codings: whole values decoded and encoded
// through the streaming coders, as the coded handles run them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

PyResult<std::string_view> bytes_view(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<coding::ContentEncoding> coding_arg(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  auto coding = coding::parse_content_encoding(name);
  if (!coding) return error_to_python(coding.error());
  return *coding;
}

// decode(coding, data): the decoded bytes of one stored value.
PyResult<Ref> decode_hook(Call& c) {
  KS_PY_ASSIGN(coding::ContentEncoding coding, coding_arg(c));
  KS_PY_ASSIGN(std::string_view stored, bytes_view(c.arg(1)));
  auto decoder = coding::make_decoder(coding, std::make_unique<coding::ViewSource>(stored));
  // Pieces as a stream hands them out, joined once into the answer.
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (;;) {
    std::string piece;
    std::optional<Error> failure;
    piece.resize_and_overwrite(1 << 20, [&](char* data, std::size_t size) {
      auto n = decoder->read(std::span<char>(data, size));
      if (!n) {
        failure = std::move(n).error();
        return std::size_t{0};
      }
      return *n;
    });
    if (failure) return error_to_python(*failure);
    if (piece.empty()) break;
    total += piece.size();
    pieces.push_back(std::move(piece));
  }
  KS_PY_ASSIGN(Ref out, checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total))));
  char* at = PyBytes_AS_STRING(out.get());
  for (const std::string& piece : pieces) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

// encode(coding, data, level): the coded form of `data`.
PyResult<Ref> encode_hook(Call& c) {
  KS_PY_ASSIGN(coding::ContentEncoding coding, coding_arg(c));
  KS_PY_ASSIGN(std::string_view plain, bytes_view(c.arg(1)));
  KS_PY_ASSIGN(int64_t level, c.get<int64_t>(2));
  auto out = coding::encode_with_coding(coding, plain, static_cast<uint8_t>(std::clamp<int64_t>(level, 0, 9)));
  if (!out) return error_to_python(out.error());
  return checked(PyBytes_FromStringAndSize(out->data(), static_cast<Py_ssize_t>(out->size())));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"decode_coded(coding, data)", &decode_hook>(),
    F::method<"encode_coded(coding, data, level)", &encode_hook>(),
};

}  // namespace

PyStatus add_coding_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
