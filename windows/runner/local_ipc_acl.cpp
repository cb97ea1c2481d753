/*
 * Grants one launch's child access to the named pipes its policies allow by rewriting each pipe's
 * DACL, and undoes that later. Enforcement collects the names, takes byte 2 and then the state
 * lock, settles leftover records, and journals and changes one pipe at a time. The resulting
 * guards move into a grant that keeps byte 2 locked. Release goes through the grant and removes
 * the records, while a dropped guard only rewrites the DACL and leaves its record for a later
 * settlement. DACLs are compared byte for byte throughout, so what is saved must be exactly what a
 * read returns.
 */
#include "windows/runner/local_ipc_acl.h"

#include <array>
#include <cstring>
#include <string>

#include "base/error_form.h"
#include "base/held.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "win32/constants.h"
#include "win32/file_security.h"
#include "win32/random.h"
#include "win32/security.h"
#include "windows/capability/store.h"

namespace quillmere::windows {

namespace {

using capability::CapabilityState;
using capability::CapabilityStore;
using capability::LockedCapabilityState;
using capability::NamedPipeAclObject;
using capability::PersistedDacl;
using Kind = LocalIpcAclError::Kind;

// What a kind's text and debug form show.
enum class Fields : std::uint8_t { Lock, Name, Endpoint, Random, NameCode };

// One row of the error table: the kind's name for the debug form, the display text with its {}
// slots, and which members fill those slots.
struct Entry {
  std::string_view name;
  std::string_view text;
  Fields fields;
};

#define QM_LOCAL_IPC_ACL_ENTRY(Name, text, fields) {#Name, text, Fields::fields},
// Built from the same macro list as the Kind enum, so row order and enumerator values stay in step
// and entry_of can index by value. Adding a kind means adding a row to that list, not editing
// here.
constexpr Entry kEntries[] = {QM_LOCAL_IPC_ACL_ERROR_KINDS(QM_LOCAL_IPC_ACL_ENTRY)};
#undef QM_LOCAL_IPC_ACL_ENTRY

const Entry& entry_of(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

// Fills the slot of the Random kinds, since LocalIpcAclError stores no source error for them.
constexpr std::string_view kRandomSourceText = "unexpected situation";

std::unexpected<LocalIpcAclError> lock_error(capability::CapabilityStateError error) {
  return Err(LocalIpcAclError::from(std::move(error)));
}

std::unexpected<LocalIpcAclError> failure(Kind kind, std::string name, win32::DWORD code = 0) {
  return Err(LocalIpcAclError::at(kind, std::move(name), code));
}

// One of the two protection flags is always passed along with the DACL flag, so restoring an
// unprotected original also clears a protection bit set in the meantime, and the reverse.
win32::SECURITY_INFORMATION dacl_information(bool protected_dacl) {
  return DACL_SECURITY_INFORMATION | (protected_dacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

// The DACL write of both the change and the restores; the error is the
// call's result.
Result<void, win32::DWORD> write_dacl(const win32::Handle& handle, const PipeDacl& dacl) {
  return win32::SetSecurityInfo(handle, win32::SE_KERNEL_OBJECT,
                                dacl_information(dacl.protected_dacl), std::nullopt, std::nullopt,
                                win32::SecurityView(dacl.bytes), std::nullopt);
}

// The bytes in use of an ACL (8..65535), else DescriptorInvalid.
LocalIpcResult<std::vector<std::uint8_t>> acl_in_use(const std::string& name,
                                                     win32::SecurityView acl) {
  auto size = win32::GetAclInformation(acl, win32::AclSizeInformation);
  // 8 is the size of a bare ACL header and 65535 the largest size its 16-bit field can hold. The
  // last test keeps the copy below inside the view.
  if (!size || size->AclBytesInUse < 8 || size->AclBytesInUse > 65535 ||
      size->AclBytesInUse > acl.size())
    return failure(Kind::DescriptorInvalid, name);
  // Slack after the last entry is cut off: an ACL with 92 bytes in use inside a 1024-byte buffer
  // yields 92 bytes. Otherwise two equal DACLs could compare unequal and be taken for drift.
  return std::vector<std::uint8_t>(acl.begin(), acl.begin() + size->AclBytesInUse);
}

// Whether `dacl` holds an allowed entry for `sid` with every bit of the
// pipe access.
bool holds_capability(const PipeDacl& dacl, win32::SecurityView sid) {
  auto size = win32::GetAclInformation(dacl.bytes, win32::AclSizeInformation);
  // Failing to walk the ACL counts as the entry being missing, so grant_pipe undoes its write.
  if (!size) return false;
  for (win32::DWORD index = 0; index < size->AceCount; ++index) {
    auto ace = win32::GetAce(dacl.bytes, index);
    if (!ace) return false;
    const auto* at = *ace;
    // GetAce points into dacl.bytes, so the difference is the entry's offset, needed to check that
    // its stated size ends within the buffer.
    std::size_t offset = static_cast<std::size_t>(at - dacl.bytes.data());
    win32::WORD ace_size = 0;
    std::memcpy(&ace_size, at + 2, sizeof ace_size);
    // Entry layout: type at byte 0, 16-bit size at 2, mask at 4, SID from 8. A size under 8 would
    // make the SID length below wrap to a huge value. Entries of other types are skipped because
    // their layout or meaning differs.
    if (at[0] != ACCESS_ALLOWED_ACE_TYPE || ace_size < 8 || offset + ace_size > dacl.bytes.size())
      continue;
    win32::ACCESS_MASK mask = 0;
    std::memcpy(&mask, at + 4, sizeof mask);
    win32::SecurityView entry_sid(at + 8, ace_size - 8);
    // One entry must carry all the bits; rights split over two entries do not count. A mask of
    // 0x1F01FF passes, since ANDed with 0x12019F it gives 0x12019F, while 0x120089 lacks the write
    // bits and fails.
    if ((mask & kLocalIpcPipeAccess) == kLocalIpcPipeAccess && win32::IsValidSid(entry_sid) &&
        win32::EqualSid(entry_sid, sid))
      return true;
  }
  return false;
}

// A record's DACL, accepted only when the state's own check accepts it.
LocalIpcResult<PipeDacl> persisted_pipe_dacl(const std::string& name, const PersistedDacl& dacl) {
  if (!capability::validate_persisted_dacl(dacl)) return failure(Kind::DescriptorInvalid, name);
  return PipeDacl{dacl.bytes, dacl.protected_dacl};
}

// Opens, reads and closes; nothing when the pipe no longer exists (its
// object, and the DACL the record speaks of, went with its server).
LocalIpcResult<std::optional<PipeDacl>> read_pipe_once(const std::string& name) {
  auto handle = open_named_pipe_for_acl(name);
  if (!handle) {
    // Only a missing pipe turns into an empty result. Any other open failure, such as access
    // denied, says nothing about the pipe being gone, so it stays an error and the record is kept.
    if (handle.error().kind == Kind::DescriptorRead && handle.error().code == ERROR_FILE_NOT_FOUND)
      return std::optional<PipeDacl>();
    return Err(std::move(handle).error());
  }
  QM_ASSIGN_OR_RETURN(auto dacl, read_named_pipe_dacl(name, *handle));
  return std::optional<PipeDacl>(std::move(dacl));
}

// Settles every record of the state: removed when its pipe shows `original`
// or is gone, restored and removed when it shows `current`, drift
// otherwise. The caller holds byte 2, so no live grant owns these records.
LocalIpcResult<void> resolve_records(LockedCapabilityState& locked) {
  // Iterates over a copy, because remove_named_pipe_acl below works on the same locked state and
  // may change the list under the loop.
  const std::vector<NamedPipeAclObject> records = locked.state.named_pipe_acls;
  for (const auto& record : records) {
    // The record's own DACLs are checked before its pipe is opened.
    QM_ASSIGN_OR_RETURN(auto original, persisted_pipe_dacl(record.name, record.original));
    QM_ASSIGN_OR_RETURN(auto current, persisted_pipe_dacl(record.name, record.current));
    QM_ASSIGN_OR_RETURN(auto live, read_pipe_once(record.name));
    // Comparing with the original first means a change that was journalled but never written, or
    // already put back by a dropped guard, needs no write and only loses its record.
    if (live && *live != original) {
      // The pipe shows neither recorded DACL, so somebody else changed it. Overwriting would lose
      // that change; the record stays and the error stops the settlement.
      if (*live != current) return failure(Kind::DescriptorDrift, record.name);
      {
        // The inner scope ends this handle before read_pipe_once opens the pipe again for the
        // check.
        QM_ASSIGN_OR_RETURN(auto handle, open_named_pipe_for_acl(record.name));
        QM_RETURN_IF_ERROR(apply_named_pipe_dacl(record.name, handle, original));
      }
      QM_ASSIGN_OR_RETURN(auto after, read_pipe_once(record.name));
      // A pipe that vanished after the restore is accepted too, as there is no DACL left to
      // verify.
      if (after && *after != original) return failure(Kind::DescriptorDrift, record.name);
    }
    auto removed = CapabilityState::remove_named_pipe_acl(locked, record.name, record.original);
    if (!removed) return lock_error(std::move(removed).error());
  }
  return {};
}

// The DACL of `original` with the two entries merged in, protection kept.
LocalIpcResult<PipeDacl> granted_dacl(const std::string& name, const PipeDacl& original,
                                      const std::string& capability_sid,
                                      const std::string& account_sid) {
  auto capability = win32::ConvertStringSidToSidW(utf8_to_utf16(capability_sid));
  if (!capability) return failure(Kind::DescriptorBuild, name, capability.error());
  auto account = win32::ConvertStringSidToSidW(utf8_to_utf16(account_sid));
  if (!account) return failure(Kind::DescriptorBuild, name, account.error());
  std::array<win32::EXPLICIT_ACCESS_W, 2> entries{};
  // These views refer to the converted SIDs, so capability and account must outlive the
  // SetEntriesInAclW call.
  const win32::SecurityView sids[] = {*capability, *account};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].grfAccessPermissions = kLocalIpcPipeAccess;
    // GRANT_ACCESS adds to the rights a trustee already has, so an account already listed on the
    // pipe keeps what it had.
    entries[i].grfAccessMode = win32::GRANT_ACCESS;
    entries[i].grfInheritance = NO_INHERITANCE;
    entries[i].Trustee = win32::TRUSTEE_W(win32::NO_MULTIPLE_TRUSTEE, win32::TRUSTEE_IS_SID,
                                          win32::TRUSTEE_IS_UNKNOWN, sids[i]);
  }
  auto merged = win32::SetEntriesInAclW(entries, win32::SecurityView(original.bytes));
  if (!merged) return failure(Kind::DescriptorBuild, name, merged.error());
  QM_ASSIGN_OR_RETURN(auto bytes, acl_in_use(name, *merged));
  return PipeDacl{std::move(bytes), original.protected_dacl};
}

// The pipe names the policies allow, by exact text, after the refusals.
LocalIpcResult<std::vector<std::string>> allowed_pipes(
    std::span<const policy::NetworkPolicy* const> policies) {
  // Any refusal ends the whole collection before a pipe is opened. The socket test comes first, so
  // a denied POSIX endpoint is reported as PosixEndpoint.
  std::vector<std::string> names;
  for (const auto* network : policies) {
    for (const auto& rule : network->local_ipc) {
      std::string text = rule.endpoint.text.display();
      if (rule.endpoint.is_unix_socket()) return failure(Kind::PosixEndpoint, std::move(text));
      if (rule.access == policy::NetworkAccess::Deny)
        return failure(Kind::DenyRule, std::move(text));
      // Policies may repeat a pipe: lists A, B and B, C give A, B, C. Granting B twice would make
      // the second guard save the first one's changed DACL as its original.
      if (std::find(names.begin(), names.end(), text) == names.end())
        names.push_back(std::move(text));
    }
  }
  return names;
}

// Steps 6.1 to 6.9 for one pipe. On failure nothing of this pipe stays
// changed (its record may stay, for the next restore).
LocalIpcResult<NamedPipeAclGuard> grant_pipe(LockedCapabilityState& locked, const std::string& name,
                                             const std::string& capability_sid,
                                             const std::string& account_sid) {
  QM_ASSIGN_OR_RETURN(auto handle, open_named_pipe_for_acl(name));
  QM_ASSIGN_OR_RETURN(auto original, read_named_pipe_dacl(name, handle));
  QM_ASSIGN_OR_RETURN(auto planned, granted_dacl(name, original, capability_sid, account_sid));
  // Journalled before the write, so a process that dies right after it leaves a record holding
  // both DACLs, from which resolve_records can restore the original.
  auto journalled = CapabilityState::add_named_pipe_acl(
      locked, NamedPipeAclObject{name, capability_sid, original.persisted(), planned.persisted()});
  if (!journalled) return lock_error(std::move(journalled).error());
  if (auto written = write_dacl(handle, planned); !written)
    return failure(Kind::DescriptorWrite, name, written.error());
  // Best effort: the result is dropped so that the caller sees the failure that led here, not a
  // second one from the undo.
  auto undo = [&] { (void)write_dacl(handle, original); };
  auto applied = read_named_pipe_dacl(name, handle);
  if (!applied) {
    undo();
    return Err(std::move(applied).error());
  }
  auto capability = win32::ConvertStringSidToSidW(utf8_to_utf16(capability_sid));
  auto account = win32::ConvertStringSidToSidW(utf8_to_utf16(account_sid));
  // Checks for the two entries instead of comparing with the planned bytes, so a DACL stored in a
  // different but sufficient form is accepted.
  if (!capability || !account || !holds_capability(*applied, *capability) ||
      !holds_capability(*applied, *account)) {
    undo();
    return failure(Kind::DescriptorReadBack, name);
  }
  // Replaces the planned DACL in the record with the one read back, because resolve_records later
  // compares the live bytes with this value.
  auto recorded = CapabilityState::set_named_pipe_current_dacl(locked, name, applied->persisted());
  if (!recorded) {
    undo();
    return lock_error(std::move(recorded).error());
  }
  // The open handle moves into the guard, so the restore needs no second open and does not depend
  // on the pipe still accepting one.
  return NamedPipeAclGuard(name, account_sid, std::move(handle), std::move(original),
                           std::move(*applied));
}

}  // namespace

LocalIpcAclError LocalIpcAclError::from(capability::CapabilityStateError error) {
  LocalIpcAclError result;
  result.kind = Kind::Lock;
  result.lock = std::move(error);
  return result;
}

LocalIpcAclError LocalIpcAclError::at(Kind kind, std::string name, win32::DWORD code) {
  LocalIpcAclError result;
  result.kind = kind;
  result.name = std::move(name);
  result.code = code;
  return result;
}

std::string LocalIpcAclError::display() const {
  const Entry& entry = entry_of(kind);
  switch (entry.fields) {
    case Fields::Lock:
      // Requires the wrapped error to be set, which from() does for every Lock error it builds.
      return fill(entry.text, {held(lock).display()});
    case Fields::Random:
      return fill(entry.text, {kRandomSourceText});
    case Fields::NameCode:
      return fill(entry.text, {name, std::to_string(code)});
    case Fields::Name:
    case Fields::Endpoint:
      break;
  }
  return fill(entry.text, {name});
}

std::string LocalIpcAclError::debug() const {
  const Entry& entry = entry_of(kind);
  switch (entry.fields) {
    case Fields::Lock:
      return std::string(entry.name) + "(" + held(lock).debug() + ")";
    case Fields::Endpoint:
      return debug_form(entry.name, {{"endpoint", quoted(name)}});
    case Fields::Random:
      return debug_form(entry.name, {{"source", quoted(kRandomSourceText)}});
    case Fields::NameCode:
      return debug_form(entry.name, {{"name", quoted(name)}, {"code", std::to_string(code)}});
    case Fields::Name:
      break;
  }
  return debug_form(entry.name, {{"name", quoted(name)}});
}

NamedPipeAclGuard::NamedPipeAclGuard(NamedPipeAclGuard&& other) noexcept
    : name(std::move(other.name)),
      account_sid(std::move(other.account_sid)),
      handle(std::move(other.handle)),
      original(std::move(other.original)),
      applied(std::move(other.applied)),
      done(other.done) {
  // The moved-from guard must not restore anything when destroyed. Without this, moving guards
  // into or within the vector would run drop() on an emptied guard.
  other.done = true;
}

void NamedPipeAclGuard::drop() {
  if (done) return;
  // Set before the work, so the destructor does nothing after an explicit drop().
  done = true;
  // Only a pipe still carrying what this launch wrote is put back; a
  // third party's change is left for the journal's next restore to refuse.
  auto live = read_named_pipe_dacl(name, handle);
  if (live && *live == applied) (void)write_dacl(handle, original);
  handle = win32::Handle();
}

LocalIpcResult<std::string> generate_local_ipc_capability_sid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!win32::ProcessPrng(bytes)) {
    LocalIpcAclError error;
    error.kind = Kind::SidGeneration;
    return Err(std::move(error));
  }
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  std::string sid = "S-1-5-21";
  for (auto word : words) sid += "-" + std::to_string(word);
  return sid;
}

