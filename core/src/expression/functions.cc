/*
 * Resolves function names, describes signatures and keeps the process-wide registry of user
 * functions. A name is tried against the built-in table first and then read as `namespace.name`,
 * folded to ASCII lower case. Parameter defaults live as literal text in field metadata, written
 * by `set_parameter_default` and read back when arity is computed or missing arguments are filled
 * in. The registry functions share one lock and one poisoned flag, and hand out copies of the
 * stored refs.
 */
#include "kestrum/expression/functions.h"

#include <array>
#include <map>
#include <new>
#include <shared_mutex>
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/term.h"
#include "kestrum/expression/text.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/datatype/words.h"

namespace kestrum::expression {

namespace {

// One built-in's spellings and argument counts. Unused alias slots are empty views, which the name
// lookup skips.
struct BuiltinRow {
  std::string_view name;
  std::array<std::string_view, 4> aliases;
  uint32_t min;
  uint32_t max;  // 0: no maximum
};

// A row's index is the numeric value of its `BuiltinFunction`, and both directions of the lookup
// cast between them, so rows must keep the enum's order. Names and aliases must be lower case and
// at most 32 bytes, or the lookup cannot match them.
constexpr BuiltinRow kBuiltins[kBuiltinFunctionCount] = {
    {"lower", {"lcase"}, 1, 1},
    {"upper", {"ucase"}, 1, 1},
    {"length", {"len", "char_length", "character_length"}, 1, 1},
    {"substring", {"substr"}, 2, 3},
    {"trim", {"btrim"}, 1, 1},
    {"starts_with", {"startswith"}, 2, 2},
    {"ends_with", {"endswith"}, 2, 2},
    {"contains", {"strpos_contains"}, 2, 2},
    {"concat", {}, 1, 0},
    {"year", {}, 1, 1},
    {"month", {}, 1, 1},
    {"day", {"dayofmonth"}, 1, 1},
    {"hour", {}, 1, 1},
    {"truncate", {"trunc", "date_trunc"}, 2, 2},
    {"coalesce", {}, 1, 0},
    {"if_null", {"ifnull", "isnull", "nvl"}, 2, 2},
    {"size", {"cardinality"}, 1, 1},
    {"get", {}, 2, 2},
    {"slice", {"array_slice"}, 2, 3},
};

// Written out by hand for error messages; a change to the table's names has to be repeated here.
constexpr std::string_view kNames =
    "lower, upper, length, substring, trim, starts_with, ends_with, contains, concat, year, month, day, "
    "hour, truncate, coalesce, if_null, size, get, slice";

// Accepts ASCII letters, digits and underscores, with no digit first: `f1` passes, while `1f`, a
// dotted name and an empty one do not.
bool is_identifier(std::string_view s) noexcept {
  if (s.empty()) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!start(s[0])) return false;
  for (char c : s) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error function_error(std::string reason) {
  return Error::invalid_record(Text::from_static("$.function"), Text::copy_unchecked(reason));
}

}  // namespace

std::string_view builtin_function_name(BuiltinFunction f) noexcept { return kBuiltins[static_cast<int>(f)].name; }

// Folds the name into a stack buffer, so the lookup allocates nothing; the length test keeps that
// copy within its 32 bytes. Only ASCII letters are folded, and the first matching row wins.
std::optional<BuiltinFunction> builtin_function_from_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 32) return std::nullopt;
  char buf[32];
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view folded(buf, name.size());
  for (int i = 0; i < kBuiltinFunctionCount; ++i) {
    if (kBuiltins[i].name == folded) return static_cast<BuiltinFunction>(i);
    for (std::string_view alias : kBuiltins[i].aliases) {
      if (!alias.empty() && alias == folded) return static_cast<BuiltinFunction>(i);
    }
  }
  return std::nullopt;
}

std::string_view builtin_function_names() noexcept { return kNames; }

Arity builtin_function_arity(BuiltinFunction f) noexcept {
  const BuiltinRow& row = kBuiltins[static_cast<int>(f)];
  Arity a;
  a.min = row.min;
  // A maximum of 0 in the table leaves `max` unset, which `arity_phrase` words as "at least".
  if (row.max != 0) a.max = row.max;
  return a;
}

// A user function's name is borrowed from `f`, so the view must not outlive it.
std::string_view function_name(const FunctionRef& f) noexcept {
  return f.is_user ? f.user_name.view() : builtin_function_name(f.builtin);
}

// For the built-ins this gives "at least 1 argument(s)" for `concat`, "exactly 1 argument(s)" for
// `lower` and "2 to 3 arguments" for `substring`.
std::string arity_phrase(const Arity& arity) {
  if (!arity.max) return "at least " + std::to_string(arity.min) + " argument(s)";
  if (*arity.max == arity.min) return "exactly " + std::to_string(arity.min) + " argument(s)";
  return std::to_string(arity.min) + " to " + std::to_string(*arity.max) + " arguments";
}

