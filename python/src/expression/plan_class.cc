// The Python classes Plan (the sections of one read or write) and Expression
// (a select, a where, a plan or a sequence of them).
//
// Applying a plan runs its create and write sections: a plan that names a
// target writes to it. Plans shown (repr, explain, messages) have their
// secrets masked; their `str` and documents carry them. A plan that holds a
// secret pickles as its masked text.
#include <string>
#include <vector>

#include "kestrum/error/quoted.h"
#include "kestrum/expression/term_order.h"
#include "kestrum/expression/explain.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/plan_apply.h"
#include "kestrum/expression/plan_json.h"
#include "kestrum/expression/statement.h"
#include "kestrum/expression/text.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/string/fold.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/expression/expression_eval.h"
#include "kspy/expression/expression_objects.h"
#include "kspy/expression/plan_objects.h"
#include "kspy/expression/user_function_calls.h"
#include "kspy/field/args.h"
#include "kspy/field/field_object.h"
#include "kspy/glue/collect.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/storage/record_members.h"

namespace kestrum::py {

namespace ex = expression;

namespace {

// Gives a reference into the Python object, good only while that object lives. The builders below
// copy the plan before they change a section, so a plan already in a caller's hands keeps its
// value.
const ex::Plan& plan_of(Borrowed self) { return as_object<PlanObject>(self)->value; }

// The common end of the core calls that can fail: an error is raised as the Python exception, a
// plan is moved into a new object.
PyResult<Ref> plan_answer(Result<ex::Plan> p) {
  if (!p) return render_error(std::move(p.error()));
  return new_plan_object(std::move(*p));
}

// An absent value becomes None, while an empty string stays an empty string, so the two can be
// told apart in Python.
PyResult<Ref> optional_text(const std::optional<std::string>& text) {
  if (!text) return Ref::incref(Py_None);
  return py_text(*text);
}

// `Plan()` is sent on as `Plan(None)`, so plan_from_python alone decides what a plan without a
// value is. The object is built in the type Python passed in, where new_plan_object uses the type
// in plan_cell.
PyResult<Ref> plan_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(ex::Plan p, plan_from_python(c.given(0) ? c.arg(0) : Borrowed(Py_None)));
  return new_object<PlanObject>(type, std::move(p));
}

PyResult<Ref> plan_parse(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return plan_answer(ex::parse_plan(text));
}

PyResult<Ref> plan_from_json(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return plan_answer(ex::plan_from_json(text));
}

// Writing the document can fail, unlike plan_text, whose result is used directly; from_core turns
// that failure into the Python exception.
PyResult<Ref> plan_into_json(Borrowed self) {
  KS_PY_ASSIGN(std::string text, from_core(ex::plan_to_json(plan_of(self))));
  return py_text(text);
}

// Only the conversion of the argument can fail here, since plan_from_field returns a plan and not
// a Result.
PyResult<Ref> plan_from_field_member(Call& c) {
  KS_PY_ASSIGN(Field f, field_from_python(c.arg(0)));
  return new_plan_object(ex::plan_from_field(f));
}

// ---- Getters -------------------------------------------------------------------

PyResult<Ref> plan_create_target(Borrowed self) {
  const ex::Plan& p = plan_of(self);
  // Wrapping the text in an optional lets a plan without a target share the None branch of
  // optional_text.
  return optional_text(p.create ? std::optional<std::string>(ex::target_text(*p.create)) : std::nullopt);
}
PyResult<Ref> plan_schema(Borrowed self) {
  const ex::Plan& p = plan_of(self);
  // A missing schema is None and not an empty selector, so a plan that declares nothing differs
  // from one whose selector happens to be empty. plan_merge_by makes the other choice.
  if (!p.schema) return Ref::incref(Py_None);
  return new_selector_object(*p.schema);
}
PyResult<Ref> plan_root_name(Borrowed self) { return py_text(ex::plan_root_name(plan_of(self)).view()); }
PyResult<Ref> plan_root_metadata(Borrowed self) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return error_set();
  // PyDict_SetItem takes references of its own, so k and v can drop theirs at the end of each
  // turn. The dict keeps the order of the entries.
  for (const auto& [key, value] : plan_of(self).root_metadata.entries()) {
    KS_PY_ASSIGN(Ref k, py_text(key.view()));
    KS_PY_ASSIGN(Ref v, py_text(value.view()));
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return error_set();
  }
  return dict;
}
PyResult<Ref> plan_verb(Borrowed self) {
  const ex::Plan& p = plan_of(self);
  // No write section means the plan is a read, and None reports that.
  if (!p.write) return Ref::incref(Py_None);
  return py_text(ex::write_verb_text(p.write->verb));
}
PyResult<Ref> plan_write_target(Borrowed self) {
  const ex::Plan& p = plan_of(self);
  // Two things can be absent: the whole write section, or the target within it. Both read as None
  // here; `verb` tells them apart, since it is None only when the section itself is missing.
  if (!p.write || !p.write->target) return Ref::incref(Py_None);
  return py_text(ex::target_text(*p.write->target));
}
PyResult<Ref> plan_merge_by(Borrowed self) {
  const ex::Plan& p = plan_of(self);
  // A plan without a write section answers with a default Selector, so Python code can use this
  // attribute without testing for None.
  return new_selector_object(p.write ? p.write->merge_by : ex::Selector());
}
PyResult<Ref> plan_selector(Borrowed self) { return new_selector_object(plan_of(self).selector); }
PyResult<Ref> plan_source(Borrowed self) {
  const ex::Plan& p = plan_of(self);
  // The source is a target, a nested plan or neither, tried in that order. A nested plan whose
  // text is P comes back as `(P)`; the parentheses set it apart from the text of a target.
  // `source_plan` gives the nested plan itself.
  if (const ex::Target* t = p.source_target()) return py_text(ex::target_text(*t));
  if (const ex::Plan* nested = p.source_plan()) return py_text("(" + ex::plan_text(*nested) + ")");
  return Ref::incref(Py_None);
}
PyResult<Ref> plan_source_plan(Borrowed self) {
  // The nested plan is copied into a new Python object, so the result does not depend on the outer
  // plan staying alive.
  if (const ex::Plan* nested = plan_of(self).source_plan()) return new_plan_object(*nested);
  return Ref::incref(Py_None);
}
// The filter is held as a term and not as an optional, so this getter returns a Filter even when
// no condition was set; with_filter(None) stores the constant true.
PyResult<Ref> plan_filter(Borrowed self) { return new_filter_object(plan_of(self).filter); }
PyResult<Ref> plan_ordering(Borrowed self) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return error_set();
  // Each key becomes a tuple such as (term, "desc", "last"). with_ordering reads the same three
  // parts with the same words, so the list can be given back to it unchanged.
  for (const ex::Ordering& k : plan_of(self).order_by) {
    KS_PY_ASSIGN(Ref term, new_term_object(k.term));
    // The `O` format and PyList_Append each take a reference of their own, so term and item
    // release theirs when the turn ends. A null item is caught before it could reach
    // PyList_Append.
    Ref item = Ref::steal(Py_BuildValue("(Oss)", term.get(), k.descending ? "desc" : "asc",
                                        k.nulls_first ? "first" : "last"));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return error_set();
  }
  return list;
}
// A count of 0 is returned as 0 and only a missing one as None: a limit of zero rows is not the
// same as no limit.
PyResult<Ref> optional_count(const std::optional<uint64_t>& n) {
  if (!n) return Ref::incref(Py_None);
  return checked(PyLong_FromUnsignedLongLong(*n));
}
PyResult<Ref> plan_limit(Borrowed self) { return optional_count(plan_of(self).limit); }
PyResult<Ref> plan_offset(Borrowed self) { return optional_count(plan_of(self).offset); }
PyResult<Ref> plan_is_empty(Borrowed self) { return bool_object(ex::plan_is_empty(plan_of(self))); }
PyResult<Ref> plan_is_identity(Borrowed self) { return bool_object(ex::plan_is_identity(plan_of(self))); }

