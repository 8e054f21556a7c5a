#include "kestrum/text/body_rows.h"

#include "kestrum/text/append.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstring>

#include "kestrum/arrow/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/stream.h"
#include "kestrum/string/expected_got.h"

namespace kestrum::text {
namespace {

Error body_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$.body"), Text::copy_unchecked(reason));
}

Error row_error(int64_t row, std::string_view reason) {
  return Error::invalid_record(Text::copy_unchecked("$[" + std::to_string(row) + "].body"),
                               Text::copy_unchecked(reason));
}

bool is_utf8_type(const arrow::DataType& type) {
  const arrow::DataType* t = &type;
  while (t->id() == arrow::Type::DICTIONARY) t = static_cast<const arrow::DictionaryType*>(t)->value_type().get();
  return t->id() == arrow::Type::STRING || t->id() == arrow::Type::LARGE_STRING || t->id() == arrow::Type::STRING_VIEW;
}

bool is_body_name(std::string_view name) {
  if (name.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "body"[i]) return false;
  }
  return true;
}

// The row's text through any dictionary encodings; none for a null.
std::optional<std::string_view> row_text(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  switch (array.type_id()) {
    case arrow::Type::STRING: return static_cast<const arrow::StringArray&>(array).GetView(row);
    case arrow::Type::LARGE_STRING: return static_cast<const arrow::LargeStringArray&>(array).GetView(row);
    case arrow::Type::STRING_VIEW: return static_cast<const arrow::StringViewArray&>(array).GetView(row);
    case arrow::Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(array);
      const int64_t key = dictionary.GetValueIndex(row);
      const arrow::Array& values = *dictionary.dictionary();
      if (key < 0 || key >= values.length()) return std::nullopt;
      return row_text(values, key);
    }
    default: return std::nullopt;
  }
}

}  // namespace

Result<BodyColumn> find_body_column(const arrow::Schema& schema) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    const std::shared_ptr<arrow::Field>& field = schema.field(i);
    if (!is_body_name(field->name())) continue;
    if (!is_utf8_type(*field->type())) return body_error("expected a utf8 body column, got " + field->type()->ToString());
    return BodyColumn{field, static_cast<uint64_t>(i)};
  }
  return body_error("expected a utf8 body column to encode text rows");
}

Status write_body_rows(const BodyColumn& body, const arrow::RecordBatch& batch, bool default_terminator,
                       std::string_view terminator, std::string& buffer) {
  const arrow::Array& column = *batch.column(static_cast<int>(body.index));
  if (!is_utf8_type(*column.type())) return body_error("expected a utf8 body column, got " + column.type()->ToString());
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    std::optional<std::string_view> text = row_text(column, row);
    if (!text) return row_error(row, "expected a non-null line body");
    if (text->empty()) return row_error(row, "expected a line body, got an empty one");
    const bool held = default_terminator
                          ? std::memchr(text->data(), '\n', text->size()) != nullptr ||
                                std::memchr(text->data(), '\r', text->size()) != nullptr
                          : text->find(terminator) != std::string_view::npos;
    if (held) return row_error(row, "expected one line body without its record terminator");
    buffer.append(*text);
    buffer.append(terminator);
  }
  return ok();
}

// ---- Appends ----------------------------------------------------------------------

namespace {

constexpr std::size_t kLineBuffer = 65536;
// The held lines are written at the file's end in pieces of this size.
constexpr std::size_t kHeldPiece = std::size_t{1} << 20;

bool passes_unconverted(charset::Charset charset) {
  return charset == charset::Charset::Utf8 || charset == charset::Charset::Ascii;
}

std::string_view terminator_text(const options::TextOptions& options) {
  return options.linesep ? std::string_view(*options.linesep) : std::string_view("\n");
}

// The terminator as the handle stores it. US-ASCII takes the bytes as they
// are, so a terminator outside ASCII is refused rather than stored as UTF-8.
Result<std::string> stored_terminator(const options::TextOptions& options, charset::Charset charset) {
  const std::string_view text = terminator_text(options);
  if (charset == charset::Charset::Utf8) return std::string(text);
  if (charset == charset::Charset::Ascii) {
    KS_TRY(charset::check_us_ascii_bytes(text));
    return std::string(text);
  }
  if (!is_valid_utf8(text)) {
    std::string bytes = "[";
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0) bytes.append(", ");
      bytes.append(std::to_string(static_cast<unsigned char>(text[i])));
    }
    bytes.push_back(']');
    std::string expected = "a record terminator that is text, to write it as ";
    expected.append(charset::charset_name(charset).view());
    return Error::invalid_record(Text::from_static("$.linesep"),
                                 Text::copy_unchecked(string::expected_got_message(expected, bytes)));
  }
  std::string stored;
  KS_TRY(charset::encode_text_into(charset, text, stored));
  return stored;
}

