#pragma once
// Diagnostic renderings: the one structural syntax in which messages and
// reprs show values, names and types to a person. Six shapes (unit, tuple,
// record, list, map, pair), each with a compact one-line form and an
// alternate form that puts every item on a line of its own, indented four
// spaces a level. Leaves: quoted text, integers, booleans, floats, byte
// strings in hexadecimal, byte sequences as lists of numbers.
//
// The writer streams pieces straight to its sink; the first refused write
// stops the rendering and is answered.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::string {

enum class RenderForm : uint8_t { Compact, Alternate };

// Where a rendering goes. A write may be refused; nothing is written after.
class RenderSink {
 public:
  virtual ~RenderSink() = default;
  virtual Status write(std::string_view piece) = 0;
};

// A sink into a growable string; it never refuses.
class StringRenderSink final : public RenderSink {
 public:
  explicit StringRenderSink(std::string& out) noexcept : out_(out) {}
  Status write(std::string_view piece) override {
    out_.append(piece);
    return ok();
  }

 private:
  std::string& out_;
};

class DiagnosticWriter;
using RenderItem = std::function<void(DiagnosticWriter&)>;

struct RenderField {
  std::string_view name;
  RenderItem item;
};

struct RenderEntry {
  RenderItem key;
  RenderItem value;
};

class DiagnosticWriter {
 public:
  DiagnosticWriter(RenderSink& sink, RenderForm form) noexcept : sink_(sink), form_(form) {}

  bool alternate() const noexcept { return form_ == RenderForm::Alternate; }
  // The sink's refusal, once one happened; every later write is dropped.
  const Status& status() const noexcept { return status_; }
  Status take_status() { return std::move(status_); }

  // Writes a piece, indenting each line begun inside an item of the
  // alternate form.
  void write(std::string_view piece);

  // The shapes.
  void unit(std::string_view name) { write(name); }
  void tuple(std::string_view name, std::span<const RenderItem> items);
  void tuple1(std::string_view name, const RenderItem& item) { tuple(name, std::span<const RenderItem>(&item, 1)); }
  void record(std::string_view name, std::span<const RenderField> fields);
  void list(std::span<const RenderItem> items);
  void map(std::span<const RenderEntry> entries);
  void pair(const RenderItem& key, const RenderItem& value);

  // The leaves.
  void text(std::string_view text);  // quoted, escaped
  void boolean(bool value) { write(value ? "true" : "false"); }
  void signed_integer(__int128 value);
  void unsigned_integer(unsigned __int128 value);
  void f64(double value);
  void f32(float value);
  void hex_bytes(std::string_view bytes);   // 0x0aff
  void byte_list(std::string_view bytes);   // [10, 255]

 private:
  void item(const RenderItem& item, std::string_view after);

  RenderSink& sink_;
  RenderForm form_;
  Status status_;
  int depth_ = 0;
  bool line_start_ = false;
};

// The leaf texts, appended.
void write_diagnostic_f64(std::string& out, double value);
void write_diagnostic_f32(std::string& out, float value);
// "0x" and two lower-case hexadecimal digits per byte ("0x" alone for none).
void write_hex_bytes(std::string& out, std::string_view bytes);

}  // namespace kestrum::string
