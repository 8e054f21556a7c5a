/*
 * Builds string enumerations from two sources, a registered logical name or a JSON document, and
 * writes them back as JSON. A logical name is trimmed and folded, looked up in the registered
 * list, and its constant table of values is turned into members through member_name_of_value. A
 * JSON document is parsed, its shape is checked, and its members are sorted before they are
 * judged, so the error reported does not depend on the order in the document. Both paths put names
 * through check_enum_text before the enum is returned. The constant tables are the state the
 * functions share, and they never change.
 */
#include "kestrum/enums/string_enum.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/messages/expected.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/string/unicode.h"

namespace kestrum::enums {

namespace {

// Takes a reason built at run time, which may quote input; from_lossy makes a Text of it without a
// failure path. The overload below takes a reason that is already a Text.
Error enum_error(std::string reason) { return Error::invalid_data_type("string-enum", Text::from_lossy(reason)); }
Error enum_error(Text reason) { return Error::invalid_data_type("string-enum", std::move(reason)); }

// The order here is visible to callers: registered_logical_names returns it and the refusal of
// check_logical_name lists it. Entries must be spelled as folded_name gives them, because the
// lookup compares the folded input with them exactly.
constexpr std::array<std::string_view, 46> kLogicalNames = {
    "ccy",          "country",          "mic",         "exchange",         "cfi",
    "isin",         "cusip",            "sedol",       "bloomberg",        "figi",
    "side",         "state",            "timeinforce", "unit",             "language",
    "monthyear",    "tenor",            "pattern",     "length",           "tagnum",
    "seqnum",       "numingroup",       "dayofmonth",  "reserved100plus",  "reserved1000plus",
    "reserved4000plus", "qty",          "price",       "priceoffset",      "percentage",
    "amt",          "utctimestamp",     "tztimestamp", "utctimeonly",      "localmkttime",
    "utcdate",      "utcdateonly",      "localmktdate", "localmktdatetime", "tztimeonly",
    "multiplecharvalue", "multiplestringvalue", "xid", "xidref",           "data",
    "xmldata"};

// The values in this and the following tables must be ASCII and live in static storage:
// string_enum_from_logical_name makes Text from them with an unchecked constructor for static
// text.
constexpr std::array<std::string_view, 177> kCurrencies = {
    "AED", "AFN", "ALL", "AMD", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BHD", "BIF", "BMD",
    "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHE", "CHF", "CHW", "CLF",
    "CLP", "CNY", "COP", "COU", "CRC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB",
    "EUR", "FJD", "FKP", "GBP", "GEL", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HTG", "HUF",
    "IDR", "ILS", "INR", "IQD", "IRR", "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW",
    "KWD", "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT",
    "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD",
    "OMR", "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD", "RUB", "RWF", "SAR", "SBD",
    "SCR", "SDG", "SEK", "SGD", "SHP", "SLE", "SOS", "SRD", "SSP", "STN", "SVC", "SYP", "SZL", "THB", "TJS",
    "TMT", "TND", "TOP", "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD", "USN", "UYI", "UYU", "UYW", "UZS",
    "VED", "VES", "VND", "VUV", "WST", "XAF", "XAG", "XAU", "XBA", "XBB", "XBC", "XBD", "XCD", "XCG", "XDR",
    "XOF", "XPD", "XPF", "XPT", "XSU", "XTS", "XUA", "XXX", "YER", "ZAR", "ZMW", "ZWG"};

constexpr std::array<std::string_view, 249> kCountries = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA",
    "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BV",
    "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU",
    "CV", "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES",
    "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM",
    "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM", "HN", "HR", "HT", "HU", "ID", "IE",
    "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM", "JO", "JP", "KE", "KG", "KH", "KI", "KM",
    "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY",
    "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK", "ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT",
    "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU",
    "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA",
    "RE", "RO", "RS", "RU", "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM",
    "SN", "SO", "SR", "SS", "ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL",
    "TM", "TN", "TO", "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE",
    "VG", "VI", "VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZM", "ZW"};

// One list serves two logical names, "mic" and "exchange".
constexpr std::array<std::string_view, 122> kMarkets = {
    "AQEU", "AQXE", "ARCX", "BATD", "BATE", "BATS", "BATY", "BCXE", "BMTF", "BVMF", "C2OX", "CCFX", "CEDX",
    "CEUX", "CHID", "CHIX", "DIFX", "DUMX", "EDGA", "EDGX", "EPEX", "GMNI", "IEXG", "IFAD", "IFEU", "IFLL",
    "IFSG", "IFUS", "MCRY", "MEMX", "MISX", "NDEX", "NEOE", "NORX", "OTCM", "RTSX", "SGMX", "TRQX", "XADS",
    "XAMS", "XASE", "XASX", "XATH", "XBER", "XBKK", "XBOM", "XBOS", "XBRU", "XBUD", "XCBF", "XCBO", "XCBT",
    "XCEC", "XCHI", "XCIS", "XCME", "XCSE", "XDCE", "XDFM", "XDUB", "XDUS", "XEEE", "XETR", "XEUR", "XFRA",
    "XHEL", "XHKG", "XICE", "XIDX", "XINE", "XIST", "XISX", "XJSE", "XKFE", "XKLS", "XKOS", "XKRX", "XLIS",
    "XLIT", "XLME", "XLON", "XMAD", "XMAT", "XMEX", "XMIL", "XMOD", "XMON", "XMUN", "XNAS", "XNGO", "XNSE",
    "XNYM", "XNYS", "XOFF", "XOSE", "XOSL", "XPAR", "XPHL", "XPRA", "XRIS", "XSAU", "XSES", "XSFE", "XSGE",
    "XSHE", "XSHG", "XSIM", "XSTO", "XSTU", "XSWX", "XTAE", "XTAI", "XTAL", "XTKS", "XTKT", "XTSE", "XTSX",
    "XVTX", "XWAR", "XWBO", "XXXX", "XZCE"};

constexpr std::array<std::string_view, 18> kSides = {
    "ASDEF", "BORROW", "BUY",  "BUYMINUS", "CROSS",  "CROSSSH", "CROSSSHX", "LEND",   "OPPOSITE",
    "REDEEM", "SELL",  "SELLPLUS", "SELLUND", "SSHORT", "SSHORTEX", "SUBSCR", "UNDISC", "UNKNOWN"};

// Each value starts with two digits, so its member name gets an underscore in front: 20NEW becomes
// the member _20NEW with the value 20NEW.
constexpr std::array<std::string_view, 35> kStates = {
    "00UNKNOWN",  "10PENDING",  "10PENDNEW",  "10QUEUED",   "20ACCEPTED", "20NEW",      "20STARTING",
    "20SUBMITTD", "30RUNNING",  "30STATUS",   "30TRIGGER",  "40INPROGR",  "40PARTFILL", "40TRADE",
    "40TRDCORR",  "40TRDCXL",   "40TRDHOLD",  "50PAUSED",   "50STOPPED",  "50SUSPEND",  "60PENDCXL",
    "60PENDRPL",  "70REPLACED", "70RESTATED", "80CALCULAT", "80COMPLETE", "80DONEDAY",  "80FILLED",
    "80SUCCESS",  "80TRDRELS",  "90CANCELED", "95EXPIRED",  "95FAILED",   "95REJECTED", "95TIMEOUT"};

// The digits give the members _0 to _9, while A, B and C are their own member names.
constexpr std::array<std::string_view, 13> kTimesInForce = {"0", "1", "2", "3", "4", "5", "6",
                                                            "7", "8", "9", "A", "B", "C"};

// Shared by check_logical_name and prebuilt_vocabulary, so both accept the same spellings of a
// name.
Text folded_name(std::string_view name) { return string::fold_spelling(string::trim_unicode_white_space(name)); }

// Compact JSON of a document value; a value the writer refuses (it cannot
// hold a non-finite float after a successful read) shows what was written.
std::string json_preview(const json::DocumentNode& node) {
  std::string out;
  (void)json::write_document_json(out, node);
  return out;
}

}  // namespace