class StringSink final : public coding::ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status write(std::string_view bytes) override {
    out_.append(bytes);
    return ok();
  }
  Status flush() override { return ok(); }

 private:
  std::string& out_;
};

}  // namespace

Status write_text_records_into(arrow::RecordBatchReader& reader, const options::TextOptions& options,
                               charset::Charset charset, coding::ByteSink& sink) {
  KS_ASSIGN_OR_RETURN(BodyColumn body, find_body_column(*reader.schema()));
  const std::string_view terminator = terminator_text(options);
  const bool default_terminator = options.linesep == nullptr;
  std::string lines;
  lines.reserve(kLineBuffer);
  std::string encoded;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    if (arrow::Status pulled = reader.ReadNext(&batch); !pulled.ok()) {
      return arrow_bridge::error_from_arrow_status(pulled);
    }
    if (!batch) return ok();
    lines.clear();
    KS_TRY(write_body_rows(body, *batch, default_terminator, terminator, lines));
    if (lines.empty()) continue;
    if (passes_unconverted(charset)) {
      KS_TRY(sink.write(lines));
      continue;
    }
    // A batch's lines are whole characters: each is encoded on its own.
    encoded.clear();
    KS_TRY(charset::encode_text_into(charset, lines, encoded));
    KS_TRY(sink.write(encoded));
  }
}

Result<std::string> render_text_records(arrow::RecordBatchReader& reader, const options::TextOptions& options,
                                        charset::Charset charset) {
  std::string out;
  StringSink sink(out);
  KS_TRY(write_text_records_into(reader, options, charset, sink));
  return out;
}

Result<std::string> encode_text_lines(arrow::RecordBatchReader& reader, const options::TextOptions& options,
                                      charset::Charset charset, coding::ContentEncoding coding, uint8_t level) {
  KS_ASSIGN_OR_RETURN(std::string text, render_text_records(reader, options, charset));
  if (coding == coding::ContentEncoding::Identity) return text;
  return coding::encode_with_coding(coding, text, level);
}

Status write_text_records(iobase::IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> reader,
                          const options::TextOptions& options) {
  const charset::Charset charset = handle.media_type().charset().value_or(charset::Charset::Utf8);
  const iobase::ContentCoding coding = handle.codec().value_or(iobase::ContentCoding::Identity);
  KS_ASSIGN_OR_RETURN(std::string bytes,
                      encode_text_lines(*reader, options, charset, iobase::to_content_encoding(coding), options.level));
  return handle.write_bytes(bytes);
}

namespace {

class HeldSink final : public coding::ByteSink {
 public:
  explicit HeldSink(local::HeldBytes& out) : out_(out) {}
  Status write(std::string_view bytes) override { return out_.append(bytes); }
  Status flush() override { return ok(); }

 private:
  local::HeldBytes& out_;
};

charset::Charset stored_charset(const iobase::IOBase& handle) {
  return handle.media_type().charset().value_or(charset::Charset::Utf8);
}

// Whether the stored content of `size` bytes lacks the terminator at its
// end (an empty one lacks nothing).
Result<bool> lacks_terminator(const iobase::IOBase& handle, uint64_t size, const std::string& terminator) {
  if (size == 0) return false;
  if (size < terminator.size()) return true;
  KS_ASSIGN_OR_RETURN(std::string tail, handle.read_range(size - terminator.size(), terminator.size()));
  return tail != terminator;
}

}  // namespace

