// WindowsSetup: the machine's setup lifecycle, as static methods only.
#include "bindings/python/lib/surface.h"

namespace quillmere::python {

constinit Class<NoValue> windows_setup_class{{
    .name = "WindowsSetup",
    .doc = "Explicit Windows setup operations.",
}};

}  // namespace quillmere::python
