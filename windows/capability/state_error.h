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

#include "base/error_list.h"
#include "base/foreign_error.h"
#include "base/json.h"
#include "base/native_string.h"
#include "win32/error.h"

namespace quillmere::windows::capability {

// The kinds of CapabilityModelError, one row each: name and message.
#define QM_CAPABILITY_MODEL_ERROR_KINDS(X)                                                         \
  X(Random, "failed to generate a cryptographically random capability SID: {}")                    \
  X(Decode, "failed to decode the capability-SID state: {}")                                       \
  X(Encode, "failed to encode the capability-SID state: {}")                                       \
  X(Version, "capability-SID state version mismatch: expected {}, found {}")                       \
  X(InvalidProfileIdentity,                                                                        \
    "capability-SID state contains an invalid policy-profile SHA-256 identity")                    \
  X(InvalidSid,                                                                                    \
    "capability-SID state contains an invalid filesystem capability SID: Windows error {}")        \
  X(NonCanonicalSid, "capability-SID state contains a non-canonical filesystem capability SID")    \
  X(ForeignAuthoritySid,                                                                           \
    "capability-SID state contains an authority outside its installation namespace")               \
  X(DuplicateSid, "capability-SID state repeats one SID across separate authority entries")        \
  X(RelativeRoot, "capability-SID state contains a non-absolute root: {}")                         \
  X(ParentTraversal, "capability-SID state contains parent traversal in root {}")                  \
  X(DuplicateAuthority, "capability-SID state repeats one profile/access/root authority identity") \
  X(NonCanonicalOrder, "capability-SID state entries are not in canonical identity order")         \
  X(InvalidDacl, "capability-SID state contains an invalid persisted DACL")                        \
  X(InvalidNamedPipe, "capability-SID state contains an invalid local named-pipe name: {}")        \
  X(DuplicateNamedPipe, "capability-SID state repeats one named-pipe ACL object")                  \
  X(NonCanonicalNamedPipeOrder,                                                                    \
    "capability-SID state named-pipe ACL objects are not in canonical order")                      \
  X(InvalidNamedPipeAcl, "capability-SID state contains an incomplete named-pipe ACL journal")     \
  X(DuplicateAclObject, "capability-SID state repeats one managed ACL object identity")            \
  X(NonCanonicalAclOrder,                                                                          \
    "capability-SID state managed ACL objects are not in canonical path order")                    \
  X(RedundantAclObject,                                                                            \
    "capability-SID state retains a managed ACL object whose descriptor is unchanged")             \
  X(InvalidAclMutation,                                                                            \
    "capability-SID state contains an incomplete or inconsistent ACL mutation journal")            \
  X(InvalidInheritedAclDependency,                                                                 \
    "capability-SID state contains an invalid inherited ACL restore dependency")                   \
  X(DuplicateMaterializedObject,                                                                   \
    "capability-SID state repeats one materialized filesystem object")                             \
  X(NonCanonicalMaterializedOrder,                                                                 \
    "capability-SID state materialized objects are not in canonical path order")                   \
  X(InvalidMaterialization, "capability-SID state contains an incomplete materialization record")  \
  X(InvalidMaterializationRemoval,                                                                 \
    "capability-SID state contains an incomplete materialization-removal journal")

// One flat struct stands for every kind: kind says which payload fields carry meaning, and the
// rest keep their defaults. The factories pair each kind with its payload, so a caller that sets
// fields by hand has to keep that pairing itself. The enumerators come from the macro list above,
// so a new error starts as a new row there.
struct CapabilityModelError {
  enum class Kind : std::uint8_t { QM_CAPABILITY_MODEL_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  // The default is a kind without payload, so a default-constructed value is already a complete
  // error. There is no "no error" kind; success has to be expressed outside this type.
  Kind kind = Kind::InvalidDacl;
  json::Error json_error;      // Decode, Encode
  // A caller passes only the version it found, and the factory supplies this one: version(2)
  // currently yields expected 1 and actual 2.
  std::uint32_t expected = 0;  // Version
  std::uint32_t actual = 0;    // Version
  // Zero is still printed, so invalid_sid(0) ends in "Windows error 0" rather than dropping the
  // number.
  win32::DWORD code = 0;       // InvalidSid (0 when no Windows error applies)
  NativeString path;           // RelativeRoot, ParentTraversal
  std::string name;            // InvalidNamedPipe

