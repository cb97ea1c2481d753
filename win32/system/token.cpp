// Access tokens through the system's calls. The layer's token records have
// the system's x64 layout, so buffers and arrays pass through unchanged.
#include "win32/token.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "win32/fault.h"
#include "win32/system/native.h"
#include "win32/test_hooks.h"

namespace quillmere::win32 {
namespace {

static_assert(sizeof(SID_AND_ATTRIBUTES) == sizeof(::SID_AND_ATTRIBUTES));
static_assert(offsetof(SID_AND_ATTRIBUTES, Attributes) ==
              offsetof(::SID_AND_ATTRIBUTES, Attributes));
static_assert(sizeof(LUID_AND_ATTRIBUTES) == sizeof(::LUID_AND_ATTRIBUTES));
static_assert(sizeof(LUID) == sizeof(::LUID));
static_assert(sizeof(TOKEN_DEFAULT_DACL) == sizeof(::TOKEN_DEFAULT_DACL));

template <class T>
auto* system_array(std::span<const T> entries) {
  if constexpr (std::is_same_v<T, SID_AND_ATTRIBUTES>) {
    return entries.empty() ? nullptr
                           : reinterpret_cast<::SID_AND_ATTRIBUTES*>(
                                 const_cast<SID_AND_ATTRIBUTES*>(entries.data()));
  } else {
    return entries.empty() ? nullptr
                           : reinterpret_cast<::LUID_AND_ATTRIBUTES*>(
                                 const_cast<LUID_AND_ATTRIBUTES*>(entries.data()));
  }
}

}  // namespace

Win32Result<Handle> OpenProcessToken(const Handle& process, DWORD desired_access) {
  QM_WIN32_FAULT("OpenProcessToken");
  HANDLE token = nullptr;
  if (!::OpenProcessToken(native::handle_of(process), desired_access, &token)) {
    return native::last_error();
  }
  return native::adopt(native::Kind::kernel, token);
}

Win32Result<void> GetTokenInformation(const Handle& token,
                                      TOKEN_INFORMATION_CLASS information_class,
                                      std::span<BYTE> buffer, DWORD* return_length) {
  QM_WIN32_FAULT("GetTokenInformation");
  ::DWORD length = 0;
  BOOL ok = ::GetTokenInformation(
      native::handle_of(token), static_cast<::TOKEN_INFORMATION_CLASS>(information_class),
      buffer.empty() ? nullptr : buffer.data(), static_cast<::DWORD>(buffer.size()), &length);
  if (return_length) *return_length = static_cast<DWORD>(length);
  if (!ok) return native::last_error();
  detail::damage_token_buffer(information_class,
                              buffer.first(std::min<std::size_t>(length, buffer.size())));
  return {};
}

Win32Result<void> SetTokenInformation(const Handle& token,
                                      TOKEN_INFORMATION_CLASS information_class,
                                      const void* information, DWORD length) {
  QM_WIN32_FAULT("SetTokenInformation");
  return native::bool_result(::SetTokenInformation(
      native::handle_of(token), static_cast<::TOKEN_INFORMATION_CLASS>(information_class),
      const_cast<void*>(information), length));
}

Win32Result<Handle> CreateRestrictedToken(const Handle& token, DWORD flags,
                                          std::span<const SID_AND_ATTRIBUTES> sids_to_disable,
                                          std::span<const LUID_AND_ATTRIBUTES> privileges_to_delete,
                                          std::span<const SID_AND_ATTRIBUTES> sids_to_restrict) {
  QM_WIN32_FAULT("CreateRestrictedToken");
  HANDLE restricted = nullptr;
  if (!::CreateRestrictedToken(
          native::handle_of(token), flags, static_cast<::DWORD>(sids_to_disable.size()),
          system_array(sids_to_disable), static_cast<::DWORD>(privileges_to_delete.size()),
          system_array(privileges_to_delete), static_cast<::DWORD>(sids_to_restrict.size()),
          system_array(sids_to_restrict), &restricted)) {
    return native::last_error();
  }
  return native::adopt(native::Kind::kernel, restricted);
}

Win32Result<LUID> LookupPrivilegeValueW(std::optional<std::u16string_view> system_name,
                                        std::u16string_view name) {
  QM_WIN32_FAULT("LookupPrivilegeValueW");
  auto system = native::wide(system_name);
  ::LUID value{};
  if (!::LookupPrivilegeValueW(native::get_or_null(system), native::Wide(name), &value)) {
    return native::last_error();
  }
  return LUID{value.LowPart, value.HighPart};
}

Win32Result<void> AdjustTokenPrivileges(const Handle& token, bool disable_all_privileges,
                                        std::span<const LUID_AND_ATTRIBUTES> new_state) {
  QM_WIN32_FAULT("AdjustTokenPrivileges");
  // TOKEN_PRIVILEGES: the count, then the entries.
  std::size_t bytes = offsetof(TOKEN_PRIVILEGES, Privileges) +
                      std::max<std::size_t>(new_state.size(), 1) * sizeof(::LUID_AND_ATTRIBUTES);
  std::vector<std::uint64_t> storage((bytes + 7) / 8, 0);
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(storage.data());
  privileges->PrivilegeCount = static_cast<::DWORD>(new_state.size());
  std::memcpy(privileges->Privileges, new_state.data(),
              new_state.size() * sizeof(::LUID_AND_ATTRIBUTES));
  // Success leaves ERROR_NOT_ALL_ASSIGNED or ERROR_SUCCESS as the last error.
  return native::bool_result(::AdjustTokenPrivileges(
      native::handle_of(token), disable_all_privileges, privileges, 0, nullptr, nullptr));
}

}  // namespace quillmere::win32
