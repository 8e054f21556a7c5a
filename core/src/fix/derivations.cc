/*
 * Fills in fields a FIX message leaves out, computing them from the fields it does carry.
 * enrich_message is the entry point: it fetches a plan for the message's registry, gathers derived
 * entries beside the message, and writes them back in one call at the end. When the registry
 * carries exactly the standard derivation texts, the compiled rules run in repeated passes;
 * otherwise each text is parsed, bound to a working row and swept until nothing new appears. Plans
 * are shared between threads under a mutex and hold pointers into their registry, so a changed
 * registry needs forget_derivation_plan.
 */
#include "kestrum/fix/derivations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrum/decimal/decimal.h"
#include "kestrum/enums/string_enum.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/term.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/scalar/arithmetic.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using int256::int128;
using scalar::ScalarKind;

// ---- The tables the long rules read ---------------------------------------------------------

struct Prefix {
  // A leading part of a CFI code, matched without regard to ASCII case. In "O_F" the underscore
  // stands for one character, as it does in the ilike pattern built from it.
  std::string_view prefix;
  std::string_view type;
};
// The first matching row wins, so "O_F" must stay ahead of "O": "OCFXXX" has F in third place and
// gives OOF, while "OCXXXX" falls through to OPT. The row order also fixes the order of the
// generated text, which has to equal the registry's text character for character.
constexpr std::array<Prefix, 25> kSecurityTypes = {{
    {"ES", "CS"}, {"EP", "PS"}, {"ED", "DR"}, {"EU", "MF"},   {"CE", "ETF"},      {"CI", "MF"},     {"F", "FUT"},
    {"O_F", "OOF"}, {"O", "OPT"}, {"H", "OPT"}, {"DC", "CB"}, {"DT", "MTN"},      {"DA", "ABS"},    {"DG", "MBS"},
    {"SR", "IRS"}, {"SC", "CDS"}, {"ST", "CMDTYSWAP"}, {"SF", "FXSWAP"}, {"IF", "FXSPOT"}, {"JF", "FXFWD"},
    {"JR", "FRA"}, {"JE", "EQFWD"}, {"LR", "REPO"}, {"LS", "SECLOAN"}, {"TI", "INDEX"},
}};

struct ProductRow {
  int32_t product;
  std::string_view types;  // space-separated, in text order
};
// Words are parted by single spaces. Where a row runs over several string literals, each literal
// but the last ends in a space, or the words on either side of the break would fuse into one.
// Changing a row changes both the compiled rule and the text of product_text, so a registry
// holding the former text then takes the generic route.
constexpr std::array<ProductRow, 10> kProducts = {{
    {1, "EUSUPRA FAC FADN PEF SUPRA"},
    {3, "CB CORP CPP DIMSUMCORP DUAL EUCORP EUFRN FRN PRCORP STRUCT XLINKD YANK"},
    {4, "FOR FXBN FXDN FXFWD FXNDF FXNDS FXSPOT FXSWAP"},
    {5, "CS DR PS"},
    {6, "BRADY CAN CTB DIMSUMSOV EUSOV PROV SOV TB TBILL TBOND TCAL TFRN TINT TIPS TNOTE TPRN"},
    {8, "AMENDED BRIDGE DEFLTED DINP LOFC MATURED REPLACD RETIRED RVLV RVLVTRM SWING TERM WITHDRN"},
    {9, "BA BAB BDN BN BNST BOX CAMM CD CL CLCP CN CP CPIB DN EUCD EUCP EUMTN EUNCP EUSTLQN EUTD JCD LQN MMF MN "
        "MTN NCD NCP ONITE PN PZFJ RCD SLQN STN TD TDR TLQN XCN YCD"},
    {10, "ABS CMB CMBS CMO IET MBS MIO MPO MPP MPT PFAND TBA"},
    {11, "AN COFO COFP GO MCPIB MT RAN REV SPCLA SPCLO SPCLT TAN TAXA TECP TMB TMCP TRAN VRDN VRDO WAR"},
    {13, "BUYSELL COLLBSKT DVPLDG FORWARD MRGNLOAN REPO SECLOAN SECPLEDGE SFP"},
}};

struct CfiRow {
  std::string_view types;
  std::string_view code;  // "OPT" and "OOF" rows read PutOrCall
};
// This is not the inverse of kSecurityTypes: "MMF" gives "CIXXXX", which reads back as "MF", and
// "CORP" gives "DBXXXX", which has no row there at all.
constexpr std::array<CfiRow, 28> kCfiCodes = {{
    {"CS", "ESXXXX"},
    {"PS", "EPXXXX"},
    {"DR", "EDXXXX"},
    {"MF MMF", "CIXXXX"},
    {"ETF", "CEXXXX"},
    {"FUT", "FXXXXX"},
    {"OPT OOP OOC", "OPT"},
    {"OOF", "OOF"},
    {"CB", "DCXXXX"},
    {"MTN EUMTN", "DTXXXX"},
    {"ABS", "DAXXXX"},
    {"MBS CMBS CMO TBA PFAND MPT IET MIO MPO MPP CMB", "DGXXXX"},
    {"CORP EUCORP YANK PRCORP DUAL XLINKD DIMSUMCORP", "DBXXXX"},
    {"FRN EUFRN TFRN", "DBVXXX"},
    {"TBOND TNOTE SOV EUSOV BRADY PROV CAN DIMSUMSOV TIPS", "DBXXXX"},
    {"TBILL TB CTB CP CD BA BN CL DN EUCD EUCP LQN ONITE PN STN TD XCN YCD NCD NCP JCD RCD TDR TLQN SLQN CPIB CLCP "
     "CAMM BAB BDN BNST BOX CN EUNCP EUSTLQN EUTD MN PZFJ",
     "DYXXXX"},
    {"GO REV AN COFO COFP MT RAN SPCLA SPCLO SPCLT TAN TAXA TECP TRAN VRDN VRDO TMB TMCP MCPIB", "DNXXXX"},
    {"IRS", "SRXXXX"},
    {"CDS", "SCXXXX"},
    {"CMDTYSWAP", "STXXXX"},
    {"FXSWAP", "SFXXXX"},
    {"FXSPOT", "IFXXXX"},
    {"FXFWD", "JFXXXX"},
    {"FRA", "JRXXXX"},
    {"EQFWD", "JEXXXX"},
    {"REPO", "LRXXXX"},
    {"SECLOAN", "LSXXXX"},
    {"INDEX", "TIXXXX"},
}};

template <class F>
void each_word(std::string_view words, F&& f) {
  // An empty list calls f zero times. A doubled space would hand f an empty word.
  while (!words.empty()) {
    std::size_t cut = words.find(' ');
    f(words.substr(0, cut));
    // Without a further space, substr has already taken the whole rest, so the last word is done;
    // going on would compute npos + 1, which wraps to 0 and loops forever.
    if (cut == std::string_view::npos) break;
    words.remove_prefix(cut + 1);
  }
}

