/*
 * Sets up two local Windows users and the group they share, checks the result by reading it back,
 * and deletes all three at uninstall. provision_sandbox_accounts runs the steps in a fixed order:
 * group, passwords, users, memberships, SIDs, read-back. The first failing step ends the run with
 * the stage it was handed, and nothing done before it is rolled back. Each step accepts what an
 * earlier run left behind, so the whole sequence can be run again. Install and removal both derive
 * the account names from the owner SID, so removal needs no record of the install.
 */
#include "windows/bin/windows_setup/sandbox_accounts.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/native_string.h"
#include "base/quote.h"
#include "win32/account.h"
#include "win32/constants.h"
#include "win32/error.h"
#include "win32/memory.h"
#include "win32/random.h"
#include "win32/security.h"
#include "windows/bin/windows_setup/logon_rights.h"
#include "windows/contract/account_identity.h"
#include "windows/contract/wide_string.h"

namespace quillmere::windows::setup_program {
namespace {

// Matched by SID because group names are localized while these SIDs are the same on every Windows
// machine; S-1-5-32-544 is Administrators and S-1-5-32-551 Backup Operators. The built-in Users
// group, S-1-5-32-545, is deliberately absent, since the sandbox users are put into it.
constexpr std::array<std::string_view, 8> kPrivilegedGroupSids = {
    "S-1-5-32-544", "S-1-5-32-548", "S-1-5-32-549", "S-1-5-32-550",
    "S-1-5-32-551", "S-1-5-32-552", "S-1-5-32-556", "S-1-5-32-578",
};
// Used both when a user is created and when its flags are rewritten, so new and repaired users end
// up alike. The password must not expire, or logons would start to fail some time after an
// install.
constexpr win32::DWORD kSandboxUserFlags = UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD;

using NetBuffer = CallerFreed<win32::BYTE, &win32::NetApiBufferFree>;

std::string number(std::uint64_t value) { return std::to_string(value); }

// For failures that carry a Windows or NetAPI status in native_code. Failures built with
// SetupFailure::plain leave that field empty and explain themselves in the text alone.
SetupFailure failure(SetupStage stage, SetupFailureCode code, std::uint32_t native,
                     std::string detail) {
  return SetupFailure::windows(stage, code, native, std::move(detail));
}

// The last error of a call whose size query did not fail as expected.
std::uint32_t query_error(const win32::Win32Result<void>& result) {
  // A query that unexpectedly succeeded holds no error of its own, so the thread's last error is
  // reported in its place.
  return result ? win32::GetLastError() : result.error();
}

// The level tells Windows how to read the untyped record, so the two must match: 1003 goes with
// USER_INFO_1003 and 1008 with USER_INFO_1008. A mismatch would compile and be misread at run
// time.
SetupStep<void> update_user(std::u16string_view name, std::string_view shown, win32::DWORD level,
                            const void* record, SetupStage stage) {
  // Windows stores the index of the rejected field here when a parameter is invalid; for other
  // errors it says little, but it is reported all the same.
  win32::DWORD parameter = 0;
  auto updated = win32::NetUserSetInfo(nullptr, name, level, record, &parameter);
  if (!updated) {
    return Err(failure(stage, SetupFailureCode::UserUpdate, updated.error(),
                       "failed to update local sandbox user " + quoted(shown) + " at level " +
                           number(level) + "; parameter " + number(parameter)));
  }
  return {};
}

}  // namespace

Result<std::string, std::string> decode_utf16_strictly(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    // A high surrogate counts as paired only if a low one follows directly: D83D DE00 passes,
    // while D83D at the very end fails the bounds test and falls through to the error below.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Steps over the low half, which would otherwise be met on the next round and refused as
      // unpaired.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // High byte first, so the unit D83D is reported as the bytes D8 3D whatever the machine's
      // byte order.
      std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>(unit >> 8),
                                           static_cast<std::uint8_t>(unit & 0xFF)};
      return Err("unpaired surrogate found: " + to_hex(bytes));
    }
  }
  // The lossy conversion has nothing left to replace here, because every surrogate has been found
  // to be half of a pair.
  return utf16_to_utf8_lossy(units);
}

