// Quillmere: a resolved runtime and the static configuration checks.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/interruptible.h"
#include "bindings/python/lib/surface.h"
#include "bindings/python/runtime/launch_inputs.h"
#include "bindings/python/runtime/native_runtime.h"
#include "policy/path.h"

namespace quillmere::python {
namespace {

using runtime::ContextPair;
using runtime::NativeRuntime;

// Binds the resolved runtime to Python: building it from TOML text or a file, launching processes
// from it and closing it, plus static checks that need no runtime. Both constructors convert their
// arguments into native values and meet in create_runtime_from_toml, which builds the runtime and
// stores it behind a shared pointer. A launch copies that pointer, so a concurrent close cannot
// take the runtime away from it. Native failures come back as values and become Python exceptions
// only where the interpreter lock is held.
constexpr int kStatic = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

// The context argument as a pair; None or omitted gives the process's.
bool convert_context(PyObject* object, ContextPair& out) {
  if (object == nullptr || object == Py_None) {
    out = runtime::default_context();
    return true;
  }
  // A failed check has set the Python error, so callers just return null when this gives false.
  if (runtime_context_class.check(object, "context") == nullptr) return false;
  const RuntimeContextValue& context = runtime_context_class.value(object);
  out = {context.current_directory, context.minimal_path};
  return true;
}

// The context argument when one was given.
bool convert_optional_context(PyObject* object, std::optional<ContextPair>& out) {
  if (object == nullptr || object == Py_None) return true;
  // The optional stays empty when no context was given, which lets each caller choose its own
  // default: from_toml takes the process's context, from_toml_file the directory of the file.
  out.emplace();
  return convert_context(object, *out);
}

// A grant or request argument: None, omitted, or an object of the class.
bool convert_optional_record(PyObject* object, ClassObject& type, const char* argument,
                             PyObject*& out) {
  // A null out is ambiguous on its own: with true it means that nothing was given, with false that
  // the type was wrong. The pointer is borrowed, and the arguments of the running call keep the
  // object alive.
  out = nullptr;
  if (object == nullptr || object == Py_None) return true;
  out = type.check(object, argument);
  return out != nullptr;
}

PendingError runtime_failure_to_pyerr(const runtime::RuntimeFailure& failure) {
  using Kind = runtime::RuntimeFailure::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added. Permission leaves the switch and uses the final return, which also gives
  // the function a value on every path.
  switch (failure.kind) {
    case Kind::Configuration:
      return configuration_error_from_message(failure.message);
    case Kind::Initialization:
      return initialization_error_from_message(failure.message);
    case Kind::Launch:
      return launch_error_from_message(failure.message);
    case Kind::Permission:
      break;
  }
  return permission_error_from_message(failure.message);
}

// The arguments after the text of from_toml and from_toml_file.
struct RuntimeArguments {
  std::optional<std::string> profile_name;
  std::optional<ContextPair> context;
  // Borrowed pointers, null when not given. They are good only during the call that supplied them,
  // and the native records are copied out before the build starts.
  PyObject* grant = nullptr;
  PyObject* request = nullptr;
};

bool convert_runtime_arguments(PyObject* const* given, RuntimeArguments& out) {
  // given must point at four slots in the order of kRuntimeNames. The chain stops at the first
  // failure, so only that argument's error is set.
  return convert_optional_text(given[0], "profile_name", out.profile_name) &&
         convert_optional_context(given[1], out.context) &&
         convert_optional_record(given[2], permission_grant_class, "grant", out.grant) &&
         convert_optional_record(given[3], permission_request_class, "request", out.request);
}

PyObject* create_runtime_from_toml(std::string toml, RuntimeArguments arguments) {
  // Normalising comes before the test for emptiness, so text that is reduced to nothing by it is
  // refused as well. profile_names tests the raw text instead.
  std::string text = runtime::normalize_line_endings(std::move(toml));
  if (text.empty()) {
    return raise_pending(configuration_error_from_message("TOML must not be empty"));
  }
  ContextPair context =
      arguments.context ? std::move(*arguments.context) : runtime::default_context();
  auto resources = native_resource_dir();
  if (!resources) return raise_pending(resources.error());
  // Grant and request start out empty and are filled in below, since opening them can fail and has
  // to happen under the interpreter lock.
  runtime::RuntimeBuildInput input{
      .grant = std::nullopt,
      .config_text = std::move(text),
      .current_directory = std::move(context.current_directory),
      .resource_directory = std::move(*resources),
      .profile_name = std::move(arguments.profile_name),
      .minimal_path = std::move(context.minimal_path),
      .request = std::nullopt,
  };
  // Copies: the host's objects are neither changed nor kept, and a closed
  // one is refused even where the profile would ignore it.
  if (arguments.grant != nullptr) {
    auto grant = open_grant(arguments.grant);
    if (!grant) return nullptr;
    input.grant = *grant;
  }
  if (arguments.request != nullptr) {
    auto request = open_request(arguments.request);
    if (!request) return nullptr;
    input.request = *request;
  }
  // The build owns its whole input and touches no Python object, so it can run unlocked. The
  // failure is converted after the lambda, when the lock is held again.
  auto built = [&] {
    WithoutInterpreterLock unlocked;
    return NativeRuntime::build(std::move(input), runtime::create_windows_backend);
  }();
  if (!built) return raise_pending(runtime_failure_to_pyerr(built.error()));
  // The runtime is shared so that launch can hold a reference of its own beyond a close.
  return quillmere_class.create(
      QuillmereValue(std::make_shared<const NativeRuntime>(std::move(built).value())));
}

// The order must match the slots read by convert_runtime_arguments. Both constructors append these
// names after their first argument.
constexpr const char* const kRuntimeNames[] = {"profile_name", "context", "grant", "request"};

PyObject* from_toml(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"toml", kRuntimeNames[0], kRuntimeNames[1], kRuntimeNames[2],
                                       kRuntimeNames[3]};
  PyObject* given[5];
  std::string toml;
  RuntimeArguments arguments;
  // The 1 makes only the first argument required. The shared converter receives given + 1, so its
  // slot 0 is profile_name.
  if (!bind_arguments(args, kwargs, "from_toml", kNames, 1, given) ||
      !convert_text(given[0], "toml", toml) || !convert_runtime_arguments(given + 1, arguments)) {
    return nullptr;
  }
  return create_runtime_from_toml(std::move(toml), std::move(arguments));
}

PyObject* from_toml_file(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"file", kRuntimeNames[0], kRuntimeNames[1], kRuntimeNames[2],
                                       kRuntimeNames[3]};
  PyObject* given[5];
  NativeString file;
  RuntimeArguments arguments;
  if (!bind_arguments(args, kwargs, "from_toml_file", kNames, 1, given) ||
      !convert_path(given[0], "file", file) || !convert_runtime_arguments(given + 1, arguments)) {
    return nullptr;
  }
  // A relative path is refused before the file system is touched, so the result does not depend on
  // the process's current directory.
  auto absolute = runtime::require_absolute_path("file", file);
  if (!absolute) return raise_pending(runtime_error_to_pyerr(absolute.error()));
  auto text = [&] {
    WithoutInterpreterLock unlocked;
    return runtime::read_toml_file(file);
  }();
  if (!text) return raise_pending(configuration_error_from_string(std::move(text).error()));
  // Relative workspace roots resolve against the file's directory.
  if (!arguments.context) {
    // For C:\work\app.toml the current directory becomes C:\work. A path without a parent stands
    // for itself. A context given by the caller is used whole, and the file's directory then plays
    // no part.
    arguments.context =
        ContextPair{policy::parent_of(policy::ParsedPath(file)).value_or(file), std::nullopt};
  }
  return create_runtime_from_toml(std::move(text).value(), std::move(arguments));
}

