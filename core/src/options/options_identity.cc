#include "kestrum/options/options_identity.h"

#include <string>
#include <string_view>

#include "kestrum/expression/selector_hash.h"
#include "kestrum/expression/term_order.h"
#include "kestrum/hash/hash_sink.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/wire/hash_feed.h"

namespace kestrum::options {
namespace {

std::strong_ordering bytes_order(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

template <class T>
std::strong_ordering optional_order(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a) return std::strong_ordering::equal;
  return *a <=> *b;
}

std::strong_ordering regex_order(const std::optional<ByteRegex>& a, const std::optional<ByteRegex>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a) return std::strong_ordering::equal;
  return bytes_order(a->pattern.view(), b->pattern.view());
}

std::strong_ordering regex_list_order(const std::vector<ByteRegex>& a, const std::vector<ByteRegex>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = bytes_order(a[i].pattern.view(), b[i].pattern.view()); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::strong_ordering common_order(const CommonRecordSettings& a, const CommonRecordSettings& b) {
  if (auto c = bytes_order(a.name.view(), b.name.view()); c != 0) return c;
  if (auto c = optional_order(a.field, b.field); c != 0) return c;
  if (auto c = bytes_order(a.filter.text(), b.filter.text()); c != 0) return c;
  if (auto c = bytes_order(a.select.text(), b.select.text()); c != 0) return c;
  if (auto c = bytes_order(a.merge_by.text(), b.merge_by.text()); c != 0) return c;
  if (auto c = a.safe <=> b.safe; c != 0) return c;
  if (auto c = optional_order(a.batch_row_size, b.batch_row_size); c != 0) return c;
  if (auto c = optional_order(a.max_row_size, b.max_row_size); c != 0) return c;
  if (auto c = optional_order(a.max_byte_size, b.max_byte_size); c != 0) return c;
  if (auto c = optional_order(a.commit_row_size, b.commit_row_size); c != 0) return c;
  return a.level <=> b.level;
}

std::strong_ordering text_order(const TextOptions& a, const TextOptions& b) {
  if (auto c = optional_order(a.start_rownum, b.start_rownum); c != 0) return c;
  if (auto c = a.parse_mtime <=> b.parse_mtime; c != 0) return c;
  for (std::size_t i = 0; i < a.rename_columns.size() && i < b.rename_columns.size(); ++i) {
    if (auto c = bytes_order(a.rename_columns[i].first.view(), b.rename_columns[i].first.view()); c != 0) return c;
    if (auto c = bytes_order(a.rename_columns[i].second.view(), b.rename_columns[i].second.view()); c != 0) return c;
  }
  if (auto c = a.rename_columns.size() <=> b.rename_columns.size(); c != 0) return c;
  if (auto c = a.framing <=> b.framing; c != 0) return c;
  if (auto c = a.leading_fragment <=> b.leading_fragment; c != 0) return c;
  if (auto c = optional_order(a.max_record_byte_size, b.max_record_byte_size); c != 0) return c;
  if (auto c = regex_order(a.rowheader, b.rowheader); c != 0) return c;
  if (auto c = regex_list_order(a.lstrip, b.lstrip); c != 0) return c;
  if (auto c = regex_list_order(a.rstrip, b.rstrip); c != 0) return c;
  if (static_cast<bool>(a.linesep) != static_cast<bool>(b.linesep)) {
    return a.linesep ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.linesep) {
    if (auto c = bytes_order(*a.linesep, *b.linesep); c != 0) return c;
  }
  if (auto c = a.autotype <=> b.autotype; c != 0) return c;
  return optional_order(a.timezone, b.timezone);
}

// The canonical encoding fed to the stable hash: fixed-width little-endian
// numbers, presence bytes before optional values and length prefixes before
// texts, so that no two different settings records share an encoding.
class Feed {
  struct Sink final : hash::HashSink {
    explicit Sink(std::string& out) : out_(out) {}
    void write(std::string_view bytes) override { out_.append(bytes); }
    std::string& out_;
  };

 public:
  void byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void text(std::string_view v) {
    u64(v.size());
    out_.append(v);
  }
  void optional_u64(const std::optional<uint64_t>& v) {
    byte(v ? 1 : 0);
    if (v) u64(*v);
  }
  void regex(const ByteRegex& r) { text(r.pattern.view()); }
  // The structural feeds of the sections' terms and selectors.
  void term(const expression::Term& t) {
    Sink sink{out_};
    expression::hash_term(t, sink);
  }
  void selector(const expression::Selector& s) {
    Sink sink{out_};
    expression::hash_selector(s, sink);
  }
  const std::string& bytes() const noexcept { return out_; }

 private:
  std::string out_;
};

void feed_common(Feed& f, const CommonRecordSettings& s) {
  f.text(s.name.view());
  f.byte(s.field ? 1 : 0);
  if (s.field) f.u64(wire::field_stable_hash(*s.field));
  f.term(s.filter.term());
  f.selector(s.select);
  f.selector(s.merge_by);
  f.byte(s.safe ? 1 : 0);
  f.optional_u64(s.batch_row_size);
  f.optional_u64(s.max_row_size);
  f.optional_u64(s.max_byte_size);
  f.optional_u64(s.commit_row_size);
  f.byte(s.level);
}

void feed_text(Feed& f, const TextOptions& t) {
  f.byte(t.start_rownum ? 1 : 0);
  if (t.start_rownum) f.u64(static_cast<uint64_t>(*t.start_rownum));
  f.byte(t.parse_mtime ? 1 : 0);
  f.u64(t.rename_columns.size());
  for (const auto& [from, to] : t.rename_columns) {
    f.text(from.view());
    f.text(to.view());
  }
  f.byte(t.framing ? 1 : 0);
  f.byte(static_cast<uint8_t>(t.leading_fragment));
  f.optional_u64(t.max_record_byte_size);
  f.byte(t.rowheader ? 1 : 0);
  if (t.rowheader) f.regex(*t.rowheader);
  f.u64(t.lstrip.size());
  for (const auto& r : t.lstrip) f.regex(r);
  f.u64(t.rstrip.size());
  for (const auto& r : t.rstrip) f.regex(r);
  f.byte(t.linesep ? 1 : 0);
  if (t.linesep) f.text(*t.linesep);
  f.byte(t.autotype ? 1 : 0);
  f.u64(t.timezone ? t.timezone->id() : 0);
}

}  // namespace

std::strong_ordering compare_record_options(const RecordOptions& a, const RecordOptions& b) {
  if (auto c = a.encoding() <=> b.encoding(); c != 0) return c;
  if (auto c = common_order(a.common(), b.common()); c != 0) return c;
  if (const ParquetOptions* pa = a.parquet()) {
    const ParquetOptions* pb = b.parquet();
    if (auto c = bytes_order(parquet_compression_text(pa->compression), parquet_compression_text(pb->compression));
        c != 0)
      return c;
    if (auto c = pa->max_row_group_size <=> pb->max_row_group_size; c != 0) return c;
    for (std::size_t i = 0; i < pa->key_value_metadata.size() && i < pb->key_value_metadata.size(); ++i) {
      const auto& [ka, va] = pa->key_value_metadata[i];
      const auto& [kb, vb] = pb->key_value_metadata[i];
      if (auto c = bytes_order(ka.view(), kb.view()); c != 0) return c;
      if (va.has_value() != vb.has_value()) return va ? std::strong_ordering::greater : std::strong_ordering::less;
      if (va) {
        if (auto c = bytes_order(va->view(), vb->view()); c != 0) return c;
      }
    }
    return pa->key_value_metadata.size() <=> pb->key_value_metadata.size();
  }
  if (const AvroOptions* aa = a.avro()) {
    const AvroOptions* ab = b.avro();
    if (auto c = bytes_order(aa->block_codec.view(), ab->block_codec.view()); c != 0) return c;
    return optional_order(aa->sync_marker, ab->sync_marker);
  }
  if (const TextOptions* ta = a.text()) return text_order(*ta, *b.text());
  return std::strong_ordering::equal;
}

uint64_t record_options_stable_hash(const RecordOptions& options) {
  Feed f;
  f.byte(static_cast<uint8_t>(options.encoding()));
  feed_common(f, options.common());
  if (const ParquetOptions* p = options.parquet()) {
    f.text(parquet_compression_text(p->compression));
    f.u64(p->max_row_group_size);
    f.u64(p->key_value_metadata.size());
    for (const auto& [k, v] : p->key_value_metadata) {
      f.text(k.view());
      f.byte(v ? 1 : 0);
      if (v) f.text(v->view());
    }
  } else if (const AvroOptions* a = options.avro()) {
    f.text(a->block_codec.view());
    f.byte(a->sync_marker ? 1 : 0);
    if (a->sync_marker) {
      f.text(std::string_view(reinterpret_cast<const char*>(a->sync_marker->data()), a->sync_marker->size()));
    }
  } else if (const TextOptions* t = options.text()) {
    feed_text(f, *t);
  }
  return xxhash::xxh3_64(f.bytes());
}

}  // namespace kestrum::options
