#include "bindings/python/lib/classes.h"

#include <string>
#include <vector>

#include "bindings/python/lib/arguments.h"

namespace quillmere::python {

PyObject* ClassObject::create_type() {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)});
  if (spec_.doc != nullptr && spec_.doc[0] != '\0') {
    slots.push_back({Py_tp_doc, const_cast<char*>(spec_.doc)});
  }
  if (spec_.constructor != nullptr)
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec_.constructor)});
  if (spec_.methods != nullptr) slots.push_back({Py_tp_methods, spec_.methods});
  if (spec_.getters != nullptr) slots.push_back({Py_tp_getset, spec_.getters});
  if (spec_.str != nullptr) slots.push_back({Py_tp_str, reinterpret_cast<void*>(spec_.str)});
  slots.push_back({0, nullptr});

  // Never Py_TPFLAGS_BASETYPE: the classes cannot be subclassed.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec_.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  // The interpreter may keep pointing at the name: it lives as long as the type.
  auto* qualified = new std::string(std::string("quillmere._quillmere.") + spec_.name);
  PyType_Spec type_spec = {qualified->c_str(), static_cast<int>(basicsize_), 0, flags,
                           slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) delete qualified;
  return type;
}

PyTypeObject* ClassObject::type_object() {
  return reinterpret_cast<PyTypeObject*>(cell_.get_or_create([this] { return create_type(); }));
}

PyTypeObject* ClassObject::type_object_or_abort() {
  PyTypeObject* type = type_object();
  if (type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    std::string message = std::string("failed to create type object for `") + spec_.name + "`";
    Py_FatalError(message.c_str());
  }
  return type;
}

int ClassObject::add_to(PyObject* module) {
  PyTypeObject* type = type_object();
  if (type == nullptr) {
    PyObject *cause_type, *cause, *traceback;
    PyErr_Fetch(&cause_type, &cause, &traceback);
    PyErr_NormalizeException(&cause_type, &cause, &traceback);
    if (traceback != nullptr && cause != nullptr) PyException_SetTraceback(cause, traceback);
    Py_XDECREF(cause_type);
    Py_XDECREF(traceback);
    Ref error(PyObject_CallFunction(
        PyExc_RuntimeError, "s",
        (std::string("An error occurred while initializing class ") + spec_.name).c_str()));
    if (!error) {
      Py_XDECREF(cause);
      return -1;
    }
    PyException_SetCause(error.get(), cause);  // steals the cause
    PyErr_SetObject(PyExc_RuntimeError, error.get());
    return -1;
  }
  return add_to_module(module, spec_.name, reinterpret_cast<PyObject*>(type));
}

PyObject* ClassObject::check(PyObject* object, const char* argument) {
  PyTypeObject* type = type_object_or_abort();
  if (Py_TYPE(object) == type) return object;
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of '%s'", argument,
                 spec_.name);
  } else {
    Ref name(PyType_GetName(Py_TYPE(object)));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not an instance of '%s'", argument,
                 name.get(), spec_.name);
  }
  return nullptr;
}

bool check_own_process(PyObject* object, const char* class_name) {
  if (reinterpret_cast<Instance<NoValue>*>(object)->owner == current_process()) return true;
  PyErr_Format(PyExc_RuntimeError, "%s object was created in the parent process", class_name);
  return false;
}

bool raise_in_use(const char* class_name) {
  PyErr_Format(PyExc_RuntimeError, "%s object is already in use", class_name);
  return false;
}

int add_to_module(PyObject* module, const char* name, PyObject* object) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, object);
}

PyObject* enter_self(PyObject* self, PyObject*) noexcept { return Ref::borrow(self).release(); }

bool bind_exit_arguments(PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"_ty", "_value", "_traceback"};
  PyObject* given[3];
  return bind_arguments(args, kwargs, "__exit__", kNames, 3, given);
}

}  // namespace quillmere::python
