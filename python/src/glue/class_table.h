#pragma once
// Class tables (ClassSpec) and their lazy type cells.
//
// Each class is one static ClassSpec: its name, docstring, base, whether it
// may be subclassed, its object size and deallocation, and its member table
// in a fixed order (methods, getters and setters, class attributes, type
// slots). The TypeCell builds the heap type through PyType_FromSpec on first
// need and completes its class dictionary once; both live until the process
// ends.
#include <atomic>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "kspy/glue/result.h"
#include "kspy/glue/signature.h"
#include "kspy/glue/trampoline.h"

namespace kestrum::py {

class TypeCell;

enum class MemberKind : uint8_t { Method, Getter, Setter, ClassAttribute, Slot };

struct MemberRow {
  MemberKind kind = MemberKind::Method;
  const ArgSpec* spec = nullptr;  // methods and the constructor slot
  int flags = 0;                  // methods
  int slot = 0;                   // slots
  void* function = nullptr;       // method shim, or slot function
  GetterBody getter = nullptr;
  SetterBody setter = nullptr;
  ClassAttrBody attribute = nullptr;
  const char* name = nullptr;  // getters, setters, class attributes
  const char* doc = nullptr;   // description after the text signature
};

struct ClassSpec {
  const char* name;              // the bare Python name
  const char* doc;               // the description; null: the class has no docstring
  TypeCell* base;                // null: object
  bool subclassable;
  Py_ssize_t basicsize;
  destructor dealloc;
  std::span<const MemberRow> members;
};

class TypeCell {
 public:
  explicit constexpr TypeCell(const ClassSpec& spec) noexcept : spec_(spec) {}
  const ClassSpec& spec() const noexcept { return spec_; }

  // The type object, built and completed on first call. Failures are a
  // RuntimeError "An error occurred while initializing class <name>" whose
  // cause is what went wrong.
  PyResult<PyTypeObject*> get() noexcept;
  // The same for object creation and downcasts: a failure is written as
  // unraisable and becomes a panic.
  PyTypeObject* get_or_panic();

 private:
  PyStatus complete(PyTypeObject* type) noexcept;

  const ClassSpec& spec_;
  std::atomic<PyTypeObject*> type_{nullptr};
  std::atomic<bool> completed_{false};
  std::mutex mutex_;
  std::vector<std::thread::id> completing_;
};

// ---- Member rows ----------------------------------------------------------

// Methods of the class `Owner` (empty for module functions). The signature
// literal gives the name, the text signature, the convention and the flags.
template <FixedString Owner>
struct Members {
  template <FixedString Sig, auto Body, Binding B = Binding::Auto>
  static MemberRow method(const char* doc = "") {
    using S = Signature<Owner, Sig>;
    MemberRow row;
    row.kind = MemberKind::Method;
    row.spec = &S::spec;
    row.flags = S::flags(B);
    row.doc = doc;
    if constexpr (S::convention == Convention::NoArgs) {
      row.function = reinterpret_cast<void*>(&noargs_shim<static_cast<NoArgsBody>(Body)>);
    } else if constexpr (S::convention == Convention::VarArgs) {
      row.function = reinterpret_cast<void*>(&tuple_dict_shim<S::spec, static_cast<VectorBody>(Body)>);
    } else {
      row.function = reinterpret_cast<void*>(&vector_shim<S::spec, static_cast<VectorBody>(Body)>);
    }
    return row;
  }

  // The constructor (tp_new). Its literal names the class and its
  // parameters, "Widget(value)", and heads the class docstring.
  template <FixedString Sig, NewBody Body>
  static MemberRow constructor() {
    using S = Signature<Owner, Sig, "__new__">;
    static_assert(S::parsed.receiver == Receiver::None, "a constructor signature takes no $self or $cls");
    MemberRow row;
    row.kind = MemberKind::Slot;
    row.slot = Py_tp_new;
    row.spec = &S::spec;
    row.function = reinterpret_cast<void*>(&new_shim<S::spec, Body>);
    return row;
  }
};

inline MemberRow getter(const char* name, GetterBody body, const char* doc = nullptr) {
  MemberRow row;
  row.kind = MemberKind::Getter;
  row.name = name;
  row.getter = body;
  row.doc = doc;
  return row;
}

inline MemberRow setter(const char* name, SetterBody body) {
  MemberRow row;
  row.kind = MemberKind::Setter;
  row.name = name;
  row.setter = body;
  return row;
}

inline MemberRow class_attribute(const char* name, ClassAttrBody body) {
  MemberRow row;
  row.kind = MemberKind::ClassAttribute;
  row.name = name;
  row.attribute = body;
  return row;
}

template <class F>
MemberRow slot(int id, F* function) {
  MemberRow row;
  row.kind = MemberKind::Slot;
  row.slot = id;
  row.function = reinterpret_cast<void*>(function);
  return row;
}

// The docstring of a member: its text signature, "--", an empty line, then
// the description. Made once and kept for the life of the process.
const char* member_docstring(std::string_view signature, const char* doc);

// Sets RuntimeError(message) with the pending exception as its cause.
std::unexpected<ErrorSet> raise_chained_runtime_error(std::string_view message) noexcept;

}  // namespace kestrum::py
