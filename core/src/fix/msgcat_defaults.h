#pragma once
// The business category each standard message type belongs to when its
// dictionary definition states none.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::fix {

// The category symbol of a standard message type; none for every type the
// table does not list (I, O, U and every type of three or more characters).
inline std::optional<std::string_view> default_msgcat(std::string_view msgtype) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kTable = {{
      {"SESS", "0 1 2 3 4 5 A j n BC BD BE BF BW BX BY CB EL EM EN EO EP"},
      {"QUOT", "6 7 R S Z a b i k l m AG AH AI AJ CW"},
      {"EXEC", "8 Q BN BO"},
      {"ORDR", "9 D E F G H K L M N q r s t u AB AC AF BZ CA DJ DK DS DT"},
      {"COMM", "B C"},
      {"ALLO", "J P AS AT BM DU DV"},
      {"SETL", "T AV BQ EC ED EE EF"},
      {"BOOK", "V W X Y BT BU BV DO DP DR EQ"},
      {"SECU", "c d e f v w x y z AA BK BP BR CN CO EG ER"},
      {"MKST", "g h BI BJ BS ES"},
      {"REGI", "o p"},
      {"ACCT", "CQ"},
      {"CERT", "EH EI EJ EK"},
      {"COLL", "AX AY AZ BA BB BG CH CI CJ DQ"},
      {"CONF", "AK AU BH"},
      {"PAYM", "DY DZ EA EB"},
      {"POSN", "AL AM AN AO AP BL DL DM DN"},
      {"PRTY", "CF CG CK CU CV CX CY CZ DA DB DH DI"},
      {"RISK", "CL CM CR CS CT DE DF DG"},
      {"STRM", "CC CD CE"},
      {"TRAD", "AD AE AQ AR AW DC DD DW DX"},
  }};
  if (msgtype.empty() || msgtype.size() > 2) return std::nullopt;
  // (code, symbol) in code order, built once; a code listed twice keeps its
  // first symbol (the stable sort keeps table order among equals).
  static const std::vector<std::pair<std::string_view, std::string_view>> kByCode = [] {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& [symbol, types] : kTable) {
      for (std::size_t at = 0; at < types.size();) {
        std::size_t end = types.find(' ', at);
        if (end == std::string_view::npos) end = types.size();
        out.emplace_back(types.substr(at, end - at), symbol);
        at = end + 1;
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }();
  auto at = std::lower_bound(kByCode.begin(), kByCode.end(), msgtype,
                             [](const auto& entry, std::string_view code) { return entry.first < code; });
  if (at == kByCode.end() || at->first != msgtype) return std::nullopt;
  return at->second;
}

}  // namespace kestrum::fix
