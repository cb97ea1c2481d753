/*
 * Ties an owner SID to one state directory through a registry value, and lets one setup at a time
 * work for that owner. claim_owner_setup takes the owner's named mutex, opens the owner's key,
 * reads the stored directory and then stores, keeps, moves or refuses the binding. The claim it
 * returns holds key and mutex until it is destroyed. Writing and clearing the binding take no lock
 * themselves, so callers should hold the claim around them.
 */
#include "windows/bin/windows_setup/owner_binding.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "policy/path.h"
#include "win32/constants.h"
#include "win32/error.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "windows/contract/firewall_contract.h"
#include "windows/contract/owner_key.h"

namespace quillmere::windows::setup_program {
namespace {

using win32::DWORD;

// Setting and deleting the binding value both need KEY_SET_VALUE; reading it needs KEY_READ.
constexpr DWORD kOwnerKeyAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

SetupFailure registry_failure(SetupFailureCode code, std::string detail) {
  return SetupFailure::plain(SetupStage::StateDirectory, code, std::move(detail));
}
SetupFailure read_failure(std::string detail) {
  return registry_failure(SetupFailureCode::SetupRegistryRead, std::move(detail));
}
SetupFailure write_failure(std::string detail) {
  return registry_failure(SetupFailureCode::SetupRegistryWrite, std::move(detail));
}

// The owner's mutex, owned by this thread.
SetupStep<win32::Handle> take_owner_mutex(std::string_view owner_sid) {
  std::u16string name(kOwnerSetupMutexPrefix);
  name += utf8_to_utf16(owner_setup_key(owner_sid));
  // A successful CreateMutexW tells a new mutex from an existing one only through the last error,
  // so an old value must not be left there to be mistaken for ERROR_ALREADY_EXISTS.
  win32::SetLastError(0);
  auto mutex = win32::CreateMutexW(nullptr, true, name);
  if (!mutex || !*mutex) {
    const DWORD code = mutex ? win32::GetLastError() : mutex.error();
    return Err(read_failure("failed to create the owner setup lifecycle mutex: " +
                            win32::windows_error_text(code)));
  }
  // Asking for initial ownership works only for the creator. If the mutex already existed, this
  // thread does not own it yet and has to wait for it.
  if (win32::GetLastError() != ERROR_ALREADY_EXISTS) return std::move(*mutex);
  // A zero timeout makes a second setup fail at once instead of queueing behind the first.
  auto wait = win32::WaitForSingleObject(*mutex, 0);
  // Abandoned means that the last owner's thread ended without releasing. Ownership still passes
  // to this thread, so a crashed setup does not block later ones.
  if (wait && (*wait == WAIT_OBJECT_0 || *wait == WAIT_ABANDONED)) return std::move(*mutex);
  SetupFailure busy =
      SetupFailure::plain(SetupStage::StateDirectory, SetupFailureCode::SetupLifecycleActive,
                          "another Windows setup lifecycle is active for this user");
  // Only a real timeout carries a native code; a wait that failed otherwise gives the same message
  // without one.
  if (wait && *wait == WAIT_TIMEOUT) busy.native_code = WAIT_TIMEOUT;
  return Err(std::move(busy));
}

// The bound directory, or nothing when no binding is stored.
SetupStep<std::optional<NativeString>> read_owner_binding(const win32::Handle& key) {
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer the query returns just the type and the size in bytes.
  auto queried = win32::RegQueryValueExW(key, kOwnerBindingValue, nullptr, &type, nullptr, &size);
  if (!queried && queried.error() == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (!queried && queried.error() != ERROR_MORE_DATA) {
    return Err(read_failure("failed to query the owner setup binding size: " +
                            win32::windows_error_text(queried.error())));
  }
  // A stored path is UTF-16 text, so its size must be even and not zero.
  if (type != REG_SZ || size == 0 || size % 2 != 0) {
    return Err(read_failure("owner setup binding has an invalid registry value type or size"));
  }
  // Checked before the buffer is allocated, so the registry's content cannot dictate a huge
  // allocation. The bound is in units, the size in bytes.
  if (size > kMaxOwnerBindingUnits * 2) {
    return Err(read_failure("owner setup binding exceeds the supported path bound"));
  }
  std::vector<win32::BYTE> data(size);
  DWORD read_size = size;
  auto read =
      win32::RegQueryValueExW(key, kOwnerBindingValue, nullptr, &type, data.data(), &read_size);
  // The type is checked again because the value may have been replaced since the size query.
  if (!read || type != REG_SZ) {
    return Err(read_failure("failed to read the owner setup binding: " +
                            win32::windows_error_text(read ? 0 : read.error())));
  }
  // The value may have changed size between the two reads; only the bytes
  // read count, and a value without a NUL ends with its data.
  std::u16string units(std::min<DWORD>(read_size, size) / 2, u'\0');
  // Only whole units are copied: if 7 bytes were read, 3 units result and the last byte is
  // dropped.
  std::copy_n(data.data(), units.size() * 2, reinterpret_cast<win32::BYTE*>(units.data()));
  // Cuts at the first NUL. Without one, find returns npos and the minimum keeps the full length.
  units.resize(std::min(units.find(u'\0'), units.size()));
  // A value holding just a NUL passes the size check with its 2 bytes but names no directory.
  if (units.empty()) return Err(read_failure("owner setup binding is empty"));
  return NativeString::from_utf16(units);
}

// Whether anything stands at the path, a final link itself counted.
SetupStep<bool> bound_root_exists(const NativeString& path) {
  auto attributes = win32::GetFileAttributesW(path.to_utf16());
  if (attributes) return true;
  // The first error means that the last component is missing, the second that a directory above it
  // is.
  if (attributes.error() == ERROR_FILE_NOT_FOUND || attributes.error() == ERROR_PATH_NOT_FOUND) {
    return false;
  }
  // Other errors, such as denied access, leave the question open, so they are reported and never
  // taken as absence.
  return Err(read_failure("failed to inspect the existing owner setup root " + path.display() +
                          ": " + win32::os_error_text(attributes.error())));
}

// The filters go first and the binding is rewritten last. If removing them fails, the old binding
// is still stored, and a later run can derive the same old ports from it and try again.
SetupStep<void> move_binding(const SetupRequest& request, const win32::Handle& key,
                             const NativeString& bound,
                             RemoveStaleProxyFilters remove_stale_proxy_filters) {
  const auto bound_ports = derive_proxy_ports(bound);
  QM_RETURN_IF_ERROR(remove_stale_proxy_filters(request.owner_sid, bound_ports));
  return write_owner_binding(key, request.state_directory);
}

}  // namespace

std::string owner_setup_key(std::string_view owner_sid) { return owner_sid_digest_hex(owner_sid); }

// The key is closed before the mutex is released, so the next setup starts only when this one is
// done with the registry. Windows lets only the owning thread release a mutex, so the claim must
// end on the thread that made it.
OwnerSetupClaim::~OwnerSetupClaim() {
  if (key_) (void)win32::RegCloseKey(key_);
  if (mutex_) (void)win32::ReleaseMutex(mutex_);
}

// With directory A bound, a request for A keeps the claim. An install for B moves the binding if A
// no longer exists and is a conflict if it does; another operation for B is always a conflict.
SetupStep<OwnerSetupClaim> claim_owner_setup(const SetupRequest& request,
                                             RemoveStaleProxyFilters remove_stale_proxy_filters) {
  QM_ASSIGN_OR_RETURN(win32::Handle mutex, take_owner_mutex(request.owner_sid));
  // From here every failure drops the claim: the key closed, the mutex
  // released.
  OwnerSetupClaim claim(std::move(mutex), win32::Handle());
  // Opens the key if it exists and creates it otherwise, so a first setup and a later one take the
  // same path.
  auto key =
      win32::RegCreateKeyExW(HKEY_LOCAL_MACHINE, owner_setup_subkey(request.owner_sid), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, kOwnerKeyAccess, nullptr, nullptr);
  if (!key || !*key) {
    return Err(read_failure("failed to open the owner setup registry: " +
                            win32::windows_error_text(key ? 0 : key.error())));
  }
  claim.key_ = std::move(*key);

  QM_ASSIGN_OR_RETURN(std::optional<NativeString> bound, read_owner_binding(claim.key_));
  // With nothing bound, the request's directory is stored at once, whatever the operation.
  if (!bound) {
    QM_RETURN_IF_ERROR(write_owner_binding(claim.key_, request.state_directory));
    return claim;
  }
  if (policy::native_paths_equal(*bound, request.state_directory)) {
    // Another spelling of the same directory derives another port pair: the
    // filters of the bound spelling would outlive every later uninstall,
    // which removes only the pair of its own spelling.
    const auto bound_ports = derive_proxy_ports(*bound);
    // A different spelling matters only if it changes the ports. With equal ports the filters are
    // the same, and the stored spelling is left alone.
    if (*bound != request.state_directory &&
        !std::ranges::equal(bound_ports, request.proxy_ports)) {
      QM_RETURN_IF_ERROR(move_binding(request, claim.key_, *bound, remove_stale_proxy_filters));
    }
    return claim;
  }
  const auto conflict = [&] {
    return SetupFailure::plain(SetupStage::StateDirectory, SetupFailureCode::OwnerSetupConflict,
                               "owner setup is bound to " + bound->display() + "; requested " +
                                   request.state_directory.display());
  };
  // Only an install may take over a binding; an uninstall of another directory must not discard
  // it.
  if (request.operation != SetupOperation::Install) return Err(conflict());
  QM_ASSIGN_OR_RETURN(bool exists, bound_root_exists(*bound));
  // While the bound directory exists, its setup may still be in use, so it is not abandoned for
  // the new one.
  if (exists) return Err(conflict());
  QM_RETURN_IF_ERROR(move_binding(request, claim.key_, *bound, remove_stale_proxy_filters));
  return claim;
}

SetupStep<void> write_owner_binding(const win32::Handle& key, const NativeString& state_directory) {
  std::u16string units = state_directory.to_utf16();
  // The terminating NUL is stored and counts toward the limit, matching the size check made when
  // the value is read.
  units.push_back(u'\0');
  if (units.size() > kMaxOwnerBindingUnits) {
    return Err(write_failure("requested state directory exceeds the supported path bound"));
  }
  // The registry takes bytes: a path of 10 units plus its NUL is passed as 22.
  std::span<const win32::BYTE> data(reinterpret_cast<const win32::BYTE*>(units.data()),
                                    units.size() * 2);
  auto written = win32::RegSetValueExW(key, kOwnerBindingValue, 0, REG_SZ, data);
  if (!written) {
    return Err(write_failure("failed to claim the owner setup binding: " +
                             win32::windows_error_text(written.error())));
  }
  return {};
}

SetupStep<void> clear_owner_binding(const win32::Handle& key) {
  auto deleted = win32::RegDeleteValueW(key, kOwnerBindingValue);
  // A missing value is already the wanted state, so clearing twice succeeds. The key itself stays.
  if (!deleted && deleted.error() != ERROR_FILE_NOT_FOUND) {
    return Err(write_failure("failed to clear the owner setup binding: " +
                             win32::windows_error_text(deleted.error())));
  }
  return {};
}

}  // namespace quillmere::windows::setup_program
