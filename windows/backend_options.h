// The options of the Windows backend: the setup options (state directory
// root and program locations) together with the default command timeout of
// a launch and the gateway limits.
#pragma once

#include "network-proxy/limits/gateway_limits.h"
#include "policy/command.h"
#include "windows/contract/errors.h"
#include "windows/setup/installed_setup.h"
#include "windows/setup/options.h"

namespace quillmere::windows {

struct WindowsBackendOptions {
  WindowsSetupOptions setup;
  // The timeout of a launch whose command sets none.
  policy::TimeoutDuration default_timeout{300, 0};
  config::GatewayLimits gateway_limits;

  // The setters of the setup options, and a positive default timeout.
  OptionsResult<WindowsBackendOptions> with_state_directory(NativeString path) const;
  OptionsResult<WindowsBackendOptions> with_setup_helper_path(NativeString path) const;
  OptionsResult<WindowsBackendOptions> with_command_runner_path(NativeString path) const;
  OptionsResult<WindowsBackendOptions> with_default_timeout(policy::TimeoutDuration timeout) const;

  friend bool operator==(const WindowsBackendOptions&, const WindowsBackendOptions&) = default;
};

// The status read of the options' setup (windows/setup/status.h).
Result<SetupStatus, WindowsSetupError> read_windows_setup_status(
    const WindowsBackendOptions& options);

}  // namespace quillmere::windows
