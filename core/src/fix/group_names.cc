/*
 * Works out what a repeating group's list and a single entry of it are called, each in a lowercase
 * form and in a display form. group_names first looks the component up in a table of standard
 * groups, and a hit settles all four names. Otherwise it builds them from the counter's name and
 * the component's, using the English spelling rules in singular_of and is_plural, and then looks
 * the finished list name up in the table once more. The table is the only shared state: it is
 * constant, has lowercase keys and is searched by halving, so it must stay sorted and callers must
 * fold a name before they look it up.
 */
#include "kestrum/fix/group_names.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

// Folds ASCII letters only and does not depend on the locale: 'G' is 71, so 71 - 65 + 97 gives
// 103, which is 'g'. Digits, punctuation and the bytes of non-ASCII characters come back
// unchanged, and a negative char is harmless here, which it would not be for std::tolower.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Accepts the ten ASCII digits and nothing else, so split_digits cannot cut into a character made
// of several bytes.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// is_plural uses this to tell the start of a new word inside a name from a letter in the middle of
// one.
constexpr bool is_capital(char c) noexcept { return c >= 'A' && c <= 'Z'; }

bool ends_with_ignoring_case(std::string_view word, std::string_view ending) noexcept {
  // The length test has to come first. The sizes are unsigned, so a word of 2 letters tested
  // against an ending of 6 would give a huge start position; substr would then throw, and in a
  // noexcept function that ends the program. An ending as long as the word itself is allowed, so
  // "News" matches "news".
  return word.size() >= ending.size() && string::equal_ignoring_ascii_case(word.substr(word.size() - ending.size()), ending);
}

// The text split before its trailing run of ASCII digits.
std::pair<std::string_view, std::string_view> split_digits(std::string_view text) noexcept {
  // Starts behind the last character and walks left over digits. For "NestedParties2" it moves
  // from 14 to 13, where the 's' stops it. A digit further inside is not reached:
  // "Nested2PartySubIDs" ends in a letter, so the walk stops at once and the whole text is the
  // stem.
  std::size_t end = text.size();
  while (end > 0 && is_digit(text[end - 1])) --end;
  // Both parts are views into the caller's text, so that text must outlive them. Joined together
  // they give the text back, which lets group_names change the stem and put the digits on again.
  // Either part can be empty: "Hops" has no digits and "2024" has no stem.
  return {text.substr(0, end), text.substr(end)};
}

// Takes off the group ending so that the name of one entry can be formed from what is left:
// "HopGrp" gives "Hop".
std::string_view drop_grp(std::string_view text) noexcept {
  // Two spellings are accepted, "Grp" and "grp"; "GRP" stays where it is. The ending goes once
  // only, so "GrpGrp" leaves "Grp", and a text that is nothing but the ending leaves an empty
  // view.
  if (text.ends_with("Grp") || text.ends_with("grp")) text.remove_suffix(3);
  // Still a view of the caller's characters, shortened at the end: nothing is copied, and the
  // result is good for as long as the argument's text is.
  return text;
}

// `folded` spelled with the letters of `spelling` for as long as the two
// agree apart from letter case: a table row keeps the caller's spelling of
// the component it names.
std::string spelled_as(std::string_view spelling, std::string_view folded) {
  // The copy fixes both length and letters of the result, and the loop below changes only their
  // case. A spelling that is longer or shorter than `folded` therefore adds nothing and cuts
  // nothing off.
  std::string out(folded);
  // The test folds `spelling` but not `out`, so `folded` has to be lowercase already, as the
  // table's texts are. Take "AllocGroupSubQtyGrp" and "allocgroupsubqties": the two agree up to
  // the 't' of "Qt", then 'y' meets 'i' and the loop ends, giving "AllocGroupSubQties". The loop
  // must stop at the first difference, since past it the positions no longer stand for the same
  // letters.
  for (std::size_t i = 0; i < out.size() && i < spelling.size() && lower(spelling[i]) == out[i]; ++i) out[i] = spelling[i];
  // Where the two differ from the first letter on, or the spelling is empty, the text comes back
  // in lowercase as given. A caller who writes "hopgrp" gets "hops", and one who writes "HopGrp"
  // gets "Hops".
  return out;
}

// Turns one table row into the four names. A row holds its key, the list name, the entry name, a
// flag for the entry's suffix and two display spellings, either of which may be empty. `spelling`
// is the component as the caller wrote it, before folding, and supplies the capitals that a row
// without display spellings does not have.
GroupNames standard_names(const StandardGroup& row, std::string_view spelling) {
  GroupNames names;
  // The row's views are copied into strings, so the result owns its text and the caller may change
  // it freely without touching the shared table.
  names.list = std::string(row.list);
  names.entry = std::string(row.entry);
  // The suffix goes on the lowercase entry name only. For "BusinessCenterGrp" the row says
  // businesscenter with the flag set, so the entry becomes "businesscentercomponent" while its
  // display form is "BusinessCenter". Anyone who compares the two forms must therefore not expect
  // them to differ in letter case alone.
  if (row.entry_component) names.entry += "component";
  // An empty display text means that the caller's spelling is enough to restore the capitals:
  // "HopGrp" and "hops" share "hop", which gives "Hops". A new row needs its own text when key and
  // list part ways before the last capital. For "SideCrossLegGrp" the list is "crosslegs", which
  // differs at the first letter and would stay all lowercase, so that row states "CrossLegs".
  names.list_display = row.list_display.empty() ? spelled_as(spelling, row.list) : std::string(row.list_display);
  // The same choice for the entry, made independently of the list's. It works from row.entry and
  // not from names.entry, so the suffix added above does not show up here: "UsernameGrp" has the
  // entry "usernamecomponent" and the entry display "Username".
  names.entry_display = row.entry_display.empty() ? spelled_as(spelling, row.entry) : std::string(row.entry_display);
  return names;
}

// Declared ahead because find_standard_group just below reads the table, whose rows stand at the
// end of the file. The length is part of the type, so the number here and the one at the
// definition have to be changed together, or the two declarations no longer match and the build
// fails. A length larger than the number of rows does compile, but leaves blank rows at the end,
// which breaks the ascending order that the search needs.
extern const std::array<StandardGroup, 580> kStandardGroups;

}  // namespace

// Finds the row whose key equals `key` exactly. Keys are lowercase, so the caller has to fold the
// name first: "hopgrp" is found and "HopGrp" is not. No match gives nullptr. A pointer that is
// returned leads into the constant table, so it stays good for the whole run and must not be
// freed.
const StandardGroup* find_standard_group(std::string_view key) noexcept {
  // A binary search, which takes about ten comparisons for a table of this length. It relies on
  // the rows standing in ascending byte order of their keys: a row put in the wrong place can go
  // unfound, and can hide others as well. In that order a shorter key comes before a longer one
  // that begins with it, as nestedparties does before nestedparties2, and digits come before
  // letters.
  auto at = std::lower_bound(kStandardGroups.begin(), kStandardGroups.end(), key,
                             [](const StandardGroup& row, std::string_view k) { return row.key < k; });
  // lower_bound gives the first row that is not less than the key, which need not be a match.
  // Looking for "hops" passes hopgrp and stops at indexrollmonthgrp, so the keys are compared
  // again. A key behind the last row gives end(), which must not be read; hence the order of the
  // two tests.
  return at != kStandardGroups.end() && at->key == key ? &*at : nullptr;
}

// Gives the singular of the last English word in a name by its ending alone and leaves what stands
// before it untouched. The rules run from the special to the general and the first that fits
// returns, so their order matters. A word that does not look like a plural comes back unchanged,
// and is_plural relies on exactly that. Trailing digits hide the ending, so callers split them off
// first.
std::string singular_of(std::string_view word) {
  // Plurals that the rules further down would get wrong: "Indices" would only lose its 's' and
  // become "Indice". None of these plurals is the ending of another, so their order is free. A new
  // pair must share its first letter, because that letter is taken from the word and not from the
  // table.
  static constexpr std::pair<std::string_view, std::string_view> kIrregular[] = {
      {"appendices", "appendix"}, {"matrices", "matrix"}, {"vertices", "vertex"}, {"indices", "index"}};
  for (const auto& [plural, singular] : kIrregular) {
    // Matching on the ending lets a compound name through: "ContractualMatrices" is handled by the
    // entry for matrices. Ignoring case is needed since the last word of such a name begins with a
    // capital.
    if (!ends_with_ignoring_case(word, plural)) continue;
    // Where the plural begins inside the word: "ContractualMatrices" has 19 letters and "matrices"
    // 8, so `at` is 11, the place of the 'M'.
    std::size_t at = word.size() - plural.size();
    // Keeps one letter more than the part before the plural, so that the capital or small first
    // letter of the last word survives: with `at` 11 these are the 12 letters "ContractualM".
    std::string out(word.substr(0, at + 1));
    // The singular without its first letter, which is already there: "ContractualM" and "atrix"
    // give "ContractualMatrix". The added letters are lowercase whatever case the plural was
    // written in.
    out += singular.substr(1);
    return out;
  }
  // Only a small 's' marks a plural. "PartyID", "LinesOfText" and the empty word come back as they
  // are, and so does "SideTrdRegTS", whose capital 'S' belongs to an abbreviation. "PartyIDs"
  // passes on to the rules below.
  if (!word.ends_with('s')) return std::string(word);
  // A lone "s" has no singular, so the answer is empty. As that differs from the input,
  // is_plural("s") is true. From here on the word has at least two letters.
  if (word == "s") return {};
  // Singular words that happen to end in 's': "Class", "Status", "Basis". Without this test they
  // would be cut to "Clas", "Statu" and "Basi". The plural "Classes" ends in "es" and is not
  // caught here; it gets its own rule below.
  if (ends_with_ignoring_case(word, "ss") || ends_with_ignoring_case(word, "us") || ends_with_ignoring_case(word, "is"))
    return std::string(word);
  // Words whose singular and plural look the same. They have to be caught before the general
  // rules, which would turn "News" into "New", "TimeSeries" into "TimeSery" and "Species" into
  // "Specy". Since they come back unchanged, is_plural does not count them as plurals.
  if ((word.size() >= 4 && ends_with_ignoring_case(word, "news")) ||
      (word.size() >= 6 && ends_with_ignoring_case(word, "series")) ||
      (word.size() >= 7 && ends_with_ignoring_case(word, "species")))
    return std::string(word);
  // "Parties" loses three letters and gains a 'y': "Part" and then "Party"; "Entries" gives
  // "Entry" in the same way. The minimum of five letters keeps short words out: "ties" has four,
  // falls through to the last rule and gives "tie" instead of "ty".
  if (word.size() >= 5 && word.ends_with("ies")) return std::string(word.substr(0, word.size() - 3)) + "y";
  // A plural formed on a double 's' loses "es": "Processes" has 9 letters and keeps 7, "Process".
  // This needs a rule of its own because the next one does not list "ss" among its endings, and
  // the last one would leave "Processe".
  if (word.size() >= 4 && word.ends_with("sses")) return std::string(word.substr(0, word.size() - 2));
  // The ending "es" alone does not settle how much to remove. "Indexes" must lose both letters,
  // but "Dates" only the 's', so what stands before the ending decides.
  if (word.size() >= 3 && word.ends_with("es")) {
    std::string_view before = word.substr(0, word.size() - 2);
    // After these sounds the 'e' belongs to the plural: "Indexes" leaves "Index" and "Branches"
    // leaves "Branch". "Dates" leaves "Dat", which fits none of them, so it goes on to the last
    // rule and becomes "Date".
    if (before.ends_with('x') ||
        (word.size() >= 4 && (before.ends_with("ch") || before.ends_with("sh") || before.ends_with("zz"))))
      return std::string(before);
  }
  // The ordinary plural: "Hops" gives "Hop", "PartyIDs" gives "PartyID" and "Prices" gives
  // "Price". The word has two letters or more at this point, so the result is not empty.
  return std::string(word.substr(0, word.size() - 1));
}

