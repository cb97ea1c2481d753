/*
 * Opens a child end for each standard stream according to its mode, then duplicates the three ends
 * into the runner process and keeps the host's ends of the pipes. All streams are opened before
 * the first is duplicated, so a failure to open leaves nothing in the runner. Errors carry a kind,
 * the stream's name and, for some kinds, a Windows code, from which the texts are built.
 */
#include "windows/runner/streams.h"

#include <array>

#include "base/quote.h"
#include "win32/constants.h"
#include "win32/pipe.h"
#include "win32/process.h"

namespace quillmere::windows::runner {

using Kind = StandardStreamError::Kind;
using win32::DWORD;
using win32::Handle;

namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

// Indexed by the numeric value of Kind. The enumerators and these rows come from the same list, so
// their order cannot drift apart.
constexpr Entry kEntries[] = {QM_STANDARD_STREAM_ERROR_KINDS(QM_KIND_ENTRY)};

// The kinds named here are found by checking a value, not by a failed call, so they have no
// Windows code. Their texts have one placeholder, the others two, and a new kind without a code
// must be added here.
bool has_code(Kind kind) {
  return kind != Kind::InvalidPipe && kind != Kind::MissingInheritedHandle &&
         kind != Kind::InvalidHandleDuplicate;
}

// The stream name is kept as a view, so it must outlive the error; the callers pass string
// literals.
StandardStreamError error_of(Kind kind, std::string_view stream, DWORD code = 0) {
  return StandardStreamError{kind, stream, code};
}

// One stream's child end (owned, or the host's own standard handle) and,
// for a pipe, the host's end.
struct OpenedStream {
  Handle child;  // the child end; a borrowed standard handle closes nothing
  std::optional<Handle> parent;
};

Result<OpenedStream, StandardStreamError> open_stream(std::string_view stream, DWORD std_handle,
                                                      StdioMode mode, bool child_reads) {
  switch (mode) {
    case StdioMode::Inherit: {
      auto own = win32::GetStdHandle(std_handle);
      if (!own) return Err(error_of(Kind::InheritedHandleQuery, stream, own.error()));
      // A process can have no standard handle at all, in which case the query succeeds without
      // giving a usable one. That is a different error from a failed query.
      if (!own->valid()) return Err(error_of(Kind::MissingInheritedHandle, stream));
      return OpenedStream{std::move(*own), std::nullopt};
    }
    case StdioMode::Null: {
      // NUL reads as end of file and discards writes, so the child gets a working handle with just
      // the access its direction needs.
      auto null = win32::CreateFileW(u"NUL", child_reads ? FILE_GENERIC_READ : FILE_GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
      if (!null) return Err(error_of(Kind::NullOpen, stream, null.error()));
      return OpenedStream{std::move(*null), std::nullopt};
    }
    case StdioMode::Pipe: {
      // Null attributes make both ends non-inheritable, so other children of the host do not pick
      // them up.
      auto ends = win32::CreatePipe(nullptr, 0);
      if (!ends) return Err(error_of(Kind::PipeCreate, stream, ends.error()));
      if (!ends->read.valid() || !ends->write.valid()) {
        return Err(error_of(Kind::InvalidPipe, stream));
      }
      // stdin gives the child the read end and the host the write end; stdout and stderr are the
      // other way round.
      if (child_reads) return OpenedStream{std::move(ends->read), std::move(ends->write)};
      return OpenedStream{std::move(ends->write), std::move(ends->read)};
    }
  }
  // Reached only by a mode value outside the three enumerators.
  return Err(error_of(Kind::InvalidPipe, stream));
}

}  // namespace

std::string StandardStreamError::display() const {
  std::string_view text = kEntries[static_cast<std::size_t>(kind)].text;
  if (!has_code(kind)) return fill(text, {stream});
  std::string number = std::to_string(code);
  return fill(text, {stream, number});
}

std::string StandardStreamError::debug() const {
  std::string out(kEntries[static_cast<std::size_t>(kind)].name);
  out += " { stream: " + quoted(stream);
  if (has_code(kind)) out += ", code: " + std::to_string(code);
  return out + " }";
}

Result<PreparedStandardStreams, StandardStreamError> prepare_standard_streams(
    StdioMode stdin_mode, StdioMode stdout_mode, StdioMode stderr_mode,
    const RunnerBoundary& boundary) {
  // Each step's failure drops what the earlier ones made.
  QM_ASSIGN_OR_RETURN(OpenedStream in, open_stream("stdin", STD_INPUT_HANDLE, stdin_mode, true));
  QM_ASSIGN_OR_RETURN(OpenedStream out,
                      open_stream("stdout", STD_OUTPUT_HANDLE, stdout_mode, false));
  QM_ASSIGN_OR_RETURN(OpenedStream err,
                      open_stream("stderr", STD_ERROR_HANDLE, stderr_mode, false));
  PreparedStandardStreams prepared;
  RunnerHandleValue* targets[] = {&prepared.runner_handles.stdin_handle,
                                  &prepared.runner_handles.stdout_handle,
                                  &prepared.runner_handles.stderr_handle};
  const OpenedStream* opened[] = {&in, &out, &err};
  constexpr std::string_view kNames[] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    // The duplicate is inheritable so that the runner can pass it on to the command. The result is
    // a plain number, valid only in the runner's handle table, so the host cannot close it as one
    // of its own.
    auto value = win32::DuplicateHandle(win32::GetCurrentProcess(), opened[i]->child,
                                        boundary.runner_process(), 0, true, DUPLICATE_SAME_ACCESS);
    if (!value) return Err(error_of(Kind::HandleDuplicate, kNames[i], value.error()));
    if (*value == 0) return Err(error_of(Kind::InvalidHandleDuplicate, kNames[i]));
    *targets[i] = *value;
  }
  // The host's copies of the owned child ends close with `in`, `out` and
  // `err`; a standard handle taken by Inherit is not owned and stays open.
  prepared.stdin_parent = std::move(in.parent);
  // The host's ends are handed over only after all three duplicates exist; an earlier return
  // closes them with the locals.
  prepared.stdout_parent = std::move(out.parent);
  prepared.stderr_parent = std::move(err.parent);
  return prepared;
}

}  // namespace quillmere::windows::runner