// Turns "CS DR PS" into "'CS', 'DR', 'PS'" for an in (...) list. Nothing is escaped, so the words
// must hold no quote.
std::string quoted_list(std::string_view words) {
  std::string out;
  each_word(words, [&](std::string_view w) {
    if (!out.empty()) out += ", ";
    out += "'" + std::string(w) + "'";
  });
  return out;
}

// The expression twin of isin_of: the security's own identifier when its source is '4' and it
// reads as an ISIN, else the first alternative identifier with source '4'. A failed try_cast gives
// null, which lets coalesce move on.
constexpr std::string_view kIsinOf =
    "coalesce(case when securityidsource = '4' then try_cast(securityid as isin) end, "
    "try_cast(secaltids[securityaltidsource = '4'][0].securityaltid as isin))";

// Yields "case when cficode ilike 'ES%' then 'CS' ... end", one branch for each table row in table
// order.
std::string security_type_text() {
  std::string out = "case";
  for (const Prefix& p : kSecurityTypes)
    out += " when cficode ilike '" + std::string(p.prefix) + "%' then '" + std::string(p.type) + "'";
  return out + " end";
}

// The security type branches come before the two on the CFI code, just as case 460 of rule tries
// them. The row for product 5 becomes "when upper(securitytype) in ('CS', 'DR', 'PS') then 5".
std::string product_text() {
  std::string out = "case";
  for (const ProductRow& r : kProducts)
    out += " when upper(securitytype) in (" + quoted_list(r.types) + ") then " + std::to_string(r.product);
  return out + " when cficode ilike 'E%' then 5 when cficode ilike 'L%' then 13 end";
}

std::string cfi_text() {
  std::string out = "case";
  for (const CfiRow& r : kCfiCodes) {
    out += " when upper(securitytype) in (" + quoted_list(r.types) + ") then ";
    if (r.code == "OPT" || r.code == "OOF") {
      // The second letter comes from putorcall and the tail from the row: an option with putorcall
      // 1 gives "OCXXXX", an option on a future "OCFXXX". The else branch also catches a null
      // putorcall, giving "OXXXXX".
      out += "concat('O', case when putorcall = 1 then 'C' when putorcall = 0 then 'P' else 'X' end, '";
      out += r.code == "OPT" ? "XXXX" : "FXXX";
      out += "')";
    } else {
      out += "'" + std::string(r.code) + "'";
    }
  }
  return out + " end";
}

// Spells the whole country vocabulary out in the text, so the text follows that vocabulary: a
// change to it makes a registry with the earlier list differ from the standard one.
std::string country_text() {
  std::string codes;
  for (std::string_view c : enums::prebuilt_vocabulary("country")) {
    if (!codes.empty()) codes += ", ";
    codes += "'" + std::string(c) + "'";
  }
  return "case when substring(" + std::string(kIsinOf) + ", 1, 2) in (" + codes + ") then substring(" +
         std::string(kIsinOf) + ", 1, 2) end";
}

struct StandardField {
  std::string_view name;
  int32_t tag;
  std::string_view type;  // decimal text boolean integer float timestamp ccy country
};
// The fields the compiled rules fill or read, with the names and types those rules take for
// granted. has_standard_derivations checks each row, so a registry that renames or retypes one of
// them is handled by the generic route instead.
constexpr std::array<StandardField, 51> kStandardFields = {{
    {"avgpx", 6, "decimal"},           {"cumqty", 14, "decimal"},
    {"currency", 15, "ccy"},           {"securityidsource", 22, "text"},
    {"lastpx", 31, "decimal"},         {"lastqty", 32, "decimal"},
    {"msgtype", 35, "text"},           {"orderqty", 38, "decimal"},
    {"ordstatus", 39, "text"},         {"possdupflag", 43, "boolean"},
    {"securityid", 48, "text"},        {"sendingtime", 52, "timestamp"},
    {"symbol", 55, "text"},            {"timeinforce", 59, "text"},
    {"cxlqty", 84, "decimal"},         {"settlcurramt", 119, "decimal"},
    {"settlcurrency", 120, "ccy"},     {"origsendingtime", 122, "timestamp"},
    {"bidpx", 132, "decimal"},         {"offerpx", 133, "decimal"},
    {"exectype", 150, "text"},         {"leavesqty", 151, "decimal"},
    {"settlcurrfxrate", 155, "float"}, {"securitytype", 167, "text"},
    {"bidspotrate", 188, "decimal"},   {"bidforwardpoints", 189, "decimal"},
    {"offerspotrate", 190, "decimal"}, {"offerforwardpoints", 191, "decimal"},
    {"lastspotrate", 194, "decimal"},  {"lastforwardpoints", 195, "decimal"},
    {"putorcall", 201, "integer"},     {"pegoffsetvalue", 211, "float"},
    {"contractmultiplier", 231, "float"}, {"grosstradeamt", 381, "decimal"},
    {"nosecurityaltid", 454, "integer"},  {"securityaltid", 455, "text"},
    {"securityaltidsource", 456, "text"}, {"product", 460, "integer"},
    {"cficode", 461, "text"},          {"countryofissue", 470, "country"},
    {"peggedprice", 839, "decimal"},   {"minpriceincrement", 969, "float"},
    {"peggedrefprice", 1095, "decimal"}, {"minpriceincrementamount", 1146, "decimal"},
    {"tradingunitperiodmultiplier", 2353, "integer"}, {"totaltradeqty", 2367, "decimal"},
    {"lastmultipliedqty", 2368, "decimal"}, {"totalgrosstradeamt", 2369, "decimal"},
    {"totaltrademultipliedqty", 2370, "decimal"}, {"currencycodesource", 2897, "text"},
    {"symbolpositionnumber", 2957, "integer"},
}};

// Maps the type words of kStandardFields to exact data types. A decimal must be decimal128(38,18)
// and a timestamp must be in nanoseconds and UTC; a decimal128(38,9) column, for one, does not
// match.
bool type_matches(const DataType& t, std::string_view type) {
  switch (t.tag()) {
    case DataTypeKindTag::Decimal128: return type == "decimal" && t.precision() == 38 && t.scale() == 18;
    case DataTypeKindTag::Utf8String: return type == "text";
    case DataTypeKindTag::Boolean: return type == "boolean";
    case DataTypeKindTag::Int32: return type == "integer";
    case DataTypeKindTag::Float64: return type == "float";
    case DataTypeKindTag::DateTime64:
      return type == "timestamp" && t.unit() == datatype::TimeUnit::Nanosecond && t.timezone() == datatype::kUtcZoneId;
    case DataTypeKindTag::Ccy: return type == "ccy";
    case DataTypeKindTag::Country: return type == "country";
    default: return false;
  }
}

// ---- Reading values during a pass -------------------------------------------------------------

struct Pass {
  // Held by reference, so entries appended during a pass are seen by the rules that run after
  // them.
  DerivedEntries& derived;
  const FixMsg& msg;

