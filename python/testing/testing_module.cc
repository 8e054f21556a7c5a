// kestrum's test-support module: routines the Python tests reach that no
// public member exposes (raising each error variant through each route,
// logging a record on a chosen target), and a few functions and two small
// classes declared through the binding machinery, to exercise argument
// extraction, refusals, notes, panics, text signatures, borrows and
// deallocation.
#include <arrow/status.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "kestrum/error/error.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/record_error.h"
#include "kestrum/log/log.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/object.h"
#include "kspy/log_bridge.h"
#include "kspy/module.h"

namespace kestrum::py {

// The hooks over the shared argument coercions (coercion_hooks.cc).
PyStatus add_coercion_hooks(PyObject* module);
// The hooks over columns (serie_hooks.cc).
PyStatus add_serie_hooks(PyObject* module);
// The hooks over storage error conversions (storage_error_hooks.cc).
PyStatus add_storage_error_hooks(PyObject* module);
// The hooks over local storage handles (storage_hooks.cc).
PyStatus add_storage_hooks(PyObject* module);
// The hooks over the content codings (coding_hooks.cc).
PyStatus add_coding_hooks(PyObject* module);
// The hooks over the Arrow bridge and IPC (bridge_hooks.cc).
PyStatus add_bridge_hooks(PyObject* module);
// The hooks over casts (cast_hooks.cc).
PyStatus add_cast_hooks(PyObject* module);
// The hooks over the pyarrow filesystem adapter (pyfs_hooks.cc).
PyStatus add_pyfs_hooks(PyObject* module);
// The hooks over the object-store client (cloud_hooks.cc).
PyStatus add_cloud_hooks(PyObject* module);
// The hooks over the Avro container layer (avro_container_hooks.cc).
PyStatus add_avro_container_hooks(PyObject* module);
// The hooks over Avro containers read into and written from Arrow (avro_arrow_hooks.cc).
PyStatus add_avro_arrow_hooks(PyObject* module);
// The hooks over the FIX registry documents (fix_registry_hooks.cc).
PyStatus add_fix_registry_hooks(PyObject* module);
// The hooks over the value semantics of terms (expression_value_hooks.cc).
PyStatus add_expression_value_hooks(PyObject* module);
// The hooks over the security codes (security_code_hooks.cc).
PyStatus add_security_code_hooks(PyObject* module);
// The hooks over text records (text_hooks.cc).
PyStatus add_text_hooks(PyObject* module);
// The hooks over the VIveva dictionary reader (viveva_hooks.cc).
PyStatus add_viveva_hooks(PyObject* module);
// The hooks over the user-function registry (expression_term_hooks.cc).
PyStatus add_expression_term_hooks(PyObject* module);
// The hooks over the Iceberg metadata documents and manifests (iceberg_hooks.cc).
PyStatus add_iceberg_hooks(PyObject* module);

namespace {

Ref str(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> tuple_of(std::initializer_list<Borrowed> items) {
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  for (Borrowed item : items) {
    PyTuple_SET_ITEM(tuple.get(), i++, (item ? item : Borrowed(Py_None)).to_ref().release());
  }
  return tuple;
}

// The slots of a call as a tuple, None where nothing was given.
PyResult<Ref> slots_tuple(const Call& c) {
  std::size_t n = c.spec().param_count();
  KS_PY_ASSIGN(Ref tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    Borrowed item = c.given(i) ? c.arg(i) : Borrowed(Py_None);
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.to_ref().release());
  }
  return tuple;
}

// ---- Errors -----------------------------------------------------------

std::optional<IoKind> io_kind_named(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(IoKind::Other); ++i)
    if (io_kind_name(static_cast<IoKind>(i)) == name) return static_cast<IoKind>(i);
  return std::nullopt;
}

// One sample error per variant; `path` goes where the variant has a location.
std::optional<Error> sample_error(std::string_view variant, std::string_view path, IoKind io_kind) {
  Text p = Text::from_lossy(path);
  if (variant == "EmptyMetadataKey") return Error::empty_metadata_key();
  if (variant == "DuplicateMetadataKey") return Error::duplicate_metadata_key(Text::from_static("owner"));
  if (variant == "InvalidMetadataValue")
    return Error::invalid_metadata_value(Text::from_static("owner"), Text::from_static("not valid UTF-8"));
  if (variant == "UnknownDataType") return Error::unknown_data_type(Text::from_static("int33"));
  if (variant == "InvalidDataType") return Error::invalid_data_type("decimal", Text::from_static("precision 99"));
  if (variant == "InvalidRecord") return Error::invalid_record(p, Text::from_static("missing column"));
  if (variant == "InvalidArithmetic")
    return Error::invalid_arithmetic("add", "i64", Word("utf8"), Text::from_static("operands differ"));
  if (variant == "ArithmeticOverflow") return Error::arithmetic_overflow("add", "i64");
  if (variant == "DivisionByZero") return Error::division_by_zero("divide");
  if (variant == "InexactArithmetic") return Error::inexact_arithmetic("divide", "i64");
  if (variant == "Parse") return Error::parse("filter", 3, Text::from_static("unexpected token"));
  if (variant == "Json") return Error::json(JsonError{Text::from_static("expected value"), 1, 2});
  if (variant == "Codec") return Error::codec("yaml", 4, Text::from_static("bad indentation"));
  if (variant == "Absent") return Error::absent("file", p);
  if (variant == "Conflict") return Error::conflict("file", "directory", p);
  if (variant == "Unsupported") return Error::unsupported("rename", Text::from_static("memory"));
  if (variant == "InvalidSecret") return Error::invalid_secret("xxh3", 136, 10);
  if (variant == "NotAtomic") return Error::not_atomic("rename", "s3", p);
  if (variant == "Remote")
    return Error::remote("s3", "get", 404, Text::from_static("NoSuchKey"), Text::from_static("no such key"), p);
  if (variant == "Io") return Error::io(IoError::custom(io_kind, Text::from_lossy(std::string("failed at ") + std::string(path))));
  if (variant == "Arrow") return Error::arrow(arrow::Status::Invalid("array lengths differ"));
  if (variant == "Iceberg") return Error::iceberg(Text::from_static("commit refused"));
  return std::nullopt;
}

PyResult<Error> error_from_call(const Call& c) {
  KS_PY_ASSIGN(std::string_view variant, c.get<std::string_view>(0));
  std::string_view path = "/data/table";
  if (c.given(2)) {
    KS_PY_ASSIGN(path, c.get<std::string_view>(2));
  }
  IoKind kind = IoKind::Other;
  if (c.given(3)) {
    KS_PY_ASSIGN(std::string_view name, c.get<std::string_view>(3));
    std::optional<IoKind> found = io_kind_named(name);
    if (!found) return raise_message(PyExc_KeyError, name);
    kind = *found;
  }
  std::optional<Error> error = sample_error(variant, path, kind);
  if (!error) return raise_message(PyExc_KeyError, variant);
  return std::move(*error);
}

// raise_error(variant, route="render", path=None, io_kind=None)
PyResult<Ref> raise_error(Call& c) {
  KS_PY_ASSIGN(Error error, error_from_call(c));
  std::string_view route = "render";
  if (c.given(1)) {
    KS_PY_ASSIGN(route, c.get<std::string_view>(1));
  }
  if (route == "render") return render_error(std::move(error));
  if (route == "arithmetic") return error_to_python(error);
  if (route == "storage") return storage_error_to_python(std::move(error));
  if (route == "record") return render_arrow_record_error(ArrowRecordError::core(std::move(error)));
  return raise_message(PyExc_KeyError, route);
}

// error_message(variant, route=None, path=None, io_kind=None): the message the
// error writes (the route is ignored).
PyResult<Ref> error_message(Call& c) {
  KS_PY_ASSIGN(Error error, error_from_call(c));
  return checked(str(error.message()).release());
}

PyResult<Ref> mask_text(Call& c) {
  KS_PY_ASSIGN(std::string_view text, c.get<std::string_view>(0));
  return checked(str(mask_location_text(text)).release());
}

// ---- Logging ----------------------------------------------------------

PyResult<Ref> log_record(Call& c) {
  KS_PY_ASSIGN(std::string_view target, c.get<std::string_view>(0));
  KS_PY_ASSIGN(int64_t level, c.get<int64_t>(1));
  KS_PY_ASSIGN(std::string_view message, c.get<std::string_view>(2));
  bool formatted = false;
  auto note_formatted = [&] {
    formatted = true;
    return message;
  };
  KS_LOG(static_cast<log::Level>(level), target, "{}", note_formatted());
  return checked(PyBool_FromLong(formatted));
}

// ---- Arguments --------------------------------------------------------

PyResult<Ref> echo(Call& c) { return slots_tuple(c); }

PyResult<Ref> echo_star(Call& c) {
  KS_PY_ASSIGN(Ref slots, slots_tuple(c));
  return tuple_of({slots.borrow(), c.star()});
}

PyResult<Ref> add_ints(Call& c) {
  KS_PY_ASSIGN(int64_t left, c.get<int64_t>(0));
  KS_PY_ASSIGN(std::optional<int64_t> right, c.optional<int64_t>(1));
  return checked(PyLong_FromLongLong(left + right.value_or(1)));
}

PyResult<Ref> lock_count(Call& c) {
  // The count at entry, what the callback gave, and the count after it.
  int before = t_gil_count;
  KS_PY_ASSIGN(Ref inner, checked(PyObject_CallNoArgs(c.arg(0).get())));
  int after = t_gil_count;
  KS_PY_ASSIGN(Ref b, checked(PyLong_FromLong(before)));
  KS_PY_ASSIGN(Ref a, checked(PyLong_FromLong(after)));
  return tuple_of({b.borrow(), inner.borrow(), a.borrow()});
}

// Hands a new reference to a thread that holds no interpreter lock and drops
// it there: the release is queued until the next entry.
PyResult<Ref> drop_on_thread(Call& c) {
  Ref held = c.arg(0).to_ref();
  std::thread([r = std::move(held)]() mutable { r.reset(); }).join();
  return Ref::none();
}

// ---- Panics -----------------------------------------------------------

PyResult<Ref> do_panic(Call& c) {
  KS_PY_ASSIGN(std::optional<std::string_view> message, c.optional<std::string_view>(0));
  if (message) panic(*message);
  throw 7;  // a payload without a message
}

PyResult<Ref> do_bad_alloc(Borrowed) { throw std::bad_alloc(); }
PyResult<Ref> do_std_error(Borrowed) { throw std::runtime_error("library failure"); }

// ---- Classes ----------------------------------------------------------

// A native value that counts the live copies, so tests see deallocation.
std::atomic<int64_t> g_live{0};
struct Counted {
  int64_t n = 0;
  explicit Counted(int64_t v) : n(v) { ++g_live; }
  Counted(const Counted& o) : n(o.n) { ++g_live; }
  Counted(Counted&& o) noexcept : n(o.n) { ++g_live; }
  ~Counted() { --g_live; }
};

using WidgetObject = FrozenObject<Counted>;
using GadgetObject = MutableObject<Counted>;

extern TypeCell widget_cell;
extern TypeCell gadget_cell;

PyResult<Ref> live_values(Borrowed) { return checked(PyLong_FromLongLong(g_live.load())); }

PyResult<Ref> widget_new(PyTypeObject* type, Call& c) {
  KS_PY_ASSIGN(int64_t value, c.get<int64_t>(0));
  KS_PY_ASSIGN(std::optional<int64_t> scale, c.optional<int64_t>(1));
  return new_object<WidgetObject>(type, Counted(value * scale.value_or(1)));
}

PyResult<Ref> widget_value(Borrowed self) {
  return checked(PyLong_FromLongLong(as_object<WidgetObject>(self)->value.n));
}

PyResult<Ref> widget_scaled(Call& c) {
  KS_PY_ASSIGN(int64_t factor, c.get<int64_t>(0));
  KS_PY_ASSIGN(std::optional<int64_t> offset, c.optional<int64_t>(1));
  int64_t n = as_object<WidgetObject>(c.self())->value.n * factor + offset.value_or(0);
  return new_object<WidgetObject>(widget_cell.get_or_panic(), Counted(n));
}

PyResult<Ref> widget_from_int(Call& c) {
  KS_PY_ASSIGN(int64_t value, c.get<int64_t>(0));
  return new_object<WidgetObject>(widget_cell.get_or_panic(), Counted(value));
}

// A class method: answers the class it was called through.
PyResult<Ref> widget_receiver(Call& c) { return c.self().to_ref(); }

PyResult<Ref> widget_repr(Borrowed self) {
  return checked(PyUnicode_FromFormat("Widget(%lld)", static_cast<long long>(as_object<WidgetObject>(self)->value.n)));
}

PyResult<Ref> widget_doubled(Borrowed self) {
  return checked(PyLong_FromLongLong(as_object<WidgetObject>(self)->value.n * 2));
}

PyResult<Ref> widget_origin() { return new_object<WidgetObject>(widget_cell.get_or_panic(), Counted(0)); }

const MemberRow kWidgetMembers[] = {
    Members<"Widget">::method<"value($self)", &widget_value>("The value."),
    Members<"Widget">::method<"scaled($self, factor, /, *, offset=0)", &widget_scaled>("A scaled copy."),
    Members<"Widget">::method<"from_int(value)", &widget_from_int>("A widget from an integer."),
    Members<"Widget">::method<"receiver($cls, tag=None)", &widget_receiver>("The class called through."),
    Members<"Widget">::method<"string(layout='string', charset=None)", &widget_receiver, Binding::Class>(
        "A class method whose text signature carries no $cls."),
    getter("doubled", &widget_doubled, "Twice the value."),
    class_attribute("ORIGIN", &widget_origin),
    Members<"Widget">::constructor<"Widget(value, scale=1)", &widget_new>(),
    slot(Py_tp_repr, &unary_shim<&widget_repr>),
};

const ClassSpec kWidgetSpec{"Widget",        "A final, constructible test class.",
                            nullptr,         false,
                            sizeof(WidgetObject), &dealloc_shim<WidgetObject>,
                            kWidgetMembers};
TypeCell widget_cell{kWidgetSpec};

PyResult<Ref> gadget_count(Borrowed self) {
  KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(as_object<GadgetObject>(self)->borrow));
  return checked(PyLong_FromLongLong(as_object<GadgetObject>(self)->value.n));
}

