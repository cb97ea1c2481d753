/*
 * Builds the errors that reading and writing runner frames can end in, and turns them into text.
 * Each factory sets the kind and just the fields that kind uses; display(), debug() and source()
 * switch on the same kind to choose which fields to read. A factory and these three switches
 * therefore have to change together. display() gives a sentence with the cause filled in, debug()
 * a struct-like form, and source() the cause alone.
 */
#include <array>
#include <utility>

#include "base/quote.h"
#include "windows/runner/protocol.h"

namespace quillmere::windows::runner {
namespace {

using Kind = RunnerFrameError::Kind;

// Both tables come from one list and are indexed by the numeric value of Kind, so the enumerators
// must count up from 0 in the order of that list.
constexpr std::string_view kNames[] = {QM_RUNNER_FRAME_ERROR_KINDS(QM_KIND_NAME)};
constexpr std::string_view kTexts[] = {QM_RUNNER_FRAME_ERROR_KINDS(QM_KIND_TEXT)};

// Leaves the fields other than kind at their defaults; the factory then sets those its kind uses.
RunnerFrameError of(Kind kind) {
  RunnerFrameError error;
  error.kind = kind;
  return error;
}

RunnerFrameError with_json(Kind kind, json::Error source) {
  RunnerFrameError error = of(kind);
  error.json_error = std::move(source);
  return error;
}

RunnerFrameError with_io(Kind kind, RunnerIoError source) {
  RunnerFrameError error = of(kind);
  error.io_error = source;
  return error;
}

}  // namespace

std::string RunnerIoError::display() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return "failed to fill whole buffer";
    case Kind::WriteZero:
      return "failed to write whole buffer";
    case Kind::Os:
      break;
  }
  // Reached only for Os: the two kinds with fixed texts return above and never read code.
  return win32::os_error_text(code);
}

std::string RunnerIoError::debug() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }";
    case Kind::WriteZero:
      return "Error { kind: WriteZero, message: \"failed to write whole buffer\" }";
    case Kind::Os:
      break;
  }
  // An Os error shows its number too, so access denied begins with Os { code: 5, message: and ends
  // with the quoted system text.
  return "Os { code: " + std::to_string(code) +
         ", message: " + quoted(win32::system_message(code)) + " }";
}

std::string_view name_of(RunnerFrameError::Kind kind) {
  return kNames[static_cast<std::size_t>(kind)];
}

RunnerFrameError RunnerFrameError::frame_too_large(std::uint64_t actual) {
  RunnerFrameError error = of(Kind::FrameTooLarge);
  error.actual_size = actual;
  error.maximum = RUNNER_FRAME_MAX_BYTES;
  return error;
}
RunnerFrameError RunnerFrameError::encode(json::Error source) {
  return with_json(Kind::Encode, std::move(source));
}
RunnerFrameError RunnerFrameError::decode(json::Error source) {
  return with_json(Kind::Decode, std::move(source));
}
RunnerFrameError RunnerFrameError::length_read(RunnerIoError source) {
  return with_io(Kind::LengthRead, source);
}
RunnerFrameError RunnerFrameError::payload_read(RunnerIoError source) {
  return with_io(Kind::PayloadRead, source);
}
RunnerFrameError RunnerFrameError::write(RunnerIoError source) {
  return with_io(Kind::Write, source);
}

RunnerFrameError RunnerFrameError::version_mismatch(std::uint32_t actual) {
  RunnerFrameError error = of(Kind::VersionMismatch);
  error.expected_version = RUNNER_PROTOCOL_VERSION;
  error.actual_version = actual;
  return error;
}

RunnerFrameError RunnerFrameError::unexpected_message(std::string_view phase,
                                                      const RunnerMessage& actual) {
  RunnerFrameError error = of(Kind::UnexpectedMessage);
  error.phase = phase;
  // The tag is a view of the static tag table, so it stays valid after the message is gone.
  error.actual_tag = actual.wire_tag();
  return error;
}

std::optional<std::string> RunnerFrameError::source() const {
  switch (kind) {
    case Kind::Encode:
    case Kind::Decode:
      return json_error.display();
    case Kind::LengthRead:
    case Kind::PayloadRead:
    case Kind::Write:
      return io_error.display();
    default:
      return std::nullopt;
  }
}

std::string RunnerFrameError::display() const {
  std::string_view text = kTexts[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Kind::FrameTooLarge:
      return fill(text, {std::to_string(actual_size), std::to_string(maximum)});
    case Kind::VersionMismatch:
      return fill(text, {std::to_string(expected_version), std::to_string(actual_version)});
    case Kind::UnexpectedMessage:
      return fill(text, {phase, actual_tag});
    default:
      // Dereferenced without a check, so each kind that has no case above must be one for which
      // source() returns a text. A new kind without a cause needs its own case here.
      return fill(text, {*source()});
  }
}

std::string RunnerFrameError::debug() const {
  // A kind without a case below would print as its bare name, with no braces.
  std::string out(name_of(kind));
  switch (kind) {
    case Kind::FrameTooLarge:
      out += " { actual: " + std::to_string(actual_size) + ", maximum: " + std::to_string(maximum) +
             " }";
      break;
    case Kind::Encode:
    case Kind::Decode:
      out += " { source: " + json::debug_tuple(json_error) + " }";
      break;
    case Kind::LengthRead:
    case Kind::PayloadRead:
    case Kind::Write:
      out += " { source: " + io_error.debug() + " }";
      break;
    case Kind::VersionMismatch:
      out += " { expected: " + std::to_string(expected_version) +
             ", actual: " + std::to_string(actual_version) + " }";
      break;
    case Kind::UnexpectedMessage:
      out += " { phase: " + quoted(phase) + ", actual: " + quoted(actual_tag) + " }";
      break;
  }
  return out;
}

}  // namespace quillmere::windows::runner
