/*
 * Declares the functions through which Python code reads and changes FIX facts, in three shapes. A
 * reader takes the view and gives a new reference or an error; a writer takes the view and a value
 * and gives a status; the two branch functions take their argument from a Call. No order of calls
 * is needed, because the functions share nothing but the field itself, which they borrow afresh
 * each time. A writer checks the view before it looks at the value, and converts the value before
 * it asks for write access.
 */
#pragma once
// The FIX members of a protocol view: typed readers and checked writers of
// the "FIX:" entries of the field behind the view.
#include <string_view>

#include "kspy/field/field_object.h"
#include "kspy/glue/args.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// Read only: there is no matching writer.
PyResult<Ref> fx_id(Borrowed self);
PyResult<Ref> fx_tag(Borrowed self);
PyStatus fx_set_tag(Borrowed self, Borrowed value);
PyResult<Ref> fx_counter(Borrowed self);
PyStatus fx_set_counter(Borrowed self, Borrowed value);
PyResult<Ref> fx_group(Borrowed self);
PyStatus fx_set_group(Borrowed self, Borrowed value);
PyResult<Ref> fx_component(Borrowed self);
PyStatus fx_set_component(Borrowed self, Borrowed value);
PyResult<Ref> fx_field_ref(Borrowed self);
PyStatus fx_set_field_ref(Borrowed self, Borrowed value);
PyResult<Ref> fx_msgtype(Borrowed self);
PyStatus fx_set_msgtype(Borrowed self, Borrowed value);
PyResult<Ref> fx_msgcat(Borrowed self);
PyStatus fx_set_msgcat(Borrowed self, Borrowed value);
PyResult<Ref> fx_transient(Borrowed self);
PyStatus fx_set_transient(Borrowed self, Borrowed value);
PyResult<Ref> fx_codeset(Borrowed self);
PyStatus fx_set_codeset(Borrowed self, Borrowed value);
PyResult<Ref> fx_description(Borrowed self);
PyStatus fx_set_description(Borrowed self, Borrowed value);
PyResult<Ref> fx_derivation(Borrowed self);
PyStatus fx_set_derivation(Borrowed self, Borrowed value);
PyResult<Ref> fx_tags(Borrowed self);
PyStatus fx_set_tags(Borrowed self, Borrowed value);
PyResult<Ref> fx_names(Borrowed self);
PyStatus fx_set_names(Borrowed self, Borrowed value);
PyResult<Ref> fx_nulls(Borrowed self);
PyStatus fx_set_nulls(Borrowed self, Borrowed value);
PyResult<Ref> fx_branches(Borrowed self);
PyStatus fx_set_branches(Borrowed self, Borrowed value);
PyResult<Ref> fx_add_branch(Call& c);
// Changes nothing and answers a bool, although it has the same shape as fx_add_branch.
PyResult<Ref> fx_has_branch(Call& c);
PyResult<Ref> fx_idmap(Borrowed self);
PyStatus fx_set_idmap(Borrowed self, Borrowed value);
PyResult<Ref> fx_directions(Borrowed self);
PyStatus fx_set_directions(Borrowed self, Borrowed value);
PyResult<Ref> fx_replacements(Borrowed self);
PyStatus fx_set_replacements(Borrowed self, Borrowed value);
PyResult<Ref> fx_identifiers(Borrowed self);
PyStatus fx_set_identifiers(Borrowed self, Borrowed value);

}  // namespace kestrum::py
