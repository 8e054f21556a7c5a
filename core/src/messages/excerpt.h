#pragma once
// Excerpts: how messages quote a value without letting it grow the message
// without bound. The value's display text is written through a writer with a
// byte budget; a piece that does not fit is cut at the last character
// boundary that fits, and a cut excerpt ends with "…" (written outside the
// budget). Every excerpt of the system uses a budget of 64 bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::messages {

inline constexpr std::size_t kExcerptBudget = 64;

// Writes pieces of a value's display into `out` within a byte budget.
class ExcerptWriter {
 public:
  explicit ExcerptWriter(std::string& out, std::size_t budget = kExcerptBudget) noexcept
      : out_(out), budget_(budget) {}

  // Writes the piece whole when it fits the remaining budget, else its
  // longest prefix that ends on a UTF-8 character boundary, and marks the
  // excerpt as cut. A piece of zero length never cuts.
  void write(std::string_view piece);
  // Appends "…" when the excerpt was cut. Call once, after the last piece.
  void finish();

  bool cut() const noexcept { return cut_; }
  std::size_t remaining() const noexcept { return budget_; }

 private:
  std::string& out_;
  std::size_t budget_;
  bool cut_ = false;
};

// The excerpt of one text.
void write_excerpt(std::string& out, std::string_view text, std::size_t budget = kExcerptBudget);
std::string excerpt(std::string_view text, std::size_t budget = kExcerptBudget);

}  // namespace kestrum::messages
