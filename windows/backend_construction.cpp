#include "windows/backend_construction.h"

#include "policy/backend_preparation.h"
#include "policy/capability_requirements.h"
#include "policy/path.h"
#include "policy/path_join.h"
#include "windows/backend.h"
#include "windows/capability/store.h"
#include "windows/runner/local_ipc_acl.h"
#include "windows/setup/operations.h"
#include "windows/setup/verification.h"

namespace quillmere::windows {
namespace {

using policy::BackendPreflightError;
using PreflightKind = policy::BackendPreflightError::Kind;

WindowsBackendError contract(BackendPreflightError error) {
  return WindowsBackendError::backend_contract(std::move(error));
}

// The command's working directory made absolute against the runtime's
// current directory, in display form.
Result<NativeString, BackendPreflightError> resolve_working_directory(
    const policy::CommandSpec& command, const policy::EffectivePathContext& context) {
  const std::optional<NativeString>& current = context.current_directory;
  const std::optional<NativeString>& written = command.working_directory();
  if (!written) {
    if (!current)
      return Err(BackendPreflightError::of(PreflightKind::MissingRuntimeCurrentDirectory));
    return policy::native_path_display(*current);
  }
  if (policy::native_path_is_absolute(*written)) return policy::native_path_display(*written);
  if (!current)
    return Err(
        BackendPreflightError::with_path(PreflightKind::WorkingDirectoryResolution, *written));
  return policy::native_path_display(policy::join_native_path(*current, *written));
}

// The setup client's read-backs themselves.
class SetupClientReadBack final : public InstallationReadBack {
 public:
  Result<InstalledSetup, WindowsSetupError> verify_windows_setup(
      const WindowsSetupOptions& options) const override {
    return windows::verify_windows_setup(options);
  }
  Result<InstalledRunner, SetupVerificationError> verify_runner_manifest(
      const InstalledSetup& installation) const override {
    return windows::verify_runner_manifest(installation);
  }
};

}  // namespace

Result<WindowsBackend, WindowsBackendError> WindowsBackend::create(WindowsBackendOptions options) {
  return create(std::move(options), SetupClientReadBack());
}

Result<WindowsBackend, WindowsBackendError> WindowsBackend::create(
    WindowsBackendOptions options, const InstallationReadBack& read_back) {
  auto setup = read_back.verify_windows_setup(options.setup);
  if (!setup)
    return Err(
        WindowsBackendError::carrying(WindowsBackendError::Kind::Setup, std::move(setup).error()));
  capability::CapabilityStore store(setup->state_directory, setup->owner_sid);

  // The state must open, recover and validate before any launch relies on it.
  auto locked = store.lock_for_mutation();
  if (!locked)
    return Err(WindowsBackendError::from_filesystem_enforcement(std::move(locked).error()));
  // The namespace SID never changes: its fixed SID, which the confinement's
  // user conditions name, is read once.
  auto namespace_rid_sid = capability::CapabilityState::namespace_rid_sid(*locked);
  std::move(*locked).release();
  if (!namespace_rid_sid) {
    return Err(
        WindowsBackendError::from_filesystem_enforcement(std::move(namespace_rid_sid).error()));
  }

  // Only with byte 2 free at once: a holder may be a launch whose pipe access
  // is still in use.
  if (auto restored = restore_interrupted_pipe_acls(store); !restored)
    return Err(WindowsBackendError::from_local_ipc(std::move(restored).error()));

  auto runner = read_back.verify_runner_manifest(*setup);
  if (!runner) {
    return Err(WindowsBackendError::carrying(
        WindowsBackendError::Kind::Setup,
        WindowsSetupError(WindowsSetupError::Verification{std::move(runner).error()})));
  }
  return WindowsBackend(std::move(*setup), std::move(store), std::move(*namespace_rid_sid),
                        std::move(*runner), std::move(options), policy::InstanceToken::make());
}

policy::CapabilitySet WindowsBackend::capabilities() const {
  return windows_supported_capabilities();
}

Result<PreparedBackendRequest, WindowsBackendError> WindowsBackend::prepare(
    const policy::CommandSpec& command, const policy::ComposedSandbox& sandbox,
    const policy::EffectivePathContext& path_context) const {
  policy::CapabilitySet supported = windows_supported_capabilities();
  if (!policy::EnvironmentSpec::eq_entry(command.environment(), sandbox.environment().requested))
    return Err(contract(BackendPreflightError::of(PreflightKind::CommandEnvironmentMismatch)));
  // Ascending, so the lowest unsupported capability is the one named.
  for (policy::BackendCapability required : policy::required_capabilities(command, sandbox)) {
    if (!supported.contains(required))
      return Err(contract(BackendPreflightError::unsupported_capability(required)));
  }
  auto context = policy::backend_path_context(sandbox, path_context);
  if (!context) {
    return Err(contract(BackendPreflightError::with_source(PreflightKind::InvalidRuntimeContext,
                                                           std::move(context).error())));
  }
  auto working_directory = resolve_working_directory(command, context->context());
  if (!working_directory) return Err(contract(std::move(working_directory).error()));
  auto access = sandbox.evaluate_path(*working_directory, *context);
  if (!access) {
    return Err(contract(BackendPreflightError::with_source(PreflightKind::FilesystemEvaluation,
                                                           std::move(access).error())));
  }
  if (*access == policy::FilesystemDecision::Deny) {
    return Err(contract(BackendPreflightError::with_path(PreflightKind::WorkingDirectoryDenied,
                                                         std::move(*working_directory))));
  }
  PreparedBackendRequest request{std::move(*context),
                                 std::move(*working_directory),
                                 &command,
                                 &sandbox,
                                 instance_token_,
                                 supported};
  // Refused here so that nothing of the launch is touched; the launch
  // computes the lowering again.
  QM_RETURN_IF_ERROR(resolve_native_lowering(request, *this));
  return request;
}

}  // namespace quillmere::windows
