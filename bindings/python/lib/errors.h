// How pending errors reach Python: the twenty exception types, process-wide,
// each created once on first use, its bases first, and the raising of a
// pending error as one of them. The Python exception is made only when the
// wrapper raises it (raise_pending).
#pragma once

#include "bindings/python/lib/pending_error.h"
#include "bindings/python/lib/python.h"

namespace quillmere::python {

// The short name of an exception type ("QuillmereStoreError").
const char* exception_name(ExceptionType type);

// The type object, created with its bases on first use. Borrowed (it lives
// until the process ends); nullptr with the Python error set on failure.
PyObject* exception_type(ExceptionType type);

// Sets the Python error of a pending error; returns nullptr for the wrapper
// to hand back. The exception's only argument is the message.
PyObject* raise_pending(const PendingError& error);

// The raised Python error (fetched and cleared here) as "Type: str(error)".
PendingError initialization_error_from_pyerr();

}  // namespace quillmere::python
