// The error of every command and environment check.
#pragma once

#include <cstdint>
#include <string>

#include "base/error_list.h"
#include "base/native_string.h"
#include "policy/environment_base.h"

namespace quillmere::policy {

// The kinds of CommandSpecError, one row each: name and message.
#define QM_COMMAND_SPEC_ERROR_KINDS(X)                                                          \
  X(EmptyProgram, "command program must not be empty")                                          \
  X(ProgramContainsNul, "command program must not contain a NUL character")                     \
  X(ArgumentContainsNul, "command argument must not contain a NUL character")                   \
  X(EmptyWorkingDirectory, "working directory must not be empty")                               \
  X(WorkingDirectoryContainsNul, "working directory must not contain a NUL character")          \
  X(WorkingDirectoryParentTraversal, "working directory must not contain parent traversal: {}") \
  X(EmptyEnvironmentName, "environment variable name must not be empty")                        \
  X(EnvironmentNameContainsEquals, "environment variable name must not contain '='")            \
  X(EnvironmentNameContainsNul, "environment variable name must not contain a NUL character")   \
  X(EnvironmentValueContainsNul, "environment variable value must not contain a NUL character") \
  X(EmptyEnvironmentPattern, "environment variable pattern must not be empty")                  \
  X(EnvironmentPatternContainsNul,                                                              \
    "environment variable pattern must not contain a NUL character")                            \
  X(EnvironmentPatternContainsEquals, "environment variable pattern must not contain '='")      \
  X(EnvironmentBaseTooPermissive, "environment input base {} is broader than required base {}")

struct CommandSpecError {
  enum class Kind : uint8_t { QM_COMMAND_SPEC_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind;
  // WorkingDirectoryParentTraversal: the refused path.
  NativeString path;
  // EnvironmentBaseTooPermissive: the base the specification requires and
  // the broader one the input was gathered with.
  EnvironmentBase required = EnvironmentBase::All;
  EnvironmentBase supplied = EnvironmentBase::All;

  static CommandSpecError of(Kind kind) { return CommandSpecError{kind, {}}; }
  static CommandSpecError parent_traversal(NativeString path) {
    return CommandSpecError{Kind::WorkingDirectoryParentTraversal, std::move(path)};
  }
  static CommandSpecError base_too_permissive(EnvironmentBase required, EnvironmentBase supplied) {
    return CommandSpecError{Kind::EnvironmentBaseTooPermissive, {}, required, supplied};
  }

  // The message, e.g. "environment input base All is broader than required
  // base Core"; a path is shown plainly, unpaired surrogates as U+FFFD.
  std::string display() const;
  // The variant and its fields, e.g.
  // EnvironmentBaseTooPermissive { required: Core, supplied: All }.
  std::string debug() const;

  friend bool operator==(const CommandSpecError&, const CommandSpecError&) = default;
};

std::string_view name_of(CommandSpecError::Kind kind);

}  // namespace quillmere::policy
