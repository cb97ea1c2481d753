// The security of kernel objects other than files (pipes, threads,
// processes): each keeps one self-relative descriptor, read and changed by
// GetSecurityInfo and SetSecurityInfo through KernelObject::kernel_security().
// Where the descriptor lives is the object kind's business (in this process
// only, or in the machine root where other processes open the object too);
// the rules of reading and setting it are one, below.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "base/function_ref.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"

namespace quillmere::win32::standin {

class KernelObjectSecurity {
 public:
  virtual ~KernelObjectSecurity() = default;
  // The rights the handle's object was opened with: READ_CONTROL reads the
  // owner, group and DACL, WRITE_DAC sets the DACL, WRITE_OWNER the owner
  // and group.
  virtual ACCESS_MASK granted_access() const = 0;
  // How generic rights in the object's entries map to its specific rights.
  virtual const GENERIC_MAPPING& generic_mapping() const = 0;
  // A desktop's (SE_WINDOW_OBJECT, besides SE_KERNEL_OBJECT).
  virtual bool window_object() const { return false; }
  virtual Win32Result<SecurityBuffer> read_descriptor() = 0;
  // Replaces the descriptor by what `edit` makes of the current one, as one
  // step against every other writer of the object.
  virtual Win32Result<void> update_descriptor(
      FunctionRef<Win32Result<SecurityBuffer>(SecurityView current)> edit) = 0;
};

// A descriptor that only this process sees.
class LocalDescriptor {
 public:
  explicit LocalDescriptor(SecurityBuffer descriptor) : descriptor_(std::move(descriptor)) {}
  Win32Result<SecurityBuffer> read() const;
  Win32Result<void> update(FunctionRef<Win32Result<SecurityBuffer>(SecurityView current)> edit);

 private:
  mutable std::mutex mutex_;
  SecurityBuffer descriptor_;
};

// The descriptor of a new kernel object: the owner, group and DACL of the
// creator's descriptor where it has them (generic rights mapped, protection
// kept), else the current user, its primary group and the token's default
// DACL (all rights for the user and SYSTEM). ERROR_INVALID_SECURITY_DESCR
// for a malformed creator descriptor.
Win32Result<SecurityBuffer> new_kernel_object_descriptor(
    const std::optional<std::vector<std::uint8_t>>& creator, const GENERIC_MAPPING& mapping);

// What one SetSecurityInfo or SetKernelObjectSecurity changes.
struct KernelSecurityChange {
  SECURITY_INFORMATION information = 0;
  std::optional<SecurityView> owner;
  std::optional<SecurityView> group;
  std::optional<SecurityView> dacl;  // absent with DACL information: a NULL DACL
  // SetKernelObjectSecurity: the DACL's control bits as its descriptor has
  // them, in place of the PROTECTED_/UNPROTECTED_ information flags.
  std::optional<SECURITY_DESCRIPTOR_CONTROL> dacl_control;
};

// The calls on the object of `handle`, whose kernel_security() is `security`.
Win32Result<SecurityBuffer> get_kernel_object_security(const Handle& handle,
                                                       KernelObjectSecurity& security,
                                                       SECURITY_INFORMATION information);
Win32Result<void> set_kernel_object_security(const Handle& handle, KernelObjectSecurity& security,
                                             const KernelSecurityChange& change);

// SetKernelObjectSecurity and SetFileSecurityW: the parts `information`
// names, as the descriptor gives them, control bits included.
Win32Result<KernelSecurityChange> change_of_descriptor(SECURITY_INFORMATION information,
                                                       SecurityView descriptor);
// What another program's write of a whole descriptor changes, as the drift
// hooks of the tests make it (file_security.h): every part it holds.
Win32Result<KernelSecurityChange> drift_of_descriptor(SecurityView descriptor);

}  // namespace quillmere::win32::standin
