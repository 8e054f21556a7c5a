// The Python classes Uri, Url, Urn and Arn: one normalized URI value with
// sequence access to its path segments, narrowed to the class its scheme
// and shape name.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kestrum/error/mask.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/uri/arn.h"
#include "kestrum/uri/authority.h"
#include "kestrum/uri/document.h"
#include "kestrum/uri/endpoint.h"
#include "kestrum/uri/file_name.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/url_path.h"
#include "kestrum/uri/urn.h"
#include "kestrum/hash/xxh3.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/text.h"
#include "kspy/glue/slots.h"
#include "kspy/mime/media_type_object.h"
#include "kspy/mime/mime_type_object.h"
#include "kspy/uri/path_arg.h"
#include "kspy/uri/uri_object.h"

namespace kestrum::py {
namespace {

using uri::Uri;

// Url, Urn and Arn are built on the class of `uri_cell` and use the same object size, so this one
// cast serves the four identifier classes. The caller has to know already that `self` is one of
// them, as `is_identifier` or a slot's own type tells.
IdentifierObject* object_of(Borrowed self) { return as_object<IdentifierObject>(self); }

// A copy of the held value, read under a shared borrow.
PyResult<Uri> value_copy(Borrowed self) {
  // Code that goes on to parse, build objects or call into Python works on this copy, so the
  // borrow ends here and is not held through those steps. The return value is built before `hold`
  // is destroyed, which keeps the copying itself inside the borrow.
  IdentifierObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value.uri;
}

// Runs `f` on the held value in place, without a copy, and keeps the shared borrow until `f` has
// answered. Views that `f` takes from the Uri are good only within the call, so it has to turn
// them into Python objects before returning. `f` must not try to change the same object, since
// changing it needs the exclusive borrow.
template <class F>
PyResult<Ref> read(Borrowed self, F&& f) {
  IdentifierObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return f(o->value.uri);
}

// The cell alone decides which Python class the object gets, and nothing here checks that the
// value fits it. Callers therefore pass a value taken out of a successful narrowing, or use
// `uri_cell`, which needs none.
PyResult<Ref> new_in(TypeCell& cell, Uri value) {
  return new_object<IdentifierObject>(cell.get_or_panic(), IdentifierValue{std::move(value)});
}

// One test covers the four classes, because Url, Urn and Arn name `uri_cell` as their base.
bool is_identifier(Borrowed o) { return is_instance_of(o, uri_cell.get_or_panic()); }

// An identifier object's value, a str parsed as URI text, or a path-like
// object as a file URI.
PyResult<Uri> uri_value_from_python(Borrowed value) {
  // Identifiers have to be tested first. They carry `__fspath__` themselves, through `into_path`,
  // so the path-like branch below would take them for local paths and lose what they hold.
  if (is_identifier(value)) return value_copy(value);
  if (PyUnicode_Check(value.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(value));
    return from_core(Uri::from_str(text));
  }
  // A str never gets this far, so text is read as URI text and only other objects are read as
  // operating-system paths. An object with neither form falls through to the TypeError.
  if (PyObject_HasAttrString(value.get(), "__fspath__")) {
    KS_PY_ASSIGN(std::string path, path_text_from_python(value));
    return from_core(uri::uri_from_path(path));
  }
  PyErr_SetString(PyExc_TypeError, "expected a kestrum.Uri, kestrum.Url, kestrum.Urn, kestrum.Arn, or URI string");
  return error_set();
}

// ---- Construction -----------------------------------------------------------

PyResult<Ref> uri_new(PyTypeObject*, Call& c) {
  // The type argument is ignored: `new_identifier_object` picks the class from the value. Calling
  // `Uri(...)` with text that parses as a URN therefore answers a Urn, which is still an instance
  // of Uri.
  KS_PY_ASSIGN(Uri value, uri_value_from_python(c.arg(0)));
  return new_identifier_object(std::move(value));
}

// Takes the same steps as the constructor, so the class of the answer again follows the value and
// not the class the method was called on.
PyResult<Ref> from_value(Call& c) {
  KS_PY_ASSIGN(Uri value, uri_value_from_python(c.arg(0)));
  return new_identifier_object(std::move(value));
}

// Unlike the constructor, this answers a plain Uri even for text that would narrow further.
// `uri_repr` and `uri_reduce` count on that to rebuild the class they started from; the narrowed
// classes have a `from_str` of their own.
PyResult<Ref> from_str(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Uri value, from_core(Uri::from_str(text)));
  return new_uri_object(std::move(value));
}

// The text is taken as a local path whatever it looks like, where `from_str` would try it as a
// URI. The answer is a plain Uri.
PyResult<Ref> from_path(Call& c) {
  KS_PY_ASSIGN(std::string path, path_text_from_python(c.arg(0)));
  KS_PY_ASSIGN(Uri value, from_core(uri::uri_from_path(path)));
  return new_uri_object(std::move(value));
}

Result<Uri> uri_from_parts(std::string_view scheme_text, std::string_view authority, std::string_view path,
                           std::optional<std::string_view> query, std::optional<std::string_view> fragment) {
  // Scheme, authority and path are checked in this order, so the first bad one decides the error.
  // Query and fragment are handed to `Uri::build` without a check here.
  KS_ASSIGN_OR_RETURN(uri::UriScheme scheme, uri::parse_uri_scheme(scheme_text));
  KS_TRY(uri::check_uri_authority(authority));
  KS_ASSIGN_OR_RETURN(Text checked_path, uri::check_uri_path_text(path));
  // An empty authority normally means no `//` marker. A file path that starts at the root is the
  // exception: scheme `file` with path `/tmp/a` gets the marker, while `file` with `tmp/a` does
  // not, and neither does another scheme with an empty authority.
  bool marker = !authority.empty() || (scheme.is(uri::KnownScheme::File) && path.starts_with("/"));
  // Keeps an absent part apart from an empty one: nullopt stays nullopt, while an empty string
  // becomes a present, empty Text.
  auto text = [](std::optional<std::string_view> v) {
    return v ? std::optional<Text>(Text::copy_unchecked(*v)) : std::nullopt;
  };
  // `scheme` is moved from in this call, so `marker`, which asks the scheme, has to be worked out
  // before it.
  return Uri::build(std::move(scheme), uri::normalize_escapes(Text::copy_unchecked(authority)), std::move(checked_path),
                    marker, text(query), text(fragment));
}

// The last two arguments may be left out or be None, which is how `uri_repr` and `from_parts_call`
// write an absent query or fragment. Their order of arguments has to stay in step with the indexes
// read here.
PyResult<Ref> from_parts(Call& c) {
  KS_PY_ASSIGN(std::string_view scheme, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view authority, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string_view path, c.get<std::string_view>(2));
  KS_PY_ASSIGN(std::optional<std::string_view> query, c.optional<std::string_view>(3));
  KS_PY_ASSIGN(std::optional<std::string_view> fragment, c.optional<std::string_view>(4));
  KS_PY_ASSIGN(Uri value, from_core(uri_from_parts(scheme, authority, path, query, fragment)));
  return new_uri_object(std::move(value));
}

// Answers a plain Uri whatever the document holds; the narrowed classes replace this member with
// readers that also check their own form.
PyResult<Ref> from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Uri value, from_core(uri::uri_from_json(text)));
  return new_uri_object(std::move(value));
}

// ---- Validation, text forms and narrowing -------------------------------------

PyResult<Ref> validate(Borrowed self) {
  // Answers None when the value passes and raises the core's error when it does not. The held
  // value is not changed either way.
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    KS_PY_TRY(from_core(u.validate()));
    return Ref::none();
  });
}

PyResult<Ref> into_json(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text(uri::uri_into_json(u)); });
}

// Answers a new object and leaves `self` as it is. A value that does not narrow raises, where
// `new_identifier_object` would go on to the next class. `into_urn` and `into_arn` work the same
// way.
PyResult<Ref> into_url(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  KS_PY_ASSIGN(uri::Url url, from_core(value.into_url()));
  return new_in(url_cell, url.uri());
}

PyResult<Ref> into_urn(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  KS_PY_ASSIGN(uri::Urn urn, from_core(uri::parse_urn(std::move(value))));
  return new_in(urn_cell, urn.uri());
}

PyResult<Ref> into_arn(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  KS_PY_ASSIGN(uri::Arn arn, from_core(uri::parse_arn(std::move(value))));
  return new_in(arn_cell, arn.uri());
}

// Also registered as `__fspath__`, so `open()` and `os.fspath()` on an identifier come through
// here. When `file_uri_to_path` refuses the value, its error is what those calls raise.
PyResult<Ref> into_path(Borrowed self) {
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    KS_PY_ASSIGN(std::string path, from_core(uri::file_uri_to_path(u)));
    return py_text(path);
  });
}

// No masking is applied, unlike in `uri_repr`, so the text can be parsed again. Url offers the
// same function as `as_uri`.
PyResult<Ref> uri_str(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text(u.to_string()); });
}

// Whether from_str rebuilds the value from its text. It also reads local
// path shapes, so a one-letter scheme without authority ("x:/a/b") would
// come back as a Windows drive path; such values are rebuilt from their
// parts.
bool text_reads_back(const Uri& u) {
  // Text that fails to parse counts the same as text that parses to another value: both answer
  // false. `uri_repr`, `uri_reduce` and `uri_copy` use the answer to choose between `from_str` and
  // `from_parts`.
  Result<Uri> again = Uri::from_str(u.to_string());
  return again && *again == u;
}

