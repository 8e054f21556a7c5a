#pragma once
// The module's charset functions: canonical names, byte-order marks, and
// decoding and encoding in the system's thirteen charsets.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern const MemberRow kCharsetCanonicalName;
extern const MemberRow kCharsetBom;
extern const MemberRow kCharsetFromBom;
extern const MemberRow kCharsetDecode;
extern const MemberRow kCharsetDecodeLossy;
extern const MemberRow kCharsetEncode;

}  // namespace kestrum::py
