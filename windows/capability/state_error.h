// The errors of the capability state, nested inside each other:
// CapabilityStateError is what the store's operations return; it wraps a
// model error (a rule of the state is broken), a transition error (a journal
// step is refused) or a lock error, and a transition error may wrap a model
// error. Their display texts reach the user unchanged, inside the messages
// of the filesystem enforcement, the backend and the setup client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/foreign_error.h"
#include "base/json.h"
#include "base/native_string.h"
#include "win32/error.h"

namespace quillmere::windows::capability {

struct CapabilityModelError {
  enum class Kind : std::uint8_t {
    Random,
    Decode,
    Encode,
    Version,
    InvalidProfileIdentity,
    InvalidSid,
    NonCanonicalSid,
    ForeignAuthoritySid,
    DuplicateSid,
    RelativeRoot,
    ParentTraversal,
    DuplicateAuthority,
    NonCanonicalOrder,
    InvalidDacl,
    InvalidNamedPipe,
    DuplicateNamedPipe,
    NonCanonicalNamedPipeOrder,
    InvalidNamedPipeAcl,
    DuplicateAclObject,
    NonCanonicalAclOrder,
    RedundantAclObject,
    InvalidAclMutation,
    InvalidInheritedAclDependency,
    DuplicateMaterializedObject,
    NonCanonicalMaterializedOrder,
    InvalidMaterialization,
    InvalidMaterializationRemoval,
  };

  Kind kind = Kind::InvalidDacl;
  json::Error json_error;      // Decode, Encode
  std::uint32_t expected = 0;  // Version
  std::uint32_t actual = 0;    // Version
  win32::DWORD code = 0;       // InvalidSid (0 when no Windows error applies)
  NativeString path;           // RelativeRoot, ParentTraversal
  std::string name;            // InvalidNamedPipe

  static CapabilityModelError of(Kind kind);
  static CapabilityModelError decode(json::Error source);
  static CapabilityModelError encode(json::Error source);
  static CapabilityModelError version(std::uint32_t actual);
  static CapabilityModelError invalid_sid(win32::DWORD code);
  static CapabilityModelError relative_root(NativeString path);
  static CapabilityModelError parent_traversal(NativeString path);
  static CapabilityModelError invalid_named_pipe(std::string name);

  std::string display() const;
  std::string debug() const;
  // The cause's text: the random source's failure, the JSON error; else none.
  std::optional<std::string> source() const;

  friend bool operator==(const CapabilityModelError&, const CapabilityModelError&) = default;
};

struct CapabilityTransitionError {
  enum class Kind : std::uint8_t {
    State,
    DuplicateSid,
    DuplicateAuthority,
    PendingAclMutation,
    MissingAclMutation,
    PendingInheritedAclRelease,
    MissingInheritedAclRelease,
    AclObjectIdentityMismatch,
    AclBeforeMismatch,
    AclMutationDrift,
    PendingMaterialization,
    MissingMaterialization,
    DuplicateMaterializedObject,
    InvalidMaterialization,
    MaterializationDrift,
    MaterializationValidation,
    PendingMaterializationRemoval,
    MissingMaterializationRemoval,
    InvalidMaterializationRemoval,
  };

  Kind kind = Kind::MissingAclMutation;
  // State, MaterializationValidation: the model error.
  std::optional<CapabilityModelError> model;
  NativeString path;
  // AclBeforeMismatch: descriptions of the recorded and the observed DACL.
  std::string expected;
  std::string actual;

  static CapabilityTransitionError of(Kind kind);
  static CapabilityTransitionError state(CapabilityModelError error);
  // The variants that carry only a path.
  static CapabilityTransitionError at(Kind kind, NativeString path);
  static CapabilityTransitionError acl_before_mismatch(NativeString path, std::string expected,
                                                       std::string actual);
  static CapabilityTransitionError materialization_validation(NativeString path,
                                                              CapabilityModelError source);

  std::string display() const;
  std::string debug() const;
  std::optional<std::string> source() const;

  friend bool operator==(const CapabilityTransitionError&,
                         const CapabilityTransitionError&) = default;
};

struct CapabilityLockError {
  enum class Kind : std::uint8_t { Acquire, Timeout };

  Kind kind = Kind::Acquire;
  std::string_view purpose;      // static: "capability-state mutation", ...
  win32::DWORD code = 0;         // Acquire
  std::uint64_t timeout_ms = 0;  // Timeout: always 15000

  static CapabilityLockError acquire(std::string_view purpose, win32::DWORD code);
  static CapabilityLockError timeout(std::string_view purpose, std::uint64_t timeout_ms);

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const CapabilityLockError&, const CapabilityLockError&) = default;
};

// An I/O failure of the store: a Windows error ("{message} (os error {code})")
// or a condition the store detects itself (its text alone).
struct CapabilityIoError {
  std::optional<win32::DWORD> code;
  std::string message;

  static CapabilityIoError os(win32::DWORD code) { return {code, {}}; }
  static CapabilityIoError other(std::string message) { return {std::nullopt, std::move(message)}; }

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const CapabilityIoError&, const CapabilityIoError&) = default;
};

struct CapabilityStateError {
  enum class Kind : std::uint8_t {
    Model,
    Transition,
    Security,
    Lock,
    UninstallInProgress,
    ActiveChildren,
    UnsafeProtectedPath,
    ProtectedHandleClone,
    Read,
    ReplacementOpen,
    Write,
    Replace,
    RecoveryMove,
    ReadBackMismatch,
  };

  Kind kind = Kind::ReadBackMismatch;
  std::optional<CapabilityModelError> model;            // Model
  std::optional<CapabilityTransitionError> transition;  // Transition
  std::optional<CapabilityLockError> lock;              // Lock
  // Security: the setup client's verification error; UnsafeProtectedPath:
  // the pinned-open error.
  std::optional<ForeignError> carried;
  CapabilityIoError io;   // ProtectedHandleClone, Read, ReplacementOpen, Write
  NativeString path;      // the variants with a path; RecoveryMove: the backup
  NativeString state;     // RecoveryMove: the state file
  win32::DWORD code = 0;  // Replace, RecoveryMove

  static CapabilityStateError of(Kind kind);
  static CapabilityStateError from(CapabilityModelError error);
  static CapabilityStateError from(CapabilityTransitionError error);
  static CapabilityStateError from(CapabilityLockError error);
  static CapabilityStateError security(ForeignError verification);
  static CapabilityStateError unsafe_protected_path(NativeString path, ForeignError source);
  // ProtectedHandleClone, Read, ReplacementOpen, Write.
  static CapabilityStateError io_at(Kind kind, NativeString path, CapabilityIoError source);
  static CapabilityStateError replace(NativeString path, win32::DWORD code);
  static CapabilityStateError recovery_move(NativeString backup, NativeString state,
                                            win32::DWORD code);

  std::string display() const;
  std::string debug() const;
  std::optional<std::string> source() const;

  friend bool operator==(const CapabilityStateError&, const CapabilityStateError&) = default;
};

std::string_view name_of(CapabilityModelError::Kind kind);
std::string_view name_of(CapabilityTransitionError::Kind kind);
std::string_view name_of(CapabilityStateError::Kind kind);

}  // namespace quillmere::windows::capability
