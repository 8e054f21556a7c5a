#pragma once
// The Python classes of text lines: TextEntry, TextEntries, TextLine and the
// TextLines iterator over a native line reader.
#include <memory>

#include "kestrum/text/reader.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

extern TypeCell text_entry_cell;
extern TypeCell text_entries_cell;
extern TypeCell text_line_cell;
extern TypeCell text_lines_cell;

PyResult<Ref> new_text_entry_object(text::TextEntry entry);
PyResult<Ref> new_text_entries_object(text::TextEntries entries);
PyResult<Ref> new_text_line_object(text::TextLine line);
// A copy of a TextLine's (or subclass instance's) native value, read while
// the object is held shared.
PyResult<text::TextLine> extract_text_line_copy(Borrowed o);
// A TextLines iterator owning `reader`, bound to the calling thread.
PyResult<Ref> new_text_lines_object(std::unique_ptr<text::TextLineReader> reader);

// Adds FieldPath, TextEntry, TextEntries, TextLine and TextLines, in this order.
PyStatus register_text_line_classes(PyObject* module);

namespace storage {
// IOBase.read_text_lines($self, *, options=None, **properties).
PyResult<Ref> read_text_lines(Call& c);
}  // namespace storage

}  // namespace kestrum::py