  // Meant for the kinds that need no payload, and for Random, whose cause is the fixed text
  // "unexpected situation". It accepts a payload kind as well, but the result then carries only
  // default fields, so the dedicated factories below are the right way to build those.
  static CapabilityModelError of(Kind kind);
  static CapabilityModelError decode(json::Error source);
  static CapabilityModelError encode(json::Error source);
  static CapabilityModelError version(std::uint32_t actual);
  static CapabilityModelError invalid_sid(win32::DWORD code);
  static CapabilityModelError relative_root(NativeString path);
  static CapabilityModelError parent_traversal(NativeString path);
  static CapabilityModelError invalid_named_pipe(std::string name);

  // Fills the placeholders of the kind's row from the payload fields, for text that a user reads.
  std::string display() const;
  // Gives the structural form: a bare name such as DuplicateAuthority when there is no payload,
  // otherwise the name with its fields, as in Version { expected: 1, actual: 2 }. Strings are
  // quoted and their backslashes doubled.
  std::string debug() const;
  // The cause's text: the random source's failure, the JSON error; else none.
  std::optional<std::string> source() const;

  // Compares every field, not just those the kind uses, so a stray value left in an unused field
  // makes two otherwise identical errors unequal.
  friend bool operator==(const CapabilityModelError&, const CapabilityModelError&) = default;
};

// The kinds of CapabilityTransitionError, one row each: name and message.
#define QM_CAPABILITY_TRANSITION_ERROR_KINDS(X)                                                    \
  X(State, "{}")                                                                                   \
  X(DuplicateSid, "capability-SID state repeats one SID across separate authority entries")        \
  X(DuplicateAuthority, "capability-SID state repeats one profile/access/root authority identity") \
  X(PendingAclMutation, "an ACL mutation journal is already pending for {}")                       \
  X(MissingAclMutation, "no ACL mutation journal is pending")                                      \
  X(PendingInheritedAclRelease, "an inherited ACL release journal is already pending for {}")      \
  X(MissingInheritedAclRelease, "no inherited ACL release journal is pending")                     \
  X(AclObjectIdentityMismatch, "managed ACL object identity changed at {}")                        \
  X(AclBeforeMismatch,                                                                             \
    "managed ACL state for {} does not match the handle-read descriptor: expected {}, observed "   \
    "{}")                                                                                          \
  X(AclMutationDrift,                                                                              \
    "pending ACL mutation for {} matches neither its before nor after descriptor")                 \
  X(PendingMaterialization, "a filesystem materialization journal is already pending for {}")      \
  X(MissingMaterialization, "no filesystem materialization journal is pending")                    \
  X(DuplicateMaterializedObject,                                                                   \
    "capability-SID state repeats one materialized filesystem object")                             \
  X(InvalidMaterialization, "capability-SID state contains an incomplete materialization record")  \
  X(MaterializationDrift,                                                                          \
    "materialized filesystem object at {} failed identity or marker verification")                 \
  X(MaterializationValidation, "materialized filesystem state at {} failed validation: {}")        \
  X(PendingMaterializationRemoval,                                                                 \
    "a filesystem materialization removal is already pending for {}")                              \
  X(MissingMaterializationRemoval, "no filesystem materialization removal is pending")             \
  X(InvalidMaterializationRemoval,                                                                 \
    "capability-SID state contains an incomplete materialization-removal journal")

// Same layout as the model error: kind selects the payload that counts. The two kinds that hold a
// model error treat it differently. State is transparent and speaks with the model error's own
// text and cause, while MaterializationValidation adds a path and presents the model error as its
// cause.
struct CapabilityTransitionError {
  enum class Kind : std::uint8_t { QM_CAPABILITY_TRANSITION_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::MissingAclMutation;
  // State, MaterializationValidation: the model error.
  std::optional<CapabilityModelError> model;
  // Stays empty for State and for the kinds whose message has no placeholder.
  NativeString path;
  // AclBeforeMismatch: descriptions of the recorded and the observed DACL.
  std::string expected;
  // Printed after "observed", while expected holds the recorded side. Both are plain strings, so
  // the compiler won't notice if they are swapped.
  std::string actual;