// The repr is a call that rebuilds an equal value, with credentials masked
// (it is what logs and tracebacks show, so a value holding them does not
// round-trip). It names the object's class, or Uri when the text must be
// rebuilt from its parts.
PyResult<Ref> uri_repr(Borrowed self) {
  return read(self, [&](const Uri& u) {
    std::string out;
    // The test runs on the unmasked text, so masking never sends a value to the `from_parts` form.
    // Masks are put in only as the pieces are written out.
    if (text_reads_back(u)) {
      out = Py_TYPE(self.get())->tp_name;
      // Cuts the module off the type name. For `kestrum.Url` the last dot is at index 7, so eight
      // characters go and `Url` is left; a name without a dot is kept whole.
      if (std::size_t dot = out.rfind('.'); dot != std::string::npos) out.erase(0, dot + 1);
      out.append(".from_str(");
      write_python_quoted(out, mask_location_text(u.to_string()));
      out.push_back(')');
      return py_text(out);
    }
    // Names Uri and not the object's own class because `from_parts` does not mean the same on each
    // class: on Arn it takes partition, service, region, account and resource.
    out = "Uri.from_parts(";
    write_python_quoted(out, u.scheme().word());
    out.append(", ");
    // The masking of user information needs the authority marker, which is
    // not part of the authority itself.
    std::string authority = mask_location_text("://" + std::string(u.authority()));
    // Drops the three characters of `://` that were put in front for the masking. This relies on
    // `mask_location_text` leaving that prefix where it is.
    write_python_quoted(out, std::string_view(authority).substr(3));
    out.append(", ");
    write_python_quoted(out, mask_location_text(u.path()));
    // Both are positional arguments, so an absent query has to be written as None; otherwise a
    // fragment would slide into the query's place.
    for (std::optional<std::string_view> part : {u.query(), u.fragment()}) {
      out.append(", ");
      if (part) write_python_quoted(out, mask_location_text(*part));
      else out.append("None");
    }
    out.push_back(')');
    return py_text(out);
  });
}

// ---- Components ----------------------------------------------------------------

PyResult<Ref> get_scheme(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text(u.scheme().word()); });
}
PyResult<Ref> get_authority(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text(u.authority()); });
}
// A file URL may carry the authority marker without a host, so an empty `authority` text does not
// answer this question and the Uri is asked directly.
PyResult<Ref> get_has_authority(Borrowed self) {
  return read(self, [](const Uri& u) { return PyResult<Ref>(bool_object(u.has_authority())); });
}
PyResult<Ref> get_path(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text(u.path()); });
}

// Splits at the last `@`, so `a@b@host` gives `a@b`. Without an `@` the answer is nullopt, while
// `@host` gives a present, empty text. The view points into `authority` and lives no longer than
// it.
std::optional<std::string_view> user_info(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return authority.substr(0, at);
}

// The user ends at the first colon: `u:p:q@host` gives `u`, and `u@host`, which has no colon,
// gives the whole `u` because `substr` accepts npos as a length. Escapes are left as written.
PyResult<Ref> get_user(Borrowed self) {
  return read(self, [](const Uri& u) {
    auto info = user_info(u.authority());
    return py_optional_text(info ? std::optional(info->substr(0, info->find(':'))) : std::nullopt);
  });
}

// Everything after the first colon belongs to the password, so `u:p:q@host` gives `p:q`. `u:@host`
// gives an empty str, whereas `u@host` and a bare `host` give None.
PyResult<Ref> get_password(Borrowed self) {
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    auto info = user_info(u.authority());
    if (!info) return Ref::none();
    std::size_t colon = info->find(':');
    if (colon == std::string_view::npos) return Ref::none();
    return py_text(info->substr(colon + 1));
  });
}

PyResult<Ref> get_hostname(Borrowed self) {
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    // A store location has the last word: when its endpoint parses but names no hostname, the
    // answer is None and the authority is not tried instead. Other values fall back on the host
    // part of the authority.
    if (auto endpoint = uri::parse_store_endpoint(u)) return py_optional_text(endpoint->hostname);
    if (u.authority().empty()) return Ref::none();
    return py_text(uri::authority_host(u.authority()));
  });
}

// Answers only a port written in the authority. The scheme's usual one is `default_port`, and the
// two are not merged here, so a caller can tell them apart.
PyResult<Ref> get_port(Borrowed self) {
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    auto port = uri::authority_port(u.authority());
    if (!port) return Ref::none();
    return checked(PyLong_FromLong(*port));
  });
}

// Depends on the scheme alone, so it answers the same whether or not the authority writes a port.
PyResult<Ref> get_default_port(Borrowed self) {
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    auto port = u.scheme().default_port();
    if (!port) return Ref::none();
    return checked(PyLong_FromLong(*port));
  });
}

// Cuts at the last `@`, the same place as `user_info`, so the two halves always fit together:
// `u:p@host:80` gives `host:80`. Without an `@` the whole authority is returned.
PyResult<Ref> get_host_port(Borrowed self) {
  return read(self, [](const Uri& u) {
    std::string_view a = u.authority();
    std::size_t at = a.rfind('@');
    return py_text(at == std::string_view::npos ? a : a.substr(at + 1));
  });
}

// An absent part is None whether or not decoding was asked for, which keeps it apart from an empty
// str. Escapes that cannot be decoded raise instead of falling back on the raw text. `target` is
// the caller's word for the part being decoded.
PyResult<Ref> decoded(std::optional<std::string_view> text, bool decode, Word target) {
  if (!text) return Ref::none();
  if (!decode) return py_text(*text);
  KS_PY_ASSIGN(Text plain, from_core(uri::percent_decode(Text::copy_unchecked(*text), target)));
  return py_text(plain.view());
}

// Reads argument 0, so it suits only members whose first argument is `decode`. Leaving it out
// means False, the raw text.
PyResult<bool> decode_flag(Call& c) {
  if (!c.given(0)) return false;
  return c.get<bool>(0);
}

PyResult<Ref> query(Call& c) {
  KS_PY_ASSIGN(bool decode, decode_flag(c));
  return read(c.self(), [&](const Uri& u) { return decoded(u.query(), decode, "uri query"); });
}

PyResult<Ref> fragment(Call& c) {
  KS_PY_ASSIGN(bool decode, decode_flag(c));
  return read(c.self(), [&](const Uri& u) { return decoded(u.fragment(), decode, "uri fragment"); });
}

PyResult<Ref> path_text(Call& c) {
  KS_PY_ASSIGN(bool decode, decode_flag(c));
  return read(c.self(), [&](const Uri& u) { return decoded(u.path(), decode, "uri path"); });
}

PyResult<Ref> is_storage(Borrowed self) {
  return read(self, [](const Uri& u) { return PyResult<Ref>(bool_object(u.scheme().is_storage())); });
}

}  // namespace

// Stores a changed value under the exclusive borrow once it still fits the
// object's class.
PyResult<Ref> store_identifier_value(Borrowed self, Uri changed) {
  // The types are compared exactly, so an object that is none of Urn, Arn and Url takes the new
  // value with no class check. The checks all run before the object is touched, and a refused
  // change leaves the old value in place.
  PyTypeObject* type = Py_TYPE(self.get());
  if (type == urn_cell.get_or_panic()) {
    KS_PY_ASSIGN(uri::Urn urn, from_core(uri::parse_urn(changed)));
    changed = urn.uri();
  } else if (type == arn_cell.get_or_panic()) {
    KS_PY_ASSIGN(uri::Arn arn, from_core(uri::parse_arn(changed)));
    changed = arn.uri();
  } else if (type == url_cell.get_or_panic()) {
    // Only the success of the narrowing matters here; the value stored is `changed` itself. For
    // Urn and Arn the value is taken back out of the parsed form.
    KS_PY_TRY(from_core(changed.into_url()));
  }
  IdentifierObject* o = object_of(self);
  // Callers must have let go of their shared borrow on the same object by now. The frozen mark is
  // not looked at here: `set_query`, `edit_name` and `drop_name_part` test it before they call,
  // and code elsewhere has `identifier_frozen` for that.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  o->value.uri = std::move(changed);
  return Ref::none();
}

// Gives `value_copy`, which is private to this file, a name that other files can link to.
PyResult<uri::Uri> identifier_value(Borrowed self) { return value_copy(self); }

// The mark is set by `uri_hash`, and nothing in this file clears it again.
PyResult<bool> identifier_frozen(Borrowed self) {
  IdentifierObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return o->value.frozen;
}

