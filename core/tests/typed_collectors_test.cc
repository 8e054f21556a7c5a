#include "kestrum/typed/collectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/views.h"

namespace {

using namespace kestrum;
using namespace kestrum::typed;
using datatype::TimeUnit;
using scalar::ScalarKind;

template <class T>
std::string refusal(const Collected<T>& got) {
  return got ? std::string("accepted") : got.error().message();
}

std::string expected_got(std::string_view expected, std::string_view got) {
  return "invalid Arrow record value at $: expected " + std::string(expected) + ", got " + std::string(got);
}

Scalar interval(int32_t months, int32_t days, int64_t ns, TimeUnit unit) {
  return Scalar::interval({months, days, ns, unit});
}

TEST(ElementCollectors, IntegerReaders) {
  constexpr __int128 kMax = std::numeric_limits<__int128>::max();
  EXPECT_EQ(*expect_signed_integer(Scalar::i8(-5)), -5);
  EXPECT_EQ(*expect_signed_integer(Scalar::u64(UINT64_MAX)), static_cast<__int128>(UINT64_MAX));
  EXPECT_EQ(*expect_signed_integer(Scalar::u128(static_cast<unsigned __int128>(kMax))), kMax);
  auto past = expect_signed_integer(Scalar::u128(static_cast<unsigned __int128>(kMax) + 1));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), expected_got("signed integer", "u128"));
  EXPECT_FALSE(expect_signed_integer(Scalar::f64(1.0)));
  auto negative = expect_unsigned_integer(Scalar::i64(-1));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), expected_got("unsigned integer", "i64"));
  EXPECT_EQ(*expect_unsigned_integer(Scalar::i16(7)), 7u);
  EXPECT_FALSE(expect_unsigned_integer(Scalar::string(Text::from_static("7"))));
}

TEST(ElementCollectors, BytesAndTextsTakeOnlyTheirKinds) {
  std::vector<Scalar> bytes = {Scalar::bytes("ab"), Scalar::null(),
                               Scalar::bytes_of(ScalarKind::LargeBinary, std::string(40, 'x'))};
  auto got = collect_bytes(bytes);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(*(*got)[0], "ab");
  EXPECT_FALSE((*got)[1]);
  // Borrowed, not copied.
  EXPECT_EQ((*got)[2]->data(), bytes[2].byte_payload().data());
  std::vector<Scalar> geometry = {Scalar::geometry("\x01\x01"), Scalar::bytes("z")};
  EXPECT_EQ(refusal(collect_bytes(geometry)), expected_got("bytes", "geometry"));
  auto wkb = collect_wkb(geometry);
  ASSERT_TRUE(wkb);
  EXPECT_EQ(*(*wkb)[0], "\x01\x01");

  Scalar url = Scalar::url({Text::from_static("https"), Text::from_static("example.com"), Text::from_static("/a"),
                            true, std::nullopt, std::nullopt});
  Scalar urn = Scalar::urn({Text::from_static("urn"), Text(), Text::from_static("isbn:1"), false, std::nullopt,
                            std::nullopt});
  std::vector<Scalar> urls = {url, Scalar::null()};
  auto texts = collect_texts(TextElement::Url, urls);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*(*texts)[0], "https://example.com/a");
  std::vector<Scalar> wrong = {url, urn};
  EXPECT_EQ(refusal(collect_texts(TextElement::Url, wrong)), expected_got("url", "urn"));
  std::vector<Scalar> mime = {Scalar::mime_type(Text::from_static("text/plain"))};
  EXPECT_EQ(*(*collect_texts(TextElement::MimeType, mime))[0], "text/plain");
  EXPECT_EQ(refusal(collect_texts(TextElement::Timezone, mime)), expected_got("timezone", "mimetype"));

  // Versions drop a zero patch, and a zero minor with it.
  struct Case {
    scalar::Version v;
    std::string text;
  };
  for (const Case& c : {Case{{1, 0, 0}, "1"}, Case{{1, 2, 0}, "1.2"}, Case{{1, 0, 3}, "1.0.3"}, Case{{2, 5, 7}, "2.5.7"}}) {
    std::vector<Scalar> one = {Scalar::version(c.v)};
    auto text = collect_texts(TextElement::Version, one);
    ASSERT_TRUE(text);
    EXPECT_EQ(*(*text)[0], c.text);
  }
}

