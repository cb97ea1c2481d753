// Account rights in the local security policy: the logon rights the setup
// gives and takes from its sandbox users. The calls return their NTSTATUS
// (LsaNtStatusToWinError gives the Windows code); rights are compared
// without regard to ASCII case and kept in their canonical spelling.
//
//   LSA_OBJECT_ATTRIBUTES attributes{};
//   attributes.Length = sizeof attributes;
//   QM_ASSIGN_OR_RETURN(Handle policy, LsaOpenPolicy(nullptr, attributes,
//                                                    POLICY_CREATE_ACCOUNT | POLICY_LOOKUP_NAMES));
//   LSA_UNICODE_STRING right = ...;  // "SeDenyRemoteInteractiveLogonRight", no NUL
//   QM_RETURN_IF_ERROR(LsaAddAccountRights(policy, sid, {&right, 1}));
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/memory.h"
#include "win32/security.h"

#ifdef _WIN32
// The policy access rights and the NTSTATUS codes callers test for.
#include "win32/windows_sdk.h"
#include <ntstatus.h>
#include <ntsecapi.h>
#endif

namespace quillmere::win32 {

using ULONG = DWORD;
using USHORT = std::uint16_t;
template <class T>
using LsaResult = Result<T, NTSTATUS>;

// x64 layouts.
struct LSA_UNICODE_STRING {
  USHORT Length;  // bytes, without a NUL
  USHORT MaximumLength;
  char16_t* Buffer;
};
static_assert(sizeof(LSA_UNICODE_STRING) == 16);
struct LSA_OBJECT_ATTRIBUTES {
  ULONG Length;
  void* RootDirectory;
  LSA_UNICODE_STRING* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};

// The policy of the local system (`system_name` null or empty).
LsaResult<Handle> LsaOpenPolicy(const LSA_UNICODE_STRING* system_name,
                                const LSA_OBJECT_ATTRIBUTES& attributes, ACCESS_MASK desired);
// STATUS_INVALID_HANDLE for a handle that is no policy.
LsaResult<void> LsaClose(Handle& policy);

// Closes an opened policy with LsaClose when its scope ends, on every path.
struct LsaPolicyCloser {
  Handle& policy;
  ~LsaPolicyCloser() { (void)LsaClose(policy); }
};

// Adds the rights, making the account's entry when it has none (which needs
// POLICY_CREATE_ACCOUNT; every call needs POLICY_LOOKUP_NAMES, else
// STATUS_ACCESS_DENIED). STATUS_NO_SUCH_PRIVILEGE for a name that is no
// right, STATUS_INVALID_PARAMETER for a malformed string, STATUS_INVALID_SID.
LsaResult<void> LsaAddAccountRights(const Handle& policy, SecurityView sid,
                                    std::span<const LSA_UNICODE_STRING> rights);
// Removes the rights named (those the account lacks are no error), or all of
// them; STATUS_OBJECT_NAME_NOT_FOUND for an account without an entry.
LsaResult<void> LsaRemoveAccountRights(const Handle& policy, SecurityView sid, bool all_rights,
                                       std::span<const LSA_UNICODE_STRING> rights);
// The account's rights in one LSA block (LsaFreeMemory): the array, then the
// names, each with a NUL behind its Length. An account without any right is
// STATUS_OBJECT_NAME_NOT_FOUND.
LsaResult<void> LsaEnumerateAccountRights(const Handle& policy, SecurityView sid,
                                          LSA_UNICODE_STRING** rights, ULONG* count);

// The Windows code of a status (ERROR_MR_MID_NOT_FOUND for one it has none for).
DWORD LsaNtStatusToWinError(NTSTATUS status);

namespace testing {
// How the next array LsaEnumerateAccountRights hands out goes wrong, for
// the callers' checks: no array for its count, or a first entry with an odd
// Length, a MaximumLength below its Length, or an unpaired surrogate.
enum class AccountRightsFault { NullArray, OddLength, LengthAboveMaximum, UnpairedSurrogate };
void corrupt_next_account_rights(AccountRightsFault fault);
}  // namespace testing

}  // namespace quillmere::win32