namespace {

PyResult<Ref> store(Borrowed self, Uri changed) { return store_identifier_value(self, std::move(changed)); }

// The view is made from the object itself and not from a copy of its value.
PyResult<Ref> parameters(Call& c) {
  KS_PY_ASSIGN(bool decode, decode_flag(c));
  return new_parameters_view(c.self(), decode);
}

PyResult<Ref> set_query(Call& c) {
  std::optional<std::string_view> text;
  // None leaves `text` empty, which clears the query. An empty str is passed on as a given, empty
  // text.
  if (c.arg(0).get() != Py_None) {
    KS_PY_ASSIGN(std::string_view given, c.get<std::string_view>(0));
    text = given;
  }
  IdentifierObject* o = object_of(c.self());
  // Declared outside the block so that the edited value outlives the shared borrow. The block has
  // to close before `store`, which takes the exclusive borrow on the same object.
  std::optional<Uri> changed;
  {
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    // The hash is made from the text form. If a value could change after it was hashed, a dict or
    // set holding it would look for it in the wrong place, so a hashed object refuses edits from
    // then on.
    if (o->value.frozen) {
      PyErr_SetString(PyExc_TypeError, "a hashed identifier is frozen; copy it before mutation");
      return error_set();
    }
    KS_PY_ASSIGN(Uri edited, from_core(uri::set_query(o->value.uri, text)));
    changed.emplace(std::move(edited));
  }
  return store(c.self(), std::move(*changed));
}

// ---- File names ------------------------------------------------------------------
// The family works on a name text: the whole path of a Uri or Url, the
// namespace-specific string of a Urn, the resource of an Arn.

enum class NameKind { Path, Urn, Arn };

// Goes by the object's exact class and not by what its value would parse as. A plain Uri that
// holds URN text is therefore treated by its whole path, as a Url is.
NameKind name_kind(Borrowed self) {
  PyTypeObject* type = Py_TYPE(self.get());
  if (type == urn_cell.get_or_panic()) return NameKind::Urn;
  if (type == arn_cell.get_or_panic()) return NameKind::Arn;
  return NameKind::Path;
}

// Returns an owned string because the parsed `urn` or `arn` is local and its views would die with
// it. A value that does not parse as its class gives an empty text instead of an error. The Urn
// `urn:lake:trades:2026:part.parquet` gives `trades:2026:part.parquet`.
std::string name_text(NameKind kind, const Uri& u) {
  switch (kind) {
    case NameKind::Urn: {
      auto urn = uri::parse_urn(u);
      return urn ? std::string(urn->namespace_specific()) : std::string();
    }
    case NameKind::Arn: {
      auto arn = uri::parse_arn(u);
      return arn ? std::string(uri::arn_field(*arn, uri::ArnField::Resource)) : std::string();
    }
    case NameKind::Path:
      break;
  }
  return std::string(u.path());
}

// The value around a new name text, checked as its class.
Result<Uri> with_name_text(NameKind kind, const Uri& u, std::string text, bool check) {
  switch (kind) {
    case NameKind::Urn: {
      KS_ASSIGN_OR_RETURN(uri::Urn urn, uri::parse_urn(u));
      KS_ASSIGN_OR_RETURN(uri::Urn changed, uri::urn_with_namespace_specific(urn, text));
      return changed.uri();
    }
    case NameKind::Arn: {
      KS_ASSIGN_OR_RETURN(uri::Arn arn, uri::parse_arn(u));
      KS_ASSIGN_OR_RETURN(uri::Arn changed, uri::arn_with_resource(arn, text));
      return changed.uri();
    }
    case NameKind::Path:
      break;
  }
  // `check` matters only for the Path kind; Urn and Arn are rebuilt through their own checking
  // functions either way. `drop_name_part` passes false, as its text is the held path with
  // extensions taken off, and `edit_name` passes true because a caller's text has gone into it.
  if (!check) return u.with_path(Text::copy_unchecked(text));
  return uri::uri_with_edited_path(u, std::move(text));
}

template <class F>
PyResult<Ref> name_reader(Borrowed self, F&& f) {
  // `f` is given a temporary string, so views it takes from that string must be turned into Python
  // objects before it returns.
  NameKind kind = name_kind(self);
  return read(self, [&](const Uri& u) { return f(name_text(kind, u)); });
}

// None when the name text has no file name. `Url.name` answers the same question with an empty
// str. The stem and extension readers below follow the None form too.
PyResult<Ref> get_file_name(Borrowed self) {
  return name_reader(self, [](const std::string& t) { return py_optional_text(uri::path_file_name(t)); });
}
PyResult<Ref> get_stem(Borrowed self) {
  return name_reader(self, [](const std::string& t) { return py_optional_text(uri::path_stem(t)); });
}
PyResult<Ref> get_extension(Borrowed self) {
  return name_reader(self, [](const std::string& t) { return py_optional_text(uri::path_extension(t)); });
}

// Empty pieces are left out, so the tuple can be shorter than what `path_extensions` found.
// `url_suffixes` drops them in the same way, which keeps both lists equally long for a Url.
PyResult<Ref> get_extensions(Borrowed self) {
  return name_reader(self, [](const std::string& t) {
    std::vector<std::string_view> pieces;
    for (std::string_view e : uri::path_extensions(t)) {
      if (!e.empty()) pieces.push_back(e);
    }
    return py_text_tuple(pieces);
  });
}

// Looks at the last extension alone and answers None both for a name without one and for one the
// MIME table does not know. `get_media_type` passes on the whole file name instead.
PyResult<Ref> get_mime_type(Borrowed self) {
  return name_reader(self, [](const std::string& t) -> PyResult<Ref> {
    auto e = uri::path_extension(t);
    if (!e) return Ref::none();
    auto mime = mime_type::mime_type_from_extension(*e);
    if (!mime) return Ref::none();
    return new_mime_type(std::move(*mime));
  });
}

PyResult<Ref> get_media_type(Borrowed self) {
  return name_reader(self, [](const std::string& t) {
    // A missing file name is passed on as an empty one, so there is no None answer here.
    return new_media_type(media_type::media_type_from_filename(uri::path_file_name(t).value_or("")));
  });
}

// The member flow of the family: frozen check, the operation on a copy's
// name text, the value rebuilt and checked, stored in place.
template <class Op>
PyResult<Ref> edit_name(Borrowed self, Op&& op) {
  IdentifierObject* o = object_of(self);
  NameKind kind = name_kind(self);
  std::optional<Uri> changed;
  {
    // The shared borrow covers the frozen test, the edit and the rebuild, and ends with this block
    // because `store` needs the exclusive one. What can fail runs on copies, so an exception from
    // `op` or from the rebuild leaves the object as it was.
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    if (o->value.frozen) {
      PyErr_SetString(PyExc_TypeError, "a hashed identifier is frozen; copy it before mutation");
      return error_set();
    }
    // `op` answers a core Result, and `from_core` turns a failure into the Python exception. Its
    // argument is a temporary copy of the name text, not the held value.
    KS_PY_ASSIGN(std::string text, from_core(op(name_text(kind, o->value.uri))));
    KS_PY_ASSIGN(Uri rebuilt, from_core(with_name_text(kind, o->value.uri, std::move(text), true)));
    changed.emplace(std::move(rebuilt));
  }
  return store(self, std::move(*changed));
}

// Taking the operation as a template argument gives each setter a function of its own, which the
// member table can point at. The new name part is read from the arguments before `edit_name` takes
// its borrow.
template <Result<std::string> (*Op)(std::string_view, std::string_view)>
PyResult<Ref> set_name_part(Call& c) {
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(0));
  return edit_name(c.self(), [&](const std::string& t) { return Op(t, value); });
}

PyResult<Ref> set_extensions(Call& c) {
  KS_PY_ASSIGN(std::vector<Text> owned, strings_from_python(c.arg(0), "extensions"));
  std::vector<std::string_view> views;
  views.reserve(owned.size());
  // The views point into `owned`, so that vector must stay alive and unchanged until `edit_name`
  // has returned.
  for (const Text& t : owned) views.push_back(t.view());
  return edit_name(c.self(), [&](const std::string& t) { return uri::set_extensions(t, views); });
}

// The argument is converted first, so a value that is no MIME type raises before the object is
// borrowed or its frozen mark is looked at. `set_media` keeps the same order.
PyResult<Ref> set_mime(Call& c) {
  KS_PY_ASSIGN(mime_type::MimeType mime, mime_type_from_python(c.arg(0)));
  return edit_name(c.self(), [&](const std::string& t) { return uri::set_mime_type(t, mime); });
}

PyResult<Ref> set_media(Call& c) {
  KS_PY_ASSIGN(media_type::MediaType media, media_type_from_python(c.arg(0)));
  return edit_name(c.self(), [&](const std::string& t) { return uri::set_media_type(t, media); });
}

// remove_extension and clear_extensions: False when nothing changes or, on a
// Urn or Arn, when the class refuses the change.
template <std::optional<std::string> (*Op)(std::string_view)>
PyResult<Ref> drop_name_part(Borrowed self) {
  IdentifierObject* o = object_of(self);
  NameKind kind = name_kind(self);
  std::optional<Uri> changed;
  {
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
    // Tested before the operation, so a hashed object raises even where the answer would have been
    // False.
    if (o->value.frozen) {
      PyErr_SetString(PyExc_TypeError, "a hashed identifier is frozen; copy it before mutation");
      return error_set();
    }
    std::optional<std::string> text = Op(name_text(kind, o->value.uri));
    if (!text) return bool_object(false);
    auto rebuilt = with_name_text(kind, o->value.uri, std::move(*text), false);
    // The refusal is still a core Result here and not a Python exception, so it can be dropped
    // without clearing anything. An error from `store` further down is raised as usual.
    if (!rebuilt) return bool_object(false);
    changed.emplace(std::move(*rebuilt));
  }
  KS_PY_TRY(store(self, std::move(*changed)));
  return bool_object(true);
}

// ---- Store location ---------------------------------------------------------------

template <std::optional<std::string_view> uri::StoreEndpoint::*Field>
PyResult<Ref> store_field(Borrowed self) {
  // The field is a pointer to member given as a template argument, so `bucket`, `region`,
  // `account` and `store_endpoint` each get their own function from this one body. None can mean
  // that the value is no store location, or that the location does not name the field.
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    auto endpoint = uri::parse_store_endpoint(u);
    if (!endpoint) return Ref::none();
    return py_optional_text((*endpoint).*Field);
  });
}

PyResult<Ref> get_key(Borrowed self) {
  return read(self, [](const Uri& u) -> PyResult<Ref> {
    auto endpoint = uri::parse_store_endpoint(u);
    if (!endpoint) return Ref::none();
    // The key is plain text and not optional, so a store location with an empty key answers an
    // empty str. None is kept for values that are no store location.
    return py_text(endpoint->key);
  });
}

PyResult<Ref> is_virtual_hosted(Borrowed self) {
  return read(self, [](const Uri& u) {
    auto endpoint = uri::parse_store_endpoint(u);
    // A value that is no store location answers False, not None, so the member can be used
    // directly as a condition.
    return PyResult<Ref>(bool_object(endpoint && endpoint->virtual_hosted));
  });
}

// ---- Path structure ----------------------------------------------------------------


PyResult<Ref> path_segments(Borrowed self) {
  return read(self, [](const Uri& u) {
    std::vector<std::string_view> segments;
    std::size_t offset = 0;
    // Each step gives a segment and the offset at which to look for the next one. The segments are
    // views into the held path, so the tuple has to be built here, while `read` still holds its
    // borrow.
    while (auto next = uri::next_path_segment(u.path(), offset)) {
      segments.push_back(next->first);
      offset = next->second;
    }
    return py_text_tuple(segments);
  });
}

PyResult<Ref> parts(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text_tuple(uri::path_parts(u.path())); });
}

PyResult<Ref> parent(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  // Where there is no parent, or the parent would not be a valid URI, the value itself comes back,
  // as pathlib does at a root. The answer is a plain Uri even for a Urn or Arn; Url has its own
  // reader.
  if (auto up = uri::uri_parent(value); up && up->validate()) return new_uri_object(std::move(*up));
  return new_uri_object(std::move(value));
}

PyResult<Ref> parents(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  std::optional<Uri> up = uri::uri_parent(value);
  while (up) {
    // An ancestor that does not validate is left out, but the climb goes on from it, so valid ones
    // further up are still found. The tuple runs from the nearest ancestor outward and is empty
    // when there is none.
    if (up->validate()) {
      KS_PY_ASSIGN(Ref item, new_uri_object(*up));
      if (PyList_Append(list.get(), item.get()) < 0) return error_set();
    }
    up = uri::uri_parent(*up);
  }
  return checked(PyList_AsTuple(list.get()));
}

