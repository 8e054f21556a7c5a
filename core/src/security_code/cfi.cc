/*
 * Checks six-letter CFI codes against constant ISO 10962 tables and merges two codes that describe
 * the same instrument. The first letter selects a category, the second a group inside it, and the
 * last four are each tested against that group's letter set for their position. A successful
 * lookup points into the tables, so the merge can compare groups by address. The text form of the
 * merge falls back to its first argument when the codes cannot be combined.
 */
#include "kestrum/security_code/cfi.h"

#include <iterator>

namespace kestrum::security_code {
namespace {

// ISO 10962 categories and groups in letter order; an empty attribute set
// takes X only.
constexpr CfiGroup kGroupsC[] = {
    {'B', "Real estate investment trust", {"CMO", "GIJ", "", "QSUY"}},
    {'E', "Exchange traded funds", {"CMO", "GIJ", "BCDEFKLMRV", "SU"}},
    {'F', "Funds of funds", {"CMO", "GIJ", "BEHIMP", "QSUY"}},
    {'H', "Hedge funds", {"ADELMNRS", "", "", ""}},
    {'I', "Standard", {"CMO", "GIJ", "BCDEFKLMRV", "QSUY"}},
    {'M', "Others", {"", "", "", "QSUY"}},
    {'P', "Private equity funds", {"CMO", "GIJ", "BCDEFKLMRV", "QSUY"}},
    {'S', "Pension funds", {"CMO", "BGLM", "BMR", "SU"}},
};
// Letter sets belong to positions, so rows are not interchangeable. Group D opens with a set of
// its own, which moves the sets its neighbours hold in positions one to three along by one and
// leaves no place for BMNR. DBFTFR passes through row B: F, T, F and R are each in their set.
constexpr CfiGroup kGroupsD[] = {
    {'A', "Asset-backed securities", {"FVZ", "CGJNOPQSTU", "ABCDEFGLPQRT", "BMNR"}},
    {'B', "Bonds", {"CFKVZ", "CGJNOPQSTU", "ABCDEFGLPQRT", "BMNR"}},
    {'C', "Convertible bonds", {"FKVZ", "CGJNOPQSTU", "ABCDEFGLPQRT", "BMNR"}},
    {'D', "Depositary receipts on debt instruments", {"ABCGMNTWY", "CFVZ", "CGJNOPQSTU", "ABCDEFGLPQRT"}},
    {'E', "Structured instruments", {"ABCDEM", "DFMVY", "CMRST", "BCDIMNST"}},
    {'G', "Mortgage-backed securities", {"FVZ", "CGJNOPQSTU", "ABCDEFGLPQRT", "BMNR"}},
    {'M', "Others", {"BMP", "", "", "BMNR"}},
    {'N', "Municipal bonds", {"FVZ", "CGJNOPQSTU", "ABCDEFGLPQRT", "BMNR"}},
    {'S', "Structured instruments", {"ABCDM", "DFMVY", "FMV", "BCDIMNST"}},
    {'T', "Medium-term notes", {"FKVZ", "CGJNOPQSTU", "ABCDEFGLPQRT", "BMNR"}},
    {'W', "Bonds with warrants attached", {"FKVZ", "CGJNOPQSTU", "ABCDEFGLPQRT", "BMNR"}},
    {'Y', "Money market instruments", {"FKVZ", "CGJNOPQSTU", "", "BMNR"}},
};
constexpr CfiGroup kGroupsE[] = {
    {'C', "Common/ordinary convertible shares", {"ENRV", "TU", "FOP", "BMNR"}},
    {'D', "Depositary receipts on equities", {"CFLMPS", "BDNR", "ACDFNPQU", "BMNR"}},
    {'F', "Preferred/preference convertible shares", {"ENRV", "ACEGNRT", "ACFNPQU", "BMNR"}},
    {'L', "Limited partnership units", {"ENRV", "TU", "FOP", "BMNR"}},
    {'M', "Others", {"", "", "", "BMNR"}},
    {'P', "Preferred/preference shares", {"ENRV", "ACEGNRT", "ACFNPQU", "BMNR"}},
    {'S', "Common/ordinary shares", {"ENRV", "TU", "FOP", "BMNR"}},
    {'Y', "Structured instruments", {"ABCDEM", "DMY", "EFMV", "BCDGIMNST"}},
};
// The last set is empty in both rows, so a futures code ends in X, as in FFICSX.
constexpr CfiGroup kGroupsF[] = {
    {'C', "Commodities futures", {"AEHIMNPS", "CNP", "NS", ""}},
    {'F', "Financial futures", {"BCDFIMNOSVW", "CNP", "NS", ""}},
};
// The second set differs by row: F takes only J, K or L there, M takes A to L, and the other rows
// take A to I.
constexpr CfiGroup kGroupsH[] = {
    {'C', "Credit", {"IMUVW", "ABCDEFGHI", "ABDGLMPV", "CEP"}},
    {'E', "Equity", {"BFIMORS", "ABCDEFGHI", "ABDGLMPV", "CEP"}},
    {'F', "Foreign exchange", {"BCDEFMQRTUVWY", "JKL", "ABDGLMPV", "CEP"}},
    {'M', "Others", {"MP", "ABCDEFGHIJKL", "ABDGLMPV", "ACENP"}},
    {'R', "Rates", {"ACDEFGHMOR", "ABCDEFGHI", "ABCDFGLMPV", "CEP"}},
    {'T', "Commodities", {"ABCFGHIJKMNOPRSTW", "ABCDEFGHI", "ABDGLMPV", "CEP"}},
};
constexpr CfiGroup kGroupsI[] = {
    {'F', "Foreign exchange", {"", "", "", "P"}},
    {'T', "Commodities", {"AJKMNPST", "", "", ""}},
};
// The second attribute has no letters in any row, so it must be X, as in JFTXFP. Row F alone also
// takes R in the third.
constexpr CfiGroup kGroupsJ[] = {
    {'C', "Credit", {"ABCDGIO", "", "CFS", "CP"}},
    {'E', "Equity", {"BFIOS", "", "CFS", "CP"}},
    {'F', "Foreign exchange", {"FJKLNORSTUVW", "", "CFRS", "CP"}},
    {'R', "Rates", {"IMO", "", "CFS", "CP"}},
    {'T', "Commodities", {"ABCGHIJKMNPST", "", "CFS", "CP"}},
};
// With no attribute letters at all, each group here has exactly one valid code, such as KCXXXX;
// KCAXXX is refused.
constexpr CfiGroup kGroupsK[] = {
    {'C', "Credit", {"", "", "", ""}},
    {'E', "Equity", {"", "", "", ""}},
    {'F', "Foreign exchange", {"", "", "", ""}},
    {'M', "Others", {"", "", "", ""}},
    {'R', "Rates", {"", "", "", ""}},
    {'T', "Commodities", {"", "", "", ""}},
    {'Y', "Mixed assets", {"", "", "", ""}},
};
constexpr CfiGroup kGroupsL[] = {
    {'L', "Loan-lease", {"ABJKMNPST", "", "", "CP"}},
    {'R', "Repurchase agreements", {"CGS", "FNOT", "", "DHT"}},
    {'S', "Securities lending", {"CDEGKLMPTW", "NOT", "", "DFHT"}},
};
constexpr CfiGroup kGroupsM[] = {
    {'C', "Combined instruments", {"ABHMSUW", "TU", "", "BMNR"}},
    {'M', "Other assets", {"EIMNPRST", "", "", ""}},
};
constexpr CfiGroup kGroupsO[] = {
    {'C', "Call options", {"ABE", "BCDFIMNOSTW", "CENP", "NS"}},
    {'M', "Others", {"", "", "", ""}},
    {'P', "Put options", {"ABE", "BCDFIMNOSTW", "CENP", "NS"}},
};
constexpr CfiGroup kGroupsR[] = {
    {'A', "Allotment", {"", "", "", "BMNR"}},
    {'D', "Depositary receipts on entitlements", {"AMPSW", "", "", "BMNR"}},
    {'F', "Mini-future certificates, constant leverage certificates", {"BCDIMST", "MNT", "CMP", "ABEM"}},
    {'M', "Others", {"", "", "", ""}},
    {'P', "Purchase rights", {"BCFIMPS", "", "", "BMNR"}},
    {'S', "Subscription rights", {"BCFIMPS", "", "", "BMNR"}},
    {'W', "Warrants", {"BCDIMST", "CNT", "BCP", "ABEM"}},
};
constexpr CfiGroup kGroupsS[] = {
    {'C', "Credit", {"BIMUV", "CMT", "CLS", "ACP"}},
    {'E', "Equity", {"BIMS", "CDLMPTV", "", "CEP"}},
    {'F', "Foreign exchange", {"ACM", "", "", "CP"}},
    {'M', "Others", {"MP", "", "", "CEP"}},
    {'R', "Rates", {"ACDGHMZ", "CDIY", "CS", "DN"}},
    {'T', "Commodities", {"ABCGHIJKMNPQST", "CT", "", "CEP"}},
};
constexpr CfiGroup kGroupsT[] = {
    {'B', "Baskets", {"CDEFIMT", "", "", ""}},
    {'C', "Currencies", {"CLMN", "", "", ""}},
    {'D', "Stock dividends", {"CFKLMPS", "", "", ""}},
    {'I', "Indices", {"CDEFMRT", "CEFMP", "GMNP", ""}},
    {'M', "Others", {"", "", "", ""}},
    {'R', "Interest rates", {"FMNRV", "ADMNQSW", "", ""}},
    {'T', "Commodities", {"AEHIMNPS", "", "", ""}},
};
// Letters must stay unique here and within each group table, because the lookup settles on the
// first match and does not try a later row.
constexpr CfiCategory kCategories[] = {
    {'C', "CIVs", kGroupsC},
    {'D', "Debt instruments", kGroupsD},
    {'E', "Equities", kGroupsE},
    {'F', "Futures", kGroupsF},
    {'H', "Non-listed and complex listed options", kGroupsH},
    {'I', "Spot", kGroupsI},
    {'J', "Forwards", kGroupsJ},
    {'K', "Strategies", kGroupsK},
    {'L', "Financing", kGroupsL},
    {'M', "Others (miscellaneous)", kGroupsM},
    {'O', "Listed options", kGroupsO},
    {'R', "Entitlement (rights)", kGroupsR},
    {'S', "Swaps", kGroupsS},
    {'T', "Referential instruments", kGroupsT},
};
// Fourteen categories in letter order, 78 groups among them.
static_assert(std::size(kCategories) == 14);
// The sum is 8+12+8+2+6+2+5+7+3+2+3+7+6+7 = 78. Adding or dropping a row stops the build until
// this number is changed too; a wrong letter inside a row is not caught.
static_assert([] {
  std::size_t groups = 0;
  for (const CfiCategory& c : kCategories) groups += c.groups.size();
  return groups == 78;
}());

// X is accepted at every position although no set lists it. The match is case-sensitive, so
// lower-case letters are refused.
bool takes(std::string_view letters, char c) noexcept { return c == 'X' || letters.find(c) != std::string_view::npos; }

}  // namespace

// The pointers in the result refer to constants with static storage, so they outlive the call and
// the input text.
std::optional<CfiClass> lookup_cfi_category(std::string_view text) noexcept {
  // This check comes first because the code below reads text[0] to text[5] without further bounds
  // tests.
  if (text.size() != 6) return std::nullopt;
  for (const CfiCategory& category : kCategories) {
    if (category.letter != text[0]) continue;
    for (const CfiGroup& group : category.groups) {
      if (group.letter != text[1]) continue;
      CfiClass found{&category, &group, {}};
      for (std::size_t i = 0; i < 4; ++i) {
        char c = text[2 + i];
        // One letter outside its set refuses the whole code: ESVUFR passes, but ESAUFR fails
        // because A is not in ENRV.
        if (!takes(group.attributes[i], c)) return std::nullopt;
        found.attributes[i] = c;
      }
      return found;
    }
    // The category matched but none of its groups did; no other category has the same letter, so
    // the search ends here.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> merge_cfi_codes(std::string_view a, std::string_view b) {
  std::optional<CfiClass> left = lookup_cfi_category(a);
  std::optional<CfiClass> right = lookup_cfi_category(b);
  // Each group row belongs to one category, so equal addresses mean that the first two letters
  // agree. EC and DC share a group letter but are different rows.
  if (!left || !right || left->group != right->group) return std::nullopt;
  std::string merged(a.substr(0, 2));
  for (std::size_t i = 0; i < 4; ++i) {
    char x = left->attributes[i], y = right->attributes[i];
    // X gives way to a known letter, equal letters stay, and two different known letters become X:
    // ESVUFR with ESVTXR gives ESVXFR. A conflict leaves no trace beyond that X, so folding three
    // or more codes depends on their order: N with V gives X, and a later R then gives R.
    merged.push_back(x == 'X' ? y : (y == 'X' || x == y) ? x : 'X');
  }
  return merged;
}

Text merge_cfi_text(Text first, std::string_view second) {
  std::optional<std::string> merged = merge_cfi_codes(first.view(), second);
  // The first text is returned unchanged even when it is the invalid one and the second is valid.
  if (!merged) return first;
  // A merged code is six ASCII letters: it always fits the code width.
  return Text::copy_unchecked(*merged);
}

}  // namespace kestrum::security_code
