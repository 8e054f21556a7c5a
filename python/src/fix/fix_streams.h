#pragma once
// The stream members of VovEzova: messages from Arrow rows, lifecycles,
// rows of a field, and capture rows parsed into FIX rows.
#include <functional>
#include <memory>
#include <optional>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/message.h"
#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The next message of a stream, an error item, or nothing at the end.
using MessagePull = std::function<std::optional<Result<fix::FixMsg>>()>;

// A FixMessages over `pull`; `failure` (when set) is raised by the pull
// that reaches the end. Defined beside the FixMessages class.
PyResult<Ref> fix_messages_of(std::shared_ptr<const fix::CodecOptions> codec, MessagePull pull, Ref failure);

PyResult<Ref> vovezova_messages(Call& c);
PyResult<Ref> vovezova_lifecycle(Call& c);
PyResult<Ref> vovezova_format_messages(Call& c);
PyResult<Ref> vovezova_lifecycle_arrow_reader(Call& c);
PyResult<Ref> vovezova_parse_text_arrow_reader(Call& c);

}  // namespace kestrum::py
