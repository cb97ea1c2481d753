// The command's three standard streams, prepared by their stdio modes and
// placed straight into the command runner, which hands them to the command.
// The host keeps only its own ends of piped streams: they become the
// detached stream pipes of the launched process object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "policy/command.h"
#include "win32/file.h"
#include "windows/runner/parent.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

using policy::StdioMode;

struct StandardStreamError {
  enum class Kind : std::uint8_t {
    PipeCreate,
    InvalidPipe,
    MissingInheritedHandle,
    InheritedHandleQuery,
    NullOpen,
    HandleDuplicate,
    InvalidHandleDuplicate,
  };
  Kind kind = Kind::PipeCreate;
  std::string_view stream;  // "stdin", "stdout" or "stderr"
  win32::DWORD code = 0;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const StandardStreamError&, const StandardStreamError&) = default;
};

struct PreparedStandardStreams {
  std::optional<win32::Handle> stdin_parent;   // the write end of a piped stdin
  std::optional<win32::Handle> stdout_parent;  // the read end of a piped stdout
  std::optional<win32::Handle> stderr_parent;  // the read end of a piped stderr
  RunnerStandardHandles runner_handles;        // valid, inheritable, in the runner
};

// Every failure closes what the host made; duplicates already placed in the
// runner are left to it (the caller ends the runner).
Result<PreparedStandardStreams, StandardStreamError> prepare_standard_streams(
    StdioMode stdin_mode, StdioMode stdout_mode, StdioMode stderr_mode,
    const RunnerBoundary& boundary);

}  // namespace quillmere::windows::runner
