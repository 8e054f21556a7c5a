/*
 * Checks how codec options use the registry they are made from. The first test files a code set
 * under a name the Side field refers to, parses a line, and looks at what the venue's code became,
 * with the set whole or damaged. The second gives the codec a list of capture names and checks
 * which field each one resolves to.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrum/datatype/grammar.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/registry.h"

namespace {

using namespace kestrum;

std::shared_ptr<fix::FixRegistry> side_registry(std::string codes) {
  auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  auto add = [&](const char* name, const char* tag, const char* dtype, const char* codeset) {
    Field f = field::new_field(name, *datatype::parse_datatype(dtype), true);
    EXPECT_TRUE(field::set_metadata_entry(f, "FIX:tag", tag).has_value());
    if (codeset != nullptr) { EXPECT_TRUE(field::set_metadata_entry(f, "FIX:codeset", codeset).has_value()); }
    EXPECT_TRUE(registry->insert_field(std::move(f)).has_value());
  };
  // The set and the Side field are tied only by this name, which the field holds as its
  // FIX:codeset entry, so the two spellings must change together. The set is filed without
  // complaint even when its text is damaged.
  EXPECT_TRUE(registry->file_codeset("venuesidecodeset", std::move(codes)).has_value());
  add("MsgType", "35", "utf8", nullptr);
  add("Side", "54", "side", "venuesidecodeset");
  return registry;
}

// Gives what tag 54 holds after reading, which may be a Side or, when the code could not be
// translated, a value of another kind.
std::optional<Scalar> side_of(const fix::CodecOptions& codec, const std::string& code) {
  auto reading = fix::parse_line(codec, "8=FIX.4.4|35=D|54=" + code + "|10=000|");
  EXPECT_TRUE(reading.has_value());
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value());
  return (**message).get_by_tag(54);
}

// A held code set damaged partway still gives the codes before the damage.
TEST(FixCodecCodeSets, ADamagedSetKeepsTheCodesBeforeTheFault) {
  struct Case {
    const char* what;
    const char* text;
    bool first_kept;
  };
  for (const Case& c : std::vector<Case>{
           {"whole", R"([{"value":"b","name":"Buy"},{"value":"s","name":"Sell"}])", true},
           {"an entry that does not read", R"([{"value":"b","name":"Buy"},{"name":7},{"value":"s","name":"Sell"}])", true},
           {"cut short", R"([{"value":"b","name":"Buy"},{"value":"s","na)", true},
           {"a broken separator", R"([{"value":"b","name":"Buy"};{"value":"s","name":"Sell"}])", true},
           {"not an array", R"({"value":"b","name":"Buy"})", false},
       }) {
    fix::CodecOptions codec = fix::new_codec_options(side_registry(c.text));
    std::optional<Scalar> buy = side_of(codec, "b");
    ASSERT_TRUE(buy.has_value()) << c.what;
    if (c.first_kept) {
      // The venue's b is found in the set under the name Buy, and Buy becomes side code 1.
      ASSERT_EQ(buy->kind(), scalar::ScalarKind::Side) << c.what;
      EXPECT_EQ(buy->side_code(), 1) << c.what;
    } else {
      // With no readable entry the field is still present, but its value is not a Side.
      EXPECT_NE(buy->kind(), scalar::ScalarKind::Side) << c.what;
    }
    // The label is part of the check: only the row called whole expects two entries, so renaming
    // it changes the wanted count to one. The other damaged arrays give one entry, and the text
    // that is no array gives none.
    EXPECT_EQ(fix::leading_code_entries(c.text).size(), std::string_view(c.what) == "whole" ? 2u : c.first_kept ? 1u : 0u)
        << c.what;
    // The name is matched without regard to case: buy finds Buy and gives its value b.
    EXPECT_EQ(fix::find_code_value(c.text, "buy"), c.first_kept ? std::optional<std::string>("b") : std::nullopt)
        << c.what;
  }
}

// What each capture name fills: the standard header's BeginString, a
// registry field reached by tag, path or name, or nothing (the facts the
// codec settles itself, the capture's own column, a name reaching nothing).
TEST(FixCodecCaptureNames, EachNameFillsWhatItReaches) {
  // An empty code set is enough here, as only the names and tags of the fields matter.
  auto registry = side_registry("[]");
  Field text = field::new_field("Text", *datatype::parse_datatype("utf8"), true);
  ASSERT_TRUE(field::set_metadata_entry(text, "FIX:tag", "58").has_value());
  ASSERT_TRUE(registry->insert_field(std::move(text)).has_value());
  fix::CodecOptions codec = fix::new_codec_options(registry);
  // The header field's name is taken from the codec, so the test does not depend on its spelling.
  const std::string begin = codec.beginstring_field.name().to_string();
  struct Case {
    std::string name;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {{"BeginString", begin}, {"begin_string", begin}, {"CurrUnix", std::nullopt},
                                   {"sourceurl", std::nullopt}, {"65026", std::nullopt}, {"58", "Text"},
                                   {"text", "Text"}, {"Side", "Side"}, {"nothing", std::nullopt}};
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  fix::set_capture_names(codec, names);
  ASSERT_TRUE(codec.capture_targets);
  ASSERT_EQ(codec.capture_targets->size(), cases.size());
  // Targets line up with the names by position. A name that reaches nothing keeps its place as an
  // empty entry; were it dropped, each later target would shift to the wrong capture.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*codec.capture_targets)[i], cases[i].target) << cases[i].name;
}

}  // namespace
