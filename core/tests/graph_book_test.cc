/*
 * Exercises an order book: operations are built and settled, applied to one side or to a whole
 * book, and the resulting queues, summary facts and rows are compared with exact values. Most
 * tests follow the same path, from `quote` through `apply_to_side` or `apply_atomic_group` to a
 * settled book identity and a row check. Settling fixes the identities derived from a value, so an
 * operation changed on purpose without settling again is how the row tests make a false state.
 * Failure tests keep a copy of the book and compare it afterwards, because a refused change must
 * leave nothing behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kestrum/graph/book.h"
#include "kestrum/graph/book_builder.h"
#include "kestrum/graph/book_rows.h"

namespace kestrum::graph {
namespace {

// Prices and quantities are integers with 18 decimal places. Ten units are already 10^19, past the
// range of 64 bits, so the arithmetic has to be done in int128.
constexpr int128 kUnit = int128(1'000'000'000'000'000'000LL);

// Makes a settled quote from whole-unit numbers. Side 1 is the bid and 2 the ask. A caller that
// changes a field afterwards has to settle again, unless the mismatch is what it wants to test.
MarketOperation quote(std::string code, uint8_t side, int64_t px, int64_t qty, int64_t at,
                      std::optional<uint8_t> action = std::nullopt, std::optional<uint32_t> position = std::nullopt) {
  MarketOperation op;
  op.kind = kQuote;
  op.event.crosscode = std::move(code);
  op.event.side = side;
  op.event.price = px * kUnit;
  op.event.quantity = qty * kUnit;
  op.event.currunix = at;
  op.event.ticker = "S";
  op.event.state = "20NEW";
  // Book facts are attached only when an action or a position is given. Other quotes have no book
  // entry and so state no scope, which matters for positions and snapshots.
  if (action || position) {
    BookFacts b;
    b.mdupdateaction = action;
    b.mdentrypositionno = position;
    b.bookscope = "Symbol=S";
    op.book = b;
  }
  settle_operation(op);
  return op;
}

// Lists one price per live entry, not per level, in the order in which the side iterates. Two
// entries at 100 give 100 twice.
std::vector<int64_t> prices(const BookSide& side) {
  std::vector<int64_t> out;
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& op : list) out.push_back(int64_t(*op->event.price / kUnit));
  return out;
}

// The same walk by cross code. It shows the queue order inside a level, which prices alone cannot.
std::vector<std::string> queue_of(const BookSide& side) {
  std::vector<std::string> out;
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& op : list) out.push_back(op->event.crosscode);
  return out;
}

TEST(GraphBook, HalvingMeanRoundsTowardTheEvenOperand) {
  struct Case {
    int128 a, b, mean;
  };
  // Each pair has an odd sum, so the exact mean ends in a half. 100 and 101 give 100.5 and go down
  // to the even 100; -3 and 4 give 0.5 and go up toward 4; -3 and 0 give -1.5 and go up toward 0.
  // Swapping the signs or the order does not change the rule.
  for (const Case& c : std::vector<Case>{{100, 101, 100}, {3, -4, -1}, {-3, 4, 1}, {-3, 0, -1}, {-4, 3, -1}})
    EXPECT_EQ(halving_mean(c.a, c.b), c.mean) << int64_t(c.a) << " " << int64_t(c.b);
}

TEST(GraphBook, LevelsIterateBestFirstOnEachSide) {
  BookSide bid = *new_book_side(1);
  BookSide ask = *new_book_side(2);
  // On both sides the worse price goes in first, so the expected order cannot come from insertion
  // order.
  ASSERT_TRUE(apply_to_side(bid, quote("b1", 1, 100, 1, 1), nullptr));
  ASSERT_TRUE(apply_to_side(bid, quote("b2", 1, 101, 1, 1), nullptr));
  ASSERT_TRUE(apply_to_side(ask, quote("a1", 2, 101, 1, 1), nullptr));
  ASSERT_TRUE(apply_to_side(ask, quote("a2", 2, 100, 1, 1), nullptr));
  EXPECT_EQ(prices(bid), (std::vector<int64_t>{101, 100}));
  EXPECT_EQ(prices(ask), (std::vector<int64_t>{100, 101}));
  // A side code that is neither bid nor ask gives no side at all.
  EXPECT_FALSE(new_book_side(7));
}

// A copy of a side shares its levels until either changes; a change to one
// (an entry added, one removed, one put back by an undo) never reaches the other.
TEST(GraphBook, ACopiedSideKeepsItsLevelsWhileTheOriginalChanges) {
  BookSide live = *new_book_side(1);
  for (int64_t px : {100, 99}) ASSERT_TRUE(apply_to_side(live, quote("e" + std::to_string(px), 1, px, 1, 1), nullptr));
  // Taken between the changes: it must keep 100 and 99 while the original gains 98 and loses 100.
  const BookSide state = live;
  ASSERT_TRUE(apply_to_side(live, quote("e98", 1, 98, 1, 2), nullptr));
  // Removes by identity. Building the same quote again gives the same identity, so the test need
  // not keep the entry.
  ASSERT_TRUE(take_live(live, market_identity(quote("e100", 1, 100, 1, 1))));
  EXPECT_EQ(prices(live), (std::vector<int64_t>{99, 98}));
  EXPECT_EQ(prices(state), (std::vector<int64_t>{100, 99}));
  // A copy of the copy. Changing it must reach neither the state it came from nor the first side.
  BookSide again = state;
  ASSERT_TRUE(take_live(again, market_identity(quote("e99", 1, 99, 1, 1))));
  EXPECT_EQ(prices(again), (std::vector<int64_t>{100}));
  EXPECT_EQ(prices(state), (std::vector<int64_t>{100, 99}));
  EXPECT_EQ(prices(live), (std::vector<int64_t>{99, 98}));
}

TEST(GraphBook, DeleteThroughAndFromCountTheBookInOrder) {
  struct Case {
    uint8_t action;
    uint32_t position;
    std::vector<int64_t> left;
    bool ok;
  };
  // The book is 100, 99, 98, counted from 1 at the best price. Action 3 deletes from the top
  // through the position, so position 2 leaves 98. Action 4 deletes from the position to the end,
  // so position 2 leaves 100. Position 4 is past the last entry, and the refusal leaves all three.
  for (const Case& c : std::vector<Case>{{3, 2, {98}, true},
                                         {4, 2, {100}, true},
                                         {3, 3, {}, true},
                                         {4, 3, {100, 99}, true},
                                         {3, 1, {99, 98}, true},
                                         {3, 4, {100, 99, 98}, false}}) {
    BookSide bid = *new_book_side(1);
    for (int64_t px : {100, 99, 98}) ASSERT_TRUE(apply_to_side(bid, quote("e" + std::to_string(px), 1, px, 1, 1, 0), nullptr));
    // The price and quantity are zero: the entries to delete are picked by position, not by
    // matching this quote.
    Status s = apply_to_side(bid, quote("d", 1, 0, 0, 2, c.action, c.position), nullptr);
    EXPECT_EQ(bool(s), c.ok) << int(c.action) << " " << c.position;
    if (!s) {
      EXPECT_NE(s.error().message().find("from 1 through 3, got 4"), std::string::npos);
    }
    EXPECT_EQ(prices(bid), c.left);
  }
}

TEST(GraphBook, PositionsOrderEntriesWithinALevel) {
  BookSide bid = *new_book_side(1);
  // The third position arrives before the second, and the entry without a position comes last. The
  // quantities 1, 2, 3, 9 then spell the order of the level.
  ASSERT_TRUE(apply_to_side(bid, quote("p1", 1, 100, 1, 1, 0, 1), nullptr));
  ASSERT_TRUE(apply_to_side(bid, quote("p3", 1, 100, 3, 1, 0, 3), nullptr));
  ASSERT_TRUE(apply_to_side(bid, quote("p2", 1, 100, 2, 1, 0, 2), nullptr));
  ASSERT_TRUE(apply_to_side(bid, quote("none", 1, 100, 9, 1, 0), nullptr));
  std::vector<int64_t> qty;
  for (const LiveEntry& op : bid.levels.begin()->second) qty.push_back(int64_t(*op->event.quantity / kUnit));
  EXPECT_EQ(qty, (std::vector<int64_t>{1, 2, 3, 9}));
  // An anonymous new entry may not take an occupied position.
  MarketOperation again = quote("other", 1, 100, 4, 1, 0, 2);
  Status s = apply_to_side(bid, again, nullptr);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("cannot occupy an existing position"), std::string::npos);
}

TEST(GraphBook, AnAnonymousNewEntryMayNotTakeAPositionOfItsOwnBook) {
  // One new entry set against a held one with ticker "S", scope "Symbol=S" and position 1.
  // `refused` is what applying it must answer.
  struct Case {
    const char* name;
    std::optional<std::string> ticker;
    std::optional<std::string> scope;
    std::optional<uint32_t> position;
    const char* id;  // MDENTRYID or MDENTRYREFID stated
    bool refused;
  };
  // The first case matches the held entry in full and is refused. The others differ in one
  // respect, and that alone makes the position free to take or the entry acceptable.
  const std::vector<Case> cases = {
      {"same book, same position", "S", "Symbol=S", 1, nullptr, true},
      {"another position", "S", "Symbol=S", 2, nullptr, false},
      {"no position", "S", "Symbol=S", std::nullopt, nullptr, false},
      {"another symbol", "T", "Symbol=S", 1, nullptr, false},
      {"another scope", "S", "Symbol=S|MDBookType=2", 1, nullptr, false},
      {"no scope against a scope", "S", std::nullopt, 1, nullptr, false},
      {"states MDENTRYID", "S", "Symbol=S", 1, "MDENTRYID", false},
  };
  for (const Case& c : cases) {
    Book book = new_book("GLOBAL", 1);
    std::vector<MarketItem> seed;
    seed.emplace_back(quote("held", 1, 100, 1, 1, 0, 1));
    ASSERT_TRUE(apply_atomic_group(book, std::move(seed)));
    // Kept to show that a refusal changes neither the queue, the facts, the deltas nor the book's
    // event.
    const Book before = book;
    MarketOperation op = quote("new", 1, 100, 2, 2, 0, c.position);
    op.event.ticker = c.ticker;
    if (!op.book) op.book = BookFacts{0, {}, {}, {}, {}};
    op.book->mdupdateaction = 0;
    op.book->bookscope = c.scope;
    if (c.id) op.event.altids[c.id] = "E1";
    // The scope, ticker and ids were changed after `quote` settled the operation, so it has to be
    // settled again before use.
    settle_operation(op);
    // Occupancy looks at the place alone. The entry that states an id is therefore reported as
    // occupying too, although it is accepted below because it is not anonymous.
    EXPECT_EQ(position_occupied(op, book.bid), c.refused || c.id) << c.name;
    Status s = apply_item_at(book, MarketItem(op), 2);
    ASSERT_EQ(!s, c.refused) << c.name;
    if (!c.refused) continue;
    EXPECT_EQ(s.error().message(), error_position_occupied().message());
    EXPECT_EQ(s.error().message(),
              "invalid record value at $.operation.book.mdentrypositionno: a new anonymous entry cannot occupy an "
              "existing position; state MDEntryID or send a snapshot");
    EXPECT_EQ(queue_of(book.bid), queue_of(before.bid)) << c.name;
    EXPECT_EQ(book.bid.facts, before.bid.facts);
    EXPECT_EQ(book.bid.deltas.size(), before.bid.deltas.size());
    EXPECT_EQ(book.event, before.event);
  }
}

TEST(GraphBook, AnAbsentScopeAndAnEmptyScopeNameOneBookForPositions) {
  // The scope of an entry without one reads as the empty text, so an entry
  // stating "" and one stating no scope take positions in the same book.
  for (bool held_states_scope : {false, true}) {
    BookSide bid = *new_book_side(1);
    MarketOperation held = quote("held", 1, 100, 1, 1, 0, 1);
    // One of the pair states an empty scope and the other states none. The loop swaps the roles,
    // so neither order of arrival may make a difference.
    held.book->bookscope = held_states_scope ? std::optional<std::string>("") : std::nullopt;
    settle_operation(held);
    ASSERT_TRUE(apply_to_side(bid, held, nullptr));
    MarketOperation op = quote("new", 1, 100, 2, 1, 0, 1);
    op.book->bookscope = held_states_scope ? std::nullopt : std::optional<std::string>("");
    settle_operation(op);
    EXPECT_TRUE(position_occupied(op, bid)) << held_states_scope;
    Status s = apply_to_side(bid, op, nullptr);
    ASSERT_FALSE(s) << held_states_scope;
    EXPECT_EQ(s.error().message(), error_position_occupied().message());
    EXPECT_EQ(queue_of(bid), (std::vector<std::string>{"held"}));
  }
}

// A side that let go of its index (as a book state's side does) answers
// and changes as it did with it.
TEST(GraphBook, EntriesAreFoundByTheirMdEntryId) {
  // Makes a new entry that states an entry id in a given scope, settled after both are set.
  auto stating = [](std::string code, int64_t px, const char* id, std::string scope = "Symbol=S") {
    MarketOperation op = quote(std::move(code), 1, px, 1, 1, 0);
    op.book->bookscope = std::move(scope);
    op.event.altids["MDENTRYID"] = id;
    settle_operation(op);
    return op;
  };
  for (bool unindexed : {false, true}) {
    BookSide bid = *new_book_side(1);
    // Before each look-up or change, the index goes when `unindexed`.
    auto side = [&]() -> BookSide& {
      if (unindexed) bid.drop_index();
      return bid;
    };
    // Serves only to say which book is being searched. It is not applied, so its price of 1 does
    // not show up in the side.
    const MarketOperation probe = stating("probe", 1, "E1");
    EXPECT_FALSE(find_entry_by_mdentryid(side(), probe, "E1"));  // an empty index answers none
    ASSERT_TRUE(apply_to_side(side(), stating("a", 99, "E1"), nullptr));
    ASSERT_TRUE(apply_to_side(side(), stating("b", 98, "E2"), nullptr));
    ASSERT_TRUE(apply_to_side(side(), stating("c", 97, "E2", "Symbol=S|MDBookType=2"), nullptr));
    // Looking up an id gives an identity, which is then resolved to the live entry. "not live"
    // would mean that the look-up answered with an identity the side no longer holds.
    auto code_of = [&](const std::optional<MarketIdentity>& id) -> std::string {
      if (!id) return "none";
      LiveEntry e = find_live(side(), *id);
      return e ? e->event.crosscode : "not live";
    };
    EXPECT_EQ(code_of(find_entry_by_mdentryid(side(), probe, "E1")), "a");
    EXPECT_EQ(code_of(find_entry_by_mdentryid(side(), probe, "E2")), "b");  // only its own scope
    EXPECT_EQ(code_of(find_entry_by_mdentryid(side(), probe, "E3")), "none");
    // An entry that continues another (by its reference) while stating an id
    // a live entry holds: two live entries of one book state one id, and the
    // first of them in book order answers.
    MarketOperation d = quote("d", 1, 100, 1, 2, 1);
    d.book->mdentrypx = 100 * kUnit;
    d.book->mdentrysize = kUnit;
    d.event.altids["MDENTRYREFID"] = "E1";
    d.event.altids["MDENTRYID"] = "E2";
    settle_operation(d);
    ASSERT_TRUE(apply_to_side(side(), d, nullptr));
    // "d" stands at 100 and "b" at 98, so "d" comes first in book order although "b" stated the id
    // earlier.
    EXPECT_EQ(code_of(find_entry_by_mdentryid(side(), probe, "E2")), "d");
    // "a" was the one entry stating E1, and it has been continued under another id.
    EXPECT_EQ(code_of(find_entry_by_mdentryid(side(), probe, "E1")), "none");
    // A change referring to that id continues the first of them.
    MarketOperation change = quote("e", 1, 100, 7, 3, 1);
    change.book->mdentrysize = 7 * kUnit;
    change.event.altids["MDENTRYREFID"] = "E2";
    settle_operation(change);
    ASSERT_TRUE(apply_to_side(side(), change, nullptr));
    // The change took over "d" at 100 and left "b" at 98 alone. "c" is still there at 97, its
    // equal id being in another scope.
    EXPECT_EQ(queue_of(bid), (std::vector<std::string>{"e", "b", "c"}));
    EXPECT_EQ(int64_t(*bid.levels.begin()->second.front()->event.quantity / kUnit), 7);
    EXPECT_EQ(bid.live_count(), 3u) << unindexed;
  }
}

TEST(GraphBook, AFailingGroupLeavesTheBookAsItWas) {
  Book book = new_book("S", 1);
  std::vector<MarketItem> first;
  first.emplace_back(quote("b1", 1, 100, 5, 1));
  ASSERT_TRUE(apply_atomic_group(book, std::move(first)));
  std::vector<MarketItem> group;
  // Valid on its own and placed ahead of the failing item, so the test shows that work already
  // done is taken back.
  group.emplace_back(quote("b2", 1, 101, 1, 2));
  MarketOperation orphan = quote("b3", 1, 99, 1, 2, 1);
  // The change refers to an id that no live entry has, which makes it fail and the group with it.
  orphan.event.altids["MDENTRYREFID"] = "missing";
  settle_operation(orphan);
  group.emplace_back(orphan);
  const Uuid before = book.event.curruuid;
  Status s = apply_atomic_group(book, std::move(group));
  ASSERT_FALSE(s);
  EXPECT_EQ(prices(book.bid), (std::vector<int64_t>{100}));
  EXPECT_EQ(book.event.curruuid, before);
  // A group that goes back in time is refused.
  std::vector<MarketItem> late;
  // The book stands at instant 1, and this quote is dated 0.
  late.emplace_back(quote("b4", 1, 100, 1, 0));
  s = apply_atomic_group(book, std::move(late));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("expected a timestamp at or after 1, got 0"), std::string::npos);
}

TEST(GraphBook, BookEventSummarisesTheBestLevels) {
  Book book = new_book("S", 1);
  std::vector<MarketItem> group;
  group.emplace_back(quote("b1", 1, 100, 5, 1));
  group.emplace_back(quote("b2", 1, 100, 7, 1));
  group.emplace_back(quote("b3", 1, 99, 50, 1));
  group.emplace_back(quote("a1", 2, 101, 3, 1));
  ASSERT_TRUE(apply_atomic_group(book, std::move(group)));
  // Only the best bid level counts: 5 + 7 = 12 at 100, and the 50 at 99 is left out.
  EXPECT_EQ(*book.bid.facts.quantity, 12 * kUnit);
  // The mean of the best bid and ask, (100 + 101) / 2 = 100.5, held exactly in fixed point. The
  // quantity is likewise the mean of the two best levels, (12 + 3) / 2 = 7.5.
  EXPECT_EQ(*book.event.price, 100 * kUnit + kUnit / 2);
  EXPECT_EQ(*book.event.quantity, (12 * kUnit + 3 * kUnit) / 2);
  // A crossed book has no price.
  std::vector<MarketItem> cross;
  // An ask at 98 lies below the best bid of 100, so a mean of the two would not be a price between
  // them.
  cross.emplace_back(quote("a2", 2, 98, 1, 2));
  ASSERT_TRUE(apply_atomic_group(book, std::move(cross)));
  EXPECT_FALSE(book.event.price.has_value());
}


TEST(GraphBook, AFailedItemIsUndoneExactly) {
  Book book = new_book("S", 1);
  std::vector<MarketItem> seed;
  // Three entries at one price, so an undo that puts "b2" back at the end of the queue would show
  // in the order.
  for (const char* code : {"b1", "b2", "b3"}) seed.emplace_back(quote(code, 1, 100, 1, 1));
  seed.emplace_back(quote("x", 2, 105, 1, 1));
  ASSERT_TRUE(apply_atomic_group(book, std::move(seed)));
  const Book before = book;
  // The same identity moves from the ask side to the bid side, then the
  // best level's sum leaves the decimal range: nothing of it may remain.
  MarketOperation huge = quote("x", 1, 100, 0, 2);
  // The product is 6 * 10^37. One such quantity is accepted, but two on one level sum to 1.2 *
  // 10^38. That still fits in int128, so the refusal comes from the decimal bound and not from a
  // wrapped sum.
  huge.event.quantity = int128(6) * int128(10'000'000'000'000'000LL) * int128(10'000'000'000'000'000LL) *
                        int128(100'000LL);
  settle_operation(huge);
  std::vector<MarketItem> group;
  group.emplace_back(quote("b2", 1, 100, 2, 2));
  group.emplace_back(huge);
  MarketOperation second = huge;
  // Another cross code makes it a different entry. Under the same code it would replace the first
  // and the sum would stay in range.
  second.event.crosscode = "w";
  settle_operation(second);
  group.emplace_back(second);
  Status s = apply_atomic_group(book, std::move(group));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("exceeds decimal18"), std::string::npos);
  // Three steps have to be taken back: the new "b2", the move of "x" across the sides, and the
  // entry that failed. Queues, facts, deltas and the event are compared one by one, since each
  // could be left behind separately.
  EXPECT_EQ(queue_of(book.bid), queue_of(before.bid));
  EXPECT_EQ(queue_of(book.ask), queue_of(before.ask));
  EXPECT_EQ(book.bid.facts, before.bid.facts);
  EXPECT_EQ(book.ask.facts, before.ask.facts);
  EXPECT_EQ(book.event, before.event);
  EXPECT_EQ(book.bid.deltas.size(), before.bid.deltas.size());
  EXPECT_EQ(book.bid.live_count(), 3u);
  EXPECT_EQ(book.ask.live_count(), 1u);
  // The single-item road restores as well.
  s = apply_item_at(book, MarketItem(huge), 3);
  ASSERT_TRUE(s) << s.error().message();
  const Book moved = book;
  MarketOperation other = huge;
  other.event.crosscode = "z";
  settle_operation(other);
  s = apply_item_at(book, MarketItem(other), 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(queue_of(book.bid), queue_of(moved.bid));
  EXPECT_EQ(book.bid.deltas.size(), moved.bid.deltas.size());
  EXPECT_EQ(book.bid.facts, moved.bid.facts);
  EXPECT_EQ(book.event, moved.event);
  // The state to return to is the one after the first item, in which the ask side is empty, not
  // the one before it.
  EXPECT_TRUE(book.ask.levels.empty());
}

TEST(GraphBook, RowsRefuseStatesThatAreNotCanonical) {
  Book book = new_book("S", 1);
  std::vector<MarketItem> group;
  group.emplace_back(quote("b1", 1, 100, 5, 1));
  group.emplace_back(quote("a1", 2, 102, 3, 1));
  ASSERT_TRUE(apply_atomic_group(book, std::move(group)));
  // A row is checked against the book's identity, so that must be settled after the last change to
  // the book.
  settle_book_identity(book);
  // The second argument is the row number, which the refusals repeat as "$[5]".
  ASSERT_TRUE(book_row(book, 5)) << book_row(book, 5).error().message();
  // Refused in the same words after the state they were taken from was
  // proved, its levels and sides' depths kept as proved.
  ProvenEntries proven;
  ASSERT_TRUE(check_book_row(book, 5, &proven));
  // Checks a state without earlier proofs and with them, and requires the same words from both. A
  // proof may save work but must not change an answer.
  auto refusal = [&](const Book& state) {
    const std::string message = book_row(state, 5).error().message();
    Status again = check_book_row(state, 5, &proven);
    EXPECT_FALSE(again) << message;
    if (!again) {
      EXPECT_EQ(again.error().message(), message);
    }
    return message;
  };
  {
    Book bad = book;
    MarketOperation entry = *bad.bid.levels.begin()->second.front();
    // The price changes but the identity does not, so the entry is refused at its `curruuid` and
    // not at the price.
    entry.event.price = 99 * kUnit;
    // The levels are shared with `book` until edited, and entries are constant. The change
    // therefore puts a new entry into this copy's own levels, and the valid book stays as it was.
    bad.bid.levels.edit().begin()->second.front() = std::make_shared<const MarketOperation>(entry);
    EXPECT_NE(refusal(bad).find("$[5].bid.live[0].curruuid"), std::string::npos) << refusal(bad);
  }
  {
    Book bad = book;
    // The live depth sums to 5, so a stated 4 contradicts what the entries give.
    bad.bid.facts.quantity = 4 * kUnit;
    EXPECT_NE(refusal(bad).find("$[5].bid.quantity: expected the value derived from live depth Some("),
              std::string::npos)
        << refusal(bad);
  }
  {
    Book bad = book;
    bad.event.price = 7 * kUnit;
    EXPECT_NE(refusal(bad).find("$[5].price: expected the value derived from the row Some("), std::string::npos)
        << refusal(bad);
  }
  {
    Book bad = book;
    // Flipping one bit is enough for a hash that no longer matches.
    bad.event.currhashcode ^= 1;
    EXPECT_NE(refusal(bad).find("$[5].currhashcode"), std::string::npos) << refusal(bad);
  }
}

// A side proved before with other deltas never stands for a state whose
// digest or identities its own deltas do not give: that state is refused in
// the words it gets unproved, and the state its deltas were cleared in holds.
TEST(GraphBook, ProvedDepthsHoldOnlyTheDigestTheirDeltasGive) {
  Book book = new_book("S", 1);
  std::vector<MarketItem> group;
  group.emplace_back(quote("b1", 1, 100, 5, 1));
  group.emplace_back(quote("b2", 1, 99, 4, 1));
  group.emplace_back(quote("a1", 2, 102, 3, 1));
  ASSERT_TRUE(apply_atomic_group(book, std::move(group)));
  settle_book_identity(book);
  // The same live entries with the deltas cleared and the identities settled to match: a valid
  // state that gives the cases a digest for a side without deltas.
  Book cleared = book;
  clear_instant(cleared);
  settle_book_identity(cleared);
  struct Case {
    const char* name;
    std::function<void(Book&)> change;
    const char* found;
  };
  // The cases change more and more consistently: first the deltas alone, then the digest as well,
  // then just one identity of an otherwise valid state. Even the last has to be refused.
  const std::vector<Case> cases = {
      {"deltas cleared, digest kept", [&](Book& b) { b.bid.deltas.clear(); }, "$[5].bid."},
      {"a delta dropped, digest kept", [&](Book& b) { b.bid.deltas.pop_back(); }, "$[5].bid."},
      {"digest of no deltas, identity kept",
       [&](Book& b) {
         b.bid.deltas.clear();
         b.bid.facts.currhashcode = cleared.bid.facts.currhashcode;
       },
       "$[5].bid."},
      {"cross identity changed", [&](Book& b) { b = cleared; b.bid.facts.crossuuid = book.bid.facts.crossuuid; },
       "$[5].bid.crossuuid"},
  };
  for (const Case& c : cases) {
    // A new proof for each case, so what one case proved cannot help the next.
    ProvenEntries proven;
    Status checked = check_book_row(book, 5, &proven);
    ASSERT_TRUE(checked) << checked.error().message();
    Book bad = book;
    c.change(bad);
    // Settles the book around the altered side, so that the refusal comes from the side and not
    // from a stale identity of the book.
    settle_book_identity(bad);
    Result<Scalar> unproved = book_row(bad, 5);
    ASSERT_FALSE(unproved) << c.name;
    const std::string message = unproved.error().message();
    EXPECT_NE(message.find(c.found), std::string::npos) << c.name << ": " << message;
    Status refused = check_book_row(bad, 5, &proven);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), message) << c.name;
    // The state its deltas were cleared in holds, proved or not.
    checked = check_book_row(cleared, 6, &proven);
    EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    EXPECT_TRUE(book_row(cleared, 6)) << c.name;
  }
}

// A delta that states a proved live entry as it is holds that entry's proof;
// one that shares only the entry's identity is proved, and refused, on its
// own, whether the side is looked through or looked up.
TEST(GraphBook, DeltasSharingALiveEntrysIdentityButNotItsValueAreRefused) {
  for (int depth : {1, 40}) {
    Book book = new_book("S", 1);
    std::vector<MarketItem> group;
    // Prices fall by one from 100, which gives each entry a level of its own. At depth 40 the last
    // is 61.
    for (int i = 0; i < depth; ++i) group.emplace_back(quote("b" + std::to_string(i), 1, 100 - i, 5, 1));
    group.emplace_back(quote("a1", 2, 102, 3, 1));
    ASSERT_TRUE(apply_atomic_group(book, std::move(group)));
    settle_book_identity(book);
    ProvenEntries proven;
    Status checked = check_book_row(book, 0, &proven);
    ASSERT_TRUE(checked) << checked.error().message();
    for (bool bid : {true, false}) {
      Book bad = book;
      MarketOperation& delta = (bid ? bad.bid : bad.ask).deltas.back();
      // The quantity changes without settling again, so the delta keeps the identity of a proved
      // live entry but no longer its value.
      delta.event.quantity = 9 * kUnit;
      Status refused = check_book_row(bad, 7, &proven);
      ASSERT_FALSE(refused) << depth;
      // The ask side has one delta, so its index is known. On the bid side the index depends on
      // the depth, so only the start of the path is compared.
      EXPECT_NE(refused.error().message().find(bid ? "$[7].bid.deltas[" : "$[7].ask.deltas[0]"), std::string::npos)
          << refused.error().message();
    }
  }
}

// A book's creation and receipt bounds are at or before every component's,
// its execution bound at or after, its clock and sequence enclose them and
// its symbol is theirs; a row holding anything else is refused, with the
// same words whether or not its live entries were proved before.
TEST(GraphBook, RowsRefuseBoundsThatDoNotEncloseTheComponents) {
  Book book = new_book("S", 1);
  std::vector<MarketItem> group;
  MarketOperation bid = quote("b1", 1, 100, 5, 1);
  // Gives this entry a distinct value for each bound, so a message shows by its number which bound
  // was compared.
  bid.event.creaunix = 10;
  bid.event.recdunix = 20;
  bid.event.execunix = 30;
  bid.event.exprtime = 50;
  bid.event.seqnum = 3;
  settle_operation(bid);
  group.emplace_back(std::move(bid));
  group.emplace_back(quote("a1", 2, 102, 3, 1));
  ASSERT_TRUE(apply_atomic_group(book, std::move(group)));
  settle_book_identity(book);
  ASSERT_TRUE(book_row(book, 5)) << book_row(book, 5).error().message();
  struct Case {
    std::function<void(EventHeader&)> change;
    std::string message;
  };
  // Makes a change that sets one optional bound, named by a pointer to member. The captures are by
  // value because the returned function outlives the arguments.
  auto set = [](std::optional<int64_t> EventHeader::* bound, std::optional<int64_t> value) {
    return [=](EventHeader& e) { e.*bound = value; };
  };
  // Each case moves one field just past what the bid entry allows: 11 where creation must be at
  // most 10, 29 where execution must be at least 30. An absent bound is refused too when a
  // component states one. Expiry is strict, so a clock of 50 already refuses an entry that expires
  // at 50.
  const std::vector<Case> cases = {
      {set(&EventHeader::creaunix, 11),
       "$[5].bid.live[0].creaunix: expected the book bound at or before 10, got Some(11)"},
      {set(&EventHeader::creaunix, std::nullopt),
       "$[5].bid.live[0].creaunix: expected the book bound at or before 10, got None"},
      {set(&EventHeader::recdunix, 21),
       "$[5].bid.live[0].recdunix: expected the book bound at or before 20, got Some(21)"},
      {set(&EventHeader::execunix, 29),
       "$[5].bid.live[0].execunix: expected the book bound at or after 30, got Some(29)"},
      {set(&EventHeader::execunix, std::nullopt),
       "$[5].bid.live[0].execunix: expected the book bound at or after 30, got None"},
      {[](EventHeader& e) { e.seqnum = 2; }, "$[5].bid.live[0].seqnum: expected at least 3, got 2"},
      {[](EventHeader& e) { e.currunix = 0; },
       "$[5].bid.live[0].currunix: expected a component timestamp at or before 0, got 1"},
      {[](EventHeader& e) { e.currunix = 50; }, "$[5].bid.live[0].exprtime: expected a live expiration after 50"},
      {[](EventHeader& e) { e.ticker = "T"; }, "$[5].bid.live[0]: expected symbol Some("},
  };
  ProvenEntries proven;
  ASSERT_TRUE(check_book_row(book, 5, &proven));
  for (const Case& c : cases)
    for (ProvenEntries* proof : {static_cast<ProvenEntries*>(nullptr), &proven}) {
      Book bad = book;
      // The book's identity is not settled after the change, and it is still the bound that is
      // named.
      c.change(bad.event);
      Status checked = check_book_row(bad, 5, proof);
      ASSERT_FALSE(checked) << c.message;
      EXPECT_NE(checked.error().message().find(c.message), std::string::npos) << checked.error().message();
    }
}

// Each side is held to what its own live entries state, however many
// levels of the other side were proved since its own were.
TEST(GraphBook, ProvedLevelsOfOneSideNeverStandForTheOthers) {
  Book book = new_book("S", 1);
  std::vector<MarketItem> group;
  MarketOperation bid = quote("b1", 1, 100, 5, 1);
  // Only the bid states a sequence number, so a book sequence of 2 can be refused on account of
  // this entry alone.
  bid.event.seqnum = 3;
  settle_operation(bid);
  group.emplace_back(std::move(bid));
  group.emplace_back(quote("a0", 2, 110, 3, 1));
  ASSERT_TRUE(apply_atomic_group(book, std::move(group)));
  settle_book_identity(book);
  ProvenEntries proven;
  ASSERT_TRUE(check_book_row(book, 5, &proven));
  for (int i = 1; i <= 12; ++i) {
    std::vector<MarketItem> more;
    // Each round adds an ask one step further from the best, one instant later. The ask side
    // changes twelve times while the bid side stays as it was first proved.
    more.emplace_back(quote("a" + std::to_string(i), 2, 110 + i, 3, 1 + i));
    ASSERT_TRUE(apply_atomic_group(book, std::move(more)));
    settle_book_identity(book);
    Book bad = book;
    bad.event.seqnum = 2;
    // With the identity settled for the false sequence, the contradiction with the bid entry is
    // what remains to be found.
    settle_book_identity(bad);
    Status refused = check_book_row(bad, 5, &proven);
    ASSERT_FALSE(refused) << "after " << i << " changes of the ask side";
    EXPECT_NE(refused.error().message().find("$[5].bid.live[0].seqnum: expected at least 3, got 2"), std::string::npos)
        << refused.error().message();
    // Proves the true state as well, so the next round starts with more proved levels on the ask
    // side.
    Status checked = check_book_row(book, 5, &proven);
    ASSERT_TRUE(checked) << checked.error().message();
  }
}

// Entries proved and let go of are forgotten as more are proved; a state
// taken after that is proved as closely: an entry that is not its own
// settled copy is refused wherever it stands.
TEST(GraphBook, ProofsOutliveThePruningOfEntriesLetGo) {
  // One proof object serves all the rounds, while the books and their entries last for one round
  // each.
  ProvenEntries proven;
  for (int i = 1; i <= 2500; ++i) {
    // A book of its own each time: the entries of the one before are let go.
    Book book = new_book("S", 1);
    std::vector<MarketItem> group;
    // The remainders keep bids within 100 to 106 and asks within 110 to 114, so the best levels
    // vary but never cross.
    group.emplace_back(quote("b" + std::to_string(i), 1, 100 + i % 7, 5, 1));
    group.emplace_back(quote("a" + std::to_string(i), 2, 110 + i % 5, 3, 1));
    ASSERT_TRUE(apply_atomic_group(book, std::move(group))) << i;
    settle_book_identity(book);
    Status checked = check_book_row(book, static_cast<uint64_t>(i), &proven);
    ASSERT_TRUE(checked) << i << ": " << checked.error().message();
    // Tries a false entry in ten of the rounds, spread from 250 to 2500, while proofs go on
    // accumulating between them.
    if (i % 250 != 0) continue;
    Book bad = book;
    MarketOperation entry = *bad.ask.levels.begin()->second.front();
    // The quantity becomes 4 instead of 3 and the entry is not settled, so its identity no longer
    // fits and is named in the refusal.
    entry.event.quantity = 4 * kUnit;
    bad.ask.levels.edit().begin()->second.front() = std::make_shared<const MarketOperation>(entry);
    Status refused = check_book_row(bad, 9, &proven);
    ASSERT_FALSE(refused) << i;
    EXPECT_NE(refused.error().message().find("$[9].ask.live[0].curruuid"), std::string::npos)
        << refused.error().message();
  }
}

// Feeds a fixed list of items to the builder. Each item is moved out once, so the source can be
// read a single time, and an empty optional means it has ended.
class Items final : public MarketSource {
 public:
  explicit Items(std::vector<MarketItem> items) : items_(std::move(items)) {}
  std::optional<Result<MarketItem>> next() override {
    if (at_ == items_.size()) return std::nullopt;
    return Result<MarketItem>(std::move(items_[at_++]));
  }

 private:
  std::vector<MarketItem> items_;
  std::size_t at_ = 0;
};

TEST(GraphBook, AnExpiryWhoseGroupFailsIsNotAppliedLater) {
  std::vector<MarketItem> items;
  MarketOperation op = quote("o1", 1, 100, 5, 1'000);
  // Expires at 5000, the same instant at which the failing item below arrives, so the expiry and
  // the failure fall into one group.
  op.event.exprtime = 5'000;
  op.kind = kOrder;
  settle_operation(op);
  items.emplace_back(op);
  MarketOperation sideless = quote("o2", 0, 100, 5, 5'000);  // neither bid nor ask: its group fails
  items.emplace_back(sideless);
  BookBuilder builder(std::make_unique<Items>(std::move(items)), 0, false);
  std::vector<std::string> outputs;
  // Drains the outputs after each advance, keeping errors in the same list as states so that their
  // order can be checked.
  while (builder.advance())
    while (builder.has_output()) {
      BookOutput out = builder.pop();
      outputs.push_back(out ? "state " + std::to_string(out->event.currunix) : out.error().message());
    }
  // One state and one refusal. A third output would mean that the expiry was applied by itself
  // after its group had failed.
  ASSERT_EQ(outputs.size(), 2u) << outputs.back();
  EXPECT_EQ(outputs[0], "state 1000");
  EXPECT_NE(outputs[1].find("expected a bid or ask operation, got UNKNOWN"), std::string::npos) << outputs[1];
}

TEST(GraphBook, ExpiryDeletesAtItsInstantWithoutAnItem) {
  std::vector<MarketItem> items;
  MarketOperation op = quote("o1", 1, 100, 5, 1'000);
  op.event.exprtime = 5'000;
  op.kind = kOrder;
  settle_operation(op);
  items.emplace_back(op);
  MarketOperation same = quote("o2", 1, 100, 5, 1'000);
  // The expiry equals the arrival instant, and an entry has to expire strictly later to be live.
  same.event.exprtime = 1'000;  // expired on arrival: never live
  same.kind = kOrder;
  settle_operation(same);
  items.emplace_back(same);
  BookBuilder builder(std::make_unique<Items>(std::move(items)), 0, false);
  std::vector<Book> states;
  while (builder.advance())
    while (builder.has_output()) {
      BookOutput out = builder.pop();
      ASSERT_TRUE(out) << out.error().message();
      states.push_back(*out);
    }
  // No item is dated 5000. The second state comes from the expiry of "o1" alone, after the source
  // has run out.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(prices(states[0].bid), (std::vector<int64_t>{100}));
  EXPECT_EQ(states[1].event.currunix, 5'000);
  EXPECT_TRUE(states[1].bid.levels.empty());
  // The expiry is recorded as a delta of its own, so a reader of the changes sees why the entry
  // went.
  ASSERT_EQ(states[1].bid.deltas.size(), 1u);
  EXPECT_EQ(states[1].bid.deltas[0].event.state, "95EXPIRED");
}

}  // namespace
}  // namespace kestrum::graph

namespace kestrum::graph {
namespace {

TEST(GraphBookRows, EventRowsHoldFortyEightValuesPerEvent) {
  // No events give an empty series, not a null or a row of nulls.
  EXPECT_EQ(event_rows_value({}).serie_items().size(), 0u);
  MarketOperation plain = quote("p", 1, 10, 1, 1);  // no book entry, seqnum 0, no sources
  // States a snapshot action and position 3, so that its last columns are filled where those of
  // the plain quote are null.
  MarketOperation snap = quote("s", 2, 11, 2, 1, kSnapshotAction, 3);
  snap.event.seqnum = 4;
  settle_operation(snap);
  const std::vector<MarketOperation> events = {plain, snap};
  Scalar rows = event_rows_value(events);
  ASSERT_EQ(rows.serie_items().size(), 2u);
  for (const Scalar& row : rows.serie_items()) ASSERT_EQ(row.serie_items().size(), 48u);
  std::span<const Scalar> a = rows.serie_items()[0].serie_items(), b = rows.serie_items()[1].serie_items();
  EXPECT_FALSE(a[0].is_null());  // currunix
  EXPECT_TRUE(a[13].is_null());  // seqnum 0
  EXPECT_TRUE(a[14].is_null());  // no sources
  // These five columns hold the book entry, which the plain quote lacks. A row keeps its full
  // width and fills the gap with nulls.
  for (std::size_t i = 43; i < 48; ++i) EXPECT_TRUE(a[i].is_null()) << i;
  EXPECT_EQ(b[13].as_u128(), 4u);
  EXPECT_EQ(*scalar::scalar_text(b[43]), "snapshot");
  EXPECT_EQ(b[45].as_u128(), 3u);
  // The same values a book row's executions hold.
  Book book = new_book("S", 1);
  book.executions = events;
  // Column 37 of a book row holds the executions and must equal the rows built directly, so both
  // ways have to change together.
  EXPECT_EQ(build_book_row(book).serie_items()[37], rows);
}

TEST(GraphElement, ACrossCodeRefreshesTheIdentitiesOnce) {
  EventHeader e;
  e.currunix = 1'000'000'000;
  e.currhashcode = 7;
  settle_event_identity(e);
  // The answer says whether the identities changed. Without a cross code there is nothing to
  // derive, and the cross identity is that of the event.
  EXPECT_FALSE(settle_cross_identity(e));  // no code: the cross identity is the event's
  EXPECT_EQ(e.crossuuid, e.curruuid);
  const Uuid before = e.curruuid;
  e.crosscode = "O1";
  EXPECT_TRUE(settle_cross_identity(e));
  // Setting a cross code changes the event's own identity as well, so a copy of `curruuid` taken
  // earlier no longer matches.
  EXPECT_NE(e.curruuid, before);
  EXPECT_NE(e.crossuuid, e.curruuid);
  // The high four bits of byte 6 of a UUID hold its version.
  EXPECT_EQ(e.crossuuid[6] >> 4, 8);  // a version-8 identity of the code's digest
  // Settling a second time finds nothing to change, so repeated calls do not move the identity
  // further.
  EXPECT_FALSE(settle_cross_identity(e));
}

TEST(GraphBook, AnEmptyBookEntryLeavesNoExtension) {
  MarketOperation op = quote("x", 1, 10, 1, 1, 0, 2);
  ASSERT_TRUE(op.book);
  // Facts with nothing stated count as no facts, and this also removes what the operation held
  // before.
  set_operation_extension(op, BookFacts{});
  EXPECT_FALSE(op.book);
  BookFacts scope_only;
  scope_only.bookscope = "Symbol=S";
  set_operation_extension(op, scope_only);
  ASSERT_TRUE(op.book);
  EXPECT_EQ(op.book->bookscope, "Symbol=S");
  // An absent value clears the extension, just as the empty one did.
  set_operation_extension(op, std::nullopt);
  EXPECT_FALSE(op.book);
}

}  // namespace
}  // namespace kestrum::graph

namespace kestrum::graph {
namespace {

// Starts from a settled quote, then changes its kind and drops any book entry. It settles again
// because the identity must belong to the execution and not to the quote.
MarketOperation execution(std::string code, uint8_t side, int64_t at) {
  MarketOperation e = quote(std::move(code), side, 100, 1, at);
  e.kind = kExecution;
  e.book.reset();
  settle_operation(e);
  return e;
}

// The checks run execution by execution in sorted order, so the failure
// named is the first in that order, at the place the execution sorts to.
TEST(GraphTrade, ExecutionsSortAndTheFirstFailureInSortedOrderIsNamed) {
  // `executions` is in the order given, not the sorted one, while indexes in an expected message
  // refer to places after sorting.
  struct Case {
    const char* name;
    std::vector<MarketOperation> executions;
    std::optional<std::string> ticker;
    std::string outcome;  // the side codes and cross codes in order, or the refusal
  };
  // Has the shape of an execution in all but its kind, so the kind is the reason for the refusal.
  MarketOperation order = execution("O", 1, 10);
  order.kind = kOrder;
  // The buys take places 0 to 1999, so the single sell lands at 2000. Its code repeats that of a
  // buy far from it, so comparing neighbours alone would miss the duplicate.
  std::vector<MarketOperation> many;
  for (int i = 0; i < 2000; ++i) many.push_back(execution("X" + std::to_string(i), 1, 10));
  many.push_back(execution("X7", 2, 10));  // sorts after every BUY
  // "1A 1Z 2B" shows buys before sells and codes in order within a side. The late execution "A" is
  // given last but sorts first, so it is named at index 0. Of the two empty codes the sell comes
  // second and is the one named, at index 1.
  const std::vector<Case> cases = {
      {"none", {}, "S", "$.executions: expected a trade to contain at least one execution"},
      {"sorted by side name then cross code", {execution("B", 2, 10), execution("Z", 1, 10), execution("A", 1, 10)},
       "S", "1A 1Z 2B"},
      {"a late execution at its sorted place",
       {execution("B", 2, 10), execution("Z", 1, 10), execution("A", 1, 11)}, "S",
       "$.executions[0].currunix: expected the trade timestamp 10, got 11"},
      {"empty cross codes twice", {execution("", 2, 10), execution("", 1, 10)}, "S",
       "$.executions[1].crosscode: expected a unique execution cross code, got \"\""},
      {"one cross code on both sides among many", many, "S",
       "$.executions[2000].crosscode: expected a unique execution cross code, got \"X7\""},
      {"neither bid nor ask", {execution("A", 7, 10)}, "S",
       "$.executions[0].side: expected a bid or ask side, got \"UNDISC\""},
      {"an order", {order}, "S", "$.executions[0].operationkind: expected execution, got order"},
      {"a ticker under a trade without one", {execution("A", 1, 10)}, std::nullopt,
       "$.executions[0].ticker: expected symbol None, got Some(\"S\")"},
  };
  for (const Case& c : cases) {
    OperationEventData event;
    event.currunix = 10;
    event.ticker = c.ticker;
    // The trade is built from a copy of the list, so the case stays as it was written.
    Result<Trade> trade = build_trade(event, c.executions);
    std::string outcome;
    if (!trade) {
      outcome = trade.error().message();
      const std::string lead = "invalid record value at ";
      // Removes the common start of the messages, so the table holds only the part that differs. A
      // message without it is compared in full.
      if (outcome.starts_with(lead)) outcome.erase(0, lead.size());
    } else {
      for (const MarketOperation& e : trade->executions)
        outcome += (outcome.empty() ? "" : " ") + std::to_string(e.event.side) + e.event.crosscode;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// A trade's clocks and identity come from its executions: the earliest
// creation instant stated anywhere, an identity over the executions' own,
// and, once moved, every execution at the new instant.
TEST(GraphTrade, ATradeSettlesFromItsExecutionsAndMovesThemWithIt) {
  constexpr int64_t kMs = 1'000'000;
  // Builds a trade with its own creation instant and one execution per element of `created`. `qty`
  // changes the first execution only, which gives two trades that differ in a single component.
  auto trade_of = [&](std::optional<int64_t> own, std::vector<std::optional<int64_t>> created, int64_t qty = 1) {
    OperationEventData event;
    event.currunix = 10 * kMs;
    event.ticker = "S";
    event.creaunix = own;
    std::vector<MarketOperation> executions;
    for (std::size_t i = 0; i < created.size(); ++i) {
      MarketOperation e = execution("X" + std::to_string(i), 1, 10 * kMs);
      e.event.creaunix = created[i];
      e.event.quantity = (i == 0 ? qty : 1) * kUnit;
      executions.push_back(std::move(e));
    }
    Result<Trade> trade = build_trade(std::move(event), std::move(executions));
    EXPECT_TRUE(trade.has_value()) << trade.error().message();
    // The check above does not stop the test, so a refused trade gives an empty one here instead
    // of reading a value that is not there.
    return trade ? std::move(*trade) : Trade{};
  };
  // The earliest of the trade's 7 and the stated 5. The execution that states none is passed over
  // and does not count as zero.
  EXPECT_EQ(trade_of(7, {5, std::nullopt}).event.creaunix, std::optional<int64_t>(5));
  EXPECT_EQ(trade_of(std::nullopt, {std::nullopt, std::nullopt}).event.creaunix, std::nullopt);
  // Only an execution's identity differs: the trade's does too.
  EXPECT_NE(trade_of(7, {5, std::nullopt}, 1).event.currhashcode, trade_of(7, {5, std::nullopt}, 2).event.currhashcode);

  Trade trade = trade_of(7, {5, std::nullopt});
  const Uuid before = trade.event.curruuid;
  retime_trade(trade, 20 * kMs);
  // Reads the first six bytes of an identity as a big-endian number of milliseconds. The clock
  // counts nanoseconds, so 10 * 1'000'000 reads as 10.
  auto millisecond = [](const Uuid& id) {
    uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | id[std::size_t(i)];
    return ms;
  };
  EXPECT_EQ(millisecond(before), 10u);
  EXPECT_EQ(millisecond(trade.event.curruuid), 20u);
  // Moving the trade must settle each execution again too: a new clock with an old identity would
  // fail the second check.
  for (const MarketOperation& e : trade.executions) {
    EXPECT_EQ(e.event.currunix, 20 * kMs);
    EXPECT_EQ(millisecond(e.event.curruuid), 20u);
  }
}

// A refused snapshot leaves the book exactly as it was; the entries it
// keeps come ahead of its own.
TEST(GraphBook, SnapshotRefusalsLeaveTheBook) {
  // The snapshot speaks for symbol "S" in scope "Symbol=S". The seeded quote states no scope, so
  // it is outside this partition and stays in the book.
  const std::set<Partition> partitions{{std::string("S"), "Symbol=S"}};
  MarketOperation held = quote("h", 1, 100, 1, 10, 6);
  // The same cross code at another price. The price is not part of the market identity, so this
  // duplicates `held`.
  MarketOperation twin = quote("h", 1, 101, 1, 10, 6);
  MarketOperation expired = quote("e", 1, 100, 1, 10, 6);
  expired.event.state = "95EXPIRED";
  settle_operation(expired);
  MarketOperation ending = quote("x", 2, 100, 1, 10, 6);
  // Expires exactly at the snapshot's instant of 10, which is too early because an entry must
  // outlive it.
  ending.event.exprtime = 10;
  settle_operation(ending);
  BookRecord late;
  late.event.currunix = 5;
  // The record is dated 5 but takes effect at 11. The later, effective time is the one compared
  // with the instant.
  late.event.snapunix = 11;
  struct Case {
    const char* name;
    std::vector<MarketOperation> bids, asks;
    std::vector<BookRecord> controls;
    int64_t instant;
    std::string refusal;
  };
  // The indexes under "$.live" count the kept seed first, at 0. So the expired entry is named at
  // 1, and the second of the twins at 2. Paths under "$.snapshot" count within the snapshot's own
  // lists.
  const std::vector<Case> cases = {
      {"older than the book", {held}, {}, {}, 9, "$.snapshot: expected a timestamp at or after 10, got 9"},
      {"one identity twice", {held, twin}, {}, {}, 10, "$.live[2]: duplicate live market identity "},
      {"a control record effective later", {held}, {}, {late}, 10,
       "$.snapshot.controls[0].snapunix: expected an effective timestamp at or before 10, got Some(11)"},
      {"a state that is not live", {expired}, {}, {}, 10,
       "$.live[1].state: expected every live operation to have a live state"},
      {"expiring at the instant", {}, {ending}, {}, 10,
       "$.snapshot.ask[0].exprtime: expected a live expiration after 10, got Some(10)"},
  };
  for (const Case& c : cases) {
    Book book = new_book("S", 10);
    std::vector<MarketItem> seed;
    seed.emplace_back(quote("b", 1, 99, 1, 10));
    ASSERT_TRUE(apply_atomic_group(book, std::move(seed)));
    const Book before = book;
    // The arguments are valid but for the one fault of the case, so each refusal can be tied to a
    // single cause.
    Status s = restore_snapshot(book, c.bids, c.asks, c.controls, partitions, c.instant);
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message().find("invalid record value at " + c.refusal), std::string::npos)
        << c.name << ": " << s.error().message();
    EXPECT_EQ(queue_of(book.bid), queue_of(before.bid)) << c.name;
    EXPECT_EQ(book.bid.facts, before.bid.facts) << c.name;
    EXPECT_EQ(book.event, before.event) << c.name;
  }
}

// Settling completes an operation's quoted lane from its own facts; a
// stored lane that lacks what settling gives it is named at that lane.
TEST(GraphBookRows, ALaneThatDiffersFromItsSettledValueIsNamed) {
  // The side, the lane an operation of that side quotes in, and the path at which a difference has
  // to be reported.
  struct Case {
    uint8_t side;
    std::optional<Lane> OperationEventData::* lane;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{1, &OperationEventData::bid, "$[3].bid.live[0].bid: "},
                                         {2, &OperationEventData::ask, "$[3].ask.live[0].ask: "}}) {
    Book book = new_book("S", 1);
    MarketOperation op = quote("q", c.side, 100, 5, 1);
    // Writes the lane in full before settling, so the live entry starts out with a price to take
    // away.
    op.event.*c.lane = Lane{100 * kUnit, {}, {}, {}, 5 * kUnit, {}};
    settle_operation(op);
    std::vector<MarketItem> group;
    group.emplace_back(op);
    ASSERT_TRUE(apply_atomic_group(book, std::move(group)));
    BookSide& side = c.side == 1 ? book.bid : book.ask;
    // A copy of the settled live entry. Removing only the lane's price keeps the rest, its
    // identities included, as settling left it.
    MarketOperation stored = *side.levels.begin()->second.front();
    (stored.event.*c.lane)->price.reset();
    // Replaces the entry in the levels directly. Applying it as an operation would not test a
    // stored value.
    side.levels.edit().begin()->second.front() = std::make_shared<const MarketOperation>(stored);
    Result<Scalar> row = book_row(book, 3);
    ASSERT_FALSE(row) << c.path;
    const std::string message = row.error().message();
    EXPECT_NE(message.find(c.path + "expected the value derived from the row Some("), std::string::npos) << message;
  }
}

// Each side index hashes identities under a key of its own.
TEST(GraphBook, SideIndexesHashUnderKeysOfTheirOwn) {
  const MarketIdentity id = market_identity(quote("a", 1, 100, 1, 1, 0));
  // Two indexes built the same way, so a difference in hashes can come only from the key each one
  // holds.
  const SideIndex first, second;
  EXPECT_NE(first.identities.hash_function()(id), second.identities.hash_function()(id));
  // Within one index the hash has to repeat, or an identity that was stored could not be found
  // again.
  EXPECT_EQ(first.identities.hash_function()(id), first.identities.hash_function()(id));
}

}  // namespace
}  // namespace kestrum::graph
