// The journals of DACL changes, judged by what the object on disk shows: an
// ACL change or an inherited-ACL release that a crash interrupted is
// committed or rolled back from a freshly pinned handle, never from the
// journal or from timing alone; and the DACLs an apply run changed before a
// later object failed are put back newest first, each through its own
// journal. A failed recovery never hides the first error.
//
//   QM_RETURN_IF_ERROR(reconcile_pending_acl_mutation(locked));
//   QM_RETURN_IF_ERROR(reconcile_pending_inherited_release(locked));
#pragma once

#include <type_traits>
#include <vector>

#include "windows/capability/store.h"
#include "windows/contract/acl_contract.h"
#include "windows/filesystem/acl.h"
#include "windows/filesystem/acl_error.h"

namespace quillmere::windows::filesystem {

using capability::LockedCapabilityState;
using capability::ManagedAclObject;
using capability::ManagedAclParent;
using capability::PersistedFileIdentity;

// A capability-state result as filesystem enforcement reports it.
template <class T>
AclResult<T> carried(Result<T, capability::CapabilityStateError> result) {
  if (!result) return Err(FilesystemAclError::from(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// One object an apply run changed: the DACL to put back.
struct AppliedDacl {
  NativeString path;
  PersistedDacl dacl;
  PersistedFileIdentity identity;
};

// The pin of every DACL read and write.
AclResult<PinnedPath> pin_for_dacl(const NativeString& path);
// The same, of the object with this identity (AclObjectIdentityMismatch
// when the path now names another).
AclResult<PinnedPath> pin_identified(const NativeString& path,
                                     const PersistedFileIdentity& identity);
// read_dacl and snapshot_dacl through the pinned handle.
AclResult<PersistedDacl> read_snapshot(const PinnedPath& pinned);

// The object at `path` is the recorded one (AclObjectIdentityMismatch) and
// shows `expected` (AclBeforeMismatch with both descriptions); the pin is
// closed again.
AclResult<void> verify_recorded_object(const NativeString& path,
                                       const PersistedFileIdentity& identity,
                                       const PersistedDacl& expected);
// Resolves a pending ACL mutation from the DACL the object shows; on every
// failure the journal stays pending.
AclResult<void> reconcile_pending_acl_mutation(LockedCapabilityState& locked);
// Finishes a pending inherited release: unreleased when the object still has
// `current`, released when its parent is as recorded and the object inherits
// only; otherwise an error and the journal stays.
AclResult<void> reconcile_pending_inherited_release(LockedCapabilityState& locked);
// Whether the release took effect: the parent is the recorded object with
// its recorded DACL, and the child's DACL is unprotected and inherited only.
AclResult<bool> check_released_parent(const PinnedPath& child, const ManagedAclParent& parent);
// Puts `current` back on the object and finishes the release unreleased.
AclResult<void> revert_inherited_release(LockedCapabilityState& locked, const PinnedPath& object,
                                         const PersistedFileIdentity& identity,
                                         const ManagedAclObject& record);
// The revert on a failure path: `original` back, or JournalRecovery.
FilesystemAclError revert_inherited_release_after_error(LockedCapabilityState& locked,
                                                        const PinnedPath& object,
                                                        const PersistedFileIdentity& identity,
                                                        const ManagedAclObject& record,
                                                        FilesystemAclError original);
// One journalled DACL write: begin (unlinked), persist, write, read back
// (it must equal `target`), resolve.
AclResult<void> mutate_dacl_journaled(LockedCapabilityState& locked, const PinnedPath& pinned,
                                      const PersistedDacl& observed, const PersistedDacl& target);
// The objects of `applied` put back newest first; `original` when all are
// back, else JournalRecovery with the first failure (earlier objects left).
FilesystemAclError undo_applied_dacls(const std::vector<AppliedDacl>& applied,
                                      LockedCapabilityState& locked, FilesystemAclError original);

}  // namespace quillmere::windows::filesystem
