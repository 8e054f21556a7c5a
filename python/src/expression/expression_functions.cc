// The module functions of the expression language: the user-function
// registry (register, list, describe, remove) and the grammar's vocabularies
// and quoting test; and the registration of the expression classes.
#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/tokens.h"
#include "kestrum/field/field.h"
#include "kestrum/string/fold.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/module.h"
#include "kspy/scalar/from_python.h"

namespace kestrum::py {

namespace ex = expression;

namespace {

// Both strings go through Text::from_lossy, so a caller can put parameter names taken from user
// input straight into the path or the reason.
Error record_error(std::string path, std::string reason) {
  return Error::invalid_record(Text::from_lossy(path), Text::from_lossy(reason));
}

// Takes two shapes: a Field object, whose struct children become the parameters, or whatever
// field_forms_from_python reads. A Field of a non-struct type gives an empty list, not an error,
// so the function ends up with no parameters.
PyResult<std::vector<Field>> parameters_argument(Borrowed o) {
  if (is_field(o)) {
    KS_PY_ASSIGN(PyField state, field_state(o));
    if (state.value.dtype().tag() != datatype::DataTypeKindTag::Struct) return std::vector<Field>();
    auto children = state.value.dtype().struct_fields();
    // The children are copied because apply_defaults later replaces entries of this vector in
    // place, and the caller's Field must not change.
    return std::vector<Field>(children.begin(), children.end());
  }
  return field_forms_from_python(o);
}

// Tries the forms from the most to the least specific: a Field object, an Arrow field, then a
// plain data type. Whichever matches, the result is renamed `returns`, so the name the caller's
// field had does not reach the signature.
PyResult<Field> returns_argument(Borrowed o) {
  if (is_field(o)) {
    KS_PY_ASSIGN(PyField state, field_state(o));
    return state.value.with_name(Text::from_static("returns"));
  }
  // An Arrow field (a pyarrow.Field) keeps its nullability and metadata;
  // an Arrow data type, which has no nullability, is read as a type below.
  if (PyObject_HasAttrString(o.get(), "__arrow_c_schema__") && PyObject_HasAttrString(o.get(), "nullable")) {
    KS_PY_ASSIGN(Field f, field_from_python(o));
    return f.with_name(Text::from_static("returns"));
  }
  KS_PY_ASSIGN(DataType dtype, data_type_from_python(o));
  return field::new_field(Text::from_static("returns"), std::move(dtype), true);
}

// Writes the defaults into `parameters` in place and stops at the first failure, with earlier
// defaults already written. That is harmless because the vector is local to
// register_user_function, which gives up on error. `defaults` must already be known to be a dict,
// since PyDict_Next does no conversion.
PyStatus apply_defaults(Borrowed defaults, std::vector<Field>& parameters) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(defaults.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(key)->tp_name);
      return error_set();
    }
    KS_PY_ASSIGN(std::string_view name, str_utf8(key));
    Field* target = nullptr;
    // The first name that matches without regard to ASCII case wins, so a default for `Limit`
    // reaches the parameter `limit`. Repeated parameter names are not noticed here;
    // check_parameters refuses them afterwards.
    for (Field& p : parameters) {
      if (string::equal_ignoring_ascii_case(p.name().view(), name)) {
        target = &p;
        break;
      }
    }
    if (target == nullptr) {
      return raise_message(PyExc_ValueError, "expected a default for one of the parameters, got " + quoted(name));
    }
    KS_PY_ASSIGN(Scalar scalar, scalar_from_python(value));
    // The core hands back a new Field that replaces the old one in its slot. `target` stays valid
    // because nothing in this loop resizes the vector.
    KS_PY_ASSIGN(*target, from_core(ex::set_parameter_default(*target, scalar)));
  }
  return {};
}

// Each parameter once (ASCII case ignored), every default readable, and no
// parameter without a default after one with a default.
Status check_parameters(std::string_view qualified, const std::vector<Field>& parameters) {
  // Once set, this stays set. For parameters a, b=1, c in function ns.f, the loop sets it at b and
  // refuses c with the path `$.ns.f.c`.
  bool defaulted = false;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    std::string_view name = parameters[i].name().view();
    // Compares only with earlier names, so each pair is looked at once and the error quotes the
    // later spelling: for x, y, X the match is found at i=2, j=0 and `X` is reported.
    for (std::size_t j = 0; j < i; ++j) {
      if (string::equal_ignoring_ascii_case(parameters[j].name().view(), name)) {
        return record_error("$." + std::string(qualified), "expected each parameter once, got " + quoted(name) + " twice");
      }
    }
    // Three outcomes: an unreadable default returns its error from here, no default leaves `value`
    // empty, and a readable one is only noted as present.
    KS_ASSIGN_OR_RETURN(std::optional<Scalar> value, ex::parameter_default(parameters[i]));
    if (value) {
      defaulted = true;
    } else if (defaulted) {
      return record_error("$." + std::string(qualified) + "." + std::string(name),
                          "expected every parameter after a defaulted one to carry a default too");
    }
  }
  return ok();
}