// ---- Builders ------------------------------------------------------------------

PyResult<std::optional<ex::Target>> optional_target(Call& c, std::size_t i) {
  // Leaving the argument out and passing None mean the same: no target. The builders assign this
  // result over the old value, so an empty one also removes a target set earlier.
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<ex::Target>();
  KS_PY_ASSIGN(ex::Target t, target_from_python(c.arg(i)));
  return std::optional<ex::Target>(std::move(t));
}

// Schema and target are replaced together: with_create(s) on a plan that had a target yields a
// plan without one. The other members of the plan are carried over from the copy.
PyResult<Ref> plan_with_create(Call& c) {
  ex::Plan p = plan_of(c.self());
  KS_PY_ASSIGN(ex::Selector schema, selector_from_python(c.arg(0)));
  KS_PY_ASSIGN(p.create, optional_target(c, 1));
  p.schema = std::move(schema);
  return new_plan_object(std::move(p));
}

// The verb's words, split at any run of white space and in ASCII lower
// case, joined by single spaces.
PyResult<ex::WriteVerb> verb_from_text(Borrowed verb, std::string_view text) {
  // A null separator makes PyUnicode_Split cut at runs of white space and drop empty pieces, and
  // -1 sets no limit on the number of cuts. With the lower casing below, "  INSERT   Into "
  // becomes "insert into".
  Ref pieces = Ref::steal(PyUnicode_Split(verb.get(), nullptr, -1));
  if (!pieces) return error_set();
  std::string words;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
    KS_PY_ASSIGN(std::string_view word, str_utf8(PyList_GET_ITEM(pieces.get(), i)));
    if (!words.empty()) words += ' ';
    // Plain char may be signed, and std::tolower is undefined for negative values other than EOF,
    // so each byte of a non-ASCII letter has to pass through unsigned char first.
    for (char ch : word) words += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  struct Spelling {
    std::string_view text;
    ex::WriteVerb verb;
  };
  // Entries must be in lower case with single spaces, since they are compared with the folded
  // words; any other spelling would never match. Several verbs share one meaning: `append` is an
  // insert, `replace` an overwrite and `merge` an upsert.
  static constexpr Spelling kSpellings[] = {
      {"insert", ex::WriteVerb::Insert},           {"insert into", ex::WriteVerb::Insert},
      {"append", ex::WriteVerb::Insert},           {"append to", ex::WriteVerb::Insert},
      {"append into", ex::WriteVerb::Insert},      {"insert overwrite", ex::WriteVerb::Overwrite},
      {"insert overwrite into", ex::WriteVerb::Overwrite}, {"overwrite", ex::WriteVerb::Overwrite},
      {"overwrite into", ex::WriteVerb::Overwrite}, {"replace", ex::WriteVerb::Overwrite},
      {"replace into", ex::WriteVerb::Overwrite},  {"upsert", ex::WriteVerb::Upsert},
      {"upsert into", ex::WriteVerb::Upsert},      {"merge", ex::WriteVerb::Upsert},
      {"merge into", ex::WriteVerb::Upsert},       {"delete", ex::WriteVerb::Delete},
      {"delete from", ex::WriteVerb::Delete},
  };
  // The whole phrase has to match. "insert into t" finds no entry, because the target is a
  // separate argument, and an empty verb finds none either; both end in the ValueError below.
  for (const Spelling& s : kSpellings) {
    if (s.text == words) return s.verb;
  }
  std::string message = "unknown write verb ";
  // Quotes the text as the caller gave it, not the folded words, so the message shows what was
  // typed.
  write_quoted(message, text);
  message += "; expected \"insert into\", \"insert overwrite\", \"upsert into\", \"delete from\", or one of their "
             "aliases";
  return raise_message(PyExc_ValueError, message);
}

PyResult<Ref> plan_with_write(Call& c) {
  KS_PY_ASSIGN(std::string_view verb_text, c.get<std::string_view>(0));
  // The verb is passed twice: the Python object is what gets split, the view is what an error
  // message quotes.
  KS_PY_ASSIGN(ex::WriteVerb verb, verb_from_text(c.arg(0), verb_text));
  // A fresh write section is filled, not the old one edited. with_write("upsert") without merge_by
  // therefore drops the keys of an earlier write section, just as it drops its target.
  ex::Write w;
  w.verb = verb;
  KS_PY_ASSIGN(w.target, optional_target(c, 1));
  if (c.given(2) && c.arg(2).get() != Py_None) {
    KS_PY_ASSIGN(w.merge_by, selector_from_python(c.arg(2)));
  }
  ex::Plan p = plan_of(c.self());
  p.write = std::move(w);
  return new_plan_object(std::move(p));
}

