// Account rights through the local security authority. The layer's LSA
// records have the system's x64 layout; the arrays the authority hands out
// join the layer's table of LSA blocks, freed with LsaFreeMemory.
#include "win32/rights.h"

#include "win32/fault.h"
#include "win32/memory_internal.h"
#include "win32/rights_test_hooks.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

static_assert(sizeof(LSA_UNICODE_STRING) == sizeof(::LSA_UNICODE_STRING));
static_assert(sizeof(LSA_OBJECT_ATTRIBUTES) == sizeof(::LSA_OBJECT_ATTRIBUTES));

void free_lsa_memory(void* memory) { ::LsaFreeMemory(memory); }

LsaResult<void> lsa_status(::NTSTATUS status) {
  if (status == 0) return {};
  return Err(static_cast<NTSTATUS>(status));
}

::PLSA_UNICODE_STRING system_strings(std::span<const LSA_UNICODE_STRING> rights) {
  return reinterpret_cast<::PLSA_UNICODE_STRING>(const_cast<LSA_UNICODE_STRING*>(rights.data()));
}

// A policy handle; STATUS_INVALID_HANDLE for another kind.
LsaResult<LSA_HANDLE> policy_of(const Handle& policy) {
  if (native::kind_of(policy) != native::Kind::lsa_policy || !native::handle_of(policy)) {
    return Err(STATUS_INVALID_HANDLE);
  }
  return static_cast<LSA_HANDLE>(native::handle_of(policy));
}

}  // namespace

LsaResult<Handle> LsaOpenPolicy(const LSA_UNICODE_STRING* system_name,
                                const LSA_OBJECT_ATTRIBUTES& attributes, ACCESS_MASK desired) {
  if (auto fault = injected_fault("LsaOpenPolicy")) return Err(static_cast<NTSTATUS>(*fault));
  LSA_HANDLE policy = nullptr;
  ::NTSTATUS status = ::LsaOpenPolicy(
      reinterpret_cast<::PLSA_UNICODE_STRING>(const_cast<LSA_UNICODE_STRING*>(system_name)),
      reinterpret_cast<::PLSA_OBJECT_ATTRIBUTES>(const_cast<LSA_OBJECT_ATTRIBUTES*>(&attributes)),
      desired, &policy);
  QM_RETURN_IF_ERROR(lsa_status(status));
  return native::adopt(native::Kind::lsa_policy, policy);
}

LsaResult<void> LsaClose(Handle& policy) {
  if (auto fault = injected_fault("LsaClose")) return Err(static_cast<NTSTATUS>(*fault));
  QM_ASSIGN_OR_RETURN(LSA_HANDLE handle, policy_of(policy));
  // The status is the authority's own, which the object's close would
  // turn into a Windows code.
  policy.object()->release();
  policy.reset();
  return lsa_status(::LsaClose(handle));
}

LsaResult<void> LsaAddAccountRights(const Handle& policy, SecurityView sid,
                                    std::span<const LSA_UNICODE_STRING> rights) {
  if (auto fault = injected_fault("LsaAddAccountRights")) {
    return Err(static_cast<NTSTATUS>(*fault));
  }
  QM_ASSIGN_OR_RETURN(LSA_HANDLE handle, policy_of(policy));
  return lsa_status(::LsaAddAccountRights(handle, const_cast<BYTE*>(sid.data()),
                                          system_strings(rights),
                                          static_cast<ULONG>(rights.size())));
}

LsaResult<void> LsaRemoveAccountRights(const Handle& policy, SecurityView sid, bool all_rights,
                                       std::span<const LSA_UNICODE_STRING> rights) {
  if (auto fault = injected_fault("LsaRemoveAccountRights")) {
    return Err(static_cast<NTSTATUS>(*fault));
  }
  QM_ASSIGN_OR_RETURN(LSA_HANDLE handle, policy_of(policy));
  return lsa_status(::LsaRemoveAccountRights(handle, const_cast<BYTE*>(sid.data()), all_rights,
                                             rights.empty() ? nullptr : system_strings(rights),
                                             static_cast<ULONG>(rights.size())));
}

LsaResult<void> LsaEnumerateAccountRights(const Handle& policy, SecurityView sid,
                                          LSA_UNICODE_STRING** rights, ULONG* count) {
  if (auto fault = injected_fault("LsaEnumerateAccountRights")) {
    return Err(static_cast<NTSTATUS>(*fault));
  }
  QM_ASSIGN_OR_RETURN(LSA_HANDLE handle, policy_of(policy));
  if (!rights || !count) return Err(STATUS_INVALID_PARAMETER);
  ::PLSA_UNICODE_STRING array = nullptr;
  ::ULONG entries = 0;
  ::NTSTATUS status =
      ::LsaEnumerateAccountRights(handle, const_cast<BYTE*>(sid.data()), &array, &entries);
  QM_RETURN_IF_ERROR(lsa_status(status));
  detail::adopt_system_block(testing::Allocator::Lsa, array, entries * sizeof(::LSA_UNICODE_STRING),
                             free_lsa_memory);
  *rights = reinterpret_cast<LSA_UNICODE_STRING*>(array);
  *count = static_cast<ULONG>(entries);
  detail::apply_account_rights_fault(*rights);
  return {};
}

DWORD LsaNtStatusToWinError(NTSTATUS status) {
  return static_cast<DWORD>(::LsaNtStatusToWinError(static_cast<::NTSTATUS>(status)));
}

}  // namespace quillmere::win32
