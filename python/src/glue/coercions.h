#pragma once
// Conversions of Python arguments that many members share: lists of names,
// time zones, text mappings, byte values, 128-bit integers, pickle-state
// items, and the names the module's refusals quote. Each tries the forms it
// accepts in a fixed order and refuses the rest with an exception naming
// them. All run with the interpreter lock held; core refusals become
// ValueError with the error's text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/string/text.h"
#include "kestrum/timezone/timezone.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The fully qualified name of a type: "module.Qual.Name", or the qualified
// name alone for builtins and the main script; "an unnameable value" when
// either attribute cannot be read as text. Raises nothing.
std::string python_type_name(PyTypeObject* type) noexcept;

// Whether `o` is a polars DataFrame or LazyFrame: its type's qualified name
// is exactly one of the two and its __module__ is "polars" or lies under
// "polars.". polars is never imported; anything unreadable is no match.
bool is_polars_frame(Borrowed o) noexcept;

// An iterable of str as owned texts, in order, duplicates kept. A single
// str is refused first with TypeError "<name> must be an iterable of
// strings, not one string"; iter()'s own TypeError, an item's str
// conversion error and the iterator's exceptions pass unchanged.
PyResult<std::vector<Text>> strings_from_python(Borrowed value, std::string_view name);

inline constexpr std::string_view kNoTimezoneFormMessage =
    "expected a Timezone, an IANA name, a zoneinfo.ZoneInfo, or a fixed-offset tzinfo";

// A time zone from a Timezone object (its zone), zone text (IANA names, "UTC", fixed offsets), a
// zoneinfo.ZoneInfo (its `key`), or a fixed-offset tzinfo (its utcoffset at
// None, truncated to whole seconds). Text that does not parse and offsets
// the zones refuse are ValueError; every other form is TypeError
// kNoTimezoneFormMessage.
PyResult<timezone::Timezone> timezone_from_python(Borrowed value);

// The (key, value) texts of a mapping's items(), or of an iterable of pairs
// when the argument has no `items`; order and repeated keys are kept. Each
// item must be a tuple of exactly two str.
PyResult<std::vector<std::pair<Text, Text>>> mapping_items(Borrowed value);

// The UTF-8 bytes of a str, or a copy of the bytes of a bytes or bytearray
// (or subclass); anything else is TypeError `refusal`.
PyResult<std::string> bytes_from_text_or_bytes(Borrowed value, std::string_view refusal);

// The object a pickle state dict holds under `key`; a missing key is
// ValueError "native pickle state is missing <key>", a state that is no dict
// the downcast TypeError naming dict.
PyResult<Ref> pickle_state_item(Borrowed state, std::string_view key);

// The `__reduce__` answer of a value that pickles through its text form:
// `(type.from_str, (text,))`.
PyResult<Ref> reduce_through_from_str(PyTypeObject* type, std::string_view text);

// NumPy's boolean scalar, which is no subclass of bool, told by its type's
// name (NumPy need not be loaded).
bool is_numpy_bool(Borrowed value) noexcept;

// An int, or any object with __index__, within the unsigned or signed
// 128-bit range; outside it the interpreter's OverflowError.
PyResult<unsigned __int128> u128_from_python(Borrowed value);
PyResult<__int128> i128_from_python(Borrowed value);
// A new Python int of the value.
PyResult<Ref> u128_to_python(unsigned __int128 value);

}  // namespace kestrum::py
