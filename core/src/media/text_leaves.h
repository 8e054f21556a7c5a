#pragma once
// Text lines written as a whole file: the rows are laid out as lines in
// memory, in the handle's charset and coding, and replace the file's content
// in one write, so a failure leaves the stored lines as they were. Partition
// leaves of the text encoding and single text files are overwritten so.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/options/record_options.h"

namespace kestrum::media {

Status overwrite_text_records(iobase::IOBase& handle, std::shared_ptr<arrow::RecordBatchReader> reader,
                              const options::RecordOptions& options);

}  // namespace kestrum::media
