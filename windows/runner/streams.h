// The command's three standard streams, prepared by their stdio modes and
// placed straight into the command runner, which hands them to the command.
// The host keeps only its own ends of piped streams: they become the
// detached stream pipes of the launched process object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/result.h"
#include "policy/command.h"
#include "win32/file.h"
#include "windows/runner/boundary.h"
#include "windows/runner/records.h"

namespace quillmere::windows::runner {

using policy::StdioMode;

// The kinds of StandardStreamError, one row each: name and message ({} the stream).
#define QM_STANDARD_STREAM_ERROR_KINDS(X)                                                   \
  X(PipeCreate, "failed to create the parent-owned {} pipe: Windows error {}")              \
  X(InvalidPipe, "Windows returned an invalid parent-owned {} pipe pair")                   \
  X(MissingInheritedHandle, "the parent process has no inherited {} handle")                \
  X(InheritedHandleQuery, "failed to query the parent process {} handle: Windows error {}") \
  X(NullOpen, "failed to open NUL for child {}: Windows error {}")                          \
  X(HandleDuplicate,                                                                        \
    "failed to duplicate child {} into the authenticated runner: Windows error {}")         \
  X(InvalidHandleDuplicate,                                                                 \
    "Windows returned an invalid child {} handle in the authenticated runner")

struct StandardStreamError {
  enum class Kind : std::uint8_t { QM_STANDARD_STREAM_ERROR_KINDS(QM_KIND_ENUMERATOR) };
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