  // Looks among the values derived so far before asking the message, which is what lets one rule
  // build on another. A null in the message counts as absent.
  std::optional<Scalar> read(int32_t tag) const {
    for (const auto& [t, v] : derived)
      if (t == tag) return v;
    std::optional<Scalar> v = msg.get_by_tag(tag);
    if (!v || v->is_null()) return std::nullopt;
    return v;
  }
  bool stated(int32_t tag) const { return read(tag).has_value(); }
  std::optional<std::string> text(int32_t tag) const {
    std::optional<Scalar> v = read(tag);
    if (!v) return std::nullopt;
    std::optional<std::string_view> t = scalar::scalar_text(*v);
    if (!t) return std::nullopt;
    // Copied into a string because the view points into v, which ends with this call.
    return std::string(*t);
  }
  // The value as an exact decimal with 18 fractional digits.
  std::optional<int128> dec(const std::optional<Scalar>& v) const {
    if (!v) return std::nullopt;
    std::optional<decimal::Number> n = scalar::scalar_number(*v);
    if (!n) return std::nullopt;
    if (v->kind() == ScalarKind::Float32 || v->kind() == ScalarKind::Float64 || v->kind() == ScalarKind::Float16) {
      double f = v->float_value();
      if (!std::isfinite(f)) return std::nullopt;
    }
    return decimal::decimal_coefficient_at_scale_128(*n, 18);
  }
  std::optional<int128> dec(int32_t tag) const { return dec(read(tag)); }
  bool msgtype_in(std::initializer_list<std::string_view> codes) const {
    std::optional<std::string> t = text(35);
    // A message with no msgtype is in no list, so rules guarded by this derive nothing for it.
    return t && std::find(codes.begin(), codes.end(), *t) != codes.end();
  }

  // The first alternative identifier of the secaltids group with a source.
  std::optional<std::string> alt_id(std::string_view source) const {
    std::optional<Scalar> group = msg.get_by_name("secaltids");
    if (!group || group->is_null()) return std::nullopt;
    std::size_t count = group->serie_items().size();
    for (std::size_t i = 0; i < count; ++i) {
      std::string at = "secaltids[" + std::to_string(i) + "].";
      std::optional<Scalar> s = msg.get_by_path(at + "securityaltidsource");
      std::optional<std::string_view> t = s ? scalar::scalar_text(*s) : std::nullopt;
      if (!t || *t != source) continue;
      std::optional<Scalar> id = msg.get_by_path(at + "securityaltid");
      std::optional<std::string_view> idt = id ? scalar::scalar_text(*id) : std::nullopt;
      // The search stops at the first occurrence with this source even when its identifier is
      // missing, as the [0] in the derivation texts does; a later occurrence with the same source
      // is not tried.
      if (!idt) return std::nullopt;
      return std::string(*idt);
    }
    return std::nullopt;
  }
};

// Folds a failed operation and a null result into "no value", so the rules have one case to test.
std::optional<Scalar> ok(Result<Scalar> r) {
  if (!r || r->is_null()) return std::nullopt;
  return std::move(*r);
}

std::optional<Scalar> sum(const std::optional<Scalar>& a, const std::optional<Scalar>& b) {
  // A missing operand gives no value, as a null operand does in the expression form of the rule.
  // The same holds for difference and product.
  if (!a || !b) return std::nullopt;
  return ok(scalar::add(*a, *b));
}
std::optional<Scalar> difference(const std::optional<Scalar>& a, const std::optional<Scalar>& b) {
  if (!a || !b) return std::nullopt;
  return ok(scalar::subtract(*a, *b));
}
std::optional<Scalar> product(const std::optional<Scalar>& a, const std::optional<Scalar>& b) {
  if (!a || !b) return std::nullopt;
  return ok(scalar::multiply(*a, *b));
}

// A value restated as a decimal of scale s; a NaN or infinite float, or one
// whose digits do not fit the 38 of a decimal, has no decimal reading.
std::optional<Scalar> at_scale(const std::optional<Scalar>& v, int8_t s) {
  if (!v) return std::nullopt;
  if (v->kind() == ScalarKind::Float32 || v->kind() == ScalarKind::Float64 || v->kind() == ScalarKind::Float16) {
    // Floats are scaled and then cut towards zero: 1.5 at scale 9 becomes the coefficient
    // 1500000000.
    double f = v->float_value() * std::pow(10.0, s);
    if (!std::isfinite(f)) return std::nullopt;
    long double t = std::trunc(static_cast<long double>(f));
    // 10^38 is the first number with 39 digits. The test also has to come before the cast, since
    // converting a float beyond the range of int128 is undefined.
    if (std::fabs(t) >= 1e38L) return std::nullopt;
    return Scalar::d128(static_cast<int128>(t), s);
  }
  std::optional<decimal::Number> n = scalar::scalar_number(*v);
  if (!n) return std::nullopt;
  if (scalar::is_integer_kind(v->kind())) {
    // A whole number gains s zero digits; one that then overflows has no reading.
    std::optional<int128> c = n->integer_value().to_i128();
    if (!c) return std::nullopt;
    // Multiplying by ten one step at a time lets each step be checked for overflow. At scale 18 a
    // whole number above about 1.7 * 10^20 no longer fits and yields none.
    int128 out = *c;
    for (int8_t i = 0; i < s; ++i)
      if (__builtin_mul_overflow(out, int128{10}, &out)) return std::nullopt;
    return Scalar::d128(out, s);
  }
  std::optional<int128> c = decimal::decimal_coefficient_at_scale_128(*n, s);
  if (!c) return std::nullopt;
  return Scalar::d128(*c, s);
}

std::optional<Scalar> text_value(std::string_view t) { return Scalar::string(Text::copy_unchecked(t)); }

// Folds only the ASCII letters a to z, independent of the locale; other bytes must match exactly.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return false;
  }
  return true;
}

bool cfi_prefix(std::string_view cfi, std::string_view prefix) {
  // The third character decides here, so the length is checked first: "OC" is too short, "OCFXXX"
  // and "opfxxx" match.
  if (prefix == "O_F") return cfi.size() > 2 && starts_with_nocase(cfi, "O") && starts_with_nocase(cfi.substr(2), "F");
  return starts_with_nocase(cfi, prefix);
}

bool in_words_nocase(std::string_view text, std::string_view words) {
  bool found = false;
  // Equal length together with a matching prefix means the whole word matches, so "MF" is not
  // found in "MMF". each_word has no early exit, hence the flag.
  each_word(words, [&](std::string_view w) {
    if (!found && text.size() == w.size() && starts_with_nocase(text, w)) found = true;
  });
  return found;
}

bool valid_isin(std::string_view t) { return static_cast<bool>(security_code::parse_isin(t)); }

