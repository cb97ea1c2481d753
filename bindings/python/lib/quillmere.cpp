// Quillmere: a resolved runtime and the static configuration checks.
#include "bindings/python/lib/surface.h"

namespace quillmere::python {
namespace {

PyMethodDef kMethods[] = {
    {"native_target", native_target, METH_NOARGS | METH_STATIC,
     "native_target()\n--\n\nReturns the native resource target selected by this interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

constinit Class<NoValue> quillmere_class{{
    .name = "Quillmere",
    .doc = "A reusable resolved Quillmere runtime.",
    .methods = kMethods,
}};

}  // namespace quillmere::python
