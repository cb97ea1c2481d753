#include "windows/filesystem/journal.h"

#include <utility>

#include "win32/constants.h"

namespace quillmere::windows::filesystem {
namespace {

using Kind = FilesystemAclError::Kind;
using capability::CapabilityModelError;
using capability::CapabilityState;
using capability::CapabilityTransitionError;

std::unexpected<FilesystemAclError> identity_changed(const NativeString& path) {
  return Err(FilesystemAclError::from(CapabilityTransitionError::at(
      CapabilityTransitionError::Kind::AclObjectIdentityMismatch, path)));
}

std::unexpected<FilesystemAclError> before_mismatch(const NativeString& path,
                                                    const PersistedDacl& expected,
                                                    const PersistedDacl& observed) {
  return Err(FilesystemAclError::from(CapabilityTransitionError::acl_before_mismatch(
      path, describe_dacl(expected), describe_dacl(observed))));
}

// Writes `target` and proves the object shows it; gives what it shows.
AclResult<PersistedDacl> write_and_read_back(const PinnedPath& pinned,
                                             const PersistedDacl& target) {
  QM_RETURN_IF_ERROR(write_dacl(pinned, target));
  QM_ASSIGN_OR_RETURN(PersistedDacl read_back, read_snapshot(pinned));
  if (!capability::shows_written_dacl(read_back, target)) {
    return Err(FilesystemAclError::at(Kind::DescriptorSnapshotMismatch, pinned.requested));
  }
  return read_back;
}

}  // namespace

AclResult<PinnedPath> pin_for_dacl(const NativeString& path) {
  auto pinned =
      open_pinned_path(path, WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!pinned) return Err(FilesystemAclError::from(std::move(pinned.error())));
  return std::move(*pinned);
}

AclResult<PinnedPath> pin_identified(const NativeString& path,
                                     const PersistedFileIdentity& identity) {
  QM_ASSIGN_OR_RETURN(PinnedPath pinned, pin_for_dacl(path));
  if (pinned.identity != identity) return identity_changed(path);
  return pinned;
}

AclResult<PersistedDacl> read_snapshot(const PinnedPath& pinned) {
  QM_ASSIGN_OR_RETURN(DaclRead read, read_dacl(pinned));
  return snapshot_dacl(read.descriptor, read.dacl, pinned.requested);
}

AclResult<void> reconcile_pending_acl_mutation(LockedCapabilityState& locked) {
  if (!locked.state.pending_acl_mutation) return {};
  QM_ASSIGN_OR_RETURN(PinnedPath pinned, pin_for_dacl(locked.state.pending_acl_mutation->path));
  QM_ASSIGN_OR_RETURN(PersistedDacl observed, read_snapshot(pinned));
  QM_RETURN_IF_ERROR(
      carried(CapabilityState::resolve_acl_mutation(locked, pinned.identity, observed)));
  return {};
}

AclResult<void> reconcile_pending_inherited_release(LockedCapabilityState& locked) {
  if (!locked.state.pending_inherited_acl_release) return {};
  const ManagedAclObject object = locked.state.pending_inherited_acl_release->object;
  if (!object.restore_parent) {
    return Err(FilesystemAclError::from(
        CapabilityModelError::of(CapabilityModelError::Kind::InvalidInheritedAclDependency)));
  }
  QM_ASSIGN_OR_RETURN(PinnedPath pinned, pin_identified(object.path, object.identity));
  QM_ASSIGN_OR_RETURN(PersistedDacl observed, read_snapshot(pinned));
  if (observed == object.current) {
    // The release never reached the object: it stays managed.
    return carried(CapabilityState::finish_inherited_acl_release(locked, pinned.identity, false));
  }
  QM_ASSIGN_OR_RETURN(bool released, check_released_parent(pinned, *object.restore_parent));
  if (!released) return before_mismatch(object.path, object.current, observed);
  return carried(CapabilityState::finish_inherited_acl_release(locked, pinned.identity, true));
}

AclResult<void> verify_recorded_object(const NativeString& path,
                                       const PersistedFileIdentity& identity,
                                       const PersistedDacl& expected) {
  QM_ASSIGN_OR_RETURN(PinnedPath pinned, pin_identified(path, identity));
  QM_ASSIGN_OR_RETURN(PersistedDacl observed, read_snapshot(pinned));
  if (observed != expected) return before_mismatch(path, expected, observed);
  return {};
}

AclResult<bool> check_released_parent(const PinnedPath& child, const ManagedAclParent& parent) {
  {
    QM_ASSIGN_OR_RETURN(PinnedPath pinned, pin_identified(parent.path, parent.identity));
    QM_ASSIGN_OR_RETURN(DaclRead read, read_dacl(pinned));
    QM_ASSIGN_OR_RETURN(PersistedDacl observed,
                        snapshot_dacl(read.descriptor, read.dacl, parent.path));
    if (!capability::shows_written_dacl(observed, parent.release_descriptor)) {
      // A parent whose own DACL was inherited when it was recorded, and
      // whose managed ancestors were restored after it, now inherits their
      // original entries: what it passes down is the unmanaged state all
      // the same. (A parent restored unprotected has its inherited part as
      // its own parent gives it, whatever was recorded.) Anything else is
      // a change made outside the system.
      QM_ASSIGN_OR_RETURN(bool inherits_only, dacl_is_inherited_only(parent.path, read.dacl));
      if (observed.protected_dacl || parent.release_descriptor.protected_dacl || !inherits_only) {
        return before_mismatch(parent.path, parent.release_descriptor, observed);
      }
    }
  }  // the parent's handle closes here
  QM_ASSIGN_OR_RETURN(DaclRead read, read_dacl(child));
  QM_ASSIGN_OR_RETURN(PersistedDacl snapshot,
                      snapshot_dacl(read.descriptor, read.dacl, child.requested));
  if (snapshot.protected_dacl) return false;
  return dacl_is_inherited_only(child.requested, read.dacl);
}

AclResult<void> revert_inherited_release(LockedCapabilityState& locked, const PinnedPath& object,
                                         const PersistedFileIdentity& identity,
                                         const ManagedAclObject& record) {
  QM_RETURN_IF_ERROR(write_and_read_back(object, record.current));
  return carried(CapabilityState::finish_inherited_acl_release(locked, identity, false));
}

FilesystemAclError revert_inherited_release_after_error(LockedCapabilityState& locked,
                                                        const PinnedPath& object,
                                                        const PersistedFileIdentity& identity,
                                                        const ManagedAclObject& record,
                                                        FilesystemAclError original) {
  auto reverted = revert_inherited_release(locked, object, identity, record);
  if (reverted) return original;
  return FilesystemAclError::journal_recovery(std::move(original), std::move(reverted.error()));
}

AclResult<void> mutate_dacl_journaled(LockedCapabilityState& locked, const PinnedPath& pinned,
                                      const PersistedDacl& observed, const PersistedDacl& target) {
  QM_RETURN_IF_ERROR(carried(CapabilityState::begin_acl_mutation_unlinked(
      locked, pinned.requested, pinned.identity, observed, target)));
  QM_ASSIGN_OR_RETURN(PersistedDacl read_back, write_and_read_back(pinned, target));
  QM_RETURN_IF_ERROR(
      carried(CapabilityState::resolve_acl_mutation(locked, pinned.identity, read_back)));
  return {};
}

FilesystemAclError undo_applied_dacls(const std::vector<AppliedDacl>& applied,
                                      LockedCapabilityState& locked, FilesystemAclError original) {
  auto undo_one = [&](const AppliedDacl& record) -> AclResult<void> {
    QM_ASSIGN_OR_RETURN(PinnedPath pinned, pin_identified(record.path, record.identity));
    QM_ASSIGN_OR_RETURN(PersistedDacl observed, read_snapshot(pinned));
    if (observed == record.dacl) return {};
    return mutate_dacl_journaled(locked, pinned, observed, record.dacl);
  };
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    auto undone = undo_one(*it);
    if (!undone) {
      return FilesystemAclError::journal_recovery(std::move(original), std::move(undone.error()));
    }
  }
  return original;
}

}  // namespace quillmere::windows::filesystem
