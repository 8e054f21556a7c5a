#include "kestrum/arrow/c_structs.h"

#include <arrow/c/abi.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/c_schema_import.h"

namespace kestrum::arrow_bridge {
namespace {

arrow::Status refused(std::string reason) { return arrow::Status::Invalid(std::move(reason)); }

// This process's id, asked of the system once and again only after a fork:
// every imported array of offsets asks for it, and each ask is a system call.
std::atomic<pid_t> g_own_pid{0};

void forget_own_pid() noexcept { g_own_pid.store(0, std::memory_order_relaxed); }

pid_t own_pid() noexcept {
  static const bool forgotten_at_fork = pthread_atfork(nullptr, nullptr, &forget_own_pid) == 0;
  pid_t pid = forgotten_at_fork ? g_own_pid.load(std::memory_order_relaxed) : 0;
  if (pid == 0) {
    pid = getpid();
    if (forgotten_at_fork) g_own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The pipe the readability probes write through. Writing from an address
// makes the kernel copy from this process's memory, and it answers EFAULT
// for memory that is not mapped or not readable, where a plain read faults;
// unlike process_vm_readv it pins no page, so a probe costs a copy of one
// byte. One per process, made on first use, and dropped in a child after a
// fork (a child must not drain its parent's bytes); one probe at a time
// holds it, and drains what it wrote before it lets go.
struct ProbePipe {
  std::mutex lock;
  int read_end = -1;
  int write_end = -1;
  bool made = false;

  void close_ends() noexcept {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
    read_end = write_end = -1;
  }
};

ProbePipe& probe_pipe() {
  static ProbePipe* const pipe = [] {
    auto* p = new ProbePipe;  // never destroyed: probes may run while the process ends
    pthread_atfork([] { probe_pipe().lock.lock(); }, [] { probe_pipe().lock.unlock(); },
                   [] {
                     ProbePipe& child = probe_pipe();
                     child.close_ends();
                     child.made = false;
                     child.lock.unlock();
                   });
    return p;
  }();
  return *pipe;
}

constexpr std::size_t kPerCall = 1024;  // iovecs one call takes (IOV_MAX)

// Whether one byte at each of the `n` addresses (at most kPerCall) can be
// read, told through the probe pipe; nothing when no pipe can be had.
std::optional<bool> bytes_readable(const uintptr_t* at, std::size_t n) {
  ProbePipe& p = probe_pipe();
  std::lock_guard held(p.lock);
  if (!p.made) {
    p.made = true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      p.read_end = ends[0];
      p.write_end = ends[1];
    }
  }
  if (p.write_end < 0) return std::nullopt;
  std::array<iovec, kPerCall> remote;
  for (std::size_t k = 0; k < n; ++k) remote[k] = {reinterpret_cast<void*>(at[k]), 1};
  ssize_t got;
  do {
    got = ::writev(p.write_end, remote.data(), static_cast<int>(n));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EFAULT) return false;
    return std::nullopt;
  }
  // The bytes written go back out before the next probe writes.
  char sink[kPerCall];
  for (ssize_t drained = 0; drained < got;) {
    const ssize_t r = ::read(p.read_end, sink, static_cast<std::size_t>(got - drained));
    if (r > 0) {
      drained += r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // A pipe that does not give its bytes back is of no further use.
      p.close_ends();
      break;
    }
  }
  return got == static_cast<ssize_t>(n);
}

// Whether one byte at each of the `n` addresses can be read, through
// process_vm_readv on this process; nothing when the system refuses the call.
std::optional<bool> bytes_readable_by_vm_read(const uintptr_t* at, std::size_t n) {
  std::array<iovec, kPerCall> remote;
  for (std::size_t k = 0; k < n; ++k) remote[k] = {reinterpret_cast<void*>(at[k]), 1};
  char scratch[kPerCall];
  iovec local{scratch, n};
  const ssize_t got = process_vm_readv(own_pid(), &local, 1, remote.data(), n, 0);
  // A kernel or sandbox that refuses the call says nothing about the memory.
  if (got < 0 && (errno == ENOSYS || errno == EPERM)) return std::nullopt;
  return got == static_cast<ssize_t>(n);
}

// Whether one byte at each of the `n` addresses (at most kPerCall) can be
// read; true when the system can tell nothing.
bool all_readable(const uintptr_t* at, std::size_t n) {
  if (std::optional<bool> told = bytes_readable(at, n)) return *told;
  return bytes_readable_by_vm_read(at, n).value_or(true);
}

// Whether `n` bytes at `at` can be read. Mappings are whole pages, so a byte
// of each page touched tells.
bool readable(const void* at, size_t n) {
  constexpr uintptr_t kPage = 4096;
  auto p = reinterpret_cast<uintptr_t>(at);
  if (n > std::numeric_limits<uintptr_t>::max() - p) return false;
  const uintptr_t end = p + n;
  std::array<uintptr_t, kPerCall> pages;
  std::size_t count = 0;
  while (p < end) {
    pages[count++] = p;
    if (count == kPerCall) {
      if (!all_readable(pages.data(), count)) return false;
      count = 0;
    }
    p = (p | (kPage - 1)) + 1;
  }
  return count == 0 || all_readable(pages.data(), count);
}

// The width of the offsets of a format whose second buffer holds offsets
// the importer reads (0 for every other format).
int offsets_width(const std::string& f) {
  if (f == "u" || f == "z" || f == "+l" || f == "+m") return 4;
  if (f == "U" || f == "Z" || f == "+L") return 8;
  return 0;
}

// The decimal width of a "d:precision,scale[,bits]" format (128 unless given).
uint64_t decimal_bits(const std::string& f) {
  const std::size_t first = f.find(',');
  const std::size_t second = first == std::string::npos ? std::string::npos : f.find(',', first + 1);
  if (second == std::string::npos) return 128;
  uint64_t bits = 0;
  for (std::size_t i = second + 1; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9' || bits > 1024) return 0;
    bits = bits * 10 + static_cast<uint64_t>(f[i] - '0');
  }
  return bits;
}

RowBuffers row_buffers(const std::string& f) {
  RowBuffers rows;
  auto values = [&](uint64_t bits) {
    rows.widths[0] = bits;
    return rows;
  };
  // The formats of one letter, the most common, are told by that letter.
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return RowBuffers{false, 0, {}};
      case 'b': return values(1);
      case 'c': case 'C': return values(8);
      case 's': case 'S': case 'e': return values(16);
      case 'i': case 'I': case 'f': return values(32);
      case 'l': case 'L': case 'g': return values(64);
      default: return rows;
    }
  }
  if (f == "+r") return RowBuffers{false, 0, {}};
  if (f.starts_with("+us:")) return RowBuffers{false, 8, {}};
  if (f.starts_with("+ud:")) return RowBuffers{false, 8, {32, 0}};
  if (f == "tdD" || f == "tts" || f == "ttm" || f == "tiM") return values(32);
  if (f == "tdm" || f == "ttu" || f == "ttn" || f == "tiD" || f.starts_with("tD") || f.starts_with("ts")) return values(64);
  if (f == "tin" || f == "vu" || f == "vz") return values(128);
  if (f.starts_with("d:")) return values(decimal_bits(f));
  if (f.starts_with("w:")) {
    uint64_t width = 0;
    for (std::size_t i = 2; i < f.size(); ++i) {
      if (f[i] < '0' || f[i] > '9' || width > (uint64_t{1} << 40)) return rows;
      width = width * 10 + static_cast<uint64_t>(f[i] - '0');
    }
    return values(width * 8);
  }
  if (f == "+vl") return RowBuffers{true, 0, {32, 32}};
  if (f == "+vL") return RowBuffers{true, 0, {64, 64}};
  return rows;
}