// Tells whether a name can serve as the name of a list as it stands. group_names asks this of the
// counter and of the component without its ending, and picks another name or adds "Grp" if the
// answer is no.
bool is_plural(std::string_view word) {
  // The number at the end is set aside, since it would hide the plural: "NestedParties2" is judged
  // as "NestedParties". A name made only of digits leaves an empty rest, which is not a plural.
  std::string_view rest = split_digits(word).first;
  // A word counts as plural exactly when singular_of would change it, so the two functions cannot
  // disagree. It also means that a new exception in singular_of changes which list names
  // group_names chooses: "Status" is left alone there, so it is no plural here.
  if (singular_of(rest) != rest) return true;
  // Catches names whose plural word is not the last one. "LinesOfText" ends in 't', so the test
  // above fails, but "sOf" is found at 4 and the letter at 7 is the capital 'T', so the name is a
  // plural. The capital shows that "Of" is a whole word; in "sOffer" the next letter is a small
  // 'f' and the search goes on one place further. The bounds test covers a name that ends in
  // "sOf".
  for (std::size_t at = rest.find("sOf"); at != std::string_view::npos; at = rest.find("sOf", at + 1))
    if (at + 3 < rest.size() && is_capital(rest[at + 3])) return true;
  // Neither the last word nor a word before "Of" is a plural. For group_names this is the answer
  // that leads to a name with "Grp" at its end, or to a look at the other source of names.
  return false;
}

// Names the list and the entry of the group that `definition` counts. The sources are tried in
// order: the table row of the component, then a name built from the component and the counter
// together, or from the counter alone when there is no component. The definition is only read, and
// there is no error result: names that fit no rule are passed through.
GroupNames group_names(const Field& definition, std::optional<std::string_view> component) {
  // An empty component name is treated as no component. Otherwise it would count as a name without
  // the "Grp" ending and be used as the list's display name, leaving list and entry empty, even
  // though the counter could supply both.
  if (component && component->empty()) component.reset();
  // A standard component settles everything here and the definition is not looked at. The folded
  // text is only the search key; the component as written goes along for its capitals. "HopGrp" is
  // found as hopgrp and returns list "hops" shown as "Hops", and entry "hop" shown as "Hop".
  if (component)
    if (const StandardGroup* row = find_standard_group(string::ascii_lowercase(*component)))
      return standard_names(*row, *component);

  // The counter's name: NoHops gives Hops, NoNestedPartyIDs NestedParties.
  auto display = definition.metadata().find(Text::from_static("display"));
  // The display spelling is preferred because the tests that follow mind letter case. A definition
  // named "nohops" with the display text "NoHops" gives "Hops"; without that text the "No" would
  // not be recognised, and the list would be called "nohops". `base` is a view into the
  // definition, so it does not need a copy.
  std::string_view base = display != definition.metadata().end() ? display->second.view() : definition.name().view();
  // Removes the prefix that marks a field as a count. It may be all there is: "No" leaves an empty
  // base, which the steps below can handle.
  if (base.size() >= 2 && base.starts_with("No")) base.remove_prefix(2);
  // The number has to come off before the next test, which looks at the end of the text:
  // "NestedPartyIDs2" ends in a digit, while its stem "NestedPartyIDs" has the ending that is
  // searched for. A number in the middle, as in "Nested2PartyIDs", is part of the stem and keeps
  // its place.
  auto [stem, digits] = split_digits(base);
  // The counter's name as a possible list name. It is used when there is no component, or when the
  // component's own name without "Grp" is not a plural; in the other cases it has no effect on the
  // result.
  std::string counter;
  // Party groups are counted by their identifiers but named after the parties. The rule has to
  // stand before the plural test below, because "PartyIDs" is itself a plural and would otherwise
  // be taken as the list name.
  if (stem.ends_with("PartyIDs")) {
    // Eight is the length of "PartyIDs". "NestedPartyIDs" has 14 letters, keeps the first 6 and
    // becomes "NestedParties". For "NoPartyIDs" nothing is left in front, so the counter is
    // "Parties", and the names come out as "parties" and "party", the same as in the table row for
    // that component.
    counter = std::string(stem.substr(0, stem.size() - 8)) + "Parties";
  } else {
    // Other stems are taken over unchanged, whether plural or not; that question is left to the
    // choice of the list name below.
    counter = std::string(stem);
  }
  // The number goes back behind the changed stem, so that numbered groups stay apart:
  // "NestedPartyIDs2" ends as "NestedParties2". Without it that group and the one without a number
  // would get the same name.
  counter += digits;

  // Filled step by step from here: the list's display name first, then the lowercase list name
  // made from it, then the entry. The later steps read list_display, so it has to be set in each
  // branch below.
  GroupNames names;
  // With no component the counter is the only source. A plural such as "Hops" or "LinesOfText" is
  // used as it is, and so is a name that already ends in "Grp". A singular gets the ending added:
  // "NoTradeQty" gives "TradeQty" and then "TradeQtyGrp", which is also the form in which many
  // table keys are written, so the lookup further down can find it.
  if (!component) {
    // Tested before the plural rule, since "SecurityAltID" is a singular and would become
    // "SecurityAltIDGrp". With this branch the list name agrees with the one in the table row for
    // secaltidgrp.
    if (string::equal_ignoring_ascii_case(counter, "securityaltid")) names.list_display = "SecAltIDs";
    else if (is_plural(counter) || counter.ends_with("Grp") || counter.ends_with("grp")) names.list_display = counter;
    else names.list_display = counter + "Grp";
  } else if (*component == "SecAltIDGrp" || *component == "SecurityAltID") {
    // "SecurityAltID" is not a key of the table, so it arrives here and takes the same list name
    // as the branch above. Its list becomes "secaltids". The entry is still formed from the
    // component, so it is shown as "SecurityAltID" and folded to "securityaltid".
    names.list_display = "SecAltIDs";
  } else if (component->ends_with("Grp")) {
    // The component without its three-letter ending. The ending is matched with its capital here,
    // so a component written with "grp" does not take this branch and is kept whole as the list's
    // display name.
    std::string_view less = component->substr(0, component->size() - 3);
    // The component's own word is preferred: "ChildOrdersGrp" gives "ChildOrders", whatever the
    // counter says. If that word is a singular, a plural counter is next: "WidgetGrp" counted by
    // "NoWidgets" gives "Widgets". If neither is a plural the full component name stays, ending
    // included, so the list keeps a name that differs from its entry "Widget".
    if (is_plural(less)) names.list_display = std::string(less);
    else if (is_plural(counter)) names.list_display = counter;
    else names.list_display = std::string(*component);
  } else {
    // A component without the ending is taken to name the list already: "CustomParties" stays as
    // it is, and the entry made from it below is "CustomParty". No plural test is made, and the
    // counter is not consulted.
    names.list_display = std::string(*component);
  }

  // The lowercase form has two uses: it is the key for the lookup that follows and, if that finds
  // nothing, the list name itself. The display name keeps its capitals, so the fold works on a
  // separate string.
  std::string lowered = string::ascii_lowercase(names.list_display);
  // A second lookup, now for the list name just made. "NoTradeQty" without a component became
  // "TradeQtyGrp", and the row tradeqtygrp supplies the list name "tradeqties". Only the lowercase
  // list name comes from the row: the display name stays "TradeQtyGrp", and the entry is formed
  // below as "tradeqty", without the suffix that the same row gives when the component is passed
  // in.
  if (const StandardGroup* row = find_standard_group(lowered)) names.list = std::string(row->list);
  else if (lowered == "secaltidgrp" || lowered == "securityaltid" || lowered == "securityaltidgrp") names.list = "secaltids";
  else names.list = std::move(lowered);

  // The entry is named after the component when there is one, even if the list took the counter's
  // name: "TrdGrp" counted by "NoTrades" has the list "Trades" and the entry "Trd". "Grp" comes
  // off before the digits because a number may stand in front of it, as in "CustomParties2Grp".
  // Both parts are views, of the component or of names.list_display, so list_display must not
  // change until the entry is built.
  auto [entry_stem, entry_digits] = split_digits(drop_grp(component ? *component : std::string_view(names.list_display)));
  // Works on the stem, since a digit at the end would hide the plural: "CustomParties" gives
  // "CustomParty", whereas "CustomParties2" would come back unchanged. A stem that is already
  // singular, such as "Widget", is kept.
  names.entry_display = singular_of(entry_stem);
  // Puts the number back behind the singular, so "CustomParties2" ends as "CustomParty2" and
  // matches its list by number.
  names.entry_display += entry_digits;
  // On this path the two entry names differ in letter case only, because no suffix is added. The
  // fold comes last, so that it covers the number and the changed ending too.
  names.entry = string::ascii_lowercase(names.entry_display);
  // One full run without a component: "NoNestedPartyIDs2" loses "No", its stem becomes
  // "NestedParties" and the number returns, so the list is shown as "NestedParties2" and found in
  // the table as "nestedparties2". The entry is shown as "NestedParty2" and folded to
  // "nestedparty2".
  return names;
}

