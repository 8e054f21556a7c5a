#pragma once
// The column count of any handle: the number of columns of the root field
// its records take, read from stored metadata where the encoding keeps it.
#include <cstdint>

#include "kestrum/iobase/iobase.h"

namespace kestrum::media {

// A media or text handle answers its own (a media handle keeps it while
// open); every other handle counts the declared field of its own record
// options, else, for a container, the field its records read as, and for a
// leaf the stored root field, with 0 for a leaf that stores nothing (text
// excepted, whose root is the text record's). A page cache is looked
// through. Errors are the services' own; a handle naming no record encoding
// answers the refusal of its record options.
Result<uint64_t> column_size(const iobase::IOBaseVariant& handle);

}  // namespace kestrum::media
