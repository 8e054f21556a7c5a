#pragma once
// The feeds of this area write into the system's one hash sink.
#include "kestrum/hash/hash_sink.h"

namespace kestrum::wire {

using hash::HashSink;

}  // namespace kestrum::wire