LocalIpcResult<win32::Handle> open_named_pipe_for_acl(const std::string& name) {
  auto handle = win32::CreateFileW(
      utf8_to_utf16(name), WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!handle) return failure(Kind::DescriptorRead, name, handle.error());
  return std::move(*handle);
}

LocalIpcResult<PipeDacl> read_named_pipe_dacl(const std::string& name,
                                              const win32::Handle& handle) {
  auto descriptor =
      win32::GetSecurityInfo(handle, win32::SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION);
  if (!descriptor) return failure(Kind::DescriptorRead, name, descriptor.error());
  auto dacl = win32::GetSecurityDescriptorDacl(*descriptor);
  auto control = win32::GetSecurityDescriptorControl(*descriptor);
  if (!dacl || !dacl->present || !control) return failure(Kind::DescriptorInvalid, name);
  const std::optional<win32::SecurityView>& in_use = dacl->dacl;
  // A DACL that is present but null grants everyone full access and has no bytes to extend or
  // save, so it is refused.
  if (!in_use) return failure(Kind::DescriptorInvalid, name);
  QM_ASSIGN_OR_RETURN(auto bytes, acl_in_use(name, *in_use));
  return PipeDacl{std::move(bytes), (*control & SE_DACL_PROTECTED) != 0};
}

