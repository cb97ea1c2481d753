/*
 * Turns the flat launch error into its message, its debug form and its source, and reads a
 * runner's exit code back into such an error. A table made from the kind list gives each kind its
 * name and text, and a switch on the kind picks which fields go with it. Fields that a kind does
 * not use keep their defaults and are not printed. A new kind that carries more than a code needs
 * its own case in both display() and debug().
 */
#include "windows/runner/launch_error.h"

#include <array>
#include <cstdio>

#include "base/quote.h"

namespace quillmere::windows::runner {
namespace {

using Kind = RunnerLaunchError::Kind;

struct Entry {
  std::string_view name;
  std::string_view text;  // empty: the carried error's text
};

// Rows and enumerators come from the same list in the same order, which is what lets entry_of()
// use the kind as an index.
constexpr Entry kEntries[] = {QM_RUNNER_LAUNCH_ERROR_KINDS(QM_KIND_ENTRY)};

const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view name_of(RunnerLaunchError::Kind kind) { return entry_of(kind).name; }

// Kinds that wrap an error return its text, as their own row is empty. The others fill their row's
// placeholders, so the arguments must follow the order of the {} marks in that row.
std::string RunnerLaunchError::display() const {
  std::string_view text = entry_of(kind).text;
  std::string number = std::to_string(code);
  std::string_view way = name_of(direction);
  switch (kind) {
    case Kind::Bootstrap:
    case Kind::RunnerResource:
      return inner.display();
    case Kind::Job:
      return job.display();
    case Kind::Pipe:
      return pipe.display();
    case Kind::Boundary:
      return boundary.display();
    case Kind::ParentIdentityFrame:
      return frame.display();
    case Kind::ProcessDescriptorApply:
    case Kind::ProcessDescriptorReadBack:
      return fill(text, {object, number});
    case Kind::ProcessDescriptorMismatch:
      return fill(text, {object});
    case Kind::PipeAcceptWorkerMissing:
    case Kind::PipeAcceptWorkerPanic:
      return fill(text, {way});
    case Kind::RunnerConnectWait:
    case Kind::RunnerConnectExitCode:
      return fill(text, {way, number});
    // Here the code is a wait status and not a Windows error, so it goes through its own text
    // form.
    case Kind::RunnerConnectWaitUnexpected: {
      std::string status = wait_status_text(code);
      return fill(text, {way, status});
    }
    case Kind::RunnerBootstrapFailure: {
      std::string native = native_code_debug(native_code);
      return fill(text, {name_of(stage), way, native});
    }
    // The exit code comes before the pipe, the reverse of the wait kinds above, because this
    // message names them in that order.
    case Kind::RunnerExitedBeforePipeConnect:
      return fill(text, {number, way});
    case Kind::RequestPipeUnavailable:
    case Kind::ResponsePipeUnavailable:
      return std::string(text);
    // Takes the kinds whose text has a single {} for the Windows code. It also catches a new kind
    // without a case, with no compiler warning.
    default:
      return fill(text, {number});
  }
}

// Writes the kind's name, then the wrapped error in parentheses or the used fields in braces:
// Resume with code 5 gives "Resume { code: 5 }". The launch tests compare the start of this form.
std::string RunnerLaunchError::debug() const {
  std::string name(entry_of(kind).name);
  std::string way(name_of(direction));
  std::string number = std::to_string(code);
  switch (kind) {
    case Kind::Bootstrap:
    case Kind::RunnerResource:
      return name + "(" + inner.debug() + ")";
    case Kind::Job:
      return name + "(" + job.debug() + ")";
    case Kind::Pipe:
      return name + "(" + pipe.debug() + ")";
    case Kind::Boundary:
      return name + "(" + boundary.debug() + ")";
    case Kind::ParentIdentityFrame:
      return name + "(" + frame.debug() + ")";
    case Kind::ProcessDescriptorApply:
    case Kind::ProcessDescriptorReadBack:
      return name + " { object: " + quoted(object) + ", code: " + number + " }";
    case Kind::ProcessDescriptorMismatch:
      return name + " { object: " + quoted(object) + " }";
    case Kind::PipeAcceptWorkerMissing:
    case Kind::PipeAcceptWorkerPanic:
      return name + " { direction: " + way + " }";
    case Kind::RunnerConnectWait:
    case Kind::RunnerConnectExitCode:
      return name + " { direction: " + way + ", code: " + number + " }";
    case Kind::RunnerConnectWaitUnexpected:
      return name + " { direction: " + way + ", result: " + number + " }";
    case Kind::RunnerBootstrapFailure:
      return name + " { direction: " + way + ", stage: " + std::string(name_of(stage)) +
             ", native_code: " + native_code_debug(native_code) + " }";
    case Kind::RunnerExitedBeforePipeConnect:
      return name + " { direction: " + way + ", exit_code: " + number + " }";
    case Kind::RequestPipeUnavailable:
    case Kind::ResponsePipeUnavailable:
      return name;
    default:
      return name + " { code: " + number + " }";
  }
}

// Skips the wrapped error itself and gives that error's source, since display() already prints the
// wrapped text.
std::optional<ErrorRef> RunnerLaunchError::source() const {
  switch (kind) {
    case Kind::Bootstrap:
    case Kind::RunnerResource:
      return inner.source();
    case Kind::Pipe:
      return pipe.source();
    default:
      return std::nullopt;
  }
}

// 0xCF7F0005 has the packed form: its category is 0x7F, or 127, and its native code 5. A plain 126
// is a category without a native code. 0xCF010005 is packed too, but category 1 is out of range,
// so it counts as an unexpected exit.
RunnerLaunchError classify_runner_exit(RunnerPipeDirection direction, std::uint32_t exit_code) {
  bool packed = (exit_code & 0xFF000000u) == 0xCF000000u;
  std::uint32_t category = packed ? (exit_code >> 16) & 0xFFu : exit_code;
  if (category >= 125 && category <= 129) {
    RunnerLaunchError error = RunnerLaunchError::on_pipe(Kind::RunnerBootstrapFailure, direction);
    error.stage = static_cast<RunnerExitCategory>(category);
    // Stays empty for a plain code, which keeps "no Windows code given" apart from a reported code
    // of 0.
    if (packed) error.native_code = exit_code & 0xFFFFu;
    return error;
  }
  // Keeps the whole exit code, with the high bits of a packed one, so nothing is lost from the
  // message.
  return RunnerLaunchError::on_pipe(Kind::RunnerExitedBeforePipeConnect, direction, exit_code);
}

}  // namespace quillmere::windows::runner