// Stops at the first control character. For an é followed by a line feed the reported position is
// 1, although the line feed is at byte 2.
Status check_enum_text(std::string_view label, std::string_view text) {
  if (text.empty()) return enum_error(fmt::format("expected a non-empty {}", label));
  std::size_t pos = 0;
  for (uint64_t index = 0; pos < text.size(); ++index) {
    // next_char moves pos past the character it reads, so the loop header advances only the
    // character index.
    const char32_t c = unicode::next_char(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return enum_error(fmt::format("expected a {} with no control character, got one at {}", label, index));
    }
  }
  return ok();
}

// The mapping is bytewise and not one to one: "a-b" and "a_b" both give A_B, and a two-byte
// character gives two underscores. A name that starts with a letter keeps its trailing
// underscores, so "x-" gives X_, while "-a-" gives _A.
std::string member_name_of_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 1);
  for (char ch : value) {
    if (ch >= 'a' && ch <= 'z') {
      out.push_back(static_cast<char>(ch - 0x20));
    } else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      out.push_back(ch);
    } else {
      out.push_back('_');
    }
  }
  // Must come before the tests of out[0], which need at least one character.
  if (out.empty()) return "_";
  // Must precede the underscore test, so that a name led by a digit is also stripped at its end:
  // "1-" becomes 1_, then _1_, then _1.
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  if (out[0] == '_') {
    const std::size_t last = out.find_last_not_of('_');
    // npos means the name is all underscores; it is then kept whole, so "--" gives __.
    if (last != std::string::npos) out.resize(last + 1);
  }
  return out;
}

std::span<const std::string_view> registered_logical_names() noexcept { return kLogicalNames; }

// On success the folded spelling is returned, not the caller's. The refusal quotes the name as the
// caller wrote it.
Result<Text> check_logical_name(std::string_view name) {
  Text folded = folded_name(name);
  if (std::find(kLogicalNames.begin(), kLogicalNames.end(), folded.view()) != kLogicalNames.end()) {
    return folded;
  }
  std::string listed;
  for (std::string_view n : kLogicalNames) {
    if (!listed.empty()) listed.append(", ");
    listed.append(n);
  }
  return Error::invalid_data_type(
      "logical", messages::expected_got_message(fmt::format("a registered logical name ({})", listed), quoted(name)));
}

