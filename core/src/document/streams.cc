#include "kestrum/document/streams.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/document/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/json/extent.h"
#include "kestrum/json/scanner.h"
#include "kestrum/yaml/document.h"

namespace kestrum::document {

namespace {

constexpr std::size_t kStreamPiece = 8192;

Error stream_fault(uint64_t position, std::string_view reason) {
  return Error::codec(Word::from_static("json"), position, Text::copy_unchecked(reason));
}

// Bytes of a source held to the byte budget: the bytes read and not yet
// dropped, with the stream offset of the first of them.
class BudgetedInput {
 public:
  BudgetedInput(std::unique_ptr<coding::ByteSource> source, uint64_t budget)
      : source_(std::move(source)), budget_(budget) {}

  // Reads one more piece; false at the end of the input. Past the budget,
  // one byte more is asked for to tell an input at the budget from a longer
  // one.
  Result<bool> read_more() {
    if (ended_) return false;
    const uint64_t left = budget_ - delivered_;
    const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(left, kStreamPiece));
    const std::size_t at = bytes_.size();
    bytes_.resize(at + want);
    Result<uint64_t> got = source_->read(std::span<char>(bytes_.data() + at, want));
    if (!got) {
      bytes_.resize(at);
      return std::move(got).error();
    }
    bytes_.resize(at + static_cast<std::size_t>(*got));
    if (*got == 0) {
      ended_ = true;
      return false;
    }
    if (left == 0) return stream_fault(budget_, "input byte limit exceeded");
    delivered_ += *got;
    return true;
  }

  // Grows the held bytes by at least `wanted` more, or to the end.
  Result<bool> read_at_least(std::size_t wanted) {
    const std::size_t target = bytes_.size() + std::max<std::size_t>(wanted, 1);
    bool any = false;
    while (bytes_.size() < target) {
      KS_ASSIGN_OR_RETURN(bool more, read_more());
      if (!more) break;
      any = true;
    }
    return any;
  }

  void drop_front(std::size_t count) {
    bytes_.erase(0, count);
    base_ += count;
  }

  std::string_view bytes() const noexcept { return bytes_; }
  uint64_t base() const noexcept { return base_; }
  bool ended() const noexcept { return ended_; }

 private:
  std::unique_ptr<coding::ByteSource> source_;
  uint64_t budget_;
  uint64_t delivered_ = 0;
  std::string bytes_;
  uint64_t base_ = 0;
  bool ended_ = false;
};

bool blank(std::string_view line) noexcept {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return json::is_json_whitespace(static_cast<unsigned char>(c)); });
}

// A stream that answers the end after its first failure or end.
class FinishingStream : public DocumentStream {
 public:
  Result<std::optional<Scalar>> next() final {
    if (done_) return std::optional<Scalar>();
    Result<std::optional<Scalar>> got = pull();
    if (!got || !*got) done_ = true;
    return got;
  }

 protected:
  virtual Result<std::optional<Scalar>> pull() = 0;

 private:
  bool done_ = false;
};

class JsonLinesStream final : public FinishingStream {
 public:
  JsonLinesStream(std::unique_ptr<coding::ByteSource> source, const DocumentLimits& limits)
      : input_(std::move(source), limits.max_input_bytes), limits_(limits) {}

 private:
  Result<std::optional<Scalar>> pull() override {
    for (;;) {
      std::string_view held = input_.bytes();
      const std::size_t feed = held.find('\n', scanned_);
      if (feed == std::string_view::npos && !input_.ended()) {
        scanned_ = held.size();
        KS_TRY(input_.read_more());
        continue;
      }
      if (held.empty() && input_.ended()) return std::optional<Scalar>();
      const std::size_t end = feed == std::string_view::npos ? held.size() : feed;
      const uint64_t start = input_.base();
      std::string_view line = held.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::optional<Scalar> value;
      if (!blank(line)) {
        if (count_ >= limits_.max_documents) return stream_fault(start, "document limit exceeded");
        KS_ASSIGN_OR_RETURN(Scalar v, json_document_value_at(line, limits_, start));
        value = std::move(v);
        ++count_;
      }
      input_.drop_front(feed == std::string_view::npos ? held.size() : feed + 1);
      scanned_ = 0;
      if (value) return value;
    }
  }

  BudgetedInput input_;
  DocumentLimits limits_;
  std::size_t scanned_ = 0;
  uint64_t count_ = 0;
};

class JsonValueStream final : public FinishingStream {
 public:
  JsonValueStream(std::unique_ptr<coding::ByteSource> source, const DocumentLimits& limits)
      : input_(std::move(source), limits.max_input_bytes), limits_(limits) {}

