// Quillmere: a resolved runtime and the static configuration checks.
#include <optional>
#include <string>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"
#include "bindings/python/runtime/launch_inputs.h"

namespace quillmere::python {
namespace {

using runtime::ContextPair;

constexpr int kStatic = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

// The context argument as a pair; None or omitted gives the process's.
bool convert_context(PyObject* object, ContextPair& out) {
  if (object == nullptr || object == Py_None) {
    out = runtime::default_context();
    return true;
  }
  if (runtime_context_class.check(object, "context") == nullptr) return false;
  const RuntimeContextValue& context = runtime_context_class.value(object);
  out = {context.current_directory, context.minimal_path};
  return true;
}

PyObject* profile_names(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"toml"};
  PyObject* given[1];
  std::string toml;
  if (!bind_arguments(args, kwargs, "profile_names", kNames, 1, given) ||
      !convert_text(given[0], "toml", toml)) {
    return nullptr;
  }
  // The text as given: one holding only a line end is not empty.
  if (toml.empty())
    return raise_pending(configuration_error_from_message("TOML must not be empty"));
  auto config = runtime::parse_config_text(toml);
  if (!config) return raise_pending(runtime_error_to_pyerr(config.error()));
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [name, profile] : config->profiles) {
    Ref text(to_python(name));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* check_toml(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"toml", "profile_name", "context"};
  PyObject* given[3];
  std::string toml;
  std::optional<std::string> profile_name;
  ContextPair context;
  if (!bind_arguments(args, kwargs, "check_toml", kNames, 1, given) ||
      !convert_text(given[0], "toml", toml) ||
      !convert_optional_text(given[1], "profile_name", profile_name) ||
      !convert_context(given[2], context)) {
    return nullptr;
  }
  auto checked = [&] {
    WithoutInterpreterLock unlocked;
    return runtime::check_profile(toml, profile_name, context);
  }();
  if (!checked) return raise_pending(runtime_error_to_pyerr(checked.error()));
  Py_RETURN_NONE;
}

PyObject* permission_request(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"toml",         "profile_name",    "context",      "tool_id",
                                       "tool_version", "manifest_digest", "config_digest"};
  PyObject* given[7];
  runtime::RequestInputs arguments;
  if (!bind_arguments(args, kwargs, "permission_request", kNames, 1, given) ||
      !convert_text(given[0], "toml", arguments.toml) ||
      !convert_optional_text(given[1], "profile_name", arguments.profile_name) ||
      !convert_context(given[2], arguments.context) ||
      (given[3] != nullptr && !convert_text(given[3], "tool_id", arguments.tool_id)) ||
      (given[4] != nullptr && !convert_text(given[4], "tool_version", arguments.tool_version)) ||
      !convert_optional_text(given[5], "manifest_digest", arguments.manifest_digest) ||
      !convert_optional_text(given[6], "config_digest", arguments.config_digest)) {
    return nullptr;
  }
  auto request = runtime::profile_permission_request(std::move(arguments));
  if (!request) return raise_pending(runtime_error_to_pyerr(request.error()));
  return permission_request_class.create(
      Closable<permissions::PermissionRequest>(std::move(*request)));
}

PyMethodDef kMethods[] = {
    {"profile_names", as_method(profile_names), kStatic,
     "profile_names(toml)\n--\n\nReturns validated profile names in deterministic lexical order."},
    {"permission_request", as_method(permission_request), kStatic,
     "permission_request(toml, profile_name=None, context=None, "
     "tool_id=\"" QUILLMERE_DEFAULT_TOOL_ID "\", tool_version=\"" QUILLMERE_DEFAULT_TOOL_VERSION
     "\", "
     "manifest_digest=None, config_digest=None)\n--\n\n"
     "Returns the shared typed preflight request for a TOML profile."},
    {"check_toml", as_method(check_toml), kStatic,
     "check_toml(toml, profile_name=None, context=None)\n--\n\n"
     "Checks TOML parsing, profile resolution, and policy composition."},
    {"native_target", native_target, METH_NOARGS | METH_STATIC,
     "native_target()\n--\n\nReturns the native resource target selected by this interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

constinit Class<NoValue> quillmere_class{{
    .name = "Quillmere",
    .doc = "A reusable resolved Quillmere runtime.",
    .methods = kMethods,
}};

}  // namespace quillmere::python