// An argument that cannot be converted returns early and discards the copy, so no half-changed
// plan reaches Python. The other builders that edit a copy end in the same way.
PyResult<Ref> plan_with_select(Call& c) {
  ex::Plan p = plan_of(c.self());
  KS_PY_ASSIGN(p.selector, selector_from_python(c.arg(0)));
  return new_plan_object(std::move(p));
}

PyResult<Ref> plan_with_source(Call& c) {
  ex::Plan p = plan_of(c.self());
  // A Plan is recognized first; every other value has to convert to a target.
  if (is_plan(c.arg(0))) {
    // The nested plan is a copy behind a pointer to const, so copies of the outer plan can share
    // it. It also rules out a cycle: p.with_source(p) nests the plan as it was before the call.
    p.from = std::make_shared<const ex::Plan>(plan_of(c.arg(0)));
  } else {
    KS_PY_ASSIGN(ex::Target t, target_from_python(c.arg(0)));
    p.from = std::move(t);
  }
  return new_plan_object(std::move(p));
}

PyResult<Ref> plan_with_filter(Call& c) {
  ex::Plan p = plan_of(c.self());
  // None clears the condition. As the filter is a plain term, that is written as the constant
  // true, the same term Filter.always_true() holds.
  if (c.arg(0).get() == Py_None) {
    p.filter = ex::bool_term(true);
  } else {
    KS_PY_ASSIGN(p.filter, filter_from_python(c.arg(0)));
  }
  return new_plan_object(std::move(p));
}

// Case is ignored but white space is not trimmed, so "DESC" is accepted and " desc" is refused.
// Returns true for descending, the sense in which Ordering stores it.
PyResult<bool> direction_descending(Borrowed o) {
  KS_PY_ASSIGN(std::string_view text, str_utf8(o.get()));
  std::string lower;
  for (char ch : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "asc" || lower == "ascending") return false;
  if (lower == "desc" || lower == "descending") return true;
  std::string message = "unknown sort direction ";
  // The folded word is quoted here, so "UP" is reported as "up"; verb_from_text quotes its input
  // unfolded.
  write_quoted(message, lower);
  message += "; expected \"asc\" or \"desc\"";
  return raise_message(PyExc_ValueError, message);
}

// Returns true for "first", which is what Ordering::nulls_first holds. Case is ignored, as for the
// direction, and any other word raises a ValueError.
PyResult<bool> nulls_come_first(Borrowed o) {
  KS_PY_ASSIGN(std::string_view text, str_utf8(o.get()));
  std::string lower;
  for (char ch : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "first") return true;
  if (lower == "last") return false;
  std::string message = "unknown null placement ";
  write_quoted(message, lower);
  message += "; expected \"first\" or \"last\"";
  return raise_message(PyExc_ValueError, message);
}

// Reads any iterable of keys, each a bare term, a (term, direction) pair or a (term, direction,
// nulls) triple. The new list replaces the old one whole, so an empty iterable removes the
// ordering.
PyResult<Ref> plan_with_ordering(Call& c) {
  Ref iterator = Ref::steal(PyObject_GetIter(c.arg(0).get()));
  if (!iterator) return error_set();
  std::vector<ex::Ordering> keys;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      // PyIter_Next returns null both at the end and on failure; the pending exception is what
      // tells them apart. Without this test an error in the caller's generator would pass for a
      // shorter list of keys.
      if (PyErr_Occurred()) return error_set();
      break;
    }
    PyObject* o = item.get();
    ex::Ordering key;
    // PyTuple_GET_SIZE may be used on tuples only, so other objects get -1, which matches neither
    // tuple form and leads to the bare term branch.
    const Py_ssize_t n = PyTuple_Check(o) ? PyTuple_GET_SIZE(o) : -1;
    // Only a tuple whose trailing parts are strings is read as a key with modifiers. ("a", "desc")
    // gives the term from "a", descending; ("a", "b") raises an unknown direction instead of being
    // tried as a term. Tuples of another shape go whole to term_from_python.
    if (n == 3 && PyUnicode_Check(PyTuple_GET_ITEM(o, 1)) && PyUnicode_Check(PyTuple_GET_ITEM(o, 2))) {
      KS_PY_ASSIGN(key.term, term_from_python(Borrowed(PyTuple_GET_ITEM(o, 0))));
      KS_PY_ASSIGN(key.descending, direction_descending(Borrowed(PyTuple_GET_ITEM(o, 1))));
      KS_PY_ASSIGN(key.nulls_first, nulls_come_first(Borrowed(PyTuple_GET_ITEM(o, 2))));
    } else if (n == 2 && PyUnicode_Check(PyTuple_GET_ITEM(o, 1))) {
      // The pair form names no null placement, so nulls_first keeps the value that a default
      // Ordering has.
      KS_PY_ASSIGN(key.term, term_from_python(Borrowed(PyTuple_GET_ITEM(o, 0))));
      KS_PY_ASSIGN(key.descending, direction_descending(Borrowed(PyTuple_GET_ITEM(o, 1))));
    } else {
      // Here both the direction and the null placement stay at the defaults of Ordering.
      KS_PY_ASSIGN(key.term, term_from_python(item.borrow()));
    }
    keys.push_back(std::move(key));
  }
  // The plan is copied after the loop, once every key has been converted, so a bad key costs no
  // copy.
  ex::Plan p = plan_of(c.self());
  p.order_by = std::move(keys);
  return new_plan_object(std::move(p));
}

PyResult<std::optional<uint64_t>> optional_row_count(Call& c, std::size_t i) {
  // An omitted argument and None both give an empty optional, which clears the limit or offset it
  // is assigned to. 0 goes through the conversion and is kept as a count.
  if (!c.given(i) || c.arg(i).get() == Py_None) return std::optional<uint64_t>();
  KS_PY_ASSIGN(uint64_t n, c.get<uint64_t>(i));
  return std::optional<uint64_t>(n);
}

// Called without an argument this takes the limit away; with_offset treats the offset in the same
// way.
PyResult<Ref> plan_with_limit(Call& c) {
  ex::Plan p = plan_of(c.self());
  KS_PY_ASSIGN(p.limit, optional_row_count(c, 0));
  return new_plan_object(std::move(p));
}

PyResult<Ref> plan_with_offset(Call& c) {
  ex::Plan p = plan_of(c.self());
  KS_PY_ASSIGN(p.offset, optional_row_count(c, 0));
  return new_plan_object(std::move(p));
}

