#include "windows/backend_options.h"

#include "windows/setup/status.h"

namespace quillmere::windows {
namespace {

template <class Setter>
OptionsResult<WindowsBackendOptions> with_setup(const WindowsBackendOptions& options,
                                                Setter&& set) {
  QM_ASSIGN_OR_RETURN(auto setup, set(options.setup));
  WindowsBackendOptions changed = options;
  changed.setup = std::move(setup);
  return changed;
}

}  // namespace

OptionsResult<WindowsBackendOptions> WindowsBackendOptions::with_state_directory(
    NativeString path) const {
  return with_setup(
      *this, [&](const WindowsSetupOptions& s) { return s.with_state_directory(std::move(path)); });
}

OptionsResult<WindowsBackendOptions> WindowsBackendOptions::with_setup_helper_path(
    NativeString path) const {
  return with_setup(*this, [&](const WindowsSetupOptions& s) {
    return s.with_setup_helper_path(std::move(path));
  });
}

OptionsResult<WindowsBackendOptions> WindowsBackendOptions::with_command_runner_path(
    NativeString path) const {
  return with_setup(*this, [&](const WindowsSetupOptions& s) {
    return s.with_command_runner_path(std::move(path));
  });
}

OptionsResult<WindowsBackendOptions> WindowsBackendOptions::with_default_timeout(
    policy::TimeoutDuration timeout) const {
  if (timeout == policy::TimeoutDuration{}) {
    return Err(
        WindowsBackendOptionsError{WindowsBackendOptionsError::Kind::ZeroDefaultTimeout, {}});
  }
  WindowsBackendOptions changed = *this;
  changed.default_timeout = timeout;
  return changed;
}

Result<SetupStatus, WindowsSetupError> read_windows_setup_status(
    const WindowsBackendOptions& options) {
  return read_windows_setup_status(options.setup);
}

}  // namespace quillmere::windows
