#pragma once
// Text and byte columns whose pages are all dictionary-encoded, decoded as
// dictionaries and gathered into plain columns afterwards.
//
// Decoding such a column value by value copies each value as the page is
// read, through a builder; decoding it as a dictionary only reads the
// indices, and one gather over them then writes the plain column in a
// single pass. The read hands out the columns its schema promises, row for
// row the same; only the route differs.
#include <arrow/type_fwd.h>
#include <parquet/type_fwd.h>

#include <memory>
#include <vector>

#include "kestrum/iobase/fwd.h"

namespace kestrum::parquet_bridge {

// The leaves among `leaves` (leaf column indices, ascending) to decode as
// dictionaries: each one a whole top-level field whose type in `schema` (the
// schema the file reads as) is utf8 or binary, and every data page of its
// chunk in each of `row_groups` dictionary-encoded by the page statistics
// of the footer (a chunk without them is decoded as it is).
std::vector<int> dictionary_decoded_leaves(const ::parquet::FileMetaData& metadata, const arrow::Schema& schema,
                                           const std::vector<int>& leaves, const std::vector<int>& row_groups);

// The field with a utf8 or binary type made utf8_view or binary_view (the
// field as it is otherwise).
std::shared_ptr<arrow::Field> as_view_field(const std::shared_ptr<arrow::Field>& field);

// The batches of `decoded` under `schema` (the fields, in order, that
// `decoded` holds): a dictionary column whose field there is plain gathered
// into that plain column, and one whose field is a view into views of its
// dictionary's values; a plain text column whose field is a view made views
// of its own values (no byte copied). A batch whose gathered text would not
// fit 32-bit offsets is handed out in parts of whole rows that do.
iobase::BatchReaderPtr gathered_reader(iobase::BatchReaderPtr decoded, std::shared_ptr<arrow::Schema> schema);

}  // namespace kestrum::parquet_bridge
