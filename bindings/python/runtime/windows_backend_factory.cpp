// The Windows backend of a runtime, from the programs of the native resource
// directory.
#include "bindings/python/runtime/native_runtime.h"
#include "policy/path_join.h"
#include "windows/launch.h"

namespace quillmere::runtime {

// Every step yields a Result; the first failure returns its text as the error, and no backend is
// built.
Result<std::unique_ptr<windows::NativeBackend>, std::string> create_windows_backend(
    const NativeString& resource_directory, const config::GatewayLimits& limits) {
  windows::WindowsBackendOptions options;
  auto with_helper = options.with_setup_helper_path(
      policy::join_native_path(resource_directory, NativeString(kSetupHelperProgram)));
  if (!with_helper) return Err(with_helper.error().message());
  // Called on the options inside with_helper, because the local options object is not replaced
  // until both paths have succeeded.
  auto with_runner = with_helper->with_command_runner_path(
      policy::join_native_path(resource_directory, NativeString(kCommandRunnerProgram)));
  if (!with_runner) return Err(with_runner.error().message());
  options = std::move(with_runner).value();
  // Set after the assignment above, which replaces the whole object and would overwrite limits
  // stored in it earlier.
  options.gateway_limits = limits;
  auto backend = windows::box_windows_backend(std::move(options));
  if (!backend) return Err(std::move(backend).error().display());
  return std::move(backend).value();
}

}  // namespace quillmere::runtime
