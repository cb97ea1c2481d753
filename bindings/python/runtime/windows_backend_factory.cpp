// The Windows backend of a runtime, from the programs of the native resource
// directory.
#include "bindings/python/runtime/native_runtime.h"
#include "policy/path_join.h"
#include "windows/backend_construction.h"

namespace quillmere::runtime {
namespace {

// Launching is checked against the backend (preparation) but cannot start
// a command yet: the backend has no spawn step.
struct SpawnUnavailable {
  std::string display() const { return "command launch is not available in this build"; }
};

class BoxedWindowsBackend final : public windows::NativeBackend {
 public:
  explicit BoxedWindowsBackend(windows::WindowsBackend backend) : backend_(std::move(backend)) {}
  const policy::InstanceToken& instance() const override { return backend_.instance(); }
  policy::CapabilitySet capabilities() const override { return backend_.capabilities(); }
  Result<std::unique_ptr<windows::NativeChild>, policy::SandboxError> launch(
      const policy::CommandSpec& command, const policy::ComposedSandbox& sandbox,
      const policy::EffectivePathContext& path_context) override {
    auto prepared = backend_.prepare(command, sandbox, path_context);
    if (!prepared) {
      return Err(windows::sandbox_error(policy::SandboxError::Kind::Preparation,
                                        std::move(prepared).error()));
    }
    return Err(policy::SandboxError(policy::SandboxError::Kind::Launch, SpawnUnavailable{}));
  }

 private:
  windows::WindowsBackend backend_;
};

}  // namespace

Result<std::unique_ptr<windows::NativeBackend>, std::string> create_windows_backend(
    const NativeString& resource_directory, const config::GatewayLimits& limits) {
  windows::WindowsBackendOptions options;
  auto with_helper = options.with_setup_helper_path(
      policy::join_native_path(resource_directory, NativeString(kSetupHelperProgram)));
  if (!with_helper) return Err(with_helper.error().message());
  auto with_runner = with_helper->with_command_runner_path(
      policy::join_native_path(resource_directory, NativeString(kCommandRunnerProgram)));
  if (!with_runner) return Err(with_runner.error().message());
  options = std::move(with_runner).value();
  options.gateway_limits = limits;
  auto backend = windows::WindowsBackend::create(std::move(options));
  if (!backend) {
    return Err(windows::BackendCreationError::initialization(std::move(backend).error()).display());
  }
  return std::unique_ptr<windows::NativeBackend>(
      std::make_unique<BoxedWindowsBackend>(std::move(backend).value()));
}

}  // namespace quillmere::runtime
