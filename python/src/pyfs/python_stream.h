#pragma once
// The core's file streams over the native file objects a pyarrow filesystem
// opens. A stream keeps its first failure and answers it again on every
// later call; its close reaches Python once. Dropping a stream does not
// close it. Every Python call takes the interpreter lock, so streams may be
// used from native threads.
#include <cstdint>
#include <memory>

#include "kestrum/iobase/filesystem.h"
#include "kspy/glue/ref.h"

namespace kestrum::py {

std::unique_ptr<iobase::InputFile> python_input_file(Ref stream);
std::unique_ptr<iobase::InputStream> python_input_stream(Ref stream);
// An output stream whose position starts at `position` (an append stream's
// starting size).
std::unique_ptr<iobase::OutputStream> python_output_stream(Ref stream, uint64_t position);

}  // namespace kestrum::py