PyResult<Ref> plan_with_merge_by(Call& c) {
  KS_PY_ASSIGN(ex::Selector keys, selector_from_python(c.arg(0)));
  // The plan may have no write section to put the keys in. That case is left to the core function,
  // which is why the member is not set here as the other builders do.
  return new_plan_object(ex::plan_with_merge_by(plan_of(c.self()), std::move(keys)));
}

// ---- Conversions and application ------------------------------------------------

PyResult<Ref> plan_field(Borrowed self) {
  // Two layers are unpacked: a failure to build the root raises, while a successful answer without
  // a root is returned as None.
  KS_PY_ASSIGN(std::optional<Field> root, from_core(ex::plan_declared_root(plan_of(self))));
  if (!root) return Ref::incref(Py_None);
  return new_field_object(std::move(*root));
}

// Unlike plan_field this needs the root of the input, because what a plan publishes is worked out
// from the columns it is given. No rows are involved.
PyResult<Ref> plan_field_from(Call& c) {
  KS_PY_ASSIGN(Field root, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Field out, from_core(ex::plan_published_root(plan_of(c.self()), root)));
  return new_field_object(std::move(out));
}

PyResult<Ref> plan_into_expression(Borrowed self) {
  return new_expression_object(ex::plan_into_expression(plan_of(self)));
}

// Wraps a copy of the plan so that applying plans and applying expressions share one set of
// helpers. It does not go through plan_into_expression, the call that reduces a plan to its
// smallest expression.
ex::Expression plan_expression(Borrowed self) { return ex::Expression(plan_of(self)); }

// The four forms differ in the ApplyTo value alone, which tells the shared helper what kind of
// input was asked for; Any stands for all the kinds that the other three name one at a time.
PyResult<Ref> plan_apply_arrow(Call& c) {
  return apply_expression_to_python(plan_expression(c.self()), c.arg(0), ApplyTo::Any);
}
PyResult<Ref> plan_apply_arrow_batch(Call& c) {
  return apply_expression_to_python(plan_expression(c.self()), c.arg(0), ApplyTo::Batch);
}
PyResult<Ref> plan_apply_arrow_table(Call& c) {
  return apply_expression_to_python(plan_expression(c.self()), c.arg(0), ApplyTo::Table);
}
PyResult<Ref> plan_apply_arrow_reader(Call& c) {
  return apply_expression_to_python(plan_expression(c.self()), c.arg(0), ApplyTo::Reader);
}

// The whole Call is handed on, so the helper reads the rows and the optional schema argument
// itself.
PyResult<Ref> plan_apply_records(Call& c) { return apply_expression_to_records(plan_expression(c.self()), c); }

// Takes no input, since the rows come from the plan's own source. A failure goes through
// raise_evaluation_error, the path for errors met while running a plan, where parsing and typing
// errors use render_error or from_core. The result is a reader, so rows reach Python as it is
// pulled.
PyResult<Ref> plan_execute(Borrowed self) {
  Result<std::shared_ptr<arrow::RecordBatchReader>> out = ex::execute_plan(plan_of(self));
  if (!out) return raise_evaluation_error(std::move(out.error()));
  return storage::reader_into_pyarrow(std::move(*out));
}

PyResult<Ref> plan_read_columns(Borrowed self) {
  std::optional<std::vector<Text>> names = ex::plan_read_columns(plan_of(self));
  // None stands for every column and must stay distinct from an empty list, which would say that
  // no column is needed.
  if (!names) return Ref::incref(Py_None);
  return text_list(*names);
}

PyResult<Ref> plan_read_sections(Borrowed self) { return new_plan_object(ex::plan_read_sections(plan_of(self))); }

// ---- Shared members --------------------------------------------------------------

PyResult<Ref> plan_check_budget(Borrowed self) {
  // The check has no value to give back: a failure leaves through KS_PY_TRY as an exception, and a
  // pass is reported as None.
  KS_PY_TRY(from_core(ex::check_plan_budget(plan_of(self))));
  return Ref::incref(Py_None);
}
PyResult<Ref> plan_columns(Borrowed self) { return text_list(ex::plan_columns(plan_of(self))); }
PyResult<Ref> plan_parameters(Borrowed self) { return text_list(ex::plan_parameters(plan_of(self))); }
PyResult<Ref> plan_explain(Borrowed self) { return py_text(ex::draw_tree(ex::explain_plan(plan_of(self)))); }
PyResult<Ref> plan_simplify(Borrowed self) { return new_plan_object(ex::plan_simplify(plan_of(self))); }
PyResult<Ref> plan_str(Borrowed self) { return py_text(ex::plan_text(plan_of(self))); }
// The `true` asks plan_text for the masked form; plan_str leaves it out and so writes the text in
// full.
PyResult<Ref> plan_repr(Borrowed self) { return expression_repr("Plan", ex::plan_text(plan_of(self), true)); }
// Hashes the full text and not the masked one, so plans that differ only in a secret are hashed
// from different input. Equality compares the plans themselves, and Python needs equal plans to
// hash alike, so equal plans must also write the same text.
PyResult<uint64_t> plan_hash(Borrowed self) { return xxhash::xxh3_64(ex::plan_text(plan_of(self))); }
PyResult<Ref> plan_stable_hash(Borrowed self) { return text_stable_hash(ex::plan_text(plan_of(self))); }
PyResult<Ref> plan_reduce(Borrowed self) {
  // A plan with secrets is pickled masked: pickles travel and persist.
  KS_PY_ASSIGN(Ref text, py_text(ex::plan_text(plan_of(self), true)));
  // Builds (Plan, (text,)), so unpickling calls Plan(text) and reads the text back through the
  // constructor. `O` takes its own references, which leaves the cell's type and the local text to
  // their owners.
  return checked(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(plan_cell.get_or_panic()), text.get()));
}
PyResult<Ref> plan_copy(Borrowed self) { return new_plan_object(plan_of(self)); }
// The memo is not looked at; the copy is the one that `__copy__` makes.
PyResult<Ref> plan_deepcopy(Call& c) { return new_plan_object(plan_of(c.self())); }
PyResult<Ref> plan_compare_slot(Borrowed self, Borrowed other, int op) {
  if (!is_plan(other)) return not_implemented();
  const ex::Plan& a = plan_of(self);
  const ex::Plan& b = plan_of(other);
  // One expression answers both operators. For equal plans `==` gives true == true, which is true,
  // and `!=` gives true == false, which is false.
  if (op == Py_EQ || op == Py_NE) return bool_object((a == b) == (op == Py_EQ));
  // Plans have no natural order, so `<` and its kin compare the canonical texts. The texts are
  // written after the equality branch, so `==` and `!=` do not pay for them.
  const std::string x = ex::plan_text(a);
  const std::string y = ex::plan_text(b);
  return compare_answer(x < y ? -1 : x > y ? 1 : 0, op);
}

