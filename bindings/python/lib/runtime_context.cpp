// RuntimeContext: the runtime paths a host supplies.
#include <optional>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"
#include "bindings/python/runtime/launch_inputs.h"

namespace quillmere::python {
namespace {

// Checked only for being absolute: no existence check, no normalisation.
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // Position ties these names to the slots of `given`: index 0 is the current directory, index 1
  // the minimal path. Reordering one means reordering the conversions below.
  static const char* const kNames[] = {"current_directory", "minimal_path"};
  PyObject* given[2];
  std::optional<NativeString> current_directory;
  std::optional<NativeString> minimal_path;
  // The 0 lets both arguments be left out. The chain stops at the first failing step, so later
  // conversions never run over an error that is already set.
  if (!bind_arguments(args, kwargs, "RuntimeContext", kNames, 0, given) ||
      !convert_optional_path(given[0], "current_directory", current_directory) ||
      !convert_optional_path(given[1], "minimal_path", minimal_path)) {
    return nullptr;
  }
  // Both optionals are moved from here on; only `context` may be read afterwards.
  auto context = runtime::make_context(std::move(current_directory), std::move(minimal_path));
  if (!context) return raise_pending(runtime_error_to_pyerr(context.error()));
  // Allocating with the `type` passed in, not the class object below, lets a Python subclass get
  // an instance of its own type.
  return Class<RuntimeContextValue>::allocate(
      type,
      RuntimeContextValue{std::move(context->current_directory), std::move(context->minimal_path)});
}

PyObject* context_current_directory(PyObject* self, void*) noexcept {
  return to_python_path(runtime_context_class.value(self).current_directory);
}

PyObject* context_minimal_path(PyObject* self, void*) noexcept {
  const auto& minimal_path = runtime_context_class.value(self).minimal_path;
  // An absent path is a valid state and reads as `None`, not as an error.
  if (!minimal_path) Py_RETURN_NONE;
  return to_python_path(*minimal_path);
}

// The null setters make both attributes read-only, and the all-null entry ends the table.
PyGetSetDef kGetters[] = {
    {"current_directory", context_current_directory, nullptr, "Absolute process current directory.",
     nullptr},
    {"minimal_path", context_minimal_path, nullptr,
     "Optional absolute replacement for the platform minimal path.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

constinit Class<RuntimeContextValue> runtime_context_class{{
    .name = "RuntimeContext",
    .doc = "RuntimeContext(current_directory=None, minimal_path=None)\n--\n\n"
           "Runtime paths deliberately supplied by the host application.",
    .constructor = context_new,
    .getters = kGetters,
}};

}  // namespace quillmere::python
