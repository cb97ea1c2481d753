// The error with which a backend refuses a launch, or fails to prepare it,
// before anything of the launch is done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/native_string.h"
#include "policy/capabilities.h"
#include "policy/composition_error.h"

namespace quillmere::policy {

struct BackendPreflightError {
  enum class Kind : uint8_t {
    UnsupportedCapability,
    CommandEnvironmentMismatch,
    InvalidRuntimeContext,
    EnvironmentPreparation,
    FilesystemEvaluation,
    WorkingDirectoryDenied,
    WorkingDirectoryResolution,
    MissingRuntimeCurrentDirectory,
    NetworkEvaluation,
    BackendIdentityMismatch,
    BackendCapabilitiesMismatch,
  };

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
