#include "bindings/python/lib/errors.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/error_list.h"

namespace quillmere::python {
namespace {

struct ExceptionSpec {
  const char* name;
  const char* doc;
  std::optional<ExceptionType> base;  // none: the built-in Exception
};

using enum ExceptionType;

// The base named in the list; none for Python's built-in Exception. A name
// that is not in the list fails the compilation of the table.
constexpr std::optional<ExceptionType> base_named(std::string_view name) {
  if (name == "Exception") return std::nullopt;
  constexpr std::string_view kNames[] = {QM_PYTHON_EXCEPTION_TYPES(QM_KIND_NAME)};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<ExceptionType>(i);
  }
  throw "an exception base that is not in the list";
}

#define QM_EXCEPTION_SPEC(Name, base, doc) {#Name, doc, base_named(#base)},
constexpr ExceptionSpec kExceptions[] = {QM_PYTHON_EXCEPTION_TYPES(QM_EXCEPTION_SPEC)};
#undef QM_EXCEPTION_SPEC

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