PyObject* launch(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const kNames[] = {"argv"};
  PyObject* given[1];
  std::vector<NativeString> argv;
  // An omitted argv, None and an empty sequence all leave the vector empty, so the native launch
  // cannot tell them apart.
  if (!bind_arguments(args, kwargs, "launch", kNames, 0, given) ||
      (given[0] != nullptr && given[0] != Py_None &&
       !convert_text_sequence(given[0], "argv", argv))) {
    return nullptr;
  }
  if (!check_own_process(self, "Quillmere")) return nullptr;
  // The slot is held only to copy the reference: a close meanwhile lets this
  // launch finish with the runtime it holds.
  std::shared_ptr<const NativeRuntime> runtime;
  {
    // The access scope ends with this block. Holding it through the launch would tie up the slot
    // for as long as the process takes to start.
    QuillmereValue& slot = quillmere_class.value(self);
    SharedAccess access(slot.access, "Quillmere");
    if (!access) return nullptr;
    // The slot is tested only after access was granted, so the test and the copy below see the
    // same state.
    if (!slot.value) return raise_pending(launch_error_from_message("runtime is closed"));
    runtime = *slot.value;
  }
  auto process = [&] {
    WithoutInterpreterLock unlocked;
    // The work gets its own runtime reference and argv by move and refers to no local of this
    // function. The unlocked scope is passed along so that signals can be checked while the launch
    // is under way.
    return run_interruptibly(unlocked, [runtime = std::move(runtime), argv = std::move(argv)] {
      return NativeRuntime::launch(runtime, argv);
    });
  }();
  // Two kinds of failure are told apart: an empty outer result means a Python exception is already
  // set, while an inner error is a runtime failure that still has to be converted.
  if (!process) return nullptr;
  if (!*process) return raise_pending(runtime_failure_to_pyerr(process->error()));
  return sandbox_process_class.create(SandboxProcessValue{std::move(*process).value()});
}

