#pragma once
// An archive store over shared bytes in memory, for the zip tests: its
// writes can be made to fail from a chosen write on, so that tests see what
// a failure leaves behind.
#include <algorithm>
#include <memory>
#include <string>

#include "kestrum/zip/archive.h"
#include "kestrum/zip/store.h"

namespace kestrum::zip::fixtures {

struct MemoryBytes {
  std::string bytes;
  // Writes fail once this many have succeeded (never when negative).
  int writes_before_failure = -1;
  bool truncate_fails = false;
  int reads = 0;
};

class MemoryStore final : public ArchiveStore {
 public:
  explicit MemoryStore(std::shared_ptr<MemoryBytes> state) : state_(std::move(state)) {}

  Result<uint64_t> size() override { return uint64_t{state_->bytes.size()}; }
  Result<std::string> read_range(uint64_t position, uint64_t length) override {
    ++state_->reads;
    if (position >= state_->bytes.size()) return std::string();
    return state_->bytes.substr(position, length);
  }
  Result<uint64_t> pread(uint64_t position, std::span<char> out) override {
    ++state_->reads;
    if (position >= state_->bytes.size()) return uint64_t{0};
    const uint64_t n = std::min<uint64_t>(out.size(), state_->bytes.size() - position);
    std::copy_n(state_->bytes.data() + position, n, out.data());
    return n;
  }
  Status pwrite_all(uint64_t position, std::string_view data) override {
    if (state_->writes_before_failure == 0) {
      return Error::io(IoError::custom(IoKind::Other, Text::from_static("the device is gone")));
    }
    if (state_->writes_before_failure > 0) --state_->writes_before_failure;
    if (state_->bytes.size() < position + data.size()) state_->bytes.resize(position + data.size(), '\0');
    state_->bytes.replace(position, data.size(), data);
    return ok();
  }
  Status truncate(uint64_t size) override {
    if (state_->truncate_fails) return Error::io(IoError::custom(IoKind::Other, Text::from_static("stuck")));
    state_->bytes.resize(size, '\0');
    return ok();
  }
  Status flush() override { return ok(); }
  uri::Uri location() const override { return *uri::Uri::from_str("memory:///archive.zip"); }

 private:
  std::shared_ptr<MemoryBytes> state_;
};

inline std::shared_ptr<ZipArchive> mount_bytes(std::shared_ptr<MemoryBytes> state) {
  return ZipArchive::mount(std::make_unique<MemoryStore>(std::move(state)));
}

}  // namespace kestrum::zip::fixtures