using M = Members<"Plan">;

// Handlers read their arguments by position, counted without `$self`. In with_write, for instance,
// 0 is the verb, 1 the target and 2 merge_by, so a change to a signature string has to be matched
// in its handler. Rows without `$self`, such as parse, are called on the class.
const MemberRow kPlanMembers[] = {
    M::method<"parse(text)", &plan_parse>("Parse one plan from its canonical text."),
    M::method<"from_json(document)", &plan_from_json>("Read one plan from its structural JSON document."),
    M::method<"into_json($self)", &plan_into_json>("The structural JSON document of this plan."),
    M::method<"from_field(field)", &plan_from_field_member>(
        "The plan a struct root is: a `create` section declaring it."),
    M::method<"with_create($self, schema, target=None)", &plan_with_create>(
        "This plan with another `create` schema and target."),
    M::method<"with_write($self, verb, target=None, merge_by=None)", &plan_with_write>(
        "This plan with another write section."),
    M::method<"with_select($self, selector)", &plan_with_select>("This plan with another `select` section."),
    M::method<"with_source($self, source)", &plan_with_source>("This plan with another `from` section."),
    M::method<"with_filter($self, filter)", &plan_with_filter>("This plan with another `where` section."),
    M::method<"with_ordering($self, keys)", &plan_with_ordering>("This plan with other `order by` keys."),
    M::method<"with_limit($self, limit=None)", &plan_with_limit>("This plan with another row limit."),
    M::method<"with_offset($self, offset=None)", &plan_with_offset>("This plan with another offset."),
    M::method<"with_merge_by($self, merge_by)", &plan_with_merge_by>("This plan with other upsert keys."),
    M::method<"field($self)", &plan_field>("The struct root the `create` section declares, or `None`."),
    M::method<"field_from($self, root)", &plan_field_from>("The struct root this plan publishes from `root`."),
    M::method<"into_expression($self)", &plan_into_expression>("The smallest expression that says what this plan says."),
    M::method<"apply_arrow($self, value)", &plan_apply_arrow>(
        "Run this plan over a `pyarrow.RecordBatch`, `pyarrow.Table` or reader; a plan that names a target "
        "writes to it."),
    M::method<"apply_arrow_batch($self, batch)", &plan_apply_arrow_batch>(
        "Run this plan over one `pyarrow.RecordBatch`, its sections in order; a plan that names a target writes "
        "to it."),
    M::method<"apply_arrow_table($self, table)", &plan_apply_arrow_table>(
        "Run this plan over one `pyarrow.Table`; a plan that names a target writes to it."),
    M::method<"apply_arrow_reader($self, reader)", &plan_apply_arrow_reader>(
        "Run this plan over a `pyarrow.RecordBatchReader`; a plan that names a target writes to it."),
    M::method<"apply_records($self, rows, schema=None)", &plan_apply_records>(
        "Run this plan over native rows through the vectorized tier, bound once against `schema` or the schema "
        "the first record implies; a plan that names a target writes to it. Returns a new `Records`."),
    M::method<"execute($self)", &plan_execute>(
        "Run this plan from its own `from` source, as a `pyarrow.RecordBatchReader`; a plan that names a "
        "target writes to it."),
    M::method<"read_columns($self)", &plan_read_columns>(
        "The columns a read of this plan needs, or `None` for every column."),
    M::method<"read_sections($self)", &plan_read_sections>(
        "This plan's `select`, `where`, `order by`, `limit` and `offset` as a plan of their own."),
    M::method<"check_budget($self)", &plan_check_budget>("Raise past the depth or node limit."),
    M::method<"columns($self)", &plan_columns>("Every top-level column this plan reads, in first-seen order."),
    M::method<"parameters($self)", &plan_parameters>("Every parameter this plan names, in first-seen order."),
    M::method<"explain($self)", &plan_explain>("The tree of this plan, one branch per section in the order they run."),
    M::method<"simplify($self)", &plan_simplify>("This plan with every section simplified."),
    M::method<"stable_hash($self)", &plan_stable_hash>("The hash of the canonical text, the same in every process."),
    M::method<"__reduce__($self)", &plan_reduce>(),
    M::method<"__copy__($self)", &plan_copy>(),
    M::method<"__deepcopy__($self, _memo)", &plan_deepcopy>(),
    getter("create_target", &plan_create_target, "The `create` section's target, or `None`."),
    getter("schema", &plan_schema, "The `create` section's schema, or `None`."),
    getter("root_name", &plan_root_name, "The root name this plan declares."),
    getter("root_metadata", &plan_root_metadata, "The metadata the `create` section declares on the root."),
    getter("verb", &plan_verb, "The write verb, or `None` for a read."),
    getter("write_target", &plan_write_target, "The write section's target, or `None`."),
    getter("merge_by", &plan_merge_by, "The keys an upsert matches stored rows on."),
    getter("selector", &plan_selector, "The `select` section."),
    getter("source", &plan_source, "The `from` section as text, or `None`."),
    getter("source_plan", &plan_source_plan, "The nested plan of the `from` section, or `None`."),
    getter("filter", &plan_filter, "The `where` section."),
    getter("ordering", &plan_ordering, "The `order by` keys as (term, direction, nulls) tuples."),
    getter("limit", &plan_limit, "The row limit, or `None`."),
    getter("offset", &plan_offset, "The rows skipped first, or `None`."),
    getter("is_empty", &plan_is_empty, "Whether this plan has no section at all."),
    getter("is_identity", &plan_is_identity, "Whether applying this plan changes nothing."),
    M::constructor<"Plan(value=None)", &plan_new>(),
    slot(Py_tp_repr, &unary_shim<&plan_repr>),
    slot(Py_tp_str, &unary_shim<&plan_str>),
    slot(Py_tp_hash, &hash_shim<&plan_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&plan_compare_slot>),
};