  // For kinds without payload. State and MaterializationValidation need a model error, which
  // neither this factory nor at() can supply; use their own factories.
  static CapabilityTransitionError of(Kind kind);
  // Wraps a broken state rule found during a journal step. The wrapper stays visible in debug(),
  // for example State(InvalidDacl), while display() is the inner text alone.
  static CapabilityTransitionError state(CapabilityModelError error);
  // The variants that carry only a path.
  static CapabilityTransitionError at(Kind kind, NativeString path);
  // The two descriptions are ready-made text such as "protected=true bytes=8 sha256=ab"; they are
  // placed in the message as they are, recorded one first.
  static CapabilityTransitionError acl_before_mismatch(NativeString path, std::string expected,
                                                       std::string actual);
  // Unlike state(), this puts the path and "failed validation" in front of the model error's text.
  static CapabilityTransitionError materialization_validation(NativeString path,
                                                              CapabilityModelError source);

  std::string display() const;
  std::string debug() const;
  // For State this is the cause of the wrapped model error, not the model error itself:
  // State(InvalidDacl) has none, and State(Random) gives "unexpected situation". For
  // MaterializationValidation it is the whole display text of the model error. Following the chain
  // therefore never repeats the text that display() already gave for State.
  std::optional<std::string> source() const;

  friend bool operator==(const CapabilityTransitionError&,
                         const CapabilityTransitionError&) = default;
};

// The kinds of CapabilityLockError, one row each: name, message (the
// purpose, then the number) and the debug name of the number.
#define QM_CAPABILITY_LOCK_ERROR_KINDS(X)                                          \
  X(Acquire, "failed to acquire the {} capability lock: Windows error {}", "code") \
  X(Timeout, "timed out acquiring the {} capability lock after {} ms", "timeout_ms")

// Carries a purpose and one number, either a Windows code or a wait time. There is no source()
// here because neither kind wraps another error; code that handles the error types generically has
// to allow for that.
struct CapabilityLockError {
  enum class Kind : std::uint8_t { QM_CAPABILITY_LOCK_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::Acquire;
  // A view copies only a pointer and a length, so the text must outlive every copy of the error,
  // including copies wrapped in a CapabilityStateError. Pass string literals, never a temporary
  // std::string.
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
  // Its presence tells the two forms apart: with a code the error is a system error, without one
  // it is the store's own text. debug() shows them as Os { code, message } and Custom { message }.
  std::optional<win32::DWORD> code;
  std::string message;

  // The message stays empty because the text is derived from the code when the error is shown. Two
  // errors with the same code thus compare equal without any stored system text.
  static CapabilityIoError os(win32::DWORD code) { return {code, {}}; }
  static CapabilityIoError other(std::string message) { return {std::nullopt, std::move(message)}; }

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const CapabilityIoError&, const CapabilityIoError&) = default;
};

// The kinds of CapabilityStateError, one row each: name and message.
#define QM_CAPABILITY_STATE_ERROR_KINDS(X)                                                       \
  X(Model, "{}")                                                                                 \
  X(Transition, "{}")                                                                            \
  X(Security, "{}")                                                                              \
  X(Lock, "{}")                                                                                  \
  X(UninstallInProgress, "cannot launch a Windows sandbox while setup uninstall is active")      \
  X(ActiveChildren, "cannot uninstall Windows setup while a sandbox child is active")            \
  X(UnsafeProtectedPath, "protected capability-state path {} is unsafe: {}")                     \
  X(ProtectedHandleClone, "failed to clone the pinned protected capability-state handle {}: {}") \
  X(Read, "failed to read protected capability-SID state {}: {}")                                \
  X(ReplacementOpen, "failed to prepare atomic capability-SID state replacement {}: {}")         \
  X(Write, "failed to write protected capability-SID state {}: {}")                              \
  X(Replace, "failed to atomically replace protected capability-SID state {}: Windows error {}") \
  X(RecoveryMove,                                                                                \
    "failed to recover protected capability-SID state from {} to {}: Windows error {}")          \
  X(ReadBackMismatch, "capability-SID state differs after durable write read-back")

// The outermost layer. Model, Transition, Lock and Security pass the inner error's text through
// unchanged, which is why their rows are just "{}"; the other kinds add a message of their own.
// Only the payload that belongs to kind is meaningful, and the wrapping kinds need theirs to be
// set.
struct CapabilityStateError {
  enum class Kind : std::uint8_t { QM_CAPABILITY_STATE_ERROR_KINDS(QM_KIND_ENUMERATOR) };

