/*
 * Gives Python a set of module-level functions that resolve charset names, report and detect
 * byte-order marks, and convert between bytes and text. A name given by the caller passes through
 * one resolver, which turns an unknown name into a Python exception before any conversion starts.
 * Input is viewed in place, not copied, so the views depend on the call's arguments staying alive.
 * Decoding and encoding run with the GIL released, and take it back before a result or an error is
 * built. The rows at the end tie each function to its Python signature.
 */
#include "kspy/charset/charset_functions.h"

#include <string>

#include "kestrum/charset/charset.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"
#include "kspy/glue/gil.h"

namespace kestrum::py {
namespace {

using charset::Charset;

// The bytes of a bytes argument (bytes or a subclass; no other buffer),
// valid while the argument is.
PyResult<std::string_view> bytes_arg(Call& c, std::size_t i) {
  // The restriction to bytes matters to decode, which reads this view while other threads may run.
  // A bytes object cannot change, whereas a bytearray could be resized in the meantime.
  Borrowed o = c.arg(i);
  if (!PyBytes_Check(o.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'", Py_TYPE(o.get())->tp_name);
    note_processing(c.name(i));
    return error_set();
  }
  // The explicit length keeps zero bytes, which are common in UTF-16: the letter A in
  // little-endian order is 41 00.
  return std::string_view(PyBytes_AS_STRING(o.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(o.get())));
}

PyResult<Charset> charset_arg(std::string_view name) {
  Result<Charset> charset = charset::parse_charset(name);
  if (!charset) return render_error(std::move(charset.error()));
  return *charset;
}

PyResult<Ref> bytes_result(std::string_view bytes) {
  return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// An empty view means that no mark is listed for the charset. The literals are measured up to
// their first zero byte, so a mark containing one, such as FF FE 00 00, would need an explicit
// length.
std::string_view bom_of(Charset charset) noexcept {
  switch (charset) {
    case Charset::Utf8: return "\xEF\xBB\xBF";
    case Charset::Utf16Le: return "\xFF\xFE";
    case Charset::Utf16Be: return "\xFE\xFF";
    default: return {};
  }
}

PyResult<Ref> canonical_name(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Charset charset, charset_arg(name));
  return py_text(charset::charset_name(charset).view());
}

PyResult<Ref> bom(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Charset charset, charset_arg(name));
  std::string_view mark = bom_of(charset);
  if (mark.empty()) return Ref::none();
  return bytes_result(mark);
}

// No mark here is the start of another, so the order of the loop does not affect the answer. The
// bytes FF FE 41 00 give the name of Utf16Le and the length 2. Empty data, or data shorter than a
// mark, does not match it.
PyResult<Ref> from_bom(Call& c) {
  KS_PY_ASSIGN(std::string_view data, bytes_arg(c, 0));
  for (Charset charset : {Charset::Utf8, Charset::Utf16Le, Charset::Utf16Be}) {
    std::string_view mark = bom_of(charset);
    if (data.starts_with(mark)) {
      std::string_view name = charset::charset_name(charset).view();
      return checked(Py_BuildValue("(s#n)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                   static_cast<Py_ssize_t>(mark.size())));
    }
  }
  return Ref::none();
}

template <bool kLossy>
PyResult<Ref> decode(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  // The data's type is checked before the charset is resolved, so wrong data together with an
  // unknown name raises the TypeError.
  KS_PY_ASSIGN(std::string_view data, bytes_arg(c, 1));
  KS_PY_ASSIGN(Charset charset, charset_arg(name));
  std::string text;
  // Lossy decoding reports no status, so this starting value is what carries it past the check
  // below.
  Status status = ok();
  {
    // No Python API may be used inside this block. Its closing brace takes the GIL back, which
    // must happen before render_error or py_text creates objects.
    gil::Released released;
    if constexpr (kLossy) {
      charset::decode_charset_lossy(charset, data, text);
    } else {
      status = charset::decode_charset_strict(charset, data, text);
    }
  }
  if (!status) return render_error(std::move(status.error()));
  return py_text(text);
}

PyResult<Ref> encode(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(Charset charset, charset_arg(name));
  // The encoder answers with a view and is given scratch to write into, so scratch is declared
  // outside the block and must live until bytes_result has copied the bytes.
  std::string scratch;
  Result<std::string_view> bytes = std::string_view();
  {
    gil::Released released;
    bytes = charset::encode_text_charset(charset, text, scratch);
  }
  if (!bytes) return render_error(std::move(bytes.error()));
  return bytes_result(*bytes);
}

using M = Members<"">;

}  // namespace

const MemberRow kCharsetCanonicalName = M::method<"charset_canonical_name(charset)", &canonical_name>(
    "The canonical name a charset name or alias resolves to.");
const MemberRow kCharsetBom = M::method<"charset_bom(charset)", &bom>(
    "The byte-order mark a charset is written with, if it has one.");
const MemberRow kCharsetFromBom = M::method<"charset_from_bom(data)", &from_bom>(
    "The charset a byte-order mark names, with the mark's byte length.\n\nAnswers None when the payload carries "
    "no mark. The mark is not removed: its length is answered so that a caller decides whether U+FEFF is data.");
const MemberRow kCharsetDecode = M::method<"charset_decode(charset, data)", &decode<false>>(
    "Decode bytes in one charset, as `bytes.decode(name)` reads the same bytes.");
const MemberRow kCharsetDecodeLossy = M::method<"charset_decode_lossy(charset, data)", &decode<true>>(
    "Decode bytes in one charset, replacing what the charset cannot read.");
const MemberRow kCharsetEncode = M::method<"charset_encode(charset, text)", &encode>(
    "Encode text in one charset, as `str.encode(name)` writes the same text.");

}  // namespace kestrum::py
