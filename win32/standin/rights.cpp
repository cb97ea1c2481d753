// Account rights in one machine-state store ("account-rights"): the rights
// of each account by its SID text.
#include "win32/rights.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/native_string.h"
#include "win32/fault.h"
#include "win32/rights_test_hooks.h"
#include "win32/security_internal.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/machine_store.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr char kStoreName[] = "account-rights";

struct RightsStore {
  std::map<std::string, std::vector<std::string>> accounts;
};
constexpr auto json_record(const RightsStore*) {
  return json::record("RightsStore", json::member<&RightsStore::accounts>("accounts"));
}

// The rights and privileges the policy knows.
constexpr std::string_view kKnownRights[] = {
    "SeBatchLogonRight",
    "SeDenyBatchLogonRight",
    "SeDenyInteractiveLogonRight",
    "SeDenyNetworkLogonRight",
    "SeDenyRemoteInteractiveLogonRight",
    "SeDenyServiceLogonRight",
    "SeInteractiveLogonRight",
    "SeNetworkLogonRight",
    "SeRemoteInteractiveLogonRight",
    "SeServiceLogonRight",
    "SeAssignPrimaryTokenPrivilege",
    "SeBackupPrivilege",
    "SeChangeNotifyPrivilege",
    "SeDebugPrivilege",
    "SeIncreaseQuotaPrivilege",
    "SeRestorePrivilege",
    "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege",
};

class PolicyObject final : public KernelObject {
 public:
  explicit PolicyObject(ACCESS_MASK access) : access_(access) {}
  ACCESS_MASK access() const { return access_; }

 private:
  ACCESS_MASK access_;
};

LsaResult<PolicyObject*> policy_object(const Handle& handle, ACCESS_MASK needed) {
  auto* policy = dynamic_cast<PolicyObject*>(handle.object());
  if (!policy) return Err(STATUS_INVALID_HANDLE);
  if ((policy->access() & needed) != needed) return Err(STATUS_ACCESS_DENIED);
  return policy;
}

LsaResult<std::string> sid_key(SecurityView sid) {
  if (!IsValidSid(sid)) return Err(STATUS_INVALID_SID);
  auto text = security_detail::sid_text(sid);
  if (!text) return Err(STATUS_INVALID_SID);
  return utf16_to_utf8_lossy(*text);
}

// The canonical names of the rights.
LsaResult<std::vector<std::string>> right_names(std::span<const LSA_UNICODE_STRING> rights,
                                                bool known_only) {
  std::vector<std::string> names;
  for (const auto& right : rights) {
    if (right.Length % 2 != 0 || right.Length > right.MaximumLength ||
        (!right.Buffer && right.Length > 0)) {
      return Err(STATUS_INVALID_PARAMETER);
    }
    std::string name = utf16_to_utf8_lossy({right.Buffer, right.Length / 2u});
    auto known =
        std::find_if(std::begin(kKnownRights), std::end(kKnownRights),
                     [&](std::string_view k) { return ascii_case_insensitive_equals(k, name); });
    if (known != std::end(kKnownRights)) {
      names.emplace_back(*known);
    } else if (known_only) {
      return Err(STATUS_NO_SUCH_PRIVILEGE);
    }
  }
  return names;
}

// The status of a store that cannot be read or written.
NTSTATUS store_status(DWORD code) {
  return code == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
}

LsaResult<void> update_rights(FunctionRef<Win32Result<bool>(RightsStore&)> change) {
  auto result = update_json_store<RightsStore>(kStoreName, change);
  if (!result) return Err(store_status(result.error()));
  return {};
}

}  // namespace
}  // namespace standin

using standin::RightsStore;

LsaResult<Handle> LsaOpenPolicy(const LSA_UNICODE_STRING* system_name,
                                const LSA_OBJECT_ATTRIBUTES& attributes, ACCESS_MASK desired) {
  QM_WIN32_FAULT("LsaOpenPolicy");
  (void)attributes;
  if (system_name && system_name->Length > 0) return Err(STATUS_INVALID_PARAMETER);
  if (desired & MAXIMUM_ALLOWED) desired = POLICY_ALL_ACCESS;
  return Handle(std::make_shared<standin::PolicyObject>(desired));
}

LsaResult<void> LsaClose(Handle& policy) {
  QM_WIN32_FAULT("LsaClose");
  if (!dynamic_cast<standin::PolicyObject*>(policy.object())) return Err(STATUS_INVALID_HANDLE);
  policy.reset();
  return {};
}

