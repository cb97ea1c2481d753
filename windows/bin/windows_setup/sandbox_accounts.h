// The two local sandbox users of an installation (offline and online) and
// their managed group: created or repaired at every install with fresh
// passwords, put into the managed group and the built-in Users group, their
// SIDs resolved and every user read back; deleted at uninstall. The names
// are the owner's AccountIdentity.
//
//   QM_ASSIGN_OR_RETURN(SandboxAccounts accounts, provision_sandbox_accounts(request.owner_sid));
//   // ... accounts.offline_password.view() while the run needs it; wiped when it goes
#pragma once

#include <string>
#include <string_view>

#include "base/secret.h"
#include "windows/bin/windows_setup/protected_state.h"

namespace quillmere::windows::setup_program {

// What provisioning made, owned by the run; the passwords are wiped when
// the record (or a partial one) goes.
struct SandboxAccounts {
  std::string offline_name;
  std::string offline_sid;
  SecretText offline_password;
  std::string online_name;
  std::string online_sid;
  SecretText online_password;
  std::string group_name;
  std::string group_sid;
};

inline constexpr std::string_view kManagedGroupComment =
    "Quillmere Windows sandbox identities (managed)";
inline constexpr std::string_view kBuiltinUsersSid = "S-1-5-32-545";
// The fixed complexity prefix before the 64 random hex digits.
inline constexpr std::string_view kSandboxPasswordPrefix = "Q#k7";
inline constexpr std::size_t kSandboxPasswordLength = 68;

SetupStep<SandboxAccounts> provision_sandbox_accounts(std::string_view owner_sid);
// Users and group already gone count as removed.
SetupStep<void> remove_sandbox_accounts(std::string_view owner_sid);

// The steps, for the tests.
SetupStep<SecretText> generate_sandbox_password(SetupStage stage);
SetupStep<void> create_or_update_sandbox_user(std::string_view name, const SecretText& password,
                                              SetupStage stage);
SetupStep<void> add_local_group_member(std::string_view group, std::string_view member,
                                       SetupStage stage);
// The localised name of S-1-5-32-545; failures carry managed_group.
SetupStep<std::string> builtin_users_group_name();
SetupStep<std::string> lookup_provisioned_account_sid(std::string_view name, SetupStage stage);
// The read-back of one user: a regular, enabled, unlocked user whose local
// groups, indirect ones included, are the managed group and at most Users.
// Entries are judged in Windows' order (privileged, then unexpected), and a
// missing managed group is reported last.
SetupStep<void> verify_sandbox_user(std::string_view name, std::string_view managed_group_sid,
                                    SetupStage stage);
// One of the eight privileged built-in groups, by exact SID (ASCII case
// ignored).
bool is_privileged_group_sid(std::string_view sid);

// A buffer a Windows call hands out, released through its own free
// function (NetApiBufferFree, LsaFreeMemory) on every path.
template <class T, auto Release>
struct CallerFreed {
  T* data = nullptr;
  CallerFreed() = default;
  CallerFreed(const CallerFreed&) = delete;
  CallerFreed& operator=(const CallerFreed&) = delete;
  ~CallerFreed() { (void)Release(data); }
};

// Strict UTF-16 to UTF-8; the error names the first unpaired surrogate.
Result<std::string, std::string> decode_utf16_strictly(std::u16string_view units);

}  // namespace quillmere::windows::setup_program
