#include "kestrum/text/lines.h"

#include <arrow/buffer.h>
#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "kestrum/string/text.h"
#include "kestrum/text/source.h"

namespace kestrum::text {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kJudgedSpan = uint64_t{1} << 20;

bool has_strips(const options::TextOptions& options) { return !options.lstrip.empty() || !options.rstrip.empty(); }

}  // namespace

// ---- Terminators -----------------------------------------------------------

SeparatorFinder::SeparatorFinder(std::string needle) : needle_(std::move(needle)) {}

std::optional<uint64_t> SeparatorFinder::find(std::string_view haystack) const {
  if (haystack.size() < needle_.size()) return std::nullopt;
  const void* at = ::memmem(haystack.data(), haystack.size(), needle_.data(), needle_.size());
  if (at == nullptr) return std::nullopt;
  return static_cast<uint64_t>(static_cast<const char*>(at) - haystack.data());
}

std::unique_ptr<SeparatorFinder> linesep_finder(const std::string* linesep) {
  if (linesep == nullptr || linesep->size() < 2) return nullptr;
  return std::make_unique<SeparatorFinder>(*linesep);
}

std::optional<LineEnd> find_line_end(std::string_view window, const std::string* linesep,
                                     const SeparatorFinder* finder, bool input_ended) {
  if (linesep != nullptr) {
    if (linesep->size() == 1) {
      const void* at = std::memchr(window.data(), static_cast<unsigned char>((*linesep)[0]), window.size());
      if (at == nullptr) return std::nullopt;
      return LineEnd{static_cast<uint64_t>(static_cast<const char*>(at) - window.data()), 1};
    }
    if (finder != nullptr) {
      std::optional<uint64_t> at = finder->find(window);
      if (!at) return std::nullopt;
      return LineEnd{*at, finder->length()};
    }
    const std::size_t at = window.find(*linesep);
    if (at == std::string_view::npos) return std::nullopt;
    return LineEnd{at, linesep->size()};
  }
  // The first LF or CR: two vectorised byte searches, the nearer wins. They
  // go a block at a time, so that a window holding a whole text of lines
  // ended by CR alone is not searched to its end for an LF on every line.
  // The first block is short, as most lines are.
  constexpr std::size_t kFirstBlock = 1024;
  constexpr std::size_t kBlock = 65536;
  const char* data = window.data();
  const std::size_t size = window.size();
  for (std::size_t from = 0, block = 0; from < size; from += block) {
    block = std::min(from == 0 ? kFirstBlock : kBlock, size - from);
    const void* lf = std::memchr(data + from, '\n', block);
    const std::size_t cr_limit = lf == nullptr ? block : static_cast<std::size_t>(static_cast<const char*>(lf) - (data + from));
    const void* cr = std::memchr(data + from, '\r', cr_limit);
    if (cr == nullptr) {
      if (lf == nullptr) continue;
      return LineEnd{from + cr_limit, 1};
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    if (at + 1 < size) return LineEnd{at, data[at + 1] == '\n' ? uint64_t{2} : uint64_t{1}};
    if (input_ended) return LineEnd{at, 1};
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- Line bodies -----------------------------------------------------------------

LineBody LineBody::slice(TextWindowPtr window, uint64_t start, uint64_t end) {
  LineBody body;
  body.window_ = std::move(window);
  body.start_ = start;
  body.end_ = end;
  return body;
}

LineBody LineBody::owned(std::string bytes) {
  LineBody body;
  body.owned_ = std::move(bytes);
  return body;
}

std::string_view LineBody::bytes() const noexcept {
  if (window_) return {window_->data() + start_, end_ - start_};
  return owned_;
}

uint64_t LineBody::size() const noexcept { return window_ ? end_ - start_ : owned_.size(); }

void LineBody::own() {
  if (!window_) return;
  owned_.assign(window_->data() + start_, end_ - start_);
  window_.reset();
  start_ = end_ = 0;
}

void LineBody::append(std::string_view piece) {
  if (piece.empty()) return;
  if (window_) {
    std::string joined;
    joined.reserve(end_ - start_ + piece.size());
    joined.append(window_->data() + start_, end_ - start_);
    owned_ = std::move(joined);
    window_.reset();
    start_ = end_ = 0;
  }
  owned_.append(piece);
}

void LineBody::narrow(uint64_t front, uint64_t length) {
  if (window_) {
    start_ += front;
    end_ = start_ + length;
    return;
  }
  if (front > 0) owned_.erase(0, front);
  owned_.resize(length);
}

// ---- Row headers ------------------------------------------------------------------

namespace {

// The named groups of a row header in declaration order, and how many
// groups a search must report to reach the last of them. Derived once per
// compiled header and thread: asking the engine for its groups builds a map.
// The cache does not keep the header alive: an expired one is never taken
// for a new header that came to lie at its address.
struct NamedGroups {
  const RE2* address = nullptr;
  std::weak_ptr<const RE2> compiled;
  std::vector<int> indices;
  int reported = 1;
};

const NamedGroups& named_groups(const options::ByteRegex& rowheader) {
  thread_local NamedGroups cached;
  if (cached.address != rowheader.compiled.get() || cached.compiled.expired()) {
    cached.address = rowheader.compiled.get();
    cached.compiled = rowheader.compiled;
    cached.indices.clear();
    for (const auto& [name, index] : rowheader.compiled->NamedCapturingGroups()) cached.indices.push_back(index);
    std::sort(cached.indices.begin(), cached.indices.end());
    cached.reported = cached.indices.empty() ? 1 : cached.indices.back() + 1;
  }
  return cached;
}

}  // namespace

std::optional<RowHeaderMatch> row_header_captures(const options::ByteRegex& rowheader, std::string_view body,
                                                  uint64_t prefix) {
  const RE2& re = *rowheader.compiled;
  const NamedGroups& groups = named_groups(rowheader);
  // Groups past the last named one are never reported: the search keeps
  // state per reported group.
  thread_local std::vector<re2::StringPiece> found;
  found.assign(static_cast<std::size_t>(groups.reported), re2::StringPiece());
  const re2::StringPiece text(body.data(), std::min<uint64_t>(prefix, body.size()));
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, found.data(), groups.reported)) return std::nullopt;
  RowHeaderMatch match;
  match.end = static_cast<uint64_t>(found[0].data() + found[0].size() - body.data());
  match.captures.reserve(groups.indices.size());
  for (int index : groups.indices) {
    const re2::StringPiece& piece = found[static_cast<std::size_t>(index)];
    if (piece.data() == nullptr) {
      match.captures.emplace_back();
      continue;
    }
    const uint64_t start = static_cast<uint64_t>(piece.data() - body.data());
    match.captures.push_back(CaptureRange{start, start + piece.size()});
  }
  return match;
}

// ---- The line reader -------------------------------------------------------------------

TextWindowReader::TextWindowReader(std::unique_ptr<coding::ByteSource> source,
                                   std::shared_ptr<const options::TextOptions> options)
    : source_(std::move(source)), options_(std::move(options)) {
  // Text held in one piece is the window, read in place to its end.
  if (auto* held = dynamic_cast<HeldText*>(source_.get())) {
    if (std::shared_ptr<arrow::Buffer> bytes = held->take()) {
      const char* text = reinterpret_cast<const char*>(bytes->data());
      const auto size = static_cast<uint64_t>(bytes->size());
      window_ = std::make_shared<TextWindow>(std::move(bytes), text, size);
      end_ = size;
      exhausted_ = true;
    }
  }
  if (window_ == nullptr) window_ = std::make_shared<TextWindow>(kTextWindowSize);
  const options::TextOptions& o = *options_;
  if (o.rowheader) decide_headers_ = o.framing || o.max_record_byte_size.has_value() || o.decide_headers;
}

Status TextWindowReader::refill_window(uint64_t wanted) {
  const uint64_t live = end_ - start_;
  // A held window is never written: its bytes move to a window of their own.
  if (!window_->held() && window_->size >= wanted && window_.use_count() == 1) {
    if (start_ > 0 && live > 0) std::memmove(window_->data(), window_->data() + start_, live);
  } else {
    auto fresh = std::make_shared<TextWindow>(std::max(wanted, live));
    if (live > 0) std::memcpy(fresh->bytes.get(), window_->data() + start_, live);
    window_ = std::move(fresh);
  }
  start_ = 0;
  end_ = live;
  return ok();
}

Result<std::optional<PhysicalLine>> TextWindowReader::fail(Error error, bool finish) {
  failed_ = true;
  if (finish) finished_ = true;
  return error;
}

bool plain_lines(const options::TextOptions& options) noexcept {
  return !options.framing && !options.rowheader && !has_strips(options) && !options.max_record_byte_size;
}

Result<uint64_t> TextWindowReader::take_plain_lines(PlainLineSink& sink) {
  uint64_t taken = 0;
  if (finished_ || failed_) return taken;
  const std::string* linesep = options_->linesep.get();
  if (!finder_) finder_ = linesep_finder(linesep);
  // The window's bytes up to its last line feed are judged as UTF-8 once:
  // valid UTF-8 cut at ASCII bytes stays valid, so the lines inside need no
  // check of their own. When the span is not valid, its lines are checked
  // one by one (the span is not judged again).
  uint64_t span_end = start_;
  bool span_valid = false;
  for (;;) {
    const std::string_view live(window_->data() + start_, end_ - start_);
    std::optional<LineEnd> found = find_line_end(live, linesep, finder_.get(), exhausted_);
    if (found && start_ + found->offset > span_end) {
      // At most kJudgedSpan bytes past the line at hand are judged at once,
      // so that a window holding a whole text is not judged again on every
      // call. The span judged always covers that line, which may hold line
      // feeds when another terminator is set.
      const std::string_view ahead = live.substr(0, std::min<uint64_t>(live.size(), found->offset + kJudgedSpan));
      const void* last = ::memrchr(ahead.data(), '\n', ahead.size());
      const uint64_t span = last == nullptr ? found->offset
                                            : static_cast<uint64_t>(static_cast<const char*>(last) - live.data());
      const uint64_t judged = std::max<uint64_t>(span, found->offset);
      span_end = start_ + judged;
      span_valid = is_valid_utf8(live.substr(0, judged));
    }
    if (!found) {
      // The input's last line, or one that fills the window, goes the
      // line-at-a-time road.
      if (exhausted_ || (start_ == 0 && end_ == window_->size)) return taken;
      KS_TRY(refill_window(window_->size));
      Result<uint64_t> got = source_->read(std::span<char>(window_->data() + end_, window_->size - end_));
      if (!got) {
        failed_ = finished_ = true;
        return std::move(got).error();
      }
      if (*got == 0) exhausted_ = true;
      end_ += *got;
      span_end = start_;
      span_valid = false;
      continue;
    }
    if (line_index_ == kMax) return taken;
    ++line_index_;
    const bool valid = span_valid && start_ + found->offset <= span_end;
    start_ += found->offset + found->length;
    continuation_ = false;
    if (found->offset == 0) continue;
    KS_ASSIGN_OR_RETURN(bool more, sink.take(live.substr(0, found->offset), valid, line_index_ - 1));
    ++taken;
    if (!more) return taken;
  }
}

Result<std::optional<PhysicalLine>> TextWindowReader::next_physical_line() {
  if (finished_) return std::optional<PhysicalLine>();
  const options::TextOptions& o = *options_;
  const std::string* linesep = o.linesep.get();
  if (!finder_) finder_ = linesep_finder(linesep);
  const uint64_t limit = o.max_record_byte_size.value_or(kMax);

  enum class Header : uint8_t { Undecided, Matched, None };
  Header header = (o.max_record_byte_size && !has_strips(o) && !o.rowheader) ? Header::None : Header::Undecided;
  PhysicalLine line;
  bool first_piece = true;
  uint64_t byte_size = 0;

  for (;;) {
    const std::string_view live(window_->data() + start_, end_ - start_);
    std::optional<LineEnd> found = find_line_end(live, linesep, finder_.get(), exhausted_);
    uint64_t piece_start = start_;
    uint64_t piece_end = 0;
    bool complete = true;
    if (found) {
      piece_end = start_ + found->offset;
      start_ = piece_end + found->length;
      continuation_ = false;
    } else if (exhausted_ && end_ > start_) {
      piece_end = end_;
      start_ = end_;
      continuation_ = false;
    } else if (exhausted_) {
      if (!continuation_) return std::optional<PhysicalLine>();
      continuation_ = false;
      piece_end = piece_start;
    } else if (start_ > 0 || end_ < window_->size) {
      KS_TRY(refill_window(window_->size));
      if (window_.use_count() != 1) {
        return fail(Error::io(IoError::custom(IoKind::Other, Text::from_static(
                                                                "the text window was still shared when it came to "
                                                                "be refilled"))),
                    true);
      }
      Result<uint64_t> got = source_->read(std::span<char>(window_->data() + end_, window_->size - end_));
      if (!got) return fail(std::move(got).error(), true);
      if (*got == 0) exhausted_ = true;
      end_ += *got;
      continue;
    } else {
      // One unterminated line fills the window: hand on all but the bytes
      // that may start a terminator.
      uint64_t hold = 0;
      if (linesep == nullptr) {
        hold = window_->data()[end_ - 1] == '\r' ? 1 : 0;
      } else {
        hold = linesep->size() - 1;
      }
      if (end_ > hold) {
        piece_start = 0;
        piece_end = end_ - hold;
        start_ = piece_end;
        continuation_ = true;
        complete = false;
      } else {
        KS_TRY(refill_window(std::max(window_->size + kTextWindowSize, hold + 1)));
        continue;
      }
    }

    const uint64_t n = piece_end - piece_start;
    if (byte_size > kMax - n) {
      return fail(Error::invalid_record(Text::from_static("$.body"),
                                        Text::from_static("decoded physical text line exceeds u64::MAX bytes")),
                  false);
    }
    byte_size += n;
    uint64_t keep = n;
    if (header != Header::Undecided) {
      const uint64_t kept = line.body.size();
      keep = std::min(n, kept >= limit ? uint64_t{0} : limit - kept);
    }
    if (first_piece) {
      line.body = LineBody::slice(window_, piece_start, piece_start + keep);
      first_piece = false;
    } else {
      line.body.append(std::string_view(window_->data() + piece_start, keep));
    }
    if (!complete) {
      line.body.own();
      continue;
    }
    break;
  }

  if (line_index_ == kMax) {
    return fail(Error::invalid_record(Text::from_static("$"),
                                      Text::from_static("physical text line count exceeds u64::MAX")),
                false);
  }
  line.index = line_index_++;

  const std::string_view whole = line.body.bytes();
  std::optional<RowHeaderMatch> match;
  if (header == Header::Undecided && decide_headers_ && o.rowheader) {
    match = row_header_captures(*o.rowheader, whole, whole.size());
  }

  // Strip the front, then the back, each pattern once in list order.
  uint64_t front = 0;
  uint64_t back = whole.size();
  const re2::StringPiece text(whole.data(), whole.size());
  for (const options::ByteRegex& pattern : o.lstrip) {
    re2::StringPiece m;
    if (pattern.compiled->Match(text, front, back, RE2::UNANCHORED, &m, 1) &&
        static_cast<uint64_t>(m.data() - whole.data()) == front) {
      front += m.size();
    }
  }
  for (const options::ByteRegex& pattern : o.rstrip) {
    uint64_t position = front;
    std::optional<uint64_t> cut;
    re2::StringPiece m;
    while (position <= back && pattern.compiled->Match(text, position, back, RE2::UNANCHORED, &m, 1)) {
      const uint64_t start = static_cast<uint64_t>(m.data() - whole.data());
      const uint64_t end = start + m.size();
      if (end == back) cut = start;
      position = m.size() == 0 ? end + 1 : end;
    }
    if (cut) back = *cut;
  }
  if (has_strips(o)) line.byte_size = back - front;
  else line.byte_size = byte_size;

  uint64_t header_length = 0;
  if (match) {
    header_length = std::min(back - front, match->end > front ? match->end - front : uint64_t{0});
  }
  const uint64_t span = back - front;
  const uint64_t retained = o.max_record_byte_size ? header_length + std::min(span - header_length, limit) : span;
  if (match) {
    line.header_matched = true;
    std::vector<std::optional<CaptureRange>> captures;
    captures.reserve(match->captures.size());
    for (const std::optional<CaptureRange>& range : match->captures) {
      if (!range || range->start < front || range->end > front + retained) {
        captures.emplace_back();
        continue;
      }
      captures.push_back(CaptureRange{range->start - front, range->end - front});
    }
    line.captures = std::move(captures);
  }
  line.header_length = header_length;
  line.body.narrow(front, retained);
  return std::optional<PhysicalLine>(std::move(line));
}

}  // namespace kestrum::text
