/*
 * Turns a stream of rows into the new content of a handle: the text append service writes them
 * into a scratch buffer, whose bytes then go to the handle.
 */
#include "kestrum/media/text_leaves.h"

#include <arrow/record_batch.h>

#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/record_frame.h"

namespace kestrum::media {

Status overwrite_text_records(iobase::IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> reader,
                              const options::RecordOptions& options) {
  const options::TextOptions* text = options.text();
  const iobase::TextRecordServices* services = iobase::text_record_services();
  if (text == nullptr || services == nullptr || services->append == nullptr) {
    return iobase::defaults::record_operation_unavailable(handle, "write_arrow_records");
  }
  if (reader == nullptr) {
    return Error::invalid_record(Text::from_static("$"), Text::from_static("expected a record batch reader, got none"));
  }
  // Laid out as the handle's own content would be: its charset and coding.
  holder::Buffer scratch;
  scratch.set_media_type(handle.media_type());
  // A failed append returns here, before the handle is written. The buffer takes its media type
  // first because append is told of the handle's charset and coding in no other way.
  KS_TRY(services->append(scratch, std::move(reader), *text));
  return handle.write_bytes(scratch.bytes());
}

}  // namespace kestrum::media