// Argument indexes follow the signature in kUserFunctionRows: namespace 0, name 1, parameters 2,
// returns 3, callable 4, defaults 5, vectorized 6. All reading and checking happens before the
// core is asked to register, so a bad argument leaves the registry as it was.
PyResult<Ref> register_user_function(Call& c) {
  KS_PY_ASSIGN(std::string_view ns, c.get<std::string_view>(0));
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(1));
  // An omitted `defaults` and an explicit None take the same path. The dict check below comes
  // before the parameters are read, so a wrong type here is reported ahead of a fault in them.
  Borrowed defaults = c.given(5) ? c.arg(5) : Borrowed(Py_None);
  if (defaults.get() != Py_None && !PyDict_Check(defaults.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", Py_TYPE(defaults.get())->tp_name);
    note_processing("defaults");
    return error_set();
  }
  bool vectorized = false;
  if (c.given(6)) {
    KS_PY_ASSIGN(vectorized, c.get<bool>(6));
  }
  KS_PY_ASSIGN(Text qualified, from_core(ex::user_function_name(ns, name)));
  KS_PY_ASSIGN(std::vector<Field> parameters, parameters_argument(c.arg(2)));
  // Defaults have to be stored before check_parameters runs, because it reads them back from the
  // fields to judge their order.
  if (defaults.get() != Py_None) KS_PY_TRY(apply_defaults(defaults, parameters));
  KS_PY_ASSIGN(Field returns, returns_argument(c.arg(3)));
  KS_PY_TRY(from_core(check_parameters(qualified.view(), parameters)));

  // The callable lives as long as the registry or a bound expression holds
  // the function; a thread without the interpreter lock that drops the last
  // share queues the release.
  auto holder = std::make_shared<const Ref>(Ref::incref(c.arg(4).get()));
  // The cast to `const void` hides the Python type from the core but shares the same control
  // block, so dropping the last share still destroys the Ref and gives up its reference to the
  // callable.
  auto f = std::make_shared<ex::UserFunction>(ex::UserFunction{qualified, std::move(returns), std::move(parameters),
                                                                 vectorized, std::static_pointer_cast<const void>(holder)});
  // Built before registration for two reasons: the next step moves `f` away, and a signature that
  // cannot be made must stop the call while the registry is still unchanged.
  KS_PY_ASSIGN(Field signature, from_core(ex::signature_field(*f)));
  KS_PY_TRY(from_core(ex::register_user_function(std::move(f))));
  return new_field_object(std::move(signature));
}

// The registered function of a name, or null when nobody registered it; a
// broken registry is its error, never "not registered".
PyResult<ex::UserFunctionRef> registered_function(std::string_view qualified) {
  // A failed lookup alone does not tell a missing name from a registry that cannot be read.
  // Listing the functions settles it: if the list works, the name is simply absent and a null
  // reference is returned; if not, the list's error is raised.
  auto found = ex::lookup_user_function(qualified);
  if (found) return *found;
  auto listed = ex::list_user_functions();
  if (!listed) return render_error(std::move(listed.error()));
  return ex::UserFunctionRef();
}

// The signature is derived afresh from the stored function, by the same signature_field call that
// produced the result of registering it. Errors in the name's text are raised; only a well-formed
// name that nobody registered gives None.
PyResult<Ref> user_function_signature(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Text qualified, from_core(ex::user_function_name_from_text(text)));
  KS_PY_ASSIGN(ex::UserFunctionRef f, registered_function(qualified.view()));
  if (!f) return Ref::none();
  KS_PY_ASSIGN(Field signature, from_core(ex::signature_field(*f)));
  return new_field_object(std::move(signature));
}

PyResult<Ref> unregister_user_function(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  KS_PY_ASSIGN(Text qualified, from_core(ex::user_function_name_from_text(text)));
  KS_PY_ASSIGN(bool removed, from_core(ex::unregister_user_function(qualified.view())));
  return bool_object(removed);
}

