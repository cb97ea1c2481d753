// The error of the module's native runtime. The binding raises each kind as
// its Python exception class; the runtime itself knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/native_string.h"

namespace quillmere::runtime {

// The kinds of RuntimeError, one row each: name and message.
#define QM_RUNTIME_ERROR_KINDS(X)                                                 \
  X(PathNotAbsolute, "{} must be absolute: {}")                                   \
  X(CurrentDirectoryUnknown, "cannot determine current directory")                \
  X(WorkspaceRootParentTraversal, "workspace root contains parent traversal: {}") \
  X(InvalidProfile, "{}")

struct RuntimeError {
  enum class Kind : uint8_t { QM_RUNTIME_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind;
  // PathNotAbsolute: the argument's name.
  std::string label;
  // PathNotAbsolute, WorkspaceRootParentTraversal: the refused path.
  NativeString path;
  // InvalidProfile: the display text of the configuration, policy,
  // composition or permission-model error that refused the profile.
  std::string cause;

  static RuntimeError path_not_absolute(std::string_view label, NativeString path) {
    return {Kind::PathNotAbsolute, std::string(label), std::move(path), {}};
  }
  static RuntimeError current_directory_unknown() {
    return {Kind::CurrentDirectoryUnknown, {}, {}, {}};
  }
  static RuntimeError workspace_root_parent_traversal(NativeString path) {
    return {Kind::WorkspaceRootParentTraversal, {}, std::move(path), {}};
  }
  static RuntimeError invalid_profile(std::string cause) {
    return {Kind::InvalidProfile, {}, {}, std::move(cause)};
  }
  // The error of a lower layer, by its display text.
  template <class Error>
  static RuntimeError from(const Error& error) {
    return invalid_profile(error.display());
  }

  // "current_directory must be absolute: C:x"; a path is shown plainly,
  // unpaired surrogates as U+FFFD.
  std::string display() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

inline constexpr std::size_t kRuntimeErrorKindCount = 0 QM_RUNTIME_ERROR_KINDS(QM_KIND_COUNT);

std::string_view name_of(RuntimeError::Kind kind);

}  // namespace quillmere::runtime
