/*
 * Checks how execution reports of one order are linked into a chain, and how a walk over many
 * reports adds expiries and snapshots. Reports are built from short FIX lines at a given number of
 * seconds after a fixed instant. The first tests link two messages directly with follow_message
 * and walk_step. The walk tests sort the messages, feed them to a LifecycleWalk and reduce each
 * answer to its kind, time, state and sequence number, so that whole runs can be compared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/lifecycle.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/registry.h"

namespace {

using namespace kestrum;

// Event times are counted in nanoseconds, so a second is 10^9.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kT0 = 1706702400 * kSecond;  // 2024-01-31 12:00:00 UTC

fix::CodecOptions own_codec() {
  // The registry is created once and shared, so every report is read against the same definitions.
  static auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  return fix::new_codec_options(registry);
}

// Valid from 0 to 3599, because the hour is fixed at 12: 100 seconds give 12:01:40.
std::string clock(int seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "20240131-12:%02d:%02d.000", seconds / 60, seconds % 60);
  return buf;
}

// An execution report at T0 + `at` seconds.
fix::FixMsg report(int at, const std::string& body) {
  // Tag 52 carries the time and becomes the event's clock. The body must end with a bar, because
  // the checksum field follows it directly.
  fix::CodecOptions codec = own_codec();
  std::string line = "8=FIX.4.4|35=8|52=" + clock(at) + "|" + body + "10=000|";
  auto reading = fix::parse_line(codec, line);
  EXPECT_TRUE(reading.has_value()) << line;
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value()) << line;
  return std::move(**message);
}

// Absent, null and non-text values all give nullopt, while an empty text comes back as an empty
// string.
std::optional<std::string> text(const fix::FixMsg& m, int32_t tag) {
  std::optional<Scalar> v = m.get_by_tag(tag);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<std::string_view> t = scalar::scalar_text(*v);
  return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
}

// Reads the instants kept in the event's own map, not the message's fields. The value found must
// be temporal, and its count is compared in nanoseconds.
std::optional<int64_t> instant(const fix::FixMsg& m, int32_t tag) {
  auto it = m.event().other.find(tag);
  if (it == m.event().other.end() || it->second.is_null()) return std::nullopt;
  return it->second.temporal().count;
}

// The first argument is the message being placed and the second the live one it follows. An empty
// result means there was nothing to follow or nothing to change.
TEST(FixLifecycle, FollowCarriesThePositionAndRefusesWhatDoesNotFollow) {
  fix::FixMsg live = report(0, "37=A1|11=C1|39=0|");
  fix::FixMsg fill = report(5, "37=A1|39=1|");
  // The same event, and a live message later than the message, are not followed.
  EXPECT_FALSE(fix::follow_message(live, live));
  EXPECT_FALSE(fix::follow_message(live, fill));

  std::optional<fix::FixMsg> next = fix::follow_message(fill, live);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->event().seqnum, live.event().seqnum + 1);
  EXPECT_EQ(next->event().prevuuid, live.event().curruuid);
  EXPECT_EQ(instant(*next, 65021), live.event().currunix);
  // Taking a place in the chain gives the event a new identity of its own, while the identity of
  // the chain is carried over from the live message. The creation time stays that of the chain's
  // first report.
  EXPECT_NE(next->event().curruuid, fill.event().curruuid);
  EXPECT_EQ(next->event().crossuuid, live.event().crossuuid);
  EXPECT_EQ(next->event().creaunix, kT0);
  // A partial fill dates its own execution when it is read, so following
  // finds the same clock and marks nothing.
  EXPECT_EQ(instant(fill, 65062), kT0 + 5 * kSecond);
  EXPECT_EQ(instant(*next, 65062), kT0 + 5 * kSecond);
  EXPECT_FALSE(fix::MessageAccess::marks(*next) & fix::kStatedExecunix);
  // Following the same live message again changes nothing.
  EXPECT_FALSE(fix::follow_message(*next, live));

  // The sequence saturates instead of wrapping.
  fix::FixMsg last = live;
  // Tag 65042 states the sequence number, here the largest 64-bit value. Adding one would wrap to
  // 0, which is the number a new chain starts with.
  fix::FixMsg at_end = report(0, "37=A1|11=C1|39=0|65042=18446744073709551615|");
  std::optional<fix::FixMsg> saturated = fix::follow_message(fill, at_end);
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->event().seqnum, UINT64_MAX);
}

TEST(FixLifecycle, FollowKeepsItsOwnExpiryAndTakesTheFurthestState) {
  // The expiries lie 100 seconds after the start for the live message and 50 for the other, so the
  // assertions can tell which one was kept.
  fix::FixMsg live = report(0, "37=A1|11=C1|39=1|65053=20240131-12:01:40.000|");
  fix::FixMsg own = report(5, "37=A1|39=0|65053=20240131-12:00:50.000|");
  std::optional<fix::FixMsg> next = fix::follow_message(own, live);
  ASSERT_TRUE(next);
  EXPECT_EQ(instant(*next, 65053), kT0 + 50 * kSecond) << "the message keeps its own expiry";
  // A state begins with a two-digit rank, as in 80 for a fill or 95EXPIRED. The message states
  // 39=0 and lies behind the live 39=1, so it takes the live rank.
  EXPECT_EQ(next->event().state.substr(0, 2), live.event().state.substr(0, 2)) << next->event().state;
  EXPECT_FALSE(fix::follow_message(*next, live)) << "following the same live message again changes nothing";
  fix::FixMsg none = report(5, "37=A1|39=1|");
  std::optional<fix::FixMsg> taken = fix::follow_message(none, live);
  ASSERT_TRUE(taken);
  EXPECT_EQ(instant(*taken, 65053), kT0 + 100 * kSecond) << "no expiry of its own: the live one";
}

TEST(FixLifecycle, WalkStepInheritsTheParentIdentities) {
  fix::FixMsg live = report(0, "37=A1|11=C1|39=0|");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> parent;
    std::optional<std::string> client;
  };
  const Case cases[] = {
      {"a new order id inherits parent and client", "37=B7|39=1|", "A1", "C1"},
      {"a stated parent stays", "37=B7|39=1|65070=P9|", "P9", "C1"},
      {"an empty parent is filled in place", "37=B7|39=1|65070=|", "A1", "C1"},
      {"the same order id inherits no parent", "37=A1|39=1|", std::nullopt, "C1"},
  };
  for (const Case& c : cases) {
    std::optional<fix::WalkItem> out = fix::walk_step(fix::WalkItem{report(5, c.body), std::nullopt}, live);
    ASSERT_TRUE(out) << c.name;
    EXPECT_FALSE(out->note) << c.name << ": " << *out->note;
    // Counting the fields shows that an empty parent is filled where it stands: appending a second
    // field would also give the right text, but leave two parents.
    std::size_t parents = 0;
    for (const Field& f : out->message.children()) parents += f.name().view() == "parentorderid";
    EXPECT_LE(parents, 1u) << c.name;
    std::optional<Scalar> parent = out->message.get_by_name("parentorderid");
    std::optional<std::string> parent_text;
    if (parent && !parent->is_null()) parent_text = std::string(*scalar::scalar_text(*parent));
    // Where no parent is expected, an empty text counts as none.
    if (!c.parent && parent_text && parent_text->empty()) parent_text.reset();
    EXPECT_EQ(parent_text, c.parent) << c.name;
    EXPECT_EQ(text(out->message, 11), c.client) << c.name;
    EXPECT_EQ(out->message.event().prevuuid, live.event().curruuid) << c.name;
  }
  // With a note, only the chain step runs.
  std::optional<fix::WalkItem> noted = fix::walk_step(fix::WalkItem{report(5, "37=B7|39=1|"), "refused"}, live);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->note, "refused");
  // The live message has client C1, so its absence here shows that nothing was inherited, although
  // the item was still chained.
  EXPECT_FALSE(text(noted->message, 11));
  // An item the chain step leaves unchanged and that inherits nothing yields nothing.
  std::optional<fix::WalkItem> once = fix::walk_step(fix::WalkItem{report(5, "37=A1|11=C1|39=1|"), std::nullopt}, live);
  ASSERT_TRUE(once);
  EXPECT_FALSE(fix::walk_step(fix::WalkItem{once->message, std::nullopt}, live));
}

// Every answer of a walk over `messages` with `width` seconds.
struct Answer {
  // For an error, the state holds the error's message and the two numbers stay 0.
  std::string what;  // "msg", "snap", "error"
  int64_t at = 0;    // currunix (snapunix for a snapshot) relative to T0
  std::string state;
  uint64_t seqnum = 0;
};
std::vector<Answer> walk(std::vector<fix::FixMsg> messages, int64_t width) {
  std::vector<fix::WalkItem> items;
  for (fix::FixMsg& m : messages) items.push_back(fix::WalkItem{std::move(m), std::nullopt});
  // The walk takes its input in the order given, so the items are sorted before it starts.
  fix::lifecycle_order(items);
  std::size_t next = 0;
  fix::LifecycleWalk w(
      [&]() -> std::optional<fix::WalkItem> {
        // The source hands out each item once by move, and keeps references to the list and the
        // index, which must outlive the walk.
        if (next >= items.size()) return std::nullopt;
        return std::move(items[next++]);
      },
      width);
  std::vector<Answer> out;
  // An empty optional ends the walk, while an error inside it is an answer of its own and the walk
  // goes on.
  while (std::optional<Result<fix::FixMsg>> r = w.next()) {
    if (!*r) {
      out.push_back({"error", 0, r->error().message(), 0});
      continue;
    }
    // Only a snapshot carries instant 65025, and this is what tells it apart from a message.
    std::optional<int64_t> snap = instant(**r, 65025);
    out.push_back({snap ? "snap" : "msg", ((snap ? *snap : (*r)->event().currunix) - kT0) / kSecond,
                   (*r)->event().state, (*r)->event().seqnum});
    // A walk that never stopped yielding messages would end here after 101 answers and fail on its
    // count, instead of hanging the test.
    if (out.size() > 100) break;
  }
  return out;
}

// Gives failures a readable trace, such as msg@50:95EXPIRED#2 for an expiry.
std::string render(const std::vector<Answer>& answers) {
  std::string s;
  for (const Answer& a : answers) s += a.what + "@" + std::to_string(a.at) + ":" + a.state + "#" + std::to_string(a.seqnum) + " ";
  return s;
}

// Five reports give six answers, the extra one being the expiry of A1. That order states its
// expiry in the first report only, and the chain carries it past the second. F1 has no expiry, is
// filled at 30, and starts a new chain at 60 with number 0.
TEST(FixLifecycle, WalkChainsEndsAndExpires) {
  std::vector<fix::FixMsg> messages;
  messages.push_back(report(0, "37=A1|11=C1|39=0|65053=20240131-12:00:50.000|"));
  messages.push_back(report(10, "37=A1|39=1|"));
  messages.push_back(report(20, "37=F1|11=D1|39=0|"));
  messages.push_back(report(30, "37=F1|39=2|"));
  messages.push_back(report(60, "37=F1|39=0|"));
  std::vector<Answer> got = walk(std::move(messages), 0);
  std::string text = render(got);
  ASSERT_EQ(got.size(), 6u) << text;
  EXPECT_EQ(got[0].seqnum, 0u);
  EXPECT_EQ(got[1].seqnum, 1u) << text;
  // The fill ends its chain; a later message of the same order starts anew.
  EXPECT_EQ(got[3].seqnum, 1u) << text;
  EXPECT_EQ(got[3].state.substr(0, 2), "80") << text;
  // The expiry at 50 comes before the message at 60, chained after the live one.
  EXPECT_EQ(got[4].what, "msg") << text;
  EXPECT_EQ(got[4].at, 50) << text;
  EXPECT_EQ(got[4].state, "95EXPIRED") << text;
  EXPECT_EQ(got[4].seqnum, 2u) << text;
  EXPECT_EQ(got[5].at, 60) << text;
  EXPECT_EQ(got[5].seqnum, 0u) << text;
}

TEST(FixLifecycle, WalkSnapshotsOnTheEpochGrid) {
  auto build = [] {
    std::vector<fix::FixMsg> messages;
    messages.push_back(report(5, "37=A1|11=C1|39=0|"));
    messages.push_back(report(10, "37=B1|11=C2|39=0|"));
    messages.push_back(report(25, "37=A1|39=1|"));
    return messages;
  };
  EXPECT_EQ(render(walk(build(), 0)).find("snap"), std::string::npos) << "width 0: no snapshot";
  // Grid instants are multiples of the width since the epoch. The start time is itself a multiple
  // of 10 seconds, so they fall at 10, 20 and so on.
  std::vector<Answer> got = walk(build(), 10 * kSecond);
  std::string text = render(got);
  // The message at 10 comes before the snapshot at 10; two chains at 10 and 20; the stream ends after 25's grid
  // instant 30 is past the walk clock.
  std::vector<std::string> shape;
  // State and number are left out, so the test doesn't depend on which of the two chains is
  // snapshot first at an instant.
  for (const Answer& a : got) shape.push_back(a.what + "@" + std::to_string(a.at));
  EXPECT_EQ(shape, (std::vector<std::string>{"msg@5", "msg@10", "snap@10", "snap@10", "snap@20", "snap@20", "msg@25"}))
      << text;
}

TEST(FixLifecycle, CrossIdentitiesCarryTheLow62BitsOfTheCrossHash) {
  struct Case {
    uint64_t hash;
    const char* text;
  };
  // The top two bits of the hash give way to the UUID variant bits 10: the leading byte 01 becomes
  // 81 and ff becomes bf. Hashes that differ only in those two bits share an identity.
  for (const Case& c : {Case{0x0123456789ABCDEFull, "00000000-0000-8000-8123-456789abcdef"},
                        Case{0xFFFFFFFFFFFFFFFFull, "00000000-0000-8000-bfff-ffffffffffff"}}) {
    uuid::UuidBytes id = fix::cross_uuid_of(c.hash);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                  id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    EXPECT_STREQ(text, c.text);
  }
  // With no cross code the chain identity is the event's own.
  fix::FixMsg alone = report(0, "39=0|");
  // The report states neither an order id nor a client id, so there is nothing to chain it by.
  EXPECT_EQ(alone.event().crosshashcode, 0u);
  EXPECT_EQ(alone.event().crossuuid, alone.event().curruuid);
}

TEST(FixLifecycle, RestatementKeepsTheChainPosition) {
  fix::FixMsg live = report(0, "37=A1|11=C1|39=0|");
  fix::FixMsg fill = *fix::follow_message(report(5, "37=A1|39=1|"), live);
  // Following adds one to the sequence number; restating must not, so the number and the link to
  // the previous event stay as they were.
  fix::FixMsg again = fix::restate_message(fill, fill);
  EXPECT_EQ(again.event().seqnum, fill.event().seqnum);
  EXPECT_EQ(again.event().prevuuid, fill.event().prevuuid);
}

}  // namespace
