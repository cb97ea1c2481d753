// Test access to the binding layer: each function converts its arguments
// with the converters the method wrappers use and gives back what they made,
// or raises what the error mapping raises.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/classes.h"
#include "bindings/python/lib/errors.h"

namespace quillmere::python {
namespace {

Class<NoValue> request_class{{.name = "PermissionRequest", .doc = "probe"}};

PyObject* wtf8_bytes(const NativeString& native) {
  return PyBytes_FromStringAndSize(native.wtf8().data(),
                                   static_cast<Py_ssize_t>(native.wtf8().size()));
}

// One required argument named `value`.
PyObject* single(PyObject* args, PyObject* kwargs, const char* function) {
  static const char* const kNames[] = {"value"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, function, kNames, 1, given)) return nullptr;
  return given[0];
}

PyObject* native(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "native");
  NativeString out;
  if (value == nullptr || !convert_native_string(value, "value", out)) return nullptr;
  return wtf8_bytes(out);
}

PyObject* native_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "native_roundtrip");
  NativeString out;
  if (value == nullptr || !convert_native_string(value, "value", out)) return nullptr;
  return to_python(out);
}

PyObject* text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"value", "other"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "text", kNames, 1, given)) return nullptr;
  std::string value;
  std::optional<std::string> other;
  if (!convert_text(given[0], "value", value) || !convert_optional_text(given[1], "other", other)) {
    return nullptr;
  }
  Ref first(to_python(value));
  Ref second(other ? to_python(*other) : Ref::borrow(Py_None).release());
  if (!first || !second) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
}

PyObject* path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"value"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, "path", kNames, 0, given)) return nullptr;
  std::optional<NativeString> out;
  if (!convert_optional_path(given[0], "value", out)) return nullptr;
  if (!out) Py_RETURN_NONE;
  return to_python_path(*out);
}

template <class Int>
PyObject* integer(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "integer");
  Int out{};
  if (value == nullptr || !convert_int(value, "value", out)) return nullptr;
  if constexpr (std::is_signed_v<Int>) {
    return PyLong_FromLongLong(out);
  } else {
    return PyLong_FromUnsignedLongLong(out);
  }
}

PyObject* argv(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "argv");
  std::vector<NativeString> out;
  if (value == nullptr || !convert_text_sequence(value, "value", out)) return nullptr;
  Ref list(PyList_New(0));
  for (const NativeString& item : out) {
    Ref text(to_python(item));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* data(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "data");
  std::vector<std::uint8_t> out;
  if (value == nullptr || !convert_bytes(value, "value", out)) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                   static_cast<Py_ssize_t>(out.size()));
}

PyObject* request(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, "request", kNames, 1, given)) return nullptr;
  if (request_class.check(given[0], "request") == nullptr) return nullptr;
  Py_RETURN_TRUE;
}

PyObject* request_type(PyObject*, PyObject*) {
  return Ref::borrow(reinterpret_cast<PyObject*>(request_class.type_object())).release();
}

PyObject* make_request(PyObject*, PyObject*) { return request_class.create(NoValue{}); }

PyObject* raise_error(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"type", "message"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "raise_error", kNames, 2, given)) return nullptr;
  std::size_t type = 0;
  std::string message;
  if (!convert_int(given[0], "type", type) || !convert_text(given[1], "message", message)) {
    return nullptr;
  }
  if (type >= kExceptionTypeCount) return raise_narrowing_overflow("type"), nullptr;
  return raise_pending({static_cast<ExceptionType>(type), message});
}

// A store error of the variant at that position, with its display text.
struct FakeStoreError {
  enum class Kind : std::size_t {} kind;
  std::string text;
  std::string display() const { return text; }
};

PyObject* store_error(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"variant", "display"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "store_error", kNames, 2, given)) return nullptr;
  std::size_t variant = 0;
  std::string display;
  if (!convert_int(given[0], "variant", variant) || !convert_text(given[1], "display", display)) {
    return nullptr;
  }
  if (variant >= kStoreErrorExceptions.size()) return raise_narrowing_overflow("variant"), nullptr;
  return raise_pending(
      store_error_to_pyerr(FakeStoreError{static_cast<FakeStoreError::Kind>(variant), display}));
}

PyObject* closed(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "closed");
  std::string subject;
  if (value == nullptr || !convert_text(value, "value", subject)) return nullptr;
  return raise_pending(closed_object_error(subject));
}

// Raises the given exception, then reports it as an initialization error.
PyObject* initialization_from(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "initialization_from");
  if (value == nullptr) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  return raise_pending(initialization_error_from_pyerr());
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kFunctions[] = {
    {"native", as_method(native), kArgs, nullptr},
    {"native_roundtrip", as_method(native_roundtrip), kArgs, nullptr},
    {"text", as_method(text), kArgs, nullptr},
    {"path", as_method(path), kArgs, nullptr},
    {"u8", as_method(integer<std::uint8_t>), kArgs, nullptr},
    {"u32", as_method(integer<std::uint32_t>), kArgs, nullptr},
    {"u64", as_method(integer<std::uint64_t>), kArgs, nullptr},
    {"i32", as_method(integer<std::int32_t>), kArgs, nullptr},
    {"i64", as_method(integer<std::int64_t>), kArgs, nullptr},
    {"argv", as_method(argv), kArgs, nullptr},
    {"data", as_method(data), kArgs, nullptr},
    {"request", as_method(request), kArgs, nullptr},
    {"request_type", request_type, METH_NOARGS, nullptr},
    {"make_request", make_request, METH_NOARGS, nullptr},
    {"raise_error", as_method(raise_error), kArgs, nullptr},
    {"store_error", as_method(store_error), kArgs, nullptr},
    {"closed", as_method(closed), kArgs, nullptr},
    {"initialization_from", as_method(initialization_from), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_quillmere_probe",
                       nullptr,
                       0,
                       kFunctions,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace
}  // namespace quillmere::python

PyMODINIT_FUNC PyInit__quillmere_probe() { return PyModule_Create(&quillmere::python::kModule); }