// A forked child's close of its parent's runtime lets go of nothing.
bool close_runtime(PyObject* self) {
  // The inherited test short-circuits, so a forked child reports success without calling close on
  // the slot.
  return quillmere_class.inherited(self) || quillmere_class.value(self).close("Quillmere");
}

PyObject* close(PyObject* self, PyObject*) noexcept {
  if (!close_runtime(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* exit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  // Bad arguments stop the chain before the close. On success False is returned, so an exception
  // from the with body carries on.
  if (!bind_exit_arguments(args, kwargs) || !close_runtime(self)) return nullptr;
  Py_RETURN_FALSE;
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
  // The names are not sorted here. The order promised in the docstring rests on the iteration
  // order of config->profiles.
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
    // The check works on converted native copies, so other Python threads can run meanwhile.
    // Success gives None, and a problem found in the configuration is raised.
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
  // An omitted tool_id or tool_version leaves the value that RequestInputs starts with. An
  // explicit None is not an omission for these two and goes to convert_text, while profile_name
  // and the digests accept it.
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
  // The request is wrapped in Closable, so the caller can close it independently of any runtime
  // built from it.
  return permission_request_class.create(
      Closable<permissions::PermissionRequest>(std::move(*request)));
}

// The default tool values in the permission_request signature are joined in from macros at compile
// time, so the help text follows them. kStatic entries take no instance, while launch and __exit__
// receive one and so spell out their flags without METH_STATIC.
PyMethodDef kMethods[] = {
    {"from_toml", as_method(from_toml), kStatic,
     "from_toml(toml, profile_name=None, context=None, grant=None, request=None)\n--\n\n"
     "Creates a native runtime from TOML and the selected profile."},
    {"from_toml_file", as_method(from_toml_file), kStatic,
     "from_toml_file(file, profile_name=None, context=None, grant=None, request=None)\n--\n\n"
     "Reads a TOML file and creates a runtime using its parent directory."},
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
    {"launch", as_method(launch), METH_VARARGS | METH_KEYWORDS,
     "launch($self, argv=None)\n--\n\n"
     "Launches the profile command, or an explicit argv when supplied."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\nReleases the runtime handle. Existing process objects remain owned "
     "by\ntheir own native child boundary."},
    {"__enter__", enter_self, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No constructor is given here: from_toml and from_toml_file create the instances, once a runtime
// has been built.
constinit Class<QuillmereValue> quillmere_class{{
    .name = "Quillmere",
    .doc = "A reusable resolved Quillmere runtime.",
    .methods = kMethods,
}};

}  // namespace quillmere::python
