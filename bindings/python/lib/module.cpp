// The extension module quillmere._quillmere: its one export, its definition
// for multi-phase initialisation and the module body that registers the
// classes, the module function and the exception types.
#include <array>

#include "bindings/python/lib/errors.h"
#include "bindings/python/lib/surface.h"
#include "win32/environment.h"

namespace quillmere::python {
namespace {

PyMethodDef kNativeTarget = {"native_target", native_target, METH_NOARGS,
                             "native_target()\n--\n\n"};

// In registration order.
ClassObject* const kClasses[] = {
    &quillmere_class,          &runtime_context_class,
    &sandbox_process_class,    &process_result_class,
    &windows_setup_class,      &permission_request_class,
    &local_ipc_endpoint_class, &grant_id_class,
    &grant_page_cursor_class,  &grant_summary_class,
    &grant_page_class,         &revoke_result_class,
    &permission_grant_class,   &permission_approver_class,
    &permission_store_class,
};

int init_module(PyObject* module) noexcept {
  for (ClassObject* type : kClasses) {
    if (type->add_to(module) < 0) return -1;
  }
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref function(PyCFunction_NewEx(&kNativeTarget, module, module_name.get()));
  if (!function || add_to_module(module, "native_target", function.get()) < 0) return -1;
  for (std::size_t i = 0; i < kExceptionTypeCount; ++i) {
    auto type = static_cast<ExceptionType>(i);
    PyObject* exception = exception_type(type);
    if (exception == nullptr || add_to_module(module, exception_name(type), exception) < 0) {
      return -1;
    }
  }
  return 0;
}

// noexcept: a C++ failure never unwinds into the interpreter; it ends the process.
int execute(PyObject* module) noexcept {
  // The types and cached imports are process-wide and belong to the first
  // interpreter that made them: in another, pathlib.Path results would be of
  // a foreign interpreter's class. The main interpreter's id is 0.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError, "quillmere._quillmere loads only in the main interpreter");
    return -1;
  }
  if (!PyModule_Check(module)) {
    Ref name(PyType_GetName(Py_TYPE(module)));
    if (name) {
      PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'module'", name.get());
    }
    return -1;
  }
  return init_module(module);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&execute)},
#if !defined(Py_LIMITED_API) && defined(Py_mod_gil)
    // The free-threaded build: the module keeps no state the lock guards.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_quillmere",
    "Registers the extension module and its structured errors.",
    0,  // no per-module state: the types are process-wide
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

std::uint32_t current_process() { return win32::GetCurrentProcessId(); }

}  // namespace quillmere::python

PyMODINIT_FUNC PyInit__quillmere() noexcept {
  return PyModuleDef_Init(&quillmere::python::kModule);
}
