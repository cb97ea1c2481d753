// RuntimeContext: the runtime paths a host supplies.
#include "bindings/python/lib/surface.h"

namespace quillmere::python {

constinit Class<NoValue> runtime_context_class{{
    .name = "RuntimeContext",
    .doc = "RuntimeContext(current_directory=None, minimal_path=None)\n--\n\n"
           "Runtime paths deliberately supplied by the host application.",
}};

}  // namespace quillmere::python