PyStatus gadget_set_count(Borrowed self, Borrowed value) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(as_object<GadgetObject>(self)->borrow));
  KS_PY_ASSIGN(int64_t n, FromPython<int64_t>::convert(value));
  as_object<GadgetObject>(self)->value.n = n;
  return {};
}

PyResult<Ref> gadget_bump(Borrowed self) {
  KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(as_object<GadgetObject>(self)->borrow));
  ++as_object<GadgetObject>(self)->value.n;
  return Ref::none();
}

// Takes its borrow inside the body: a conflict is a panic.
PyResult<Ref> gadget_peek(Borrowed self) {
  SharedBorrow hold = SharedBorrow::take_or_panic(as_object<GadgetObject>(self)->borrow);
  return checked(PyLong_FromLongLong(as_object<GadgetObject>(self)->value.n));
}

template <bool Exclusive>
PyResult<Ref> gadget_hold(Call& c) {
  auto& word = as_object<GadgetObject>(c.self())->borrow;
  if constexpr (Exclusive) {
    KS_PY_ASSIGN(ExclusiveBorrow hold, ExclusiveBorrow::take(word));
    return checked(PyObject_CallOneArg(c.arg(0).get(), c.self().get()));
  } else {
    KS_PY_ASSIGN(SharedBorrow hold, SharedBorrow::take(word));
    return checked(PyObject_CallOneArg(c.arg(0).get(), c.self().get()));
  }
}

