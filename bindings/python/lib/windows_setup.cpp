// WindowsSetup: the machine's setup lifecycle, as static methods only. Each
// finds the native resource directory with the interpreter lock held, then
// runs one setup operation with it released.
#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/interruptible.h"
#include "bindings/python/lib/surface.h"
#include "windows/setup/operations.h"
#include "windows/setup/status.h"

namespace quillmere::python {
namespace {

// For a static method Python passes null as the first argument, so the functions below must not
// use it.
constexpr int kStatic = METH_NOARGS | METH_STATIC;

enum class Operation { Install, Verify, Uninstall };

// The defaults with both programs in the resource directory; the state
// directory stays the per-owner default.
PyResult<windows::WindowsSetupOptions> setup_options(const NativeString& directory) {
  // Joins directory and file name, adding a separator only where one is needed: `C:\q` and `C:\q\`
  // both lead to `C:\q\` plus the name, and an empty directory leaves the bare name.
  auto program = [&](std::string_view name) {
    std::string text = directory.wtf8();
    if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
    return *NativeString::from_wtf8(text + std::string(name));
  };
  auto with_helper =
      windows::WindowsSetupOptions{}.with_setup_helper_path(program(windows::kSetupHelperFileName));
  if (!with_helper) return Err(windows_setup_error_from_string(with_helper.error().message()));
  // Builds on the options returned by the first step, so the result carries both paths.
  auto with_runner =
      with_helper->with_command_runner_path(program(windows::kCommandRunnerFileName));
  if (!with_runner) return Err(windows_setup_error_from_string(with_runner.error().message()));
  return std::move(*with_runner);
}

// Runs without the interpreter lock, so a failure is returned as a value for `status` to raise
// later. The name is copied into a string that outlives the options.
PyResult<std::string> windows_setup_status(const NativeString& directory) {
  QM_ASSIGN_OR_RETURN(auto options, setup_options(directory));
  auto status = windows::read_windows_setup_status(options);
  if (!status) return Err(windows_setup_error_from_string(status.error().message()));
  return std::string(status->name());
}

PyResult<void> run_windows_setup_operation(const NativeString& directory, Operation operation) {
  QM_ASSIGN_OR_RETURN(auto options, setup_options(directory));
  // Starts as success; install and verify overwrite it only on failure. Their success values are
  // dropped, as the Python methods return `None`.
  Result<void, windows::WindowsSetupError> done;
  switch (operation) {
    case Operation::Install:
      if (auto installed = windows::install_windows_setup(options); !installed)
        done = Err(std::move(installed).error());
      break;
    case Operation::Verify:
      if (auto verified = windows::verify_windows_setup(options); !verified)
        done = Err(std::move(verified).error());
      break;
    case Operation::Uninstall:
      done = windows::uninstall_windows_setup(options);
      break;
  }
  if (!done) return Err(windows_setup_error_from_string(done.error().message()));
  return {};
}

PyObject* is_supported(PyObject*, PyObject*) noexcept { Py_RETURN_TRUE; }

PyObject* status(PyObject*, PyObject*) noexcept {
  auto directory = native_resource_dir();
  if (!directory) return raise_pending(directory.error());
  // A placeholder that lets the result be declared outside the unlocked scope; it is overwritten
  // before it is read.
  PyResult<std::string> read = Err(PendingError{});
  {
    // The inner scope ends before the result is examined, so the lock is held again when the error
    // is raised or the string is built.
    WithoutInterpreterLock unlocked;
    read = windows_setup_status(*directory);
  }
  if (!read) return raise_pending(read.error());
  return to_python(*read);
}

template <Operation kOperation>
PyObject* operation(PyObject*, PyObject*) noexcept {
  auto directory = native_resource_dir();
  if (!directory) return raise_pending(directory.error());
  // Three outcomes: empty means interrupted with the Python error already set, so null is returned
  // as is; a held error still has to be raised; a held success gives `None`.
  std::optional<PyResult<void>> done;
  {
    WithoutInterpreterLock unlocked;
    // The path is moved into the callable, which then owns all it needs and refers to nothing in
    // this frame. `directory` must not be read after this.
    done = run_interruptibly(unlocked, [directory = std::move(*directory)] {
      return run_windows_setup_operation(directory, kOperation);
    });
  }
  if (!done) return nullptr;
  if (!*done) return raise_pending(done->error());
  Py_RETURN_NONE;
}

PyMethodDef kWindowsSetupMethods[] = {
    {"is_supported", is_supported, kStatic,
     "is_supported()\n--\n\nReturns whether this interpreter runs on Windows."},
    {"install", operation<Operation::Install>, kStatic,
     "install()\n--\n\nInstalls or reconciles the owner-scoped Windows boundary."},
    {"status", status, kStatic,
     "status()\n--\n\nReturns `\"missing\"`, `\"stale\"`, or `\"ready\"` without provisioning."},
    {"verify", operation<Operation::Verify>, kStatic,
     "verify()\n--\n\nVerifies the complete owner-scoped Windows setup."},
    {"uninstall", operation<Operation::Uninstall>, kStatic,
     "uninstall()\n--\n\nRemoves the owner-scoped Windows boundary."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// `NoValue` fits because the methods are all static: there is no state for an instance to hold.
constinit Class<NoValue> windows_setup_class{{
    .name = "WindowsSetup",
    .doc = "Explicit Windows setup operations.",
    .methods = kWindowsSetupMethods,
}};

}  // namespace quillmere::python
