#pragma once
// FIX rows from Python: FixMsg.into_row and FixMsg.from_row, and the Arrow
// readers of VovEzova that turn messages into row batches.
#include <memory>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/message.h"
#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// Defined beside the FixMsg and VovEzova classes.
PyResult<Ref> fixmsg_object_of(fix::FixMsg message);
std::shared_ptr<const fix::CodecOptions> vovezova_codec(Borrowed self);

PyResult<Ref> fixmsg_into_row(Call& c);
PyResult<Ref> fixmsg_from_row(Call& c);
PyResult<Ref> vovezova_arrow_reader(Call& c);
PyResult<Ref> vovezova_format_arrow_reader(Call& c);
PyResult<Ref> vovezova_write_arrow_reader(Call& c);

}  // namespace kestrum::py
