#pragma once
// The functions a term may call: the nineteen built-ins, with their other
// spellings and argument counts, and user functions named "namespace.name".
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <memory>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

enum class BuiltinFunction : uint8_t {
  Lower,
  Upper,
  Length,
  Substring,
  Trim,
  StartsWith,
  EndsWith,
  Contains,
  Concat,
  Year,
  Month,
  Day,
  Hour,
  Truncate,
  Coalesce,
  IfNull,
  Size,
  Get,
  Slice,
};
inline constexpr int kBuiltinFunctionCount = 19;

// A built-in, or a user function by its qualified lower-case name.
struct FunctionRef {
  bool is_user = false;
  BuiltinFunction builtin = BuiltinFunction::Lower;
  Text user_name;

  static FunctionRef of(BuiltinFunction f) noexcept { return FunctionRef{false, f, Text()}; }
  static FunctionRef user(Text qualified) { return FunctionRef{true, BuiltinFunction::Lower, std::move(qualified)}; }
  friend bool operator==(const FunctionRef& a, const FunctionRef& b) noexcept {
    return a.is_user == b.is_user && (a.is_user ? a.user_name == b.user_name : a.builtin == b.builtin);
  }
};

struct Arity {
  uint32_t min = 0;
  std::optional<uint32_t> max;  // nothing: no maximum
};

// The canonical name ("lower").
std::string_view builtin_function_name(BuiltinFunction f) noexcept;
// By any accepted spelling, ASCII case folded, nothing trimmed.
std::optional<BuiltinFunction> builtin_function_from_name(std::string_view name) noexcept;
// "lower, upper, ..., slice".
std::string_view builtin_function_names() noexcept;
Arity builtin_function_arity(BuiltinFunction f) noexcept;
// The built-in's canonical name or the user function's qualified name.
std::string_view function_name(const FunctionRef& f) noexcept;
// "exactly 1 argument(s)", "at least 1 argument(s)", "2 to 3 arguments".
std::string arity_phrase(const Arity& arity);

// "namespace.name" from its two identifier parts, both folded to lower case;
// InvalidRecord at "$.function" naming the part that is no identifier.
Result<Text> user_function_name(std::string_view ns, std::string_view name);
// The same from "ns.name", split at the first ".".
Result<Text> user_function_name_from_text(std::string_view text);
// A built-in by any spelling, else a user function's qualified name.
Result<FunctionRef> function_from_name(std::string_view text);

// ---- User functions -------------------------------------------------------------

// A registered user function as the core sees it: its qualified name, its
// answer and parameter fields (a parameter's default is its
// FUNCTION:default metadata), and the host's callable, opaque here.
struct UserFunction {
  Text qualified_name;
  Field returns;
  std::vector<Field> parameters;
  bool vectorized = false;
  std::shared_ptr<const void> callable;
};
using UserFunctionRef = std::shared_ptr<const UserFunction>;

// The parameter with `value` (fitted into its data type) stored as its
// default, written as a canonical literal text.
Result<Field> set_parameter_default(const Field& parameter, const Scalar& value);
// The parameter's default: nothing, the value, or InvalidMetadataValue.
Result<std::optional<Scalar>> parameter_default(const Field& parameter);
// (required, total): the parameters before the first readable default.
std::pair<uint32_t, uint32_t> user_function_arity(const UserFunction& f);
// The values one per-row call hands the callable, in parameter order: the
// given ones fitted to their parameters, the missing ones their defaults.
// Nothing when a null meets a parameter that is not nullable: the call then
// answers null without being made.
Result<std::optional<std::vector<Scalar>>> user_function_arguments(const UserFunction& f,
                                                                   std::span<const Scalar> values);
// The field named by the qualified name whose struct children are the
// parameters, carrying FUNCTION:returns.
Result<Field> signature_field(const UserFunction& f);

// The process-wide registry. Every operation of a poisoned registry reports
// the poisoned-lock error (removal and listing too: an empty answer would
// read as "nothing registered").
Result<UserFunctionRef> lookup_user_function(std::string_view qualified_name);
Status register_user_function(UserFunctionRef f);
Result<bool> unregister_user_function(std::string_view qualified_name);
// The registered names in byte order.
Result<std::vector<Text>> list_user_functions();
// Marks the registry as poisoned, as a failed update would: for tests.
void poison_user_function_registry_for_testing();

}  // namespace kestrum::expression