LocalIpcResult<void> apply_named_pipe_dacl(const std::string& name, const win32::Handle& handle,
                                           const PipeDacl& dacl) {
  // Same write as in grant_pipe, but reported as DescriptorRestore, so a failed undo can be told
  // from a failed grant.
  if (auto written = write_dacl(handle, dacl); !written)
    return failure(Kind::DescriptorRestore, name, written.error());
  return {};
}

LocalIpcResult<std::optional<LocalIpcPipeGrant>> enforce_local_ipc_pipe_acls(
    std::span<const policy::NetworkPolicy* const> policies, const CapabilityStore& store,
    const std::string& account_sid) {
  QM_ASSIGN_OR_RETURN(auto names, allowed_pipes(policies));
  // With no pipes allowed, neither lock is taken and the journal is not touched.
  if (names.empty()) return std::optional<LocalIpcPipeGrant>();

  auto lock_file = CapabilityStore::open_protected_file(store.owner_sid(), store.lock_path());
  if (!lock_file) return lock_error(std::move(lock_file).error());
  // Byte 2 is taken before the state lock here and in restore_interrupted_pipe_acls; keep that
  // order, since opposite orders could deadlock two processes.
  auto byte2 = capability::acquire_capability_lock(std::move(*lock_file), capability::kLocalIpcByte,
                                                   true, false, capability::kLocalIpcPurpose);
  if (!byte2) return lock_error(capability::CapabilityStateError::from(std::move(byte2).error()));
  QM_ASSIGN_OR_RETURN(auto capability_sid, generate_local_ipc_capability_sid());
  auto locked = store.lock_for_mutation();
  if (!locked) return lock_error(std::move(locked).error());

  // Holding byte 2 proves that no live grant owns the records already
  // there: settle them first, or a failed launch's leftovers would refuse
  // every later launch on the same pipe.
  QM_RETURN_IF_ERROR(resolve_records(*locked));

  std::vector<NamedPipeAclGuard> guards;
  for (const auto& name : names) {
    auto guard = grant_pipe(*locked, name, capability_sid, account_sid);
    if (!guard) {
      std::move(*locked).release();
      return Err(std::move(guard).error());  // the earlier guards drop, then byte 2
    }
    guards.push_back(std::move(*guard));
  }
  // The state lock ends here so that others can change the state while the child runs; byte 2
  // moves into the grant and stays held.
  std::move(*locked).release();
  return std::optional<LocalIpcPipeGrant>(std::in_place, store, std::move(guards),
                                          std::move(capability_sid), std::move(*byte2));
}

