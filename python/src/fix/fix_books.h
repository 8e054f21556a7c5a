#pragma once
// The book reader of VovEzova: sorted FIX messages as nested book states.
#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

PyResult<Ref> vovezova_book_arrow_reader(Call& c);

}  // namespace kestrum::py
