#pragma once
// Documents held whole by a storage handle: the format, content coding and
// charset found for a handle's content, its value read under the limits,
// and a value written as the handle's whole content.
//
// Reading takes the format from the handle's declared media type, else
// from what the first 64 bytes of the content show (a "[" or "{" for JSON,
// "---" or "%YAML" for YAML, looking through up to four gzip, zlib or
// Zstandard layers); the coding that the first bytes show is removed (one
// layer); a byte-order mark is skipped and names the charset unless the
// media type declares one. Writing never sniffs: the media type names the
// format, its last encoding the coding (level 6), its charset the charset,
// and the document is built whole before the handle is touched, so a
// failed write leaves the content as it was.
//
// Thread-safety: no state of its own; the handle's operations lock as they
// do.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/charset/charset.h"
#include "kestrum/coding/content_encoding.h"
#include "kestrum/coding/stream.h"
#include "kestrum/document/format.h"
#include "kestrum/document/readers.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::document {

// What the first bytes of a content show: the base type ("application/json",
// "application/yaml", a compression type, ...) and the compression layers
// met on the way, outermost first.
struct SniffedContent {
  std::optional<mime_type::MimeType> base;
  std::vector<mime_type::MimeType> layers;
};
SniffedContent sniff_content(std::string_view head);

// A handle's document as UTF-8 text (the mark removed, the coding undone,
// the charset decoded; at most max_input_bytes + 1 bytes of it, so that the
// readers see an oversized text for what it is), with the choices made.
struct DocumentText {
  std::string text;
  Format format = Format::Json;
  coding::ContentEncoding codec = coding::ContentEncoding::Identity;
  charset::Charset charset = charset::Charset::Utf8;
};
Result<DocumentText> open_document_text(const iobase::IOBase& handle, const DocumentLimits& limits);

// The handle's content decoded from its content coding, not yet read, with
// the format and coding open_document_text settles and the charset the media
// type declares (a byte-order mark is still in the bytes).
struct DocumentStream {
  Format format = Format::Json;
  coding::ContentEncoding codec = coding::ContentEncoding::Identity;
  std::optional<charset::Charset> declared;
  std::unique_ptr<coding::ByteSource> decoded;
};
Result<DocumentStream> open_document_stream(const iobase::IOBase& handle);
// The same over the bytes `content` reads, which the handle's byte view
// would give, under the media type the handle declares.
Result<DocumentStream> open_document_source(std::unique_ptr<coding::ByteSource> content,
                                            const media_type::MediaType& declared);

// Exactly one document of `format` from a text: JSON one value ("expected
// one JSON value" at 0, "expected one JSON value but found trailing data"
// where a second begins), JSON lines a list of its lines' values, YAML
// exactly one document, TOML the whole text.
Result<Scalar> read_document_value(std::string_view text, Format format, const DocumentLimits& limits);

// The handle operations; with a field the value is typed by it.
Result<Scalar> read_handle_scalar(const iobase::IOBase& handle, const Field* field);
Status write_handle_scalar(iobase::IOBase& handle, const Scalar& value);

// The document text of `value` in the choice's format, charset and coding.
Result<std::string> document_bytes(const Scalar& value, const StructuredFormatChoice& choice);
// UTF-8 document text in the choice's charset (a character the charset
// lacks is refused) and coding (level 6).
Result<std::string> coded_document_text(std::string text, const StructuredFormatChoice& choice);

// The rows of `rows` as the handle's whole content, in the format its media
// type names: JSON one array of the rows, JSON lines one row a line, YAML
// one document a row ("---" between them), TOML one table holding the rows
// under the root field's name. Built whole, in the declared charset, before
// the handle is touched.
Status write_handle_documents(iobase::IOBase& handle, serie::SerieReader& rows);


// Hands the document operations to the handle layer.
void install_document_services() noexcept;

}  // namespace kestrum::document
