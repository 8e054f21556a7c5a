#pragma once
// The default bodies of the IOBase operations, as free functions over the
// handle they run on. IOBase's inherited operations call them on the handle
// itself; the handle union calls them on the union, so each primitive step
// re-enters the union. A kind that replaces a default keeps its results and
// failures.
#include "kestrum/iobase/iobase.h"

namespace kestrum::iobase::defaults {

#define KS_IOBASE_SELF_C const IOBase& self
#define KS_IOBASE_SELF_M IOBase& self
#define KS_IOBASE_UNPAREN(...) __VA_ARGS__
#define KS_IOBASE_DEFAULT_PARAMS_3(cv, ...) (KS_IOBASE_SELF_##cv __VA_OPT__(, ) __VA_ARGS__)
#define KS_IOBASE_DEFAULT_PARAMS_2(cv, ...) KS_IOBASE_DEFAULT_PARAMS_3(cv, __VA_ARGS__)
#define KS_IOBASE_DEFAULT_PARAMS(cv, params) KS_IOBASE_DEFAULT_PARAMS_2(cv, KS_IOBASE_UNPAREN params)
#define KS_IOBASE_DECLARE_Own(name, cv, result, params)
#define KS_IOBASE_DECLARE_Inherit(name, cv, result, params) result name KS_IOBASE_DEFAULT_PARAMS(cv, params);
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) \
  KS_IOBASE_DECLARE_##body(name, cv, result, params)
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP

// IOBase::replace_content's default: truncate to 0, then exact writes in
// pieces with a look for an interruption between them; a failure drops
// what the handle staged.
Status replace_content(IOBase& self, std::string_view bytes);

// read_range's default over a size the caller already knows: the bytes of
// the window that lies below `size`, read with pread.
Result<std::string> read_range_within(const IOBase& self, uint64_t offset, uint64_t length, uint64_t size);

// The one answer of the record operations until the record layers serve
// them: Unsupported naming the operation and the handle's masked location.
Error record_operation_unavailable(const IOBase& self, Word operation);

}  // namespace kestrum::iobase::defaults
