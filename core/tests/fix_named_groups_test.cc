#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fix_registry_fixture.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/named_groups.h"

namespace {

using namespace kestrum;

// A group is reached by its own name, by its counter's name or tag, and by
// nothing else: a scalar, a component and names of nothing open no group.
TEST(FixNamedGroups, ANameOpensTheGroupItsTagFormWould) {
  fix::CodecOptions codec =
      fix::new_codec_options(std::make_shared<fix::FixRegistry>(fix_testing::sample_registry()));
  struct Case {
    std::string name;
    const char* opens;
  };
  for (const Case& c : std::vector<Case>{
           {"Parties", "Parties"},
           {"PARTIES", "Parties"},
           {"NoPartyIDs", "Parties"},
           {"no_party_ids", "Parties"},
           {"453", "Parties"},
           {"Symbol", nullptr},
           {"55", nullptr},
           {"Instrument", nullptr},
           {"Nothing", nullptr},
           {"\xff\xfe", nullptr},
       }) {
    const Field* found = fix::nested_definition_by_name(codec, c.name, nullptr);
    if (c.opens == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->name().view(), c.opens) << c.name;
    }
  }
}

}  // namespace
