#pragma once
// Text signatures: one literal per member, such as
//   "pop($self, key, /, *default)" or "avro_loads(data, *, reader_schema=None)",
// parsed at compile time into the member's argument description and calling
// convention. The same literal heads the docstring ("sig\n--\n\n"), so what
// inspect.signature shows, the method flags and the argument extraction come
// from one text and cannot drift. A malformed literal fails the build.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrum::py {

template <std::size_t N>
struct FixedString {
  char data[N]{};
  consteval FixedString(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) data[i] = text[i];
  }
  constexpr std::string_view view() const { return {data, N - 1}; }
};

enum class Receiver : uint8_t { None, Self, Cls };
enum class Convention : uint8_t { NoArgs, FastCall, VarArgs };
// What the member is bound as. Auto: an instance method for "$self", a class
// method for "$cls", else a static method.
enum class Binding : uint8_t { Auto, Static, Class };

struct Param {
  std::string_view name;
  bool required = false;
};

// The largest number of parameters a member may declare.
inline constexpr std::size_t kMaxParams = 32;

// The argument description of one member, as the extraction reads it.
struct ArgSpec {
  std::string_view owner;      // the class name; empty for module functions
  std::string_view name;       // the member name
  std::string_view signature;  // the whole literal
  const Param* params = nullptr;  // positional parameters, then keyword-only ones
  uint8_t positional = 0;
  uint8_t positional_only = 0;
  uint8_t required_positional = 0;
  uint8_t keyword_only = 0;
  bool star = false;       // *name gathers surplus positional values
  bool star_star = false;  // **name gathers unmatched keywords
  Receiver receiver = Receiver::None;
  Convention convention = Convention::NoArgs;

  std::size_t param_count() const { return std::size_t(positional) + keyword_only; }
};

namespace sig_detail {

constexpr void malformed(const char* reason) {
  // Reached only during constant evaluation: a throw there is a build error
  // that names this function and the reason.
  if (reason != nullptr) throw reason;
}

constexpr bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr bool is_ident(std::string_view s) {
  if (s.empty() || !ident_start(s[0])) return false;
  for (char c : s)
    if (!ident_char(c)) return false;
  return true;
}

// Splits the parameter list at top-level commas; defaults may hold quoted
// texts and bracketed literals.
template <class F>
constexpr void for_each_item(std::string_view list, F&& f) {
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size()) {
      if (depth != 0 || quote != 0) malformed("unbalanced brackets or quotes");
      std::string_view item = trim(list.substr(start));
      if (!item.empty() || start != 0) f(item);
      break;
    }
    char c = list[i];
    if (quote != 0) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) malformed("unbalanced brackets");
    } else if (c == ',' && depth == 0) {
      f(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
}

struct Parsed {
  std::string_view name;
  std::array<Param, kMaxParams> params{};
  uint8_t positional = 0, positional_only = 0, required_positional = 0, keyword_only = 0;
  bool star = false, star_star = false;
  Receiver receiver = Receiver::None;
};

consteval Parsed parse(std::string_view text) {
  Parsed out;
  std::size_t open = text.find('(');
  if (open == std::string_view::npos || text.empty() || text.back() != ')') malformed("expected name(...)");
  out.name = text.substr(0, open);
  if (!is_ident(out.name)) malformed("bad member name");
  std::string_view list = text.substr(open + 1, text.size() - open - 2);

  std::array<Param, kMaxParams> positional{}, keyword{};
  std::size_t n_pos = 0, n_kw = 0, index = 0;
  bool slash = false, kw_mode = false, seen_default = false;
  for_each_item(list, [&](std::string_view item) {
    if (item.empty()) malformed("empty parameter");
    if (out.star_star) malformed("**name must be the last parameter");
    if (item == "$self" || item == "$cls") {
      if (index != 0) malformed("$self or $cls must come first");
      out.receiver = item == "$self" ? Receiver::Self : Receiver::Cls;
    } else if (item == "/") {
      if (slash || kw_mode || n_pos == 0) malformed("misplaced /");
      slash = true;
      out.positional_only = static_cast<uint8_t>(n_pos);
    } else if (item == "*") {
      if (kw_mode) malformed("second *");
      kw_mode = true;
    } else if (item.starts_with("**")) {
      if (!is_ident(item.substr(2))) malformed("bad ** name");
      out.star_star = true;
    } else if (item.starts_with("*")) {
      if (kw_mode) malformed("second *");
      if (!is_ident(item.substr(1))) malformed("bad * name");
      kw_mode = true;
      out.star = true;
    } else {
      std::size_t eq = item.find('=');
      std::string_view name = trim(item.substr(0, eq));
      if (!is_ident(name)) malformed("bad parameter name");
      bool has_default = eq != std::string_view::npos;
      if (has_default && trim(item.substr(eq + 1)).empty()) malformed("empty default");
      for (std::size_t i = 0; i < n_pos; ++i)
        if (positional[i].name == name) malformed("duplicate parameter");
      for (std::size_t i = 0; i < n_kw; ++i)
        if (keyword[i].name == name) malformed("duplicate parameter");
      if (n_pos + n_kw >= kMaxParams) malformed("too many parameters");
      if (kw_mode) {
        keyword[n_kw++] = Param{name, !has_default};
      } else {
        if (!has_default && seen_default) malformed("parameter without default after one with default");
        seen_default = seen_default || has_default;
        positional[n_pos++] = Param{name, !has_default};
      }
    }
    ++index;
  });
  if (kw_mode && !out.star && n_kw == 0) malformed("bare * needs keyword-only parameters");
  for (std::size_t i = 0; i < n_pos; ++i) {
    out.params[i] = positional[i];
    if (positional[i].required) ++out.required_positional;
  }
  for (std::size_t i = 0; i < n_kw; ++i) out.params[n_pos + i] = keyword[i];
  out.positional = static_cast<uint8_t>(n_pos);
  out.keyword_only = static_cast<uint8_t>(n_kw);
  return out;
}

}  // namespace sig_detail