// The size and the deallocator must name the type that plan_new and new_plan_object build and
// plan_of reads.
const ClassSpec kPlanSpec{"Plan",
                          "The sections of one read or write: create, write, select, from, where, order by, limit "
                          "and offset.",
                          nullptr,
                          false,
                          sizeof(PlanObject),
                          &dealloc_shim<PlanObject>,
                          kPlanMembers};

// ---- Expression ---------------------------------------------------------------------

const ex::Expression& expression_of(Borrowed self) { return as_object<ExpressionObject>(self)->value; }

// The Expression twin of plan_answer: a core error is raised, a value is moved into a new object.
PyResult<Ref> expression_answer(Result<ex::Expression> e) {
  if (!e) return render_error(std::move(e.error()));
  return new_expression_object(std::move(*e));
}

// As in plan_new, a missing value is passed on as None and the object is built in the type Python
// asked for.
PyResult<Ref> expression_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(ex::Expression e, expression_from_python(c.given(0) ? c.arg(0) : Borrowed(Py_None)));
  return new_object<ExpressionObject>(type, std::move(e));
}

PyResult<Ref> expression_parse(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return expression_answer(ex::parse_expression_text(text));
}

PyResult<Ref> expression_from_json_member(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return expression_answer(ex::expression_from_json(text));
}

PyResult<Ref> expression_into_json(Borrowed self) {
  KS_PY_ASSIGN(std::string text, from_core(ex::expression_to_json(expression_of(self))));
  return py_text(text);
}

PyResult<Ref> expression_sequence(Call& c) {
  Ref iterator = Ref::steal(PyObject_GetIter(c.arg(0).get()));
  if (!iterator) return error_set();
  // Each item goes through expression_from_python, the converter the constructor uses, so the
  // steps may be given in any form `Expression(value)` takes. The first item that fails ends the
  // call with its error.
  KS_PY_ASSIGN(std::vector<ex::Expression> steps, collect_python_items(iterator.borrow(), expression_from_python));
  // One step is that step itself, of whatever kind; a sequence of it would
  // only wrap it.
  if (steps.size() == 1) return new_expression_object(std::move(steps.front()));
  // Reached with two or more steps and also with none, since an empty iterable is not refused
  // here.
  return new_expression_object(ex::Expression::sequence(std::move(steps)));
}

// The static constructors of one clause: a select and a where clause stay
// what they are; a plan collapses into the smallest expression it says.
PyResult<Ref> expression_select(Call& c) {
  KS_PY_ASSIGN(ex::Selector s, selector_from_python(c.arg(0)));
  return new_expression_object(ex::Expression(std::move(s)));
}

PyResult<Ref> expression_filter(Call& c) {
  // filter_from_python yields a bare term, so the named constructor Expression::filter is what
  // marks it as a where clause.
  KS_PY_ASSIGN(ex::Term t, filter_from_python(c.arg(0)));
  return new_expression_object(ex::Expression::filter(std::move(t)));
}

PyResult<Ref> expression_plan(Call& c) {
  KS_PY_ASSIGN(ex::Plan p, plan_from_python(c.arg(0)));
  return new_expression_object(ex::plan_into_expression(p));
}

// The clause this expression is, when it is of that kind; None otherwise.
PyResult<Ref> expression_as_selector(Borrowed self) {
  const ex::Expression& e = expression_of(self);
  if (e.kind() != ex::ExpressionKind::Selector) return Ref::none();
  return new_selector_object(e.selector());
}

// Answers None for the other kinds and raises nothing, so a caller can probe an expression. The
// expression holds a bare term, which is boxed as a Filter here.
PyResult<Ref> expression_as_filter(Borrowed self) {
  const ex::Expression& e = expression_of(self);
  if (e.kind() != ex::ExpressionKind::Filter) return Ref::none();
  return new_filter_object(e.filter_term());
}

// Looks at the kind and converts nothing: a lone select answers None here, while into_plan would
// fold it into a plan.
PyResult<Ref> expression_as_plan(Borrowed self) {
  const ex::Expression& e = expression_of(self);
  if (e.kind() != ex::ExpressionKind::Plan) return Ref::none();
  return new_plan_object(e.plan());
}

// Clauses are named by their keywords, so a Selector is "select" and a Filter is "where". The
// switch has no default, which lets a compiler warn when a kind is added; the return after it
// serves values outside the enumeration.
PyResult<Ref> expression_kind(Borrowed self) {
  switch (expression_of(self).kind()) {
    case ex::ExpressionKind::Selector: return py_text("select");
    case ex::ExpressionKind::Filter: return py_text("where");
    case ex::ExpressionKind::Plan: return py_text("plan");
    case ex::ExpressionKind::Sequence: return py_text("sequence");
  }
  return py_text("select");
}

PyResult<Ref> expression_is(Borrowed self, ex::ExpressionKind kind) { return bool_object(expression_of(self).kind() == kind); }
PyResult<Ref> expression_is_selector(Borrowed self) { return expression_is(self, ex::ExpressionKind::Selector); }
PyResult<Ref> expression_is_filter(Borrowed self) { return expression_is(self, ex::ExpressionKind::Filter); }
PyResult<Ref> expression_is_plan(Borrowed self) { return expression_is(self, ex::ExpressionKind::Plan); }
PyResult<Ref> expression_is_sequence(Borrowed self) { return expression_is(self, ex::ExpressionKind::Sequence); }
PyResult<Ref> expression_is_identity(Borrowed self) { return bool_object(ex::expression_is_identity(expression_of(self))); }

// Turns the content into the class that fits it, so the Python type of the result depends on the
// kind. A sequence has no class of its own and comes back as a new Expression.
PyResult<Ref> box_expression(const ex::Expression& e) {
  switch (e.kind()) {
    case ex::ExpressionKind::Selector: return new_selector_object(e.selector());
    case ex::ExpressionKind::Filter: return new_filter_object(e.filter_term());
    case ex::ExpressionKind::Plan: return new_plan_object(e.plan());
    case ex::ExpressionKind::Sequence: return new_expression_object(e);
  }
  return new_expression_object(e);
}

PyResult<Ref> expression_value(Borrowed self) { return box_expression(expression_of(self)); }

PyResult<Ref> expression_steps(Borrowed self) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return error_set();
  // Each step is returned as an Expression, even when it is a single clause, whereas `value` would
  // give a Selector or Filter. Python code can therefore treat all the steps alike.
  for (const ex::Expression& step : expression_of(self).steps()) {
    KS_PY_ASSIGN(Ref item, new_expression_object(step));
    if (PyList_Append(list.get(), item.get()) != 0) return error_set();
  }
  return list;
}

