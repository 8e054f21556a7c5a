#include "kestrum/string/fold.h"
#include "kestrum/datatype/words.h"

#include "kestrum/datatype/text.h"
#include "kestrum/datatype/tree_text.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/string/trim.h"

namespace kestrum::datatype {

namespace {
bool same_word(std::string_view text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}
}  // namespace

Result<UnionMode> parse_union_mode(std::string_view text) {
  std::string_view word = string::trim_unicode_white_space(text);
  if (same_word(word, "sparse")) return UnionMode::Sparse;
  if (same_word(word, "dense")) return UnionMode::Dense;
  std::string reason = "expected one of sparse, dense, got ";
  write_quoted(reason, text);
  return Error::parse("union mode", 0, Text::copy_unchecked(reason));
}

void write_time_type(std::string& out, const DataType& t) {
  KS_ASSERT(t.tag() == DataTypeKindTag::Time32 || t.tag() == DataTypeKindTag::Time64,
            "a time type is time32 or time64");
  out += t.name();
  out += '(';
  out += time_unit_short_name(t.unit());
  out += ')';
}

void datatype_to_text(std::string& out, const DataType& t, bool alternate) {
  if (alternate) {
    write_datatype_tree(out, t);
  } else {
    write_datatype_text(out, t);
  }
}

std::optional<TimeUnit> time_unit_by_name(std::string_view text) {
  static constexpr std::pair<std::string_view, TimeUnit> kUnits[] = {
      {"d", TimeUnit::Day},           {"day", TimeUnit::Day},
      {"s", TimeUnit::Second},        {"second", TimeUnit::Second},
      {"ms", TimeUnit::Millisecond},  {"millisecond", TimeUnit::Millisecond},
      {"us", TimeUnit::Microsecond},  {"microsecond", TimeUnit::Microsecond},
      {"ns", TimeUnit::Nanosecond},   {"nanosecond", TimeUnit::Nanosecond},
      {"yearmonth", TimeUnit::YearMonth}, {"daytime", TimeUnit::DayTime},
      {"monthdaynano", TimeUnit::MonthDayNano},
  };
  std::string folded = string::fold_spelling(text).to_string();
  for (const auto& [name, unit] : kUnits)
    if (folded == name) return unit;
  return std::nullopt;
}

}  // namespace kestrum::datatype
