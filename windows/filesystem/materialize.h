// The directories a launch creates for missing targets: each one between
// the target's existing anchor and the target, owned by the installing user
// with an owner-only protected DACL and holding a marker file of 32 random
// bytes, journalled before anything is created and recorded once it is read
// back. The marker and the recorded identities later prove a directory is
// the system's own, so a launch may reuse it and uninstall may delete it.
//
//   MaterializationProgress progress;
//   QM_RETURN_IF_ERROR(reconcile_pending_materialization(progress, locked, owner));
//   QM_RETURN_IF_ERROR(materialize_missing_targets(plan.missing, progress, locked, owner,
//                                                  directory_form, marker_form));
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "win32/constants.h"
#include "windows/capability/store.h"
#include "windows/contract/acl_contract.h"
#include "windows/filesystem/acl.h"
#include "windows/filesystem/acl_error.h"
#include "windows/filesystem/enforcement_targets.h"

namespace quillmere::windows::filesystem {

inline constexpr std::u16string_view kMarkerName = u".quillmere-materialized-path";

// Pins that may delete: the directory, and the marker (read too).
inline constexpr std::uint32_t kDirectoryDeleteAccess = DELETE | READ_CONTROL | WRITE_DAC;
inline constexpr std::uint32_t kMarkerDeleteAccess = FILE_GENERIC_READ | DELETE | WRITE_DAC;

enum class DescriptorForm : std::uint8_t { Directory, Marker };

struct OwnerOnlyDescriptor {
  PersistedDacl dacl;  // protected
  win32::SecurityBuffer security_descriptor;
};

// Full access for the owner, Administrators and Local System only,
// inherited by what the directory holds (directory form) or not (marker).
AclResult<OwnerOnlyDescriptor> build_materialization_descriptor(std::string_view owner_sid,
                                                                DescriptorForm form);

// The directories this call confirmed: each path once, and its directory
// and marker pins, in that order.
struct MaterializationProgress {
  std::vector<PinnedPath> materialized_pins;
  std::vector<NativeString> materialized_paths;
};

struct VerifiedMaterialization {
  capability::ObservedMaterialization observation;
  PinnedPath directory;
  PinnedPath marker;
};

// The directory and its marker pinned and checked: owner, DACL (the
// expected one, or, with `managed`, the `current` recorded for the
// directory's identity, since the launch that made it applied its entries
// there), marker owner, DACL and content. Changes nothing.
AclResult<VerifiedMaterialization> verify_materialized_object(
    const NativeString& directory, const PersistedDacl& directory_dacl, const NativeString& marker,
    const PersistedDacl& marker_dacl, const capability::MarkerNonce& nonce,
    win32::SecurityView owner, std::span<const capability::ManagedAclObject> managed = {});

// Whether the object at `path` exists, from its own metadata (a link is
// not followed); MaterializationMetadata when that cannot be told.
AclResult<bool> materialized_path_exists(const NativeString& path);

// Deletes the pinned object when its handle closes (closed here in every
// case), then proves it is gone.
AclResult<void> arm_delete_on_close(PinnedPath pinned, const NativeString& path);

// Resolves a materialization a crash interrupted, from what is on disk: a
// directory that is not there drops the journal; one that verifies is
// recorded; the system's own half-made one (its owner and DACL, nothing in
// it but perhaps a marker that is a proper prefix of the nonce) is deleted
// and the journal dropped; anything else is refused and the journal stays.
AclResult<void> reconcile_pending_materialization(MaterializationProgress& progress,
                                                  capability::LockedCapabilityState& locked,
                                                  win32::SecurityView owner);

// Creates (or, when recorded, verifies and reuses) every directory from
// below each read-only or protected missing target's anchor down to it.
AclResult<void> materialize_missing_targets(std::span<const MissingTarget> missing,
                                            MaterializationProgress& progress,
                                            capability::LockedCapabilityState& locked,
                                            win32::SecurityView owner,
                                            const OwnerOnlyDescriptor& directory_form,
                                            const OwnerOnlyDescriptor& marker_form);

// The marker file, created new with its owner-only descriptor; an object
// already there is a race, whichever code says so.
AclResult<win32::Handle> create_marker_file(const NativeString& marker,
                                            const OwnerOnlyDescriptor& marker_form);

namespace testing {
// Runs `hook` with the step's name ("create directory", "create marker",
// "write marker", "flush marker") before each of those steps of every
// creation in this process, until cleared with an empty function: where a
// crash leaves a creation half done.
void before_materialization_step(std::function<void(std::string_view)> hook);
}  // namespace testing

}  // namespace quillmere::windows::filesystem