// A path-like component is joined as the text its `__fspath__` gives, just like a str.
// `url_joined` differs: it escapes the pieces of a path-like value.
PyResult<Uri> joined(Uri value, Borrowed component) {
  KS_PY_ASSIGN(std::string text, path_text_from_python(component));
  return from_core(uri::join_path(value, text));
}

PyResult<Ref> joinpath(Call& c) {
  KS_PY_ASSIGN(Uri value, value_copy(c.self()));
  Borrowed others = c.star();
  // Components are joined from left to right, each onto the result so far, and the first failure
  // ends the call. With no components the answer is a plain Uri of the same value.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(others.get()); ++i) {
    KS_PY_ASSIGN(value, joined(std::move(value), Borrowed(PyTuple_GET_ITEM(others.get(), i))));
  }
  return new_uri_object(std::move(value));
}

PyResult<Ref> uri_truediv(Borrowed left, Borrowed right) {
  // Python calls this slot for either operand, so `"a" / uri` arrives with the str on the left.
  // NotImplemented then lets Python raise its usual TypeError. Once the left side is an
  // identifier, a bad right side raises the error of `joined`.
  if (!is_identifier(left)) return not_implemented();
  KS_PY_ASSIGN(Uri value, value_copy(left));
  KS_PY_ASSIGN(Uri result, joined(std::move(value), right));
  return new_uri_object(std::move(result));
}

// Serves both the sequence and the mapping length slot. As the member table sets no `nb_bool`,
// Python also uses it for truth tests, so an identifier without path segments is false.
PyResult<uint64_t> uri_length(Borrowed self) {
  IdentifierObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return uri::path_segment_count(o->value.uri.path());
}

PyResult<Ref> uri_item(Borrowed self, Borrowed key) {
  // Only int objects and their subclasses are taken. Slices, and objects that merely offer
  // `__index__`, raise the TypeError.
  if (!PyLong_Check(key.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer", Py_TYPE(key.get())->tp_name);
    note_processing("index");
    return error_set();
  }
  Py_ssize_t given = PyLong_AsSsize_t(key.get());
  // -1 is a proper index as well as the error result of the conversion, so only a pending
  // exception tells the two apart.
  if (given == -1 && PyErr_Occurred()) return error_set();
  return read(self, [&](const Uri& u) -> PyResult<Ref> {
    auto count = static_cast<Py_ssize_t>(uri::path_segment_count(u.path()));
    // Negative indexes count from the end. With three segments, -1 becomes 2, the last one; -4
    // becomes -1, is not looked up at all, and ends in the IndexError. The lookup must be skipped
    // for negatives, as the cast to `size_t` would turn them into huge numbers.
    Py_ssize_t i = given < 0 ? given + count : given;
    std::optional<std::string_view> segment;
    if (i >= 0) segment = uri::path_segment_at(u.path(), static_cast<std::size_t>(i));
    if (!segment) {
      PyErr_SetObject(PyExc_IndexError, key.get());
      return error_set();
    }
    return py_text(*segment);
  });
}

PyResult<bool> uri_contains(Borrowed self, Borrowed item) {
  // Anything but a str is simply not contained and raises no TypeError, so `5 in uri` is False.
  if (!PyUnicode_Check(item.get())) return false;
  KS_PY_ASSIGN(std::string_view segment, str_utf8(item));
  IdentifierObject* o = object_of(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return uri::path_contains_segment(o->value.uri.path(), segment);
}

// The state of one iteration. It owns a copy of the Uri, so edits to the source object after
// `iter()` do not disturb it. `position` is the offset into that copy's path at which the next
// search starts, and `remaining` serves the length hint alone.
struct IteratorValue {
  Uri uri;
  std::size_t position = 0;
  std::size_t remaining = 0;
};
using IteratorObject = MutableObject<IteratorValue>;

PyResult<Ref> uri_iter(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  // Counted before `value` is moved into the iterator below.
  std::size_t count = uri::path_segment_count(value.path());
  return new_object<IteratorObject>(uri_path_iterator_cell.get_or_panic(), IteratorValue{std::move(value), 0, count});
}

// Works as a raw `tp_iternext` slot: null with no exception pending means the end, null with one
// pending means failure. `run_status` gives a negative status for a failure, and otherwise
// `answer` is null only at the end.
PyObject* iterator_next(PyObject* self) noexcept {
  PyObject* answer = nullptr;
  int rc = run_status([&]() -> PyStatus {
    IteratorObject* o = as_object<IteratorObject>(self);
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
    auto next = uri::next_path_segment(o->value.uri.path(), o->value.position);
    if (!next) {
      // Moves to the end of the path, so that a later call on the finished iterator does not begin
      // from the old offset.
      o->value.position = o->value.uri.path().size();
      return {};
    }
    // The str is made before the position moves, so a failure here leaves the iterator where it
    // was and the segment is not skipped.
    KS_PY_ASSIGN(Ref item, py_text(next->first));
    o->value.position = next->second;
    // `remaining` is unsigned; the test keeps it from wrapping around below zero.
    if (o->value.remaining > 0) --o->value.remaining;
    answer = item.release();
    return {};
  });
  if (rc < 0) return nullptr;
  return answer;
}

// Starts at the segment count and drops by one with each item: after one `next()` on a
// three-segment path it answers 2. It lets callers such as `list()` size their storage in advance.
PyResult<Ref> iterator_length_hint(Borrowed self) {
  IteratorObject* o = as_object<IteratorObject>(self);
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(o->borrow));
  return checked(PyLong_FromSize_t(o->value.remaining));
}

// ---- Identity and copies -------------------------------------------------------------

PyResult<Ref> uri_compare(Borrowed self, Borrowed other, int op) {
  // Against a str or another foreign object the answer is NotImplemented, so Python's `==` comes
  // out False and `<` raises. The class plays no part between identifiers: a Url and a Uri holding
  // equal values compare equal.
  if (!is_identifier(other)) return not_implemented();
  // The two copies are made one after the other, so the borrows never overlap, not even when an
  // object is compared with itself.
  KS_PY_ASSIGN(Uri a, value_copy(self));
  KS_PY_ASSIGN(Uri b, value_copy(other));
  auto c = a <=> b;
  return compare_answer(c < 0 ? -1 : (c > 0 ? 1 : 0), op);
}

PyResult<uint64_t> uri_hash(Borrowed self) {
  IdentifierObject* o = object_of(self);
  // Exclusive although it looks like a read, because hashing sets the frozen mark. The class is
  // left out of the hash: a Url and a Uri that compare equal must also hash equal to work as the
  // same dict key.
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(o->borrow));
  o->value.frozen = true;
  return xxhash::xxh3_64(o->value.uri.to_string());
}

// The same number that `uri_hash` works out, but under a shared borrow and without freezing, so
// the object can still be edited afterwards.
PyResult<Ref> stable_hash(Borrowed self) {
  return read(self, [](const Uri& u) { return checked(PyLong_FromUnsignedLongLong(xxhash::xxh3_64(u.to_string()))); });
}

// Looked up on the object's class, so that a Urn is copied through `Urn.from_str` and stays a Urn.
PyResult<Ref> own_from_str(Borrowed self) {
  return checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.get())), "from_str"));
}

// Uri.from_parts and the arguments that rebuild `u` through it.
PyResult<Ref> from_parts_call(const Uri& u) {
  // Taken from Uri on purpose and not from the object's class, since Arn replaces `from_parts`
  // with a member that takes other fields.
  KS_PY_ASSIGN(Ref method,
               checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(uri_cell.get_or_panic()), "from_parts")));
  KS_PY_ASSIGN(Ref scheme, py_text(u.scheme().word()));
  KS_PY_ASSIGN(Ref authority, py_text(u.authority()));
  KS_PY_ASSIGN(Ref path, py_text(u.path()));
  KS_PY_ASSIGN(Ref query, py_optional_text(u.query()));
  KS_PY_ASSIGN(Ref fragment, py_optional_text(u.fragment()));
  // Gives the pair of callable and argument tuple that Python expects from `__reduce__`:
  // `(Uri.from_parts, (scheme, authority, path, query, fragment))`. The `O` format takes
  // references of its own, so the local ones may be dropped on return.
  return checked(Py_BuildValue("(O(OOOOO))", method.get(), scheme.get(), authority.get(), path.get(), query.get(),
                               fragment.get()));
}

PyResult<Ref> uri_reduce(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  // A value whose text does not read back is pickled as a plain Uri. The text goes in unmasked in
  // either case, because a masked one would not restore an equal value.
  if (!text_reads_back(value)) return from_parts_call(value);
  return reduce_through_from_str(Py_TYPE(self.get()), value.to_string());
}