// The compile-time description of one signature literal. `Owner` is the class
// name ("" for a module function); `Display` replaces the member name in
// refusal texts (a constructor reads "__new__").
template <FixedString Owner, FixedString Sig, FixedString Display = "">
struct Signature {
  static constexpr sig_detail::Parsed parsed = sig_detail::parse(Sig.view());
  static constexpr std::size_t count = std::size_t(parsed.positional) + parsed.keyword_only;
  static constexpr std::array<Param, (count == 0 ? 1 : count)> params = [] {
    std::array<Param, (count == 0 ? 1 : count)> out{};
    for (std::size_t i = 0; i < count; ++i) out[i] = parsed.params[i];
    return out;
  }();
  static constexpr Convention convention = count == 0 && !parsed.star && !parsed.star_star
                                               ? Convention::NoArgs
                                               : (parsed.star_star ? Convention::VarArgs : Convention::FastCall);
  static constexpr ArgSpec spec{
      .owner = Owner.view(),
      .name = Display.view().empty() ? parsed.name : Display.view(),
      .signature = Sig.view(),
      .params = params.data(),
      .positional = parsed.positional,
      .positional_only = parsed.positional_only,
      .required_positional = parsed.required_positional,
      .keyword_only = parsed.keyword_only,
      .star = parsed.star,
      .star_star = parsed.star_star,
      .receiver = parsed.receiver,
      .convention = convention,
  };

  // The CPython method flags for the member bound as `binding`.
  static consteval int flags(Binding binding) {
    int f = convention == Convention::NoArgs    ? METH_NOARGS
            : convention == Convention::VarArgs ? (METH_VARARGS | METH_KEYWORDS)
                                                : (METH_FASTCALL | METH_KEYWORDS);
    Binding b = binding;
    if (b == Binding::Auto) {
      b = parsed.receiver == Receiver::Self  ? Binding::Auto
          : parsed.receiver == Receiver::Cls ? Binding::Class
                                             : Binding::Static;
    } else if (parsed.receiver == Receiver::Self) {
      sig_detail::malformed("a $self signature cannot be static or a class method");
    }
    if (b == Binding::Static) f |= METH_STATIC;
    if (b == Binding::Class) f |= METH_CLASS;
    return f;
  }
};

}  // namespace kestrum::py
