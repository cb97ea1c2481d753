// Access tokens through the system's calls. The layer's token records have
// the system's x64 layout, so buffers and arrays pass through unchanged.
#include "win32/token.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "win32/fault.h"
#include "win32/system/native.h"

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

std::atomic<testing::TokenBufferDamage> g_pending_damage{testing::TokenBufferDamage::None};

void write_pointer(BYTE* field, const void* value) { std::memcpy(field, &value, sizeof value); }
const BYTE* read_pointer(const BYTE* field) {
  const BYTE* value = nullptr;
  std::memcpy(&value, field, sizeof value);
  return value;
}

// The tests' damage to a filled record of `length` bytes, as a broken
// system would hand it out: the layout of the class says where its count,
// its first SID pointer and its last SID are.
void damage(TOKEN_INFORMATION_CLASS information_class, std::span<BYTE> buffer, DWORD length,
            testing::TokenBufferDamage kind) {
  using testing::TokenBufferDamage;
  bool groups = information_class == TokenGroups || information_class == TokenRestrictedSids;
  bool single_sid = information_class == TokenUser || information_class == TokenOwner ||
                    information_class == TokenPrimaryGroup;
  // The SID pointers of the record, each with the offset of its field.
  std::vector<std::size_t> sid_fields;
  if (single_sid) sid_fields.push_back(0);
  if (groups) {
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    for (DWORD i = 0; i < count && 8 + 16 * (i + 1) <= length; ++i)
      sid_fields.push_back(8 + 16 * i);
  }
  switch (kind) {
    case TokenBufferDamage::None:
      return;
    case TokenBufferDamage::CountTooLarge:
      if (groups || information_class == TokenPrivileges) {
        std::size_t header = groups ? 8 : 4;
        std::size_t entry = groups ? 16 : 12;
        DWORD count = static_cast<DWORD>((buffer.size() - header) / entry + 1);
        std::memcpy(buffer.data(), &count, sizeof count);
      }
      return;
    case TokenBufferDamage::SidOutside:
      if (!sid_fields.empty())
        write_pointer(buffer.data() + sid_fields.front(), buffer.data() + length);
      return;
    case TokenBufferDamage::SubAuthorityPastEnd: {
      const BYTE* last = nullptr;
      for (std::size_t field : sid_fields)
        last = std::max(last, read_pointer(buffer.data() + field));
      if (last >= buffer.data() && last + 2 <= buffer.data() + length) {
        buffer[static_cast<std::size_t>(last - buffer.data()) + 1] = SID_MAX_SUB_AUTHORITIES;
      }
      return;
    }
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
  damage(information_class, buffer, static_cast<DWORD>(length),
         g_pending_damage.exchange(testing::TokenBufferDamage::None));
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

namespace testing {

// The machine's own tokens answer for elevation, logon SIDs on Windows.
void set_token_elevation(std::optional<bool> /*elevated*/) {}
void set_write_restricted_rights(std::optional<WriteRestrictedRights> /*rights*/) {}
void add_second_logon_sid_to_next_logon() {}
bool set_secondary_logon_sid(std::optional<SecondaryLogonSid> /*sid*/) { return false; }
bool set_secondary_logon_desktop_access(bool /*granted*/) { return false; }

void damage_next_token_buffer(TokenBufferDamage damage) { g_pending_damage = damage; }

}  // namespace testing
}  // namespace quillmere::win32
