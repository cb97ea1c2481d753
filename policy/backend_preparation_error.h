// The error with which a backend refuses a launch, or fails to prepare it,
// before anything of the launch is done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/native_string.h"
#include "policy/capabilities.h"
#include "policy/composition_error.h"

namespace quillmere::policy {

// The kinds of BackendPreflightError, one row each: name and message.
#define QM_BACKEND_PREFLIGHT_ERROR_KINDS(X)                                                        \
  X(UnsupportedCapability, "backend cannot safely enforce required capability: {}")                \
  X(CommandEnvironmentMismatch,                                                                    \
    "command environment does not match the composed requested environment")                       \
  X(InvalidRuntimeContext, "invalid backend runtime context: {}")                                  \
  X(EnvironmentPreparation, "environment preparation failed: {}")                                  \
  X(FilesystemEvaluation, "filesystem policy evaluation failed: {}")                               \
  X(WorkingDirectoryDenied, "working directory {} is denied by the effective filesystem policy")   \
  X(WorkingDirectoryResolution,                                                                    \
    "relative working directory {} requires a runtime current directory")                          \
  X(MissingRuntimeCurrentDirectory, "runtime current directory is required for backend preflight") \
  X(NetworkEvaluation, "network policy evaluation failed: {}")                                     \
  X(BackendIdentityMismatch, "prepared backend request belongs to a different backend instance")   \
  X(BackendCapabilitiesMismatch, "backend capabilities changed after request preparation")

struct BackendPreflightError {
  enum class Kind : uint8_t { QM_BACKEND_PREFLIGHT_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::UnsupportedCapability;
  // UnsupportedCapability.
  BackendCapability capability = BackendCapability::CommandExecution;
  // InvalidRuntimeContext, EnvironmentPreparation, FilesystemEvaluation and
  // NetworkEvaluation.
  CompositionError source;
  // WorkingDirectoryDenied and WorkingDirectoryResolution.
  NativeString path;

  static BackendPreflightError unsupported_capability(BackendCapability capability);
  static BackendPreflightError of(Kind kind);
  static BackendPreflightError with_source(Kind kind, CompositionError source);
  static BackendPreflightError with_path(Kind kind, NativeString path);

  bool has_source() const;

  // E.g. "working directory \"C:\\x\" is denied by the effective filesystem policy".
  std::string display() const;
  // The variant and its fields, e.g. `UnsupportedCapability { capability: StdioPipe }`.
  std::string debug() const;

  friend bool operator==(const BackendPreflightError&, const BackendPreflightError&) = default;
};

std::string_view name_of(BackendPreflightError::Kind kind);

}  // namespace quillmere::policy