// Takes the security's own identifier if its source is "4" and it parses as an ISIN, otherwise the
// first alternative with source "4". An identifier that does not parse falls through to the
// alternative instead of ending the search.
std::optional<std::string> isin_of(const Pass& p) {
  std::optional<std::string> source = p.text(22), id = p.text(48);
  if (source == "4" && id && valid_isin(*id)) return id;
  if (std::optional<std::string> alt = p.alt_id("4"); alt && valid_isin(*alt)) return alt;
  return std::nullopt;
}

// Computes the value for one target tag, or none when its inputs are missing or do not fit. Each
// case mirrors the expression that standard_derivation_text gives for the same tag; the two must
// change together, or a message would get different values depending on the route its registry
// takes. The caller has checked that the tag is still without a value.
std::optional<Scalar> rule(const Pass& p, int32_t tag) {
  auto positive = [](std::optional<int128> d) { return d && *d > 0; };
  switch (tag) {
    case 6: {
      // When the cumulative quantity equals the last fill, that fill is the only one so far and
      // its price is the average: cumqty 300, lastqty 300 and lastpx 10.5 give avgpx 10.5. With
      // cumqty 500 nothing can be said.
      std::optional<int128> cum = p.dec(14), last = p.dec(32);
      if (p.msgtype_in({"8", "9"}) && cum && last && *last > 0 && *cum == *last) return p.read(31);
      return std::nullopt;
    }
    case 14: {
      if (!p.msgtype_in({"8", "9"})) return std::nullopt;
      // An order of 1000 with 400 still open has 600 done. If more is open than was ordered, the
      // difference is negative and nothing is derived.
      std::optional<Scalar> d = difference(p.read(38), p.read(151));
      std::optional<int128> dd = p.dec(d);
      if (dd && *dd >= 0) return d;
      return std::nullopt;
    }
    case 15: return p.read(120);
    case 22: {
      // Works out the source from the form of the identifier, trying ISIN, CUSIP and SEDOL in the
      // same order as the text. The source is left out when none of them parses.
      std::optional<std::string> id = p.text(48);
      if (!id) return std::nullopt;
      if (valid_isin(*id)) return text_value("4");
      if (security_code::parse_cusip(*id)) return text_value("1");
      if (security_code::parse_sedol(*id)) return text_value("2");
      return std::nullopt;
    }
    case 31: return sum(p.read(194), p.read(195));
    case 38: {
      if (!p.msgtype_in({"8", "9"})) return std::nullopt;
      // With something cancelled and nothing open, the order is what was filled plus what was
      // cancelled: 300 + 200 = 500. An absent leavesqty counts as 0 here, like the coalesce in the
      // text.
      std::optional<int128> leaves = p.dec(151);
      if (positive(p.dec(84)) && (!leaves || *leaves == 0)) return sum(p.read(14), p.read(84));
      // Otherwise filled plus open is preferred, so cumqty 300 and leavesqty 700 give 1000. Filled
      // plus cancelled is the fallback when either of the two is missing.
      if (p.read(14) && p.read(151)) {
        Result<Scalar> s = scalar::add(*p.read(14), *p.read(151));
        if (!s) return std::nullopt;  // a sum that fails stops the rule
        return ok(std::move(s));
      }
      return sum(p.read(14), p.read(84));
    }
    case 39: {
      if (!p.msgtype_in({"8", "9"})) return std::nullopt;
      std::optional<std::string> exec = p.text(150);
      // The size test matters because only the first character is looked up below; without it a
      // longer value would be judged by its first letter.
      if (!exec || exec->size() != 1) return std::nullopt;
      // These execution types are carried over as the order status unchanged.
      if (std::string_view("03456789ABCE").find((*exec)[0]) != std::string_view::npos)
        return p.read(150);
      if (*exec == "F" || *exec == "G") {
        // "F" and "G" say nothing of the status by themselves, so the quantities decide: nothing
        // open gives "2", something open with something filled gives "1". If leavesqty is unknown,
        // nothing is derived.
        std::optional<int128> leaves = p.dec(151), cum = p.dec(14);
        if (leaves && *leaves == 0) return text_value("2");
        if (leaves && *leaves > 0 && cum && *cum > 0) return text_value("1");
      }
      return std::nullopt;
    }
    case 48: {
      std::optional<std::string> alt = p.alt_id("4");
      if (alt && valid_isin(*alt)) return text_value(*alt);
      return std::nullopt;
    }
    case 55: {
      std::optional<std::string> source = p.text(22);
      // Comparing an optional with a literal is false when it is empty, so a missing source falls
      // through to the alternative identifiers.
      if ((source == "8" || source == "A") && p.read(48)) return p.read(48);
      if (std::optional<std::string> alt = p.alt_id("8")) return text_value(*alt);
      return std::nullopt;
    }
    case 59:
      if (p.msgtype_in({"D", "G", "8"})) return text_value("0");
      return std::nullopt;
    // Each factor is cut to nine fractional digits, so the exact product needs no more than 18,
    // the scale of the target field.
    case 119: return product(at_scale(p.read(381), 9), at_scale(p.read(155), 9));
    // The mirror of tag 15. The two cannot chase each other, because a tag that has a value is not
    // derived again; when neither is stated both stay empty.
    case 120: return p.read(15);
    case 122: {
      std::optional<Scalar> dup = p.read(43);
      if (dup && dup->kind() == ScalarKind::Boolean && dup->as_bool()) return p.read(52);
      return std::nullopt;
    }
    case 132: return sum(p.read(188), p.read(189));
    case 133: return sum(p.read(190), p.read(191));
    case 151: {
      if (!p.msgtype_in({"8", "9"})) return std::nullopt;
      std::optional<std::string> status = p.text(39);
      if (!status) return std::nullopt;
      // These statuses leave nothing open, so the quantity is 0 without looking at the other
      // quantities.
      if (*status == "2" || *status == "3" || *status == "4" || *status == "8" || *status == "C") return Scalar::i32(0);
      // The size test keeps a longer status from being judged by its first character.
      if (status->size() == 1 && std::string_view("016E579").find((*status)[0]) != std::string_view::npos) {
        std::optional<Scalar> d = difference(p.read(38), p.read(14));
        std::optional<int128> dd = p.dec(d);
        if (dd && *dd >= 0) return d;
      }
      return std::nullopt;
    }
    case 167: {
      std::optional<std::string> cfi = p.text(461);
      if (!cfi) return std::nullopt;
      // Takes the first row that matches, which is why the table's order matters here too.
      for (const Prefix& row : kSecurityTypes)
        if (cfi_prefix(*cfi, row.prefix)) return text_value(row.type);
      return std::nullopt;
    }
    case 201: {
      std::optional<std::string> cfi = p.text(461);
      if (!cfi) return std::nullopt;
      if (starts_with_nocase(*cfi, "OC") || starts_with_nocase(*cfi, "HC")) return Scalar::i32(1);
      if (starts_with_nocase(*cfi, "OP") || starts_with_nocase(*cfi, "HP")) return Scalar::i32(0);
      return std::nullopt;
    }
    case 381:
      if (p.msgtype_in({"8", "9"})) return product(at_scale(p.read(32), 9), at_scale(p.read(31), 9));
      return std::nullopt;
    case 460: {
      std::optional<std::string> type = p.text(167);
      // A security type that is in no row falls through to the CFI code: "E" gives 5 and "L" gives
      // 13.
      if (type)
        for (const ProductRow& row : kProducts)
          if (in_words_nocase(*type, row.types)) return Scalar::i32(row.product);
      std::optional<std::string> cfi = p.text(461);
      if (cfi && starts_with_nocase(*cfi, "E")) return Scalar::i32(5);
      if (cfi && starts_with_nocase(*cfi, "L")) return Scalar::i32(13);
      return std::nullopt;
    }
    case 461: {
      std::optional<std::string> type = p.text(167);
      if (!type) return std::nullopt;
      for (const CfiRow& row : kCfiCodes) {
        // The first row holding the type decides. Most rows give a fixed code; the two option rows
        // still need the put or call letter.
        if (!in_words_nocase(*type, row.types)) continue;
        if (row.code != "OPT" && row.code != "OOF") return text_value(row.code);
        std::optional<Scalar> poc = p.read(201);
        // Stays 'X' unless putorcall is a whole number equal to 1 or 0, matching the else branch
        // of the generated text.
        char letter = 'X';
        if (poc && scalar::scalar_is_integer(*poc)) {
          int128 v = poc->as_i128();
          letter = v == 1 ? 'C' : v == 0 ? 'P' : 'X';
        }
        return text_value(std::string("O") + letter + (row.code == "OPT" ? "XXXX" : "FXXX"));
      }
      return std::nullopt;
    }
    case 470: {
      std::optional<std::string> isin = isin_of(p);
      if (!isin || isin->size() < 2) return std::nullopt;
      std::string country = isin->substr(0, 2);
      std::span<const std::string_view> codes = enums::prebuilt_vocabulary("country");
      // The first two characters of an ISIN need not be a country, so they are looked up in the
      // vocabulary. The binary search needs that vocabulary in ascending order.
      if (!std::binary_search(codes.begin(), codes.end(), std::string_view(country))) return std::nullopt;
      return text_value(country);
    }
    case 839: {
      // The offset is brought to the price's 18 fractional digits before adding and may be
      // negative: 100.25 with an offset of -0.25 gives 100.
      std::optional<Scalar> ref = p.read(1095);
      if (!ref) return std::nullopt;
      return sum(ref, at_scale(p.read(211), 18));
    }
    // Multiplied in the fields' own float type; fit_derived later restates the result as a
    // decimal. 0.25 * 50 gives 12.5.
    case 1146: return product(p.read(969), p.read(231));
    // The multiplier is a whole number and adds no fractional digits, so the factors are not cut
    // to scale 9. The result feeds tags 2369 and 2370 later in the same pass.
    case 2367: return product(p.read(32), p.read(2353));
    case 2368: return product(at_scale(p.read(32), 9), at_scale(p.read(231), 9));
    case 2369: return product(at_scale(p.read(31), 9), at_scale(p.read(2367), 9));
    case 2370: return product(at_scale(p.read(2367), 9), at_scale(p.read(231), 9));
    case 2897:
      if (p.stated(15)) return text_value("6");
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The order here is also the order of a pass. A new target needs a case in rule and in
// standard_derivation_text and a row in kStandardFields.
constexpr std::array<int32_t, 29> kTargets = {6,   14,  15,  22,  31,  38,  39,  48,  55,   59,   119,  120,  122,  132, 133,
                                              151, 167, 201, 381, 460, 461, 470, 839, 1146, 2367, 2368, 2369, 2370, 2897};
// Ascending: membership is a binary search.
static_assert(std::is_sorted(kTargets.begin(), kTargets.end()));

// One derived value converted to the target's field (an exact decimal of
// 18 digits first for a decimal128(38,18) field); none for what the field
// refuses, so a derivation that does not fit one message derives nothing
// there. `store` appends it for the tag.
std::optional<Scalar> fit_derived(const Field& field, std::optional<Scalar> value) {
  if (!value || value->is_null()) return std::nullopt;
  const DataType& t = field.dtype();
  if (t.tag() == DataTypeKindTag::Decimal128 && t.precision() == 38 && t.scale() == 18) {
    // A number is restated at scale 18; a decimal text is read by the
    // conversion below, which refuses one that is not a decimal.
    if (std::optional<Scalar> restated = at_scale(value, 18)) value = std::move(restated);
    else if (!scalar::scalar_text(*value)) return std::nullopt;
  }
  Result<Scalar> converted = value::coerce_to_field(field, std::move(*value));
  if (!converted || converted->is_null()) return std::nullopt;
  return std::move(*converted);
}

void store(DerivedEntries& derived, const FixMsg& msg, int32_t tag, std::optional<Scalar> value) {
  if (!msg.registry()) return;
  // A registry without a field for the tag gives the value no type to take, so it is dropped.
  const Field* field = msg.registry()->field_by_tag(tag);
  if (field == nullptr) return;
  if (std::optional<Scalar> fitted = fit_derived(*field, std::move(value)))
    derived.emplace_back(tag, std::move(*fitted));
}

}  // namespace

// The registry text for a tag's derivation, empty for a tag that has none.
// has_standard_derivations compares it with the registry's entry byte for byte, so even a change
// of spacing here sends registries with the former text to the generic route.
std::string standard_derivation_text(int32_t tag) {
  switch (tag) {
    case 6: return "case when msgtype in ('8', '9') and cumqty = lastqty and lastqty > 0 then lastpx end";
    case 14: return "case when msgtype in ('8', '9') and orderqty - leavesqty >= 0 then orderqty - leavesqty end";
    case 15: return "settlcurrency";
    case 22:
      return "case when try_cast(securityid as isin) is not null then '4' when try_cast(securityid as cusip) is not "
             "null then '1' when try_cast(securityid as sedol) is not null then '2' end";
    case 31: return "lastspotrate + lastforwardpoints";
    case 38:
      return "case when msgtype in ('8', '9') and cxlqty > 0 and coalesce(leavesqty, 0) = 0 then cumqty + cxlqty "
             "when msgtype in ('8', '9') then coalesce(cumqty + leavesqty, cumqty + cxlqty) end";
    case 39:
      return "case when msgtype in ('8', '9') and exectype in ('0', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', "
             "'C', 'E') then exectype when msgtype in ('8', '9') and exectype in ('F', 'G') and leavesqty = 0 then "
             "'2' when msgtype in ('8', '9') and exectype in ('F', 'G') and leavesqty > 0 and cumqty > 0 then '1' end";
    case 48: return "try_cast(secaltids[securityaltidsource = '4'][0].securityaltid as isin)";
    case 55:
      return "coalesce(case when securityidsource in ('8', 'A') then securityid end, "
             "secaltids[securityaltidsource = '8'][0].securityaltid)";
    case 59: return "case when msgtype in ('D', 'G', '8') then '0' end";
    case 119: return "try_cast(grosstradeamt as decimal128(38,9)) * try_cast(settlcurrfxrate as decimal128(38,9))";
    case 120: return "currency";
    case 122: return "case when possdupflag then sendingtime end";
    case 132: return "bidspotrate + bidforwardpoints";
    case 133: return "offerspotrate + offerforwardpoints";
    case 151:
      return "case when msgtype in ('8', '9') and ordstatus in ('2', '3', '4', '8', 'C') then 0 when msgtype in "
             "('8', '9') and ordstatus in ('0', '1', '6', 'E', '5', '7', '9') and orderqty - cumqty >= 0 then "
             "orderqty - cumqty end";
    case 167: return security_type_text();
    case 201:
      return "case when cficode ilike 'OC%' then 1 when cficode ilike 'OP%' then 0 when cficode ilike 'HC%' then 1 "
             "when cficode ilike 'HP%' then 0 end";
    case 381:
      return "case when msgtype in ('8', '9') then try_cast(lastqty as decimal128(38,9)) * try_cast(lastpx as "
             "decimal128(38,9)) end";
    case 460: return product_text();
    case 461: return cfi_text();
    case 470: return country_text();
    case 839: return "peggedrefprice + try_cast(pegoffsetvalue as decimal128(38,18))";
    case 1146: return "minpriceincrement * contractmultiplier";
    case 2367: return "lastqty * tradingunitperiodmultiplier";
    case 2368: return "try_cast(lastqty as decimal128(38,9)) * try_cast(contractmultiplier as decimal128(38,9))";
    case 2369: return "try_cast(lastpx as decimal128(38,9)) * try_cast(totaltradeqty as decimal128(38,9))";
    case 2370: return "try_cast(totaltradeqty as decimal128(38,9)) * try_cast(contractmultiplier as decimal128(38,9))";
    case 2897: return "case when currency is not null then '6' end";
    default: return {};
  }
}

// Decides whether the compiled rules may stand in for the registry's expressions. It answers yes
// only when the names, types, derivation texts and the secaltids layout all agree, because the
// compiled rules consult none of the texts.
bool has_standard_derivations(const FixRegistry& registry) {
  for (const StandardField& f : kStandardFields) {
    const Field* held = registry.field_by_tag(f.tag);
    if (held == nullptr || held->name().view() != f.name || !type_matches(held->dtype(), f.type)) return false;
    std::optional<Text> derivation = fix_entry(*held, "derivation");
    std::string expected = standard_derivation_text(f.tag);
    // Both directions count: a field that is only read must carry no derivation, and a target must
    // carry exactly the expected one.
    if (expected.empty() ? derivation.has_value() : (!derivation || derivation->view() != expected)) return false;
  }
  // A derivation on any other tag, or on a field with no readable tag, would be skipped by the
  // compiled rules, so its presence rules them out.
  for (const Field& held : registry.stored_fields()) {
    if (!fix_entry(held, "derivation")) continue;
    std::optional<int32_t> tag = fix_tag(held).value_or(std::nullopt);
    if (!tag || !std::binary_search(kTargets.begin(), kTargets.end(), *tag)) return false;
  }
  // The rules look up alternative identifiers by group and member name, so the group's counter,
  // its three members and their order are checked as well.
  const Field* alts = registry.find_definition(DefinitionKind::Group, "secaltids");
  if (alts == nullptr || fix_counter(*alts).value_or(std::nullopt) != 454) return false;
  const Field* item = alts->dtype().item_field();
  if (item == nullptr || item->dtype().tag() != DataTypeKindTag::Struct) return false;
  std::span<const Field> members = item->dtype().struct_fields();
  return members.size() == 3 && members[0].name().view() == "securityaltid" &&
         members[1].name().view() == "securityaltidsource" && members[2].name().view() == "symbolpositionnumber";
}

// Makes one pass in ascending tag order. A result is visible at once to the higher tags, while a
// lower tag has to wait for the next pass: with only an alternative ISIN given, tag 22 finds
// nothing, tag 48 is filled after it, and the second pass sets tag 22 to "4". enrich_message
// therefore repeats the call.
void derive_standard_fields(DerivedEntries& derived, const FixMsg& message) {
  for (int32_t tag : kTargets) {
    Pass pass{derived, message};
    // Covers values stated in the message and those derived in earlier passes, so a tag is never
    // added twice.
    if (pass.stated(tag)) continue;
    store(derived, message, tag, rule(pass, tag));
  }
}

// ---- Generic evaluation --------------------------------------------------------------------

namespace {

struct DerivationItem {
  int32_t tag = 0;
  // An index into the working row; the same index serves the schema's columns and the plan's
  // inputs.
  std::size_t target = 0;
  // The distinct columns the expression reads, used to decide whether a later sweep needs to
  // evaluate it again.
  std::vector<std::size_t> reads;
  // None for the system's own step whose expression does not bind: it
  // derives nothing.
  std::optional<expression::Bound> bound;
  // What the expression gives when all its inputs are null: coalesce(currency, 'USD') would give
  // 'USD'. Computed once with the plan, and none if the result is null or the evaluation fails.
  std::optional<Scalar> fallback;
};

struct InputSlot {
  Text name;
  // Points into the registry and is null for a name the registry lacks. It is valid only while
  // that registry lives unchanged.
  const Field* definition = nullptr;
  // For a group this is the tag of its counter.
  std::optional<int32_t> tag;
};

// What one registry's derivations need, built once per registry.
struct DerivationPlan {
  // When set, the members below keep their initial values and the compiled rules do the work.
  bool standard = false;
  // A failed plan: the name it is reported under and what went wrong.
  std::optional<std::pair<std::string, std::string>> failure;
  Field schema{Text(), DataType(), true};
  // Runs parallel to the schema's children: inputs[i] says where the value of column i comes from.
  std::vector<InputSlot> inputs;
  std::vector<DerivationItem> items;
};

// Both ends are included. Derivations on these tags are treated leniently: an unknown name reads
// as null and an expression that does not bind is left idle, where any other tag would fail the
// plan.
bool is_package_tag(int32_t tag) { return tag >= 65000 && tag <= 65099; }

// Works in two rounds. The first parses every derivation and collects the columns they read or
// fill; the second binds each expression, which has to wait until the schema made of all those
// columns is complete. A problem is returned inside the plan instead of being thrown, so it is
// kept and reported for each message.
std::shared_ptr<const DerivationPlan> build_derivation_plan(const FixRegistry& registry) {
  auto plan = std::make_shared<DerivationPlan>();
  if (has_standard_derivations(registry)) {
    plan->standard = true;
    return plan;
  }
  auto fail = [&](std::string name, std::string text) {
    plan->failure.emplace(std::move(name), std::move(text));
    return plan;
  };
  // The working columns: every name a derivation reads or fills, once
  // (names alike but for ASCII case are one), in the order first met.
  enum class Kind : uint8_t { Tagged, Group, Untagged };
  std::vector<Field> columns;
  std::vector<Kind> kinds;
  std::unordered_map<std::string, std::size_t> by_name;  // by the name in ASCII lower case
  auto column_of = [&](std::string_view name) -> std::optional<std::size_t> {
    auto found = by_name.find(string::ascii_lowercase(name));
    return found == by_name.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  };
  // Keeps columns, kinds and inputs in step, with the map pointing at the shared index. Columns
  // are made nullable because a message may leave out any of them. The name is used before the
  // column is moved away.
  auto add_column = [&](Field column, Kind kind, const Field* definition, std::optional<int32_t> tag) {
    column.set_nullable(true);
    by_name.emplace(string::ascii_lowercase(column.name().view()), columns.size());
    plan->inputs.push_back(InputSlot{column.name(), definition, tag});
    columns.push_back(std::move(column));
    kinds.push_back(kind);
  };
  struct Step {
    const Field* field;
    int32_t tag;
    expression::Term term;
  };
  std::vector<Step> steps;
  for (const Field& held : registry.stored_fields()) {
    std::optional<Text> text = fix_entry(held, "derivation");
    if (!text) continue;
    // Parsed before the tag is looked at, so a broken expression fails the plan even on an
    // untagged definition.
    Result<expression::Term> term = expression::parse_expression(text->view());
    if (!term) return fail(held.name().to_string(), term.error().message());
    std::optional<int32_t> tag = fix_tag(held).value_or(std::nullopt);
    if (!tag) continue;  // an untagged definition has no place in a message to fill
    const std::string name = held.name().to_string();
    for (const Text& read : expression::referenced_column_names(*term)) {
      if (column_of(read.view())) continue;
      // Groups are looked up before fields, so a name that is both reads as the group. The column
      // takes the spelling the expression uses.
      if (const Field* group = registry.find_definition(DefinitionKind::Group, read.view())) {
        std::optional<int32_t> counter = fix_counter(*group).value_or(std::nullopt);
        if (!counter)
          return fail(name, "FIX:derivation reads `" + read.to_string() + "`, a group declaring no counter");
        add_column(group->with_name(read), Kind::Group, group, counter);
      } else if (const Field* field = registry.field_by_name(read.view())) {
        std::optional<int32_t> at = fix_tag(*field).value_or(std::nullopt);
        add_column(field->with_name(read), at ? Kind::Tagged : Kind::Untagged, field, at);
      } else if (is_package_tag(*tag)) {
        // The package's own derivations may read names the registry lacks:
        // each reads as a column that is always null.
        add_column(field::new_field(read, DataType(), true), Kind::Untagged, nullptr, std::nullopt);
      } else {
        return fail(name,
                    "FIX:derivation reads `" + read.to_string() + "`, which names no field or group of the registry");
      }
    }
    if (std::optional<std::size_t> own = column_of(name)) {
      // A column met earlier as something other than a tagged field cannot receive the derived
      // value.
      if (kinds[*own] != Kind::Tagged) return fail(name, "FIX:derivation fills a name the registry also gives a group");
    } else {
      add_column(held, Kind::Tagged, &held, tag);
    }
    steps.push_back(Step{&held, *tag, std::move(*term)});
  }
  // Ascending tags, with equal tags left in registry order, so results do not depend on how the
  // registry stores its fields across tags.
  std::ranges::stable_sort(steps, {}, &Step::tag);
  if (Status unique = datatype::check_unique_child_names(columns, "StructType"); !unique)
    return fail("FIX:derivation", unique.error().message());
  plan->schema = field::new_field("derived", datatype::struct_datatype(columns), false);
  std::vector<Scalar> nulls(plan->inputs.size(), Scalar::null());
  // A row with each input null, used below to find the value an expression gives without any
  // input.
  Scalar null_row = scalar::serie_scalar_from_values(nulls);
  for (const Step& step : steps) {
    DerivationItem item{step.tag, 0, {}, std::nullopt, std::nullopt};
    Result<expression::Bound> bound = expression::bind_term(step.term, plan->schema, std::nullopt);
    if (bound) {
      for (const Text& read : expression::referenced_column_names(step.term)) {
        std::optional<std::size_t> at = column_of(read.view());
        // Kept without repeats; an expression naming a column twice still depends on it once.
        if (at && std::ranges::find(item.reads, *at) == item.reads.end()) item.reads.push_back(*at);
      }
      item.bound = std::move(*bound);
    } else if (!is_package_tag(step.tag)) {
      // The system's own step is left without an expression; any other
      // fails the plan.
      return fail(step.field->name().to_string(), bound.error().message());
    }
    std::optional<std::size_t> own = column_of(step.field->name().view());
    if (!own) return fail(step.field->name().to_string(), "the working schema lacks the derived column");
    item.target = *own;
    if (item.bound)
      if (Result<Scalar> v = expression::eval_bound_row(*item.bound, null_row); v && !v->is_null()) item.fallback = *v;
    plan->items.push_back(std::move(item));
  }
  return plan;
}

// The plans built so far: one per registry alive, until the registry is
// changed.
struct KeptPlans {
  // Guards plans. The list holds registries weakly, so a kept plan does not keep its registry
  // alive.
  std::mutex mutex;
  std::vector<std::pair<std::weak_ptr<const FixRegistry>, std::shared_ptr<const DerivationPlan>>> plans;
};
KeptPlans& kept_plans() {
  // Allocated once and never freed, so it can still be used while other static objects are being
  // destroyed.
  static KeptPlans* kept = new KeptPlans;
  return *kept;
}

// The plan of a registry, built on first use.
std::shared_ptr<const DerivationPlan> derivation_plan(const std::shared_ptr<const FixRegistry>& registry) {
  KeptPlans& kept = kept_plans();
  auto& plans = kept.plans;
  // Held while the plan is built, so two threads meeting a new registry build it once. The mutex
  // is not recursive: nothing called while building may come back to this function or to
  // forget_derivation_plan.
  std::lock_guard<std::mutex> lock(kept.mutex);
  // Entries of registries that are gone are dropped first, which bounds the list by the registries
  // alive.
  std::erase_if(plans, [](const auto& entry) { return entry.first.expired(); });
  // Matches by identity, not content: two equal registries each get a plan of their own.
  for (const auto& [held, plan] : plans)
    if (held.lock() == registry) return plan;
  std::shared_ptr<const DerivationPlan> plan = build_derivation_plan(*registry);
  // Failed plans are kept too, so a faulty registry is not parsed again for each message.
  plans.emplace_back(registry, plan);
  return plan;
}

// A group as the message states it, restated in the definition's layout:
// each occurrence's members by name, in the definition's member order.
Scalar fit_occurrences(const Field& column, const Field& stated, const Scalar& value) {
  const Field* want = column.dtype().item_field();
  const Field* have = stated.dtype().item_field();
  // Matching members by name needs a list of structs on both sides. Anything else is converted as
  // a whole, and becomes null when the conversion fails.
  if (want == nullptr || have == nullptr || want->dtype().tag() != DataTypeKindTag::Struct ||
      have->dtype().tag() != DataTypeKindTag::Struct || !scalar::is_serie_kind(value.kind())) {
    Result<Scalar> fitted = value::coerce_to_field(column, value);
    return fitted ? *fitted : Scalar::null();
  }
  std::span<const Field> members = want->dtype().struct_fields();
  std::span<const Field> held = have->dtype().struct_fields();
  std::vector<Scalar> items;
  for (const Scalar& occurrence : value.serie_items()) {
    if (!scalar::is_serie_kind(occurrence.kind())) {
      // A null holds the place of an occurrence that is not a row, so the positions of the others
      // do not shift.
      items.push_back(Scalar::null());
      continue;
    }
    std::span<const Scalar> cells = occurrence.serie_items();
    // Starts as all nulls, so a member the message does not state, or whose value does not
    // convert, stays null. With a message layout of (source, id) and a definition of (id, source),
    // the cells "4", "ABC" come out as "ABC", "4".
    std::vector<Scalar> out(members.size(), Scalar::null());
    for (std::size_t m = 0; m < members.size(); ++m)
      for (std::size_t h = 0; h < held.size() && h < cells.size(); ++h)
        if (held[h].name().view() == members[m].name().view() && !cells[h].is_null()) {
          Field member = members[m];
          member.set_nullable(true);
          if (Result<Scalar> c = value::coerce_to_field(member, cells[h])) out[m] = std::move(*c);
          break;
        }
    items.push_back(scalar::serie_scalar_from_values(std::move(out)));
  }
  return scalar::serie_scalar_from_values(std::move(items));
}

// A NaN or an infinity counts as no result, as a null does, so it is not written to the message.
bool derives_nothing(const Scalar& v) {
  if (v.is_null()) return true;
  if (v.kind() == ScalarKind::Float64) return !std::isfinite(v.as_f64());
  if (v.kind() == ScalarKind::Float32) return !std::isfinite(v.as_f32());
  return false;
}

// Loads the message into a working row, then sweeps over the items until one sweep fills nothing.
// Results go into the row as well as into derived, so later items in the same sweep already see
// them.
void derive_generic(DerivedEntries& derived, const DerivationPlan& plan, const FixMsg& message) {
  std::span<const Field> columns = plan.schema.dtype().struct_fields();
  std::vector<Scalar> row(plan.inputs.size(), Scalar::null());
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const InputSlot& in = plan.inputs[i];
    if (in.definition == nullptr) continue;  // a name the registry lacks reads as null
    if (in.tag && !in.definition->dtype().is_nested()) {
      std::optional<Scalar> v = message.get_by_tag(*in.tag);
      if (!v || v->is_null()) continue;
      // A value that does not convert to the column's type leaves the column null.
      if (Result<Scalar> fitted = value::coerce_to_field(columns[i], *v)) row[i] = std::move(*fitted);
      continue;
    }
    // Groups are found by name, since their layout in the message may differ from the definition's
    // and has to be restated.
    std::optional<std::size_t> at = message.root_child_by_name(in.definition->name().view());
    if (!at) continue;
    std::optional<Scalar> v = message.value_at(*at);
    if (v && !v->is_null()) row[i] = fit_occurrences(columns[i], message.children()[*at], *v);
  }
  std::vector<bool> filled_before(plan.inputs.size(), true);  // sweep 1 considers every item
  // Each sweep that continues has filled at least one empty target, and a filled target is never
  // computed again, so the number of items bounds the sweeps, with one more to find nothing left.
  for (std::size_t sweep = 0; sweep <= plan.items.size(); ++sweep) {
    std::vector<bool> filled(plan.inputs.size(), false);
    bool any = false;
    for (const DerivationItem& item : plan.items) {
      if (!row[item.target].is_null()) continue;
      // After the first sweep an item is worth evaluating only if the previous one filled a column
      // it reads. Items that read nothing are thus settled in the first sweep.
      if (sweep > 0 && std::ranges::none_of(item.reads, [&](std::size_t r) { return filled_before[r]; })) continue;
      // If all its inputs are null, the result is the fallback computed with the plan, so the
      // evaluation is saved. The fallback is taken in the first sweep only.
      bool stated = std::ranges::any_of(item.reads, [&](std::size_t r) { return !row[r].is_null(); });
      std::optional<Scalar> result;
      if (stated && item.bound) {
        Result<Scalar> v = expression::eval_bound_row(*item.bound, scalar::serie_scalar_from_values(row));
        if (v) result = *v;
      } else if (sweep == 0) {
        result = item.fallback;
      }
      if (!result || derives_nothing(*result)) continue;
      // Converted before it enters the row, so expressions that read this column see the same
      // value the message will receive.
      result = fit_derived(columns[item.target], std::move(result));
      if (!result) continue;
      row[item.target] = *result;
      filled[item.target] = true;
      any = true;
      derived.emplace_back(item.tag, std::move(*result));
    }
    if (!any) break;
    filled_before = std::move(filled);
  }
}

}  // namespace