// A byte range a probe's second step reads.
struct Reach {
  uintptr_t at = 0;
  std::size_t size = 0;
};

int64_t offset_at(const void* at, std::size_t width) noexcept {
  if (width == 4) {
    int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  int64_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The bytes of the data buffers a Data or ViewData probe's offsets or sizes
// claim, once those are known readable: the last byte of the data the
// offsets end at, and of each view data buffer (nothing for an empty one).
void data_reach(const ReadProbe& p, std::vector<Reach>& into) {
  auto last_byte = [&](const void* base, int64_t end) {
    if (end <= 0) return;
    const auto b = reinterpret_cast<uintptr_t>(base);
    const auto past = static_cast<uint64_t>(end) - 1;
    into.push_back({past > std::numeric_limits<uintptr_t>::max() - b ? std::numeric_limits<uintptr_t>::max()
                                                                       : b + static_cast<uintptr_t>(past),
                    1});
  };
  if (p.kind == ReadProbe::Kind::Data) {
    last_byte(p.values, offset_at(p.at, p.size));
  } else if (p.kind == ReadProbe::Kind::ViewData) {
    for (int64_t i = 0; i < p.end; ++i) last_byte(p.buffers[2 + i], offset_at(static_cast<const int64_t*>(p.at) + i, 8));
  }
}

bool reach_readable(const ReadProbe& p) {
  std::vector<Reach> reach;
  data_reach(p, reach);
  for (const Reach& r : reach) {
    if (!readable(reinterpret_cast<const void*>(r.at), r.size)) return false;
  }
  return true;
}

// A probe made now, or kept in `deferred` to be made with others.
arrow::Status probe(const ReadProbe& p, std::vector<ReadProbe>* deferred) {
  if (deferred != nullptr) {
    deferred->push_back(p);
    return arrow::Status::OK();
  }
  return readable(p.at, p.size) && reach_readable(p) ? arrow::Status::OK() : read_probe_refusal(p);
}

arrow::Status check_buffers_read_at_import(const ArrowArray& a, const CFormatTree& layout,
                                           std::vector<ReadProbe>* deferred) {
  if (a.length > std::numeric_limits<int64_t>::max() - a.offset) {
    return refused(fmt::format("an Arrow C array node's offset {} and length {} pass the 64-bit range", a.offset, a.length));
  }
  const int64_t end = a.offset + a.length;
  if (const int width = layout.offsets_width; width != 0 && a.n_buffers >= 2 && a.buffers[1] != nullptr) {
    if (end > std::numeric_limits<int64_t>::max() / width - 1) {
      return refused(fmt::format("an Arrow C array node's offsets end past the 64-bit range at row {}", end));
    }
    const auto* last = static_cast<const char*>(a.buffers[1]) + end * width;
    ARROW_RETURN_NOT_OK(probe({last, static_cast<size_t>(width), ReadProbe::Kind::Offsets, end, a.offset, a.length},
                              deferred));
    if (layout.bytes && a.length > 0 && a.n_buffers >= 3) {
      ReadProbe data{last, static_cast<size_t>(width), ReadProbe::Kind::Data, end, a.offset, a.length};
      data.values = a.buffers[2];
      ARROW_RETURN_NOT_OK(probe(data, deferred));
    }
  }
  // The last byte each buffer of fixed-width rows must reach is read row by
  // row later; a node that claims more rows than its memory holds is refused
  // here, where that byte is not mapped.
  const RowBuffers& rows = layout.rows;
  auto reach = [&](int64_t index, uint64_t bits) -> arrow::Status {
    if (bits == 0 || index >= a.n_buffers || a.buffers[index] == nullptr || a.length == 0) return arrow::Status::OK();
    uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(end), bits, &total)) {
      return refused(fmt::format("an Arrow C array node's buffer {} passes the 64-bit range at row {}", index, end));
    }
    const auto* last = static_cast<const char*>(a.buffers[index]) + (total + 7) / 8 - 1;
    return probe({last, 1, ReadProbe::Kind::Rows, end, a.offset, a.length, index}, deferred);
  };
  if (rows.validity && a.null_count != 0) ARROW_RETURN_NOT_OK(reach(0, 1));
  ARROW_RETURN_NOT_OK(reach(0, rows.type_ids));
  ARROW_RETURN_NOT_OK(reach(1, rows.widths[0]));
  ARROW_RETURN_NOT_OK(reach(2, rows.widths[1]));
  if (layout.views && a.n_buffers > 3) {
    const void* sizes = a.buffers[a.n_buffers - 1];
    const auto variadic = static_cast<size_t>(a.n_buffers - 3);
    if (sizes == nullptr) {
      return refused(fmt::format("an Arrow C view array node has {} data buffers and no list of their sizes", variadic));
    }
    ARROW_RETURN_NOT_OK(probe({sizes, variadic * sizeof(int64_t), ReadProbe::Kind::ViewSizes,
                               static_cast<int64_t>(variadic), 0, 0},
                              deferred));
    ReadProbe data{sizes, variadic * sizeof(int64_t), ReadProbe::Kind::ViewData, static_cast<int64_t>(variadic), 0, 0};
    data.buffers = a.buffers;
    ARROW_RETURN_NOT_OK(probe(data, deferred));
  }
  return arrow::Status::OK();
}