PyResult<Ref> uri_copy(Borrowed self) {
  // Builds a new object instead of answering `self`, because identifiers can be edited in place.
  // Only the value is carried over and not the frozen mark, which is why copying is the way out
  // for a hashed object.
  KS_PY_ASSIGN(Uri value, value_copy(self));
  if (!text_reads_back(value)) {
    KS_PY_ASSIGN(Ref call, from_parts_call(value));
    // Items 0 and 1 are the callable and its arguments. Both are borrowed from `call`, which stays
    // alive until the call has finished.
    return checked(PyObject_Call(PyTuple_GET_ITEM(call.get(), 0), PyTuple_GET_ITEM(call.get(), 1), nullptr));
  }
  KS_PY_ASSIGN(Ref method, own_from_str(self));
  std::string text = value.to_string();
  return checked(PyObject_CallFunction(method.get(), "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The memo is not used: `uri_copy` already answers an independent object.
PyResult<Ref> uri_deepcopy(Call& c) { return uri_copy(c.self()); }

// ---- Narrowed classes' own readers ----------------------------------------------------

template <TypeCell& Cell, class Narrowed, Result<Narrowed> (*Read)(std::string_view)>
PyResult<Ref> narrowed_from_str(Call& c) {
  // `Read` parses and narrows in one step, so text that is a valid URI but of another kind raises
  // here. The class of the answer is fixed by `Cell`.
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Narrowed narrowed, from_core(Read(text)));
  return new_in(Cell, narrowed.uri());
}

// Puts parsing and narrowing behind the one signature that `narrowed_from_str` asks of its `Read`
// argument.
Result<uri::Url> url_from_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(Uri value, Uri::from_str(text));
  return value.into_url();
}

// ---- Urn and Arn accessors ----------------------------------------------------------

PyResult<uri::Urn> urn_value(Borrowed self) {
  // The object stores only the Uri, so the Urn is parsed anew for each access. Views taken from it
  // are good while the caller keeps the returned Urn, which is why the getters hold it in a local
  // variable. `arn_value` works the same way.
  KS_PY_ASSIGN(Uri value, value_copy(self));
  return from_core(uri::parse_urn(std::move(value)));
}

PyResult<uri::Arn> arn_value(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  return from_core(uri::parse_arn(std::move(value)));
}

template <TypeCell& Cell, class Narrowed, Result<Narrowed> (*Parse)(Uri)>
PyResult<Ref> narrowed_from_uri(Call& c) {
  // Takes whatever `uri_value_from_python` takes, str and path-like values included, and raises
  // when `Parse` refuses the result. Nothing is resolved to a location on the way.
  KS_PY_ASSIGN(Uri value, uri_value_from_python(c.arg(0)));
  KS_PY_ASSIGN(Narrowed narrowed, from_core(Parse(std::move(value))));
  return new_in(Cell, narrowed.uri());
}

template <TypeCell& Cell, class Narrowed, Result<Narrowed> (*FromJson)(std::string_view)>
PyResult<Ref> narrowed_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Narrowed narrowed, from_core(FromJson(text)));
  return new_in(Cell, narrowed.uri());
}

PyResult<Ref> urn_namespace(Borrowed self) {
  KS_PY_ASSIGN(uri::Urn urn, urn_value(self));
  return py_text(urn.namespace_id());
}

PyResult<Ref> urn_namespace_specific(Borrowed self) {
  KS_PY_ASSIGN(uri::Urn urn, urn_value(self));
  return py_text(urn.namespace_specific());
}

// The path comes from the name alone, with no base and no working directory:
// `urn:lake:trades:2026:part.parquet` gives `lake/trades/2026/part.parquet`.
PyResult<Ref> urn_locator_path(Borrowed self) {
  KS_PY_ASSIGN(uri::Urn urn, urn_value(self));
  KS_PY_ASSIGN(std::string path, from_core(uri::urn_locator_path(urn)));
  return py_text(path);
}

// The name is read before `base`, which is a location argument: another
// name or an ARN resolves to the location it names first.
PyResult<Ref> urn_resolve(Call& c) {
  KS_PY_ASSIGN(uri::Urn urn, urn_value(c.self()));
  KS_PY_ASSIGN(uri::Url base, url_from_python(c.arg(0)));
  KS_PY_ASSIGN(uri::Url url, from_core(uri::urn_resolve(urn, base.uri())));
  return new_in(url_cell, url.uri());
}

// `kNoneWhenEmpty` is set for region and account, which some services leave empty, so a missing
// one reads as None. Partition, service and resource are answered as they stand.
template <uri::ArnField Field, bool kNoneWhenEmpty>
PyResult<Ref> arn_field_getter(Borrowed self) {
  KS_PY_ASSIGN(uri::Arn arn, arn_value(self));
  std::string_view text = uri::arn_field(arn, Field);
  if (kNoneWhenEmpty && text.empty()) return Ref::none();
  return py_text(text);
}

PyResult<Ref> arn_resource_part(Borrowed self, int part) {
  KS_PY_ASSIGN(uri::Arn arn, arn_value(self));
  std::string_view resource = uri::arn_field(arn, uri::ArnField::Resource);
  // When the resource does not split, type and separator are None and the id is the whole
  // resource, so the id always has an answer. A split into `table`, `/` and `trades` would give
  // these three for parts 0, 1 and 2.
  auto split = uri::split_arn_resource(resource);
  switch (part) {
    case 0: return split ? py_text(std::get<0>(*split)) : PyResult<Ref>(Ref::none());
    // The separator is a single char inside `split`; the view of length 1 on it is valid because
    // `split` lives to the end of the function.
    case 1: return split ? py_text(std::string_view(&std::get<1>(*split), 1)) : PyResult<Ref>(Ref::none());
    default: return py_text(split ? std::get<2>(*split) : resource);
  }
}
PyResult<Ref> arn_resource_type(Borrowed self) { return arn_resource_part(self, 0); }
PyResult<Ref> arn_resource_separator(Borrowed self) { return arn_resource_part(self, 1); }
PyResult<Ref> arn_resource_id(Borrowed self) { return arn_resource_part(self, 2); }

PyResult<Ref> arn_bucket(Borrowed self) {
  KS_PY_ASSIGN(uri::Arn arn, arn_value(self));
  auto location = uri::arn_location(arn);
  if (!location) return Ref::none();
  return py_text(location->bucket);
}

PyResult<Ref> arn_key(Borrowed self) {
  KS_PY_ASSIGN(uri::Arn arn, arn_value(self));
  auto location = uri::arn_location(arn);
  // The tail counts as an object key only for an S3 location. For another one `bucket` still
  // answers while `key` is None.
  if (!location || location->scheme != uri::KnownScheme::S3) return Ref::none();
  return py_text(location->tail);
}

PyResult<Ref> arn_table(Borrowed self) {
  KS_PY_ASSIGN(uri::Arn arn, arn_value(self));
  return py_optional_text(uri::arn_table(arn));
}

PyResult<Ref> arn_from_parts_member(Call& c) {
  // The order is partition, service, region, account, resource, the same as in the signature and
  // in `arn_from_parts`. Each must be given as a str; one that does not apply is passed as an
  // empty one.
  std::string_view fields[5];
  for (std::size_t i = 0; i < 5; ++i) {
    KS_PY_ASSIGN(fields[i], c.get<std::string_view>(i));
  }
  KS_PY_ASSIGN(uri::Arn arn, from_core(uri::arn_from_parts(fields[0], fields[1], fields[2], fields[3], fields[4])));
  return new_in(arn_cell, arn.uri());
}

// ---- Locations ------------------------------------------------------------------------

// The file URL of the process's working directory, read at the call.
PyResult<Uri> working_directory() {
  std::error_code code;
  // The overload with an error code reports failure as a value and does not throw, so a directory
  // that cannot be read becomes a Python error carrying the system's code. As nothing is cached, a
  // change of directory shows at the next call.
  std::filesystem::path cwd = std::filesystem::current_path(code);
  if (code) return render_error(Error::io(IoError::from_os(code.value())));
  return from_core(uri::uri_from_path(cwd.string()));
}

// The location an identifier names: a URN resolved under the working
// directory, an ARN's S3 or S3 Tables URL, a relative file URI against the
// working directory, any other value narrowed to a Url.
PyResult<uri::Url> uri_locator(const Uri& value) {
  // Names are tried before locations. The working directory is read only in the two branches that
  // need it, so resolving an ARN or an ordinary URL cannot fail because of it.
  if (auto urn = uri::parse_urn(value)) {
    KS_PY_ASSIGN(Uri base, working_directory());
    return from_core(uri::urn_resolve(*urn, base));
  }
  if (auto arn = uri::parse_arn(value)) return from_core(uri::arn_to_url(*arn));
  // Catches a file value without the authority marker, such as `file:data/a.csv`. With `/work` as
  // the working directory its path is joined below that. An empty path is left to the plain
  // narrowing at the end.
  if (value.scheme().is(uri::KnownScheme::File) && !value.has_authority() && !value.path().empty()) {
    KS_PY_ASSIGN(Uri base, working_directory());
    return from_core(uri::narrow_edit(uri::join_path(base, value.path())));
  }
  return from_core(value.into_url());
}

PyResult<Ref> locator(Borrowed self) {
  // Works for each of the four classes, as Url, Urn and Arn inherit this member. The copy matters
  // because `uri_locator` may go on to read the working directory.
  KS_PY_ASSIGN(Uri value, value_copy(self));
  KS_PY_ASSIGN(uri::Url url, uri_locator(value));
  return new_in(url_cell, url.uri());
}

PyResult<Ref> url_new(PyTypeObject*, Call& c) {
  // Resolves where `url_from_uri` only narrows: a URN or ARN given to `Url(...)` becomes the
  // location it names, through `uri_locator`.
  KS_PY_ASSIGN(uri::Url url, url_from_python(c.arg(0)));
  return new_in(url_cell, url.uri());
}

// `url_new` does not use its type argument, so null can stand in for it.
PyResult<Ref> url_from_value(Call& c) { return url_new(nullptr, c); }

template <TypeCell& Cell, class Narrowed, Result<Narrowed> (*Parse)(Uri)>
PyResult<Ref> narrowed_new(PyTypeObject*, Call& c) {
  // Does the work of `narrowed_from_uri` under the signature that a constructor needs. The type
  // argument is ignored and `Cell` fixes the class.
  KS_PY_ASSIGN(Uri value, uri_value_from_python(c.arg(0)));
  KS_PY_ASSIGN(Narrowed narrowed, from_core(Parse(std::move(value))));
  return new_in(Cell, narrowed.uri());
}

template <TypeCell& Cell, class Narrowed, Result<Narrowed> (*Parse)(Uri)>
PyResult<Ref> narrowed_from_value(Call& c) {
  return narrowed_new<Cell, Narrowed, Parse>(nullptr, c);
}

// ---- Url: the pathlib vocabulary, globs, partitions and local facts ---------------

PyResult<uri::Url> url_value(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  return from_core(value.into_url());
}

PyResult<Ref> new_url(uri::Url url) { return new_in(url_cell, url.uri()); }

// Takes the edit as a Result, so a failed edit and a value that is no longer a Url are both raised
// from this one place. Callers that already hold a plain Uri can pass it as a success.
PyResult<Ref> answer_url(Result<Uri> edited) {
  KS_PY_ASSIGN(uri::Url url, from_core(uri::narrow_edit(std::move(edited))));
  return new_url(std::move(url));
}

PyResult<Ref> url_from_uri(Call& c) {
  KS_PY_ASSIGN(Uri value, uri_value_from_python(c.arg(0)));
  // No call to `uri_locator` here, so names are not looked up and the working directory is not
  // used. A value that does not narrow as it stands raises.
  KS_PY_ASSIGN(uri::Url url, from_core(value.into_url()));
  return new_url(std::move(url));
}

