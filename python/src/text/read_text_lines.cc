// IOBase.read_text_lines: the line-level read of a plain-text resource, a
// TextLines iterator over a native line reader that owns its own source.
#include "kestrum/text/reader.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/storage/handle_object.h"
#include "kspy/storage/record_options_arg.h"
#include "kspy/text/text_line_objects.h"

namespace kestrum::py::storage {

PyResult<Ref> read_text_lines(Call& c) {
  HandleObject* o = handle_object(c.self());
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  KS_PY_ASSIGN(options::RecordOptions options, effective_record_options(o, c.arg(0), c.star_star()));
  if (options.text() == nullptr) {
    return raise_message(PyExc_ValueError, "read_text_lines expects plain-text record options");
  }
  KS_PY_ASSIGN(iobase::IOBaseVariant * handle, held_handle(o));
  KS_PY_ASSIGN(std::unique_ptr<text::TextLineReader> reader,
               from_storage(text::open_handle_text_lines(*handle, *options.text())));
  return new_text_lines_object(std::move(reader));
}

}  // namespace kestrum::py::storage
