// Test hooks over text records: bytes under a media type read through the
// record frame with the text settings the Python option classes do not
// expose yet (row header, framing, terminator, retained limit).
#include <memory>
#include <optional>
#include <string>

#include "kestrum/holder/buffer.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/options/text_settings.h"
#include "kestrum/text/framing.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {
namespace {

PyResult<std::string_view> bytes_arg(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

template <class T>
PyResult<T> core(Result<T> value) {
  if (!value) return error_to_python(value.error());
  return std::move(*value);
}

PyStatus core(Status status) {
  if (!status) return error_to_python(status.error());
  return {};
}

// text_read_records(data, media_type, rowheader, framing, leading_fragment,
// max_record_byte_size, linesep, batch_row_size): a pyarrow reader.
PyResult<Ref> text_read_records_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view data, bytes_arg(c.arg(0)));
  KS_PY_ASSIGN(std::string_view media_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::optional<std::string_view> rowheader, c.optional<std::string_view>(2));
  KS_PY_ASSIGN(std::optional<bool> framing, c.optional<bool>(3));
  KS_PY_ASSIGN(std::optional<std::string_view> leading, c.optional<std::string_view>(4));
  KS_PY_ASSIGN(std::optional<int64_t> limit, c.optional<int64_t>(5));
  KS_PY_ASSIGN(std::optional<std::string_view> linesep, c.optional<std::string_view>(6));
  KS_PY_ASSIGN(std::optional<int64_t> rows, c.optional<int64_t>(7));

  options::TextOptions text;
  if (rowheader) {
    KS_PY_TRY(core(options::set_rowheader(text, *rowheader)));
  }
  text.framing = framing.value_or(false);
  if (leading) {
    KS_PY_ASSIGN(text.leading_fragment, core(options::parse_leading_fragment(*leading)));
  }
  if (limit) text.max_record_byte_size = static_cast<uint64_t>(*limit);
  if (linesep) {
    KS_PY_ASSIGN(text.linesep, core(options::parse_linesep(*linesep)));
  }
  if (rows) text.batch_row_size = static_cast<uint64_t>(*rows);

  // This module holds a core of its own: its text services are installed here.
  text::install_text_records();
  KS_PY_ASSIGN(media_type::MediaType media, core(media_type::parse_media_type(media_text)));
  holder::Buffer buffer(data);
  buffer.set_media_type(std::move(media));
  KS_PY_ASSIGN(iobase::BatchReaderPtr reader,
               core(iobase::read_record_batches(buffer, options::RecordOptions(std::move(text)))));
  return storage::reader_into_pyarrow(std::move(reader));
}

using F = Members<"">;
const MemberRow kHooks[] = {
    F::method<"text_read_records(data, media_type, rowheader=None, framing=None, leading_fragment=None, "
              "max_record_byte_size=None, linesep=None, batch_row_size=None)",
              &text_read_records_hook>(),
};

}  // namespace

PyStatus add_text_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
