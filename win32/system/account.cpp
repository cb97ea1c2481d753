// Local accounts and groups through NetAPI, and the account lookups. The
// layer's records have the system's x64 layout; the buffers NetAPI hands out
// join the layer's table of NetAPI buffers, so that callers free them with
// the layer's NetApiBufferFree and the tests see what was left.
#include "win32/account.h"

#include "win32/fault.h"
#include "win32/memory_internal.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

// Forwards the layer's account, group and lookup calls to the system and turns what comes back
// into a Win32Result. The Net calls share one path: NetAPI's status goes through net_status, and a
// buffer NetAPI allocated goes through hand_out, which registers it before the caller gets the
// pointer. The two lookups differ: they fill the caller's own spans, answer a BOOL and report
// through native::bool_result. The asserts here hold the layer's records to the system's sizes,
// because record pointers cross over without conversion.
static_assert(sizeof(USER_INFO_1) == sizeof(::USER_INFO_1));
static_assert(sizeof(LOCALGROUP_INFO_1) == sizeof(::LOCALGROUP_INFO_1));
static_assert(sizeof(LOCALGROUP_MEMBERS_INFO_3) == sizeof(::LOCALGROUP_MEMBERS_INFO_3));

// Passed along with an adopted block as its release function. The wrapper gives NetApiBufferFree
// the plain void(void*) shape and drops its status.
void free_net_buffer(void* buffer) { ::NetApiBufferFree(buffer); }

// NetAPI's status as the result; the last error stays as it was.
Win32Result<void> net_status(NET_API_STATUS status) {
  // ERROR_MORE_DATA counts as an error too, so a list call can return an error together with a
  // buffer the caller has to free.
  if (status == NERR_Success) return {};
  return Err(static_cast<DWORD>(status));
}

// NetAPI declares its input records as non-const bytes, so the const is cast away to fit the
// signature. Nothing is copied: NetAPI reads the caller's own record.
LPBYTE in_record(const void* buffer) { return static_cast<LPBYTE>(const_cast<void*>(buffer)); }

// Hands a buffer NetAPI gave to the caller, entered in the layer's table.
void hand_out(LPBYTE buffer, BYTE** out) {
  // A null buffer is not entered in the table, but it is still written to `out`, so a failed call
  // leaves the caller with null and not an old pointer.
  if (buffer) {
    ::DWORD size = 0;
    // A size that cannot be read is recorded as 0, and the block is adopted all the same.
    if (::NetApiBufferSize(buffer, &size) != NERR_Success) size = 0;
    // The release function has to match the allocator: this memory came from NetAPI and must go
    // back through NetApiBufferFree.
    detail::adopt_system_block(testing::Allocator::NetApi, buffer, size, free_net_buffer);
  }
  *out = buffer;
}

// A list NetAPI gave: its buffer handed out, its counts copied.
Win32Result<void> hand_out_list(NET_API_STATUS status, LPBYTE out, ::DWORD read, ::DWORD total,
                                BYTE** buffer, DWORD* entries_read, DWORD* total_entries) {
  // Buffer and counts go out before the status is judged, so they reach the caller on failure as
  // well. `buffer` must not be null here, which the list functions check first; the two counts are
  // optional.
  hand_out(out, buffer);
  if (entries_read) *entries_read = static_cast<DWORD>(read);
  if (total_entries) *total_entries = static_cast<DWORD>(total);
  return net_status(status);
}

}  // namespace

// `level` tells NetAPI which record layout `buffer` holds, so the two must agree.
Win32Result<void> NetUserAdd(const char16_t* server, DWORD level, const void* buffer,
                             DWORD* parm_err) {
  QM_WIN32_FAULT("NetUserAdd");
  ::DWORD parameter = 0;
  NET_API_STATUS status =
      ::NetUserAdd(native::as_wide(server), level, in_record(buffer), &parameter);
  // Written on success and on failure. It starts at 0 and is of use when NetAPI refuses a field of
  // the record with ERROR_INVALID_PARAMETER.
  if (parm_err) *parm_err = static_cast<DWORD>(parameter);
  return net_status(status);
}