// Whole strings are compared, not prefixes, so S-1-5-32-5440 does not pass for S-1-5-32-544.
bool is_privileged_group_sid(std::string_view sid) {
  for (std::string_view privileged : kPrivilegedGroupSids) {
    if (ascii_case_insensitive_equals(sid, privileged)) return true;
  }
  return false;
}

// Draws 32 random bytes, spells them as 64 upper-case hex digits and puts the fixed prefix in
// front. The digits carry all the randomness; the prefix adds the lower-case letter and the symbol
// that upper-case hex can never supply, so a password policy asking for mixed characters is met
// whatever is drawn.
SetupStep<SecretText> generate_sandbox_password(SetupStage stage) {
  SecretBytes random(32);
  if (auto drawn = win32::ProcessPrng(random.writable(32)); !drawn) {
    return Err(SetupFailure::plain(
        stage, SetupFailureCode::RandomCredential,
        "cryptographic password generation failed: " + win32::os_error_text(drawn.error())));
  }
  SecretText hex(64);
  hex_upper(random.units(), hex.writable(64));
  // Four prefix characters and 64 digits make exactly 68, so both appends fit, which is what
  // allows their results to be dropped. A longer prefix needs a larger kSandboxPasswordLength.
  SecretText password(kSandboxPasswordLength);
  (void)password.append(kSandboxPasswordPrefix);
  (void)password.append(hex.view());
  return password;
}

// Tries to create the user first and falls back to an update if the name is taken, which avoids a
// gap between looking and creating. An existing user keeps its SID, and with it whatever is
// granted to that SID, but gets the new password.
SetupStep<void> create_or_update_sandbox_user(std::string_view name, const SecretText& password,
                                              SetupStage stage) {
  std::u16string wide_name = utf8_to_utf16(name);
  // The UTF-16 copy is as sensitive as the original, so it is held in a secret type too and not in
  // a plain u16string.
  std::optional<SecretUtf16> wide_password = to_secret_utf16(password.view());
  if (!wide_password) {
    return Err(SetupFailure::plain(
        stage, SetupFailureCode::UserCreate,
        "failed to create local sandbox user " + quoted(name) + ": password is not valid UTF-8"));
  }
  win32::USER_INFO_1 user{};
  // The record only points at the name and password buffers, so both must outlive the NetUserAdd
  // call.
  user.usri1_name = wide_name.data();
  user.usri1_password = wide_password->data();
  user.usri1_password_age = 0;
  user.usri1_priv = USER_PRIV_USER;
  user.usri1_flags = kSandboxUserFlags;
  win32::DWORD parameter = 0;
  auto added = win32::NetUserAdd(nullptr, 1, &user, &parameter);
  if (!added) {
    // An existing user is the one error that leads on to the repair path; the others end the step.
    if (added.error() != NERR_UserExists) {
      return Err(failure(stage, SetupFailureCode::UserCreate, added.error(),
                         "failed to create local sandbox user " + quoted(name) + "; parameter " +
                             number(parameter)));
    }
    // Level 1003 sets the password without needing the old one, which is not known here.
    win32::USER_INFO_1003 reset{wide_password->data()};
    QM_RETURN_IF_ERROR(update_user(wide_name, name, 1003, &reset, stage));
  }
  // Clears a disabled or locked-out state and every other flag.
  win32::USER_INFO_1008 flags{kSandboxUserFlags};
  // Runs for a newly created user as well, so on a fresh machine the first NetUserSetInfo call is
  // this one at level 1008. The level replaces the whole flag word and does not merge into it.
  return update_user(wide_name, name, 1008, &flags, stage);
}

