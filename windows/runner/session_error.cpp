/*
 * Renders a session error as a user message, as a structured debug text and as a link to its
 * cause. A table built from the macro list in the header supplies the name and message template
 * for each kind, and the three members switch on the kind to pick the fields that belong to it.
 * Kinds that carry another error pass the work on to that error.
 */
#include "windows/runner/session_error.h"

#include <array>

#include "base/quote.h"

namespace quillmere::windows::runner {
namespace {

using Kind = RunnerSessionError::Kind;

// One row of the table, found by the numeric value of its kind.
struct Entry {
  std::string_view name;
  std::string_view text;  // empty: the carried error's text
};

// The enum and this table expand from the same list, so a kind added there gets its row in the
// matching position.
constexpr Entry kEntries[] = {QM_RUNNER_SESSION_ERROR_KINDS(QM_KIND_ENTRY)};

// Relies on the enumerators counting up from 0 in list order; kind must be one of them, since the
// index is not checked.
const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view name_of(RunnerExitCategory category) {
  switch (category) {
    case RunnerExitCategory::Arguments:
      return "Arguments";
    case RunnerExitCategory::InstalledIdentity:
      return "InstalledIdentity";
    case RunnerExitCategory::RequestPipe:
      return "RequestPipe";
    case RunnerExitCategory::ResponsePipe:
      return "ResponsePipe";
    case RunnerExitCategory::TransportAuthentication:
      return "TransportAuthentication";
  }
  // Reached only for a value outside the enumerators, such as 130 cast to the type. Leaving out a
  // default case lets compilers warn when a new category has no name.
  return "";
}

std::string_view name_of(RunnerSessionError::Kind kind) { return entry_of(kind).name; }

// Arguments are passed in the order of the placeholders in the template. ResponseClosed with phase
// "spawn" reads "authenticated runner response pipe closed during the spawn handshake".
std::string RunnerSessionError::display() const {
  std::string_view text = entry_of(kind).text;
  switch (kind) {
    case Kind::Launch:
    case Kind::StandardStream:
    case Kind::Boundary:
      // These rows have an empty template, so the message is the carried error's own.
      return inner.display();
    case Kind::Protocol:
      return protocol.display();
    case Kind::RunnerFailure: {
      std::string native = native_code_debug(failure.native_code);
      return fill(text, {diagnostic_name(failure.stage), diagnostic_name(failure.code), native,
                         failure.detail});
    }
    case Kind::RunnerBootstrapFailure: {
      std::string native = native_code_debug(native_code);
      return fill(text, {name_of(category), native});
    }
    case Kind::ResponsePeek:
    case Kind::RunnerExitMismatch: {
      std::string number = std::to_string(code);
      return fill(text, {number});
    }
    case Kind::ResponseClosed:
      return fill(text, {phase});
    case Kind::UnexpectedHandshakeMessage:
    case Kind::UnexpectedReadinessMessage:
    case Kind::UnexpectedLifecycleMessage:
      return fill(text, {actual});
    case Kind::DispatcherStart:
    case Kind::WatchdogStart:
      return fill(text, {inner.display()});
    // The remaining kinds have templates without placeholders, so the text is used as it stands.
    default:
      return std::string(text);
  }
}

// Starts with the kind's name and adds only the fields that kind uses: ResponsePeek with code 5
// gives "ResponsePeek { code: 5 }". Text fields go through quoted.
std::string RunnerSessionError::debug() const {
  std::string out(entry_of(kind).name);
  switch (kind) {
    case Kind::Launch:
    case Kind::StandardStream:
    case Kind::Boundary:
      return out + "(" + inner.debug() + ")";
    case Kind::Protocol:
      return out + "(" + protocol.debug() + ")";
    case Kind::RunnerFailure:
      return out + " { stage: " + std::string(diagnostic_name(failure.stage)) +
             ", code: " + std::string(diagnostic_name(failure.code)) +
             ", native_code: " + native_code_debug(failure.native_code) +
             ", detail: " + quoted(failure.detail) + " }";
    case Kind::RunnerBootstrapFailure:
      return out + " { stage: " + std::string(name_of(category)) +
             ", native_code: " + native_code_debug(native_code) + " }";
    case Kind::ResponsePeek:
      return out + " { code: " + std::to_string(code) + " }";
    // Uses the same code field as ResponsePeek, but here it holds the runner's exit code, so the
    // label differs.
    case Kind::RunnerExitMismatch:
      return out + " { exit_code: " + std::to_string(code) + " }";
    case Kind::ResponseClosed:
      return out + " { phase: " + quoted(phase) + " }";
    case Kind::UnexpectedHandshakeMessage:
    case Kind::UnexpectedReadinessMessage:
    case Kind::UnexpectedLifecycleMessage:
      return out + " { actual: " + quoted(actual) + " }";
    case Kind::DispatcherStart:
    case Kind::WatchdogStart:
      return out + " { source: " + inner.debug() + " }";
    default:
      return out;
  }
}

std::optional<ErrorRef> RunnerSessionError::source() const {
  switch (kind) {
    case Kind::Launch:
      // The launch error's own text is already the message from display, so the chain continues
      // with what lies beneath it.
      return inner.source();
    case Kind::DispatcherStart:
    case Kind::WatchdogStart:
      // Here the message adds its own words around the carried error, so that error itself is the
      // next link.
      return ErrorRef(inner);
    default:
      return std::nullopt;
  }
}

}  // namespace quillmere::windows::runner
