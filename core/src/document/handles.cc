/*
 * Moves documents between storage handles and scalar values. A read peeks at the first bytes to
 * settle coding and format, replays them in front of the rest of the source, decodes coding and
 * charset into UTF-8 text, parses that, and types the value when a field is given. A write runs
 * the other way: the value or rows become text, then charset bytes, then compressed bytes, and one
 * write to the handle comes last. The handle layer reaches these operations through a table of
 * function pointers that must be installed first.
 */
#include "kestrum/document/handles.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/coding/stream.h"
#include "kestrum/document/records.h"
#include "kestrum/document/writer.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/json/extent.h"
#include "kestrum/json/scanner.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/reader.h"
#include "kestrum/serie/serie.h"
#include "kestrum/wire/json_value.h"

namespace kestrum::document {
namespace {

using coding::ByteSource;
using coding::ContentEncoding;
using mime_type::KnownMime;
using mime_type::MimeType;

// Bounds both the bytes peeked from the source and the bytes decoded from each compression layer
// while sniffing.
constexpr std::size_t kSniffBytes = 64;
constexpr std::size_t kSniffLayers = 4;
constexpr uint64_t kStreamBatch = 65'536;
constexpr uint8_t kWriteLevel = 6;

Error document_fault(std::string_view label, uint64_t position, std::string_view reason) {
  // The label is mapped to a string literal, so the error does not depend on the lifetime of the
  // view passed in; anything but "yaml" and "toml" becomes "json".
  return Error::codec(Word::from_static(label == "yaml" ? "yaml" : label == "toml" ? "toml" : "json"), position,
                      Text::copy_unchecked(reason));
}

// The compression type the leading bytes show by their signature.
std::optional<KnownMime> compression_signature(std::string_view bytes) {
  if (bytes.starts_with("\x1f\x8b")) return KnownMime::Gzip;
  if (bytes.starts_with("\x28\xb5\x2f\xfd")) return KnownMime::Zstd;
  if (coding::opens_zlib_stream(bytes)) return KnownMime::Zlib;
  return std::nullopt;
}

// The text rules: the first character after an optional byte-order mark.
std::optional<KnownMime> text_signature(std::string_view bytes) {
  // Only the mark is skipped, not whitespace: " {" shows no type, while a marked "{" shows JSON.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.starts_with("[") || bytes.starts_with("{")) return KnownMime::Json;
  if (bytes.starts_with("%YAML") || bytes.starts_with("---")) return KnownMime::Yaml;
  return std::nullopt;
}

std::optional<KnownMime> classify(std::string_view bytes) {
  // Signatures of compressed data are tried before the text rules, so the text rules see only
  // bytes that no compression signature claims.
  if (auto c = compression_signature(bytes)) return c;
  return text_signature(bytes);
}

ContentEncoding codec_of_known(KnownMime mime) {
  return coding::compression_of_mime_type(MimeType(mime).text());
}

// Reads into `out` until it holds `want` bytes or the source ends; a failure
// of the source after some bytes ends the read with what came.
Status read_up_to(ByteSource& source, std::string& out, std::size_t want, bool keep_failure) {
  std::array<char, 4096> buffer;
  while (out.size() < want) {
    // Capping each read at what is still wanted keeps the output from growing past `want`: for 64
    // wanted bytes the first read asks for 64, not 4096.
    const std::size_t room = std::min(buffer.size(), want - out.size());
    Result<uint64_t> got = source.read(std::span<char>(buffer.data(), room));
    if (!got) {
      // With `keep_failure` the error goes to the caller; without it the bytes already appended
      // stand as the result.
      if (keep_failure) return std::move(got).error();
      return {};
    }
    if (*got == 0) break;
    out.append(buffer.data(), *got);
  }
  return {};
}

// The peeked bytes, then the rest of a source.
class ReplaySource final : public ByteSource {
 public:
  ReplaySource(std::string head, std::unique_ptr<ByteSource> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<uint64_t> read(std::span<char> into) override {
    // The peeked bytes are handed out alone, even when the buffer has room for more: a 64-byte
    // head read into 4096 bytes returns 64, and the next read goes to the rest. A short count is
    // therefore not the end of the data.
    if (at_ < head_.size()) {
      const std::size_t n = std::min(into.size(), head_.size() - at_);
      std::copy_n(head_.data() + at_, n, into.data());
      at_ += n;
      return n;
    }
    return rest_->read(into);
  }

 private:
  std::string head_;
  std::size_t at_ = 0;
  std::unique_ptr<ByteSource> rest_;
};

}  // namespace

// Peels one layer per turn. For gzip around {"a":1}, the first turn finds gzip and decodes a
// little of it, the second finds "{", and the result is base JSON with gzip as the one layer.
SniffedContent sniff_content(std::string_view head) {
  SniffedContent sniffed;
  std::string current(head.substr(0, kSniffBytes));
  for (std::size_t layer = 0;; ++layer) {
    std::optional<KnownMime> found = classify(current);
    const bool compressed = found && compression_signature(current).has_value();
    if (!found || (compressed && layer == kSniffLayers)) {
      if (found) {
        // A fifth compression signature is not opened: it becomes the base, with the four layers
        // above it kept.
        sniffed.base = MimeType(*found);
      } else if (!sniffed.layers.empty()) {
        // The innermost content shows no type, so the last layer opened becomes the base: gzip
        // around plain words gives base gzip and no layers.
        sniffed.base = sniffed.layers.back();
        sniffed.layers.pop_back();
      }
      return sniffed;
    }
    if (!compressed) {
      sniffed.base = MimeType(*found);
      return sniffed;
    }
    // The input is a short prefix, so the compressed stream is usually cut off. A decoder failure
    // is therefore ignored and whatever came out is classified. The decoder reads from `current`,
    // which may be replaced only once this read is done.
    auto decoder = coding::make_decoder(codec_of_known(*found), std::make_unique<coding::ViewSource>(current));
    std::string inner;
    (void)read_up_to(*decoder, inner, kSniffBytes, false);
    // The prefix yielded no decoded byte, so nothing can be said of the inside, and the
    // compression type itself is the base.
    if (inner.empty()) {
      sniffed.base = MimeType(*found);
      return sniffed;
    }
    sniffed.layers.push_back(MimeType(*found));
    current = std::move(inner);
  }
}

Result<DocumentStream> open_document_stream(const iobase::IOBase& handle) {
  KS_ASSIGN_OR_RETURN(iobase::ByteStreamPtr stream, handle.pstream_bytes(0, kStreamBatch));
  return open_document_source(iobase::batch_stream_source(std::move(stream)), handle.media_type());
}

Result<DocumentStream> open_document_source(std::unique_ptr<ByteSource> source,
                                            const media_type::MediaType& declared) {
  std::string head;
  // Peeking consumes these bytes from the source, so `head` must be kept and replayed below. A
  // failing source is an error here, unlike a failing decoder during sniffing.
  if (Status read = read_up_to(*source, head, kSniffBytes, true); !read) {
    return iobase::io_error_from_error(std::move(read).error());
  }
  const SniffedContent sniffed = sniff_content(head);

  DocumentStream document;
  // The coding comes from the bytes alone; encodings in the declared media type are not consulted.
  // The front layer is the outermost, the one the decoder meets first. With no layers the base may
  // itself be a compression type, as for gzip around plain words.
  if (!sniffed.layers.empty()) {
    document.codec = coding::compression_of_mime_type(sniffed.layers.front().text());
  } else if (sniffed.base) {
    document.codec = coding::compression_of_mime_type(sniffed.base->text());
  }
  // A declared format wins over the sniffed one: content declared as YAML that opens with "[" is
  // read as YAML.
  std::optional<Format> format = format_of_mime(declared.base());
  if (!format && sniffed.base) format = format_of_mime(*sniffed.base);
  if (!format) return unsupported_format_error(declared);
  document.format = *format;
  document.declared = declared.charset();
  document.decoded =
      coding::make_decoder(document.codec, std::make_unique<ReplaySource>(std::move(head), std::move(source)));
  return document;
}

Result<DocumentText> open_document_text(const iobase::IOBase& handle, const DocumentLimits& limits) {
  KS_ASSIGN_OR_RETURN(DocumentStream stream, open_document_stream(handle));
  DocumentText document;
  document.format = stream.format;
  document.codec = stream.codec;
  // One byte past the limit lets the readers tell an oversized text.
  const uint64_t cap = limits.max_input_bytes == UINT64_MAX ? UINT64_MAX : limits.max_input_bytes + 1;
  // The cap counts decoded bytes, so a small compressed input cannot expand without bound. For a
  // limit of 10 the cap is 11, and at most 11 bytes are held; a limit of UINT64_MAX stays as it
  // is, since adding one would wrap to 0.
  iobase::LimitedInput limited(std::move(stream.decoded), cap);
  std::string raw;
  KS_TRY(read_up_to(limited, raw, static_cast<std::size_t>(std::min<uint64_t>(cap, SIZE_MAX)), true));

  std::optional<charset::Charset> marked;
  std::size_t skip = 0;
  if (raw.starts_with("\xEF\xBB\xBF")) {
    marked = charset::Charset::Utf8;
    skip = 3;
  } else if (raw.starts_with("\xFF\xFE")) {
    marked = charset::Charset::Utf16Le;
    skip = 2;
  } else if (raw.starts_with("\xFE\xFF")) {
    marked = charset::Charset::Utf16Be;
    skip = 2;
  }
  // A declared charset wins over the mark, and UTF-8 applies when there is neither. The mark's
  // bytes are skipped whichever charset is chosen.
  document.charset = stream.declared.value_or(marked.value_or(charset::Charset::Utf8));
  std::string_view body = std::string_view(raw).substr(skip);
  switch (document.charset) {
    case charset::Charset::Utf8:
      // This invalidates `body`, which views `raw`; the UTF-8 case must not use it afterwards.
      raw.erase(0, skip);
      document.text = std::move(raw);
      break;
    case charset::Charset::Utf16Le:
    case charset::Charset::Utf16Be: {
      // An unpaired surrogate or an odd last byte reads as U+FFFD.
      Text text = charset::decode_charset_lenient(document.charset, body);
      document.text.assign(text.view());
      break;
    }
    default: {
      // Other charsets are decoded by a call that can fail, and its error ends the read.
      KS_ASSIGN_OR_RETURN(Text text, charset::decode_charset_text(document.charset, body));
      document.text.assign(text.view());
      break;
    }
  }
  return document;
}

namespace {

Result<Scalar> one_json_value(std::string_view text, const DocumentLimits& limits) {
  auto skip = [&](std::size_t at) {
    while (at < text.size() && json::is_json_whitespace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
  };
  const std::size_t first = skip(0);
  // Blank text is refused before the size check, so it gets this error whatever its length.
  if (first >= text.size()) return document_fault("json", 0, "expected one JSON value");
  if (text.size() > limits.max_input_bytes) return document_fault("json", limits.max_input_bytes, "input byte limit exceeded");
  // A run of values read as far as its second value: the first value's own
  // failure comes first, then the presence of another.
  auto extent_failure = [&](const json::ExtentFault& f) {
    std::string reason(f.reason);
    if (f.line != 0) reason += " at line " + std::to_string(f.line) + " column " + std::to_string(f.column);
    return document_fault("json", json::extent_fault_offset(text, f.line, f.column), reason);
  };
  auto end = json::scan_json_value_extent(text, first);
  if (!end) return extent_failure(end.error());
  // The value's start goes along with its slice, so the reader knows where the slice lies in the
  // whole text. In "  7 8" the first value is the slice from 2 to 3, and the trailing one is
  // reported at 4.
  KS_ASSIGN_OR_RETURN(Scalar value, json_document_value_at(text.substr(first, *end - first), limits, first));
  const std::size_t second = skip(*end);
  if (second >= text.size()) return value;
  auto second_end = json::scan_json_value_extent(text, second);
  if (!second_end) return extent_failure(second_end.error());
  // The second value is parsed only for its failure and then dropped: "1 [" reports the broken
  // array, while "1 2" reports trailing data at 2.
  KS_TRY(json_document_value_at(text.substr(second, *second_end - second), limits, second));
  return document_fault("json", second, "expected one JSON value but found trailing data");
}

// JSON lines read as a stream reads them: the lines before the byte limit
// first (their failures come first), then the limit, at the start of the
// line it cuts.
Result<Scalar> json_lines_value(std::string_view text, const DocumentLimits& limits) {
  if (text.size() <= limits.max_input_bytes) return read_one_document(text, Format::JsonLines, limits, false);
  std::string_view head = text.substr(0, limits.max_input_bytes);
  const std::size_t feed = head.rfind('\n');
  // The cut falls after the last line feed within the limit. With a limit of 10, {} on two lines
  // followed by {"a":1} is cut at 6: both short lines are parsed, then the limit is reported at 6.
  // Without a line feed the cut is 0.
  const std::size_t cut = feed == std::string_view::npos ? 0 : feed + 1;
  KS_TRY(parse_json_lines(head.substr(0, cut), limits));
  return document_fault("json", cut, "input byte limit exceeded");
}

}  // namespace

Result<Scalar> read_document_value(std::string_view text, Format format, const DocumentLimits& limits) {
  switch (format) {
    case Format::Json: return one_json_value(text, limits);
    case Format::JsonLines: return json_lines_value(text, limits);
    case Format::Toml:
      // The whole TOML text counts as one document, so a limit of zero refuses it before any
      // parsing.
      if (limits.max_documents == 0) return document_fault("toml", 0, "document limit exceeded");
      return read_one_document(text, Format::Toml, limits, false);
    default: return read_one_document(text, format, limits, false);
  }
}

Result<Scalar> read_handle_scalar(const iobase::IOBase& handle, const Field* field) {
  const DocumentLimits limits;
  KS_ASSIGN_OR_RETURN(DocumentText document, open_document_text(handle, limits));
  KS_ASSIGN_OR_RETURN(Scalar value, read_document_value(document.text, document.format, limits));
  if (field == nullptr) return value;
  return record_read::field_value_from_document(*field, std::move(value));
}

Result<std::string> document_bytes(const Scalar& value, const StructuredFormatChoice& choice) {
  KS_ASSIGN_OR_RETURN(std::string text, encode_document(value, choice.format));
  return coded_document_text(std::move(text), choice);
}

Result<std::string> coded_document_text(std::string text, const StructuredFormatChoice& choice) {
  std::string encoded;
  if (choice.charset == charset::Charset::Utf8) {
    encoded = std::move(text);
  } else {
    // Charset first, compression second: reading undoes the compression before it decodes the
    // charset, so this order must hold.
    KS_TRY(charset::encode_text_into(choice.charset, text, encoded));
  }
  if (choice.compression == ContentEncoding::Identity) return encoded;
  return coding::encode_with_coding(choice.compression, encoded, kWriteLevel);
}

Status write_handle_scalar(iobase::IOBase& handle, const Scalar& value) {
  KS_ASSIGN_OR_RETURN(StructuredFormatChoice choice, structured_format_and_charset(handle.media_type()));
  KS_ASSIGN_OR_RETURN(std::string bytes, document_bytes(value, choice));
  return handle.write_bytes(bytes);
}

namespace {

// A row as the document shows it: the values of struct columns, which a
// column row holds in child order, named by their fields at every depth.
Result<Scalar> named_row(const DataType& dtype, const Scalar& value) {
  if (!scalar::is_serie_kind(value.kind())) return value;
  std::span<const Field> fields = dtype.struct_fields();
  std::span<const Scalar> items = value.serie_items();
  // Values pair with fields by position: items 1 and 2 under fields a and b become a = 1, b = 2.
  // The equal counts keep the index valid in both spans.
  if (!fields.empty() && items.size() == fields.size()) {
    std::vector<scalar::OwnedNamedValue> members;
    members.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      KS_ASSIGN_OR_RETURN(Scalar v, named_row(fields[i].dtype(), items[i]));
      members.emplace_back(fields[i].name(), std::move(v));
    }
    return scalar::record_scalar_from_fields(std::move(members));
  }
  const Field* item = dtype.item_field();
  if (item == nullptr || item->dtype().struct_fields().empty()) return value;
  std::vector<Scalar> named;
  named.reserve(items.size());
  for (const Scalar& v : items) {
    KS_ASSIGN_OR_RETURN(Scalar n, named_row(item->dtype(), v));
    named.push_back(std::move(n));
  }
  return scalar::serie_scalar_from_values(std::move(named));
}

}  // namespace

Status write_handle_documents(iobase::IOBase& handle, serie::SerieReader& rows) {
  KS_ASSIGN_OR_RETURN(StructuredFormatChoice choice, structured_format_and_charset(handle.media_type()));
  std::string text;
  std::vector<Scalar> held;  // toml frames every row at once
  std::string framed;        // one json row inside the array's brackets
  bool first = true;
  for (;;) {
    auto next = rows.next();
    if (!next) return arrow_bridge::error_from_record_error(std::move(next).error());
    // An empty result marks the end of the rows; a failure was returned just above, before any
    // byte reached the handle.
    if (!*next) break;
    const serie::Serie& column = **next;
    const uint64_t count = serie::serie_len(column);
    for (uint64_t i = 0; i < count; ++i) {
      KS_ASSIGN_OR_RETURN(Scalar cell, serie::serie_get(column, i));
      KS_ASSIGN_OR_RETURN(Scalar row, named_row(rows.root().dtype(), cell));
      switch (choice.format) {
        case Format::JsonLines:
          KS_TRY(wire::write_json_value(text, row));
          text.push_back('\n');
          break;
        case Format::Yaml:
          // The separator goes before each row but the first. `first` lives outside the batch
          // loop, so a new batch does not restart the document.
          if (!first) text.append("---\n");
          KS_TRY(encode_document_into(text, row, Format::Yaml));
          break;
        case Format::Json: {
          // Each row is written as it comes, framed as the array's item (so
          // the writer's depth check counts the array) and kept without the
          // brackets: the rows are never all held as values at once.
          std::vector<Scalar> one;
          one.push_back(std::move(row));
          framed.clear();
          KS_TRY(wire::write_json_value(framed, scalar::serie_scalar_from_values(std::move(one))));
          // Rows 1 and 2 are framed as "[1]" and "[2]"; stripped of their brackets they append
          // "[1" and then ",2", and the closing bracket follows after the last batch.
          text.push_back(first ? '[' : ',');
          text.append(std::string_view(framed).substr(1, framed.size() - 2));
          break;
        }
        default: held.push_back(std::move(row));
      }
      first = false;
    }
  }
  if (choice.format == Format::Json) {
    // Without rows no opening bracket was written, so the whole empty array is added here.
    text.append(first ? "[]" : "]");
  } else if (choice.format == Format::Toml) {
    std::vector<scalar::OwnedNamedValue> root;
    // A TOML document is a table at its root, so the rows need a key to sit under; no rows give an
    // empty list there.
    root.emplace_back(rows.root().name(), scalar::serie_scalar_from_values(std::move(held)));
    KS_ASSIGN_OR_RETURN(Scalar record, scalar::record_scalar_from_fields(std::move(root)));
    KS_TRY(encode_document_into(text, record, Format::Toml));
  }
  KS_ASSIGN_OR_RETURN(std::string bytes, coded_document_text(std::move(text), choice));
  return handle.write_bytes(bytes);
}

namespace {
// The table has static storage because its address is handed to the handle layer and must stay
// valid after installation.
const iobase::DocumentServices kDocumentServices{&read_handle_scalar, &write_handle_scalar, &write_handle_documents,
                                                 &read_document_records, &read_json_lines_stream};
}  // namespace

void install_document_services() noexcept { iobase::install_document_services(&kDocumentServices); }

}  // namespace kestrum::document
