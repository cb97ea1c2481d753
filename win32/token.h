// The current process's access token: its user SID and its elevation.
//
//   QM_ASSIGN_OR_RETURN(auto token, OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY));
//   DWORD needed = 0;
//   GetTokenInformation(token, TokenUser, {}, &needed);  // ERROR_INSUFFICIENT_BUFFER
//   std::vector<BYTE> buffer(needed);
//   QM_RETURN_IF_ERROR(GetTokenInformation(token, TokenUser, buffer, &needed));
//   // buffer holds a TOKEN_USER whose Sid points behind it into the buffer
#pragma once

#include <optional>
#include <span>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/process.h"
#include "win32/security.h"

namespace quillmere::win32 {

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenDefaultDacl = 6,
  TokenRestrictedSids = 11,
  TokenElevation = 20,
};

// The records as they lie in the caller's buffer (x64 layout: the pointer
// takes 8 bytes, so a TOKEN_USER is 16 bytes followed by the SID).
struct SID_AND_ATTRIBUTES {
  const void* Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
static_assert(sizeof(TOKEN_USER) == 16);

// The token of a process handle (GetCurrentProcess, win32/process.h, or one
// with PROCESS_QUERY_LIMITED_INFORMATION); another kind of handle is
// ERROR_INVALID_HANDLE.
Win32Result<Handle> OpenProcessToken(const Handle& process, DWORD desired_access);

// The size protocol of Windows: `*return_length` receives the size the
// record needs; a buffer smaller than that gives ERROR_INSUFFICIENT_BUFFER
// and nothing written. TokenUser and TokenElevation; other classes give
// ERROR_INVALID_PARAMETER, a token opened without TOKEN_QUERY
// ERROR_ACCESS_DENIED.
Win32Result<void> GetTokenInformation(const Handle& token,
                                      TOKEN_INFORMATION_CLASS information_class,
                                      std::span<BYTE> buffer, DWORD* return_length);

namespace testing {
// Makes the current token of every process of this machine elevated or not;
// nothing: elevated exactly when the host user is root. Written to the
// machine root ("<machine root>/token-elevation").
void set_token_elevation(std::optional<bool> elevated);
}  // namespace testing

}  // namespace quillmere::win32
