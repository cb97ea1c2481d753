/*
 * Builds the Windows backend's error values and renders them as a message, a debug form and a
 * cause chain. One table, expanded from the header's kind list, gives each kind its name, message
 * template and source rule, and the rendering methods look it up by the kind's numeric value.
 * Factories start from of() or carrying() and set the members their kind uses; the rest stay at
 * their defaults, so the renderers read only what belongs to the current kind. Session errors are
 * sorted into these kinds by from_runner_session.
 */
#include "windows/backend_error.h"

#include <array>

#include "base/quote.h"
#include "windows/capability/state_error.h"
#include "windows/filesystem/acl_error.h"
#include "windows/runner/local_ipc_acl.h"

namespace quillmere::windows {
namespace {

using Kind = WindowsBackendError::Kind;

// Where the cause chain goes on: nowhere, the carried error's own source
// (transparent), or the carried error itself.
enum class Source : uint8_t { None, Transparent, Carried };

// One row of the kind table, filled from an X(...) line of the header's list.
struct Entry {
  std::string_view name;
  std::string_view text;  // empty: the carried error's text
  Source source;
};

// #Name turns the kind's identifier into its printed name, so renaming a kind also changes
// debug().
#define QM_BACKEND_ENTRY(Name, text, source) {#Name, text, Source::source},
// The same list generates the Kind enumerators, so row N belongs to the kind with value N:
// RunnerFailure is 17 in both.
constexpr Entry kEntries[] = {QM_WINDOWS_BACKEND_ERROR_KINDS(QM_BACKEND_ENTRY)};
#undef QM_BACKEND_ENTRY

// Unchecked index: kind must be a declared enumerator, not a cast from an arbitrary byte.
const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

struct ReasonEntry {
  std::string_view name;
  std::string_view text;
};

// Indexed by FilesystemShapeReason, so the rows must follow the enum's order. Unlike the kind
// table this one is written by hand: swapped rows still compile and give the wrong text, and a new
// enumerator needs both a row and a larger array size.
constexpr std::array<ReasonEntry, 4> kShapeReasons = {{
    {"ExternalOwnership", "Windows backend does not accept external filesystem ownership"},
    {"MissingReadablePlatformBase",
     "Windows elevated filesystem enforcement requires a readable root or platform-minimal scope"},
    {"SlashTmpScope", "Windows backend cannot enforce the conventional Unix /tmp selector"},
    {"UnboundedRootGlob",
     "Windows backend rejects an unbounded glob rooted at a complete system volume"},
}};

// Indexed by NetworkCombinationReason under the same order rule. ExternalOwnership is in both
// enums but has its own message here.
constexpr std::array<ReasonEntry, 4> kCombinationReasons = {{
    {"ExternalOwnership", "Windows backend does not accept external network ownership"},
    {"UnixSocketPolicy", "Windows backend does not support pathname Unix socket policy"},
    {"UnrestrictedFilesystemWithRestrictedNetwork",
     "unrestricted filesystem access requires unrestricted direct networking on Windows"},
    {"RestrictedFilesystemWithCurrentIdentity",
     "restricted Windows filesystem enforcement requires a provisioned sandbox identity"},
}};

}  // namespace

std::string_view name_of(FilesystemShapeReason reason) {
  return kShapeReasons[static_cast<std::size_t>(reason)].name;
}
std::string_view text_of(FilesystemShapeReason reason) {
  return kShapeReasons[static_cast<std::size_t>(reason)].text;
}
std::string_view name_of(NetworkCombinationReason reason) {
  return kCombinationReasons[static_cast<std::size_t>(reason)].name;
}
std::string_view text_of(NetworkCombinationReason reason) {
  return kCombinationReasons[static_cast<std::size_t>(reason)].text;
}
std::string_view name_of(WindowsBackendError::Kind kind) { return entry_of(kind).name; }

WindowsBackendError WindowsBackendError::filesystem_shape_error(FilesystemShapeReason reason) {
  WindowsBackendError out = of(Kind::FilesystemShape);
  out.filesystem_shape = reason;
  return out;
}

WindowsBackendError WindowsBackendError::network_combination_error(
    NetworkCombinationReason reason) {
  WindowsBackendError out = of(Kind::NetworkCombination);
  out.network_combination = reason;
  return out;
}

WindowsBackendError WindowsBackendError::unsupported_capability(
    policy::BackendCapability capability) {
  WindowsBackendError out = of(Kind::UnsupportedCapability);
  out.capability = capability;
  return out;
}

WindowsBackendError WindowsBackendError::invalid_lowering_modes(policy::FilesystemMode filesystem,
                                                                policy::NetworkMode network) {
  WindowsBackendError out = of(Kind::InvalidLoweringModes);
  out.filesystem = filesystem;
  out.network = network;
  return out;
}

// The view is stored without copying the text, so it must outlive the error; the kField constants
// do, as they view string literals.
WindowsBackendError WindowsBackendError::request_encoding(std::string_view field) {
  WindowsBackendError out = of(Kind::RequestEncoding);
  out.field = field;
  return out;
}

WindowsBackendError WindowsBackendError::runner_failure(runner::WindowsRunnerFailure failure) {
  WindowsBackendError out = of(Kind::RunnerFailure);
  out.failure = std::move(failure);
  return out;
}

// The header only forward-declares the error type; taking it by value and storing it needs the
// full definition, hence the body here.
WindowsBackendError WindowsBackendError::from_local_ipc(LocalIpcAclError error) {
  return carrying(Kind::LocalIpcEnforcement, std::move(error));
}

WindowsBackendError WindowsBackendError::from_filesystem_enforcement(
    filesystem::FilesystemAclError error) {
  return carrying(Kind::FilesystemEnforcement, std::move(error));
}

// Shares its kind with the ACL overload, so the two differ only in the carried error's type, text
// and causes.
WindowsBackendError WindowsBackendError::from_filesystem_enforcement(
    capability::CapabilityStateError error) {
  return carrying(Kind::FilesystemEnforcement, std::move(error));
}

// Unwraps the session error where a kind of its own exists, so the message gets one prefix rather
// than two. Each case moves out one part of error and returns at once, which leaves error whole
// for the default branch.
WindowsBackendError WindowsBackendError::from_runner_session(runner::RunnerSessionError error) {
  using Session = runner::RunnerSessionError::Kind;
  auto moved_inner = [&](Kind kind) {
    WindowsBackendError out = of(kind);
    out.carried = std::move(error.inner);
    return out;
  };
  switch (error.kind) {
    case Session::Launch:
      return moved_inner(Kind::RunnerLaunch);
    case Session::StandardStream:
      return moved_inner(Kind::StandardStream);
    case Session::Protocol:
      return carrying(Kind::RunnerProtocol, std::move(error.protocol));
    case Session::Boundary:
      return moved_inner(Kind::RunnerBoundary);
    case Session::RunnerFailure:
      return runner_failure(std::move(error.failure));
    case Session::DispatcherStart:
      return moved_inner(Kind::RunnerDispatcherStart);
    case Session::WatchdogStart:
      return moved_inner(Kind::TimeoutWatchdogStart);
    case Session::TimedOut:
      return of(Kind::ProcessTimedOut);
    // Also catches session kinds added later: they come out as RunnerLifecycle until they get a
    // case above.
    default:
      return carrying(Kind::RunnerLifecycle, std::move(error));
  }
}

// Kinds with data of their own are rendered in the switch; those that fall out of it show the
// carried error.
std::string WindowsBackendError::display() const {
  const Entry& entry = entry_of(kind);
  switch (kind) {
    case Kind::FilesystemShape:
      return std::string(text_of(filesystem_shape));
    case Kind::NetworkCombination:
      return std::string(text_of(network_combination));
    case Kind::UnsupportedCapability:
      return fill(entry.text, {policy::display_text(capability)});
    case Kind::InvalidLoweringModes:
      return fill(entry.text, {policy::name_of(filesystem), policy::name_of(network)});
    case Kind::RequestEncoding:
      return fill(entry.text, {field});
    // Fills four placeholders in order: stage, code, native code and detail, as in
    // "Token/RunnerTokenOpen (Some(5)): access denied".
    case Kind::RunnerFailure: {
      std::string native = runner::native_code_debug(failure.native_code);
      return fill(entry.text, {runner::diagnostic_name(failure.stage),
                               runner::diagnostic_name(failure.code), native, failure.detail});
    }
    // Must not reach the code below the switch, because this kind carries no error to display.
    case Kind::ProcessTimedOut:
      return std::string(entry.text);
    default:
      break;
  }
  // An empty template means the carried text stands alone, as for Setup or StandardStream.
  if (entry.text.empty()) return carried.display();
  return fill(entry.text, {carried.display()});
}

// Writes the kind's name followed by its data: parentheses around a single unnamed value, braces
// around named members. Free text goes through quoted(), while enum names are printed bare.
std::string WindowsBackendError::debug() const {
  std::string out(entry_of(kind).name);
  switch (kind) {
    case Kind::FilesystemShape:
      return out + "(" + std::string(name_of(filesystem_shape)) + ")";
    case Kind::NetworkCombination:
      return out + "(" + std::string(name_of(network_combination)) + ")";
    case Kind::UnsupportedCapability:
      return out + " { capability: " + std::string(policy::name_of(capability)) + " }";
    case Kind::InvalidLoweringModes:
      return out + " { filesystem: " + std::string(policy::name_of(filesystem)) +
             ", network: " + std::string(policy::name_of(network)) + " }";
    case Kind::RequestEncoding:
      return out + " { field: " + quoted(field) + " }";
    case Kind::RunnerFailure:
      return out + " { stage: " + std::string(runner::diagnostic_name(failure.stage)) +
             ", code: " + std::string(runner::diagnostic_name(failure.code)) +
             ", native_code: " + runner::native_code_debug(failure.native_code) +
             ", detail: " + quoted(failure.detail) + " }";
    case Kind::ProcessTimedOut:
      return out;
    default:
      break;
  }
  // StandardStream is named separately because its source rule is None, yet it holds a carried
  // error and prints it in parentheses.
  if (entry_of(kind).source == Source::Transparent || kind == Kind::StandardStream)
    return out + "(" + carried.debug() + ")";
  return out + " { source: " + carried.debug() + " }";
}

// The result may point into carried, so this error must outlive it and stay unmodified while it is
// in use.
std::optional<ErrorRef> WindowsBackendError::source() const {
  switch (entry_of(kind).source) {
    case Source::None:
      return std::nullopt;
    case Source::Transparent:
      // Skips the carried error, whose text display() has already shown unprefixed; returning it
      // would repeat that message in the chain.
      return carried.source();
    case Source::Carried:
      // Here display() added a prefix, so the carried error is the next link, and its own cause
      // follows from there.
      return ErrorRef(carried);
  }
  return std::nullopt;
}

}  // namespace quillmere::windows
