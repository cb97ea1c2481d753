// One owner's setup runs alone and stay bound to one state directory: a
// machine-wide mutex named after the owner key, held for the whole run, and
// the registry value "StateDirectory" under the owner's key in
// HKEY_LOCAL_MACHINE naming the installation's directory.
//
//   QM_ASSIGN_OR_RETURN(OwnerSetupClaim claim,
//                       claim_owner_setup(request, remove_stale_proxy_filters));
//   ...  // the run's steps, the claim held
//   QM_RETURN_IF_ERROR(clear_owner_binding(claim.key()));  // uninstall's last step
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/function_ref.h"
#include "base/native_string.h"
#include "win32/file.h"
#include "windows/bin/windows_setup/protected_state.h"
#include "windows/contract/owner_key.h"
#include "windows/setup/request.h"

namespace quillmere::windows::setup_program {

inline constexpr std::u16string_view kOwnerSetupMutexPrefix =
    u"Global\\Quillmere.WindowsSandbox.Setup.";
// UTF-16 units of the bound text, its NUL included.
inline constexpr std::size_t kMaxOwnerBindingUnits = 32768;

// The 64 lower-case hex digits naming the owner's mutex, registry key and
// default state directory.
std::string owner_setup_key(std::string_view owner_sid);

// Removes the persistent filters an earlier installation of the owner left
// for the given ingress ports.
using RemoveStaleProxyFilters =
    FunctionRef<SetupStep<void>(std::string_view owner_sid, std::span<const std::uint16_t> ports)>;

// The owner's mutex (owned by this thread) and registry key for the life of
// a run. Dropping it closes the key, then releases and closes the mutex.
class OwnerSetupClaim {
 public:
  OwnerSetupClaim(win32::Handle owned_mutex, win32::Handle key)
      : mutex_(std::move(owned_mutex)), key_(std::move(key)) {}
  OwnerSetupClaim(OwnerSetupClaim&&) noexcept = default;
  OwnerSetupClaim& operator=(OwnerSetupClaim&&) = delete;
  ~OwnerSetupClaim();

  const win32::Handle& key() const { return key_; }

 private:
  friend SetupStep<OwnerSetupClaim> claim_owner_setup(const SetupRequest&, RemoveStaleProxyFilters);
  win32::Handle mutex_;
  win32::Handle key_;
};

// Takes the owner's mutex without waiting (one abandoned by a crashed run is
// taken over), opens the owner's key and reconciles the bound directory with
// the requested one: binds a first installation, accepts the same directory
// in any native spelling, rebinds an install whose old directory is gone
// (its filters removed first) and refuses every other change. A binding
// spelt otherwise whose ports differ from the request's is moved to the
// requested spelling, its filters removed, so that the bound spelling always
// names the filters installed last. A failed claim leaves the value as it
// was and holds nothing.
SetupStep<OwnerSetupClaim> claim_owner_setup(const SetupRequest& request,
                                             RemoveStaleProxyFilters remove_stale_proxy_filters);

SetupStep<void> write_owner_binding(const win32::Handle& key, const NativeString& state_directory);
// Deletes the value; an absent one is success. The key stays.
SetupStep<void> clear_owner_binding(const win32::Handle& key);

}  // namespace quillmere::windows::setup_program
