// The application of an ACL plan: every object's DACL brought into the
// state the plan asks for, one object at a time, parents first. An object
// already recorded with the planned DACL, or served by the entries it
// inherits from a managed ancestor, is left as it is; any other gets a
// canonical DACL (its entries made explicit, the removal SIDs stripped, the
// planned entries set), journalled before the write, written through its
// pinned handle, read back and resolved. A failure undoes that object's
// write, then the objects the call finished are put back newest first.
//
//   QM_ASSIGN_OR_RETURN(std::vector<PinnedPath> pins,
//                       apply_managed_acls(sort_acl_plan(std::move(plan)), locked));
#pragma once

#include <optional>
#include <vector>

#include "windows/capability/store.h"
#include "windows/contract/acl_contract.h"
#include "windows/filesystem/acl.h"
#include "windows/filesystem/acl_error.h"
#include "windows/filesystem/acl_plan.h"

namespace quillmere::windows::filesystem {

// One object as its step reads it: pinned again, its descriptor, and the
// planned and removal SIDs converted.
struct AclObjectSnapshot {
  PinnedPath pinned;
  DaclRead read;
  std::vector<AclPlanEntry> entries;
  std::vector<OwnedSid> entry_sids;
  std::vector<OwnedSid> removal_sids;
  bool optional = false;
  bool protect = false;

  const NativeString& path() const { return pinned.requested; }
};

// None only for an optional object whose path no longer exists.
AclResult<std::optional<AclObjectSnapshot>> snapshot_path_dacl(const PinnedPlanObject& object);

// Whether the object is recorded as managed with exactly `current`, and
// `current` carries the plan (re-read through the handle first).
AclResult<bool> check_dacl_against_plan(const AclObjectSnapshot& snapshot,
                                        const std::vector<capability::ManagedAclObject>& managed,
                                        const capability::PersistedFileIdentity& identity,
                                        const PersistedDacl& current);

// The DACL the object must get: its entries made explicit (once each, the
// removal SIDs' dropped) when it is to be protected or has removal SIDs,
// then the planned SIDs' entries revoked and set.
AclResult<win32::SecurityBuffer> build_canonical_dacl(const AclObjectSnapshot& snapshot);

// The read-back check: protection, every planned entry in force with its
// mask, every removal SID absent, the bytes as written (of an unprotected
// DACL, its explicit entries: the inherited part is the parent's). The
// DACL read.
AclResult<PersistedDacl> verify_effective_aces(const AclObjectSnapshot& snapshot,
                                               const PersistedDacl& expected);

AclResult<std::vector<PinnedPath>> apply_managed_acls(std::vector<PinnedPlanObject> plan,
                                                      capability::LockedCapabilityState& locked);

}  // namespace quillmere::windows::filesystem
