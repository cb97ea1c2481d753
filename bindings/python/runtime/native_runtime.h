// The resolved runtime behind one Quillmere object: the path context, the
// policy every launch runs under, the profile's command, the program a
// preflight grant was issued for, and the Windows backend. Built once,
// never changed, shared by reference between the object and every launch
// in progress, so closing the object never ends a launch.
//
//   QM_ASSIGN_OR_RETURN(NativeRuntime built, NativeRuntime::build(std::move(input)));
//   auto runtime = std::make_shared<const NativeRuntime>(std::move(built));
//   QM_ASSIGN_OR_RETURN(auto process, NativeRuntime::launch(runtime, argv));
//
// Nothing here touches the interpreter; the binding calls it with its lock
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "bindings/python/runtime/sandbox_process_state.h"
#include "network-proxy/limits/gateway_limits.h"
#include "permissions/grant.h"
#include "permissions/request.h"
#include "policy/command.h"
#include "policy/composed_sandbox.h"
#include "policy/selector.h"
#include "windows/backend_interface.h"

namespace quillmere::runtime {

// What a failed build or launch raises: the exception class and its message.
struct RuntimeFailure {
  enum class Kind : std::uint8_t { Configuration, Initialization, Launch, Permission };
  Kind kind = Kind::Configuration;
  std::string message;

  friend bool operator==(const RuntimeFailure&, const RuntimeFailure&) = default;
};

template <class T>
using RuntimeOutcome = Result<T, RuntimeFailure>;

inline constexpr std::string_view kPreflightGrantRequired =
    "preflight approval is required; call permission_request and pass its trusted grant";
inline constexpr std::string_view kProgramNotBound =
    "preflight grant is bound to the profile command; prepare and authorize the requested argv "
    "first";
inline constexpr std::string_view kNoProfileCommand =
    "profile has no command; pass a non-empty argv";

// The arguments after an explicit argv's program, in order; the first
// holding a NUL ends it with ArgumentContainsNul.
Result<std::vector<NativeString>, policy::CommandSpecError> collect_explicit_arguments(
    std::span<const NativeString> arguments);

// The command of one launch: a copy of the profile's for an empty argv;
// otherwise the argv's program and arguments with the profile command's
// environment, stream modes, timeout and working directory (when it has
// one). The failure is the text the launch raises.
Result<policy::CommandSpec, std::string> resolve_launch_command(
    const std::optional<policy::CommandSpec>& profile_command, std::span<const NativeString> argv);

// The whole file as UTF-8 text; the failure is the I/O error's text alone
// ("The system cannot find the file specified. (os error 2)", "stream did
// not contain valid UTF-8").
Result<std::string, std::string> read_toml_file(const NativeString& path);

// Builds the backend of a runtime from the resource directory and the
// profile's gateway limits; the failure is the text raised as the
// initialization error.
using BackendFactory = std::function<Result<std::unique_ptr<windows::NativeBackend>, std::string>(
    const NativeString& resource_directory, const config::GatewayLimits& limits)>;

// The two programs of the native resource directory.
inline constexpr std::string_view kSetupHelperProgram = "quillmere-windows-setup.exe";
inline constexpr std::string_view kCommandRunnerProgram = "quillmere-windows-command-runner.exe";

// The Windows backend, with the two programs of the resource directory and
// a default command timeout of 300 seconds.
Result<std::unique_ptr<windows::NativeBackend>, std::string> create_windows_backend(
    const NativeString& resource_directory, const config::GatewayLimits& limits);

struct RuntimeBuildInput {
  std::optional<permissions::PermissionGrant> grant;
  // Already normalised to LF line ends.
  std::string config_text;
  NativeString current_directory;
  NativeString resource_directory;
  // Absent or empty: the default profile.
  std::optional<std::string> profile_name;
  std::optional<NativeString> minimal_path;
  // Only its identity is used.
  std::optional<permissions::PermissionRequest> request;
};

class NativeRuntime {
 public:
  static RuntimeOutcome<NativeRuntime> build(RuntimeBuildInput input,
                                             const BackendFactory& backend_factory);

  // The launched command with its three streams taken out. The runtime
  // reference is held until the launch returns; the process keeps none.
  static RuntimeOutcome<std::shared_ptr<SandboxProcessState>> launch(
      std::shared_ptr<const NativeRuntime> runtime, std::span<const NativeString> argv);

  NativeRuntime(NativeRuntime&&) noexcept = default;

  const policy::EffectivePathContext& path_context() const { return path_context_; }
  const policy::ComposedSandbox& policy() const { return policy_; }
  const std::optional<policy::CommandSpec>& command() const { return command_; }
  const std::optional<NativeString>& bound_program() const { return bound_program_; }
  bool preflight() const { return preflight_; }

 private:
  NativeRuntime(policy::EffectivePathContext path_context, policy::ComposedSandbox policy,
                std::optional<policy::CommandSpec> command,
                std::optional<NativeString> bound_program,
                std::unique_ptr<windows::NativeBackend> backend, bool preflight)
      : path_context_(std::move(path_context)),
        policy_(std::move(policy)),
        command_(std::move(command)),
        bound_program_(std::move(bound_program)),
        backend_(std::move(backend)),
        preflight_(preflight) {}

  policy::EffectivePathContext path_context_;
  policy::ComposedSandbox policy_;
  std::optional<policy::CommandSpec> command_;
  // The profile program exactly as the grant was issued for it; its lossy
  // text would let a program differing only in an unpaired surrogate pass.
  std::optional<NativeString> bound_program_;
  std::unique_ptr<windows::NativeBackend> backend_;
  bool preflight_ = false;
};

}  // namespace quillmere::runtime
