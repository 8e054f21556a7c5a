/*
 * Checks event columns computed a batch at a time against values derived one line at a time.
 * PlainEventColumns takes line indices in start_batch, which reports how many rows the batch may
 * hold; derive then fills the columns from the bodies, and column hands them out as Arrow arrays.
 * One test rebuilds its rows as TextLine objects and asks an EventDeriver for the same values,
 * another compares one object used for several batches with a fresh object per batch, and the last
 * looks at the cut alone. Both sides of a comparison must build their bodies from the same row
 * numbers.
 */
#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kestrum/text/catalogue.h"
#include "kestrum/text/line.h"
#include "kestrum/text/plain_events.h"

namespace kestrum::text {
namespace {

using options::TextOptions;

// One setup for the column test. No mtime or start_rownum leaves that option unset, sourced
// decides whether the lines name a file, and indices gives the line index of each row, gaps
// allowed.
struct PlainCase {
  const char* name;
  std::optional<int64_t> mtime;
  bool sourced;
  std::optional<int64_t> start_rownum;
  std::vector<uint64_t> indices;
  uint64_t workers;
};

std::vector<uint64_t> counted(uint64_t from, uint64_t n) {
  std::vector<uint64_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = from + i;
  return out;
}

std::string body_of(uint64_t row) { return "line " + std::to_string(row * 7919 % 1000) + (row % 3 ? " é" : ""); }

// Every event column of a batch of plain lines, computed column by column,
// holds what the line-by-line derivation answers for each line.
TEST(PlainEventColumns, HoldWhatEachLineDerives) {
  // Indices with gaps, such as 3, 4094 and 90000, expose a column that uses a row's place in the
  // batch instead of its line index. The largest int64 time leaves no room for adding to it, and
  // -5 lies before the epoch. Starting at 7, indices 0, 1 and 9 number the rows 7, 8 and 16.
  for (const PlainCase& c : std::vector<PlainCase>{
           {"no source, no time", std::nullopt, false, std::nullopt, {0, 1, 2}, 1},
           {"a source and a time", int64_t{1'700'000'000'123'456'789}, true, std::nullopt, {3, 4094, 4095, 4096, 90000}, 1},
           {"before 1970", int64_t{-5}, true, std::nullopt, {0, 1}, 1},
           {"the last instant", std::numeric_limits<int64_t>::max(), true, std::nullopt, {0, 5000}, 1},
           {"counted from 7", int64_t{86'400'000'000'000}, false, int64_t{7}, {0, 1, 9}, 1},
           {"split over threads", int64_t{1'600'000'000'000'000'000}, true, std::nullopt, counted(0, 20000), 4},
       }) {
    SCOPED_TRACE(c.name);
    TextOptions options;
    options.start_rownum = c.start_rownum;
    // Copied after start_rownum is set, so the lines built below carry the same options as the
    // columns.
    auto shared = std::make_shared<const TextOptions>(options);
    LineSourcePtr source;
    if (c.sourced) {
      source = std::make_shared<const LineSource>(LineSource{std::nullopt, Text::from_static("file:///tmp/events.txt")});
    }
    arrow::StringBuilder builder;
    // Bodies go by place in the batch, not by line index; the loop over the lines below has to use
    // the same row number or the hashes would differ.
    for (uint64_t row = 0; row < c.indices.size(); ++row) ASSERT_TRUE(builder.Append(body_of(row)).ok());
    std::shared_ptr<arrow::StringArray> bodies;
    ASSERT_TRUE(builder.Finish(&bodies).ok());

    PlainEventColumns columns(options, source, c.mtime, c.workers);
    // The cut comes first because it fixes how many rows derive may fill. These cases have no
    // failing sequence number, so the full batch must be kept.
    PlainEventColumns::Cut cut = columns.start_batch(c.indices);
    ASSERT_FALSE(cut.failure.has_value());
    ASSERT_EQ(cut.rows, c.indices.size());
    std::array<bool, kEventColumnCount> wanted{};
    wanted.fill(true);
    ASSERT_TRUE(columns.derive(*bodies, wanted).has_value());
    const auto uuid_type = arrow::fixed_size_binary(16);
    // The pointer casts here are unchecked: the array class named in each must match the type
    // column really returns, or the reads below are undefined.
    auto curruuid = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(columns.column(EventColumn::CurrUuid, uuid_type));
    auto crossuuid =
        std::static_pointer_cast<arrow::FixedSizeBinaryArray>(columns.column(EventColumn::CrossUuid, uuid_type));
    auto currunix = std::static_pointer_cast<arrow::Int64Array>(columns.column(EventColumn::CurrUnix, arrow::int64()));
    auto hashes = std::static_pointer_cast<arrow::UInt64Array>(columns.column(EventColumn::CurrHashCode, nullptr));
    auto crosshashes = std::static_pointer_cast<arrow::UInt64Array>(columns.column(EventColumn::CrossHashCode, nullptr));
    auto seqnums = std::static_pointer_cast<arrow::UInt64Array>(columns.column(EventColumn::SeqNum, nullptr));
    auto states = std::static_pointer_cast<arrow::StringArray>(columns.column(EventColumn::State, nullptr));
    auto crosscodes = columns.column(EventColumn::CrossCode, nullptr);
    // All columns were wanted, yet these two have nothing to hold for plain lines. The answer is a
    // null pointer, not an array of nulls, so callers must test for it.
    EXPECT_EQ(columns.column(EventColumn::CreaUnix, arrow::int64()), nullptr);
    EXPECT_EQ(columns.column(EventColumn::PrevUuid, uuid_type), nullptr);
    // The cross code exists exactly when the lines have a source.
    ASSERT_EQ(crosscodes == nullptr, !c.sourced);

    EventDeriver deriver(options);
    for (uint64_t row = 0; row < c.indices.size(); ++row) {
      TextLine line;
      line.index = c.indices[row];
      line.body = LineBody::owned(body_of(row));
      line.handle_mtime = c.mtime;
      line.source = source;
      line.options = shared;
      const auto i = static_cast<int64_t>(row);
      ASSERT_EQ(currunix->Value(i), deriver.currunix(line).value()) << row;
      ASSERT_EQ(hashes->Value(i), deriver.currhashcode(line).value()) << row;
      ASSERT_EQ(crosshashes->Value(i), deriver.crosshashcode(line)) << row;
      // Kept as named locals because the string views compared below point into their bytes.
      const uuid::UuidBytes want_curr = deriver.curruuid(line).value();
      const uuid::UuidBytes want_cross = deriver.crossuuid(line).value();
      ASSERT_EQ(curruuid->GetView(i), std::string_view(reinterpret_cast<const char*>(want_curr.data()), 16)) << row;
      ASSERT_EQ(crossuuid->GetView(i), std::string_view(reinterpret_cast<const char*>(want_cross.data()), 16)) << row;
      const uint64_t seqnum = deriver.seqnum(line).value;
      // A derived number of 0 is stored as null, so the value is compared for other numbers only.
      ASSERT_EQ(seqnums->IsNull(i), seqnum == 0) << row;
      if (seqnum != 0) {
        ASSERT_EQ(seqnums->Value(i), seqnum) << row;
      }
      ASSERT_EQ(states->GetView(i), deriver.state(line).value) << row;
      if (crosscodes != nullptr) {
        ASSERT_EQ(std::static_pointer_cast<arrow::StringArray>(crosscodes)->GetView(i), *deriver.crosscode(line));
      }
    }
  }
}

// Batches of several lengths through one reader's columns hold what each
// batch derived alone holds, also once the batches after them are derived.
TEST(PlainEventColumns, BatchesOfOneReadKeepTheirOwnColumns) {
  TextOptions options;
  options.start_rownum = 2;
  LineSourcePtr source =
      std::make_shared<const LineSource>(LineSource{std::nullopt, Text::from_static("file:///tmp/events.txt")});
  const int64_t mtime = 1'700'000'000'000'000'000;
  std::array<bool, kEventColumnCount> wanted{};
  wanted.fill(true);
  // The columns that lines with a source and a time do fill; CreaUnix and PrevUuid are left out
  // because they come back null.
  const std::vector<EventColumn> events{EventColumn::CurrUnix,     EventColumn::CurrUuid,  EventColumn::CrossUuid,
                                        EventColumn::CrossCode,    EventColumn::CurrHashCode,
                                        EventColumn::CrossHashCode, EventColumn::SeqNum, EventColumn::State};
  const auto uuid_type = arrow::fixed_size_binary(16);
  auto type_of = [&](EventColumn event) {
    if (event == EventColumn::CurrUnix) return arrow::int64();
    return event == EventColumn::CurrUuid || event == EventColumn::CrossUuid ? uuid_type : nullptr;
  };
  auto bodies_of = [](uint64_t first, uint64_t rows) {
    arrow::StringBuilder builder;
    for (uint64_t row = first; row < first + rows; ++row) EXPECT_TRUE(builder.Append(body_of(row)).ok());
    std::shared_ptr<arrow::StringArray> bodies;
    EXPECT_TRUE(builder.Finish(&bodies).ok());
    return bodies;
  };
  // Lives through all five batches, so memory it reuses between them would show up as changed
  // values in an earlier batch.
  PlainEventColumns shared(options, source, mtime, 1);
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> got;
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> alone;
  uint64_t first = 0;
  for (uint64_t rows : {5, 5, 3, 5, 1}) {
    std::shared_ptr<arrow::StringArray> bodies = bodies_of(first, rows);
    // Destroyed at the end of each round while its arrays stay in alone, so the arrays must keep
    // their own buffers alive.
    PlainEventColumns single(options, source, mtime, 1);
    for (PlainEventColumns* columns : {&shared, &single}) {
      ASSERT_EQ(columns->start_batch(counted(first, rows)).rows, rows);
      ASSERT_TRUE(columns->derive(*bodies, wanted).has_value());
      auto& into = columns == &shared ? got.emplace_back() : alone.emplace_back();
      for (EventColumn event : events) into.push_back(columns->column(event, type_of(event)));
    }
    first += rows;
  }
  // Compared only after the last batch is derived; checking inside the loop above would miss a
  // later batch overwriting an earlier one.
  for (std::size_t b = 0; b < got.size(); ++b) {
    for (std::size_t e = 0; e < events.size(); ++e) {
      ASSERT_NE(got[b][e], nullptr);
      ASSERT_TRUE(got[b][e]->ValidateFull().ok());
      EXPECT_TRUE(got[b][e]->Equals(*alone[b][e])) << "batch " << b << ", column " << e << ": "
                                                   << got[b][e]->ToString() << " against " << alone[b][e]->ToString();
      // A byte cap weighs a batch by its buffers: shared ones weigh what the
      // batch's own would.
      EXPECT_EQ(arrow::util::TotalBufferSize(*got[b][e]->data()), arrow::util::TotalBufferSize(*alone[b][e]->data()))
          << "batch " << b << ", column " << e;
    }
  }
}

// A sequence number that fails ends the batch at its line, with the error
// the line-by-line derivation reports there.
TEST(PlainEventColumns, AFailingSequenceNumberCutsTheBatch) {
  struct Case {
    int64_t start;
    std::vector<uint64_t> indices;
    uint64_t rows;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {-4, {3, 4}, 0, "$[3].seqnum: expected a row number a count can hold, got -1 in physical line 4 of <anonymous>"},
           {-3, {3, 4}, 2, nullptr},
           {std::numeric_limits<int64_t>::max() - 1, {0, 1, 2, 3}, 2,
            "$[2].seqnum: text row number exceeds i64::MAX in physical line 3 of <anonymous>"},
       }) {
    TextOptions options;
    options.start_rownum = c.start;
    PlainEventColumns columns(options, nullptr, std::nullopt, 1);
    PlainEventColumns::Cut cut = columns.start_batch(c.indices);
    EXPECT_EQ(cut.rows, c.rows);
    ASSERT_EQ(cut.failure.has_value(), c.error != nullptr);
    if (c.error != nullptr) {
      EXPECT_NE(cut.failure->message().find(c.error), std::string::npos) << cut.failure->message();
    }
  }
}

}  // namespace
}  // namespace kestrum::text
