// The one error vocabulary of filesystem enforcement: what pinning, reading,
// comparing, writing, materializing and restoring DACLs can fail with. The
// capability state's errors and the pinned-open errors are carried unchanged
// (their own messages, no prefix); every other kind names the object's path
// in quoted form and the Windows code in decimal. A failed rollback or journal
// reconciliation keeps the first failure whole inside it.
//
//   return Err(FilesystemAclError::at(Kind::AclApply, path, code));
//   error.message();  // "failed to apply the canonical DACL to \"C:\\\\w\": Windows error 5"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/native_string.h"
#include "windows/capability/state_error.h"
#include "windows/contract/acl_contract.h"
#include "windows/contract/io_error.h"

namespace quillmere::windows::filesystem {

// One object that keeps the uninstall-time restore from finishing; shown only
// in its debug form, inside AclRestoreDependency.
struct AclRestoreBlocker {
  NativeString path;
  std::string expected;
  std::string actual;

  // `AclRestoreBlocker { path: "C:\\a", expected: "...", actual: "..." }`.
  std::string debug() const;
  friend bool operator==(const AclRestoreBlocker&, const AclRestoreBlocker&) = default;
};

struct FilesystemAclError {
  enum class Kind : std::uint8_t {
    CapabilityState,
    CapabilityModel,
    CapabilityTransition,
    InvalidPath,
    AuthorityCount,
    MissingWriteAuthority,
    SidParse,
    DescriptorRead,
    NullDacl,
    NullOwner,
    InvalidDaclSnapshot,
    AclInspect,
    AceRead,
    MalformedAce,
    UnsupportedGuardAce,
    AclInitialize,
    AclSizeOverflow,
    AceCopy,
    AclBuild,
    AclApply,
    DescriptorControl,
    ProtectionMismatch,
    DescriptorSnapshotMismatch,
    AclRestoreDependency,
    AceMismatch,
    ReparsePoint,
    MaterializationRandom,
    MaterializationDescriptor,
    MaterializationOutsideAnchor,
    MaterializationMissingAnchor,
    MaterializationMetadata,
    MaterializationRace,
    MaterializationCreate,
    MaterializationMarkerCreate,
    MaterializationMarkerWrite,
    MaterializationMarkerRead,
    MaterializationMarkerMismatch,
    MaterializationOwnerMismatch,
    MaterializationOutcome,
    MaterializationNotEmpty,
    MaterializationRemove,
    MaterializationRemoveReadBack,
    Enumerate,
    Metadata,
    Rollback,
    JournalRecovery,
    SeveralNames,
  };

  Kind kind = Kind::NullDacl;
  // The four carried errors, one of them set for the first four kinds.
  std::optional<capability::CapabilityStateError> state;
  std::optional<capability::CapabilityModelError> model;
  std::optional<capability::CapabilityTransitionError> transition;
  std::optional<EnforcementPathError> invalid_path;
  // The object (every kind with a path) and a materialization's anchor.
  NativeString path;
  NativeString anchor;
  std::uint32_t code = 0;
  std::uint32_t index = 0;
  // AuthorityCount: roles asked for, authorities returned.
  std::uint64_t expected_count = 0;
  std::uint64_t actual_count = 0;
  // SidParse: a fixed label ("ACL entry", ...) and the text that failed.
  std::string_view component;
  std::string sid;  // also AceMismatch ("profile guard" for a removal)
  std::uint8_t ace_type = 0;
  std::string_view mode;       // AceMismatch: "allow", "deny", "removed"
  std::uint32_t expected = 0;  // AceMismatch: the planned mask
  std::string_view actual;     // MaterializationOutcome
  std::vector<AclRestoreBlocker> blockers;
  std::optional<IoError> source_error;
  // Rollback, JournalRecovery: the first failure; JournalRecovery: the
  // reconciliation's failure. Immutable once made, so copies share them.
  std::shared_ptr<const FilesystemAclError> original;
  std::shared_ptr<const FilesystemAclError> recovery;

  // A store error whose refusal is a transition's or a model rule's is
  // carried as that error (CapabilityTransition, CapabilityModel); any other
  // as CapabilityState.
  static FilesystemAclError from(capability::CapabilityStateError error);
  static FilesystemAclError from(capability::CapabilityModelError error);
  static FilesystemAclError from(capability::CapabilityTransitionError error);
  static FilesystemAclError from(EnforcementPathError error);
  // The kinds whose fields are a path and, when they show one, a code.
  static FilesystemAclError at(Kind kind, NativeString path, std::uint32_t code = 0);
  // AceRead, MalformedAce, AceCopy.
  static FilesystemAclError ace(Kind kind, NativeString path, std::uint32_t index,
                                std::uint32_t code = 0);
  // The kinds with an I/O cause: the materialization I/O kinds, Enumerate,
  // Metadata (and MaterializationRandom, whose path stays empty).
  static FilesystemAclError io(Kind kind, NativeString path, IoError source);
  static FilesystemAclError authority_count(std::uint64_t expected, std::uint64_t actual);
  static FilesystemAclError sid_parse(std::string_view component, std::string sid,
                                      std::uint32_t code);
  static FilesystemAclError unsupported_guard_ace(NativeString path, std::uint8_t ace_type);
  static FilesystemAclError restore_dependency(std::vector<AclRestoreBlocker> blockers);
  static FilesystemAclError ace_mismatch(NativeString path, std::string sid, std::string_view mode,
                                         std::uint32_t expected);
  static FilesystemAclError materialization_descriptor(std::uint32_t code);
  static FilesystemAclError outside_anchor(NativeString path, NativeString anchor);
  static FilesystemAclError materialization_outcome(NativeString path, std::string_view actual);
  static FilesystemAclError rollback(NativeString path, std::uint32_t code,
                                     FilesystemAclError original);
  static FilesystemAclError journal_recovery(FilesystemAclError original,
                                             FilesystemAclError recovery);

  std::string_view variant_name() const;
  std::string message() const;
  std::string display() const { return message(); }
  // `Name { field: value, ... }`, or `Name(wrapped debug)` for the carriers.
  std::string debug() const;
  // The cause one level down, as text: the carried capability error's
  // source, the I/O error; none for every other kind, whose nested errors
  // are already in their message.
  std::optional<std::string> source() const;

  friend bool operator==(const FilesystemAclError& a, const FilesystemAclError& b);
};

template <class T>
using AclResult = Result<T, FilesystemAclError>;

std::string_view name_of(FilesystemAclError::Kind kind);
// `[A { .. }, B { .. }]`; `[]` when empty.
std::string debug_list(const std::vector<AclRestoreBlocker>& blockers);

}  // namespace quillmere::windows::filesystem