arrow::Status check_array_node(const ArrowArray& a, uint32_t depth, const CFormatTree* formats,
                               std::vector<ReadProbe>* deferred) {
  if (depth >= datatype::kArrowImportDepthLimit) {
    return refused(fmt::format("an Arrow C array nests deeper than the limit of {}", datatype::kArrowImportDepthLimit));
  }
  if (a.release == nullptr) return refused("an Arrow C array node was already released");
  if (a.length < 0) return refused(fmt::format("an Arrow C array node has a length of {}", a.length));
  if (a.offset < 0) return refused(fmt::format("an Arrow C array node has an offset of {}", a.offset));
  if (a.null_count < -1) return refused(fmt::format("an Arrow C array node has a null count of {}", a.null_count));
  if (a.n_buffers < 0) return refused(fmt::format("an Arrow C array node has {} buffers", a.n_buffers));
  if (a.n_buffers > 0 && a.buffers == nullptr) return refused("an Arrow C array node has no buffer list");
  if (a.n_children < 0) return refused(fmt::format("an Arrow C array node has {} children", a.n_children));
  if (a.n_children > 0 && a.children == nullptr) return refused("an Arrow C array node has no children array");
  if (formats != nullptr) ARROW_RETURN_NOT_OK(check_buffers_read_at_import(a, *formats, deferred));
  // Formats are followed only where the array's shape matches its schema's;
  // a mismatch is the importer's to refuse.
  const bool children_follow = formats != nullptr && formats->children.size() == static_cast<size_t>(a.n_children);
  for (int64_t i = 0; i < a.n_children; ++i) {
    if (a.children[i] == nullptr) return refused(fmt::format("an Arrow C array node has no child {}", i));
    ARROW_RETURN_NOT_OK(
        check_array_node(*a.children[i], depth + 1, children_follow ? &formats->children[i] : nullptr, deferred));
  }
  if (a.dictionary != nullptr) {
    const CFormatTree* values = formats != nullptr && !formats->dictionary.empty() ? &formats->dictionary[0] : nullptr;
    ARROW_RETURN_NOT_OK(check_array_node(*a.dictionary, depth + 1, values, deferred));
  }
  return arrow::Status::OK();
}