PyResult<Ref> url_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Uri value, from_core(uri::uri_from_json(text)));
  KS_PY_ASSIGN(uri::Url url, from_core(value.into_url()));
  return new_url(std::move(url));
}

PyResult<Ref> url_from_path(Call& c) {
  KS_PY_ASSIGN(std::string path, path_text_from_python(c.arg(0)));
  KS_PY_ASSIGN(Uri value, from_core(uri::uri_from_path(path)));
  KS_PY_ASSIGN(uri::Url url, from_core(value.into_url()));
  return new_url(std::move(url));
}

// Shared by the member tables of Url, Urn and Arn. The answer is a separate object, so editing it
// leaves the narrowed one alone.
PyResult<Ref> into_uri(Borrowed self) {
  KS_PY_ASSIGN(Uri value, value_copy(self));
  return new_uri_object(std::move(value));
}

PyResult<Ref> as_posix(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text(u.path()); });
}

// A constant that does not even read `self`: a Url is a full location, never one relative to
// something else.
PyResult<Ref> is_absolute(Borrowed) { return bool_object(true); }

// Follows pathlib, where a missing name is an empty str; the inherited `file_name` answers None
// for the same path.
PyResult<Ref> url_name(Borrowed self) {
  return read(self, [](const Uri& u) { return py_text(uri::path_file_name(u.path()).value_or("")); });
}

// Includes the dot, as pathlib does: the extension `parquet` gives `.parquet`, and a name without
// an extension gives an empty str and not a lone dot.
PyResult<Ref> url_suffix(Borrowed self) {
  return read(self, [](const Uri& u) {
    auto e = uri::path_extension(u.path());
    return py_text(e ? "." + std::string(*e) : std::string());
  });
}

PyResult<Ref> url_suffixes(Borrowed self) {
  return read(self, [](const Uri& u) {
    std::vector<std::string> owned;
    for (std::string_view e : uri::path_extensions(u.path())) {
      if (!e.empty()) owned.push_back("." + std::string(e));
    }
    // Made only once `owned` is complete, because growing that vector moves its strings and would
    // leave earlier views pointing at the old places.
    std::vector<std::string_view> views(owned.begin(), owned.end());
    return py_text_tuple(views);
  });
}

PyResult<Ref> url_parent(Borrowed self) {
  KS_PY_ASSIGN(uri::Url url, url_value(self));
  // At the top, or when the parent would no longer be a valid Url, the location itself is
  // returned. A loop that climbs through `parent` should therefore stop once the value repeats.
  if (auto up = uri::uri_parent(url.uri())) {
    if (auto narrowed = up->into_url()) return new_url(std::move(*narrowed));
  }
  return new_url(std::move(url));
}

PyResult<Ref> url_parents(Borrowed self) {
  KS_PY_ASSIGN(uri::Url url, url_value(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (std::optional<Uri> up = uri::uri_parent(url.uri()); up; up = uri::uri_parent(*up)) {
    auto narrowed = up->into_url();
    // Skips this ancestor only. The loop's step still climbs on from it, so ones higher up that do
    // narrow are kept, nearest first.
    if (!narrowed) continue;
    KS_PY_ASSIGN(Ref item, new_url(std::move(*narrowed)));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return checked(PyList_AsTuple(list.get()));
}

// One joinpath argument: a str is URL path text; a path-like value an
// operating-system path, taken apart into its components. An absolute path
// names a local file, whatever the location was; each other component is
// one escaped segment ("." adds nothing, ".." goes up one).
PyResult<Uri> url_joined(Uri value, Borrowed component) {
  // Text given as str keeps its URL meaning: slashes separate segments and escapes stay escapes.
  // The same characters in a path-like value are names on disk and are escaped further down.
  if (PyUnicode_Check(component.get())) {
    KS_PY_ASSIGN(std::string_view text, str_utf8(component));
    return from_core(uri::join_path(value, text));
  }
  KS_PY_ASSIGN(std::string path, path_text_from_python(component));
  const std::filesystem::path parts(path);
  if (parts.has_root_name() || parts.has_root_directory()) return from_core(uri::uri_from_path(path));
  for (const std::filesystem::path& part : parts) {
    const std::string name = part.string();
    // A path that ends in a slash gives an empty last component when iterated: `a/b/` yields `a`,
    // `b` and an empty one. It is passed over along with the dots.
    if (name.empty() || name == ".") continue;
    // A file name may hold characters that mean something in a URL. `50%.csv` has to go in as
    // `50%25.csv`, or its percent sign would be read as the start of an escape. The two dots are
    // left bare so that `join_path` can act on them.
    std::string segment = name == ".." ? name : std::string(uri::percent_encode_component(Text::copy_unchecked(name)).view());
    KS_PY_ASSIGN(value, from_core(uri::join_path(value, segment)));
  }
  return value;
}

PyResult<Ref> url_joinpath(Call& c) {
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  Uri value = url.uri();
  Borrowed others = c.star();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(others.get()); ++i) {
    KS_PY_ASSIGN(value, url_joined(std::move(value), Borrowed(PyTuple_GET_ITEM(others.get(), i))));
  }
  // The class check comes once, after the last component, so values in between need not be valid
  // Urls on their own.
  return answer_url(std::move(value));
}

PyResult<Ref> url_truediv(Borrowed left, Borrowed right) {
  // In `uri / url` Python tries the subclass's slot first, so this function is called with a plain
  // Uri on the left. NotImplemented then hands the division to `uri_truediv`.
  if (!is_instance_of(left, url_cell.get_or_panic())) return not_implemented();
  KS_PY_ASSIGN(uri::Url url, url_value(left));
  KS_PY_ASSIGN(Uri joined_value, url_joined(url.uri(), right));
  return answer_url(std::move(joined_value));
}

// Uses the same operations as the in-place setters, but on the path of a copy, and answers a new
// Url. The object is not touched, so there is no frozen test and hashed Urls can be used freely.
template <Result<std::string> (*Op)(std::string_view, std::string_view)>
PyResult<Ref> url_with(Call& c) {
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(0));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  KS_PY_ASSIGN(std::string path, from_core(Op(url.uri().path(), value)));
  return answer_url(uri::uri_with_edited_path(url.uri(), std::move(path)));
}

PyResult<Ref> url_with_suffix(Call& c) {
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(0));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  // An empty suffix or a lone dot means removal. When there is no extension to remove, an equal
  // Url comes back.
  if (value.empty() || value == ".") {
    auto path = uri::remove_extension(url.uri().path());
    if (!path) return new_url(std::move(url));
    return answer_url(uri::uri_with_edited_path(url.uri(), std::move(*path)));
  }
  // Takes off one dot, since `set_extension` is given the extension without it: `.gz` and `gz`
  // both arrive as `gz`, while `..gz` arrives as `.gz`.
  if (value.starts_with(".")) value.remove_prefix(1);
  KS_PY_ASSIGN(std::string path, from_core(uri::set_extension(url.uri().path(), value)));
  return answer_url(uri::uri_with_edited_path(url.uri(), std::move(path)));
}

// Wraps a plain yes-or-no function on a Url as a Python member. The only errors raised here come
// from reading the value; the predicate has no way to report one.
template <bool (*Predicate)(const uri::Url&)>
PyResult<Ref> url_predicate(Borrowed self) {
  KS_PY_ASSIGN(uri::Url url, url_value(self));
  return bool_object(Predicate(url));
}

// These small functions provide the exact signature that `url_predicate` takes as its template
// argument.
bool url_is_glob_of(const uri::Url& u) { return uri::url_is_glob(u); }
bool url_is_recursive_of(const uri::Url& u) { return uri::url_is_recursive_glob(u); }
bool url_is_local(const uri::Url& u) { return u.uri().scheme().is(uri::KnownScheme::File); }
bool url_exists_of(const uri::Url& u) { return uri::url_exists(u); }
bool url_is_dir_of(const uri::Url& u) { return uri::url_is_dir(u); }
bool url_is_file_of(const uri::Url& u) { return uri::url_is_file(u); }
// Tests the last path segment, without counting trailing slashes: `/data/.cache/` is private,
// `/data/.cache/a` is not.
bool url_is_private(const uri::Url& u) {
  std::string_view p = u.uri().path();
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Without a slash `rfind` gives npos, and adding 1 wraps it to 0, so the whole text is taken. An
  // empty path ends as an empty text and answers false.
  std::string_view last = p.substr(p.rfind('/') + 1);
  return last.starts_with(".");
}
bool url_is_partitioned(const uri::Url& u) { return !uri::url_partitions(u).empty(); }

// Registered as both `match` and `full_match`, so the two names always agree.
PyResult<Ref> url_match_member(Call& c) {
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(0));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  return bool_object(uri::url_match(url, pattern));
}

PyResult<Ref> is_pattern(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  // A plain search for `*`, `?` or `[`, without regard to whether the pattern is well formed:
  // `a[1.csv` counts as one.
  return bool_object(text.find_first_of("*?[") != std::string_view::npos);
}

PyResult<Ref> glob_parts(Borrowed self) {
  KS_PY_ASSIGN(uri::Url url, url_value(self));
  auto [root, pattern] = uri::url_glob_parts(url);
  KS_PY_ASSIGN(Ref root_object, new_url(std::move(root)));
  // None stands for a Url without a pattern, so the answer is always a pair and can be unpacked.
  // `PyTuple_Pack` takes its own references to both items.
  KS_PY_ASSIGN(Ref pattern_object, pattern ? py_text(*pattern) : PyResult<Ref>(Ref::none()));
  return checked(PyTuple_Pack(2, root_object.get(), pattern_object.get()));
}

PyResult<Ref> full_match_under(Call& c) {
  // Goes through `url_from_python`, so the root may be text, a path-like value or a name, which is
  // resolved first. `relative_to`, `is_relative_to` and `partitions_under` read their argument the
  // same way.
  KS_PY_ASSIGN(uri::Url root, url_from_python(c.arg(0)));
  KS_PY_ASSIGN(std::string_view pattern, c.get<std::string_view>(1));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  return bool_object(uri::url_full_match_under(url, root, pattern));
}

