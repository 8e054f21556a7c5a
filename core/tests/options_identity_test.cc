#include "kestrum/options/options_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrum/options/text_settings.h"

namespace {

using namespace kestrum;
using namespace kestrum::options;

RecordOptions of(mime_type::KnownMime known) {
  return *record_options_for_media_type(mime_type::MimeType(known));
}

TEST(OptionsIdentity, EncodingsOrderAndCopiesAreEqual) {
  std::vector<RecordOptions> all = {of(mime_type::KnownMime::ArrowStream), of(mime_type::KnownMime::Parquet),
                                    of(mime_type::KnownMime::Avro), RecordOptions(text_options_default())};
  for (std::size_t i = 0; i < all.size(); ++i) {
    RecordOptions copy = all[i];
    EXPECT_EQ(compare_record_options(all[i], copy), std::strong_ordering::equal);
    EXPECT_EQ(record_options_stable_hash(all[i]), record_options_stable_hash(copy));
    if (i > 0) EXPECT_EQ(compare_record_options(all[i - 1], all[i]), std::strong_ordering::less);
  }
}

// Each change makes the options unequal to the defaults and moves the hash.
TEST(OptionsIdentity, EverySettingTakesPart) {
  const RecordOptions base(text_options_default());
  std::vector<std::function<void(RecordOptions&)>> changes = {
      [](RecordOptions& o) { set_record_options_name(o, Text::from_static("rox")); },
      [](RecordOptions& o) { o.common().safe = true; },
      [](RecordOptions& o) { o.common().batch_row_size.reset(); },
      [](RecordOptions& o) { o.common().max_row_size = 0; },
      [](RecordOptions& o) { o.common().commit_row_size = 0; },
      [](RecordOptions& o) { o.common().level = 1; },
      [](RecordOptions& o) { set_record_select(o, expression::Selector::columns({Text::from_static("a")})); },
      [](RecordOptions& o) { o.text()->start_rownum = -1; },
      [](RecordOptions& o) { o.text()->rename_columns.emplace_back(Text::from_static("a"), Text::from_static("b")); },
      [](RecordOptions& o) { o.text()->framing = true; },
      [](RecordOptions& o) { o.text()->leading_fragment = LeadingFragment::Error; },
      [](RecordOptions& o) { ASSERT_TRUE(set_rowheader(*o.text(), "^(?P<a>x)")); },
      [](RecordOptions& o) { ASSERT_TRUE(set_strip(*o.text(), StripSide::Back, {"x"})); },
      [](RecordOptions& o) { o.text()->linesep = *linesep_from_bytes(";"); },
      [](RecordOptions& o) { o.text()->autotype = false; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    RecordOptions changed = base;
    changes[i](changed);
    EXPECT_NE(compare_record_options(base, changed), std::strong_ordering::equal) << i;
    EXPECT_NE(record_options_stable_hash(base), record_options_stable_hash(changed)) << i;
  }
}

TEST(OptionsIdentity, NamesOrderBytewiseWithAPrefixFirst) {
  RecordOptions a = of(mime_type::KnownMime::Avro), b = a;
  set_record_options_name(a, Text::from_static("ab"));
  set_record_options_name(b, Text::from_static("abc"));
  EXPECT_EQ(compare_record_options(a, b), std::strong_ordering::less);
  EXPECT_EQ(compare_record_options(b, a), std::strong_ordering::greater);
}

}  // namespace
