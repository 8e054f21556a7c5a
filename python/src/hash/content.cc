// The digest content rule and the readable feed shared by the streaming
// hashers and the one-shot functions.
#include <algorithm>
#include <cstring>
#include <string>

#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/hash/content.h"
#include "kspy/hash/hash_objects.h"

namespace kestrum::py {
namespace {

constexpr std::size_t kWindow = 65536;

// A Python readable as a byte source: `read(size)` answering bytes,
// bytearray, memoryview or str (fed as UTF-8; what does not fit the window
// waits for the next round). A Python failure is kept set and reported as
// an Io error that the caller recognises by `failed`.
class Readable final : public xxhash::ByteReader {
 public:
  explicit Readable(Borrowed source) noexcept : source_(source) {}
  bool failed = false;

  Result<std::size_t> read(std::span<char> into) override {
    if (pending_at_ < pending_.size()) return take_pending(into);
    Ref answer = Ref::steal(PyObject_CallMethod(source_.get(), "read", "n", static_cast<Py_ssize_t>(into.size())));
    if (!answer) return fail();
    PyObject* a = answer.get();
    if (PyUnicode_Check(a)) {
      if (PyUnicode_GET_LENGTH(a) > static_cast<Py_ssize_t>(into.size())) {
        PyErr_SetString(PyExc_OSError, "text file read() returned more characters than requested");
        return fail();
      }
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(a, &size);
      if (text == nullptr) return fail();
      pending_.assign(text, static_cast<std::size_t>(size));
      pending_at_ = 0;
      return take_pending(into);
    }
    Ref bytes;
    if (PyMemoryView_Check(a)) {
      bytes = Ref::steal(PyObject_CallMethod(a, "tobytes", nullptr));
      if (!bytes) return fail();
      a = bytes.get();
    }
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(a)) {
      data = PyBytes_AS_STRING(a);
      size = PyBytes_GET_SIZE(a);
    } else if (PyByteArray_Check(a)) {
      data = PyByteArray_AS_STRING(a);
      size = PyByteArray_GET_SIZE(a);
    } else {
      PyErr_SetString(PyExc_TypeError, "file read() must return str or bytes-like data");
      return fail();
    }
    if (size > static_cast<Py_ssize_t>(into.size())) {
      PyErr_SetString(PyExc_OSError, "binary file read() returned more data than requested");
      return fail();
    }
    if (size > 0) std::memcpy(into.data(), data, static_cast<std::size_t>(size));
    return static_cast<std::size_t>(size);
  }

 private:
  std::size_t take_pending(std::span<char> into) noexcept {
    std::size_t n = std::min(into.size(), pending_.size() - pending_at_);
    std::memcpy(into.data(), pending_.data() + pending_at_, n);
    pending_at_ += n;
    return n;
  }
  Error fail() {
    failed = true;
    return Error::io(IoError::custom(IoKind::Other, Text::from_static("the readable failed")));
  }

  Borrowed source_;
  std::string pending_;
  std::size_t pending_at_ = 0;
};

}  // namespace

PyStatus DigestContent::open(Borrowed data) {
  PyObject* o = data.get();
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) return error_set();
    bytes_ = std::string_view(text, static_cast<std::size_t>(size));
    return {};
  }
  if (PyBytes_Check(o)) {
    bytes_ = std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return {};
  }
  if (PyObject_GetBuffer(o, &view_, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return raise_message(PyExc_TypeError,
                         "digest content must be str, bytes, or an object supporting the buffer protocol");
  }
  held_ = true;
  bool unsigned_bytes = view_.itemsize == 1 && (view_.format == nullptr || std::strcmp(view_.format, "B") == 0);
  if (!unsigned_bytes) {
    release();
    return raise_message(PyExc_TypeError,
                         "digest content must be str, bytes, or an object supporting the buffer protocol");
  }
  if (!PyBuffer_IsContiguous(&view_, 'C')) {
    release();
    return raise_message(PyExc_ValueError, "digest content must be a contiguous buffer");
  }
  bytes_ = std::string_view(static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len));
  return {};
}

void DigestContent::release() noexcept {
  if (held_) PyBuffer_Release(&view_);
  held_ = false;
}

PyStatus feed_digest_content(Borrowed data, wire::HashSink& sink) {
  DigestContent content;
  KS_PY_TRY(content.open(data));
  std::string_view bytes = content.bytes();
  do {
    std::size_t n = std::min(bytes.size(), kWindow);
    sink.write(bytes.substr(0, n));
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  return {};
}

PyResult<uint64_t> feed_readable(Borrowed source, FnRef<Result<uint64_t>(xxhash::ByteReader&)> drain) {
  Readable reader(source);
  Result<uint64_t> count = drain(reader);
  if (!count) {
    if (reader.failed) return error_set();
    return render_error(std::move(count.error()));
  }
  return *count;
}

namespace {

// The str objects last read as algorithm tokens, each with its algorithm. A
// caller usually passes the same constant object call after call, so a
// pointer match answers before any text is read. Each entry holds a strong
// reference, so its address cannot be taken by another object while it is
// cached; only exact str objects (immutable, no overridden comparison) are
// kept. Read and written under the interpreter lock only.
struct TokenCache {
  static constexpr std::size_t kSize = 8;
  PyObject* objects[kSize] = {};
  digest::DigestAlgorithm algorithms[kSize] = {};
  std::size_t next = 0;

  const digest::DigestAlgorithm* find(PyObject* o) const noexcept {
    for (std::size_t k = 0; k < kSize; ++k) {
      if (objects[k] == o) return &algorithms[k];
    }
    return nullptr;
  }
  void keep(PyObject* o, digest::DigestAlgorithm algorithm) noexcept {
    // The reference dropped last, after the entry is rewritten: a release
    // can run arbitrary code only for objects that are not exact str.
    Ref dropped = Ref::steal(objects[next]);
    objects[next] = Ref::incref(o).release();
    algorithms[next] = algorithm;
    next = (next + 1) % kSize;
  }
};

// Never destroyed: the references it holds outlive the interpreter's end.
TokenCache& token_cache() noexcept {
  static TokenCache* cache = new TokenCache;
  return *cache;
}

}  // namespace

const digest::DigestAlgorithm* known_algorithm_token(PyObject* o) noexcept { return token_cache().find(o); }

PyResult<digest::DigestAlgorithm> algorithm_argument(const Call& c, std::size_t i) {
  PyObject* o = c.arg(i).get();
  TokenCache& cache = token_cache();
  if (const digest::DigestAlgorithm* seen = cache.find(o)) return *seen;
  KS_PY_ASSIGN(std::string_view token, c.get<std::string_view>(i));
  Result<digest::DigestAlgorithm> algorithm = [&]() -> Result<digest::DigestAlgorithm> {
    // A token as the algorithms spell themselves needs no folding or trimming.
    for (int a = 0; a < digest::kDigestAlgorithmCount; ++a) {
      auto known = static_cast<digest::DigestAlgorithm>(a);
      if (token == digest::algorithm_token(known)) return known;
    }
    return digest::parse_digest_algorithm(token);
  }();
  if (!algorithm) return render_error(std::move(algorithm.error()));
  if (PyUnicode_CheckExact(o)) cache.keep(o, *algorithm);
  return *algorithm;
}

PyResult<std::optional<std::string_view>> secret_argument(const Call& c, std::size_t i) {
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<std::string_view>();
  PyObject* o = c.arg(i).get();
  if (!PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(o)->tp_name);
    note_processing(c.name(i));
    return error_set();
  }
  return std::optional<std::string_view>(
      std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))));
}

}  // namespace kestrum::py