PyResult<Ref> expression_into_plan(Borrowed self) {
  // Folding can fail, so the result goes through plan_answer, which raises the error or boxes the
  // plan.
  return plan_answer(ex::fold_expression(expression_of(self)));
}

// Works on the schema alone: the root goes in as a field and the published root comes out as one,
// with no rows read. An expression that does not fit the root raises through from_core.
PyResult<Ref> expression_apply_field(Call& c) {
  KS_PY_ASSIGN(Field root, field_from_python(c.arg(0)));
  KS_PY_ASSIGN(Field out, from_core(ex::expression_published_root(expression_of(c.self()), root)));
  return new_field_object(std::move(out));
}

// These wrappers pass the held expression by reference, where those of Plan first build an
// Expression from a copy. From there on both classes run through the same helper.
PyResult<Ref> expression_apply_arrow(Call& c) {
  return apply_expression_to_python(expression_of(c.self()), c.arg(0), ApplyTo::Any);
}
PyResult<Ref> expression_apply_arrow_batch(Call& c) {
  return apply_expression_to_python(expression_of(c.self()), c.arg(0), ApplyTo::Batch);
}
PyResult<Ref> expression_apply_arrow_table(Call& c) {
  return apply_expression_to_python(expression_of(c.self()), c.arg(0), ApplyTo::Table);
}
PyResult<Ref> expression_apply_arrow_reader(Call& c) {
  return apply_expression_to_python(expression_of(c.self()), c.arg(0), ApplyTo::Reader);
}
PyResult<Ref> expression_apply_arrow_array(Call& c) {
  const ex::Expression& e = expression_of(c.self());
  // A refused array is named by what the expression would do with it.
  const std::string_view verb = e.kind() == ex::ExpressionKind::Selector ? "select from"
                                : e.kind() == ex::ExpressionKind::Filter ? "filter"
                                                                         : "run a plan over";
  return apply_expression_to_python_array(e, c.arg(0), verb);
}

PyResult<Ref> expression_apply_records(Call& c) {
  return apply_expression_to_records(expression_of(c.self()), c);
}

PyResult<Ref> expression_check_budget(Borrowed self) {
  // A failed check leaves here as an exception, so reaching the next line means the expression is
  // within its limits.
  KS_PY_TRY(from_core(ex::check_expression_budget(expression_of(self))));
  return Ref::incref(Py_None);
}
PyResult<Ref> expression_columns(Borrowed self) { return text_list(ex::expression_columns(expression_of(self))); }
PyResult<Ref> expression_parameters(Borrowed self) {
  return text_list(ex::expression_parameters(expression_of(self)));
}
PyResult<Ref> expression_explain(Borrowed self) {
  return py_text(ex::draw_tree(ex::explain_expression(expression_of(self))));
}
PyResult<Ref> expression_simplify(Borrowed self) {
  return new_expression_object(ex::expression_simplify(expression_of(self)));
}
PyResult<Ref> expression_str(Borrowed self) { return py_text(ex::expression_text(expression_of(self))); }
PyResult<Ref> expression_repr_slot(Borrowed self) {
  // Asks for the masked text, since an expression can hold a plan and with it that plan's secrets.
  return expression_repr("Expression", ex::expression_text(expression_of(self), true));
}
// Taken over the full text, while `==` compares the expressions themselves. Equal expressions must
// therefore write the same text, or dicts and sets would miss them.
PyResult<uint64_t> expression_hash(Borrowed self) { return xxhash::xxh3_64(ex::expression_text(expression_of(self))); }
PyResult<Ref> expression_stable_hash(Borrowed self) {
  return text_stable_hash(ex::expression_text(expression_of(self)));
}
PyResult<Ref> expression_reduce(Borrowed self) {
  // Masked for the reason given at plan_reduce: a plan inside may carry secrets. Unpickling calls
  // Expression(text), so what comes back is read from the masked text.
  KS_PY_ASSIGN(Ref text, py_text(ex::expression_text(expression_of(self), true)));
  return checked(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(expression_cell.get_or_panic()), text.get()));
}
PyResult<Ref> expression_copy(Borrowed self) { return new_expression_object(expression_of(self)); }
PyResult<Ref> expression_deepcopy(Call& c) { return new_expression_object(expression_of(c.self())); }
// Kind first (select, where, plan, sequence), then each kind's own order:
// selectors and plans by their text, as their classes order them, terms by
// their total order, sequences step by step with a shorter prefix first.
int expression_order(const ex::Expression& a, const ex::Expression& b) {
  // Compares the enumerators by value, so the order of kinds is the order in which ExpressionKind
  // declares them. Moving an enumerator would change how mixed lists of expressions sort.
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  auto texts = [](const std::string& x, const std::string& y) { return x < y ? -1 : x > y ? 1 : 0; };
  switch (a.kind()) {
    case ex::ExpressionKind::Selector: return texts(a.selector().text(), b.selector().text());
    case ex::ExpressionKind::Filter: return ex::compare_terms(a.filter_term(), b.filter_term());
    case ex::ExpressionKind::Plan: return texts(ex::plan_text(a.plan()), ex::plan_text(b.plan()));
    // Leaves the switch for the step by step comparison below. Both sides are sequences at that
    // point, because their kinds were found equal above.
    case ex::ExpressionKind::Sequence: break;
  }
  const std::vector<ex::Expression>& x = a.sequence_steps();
  const std::vector<ex::Expression>& y = b.sequence_steps();
  // Compares as far as both sequences reach, and the first step that differs decides. For [A, B]
  // against [A, B, C] two steps compare equal, the loop stops at i = 2, and the sizes 2 and 3 give
  // -1, so the shorter one sorts first.
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    // Calls itself on each pair, so a step that is itself a sequence is ordered by the same rules.
    if (const int c = expression_order(x[i], y[i]); c != 0) return c;
  }
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