namespace {

// The repeating-group components of the FIX Latest dictionary, by key.
constexpr std::array<StandardGroup, 580> kStandardGroups = {{
    {"additionaltermbondrefgrp", "additionaltermbondrefs", "additionaltermbondref", false, "", ""},
    {"additionaltermgrp", "additionalterms", "additionalterm", false, "", ""},
    {"affectedmarketsegmentgrp", "affectedmarketsegments", "affectedmarketsegment", false, "", ""},
    {"affectedordgrp", "affectedorders", "affectedord", false, "AffectedOrders", "AffectedOrd"},
    {"algosystemmodulegrp", "algosystemmodules", "algosystemmodule", false, "", ""},
    {"allocackgrp", "allocackgrp", "allocack", false, "", ""},
    {"alloccommissiondatagrp", "alloccommissions", "alloccommissiondata", false, "AllocCommissions", "AllocCommissionData"},
    {"allocgroupsubqtyattributegrp", "allocgroupsubqtyattributes", "allocgroupsubqtyattribute", false, "", ""},
    {"allocgroupsubqtygrp", "allocgroupsubqties", "allocgroupsubqty", true, "", ""},
    {"allocgrp", "allocgrp", "alloc", false, "", ""},
    {"allocregulatorytradeidgrp", "allocregulatorytradeids", "allocregulatorytradeid", true, "", ""},
    {"alloctrdregtimestamps", "alloctrdregtimestamps", "alloctrdregtimestamp", true, "", ""},
    {"applidreportgrp", "applidreportgrp", "applidreport", false, "", ""},
    {"applidrequestackgrp", "applidrequestackgrp", "applidrequestack", false, "", ""},
    {"applidrequestgrp", "applidrequestgrp", "applidrequest", false, "", ""},
    {"assetattributegrp", "assetattributes", "assetattribute", false, "", ""},
    {"attachmentgrp", "attachments", "attachment", false, "", ""},
    {"attachmentkeywordgrp", "attachmentkeywords", "attachmentkeyword", true, "", ""},
    {"attrbgrp", "attrbgrp", "attrb", false, "", ""},
    {"auctiontyperulegrp", "auctiontyperules", "auctiontyperule", false, "", ""},
    {"bidcompreqgrp", "bidcompreqgrp", "bidcompreq", false, "", ""},
    {"bidcomprspgrp", "bidcomprspgrp", "bidcomprsp", false, "", ""},
    {"biddescreqgrp", "biddescriptors", "biddescreq", false, "BidDescriptors", "BidDescReq"},
    {"businesscentergrp", "businesscenters", "businesscenter", true, "", ""},
    {"cashsettldatebusinesscentergrp", "cashsettldatebusinesscenters", "cashsettldatebusinesscenter", true, "", ""},
    {"cashsettldealergrp", "cashsettldealers", "cashsettldealer", true, "", ""},
    {"cashsettltermgrp", "cashsettlterms", "cashsettlterm", false, "", ""},
    {"clearingaccounttypegrp", "clearingaccounttypes", "clearingaccounttype", true, "", ""},
    {"clearingpriceparametersgrp", "clearingpriceparameters", "clearingpriceparameter", false, "ClearingPriceParameters", "ClearingPriceParameter"},
    {"clrinstgrp", "clearinginstructions", "clrinst", false, "ClearingInstructions", "ClrInst"},
    {"collateralamountgrp", "collateralamounts", "collateralamount", false, "", ""},
    {"collateralreinvestmentgrp", "collateralreinvestments", "collateralreinvestment", false, "", ""},
    {"collinqqualgrp", "collinqqualgrp", "collinqqual", false, "", ""},
    {"commissiondatagrp", "commissions", "commissiondata", true, "Commissions", "CommissionData"},
    {"compidreqgrp", "compidreqgrp", "compidreq", false, "", ""},
    {"compidstatgrp", "compidstatgrp", "compidstat", false, "", ""},
    {"complexeventaveragingobservationgrp", "complexeventaveragingobservations", "complexeventaveragingobservation", false, "", ""},
    {"complexeventcrediteventgrp", "complexeventcreditevents", "complexeventcreditevent", false, "", ""},
    {"complexeventcrediteventqualifiergrp", "complexeventcrediteventqualifiers", "complexeventcrediteventqualifier", true, "", ""},
    {"complexeventcrediteventsourcegrp", "complexeventcrediteventsources", "complexeventcrediteventsource", true, "", ""},
    {"complexeventdatebusinesscentergrp", "complexeventdatebusinesscenters", "complexeventdatebusinesscenter", true, "", ""},
    {"complexeventdates", "complexeventdates", "complexeventdate", false, "", ""},
    {"complexeventperioddategrp", "complexeventperioddatetimes", "complexeventperioddate", true, "ComplexEventPeriodDateTimes", "ComplexEventPeriodDate"},
    {"complexeventperiodgrp", "complexeventperiods", "complexeventperiod", false, "", ""},
    {"complexeventratesourcegrp", "complexeventratesources", "complexeventratesource", true, "", ""},
    {"complexevents", "complexevents", "complexevent", false, "", ""},
    {"complexeventschedulegrp", "complexeventschedules", "complexeventschedule", false, "", ""},
    {"complexeventtimes", "complexeventtimes", "complexeventtime", false, "", ""},
    {"contamtgrp", "contamts", "contamt", false, "", ""},
    {"contragrp", "contrabrokers", "contra", false, "ContraBrokers", "Contra"},
    {"cpctyconfgrp", "capacities", "cpctyconf", false, "Capacities", "CpctyConf"},
    {"deliveryschedulegrp", "deliveryschedules", "deliveryschedule", false, "", ""},
    {"deliveryschedulesettldaygrp", "deliveryschedulesettldays", "deliveryschedulesettlday", true, "", ""},
    {"deliveryschedulesettltimegrp", "deliveryschedulesettltimes", "deliveryschedulesettltime", false, "", ""},
    {"deliverystreamcommoditysourcegrp", "deliverystreamcommoditysources", "deliverystreamcommoditysource", true, "", ""},
    {"deliverystreamcyclegrp", "deliverystreamcycles", "deliverystreamcycle", false, "", ""},
    {"derivativeeventsgrp", "derivativeevents", "derivativeevent", false, "DerivativeEvents", "DerivativeEvent"},
    {"derivativeinstrumentattribute", "derivativeinstrumentattribute", "derivativeinstrumentattribute", true, "", ""},
    {"derivativeinstrumentparties", "derivativeinstrumentparties", "derivativeinstrumentparty", false, "", ""},
    {"derivativeinstrumentpartysubidsgrp", "derivativeinstrumentpartysubids", "derivativeinstrumentpartysubid", true, "DerivativeInstrumentPartySubIDs", "DerivativeInstrumentPartySubID"},
    {"derivativesecurityaltidgrp", "derivativesecurityaltidgrp", "derivativesecurityaltid", true, "", ""},
    {"disclosureinstructiongrp", "disclosureinstructions", "disclosureinstruction", true, "", ""},
    {"dividendaccrualpaymentdatebusinesscentergrp", "dividendaccrualpaymentdatebusinesscenters", "dividendaccrualpaymentdatebusinesscenter", true, "", ""},
    {"dividendfxtriggerdatebusinesscentergrp", "dividendfxtriggerdatebusinesscenters", "dividendfxtriggerdatebusinesscenter", true, "", ""},
    {"dividendperiodbusinesscentergrp", "dividendperiodbusinesscenters", "dividendperiodbusinesscenter", true, "", ""},
    {"dividendperiodgrp", "dividendperiods", "dividendperiod", false, "", ""},
    {"dlvyinstgrp", "dlvyinstgrp", "dlvyinst", true, "", ""},
    {"entitlementattribgrp", "entitlementattribgrp", "entitlementattrib", false, "", ""},
    {"entitlementgrp", "entitlements", "entitlement", false, "", ""},
    {"entitlementtypegrp", "entitlementtypes", "entitlementtype", true, "", ""},
    {"evntgrp", "events", "evnt", false, "Events", "Evnt"},
    {"execallocgrp", "execallocgrp", "execalloc", false, "", ""},
    {"execcollgrp", "execcollgrp", "execcoll", false, "", ""},
    {"execinstrules", "execinstrules", "execinstrule", false, "", ""},
    {"executionaggregationgrp", "executionaggregationgrp", "executionaggregation", false, "", ""},
    {"expirationqty", "expirationqty", "expirationqty", true, "", ""},
    {"extraordinaryeventgrp", "extraordinaryevents", "extraordinaryevent", false, "", ""},
    {"fillsgrp", "fills", "fill", false, "Fills", "Fill"},
    {"financingcontractualdefinitiongrp", "contractualdefinitions", "financingcontractualdefinition", false, "ContractualDefinitions", "FinancingContractualDefinition"},
    {"financingcontractualmatrixgrp", "contractualmatrices", "financingcontractualmatrix", false, "ContractualMatrices", "FinancingContractualMatrix"},
    {"financingtermsupplementgrp", "financingtermsupplements", "financingtermsupplement", false, "", ""},
    {"flexproducteligibilitygrp", "flexproducteligibilities", "flexproducteligibility", false, "", ""},
    {"fundingsourcegrp", "fundingsources", "fundingsource", true, "", ""},
    {"hopgrp", "hops", "hop", false, "", ""},
    {"indexrollmonthgrp", "indexrollmonths", "indexrollmonth", true, "", ""},
    {"individualallocsubqtyattributegrp", "individualallocsubqtyattributes", "individualallocsubqtyattribute", false, "", ""},
    {"instrmtgrp", "instrmtgrp", "instrmt", false, "", ""},
    {"instrmtlegexecgrp", "instrmtlegexecgrp", "instrmtlegexec", false, "", ""},
    {"instrmtleggrp", "instrmtleggrp", "instrmtleg", false, "", ""},
    {"instrmtlegioigrp", "instrmtlegioigrp", "instrmtlegioi", false, "", ""},
    {"instrmtlegseclistgrp", "instrmtlegseclistgrp", "instrmtlegseclist", false, "", ""},
    {"instrmtmatchsidegrp", "instrmtmatchsides", "instrmtmatchside", false, "", ""},
    {"instrmtmdreqgrp", "instrmtmdreqgrp", "instrmtmdreq", false, "", ""},
    {"instrmtstrkpxgrp", "strikes", "instrmtstrkpx", false, "Strikes", "InstrmtStrkPx"},
    {"instrumentparties", "instrumentparties", "instrumentparty", false, "", ""},
    {"instrumentptyssubgrp", "instrumentpartysubids", "instrumentptyssub", false, "InstrumentPartySubIDs", "InstrumentPtysSub"},
    {"instrumentscopegrp", "instrumentscopes", "instrumentscope", true, "", ""},
    {"instrumentscopesecurityaltidgrp", "instrumentscopesecurityaltidgrp", "instrumentscopesecurityaltid", true, "", ""},
    {"ioiqualgrp", "ioiqualifiers", "ioiqual", false, "IOIQualifiers", "IOIQual"},
    {"legadditionaltermbondrefgrp", "legadditionaltermbondrefs", "legadditionaltermbondref", false, "", ""},
    {"legadditionaltermgrp", "legadditionalterms", "legadditionalterm", false, "", ""},
    {"legassetattributegrp", "legassetattributes", "legassetattribute", false, "", ""},
    {"legbusinesscentergrp", "legbusinesscenters", "legbusinesscenter", true, "", ""},
    {"legcashsettldatebusinesscentergrp", "legcashsettldatebusinesscenters", "legcashsettldatebusinesscenter", true, "", ""},
    {"legcashsettldealergrp", "legcashsettldealers", "legcashsettldealer", true, "", ""},
    {"legcashsettltermgrp", "legcashsettlterms", "legcashsettlterm", false, "", ""},
    {"legcomplexeventaveragingobservationgrp", "legcomplexeventaveragingobservations", "legcomplexeventaveragingobservation", false, "", ""},
    {"legcomplexeventcrediteventgrp", "legcomplexeventcreditevents", "legcomplexeventcreditevent", false, "", ""},
    {"legcomplexeventcrediteventqualifiergrp", "legcomplexeventcrediteventqualifiers", "legcomplexeventcrediteventqualifier", true, "", ""},
    {"legcomplexeventcrediteventsourcegrp", "legcomplexeventcrediteventsources", "legcomplexeventcrediteventsource", true, "", ""},
    {"legcomplexeventdatebusinesscentergrp", "legcomplexeventdatebusinesscenters", "legcomplexeventdatebusinesscenter", true, "", ""},
    {"legcomplexeventdates", "legcomplexeventdates", "legcomplexeventdate", false, "", ""},
    {"legcomplexeventperioddategrp", "legcomplexeventperioddatetimes", "legcomplexeventperioddate", true, "LegComplexEventPeriodDateTimes", "LegComplexEventPeriodDate"},
    {"legcomplexeventperiodgrp", "legcomplexeventperiods", "legcomplexeventperiod", false, "", ""},
    {"legcomplexeventratesourcegrp", "legcomplexeventratesources", "legcomplexeventratesource", true, "", ""},
    {"legcomplexevents", "legcomplexevents", "legcomplexevent", false, "", ""},
    {"legcomplexeventschedulegrp", "legcomplexeventschedules", "legcomplexeventschedule", false, "", ""},
    {"legcomplexeventtimes", "legcomplexeventtimes", "legcomplexeventtime", false, "", ""},
    {"legdeliveryschedulegrp", "legdeliveryschedules", "legdeliveryschedule", false, "", ""},
    {"legdeliveryschedulesettldaygrp", "legdeliveryschedulesettldays", "legdeliveryschedulesettlday", true, "", ""},
    {"legdeliveryschedulesettltimegrp", "legdeliveryschedulesettltimes", "legdeliveryschedulesettltime", false, "", ""},
    {"legdeliverystreamcommoditysourcegrp", "legdeliverystreamcommoditysources", "legdeliverystreamcommoditysource", true, "", ""},
    {"legdeliverystreamcyclegrp", "legdeliverystreamcycles", "legdeliverystreamcycle", false, "", ""},
    {"legdividendaccrualpaymentdatebusinesscentergrp", "legdividendaccrualpaymentdatebusinesscenters", "legdividendaccrualpaymentdatebusinesscenter", true, "", ""},
    {"legdividendfxtriggerdatebusinesscentergrp", "legdividendfxtriggerdatebusinesscenters", "legdividendfxtriggerdatebusinesscenter", true, "", ""},
    {"legdividendperiodbusinesscentergrp", "legdividendperiodbusinesscenters", "legdividendperiodbusinesscenter", true, "", ""},
    {"legdividendperiodgrp", "legdividendperiods", "legdividendperiod", false, "", ""},
    {"legevntgrp", "legevents", "legevnt", false, "LegEvents", "LegEvnt"},
    {"legextraordinaryeventgrp", "legextraordinaryevents", "legextraordinaryevent", false, "", ""},
    {"legfinancingcontractualdefinitionsgrp", "legfinancingcontractualdefinitions", "legfinancingcontractualdefinition", false, "LegFinancingContractualDefinitions", "LegFinancingContractualDefinition"},
    {"legfinancingcontractualmatrixgrp", "legcontractualmatrices", "legfinancingcontractualmatrix", false, "LegContractualMatrices", "LegFinancingContractualMatrix"},
    {"legfinancingtermsupplementgrp", "legfinancingtermsupplements", "legfinancingtermsupplement", false, "", ""},
    {"leginstrumentparties", "leginstrumentparties", "leginstrumentparty", false, "", ""},
    {"leginstrumentptyssubgrp", "leginstrumentpartysubids", "leginstrumentptyssub", false, "LegInstrumentPartySubIDs", "LegInstrumentPtysSub"},
    {"legmarketdisruptioneventgrp", "legmarketdisruptionevents", "legmarketdisruptionevent", true, "", ""},
    {"legmarketdisruptionfallbackgrp", "legmarketdisruptionfallbacks", "legmarketdisruptionfallback", false, "", ""},
    {"legmarketdisruptionfallbackreferencepricegrp", "legmarketdisruptionfallbackreferenceprices", "legmarketdisruptionfallbackreferenceprice", false, "", ""},
    {"legoptionexercisebusinesscentergrp", "legoptionexercisebusinesscenters", "legoptionexercisebusinesscenter", true, "", ""},
    {"legoptionexercisedategrp", "legoptionexercisedategrp", "legoptionexercisedate", true, "", ""},
    {"legoptionexerciseexpirationdatebusinesscentergrp", "legoptionexerciseexpirationdatebusinesscenters", "legoptionexerciseexpirationdatebusinesscenter", true, "", ""},
    {"legoptionexerciseexpirationdategrp", "legoptionexerciseexpirationdates", "legoptionexerciseexpirationdate", true, "", ""},
    {"legordgrp", "legordgrp", "legord", false, "", ""},
    {"legpaymentschedulefixingdatebusinesscentergrp", "legpaymentschedulefixingdatebusinesscenters", "legpaymentschedulefixingdatebusinesscenter", true, "", ""},
    {"legpaymentschedulefixingdaygrp", "legpaymentschedulefixingdays", "legpaymentschedulefixingday", false, "", ""},
    {"legpaymentschedulegrp", "legpaymentschedules", "legpaymentschedule", false, "", ""},
    {"legpaymentscheduleinterimexchangedatebusinesscentergrp", "legpaymentscheduleinterimexchangedatebusinesscenters", "legpaymentscheduleinterimexchangedatebusinesscenter", false, "", ""},
    {"legpaymentscheduleratesourcegrp", "legpaymentscheduleratesources", "legpaymentscheduleratesource", true, "", ""},
    {"legpaymentstreamcompoundingdategrp", "legpaymentstreamcompoundingdategrp", "legpaymentstreamcompoundingdate", true, "", ""},
    {"legpaymentstreamcompoundingdatesbusinesscentergrp", "legpaymentstreamcompoundingdatesbusinesscenters", "legpaymentstreamcompoundingdatesbusinesscenter", true, "", ""},
    {"legpaymentstreamfixingdatebusinesscentergrp", "legpaymentstreamfixingdatebusinesscenters", "legpaymentstreamfixingdatebusinesscenter", true, "", ""},
    {"legpaymentstreamfixingdategrp", "legpaymentstreamfixingdates", "legpaymentstreamfixingdate", true, "", ""},
    {"legpaymentstreamformulamathgrp", "legpaymentstreamformulas", "legpaymentstreamformulamath", false, "LegPaymentStreamFormulas", "LegPaymentStreamFormulaMath"},
    {"legpaymentstreaminitialfixingdatebusinesscentergrp", "legpaymentstreaminitialfixingdatebusinesscenters", "legpaymentstreaminitialfixingdatebusinesscenter", true, "", ""},
    {"legpaymentstreamnondeliverablefixingdategrp", "legnondeliverablefixingdates", "legpaymentstreamnondeliverablefixingdate", false, "LegNonDeliverableFixingDates", "LegPaymentStreamNonDeliverableFixingDate"},
    {"legpaymentstreamnondeliverablefixingdatesbusinesscentergrp", "legpaymentstreamnondeliverablefixingdatebusinesscenters", "legpaymentstreamnondeliverablefixingdatesbusinesscenter", true, "LegPaymentStreamNonDeliverableFixingDateBusinessCenters", "LegPaymentStreamNonDeliverableFixingDatesBusinessCenter"},
    {"legpaymentstreampaymentdatebusinesscentergrp", "legpaymentstreampaymentdatebusinesscenters", "legpaymentstreampaymentdatebusinesscenter", true, "", ""},
    {"legpaymentstreampaymentdategrp", "legpaymentstreampaymentdategrp", "legpaymentstreampaymentdate", true, "", ""},
    {"legpaymentstreampricingbusinesscentergrp", "legpaymentstreampricingbusinesscenters", "legpaymentstreampricingbusinesscenter", true, "", ""},
    {"legpaymentstreampricingdategrp", "legpaymentstreampricingdates", "legpaymentstreampricingdate", true, "", ""},
    {"legpaymentstreampricingdaygrp", "legpaymentstreampricingdays", "legpaymentstreampricingday", false, "", ""},
    {"legpaymentstreamresetdatebusinesscentergrp", "legpaymentstreamresetdatebusinesscenters", "legpaymentstreamresetdatebusinesscenter", true, "", ""},
    {"legpaymentstubenddatebusinesscentergrp", "legpaymentstubenddatebusinesscenters", "legpaymentstubenddatebusinesscenter", true, "", ""},
    {"legpaymentstubgrp", "legpaymentstubs", "legpaymentstub", false, "", ""},
    {"legpaymentstubstartdatebusinesscentergrp", "legpaymentstubstartdatebusinesscenters", "legpaymentstubstartdatebusinesscenter", true, "", ""},
    {"legphysicalsettldeliverableobligationgrp", "legphysicalsettldeliverableobligations", "legphysicalsettldeliverableobligation", false, "", ""},
    {"legphysicalsettltermgrp", "legphysicalsettlterms", "legphysicalsettlterm", false, "", ""},
    {"legpositionamountdata", "legpositionamountdata", "legpositionamountdata", true, "", ""},
    {"legpreallocgrp", "legallocs", "legprealloc", false, "LegAllocs", "LegPreAlloc"},
    {"legpricingdatebusinesscentergrp", "legpricingdatebusinesscenters", "legpricingdatebusinesscenter", true, "", ""},
    {"legprotectiontermeventgrp", "legprotectiontermevents", "legprotectiontermevent", false, "", ""},
    {"legprotectiontermeventnewssourcegrp", "legprotectiontermeventnewssources", "legprotectiontermeventnewssource", true, "", ""},
    {"legprotectiontermeventqualifiergrp", "legprotectiontermeventqualifiers", "legprotectiontermeventqualifier", true, "", ""},
    {"legprotectiontermgrp", "legprotectionterms", "legprotectionterm", false, "", ""},
    {"legprotectiontermobligationgrp", "legprotectiontermobligations", "legprotectiontermobligation", false, "", ""},
    {"legprovisioncashsettlpaymentdatebusinesscentergrp", "legprovisioncashsettlpaymentdatebusinesscenters", "legprovisioncashsettlpaymentdatebusinesscenter", true, "", ""},
    {"legprovisioncashsettlpaymentfixeddategrp", "legprovisioncashsettlpaymentfixeddategrp", "legprovisioncashsettlpaymentfixeddate", false, "", ""},
    {"legprovisioncashsettlvaluedatebusinesscentergrp", "legprovisioncashsettlvaluedatebusinesscenters", "legprovisioncashsettlvaluedatebusinesscenter", true, "", ""},
    {"legprovisiondatebusinesscentergrp", "legprovisiondatebusinesscenters", "legprovisiondatebusinesscenter", true, "", ""},
    {"legprovisiongrp", "legprovisions", "legprovision", false, "", ""},
    {"legprovisionoptionexercisebusinesscentergrp", "legprovisionoptionexercisebusinesscenters", "legprovisionoptionexercisebusinesscenter", true, "", ""},
    {"legprovisionoptionexercisefixeddategrp", "legprovisionoptionexercisefixeddates", "legprovisionoptionexercisefixeddate", true, "", ""},
    {"legprovisionoptionexpirationdatebusinesscentergrp", "legprovisionoptionexpirationdatebusinesscenters", "legprovisionoptionexpirationdatebusinesscenter", true, "", ""},
    {"legprovisionoptionrelevantunderlyingdatebusinesscentergrp", "legprovisionoptionrelevantunderlyingdatebusinesscenters", "legprovisionoptionrelevantunderlyingdatebusinesscenter", true, "", ""},
    {"legprovisionparties", "legprovisionparties", "legprovisionparty", false, "", ""},
    {"legprovisionptyssubgrp", "legprovisionpartysubids", "legprovisionptyssub", false, "LegProvisionPartySubIDs", "LegProvisionPtysSub"},
    {"legquotgrp", "legquotgrp", "legquot", false, "", ""},
    {"legquotstatgrp", "legquotstatgrp", "legquotstat", false, "", ""},
    {"legratesource", "legratesources", "legratesource", true, "", ""},
    {"legreturnratedategrp", "legreturnratedates", "legreturnratedate", false, "", ""},
    {"legreturnratefxconversiongrp", "legreturnratefxconversions", "legreturnratefxconversion", false, "", ""},
    {"legreturnrategrp", "legreturnrates", "legreturnrate", false, "", ""},
    {"legreturnrateinformationsourcegrp", "legreturnrateinformationsources", "legreturnrateinformationsource", true, "", ""},
    {"legreturnratepricegrp", "legreturnrateprices", "legreturnrateprice", true, "", ""},
    {"legreturnratevaluationdatebusinesscentergrp", "legreturnratevaluationdatebusinesscenters", "legreturnratevaluationdatebusinesscenter", true, "", ""},
    {"legreturnratevaluationdategrp", "legreturnratevaluationdates", "legreturnratevaluationdate", true, "", ""},
    {"legsecaltidgrp", "legsecaltidgrp", "legsecaltid", false, "", ""},
    {"legsecondaryassetgrp", "legsecondaryassetclasses", "legsecondaryasset", false, "LegSecondaryAssetClasses", "LegSecondaryAsset"},
    {"legsettlmethodelectiondatebusinesscentergrp", "legsettlmethodelectiondatebusinesscenters", "legsettlmethodelectiondatebusinesscenter", true, "", ""},
    {"legsettlratedisruptionfallbackgrp", "legsettlratefallbacks", "legsettlratedisruptionfallback", false, "LegSettlRateFallbacks", "LegSettlRateDisruptionFallback"},
    {"legstipulations", "legstipulations", "legstipulation", false, "", ""},
    {"legstreamassetattributegrp", "legstreamassetattributes", "legstreamassetattribute", false, "", ""},
    {"legstreamcalculationperiodbusinesscentergrp", "legstreamcalculationperiodbusinesscenters", "legstreamcalculationperiodbusinesscenter", true, "", ""},
    {"legstreamcalculationperioddategrp", "legstreamcalculationperioddategrp", "legstreamcalculationperioddate", true, "", ""},
    {"legstreamcommodityaltidgrp", "legstreamcommodityaltids", "legstreamcommodityaltid", true, "", ""},
    {"legstreamcommoditydatasourcegrp", "legstreamcommoditydatasources", "legstreamcommoditydatasource", false, "", ""},
    {"legstreamcommoditysettlbusinesscentergrp", "legstreamcommoditysettlbusinesscenters", "legstreamcommoditysettlbusinesscenter", true, "", ""},
    {"legstreamcommoditysettldaygrp", "legstreamcommoditysettldays", "legstreamcommoditysettlday", true, "", ""},
    {"legstreamcommoditysettlperiodgrp", "legstreamcommoditysettlperiods", "legstreamcommoditysettlperiod", false, "", ""},
    {"legstreamcommoditysettltimegrp", "legstreamcommoditysettltimes", "legstreamcommoditysettltime", false, "", ""},
    {"legstreameffectivedatebusinesscentergrp", "legstreameffectivedatebusinesscenters", "legstreameffectivedatebusinesscenter", true, "", ""},
    {"legstreamfirstperiodstartdatebusinesscentergrp", "legstreamfirstperiodstartdatebusinesscenters", "legstreamfirstperiodstartdatebusinesscenter", true, "", ""},
    {"legstreamgrp", "legstreams", "legstream", false, "", ""},
    {"legstreamterminationdatebusinesscentergrp", "legstreamterminationdatebusinesscenters", "legstreamterminationdatebusinesscenter", true, "", ""},
    {"limitamts", "limitamts", "limitamt", true, "", ""},
    {"linesoftextgrp", "linesoftextgrp", "linesoftext", true, "", ""},
    {"listordgrp", "listordgrp", "listord", false, "", ""},
    {"lottyperules", "lottyperules", "lottyperule", false, "", ""},
    {"mandatoryclearingjurisdictiongrp", "mandatoryclearingjurisdictions", "mandatoryclearingjurisdiction", true, "", ""},
    {"marginamount", "marginamount", "marginamount", true, "", ""},
    {"marginreqmtinqqualgrp", "marginreqmtinqqualgrp", "marginreqmtinqqual", false, "", ""},
    {"marketdatafeedtypes", "marketdatafeedtypes", "marketdatafeedtype", false, "", ""},
    {"marketdisruptioneventgrp", "marketdisruptionevents", "marketdisruptionevent", true, "", ""},
    {"marketdisruptionfallbackgrp", "marketdisruptionfallbacks", "marketdisruptionfallback", false, "", ""},
    {"marketdisruptionfallbackreferencepricegrp", "marketdisruptionfallbackreferenceprices", "marketdisruptionfallbackreferenceprice", false, "", ""},
    {"marketsegmentgrp", "marketsegmentgrp", "marketsegment", false, "", ""},
    {"marketsegmentscopegrp", "marketsegmentscopegrp", "marketsegmentscope", false, "", ""},
    {"matchexceptiongrp", "matchexceptions", "matchexception", false, "", ""},
    {"matchingdatapointgrp", "matchingdatapoints", "matchingdatapoint", false, "", ""},
    {"matchinginstructions", "matchinginstructions", "matchinginstruction", false, "", ""},
    {"matchrules", "matchrules", "matchrule", false, "", ""},
    {"maturityrules", "maturityrules", "maturityrule", false, "", ""},
    {"mdackgrp", "mdackgrp", "mdack", false, "", ""},
    {"mdfullgrp", "mdfullgrp", "mdfull", false, "", ""},
    {"mdincgrp", "mdincgrp", "mdinc", false, "", ""},
    {"mdreqgrp", "mdentrytypes", "mdreq", false, "MDEntryTypes", "MDReq"},
    {"mdrjctgrp", "mdrjctgrp", "mdrjct", false, "", ""},
    {"mdstatisticreqgrp", "mdstatisticreqgrp", "mdstatisticreq", false, "", ""},
    {"mdstatisticrptgrp", "mdstatisticrptgrp", "mdstatisticrpt", false, "", ""},
    {"miscfeesgrp", "miscfees", "miscfee", false, "MiscFees", "MiscFee"},
    {"miscfeessubgrp", "miscfeesubtypes", "miscfeessub", false, "MiscFeeSubTypes", "MiscFeesSub"},
    {"msgtypegrp", "msgtypes", "msgtype", true, "", ""},
    {"nestedinstrumentattribute", "nestedinstrumentattribute", "nestedinstrumentattribute", true, "", ""},
    {"nestedparties", "nestedparties", "nestedparty", false, "", ""},
    {"nestedparties2", "nestedparties2", "nestedparty2", false, "NestedParties2", "NestedParty2"},
    {"nestedparties3", "nestedparties3", "nestedparty3", false, "NestedParties3", "NestedParty3"},
    {"nestedparties4", "nestedparties4", "nestedparty4", false, "NestedParties4", "NestedParty4"},
    {"newsrefgrp", "newsrefids", "newsref", false, "NewsRefIDs", "NewsRef"},
    {"notaffectedmarketsegmentgrp", "notaffectedmarketsegments", "notaffectedmarketsegment", false, "", ""},
    {"notaffectedordgrp", "notaffectedorders", "notaffectedord", false, "NotAffectedOrders", "NotAffectedOrd"},
    {"nstdptys2subgrp", "nested2partysubids", "nstdptys2sub", false, "Nested2PartySubIDs", "NstdPtys2Sub"},
    {"nstdptys3subgrp", "nested3partysubids", "nstdptys3sub", false, "Nested3PartySubIDs", "NstdPtys3Sub"},
    {"nstdptys4subgrp", "nested4partysubids", "nstdptys4sub", false, "Nested4PartySubIDs", "NstdPtys4Sub"},
    {"nstdptyssubgrp", "nestedpartysubids", "nstdptyssub", false, "NestedPartySubIDs", "NstdPtysSub"},
    {"optionexercisebusinesscentergrp", "optionexercisebusinesscenters", "optionexercisebusinesscenter", true, "", ""},
    {"optionexercisedategrp", "optionexercisedategrp", "optionexercisedate", true, "", ""},
    {"optionexerciseexpirationdatebusinesscentergrp", "optionexerciseexpirationdatebusinesscenters", "optionexerciseexpirationdatebusinesscenter", true, "", ""},
    {"optionexerciseexpirationdategrp", "optionexerciseexpirationdates", "optionexerciseexpirationdate", true, "", ""},
    {"ordallocgrp", "ordallocgrp", "ordalloc", false, "", ""},
    {"orderaggregationgrp", "orderaggregationgrp", "orderaggregation", false, "", ""},
    {"orderattributegrp", "orderattributes", "orderattribute", false, "", ""},
    {"orderentryackgrp", "orderentryackgrp", "orderentryack", false, "", ""},
    {"orderentrygrp", "orderentrygrp", "orderentry", false, "", ""},
    {"ordereventgrp", "orderevents", "orderevent", false, "", ""},
    {"ordliststatgrp", "ordliststatgrp", "ordliststat", false, "", ""},
    {"ordtyperules", "ordtyperules", "ordtyperule", false, "", ""},
    {"parties", "parties", "party", false, "", ""},
    {"partydetailackgrp", "partydetailackgrp", "partydetailack", false, "", ""},
    {"partydetailaltidgrp", "partydetailaltidgrp", "partydetailaltid", true, "", ""},
    {"partydetailaltsubgrp", "partydetailaltsubids", "partydetailaltsub", false, "PartyDetailAltSubIDs", "PartyDetailAltSub"},
    {"partydetailgrp", "partydetails", "partydetail", false, "", ""},
    {"partydetailsubgrp", "partydetailsubids", "partydetailsub", false, "PartyDetailSubIDs", "PartyDetailSub"},
    {"partydetailsupdategrp", "partydetailsupdategrp", "partydetailsupdate", false, "", ""},
    {"partyentitlementackgrp", "partyentitlementackgrp", "partyentitlementack", false, "", ""},
    {"partyentitlementgrp", "partyentitlementgrp", "partyentitlement", false, "", ""},
    {"partyentitlementupdategrp", "partyentitlementupdategrp", "partyentitlementupdate", false, "", ""},
    {"partyrelationshipgrp", "partyrelationships", "partyrelationship", true, "", ""},
    {"partyrisklimitsackgrp", "partyrisklimitsackgrp", "partyrisklimitsack", false, "", ""},
    {"partyrisklimitsgrp", "partyrisklimits", "partyrisklimit", false, "PartyRiskLimits", "PartyRiskLimit"},
    {"partyrisklimitsupdategrp", "partyrisklimitsupdategrp", "partyrisklimitsupdate", false, "", ""},
    {"paycollectgrp", "paycollects", "paycollect", false, "", ""},
    {"paymentbusinesscentergrp", "paymentbusinesscenters", "paymentbusinesscenter", true, "", ""},
    {"paymentgrp", "payments", "payment", false, "", ""},
    {"paymentschedulefixingdatebusinesscentergrp", "paymentschedulefixingdatebusinesscenters", "paymentschedulefixingdatebusinesscenter", true, "", ""},
    {"paymentschedulefixingdaygrp", "paymentschedulefixingdays", "paymentschedulefixingday", false, "", ""},
    {"paymentschedulegrp", "paymentschedules", "paymentschedule", false, "", ""},
    {"paymentscheduleinterimexchangedatebusinesscentergrp", "paymentscheduleinterimexchangedatebusinesscenters", "paymentscheduleinterimexchangedatebusinesscenter", false, "", ""},
    {"paymentscheduleratesourcegrp", "paymentscheduleratesources", "paymentscheduleratesource", true, "", ""},
    {"paymentsettlgrp", "paymentsettls", "paymentsettl", false, "", ""},
    {"paymentsettlparties", "paymentsettlparties", "paymentsettlparty", false, "", ""},
    {"paymentsettlptyssubgrp", "paymentsettlpartysubids", "paymentsettlptyssub", false, "PaymentSettlPartySubIDs", "PaymentSettlPtysSub"},
    {"paymentstreamcompoundingdategrp", "paymentstreamcompoundingdategrp", "paymentstreamcompoundingdate", true, "", ""},
    {"paymentstreamcompoundingdatesbusinesscentergrp", "paymentstreamcompoundingdatesbusinesscenters", "paymentstreamcompoundingdatesbusinesscenter", true, "", ""},
    {"paymentstreamfixingdatebusinesscentergrp", "paymentstreamfixingdatebusinesscenters", "paymentstreamfixingdatebusinesscenter", true, "", ""},
    {"paymentstreamfixingdategrp", "paymentstreamfixingdates", "paymentstreamfixingdate", true, "", ""},
    {"paymentstreamformulamathgrp", "paymentstreamformulas", "paymentstreamformulamath", false, "PaymentStreamFormulas", "PaymentStreamFormulaMath"},
    {"paymentstreaminitialfixingdatebusinesscentergrp", "paymentstreaminitialfixingdatebusinesscenters", "paymentstreaminitialfixingdatebusinesscenter", true, "", ""},
    {"paymentstreamnondeliverablefixingdategrp", "nondeliverablefixingdates", "paymentstreamnondeliverablefixingdate", false, "NonDeliverableFixingDates", "PaymentStreamNonDeliverableFixingDate"},
    {"paymentstreamnondeliverablefixingdatesbusinesscentergrp", "paymentstreamnondeliverablefixingdatesbusinesscenters", "paymentstreamnondeliverablefixingdatesbusinesscenter", true, "", ""},
    {"paymentstreampaymentdatebusinesscentergrp", "paymentstreampaymentdatebusinesscenters", "paymentstreampaymentdatebusinesscenter", true, "", ""},
    {"paymentstreampaymentdategrp", "paymentstreampaymentdategrp", "paymentstreampaymentdate", true, "", ""},
    {"paymentstreampricingbusinesscentergrp", "paymentstreampricingbusinesscenters", "paymentstreampricingbusinesscenter", true, "", ""},
    {"paymentstreampricingdategrp", "paymentstreampricingdates", "paymentstreampricingdate", true, "", ""},
    {"paymentstreampricingdaygrp", "paymentstreampricingdays", "paymentstreampricingday", false, "", ""},
    {"paymentstreamresetdatebusinesscentergrp", "paymentstreamresetdatebusinesscenters", "paymentstreamresetdatebusinesscenter", true, "", ""},
    {"paymentstubenddatebusinesscentergrp", "paymentstubenddatebusinesscenters", "paymentstubenddatebusinesscenter", true, "", ""},
    {"paymentstubgrp", "paymentstubs", "paymentstub", false, "", ""},
    {"paymentstubstartdatebusinesscentergrp", "paymentstubstartdatebusinesscenters", "paymentstubstartdatebusinesscenter", true, "", ""},
    {"physicalsettldeliverableobligationgrp", "physicalsettldeliverableobligations", "physicalsettldeliverableobligation", false, "", ""},
    {"physicalsettltermgrp", "physicalsettlterms", "physicalsettlterm", false, "", ""},
    {"positionamountdata", "positionamountdata", "positionamountdata", true, "", ""},
    {"positionqty", "positionqty", "positionqty", true, "", ""},
    {"posundinstrmtgrp", "posundinstrmtgrp", "posundinstrmt", false, "", ""},
    {"preallocgrp", "preallocgrp", "prealloc", false, "", ""},
    {"preallocmleggrp", "preallocmleggrp", "preallocmleg", false, "", ""},
    {"pricemovementgrp", "pricemovements", "pricemovement", false, "", ""},
    {"pricemovementvaluegrp", "pricemovementvalues", "pricemovementvalue", true, "", ""},
    {"pricequalifiergrp", "pricequalifiers", "pricequalifier", true, "", ""},
    {"pricerangerulegrp", "pricerangerules", "pricerangerule", false, "", ""},
    {"pricingdatebusinesscentergrp", "pricingdatebusinesscenters", "pricingdatebusinesscenter", true, "", ""},
    {"protectiontermeventgrp", "protectiontermevents", "protectiontermevent", false, "", ""},
    {"protectiontermeventnewssourcegrp", "protectiontermeventnewssources", "protectiontermeventnewssource", true, "", ""},
    {"protectiontermeventqualifiergrp", "protectiontermeventqualifiers", "protectiontermeventqualifier", true, "", ""},
    {"protectiontermgrp", "protectionterms", "protectionterm", false, "", ""},
    {"protectiontermobligationgrp", "protectiontermobligations", "protectiontermobligation", false, "", ""},
    {"provisioncashsettlpaymentdatebusinesscentergrp", "provisioncashsettlpaymentdatebusinesscenters", "provisioncashsettlpaymentdatebusinesscenter", true, "", ""},
    {"provisioncashsettlpaymentfixeddategrp", "provisioncashsettlpaymentfixeddategrp", "provisioncashsettlpaymentfixeddate", false, "", ""},
    {"provisioncashsettlvaluedatebusinesscentergrp", "provisioncashsettlvaluedatebusinesscenters", "provisioncashsettlvaluedatebusinesscenter", true, "", ""},
    {"provisiondatebusinesscentergrp", "provisiondatebusinesscenters", "provisiondatebusinesscenter", true, "", ""},
    {"provisiongrp", "provisions", "provision", false, "", ""},
    {"provisionoptionexercisebusinesscentergrp", "provisionoptionexercisebusinesscenters", "provisionoptionexercisebusinesscenter", true, "", ""},
    {"provisionoptionexercisefixeddategrp", "provisionoptionexercisefixeddates", "provisionoptionexercisefixeddate", true, "", ""},
    {"provisionoptionexpirationdatebusinesscentergrp", "provisionoptionexpirationdatebusinesscenters", "provisionoptionexpirationdatebusinesscenter", true, "", ""},
    {"provisionoptionrelevantunderlyingdatebusinesscentergrp", "provisionoptionrelevantunderlyingdatebusinesscenters", "provisionoptionrelevantunderlyingdatebusinesscenter", true, "", ""},
    {"provisionparties", "provisionparties", "provisionparty", false, "", ""},
    {"provisionptyssubgrp", "provisionpartysubids", "provisionptyssub", false, "ProvisionPartySubIDs", "ProvisionPtysSub"},
    {"ptyssubgrp", "partysubids", "ptyssub", false, "PartySubIDs", "PtysSub"},
    {"quotcxlentriesgrp", "quotcxlentries", "quotcxlentry", false, "QuotCxlEntries", "QuotCxlEntry"},
    {"quoteattributegrp", "quoteattributes", "quoteattribute", false, "", ""},
    {"quotentryackgrp", "quotentryackgrp", "quotentryack", false, "", ""},
    {"quotentrygrp", "quotentrygrp", "quotentry", false, "", ""},
    {"quotesizerulegrp", "quotesizerules", "quotesizerule", false, "", ""},
    {"quotqualgrp", "quotequalifiers", "quotqual", false, "QuoteQualifiers", "QuotQual"},
    {"quotreqgrp", "quotreqgrp", "quotreq", false, "", ""},
    {"quotreqlegsgrp", "quotreqlegs", "quotreqleg", false, "QuotReqLegs", "QuotReqLeg"},
    {"quotreqrjctgrp", "quotreqrjctgrp", "quotreqrjct", false, "", ""},
    {"quotsetackgrp", "quotsetackgrp", "quotsetack", false, "", ""},
    {"quotsetgrp", "quotsetgrp", "quotset", false, "", ""},
    {"ratesource", "ratesources", "ratesource", true, "", ""},
    {"referencedatadategrp", "referencedatadates", "referencedatadate", true, "", ""},
    {"regulatorytradeidgrp", "regulatorytradeids", "regulatorytradeid", true, "", ""},
    {"relatedinstrumentgrp", "relatedinstruments", "relatedinstrument", false, "", ""},
    {"relatedmarketsegmentgrp", "relatedmarketsegments", "relatedmarketsegment", false, "", ""},
    {"relatedordergrp", "relatedordergrp", "relatedorder", false, "", ""},
    {"relatedpartydetailaltidgrp", "relatedpartydetailaltidgrp", "relatedpartydetailaltid", true, "", ""},
    {"relatedpartydetailaltsubgrp", "relatedpartydetailaltsubids", "relatedpartydetailaltsub", false, "RelatedPartyDetailAltSubIDs", "RelatedPartyDetailAltSub"},
    {"relatedpartydetailgrp", "relatedpartydetailgrp", "relatedpartydetail", false, "", ""},
    {"relatedpartydetailsubgrp", "relatedpartydetailsubids", "relatedpartydetailsub", false, "RelatedPartyDetailSubIDs", "RelatedPartyDetailSub"},
    {"relatedpositiongrp", "relatedpositions", "relatedposition", false, "", ""},
    {"relatedtradegrp", "relatedtrades", "relatedtrade", false, "", ""},
    {"relativevaluegrp", "relativevalues", "relativevalue", true, "", ""},
    {"relsymderivsecgrp", "relsymderivsecgrp", "relsymderivsec", false, "", ""},
    {"relsymderivsecupdgrp", "relsymderivsecupdgrp", "relsymderivsecupd", false, "", ""},
    {"requestedpartyrolegrp", "requestedpartyroles", "requestedpartyrole", true, "", ""},
    {"requestedrisklimittypesgrp", "requestedrisklimittypes", "requestedrisklimittype", false, "RequestedRiskLimitTypes", "RequestedRiskLimitType"},
    {"requestingpartygrp", "requestingpartyids", "requestingparty", false, "RequestingPartyIDs", "RequestingParty"},
    {"requestingpartysubgrp", "requestingpartysubids", "requestingpartysub", false, "RequestingPartySubIDs", "RequestingPartySub"},
    {"returnratedategrp", "returnratedates", "returnratedate", false, "", ""},
    {"returnratefxconversiongrp", "returnratefxconversions", "returnratefxconversion", false, "", ""},
    {"returnrategrp", "returnrates", "returnrate", false, "", ""},
    {"returnrateinformationsourcegrp", "returnrateinformationsources", "returnrateinformationsource", true, "", ""},
    {"returnratepricegrp", "returnrateprices", "returnrateprice", true, "", ""},
    {"returnratevaluationdatebusinesscentergrp", "returnratevaluationdatebusinesscenters", "returnratevaluationdatebusinesscenter", true, "", ""},
    {"returnratevaluationdategrp", "returnratevaluationdates", "returnratevaluationdate", true, "", ""},
    {"rfqreqgrp", "rfqreqgrp", "rfqreq", false, "", ""},
    {"rgstdistinstgrp", "distribinsts", "rgstdistinst", false, "DistribInsts", "RgstDistInst"},
    {"rgstdtlsgrp", "rgstdtls", "rgstdtl", false, "RgstDtls", "RgstDtl"},
    {"riskinstrumentscopegrp", "riskinstrumentscopes", "riskinstrumentscope", false, "", ""},
    {"risklimitsgrp", "risklimits", "risklimit", false, "RiskLimits", "RiskLimit"},
    {"risklimittypesgrp", "risklimittypes", "risklimittype", true, "RiskLimitTypes", "RiskLimitType"},
    {"riskwarninglevelgrp", "riskwarninglevels", "riskwarninglevel", false, "", ""},
    {"rootparties", "rootparties", "rootparty", false, "", ""},
    {"rootsubparties", "rootsubparties", "rootsubparty", false, "", ""},
    {"routinggrp", "routingids", "routing", false, "RoutingIDs", "Routing"},
    {"secaltidgrp", "secaltids", "secaltid", false, "", ""},
    {"seclistgrp", "seclistgrp", "seclist", false, "", ""},
    {"seclstupdrelsymgrp", "seclstupdrelsymgrp", "seclstupdrelsym", false, "", ""},
    {"seclstupdrelsymsleggrp", "seclstupdrelsymsleggrp", "seclstupdrelsymsleg", false, "", ""},
    {"secmassstatgrp", "secmassstatgrp", "secmassstat", false, "", ""},
    {"secondaryassetgrp", "secondaryassetclasses", "secondaryasset", false, "SecondaryAssetClasses", "SecondaryAsset"},
    {"secsizesgrp", "secsizes", "secsize", false, "SecSizes", "SecSize"},
    {"sectypesgrp", "sectypes", "sectype", false, "SecTypes", "SecType"},
    {"securityclassificationgrp", "securityclassifications", "securityclassification", false, "", ""},
    {"securityriskmetricgrp", "securityriskmetrics", "securityriskmetric", false, "", ""},
    {"settldetails", "settldetails", "settldetail", false, "", ""},
    {"settlementamountgrp", "settlementamounts", "settlementamount", true, "", ""},
    {"settlinstgrp", "settlinstgrp", "settlinst", false, "", ""},
    {"settlmethodelectiondatebusinesscentergrp", "settlmethodelectiondatebusinesscenters", "settlmethodelectiondatebusinesscenter", true, "", ""},
    {"settlobligationinstructions", "settlobligationinstructions", "settlobligationinstruction", false, "", ""},
    {"settlparties", "settlparties", "settlparty", false, "", ""},
    {"settlptyssubgrp", "settlpartysubids", "settlptyssub", false, "SettlPartySubIDs", "SettlPtysSub"},
    {"settlratedisruptionfallbackgrp", "settlratefallbacks", "settlratedisruptionfallback", false, "SettlRateFallbacks", "SettlRateDisruptionFallback"},
    {"sidecollateralamountgrp", "sidecollateralamounts", "sidecollateralamount", false, "", ""},
    {"sidecollateralreinvestmentgrp", "sidecollateralreinvestments", "sidecollateralreinvestment", false, "", ""},
    {"sidecrossleggrp", "crosslegs", "sidecrossleg", false, "CrossLegs", "SideCrossLeg"},
    {"sidecrossordcxlgrp", "sidecrossordcxlgrp", "sidecrossordcxl", false, "", ""},
    {"sidecrossordmodgrp", "sidecrossordmodgrp", "sidecrossordmod", false, "", ""},
    {"sideregulatorytradeidgrp", "sideregulatorytradeids", "sideregulatorytradeid", true, "", ""},
    {"sidetrdregts", "sidetrdregts", "sidetrdregts", true, "SideTrdRegTS", "SideTrdRegTS"},
    {"statsindgrp", "statsindicators", "statsind", false, "StatsIndicators", "StatsInd"},
    {"stipulations", "stipulations", "stipulation", false, "", ""},
    {"strategyparametersgrp", "strategyparameters", "strategyparameter", false, "StrategyParameters", "StrategyParameter"},
    {"streamassetattributegrp", "streamassetattributes", "streamassetattribute", false, "", ""},
    {"streamcalculationperiodbusinesscentergrp", "streamcalculationperiodbusinesscenters", "streamcalculationperiodbusinesscenter", true, "", ""},
    {"streamcalculationperioddategrp", "streamcalculationperioddategrp", "streamcalculationperioddate", true, "", ""},
    {"streamcommodityaltidgrp", "streamcommodityaltids", "streamcommodityaltid", true, "", ""},
    {"streamcommoditydatasourcegrp", "streamcommoditydatasources", "streamcommoditydatasource", false, "", ""},
    {"streamcommoditysettlbusinesscentergrp", "streamcommoditysettlbusinesscenters", "streamcommoditysettlbusinesscenter", true, "", ""},
    {"streamcommoditysettldaygrp", "streamcommoditysettldays", "streamcommoditysettlday", true, "", ""},
    {"streamcommoditysettlperiodgrp", "streamcommoditysettlperiods", "streamcommoditysettlperiod", false, "", ""},
    {"streamcommoditysettltimegrp", "streamcommoditysettltimes", "streamcommoditysettltime", false, "", ""},
    {"streameffectivedatebusinesscentergrp", "streameffectivedatebusinesscenters", "streameffectivedatebusinesscenter", true, "", ""},
    {"streamfirstperiodstartdatebusinesscentergrp", "streamfirstperiodstartdatebusinesscenters", "streamfirstperiodstartdatebusinesscenter", true, "", ""},
    {"streamgrp", "streams", "stream", false, "", ""},
    {"streamterminationdatebusinesscentergrp", "streamterminationdatebusinesscenters", "streamterminationdatebusinesscenter", true, "", ""},
    {"strikerules", "strikerules", "strikerule", false, "", ""},
    {"strmasgnreqgrp", "strmasgnreqgrp", "strmasgnreq", false, "", ""},
    {"strmasgnreqinstrmtgrp", "strmasgnreqinstrmtgrp", "strmasgnreqinstrmt", false, "", ""},
    {"strmasgnrptgrp", "strmasgnrptgrp", "strmasgnrpt", false, "", ""},
    {"strmasgnrptinstrmtgrp", "strmasgnrptinstrmtgrp", "strmasgnrptinstrmt", false, "", ""},
    {"targetmarketsegmentgrp", "targetmarketsegments", "targetmarketsegment", false, "", ""},
    {"targetparties", "targetparties", "targetparty", false, "", ""},
    {"targetptyssubgrp", "targetpartysubids", "targetptyssub", false, "TargetPartySubIDs", "TargetPtysSub"},
    {"testgatewaydetailgrp", "testgatewaydetails", "testgatewaydetail", false, "", ""},
    {"testmeasuregrp", "testmeasures", "testmeasure", false, "", ""},
    {"testordergrp", "testorders", "testorder", false, "", ""},
    {"testscenariogrp", "testscenarios", "testscenario", false, "", ""},
    {"testscenarioparametergrp", "testscenarioparameters", "testscenarioparameter", false, "", ""},
    {"teststepgrp", "teststeps", "teststep", false, "", ""},
    {"teststepparametergrp", "teststepparameters", "teststepparameter", false, "", ""},
    {"testsuiteparametergrp", "testsuiteparameters", "testsuiteparameter", false, "", ""},
    {"testsystemmodulegrp", "testsystemmodules", "testsystemmodule", false, "", ""},
    {"throttlemsgtypegrp", "throttlemsgtypegrp", "throttlemsgtype", true, "", ""},
    {"throttleparamsgrp", "throttleparams", "throttleparam", false, "ThrottleParams", "ThrottleParam"},
    {"tickrules", "tickrules", "tickrule", false, "", ""},
    {"timeinforcerules", "timeinforcerules", "timeinforcerule", false, "", ""},
    {"tradeallocamtgrp", "tradeallocamts", "tradeallocamt", true, "", ""},
    {"tradecaplegunderlyingsgrp", "tradecaplegunderlyings", "tradecaplegunderlying", false, "TradeCapLegUnderlyings", "TradeCapLegUnderlying"},
    {"tradepositionqty", "tradepositionqty", "tradepositionqty", true, "", ""},
    {"tradepriceconditiongrp", "tradepriceconditions", "tradepricecondition", true, "", ""},
    {"tradeqtygrp", "tradeqties", "tradeqty", true, "", ""},
    {"tradetypegrp", "tradetypes", "tradetype", true, "", ""},
    {"tradingservicegrp", "tradingservices", "tradingservice", false, "", ""},
    {"tradingsessionrulesgrp", "tradingsessionrulesgrp", "tradingsessionrule", false, "TradingSessionRulesGrp", "TradingSessionRule"},
    {"transactionattributegrp", "transactionattributes", "transactionattribute", false, "", ""},
    {"trdallocgrp", "trdallocgrp", "trdalloc", false, "", ""},
    {"trdcapdtgrp", "dates", "trdcapdt", false, "Dates", "TrdCapDt"},
    {"trdcaprptacksidegrp", "trdcaprptacksidegrp", "trdcaprptackside", false, "", ""},
    {"trdcaprptsidegrp", "trdcaprptsidegrp", "trdcaprptside", false, "", ""},
    {"trdcollgrp", "trades", "trdcoll", false, "Trades", "TrdColl"},
    {"trdgsesgrp", "trdgses", "trdgse", false, "TrdgSes", "TrdgSe"},
    {"trdinstrmtlegexecgrp", "legexecs", "trdinstrmtlegexec", false, "LegExecs", "TrdInstrmtLegExec"},
    {"trdinstrmtleggrp", "trdinstrmtleggrp", "trdinstrmtleg", false, "", ""},
    {"trdmatchsidegrp", "trdmatchsides", "trdmatchside", false, "", ""},
    {"trdregpublicationgrp", "trdregpublications", "trdregpublication", false, "", ""},
    {"trdregtimestamps", "trdregtimestamps", "trdregtimestamp", true, "", ""},
    {"trdrepindicatorsgrp", "trdrepindicators", "trdrepindicator", true, "TrdRepIndicators", "TrdRepIndicator"},
    {"trdsesslstgrp", "tradingsessions", "trdsesslst", false, "TradingSessions", "TrdSessLst"},
    {"underlyingadditionaltermbondrefgrp", "underlyingadditionaltermbondrefs", "underlyingadditionaltermbondref", false, "", ""},
    {"underlyingadditionaltermgrp", "underlyingadditionalterms", "underlyingadditionalterm", false, "", ""},
    {"underlyingamount", "underlyingamount", "underlyingamount", true, "", ""},
    {"underlyingassetattributegrp", "underlyingassetattributes", "underlyingassetattribute", false, "", ""},
    {"underlyingbusinesscentergrp", "underlyingbusinesscenters", "underlyingbusinesscenter", true, "", ""},
    {"underlyingcashsettldatebusinesscentergrp", "underlyingcashsettldatebusinesscenters", "underlyingcashsettldatebusinesscenter", true, "", ""},
    {"underlyingcashsettldealergrp", "underlyingcashsettldealers", "underlyingcashsettldealer", true, "", ""},
    {"underlyingcashsettltermgrp", "underlyingcashsettlterms", "underlyingcashsettlterm", false, "", ""},
    {"underlyingcomplexeventaveragingobservationgrp", "underlyingcomplexeventaveragingobservations", "underlyingcomplexeventaveragingobservation", false, "", ""},
    {"underlyingcomplexeventcrediteventgrp", "underlyingcomplexeventcreditevents", "underlyingcomplexeventcreditevent", false, "", ""},
    {"underlyingcomplexeventcrediteventqualifiergrp", "underlyingcomplexeventcrediteventqualifiers", "underlyingcomplexeventcrediteventqualifier", true, "", ""},
    {"underlyingcomplexeventcrediteventsourcegrp", "underlyingcomplexeventcrediteventsources", "underlyingcomplexeventcrediteventsource", true, "", ""},
    {"underlyingcomplexeventdatebusinesscentergrp", "underlyingcomplexeventdatebusinesscenters", "underlyingcomplexeventdatebusinesscenter", true, "", ""},
    {"underlyingcomplexeventdates", "underlyingcomplexeventdates", "underlyingcomplexeventdate", false, "", ""},
    {"underlyingcomplexeventperioddategrp", "underlyingcomplexeventperioddatetimes", "underlyingcomplexeventperioddate", true, "UnderlyingComplexEventPeriodDateTimes", "UnderlyingComplexEventPeriodDate"},
    {"underlyingcomplexeventperiodgrp", "underlyingcomplexeventperiods", "underlyingcomplexeventperiod", false, "", ""},
    {"underlyingcomplexeventratesourcegrp", "underlyingcomplexeventratesources", "underlyingcomplexeventratesource", true, "", ""},
    {"underlyingcomplexevents", "underlyingcomplexevents", "underlyingcomplexevent", false, "", ""},
    {"underlyingcomplexeventschedulegrp", "underlyingcomplexeventschedules", "underlyingcomplexeventschedule", false, "", ""},
    {"underlyingcomplexeventtimes", "underlyingcomplexeventtimes", "underlyingcomplexeventtime", false, "", ""},
    {"underlyingdeliveryschedulegrp", "underlyingdeliveryschedules", "underlyingdeliveryschedule", false, "", ""},
    {"underlyingdeliveryschedulesettldaygrp", "underlyingdeliveryschedulesettldays", "underlyingdeliveryschedulesettlday", true, "", ""},
    {"underlyingdeliveryschedulesettltimegrp", "underlyingdeliveryschedulesettltimes", "underlyingdeliveryschedulesettltime", false, "", ""},
    {"underlyingdeliverystreamcommoditysourcegrp", "underlyingdeliverystreamcommoditysources", "underlyingdeliverystreamcommoditysource", true, "", ""},
    {"underlyingdeliverystreamcyclegrp", "underlyingdeliverystreamcycles", "underlyingdeliverystreamcycle", false, "", ""},
    {"underlyingdividendaccrualpaymentdatebusinesscentergrp", "underlyingdividendaccrualpaymentdatebusinesscenters", "underlyingdividendaccrualpaymentdatebusinesscenter", true, "", ""},
    {"underlyingdividendfxtriggerdatebusinesscentergrp", "underlyingdividendfxtriggerdatebusinesscenters", "underlyingdividendfxtriggerdatebusinesscenter", true, "", ""},
    {"underlyingdividendpaymentgrp", "underlyingdividendpayments", "underlyingdividendpayment", false, "", ""},
    {"underlyingdividendperiodbusinesscentergrp", "underlyingdividendperiodbusinesscenters", "underlyingdividendperiodbusinesscenter", true, "", ""},
    {"underlyingdividendperiodgrp", "underlyingdividendperiods", "underlyingdividendperiod", false, "", ""},
    {"underlyingevntgrp", "underlyingevents", "underlyingevnt", false, "UnderlyingEvents", "UnderlyingEvnt"},
    {"underlyingextraordinaryeventgrp", "underlyingextraordinaryevents", "underlyingextraordinaryevent", false, "", ""},
    {"underlyinglegsecurityaltidgrp", "underlyinglegsecurityaltidgrp", "underlyinglegsecurityaltid", true, "", ""},
    {"underlyingmarketdisruptioneventgrp", "underlyingmarketdisruptionevents", "underlyingmarketdisruptionevent", true, "", ""},
    {"underlyingmarketdisruptionfallbackgrp", "underlyingmarketdisruptionfallbacks", "underlyingmarketdisruptionfallback", false, "", ""},
    {"underlyingmarketdisruptionfallbackreferencepricegrp", "underlyingmarketdisruptionfallbackreferenceprices", "underlyingmarketdisruptionfallbackreferenceprice", false, "", ""},
    {"underlyingoptionexercisebusinesscentergrp", "underlyingoptionexercisebusinesscenters", "underlyingoptionexercisebusinesscenter", true, "", ""},
    {"underlyingoptionexercisedategrp", "underlyingoptionexercisedategrp", "underlyingoptionexercisedate", true, "", ""},
    {"underlyingoptionexerciseexpirationdatebusinesscentergrp", "underlyingoptionexerciseexpirationdatebusinesscenters", "underlyingoptionexerciseexpirationdatebusinesscenter", true, "", ""},
    {"underlyingoptionexerciseexpirationdategrp", "underlyingoptionexerciseexpirationdates", "underlyingoptionexerciseexpirationdate", true, "", ""},
    {"underlyingpaymentschedulefixingdatebusinesscentergrp", "underlyingpaymentschedulefixingdatebusinesscenters", "underlyingpaymentschedulefixingdatebusinesscenter", true, "", ""},
    {"underlyingpaymentschedulefixingdaygrp", "underlyingpaymentschedulefixingdays", "underlyingpaymentschedulefixingday", false, "", ""},
    {"underlyingpaymentschedulegrp", "underlyingpaymentschedules", "underlyingpaymentschedule", false, "", ""},
    {"underlyingpaymentscheduleinterimexchangedatebusinesscentergrp", "underlyingpaymentscheduleinterimexchangedatebusinesscenters", "underlyingpaymentscheduleinterimexchangedatebusinesscenter", false, "", ""},
    {"underlyingpaymentscheduleratesourcegrp", "underlyingpaymentscheduleratesources", "underlyingpaymentscheduleratesource", true, "", ""},
    {"underlyingpaymentstreamcompoundingdategrp", "underlyingpaymentstreamcompoundingdategrp", "underlyingpaymentstreamcompoundingdate", true, "", ""},
    {"underlyingpaymentstreamcompoundingdatesbusinesscentergrp", "underlyingpaymentstreamcompoundingdatesbusinesscenters", "underlyingpaymentstreamcompoundingdatesbusinesscenter", true, "", ""},
    {"underlyingpaymentstreamfixingdatebusinesscentergrp", "underlyingpaymentstreamfixingdatebusinesscenters", "underlyingpaymentstreamfixingdatebusinesscenter", true, "", ""},
    {"underlyingpaymentstreamfixingdategrp", "underlyingpaymentstreamfixingdates", "underlyingpaymentstreamfixingdate", true, "", ""},
    {"underlyingpaymentstreamformulamathgrp", "underlyingpaymentstreamformulas", "underlyingpaymentstreamformulamath", false, "UnderlyingPaymentStreamFormulas", "UnderlyingPaymentStreamFormulaMath"},
    {"underlyingpaymentstreaminitialfixingdatebusinesscentergrp", "underlyingpaymentstreaminitialfixingdatebusinesscenters", "underlyingpaymentstreaminitialfixingdatebusinesscenter", true, "", ""},
    {"underlyingpaymentstreamnondeliverablefixingdategrp", "underlyingnondeliverablefixingdates", "underlyingpaymentstreamnondeliverablefixingdate", false, "UnderlyingNonDeliverableFixingDates", "UnderlyingPaymentStreamNonDeliverableFixingDate"},
    {"underlyingpaymentstreamnondeliverablefixingdatesbusinesscentergrp", "underlyingpaymentstreamnondeliverablefixingdatesbizcenters", "underlyingpaymentstreamnondeliverablefixingdatesbusinesscenter", true, "UnderlyingPaymentStreamNonDeliverableFixingDatesBizCenters", "UnderlyingPaymentStreamNonDeliverableFixingDatesBusinessCenter"},
    {"underlyingpaymentstreampaymentdatebusinesscentergrp", "underlyingpaymentstreampaymentdatebusinesscenters", "underlyingpaymentstreampaymentdatebusinesscenter", true, "", ""},
    {"underlyingpaymentstreampaymentdategrp", "underlyingpaymentstreampaymentdategrp", "underlyingpaymentstreampaymentdate", true, "", ""},
    {"underlyingpaymentstreampricingbusinesscentergrp", "underlyingpaymentstreampricingbusinesscenters", "underlyingpaymentstreampricingbusinesscenter", true, "", ""},
    {"underlyingpaymentstreampricingdategrp", "underlyingpaymentstreampricingdates", "underlyingpaymentstreampricingdate", true, "", ""},
    {"underlyingpaymentstreampricingdaygrp", "underlyingpaymentstreampricingdays", "underlyingpaymentstreampricingday", false, "", ""},
    {"underlyingpaymentstreamresetdatebusinesscentergrp", "underlyingpaymentstreamresetdatebusinesscenters", "underlyingpaymentstreamresetdatebusinesscenter", true, "", ""},
    {"underlyingpaymentstubenddatebusinesscentergrp", "underlyingpaymentstubenddatebusinesscenters", "underlyingpaymentstubenddatebusinesscenter", true, "", ""},
    {"underlyingpaymentstubgrp", "underlyingpaymentstubs", "underlyingpaymentstub", false, "", ""},
    {"underlyingpaymentstubstartdatebusinesscentergrp", "underlyingpaymentstubstartdatebusinesscenters", "underlyingpaymentstubstartdatebusinesscenter", true, "", ""},
    {"underlyingphysicalsettldeliverableobligationgrp", "underlyingphysicalsettldeliverableobligations", "underlyingphysicalsettldeliverableobligation", false, "", ""},
    {"underlyingphysicalsettltermgrp", "underlyingphysicalsettlterms", "underlyingphysicalsettlterm", false, "", ""},
    {"underlyingpricingdatebusinesscentergrp", "underlyingpricingdatebusinesscenters", "underlyingpricingdatebusinesscenter", true, "", ""},
    {"underlyingprotectiontermeventgrp", "underlyingprotectiontermevents", "underlyingprotectiontermevent", false, "", ""},
    {"underlyingprotectiontermeventnewssourcegrp", "underlyingprotectiontermeventnewssources", "underlyingprotectiontermeventnewssource", true, "", ""},
    {"underlyingprotectiontermeventqualifiergrp", "underlyingprotectiontermeventqualifiers", "underlyingprotectiontermeventqualifier", true, "", ""},
    {"underlyingprotectiontermgrp", "underlyingprotectionterms", "underlyingprotectionterm", false, "", ""},
    {"underlyingprotectiontermobligationgrp", "underlyingprotectiontermobligations", "underlyingprotectiontermobligation", false, "", ""},
    {"underlyingprovisioncashsettlpaymentdatebusinesscentergrp", "underlyingprovisioncashsettlpaymentdatebusinesscenters", "underlyingprovisioncashsettlpaymentdatebusinesscenter", true, "", ""},
    {"underlyingprovisioncashsettlpaymentfixeddategrp", "underlyingprovisioncashsettlpaymentfixeddategrp", "underlyingprovisioncashsettlpaymentfixeddate", false, "", ""},
    {"underlyingprovisioncashsettlvaluedatebusinesscentergrp", "underlyingprovisioncashsettlvaluedatebusinesscenters", "underlyingprovisioncashsettlvaluedatebusinesscenter", true, "", ""},
    {"underlyingprovisiondatebusinesscentergrp", "underlyingprovisiondatebusinesscenters", "underlyingprovisiondatebusinesscenter", true, "", ""},
    {"underlyingprovisiongrp", "underlyingprovisions", "underlyingprovision", false, "", ""},
    {"underlyingprovisionoptionexercisebusinesscentergrp", "underlyingprovisionoptionexercisebusinesscenters", "underlyingprovisionoptionexercisebusinesscenter", true, "", ""},
    {"underlyingprovisionoptionexercisefixeddategrp", "underlyingprovisionoptionexercisefixeddates", "underlyingprovisionoptionexercisefixeddate", true, "", ""},
    {"underlyingprovisionoptionexpirationdatebusinesscentergrp", "underlyingprovisionoptionexpirationdatebusinesscenters", "underlyingprovisionoptionexpirationdatebusinesscenter", true, "", ""},
    {"underlyingprovisionoptionrelevantunderlyingdatebusinesscentergrp", "underlyingprovisionoptionrelevantunderlyingdatebusinesscenters", "underlyingprovisionoptionrelevantunderlyingdatebusinesscenter", true, "", ""},
    {"underlyingprovisionparties", "underlyingprovisionparties", "underlyingprovisionparty", false, "", ""},
    {"underlyingprovisionptyssubgrp", "underlyingprovisionpartysubids", "underlyingprovisionptyssub", false, "UnderlyingProvisionPartySubIDs", "UnderlyingProvisionPtysSub"},
    {"underlyingratespreadstepgrp", "underlyingratespreadsteps", "underlyingratespreadstep", false, "", ""},
    {"underlyingreturnratedategrp", "underlyingreturnratedates", "underlyingreturnratedate", false, "", ""},
    {"underlyingreturnratefxconversiongrp", "underlyingreturnratefxconversions", "underlyingreturnratefxconversion", false, "", ""},
    {"underlyingreturnrategrp", "underlyingreturnrates", "underlyingreturnrate", false, "", ""},
    {"underlyingreturnrateinformationsourcegrp", "underlyingreturnrateinformationsources", "underlyingreturnrateinformationsource", true, "", ""},
    {"underlyingreturnratepricegrp", "underlyingreturnrateprices", "underlyingreturnrateprice", true, "", ""},
    {"underlyingreturnratevaluationdatebusinesscentergrp", "underlyingreturnratevaluationdatebusinesscenters", "underlyingreturnratevaluationdatebusinesscenter", true, "", ""},
    {"underlyingreturnratevaluationdategrp", "underlyingreturnratevaluationdates", "underlyingreturnratevaluationdate", true, "", ""},
    {"underlyingsecondaryassetgrp", "underlyingsecondaryassetclasses", "underlyingsecondaryasset", false, "UnderlyingSecondaryAssetClasses", "UnderlyingSecondaryAsset"},
    {"underlyingsettlmethodelectiondatebusinesscentergrp", "underlyingsettlmethodelectiondatebusinesscenters", "underlyingsettlmethodelectiondatebusinesscenter", true, "", ""},
    {"underlyingsettlratedisruptionfallbackgrp", "underlyingsettlratefallbacks", "underlyingsettlratedisruptionfallback", false, "UnderlyingSettlRateFallbacks", "UnderlyingSettlRateDisruptionFallback"},
    {"underlyingstipulations", "underlyingstipulations", "underlyingstipulation", false, "", ""},
    {"underlyingstreamassetattributegrp", "underlyingstreamassetattributes", "underlyingstreamassetattribute", false, "", ""},
    {"underlyingstreamcalculationperiodbusinesscentergrp", "underlyingstreamcalculationperiodbusinesscenters", "underlyingstreamcalculationperiodbusinesscenter", true, "", ""},
    {"underlyingstreamcalculationperioddategrp", "underlyingstreamcalculationperioddategrp", "underlyingstreamcalculationperioddate", true, "", ""},
    {"underlyingstreamcommodityaltidgrp", "underlyingstreamcommodityaltids", "underlyingstreamcommodityaltid", true, "", ""},
    {"underlyingstreamcommoditydatasourcegrp", "underlyingstreamcommoditydatasources", "underlyingstreamcommoditydatasource", false, "", ""},
    {"underlyingstreamcommoditysettlbusinesscentergrp", "underlyingstreamcommoditysettlbusinesscenters", "underlyingstreamcommoditysettlbusinesscenter", true, "", ""},
    {"underlyingstreamcommoditysettldaygrp", "underlyingstreamcommoditysettldays", "underlyingstreamcommoditysettlday", true, "", ""},
    {"underlyingstreamcommoditysettlperiodgrp", "underlyingstreamcommoditysettlperiods", "underlyingstreamcommoditysettlperiod", false, "", ""},
    {"underlyingstreamcommoditysettltimegrp", "underlyingstreamcommoditysettltimes", "underlyingstreamcommoditysettltime", false, "", ""},
    {"underlyingstreameffectivedatebusinesscentergrp", "underlyingstreameffectivedatebusinesscenters", "underlyingstreameffectivedatebusinesscenter", true, "", ""},
    {"underlyingstreamfirstperiodstartdatebusinesscentergrp", "underlyingstreamfirstperiodstartdatebusinesscenters", "underlyingstreamfirstperiodstartdatebusinesscenter", true, "", ""},
    {"underlyingstreamgrp", "underlyingstreams", "underlyingstream", false, "", ""},
    {"underlyingstreamterminationdatebusinesscentergrp", "underlyingstreamterminationdatebusinesscenters", "underlyingstreamterminationdatebusinesscenter", true, "", ""},
    {"undinstrmtcollgrp", "undinstrmtcollgrp", "undinstrmtcoll", false, "", ""},
    {"undinstrmtgrp", "undinstrmtgrp", "undinstrmt", false, "", ""},
    {"undlyinstrumentparties", "undlyinstrumentparties", "undlyinstrumentparty", false, "", ""},
    {"undlyinstrumentptyssubgrp", "undlyinstrumentpartysubids", "undlyinstrumentptyssub", false, "UndlyInstrumentPartySubIDs", "UndlyInstrumentPtysSub"},
    {"undsecaltidgrp", "undsecaltidgrp", "undsecaltid", false, "", ""},
    {"usernamegrp", "usernames", "username", true, "", ""},
    {"valuechecksgrp", "valuechecks", "valuecheck", false, "ValueChecks", "ValueCheck"},
}};

}  // namespace

}  // namespace kestrum::fix
