// Argument conversion for every method wrapper, and the conversion of native
// values back to Python. A method binds its arguments to its parameter names
// (positional or keyword, as its text signature says), then converts each in
// signature order; the first failure is raised at once:
//
//   static const char* const kNames[] = {"toml", "profile_name", "context"};
//   PyObject* given[3];
//   if (!bind_arguments(args, kwargs, "check_toml", kNames, 1, given)) return nullptr;
//   std::string toml;
//   std::optional<std::string> profile_name;
//   if (!convert_text(given[0], "toml", toml) ||
//       !convert_optional_text(given[1], "profile_name", profile_name)) return nullptr;
//
// A wrong type is a TypeError "argument '{name}': ..."; an integer out of
// range an OverflowError. Omitted optional arguments are nullptr in `given`
// and convert like None.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "bindings/python/lib/python.h"

namespace quillmere::python {

// Binds positional and keyword arguments to `names`, the first `required` of
// them required; unset optional ones become nullptr (borrowed references).
// The interpreter's own messages name a missing, repeated or unknown argument.
bool bind_arguments(PyObject* args, PyObject* kwargs, const char* function,
                    std::span<const char* const> names, std::size_t required,
                    std::span<PyObject*> given);

// A str as UTF-8 text. A str holding an unpaired surrogate is not text: it
// raises the interpreter's UnicodeEncodeError.
bool convert_text(PyObject* object, const char* argument, std::string& out);
bool convert_optional_text(PyObject* object, const char* argument, std::optional<std::string>& out);

// A str as a native string: unpaired surrogates are kept, and a surrogate
// pair given as two code points is joined, so the result is canonical WTF-8.
bool convert_native_string(PyObject* object, const char* argument, NativeString& out);

// A str, or an os.PathLike object whose path is a str, as a native string.
bool convert_path(PyObject* object, const char* argument, NativeString& out);
bool convert_optional_path(PyObject* object, const char* argument,
                           std::optional<NativeString>& out);

// An int (or an object with __index__) that fits Int. Out of range is an
// OverflowError naming the argument, with the interpreter's text ("argument
// 'page_size': can't convert negative int to unsigned") or, for a narrower
// type, "argument 'x': out of range integral type conversion attempted".
bool convert_long_long(PyObject* object, const char* argument, long long& out);
bool convert_unsigned_long_long(PyObject* object, const char* argument, unsigned long long& out);
bool raise_narrowing_overflow(const char* argument);

template <std::integral Int>
bool convert_int(PyObject* object, const char* argument, Int& out) {
  if constexpr (std::is_signed_v<Int>) {
    long long value = 0;
    if (!convert_long_long(object, argument, value)) return false;
    if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) {
      return raise_narrowing_overflow(argument);
    }
    out = static_cast<Int>(value);
  } else {
    unsigned long long value = 0;
    if (!convert_unsigned_long_long(object, argument, value)) return false;
    if (value > std::numeric_limits<Int>::max()) return raise_narrowing_overflow(argument);
    out = static_cast<Int>(value);
  }
  return true;
}

template <std::integral Int>
bool convert_optional_int(PyObject* object, const char* argument, std::optional<Int>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  Int value{};
  if (!convert_int(object, argument, value)) return false;
  out = value;
  return true;
}

// A list, a tuple or any collections.abc.Sequence of str; a str itself is
// refused rather than split into characters.
bool convert_text_sequence(PyObject* object, const char* argument, std::vector<NativeString>& out);

// The first bytes of `object`, at most `limit`, copied: bytes, bytearray
// or any other object whose buffer is one contiguous row of unsigned bytes
// (a memoryview, an array('B')), read directly; else a sequence of ints from
// 0 to 255, of which the first `limit` items are read. Both give the same
// bytes. A str is refused.
bool convert_bytes(PyObject* object, const char* argument, std::vector<std::uint8_t>& out,
                   std::size_t limit = std::numeric_limits<std::size_t>::max());

// Results. Each gives a new reference, or nullptr with the Python error set.
PyObject* to_python(std::string_view utf8);          // invalid bytes become U+FFFD
PyObject* to_python(const NativeString& native);     // unpaired surrogates kept
PyObject* to_python_path(const NativeString& path);  // a pathlib.Path

// The cached imports: collections.abc.Sequence and pathlib.Path (borrowed).
PyObject* sequence_type();
PyObject* path_type();

}  // namespace quillmere::python