LsaResult<void> LsaAddAccountRights(const Handle& policy, SecurityView sid,
                                    std::span<const LSA_UNICODE_STRING> rights) {
  QM_WIN32_FAULT("LsaAddAccountRights");
  QM_ASSIGN_OR_RETURN(auto* object, standin::policy_object(policy, POLICY_LOOKUP_NAMES));
  QM_ASSIGN_OR_RETURN(std::string key, standin::sid_key(sid));
  QM_ASSIGN_OR_RETURN(auto names, standin::right_names(rights, true));
  NTSTATUS refused = STATUS_SUCCESS;
  QM_RETURN_IF_ERROR(standin::update_rights([&](RightsStore& store) -> Win32Result<bool> {
    auto found = store.accounts.find(key);
    if (found == store.accounts.end()) {
      if (!(object->access() & POLICY_CREATE_ACCOUNT)) {
        refused = STATUS_ACCESS_DENIED;
        return false;
      }
      found = store.accounts.try_emplace(key).first;
    }
    bool changed = false;
    for (const auto& name : names) {
      if (std::find(found->second.begin(), found->second.end(), name) == found->second.end()) {
        found->second.push_back(name);
        changed = true;
      }
    }
    return changed;
  }));
  if (refused != STATUS_SUCCESS) return Err(refused);
  return {};
}

LsaResult<void> LsaRemoveAccountRights(const Handle& policy, SecurityView sid, bool all_rights,
                                       std::span<const LSA_UNICODE_STRING> rights) {
  QM_WIN32_FAULT("LsaRemoveAccountRights");
  QM_RETURN_IF_ERROR(standin::policy_object(policy, POLICY_LOOKUP_NAMES));
  QM_ASSIGN_OR_RETURN(std::string key, standin::sid_key(sid));
  QM_ASSIGN_OR_RETURN(auto names, standin::right_names(rights, false));
  bool missing = false;
  QM_RETURN_IF_ERROR(standin::update_rights([&](RightsStore& store) -> Win32Result<bool> {
    auto found = store.accounts.find(key);
    if (found == store.accounts.end()) {
      missing = true;
      return false;
    }
    std::size_t before = found->second.size();
    if (all_rights) {
      found->second.clear();
    } else {
      std::erase_if(found->second, [&](const std::string& held) {
        return std::find(names.begin(), names.end(), held) != names.end();
      });
    }
    bool changed = found->second.size() != before;
    if (found->second.empty()) {
      store.accounts.erase(found);
      changed = true;
    }
    return changed;
  }));
  if (missing) return Err(STATUS_OBJECT_NAME_NOT_FOUND);
  return {};
}

LsaResult<void> LsaEnumerateAccountRights(const Handle& policy, SecurityView sid,
                                          LSA_UNICODE_STRING** rights, ULONG* count) {
  QM_WIN32_FAULT("LsaEnumerateAccountRights");
  QM_RETURN_IF_ERROR(standin::policy_object(policy, POLICY_LOOKUP_NAMES));
  if (!rights || !count) return Err(STATUS_INVALID_PARAMETER);
  QM_ASSIGN_OR_RETURN(std::string key, standin::sid_key(sid));
  auto store = standin::read_json_store<RightsStore>(standin::kStoreName);
  if (!store) return Err(standin::store_status(store.error()));
  auto found = store->accounts.find(key);
  if (found == store->accounts.end() || found->second.empty()) {
    return Err(STATUS_OBJECT_NAME_NOT_FOUND);
  }
  std::vector<std::u16string> names;
  std::size_t bytes = found->second.size() * sizeof(LSA_UNICODE_STRING);
  for (const auto& name : found->second) {
    names.push_back(utf8_to_utf16(name));
    bytes += (names.back().size() + 1) * sizeof(char16_t);
  }
  auto block = lsa_buffer(bytes);
  if (!block) return Err(STATUS_NO_MEMORY);
  auto* array = reinterpret_cast<LSA_UNICODE_STRING*>(*block);
  auto* text = reinterpret_cast<char16_t*>(*block + names.size() * sizeof(LSA_UNICODE_STRING));
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(char16_t));
    array[i] = {static_cast<USHORT>(names[i].size() * 2),
                static_cast<USHORT>(names[i].size() * 2 + 2), text};
    text += names[i].size() + 1;
  }
  *rights = array;
  *count = static_cast<ULONG>(names.size());
  detail::apply_account_rights_fault(*rights);
  return {};
}

DWORD LsaNtStatusToWinError(NTSTATUS status) {
  struct Mapping {
    NTSTATUS status;
    DWORD code;
  };
  static constexpr Mapping kMappings[] = {
      {STATUS_SUCCESS, ERROR_SUCCESS},
      {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {STATUS_NO_SUCH_PRIVILEGE, ERROR_NO_SUCH_PRIVILEGE},
      {STATUS_INVALID_SID, ERROR_INVALID_SID},
  };
  for (const Mapping& mapping : kMappings) {
    if (mapping.status == status) return mapping.code;
  }
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace quillmere::win32
