/*
 * Reads accounts, group memberships and logon rights from Windows and returns an error at the
 * first thing that differs from what is expected. verify_sandbox_accounts resolves the marker's
 * names through lookup_account_sid and then passes each user to verify_sandbox_account, which
 * resolves that user's groups the same way. Groups are therefore judged by SID and not by name.
 * verify_account_rights is a separate entry point that starts from a SID text, and a caller must
 * run it as well to have the rights checked.
 */
#include "windows/setup/account_verification.h"

#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "base/native_string.h"
#include "win32/account.h"
#include "win32/constants.h"
#include "win32/memory.h"
#include "win32/rights.h"
#include "win32/security.h"
#include "windows/contract/wide_string.h"

namespace quillmere::windows {

namespace {

using Check = AccountCheckErrorVariants;

// Compared as text through sid_equals, like the list below, so entries must be in the S-1-... form
// that ConvertSidToStringSidW produces.
constexpr std::string_view kUsersSid = "S-1-5-32-545";
constexpr std::string_view kPrivilegedGroupSids[] = {
    "S-1-5-32-544", "S-1-5-32-548", "S-1-5-32-549", "S-1-5-32-550",
    "S-1-5-32-551", "S-1-5-32-552", "S-1-5-32-556", "S-1-5-32-578",
};

// A NetAPI buffer, freed on every path.
struct NetBuffer {
  win32::BYTE* data = nullptr;
  NetBuffer() = default;
  // A copy would hold the same pointer, and the second destructor would free it again.
  NetBuffer(const NetBuffer&) = delete;
  NetBuffer& operator=(const NetBuffer&) = delete;
  ~NetBuffer() {
    // A destructor has nowhere to report a failed free, so the status is dropped.
    if (data != nullptr) (void)win32::NetApiBufferFree(data);
  }
};

bool sid_equals(std::string_view a, std::string_view b) {
  return ascii_case_insensitive_equals(a, b);
}

// The NUL-terminated UTF-16 name at `at`, which must lie in [begin, end).
std::optional<std::string> group_entry_name(const char16_t* name, const win32::BYTE* begin,
                                            const win32::BYTE* end) {
  const auto* at = reinterpret_cast<const win32::BYTE*>(name);
  // The pointer comes out of the returned record, so it is checked before anything is read through
  // it: it must be non-null, inside the buffer and aligned for 16-bit units.
  if (at == nullptr || at < begin || at >= end || reinterpret_cast<std::uintptr_t>(at) % 2 != 0)
    return std::nullopt;
  // Limits the search to whole units before the end: with 7 bytes left, only 3 units are examined.
  std::u16string_view rest(name, static_cast<std::size_t>(end - at) / 2);
  std::size_t nul = rest.find(u'\0');
  if (nul == std::u16string_view::npos) return std::nullopt;
  std::u16string_view units = rest.substr(0, nul);
  // Checked first because the lossy conversion would replace a broken surrogate, and a different
  // name would then be looked up.
  if (!is_valid_utf16(units)) return std::nullopt;
  return utf16_to_utf8_lossy(units);
}

}  // namespace

bool is_privileged_local_group(std::string_view sid) {
  for (std::string_view privileged : kPrivilegedGroupSids)
    if (sid_equals(sid, privileged)) return true;
  return false;
}

Result<std::string, AccountSidError> lookup_account_sid(std::string_view name) {
  auto fail = [&](AccountSidError::Kind kind, std::uint32_t code) {
    return Err(AccountSidError{kind, std::string(name), code});
  };
  std::u16string wide_name = utf8_to_utf16(name);
  win32::DWORD sid_size = 0, domain_size = 0;
  win32::SID_NAME_USE use{};
  // With no buffers, this call only asks for the sizes, so ERROR_INSUFFICIENT_BUFFER is the
  // expected answer. An unknown name already fails here, with ERROR_NONE_MAPPED, and is reported
  // as SidSizeQuery.
  auto query = win32::LookupAccountNameW(nullptr, wide_name, {}, &sid_size, {}, &domain_size, &use);
  if (query) return fail(AccountSidError::Kind::SidSizeQuery, win32::GetLastError());
  if (query.error() != ERROR_INSUFFICIENT_BUFFER)
    return fail(AccountSidError::Kind::SidSizeQuery, query.error());
  win32::SecurityBuffer sid(sid_size, 0);
  std::u16string domain(domain_size, u'\0');
  // The second call fills buffers of the sizes just learnt. The domain is not used, but the call
  // needs room for it.
  if (auto found =
          win32::LookupAccountNameW(nullptr, wide_name, sid, &sid_size, domain, &domain_size, &use);
      !found) {
    return fail(AccountSidError::Kind::SidRead, found.error());
  }
  char16_t* text = nullptr;
  if (auto formatted = win32::ConvertSidToStringSidW(sid, &text); !formatted)
    return fail(AccountSidError::Kind::SidFormat, formatted.error());
  std::optional<std::string> sid_text = local_wide_string_to_string(text);
  // There is no Windows error to pass on when the text cannot be converted, so ERROR_INVALID_DATA
  // stands in for one.
  if (!sid_text) return fail(AccountSidError::Kind::SidFormat, ERROR_INVALID_DATA);
  return std::move(*sid_text);
}

Result<void, WindowsSetupError> verify_sandbox_accounts(const SetupMarkerAccounts& accounts) {
  // Holds references into `accounts`, which outlives the loop, so no strings are copied.
  struct Subject {
    std::string_view label;
    const std::string& name;
    const std::string& sid;
  };
  const Subject subjects[] = {
      {"offline account", accounts.offline_name, accounts.offline_sid},
      {"online account", accounts.online_name, accounts.online_sid},
      {"sandbox group", accounts.group_name, accounts.group_sid},
  };
  // Each SID is compared before the next name is looked up. A wrong offline SID is thus reported
  // even if the online name does not exist.
  for (const Subject& subject : subjects) {
    auto found = lookup_account_sid(subject.name);
    if (!found) {
      return Err(WindowsSetupError(
          WindowsSetupErrorVariants::AccountLookup{subject.label, std::move(found).error()}));
    }
    if (!sid_equals(*found, subject.sid)) {
      return Err(WindowsSetupError(WindowsSetupErrorVariants::Verification{
          SetupVerificationErrorVariants::AccountSidMismatch{subject.label, subject.sid,
                                                             std::move(*found)}}));
    }
  }
  // Runs only once all three SIDs match, so the group name passed on is known to resolve to the
  // marker's group. The group itself has no user settings to check.
  for (const std::string* user : {&accounts.offline_name, &accounts.online_name}) {
    if (auto checked = verify_sandbox_account(*user, accounts.group_name); !checked) {
      return Err(WindowsSetupError(
          WindowsSetupErrorVariants::AccountVerification{std::move(checked).error()}));
    }
  }
  return {};
}

Result<void, AccountCheckError> verify_sandbox_account(std::string_view user,
                                                       std::string_view group_name) {
  const std::string account(user);
  std::u16string wide_name = utf8_to_utf16(user);
  {
    // The inner scope releases the record before the groups are listed. The checks on `info` stay
    // inside it because its string fields point into this buffer.
    NetBuffer record;
    if (auto read = win32::NetUserGetInfo(nullptr, wide_name, 1, &record.data); !read)
      return Err(AccountCheckError(Check::UserRecordRead{account, read.error()}));
    win32::DWORD size = 0;
    if (auto status = win32::NetApiBufferSize(record.data, &size); status != NERR_Success)
      return Err(AccountCheckError(Check::UserRecordRead{account, status}));
    // The size must cover a whole USER_INFO_1 before the copy below, or memcpy would read past the
    // buffer. A short or misaligned record is reported as a read failure.
    if (reinterpret_cast<std::uintptr_t>(record.data) % 8 != 0 ||
        size < sizeof(win32::USER_INFO_1)) {
      return Err(AccountCheckError(Check::UserRecordRead{account, ERROR_INVALID_DATA}));
    }
    win32::USER_INFO_1 info;
    std::memcpy(&info, record.data, sizeof info);
    // The order decides which error is given: an account that is both disabled and locked is
    // reported as Disabled.
    if (info.usri1_priv != USER_PRIV_USER)
      return Err(AccountCheckError(Check::NotRegularUser{account, info.usri1_priv}));
    if (info.usri1_flags & UF_ACCOUNTDISABLE)
      return Err(AccountCheckError(Check::Disabled{account}));
    if (info.usri1_flags & UF_LOCKOUT) return Err(AccountCheckError(Check::Locked{account}));
  }

  std::vector<std::string> group_sids;
  {
    NetBuffer groups;
    win32::DWORD read = 0, total = 0;
    // LG_INCLUDE_INDIRECT adds local groups the user belongs to through a global group.
    // MAX_PREFERRED_LENGTH asks for the whole list in one call.
    if (auto listed =
            win32::NetUserGetLocalGroups(nullptr, wide_name, 0, LG_INCLUDE_INDIRECT, &groups.data,
                                         MAX_PREFERRED_LENGTH, &read, &total);
        !listed) {
      return Err(AccountCheckError(Check::GroupEnumeration{account, listed.error()}));
    }
    // With no entries the buffer is left alone and group_sids stays empty, which ends in
    // MissingManagedGroup if the managed group's name resolves.
    if (read != 0) {
      win32::DWORD size = 0;
      if (auto status = win32::NetApiBufferSize(groups.data, &size); status != NERR_Success)
        return Err(AccountCheckError(Check::GroupEnumeration{account, status}));
      // Dividing the size avoids the overflow that multiplying `read` could cause. With 8-byte
      // entries, 20 bytes hold 2, so a count of 3 is refused.
      if (size / sizeof(win32::LOCALGROUP_USERS_INFO_0) < read ||
          reinterpret_cast<std::uintptr_t>(groups.data) % 8 != 0) {
        return Err(AccountCheckError(Check::GroupEnumeration{account, ERROR_INVALID_DATA}));
      }
      const win32::BYTE* begin = groups.data;
      const win32::BYTE* end = groups.data + size;
      for (win32::DWORD i = 0; i < read; ++i) {
        win32::LOCALGROUP_USERS_INFO_0 entry;
        std::memcpy(&entry, begin + i * sizeof entry, sizeof entry);
        // The entry holds just a pointer, and the name must lie in the same buffer, hence the
        // bounds handed over.
        std::optional<std::string> name = group_entry_name(entry.lgrui0_name, begin, end);
        if (!name) return Err(AccountCheckError(Check::InvalidGroupEntry{account}));
        // Names of built-in groups vary with the system language, so each is turned into a SID.
        // One that cannot be resolved ends the check instead of being skipped.
        auto sid = lookup_account_sid(*name);
        if (!sid) {
          return Err(AccountCheckError(
              Check::GroupSidLookup{account, std::move(*name), std::move(sid).error()}));
        }
        group_sids.push_back(std::move(*sid));
      }
    }
  }

  auto managed = lookup_account_sid(group_name);
  if (!managed) {
    return Err(AccountCheckError(
        Check::GroupSidLookup{account, std::string(group_name), std::move(managed).error()}));
  }
  // The client's own order over the collected list: the managed group,
  // then privileged groups, then anything else.
  bool in_managed = false;
  for (const std::string& sid : group_sids) in_managed |= sid_equals(sid, *managed);
  if (!in_managed)
    return Err(AccountCheckError(Check::MissingManagedGroup{account, std::string(group_name)}));
  // The managed group is not exempt here: if its own SID were on the privileged list, the user
  // would be refused.
  for (const std::string& sid : group_sids) {
    if (is_privileged_local_group(sid))
      return Err(AccountCheckError(Check::PrivilegedGroupMembership{account, sid}));
  }
  if (auto unexpected = find_unexpected_group(group_sids, *managed))
    return Err(
        AccountCheckError(Check::UnexpectedGroupMembership{account, std::move(*unexpected)}));
  return {};
}

std::optional<std::string> find_unexpected_group(std::span<const std::string> group_sids,
                                                 std::string_view managed_group_sid) {
  for (const std::string& sid : group_sids) {
    // Returns the first such SID in list order; an empty list gives nullopt.
    if (!sid_equals(sid, kUsersSid) && !sid_equals(sid, managed_group_sid)) return sid;
  }
  return std::nullopt;
}

std::vector<std::string> lsa_rights_to_strings(const win32::LSA_UNICODE_STRING* rights,
                                               win32::ULONG count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (win32::ULONG i = 0; i < count; ++i) {
    const win32::LSA_UNICODE_STRING& entry = rights[i];
    // Length counts bytes, not characters: SeBatchLogonRight has 17 units and a Length of 34. The
    // text need not end in a NUL, so Length alone decides where it stops.
    if (entry.Length == 0 || entry.Length % 2 != 0 || entry.Buffer == nullptr ||
        entry.MaximumLength < entry.Length) {
      // The empty text keeps the output in step with the input, one string per entry, and matches
      // no right.
      out.emplace_back();
      continue;
    }
    out.push_back(utf16_to_utf8_lossy(std::u16string_view(entry.Buffer, entry.Length / 2)));
  }
  return out;
}

Result<void, SetupVerificationError> verify_account_rights(std::string_view sid_text) {
  using V = SetupVerificationErrorVariants;
  const std::string account(sid_text);
  auto read_failure = [&](std::uint32_t code) {
    return Err(SetupVerificationError(V::AccountRightsRead{account, code}));
  };
  win32::LSA_OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  auto opened = win32::LsaOpenPolicy(nullptr, attributes, POLICY_LOOKUP_NAMES);
  // LSA calls return an NTSTATUS, which is translated so that AccountRightsRead carries a Win32
  // code. The SID conversion below already gives one.
  if (!opened) return read_failure(win32::LsaNtStatusToWinError(opened.error()));
  win32::Handle policy = std::move(*opened);
  win32::LsaPolicyCloser closer{policy};

  auto sid = win32::ConvertStringSidToSidW(utf8_to_utf16(sid_text));
  if (!sid) return read_failure(sid.error());

  struct RightsBlock {
    win32::LSA_UNICODE_STRING* data = nullptr;
    ~RightsBlock() {
      if (data != nullptr) (void)win32::LsaFreeMemory(data);
    }
  } rights;
  win32::ULONG count = 0;
  // An account with no rights at all makes this call fail, so it ends as a read failure and not as
  // MissingAccountRight.
  if (auto listed = win32::LsaEnumerateAccountRights(policy, *sid, &rights.data, &count); !listed) {
    return read_failure(win32::LsaNtStatusToWinError(listed.error()));
  }
  // Must come before the conversion, which indexes the array up to `count`.
  if (count != 0 && rights.data == nullptr) return read_failure(ERROR_INVALID_DATA);
  std::vector<std::string> held = lsa_rights_to_strings(rights.data, count);
  auto holds = [&](std::string_view right) {
    for (const std::string& name : held)
      if (ascii_case_insensitive_equals(name, right)) return true;
    return false;
  };
  // The required right is tested first, so an account that lacks it and also holds a refused one
  // is reported as missing the right.
  if (!holds(kRequiredAccountRight))
    return Err(SetupVerificationError(V::MissingAccountRight{account, kRequiredAccountRight}));
  for (std::string_view refused : kRefusedAccountRights) {
    if (holds(refused))
      return Err(SetupVerificationError(V::UnexpectedAccountRight{account, refused}));
  }
  return {};
}

}  // namespace quillmere::windows