PyResult<Ref> gadget_update(Call& c) {
  KS_PY_ASSIGN(Ref slots, slots_tuple(c));
  return tuple_of({slots.borrow(), c.star_star()});
}

const MemberRow kGadgetMembers[] = {
    getter("count", &gadget_count, "The count."),
    setter("count", &gadget_set_count),
    Members<"Gadget">::method<"bump($self)", &gadget_bump>("Adds one."),
    Members<"Gadget">::method<"peek($self)", &gadget_peek>("The count, borrowed inside the body."),
    Members<"Gadget">::method<"hold_shared($self, callback)", &gadget_hold<false>>("Calls back while shared."),
    Members<"Gadget">::method<"hold_exclusive($self, callback)", &gadget_hold<true>>("Calls back while exclusive."),
    Members<"Gadget">::method<"pop($self, key, /, *default)", &echo_star>("Positional-only and *default."),
    Members<"Gadget">::method<"setdefault($self, key, default='', /)", &echo>("Two positional-only."),
    Members<"Gadget">::method<"update($self, values=None, /, **kwargs)", &gadget_update>("A ** catch-all."),
    class_attribute("__hash__", [] { return PyResult<Ref>(Ref::none()); }),
};

const ClassSpec kGadgetSpec{"Gadget",        "A subclassable test class without a constructor.",
                            nullptr,         true,
                            sizeof(GadgetObject), &dealloc_shim<GadgetObject>,
                            kGadgetMembers};