// Serves both the managed group and the built-in Users group. Being a member already counts as
// success, which lets a second install pass through unchanged.
SetupStep<void> add_local_group_member(std::string_view group, std::string_view member,
                                       SetupStage stage) {
  std::u16string wide_member = utf8_to_utf16(member);
  win32::LOCALGROUP_MEMBERS_INFO_3 entry{wide_member.data()};
  auto added = win32::NetLocalGroupAddMembers(nullptr, utf8_to_utf16(group), 3, &entry, 1);
  if (!added && added.error() != ERROR_MEMBER_IN_ALIAS) {
    return Err(failure(
        stage, SetupFailureCode::GroupMembership, added.error(),
        "failed to add sandbox user " + quoted(member) + " to managed group " + quoted(group)));
  }
  return {};
}

// NetLocalGroupAddMembers takes a group name, not a SID, and the Users group is called something
// else on a localized Windows, for example Benutzer in German. The name is therefore looked up
// from the fixed SID.
SetupStep<std::string> builtin_users_group_name() {
  constexpr SetupStage stage = SetupStage::ManagedGroup;
  constexpr SetupFailureCode code = SetupFailureCode::GroupMembership;
  const std::string sid_text(kBuiltinUsersSid);
  auto sid = win32::ConvertStringSidToSidW(utf8_to_utf16(sid_text));
  if (!sid) {
    return Err(failure(stage, code, sid.error(),
                       "failed to parse required built-in group SID " + sid_text));
  }
  win32::DWORD name_size = 0, domain_size = 0;
  win32::SID_NAME_USE use{};
  // Empty buffers make this a size query: it is expected to fail with ERROR_INSUFFICIENT_BUFFER
  // after storing the needed lengths, terminators included. Even success is treated as a failure,
  // because no name could have been delivered.
  auto query = win32::LookupAccountSidW(nullptr, *sid, {}, &name_size, {}, &domain_size, &use);
  if (query || query.error() != ERROR_INSUFFICIENT_BUFFER) {
    return Err(failure(stage, code, query_error(query),
                       "failed to query the localized name for built-in group SID " + sid_text));
  }
  std::u16string name(name_size, u'\0'), domain(domain_size, u'\0');
  if (auto found =
          win32::LookupAccountSidW(nullptr, *sid, name, &name_size, domain, &domain_size, &use);
      !found) {
    return Err(failure(stage, code, found.error(),
                       "failed to resolve the localized name for built-in group SID " + sid_text));
  }
  // On success name_size no longer counts the terminator: for Users the query gives 6 and this
  // call 5. The minimum keeps the view inside the string whatever length is reported, and the loop
  // trims any terminators still counted.
  std::u16string_view units(name.data(), std::min<std::size_t>(name_size, name.size()));
  while (!units.empty() && units.back() == u'\0') units.remove_suffix(1);
  // A name with replacement characters would denote some other group or none, so a malformed one
  // is refused here and not passed on.
  auto decoded = decode_utf16_strictly(units);
  if (!decoded) {
    return Err(SetupFailure::plain(stage, code,
                                   "Windows returned an invalid built-in group name for SID " +
                                       sid_text + ": " + decoded.error()));
  }
  return std::move(*decoded);
}

// Resolves users and groups alike, by a size query and then the real call, so each lookup makes
// two LookupAccountNameW calls. Failures carry UserUpdate even when the name is a group's; the
// stage tells the cases apart.
SetupStep<std::string> lookup_provisioned_account_sid(std::string_view name, SetupStage stage) {
  constexpr SetupFailureCode code = SetupFailureCode::UserUpdate;
  std::u16string wide_name = utf8_to_utf16(name);
  win32::DWORD sid_size = 0, domain_size = 0;
  win32::SID_NAME_USE use{};
  auto query = win32::LookupAccountNameW(nullptr, wide_name, {}, &sid_size, {}, &domain_size, &use);
  // As with the group name, only ERROR_INSUFFICIENT_BUFFER means that the sizes were filled in.
  if (query || query.error() != ERROR_INSUFFICIENT_BUFFER) {
    return Err(
        failure(stage, code, query_error(query), "failed to query SID size for " + quoted(name)));
  }
  win32::SecurityBuffer sid(sid_size);
  std::u16string domain(domain_size, u'\0');
  if (auto found =
          win32::LookupAccountNameW(nullptr, wide_name, sid, &sid_size, domain, &domain_size, &use);
      !found) {
    return Err(failure(stage, code, found.error(), "failed to resolve SID for " + quoted(name)));
  }
  char16_t* text = nullptr;
  if (auto formatted = win32::ConvertSidToStringSidW(sid, &text); !formatted) {
    return Err(failure(stage, code, formatted.error(), "failed to format provisioned account SID"));
  }
  std::optional<std::string> sid_text = local_wide_string_to_string(text);
  if (!sid_text) {
    return Err(SetupFailure::plain(stage, code,
                                   "Windows returned an invalid provisioned account SID string"));
  }
  return std::move(*sid_text);
}

