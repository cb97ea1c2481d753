#include "bindings/python/lib/errors.h"

#include <optional>

namespace quillmere::python {
namespace {

struct ExceptionSpec {
  const char* name;
  const char* doc;
  std::optional<ExceptionType> base;  // none: the built-in Exception
};

using enum ExceptionType;

constexpr std::array<ExceptionSpec, kExceptionTypeCount> kExceptions = {{
    {"QuillmereError", "Base class for errors raised by Quillmere.", std::nullopt},
    {"QuillmereConfigurationError", "The TOML configuration or runtime context is invalid.",
     QuillmereError},
    {"QuillmereInitializationError", "The native Quillmere backend could not be initialized.",
     QuillmereError},
    {"QuillmereLaunchError", "The native sandbox process could not be launched.", QuillmereError},
    {"QuillmerePermissionError",
     "The trusted preflight grant was missing, invalid, expired, or insufficient.", QuillmereError},
    {"QuillmereStoreError",
     "The host-owned permission store could not complete the requested operation.",
     QuillmerePermissionError},
    {"QuillmereStorePathError", "The persistent permission store path is invalid.",
     QuillmereStoreError},
    {"QuillmereGrantNotFoundError", "The requested persistent permission grant was not found.",
     QuillmereStoreError},
    {"QuillmereListingSnapshotExpiredError",
     "The permission listing changed before the next page was requested.", QuillmereStoreError},
    {"QuillmereInvalidGrantIdError", "The persistent permission grant ID is invalid.",
     QuillmereStoreError},
    {"QuillmereInvalidCursorError", "The persistent permission listing cursor is invalid.",
     QuillmereStoreError},
    {"QuillmereInvalidPageSizeError", "The persistent permission page size is invalid.",
     QuillmereStoreError},
    {"QuillmereStoreLockedError", "The persistent permission store lock could not be acquired.",
     QuillmereStoreError},
    {"QuillmereStoreReadError", "The persistent permission store could not be read.",
     QuillmereStoreError},
    {"QuillmereStoreWriteError", "The persistent permission store could not be written.",
     QuillmereStoreError},
    {"QuillmereStoreFormatError", "The persistent permission store has an invalid format.",
     QuillmereStoreError},
    {"QuillmereProcessError", "A sandbox process lifecycle operation failed.", QuillmereError},
    {"QuillmereStreamError", "A sandbox standard stream operation failed.", QuillmereError},
    {"QuillmereWindowsSetupError", "Windows setup provisioning or verification failed.",
     QuillmereError},
    {"UnsupportedPlatformError",
     "The requested Quillmere operation is unavailable on this platform.", QuillmereError},
}};

constinit OnceCell exception_cells[kExceptionTypeCount];

PyObject* create_exception_type(const ExceptionSpec& spec) {
  PyObject* base = spec.base ? exception_type(*spec.base) : PyExc_Exception;
  if (base == nullptr) return nullptr;
  std::string qualified = std::string("quillmere._quillmere.") + spec.name;
  return PyErr_NewExceptionWithDoc(qualified.c_str(), spec.doc, base, nullptr);
}

}  // namespace

const char* exception_name(ExceptionType type) {
  return kExceptions[static_cast<std::size_t>(type)].name;
}

PyObject* exception_type(ExceptionType type) {
  const auto index = static_cast<std::size_t>(type);
  return exception_cells[index].get_or_create(
      [&] { return create_exception_type(kExceptions[index]); });
}

PyObject* raise_pending(const PendingError& error) {
  PyObject* type = exception_type(error.type);
  if (type == nullptr) return nullptr;
  Ref message(PyUnicode_DecodeUTF8(error.message.data(),
                                   static_cast<Py_ssize_t>(error.message.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

PendingError initialization_error_from_pyerr() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  Ref type(raw_type), value(raw_value), traceback(raw_traceback);

  std::string text = "<unknown error>";
  if (type && PyType_Check(type.get())) {
    Ref name(PyType_GetName(reinterpret_cast<PyTypeObject*>(type.get())));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (utf8 != nullptr) text = utf8;
    PyErr_Clear();
  }
  Ref shown(value ? PyObject_Str(value.get()) : nullptr);
  const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), nullptr) : nullptr;
  if (utf8 != nullptr) {
    text += ": ";
    text += utf8;
  } else {
    text += ": <exception str() failed>";
  }
  PyErr_Clear();
  return {QuillmereInitializationError, std::move(text)};
}

}  // namespace quillmere::python