TEST(ElementCollectors, IntervalsOfTheDeclaredLayoutOnly) {
  std::vector<Scalar> day_time = {interval(0, 2, 1'500'000, TimeUnit::DayTime),
                                  interval(0, 0, -1'500'000, TimeUnit::DayTime), Scalar::null()};
  auto got = collect_day_time(day_time);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*(*got)[0], (DayTime{2, 1}));
  EXPECT_EQ(*(*got)[1], (DayTime{0, -1}));  // toward zero
  EXPECT_FALSE((*got)[2]);

  struct Refused {
    int64_t ns;
    bool accepted;
  };
  for (Refused c : {Refused{2'147'483'647'999'999, true}, Refused{2'147'483'648'000'000, false},
                    Refused{-2'147'483'648'999'999, true}, Refused{-2'147'483'649'000'000, false}}) {
    std::vector<Scalar> one = {interval(0, 0, c.ns, TimeUnit::DayTime)};
    auto r = collect_day_time(one);
    EXPECT_EQ(bool(r), c.accepted) << c.ns;
    if (!c.accepted) {
      EXPECT_EQ(r.error().message(),
                expected_got("a day_time interval with a signed 32-bit millisecond count", std::to_string(c.ns)));
    }
  }
  std::vector<Scalar> other = {interval(0, 1, 0, TimeUnit::DayTime)};
  EXPECT_EQ(refusal(collect_year_month(other)), expected_got("an interval in the declared layout", "interval"));
  std::vector<Scalar> ints = {Scalar::i32(3)};
  EXPECT_EQ(refusal(collect_month_day_nano(ints)), expected_got("an interval in the declared layout", "i32"));
  std::vector<Scalar> mdn = {interval(1, 2, 3, TimeUnit::MonthDayNano)};
  scalar::Interval whole = *(*collect_month_day_nano(mdn))[0];
  EXPECT_EQ(std::tuple(whole.months, whole.days, whole.nanoseconds), std::tuple(1, 2, int64_t{3}));
  std::vector<Scalar> ym = {interval(14, 0, 0, TimeUnit::YearMonth)};
  EXPECT_EQ(*(*collect_year_month(ym))[0], 14);
}

TEST(ElementCollectors, FloatsRoundToTheColumnWidth) {
  std::vector<Scalar> values = {Scalar::f64(65520.0), Scalar::f64(1e-8), Scalar::f64(-70000.0),
                                Scalar::f32(1.5f), Scalar::f64(std::nan(""))};
  auto half = collect_f16(values);
  ASSERT_TRUE(half);
  EXPECT_EQ(*(*half)[0], 0x7C00);  // +infinity
  EXPECT_EQ(*(*half)[1], 0x0000);  // zero
  EXPECT_EQ(*(*half)[2], 0xFC00);  // -infinity
  EXPECT_EQ(*(*half)[3], 0x3E00);  // 1.5
  EXPECT_EQ((*(*half)[4] & 0x7C00), 0x7C00);
  EXPECT_NE((*(*half)[4] & 0x03FF), 0);
  auto single = collect_f32(values);
  ASSERT_TRUE(single);
  EXPECT_EQ(*(*single)[1], static_cast<float>(1e-8));
  std::vector<Scalar> ints = {Scalar::f64(1.0), Scalar::i64(1)};
  EXPECT_EQ(refusal(collect_f64(ints)), expected_got("float", "i64"));
  std::vector<Scalar> decimals = {Scalar::d32(15, 1)};
  EXPECT_EQ(refusal(collect_f32(decimals)), expected_got("float", "d32"));
}

