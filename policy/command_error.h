// The error of every command and environment check.
#pragma once

#include <cstdint>
#include <string>

#include "base/native_string.h"
#include "policy/environment_base.h"

namespace quillmere::policy {

struct CommandSpecError {
  enum class Kind : uint8_t {
    EmptyProgram,
    ProgramContainsNul,
    ArgumentContainsNul,
    EmptyWorkingDirectory,
    WorkingDirectoryContainsNul,
    WorkingDirectoryParentTraversal,
    EmptyEnvironmentName,
    EnvironmentNameContainsEquals,
    EnvironmentNameContainsNul,
    EnvironmentValueContainsNul,
    EmptyEnvironmentPattern,
    EnvironmentPatternContainsNul,
    EnvironmentPatternContainsEquals,
    EnvironmentBaseTooPermissive,
  };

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
