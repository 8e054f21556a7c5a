// libFuzzer target for the value stream reader: any input either is refused
// or reads into a value that writes back into a stream that reads equal.
// Bounded: inputs past 64 KiB are skipped. Not part of the normal build (it
// needs clang); build against the built core library and run by hand:
//   clang++ -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -Icore/include core/tests/fuzz/valuestream_fuzz.cc build/core/libkestrum_core.a $(pkg-config --cflags --libs fmt re2 libxxhash libzstd mimalloc) -larrow -o valuestream_fuzz && ./valuestream_fuzz -max_len=4096
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrum/valuestream/reader.h"
#include "kestrum/valuestream/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrum::valuestream;
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = read_value_stream(input);
  if (!value) return 0;
  auto written = write_value_stream(*value);
  if (!written) std::abort();  // the writer refused a value the reader accepted
  auto again = read_value_stream(*written);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