PyResult<Ref> relative_to(Call& c) {
  KS_PY_ASSIGN(uri::Url other, url_from_python(c.arg(0)));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  auto below = uri::url_relative_to(url, other);
  // Raises ValueError for a location that is not below the other, as pathlib does. Code that only
  // wants the yes or no has `is_relative_to`, which asks the same function.
  if (!below) {
    std::string message = url.to_string() + " is not in the subpath of " + other.to_string();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return error_set();
  }
  std::string joined_text;
  for (std::size_t i = 0; i < below->size(); ++i) {
    // The slash goes between segments and not after the last, so `a` and `b` give `a/b`, and an
    // empty list gives an empty str.
    if (i > 0) joined_text.push_back('/');
    joined_text.append((*below)[i]);
  }
  return py_text(joined_text);
}

PyResult<Ref> is_relative_to(Call& c) {
  KS_PY_ASSIGN(uri::Url other, url_from_python(c.arg(0)));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  return bool_object(uri::url_relative_to(url, other).has_value());
}

PyResult<Ref> pairs_tuple(const std::vector<uri::PartitionPair>& pairs) {
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(pairs.size()))));
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    KS_PY_ASSIGN(Ref pair, py_text_tuple({pairs[i].first.view(), pairs[i].second.view()}));
    // `PyTuple_SET_ITEM` takes over the reference, so the pair has to be released to it. If a
    // later pair fails, dropping the half-filled tuple also drops the pairs already placed; its
    // empty slots are null, which a tuple allows.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return tuple;
}

PyResult<Ref> url_partitions_member(Borrowed self) {
  KS_PY_ASSIGN(uri::Url url, url_value(self));
  return pairs_tuple(uri::url_partitions(url));
}

PyResult<Ref> url_partition_member(Call& c) {
  KS_PY_ASSIGN(std::string_view column, c.get<std::string_view>(0));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  auto value = uri::url_partition(url, column);
  // None means that the column has no partition in this location; an empty value would come back
  // as an empty str.
  if (!value) return Ref::none();
  return py_text(value->view());
}

PyResult<Ref> url_partitions_under_member(Call& c) {
  KS_PY_ASSIGN(uri::Url root, url_from_python(c.arg(0)));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  return pairs_tuple(uri::url_partitions_under(url, root));
}

// Answers a new Url and leaves this one unchanged, so it also works on a hashed object.
PyResult<Ref> url_with_partition_member(Call& c) {
  KS_PY_ASSIGN(std::string_view column, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view value, c.get<std::string_view>(1));
  KS_PY_ASSIGN(uri::Url url, url_value(c.self()));
  KS_PY_ASSIGN(uri::Url result, from_core(uri::url_with_partition(url, column, value)));
  return new_url(std::move(result));
}

// Always answers a MIME type, unlike the inherited `mime_type`, which can be None.
PyResult<Ref> url_local_mime(Borrowed self) {
  KS_PY_ASSIGN(uri::Url url, url_value(self));
  return new_mime_type(uri::url_local_mime_type(url));
}

using M = Members<"Uri">;

// Url, Urn and Arn inherit these rows through their base, and a row of the same name in their own
// tables replaces the one here. Comparison and hash belong together: a Python type that defines
// comparison without a hash cannot be hashed.
const MemberRow kUriMembers[] = {
    M::method<"from_value(value)", &from_value>("Read any identifier, answering the narrowing its scheme names."),
    M::method<"from_str(value)", &from_str>("Read URI text; local path shapes become file URIs."),
    M::method<"from_path(value)", &from_path>("Build the file URI of a local path."),
    M::method<"from_parts(scheme, authority, path, query=None, fragment=None)", &from_parts>(
        "Build a validated URI from its five components."),
    M::method<"from_json(value)", &from_json>("Read the JSON document that into_json writes."),
    M::method<"validate($self)", &validate>("Check the held value again."),
    M::method<"into_json($self)", &into_json>("Write the six-part JSON document."),
    M::method<"into_url($self)", &into_url>("Narrow to a Url."),
    M::method<"into_urn($self)", &into_urn>("Narrow to a Urn."),
    M::method<"into_arn($self)", &into_arn>("Narrow to an Arn."),
    M::method<"into_path($self)", &into_path>("The local path a file URI names."),
    M::method<"locator($self)", &locator>("The location this identifier names, as a `Url`."),
    M::method<"__fspath__($self)", &into_path>(),
    M::method<"query($self, decode=False)", &query>(
        "Return query text without `?`, decoding its escapes when asked."),
    M::method<"fragment($self, decode=False)", &fragment>(
        "Return fragment text without `#`, decoding its escapes when asked."),
    M::method<"path_text($self, decode=False)", &path_text>("Return the path as text, decoding its escapes when asked."),
    M::method<"parameters($self, decode=False)", &parameters>("Address the query as the `key=value` pairs it spells."),
    M::method<"set_query($self, query, /)", &set_query>("Replace the query text, or clear it with `None`."),
    M::method<"is_storage($self)", &is_storage>("Return whether the scheme addresses byte-oriented storage."),
    M::method<"is_virtual_hosted($self)", &is_virtual_hosted>(
        "Return whether a store location writes its container into the hostname."),
    M::method<"joinpath($self, *others)", &joinpath>("This identifier with path components joined."),
    M::method<"stable_hash($self)", &stable_hash>("The process-independent 64-bit hash of the text form."),
    M::method<"set_file_name($self, value)", &set_name_part<&uri::set_file_name>>("Replace the file name."),
    M::method<"set_stem($self, value)", &set_name_part<&uri::set_stem>>("Replace the stem, keeping the last extension."),
    M::method<"set_extension($self, value)", &set_name_part<&uri::set_extension>>(
        "Replace the last extension, or add one."),
    M::method<"set_extensions($self, values)", &set_extensions>("Replace every extension after the base name."),
    M::method<"set_mime_type($self, value)", &set_mime>("Give the file name the MIME type's preferred extension."),
    M::method<"set_media_type($self, value)", &set_media>(
        "Give the file name the extensions of a media type and its encodings."),
    M::method<"remove_extension($self)", &drop_name_part<&uri::remove_extension>>(
        "Drop the last extension; answer whether the name changed."),
    M::method<"clear_extensions($self)", &drop_name_part<&uri::clear_extensions>>(
        "Drop every extension; answer whether the name changed."),
    M::method<"__reduce__($self)", &uri_reduce>(),
    M::method<"__copy__($self)", &uri_copy>(),
    M::method<"__deepcopy__($self, _memo)", &uri_deepcopy>(),
    getter("scheme", &get_scheme),
    getter("authority", &get_authority),
    getter("has_authority", &get_has_authority),
    getter("user", &get_user),
    getter("password", &get_password),
    getter("hostname", &get_hostname),
    getter("port", &get_port, "The explicit port written in the authority, when one was written."),
    getter("default_port", &get_default_port, "The port a client dials when the authority omits one."),
    getter("host_port", &get_host_port, "The host with its optional port, without user information."),
    getter("path", &get_path),
    getter("bucket", &store_field<&uri::StoreEndpoint::bucket>),
    getter("key", &get_key),
    getter("region", &store_field<&uri::StoreEndpoint::region>),
    getter("account", &store_field<&uri::StoreEndpoint::account>,
           "The Azure storage account this location names, when it names one."),
    getter("store_endpoint", &store_field<&uri::StoreEndpoint::store_endpoint>),
    getter("file_name", &get_file_name),
    getter("stem", &get_stem),
    getter("extension", &get_extension),
    getter("extensions", &get_extensions),
    getter("mime_type", &get_mime_type),
    getter("media_type", &get_media_type),
    getter("path_segments", &path_segments),
    getter("parts", &parts, "The path components, with `.` dropped and `..` applied."),
    getter("parent", &parent),
    getter("parents", &parents),
    M::constructor<"Uri(value)", &uri_new>(),
    slot(Py_tp_repr, &unary_shim<&uri_repr>),
    slot(Py_tp_str, &unary_shim<&uri_str>),
    slot(Py_tp_richcompare, &richcompare_shim<&uri_compare>),
    slot(Py_tp_hash, &hash_shim<&uri_hash>),
    slot(Py_sq_length, &length_shim<&uri_length>),
    slot(Py_mp_length, &length_shim<&uri_length>),
    slot(Py_mp_subscript, &binary_shim<&uri_item>),
    slot(Py_sq_contains, &contains_shim<&uri_contains>),
    slot(Py_tp_iter, &unary_shim<&uri_iter>),
    slot(Py_nb_true_divide, &binary_shim<&uri_truediv>),
};

const ClassSpec kUriSpec{"Uri",
                         "A normalized URI with sequence access to its path segments.",
                         nullptr,
                         true,
                         sizeof(IdentifierObject),
                         &dealloc_shim<IdentifierObject>,
                         kUriMembers};

using UM = Members<"Url">;

