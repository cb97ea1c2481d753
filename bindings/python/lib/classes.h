// The module's Python classes: heap types made from a PyType_Spec once per
// process, under the module name "quillmere._quillmere". None can be
// subclassed; none has an instance dictionary or weak references; only a
// class given a constructor can be instantiated from Python. An instance
// holds one native value, which it owns.
//
// A class lives in the file of its area:
//
//   PyMethodDef kGrantIdMethods[] = {
//       {"hex", grant_id_hex, METH_NOARGS, "hex($self)\n--\n\nReturns ..."},
//       {"from_hex", as_method(grant_id_from_hex), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
//        "from_hex(value)\n--\n\nParses ..."},
//       {nullptr, nullptr, 0, nullptr}};
//   constinit Class<GrantId> grant_id_class{{.name = "GrantId", .doc = "...",
//                                            .methods = kGrantIdMethods}};
//
//   PyObject* wrapped = grant_id_class.create(std::move(id));  // a new instance
//   GrantId& id = grant_id_class.value(self);                  // inside a method
//   if (!grant_id_class.check(object, "id")) return nullptr;   // an argument
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "bindings/python/lib/python.h"

namespace quillmere::python {

struct ClassSpec {
  const char* name = nullptr;  // short name; the type name is "quillmere._quillmere.{name}"
  // Stored docstring; a class with a constructor begins it with the
  // constructor's text signature, "--" and an empty line.
  const char* doc = nullptr;
  newfunc constructor = nullptr;   // none: not instantiable from Python
  PyMethodDef* methods = nullptr;  // null-terminated
  PyGetSetDef* getters = nullptr;  // read-only attributes, null-terminated
  reprfunc str = nullptr;          // the string conversion, where the class has one
};

// The part of a class that does not depend on its native value.
class ClassObject {
 public:
  constexpr ClassObject(ClassSpec spec, Py_ssize_t basicsize, destructor dealloc)
      : spec_(spec), basicsize_(basicsize), dealloc_(dealloc) {}

  const char* name() const { return spec_.name; }

  // The type object (borrowed), created on first use; nullptr with the Python
  // error set when the interpreter refuses it.
  PyTypeObject* type_object();
  // As type_object(), for callers that cannot report the failure (argument
  // checks, instance creation): prints it and ends the process.
  PyTypeObject* type_object_or_abort();

  // Adds the class to the module under its name; a failed creation becomes a
  // RuntimeError "An error occurred while initializing class {}" whose cause
  // is the original error. Returns -1 on failure.
  int add_to(PyObject* module);

  // Hands the object back when its type is this class, else raises the
  // TypeError "argument '{argument}': '{}' object is not an instance of '{}'"
  // (or "'None' is not an instance of '{}'") and gives nullptr.
  PyObject* check(PyObject* object, const char* argument);

 private:
  PyObject* create_type();

  ClassSpec spec_;
  Py_ssize_t basicsize_;
  destructor dealloc_;
  OnceCell cell_;
};

// The process the calling code runs in: an object made in a process belongs
// to it, and a child forked from it finds objects of its parent's.
std::uint32_t current_process();

// An instance's memory: the object header, the process that made it, then
// the native value.
template <class Value>
struct Instance {
  PyObject_HEAD std::uint32_t owner;
  Value value;
};

// Raises the RuntimeError "{class_name} object was created in the parent
// process" when `object` was inherited through a fork; returns false then.
bool check_own_process(PyObject* object, const char* class_name);

// A class whose instances hold a Value.
template <class Value>
class Class : public ClassObject {
 public:
  constexpr explicit Class(ClassSpec spec)
      : ClassObject(spec, sizeof(Instance<Value>), &deallocate) {}

  // A new instance owning the value; nullptr with the Python error set when
  // allocation fails (the value is dropped then).
  PyObject* create(Value value) { return allocate(type_object_or_abort(), std::move(value)); }

  // The value of an instance of this class (self, or an object check() passed).
  static Value& value(PyObject* object) {
    return reinterpret_cast<Instance<Value>*>(object)->value;
  }

  // As create(), for a constructor (tp_new) given its type by the interpreter.
  static PyObject* allocate(PyTypeObject* type, Value value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    if (object == nullptr) return nullptr;
    reinterpret_cast<Instance<Value>*>(object)->owner = current_process();
    new (&reinterpret_cast<Instance<Value>*>(object)->value) Value(std::move(value));
    return object;
  }

  // Whether the instance was made in another process (a fork's parent).
  static bool inherited(PyObject* object) {
    return reinterpret_cast<Instance<Value>*>(object)->owner != current_process();
  }

 private:
  static void deallocate(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    // What a forked child inherited belongs to its parent: its release there
    // must not end, wait for or give back anything of the parent's (a
    // command, a thread that exists only there, a lock), so the child's copy
    // of the value is left as it is.
    if (!inherited(object)) reinterpret_cast<Instance<Value>*>(object)->value.~Value();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(object);
    Py_DECREF(type);  // instances of heap types own a reference to their type
  }
};

// A METH_VARARGS | METH_KEYWORDS (or METH_NOARGS) wrapper as a method-table
// entry: PyObject* wrapper(PyObject* self, PyObject* args, PyObject* kwargs) noexcept.
template <class Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The value of a class whose native record arrives with its methods.
struct NoValue {};

// Who is using a closable object: any number of methods at once (shared), or
// close alone (exclusive). A store method keeps its objects in shared use
// while it runs without the interpreter lock, so a close from another thread
// fails instead of pulling the record away from under the call.
class AccessFlag {
 public:
  AccessFlag() = default;
  // A value moved into a new instance starts unused.
  AccessFlag(AccessFlag&&) noexcept {}
  AccessFlag& operator=(AccessFlag&&) = delete;

  bool try_share() {
    int state = state_.load(std::memory_order_relaxed);
    do {
      if (state < 0) return false;
    } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
    return true;
  }
  void unshare() { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void unexclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int> state_{0};  // > 0: shared users; -1: exclusive
};

// Raises the RuntimeError of an object already in use; returns false.
bool raise_in_use(const char* class_name);

// Shared use of a closable object for the guard's scope; when the object is
// in exclusive use the guard is empty and the RuntimeError is set.
class SharedAccess {
 public:
  SharedAccess(AccessFlag& flag, const char* class_name) {
    if (flag.try_share()) {
      flag_ = &flag;
    } else {
      raise_in_use(class_name);
    }
  }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;
  ~SharedAccess() {
    if (flag_ != nullptr) flag_->unshare();
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  AccessFlag* flag_ = nullptr;
};

// A closable object: its record, absent once closed, and its access flag.
template <class T>
struct Closable {
  std::optional<T> value;
  AccessFlag access;

  Closable() = default;
  explicit Closable(T record) : value(std::move(record)) {}
  Closable(Closable&&) noexcept = default;

  // close(): empties the slot under exclusive use; closing twice does nothing.
  bool close(const char* class_name) {
    if (!access.try_exclusive()) return raise_in_use(class_name);
    value.reset();
    access.unexclusive();
    return true;
  }
};

// Adds an object to the module under a name and appends the name to the
// module's __all__ (made on first use). Steals nothing. Returns -1 on failure.
int add_to_module(PyObject* module, const char* name, PyObject* object);

// The shared methods of the closable classes: close(), __enter__() and
// __exit__(_ty, _value, _traceback), which closes and returns False.
PyObject* enter_self(PyObject* self, PyObject* unused) noexcept;
bool bind_exit_arguments(PyObject* args, PyObject* kwargs);

}  // namespace quillmere::python