TypeCell gadget_cell{kGadgetSpec};

// make_gadget(count=0, cls=None): a Gadget, or an instance of the given
// subclass of Gadget.
PyResult<Ref> make_gadget(Call& c) {
  KS_PY_ASSIGN(std::optional<int64_t> count, c.optional<int64_t>(0));
  PyTypeObject* gadget = gadget_cell.get_or_panic();
  PyTypeObject* type = gadget;
  if (c.given(1) && c.arg(1).get() != Py_None) {
    Borrowed cls = c.arg(1);
    if (!PyType_Check(cls.get()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()), gadget)) {
      PyErr_SetString(PyExc_TypeError, "cls must be a subclass of Gadget");
      note_processing("cls");
      return error_set();
    }
    type = reinterpret_cast<PyTypeObject*>(cls.get());
  }
  return new_object<GadgetObject>(type, Counted(count.value_or(0)));
}

// expect_gadget(value): the count of a Gadget (or subclass) instance.
PyResult<Ref> expect_gadget(Call& c) {
  PyTypeObject* gadget = gadget_cell.get_or_panic();
  if (!is_instance_of(c.arg(0), gadget)) return raise_downcast_error(c.arg(0), gadget);
  return gadget_count(c.arg(0));
}

// ---- The module -------------------------------------------------------

