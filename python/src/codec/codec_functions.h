#pragma once
// The private codec functions of the module: JSON, JSON lines, YAML and TOML
// documents decoded from bytes or text held in memory, the format named by
// an alias, a path or the content itself, and Python values encoded as
// documents.
#include "kspy/glue/class_table.h"

namespace kestrum::py::codec {

extern const MemberRow kCodecNormalizeFormat;
extern const MemberRow kCodecInferPath;
extern const MemberRow kCodecInfer;
extern const MemberRow kCodecInferText;
extern const MemberRow kCodecDecode;
extern const MemberRow kCodecDecodeText;
extern const MemberRow kCodecDecodeAll;
extern const MemberRow kCodecDecodeAllText;
extern const MemberRow kCodecDecodeInferred;
extern const MemberRow kCodecDecodeInferredText;
extern const MemberRow kCodecEncode;
extern const MemberRow kCodecEncodeAll;
extern const MemberRow kCodecEncodePath;
extern const MemberRow kCodecEncodeWriter;
extern const MemberRow kCodecEncodeAllWriter;
extern const MemberRow kCodecDecodeIter;
extern const MemberRow kCodecDecodeReader;
extern const MemberRow kCodecDecodeAllReader;
// _CodecScalarIterator, the lazy decoder _codec_decode_iter answers.
extern TypeCell codec_scalar_iterator_cell;

}  // namespace kestrum::py::codec