Win32Result<void> NetUserSetInfo(const char16_t* server, std::u16string_view user, DWORD level,
                                 const void* buffer, DWORD* parm_err) {
  QM_WIN32_FAULT("NetUserSetInfo");
  ::DWORD parameter = 0;
  // The temporary holding the user name lives until the end of this statement, which covers the
  // whole call.
  NET_API_STATUS status = ::NetUserSetInfo(native::as_wide(server), native::Wide(user), level,
                                           in_record(buffer), &parameter);
  if (parm_err) *parm_err = static_cast<DWORD>(parameter);
  return net_status(status);
}

Win32Result<void> NetUserGetInfo(const char16_t* server, std::u16string_view user, DWORD level,
                                 BYTE** buffer) {
  QM_WIN32_FAULT("NetUserGetInfo");
  // Refused up front because hand_out writes through this pointer unchecked. Err alone is
  // returned, so the last error stays untouched, as with a NetAPI status.
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  LPBYTE out = nullptr;
  NET_API_STATUS status =
      ::NetUserGetInfo(native::as_wide(server), native::Wide(user), level, &out);
  // `out` is still null if NetAPI allocated nothing, and the caller's pointer is then cleared.
  hand_out(out, buffer);
  return net_status(status);
}

Win32Result<void> NetUserGetLocalGroups(const char16_t* server, std::u16string_view user,
                                        DWORD level, DWORD flags, BYTE** buffer,
                                        DWORD preferred_maximum, DWORD* entries_read,
                                        DWORD* total_entries) {
  QM_WIN32_FAULT("NetUserGetLocalGroups");
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  LPBYTE out = nullptr;
  ::DWORD read = 0, total = 0;
  // Unlike the two enumerations, this call passes the caller's preferred maximum on, so a small
  // one can end in a partial list and ERROR_MORE_DATA.
  NET_API_STATUS status =
      ::NetUserGetLocalGroups(native::as_wide(server), native::Wide(user), level, flags, &out,
                              preferred_maximum, &read, &total);
  return hand_out_list(status, out, read, total, buffer, entries_read, total_entries);
}

Win32Result<void> NetUserEnum(const char16_t* server, DWORD level, DWORD filter, BYTE** buffer,
                              DWORD preferred_maximum, DWORD* entries_read, DWORD* total_entries,
                              DWORD* resume_handle) {
  QM_WIN32_FAULT("NetUserEnum");
  (void)preferred_maximum;
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  LPBYTE out = nullptr;
  ::DWORD read = 0, total = 0, resume = 0;
  // All at once, as the layer promises.
  NET_API_STATUS status = ::NetUserEnum(native::as_wide(server), level, filter, &out,
                                        MAX_PREFERRED_LENGTH, &read, &total, &resume);
  // The whole list is asked for in one call that starts from 0, so there is no position to resume
  // from, and 0 is what the caller gets back.
  if (resume_handle) *resume_handle = 0;
  return hand_out_list(status, out, read, total, buffer, entries_read, total_entries);
}

Win32Result<void> NetUserDel(const char16_t* server, std::u16string_view user) {
  QM_WIN32_FAULT("NetUserDel");
  return net_status(::NetUserDel(native::as_wide(server), native::Wide(user)));
}

Win32Result<void> NetLocalGroupAdd(const char16_t* server, DWORD level, const void* buffer,
                                   DWORD* parm_err) {
  QM_WIN32_FAULT("NetLocalGroupAdd");
  ::DWORD parameter = 0;
  NET_API_STATUS status =
      ::NetLocalGroupAdd(native::as_wide(server), level, in_record(buffer), &parameter);
  if (parm_err) *parm_err = static_cast<DWORD>(parameter);
  return net_status(status);
}

Win32Result<void> NetLocalGroupAddMembers(const char16_t* server, std::u16string_view group,
                                          DWORD level, const void* buffer, DWORD count) {
  QM_WIN32_FAULT("NetLocalGroupAddMembers");
  // `count` is the number of records in `buffer`, not its size in bytes.
  return net_status(::NetLocalGroupAddMembers(native::as_wide(server), native::Wide(group), level,
                                              in_record(buffer), count));
}

