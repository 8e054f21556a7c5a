// The bodies of plain lines held in one window, gathered straight into a
// string column over the call's own threads: the window is cut into pieces
// at line ends, each piece's lines are found on a thread of its own, and
// once the rows are counted out each piece copies its bodies to their place.
#include <arrow/buffer.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "kestrum/parallel/scoped.h"
#include "kestrum/string/text.h"
#include "kestrum/text/lines.h"

namespace kestrum::text {

// Named, so that the helpers stay apart from those of other files built in
// one unit.
namespace plain_gather_helpers {

// A piece gets at least this many bytes; a smaller scan stays on the
// calling thread.
constexpr uint64_t kPieceBytes = uint64_t{1} << 21;
// The first scan of a read, before its bytes per line are known.
constexpr uint64_t kFirstScan = uint64_t{1} << 20;

struct ScannedLine {
  uint64_t start = 0;    // the body's first byte in the window
  uint64_t end = 0;      // the byte after the body
  uint64_t next = 0;     // the next line's first byte
  uint64_t ordinal = 0;  // the line's place among the piece's lines, empty ones counted
};

struct Piece {
  uint64_t from = 0;
  uint64_t to = 0;
  std::vector<ScannedLine> lines;  // the non-empty ones
  uint64_t physical = 0;           // every line, empty ones counted
  uint64_t bytes = 0;              // the bytes of every body
  bool valid = true;
};

Result<std::shared_ptr<arrow::Buffer>> allocate(uint64_t bytes) {
  arrow::Result<std::unique_ptr<arrow::Buffer>> made = arrow::AllocateBuffer(static_cast<int64_t>(bytes));
  if (!made.ok()) return Error::arrow(made.status());
  return std::shared_ptr<arrow::Buffer>(std::move(made).ValueUnsafe());
}

// The first line start at or after `at` (the byte after the first
// terminator found from there), or `end`. Every LF ends a terminator, and a
// CR followed by anything but an LF is one, so the first found from any
// byte ends a line of the scan from the window's start as well.
uint64_t line_start_after(std::string_view window, uint64_t at, uint64_t end, const std::string* linesep) {
  if (at >= end) return end;
  std::optional<LineEnd> found = find_line_end(window.substr(at, end - at), linesep, nullptr, true);
  if (!found) return end;
  return std::min(end, at + found->offset + found->length);
}

// Takes the line [start, end) of a piece, `next` the byte after its
// terminator.
inline void take_line(Piece& piece, uint64_t start, uint64_t end, uint64_t next) {
  const ScannedLine line{start, end, next, piece.physical};
  ++piece.physical;
  if (end > start) {
    piece.lines.push_back(line);
    piece.bytes += end - start;
  }
}

#if defined(__SSE2__)
// The lines of a piece with the default separator, found in one pass that
// marks its LFs 32 bytes at a time and watches for CRs and bytes past ASCII
// on the way. False, with the piece left to the search line by line, at its
// first CR.
bool scan_lf_piece(std::string_view window, Piece& piece) {
  const char* data = window.data();
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  uint64_t at = piece.from;  // the current line's first byte
  uint64_t i = piece.from;
  unsigned high = 0;
  for (; i + 32 <= piece.to; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
    const auto crs = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, cr)) |
                                           (_mm_movemask_epi8(_mm_cmpeq_epi8(b, cr)) << 16));
    if (crs != 0) return false;
    high |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, b)));
    auto lfs = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, lf)) |
                                     (_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf)) << 16));
    while (lfs != 0) {
      const uint64_t end = i + static_cast<uint64_t>(std::countr_zero(lfs));
      lfs &= lfs - 1;
      take_line(piece, at, end, end + 1);
      at = end + 1;
    }
  }
  for (; i < piece.to; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte == '\r') return false;
    high |= byte & 0x80u;
    if (byte == '\n') {
      take_line(piece, at, i, i + 1);
      at = i + 1;
    }
  }
  // A piece ends at a line start or at the text's end: what is left is the
  // text's last line, without a terminator.
  if (at < piece.to) take_line(piece, at, window.size(), window.size());
  piece.valid = high == 0 || is_valid_utf8(window.substr(piece.from, piece.to - piece.from));
  return true;
}
#endif

