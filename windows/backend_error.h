// The one error of the Windows backend: construction, launch preparation,
// the launch and the operations on a running child all fail with it. It
// states a refusal of its own or carries the error of the subsystem that
// failed, whose text it shows whole after its own prefix.
//
//   auto e = WindowsBackendError::request_encoding(kFieldWorkingDirectory);
//   e.display();  // "Windows runner request field working directory contains an embedded NUL"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_list.h"
#include "base/error_ref.h"
#include "base/foreign_error.h"
#include "policy/backend_preparation_error.h"
#include "policy/capabilities.h"
#include "policy/command_error.h"
#include "policy/filesystem.h"
#include "policy/network.h"
#include "windows/runner/records.h"
#include "windows/runner/session_error.h"

namespace quillmere::windows {

struct LocalIpcAclError;
namespace capability {
struct CapabilityStateError;
}
namespace filesystem {
struct FilesystemAclError;
}

enum class FilesystemShapeReason : uint8_t {
  ExternalOwnership,
  MissingReadablePlatformBase,
  SlashTmpScope,
  UnboundedRootGlob,
};

enum class NetworkCombinationReason : uint8_t {
  ExternalOwnership,
  UnixSocketPolicy,
  UnrestrictedFilesystemWithRestrictedNetwork,
  RestrictedFilesystemWithCurrentIdentity,
};

std::string_view name_of(FilesystemShapeReason reason);
std::string_view text_of(FilesystemShapeReason reason);
std::string_view name_of(NetworkCombinationReason reason);
std::string_view text_of(NetworkCombinationReason reason);

// The labels of the UTF-16 check of a runner request's fields.
inline constexpr std::string_view kFieldCommandArgument = "command argument";
inline constexpr std::string_view kFieldWorkingDirectory = "working directory";
inline constexpr std::string_view kFieldEnvironmentName = "environment variable name";
inline constexpr std::string_view kFieldEnvironmentValue = "environment variable value";

// The kinds of WindowsBackendError, one row each: name, message (empty: the
// carried error's) and where its cause chain goes on (None, Transparent,
// Carried).
#define QM_WINDOWS_BACKEND_ERROR_KINDS(X)                                                         \
  X(BackendContract, "", Transparent)                                                             \
  X(Setup, "", Transparent)                                                                       \
  X(FilesystemShape, "{}", None)                                                                  \
  X(NetworkCombination, "{}", None)                                                               \
  X(NetworkGateway, "", Transparent)                                                              \
  X(NetworkRuntime, "", Transparent)                                                              \
  X(LocalIpcEnforcement, "failed to apply Windows local-IPC enforcement: {}", Carried)            \
  X(UnsupportedCapability, "Windows backend cannot safely enforce required capability: {}", None) \
  X(InvalidLoweringModes, "invalid Windows native lowering modes: filesystem={}, network={}",     \
    None)                                                                                         \
  X(EnvironmentPreparation, "failed to prepare the Windows command environment: {}", Carried)     \
  X(RequestEncoding, "Windows runner request field {} contains an embedded NUL", None)            \
  X(FilesystemPlanning, "failed to plan Windows filesystem enforcement: {}", Carried)             \
  X(FilesystemEnforcement, "failed to apply Windows filesystem enforcement: {}", Carried)         \
  X(RunnerLaunch, "failed to launch the authenticated Windows command runner: {}", Carried)       \
  X(RunnerProtocol, "", Transparent)                                                              \
  X(StandardStream, "", None)                                                                     \
  X(RunnerBoundary, "Windows parent process boundary failed: {}", Carried)                        \
  X(RunnerFailure, "Windows command runner failed during {}/{} ({}): {}", None)                   \
  X(ProcessTimedOut, "the sandboxed Windows command exceeded its prepared timeout", None)         \
  X(RunnerDispatcherStart, "failed to create the Windows runner lifecycle dispatcher: {}",        \
    Carried)                                                                                      \
  X(TimeoutWatchdogStart, "failed to create the Windows command timeout watchdog: {}", Carried)   \
  X(RunnerLifecycle, "Windows command lifecycle failed: {}", Carried)

struct WindowsBackendError {
  // The tag is the position.
  enum class Kind : uint8_t { QM_WINDOWS_BACKEND_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::ProcessTimedOut;
  // The carried error of every variant that carries one (the transparent
  // ones, the owned sources, StandardStream and the thread-start I/O errors).
  ForeignError carried;
  FilesystemShapeReason filesystem_shape = FilesystemShapeReason::ExternalOwnership;
  NetworkCombinationReason network_combination = NetworkCombinationReason::ExternalOwnership;
  policy::BackendCapability capability = policy::BackendCapability::CommandExecution;
  policy::FilesystemMode filesystem = policy::FilesystemMode::Restricted;
  policy::NetworkMode network = policy::NetworkMode::Disabled;
  std::string_view field;
  runner::WindowsRunnerFailure failure;

  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind); }

  static WindowsBackendError of(Kind kind) {
    WindowsBackendError out;
    out.kind = kind;
    return out;
  }
  // Any variant that carries an error, e.g. Setup with a WindowsSetupError or
  // FilesystemEnforcement with a CapabilityStateError.
  template <class E>
  static WindowsBackendError carrying(Kind kind, E&& error) {
    WindowsBackendError out = of(kind);
    out.carried = ForeignError(std::forward<E>(error));
    return out;
  }
  static WindowsBackendError backend_contract(policy::BackendPreflightError error) {
    return carrying(Kind::BackendContract, std::move(error));
  }
  static WindowsBackendError environment_preparation(policy::CommandSpecError error) {
    return carrying(Kind::EnvironmentPreparation, std::move(error));
  }
  static WindowsBackendError from_local_ipc(LocalIpcAclError error);
  static WindowsBackendError from_filesystem_enforcement(filesystem::FilesystemAclError error);
  // The capability state failing at construction or under the lifetime lock.
  static WindowsBackendError from_filesystem_enforcement(capability::CapabilityStateError error);
  template <class E>
  static WindowsBackendError from_runner_launch(E&& error) {
    return carrying(Kind::RunnerLaunch, std::forward<E>(error));
  }
  static WindowsBackendError filesystem_shape_error(FilesystemShapeReason reason);
  static WindowsBackendError network_combination_error(NetworkCombinationReason reason);
  static WindowsBackendError unsupported_capability(policy::BackendCapability capability);
  static WindowsBackendError invalid_lowering_modes(policy::FilesystemMode filesystem,
                                                    policy::NetworkMode network);
  static WindowsBackendError request_encoding(std::string_view field);
  static WindowsBackendError runner_failure(runner::WindowsRunnerFailure failure);
  // Launch, StandardStream, Protocol, Boundary, RunnerFailure, the thread
  // starts and TimedOut become their own variants; the rest RunnerLifecycle
  // with the whole session error.
  static WindowsBackendError from_runner_session(runner::RunnerSessionError error);

  std::string display() const;
  std::string debug() const;
  // The next error of the cause chain; a view into this value.
  std::optional<ErrorRef> source() const;
};

std::string_view name_of(WindowsBackendError::Kind kind);

}  // namespace quillmere::windows
