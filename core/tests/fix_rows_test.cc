/*
 * Checks the conversions between delimited tag=value lines, messages, rows with one cell per
 * column, and the residual list of entries that no column holds. A line is parsed into a message,
 * into_schema_row lays it out under a root struct derived from a registry, and cells are then
 * looked up by column name; message_from_row runs the same path backwards. The codec that parses
 * and the root that shapes the row have to come from the same registry, which is why the shared
 * helpers all go through one codec. The last tests leave out parsing and hand built scalars
 * straight to the entry reader and the row shaping calls.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/fixed_row.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/rows.h"
#include "kestrum/scalar/containers.h"
#include "fix_registry_fixture.h"

namespace {

using namespace kestrum;

using fix_testing::scalar;

// Tests depend on what is left out here as much as on what is registered: tags 9 and 10 get no
// field, so both turn up among the residual entries. Adding either one changes the lists those
// tests expect. Tag 52 is not registered here either, yet the expected residual lists do not
// contain it.
std::shared_ptr<fix::FixRegistry> dictionary() {
  fix::FixRegistry r = fix::FixRegistry::make();
  const std::pair<const char*, const char*> fields[] = {
      {"BeginString", "8"}, {"MsgType", "35"}, {"SenderCompID", "49"}, {"TargetCompID", "56"}, {"ClOrdID", "11"},
      {"Symbol", "55"},     {"Side", "54"},    {"OrdType", "40"},      {"Text", "58"},         {"PartyID", "448"},
      {"PartyIDSource", "447"}};
  for (auto [name, tag] : fields) {
    auto done = r.insert_field(scalar(name, "utf8", {{"FIX:tag", tag}}));
    EXPECT_TRUE(done.has_value()) << name << ": " << (done ? "" : done.error().message());
  }
  (void)r.insert_field(scalar("MsgSeqNum", "uint64", {{"FIX:tag", "34"}}));
  (void)r.insert_field(scalar("OrderQty", "decimal(18,4)", {{"FIX:tag", "38"}}));
  (void)r.insert_field(scalar("Price", "decimal(18,4)", {{"FIX:tag", "44"}}));
  (void)r.insert_field(scalar("NoPartyIDs", "int32", {{"FIX:tag", "453"}}));
  (void)r.insert_field(scalar("PartyRole", "int32", {{"FIX:tag", "452"}}));
  (void)r.insert_field(fix_testing::group("Parties",
                                          {scalar("PartyID", "utf8", {{"FIX:tag", "448"}}),
                                           scalar("PartyIDSource", "utf8", {{"FIX:tag", "447"}}),
                                           scalar("PartyRole", "int32", {{"FIX:tag", "452"}})},
                                          {{"FIX:counter", "453"}}));
  return std::make_shared<fix::FixRegistry>(std::move(r));
}

// The registry is built on the first call and kept in a function-local static, so each later call
// wraps the same one. Roots from fixed() and messages from read() therefore agree on fields and
// tags.
fix::CodecOptions own_codec() {
  static auto registry = dictionary();
  return fix::new_codec_options(registry);
}

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void. The message
// is moved out whatever the check says, so pass only lines that parse.
fix::FixMsg read(const std::string& line) {
  auto m = fix::parse_fix_line(own_codec(), line);
  EXPECT_TRUE(m.has_value()) << line << ": " << (m ? "" : m.error().message());
  return std::move(*m);
}

Field fixed() {
  auto root = fix::fixed_root(*own_codec().registry, "fix");
  EXPECT_TRUE(root.has_value());
  return *root;
}

// Finds the index by exact name, which spares tests from relying on column order. When nothing
// matches, it records a failure listing the columns there are and returns 0, so the calling test
// runs on against the first column.
std::size_t column(const Field& root, std::string_view name) {
  std::span<const Field> cols = root.dtype().struct_fields();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].name().view() == name) return i;
  std::string all;
  for (const Field& f : cols) all += std::string(f.name().view()) + ",";
  ADD_FAILURE() << "no column " << name << " in " << all;
  return 0;
}

// A null cell and a cell that holds no text both come back as nullopt, so comparing the result
// with a string fails for either one. The text is copied, so the result does not depend on the
// row.
std::optional<std::string> text_at(const Scalar& row, std::size_t i) {
  const Scalar& v = row.serie_items()[i];
  if (v.is_null()) return std::nullopt;
  auto t = scalar::scalar_text(v);
  return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
}

// The lengths and checksums in these lines (9=0, 10=000) are placeholders that the parser has to
// accept. The second party states no 447, and 5000 is a tag the dictionary does not register, so
// one line covers plain columns, an uneven group and residual content.
constexpr const char* kOrder =
    "8=FIX.4.4|9=0|35=D|34=7|49=BUY|56=SELL|52=20240131-12:00:00.000|11=ORD-1|55=ABC|54=1|38=100|44=10.5|"
    "40=2|453=2|448=P1|447=D|452=1|448=P2|452=3|5000=custom|58=hello|10=000|";

TEST(FixRows, ColumnsFollowTagsAndResidualKeepsTheRest) {
  Field root = fixed();
  fix::FixMsg m = read(kOrder);
  auto row = fix::into_schema_row(m, root);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(text_at(*row, column(root, "ClOrdID")), "ORD-1");
  EXPECT_EQ(text_at(*row, column(root, "Symbol")), "ABC");
  EXPECT_EQ(text_at(*row, column(root, "Text")), "hello");
  EXPECT_EQ(text_at(*row, column(root, "BeginString")), "FIX.4.4");
  // The unknown tag 5000 has no column: it alone stays residual.
  const Scalar& residual = row->serie_items()[column(root, "fixentries")];
  auto entries = fix::read_arrival_entries(residual);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<int32_t> tags;
  for (const auto& e : *entries) tags.push_back(e.tag);
  // Looks for single tags instead of comparing the whole list, since 9 and 10 have no column in
  // this dictionary and are residual too. Tag 11 must be absent because ClOrdID already holds it.
  EXPECT_NE(std::ranges::find(tags, 5000), tags.end());
  EXPECT_EQ(std::ranges::find(tags, 11), tags.end());
  // The count cell has to agree with the list beside it, as an i32.
  EXPECT_EQ(row->serie_items()[column(root, "nofixentries")], Scalar::i32(int32_t(entries->size())));
}

// Many entries, the columns' own among them: only those without a column stay residual.
TEST(FixRows, ResidualOfAMessageOfManyEntries) {
  Field root = fixed();
  // Runs the same check with a short and a long message, so the outcome must not depend on how
  // many entries there are.
  for (int extra : {3, 80}) {
    SCOPED_TRACE(extra);
    std::string line = "8=FIX.4.4|9=0|35=D|34=7|49=BUY|56=SELL|52=20240131-12:00:00.000|";
    // The unknown tags go in ahead of 11 and 55, so columns have to be filled from fields that
    // arrive after them. With extra = 3 this adds 5001=v0, 5002=v1 and 5003=v2, and the residual
    // tags must be 9, 5001, 5002, 5003, 10.
    for (int i = 0; i < extra; ++i) line += std::to_string(5001 + i) + "=v" + std::to_string(i) + "|";
    line += "11=ORD-1|55=ABC|10=000|";
    fix::FixMsg m = read(line);
    auto row = fix::into_schema_row(m, root);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(text_at(*row, column(root, "ClOrdID")), "ORD-1");
    auto entries = fix::read_arrival_entries(row->serie_items()[column(root, "fixentries")]);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<int32_t> tags;
    for (const auto& e : *entries) tags.push_back(e.tag);
    std::vector<int32_t> expected = {9};  // no BodyLength column in this dictionary
    for (int i = 0; i < extra; ++i) expected.push_back(5001 + i);
    expected.push_back(10);  // nor a CheckSum column: the stated one is kept after the content
    EXPECT_EQ(tags, expected);
  }
}

// The residual entries of rows whose content mostly has columns: an entry
// stays residual when no column holds exactly what it states (no column
// of its tag, a tag stated twice), never because its column took it.
TEST(FixRows, ResidualKeepsOnlyWhatNoColumnHolds) {
  // Unlike dictionary(), this registry gives 9 and 10 columns as well, so the framing fields leave
  // nothing behind and each expected list covers the case's own body only. Price, quantity and
  // role are utf8 here.
  fix::FixRegistry r = fix::FixRegistry::make();
  const std::pair<const char*, const char*> fields[] = {
      {"BeginString", "8"}, {"BodyLength", "9"}, {"MsgType", "35"}, {"SenderCompID", "49"}, {"TargetCompID", "56"},
      {"MsgSeqNum", "34"},  {"ClOrdID", "11"},   {"Symbol", "55"},  {"Side", "54"},         {"OrderQty", "38"},
      {"Price", "44"},      {"CheckSum", "10"},  {"PartyID", "448"}, {"PartyRole", "452"}};
  for (auto [name, tag] : fields) ASSERT_TRUE(r.insert_field(scalar(name, "utf8", {{"FIX:tag", tag}})).has_value());
  ASSERT_TRUE(r.insert_field(scalar("NoPartyIDs", "int32", {{"FIX:tag", "453"}})).has_value());
  ASSERT_TRUE(r.insert_field(fix_testing::group("Parties",
                                                {scalar("PartyID", "utf8", {{"FIX:tag", "448"}}),
                                                 scalar("PartyRole", "utf8", {{"FIX:tag", "452"}})},
                                                {{"FIX:counter", "453"}}))
                  .has_value());
  fix::CodecOptions codec = fix::new_codec_options(std::make_shared<fix::FixRegistry>(std::move(r)));
  auto root = fix::fixed_root(*codec.registry, "fix");
  ASSERT_TRUE(root.has_value());
  struct Case {
    const char* body;
    std::vector<int32_t> residual;
  };
  // Groups leave no residue when a member is missing, when members come in another order, when the
  // stated count (453=1) is lower than the occurrences that follow, or when the count itself is
  // stated twice. An empty value (11=) leaves none either. A repeated plain field does: 54=7 and
  // 54=1 are both kept, giving {54, 54}.
  const Case cases[] = {
      {"11=ORD-1|55=IBM|54=1|38=100|44=12.50|453=2|448=P1|452=1|448=P2|452=3|", {}},
      // A field stated twice: both statements, as they arrived.
      {"11=ORD-1|55=IBM|55=MSFT|54=1|", {55, 55}},
      {"11=ORD-1|453=2|448=P1|452=1|448=P2|", {}},
      {"11=ORD-1|453=2|452=1|448=P1|452=3|448=P2|", {}},
      {"11=ORD-1|453=1|448=P1|448=P2|452=1|", {}},
      {"11=ORD-1|5000=x|55=IBM|", {5000}},
      {"11=|55=IBM|38=100.0|44=+12.5|", {}},
      {"54=7|54=1|11=A|453=1|448=P1|452=1|453=1|448=P2|", {54, 54}},
      {"39=2|150=F|11=A|", {39, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string line = std::string("8=FIX.4.4|9=0|35=D|49=BUY|56=SELL|34=7|52=20240131-12:00:00.000|") + c.body +
                       "10=000|";
    auto m = fix::parse_fix_line(codec, line);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    auto row = fix::into_schema_row(*m, *root);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    auto entries = fix::read_arrival_entries(row->serie_items()[column(*root, "fixentries")]);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    std::vector<int32_t> tags;
    for (const auto& e : *entries) tags.push_back(e.tag);
    // Compares order and duplicates too: 39=2 followed by 150=F must give {39, 150}.
    EXPECT_EQ(tags, c.residual);
    EXPECT_EQ(row->serie_items()[column(*root, "nofixentries")], Scalar::i32(int32_t(tags.size())));
  }
}

// Takes a message to a row, back to a message and to a row again. Tags with columns are rebuilt
// from their cells and 5000 from the residual entries, so losing either source shows up here.
TEST(FixRows, RowBackToMessageKeepsFactsAndContent) {
  Field root = fixed();
  fix::FixMsg m = read(kOrder);
  auto row = fix::into_schema_row(m, root);
  ASSERT_TRUE(row.has_value());
  auto back = fix::message_from_row(own_codec().registry, root, *row);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  for (int32_t tag : {35, 11, 55, 54, 38, 44, 40, 58, 5000, 49, 56, 34}) {
    auto a = m.get_by_tag(tag), b = back->get_by_tag(tag);
    ASSERT_TRUE(a && b) << tag;
    EXPECT_EQ(*a, *b) << tag;
  }
  // The event's identifier has to survive the trip as well as the fields.
  EXPECT_EQ(m.event().curruuid, back->event().curruuid);
  // The typed facts keep their place; the content may come back in another order.
  auto sorted = [](std::vector<std::pair<int32_t, std::string>> v) {
    // Sorts by tag alone, and stably, so entries sharing a tag keep their relative order. 448=P1
    // must still come before 448=P2 on both sides, which means swapped parties would be noticed
    // even though the order across tags is ignored.
    std::ranges::stable_sort(v, {}, &std::pair<int32_t, std::string>::first);
    return v;
  };
  auto expected = m.wire_entries().value();
  // No CheckSum column in this dictionary: the stated one comes back from the residual entries.
  EXPECT_EQ(sorted(expected), sorted(back->wire_entries().value()));
  // The rebuilt message answers the same row.
  auto again = fix::into_schema_row(*back, root);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*row, *again);
}

TEST(FixRows, ArrivalEntriesNestAsStructsThenJson) {
  // Four levels, each the only child of the one above, with no value at the third. The checks
  // below walk down to the third level and its child, to show that the deepest entry survives
  // being written and read back.
  fix::ArrivalEntry deep{1, "a", "1", {{2, "b", "2", {{3, "c", std::nullopt, {{4, "d", "4", {}}}}}}}};
  Scalar cell = scalar::serie_scalar_from_values({fix::entry_scalar(deep)});
  auto back = fix::read_arrival_entries(cell);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  const auto& level3 = (*back)[0].children[0].children[0];
  EXPECT_EQ(level3.name, "c");
  ASSERT_EQ(level3.children.size(), 1u);
  EXPECT_EQ(level3.children[0].value, "4");

  // Bytes that are not UTF-8 (a data field's) come back whole at every depth,
  // past the struct levels too.
  const std::string data("\xff\x01\xfe", 3);
  // Depth 1 is the bare data entry, and each further depth puts one more group around it.
  for (std::size_t depth = 1; depth <= 5; ++depth) {
    fix::ArrivalEntry leaf{96, "RawData", data, {}};
    // Wraps from the inside out: for depth 3, the entry first goes into 5103 and that into 5102.
    // The loop after the read takes the same number of steps down to reach the data again.
    for (std::size_t k = depth; k > 1; --k) leaf = fix::ArrivalEntry{int32_t(5100 + k), "G", "1", {std::move(leaf)}};
    auto read = fix::read_arrival_entries(scalar::serie_scalar_from_values({fix::entry_scalar(leaf)}));
    ASSERT_TRUE(read.has_value()) << depth << ": " << read.error().message();
    const fix::ArrivalEntry* at = &(*read)[0];
    for (std::size_t k = depth; k > 1; --k) at = &at->children[0];
    EXPECT_EQ(at->value, data) << depth;
  }

  // For texts that must be refused, error is a fragment looked for anywhere in the message, so
  // those ending in "got " leave the rest open. The count is compared only for texts that read.
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
    std::size_t count;
  };
  // Entries given as JSON text are [tag, name, value, children]. Zero and null pass as tags, while
  // -1 and the text "1" do not. A value may also be an array of bytes: [255,1,0,254] and the empty
  // array read, but 256, -1 or a text item is refused with the path of the value. An empty text
  // reads as no entries, whereas blanks alone are an error.
  const Case cases[] = {
      {"", nullptr, 0},
      {"[]", nullptr, 0},
      {R"([[35,"MsgType","D",[]],[0,"TECH.X","1",null]])", nullptr, 2},
      {R"([[null,"TECH.Y",null,null]])", nullptr, 1},
      {"{}", "at $.fixentries: expected a sequence of arrival entries, got struct", 0},
      {"[", "at $.fixentries: expected a JSON sequence of arrival entries, got ", 0},
      {"  ", "expected a JSON sequence of arrival entries, got ", 0},
      {"[1]", "at $.fixentries[0]: expected a four-member entry, got ", 0},
      {R"([[-1,"A","1",[]]])", "at $.fixentries[0].tag: expected a nonnegative i32 tag or null, got ", 0},
      {R"([["1","A","1",[]]])", "at $.fixentries[0].tag: expected a nonnegative i32 tag or null, got ", 0},
      {R"([[1,"A","1"]])", "at $.fixentries[0]: expected four entry members, got 3", 0},
      {R"([[1,2,"1",[]]])", "at $.fixentries[0].name: expected text, got ", 0},
      {R"([[1,"A",{},[]]])", "at $.fixentries[0].value: expected text or null, got struct", 0},
      {R"([[1,"A",[],[]]])", nullptr, 1},
      {R"([[1,"A","1",{}]])", "at $.fixentries[0].fixentries: expected a sequence of arrival entries, got struct", 0},
      {R"([[96,"RawData",[255,1,0,254],[]]])", nullptr, 1},
      {R"([[96,"RawData",[256],[]]])", "$.fixentries[0].value", 0},
      {R"([[96,"RawData",[-1],[]]])", "$.fixentries[0].value", 0},
      {R"([[96,"RawData",["a"],[]]])", "$.fixentries[0].value", 0},
  };
  for (const Case& c : cases) {
    auto r = fix::read_arrival_entries(Scalar::string(Text::from_lossy(c.text)));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.count) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << ": " << r.error().message();
    }
  }
}

// A stated group lands in its column member by member, whatever order and
// whichever members its occurrences state.
TEST(FixRows, GroupColumnTakesItsMembersByNameInItsOwnOrder) {
  Field root = fixed();
  // Renders a member for comparison: "-" for null, the text itself where there is one, and
  // otherwise the integer, which is the path PartyRole takes because it is an int32.
  auto cell_text = [](const Scalar& v) -> std::string {
    if (v.is_null()) return "-";
    if (auto t = scalar::scalar_text(v)) return std::string(*t);
    return std::to_string(int64_t(v.as_i128()));
  };
  struct Case {
    const char* group;  // the group's fields as stated
    const char* parties;  // each occurrence as PartyID/PartyIDSource/PartyRole
  };
  // Members are placed by name, not by arrival: 448=P9|452=7|447=D arrives as ID, role, source but
  // must read P9/D/7. A member that was not stated becomes null in its own place, so 448=P2|452=3
  // gives P2/-/3 and the role does not slide into the source's slot.
  const Case cases[] = {
      {"453=2|448=P1|447=D|452=1|448=P2|447=C|452=3|", "P1/D/1 P2/C/3"},
      {"453=2|448=P1|447=D|452=1|448=P2|452=3|", "P1/D/1 P2/-/3"},
      {"453=1|448=P9|452=7|447=D|", "P9/D/7"},
      {"453=2|448=P4|452=2|448=P5|447=C|452=4|", "P4/-/2 P5/C/4"},
      {"453=1|448=P1|", "P1/-/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    std::string line = std::string("8=FIX.4.4|9=0|35=D|34=7|49=BUY|56=SELL|52=20240131-12:00:00.000|11=ORD-1|") +
                       c.group + "10=000|";
    fix::FixMsg m = read(line);
    auto row = fix::into_schema_row(m, root);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    const Scalar& parties = row->serie_items()[column(root, "Parties")];
    ASSERT_FALSE(parties.is_null());
    std::string seen;
    for (const Scalar& occ : parties.serie_items()) {
      std::span<const Scalar> members = occ.serie_items();
      // Each occurrence has all three members, even when only 448 was stated; the indexing below
      // relies on this.
      ASSERT_EQ(members.size(), 3u);
      if (!seen.empty()) seen += ' ';
      seen += cell_text(members[0]) + "/" + cell_text(members[1]) + "/" + cell_text(members[2]);
    }
    EXPECT_EQ(seen, c.parties);
  }
}

// Covers the shaping of keyed entries against a struct's fields without parsing a line. Text keys
// select the field, and entries whose key is not text are dropped.
TEST(FixRows, RowEntriesFollowTheFieldNamedByTheirKey) {
  Field inner = field::new_field("leg", datatype::struct_datatype({scalar("Px", "int32", {})}), true);
  Field root = field::new_field("fix", datatype::struct_datatype({scalar("Qty", "int32", {}), inner}), false);
  std::span<const Field> fields = root.dtype().struct_fields();
  auto record = [](std::vector<std::pair<Scalar, Scalar>> pairs) {
    return *scalar::mapping_scalar_from_pairs(std::move(pairs));
  };
  // Holds one text key and one integer key, so whether the integer entry is still there tells if
  // the record was shaped.
  Scalar nested = record({{Scalar::string(Text::from_static("Px")), Scalar::i32(5)},
                          {Scalar::i32(7), Scalar::i32(1)}});
  struct Case {
    Scalar key;
    Scalar value;
    std::optional<std::string> name;  // nothing: the entry is dropped
    Scalar expected;
  };
  // Matching is by exact name: "qty" does not find Qty, so nested comes back untouched with both
  // of its entries. Under "leg" a field is found, and the same record is reduced to Px = 5.
  const Case cases[] = {
      {Scalar::string(Text::from_static("Qty")), Scalar::i32(3), "Qty", Scalar::i32(3)},
      // No field of that name, however close: the value stays as given.
      {Scalar::string(Text::from_static("qty")), nested, "qty", nested},
      {Scalar::string(Text::from_static("Other")), Scalar::string(Text::from_static("x")), "Other",
       Scalar::string(Text::from_static("x"))},
      // A nested record is shaped under its field: its non-text key is left out.
      {Scalar::string(Text::from_static("leg")), nested, "leg",
       *scalar::record_scalar_from_map_entries({{Scalar::string(Text::from_static("Px")), Scalar::i32(5)}})},
      {Scalar::i32(1), Scalar::i32(3), std::nullopt, Scalar::null()},
  };
  for (const Case& c : cases) {
    // The result has two layers: the outer one reports failure, and the inner one is empty when
    // the entry is dropped. Both are checked before the pair is read, and a dropped entry has no
    // pair to compare.
    auto entry = fix::fix_row_entry(fields, c.key, c.value);
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    ASSERT_EQ(entry->has_value(), c.name.has_value());
    if (!c.name) continue;
    EXPECT_EQ((*entry)->first.view(), *c.name);
    EXPECT_EQ((*entry)->second, c.expected);
  }
  // Items of a serie of records are shaped one by one.
  Field legs = field::new_field("legs", datatype::serie_datatype(DataTypeKindTag::Serie, inner), true);
  // The record loses its integer key and keeps one entry, while the null item stays null in its
  // position and is not removed.
  auto shaped = fix::fix_row_value(legs, scalar::serie_scalar_from_values({nested, Scalar::null()}));
  ASSERT_TRUE(shaped.has_value());
  EXPECT_EQ(shaped->serie_items()[0].record_entries().size(), 1u);
  EXPECT_TRUE(shaped->serie_items()[1].is_null());
}

}  // namespace