// To be called when a registry's content changes. Without it the plan built from the former
// derivations would go on being used, along with its pointers to the former definitions. Entries
// of registries no longer alive are dropped on the way.
void forget_derivation_plan(const FixRegistry& registry) {
  KeptPlans& kept = kept_plans();
  std::lock_guard<std::mutex> lock(kept.mutex);
  std::erase_if(kept.plans, [&](const auto& entry) {
    std::shared_ptr<const FixRegistry> held = entry.first.lock();
    return !held || held.get() == &registry;
  });
}

// Tests only for the presence of a derivation entry; whether it parses or can be filled is settled
// when the plan is built.
bool has_derivations(const FixRegistry& registry) {
  return std::ranges::any_of(registry.stored_fields(),
                             [](const Field& f) { return fix_entry(f, "derivation").has_value(); });
}

Status enrich_message(FixMsg& message) {
  // Without a registry there is nothing to derive from, which counts as success and leaves the
  // message as it was.
  if (!message.registry()) return {};
  std::shared_ptr<const DerivationPlan> plan = derivation_plan(message.registry());
  if (plan->failure)
    return std::unexpected(
        Error::invalid_record(Text::from_lossy(plan->failure->first), Text::from_lossy(plan->failure->second)));
  DerivedEntries derived;
  if (plan->standard) {
    // There are 29 targets and each useful pass fills at least one, so the thirtieth pass at the
    // latest adds nothing. A pass that adds nothing ends the loop early.
    for (int passes = 0; passes < 30; ++passes) {
      std::size_t before = derived.size();
      derive_standard_fields(derived, message);
      if (derived.size() == before) break;
    }
  } else {
    derive_generic(derived, *plan, message);
  }
  // The message is first touched here; until then the derived values live only in the list, so a
  // failed plan leaves it unchanged.
  if (derived.empty()) return {};
  return message.put_field_values(derived);
}

}  // namespace kestrum::fix
