#pragma once
// The module's compression functions: one whole value encoded or decoded in
// memory with gzip, zlib, raw DEFLATE or Zstandard.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern const MemberRow kGzipLoads;
extern const MemberRow kGzipDumps;
extern const MemberRow kZlibLoads;
extern const MemberRow kZlibDumps;
extern const MemberRow kZlibLoadsRaw;
extern const MemberRow kZlibDumpsRaw;
extern const MemberRow kZstdLoads;
extern const MemberRow kZstdDumps;

}  // namespace kestrum::py