Status append_text_records(iobase::IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> reader,
                           const options::TextOptions& options, bool exclusive) {
  if (exclusive) {
    KS_ASSIGN_OR_RETURN(local::HeldBytes lines, hold_text_records(handle, *reader, options, ""));
    return append_held_text_records(handle, lines, options);
  }
  const charset::Charset charset = stored_charset(handle);
  KS_ASSIGN_OR_RETURN(std::string terminator, stored_terminator(options, charset));
  const iobase::ContentCoding coding = handle.codec().value_or(iobase::ContentCoding::Identity);
  if (coding != iobase::ContentCoding::Identity) {
    KS_ASSIGN_OR_RETURN(local::HeldBytes lines, hold_text_records(handle, *reader, options, ""));
    return append_held_text_records(handle, lines, options);
  }
  // No turn holds other writers off: the lines go in one append at the
  // content's end as it stands when they are written, never at the size
  // read here, and a failure truncates nothing, since what follows that
  // size may be another writer's.
  KS_ASSIGN_OR_RETURN(std::string text, render_text_records(*reader, options, charset));
  KS_ASSIGN_OR_RETURN(bool needed, lacks_terminator(handle, handle.size(), terminator));
  std::string appended = needed ? terminator + text : std::move(text);
  if (appended.empty()) return ok();
  KS_TRY(handle.append_bytes(appended));
  return handle.flush();
}

Result<local::HeldBytes> hold_text_records(const iobase::IOBase& handle, arrow::RecordBatchReader& reader,
                                           const options::TextOptions& options, const std::string& file_path) {
  local::HeldBytes lines(file_path);
  HeldSink sink(lines);
  KS_TRY(write_text_records_into(reader, options, stored_charset(handle), sink));
  return lines;
}

Status append_held_text_records(iobase::IOBase& handle, const local::HeldBytes& lines,
                                const options::TextOptions& options) {
  const charset::Charset charset = stored_charset(handle);
  KS_ASSIGN_OR_RETURN(std::string terminator, stored_terminator(options, charset));
  const iobase::ContentCoding coding = handle.codec().value_or(iobase::ContentCoding::Identity);

  if (coding != iobase::ContentCoding::Identity) {
    // The whole content is decoded, completed, extended and coded again.
    std::string content;
    if (handle.size() != 0) {
      std::unique_ptr<coding::ByteSource> stored = coding::make_decoder(
          iobase::to_content_encoding(coding), iobase::handle_byte_source(handle, 0), 1 << 20);
      KS_TRY(coding::read_to_end(*stored, content));
    }
    if (!content.empty() && !content.ends_with(terminator)) content.append(terminator);
    KS_TRY(lines.for_each_piece(kLineBuffer, [&](std::string_view piece) -> Status {
      content.append(piece);
      return ok();
    }));
    KS_ASSIGN_OR_RETURN(std::string coded,
                        coding::encode_with_coding(iobase::to_content_encoding(coding), content, options.level));
    return handle.write_bytes(coded);
  }

  const uint64_t size = handle.size();
  KS_ASSIGN_OR_RETURN(bool needed, lacks_terminator(handle, size, terminator));
  // Whatever fails after the first byte is written puts the content back
  // to its previous length, so no partial record is left behind.
  auto restore = [&](Error error) -> Status {
    (void)handle.truncate(size);
    return error;
  };
  uint64_t offset = size;
  if (needed) {
    if (Status wrote = handle.pwrite_all(offset, terminator); !wrote) return restore(std::move(wrote).error());
    offset += terminator.size();
  }
  Status wrote = lines.for_each_piece(kHeldPiece, [&](std::string_view piece) -> Status {
    KS_TRY(handle.pwrite_all(offset, piece));
    offset += piece.size();
    return ok();
  });
  if (!wrote) return restore(std::move(wrote).error());
  if (Status flushed = handle.flush(); !flushed) return restore(std::move(flushed).error());
  return ok();
}

}  // namespace kestrum::text
