// Groups read through the builder's member cells: small and large groups,
// occurrences of one or two members, members stated by reference into early
// and late occurrences after the rest, a second value and typed members,
// at sizes around the cells' block edges.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/message.h"
#include "kestrum/scalar/render.h"

namespace {

using namespace kestrum;

// A text as it stands, an integer in decimal, a serie as "[a, b]".
std::string shown(const Scalar& value) {
  if (value.is_null()) return "null";
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return std::string(*text);
  if (scalar::is_integer_kind(value.kind())) return std::to_string(static_cast<long long>(value.as_i128()));
  if (scalar::is_serie_kind(value.kind())) {
    std::string out = "[";
    for (const Scalar& item : value.serie_items()) out += (out.size() > 1 ? ", " : "") + shown(item);
    return out + "]";
  }
  return scalar::scalar_compact_text(value);
}
std::string shown(const std::optional<Scalar>& value) { return value ? shown(*value) : std::string("absent"); }

struct GroupCase {
  const char* name;
  int occurrences;
  // PartyRole(452) is stated for every `role_every`-th occurrence only.
  int role_every;
  // Keys stated after the group's pairs, and what some paths then read.
  std::string after;
  std::vector<std::pair<std::string, std::string>> reads;
  // A second value makes PartyID a list in every occurrence.
  bool ids_listed = false;
};

TEST(FixGroupCells, GroupsReadAsTheirPairsState) {
  fix::CodecOptions codec =
      fix::new_codec_options(std::make_shared<const fix::FixRegistry>(fix_testing::sample_registry()));
  const std::vector<GroupCase> cases = {
      {"small", 3, 1, "", {}},
      {"large", 1024, 1, "", {}},
      // One or two cells an occurrence, past the first blocks' edges.
      {"uneven", 4100, 2, "", {}},
      {"uneven_wider", 9000, 3, "", {}},
      // Members added to occurrences read long before, and a second value.
      {"referenced",
       4100,
       2,
       "Parties[1].PartyRole=9|Parties[4099].PartyRole=8|Parties[0].PartyID=Q|",
       {{"Parties[1].PartyRole", "9"}, {"Parties[4099].PartyRole", "8"}, {"Parties[0].PartyID", "[P0, Q]"}},
       true},
      {"referenced_small", 3, 2, "Parties[1].PartyRole=9|", {{"Parties[1].PartyRole", "9"}}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "8=FIX.4.4|35=D|453=" + std::to_string(c.occurrences) + "|";
    for (int i = 0; i < c.occurrences; ++i) {
      body += "448=P" + std::to_string(i) + "|";
      if (i % c.role_every == 0) body += "452=" + std::to_string(i % 5) + "|";
    }
    body += c.after + "10=000|";
    auto reading = fix::parse_line(codec, body);
    ASSERT_TRUE(reading.has_value()) << reading.error().message();
    auto message = reading->next();
    ASSERT_TRUE(message && message->has_value());
    const fix::FixMsg& m = **message;
    std::optional<Scalar> parties = m.get_by_name("Parties");
    ASSERT_TRUE(parties.has_value());
    ASSERT_EQ(parties->serie_items().size(), static_cast<std::size_t>(c.occurrences));
    std::vector<std::pair<std::string, std::string>> reads = c.reads;
    for (int i : {0, 1, 2, 1023, 1024, 2039, 2040, 4087, 4088, 4089, c.occurrences / 2, c.occurrences - 1}) {
      if (i >= c.occurrences) continue;
      const std::string at = "Parties[" + std::to_string(i) + "].";
      bool stated_after = false;
      for (const auto& [path, text] : c.reads) stated_after = stated_after || path.starts_with(at);
      if (stated_after) continue;
      const std::string id = "P" + std::to_string(i);
      reads.emplace_back(at + "PartyID", c.ids_listed ? "[" + id + "]" : id);
      reads.emplace_back(at + "PartyRole", i % c.role_every == 0 ? std::to_string(i % 5) : "null");
    }
    for (const auto& [path, text] : reads) EXPECT_EQ(shown(m.get_by_path(path)), text) << path;
  }
}

}  // namespace
