// The native resource target of this build, and the directory of the two
// native programs.
#include <string>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"
#include "win32/constants.h"
#include "win32/environment.h"
#include "windows/setup/options.h"
#include "windows/setup/state_directory.h"

namespace quillmere::python {
namespace {

constexpr const char* kOperatingSystem = "windows";
constexpr const char* kProcessor = "x86_64";
constexpr std::u16string_view kNativeDirVariable = u"QUILLMERE_NATIVE_DIR";

// Gives `windows-x86_64`, both the answer of native_target() and the name of the directory that
// native_resource_dir looks for under `native`.
std::string target_name() { return std::string(kOperatingSystem) + "-" + kProcessor; }

std::u16string joined(std::u16string directory, std::string_view name) {
  // An empty directory gets no separator, since a leading backslash would make the name a path
  // from the root of the current drive.
  if (!directory.empty() && directory.back() != u'\\' && directory.back() != u'/')
    directory += u'\\';
  return directory + utf8_to_utf16(name);
}

// "'{}' object is not an instance of '{}'", as the binding's conversions say.
PendingError not_a_module(PyObject* object) {
  // The name is copied into a std::string before `name` lets go of the object that owns the text.
  // A failed lookup becomes `?` and its Python error is cleared, because the failure reported here
  // is the PendingError.
  auto name_of = [](PyTypeObject* type) {
    Ref name(PyType_GetName(type));
    const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!text) PyErr_Clear();
    return std::string(text ? text : "?");
  };
  return initialization_error_from_string("'" + name_of(Py_TYPE(object)) +
                                          "' object is not an instance of '" +
                                          name_of(&PyModule_Type) + "'");
}

}  // namespace

PyObject* native_target(PyObject*, PyObject*) noexcept { return to_python(target_name()); }

PyResult<void> require_native_resources(const NativeString& directory) {
  // Stops at the first program that is missing, so the message names one path even when both are
  // absent.
  for (std::string_view name : {windows::kSetupHelperFileName, windows::kCommandRunnerFileName}) {
    NativeString path = NativeString::from_utf16(joined(directory.to_utf16(), name));
    if (!windows::is_setup_resource_file(path))
      return Err(
          initialization_error_from_string("missing Quillmere native resource: " + path.display()));
  }
  return {};
}

PyResult<NativeString> native_resource_dir() {
  // Comes before either way of finding the directory, so a failed import is reported even when the
  // environment variable is set.
  Ref module(PyImport_ImportModule("quillmere._quillmere"));
  if (!module) return Err(initialization_error_from_pyerr());
  if (!PyModule_Check(module.get())) return Err(not_a_module(module.get()));

  // Set, even to nothing, it is the directory itself.
  if (auto value = win32::get_environment_variable(kNativeDirVariable)) {
    NativeString directory = NativeString::from_utf16(*value);
    // Once the variable is set there is no fallback to the package directory: a relative value or
    // a missing program is an error.
    if (auto absolute = runtime::require_absolute_path("QUILLMERE_NATIVE_DIR", directory);
        !absolute) {
      return Err(runtime_error_to_pyerr(absolute.error()));
    }
    QM_RETURN_IF_ERROR(require_native_resources(directory));
    return directory;
  }

  // The extension file as the platform layer names it (a Windows path), from
  // the address of one of its own functions.
  auto file = win32::module_file_name(reinterpret_cast<const void*>(&native_target));
  if (!file) {
    return Err(initialization_error_from_string("failed to locate the extension file: " +
                                                win32::system_message(file.error())));
  }
  // Windows file names may hold unpaired surrogates, which have no UTF-8 form, so the name is
  // checked before it is cut up and converted.
  if (!is_valid_utf16(*file))
    return Err(initialization_error_from_message("extension filename is not valid UTF-8"));
  std::size_t separator = file->find_last_of(u"\\/");
  if (separator == std::u16string::npos || separator + 1 == file->size())
    return Err(initialization_error_from_message("extension has no package directory"));
  // A drive root keeps its separator.
  const bool at_root = separator == 2 && (*file)[1] == u':';
  // For `C:\pkg\x.pyd` the separator is at 6 and the package is `C:\pkg`; for `C:\x.pyd` it is at
  // 2 and the package is `C:\`. The first then leads to `C:\pkg\native\windows-x86_64`.
  std::u16string package = file->substr(0, at_root ? separator + 1 : separator);
  NativeString directory =
      NativeString::from_utf16(joined(joined(package, "native"), target_name()));
  QM_RETURN_IF_ERROR(require_native_resources(directory));
  return directory;
}

}  // namespace quillmere::python
