// The child a launch hands back (WindowsBackend::spawn). It owns what the
// launch took, the runner's session, the route on the shared ingress, the
// filesystem ACLs, the named-pipe access and the "active-sandbox lifetime"
// lock, until the command has ended and it is released, or until it is
// dropped, when boundary recovery ends the runner and gives everything back.
//
//   QM_ASSIGN_OR_RETURN(WindowsChild child, backend.spawn(std::move(request)));
//   QM_ASSIGN_OR_RETURN(std::int32_t code, child.wait());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "windows/backend_error.h"
#include "windows/backend_interface.h"
#include "windows/capability/lock.h"
#include "windows/filesystem/enforce.h"
#include "windows/network/ingress.h"
#include "windows/runner/local_ipc_acl.h"
#include "windows/runner/session.h"

namespace quillmere::windows {

class WindowsChild {
 public:
  WindowsChild(std::unique_ptr<runner::RunnerSession> session,
               std::optional<network::RouteRegistration> route,
               std::optional<filesystem::FilesystemEnforcement> filesystem_guard,
               std::optional<LocalIpcPipeGrant> pipe_access,
               std::optional<capability::CapabilityLockGuard> lifetime_lock);
  WindowsChild(WindowsChild&&) noexcept;
  WindowsChild& operator=(WindowsChild&&) = delete;
  // A child not released hands everything to boundary recovery: the
  // runner ends with 125, the locks and pipe access are given back.
  ~WindowsChild();

  // 0 once consumed.
  std::uint32_t id() const;
  StreamWriter* stdin_pipe();
  StreamReader* stdout_pipe();
  StreamReader* stderr_pipe();
  std::unique_ptr<StreamWriter> take_stdin();
  std::unique_ptr<StreamReader> take_stdout();
  std::unique_ptr<StreamReader> take_stderr();

  // No code while the command runs; its exit code once; then LifecycleConsumed.
  Result<std::optional<std::int32_t>, WindowsBackendError> try_wait();
  Result<std::int32_t, WindowsBackendError> wait();
  // Ends the command with 1 and releases.
  Result<void, WindowsBackendError> kill();
  // Gives back pipe access, route, filesystem handles and byte 1, in that
  // order; what could not be given back stays for a later call or the drop.
  Result<void, WindowsBackendError> release();

  // What the child still holds, for tests.
  bool holds_route() const { return route_.has_value(); }
  bool holds_pipe_access() const { return pipe_access_.has_value(); }
  const network::RouteRegistration* route() const { return route_ ? &*route_ : nullptr; }

 private:
  // Handles a lifecycle event as the polling and blocking waits do.
  Result<std::int32_t, WindowsBackendError> finish(runner::LifecycleEvent event);
  WindowsBackendError error_path(runner::RunnerSessionError error);
  // The code of an exit whose release failed, once the release succeeds.
  std::optional<Result<std::optional<std::int32_t>, WindowsBackendError>> retry_kept_code();

  std::unique_ptr<runner::RunnerSession> session_;
  std::optional<network::RouteRegistration> route_;
  std::optional<filesystem::FilesystemEnforcement> filesystem_guard_;
  std::optional<LocalIpcPipeGrant> pipe_access_;
  std::optional<capability::CapabilityLockGuard> lifetime_lock_;
  bool lifecycle_finished_ = false;
  std::optional<std::int32_t> kept_code_;
  std::unique_ptr<StreamWriter> borrowed_stdin_;
  std::unique_ptr<StreamReader> borrowed_stdout_, borrowed_stderr_;
};

// The child behind the runtime's interface, its failures wrapped by the
// operation that failed.
std::unique_ptr<NativeChild> box_windows_child(WindowsChild child);

}  // namespace quillmere::windows
