#pragma once
// The Python identifier classes Uri, Url, Urn and Arn over the one URI value.
#include "kestrum/uri/uri.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

struct IdentifierValue {
  uri::Uri uri;
  bool frozen = false;
};

using IdentifierObject = MutableObject<IdentifierValue>;

extern TypeCell uri_cell;
extern TypeCell url_cell;
extern TypeCell urn_cell;
extern TypeCell arn_cell;
extern TypeCell uri_path_iterator_cell;

// A new object of the narrowest class the value fits: Urn, Arn, Url or Uri.
PyResult<Ref> new_identifier_object(uri::Uri value);
// A new plain Uri.
PyResult<Ref> new_uri_object(uri::Uri value);

}  // namespace kestrum::py