void collect_formats(const ArrowSchema& s, CFormatTree& into, uint32_t depth) {
  if (depth >= datatype::kArrowImportDepthLimit) return;
  into.format = s.format != nullptr ? s.format : "";
  into.offsets_width = offsets_width(into.format);
  into.bytes = into.format == "u" || into.format == "z" || into.format == "U" || into.format == "Z";
  into.views = into.format == "vu" || into.format == "vz";
  into.rows = row_buffers(into.format);
  if (s.n_children > 0 && s.children != nullptr) {
    into.children.resize(static_cast<size_t>(s.n_children));
    for (int64_t i = 0; i < s.n_children; ++i) {
      if (s.children[i] != nullptr) collect_formats(*s.children[i], into.children[static_cast<size_t>(i)], depth + 1);
    }
  }
  if (s.dictionary != nullptr) {
    into.dictionary.resize(1);
    collect_formats(*s.dictionary, into.dictionary[0], depth + 1);
  }
}

}  // namespace

arrow::Status check_c_schema_tree(const ArrowSchema& schema) {
  if (schema.release == nullptr) return refused("the Arrow C schema was already released");
  Status checked = datatype::check_c_schema(schema);
  if (!checked) return refused(checked.error().message());
  return arrow::Status::OK();
}

CFormatTree c_format_tree(const ArrowSchema& schema) {
  CFormatTree tree;
  collect_formats(schema, tree, 0);
  return tree;
}

arrow::Status check_c_array_tree(const ArrowArray& array, const CFormatTree* formats,
                                 std::vector<ReadProbe>* deferred) {
  return check_array_node(array, 0, formats, deferred);
}