// Builds the folded spelling, so `Geo.Area` becomes `geo.area`. The registry compares keys byte
// for byte and does no folding itself.
Result<Text> user_function_name(std::string_view ns, std::string_view name) {
  if (!is_identifier(ns)) return function_error("expected an identifier as the function namespace, got " + quoted(ns));
  if (!is_identifier(name)) return function_error("expected an identifier as the function name, got " + quoted(name));
  return Text::copy_unchecked(lower_ascii(ns) + "." + lower_ascii(name));
}

// Splits at the first dot. In `a.b.c` the name part is `b.c`, which the identifier check refuses.
Result<Text> user_function_name_from_text(std::string_view text) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    return function_error("expected a function spelled `namespace.name`, got " + quoted(text));
  }
  return user_function_name(text.substr(0, dot), text.substr(dot + 1));
}

// Built-ins come first, and since none of their spellings has a dot they cannot hide a user
// function. A malformed dotted name drops its own error and gets the general message below, which
// lists both accepted forms.
Result<FunctionRef> function_from_name(std::string_view text) {
  if (auto b = builtin_function_from_name(text)) return FunctionRef::of(*b);
  if (text.find('.') != std::string_view::npos) {
    auto user = user_function_name_from_text(text);
    if (user) return FunctionRef::user(std::move(*user));
  }
  return function_error("expected one of the functions " + std::string(kNames) +
                        ", or a user function spelled `namespace.name`, got " + quoted(text));
}

namespace {

constexpr std::string_view kDefaultKey = "FUNCTION:default";
constexpr std::string_view kReturnsKey = "FUNCTION:returns";

Error default_error(std::string reason) {
  return Error::invalid_metadata_value(Text::from_static("FUNCTION:default"), Text::from_lossy(reason));
}

// User functions by qualified name; `lock` guards both other fields.
struct Registry {
  std::shared_mutex lock;
  // Set when an insertion runs out of memory. Lookup, registration, removal and listing then fail,
  // and nothing here clears it.
  bool poisoned = false;
  // `std::less<>` allows lookup by `string_view` without building a string, and the ordered map
  // makes listings sorted.
  std::map<std::string, UserFunctionRef, std::less<>> functions;
};

// Built on first use, which the language makes thread-safe, and not destroyed, so calls made
// during program shutdown still find it.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

Error poisoned_error() {
  return Error::invalid_record(Text::from_static("$.function"),
                               Text::from_static("the function registry lock is poisoned"));
}

}  // namespace

// Answers a copy of the field that carries the default; the argument is unchanged. The value is
// fitted to the parameter's type before it is written, so an unsuitable default fails here rather
// than at a call. A null is not fitted and is stored as the word `null`.
Result<Field> set_parameter_default(const Field& parameter, const Scalar& value) {
  Scalar fitted = value;
  if (!value.is_null()) {
    KS_ASSIGN_OR_RETURN(fitted, value::scalar_for_datatype(parameter.dtype(), value));
  }
  std::string text;
  if (fitted.is_null()) {
    text = "null";
  } else {
    write_literal_text(text, fitted, parameter.dtype());
  }
  Field out = parameter;
  KS_TRY(set_metadata_entry(out, kDefaultKey, text));
  return out;
}

// Tells three cases apart: an empty optional means no default is stored, a held null means the
// default is null, and otherwise the value is held. Stored text is parsed and fitted again on each
// call, because metadata may hold text that was not written by `set_parameter_default`.
Result<std::optional<Scalar>> parameter_default(const Field& parameter) {
  auto text = metadata::metadata_get(parameter.metadata_map(), kDefaultKey);
  if (!text) return std::optional<Scalar>();
  auto term = parse_expression(text->view());
  if (!term) return default_error(term.error().message());
  if (term->kind() != TermKind::Literal) return default_error("expected a literal, got `" + term_text(*term) + "`");
  const Scalar& v = (*term)->value();
  if (v.is_null()) return std::optional<Scalar>(Scalar::null());
  auto fitted = value::scalar_for_datatype(parameter.dtype(), v);
  if (!fitted) return default_error(fitted.error().message());
  return std::optional<Scalar>(std::move(*fitted));
}

// Counts the parameters before the first one with a readable default as required, and all of them
// as the maximum: (a, b = 1) gives 1 and 2. A null default counts as a default, while one that
// cannot be read leaves its parameter required.
std::pair<uint32_t, uint32_t> user_function_arity(const UserFunction& f) {
  uint32_t required = 0;
  for (const Field& p : f.parameters) {
    auto d = parameter_default(p);
    if (d && d->has_value()) break;
    ++required;
  }
  return {required, static_cast<uint32_t>(f.parameters.size())};
}