PyResult<Ref> user_functions(Borrowed) {
  KS_PY_ASSIGN(std::vector<Text> names, from_core(ex::list_user_functions()));
  return text_list(names);
}

// ---- Vocabularies ---------------------------------------------------------------

constexpr std::string_view kVerbs[] = {"insert into", "insert overwrite", "upsert into", "delete from"};

// PyList_New leaves empty slots and PyList_SET_ITEM takes over the reference given to it, hence
// `release`. If a word fails to convert, the Ref frees the partly filled list, which Python
// allows.
PyResult<Ref> word_list(const std::vector<std::string_view>& words) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(words.size())));
  if (!list) return error_set();
  for (std::size_t i = 0; i < words.size(); ++i) {
    KS_PY_ASSIGN(Ref item, py_text(words[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> expression_vocabularies(Borrowed) {
  std::vector<std::string_view> comparisons;
  // Casts 0 to 7 straight to the enum, so its values must run from 0 without gaps, and a new
  // comparison needs this bound raised too. The functions below follow the same scheme but take
  // their bound from kBuiltinFunctionCount.
  for (int i = 0; i < 8; ++i) comparisons.push_back(ex::comparison_symbol(static_cast<ex::Comparison>(i)));
  std::vector<std::string_view> functions;
  for (int i = 0; i < ex::kBuiltinFunctionCount; ++i) {
    functions.push_back(ex::builtin_function_name(static_cast<ex::BuiltinFunction>(i)));
  }
  std::vector<std::string_view> verbs(std::begin(kVerbs), std::end(kVerbs));
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return error_set();
  // The entries only point at the three local vectors, which outlive the loop. Their order here is
  // the order of the keys in the returned dict.
  const std::pair<const char*, const std::vector<std::string_view>*> entries[] = {
      {"comparisons", &comparisons}, {"functions", &functions}, {"verbs", &verbs}};
  for (const auto& [key, words] : entries) {
    KS_PY_ASSIGN(Ref list, word_list(*words));
    // Unlike PyList_SET_ITEM, this call takes a reference of its own, so `list` keeps its share
    // and drops it at the end of the iteration.
    KS_PY_TRY(checked_status(PyDict_SetItemString(dict.get(), key, list.get())));
  }
  return dict;
}

PyResult<Ref> expression_needs_quoting(Call& c) {
  KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(0));
  return bool_object(!ex::is_bare_name(name));
}

using F = Members<"">;

const MemberRow kNeedsQuoting = F::method<"expression_needs_quoting(name)", &expression_needs_quoting>(
    "Return whether an identifier has to be quoted to survive the grammar.");
const MemberRow kVocabularies = F::method<"expression_vocabularies()", &expression_vocabularies>(
    "The grammar's comparisons, functions and write verbs, in their canonical spellings.");

}  // namespace

// The length 4 is repeated in the extern declaration in the header, so a new row means changing
// both. The order of names in a signature also fixes the indexes the handler reads with `c.arg`.
const MemberRow kUserFunctionRows[4] = {
    F::method<"register_user_function(namespace, name, parameters, returns, callable, *, defaults=None, "
              "vectorized=False)",
              &register_user_function>("Register a Python callable as the user-defined function `namespace.name`."),
    F::method<"unregister_user_function(name)", &unregister_user_function>(
        "Remove the registered function `namespace.name`; True when one was registered."),
    F::method<"user_functions()", &user_functions>("Every registered function, by qualified name."),
    F::method<"user_function_signature(name)", &user_function_signature>(
        "The signature field of a registered function, or None."),
};

// FieldPath is added with the text-line classes, which walk entries by it.
PyStatus register_expression_classes(PyObject* module) {
  // Each step runs only if the one before succeeded. On failure the classes already added stay in
  // the module and the error goes to the caller.
  KS_PY_TRY(add_class(module, term_cell));
  install_user_function_callers();
  KS_PY_TRY(add_class(module, bound_cell));
  KS_PY_TRY(add_class(module, filter_cell));
  KS_PY_TRY(register_plan_classes(module));
  KS_PY_TRY(add_class(module, records_cell));
  return add_class(module, bounds_cell);
}

PyStatus register_expression_functions(PyObject* module) {
  KS_PY_TRY(add_function(module, kNeedsQuoting));
  KS_PY_TRY(add_function(module, kVocabularies));
  for (const MemberRow& row : kUserFunctionRows) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