TEST(ElementCollectors, DecimalsAtTheColumnScale) {
  std::vector<Scalar> values = {Scalar::d64(15, 1), Scalar::i32(7), Scalar::null(), Scalar::d128(-250, 2)};
  auto d32 = collect_decimal32(values, 2);
  ASSERT_TRUE(d32) << d32.error().message();
  EXPECT_EQ(*(*d32)[0], 150);
  EXPECT_EQ(*(*d32)[1], 7);
  EXPECT_FALSE((*d32)[2]);
  EXPECT_EQ(*(*d32)[3], -250);

  std::vector<Scalar> rounding = {Scalar::d64(155, 2)};
  EXPECT_EQ(refusal(collect_decimal32(rounding, 1)), expected_got("a decimal representable at scale 1", "d64"));
  std::vector<Scalar> wide = {Scalar::i64(3'000'000'000)};
  EXPECT_EQ(refusal(collect_decimal32(wide, 0)), expected_got("decimal32", "3000000000"));
  EXPECT_TRUE(collect_decimal64(wide, 0));
  std::vector<Scalar> text = {Scalar::string(Text::from_static("1.5"))};
  EXPECT_EQ(refusal(collect_decimal64(text, 1)), expected_got("signed integer", "string"));
  std::vector<Scalar> huge = {Scalar::u128(~static_cast<unsigned __int128>(0))};
  EXPECT_EQ(refusal(collect_decimal64(huge, 0)), expected_got("signed integer", "u128"));

  std::vector<Scalar> d256 = {Scalar::d32(15, 1), Scalar::d256(int256::I256::from_i64(-4), 0)};
  auto wide_out = collect_decimal256(d256, 3);
  ASSERT_TRUE(wide_out) << wide_out.error().message();
  EXPECT_EQ(*(*wide_out)[0], int256::I256::from_i64(1500));
  EXPECT_EQ(*(*wide_out)[1], int256::I256::from_i64(-4000));
  std::vector<Scalar> integer = {Scalar::i64(1)};
  EXPECT_EQ(refusal(collect_decimal256(integer, 3)), expected_got("a decimal256 representable at scale 3", "i64"));
}

TEST(ElementCollectors, DatesAndTimes) {
  auto t = [](ScalarKind kind, int64_t count, TimeUnit unit) { return Scalar::temporal(kind, count, unit); };
  struct Case {
    const char* name;
    Scalar value;
    std::optional<int32_t> days;
    std::string refusal;
  };
  std::vector<Case> date32 = {
      {"date64 of one day", t(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond), 1, ""},
      {"time32 of zero seconds", t(ScalarKind::Time32, 0, TimeUnit::Second), 0, ""},
      {"an integer", Scalar::i64(5), 5, ""},
      {"date32", t(ScalarKind::Date32, -3, TimeUnit::Day), -3, ""},
      {"noon", t(ScalarKind::DateTime64, 43'200, TimeUnit::Second), std::nullopt,
       expected_got("signed integer", "datetime64")},
      {"an integer past 32 bits", Scalar::i64(3'000'000'000), std::nullopt, expected_got("int32", "3000000000")},
      {"a day count past 32 bits", t(ScalarKind::Date64, 86'400'000LL * 3'000'000'000LL, TimeUnit::Millisecond),
       std::nullopt, expected_got("date32", "3000000000")},
      {"a text", Scalar::string(Text::from_static("2024-01-01")), std::nullopt,
       expected_got("signed integer", "string")},
  };
  for (const Case& c : date32) {
    std::vector<Scalar> one = {c.value};
    auto got = collect_date32(one);
    if (c.days) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*(*got)[0], *c.days) << c.name;
    } else {
      EXPECT_EQ(refusal(got), c.refusal) << c.name;
    }
  }

  std::vector<Scalar> date64 = {t(ScalarKind::Date32, 2, TimeUnit::Day), t(ScalarKind::Time64, 5'000'000, TimeUnit::Nanosecond),
                                Scalar::i32(-9)};
  auto ms = collect_date64(date64);
  ASSERT_TRUE(ms) << ms.error().message();
  EXPECT_EQ(*(*ms)[0], 172'800'000);
  EXPECT_EQ(*(*ms)[1], 5);
  EXPECT_EQ(*(*ms)[2], -9);
  std::vector<Scalar> inexact = {t(ScalarKind::Time64, 1'500, TimeUnit::Microsecond)};
  EXPECT_EQ(refusal(collect_date64(inexact)), expected_got("signed integer", "time64"));

  std::vector<Scalar> times = {t(ScalarKind::Time32, 3, TimeUnit::Second), t(ScalarKind::Time64, 2'000'000, TimeUnit::Microsecond),
                               Scalar::i8(4), Scalar::null()};
  auto ms32 = collect_time32(times, TimeUnit::Millisecond);
  ASSERT_TRUE(ms32) << ms32.error().message();
  EXPECT_EQ(*(*ms32)[0], 3000);
  EXPECT_EQ(*(*ms32)[1], 2000);
  EXPECT_EQ(*(*ms32)[2], 4);
  EXPECT_FALSE((*ms32)[3]);
  std::vector<Scalar> fraction = {t(ScalarKind::Time64, 1'500, TimeUnit::Microsecond)};
  EXPECT_EQ(refusal(collect_time32(fraction, TimeUnit::Millisecond)),
            expected_got("a temporal representable in millisecond", "time64"));
  std::vector<Scalar> big = {t(ScalarKind::Duration64, 3'000'000, TimeUnit::Second)};
  EXPECT_EQ(refusal(collect_time32(big, TimeUnit::Millisecond)), expected_got("int32", "3000000000"));
  std::vector<Scalar> huge = {Scalar::i128(static_cast<__int128>(1) << 70)};
  EXPECT_EQ(refusal(collect_time32(huge, TimeUnit::Second)), expected_got("int64", "1180591620717411303424"));
}

TEST(ElementCollectors, NestedRowsAndTheFirstRefusal) {
  Scalar pair = scalar::serie_scalar_from_pair(Scalar::i8(1), Scalar::string(Text::from_static("x")));
  std::vector<Scalar> unions = {pair, Scalar::null()};
  auto refused = collect_union_rows(unions);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), expected_got("a union [type_id, payload] sequence", "null"));
  std::vector<Scalar> one = {pair};
  auto items = collect_union_rows(one);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].size(), 2u);
  EXPECT_EQ((*items)[0].data(), pair.serie_items().data());  // borrowed
  std::vector<Scalar> records = {pair, Scalar::i64(3)};
  EXPECT_EQ(collect_struct_rows(records).error().message(), expected_got("a sequence for a struct column", "i64"));

  // Every collector: no rows give no elements; the first refusal wins.
  std::vector<Scalar> none;
  EXPECT_TRUE(collect_bytes(none)->empty());
  EXPECT_TRUE(collect_date32(none)->empty());
  EXPECT_TRUE(collect_struct_rows(none)->empty());
  std::vector<Scalar> two_bad = {Scalar::i8(1), Scalar::bytes("a"), Scalar::f32(1)};
  EXPECT_EQ(refusal(collect_bytes(two_bad)), expected_got("bytes", "i8"));
}

}  // namespace
