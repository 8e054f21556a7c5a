#pragma once
// Book states as rows of the nested "book" struct: the book's own event and
// market columns, its two sides (their live entries and deltas), the
// executions of its instant and the partitions its snapshots restated.
// Before a state becomes a row it is proved canonical: every operation it
// carries equals its own settled copy, the components agree with the book
// and the stored live depths and book event equal the derived ones.
#include <cstdint>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/graph/book.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::graph {

// The 16 event columns, the 19 market columns, "bid", "ask",
// "executions" and "snapshotpartitions".
Result<Field> book_field();
Result<Field> market_operation_field();

// The row of a book state; `ordinal` roots the paths of its refusals.
Result<Scalar> book_row(const Book& state, uint64_t ordinal);
// The checks `book_row` makes, alone.
Status check_book_row(const Book& state, uint64_t ordinal);
// The row without checks. Without `live` each side's live entries are left
// out (an empty list) for a caller that lays them out itself.
Scalar build_book_row(const Book& state, bool live = true);
Scalar market_operation_value(const MarketOperation& op);
// One row of 48 values per event, in order: the 16 event values, the 19
// market values, the 8 operation values and the 5 book-entry values (the
// "executions" member of a book row); no events give the empty serie.
Scalar event_rows_value(std::span<const MarketOperation> events);

}  // namespace kestrum::graph
