// The filesystem plan of one launch: the composed policy's rules resolved
// in the launch's path context, every existing object pinned, missing ones
// recorded with their anchors, deny globs found by walking the disk. It
// reads and opens but writes nothing, so a refused plan leaves no trace.
//
//   QM_ASSIGN_OR_RETURN(FilesystemEnforcementPlan plan,
//                       plan_filesystem_enforcement(backend, request));
#pragma once

#include "windows/backend.h"
#include "windows/backend_error.h"
#include "windows/backend_request.h"
#include "windows/filesystem/plan_builder.h"

namespace quillmere::windows {

filesystem::PlanResult<filesystem::FilesystemEnforcementPlan> plan_filesystem_enforcement(
    const WindowsBackend& backend, const PreparedBackendRequest& request);

// A planning failure as the launch reports it: the refused shapes by their
// reason, a contract failure as it is, everything else wrapped whole.
WindowsBackendError from_filesystem_planning(filesystem::FilesystemPlanError error);

}  // namespace quillmere::windows
