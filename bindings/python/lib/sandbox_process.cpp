// SandboxProcess and ProcessResult: a launched command and its final status.
#include "bindings/python/lib/surface.h"

namespace quillmere::python {

constinit Class<NoValue> sandbox_process_class{{
    .name = "SandboxProcess",
    .doc = "A launched sandbox process and its detached standard streams.",
}};

constinit Class<NoValue> process_result_class{{
    .name = "ProcessResult",
    .doc = "The result of a completed sandbox process.",
}};

}  // namespace quillmere::python