LocalIpcResult<void> release_named_pipe_acls(LocalIpcPipeGrant& grant) {
  auto locked = grant.store.lock_for_mutation();
  if (!locked) return lock_error(std::move(locked).error());
  // Stops at the first error, leaving all guards in the grant; those not done still try their own
  // restore when dropped.
  for (auto guard = grant.guards.rbegin(); guard != grant.guards.rend(); ++guard) {
    if (!guard->done) {
      QM_ASSIGN_OR_RETURN(auto live, read_named_pipe_dacl(guard->name, guard->handle));
      // Unlike drop(), which silently leaves a foreign change in place, this reports it and keeps
      // the record.
      if (live != guard->applied) return failure(Kind::DescriptorDrift, guard->name);
      QM_RETURN_IF_ERROR(apply_named_pipe_dacl(guard->name, guard->handle, guard->original));
      QM_ASSIGN_OR_RETURN(auto after, read_named_pipe_dacl(guard->name, guard->handle));
      if (after != guard->original) return failure(Kind::DescriptorDrift, guard->name);
      // Set once the original is verified and before the record is removed, so if the removal
      // fails, neither a repeated release nor the destructor writes the DACL again.
      guard->done = true;
    }
    auto removed =
        CapabilityState::remove_named_pipe_acl(*locked, guard->name, guard->original.persisted());
    if (!removed) return lock_error(std::move(removed).error());
  }
  std::move(*locked).release();
  grant.guards.clear();
  return {};
}

LocalIpcResult<void> restore_interrupted_pipe_acls(const CapabilityStore& store) {
  auto byte2 = store.try_lock_local_ipc_acl();
  if (!byte2) return lock_error(std::move(byte2).error());
  // An empty result means the lock is held elsewhere, which counts as success: undoing those
  // records would cut off a running child.
  if (!*byte2) return {};  // a live launch owns the journalled changes
  auto locked = store.lock_for_mutation();
  if (!locked) return lock_error(std::move(locked).error());
  QM_RETURN_IF_ERROR(resolve_records(*locked));
  std::move(*locked).release();
  return {};
}

}  // namespace quillmere::windows
