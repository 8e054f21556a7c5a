// Plan targets beneath a base, the `with` options of targets, and the plan
// text of every statement reading back into an equal plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/expression/plan.h"
#include "kestrum/expression/statement.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/options/target_properties.h"

namespace kestrum::expression {
namespace {

// Builds a target located by name parts instead of a URL, one part per path level.
Target catalog(std::vector<std::string> names) {
  Target t;
  std::vector<Text> parts;
  for (const std::string& n : names) parts.push_back(Text::from_lossy(n));
  t.location = std::move(parts);
  return t;
}

TEST(PlanTargets, CatalogPathsResolveBeneathTheirBase) {
  const uri::Url base = *uri::Url::from_str("s3://bucket/warehouse/");
  Result<uri::Url> url = resolve_location(catalog({"db", "my orders"}), base);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->to_string(), "s3://bucket/warehouse/db/my%20orders");
  // Each of these would stop being one level of its own if joined into the path: ".." climbs out
  // of `db`, "." and "" add nothing, and "a/b" becomes two levels. They are refused, whereas the
  // space in "my orders" is merely percent-encoded.
  for (const char* bad : {"..", ".", "a/b", ""}) {
    Result<uri::Url> refused = resolve_location(catalog({"db", bad}), base);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message().find("$.from"), std::string::npos) << refused.error().message();
  }
  // Name parts have no meaning as a location by themselves, so without a base the error quotes the
  // name it could not resolve.
  Result<uri::Url> without = resolve_location(catalog({"orders"}), std::nullopt);
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().message().find("expected a URL, or a base to resolve `orders` against"),
            std::string::npos);
  Result<Target> url_target = parse_target_text("'file:///tmp/x.parquet'");
  ASSERT_TRUE(url_target);
  // A target that is already a URL is returned as it stands, even with a base of another scheme.
  EXPECT_EQ(resolve_location(*url_target, base)->to_string(), "file:///tmp/x.parquet");
}

TEST(PlanTargets, WithOptionsSetRecordOptions) {
  struct Case {
    Properties properties;
    std::string error;  // empty: accepted
  };
  // Keeps pairs in the given order and keeps repeated keys, which the duplicate case below depends
  // on.
  auto props = [](std::vector<std::pair<const char*, const char*>> items) {
    Properties out;
    for (auto& [k, v] : items) out.emplace_back(Text::from_lossy(k), Text::from_lossy(v));
    return out;
  };
  // Surrounding spaces and a leading plus are accepted, but `true` must be lower case and a plus
  // needs digits after it. Counts are unsigned 64-bit: 18446744073709551615 fits, and one more is
  // refused. With a repeated key the first entry counts, so the later "x" raises no error. Keys
  // are case-sensitive, so "Safe" is an unknown key and is ignored along with its value.
  const std::vector<Case> cases = {
      {props({{"safe", " true "}, {"batch_row_size", "+10"}, {"max_byte_size", "10 "}}), ""},
      {props({{"safe", "TRUE"}}), "$.with.safe: expected `true` or `false`, got \"TRUE\""},
      {props({{"batch_row_size", "-1"}}), "$.with.batch_row_size: expected a row count, got \"-1\""},
      {props({{"max_byte_size", "1e3"}}), "$.with.max_byte_size: expected a byte count"},
      {props({{"commit_row_size", "18446744073709551616"}}), "expected a row count"},
      {props({{"max_row_size", "18446744073709551615"}}), ""},
      {props({{"batch_row_size", "5"}, {"batch_row_size", "x"}}), ""},
      {props({{"Safe", "nope"}}), ""},
      {props({{"max_row_size", "+"}}), "expected a row count"},
  };
  for (const Case& c : cases) {
    Result<options::RecordOptions> defaults =
        options::record_options_for_media_type(*mime_type::mime_type_from_value("application/vnd.apache.parquet"));
    ASSERT_TRUE(defaults);
    Result<options::RecordOptions> got = options::record_options_from_properties(*defaults, c.properties);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
  // The table checks only whether options are accepted; this part checks the values stored, " true
  // " as true and "+10" as 10.
  Result<options::RecordOptions> defaults =
      options::record_options_for_media_type(*mime_type::mime_type_from_value("application/vnd.apache.parquet"));
  Result<options::RecordOptions> set = options::record_options_from_properties(
      *defaults, Properties{{Text::from_static("safe"), Text::from_static(" true ")},
                            {Text::from_static("batch_row_size"), Text::from_static("+10")}});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->common().safe);
  EXPECT_EQ(set->common().batch_row_size, uint64_t{10});
}

// The statements are already in the spelling the writer uses, so the plan text must equal the
// input character for character. The quoted names `by` and `limit` must keep their quotes, since
// they would otherwise read as clauses. Comparing the plans as well catches a loss that both texts
// could share.
TEST(PlanText, StatementsReadBackEqual) {
  for (const char* text : {
           "select a, b as c from t.events where a > 1 order by a desc nulls first limit 10 offset 5",
           "create warehouse.ns.t (id int64 not null, name utf8) with (owner = 'ops')",
           "upsert into 's3://bucket/data/' by (id)",
           "delete from t where id = 3",
           "select * from (select a from t where a > 0) limit 5",
           "delete select * from x",
           "select * from \"by\".\"limit\"",
           "insert overwrite t with (safe = 'true') select a + 1 as b",
       }) {
    Result<Plan> plan = parse_plan(text);
    ASSERT_TRUE(plan) << text << ": " << plan.error().message();
    EXPECT_EQ(plan_text(*plan), text);
    Result<Plan> again = parse_plan(plan_text(*plan));
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *plan) << text;
  }
}

}  // namespace
}  // namespace kestrum::expression
