/*
 * Turns nested values into text by streaming pieces to a sink. The shape methods write brackets
 * and separators and call the item functions, which may open further shapes on the same writer, so
 * nesting is plain recursion. Output meets in DiagnosticWriter::write, which indents it and
 * remembers a refusal; shapes go on calling it after that, and their pieces are dropped. Numbers
 * and quoted text are built in a local string first.
 */
#include "kestrum/messages/diagnostic.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "kestrum/error/quoted.h"
#include "kestrum/json/writer.h"

namespace kestrum::string {

void DiagnosticWriter::write(std::string_view piece) {
  if (!status_) return;
  while (!piece.empty()) {
    // Indentation waits for the first byte of the next line, so it takes the depth in force by
    // then: a closing bracket, written after item has lowered the depth, lines up with its opening
    // line.
    if (line_start_ && depth_ > 0) {
      const std::string pad(static_cast<std::size_t>(4 * depth_), ' ');
      status_ = sink_.write(pad);
      if (!status_) return;
    }
    const std::size_t newline = piece.find('\n');
    const std::size_t take = newline == std::string_view::npos ? piece.size() : newline + 1;
    status_ = sink_.write(piece.substr(0, take));
    if (!status_) return;
    line_start_ = newline != std::string_view::npos;
    piece.remove_prefix(take);
  }
}

void DiagnosticWriter::item(const RenderItem& render, std::string_view after) {
  ++depth_;
  render(*this);
  write(after);
  --depth_;
}

void DiagnosticWriter::tuple(std::string_view name, std::span<const RenderItem> items) {
  write(name);
  if (alternate()) {
    write("(\n");
    for (const RenderItem& i : items) item(i, ",\n");
    write(")");
    return;
  }
  write("(");
  bool first = true;
  for (const RenderItem& i : items) {
    if (!first) write(", ");
    first = false;
    i(*this);
  }
  write(")");
}

void DiagnosticWriter::record(std::string_view name, std::span<const RenderField> fields) {
  write(name);
  // Without fields the name stands alone, with no braces in either form.
  if (fields.empty()) return;
  if (alternate()) {
    write(" {\n");
    for (const RenderField& f : fields) {
      item([&f](DiagnosticWriter& w) {
        w.write(f.name);
        w.write(": ");
        f.item(w);
      }, ",\n");
    }
    write("}");
    return;
  }
  write(" { ");
  bool first = true;
  for (const RenderField& f : fields) {
    if (!first) write(", ");
    first = false;
    write(f.name);
    write(": ");
    f.item(*this);
  }
  write(" }");
}

void DiagnosticWriter::list(std::span<const RenderItem> items) {
  // Returning before the form is looked at keeps an empty list on one line in the alternate form
  // too.
  if (items.empty()) {
    write("[]");
    return;
  }
  if (alternate()) {
    write("[\n");
    for (const RenderItem& i : items) item(i, ",\n");
    write("]");
    return;
  }
  write("[");
  bool first = true;
  for (const RenderItem& i : items) {
    if (!first) write(", ");
    first = false;
    i(*this);
  }
  write("]");
}

void DiagnosticWriter::map(std::span<const RenderEntry> entries) {
  if (entries.empty()) {
    write("{}");
    return;
  }
  if (alternate()) {
    write("{\n");
    for (const RenderEntry& e : entries) {
      item([&e](DiagnosticWriter& w) {
        e.key(w);
        w.write(": ");
        e.value(w);
      }, ",\n");
    }
    write("}");
    return;
  }
  write("{");
  bool first = true;
  for (const RenderEntry& e : entries) {
    if (!first) write(", ");
    first = false;
    e.key(*this);
    write(": ");
    e.value(*this);
  }
  write("}");
}

// A pair is a tuple without a name: the empty name writes nothing, which leaves "(key, value)" in
// the compact form.
void DiagnosticWriter::pair(const RenderItem& key, const RenderItem& value) {
  const RenderItem items[2] = {key, value};
  tuple("", items);
}

void DiagnosticWriter::text(std::string_view value) {
  std::string out;
  write_quoted(out, value);
  write(out);
}

void DiagnosticWriter::signed_integer(__int128 value) {
  std::string out;
  json::write_i128(out, value);
  write(out);
}

void DiagnosticWriter::unsigned_integer(unsigned __int128 value) {
  std::string out;
  json::write_u128(out, value);
  write(out);
}

void DiagnosticWriter::f64(double value) {
  std::string out;
  write_diagnostic_f64(out, value);
  write(out);
}

void DiagnosticWriter::f32(float value) {
  std::string out;
  write_diagnostic_f32(out, value);
  write(out);
}

void write_hex_bytes(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 + 2 * bytes.size());
  out += "0x";
  for (char c : bytes) {
    // Goes through uint8_t because char may be signed: 0xff would otherwise shift to a negative
    // index.
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
}

void DiagnosticWriter::hex_bytes(std::string_view bytes) {
  std::string out;
  write_hex_bytes(out, bytes);
  write(out);
}

void DiagnosticWriter::byte_list(std::string_view bytes) {
  std::vector<RenderItem> items;
  items.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    // b is captured by value since the items run in list, after the loop variable is gone.
    items.emplace_back([b](DiagnosticWriter& w) { w.unsigned_integer(b); });
  }
  list(items);
}

namespace {

// Lays out the shortest round-trip digits of a finite value. `scientific` is
// the to_chars scientific text ("-1.5e-05").
void layout_float(std::string& out, std::string_view scientific, bool positional) {
  bool negative = false;
  if (!scientific.empty() && scientific.front() == '-') {
    negative = true;
    scientific.remove_prefix(1);
  }
  const std::size_t e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' is stepped over.
  std::from_chars(scientific.data() + e_at + 1 + (scientific[e_at + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  if (negative) out.push_back('-');
  if (!positional) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exponent));
    return;
  }
  // The whole part has exponent + 1 digits. 100 arrives as "1e+02": digits "1" and whole 3, so two
  // zeros and ".0" give "100.0". 1234.5 has digits "12345" and whole 4.
  if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, whole);
      out.push_back('.');
      out.append(digits, whole);
    }
    return;
  }
  out.append("0.");
  // 0.00015 arrives as "1.5e-04": three zeros, then the digits "15".
  out.append(static_cast<std::size_t>(-exponent - 1), '0');
  out.append(digits);
}

// A template so that to_chars finds the shortest digits for the type itself: 0.1f gives "0.1",
// where widening to double would give 0.10000000149011612.
template <class F>
void write_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion fits.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const F magnitude = std::fabs(value);
  // Zero is tested apart because it lies below the lower bound; it prints as "0.0", or "-0.0" with
  // its sign. 0.0001 is positional, while 0.00001 prints as "1e-5" and 1e16 as "1e16".
  const bool positional = magnitude == F(0) || (magnitude >= F(0.0001) && magnitude < F(1e16));
  layout_float(out, scientific, positional);
}

}  // namespace

void write_diagnostic_f64(std::string& out, double value) { write_float(out, value); }
void write_diagnostic_f32(std::string& out, float value) { write_float(out, value); }

}  // namespace kestrum::string
