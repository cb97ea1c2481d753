// The only way any of the three deliverables opens an installation file or
// directory: by an absolute path, without following a reparse point, proven
// to name the requested path, and then proven to carry the protected
// descriptor the setup program gave it. The handle that passed the checks is
// handed back, so the caller reads the very object that was checked.
//
//   QM_ASSIGN_OR_RETURN(win32::Handle marker,
//                       verify_protected_path(path, owner_sid, ExpectedProtection::owner_only(),
//                                             /*is_directory=*/false));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/native_string.h"
#include "base/result.h"
#include "win32/file.h"
#include "windows/contract/errors.h"
#include "windows/contract/protected_descriptor.h"
#include "windows/contract/protected_path_error.h"

namespace quillmere::windows {

// The entries verify_protected_descriptor demands besides owner and
// protection.
struct ExpectedProtection {
  // SYSTEM, Administrators and the owner with full access; inheritance flags
  // 0x03 on all three when inheritable.
  struct OwnerOnly {
    bool inheritable = false;
  };
  // The three entries of OwnerOnly without inheritance, and the group with
  // read and execute.
  struct GroupExecutable {
    std::string group_sid;
  };

  static ExpectedProtection owner_only(bool inheritable = false) {
    return {OwnerOnly{inheritable}};
  }
  static ExpectedProtection group_executable(std::string group_sid) {
    return {GroupExecutable{std::move(group_sid)}};
  }

  std::variant<OwnerOnly, GroupExecutable> value;
};

// The expected entries in their order before sorting: SYSTEM,
// Administrators, the owner, then the group of GroupExecutable.
std::vector<ProtectedAceEntry> expected_entries(const ExpectedProtection& protection,
                                                std::string_view owner_sid);

// Absolute (a drive with a separator, a UNC share, a \\?\ or \\.\ form), no
// `..` component, no NUL: Relative, ParentTraversal, Nul, in this order.
Result<void, ProtectedPathError> validate_protected_path_text(const NativeString& path);

// The handle's attribute tags: AttributeRead on failure, ReparsePoint for
// any reparse point, NotDirectory when a directory is required. A directory
// where a file was asked for passes; its descriptor check decides.
Result<void, ProtectedPathError> read_attribute_tag_info(const win32::Handle& handle,
                                                         const NativeString& path,
                                                         bool require_directory);

// The checks of an already open handle: the path text, the attribute tags
// and, when `verify_final_path`, the handle's final path against the long
// form of the path. The setup program calls it on handles it has just
// created.
Result<void, ProtectedPathError> verify_protected_handle_path(const win32::Handle& handle,
                                                              const NativeString& path,
                                                              bool require_directory,
                                                              bool verify_final_path);

// Opens the existing object (no security attributes, backup semantics, the
// reparse point itself) and runs verify_protected_handle_path on it; the
// handle is closed on every failure after the open. Every caller verifies
// the final path but the runner's open of its manifest.
Result<win32::Handle, ProtectedPathError> open_protected_path(const NativeString& path,
                                                              std::uint32_t desired_access,
                                                              std::uint32_t share_mode,
                                                              bool require_directory,
                                                              bool verify_final_path);

// Takes the handle: gives it back when owner, protection and entries are as
// expected, closes it otherwise (ProtectedAclRead, or
// ProtectedSecurityDescriptorMismatch with the SDDL text found).
Result<win32::Handle, SetupVerificationError> verify_protected_descriptor(
    win32::Handle handle, const NativeString& path, std::string_view owner_sid,
    const ExpectedProtection& protection);

// A directory opened with READ_CONTROL | FILE_READ_ATTRIBUTES, sharing read
// and write; a file with FILE_GENERIC_READ, sharing read. An open failure is
// ProtectedPathUnsafe; then verify_protected_descriptor.
Result<win32::Handle, SetupVerificationError> verify_protected_path(
    const NativeString& path, std::string_view owner_sid, const ExpectedProtection& protection,
    bool is_directory);

// The directory open of verify_protected_path, checked as GroupExecutable.
Result<win32::Handle, SetupVerificationError> verify_protected_directory(
    const NativeString& path, std::string_view owner_sid, std::string_view group_sid);

// The descriptor of an installed program (`read_only` false) or data file
// (`read_only` true): owner, a present, protected DACL holding exactly SYSTEM,
// Administrators and the owner with full access and the group with read and
// execute (program) or read (data file), none with inheritance flags. The
// borrowed handle stays open in every case.
Result<void, InstalledResourceError> verify_installed_resource_security(const win32::Handle& handle,
                                                                        const NativeString& path,
                                                                        std::string_view owner_sid,
                                                                        std::string_view group_sid,
                                                                        bool read_only);

// Opens the file with FILE_GENERIC_READ, sharing read, and checks it with
// verify_installed_resource_security; the open handle on success.
Result<win32::Handle, SetupVerificationError> verify_installed_resource(const NativeString& path,
                                                                        std::string_view owner_sid,
                                                                        std::string_view group_sid,
                                                                        bool read_only);

}  // namespace quillmere::windows
