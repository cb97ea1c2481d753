// The native resource target of this build.
#include <string>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"

namespace quillmere::python {
namespace {

constexpr const char* kOperatingSystem = "windows";
constexpr const char* kProcessor = "x86_64";

}  // namespace

PyObject* native_target(PyObject*, PyObject*) noexcept {
  return to_python(std::string(kOperatingSystem) + "-" + kProcessor);
}

}  // namespace quillmere::python
