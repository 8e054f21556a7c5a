// Encodes or decodes one file through a content coding, for the Python tests
// to compare with Python's gzip, zlib and zstandard modules.
//
//   kestrum_coding_check encode CODING LEVEL IN OUT
//   kestrum_coding_check decode CODING IN OUT
//
// CODING is a content coding name; the decode streams through the system's
// decoder in small pieces. A refusal prints the error's message on standard
// error and exits with status 1; misuse exits with status 2.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "kestrum/coding/stream.h"

namespace {

bool slurp(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool spill(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrum;
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool encode = mode == "encode" && argc == 6;
  if (!encode && !(mode == "decode" && argc == 5)) {
    std::cerr << "usage: encode CODING LEVEL IN OUT | decode CODING IN OUT\n";
    return 2;
  }
  auto coding = coding::parse_content_encoding(argv[2]);
  if (!coding) {
    std::cerr << coding.error().message() << "\n";
    return 1;
  }
  std::string input;
  if (!slurp(argv[encode ? 4 : 3], input)) return 2;
  std::string output;
  if (encode) {
    auto out = coding::encode_with_coding(*coding, input, static_cast<uint8_t>(std::stoi(argv[3])));
    if (!out) {
      std::cerr << out.error().message() << "\n";
      return 1;
    }
    output = std::move(*out);
  } else {
    auto decoder = coding::make_decoder(*coding, std::make_unique<coding::ViewSource>(input), 4096);
    auto done = coding::read_to_end(*decoder, output, 1000);
    if (!done) {
      std::cerr << done.error().message() << "\n";
      return 1;
    }
  }
  return spill(argv[encode ? 5 : 4], output) ? 0 : 2;
}