// Replaces the inherited readers, `joinpath`, `parent`, `parents` and the division, so that these
// answer a Url and not a plain Uri. `from_parts` is not among them: called on Url it is still
// Uri's and answers a plain Uri.
const MemberRow kUrlMembers[] = {
    UM::method<"from_str(value)", &narrowed_from_str<url_cell, uri::Url, &url_from_text>>(
        "Read URL text: URI text that narrows to a Url."),
    UM::method<"from_value(value)", &url_from_value>("The location any identifier or location text names."),
    UM::method<"from_uri(value)", &url_from_uri>("Narrow any identifier to a Url, without resolution."),
    UM::method<"from_json(value)", &url_from_json>("Read the URI document of a location."),
    UM::method<"from_path(value)", &url_from_path>("The file URL of a local path."),
    UM::method<"into_uri($self)", &into_uri>("A plain Uri holding the same value."),
    UM::method<"as_uri($self)", &uri_str>("The whole location as text."),
    UM::method<"as_posix($self)", &as_posix>("The path exactly as held."),
    UM::method<"is_absolute($self)", &is_absolute>(),
    UM::method<"joinpath($self, *others)", &url_joinpath>("The location with path components joined."),
    UM::method<"with_name($self, value)", &url_with<&uri::set_file_name>>("A copy with another final component."),
    UM::method<"with_stem($self, value)", &url_with<&uri::set_stem>>("A copy with another stem."),
    UM::method<"with_suffix($self, value)", &url_with_suffix>("A copy with another, or without its, last suffix."),
    UM::method<"match($self, pattern)", &url_match_member>("Match a glob pattern against the location."),
    UM::method<"full_match($self, pattern)", &url_match_member>("Match a glob pattern against the location."),
    UM::method<"is_glob($self)", &url_predicate<&url_is_glob_of>>(),
    UM::method<"is_recursive_glob($self)", &url_predicate<&url_is_recursive_of>>(),
    UM::method<"is_pattern(text)", &is_pattern>("Whether text holds a glob metacharacter."),
    UM::method<"glob_parts($self)", &glob_parts>("The root a listing starts at and the pattern it applies."),
    UM::method<"full_match_under($self, root, pattern)", &full_match_under>(),
    UM::method<"relative_to($self, other)", &relative_to>("The segments below another location, joined by /."),
    UM::method<"is_relative_to($self, other)", &is_relative_to>(),
    UM::method<"partition($self, column)", &url_partition_member>("The value of the first partition of a column."),
    UM::method<"partitions_under($self, root)", &url_partitions_under_member>(),
    UM::method<"is_partitioned($self)", &url_predicate<&url_is_partitioned>>(),
    UM::method<"with_partition($self, column, value)", &url_with_partition_member>(
        "The location with a column=value folder joined onto its path."),
    UM::method<"is_local($self)", &url_predicate<&url_is_local>>(),
    UM::method<"exists($self)", &url_predicate<&url_exists_of>>(),
    UM::method<"is_dir($self)", &url_predicate<&url_is_dir_of>>(),
    UM::method<"is_file($self)", &url_predicate<&url_is_file_of>>(),
    UM::method<"is_private($self)", &url_predicate<&url_is_private>>(),
    getter("name", &url_name),
    getter("suffix", &url_suffix),
    getter("suffixes", &url_suffixes),
    getter("parent", &url_parent),
    getter("parents", &url_parents),
    getter("partitions", &url_partitions_member),
    getter("local_mime_type", &url_local_mime),
    UM::constructor<"Url(value)", &url_new>(),
    slot(Py_nb_true_divide, &binary_shim<&url_truediv>),
};
using NM = Members<"Urn">;
// `parent`, `joinpath` and the division are not replaced, so on a Urn they answer a plain Uri. The
// file name members need no rows of their own, because `name_kind` looks at the class of the
// object.
const MemberRow kUrnMembers[] = {
    NM::method<"from_str(value)", &narrowed_from_str<urn_cell, uri::Urn, &uri::urn_from_text>>("Read URN text."),
    NM::method<"from_uri(value)", &narrowed_from_uri<urn_cell, uri::Urn, &uri::parse_urn>>(
        "Narrow any identifier to a Urn."),
    NM::method<"from_json(value)", &narrowed_from_json<urn_cell, uri::Urn, &uri::urn_from_json>>(
        "Read the URI document of a name."),
    NM::method<"into_uri($self)", &into_uri>("This name as the identifier it narrows."),
    NM::method<"locator_path($self)", &urn_locator_path>("The relative path the name spells."),
    NM::method<"resolve($self, base)", &urn_resolve>("Resolve this name under `base`, answering where it is."),
    NM::method<"from_value(value)", &narrowed_from_value<urn_cell, uri::Urn, &uri::parse_urn>>(),
    NM::constructor<"Urn(value)", &narrowed_new<urn_cell, uri::Urn, &uri::parse_urn>>(),
    getter("namespace", &urn_namespace, "The canonical lowercase namespace identifier."),
    getter("namespace_specific", &urn_namespace_specific, "The namespace-specific string, exactly as it was written."),
};
using AM = Members<"Arn">;
// `from_parts` takes the five ARN fields here, not the five URI components. `bucket`, `key`,
// `region` and `account` also replace the inherited rows, which would look for a store endpoint in
// the value.
const MemberRow kArnMembers[] = {
    AM::method<"from_str(value)", &narrowed_from_str<arn_cell, uri::Arn, &uri::arn_from_text>>("Read ARN text."),
    AM::method<"from_parts(partition, service, region, account, resource)", &arn_from_parts_member>(
        "Build a validated ARN from its five fields.\n\nA service that names no region or account is given "
        "the empty string for them."),
    AM::method<"from_uri(value)", &narrowed_from_uri<arn_cell, uri::Arn, &uri::parse_arn>>(
        "Narrow any identifier to an Arn."),
    AM::method<"from_json(value)", &narrowed_from_json<arn_cell, uri::Arn, &uri::arn_from_json>>(
        "Read the URI document of an ARN."),
    AM::method<"into_uri($self)", &into_uri>("This name as a plain Uri."),
    AM::method<"from_value(value)", &narrowed_from_value<arn_cell, uri::Arn, &uri::parse_arn>>(),
    AM::constructor<"Arn(value)", &narrowed_new<arn_cell, uri::Arn, &uri::parse_arn>>(),
    getter("partition", &arn_field_getter<uri::ArnField::Partition, false>),
    getter("service", &arn_field_getter<uri::ArnField::Service, false>),
    getter("region", &arn_field_getter<uri::ArnField::Region, true>),
    getter("account", &arn_field_getter<uri::ArnField::Account, true>),
    getter("resource", &arn_field_getter<uri::ArnField::Resource, false>),
    getter("resource_type", &arn_resource_type),
    getter("resource_separator", &arn_resource_separator),
    getter("resource_id", &arn_resource_id),
    getter("bucket", &arn_bucket),
    getter("key", &arn_key),
    getter("table", &arn_table),
};

// The three narrowed specs add no storage: size and deallocation are those of the base, which is
// what lets `object_of` treat them alike. A class with state of its own could not share that cast.
const ClassSpec kUrlSpec{"Url",
                         "A URL view validated and normalized by the core URI model.\n\nA URI that storage handles "
                         "can address: an authority marker, and a host unless it is a file URL.",
                         &uri_cell, false, sizeof(IdentifierObject),
                         &dealloc_shim<IdentifierObject>, kUrlMembers};
const ClassSpec kUrnSpec{"Urn",
                         "A URN view with namespace-specific accessors.\n\nA `Urn` is a `Uri` whose scheme spells a "
                         "name. Its filename accessors read the namespace-specific string rather than the whole "
                         "path, and `locator` answers where the name resolves to, which is what makes a name "
                         "openable: urn:lake:trades:2026:part.parquet spells lake/trades/2026/part.parquet.",
                         &uri_cell, false, sizeof(IdentifierObject),
                         &dealloc_shim<IdentifierObject>, kUrnMembers};
const ClassSpec kArnSpec{"Arn", "An AWS ARN view with field and resource accessors.", &uri_cell, false,
                         sizeof(IdentifierObject),
                         &dealloc_shim<IdentifierObject>, kArnMembers};

// Iterating over the iterator gives the iterator itself, as Python's protocol asks. Hashing is
// turned off explicitly.
const MemberRow kIteratorMembers[] = {
    Members<"PyUriPathIterator">::method<"__length_hint__($self)", &iterator_length_hint>(),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
    slot(Py_tp_iter, &PyObject_SelfIter),
    slot(Py_tp_iternext, &iterator_next),
};

const ClassSpec kIteratorSpec{"PyUriPathIterator",
                              "Iterator over a URI value's normalized path segments.",
                              nullptr,
                              false,
                              sizeof(IteratorObject),
                              &dealloc_shim<IteratorObject>,
                              kIteratorMembers};

}  // namespace

// The narrowed specs above already hold the address of `uri_cell`. Only the address is taken
// there, so this cell may be defined after them.
TypeCell uri_cell{kUriSpec};
TypeCell url_cell{kUrlSpec};
TypeCell urn_cell{kUrnSpec};
TypeCell arn_cell{kArnSpec};
TypeCell uri_path_iterator_cell{kIteratorSpec};

// Always the plain class, even for a value that would narrow. Use `new_identifier_object` where
// the value should choose the class.
PyResult<Ref> new_uri_object(uri::Uri value) { return new_in(uri_cell, std::move(value)); }

PyResult<uri::Url> url_from_python(Borrowed value) {
  // Tested up front so that an unsuitable argument gets a message listing what a location accepts;
  // the one in `uri_value_from_python` does not mention Url text or path-like values.
  if (!is_identifier(value) && !PyUnicode_Check(value.get()) && !PyObject_HasAttrString(value.get(), "__fspath__")) {
    PyErr_SetString(PyExc_TypeError,
                    "expected a kestrum.Url, kestrum.Uri, kestrum.Urn, kestrum.Arn, URL string, or path-like value");
    return error_set();
  }
  KS_PY_ASSIGN(Uri u, uri_value_from_python(value));
  // An object that is exactly a Url is already a location, so it is narrowed without going through
  // `uri_locator`. Everything else is resolved there, which can read the working directory.
  if (Py_TYPE(value.get()) == url_cell.get_or_panic()) return from_core(u.into_url());
  return uri_locator(u);
}

PyResult<std::optional<Uri>> addressing_identifier(Borrowed value) {
  // An argument of another kind is no error here but an empty answer, and that includes path-like
  // objects that are not identifiers. A str that does not parse as a URI does raise.
  if (!is_identifier(value) && !PyUnicode_Check(value.get())) return std::optional<Uri>();
  KS_PY_ASSIGN(Uri u, uri_value_from_python(value));
  // Only URNs and ARNs count, also when they arrive as text or inside a plain Uri. A Url, or any
  // other value, gives the empty answer.
  if (uri::parse_urn(u) || uri::parse_arn(u)) return std::optional<Uri>(std::move(u));
  return std::optional<Uri>();
}

PyResult<Ref> new_identifier_object(uri::Uri value) {
  // The first class that accepts the value wins, so the names are tried before Url. A refused
  // narrowing is not an error: the value moves on to the next test and ends as a plain Uri if none
  // takes it.
  if (auto urn = uri::parse_urn(value)) return new_in(urn_cell, urn->uri());
  if (auto arn = uri::parse_arn(value)) return new_in(arn_cell, arn->uri());
  if (auto url = value.into_url()) return new_in(url_cell, url->uri());
  return new_in(uri_cell, std::move(value));
}

}  // namespace kestrum::py