// Trusts nothing from the earlier steps: the user record and the group list are read from Windows
// again, and each group name is resolved to a SID before it is judged. The order of the checks
// decides which failure is reported when several apply.
SetupStep<void> verify_sandbox_user(std::string_view name, std::string_view managed_group_sid,
                                    SetupStage stage) {
  const std::string shown = quoted(name);
  std::u16string wide_name = utf8_to_utf16(name);
  auto plain = [&](SetupFailureCode code, std::string detail) {
    return Err(SetupFailure::plain(stage, code, std::move(detail)));
  };

  NetBuffer record;
  if (auto read = win32::NetUserGetInfo(nullptr, wide_name, 1, &record.data); !read) {
    return Err(failure(stage, SetupFailureCode::UserUpdate, read.error(),
                       "failed to read back sandbox user " + shown));
  }
  win32::DWORD record_size = 0;
  if (auto status = win32::NetApiBufferSize(record.data, &record_size); status != NERR_Success) {
    return Err(failure(stage, SetupFailureCode::UserUpdate, status,
                       "failed to determine the NetAPI user allocation for sandbox user " + shown));
  }
  // NetAPI returns a bare pointer, so its alignment and allocated size are checked before the
  // record is copied out. Both faults give the same message.
  if (reinterpret_cast<std::uintptr_t>(record.data) % 8 != 0 ||
      record_size < sizeof(win32::USER_INFO_1)) {
    return plain(SetupFailureCode::UserUpdate,
                 "Windows returned a truncated user record for sandbox user " + shown);
  }
  win32::USER_INFO_1 user;
  std::memcpy(&user, record.data, sizeof user);
  // Windows derives this class from group membership, so a member of Administrators is already
  // refused here with class 2 and never reaches the group loop.
  if (user.usri1_priv != USER_PRIV_USER) {
    return plain(SetupFailureCode::UserNotRegular,
                 "sandbox user " + shown + " has privilege class " + number(user.usri1_priv) +
                     ", expected " + number(USER_PRIV_USER));
  }
  if (user.usri1_flags & UF_ACCOUNTDISABLE) {
    return plain(SetupFailureCode::UserDisabled, "sandbox user " + shown + " remains disabled");
  }
  if (user.usri1_flags & UF_LOCKOUT) {
    return plain(SetupFailureCode::UserLocked, "sandbox user " + shown + " remains locked");
  }

  constexpr SetupFailureCode code = SetupFailureCode::GroupMembership;
  NetBuffer groups;
  win32::DWORD read = 0, total = 0;
  // Indirect membership counts because a nested group grants its rights just the same: if the
  // managed group itself sits in Backup Operators, that group is listed for the user too.
  if (auto listed = win32::NetUserGetLocalGroups(nullptr, wide_name, 0, LG_INCLUDE_INDIRECT,
                                                 &groups.data, MAX_PREFERRED_LENGTH, &read, &total);
      !listed) {
    return Err(failure(stage, code, listed.error(),
                       "failed to read back local groups for sandbox user " + shown));
  }
  win32::DWORD groups_size = 0;
  // With no entries there is no array to measure; the loop is skipped and the user is reported as
  // missing the managed group.
  if (read != 0) {
    if (auto status = win32::NetApiBufferSize(groups.data, &groups_size); status != NERR_Success) {
      return Err(
          failure(stage, code, status,
                  "failed to determine the NetAPI group allocation for sandbox user " + shown));
    }
    // Dividing the size avoids the overflow that multiplying the count could cause. With 8-byte
    // entries, a 24-byte buffer can hold at most 3.
    if (groups_size / sizeof(win32::LOCALGROUP_USERS_INFO_0) < read) {
      return plain(code,
                   "Windows returned a truncated local-group array for sandbox user " + shown);
    }
    if (reinterpret_cast<std::uintptr_t>(groups.data) % 8 != 0) {
      return plain(code,
                   "Windows returned an unaligned local-group array for sandbox user " + shown);
    }
  }
  const win32::BYTE* begin = groups.data;
  const win32::BYTE* end = groups.data + groups_size;
  bool has_managed = false;
  for (win32::DWORD i = 0; i < read; ++i) {
    win32::LOCALGROUP_USERS_INFO_0 entry;
    std::memcpy(&entry, begin + i * sizeof entry, sizeof entry);
    // The name must lie wholly in the same buffer, terminated before its end.
    const auto* at = reinterpret_cast<const win32::BYTE*>(entry.lgrui0_name);
    std::optional<std::string> group_name;
    // The pointer comes from inside the returned data, so it is followed only if it is non-null,
    // within the buffer and aligned for UTF-16.
    if (at != nullptr && at >= begin && at < end && reinterpret_cast<std::uintptr_t>(at) % 2 == 0) {
      std::size_t units = static_cast<std::size_t>(end - at) / 2;
      // The view ends where the buffer does, so the search for the terminator cannot run past it.
      // If none is found, group_name stays empty and the entry is refused below.
      std::u16string_view rest(entry.lgrui0_name, units);
      std::size_t nul = rest.find(u'\0');
      if (nul != std::u16string_view::npos) {
        auto decoded = decode_utf16_strictly(rest.substr(0, nul));
        if (decoded) group_name = std::move(*decoded);
      }
    }
    if (!group_name) {
      return plain(code, "Windows returned an invalid group name for sandbox user " + shown);
    }
    QM_ASSIGN_OR_RETURN(std::string group_sid, lookup_provisioned_account_sid(*group_name, stage));
    // Tested before the comparison with the managed group, so a privileged SID is refused even if
    // it is passed in as the managed one.
    if (is_privileged_group_sid(group_sid)) {
      return plain(code,
                   "sandbox user " + shown + " belongs to privileged local group " + group_sid);
    }
    bool managed = group_sid.size() == managed_group_sid.size() &&
                   ascii_case_insensitive_equals(group_sid, managed_group_sid);
    // Users is tolerated but not required; only the managed group has to be present.
    if (!managed && !ascii_case_insensitive_equals(group_sid, kBuiltinUsersSid)) {
      return plain(code, "sandbox user " + shown + " has unexpected local group " + group_sid);
    }
    has_managed |= managed;
  }
  if (!has_managed) {
    return plain(code, "sandbox user " + shown + " is missing the managed group");
  }
  return {};
}

