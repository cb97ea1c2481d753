// Whether an account's password logs on, for the tests that check what
// provisioning set: the system's own network logon on Windows, the
// stand-in's account records elsewhere.
#pragma once

#include <string>
#include <string_view>

#ifdef _WIN32
#include "win32/windows_sdk.h"
#else
#include "win32/standin/account.h"
#endif

namespace quillmere::win32::testing {

inline bool password_logs_on(std::u16string_view user, std::u16string_view password) {
#ifdef _WIN32
  const std::u16string name(user), secret(password);
  ::HANDLE token = nullptr;
  if (!::LogonUserW(reinterpret_cast<const wchar_t*>(name.c_str()), L".",
                    reinterpret_cast<const wchar_t*>(secret.c_str()), LOGON32_LOGON_NETWORK,
                    LOGON32_PROVIDER_DEFAULT, &token)) {
    return false;
  }
  ::CloseHandle(token);
  return true;
#else
  return bool(standin::check_local_logon(user, password));
#endif
}

}  // namespace quillmere::win32::testing