namespace {

// Whether every range can be read: one byte of every page they touch, each
// page once, read in as few calls as the system's vector limit allows; the
// kernel copies whole vector elements, so a one-byte element is read or not.
// The few pages of an ordinary import are gathered on the stack, with no
// allocation.
template <class Ranges>
bool all_readable(const Ranges& ranges) {
  constexpr uintptr_t kPage = 4096;
  constexpr std::size_t kOnStack = 32;
  std::array<uintptr_t, kOnStack> stacked;
  std::vector<uintptr_t> spilled;
  std::size_t count = 0;
  auto add = [&](uintptr_t page) {
    if (count < kOnStack) {
      stacked[count] = page;
    } else {
      if (count == kOnStack) spilled.assign(stacked.begin(), stacked.end());
      spilled.push_back(page);
    }
    ++count;
  };
  for (const auto& r : ranges) {
    const auto at = reinterpret_cast<uintptr_t>(r.at);
    if (r.size > std::numeric_limits<uintptr_t>::max() - at) return false;
    for (uintptr_t page = at & ~(kPage - 1); page < at + r.size; page += kPage) add(std::max(page, at));
  }
  const std::span<uintptr_t> pages =
      count <= kOnStack ? std::span<uintptr_t>(stacked.data(), count) : std::span<uintptr_t>(spilled);
  std::sort(pages.begin(), pages.end(),
            [](uintptr_t x, uintptr_t y) { return (x & ~(kPage - 1)) < (y & ~(kPage - 1)); });
  const std::size_t distinct = static_cast<std::size_t>(
      std::unique(pages.begin(), pages.end(),
                  [](uintptr_t x, uintptr_t y) { return (x & ~(kPage - 1)) == (y & ~(kPage - 1)); }) -
      pages.begin());
  for (std::size_t from = 0; from < distinct; from += kPerCall) {
    if (!all_readable(pages.data() + from, std::min(kPerCall, distinct - from))) return false;
  }
  return true;
}

struct Span {
  const void* at;
  std::size_t size;
};

}  // namespace

std::optional<std::size_t> first_unreadable(std::span<const ReadProbe> probes) {
  std::vector<Span> spans;
  spans.reserve(probes.size());
  for (const ReadProbe& p : probes) spans.push_back({p.at, p.size});
  if (!all_readable(spans)) {
    // Some page is not mapped: the probes are made again one by one, in
    // order, to name the first.
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (!readable(probes[i].at, probes[i].size)) return i;
    }
    return std::nullopt;
  }
  // Every offset and size is readable: then the data they reach.
  std::vector<Reach> reach;
  for (const ReadProbe& p : probes) data_reach(p, reach);
  std::vector<Span> data;
  data.reserve(reach.size());
  for (const Reach& r : reach) data.push_back({reinterpret_cast<const void*>(r.at), r.size});
  if (data.empty() || all_readable(data)) return std::nullopt;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (!reach_readable(probes[i])) return i;
  }
  return std::nullopt;
}

arrow::Status read_probe_refusal(const ReadProbe& p) {
  if (p.kind == ReadProbe::Kind::Offsets) {
    return refused(fmt::format("an Arrow C array node's offsets buffer does not reach row {} (offset {}, length {})",
                               p.end, p.offset, p.length));
  }
  if (p.kind == ReadProbe::Kind::Rows) {
    return refused(fmt::format("an Arrow C array node's buffer {} does not reach row {} (offset {}, length {})",
                               p.buffer, p.end, p.offset, p.length));
  }
  if (p.kind == ReadProbe::Kind::Data) {
    return refused(fmt::format("an Arrow C array node's data buffer does not reach byte {} where its offsets end "
                               "(offset {}, length {})",
                               offset_at(p.at, p.size), p.offset, p.length));
  }
  if (p.kind == ReadProbe::Kind::ViewData) {
    for (int64_t i = 0; i < p.end; ++i) {
      const int64_t size = offset_at(static_cast<const int64_t*>(p.at) + i, 8);
      ReadProbe one = p;
      one.end = 1;
      one.at = static_cast<const int64_t*>(p.at) + i;
      one.buffers = p.buffers + i;
      if (!reach_readable(one)) {
        return refused(fmt::format("an Arrow C view array node's data buffer {} does not reach the {} bytes its size "
                                   "states",
                                   i, size));
      }
    }
  }
  return refused(fmt::format("an Arrow C view array node's list of {} data buffer sizes is not readable", p.end));
}

}  // namespace kestrum::arrow_bridge