// The group must exist before members can join it, and the users before their SIDs can be
// resolved. Read-back comes last because it needs the group SID and the finished memberships.
SetupStep<SandboxAccounts> provision_sandbox_accounts(std::string_view owner_sid) {
  AccountIdentity names = build_account_identity(owner_sid);
  SandboxAccounts accounts;
  accounts.offline_name = names.offline_name;
  accounts.online_name = names.online_name;
  accounts.group_name = names.group_name;

  std::u16string group = utf8_to_utf16(names.group_name);
  std::u16string comment = utf8_to_utf16(kManagedGroupComment);
  win32::LOCALGROUP_INFO_1 info{group.data(), comment.data()};
  win32::DWORD parameter = 0;
  // The name alone identifies the group, so whatever members or nesting an existing one has are
  // kept; verify_sandbox_user later catches those that affect the users.
  auto created = win32::NetLocalGroupAdd(nullptr, 1, &info, &parameter);
  // An existing group is used as it is, its comment untouched.
  if (!created && created.error() != ERROR_ALIAS_EXISTS && created.error() != NERR_GroupExists) {
    return Err(failure(SetupStage::ManagedGroup, SetupFailureCode::GroupCreate, created.error(),
                       "failed to create managed local group " + quoted(names.group_name) +
                           "; parameter " + number(parameter)));
  }

  // Both passwords are drawn before either user is touched, so a failed draw leaves the passwords
  // of existing users as they were.
  QM_ASSIGN_OR_RETURN(accounts.offline_password,
                      generate_sandbox_password(SetupStage::OfflineAccount));
  QM_ASSIGN_OR_RETURN(accounts.online_password,
                      generate_sandbox_password(SetupStage::OnlineAccount));
  QM_RETURN_IF_ERROR(create_or_update_sandbox_user(accounts.offline_name, accounts.offline_password,
                                                   SetupStage::OfflineAccount));
  QM_RETURN_IF_ERROR(create_or_update_sandbox_user(accounts.online_name, accounts.online_password,
                                                   SetupStage::OnlineAccount));
  QM_RETURN_IF_ERROR(add_local_group_member(accounts.group_name, accounts.offline_name,
                                            SetupStage::OfflineAccount));
  QM_RETURN_IF_ERROR(
      add_local_group_member(accounts.group_name, accounts.online_name, SetupStage::OnlineAccount));
  // Resolved once for both users. A failure here belongs to the ManagedGroup stage, as neither
  // user is at fault.
  QM_ASSIGN_OR_RETURN(std::string users, builtin_users_group_name());
  QM_RETURN_IF_ERROR(
      add_local_group_member(users, accounts.offline_name, SetupStage::OfflineAccount));
  QM_RETURN_IF_ERROR(
      add_local_group_member(users, accounts.online_name, SetupStage::OnlineAccount));
  QM_ASSIGN_OR_RETURN(accounts.offline_sid, lookup_provisioned_account_sid(
                                                accounts.offline_name, SetupStage::OfflineAccount));
  QM_ASSIGN_OR_RETURN(accounts.online_sid, lookup_provisioned_account_sid(
                                               accounts.online_name, SetupStage::OnlineAccount));
  QM_ASSIGN_OR_RETURN(accounts.group_sid, lookup_provisioned_account_sid(accounts.group_name,
                                                                         SetupStage::ManagedGroup));
  QM_RETURN_IF_ERROR(
      verify_sandbox_user(accounts.offline_name, accounts.group_sid, SetupStage::OfflineAccount));
  QM_RETURN_IF_ERROR(
      verify_sandbox_user(accounts.online_name, accounts.group_sid, SetupStage::OnlineAccount));
  return accounts;
}

