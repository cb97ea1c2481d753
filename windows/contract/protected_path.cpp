/*
 * Turns an installation path into an open handle whose object has passed the checks, or into an
 * error telling which step failed. The path text is judged first, then the object is opened, then
 * its attributes and final path are read through the new handle, and last its owner and DACL are
 * compared through that same handle. The path is not opened a second time, so an object put under
 * the name between two checks is not the one handed back.
 */
#include "windows/contract/protected_path.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "win32/constants.h"
#include "windows/contract/acl_contract.h"

namespace quillmere::windows {

namespace {

using Kind = ProtectedPathError::Kind;

// The shared open steps report in the pinned vocabulary; each kind they
// report has its namesake here.
ProtectedPathError renamed(EnforcementPathError error) {
  // The row index serves as the Kind value because kRows and the enumerators expand from one list
  // in one order. The name "Nul" matches at i = 2, which is Kind::Nul. A name found in no row
  // stays Open.
  Kind kind = Kind::Open;
  for (std::size_t i = 0; i < std::size(ProtectedPathVocabulary::kRows); ++i) {
    if (ProtectedPathVocabulary::kRows[i].name == error.variant_name()) kind = static_cast<Kind>(i);
  }
  ProtectedPathError out(kind, std::move(error.path), error.code);
  out.final_path = std::move(error.final_path);
  return out;
}

}  // namespace

std::vector<ProtectedAceEntry> expected_entries(const ExpectedProtection& protection,
                                                std::string_view owner_sid) {
  const std::string_view sids[] = {kLocalSystemSid, kAdministratorsSid, owner_sid};
  // Flags are compared exactly later on, so entries carrying 0x03 match only with inheritable set,
  // and entries carrying 0 only without it.
  if (const auto* owner_only = std::get_if<ExpectedProtection::OwnerOnly>(&protection.value)) {
    return owner_only->inheritable ? expected_descriptor_entries_inherited(sids, kInheritableFlags)
                                   : expected_full_access_entries(sids);
  }
  // OwnerOnly has returned above, which leaves this alternative; a third one added to the variant
  // would make std::get throw here.
  const auto& group = std::get<ExpectedProtection::GroupExecutable>(protection.value);
  return expected_owner_and_group_entries(owner_sid, group.group_sid, kGroupReadExecuteMask);
}

Result<void, ProtectedPathError> validate_protected_path_text(const NativeString& path) {
  if (auto checked = pin_steps::check_text(path); !checked) {
    return Err(renamed(std::move(checked).error()));
  }
  return {};
}

Result<void, ProtectedPathError> read_attribute_tag_info(const win32::Handle& handle,
                                                         const NativeString& path,
                                                         bool require_directory) {
  win32::FileAttributeTagInfo tag;
  if (auto read = win32::GetFileInformationByHandleEx(handle, tag); !read) {
    return Err(ProtectedPathError{Kind::AttributeRead, path, read.error()});
  }
  // Tested before the directory bit, since a junction has both: attributes 0x410 give ReparsePoint
  // even when a directory is required. Plain 0x20 gives NotDirectory if one is required and passes
  // otherwise. The link's own bit is visible only on a handle opened with
  // FILE_FLAG_OPEN_REPARSE_POINT.
  if (tag.file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Err(ProtectedPathError{Kind::ReparsePoint, path});
  }
  if (require_directory && !(tag.file_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Err(ProtectedPathError{Kind::NotDirectory, path});
  }
  return {};
}

namespace {

// The checks of a handle opened on a path whose text passed already.
Result<void, ProtectedPathError> check_opened_handle(const win32::Handle& handle,
                                                     const NativeString& path,
                                                     bool require_directory,
                                                     bool verify_final_path) {
  QM_RETURN_IF_ERROR(read_attribute_tag_info(handle, path, require_directory));
  // The attribute check sees only the last component. If C:\a is a junction, C:\a\b opens as an
  // ordinary file elsewhere, and comparing the final path is what reveals it.
  if (verify_final_path) {
    if (auto final_path = pin_steps::verify_final_path(handle, path); !final_path) {
      return Err(renamed(std::move(final_path).error()));
    }
  }
  return {};
}

}  // namespace

Result<void, ProtectedPathError> verify_protected_handle_path(const win32::Handle& handle,
                                                              const NativeString& path,
                                                              bool require_directory,
                                                              bool verify_final_path) {
  // Again for a handle opened elsewhere.
  QM_RETURN_IF_ERROR(validate_protected_path_text(path));
  return check_opened_handle(handle, path, require_directory, verify_final_path);
}

Result<win32::Handle, ProtectedPathError> open_protected_path(const NativeString& path,
                                                              std::uint32_t desired_access,
                                                              std::uint32_t share_mode,
                                                              bool require_directory,
                                                              bool verify_final_path) {
  QM_RETURN_IF_ERROR(validate_protected_path_text(path));
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS, and OPEN_EXISTING keeps a
  // missing path an error instead of creating it.
  auto opened =
      win32::CreateFileW(path.to_utf16(), desired_access, share_mode, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!opened) return Err(ProtectedPathError{Kind::Open, path, opened.error()});
  // The text passed above; a failed check drops, and so closes, the handle.
  QM_RETURN_IF_ERROR(check_opened_handle(*opened, path, require_directory, verify_final_path));
  return std::move(*opened);
}

Result<win32::Handle, SetupVerificationError> verify_protected_descriptor(
    win32::Handle handle, const NativeString& path, std::string_view owner_sid,
    const ExpectedProtection& protection) {
  using V = SetupVerificationErrorVariants;
  // The owner SID is demanded twice, as the descriptor's owner and as a full-access entry. The
  // temporary vector of entries outlives the call that views it.
  auto checked =
      check_protected_descriptor(handle, owner_sid, expected_entries(protection, owner_sid));
  if (!checked) {
    // The handle closes as it goes out of scope.
    DescriptorCheckFailure failure = std::move(checked).error();
    // Read, Format and InvalidText all become ProtectedAclRead, told apart only by the code they
    // carry.
    if (failure.kind == DescriptorCheckFailure::Kind::Mismatch) {
      return Err(SetupVerificationError(
          V::ProtectedSecurityDescriptorMismatch{path, std::move(failure.sddl)}));
    }
    return Err(SetupVerificationError(V::ProtectedAclRead{path, failure.code}));
  }
  return handle;
}

Result<win32::Handle, SetupVerificationError> verify_protected_path(
    const NativeString& path, std::string_view owner_sid, const ExpectedProtection& protection,
    bool is_directory) {
  // Both access masks include READ_CONTROL, which reading the owner and DACL needs;
  // FILE_GENERIC_READ (0x00120089) holds it as 0x00020000. Sharing only read makes the file open
  // fail while another handle has write access, and keeps new writers out as long as the returned
  // handle is open.
  auto opened = is_directory
                    ? open_protected_path(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, true, true)
                    : open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ, false, true);
  if (!opened) {
    return Err(SetupVerificationError(
        SetupVerificationErrorVariants::ProtectedPathUnsafe{path, std::move(opened).error()}));
  }
  return verify_protected_descriptor(std::move(*opened), path, owner_sid, protection);
}

Result<win32::Handle, SetupVerificationError> verify_protected_directory(
    const NativeString& path, std::string_view owner_sid, std::string_view group_sid) {
  return verify_protected_path(path, owner_sid,
                               ExpectedProtection::group_executable(std::string(group_sid)), true);
}

// Here the path only labels errors, so the caller must already have tied the handle to it. The two
// group masks differ by 0x20, the execute right (0xA9 against 0x89), and are compared exactly: a
// program checked with `read_only` true is a mismatch, and so is a data file checked with false.
Result<void, InstalledResourceError> verify_installed_resource_security(const win32::Handle& handle,
                                                                        const NativeString& path,
                                                                        std::string_view owner_sid,
                                                                        std::string_view group_sid,
                                                                        bool read_only) {
  using I = InstalledResourceErrorVariants;
  // Entries without inheritance flags: an inheritable one does not compare.
  auto checked = check_protected_descriptor(
      handle, owner_sid,
      expected_owner_and_group_entries(owner_sid, group_sid,
                                       read_only ? kGroupReadMask : kGroupReadExecuteMask));
  if (!checked) {
    DescriptorCheckFailure failure = std::move(checked).error();
    if (failure.kind == DescriptorCheckFailure::Kind::Mismatch) {
      return Err(InstalledResourceError(I::DescriptorMismatch{path, std::move(failure.sddl)}));
    }
    return Err(InstalledResourceError(I::DescriptorRead{path, failure.code}));
  }
  return {};
}

Result<win32::Handle, SetupVerificationError> verify_installed_resource(const NativeString& path,
                                                                        std::string_view owner_sid,
                                                                        std::string_view group_sid,
                                                                        bool read_only) {
  auto opened = open_protected_path(path, FILE_GENERIC_READ, FILE_SHARE_READ, false, true);
  if (!opened) {
    return Err(SetupVerificationError(
        SetupVerificationErrorVariants::ProtectedPathUnsafe{path, std::move(opened).error()}));
  }
  // The check borrows the handle, so on failure `opened` still owns it and closes it on return.
  if (auto checked =
          verify_installed_resource_security(*opened, path, owner_sid, group_sid, read_only);
      !checked) {
    return Err(verification_error_of(std::move(checked).error()));
  }
  return std::move(*opened);
}

}  // namespace quillmere::windows
