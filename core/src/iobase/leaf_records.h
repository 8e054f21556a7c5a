#pragma once
// The records beneath a container: every leaf of the read's encoding read as
// one stream of Arrow record batches, each leaf widened with the partition
// columns its path below the container spells.
#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/options/record_options.h"

namespace kestrum::iobase {

// The leaves of `container` (its `children_where` without filters or private
// names) whose MIME type is the options' encoding's, read one after another
// when batches are pulled, in listing order. The root every batch is read as
// is the declared field (which must be a struct) or else the stored root of
// the first leaf holding a byte, widened with that leaf's partition columns
// and then with the other level names the tree's leaves spell (a leaf that
// does not spell a level reads it as null); no leaf at all gives no columns
// and no batch. Each leaf is read with that root less its partition columns,
// so a leaf that cannot take it fails the pull that reaches it. Text leaves
// are not read here yet.
Result<BatchReaderPtr> read_leaf_records(const IOBase& container, const options::RecordOptions& options);

// The options of a container, from the leaves beneath it in listing order:
// those of the first leaf whose media type names a record encoding other
// than text, else the text options of the first text leaf, else the refusal
// of the container's own media type. Leaves naming no encoding are skipped;
// a listing error is the answer.
Result<RecordOptionsPtr> container_record_options(const IOBase& container);

// The rows of every leaf beneath the container whose MIME type is the
// options' encoding's, each counted as the leaf counts its own; a total past
// the unsigned 64-bit range is refused at "$".
Result<uint64_t> container_row_count(const IOBase& container, const options::RecordOptions& options);

}  // namespace kestrum::iobase
