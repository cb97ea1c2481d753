// A failure on its way to Python: the exception class it raises and its
// message, and nothing else, so it is made without the interpreter (and with
// its lock released). The mappings of the native error types to their
// exception classes are here; errors.h raises a pending error.
//
//   PyResult<Grant> approve(...);          // native side, lock released
//   auto grant = approve(...);
//   if (!grant) return raise_pending(grant.error());
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/result.h"
#include "bindings/python/runtime/exception_types.h"
#include "bindings/python/runtime/runtime_error.h"

namespace quillmere::python {

// The exception types in registration order.
enum class ExceptionType { QM_PYTHON_EXCEPTION_TYPES(QM_KIND_ENUMERATOR) };
inline constexpr std::size_t kExceptionTypeCount = 0 QM_PYTHON_EXCEPTION_TYPES(QM_KIND_COUNT);

struct PendingError {
  ExceptionType type = ExceptionType::QuillmereError;
  std::string message;
};

template <class T>
using PyResult = Result<T, PendingError>;

// Error constructors: the message is the text given.
PendingError launch_error_from_string(std::string text);
PendingError launch_error_from_message(std::string_view text);
PendingError stream_error_from_message(std::string_view text);
PendingError process_error_from_message(std::string_view text);
PendingError permission_error_from_message(std::string_view text);
PendingError configuration_error_from_string(std::string text);
PendingError configuration_error_from_message(std::string_view text);
PendingError initialization_error_from_string(std::string text);
PendingError initialization_error_from_message(std::string_view text);
PendingError windows_setup_error_from_string(std::string text);
// "Quillmere {subject} is closed": "permission request", "permission grant"
// or "permission store".
PendingError closed_object_error(std::string_view subject);

// A permission-model error raises QuillmerePermissionError with its display
// text.
template <class ModelError>
PendingError permission_error_from_model_error(const ModelError& error) {
  return {ExceptionType::QuillmerePermissionError, error.display()};
}

// The exception of each grant-store error variant, in the variants'
// declaration order (PathNotAbsolute, Read, InvalidStore,
// UnsupportedSchemaVersion, LockPoisoned, RequestMismatch, NotPersistent,
// Write, InvalidGrantId, GrantNotFound, SnapshotExpired, InvalidPageSize,
// InvalidCursor, LockFailed).
inline constexpr std::array<ExceptionType, 14> kStoreErrorExceptions = {
    ExceptionType::QuillmereStorePathError,
    ExceptionType::QuillmereStoreReadError,
    ExceptionType::QuillmereStoreFormatError,
    ExceptionType::QuillmereStoreError,
    ExceptionType::QuillmereStoreError,
    ExceptionType::QuillmereStoreError,
    ExceptionType::QuillmereStoreError,
    ExceptionType::QuillmereStoreWriteError,
    ExceptionType::QuillmereInvalidGrantIdError,
    ExceptionType::QuillmereGrantNotFoundError,
    ExceptionType::QuillmereListingSnapshotExpiredError,
    ExceptionType::QuillmereInvalidPageSizeError,
    ExceptionType::QuillmereInvalidCursorError,
    ExceptionType::QuillmereStoreLockedError,
};

// The exception of each runtime error kind, in the kinds' declaration order
// (PathNotAbsolute, CurrentDirectoryUnknown, WorkspaceRootParentTraversal,
// InvalidProfile): all are the host's configuration.
inline constexpr std::array<ExceptionType, 4> kRuntimeErrorExceptions = {
    ExceptionType::QuillmereConfigurationError,
    ExceptionType::QuillmereConfigurationError,
    ExceptionType::QuillmereConfigurationError,
    ExceptionType::QuillmereConfigurationError,
};

static_assert(kRuntimeErrorExceptions.size() == runtime::kRuntimeErrorKindCount);

// A runtime error raises the exception of its kind with its display text.
inline PendingError runtime_error_to_pyerr(const runtime::RuntimeError& error) {
  return {kRuntimeErrorExceptions.at(static_cast<std::size_t>(error.kind)), error.display()};
}

// A grant-store error raises the exception of its variant with its display
// text (the fixed texts of InvalidGrantId and GrantNotFound are their display
// texts). Works on any error with `kind` in that order and display().
template <class StoreError>
PendingError store_error_to_pyerr(const StoreError& error) {
  return {kStoreErrorExceptions.at(static_cast<std::size_t>(error.kind)), error.display()};
}

}  // namespace quillmere::python
