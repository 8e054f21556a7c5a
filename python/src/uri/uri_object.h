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

// The value an identifier object holds, copied under a shared borrow.
PyResult<uri::Uri> identifier_value(Borrowed self);
// Whether the object was hashed and so refuses changes.
PyResult<bool> identifier_frozen(Borrowed self);
// Stores a changed value once it still fits the object's class.
PyResult<Ref> store_identifier_value(Borrowed self, uri::Uri changed);

// A location argument: a Url object itself; a Uri, Urn or Arn object or URL
// text the location it names; a path-like value the file URL of that path.
PyResult<uri::Url> url_from_python(Borrowed value);
// The URN or ARN a location argument spells (an object or text), which
// names its location without being it; nothing for any other argument.
PyResult<std::optional<uri::Uri>> addressing_identifier(Borrowed value);

extern TypeCell parameters_cell;
extern TypeCell parameter_iterator_cell;
// A live view of the object's query as key=value pairs.
PyResult<Ref> new_parameters_view(Borrowed identifier, bool decode);

}  // namespace kestrum::py