// Folds the name itself, so a caller may pass it raw. The span views a constant table and stays
// valid for the whole run.
std::span<const std::string_view> prebuilt_vocabulary(std::string_view logical_name) {
  const Text folded = folded_name(logical_name);
  const std::string_view n = folded.view();
  if (n == "ccy") return kCurrencies;
  if (n == "country") return kCountries;
  if (n == "mic" || n == "exchange") return kMarkets;
  if (n == "side") return kSides;
  if (n == "state") return kStates;
  if (n == "timeinforce") return kTimesInForce;
  // Reached both by a registered name without a list, such as "isin", and by a name that is not
  // registered; the caller cannot tell them apart from the result.
  return {};
}

// The name is checked first because prebuilt_vocabulary does not report an unregistered one. A
// registered name without a list, such as "qty", succeeds with no members. A refusal by
// check_logical_name is passed on and has the kind "logical".
Result<StringEnum> string_enum_from_logical_name(std::string_view logical_name) {
  KS_ASSIGN_OR_RETURN(Text name, check_logical_name(logical_name));
  KS_TRY(check_enum_text("enum name", name.view()));
  StringEnum out{std::move(name), {}};
  for (std::string_view value : prebuilt_vocabulary(logical_name)) {
    const std::string member = member_name_of_value(value);
    KS_TRY(check_enum_text("member name", member));
    // If two values of a table gave the same member name, the later value would replace the
    // earlier. The unchecked copy relies on member_name_of_value writing nothing but A-Z, 0-9 and
    // underscores.
    out.members.insert_or_assign(Text::copy_unchecked(member), Text::from_static_unchecked(value));
  }
  return out;
}

// Checks run in a fixed order: the JSON syntax, the root, "name", the shape of "members", the kind
// of each member value, the text of the enum name, and last the text of the member names. Other
// keys of the root are ignored.
Result<StringEnum> string_enum_from_json(std::string_view text) {
  auto parsed = json::parse_json_document(string::trim_unicode_white_space(text), json::DocumentLimits{});
  if (!parsed) {
    return enum_error(std::string("expected an enum JSON document, got unparsable JSON: ") + parsed.error().message());
  }
  const json::DocumentNode& root = *parsed;
  if (root.kind() != json::NodeKind::Object) {
    return enum_error(messages::expected_got_message_text_preview("an enum JSON object", json_preview(root)));
  }
  const json::DocumentNode* name = root.find("name");
  // An absent "name" and one of another kind get the same refusal.
  if (name == nullptr || name->kind() != json::NodeKind::String) {
    return enum_error(Text::from_static("expected a JSON string \"name\""));
  }
  // The pointers refer to nodes inside parsed, which has to outlive them; sorting pointers leaves
  // the document as it was.
  std::vector<const json::DocumentMember*> members;
  // An absent "members" and an explicit null both mean an enum without members; other kinds than
  // an object are refused.
  if (const json::DocumentNode* node = root.find("members"); node != nullptr) {
    if (node->kind() == json::NodeKind::Object) {
      for (const json::DocumentMember& m : node->as_object()) members.push_back(&m);
    } else if (node->kind() != json::NodeKind::Null) {
      return enum_error(
          messages::expected_got_message_text_preview("a JSON object \"members\"", json_preview(*node)));
    }
  }
  // Byte order of the keys makes the first refusal the same for two documents that differ just in
  // member order.
  std::sort(members.begin(), members.end(),
            [](const json::DocumentMember* a, const json::DocumentMember* b) { return a->key.view() < b->key.view(); });
  // A separate pass, so a value of the wrong kind in any member is reported before a bad enum name
  // or member name.
  for (const json::DocumentMember* m : members) {
    if (m->value.kind() != json::NodeKind::String) {
      std::string got;
      messages::write_excerpt(got, json_preview(m->value));
      return enum_error(
          messages::expected_got_message(fmt::format("a JSON string for the member {}", quoted(m->key.view())), got));
    }
  }
  KS_TRY(check_enum_text("enum name", name->as_string().view()));
  StringEnum out{name->as_string(), {}};
  for (const json::DocumentMember* m : members) {
    KS_TRY(check_enum_text("member name", m->key.view()));
    out.members.emplace(m->key, m->value.as_string());
  }
  return out;
}

// The map yields the members in byte order, so equal enums give equal bytes. The name n with the
// members A = x and B = y gives {"members":{"A":"x","B":"y"},"name":"n"}. Without members the
// inner object is written as {}.
std::string string_enum_to_json(const StringEnum& value) {
  std::string out = "{\"members\":{";
  bool first = true;
  for (const auto& [member, v] : value.members) {
    if (!first) out.push_back(',');
    first = false;
    json::write_json_string(out, member.view());
    out.push_back(':');
    json::write_json_string(out, v.view());
  }
  out.append("},\"name\":");
  json::write_json_string(out, value.name.view());
  out.push_back('}');
  return out;
}

}  // namespace kestrum::enums