// The resume handle is pointer-sized here, where NetUserEnum takes a DWORD.
Win32Result<void> NetLocalGroupEnum(const char16_t* server, DWORD level, BYTE** buffer,
                                    DWORD preferred_maximum, DWORD* entries_read,
                                    DWORD* total_entries, std::uintptr_t* resume_handle) {
  QM_WIN32_FAULT("NetLocalGroupEnum");
  (void)preferred_maximum;
  if (!buffer) return Err(ERROR_INVALID_PARAMETER);
  LPBYTE out = nullptr;
  ::DWORD read = 0, total = 0;
  ::DWORD_PTR resume = 0;
  // MAX_PREFERRED_LENGTH has NetAPI allocate whatever the full list needs, which is why the
  // caller's preferred maximum is ignored.
  NET_API_STATUS status = ::NetLocalGroupEnum(native::as_wide(server), level, &out,
                                              MAX_PREFERRED_LENGTH, &read, &total, &resume);
  if (resume_handle) *resume_handle = 0;
  return hand_out_list(status, out, read, total, buffer, entries_read, total_entries);
}

Win32Result<void> NetLocalGroupDel(const char16_t* server, std::u16string_view group) {
  QM_WIN32_FAULT("NetLocalGroupDel");
  return net_status(::NetLocalGroupDel(native::as_wide(server), native::Wide(group)));
}

// The sizes go in as the buffers' and come back as the system gives them.
Win32Result<void> LookupAccountNameW(const char16_t* system, std::u16string_view account_name,
                                     std::span<BYTE> sid, DWORD* sid_size,
                                     std::span<char16_t> domain, DWORD* domain_size,
                                     SID_NAME_USE* use) {
  QM_WIN32_FAULT("LookupAccountNameW");
  ::DWORD sid_bytes = static_cast<::DWORD>(sid.size());
  ::DWORD domain_units = static_cast<::DWORD>(domain.size());
  ::SID_NAME_USE kind{};
  // An empty span goes in as null with size 0, which is how a caller asks for the sizes: the call
  // then fails with ERROR_INSUFFICIENT_BUFFER and leaves the needed sizes in the two counters.
  BOOL ok = ::LookupAccountNameW(
      native::as_wide(system), native::Wide(account_name), sid.empty() ? nullptr : sid.data(),
      &sid_bytes, domain.empty() ? nullptr : native::as_wide(domain.data()), &domain_units, &kind);
  // Copied back before success is looked at, since a caller asking for sizes needs them from the
  // failed call. The SID's size is in bytes, the domain's in UTF-16 units.
  if (sid_size) *sid_size = static_cast<DWORD>(sid_bytes);
  if (domain_size) *domain_size = static_cast<DWORD>(domain_units);
  // Written on success alone, so the caller's value survives a failure.
  if (use && ok) *use = static_cast<SID_NAME_USE>(kind);
  return native::bool_result(ok);
}

Win32Result<void> LookupAccountSidW(const char16_t* system, SecurityView sid,
                                    std::span<char16_t> name, DWORD* name_size,
                                    std::span<char16_t> domain, DWORD* domain_size,
                                    SID_NAME_USE* use) {
  QM_WIN32_FAULT("LookupAccountSidW");
  ::DWORD name_units = static_cast<::DWORD>(name.size());
  ::DWORD domain_units = static_cast<::DWORD>(domain.size());
  ::SID_NAME_USE kind{};
  // The system takes the SID as a non-const pointer, hence the cast. Name and domain have separate
  // sizes, and either one being too small fails the call.
  BOOL ok = ::LookupAccountSidW(native::as_wide(system), const_cast<BYTE*>(sid.data()),
                                name.empty() ? nullptr : native::as_wide(name.data()), &name_units,
                                domain.empty() ? nullptr : native::as_wide(domain.data()),
                                &domain_units, &kind);
  if (name_size) *name_size = static_cast<DWORD>(name_units);
  if (domain_size) *domain_size = static_cast<DWORD>(domain_units);
  if (use && ok) *use = static_cast<SID_NAME_USE>(kind);
  return native::bool_result(ok);
}

}  // namespace quillmere::win32
