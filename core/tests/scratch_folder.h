/*
 * Gives tests file helpers that take names relative to one directory, which the constructor makes
 * and the destructor deletes.
 */
#pragma once
// A fresh temporary folder for one test, removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrum::testing_support {

struct ScratchFolder {
  std::filesystem::path dir;
  ScratchFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-test-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories((dir / name).parent_path());
    // The unnamed stream closes at the end of the statement, so the content is written out before
    // the path is returned.
    std::ofstream(dir / name, std::ios::binary) << content;
    return path(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  uint64_t length(const std::string& name) const { return std::filesystem::file_size(dir / name); }
};

}  // namespace kestrum::testing_support
