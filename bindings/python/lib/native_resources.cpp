// The native resource target of this build, and the directory that holds
// the two native programs.
#include <array>
#include <string>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"
#include "bindings/python/runtime/native_runtime.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/file.h"

namespace quillmere::python {
namespace {

constexpr const char* kOperatingSystem = "windows";
constexpr const char* kProcessor = "x86_64";

std::string native_target_text() { return std::string(kOperatingSystem) + "-" + kProcessor; }

}  // namespace

PyObject* native_target(PyObject*, PyObject*) noexcept { return to_python(native_target_text()); }

PyResult<void> require_native_resources(const NativeString& directory) {
  for (std::string_view program : {runtime::kSetupHelperProgram, runtime::kCommandRunnerProgram}) {
    NativeString path = policy::join_native_path(directory, NativeString(program));
    auto found = win32::GetFileAttributesExW(path.to_utf16());
    if (!found || (found->file_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Err(
          initialization_error_from_string("missing Quillmere native resource: " + path.display()));
    }
  }
  return {};
}

PyResult<NativeString> native_resource_dir() {
  // Looked up again on every call: a host may set the variable or install
  // the programs between calls.
  Ref module(PyImport_ImportModule("quillmere._quillmere"));
  if (!module) return Err(initialization_error_from_pyerr());
  if (!PyModule_Check(module.get())) {
    Ref name(PyType_GetName(Py_TYPE(module.get())));
    const char* shown = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    PyErr_Clear();
    return Err(initialization_error_from_string(std::string("'") + (shown ? shown : "?") +
                                                "' object is not an instance of 'module'"));
  }
  if (auto given = win32::get_environment_variable(u"QUILLMERE_NATIVE_DIR")) {
    NativeString directory = NativeString::from_utf16(*given);
    auto absolute = runtime::require_absolute_path("QUILLMERE_NATIVE_DIR", directory);
    if (!absolute) return Err(runtime_error_to_pyerr(absolute.error()));
    QM_RETURN_IF_ERROR(require_native_resources(directory));
    return directory;
  }
  Ref file(PyModule_GetFilenameObject(module.get()));
  if (!file) return Err(initialization_error_from_pyerr());
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(file.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return Err(initialization_error_from_message("extension filename is not valid UTF-8"));
  }
  auto package = policy::parent_of(
      policy::ParsedPath(NativeString(std::string_view(utf8, static_cast<std::size_t>(size)))));
  if (!package || package->wtf8().empty()) {
    return Err(initialization_error_from_message("extension has no package directory"));
  }
  NativeString directory =
      policy::join_native_path(policy::join_native_path(*package, NativeString("native")),
                               NativeString(native_target_text()));
  QM_RETURN_IF_ERROR(require_native_resources(directory));
  return directory;
}

}  // namespace quillmere::python
