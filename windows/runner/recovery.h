// The teardown of a failed or abandoned launch: its runner and job ended,
// then its session, boundary, route, filesystem handles and named-pipe
// access let go, and the "active-sandbox lifetime" lock released last. What
// cannot finish at once is finished by "quillmere-windows-boundary-recovery",
// which retries once a second (longer while the named-pipe restore keeps
// failing) until everything is done.
//
//   recover_runner_boundary(RunnerRecoveryRecord{...});  // never fails, never blocks long
#pragma once

#include <memory>
#include <optional>

#include "windows/capability/lock.h"
#include "windows/filesystem/enforce.h"
#include "windows/network/ingress.h"
#include "windows/runner/boundary.h"
#include "windows/runner/local_ipc_acl.h"
#include "windows/runner/session.h"

namespace quillmere::windows::runner {

// The teardown parts of a launch, released in this order by
// finish_boundary_recovery; the lifetime lock is declared first so that a
// record dropped on the spot releases it last, after the named-pipe access.
struct RunnerRecoveryRecord {
  std::optional<capability::CapabilityLockGuard> lifetime_lock;
  std::optional<LocalIpcPipeGrant> local_ipc_pipe_grant;
  // Dropping them closes the pinned handles and removes the route.
  std::optional<filesystem::FilesystemEnforcement> filesystem_enforcement;
  std::optional<network::RouteRegistration> route_registration;
  // The launch's own reference, taken before the session consumed the
  // launch result, so that a failed session's record still has it.
  std::shared_ptr<RunnerBoundary> boundary;
  std::unique_ptr<RunnerSession> session;
  bool released = false;
};

void recover_runner_boundary(RunnerRecoveryRecord record);

// Releases what the record holds once its runner and job are done; false
// while the named-pipe access could not be restored (the record then keeps
// that access record and the lifetime lock).
bool finish_boundary_recovery(RunnerRecoveryRecord& record);

namespace testing {
// Recovery threads of this process still running.
int live_recovery_threads();
}  // namespace testing

}  // namespace quillmere::windows::runner
