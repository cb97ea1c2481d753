// The Windows backend of one runtime, built from a verified installation:
// the installation of the current user read back whole, its capability
// state opened and found valid once, pipe access an interrupted launch left
// behind put back, the command runner checked against the installation, and
// a fresh identity. Nothing in it changes afterwards, and it holds no lock.
// A launch takes, in a fixed order, the filesystem plan, the "active-sandbox
// lifetime" lock, a route on the installation's shared ingress, the
// filesystem ACLs and the named-pipe access, then starts the command runner
// and its session; a failure gives back what was taken, latest first, and
// the child (windows/child.h) owns the rest.
//
//   QM_ASSIGN_OR_RETURN(WindowsBackend backend,
//                       WindowsBackend::create(std::move(options), read_back));
//   QM_ASSIGN_OR_RETURN(PreparedBackendRequest request,
//                       backend.prepare(command, sandbox, path_context));
//   QM_ASSIGN_OR_RETURN(WindowsChild child, backend.spawn(std::move(request)));
#pragma once

#include <string>

#include "base/native_string.h"
#include "base/result.h"
#include "policy/capabilities.h"
#include "policy/command.h"
#include "policy/composed_sandbox.h"
#include "policy/instance_token.h"
#include "policy/selector.h"
#include "win32/file.h"
#include "windows/backend_error.h"
#include "windows/backend_options.h"
#include "windows/backend_request.h"
#include "windows/capability/lock.h"
#include "windows/contract/errors.h"
#include "windows/setup/installed_setup.h"

namespace quillmere::windows {

// The two read-backs construction relies on, as the setup client provides
// them.
class InstallationReadBack {
 public:
  virtual ~InstallationReadBack() = default;
  // The marker of the current user present and current, and the whole
  // installation verified against it.
  virtual Result<InstalledSetup, WindowsSetupError> verify_windows_setup(
      const WindowsSetupOptions& options) const = 0;
  // The installed runner and its manifest as the marker records them.
  virtual Result<InstalledRunner, SetupVerificationError> verify_runner_manifest(
      const InstalledSetup& installation) const = 0;
};

class WindowsChild;

class WindowsBackend {
 public:
  // From the current user's installation, verified by the setup client.
  // Every lock construction takes is released before it returns.
  static Result<WindowsBackend, WindowsBackendError> create(WindowsBackendOptions options);
  // The same over other read-backs.
  static Result<WindowsBackend, WindowsBackendError> create(WindowsBackendOptions options,
                                                            const InstallationReadBack& read_back);

  WindowsBackend(WindowsBackend&&) noexcept = default;

  const InstalledSetup& setup_marker() const { return setup_marker_; }
  const capability::CapabilityStore& store() const { return store_; }
  // The installation's namespace fixed SID, a restricting SID of every
  // launch, which the confinement's user conditions name.
  const std::string& namespace_rid_sid() const { return namespace_rid_sid_; }
  const InstalledRunner& runner() const { return runner_; }
  const WindowsBackendOptions& options() const { return options_; }
  const policy::InstanceToken& instance() const { return instance_token_; }
  // The 31 capabilities the backend enforces.
  policy::CapabilitySet capabilities() const;

  // Checks the launch and binds it to this backend; changes nothing on the
  // machine.
  Result<PreparedBackendRequest, WindowsBackendError> prepare(
      const policy::CommandSpec& command, const policy::ComposedSandbox& sandbox,
      const policy::EffectivePathContext& path_context) const;
  // Starts the prepared command in the sandbox.
  Result<WindowsChild, WindowsBackendError> spawn(PreparedBackendRequest request) const;

 private:
  WindowsBackend(InstalledSetup setup_marker, capability::CapabilityStore store,
                 std::string namespace_rid_sid, InstalledRunner runner,
                 WindowsBackendOptions options, policy::InstanceToken instance_token)
      : setup_marker_(std::move(setup_marker)),
        store_(std::move(store)),
        namespace_rid_sid_(std::move(namespace_rid_sid)),
        runner_(std::move(runner)),
        options_(std::move(options)),
        instance_token_(std::move(instance_token)) {}

  InstalledSetup setup_marker_;
  capability::CapabilityStore store_;
  std::string namespace_rid_sid_;
  InstalledRunner runner_;
  WindowsBackendOptions options_;
  policy::InstanceToken instance_token_;
};

}  // namespace quillmere::windows
