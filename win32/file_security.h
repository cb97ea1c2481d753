// Security descriptors of files and directories, and of the kernel objects
// that keep their own (pipes, threads, processes): reading and setting the
// owner, group and DACL of an object by handle or, for files, by path.
//
//   QM_ASSIGN_OR_RETURN(auto sd, GetSecurityInfo(file, SE_FILE_OBJECT,
//                                                OWNER_SECURITY_INFORMATION |
//                                                DACL_SECURITY_INFORMATION));
//   QM_ASSIGN_OR_RETURN(auto dacl, GetSecurityDescriptorDacl(sd));
//
// As on Windows, generic rights in entries that apply to the object are mapped
// to file rights when set (GA becomes FA, 0x1F01FF), a new object inherits its
// parent's inheritable entries unless its DACL is protected, and
// SetSecurityInfo on a directory carries its inheritable entries down to the
// objects below it whose DACLs are not protected. An object reached through a
// linked directory inherits from the directory that holds it; an object moved
// to another directory keeps what it had until that directory's DACL is set
// again. SE_KERNEL_OBJECT names the other kernel objects (pipes, threads,
// processes; by handle only): their generic rights map by their own type, and
// with no parent to inherit from their DACL is kept as given, protected
// (SE_DACL_PROTECTED set by PROTECTED_DACL_SECURITY_INFORMATION) or not
// (cleared by UNPROTECTED_DACL_SECURITY_INFORMATION); SE_WINDOW_OBJECT names
// desktops (win32/desktop.h) alike. The error of a failed
// call is its Windows return value. The calls by path work on the object a
// final link points to, as the handle of a plain open of the path does.
#pragma once

#include <optional>
#include <string_view>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"

namespace quillmere::win32 {

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
  SE_LMSHARE = 5,
  SE_KERNEL_OBJECT = 6,
  SE_WINDOW_OBJECT = 7,
};

// A self-relative descriptor holding the parts `information` asks for.
// Needs READ_CONTROL on the handle.
Win32Result<SecurityBuffer> GetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                            SECURITY_INFORMATION information);
Win32Result<SecurityBuffer> GetNamedSecurityInfoW(std::u16string_view path, SE_OBJECT_TYPE type,
                                                  SECURITY_INFORMATION information);

// Sets the parts `information` names: the owner and group (WRITE_OWNER), the
// DACL (WRITE_DAC; an absent `dacl` is a NULL DACL). With
// PROTECTED_DACL_SECURITY_INFORMATION the DACL is kept as given; with
// UNPROTECTED_DACL_SECURITY_INFORMATION, or neither while the object's DACL
// is unprotected, its explicit entries are joined by the parent's inheritable
// ones. Neither flag keeps the object's protection as it is.
Win32Result<void> SetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                  SECURITY_INFORMATION information,
                                  std::optional<SecurityView> owner,
                                  std::optional<SecurityView> group,
                                  std::optional<SecurityView> dacl,
                                  std::optional<SecurityView> sacl);
Win32Result<void> SetNamedSecurityInfoW(std::u16string_view path, SE_OBJECT_TYPE type,
                                        SECURITY_INFORMATION information,
                                        std::optional<SecurityView> owner,
                                        std::optional<SecurityView> group,
                                        std::optional<SecurityView> dacl,
                                        std::optional<SecurityView> sacl);

// The low-level form: the parts named by `information` are taken from the
// descriptor as they stand (control bits included; generic rights mapped),
// without inheritance from the parent.
Win32Result<void> SetFileSecurityW(std::u16string_view path, SECURITY_INFORMATION information,
                                   SecurityView descriptor);
// The same through an open handle (needs WRITE_DAC for the DACL, WRITE_OWNER
// for the owner and group), so that the object is the one the handle holds
// whatever its name names meanwhile.
Win32Result<void> SetKernelObjectSecurity(const Handle& object, SECURITY_INFORMATION information,
                                          SecurityView descriptor);

namespace testing {
// Changes the descriptor of a kernel object that keeps its own (a pipe,
// thread or process) as another program would, whatever the handle's
// access: the parts `descriptor` holds (owner, group, DACL with its
// protection, generic rights mapped) replace the object's. The drift a caller who compares a
// read-back with what it wrote must notice. ERROR_INVALID_HANDLE for a file or an invalid handle.
Win32Result<void> change_kernel_object_security(const Handle& object, SecurityView descriptor);
// The next DACL a kernel object takes, at its creation or from
// SetSecurityInfo or SetKernelObjectSecurity, is kept without its entry at
// `index`, as if the object had not taken what was written: every read-back
// from then on differs from it. An index past the entries changes nothing.
void omit_entry_in_next_kernel_write(WORD index);

// Changes the descriptor of a file or directory (the object a final link
// points to) as another program would, whatever the caller's rights: the
// parts `descriptor` holds (owner, group, DACL with its control bits,
// generic rights mapped) replace the object's, and nothing is carried to
// the objects below it, which keep what they had. The drift a caller who
// compares a read-back with what it wrote or recorded must notice.
Win32Result<void> change_file_security(std::u16string_view path, SecurityView descriptor);
// The next DACL a file or directory takes, at its creation with a
// descriptor or from SetSecurityInfo, SetNamedSecurityInfoW,
// SetFileSecurityW or SetKernelObjectSecurity, is kept in another byte form
// of the same entries (each entry four zero bytes longer), as Windows may
// store a DACL otherwise than the bytes it computed: every entry still reads
// back as written, the bytes do not.
void pad_entries_in_next_file_write();

// How the next GetSecurityInfo of a file (or kernel object) hands out its DACL's first entry
// malformed, so that callers' entry walkers meet what a hostile or broken
// descriptor holds: an entry whose size is no multiple of 4 (the next one
// starts unaligned), a size running past the end of the ACL, a SID whose
// sub-authority count runs past its entry. The stored descriptor stays valid.
enum class MalformedEntry { Unaligned, SizePastEnd, SidPastEntry };
void corrupt_next_security_info(MalformedEntry how);
}  // namespace testing

}  // namespace quillmere::win32
