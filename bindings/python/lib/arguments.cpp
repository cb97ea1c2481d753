#include "bindings/python/lib/arguments.h"

#include <algorithm>
#include <cstring>

namespace quillmere::python {
namespace {

// "argument 'x': 'int' object is not an instance of 'str'"
bool raise_not_instance(PyObject* object, const char* argument, const char* expected) {
  Ref name(PyType_GetName(Py_TYPE(object)));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not an instance of '%s'", argument,
               name.get(), expected);
  return false;
}

bool raise_with_type_name(PyObject* object, const char* format, const char* argument) {
  Ref name(PyType_GetName(Py_TYPE(object)));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, format, argument, name.get());
  return false;
}

// A raised error of `type` becomes one whose text is "argument '{name}': "
// before the original; any other error is left as it is. Returns false.
bool name_raised(PyObject* type, const char* argument) {
  if (!PyErr_ExceptionMatches(type)) return false;
  PyObject *raised_type, *value, *traceback;
  PyErr_Fetch(&raised_type, &value, &traceback);
  PyErr_NormalizeException(&raised_type, &value, &traceback);
  Ref cause_type(raised_type), cause(value), cause_traceback(traceback);
  PyErr_Format(type, "argument '%s': %S", argument, cause.get());
  return false;
}

bool native_from_str(PyObject* text, NativeString& out) {
  // surrogatepass writes a lone surrogate as its three-byte form, which the
  // native string accepts; two surrogates forming a pair are joined there.
  Ref bytes(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  auto native = NativeString::from_wtf8(std::string_view(data, static_cast<std::size_t>(size)));
  if (!native) {
    PyErr_SetString(PyExc_SystemError, "str did not encode to generalised UTF-8");
    return false;
  }
  out = std::move(*native);
  return true;
}

// The object as a sequence, or a TypeError: a str is never taken as one.
bool check_sequence(PyObject* object, const char* argument) {
  if (PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence", argument);
    return false;
  }
  if (PyList_Check(object) || PyTuple_Check(object)) return true;
  PyObject* sequence = sequence_type();
  if (sequence == nullptr) {
    // A refused Sequence class is reported, like every conversion failure,
    // for the argument being converted.
    return name_raised(PyExc_TypeError, argument);
  }
  int is_sequence = PyObject_IsInstance(object, sequence);
  if (is_sequence < 0) return false;
  if (is_sequence == 0) return raise_not_instance(object, argument, "Sequence");
  return true;
}

constinit OnceCell sequence_cell;
constinit OnceCell path_cell;

PyObject* import_attribute(const char* module_name, const char* attribute) {
  Ref module(PyImport_ImportModule(module_name));
  if (!module) return nullptr;
  return PyObject_GetAttrString(module.get(), attribute);
}

}  // namespace

bool bind_arguments(PyObject* args, PyObject* kwargs, const char* function,
                    std::span<const char* const> names, std::size_t required,
                    std::span<PyObject*> given) {
  for (PyObject*& slot : given) slot = nullptr;
  Py_ssize_t positional = args == nullptr ? 0 : PyTuple_Size(args);
  if (positional < 0) return false;
  if (static_cast<std::size_t>(positional) > names.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", function,
                 static_cast<Py_ssize_t>(names.size()), names.size() == 1 ? "" : "s", positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) given[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      std::size_t index = 0;
      while (index < names.size() && PyUnicode_CompareWithASCIIString(key, names[index]) != 0) {
        ++index;
      }
      if (index == names.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     key);
        return false;
      }
      if (given[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                     function, names[index], static_cast<Py_ssize_t>(index + 1));
        return false;
      }
      given[index] = value;
    }
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (given[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function,
                   names[i], static_cast<Py_ssize_t>(i + 1));
      return false;
    }
  }
  return true;
}

bool convert_text(PyObject* object, const char* argument, std::string& out) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, argument, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_optional_text(PyObject* object, const char* argument,
                           std::optional<std::string>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  std::string text;
  if (!convert_text(object, argument, text)) return false;
  out = std::move(text);
  return true;
}

bool convert_native_string(PyObject* object, const char* argument, NativeString& out) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, argument, "str");
  return native_from_str(object, out);
}

bool convert_path(PyObject* object, const char* argument, NativeString& out) {
  if (PyUnicode_Check(object)) return native_from_str(object, out);
  if (PyBytes_Check(object)) {
    return raise_with_type_name(object, "argument '%s': expected str or os.PathLike object, not %U",
                                argument);
  }
  Ref path(PyOS_FSPath(object));
  if (!path) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return raise_with_type_name(object, "argument '%s': expected str or os.PathLike object, not %U",
                                argument);
  }
  if (!PyUnicode_Check(path.get())) {
    return raise_with_type_name(path.get(),
                                "argument '%s': expected a path-like object whose "
                                "path is a str, not %U",
                                argument);
  }
  return native_from_str(path.get(), out);
}

