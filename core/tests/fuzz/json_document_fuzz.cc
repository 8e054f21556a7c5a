// libFuzzer target for the JSON document tree reader: any input either is
// refused with a Codec error or reads into a tree whose compact text reads
// back into the same tree. Not part of the normal build (it needs clang);
// build and run by hand:
//   clang++ -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -Icore/include core/tests/fuzz/json_document_fuzz.cc core/src/json/*.cc core/src/error/*.cc core/src/string/text.cc core/src/mem/alloc.cc $(pkg-config --cflags --libs fmt) -o json_fuzz && ./json_fuzz -max_len=4096
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrum::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  DocumentLimits limits;
  limits.max_depth = 1000;  // reach the hard nesting limit too
  limits.max_nodes = 100000;
  auto root = parse_json_document(input, limits);
  if (!root) return 0;
  std::string written;
  if (!write_document_json(written, *root)) return 0;  // deeper than the writer writes
  auto again = parse_json_document(written, limits);
  if (!again || !(*again == *root)) std::abort();
  return 0;
}