  Kind kind = Kind::ReadBackMismatch;
  std::optional<CapabilityModelError> model;            // Model
  std::optional<CapabilityTransitionError> transition;  // Transition
  std::optional<CapabilityLockError> lock;              // Lock
  // Security: the setup client's verification error; UnsafeProtectedPath:
  // the pinned-open error.
  std::optional<ForeignError> carried;
  CapabilityIoError io;   // ProtectedHandleClone, Read, ReplacementOpen, Write
  // For RecoveryMove this is where the move starts and state is where it ends, so the message
  // reads "from path to state".
  NativeString path;      // the variants with a path; RecoveryMove: the backup
  NativeString state;     // RecoveryMove: the state file
  win32::DWORD code = 0;  // Replace, RecoveryMove

  // Fits UninstallInProgress, ActiveChildren and ReadBackMismatch, the kinds whose messages have
  // no placeholder. The others need the factories below.
  static CapabilityStateError of(Kind kind);
  // The three overloads choose the kind from the argument's type, so a lower-level error can be
  // lifted without naming the kind. Nesting adds up: a Random model error inside a transition
  // error becomes Transition(State(Random { ... })) in debug(), while display() still shows the
  // innermost text.
  static CapabilityStateError from(CapabilityModelError error);
  static CapabilityStateError from(CapabilityTransitionError error);
  static CapabilityStateError from(CapabilityLockError error);
  // Passes the verification error's text and cause through unchanged, with no path added.
  static CapabilityStateError security(ForeignError verification);
  // Wraps the same type of error as security(), but with the path in front. The cause is therefore
  // the whole display text of source, where security() would report the cause beneath it.
  static CapabilityStateError unsafe_protected_path(NativeString path, ForeignError source);
  // ProtectedHandleClone, Read, ReplacementOpen, Write.
  static CapabilityStateError io_at(Kind kind, NativeString path, CapabilityIoError source);
  // Holds a bare Windows code, printed as a number, so there is no cause text; the io_at() kinds
  // instead spell out the system message.
  static CapabilityStateError replace(NativeString path, win32::DWORD code);
  // Both paths have the same type, so mind the order: the backup first, then the state file it
  // should become.
  static CapabilityStateError recovery_move(NativeString backup, NativeString state,
                                            win32::DWORD code);

  std::string display() const;
  std::string debug() const;
  // Transparent kinds answer with the inner error's cause, kinds with an io error or a pinned-open
  // error answer with that error's text, and the rest answer with none.
  std::optional<std::string> source() const;

  // Needs each member type to be comparable, ForeignError included; otherwise the defaulted
  // operator would be deleted and comparisons would stop compiling.
  friend bool operator==(const CapabilityStateError&, const CapabilityStateError&) = default;
};

// One overload per enum, giving the variant's name as debug() spells it. CapabilityLockError has
// no overload here.
std::string_view name_of(CapabilityModelError::Kind kind);
std::string_view name_of(CapabilityTransitionError::Kind kind);
std::string_view name_of(CapabilityStateError::Kind kind);

}  // namespace quillmere::windows::capability