// Accepts users and a group that are already missing, so a removal that stopped halfway can simply
// be run again.
SetupStep<void> remove_sandbox_accounts(std::string_view owner_sid) {
  AccountIdentity names = build_account_identity(owner_sid);
  for (const std::string* user : {&names.offline_name, &names.online_name}) {
    // A user already gone has no SID left to find its rights by.
    if (auto sid = lookup_provisioned_account_sid(*user, SetupStage::Uninstall)) {
      // Logon rights are stored under the SID, so they must go while the name still resolves. If
      // this fails, the user is left in place and a later attempt can find the SID again.
      QM_RETURN_IF_ERROR(remove_all_logon_rights(*sid));
    }
    auto removed = win32::NetUserDel(nullptr, utf8_to_utf16(*user));
    if (!removed && removed.error() != NERR_UserNotFound) {
      return Err(failure(SetupStage::Uninstall, SetupFailureCode::Cleanup, removed.error(),
                         "failed to remove sandbox user " + quoted(*user)));
    }
  }
  // Windows answers a missing group with either code.
  auto removed = win32::NetLocalGroupDel(nullptr, utf8_to_utf16(names.group_name));
  // By now both users have been deleted or were absent, so the group is the last thing to go.
  if (!removed && removed.error() != NERR_GroupNotFound && removed.error() != ERROR_NO_SUCH_ALIAS) {
    return Err(failure(SetupStage::Uninstall, SetupFailureCode::Cleanup, removed.error(),
                       "failed to remove managed group " + quoted(names.group_name)));
  }
  return {};
}

}  // namespace quillmere::windows::setup_program