// The lines of piece [from, to) of `window` (to a line start, or the end).
void scan_piece(std::string_view window, const std::string* linesep, Piece& piece) {
  piece.lines.clear();
  piece.physical = 0;
  piece.bytes = 0;
#if defined(__SSE2__)
  if (linesep == nullptr) {
    if (scan_lf_piece(window, piece)) return;
    piece.lines.clear();
    piece.physical = 0;
    piece.bytes = 0;
  }
#endif
  uint64_t at = piece.from;
  // A piece without a CR ends its lines at LFs alone: one search a line.
  const bool lf_only =
      linesep == nullptr && std::memchr(window.data() + piece.from, '\r', piece.to - piece.from) == nullptr;
  while (at < piece.to) {
    std::optional<LineEnd> found;
    const void* lf = lf_only ? std::memchr(window.data() + at, '\n', piece.to - at) : nullptr;
    if (lf != nullptr) {
      found = LineEnd{static_cast<uint64_t>(static_cast<const char*>(lf) - (window.data() + at)), 1};
    } else {
      found = find_line_end(window.substr(at), linesep, nullptr, true);
    }
    ScannedLine line{at, 0, 0, piece.physical};
    if (!found) {
      // The text's last line, without a terminator.
      line.end = line.next = window.size();
    } else {
      line.end = at + found->offset;
      line.next = line.end + found->length;
    }
    ++piece.physical;
    if (line.end > line.start) {
      piece.lines.push_back(line);
      piece.bytes += line.end - line.start;
    }
    at = line.next;
  }
  piece.valid = is_valid_utf8(window.substr(piece.from, piece.to - piece.from));
}

}  // namespace plain_gather_helpers

struct TextWindowReader::GatherState {
  std::vector<plain_gather_helpers::Piece> pieces;
  uint64_t bytes_per_line = 0;
};

