// Named-pipe access for one sandboxed child: two allow entries (a
// launch-unique capability SID and the sandbox account) added to the DACL of
// every pipe the policy allows, journalled in the capability state before the
// write, read back after it, and put back when the child ends. A change left
// by a process that died is undone when the next backend is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error_list.h"
#include "base/result.h"
#include "policy/network.h"
#include "win32/file.h"
#include "win32/security.h"
#include "windows/capability/lock.h"
#include "windows/capability/state.h"
#include "windows/capability/state_error.h"

namespace quillmere::windows {

// FILE_GENERIC_READ | FILE_GENERIC_WRITE: what each added entry grants.
inline constexpr win32::ACCESS_MASK kLocalIpcPipeAccess = 0x12019F;

// The kinds, one row each: the name, the display text, and the fields the
// text and the debug form show (Name: the pipe name; NameCode: it and the
// Windows code; Endpoint: the POSIX endpoint; Lock: the wrapped error;
// Random: the random source's failure, which has no text of its own).
#define QM_LOCAL_IPC_ACL_ERROR_KINDS(X)                                                            \
  X(Lock, "failed to coordinate Windows named-pipe ACLs: {}", Lock)                                \
  X(DenyRule, "Windows local-IPC policy contains a denied named-pipe rule for {}", Name)           \
  X(PosixEndpoint, "Windows local-IPC policy contains a POSIX endpoint on Windows: {}", Endpoint)  \
  X(SidGeneration, "failed to generate the launch-unique local-IPC capability SID: {}", Random)    \
  X(DescriptorRead, "failed to read the named-pipe DACL for {}: Windows error {}", NameCode)       \
  X(DescriptorInvalid, "named-pipe DACL for {} is absent or malformed", Name)                      \
  X(DescriptorBuild, "failed to construct the named-pipe DACL for {}: Windows error {}", NameCode) \
  X(DescriptorWrite, "failed to apply the named-pipe DACL for {}: Windows error {}", NameCode)     \
  X(DescriptorReadBack, "named-pipe DACL read-back for {} does not contain the launch capability", \
    Name)                                                                                          \
  X(DescriptorDrift,                                                                               \
    "named-pipe DACL for {} changed outside Quillmere while the child was active", Name)           \
  X(DescriptorRestore, "failed to restore the named-pipe DACL for {}: Windows error {}", NameCode)

struct LocalIpcAclError {
  enum class Kind : std::uint8_t { QM_LOCAL_IPC_ACL_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::DescriptorInvalid;
  std::optional<capability::CapabilityStateError> lock;  // Lock
  std::string name;       // the pipe name; PosixEndpoint: the endpoint
  win32::DWORD code = 0;  // DescriptorRead, DescriptorBuild, DescriptorWrite, DescriptorRestore

  static LocalIpcAclError from(capability::CapabilityStateError error);
  static LocalIpcAclError at(Kind kind, std::string name, win32::DWORD code = 0);

  std::string display() const;
  // Variant name, then fields by name; Lock shows the wrapped error.
  std::string debug() const;
  friend bool operator==(const LocalIpcAclError&, const LocalIpcAclError&) = default;
};

template <class T>
using LocalIpcResult = Result<T, LocalIpcAclError>;

// A DACL as read from a pipe: the ACL bytes in use and the protection bit.
struct PipeDacl {
  std::vector<std::uint8_t> bytes;
  bool protected_dacl = false;

  capability::PersistedDacl persisted() const { return {bytes, protected_dacl}; }
  friend bool operator==(const PipeDacl&, const PipeDacl&) = default;
};

// One pipe whose DACL this launch changed. Dropping it while not done puts
// `original` back when the pipe still carries `applied` (errors ignored).
class NamedPipeAclGuard {
 public:
  NamedPipeAclGuard(std::string name, std::string account_sid, win32::Handle handle,
                    PipeDacl original, PipeDacl applied)
      : name(std::move(name)),
        account_sid(std::move(account_sid)),
        handle(std::move(handle)),
        original(std::move(original)),
        applied(std::move(applied)) {}
  NamedPipeAclGuard(NamedPipeAclGuard&& other) noexcept;
  NamedPipeAclGuard& operator=(NamedPipeAclGuard&&) = delete;
  ~NamedPipeAclGuard() { drop(); }

  void drop();

  std::string name;
  std::string account_sid;
  win32::Handle handle;
  PipeDacl original;
  PipeDacl applied;
  bool done = false;
};

// What a successful enforcement hands the launch: held for the child's life.
// Dropping it drops every guard before byte 2 is unlocked, so that no other
// launch changes the same pipes before their originals are back.
struct LocalIpcPipeGrant {
  LocalIpcPipeGrant(capability::CapabilityStore store, std::vector<NamedPipeAclGuard> guards,
                    std::string capability_sid, capability::CapabilityLockGuard lock)
      : store(std::move(store)),
        guards(std::move(guards)),
        capability_sid(std::move(capability_sid)),
        lock(std::move(lock)) {}
  LocalIpcPipeGrant(LocalIpcPipeGrant&&) noexcept = default;
  ~LocalIpcPipeGrant() {
    guards.clear();
    lock.release();
  }

  capability::CapabilityStore store;
  std::vector<NamedPipeAclGuard> guards;
  std::string capability_sid;
  capability::CapabilityLockGuard lock;
};

// "S-1-5-21-{}-{}-{}-{}" from 16 random bytes.
LocalIpcResult<std::string> generate_local_ipc_capability_sid();

// `policies`: the requested policy's network part, then the ceiling's. No
// grant when they allow no named pipe.
LocalIpcResult<std::optional<LocalIpcPipeGrant>> enforce_local_ipc_pipe_acls(
    std::span<const policy::NetworkPolicy* const> policies,
    const capability::CapabilityStore& store, const std::string& account_sid);

// Puts the originals back and removes the records; the grant then holds no
// guards.
LocalIpcResult<void> release_named_pipe_acls(LocalIpcPipeGrant& grant);

// Resolves the records a dead or failed launch left, unless a live launch
// holds byte 2.
LocalIpcResult<void> restore_interrupted_pipe_acls(const capability::CapabilityStore& store);

// The pipe operations, each reporting with `name`.
LocalIpcResult<win32::Handle> open_named_pipe_for_acl(const std::string& name);
LocalIpcResult<PipeDacl> read_named_pipe_dacl(const std::string& name, const win32::Handle& handle);
LocalIpcResult<void> apply_named_pipe_dacl(const std::string& name, const win32::Handle& handle,
                                           const PipeDacl& dacl);

}  // namespace quillmere::windows