// Equality uses the expressions' own `==`, while the ordering operators go through
// expression_order. Another type gets NotImplemented, so a Plan is never equal to the Expression
// that wraps it unless Plan's own slot says so, and that slot also declines.
PyResult<Ref> expression_compare_slot(Borrowed self, Borrowed other, int op) {
  if (!is_expression(other)) return not_implemented();
  const ex::Expression& a = expression_of(self);
  const ex::Expression& b = expression_of(other);
  if (op == Py_EQ || op == Py_NE) return bool_object((a == b) == (op == Py_EQ));
  return compare_answer(expression_order(a, b), op);
}
// Counts what `steps` lists, so a lone clause or plan has length 1. Python also uses the length
// for truth tests when a class has no `__bool__`, so an expression with no steps would count as
// false.
PyResult<uint64_t> expression_len(Borrowed self) { return expression_of(self).steps().size(); }

using E = Members<"Expression">;

// The same positional rule holds as for the Plan rows. `filter` and `plan` here are class-level
// constructors of an Expression, while as_filter and as_plan go the other way and take a clause
// out of one.
const MemberRow kExpressionMembers[] = {
    E::method<"parse(text)", &expression_parse>("Parse one expression from its canonical text."),
    E::method<"from_json(document)", &expression_from_json_member>(
        "Read one expression from its structural JSON document."),
    E::method<"into_json($self)", &expression_into_json>("The structural JSON document of this expression."),
    E::method<"select(selector)", &expression_select>("The `select` expression of one selector."),
    E::method<"filter(filter)", &expression_filter>("The `where` expression of one filter."),
    E::method<"plan(plan)", &expression_plan>("The expression of one plan: a lone clause collapses into it."),
    E::method<"sequence(steps)", &expression_sequence>(
        "The sequence of expressions, applied in order; one is itself."),
    E::method<"into_plan($self)", &expression_into_plan>("This expression folded into one plan."),
    E::method<"apply_field($self, root)", &expression_apply_field>(
        "The struct root this expression publishes from `root`."),
    E::method<"apply_arrow($self, value)", &expression_apply_arrow>(
        "Apply this expression to a `pyarrow.RecordBatch`, `pyarrow.Table` or reader; a plan step that names "
        "a target writes to it."),
    E::method<"apply_arrow_batch($self, batch)", &expression_apply_arrow_batch>(
        "Apply this expression to one `pyarrow.RecordBatch`."),
    E::method<"apply_arrow_table($self, table)", &expression_apply_arrow_table>(
        "Apply this expression to one `pyarrow.Table`."),
    E::method<"apply_arrow_reader($self, reader)", &expression_apply_arrow_reader>(
        "Apply this expression to a `pyarrow.RecordBatchReader`, lazily."),
    E::method<"apply_arrow_array($self, array)", &expression_apply_arrow_array>(
        "Apply this expression to the rows of one struct array."),
    E::method<"apply_records($self, rows, schema=None)", &expression_apply_records>(
        "The native rows this expression publishes, bound once against `schema` or the schema the first record "
        "implies."),
    E::method<"as_selector($self)", &expression_as_selector>("The selector, when this is a `select` clause."),
    E::method<"as_filter($self)", &expression_as_filter>("The filter, when this is a `where` clause."),
    E::method<"as_plan($self)", &expression_as_plan>("The plan, when this is one."),
    E::method<"check_budget($self)", &expression_check_budget>(
        "Refuse an expression past the depth or node limit, before a walk."),
    E::method<"columns($self)", &expression_columns>(
        "Every top-level column this expression reads, in first-seen order."),
    E::method<"parameters($self)", &expression_parameters>(
        "Every parameter this expression names, in first-seen order."),
    E::method<"explain($self)", &expression_explain>(
        "The tree of this expression, its clause, plan or sequence at the root."),
    E::method<"simplify($self)", &expression_simplify>("This expression with every clause simplified."),
    E::method<"stable_hash($self)", &expression_stable_hash>(
        "The hash of the canonical text, the same in every process."),
    E::method<"__reduce__($self)", &expression_reduce>(),
    E::method<"__copy__($self)", &expression_copy>(),
    E::method<"__deepcopy__($self, _memo)", &expression_deepcopy>(),
    getter("kind", &expression_kind, "\"select\", \"where\", \"plan\" or \"sequence\"."),
    getter("value", &expression_value, "The Selector, Filter, Plan or sequence this expression holds."),
    getter("steps", &expression_steps, "The steps of a sequence; any other expression is its own one step."),
    getter("is_selector", &expression_is_selector, "Whether this is a lone `select`."),
    getter("is_filter", &expression_is_filter, "Whether this is a lone `where`."),
    getter("is_plan", &expression_is_plan, "Whether this is a plan."),
    getter("is_sequence", &expression_is_sequence, "Whether this is a sequence."),
    getter("is_identity", &expression_is_identity, "Whether applying this expression changes nothing."),
    E::constructor<"Expression(value)", &expression_new>(),
    slot(Py_mp_length, &length_shim<&expression_len>),
    slot(Py_tp_repr, &unary_shim<&expression_repr_slot>),
    slot(Py_tp_str, &unary_shim<&expression_str>),
    slot(Py_tp_hash, &hash_shim<&expression_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&expression_compare_slot>),
};

// ExpressionObject has to be the type named in the size, in the deallocator, in expression_of and
// in both places that build the object.
const ClassSpec kExpressionSpec{"Expression",
                                "A clause, a plan, or a sequence of plans: whatever one piece of expression "
                                "text is.",
                                nullptr,
                                false,
                                sizeof(ExpressionObject),
                                &dealloc_shim<ExpressionObject>,
                                kExpressionMembers};

}  // namespace

// Both cells follow their specs, so each spec is initialized before the cell that takes it. They
// stand outside the unnamed namespace, and the functions above reach them by name, as plan_reduce
// does for its pickled class.
TypeCell plan_cell{kPlanSpec};
TypeCell expression_cell{kExpressionSpec};

// get_or_panic leaves no error to report, so the types must have been created before these tests
// or the two constructors below are called.
bool is_plan(Borrowed o) { return is_instance_of(o, plan_cell.get_or_panic()); }
bool is_expression(Borrowed o) { return is_instance_of(o, expression_cell.get_or_panic()); }

// Takes the plan by value and moves it in: a caller that passes a temporary pays for no copy, and
// one that passes plan_of(self) gets a separate plan.
PyResult<Ref> new_plan_object(ex::Plan p) { return new_object<PlanObject>(plan_cell.get_or_panic(), std::move(p)); }

PyResult<Ref> new_expression_object(ex::Expression e) {
  return new_object<ExpressionObject>(expression_cell.get_or_panic(), std::move(e));
}

}  // namespace kestrum::py
