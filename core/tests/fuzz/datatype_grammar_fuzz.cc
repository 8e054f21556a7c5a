// libFuzzer target for the data type and field text grammars: any text either
// is refused with a Parse error or reads into a value whose written text reads
// back into the same value. Not part of the normal build (it needs clang);
// build and run by hand from the repository root:
//   clang++ -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -Icore/include -I$(python3 -c 'import pyarrow; print(pyarrow.get_include())') core/tests/fuzz/datatype_grammar_fuzz.cc $(find core/src -name '*.cc') -L$(python3 -c 'import pyarrow; print(pyarrow.get_library_dirs()[0])') -larrow -lparquet $(pkg-config --cflags --libs fmt re2) -o datatype_fuzz && ./datatype_fuzz -max_len=4096
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrum/datatype/field_text.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrum;
  using namespace kestrum::datatype;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Text text;
  if (!Text::try_copy(input, text)) return 0;  // both grammars read UTF-8 text only

  auto dtype = parse_datatype(text.view());
  if (!dtype) {
    if (dtype.error().kind() != ErrorKind::Parse) std::abort();
  } else {
    auto again = parse_datatype(dtype->to_string());
    if (!again || !(*again == *dtype)) std::abort();
  }

  auto field = parse_field_text(text.view());
  if (field) {
    auto again = parse_field_text(field_display(*field));
    if (!again || !(*again == *field)) std::abort();
  }
  return 0;
}