using F = Members<"">;
const MemberRow kFunctions[] = {
    F::method<"raise_error(variant, route='render', path=None, io_kind=None)", &raise_error>(),
    F::method<"error_message(variant, route=None, path=None, io_kind=None)", &error_message>(),
    F::method<"mask_text(text)", &mask_text>(),
    F::method<"log_record(target, level, message)", &log_record>(),
    F::method<"parse(text)", &echo>(),
    F::method<"create(root, schema, partition_by=None, *, format_version=None)", &echo>(),
    F::method<"triple(a, b, c)", &echo>(),
    F::method<"options(value, *, mode, level, verbose=False)", &echo>(),
    F::method<"gather(first, *rest)", &echo_star>(),
    F::method<"flags(*, mode=None)", &echo>(),
    F::method<"encode(value, format, indent=...)", &echo>(),
    F::method<"add_ints(left, right=None)", &add_ints>(),
    F::method<"lock_count(callback)", &lock_count>(),
    F::method<"drop_on_thread(value)", &drop_on_thread>(),
    F::method<"panic(message=None)", &do_panic>(),
    F::method<"bad_alloc()", &do_bad_alloc>(),
    F::method<"std_error()", &do_std_error>(),
    F::method<"live_values()", &live_values>(),
    F::method<"make_gadget(count=0, cls=None)", &make_gadget>(),
    F::method<"expect_gadget(value)", &expect_gadget>(),
    F::method<"refresh_logging()", &refresh_logging>(),
};

PyStatus exec_testing(PyObject* module) {
  // This module carries its own copy of the core (and so of the log sink):
  // it installs its own bridge, and refresh_logging below resets that one.
  install_log_bridge();
  KS_PY_TRY(add_class(module, widget_cell));
  KS_PY_TRY(add_class(module, gadget_cell));
  for (const MemberRow& row : kFunctions) KS_PY_TRY(add_function(module, row));
  KS_PY_TRY(add_serie_hooks(module));
  KS_PY_TRY(add_storage_error_hooks(module));
  KS_PY_TRY(add_storage_hooks(module));
  KS_PY_TRY(add_coding_hooks(module));
  KS_PY_TRY(add_bridge_hooks(module));
  KS_PY_TRY(add_cast_hooks(module));
  KS_PY_TRY(add_pyfs_hooks(module));
  KS_PY_TRY(add_cloud_hooks(module));
  KS_PY_TRY(add_avro_container_hooks(module));
  KS_PY_TRY(add_avro_arrow_hooks(module));
  KS_PY_TRY(add_fix_registry_hooks(module));
  KS_PY_TRY(add_expression_value_hooks(module));
  KS_PY_TRY(add_security_code_hooks(module));
  KS_PY_TRY(add_text_hooks(module));
  KS_PY_TRY(add_viveva_hooks(module));
  KS_PY_TRY(add_expression_term_hooks(module));
  KS_PY_TRY(add_iceberg_hooks(module));
  return add_coercion_hooks(module);
}

int exec_testing_module(PyObject* module) { return run_module_exec(module, &exec_testing); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_testing_module)}, {0, nullptr}};
PyModuleDef kTesting = {PyModuleDef_HEAD_INIT, "_kestrum_testing", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kestrum::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kestrum_testing() {
  return PyModuleDef_Init(&kestrum::py::kTesting);
}