 private:
  Result<std::optional<Scalar>> pull() override {
    // The value's start.
    for (;;) {
      std::string_view held = input_.bytes();
      while (at_ < held.size() && json::is_json_whitespace(static_cast<unsigned char>(held[at_]))) ++at_;
      if (at_ < held.size()) break;
      KS_ASSIGN_OR_RETURN(bool more, input_.read_more());
      if (!more) return std::optional<Scalar>();
    }
    // Its end: a value reaching the end of what is held may go on in bytes
    // not read yet, so more is read (doubling what is held of the value)
    // until it ends before the held bytes do or the input ends.
    std::size_t end = 0;
    for (;;) {
      std::string_view value = input_.bytes().substr(at_);
      auto scanned = json::scan_json_value_extent(value, 0);
      const bool reaches_end =
          scanned ? *scanned == value.size()
                  : scanned.error().reason.starts_with("EOF") ||
                        json::extent_fault_offset(value, scanned.error().line, scanned.error().column) >= value.size();
      if (reaches_end && !input_.ended()) {
        KS_TRY(input_.read_at_least(value.size()));
        continue;
      }
      if (!scanned) {
        // Past the document budget nothing more is looked at, not even a
        // value that fails.
        if (count_ >= limits_.max_documents) return stream_fault(input_.base() + at_, "document limit exceeded");
        // The fault as the held text places it, its line and column counted
        // over the whole stream.
        auto whole = json::scan_json_value_extent(input_.bytes(), at_);
        const json::ExtentFault& f = whole ? scanned.error() : whole.error();
        std::string reason(f.reason);
        if (f.line != 0) {
          const uint64_t column = f.line == 1 ? f.column + dropped_tail_ : f.column;
          reason += " at line " + std::to_string(f.line + dropped_lines_) + " column " + std::to_string(column);
        }
        return stream_fault(input_.base() + json::extent_fault_offset(input_.bytes(), f.line, f.column), reason);
      }
      end = at_ + *scanned;
      break;
    }
    if (count_ >= limits_.max_documents) return stream_fault(input_.base() + at_, "document limit exceeded");
    KS_ASSIGN_OR_RETURN(Scalar v, json_document_value_at(input_.bytes().substr(at_, end - at_), limits_,
                                                         input_.base() + at_));
    ++count_;
    at_ = end;
    if (at_ >= kDropAfter) drop_read();
    return std::optional<Scalar>(std::move(v));
  }

  // The values read are let go of in runs, so that what is held stays a
  // run and the look-ahead; the lines they spanned are kept as counts.
  static constexpr std::size_t kDropAfter = 8 * kStreamPiece;

  void drop_read() {
    const std::string_view gone = input_.bytes().substr(0, at_);
    const std::size_t last_feed = gone.rfind('\n');
    if (last_feed == std::string_view::npos) {
      dropped_tail_ += gone.size();
    } else {
      dropped_lines_ += static_cast<uint64_t>(std::count(gone.begin(), gone.end(), '\n'));
      dropped_tail_ = gone.size() - last_feed - 1;
    }
    input_.drop_front(at_);
    at_ = 0;
  }

  BudgetedInput input_;
  DocumentLimits limits_;
  std::size_t at_ = 0;
  uint64_t count_ = 0;
  uint64_t dropped_lines_ = 0;  // line feeds let go of
  uint64_t dropped_tail_ = 0;   // bytes let go of after the last of them
};

// YAML documents read one at a time, each made a record where its keys
// are texts.
class YamlDocuments final : public FinishingStream {
 public:
  YamlDocuments(std::unique_ptr<coding::ByteSource> source, const DocumentLimits& limits)
      : documents_(yaml::open_yaml_document_stream(std::move(source), limits)) {}

 private:
  Result<std::optional<Scalar>> pull() override {
    KS_ASSIGN_OR_RETURN(std::optional<Scalar> tree, documents_->next());
    if (!tree) return tree;
    KS_ASSIGN_OR_RETURN(Scalar value, records_from_text_mappings(std::move(*tree), Word::from_static("yaml")));
    return std::optional<Scalar>(std::move(value));
  }

  std::unique_ptr<yaml::YamlDocumentStream> documents_;
};

}  // namespace

Result<std::string> read_capped(coding::ByteSource& source, uint64_t limit) {
  const uint64_t cap = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  std::string out;
  for (;;) {
    const uint64_t left = cap - out.size();
    if (left == 0) return out;
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, 1 << 16));
    const std::size_t at = out.size();
    out.resize(at + want);
    Result<uint64_t> got = source.read(std::span<char>(out.data() + at, want));
    if (!got) return std::move(got).error();
    out.resize(at + static_cast<std::size_t>(*got));
    if (*got == 0) return out;
  }
}

Result<std::unique_ptr<DocumentStream>> open_document_stream(std::unique_ptr<coding::ByteSource> source,
                                                             Format format, const DocumentLimits& limits) {
  switch (format) {
    case Format::Json: return std::unique_ptr<DocumentStream>(new JsonValueStream(std::move(source), limits));
    case Format::JsonLines: return std::unique_ptr<DocumentStream>(new JsonLinesStream(std::move(source), limits));
    case Format::Yaml: return std::unique_ptr<DocumentStream>(new YamlDocuments(std::move(source), limits));
    case Format::Toml: break;
  }
  return Error::codec(Word::from_static("toml"), 0, Text::from_static("TOML supports exactly one document"));
}

}  // namespace kestrum::document
