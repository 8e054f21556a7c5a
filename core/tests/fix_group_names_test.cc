#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/group_names.h"
#include "kestrum/string/fold.h"

namespace {

using namespace kestrum;
using datatype::DataTypeKindTag;

// A counter named in small letters and displayed as the dictionary spells it.
Field counter(std::string_view display) {
  Field f = field::new_field(string::ascii_lowercase(display), DataType::of(DataTypeKindTag::Int32), true);
  EXPECT_TRUE(field::set_display(f, display).has_value());
  return f;
}

TEST(FixGroupNames, SingularsKeepTheWordsOwnLetters) {
  struct Case {
    const char* word;
    const char* singular;
  };
  const Case cases[] = {
      {"Parties", "Party"},      {"Classes", "Class"},   {"Boxes", "Box"},        {"Matches", "Match"},
      {"Wishes", "Wish"},        {"Buzzes", "Buzz"},     {"Ties", "Tie"},         {"Legs", "Leg"},
      {"IDs", "ID"},             {"Hop", "Hop"},         {"s", ""},               {"", ""},
      {"Status", "Status"},      {"Basis", "Basis"},     {"Class", "Class"},      {"LegNews", "LegNews"},
      {"TimeSeries", "TimeSeries"}, {"Species", "Species"}, {"ies", "ie"},       {"Dies", "Die"},
      // Irregular endings and the exceptions are read in any case; the rest in small letters only.
      {"ContractualMatrices", "ContractualMatrix"}, {"INDICES", "Index"}, {"VERTICES", "Vertex"},
      {"NEWS", "NEWS"},          {"PARTIES", "PARTIES"}, {"STATUs", "STATUs"},   {"Xes", "Xe"},
  };
  for (const Case& c : cases) EXPECT_EQ(fix::singular_of(c.word), c.singular) << c.word;
}

TEST(FixGroupNames, PluralsAreWordsWithAnotherSingular) {
  struct Case {
    const char* word;
    bool plural;
  };
  const Case cases[] = {{"Parties", true}, {"Parties2", true}, {"Hops", true},      {"Hop", false},
                        {"Status", false}, {"RatesOfX", true}, {"RatesOfReturn", true}, {"Legs2", true}, {"Leg2", false}, {"RatesOfx", false}, {"Grp", false},
                        {"2", false},      {"", false}};
  for (const Case& c : cases) EXPECT_EQ(fix::is_plural(c.word), c.plural) << c.word;
}

TEST(FixGroupNames, StandardComponentsAndDerivedGroups) {
  struct Case {
    const char* counter;
    std::optional<std::string_view> component;
    fix::GroupNames names;
  };
  const Case cases[] = {
      // Table rows: the component's own list name, a plural list, an entry
      // that ends in "component", and a row whose names follow no pattern.
      {"NoPartyIDs", "Parties", {"parties", "Parties", "party", "Party"}},
      {"NoSecurityAltID", "SecAltIDGrp", {"secaltids", "SecAltIDs", "secaltid", "SecAltID"}},
      {"NoTradeQty", "TradeQtyGrp", {"tradeqties", "TradeQties", "tradeqtycomponent", "TradeQty"}},
      {"NoMDEntryTypes", "MDReqGrp", {"mdentrytypes", "MDEntryTypes", "mdreq", "MDReq"}},
      {"NoNested2PartyIDs", "nestedparties2", {"nestedparties2", "NestedParties2", "nestedparty2", "NestedParty2"}},
      {"NoTrdgSesGrp", "TradingSessionRulesGrp",
       {"tradingsessionrulesgrp", "TradingSessionRulesGrp", "tradingsessionrule", "TradingSessionRule"}},
      {"NoDlrs", "CashSettlDealerGrp", {"cashsettldealers", "CashSettlDealers", "cashsettldealercomponent", "CashSettlDealer"}},
      {"NoTickRules", "TickRules", {"tickrules", "TickRules", "tickrule", "TickRule"}},
      // The table is read in small letters and keeps the caller's spelling.
      {"NoPartyIDs", "parties", {"parties", "parties", "party", "party"}},
      // Groups the table does not know derive their names from the counter.
      {"NoHops", std::nullopt, {"hops", "Hops", "hop", "Hop"}},
      {"NoPartyIDs", std::nullopt, {"parties", "Parties", "party", "Party"}},
      {"NoNestedPartyIDs", std::nullopt, {"nestedparties", "NestedParties", "nestedparty", "NestedParty"}},
      {"NoSecurityAltID", std::nullopt, {"secaltids", "SecAltIDs", "secaltid", "SecAltID"}},
      {"NoSecurityAltID", "SecurityAltID", {"secaltids", "SecAltIDs", "securityaltid", "SecurityAltID"}},
      {"Field17", std::nullopt, {"field17grp", "Field17Grp", "field17", "Field17"}},
      {"NoLegStuffs", "LegStuffGrp", {"legstuffs", "LegStuffs", "legstuff", "LegStuff"}},
      {"NoThing", "ThingGrp", {"thinggrp", "ThingGrp", "thing", "Thing"}},
      {"NoBoxes", "BoxesGrp", {"boxes", "Boxes", "box", "Box"}},
      {"NoRates2", "Rates2", {"rates2", "Rates2", "rate2", "Rate2"}},
      {"NestedPartyIDs3", std::nullopt, {"nestedparties3", "NestedParties3", "nestedparty3", "NestedParty3"}},
      {"Quote", std::nullopt, {"quotegrp", "QuoteGrp", "quote", "Quote"}},
      {"Notes", std::nullopt, {"tes", "tes", "te", "te"}},
      // Only a capital N and a small o make a counter's prefix (a VIveva
      // counter, named in small letters, keeps its whole name).
      {"nopartyids", std::nullopt, {"nopartyids", "nopartyids", "nopartyid", "nopartyid"}},
      {"NOHops", std::nullopt, {"nohops", "NOHops", "nohop", "NOHop"}},
      // A derived list name that spells a table key takes the row's folded list name.
      {"NoInstrmtStrkPx", std::nullopt, {"strikes", "InstrmtStrkPxGrp", "instrmtstrkpx", "InstrmtStrkPx"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fix::group_names(counter(c.counter), c.component), c.names)
        << c.counter << " " << c.component.value_or("<none>");
}

TEST(FixGroupNames, EntryNames) { EXPECT_EQ(fix::group_names(counter("NoLegs")).entry, "leg"); }

}  // namespace