bool convert_optional_path(PyObject* object, const char* argument,
                           std::optional<NativeString>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  NativeString path;
  if (!convert_path(object, argument, path)) return false;
  out = std::move(path);
  return true;
}

namespace {

// The object's integer value (__index__), or a TypeError naming the argument.
Ref as_index(PyObject* object, const char* argument) {
  Ref index(PyNumber_Index(object));
  if (!index && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    raise_with_type_name(object, "argument '%s': '%U' object cannot be interpreted as an integer",
                         argument);
  }
  return index;
}

// The interpreter's OverflowError, its text prefixed with the argument's name
// as the TypeErrors are.
bool name_overflow(const char* argument) { return name_raised(PyExc_OverflowError, argument); }

}  // namespace

bool convert_long_long(PyObject* object, const char* argument, long long& out) {
  Ref index = as_index(object, argument);
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return name_overflow(argument);
  out = value;
  return true;
}

bool convert_unsigned_long_long(PyObject* object, const char* argument, unsigned long long& out) {
  Ref index = as_index(object, argument);
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return name_overflow(argument);
  }
  out = value;
  return true;
}

bool raise_narrowing_overflow(const char* argument) {
  PyErr_Format(PyExc_OverflowError,
               "argument '%s': out of range integral type conversion attempted", argument);
  return false;
}

bool convert_text_sequence(PyObject* object, const char* argument, std::vector<NativeString>& out) {
  if (!check_sequence(object, argument)) return false;
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  std::vector<NativeString> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item(PySequence_GetItem(object, i));
    if (!item) return false;
    NativeString native;
    if (!convert_native_string(item.get(), argument, native)) return false;
    items.push_back(std::move(native));
  }
  out = std::move(items);
  return true;
}

namespace {

// A buffer format of one unsigned byte: "B", after any byte-order mark.
bool is_unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;
  while (*format != '\0' && std::strchr("@=<>!", *format) != nullptr) ++format;
  return std::strcmp(format, "B") == 0;
}

// The buffer's bytes when it is one C-contiguous row of unsigned bytes,
// whose items the sequence rule reads as the same bytes; false (no error
// set) for any other buffer, which the sequence rule reads item by item.
bool copy_byte_buffer(PyObject* object, std::size_t limit, std::vector<std::uint8_t>& out) {
  if (!PyObject_CheckBuffer(object)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_ND | PyBUF_FORMAT) < 0) {
    PyErr_Clear();  // not contiguous: item by item
    return false;
  }
  const bool bytes = view.ndim == 1 && view.itemsize == 1 && is_unsigned_byte_format(view.format);
  if (bytes) {
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    out.assign(data, data + std::min(static_cast<std::size_t>(view.len), limit));
  }
  PyBuffer_Release(&view);
  return bytes;
}

}  // namespace

bool convert_bytes(PyObject* object, const char* argument, std::vector<std::uint8_t>& out,
                   std::size_t limit) {
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
    out.assign(data, data + std::min(static_cast<std::size_t>(size), limit));
    return true;
  }
  if (PyByteArray_Check(object)) {
    const char* data = PyByteArray_AsString(object);
    const auto size = static_cast<std::size_t>(PyByteArray_Size(object));
    out.assign(data, data + std::min(size, limit));
    return true;
  }
  if (copy_byte_buffer(object, limit, out)) return true;
  if (!check_sequence(object, argument)) return false;
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  const std::size_t count = std::min(static_cast<std::size_t>(size), limit);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Ref item(PySequence_GetItem(object, static_cast<Py_ssize_t>(i)));
    if (!item) return false;
    std::uint8_t byte = 0;
    if (!convert_int(item.get(), argument, byte)) return false;
    bytes.push_back(byte);
  }
  out = std::move(bytes);
  return true;
}

PyObject* to_python(std::string_view utf8) {
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

PyObject* to_python(const NativeString& native) {
  const std::string& bytes = native.wtf8();
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
}

PyObject* to_python_path(const NativeString& path) {
  PyObject* path_class = path_type();
  if (path_class == nullptr) return nullptr;
  Ref text(to_python(path));
  if (!text) return nullptr;
  return PyObject_CallFunctionObjArgs(path_class, text.get(), nullptr);
}

PyObject* sequence_type() {
  return sequence_cell.get_or_create([]() -> PyObject* {
    Ref sequence(import_attribute("collections.abc", "Sequence"));
    if (!sequence) return nullptr;
    if (!PyType_Check(sequence.get())) {
      Ref name(PyType_GetName(Py_TYPE(sequence.get())));
      if (name)
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'type'", name.get());
      return nullptr;
    }
    return sequence.release();
  });
}

PyObject* path_type() {
  return path_cell.get_or_create([] { return import_attribute("pathlib", "Path"); });
}

}  // namespace quillmere::python