Result<GatheredLines> TextWindowReader::gather_plain_lines(uint64_t rows, uint64_t workers, bool indices,
                                                           std::optional<uint64_t> byte_bound, uint64_t row_bytes) {
  using namespace plain_gather_helpers;
  GatheredLines out;
  const std::string* linesep = options_->linesep.get();

  if (finished_ || failed_ || rows == 0 || !window_->held() || !exhausted_ || start_ >= end_ ||
      (linesep != nullptr && linesep->size() != 1) || !plain_lines(*options_)) {
    return out;
  }
  // Every line holds at least its terminator or a byte: the numbers below
  // cannot pass the largest count.
  if (line_index_ > std::numeric_limits<uint64_t>::max() - (end_ - start_)) return out;
  if (!gather_) gather_ = std::make_shared<GatherState>();
  GatherState& state = *gather_;
  const std::string_view window(window_->data(), end_);
  workers = std::max<uint64_t>(workers, 1);

  // Scan rounds until the rows are found or the text ends: each round cuts
  // what it expects to need into pieces at line starts and finds their
  // lines, one thread a piece.
  std::size_t used = 0;  // pieces scanned for this call
  uint64_t found_rows = 0;
  uint64_t found_estimate = 0;
  uint64_t scan_from = start_;
  while (found_rows < rows && scan_from < end_) {
    const uint64_t missing = rows - found_rows;
    uint64_t per_line = state.bytes_per_line;
    if (found_rows > 0) per_line = std::max<uint64_t>(1, (scan_from - start_) / found_rows);
    uint64_t wanted = per_line == 0 ? kFirstScan : missing * per_line + missing * per_line / 8 + 4096;
    if (per_line != 0 && missing > (std::numeric_limits<uint64_t>::max() / 4) / per_line) wanted = end_ - scan_from;
    const uint64_t scan_to = line_start_after(window, std::min(end_, scan_from + std::max<uint64_t>(wanted, 1)) - 1,
                                              end_, linesep);
    const uint64_t span = scan_to - scan_from;
    const uint64_t parts = std::clamp<uint64_t>(span / kPieceBytes, 1, workers);
    if (state.pieces.size() < used + parts) state.pieces.resize(used + parts);
    uint64_t from = scan_from;
    std::size_t made = 0;
    for (uint64_t p = 0; p < parts && from < scan_to; ++p) {
      const uint64_t nominal = scan_from + span * (p + 1) / parts;
      const uint64_t to = p + 1 == parts ? scan_to : line_start_after(window, std::max(nominal, from + 1) - 1, scan_to, linesep);
      Piece& piece = state.pieces[used + made++];
      piece.from = from;
      piece.to = to;
      from = to;
    }
    parallel::run_scoped_workers(made, [&](uint64_t p) { scan_piece(window, linesep, state.pieces[used + p]); });
    for (std::size_t p = used; p < used + made; ++p) {
      const Piece& piece = state.pieces[p];
      found_rows += std::min<uint64_t>(rows - std::min(rows, found_rows), piece.lines.size());
      found_estimate += piece.lines.size() * row_bytes + piece.bytes;
    }
    used += made;
    scan_from = scan_to;
    // Rows enough to reach the byte bound end the scan as well.
    if (byte_bound && found_estimate >= *byte_bound) break;
  }

  // Count the rows out piece by piece: what each takes, where its bodies
  // go, and where the reader stands after the last row taken.
  struct Taken {
    uint64_t lines = 0;
    uint64_t row = 0;   // its first row
    uint64_t byte = 0;  // its first body byte in the values
    uint64_t line_index = 0;
  };
  std::vector<Taken> taken(used);
  std::size_t counted = 0;  // the pieces the rows come from
  uint64_t row = 0;
  uint64_t bytes = 0;
  uint64_t index = line_index_;
  uint64_t stop = start_;
  uint64_t stop_index = line_index_;
  uint64_t estimate = 0;
  bool closed = false;
  for (std::size_t p = 0; p < used && row < rows && !closed; ++p) {
    const Piece& piece = state.pieces[p];
    Taken& t = taken[p];
    counted = p + 1;
    t.row = row;
    t.byte = bytes;
    t.line_index = index;
    t.lines = std::min<uint64_t>(rows - row, piece.lines.size());
    if (t.lines > 0 && !piece.valid) return out;
    // The byte bound closes the batch after the row whose estimate reaches
    // it, as it does when rows are taken one by one.
    uint64_t piece_bytes = piece.bytes;
    if (t.lines < piece.lines.size() || (byte_bound && estimate + t.lines * row_bytes + piece_bytes >= *byte_bound)) {
      piece_bytes = 0;
      for (uint64_t i = 0; i < t.lines; ++i) {
        const uint64_t length = piece.lines[i].end - piece.lines[i].start;
        piece_bytes += length;
        if (byte_bound && (estimate += row_bytes + length) >= *byte_bound) {
          t.lines = i + 1;
          closed = true;
          break;
        }
      }
    } else {
      estimate += t.lines * row_bytes + piece_bytes;
    }
    bytes += piece_bytes;
    row += t.lines;
    if (t.lines == piece.lines.size()) {
      stop = piece.to;
      stop_index = index + piece.physical;
    } else {
      const ScannedLine& last = piece.lines[t.lines - 1];
      stop = last.next;
      stop_index = index + last.ordinal + 1;
    }
    index += piece.physical;
  }
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return out;

  if (row > 0) {
    KS_ASSIGN_OR_RETURN(out.offsets, allocate((row + 1) * sizeof(int32_t)));
    KS_ASSIGN_OR_RETURN(out.values, allocate(bytes));
    if (indices) out.indices.resize(row);
    auto* offsets = reinterpret_cast<int32_t*>(out.offsets->mutable_data());
    char* values = reinterpret_cast<char*>(out.values->mutable_data());
    // Each thread copies whole pieces: the first write of a page of the
    // new buffers is then also spread over the threads.
    const uint64_t threads = std::min<uint64_t>(counted, workers);
    parallel::run_scoped_workers(threads, [&](uint64_t w) {
      for (std::size_t p = w; p < counted; p += threads) {
        const Piece& piece = state.pieces[p];
        const Taken& t = taken[p];
        uint64_t at = t.byte;
        for (uint64_t i = 0; i < t.lines; ++i) {
          const ScannedLine& line = piece.lines[i];
          const uint64_t length = line.end - line.start;
          offsets[t.row + i] = static_cast<int32_t>(at);
          std::memcpy(values + at, window.data() + line.start, length);
          at += length;
          if (indices) out.indices[t.row + i] = t.line_index + line.ordinal;
        }
      }
    });
    offsets[row] = static_cast<int32_t>(bytes);
  }
  out.rows = row;
  if (row > 0) state.bytes_per_line = std::max<uint64_t>(1, (stop - start_) / row);
  start_ = stop;
  line_index_ = stop_index;
  continuation_ = false;
  return out;
}

}  // namespace kestrum::text
