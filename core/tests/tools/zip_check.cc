// Drives zip archives in local files for the Python tests, which check what
// it writes with zipfile and give it what zipfile writes.
//
//   kestrum_zip_check write ARCHIVE CODING KEY SOURCE [FAIL_AFTER]
//       writes the bytes of the file SOURCE as member KEY (CODING: stored,
//       deflate or zstd) and writes the archive back; with FAIL_AFTER, every
//       write of bytes after that many fails (cutting the file still works).
//   kestrum_zip_check read ARCHIVE KEY TARGET [OFFSET]
//       writes the member's content (from OFFSET, streamed) into TARGET.
//   kestrum_zip_check list ARCHIVE
//       prints "key<TAB>size<TAB>method" for every member.
//   kestrum_zip_check remove ARCHIVE KEY
//   kestrum_zip_check folder ARCHIVE PATH
//
// Keys are given and printed as hexadecimal UTF-8. A failure prints the
// error's message on stderr and exits with status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kestrum/error/try.h"
#include "kestrum/zip/archive.h"

namespace {

using namespace kestrum;
using namespace kestrum::zip;

// Reads errno at the moment of the call, so it has to come straight after the failing system call,
// before anything else can overwrite the value.
Error error_from_errno_at(std::string_view path) { return error_from_io_at(IoError::from_os(errno), path); }

// Gives the archive positioned access to one local file. The store owns the descriptor and closes
// it when destroyed. Reads and writes carry their own position, so no shared file offset has to be
// kept in step.
class FileStore final : public ArchiveStore {
 public:
  FileStore(int fd, std::string path, int fail_after) : fd_(fd), path_(std::move(path)), fail_after_(fail_after) {}
  ~FileStore() override { ::close(fd_); }

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return error_from_errno_at(path_);
    return static_cast<uint64_t>(st.st_size);
  }
  Result<std::string> read_range(uint64_t position, uint64_t length) override {
    KS_ASSIGN_OR_RETURN(const uint64_t total, size());
    // A range starting at or past the end is empty, not an error. The early return also keeps
    // total - position below from wrapping around, since both are unsigned.
    if (position >= total) return std::string();
    // The length is cut to what the file holds: with 100 bytes in total, position 90 and length
    // 64, the buffer is 10 bytes.
    std::string out(static_cast<std::size_t>(std::min(length, total - position)), '\0');
    KS_ASSIGN_OR_RETURN(const uint64_t got, pread_all(position, out));
    // pread_all can stop early if the file became shorter after size() was asked, so the unread
    // zero bytes are dropped here.
    out.resize(got);
    return out;
  }
  // One system call, which may give fewer bytes than asked for and gives 0 at the end of the file.
  // Callers that need a full range loop, as pread_all does.
  Result<uint64_t> pread(uint64_t position, std::span<char> out) override {
    const ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(position));
    if (got < 0) return error_from_errno_at(path_);
    return static_cast<uint64_t>(got);
  }
  Status pwrite_all(uint64_t position, std::string_view data) override {
    // The budget counts calls, not bytes. With 2, two calls succeed and bring it to 0, then each
    // later call fails before it writes anything. A negative budget is left alone and injects no
    // failure.
    if (fail_after_ == 0) return Error::io(IoError::custom(IoKind::Other, Text::from_static("injected failure")));
    if (fail_after_ > 0) --fail_after_;
    // pwrite may take only part of the data, so the loop moves both the view and the position on
    // by what was taken.
    while (!data.empty()) {
      const ssize_t put = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(position));
      if (put < 0) return error_from_errno_at(path_);
      data.remove_prefix(static_cast<std::size_t>(put));
      position += static_cast<uint64_t>(put);
    }
    return ok();
  }
  Status truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return error_from_errno_at(path_);
    return ok();
  }
  // This class buffers nothing: pwrite has already handed the bytes to the system. No sync to disk
  // is made.
  Status flush() override { return ok(); }
  uri::Uri location() const override {
    // A plain path may not parse as a URI. The fixed file URI then stands in, so that a location
    // can be given in either case.
    auto location = uri::Uri::from_str(path_);
    return location ? *location : *uri::Uri::from_str("file:///archive.zip");
  }

 private:
  Result<uint64_t> pread_all(uint64_t position, std::string& out) {
    uint64_t done = 0;
    // Repeats short reads until the buffer is full. A read of 0 means the end of the file and
    // leaves done below the buffer's size, which the caller must check.
    while (done < out.size()) {
      KS_ASSIGN_OR_RETURN(const uint64_t got,
                          pread(position + done, std::span<char>(out.data() + done, out.size() - done)));
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  int fd_;
  std::string path_;
  // Calls to pwrite_all left before failures begin; -1 from run() means no limit.
  int fail_after_;
};

std::string unhex(const std::string& text) {
  std::string out;
  // Takes two digits at a time, so "6162" becomes "ab". Comparing i + 1 with the size, instead of
  // i with size() - 1, keeps empty text from wrapping the unsigned subtraction.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: as a signed char, 0xc3 would be negative and its shift would index
  // before the digits. Here it gives "c" and "3".
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int fail(const Error& error) {
  std::cerr << error.message() << "\n";
  return 1;
}

// Returns the exit status: 0 when done, 1 for a reported error, 2 for wrong usage, and 3 when a
// read with an offset finds no such member.
int run(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kestrum_zip_check write|read|list|remove|folder ARCHIVE ...\n";
    return 2;
  }
  const std::string command = argv[1];
  const std::string path = argv[2];
  const int fail_after = command == "write" && argc > 6 ? std::stoi(argv[6]) : -1;
  // O_CREAT applies to all commands, so naming an absent archive creates an empty file before it
  // is mounted.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return fail(error_from_errno_at(path));
  // The store takes over fd here, so the returns below need no close of their own.
  auto archive = ZipArchive::mount(std::make_unique<FileStore>(fd, path, fail_after));
  if (command == "write" && argc >= 6) {
    const std::string coding = argv[3];
    // Only "stored" and "zstd" are compared; any other word selects deflate.
    const MemberCoding chosen = coding == "stored" ? MemberCoding::Identity
                                : coding == "zstd" ? MemberCoding::Zstd
                                                   : MemberCoding::Deflate;
    MemberEdits edits;
    const std::string key = unhex(argv[4]);
    // The cut to length 0 comes before the write at 0, so that a longer member already under this
    // key leaves no tail behind the new bytes. The chosen coding is passed only at the flush.
    if (Status s = edits.truncate(*archive, key, 0); !s) return fail(s.error());
    if (Status s = edits.pwrite(*archive, key, 0, slurp(argv[5])); !s) return fail(s.error());
    if (Status s = edits.flush(*archive, key, chosen); !s) return fail(s.error());
    return 0;
  }
  if (command == "read" && argc >= 5) {
    const std::string key = unhex(argv[3]);
    std::string content;
    if (argc > 5) {
      auto entry = archive->find_member_entry(key);
      if (!entry) return fail(entry.error());
      // Two layers are checked: the outer one holds an error, the inner one is empty when the key
      // has no entry. The second case exits with its own status and prints nothing.
      if (!*entry) return 3;
      auto reader = archive->open_member_reader(**entry, std::stoull(argv[5]));
      if (!reader) return fail(reader.error());
      if (Status s = read_to_end(**reader, content); !s) return fail(s.error());
    } else {
      auto whole = archive->read_member_bytes(key);
      if (!whole) return fail(whole.error());
      content = std::move(*whole);
    }
    // The target is opened only once the content has been read in full, so a failed read leaves it
    // untouched. The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(argv[4], std::ios::binary) << content;
    return 0;
  }
  if (command == "list") {
    auto directory = archive->directory();
    if (!directory) return fail(directory.error());
    for (const auto& [key, entry] : directory->members) {
      // Hexadecimal keys cannot contain a tab or a newline, so one member stays one line of three
      // columns.
      std::cout << hex(key) << "\t" << entry.uncompressed_size << "\t" << entry.method << "\n";
    }
    return 0;
  }
  if (command == "remove" && argc >= 4) {
    auto removed = archive->remove_member(unhex(argv[3]));
    if (!removed) return fail(removed.error());
    // Removal needs this separate commit call; the write and folder branches make none.
    if (Status s = archive->commit_archive(); !s) return fail(s.error());
    return 0;
  }
  if (command == "folder" && argc >= 4) {
    if (Status s = archive->create_folder_entry(unhex(argv[3])); !s) return fail(s.error());
    return 0;
  }
  // Also reached by a known command with too few arguments, after the archive has been mounted.
  std::cerr << "unknown command or missing arguments\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