// Builds one value per parameter, in order, from the given values and then the defaults. An empty
// optional means a null met a parameter that is not nullable; this ends the loop at once, so later
// arguments are neither fitted nor reported. Values beyond the last parameter are not looked at.
Result<std::optional<std::vector<Scalar>>> user_function_arguments(const UserFunction& f,
                                                                   std::span<const Scalar> values) {
  std::vector<Scalar> out;
  out.reserve(f.parameters.size());
  for (std::size_t i = 0; i < f.parameters.size(); ++i) {
    const Field& p = f.parameters[i];
    // A lambda, so the path text is built only when an error needs it.
    auto at = [&] { return Text::from_lossy("$." + f.qualified_name.to_string() + "." + p.name().to_string()); };
    Scalar v;
    if (i < values.size()) {
      v = values[i];
    } else {
      KS_ASSIGN_OR_RETURN(std::optional<Scalar> d, parameter_default(p));
      if (!d) return Error::invalid_record(at(), Text::from_static("expected an argument, got none"));
      v = std::move(*d);
    }
    // Tested after defaults are filled in, so a null default is treated just like a null argument.
    if (v.is_null()) {
      if (!p.nullable()) return std::optional<std::vector<Scalar>>();
      out.push_back(std::move(v));
      continue;
    }
    auto fitted = value::scalar_for_datatype(p.dtype(), v);
    if (!fitted) return Error::invalid_record(at(), Text::from_lossy(fitted.error().message()));
    out.push_back(std::move(*fitted));
  }
  return std::optional<std::vector<Scalar>>(std::move(out));
}

// Describes the function as a non-null struct field named after it, with the parameters as
// children and the return type as text in metadata, ending in ` null` or ` not null`. Parameter
// names must differ byte for byte, so `x` and `X` may stand together.
Result<Field> signature_field(const UserFunction& f) {
  std::map<std::string_view, int> seen;
  for (const Field& p : f.parameters) {
    if (!seen.emplace(p.name().view(), 0).second) {
      return Error::invalid_data_type(Word::from_static("struct"),
                                      Text::from_lossy("expected distinct child names, got " + quoted(p.name().view()) +
                                                       " twice"));
    }
  }
  Field signature = field::new_field(f.qualified_name, datatype::struct_datatype(f.parameters), false);
  std::string returns;
  datatype::datatype_to_text(returns, f.returns.dtype());
  returns += f.returns.nullable() ? " null" : " not null";
  KS_TRY(set_metadata_entry(signature, kReturnsKey, returns));
  return signature;
}

// Readers share the lock. The ref is copied while the lock is held, so no reference into the map
// leaves this function.
Result<UserFunctionRef> lookup_user_function(std::string_view qualified_name) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  if (r.poisoned) return poisoned_error();
  auto it = r.functions.find(qualified_name);
  if (it == r.functions.end()) {
    return Error::invalid_record(Text::from_static("$"),
                                 Text::from_lossy("expected a registered function for " + std::string(qualified_name) +
                                                  ", got none; register it before binding"));
  }
  return it->second;
}

// Adds the function or replaces the one registered under the same name. The key is
// `qualified_name` exactly as given.
Status register_user_function(UserFunctionRef f) {
  std::string name = f->qualified_name.to_string();
  Registry& r = registry();
  UserFunctionRef replaced;  // released after the lock
  // Declared after `replaced`, so it is destroyed first and the old function is released with the
  // mutex free. Were it released under the lock, a destructor that called the registry would
  // deadlock, as the mutex is not recursive.
  std::unique_lock guard(r.lock);
  if (r.poisoned) return poisoned_error();
  try {
    // `f` is passed as a copy here, so it can still be moved into an existing entry below.
    auto [it, inserted] = r.functions.try_emplace(std::move(name), f);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(f);
    }
  } catch (const std::bad_alloc&) {
    r.poisoned = true;
    return poisoned_error();
  }
  return ok();
}

// Answers false when the name is not registered. As in registration, the removed ref is declared
// before the guard and so outlives the lock.
Result<bool> unregister_user_function(std::string_view qualified_name) {
  Registry& r = registry();
  UserFunctionRef removed;
  std::unique_lock guard(r.lock);
  if (r.poisoned) return poisoned_error();
  auto it = r.functions.find(qualified_name);
  if (it == r.functions.end()) return false;
  removed = std::move(it->second);
  r.functions.erase(it);
  return true;
}

// A snapshot in byte order of the names; another thread may change the registry as soon as it
// returns.
Result<std::vector<Text>> list_user_functions() {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  if (r.poisoned) return poisoned_error();
  std::vector<Text> names;
  names.reserve(r.functions.size());
  for (const auto& entry : r.functions) names.push_back(Text::copy_unchecked(entry.first));
  return names;
}

// Puts the registry in the state a failed insertion leaves. It lasts for the rest of the process,
// so later registry calls fail too.
void poison_user_function_registry_for_testing() {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  r.poisoned = true;
}

}  // namespace kestrum::expression
