/*
 * Puts an owner and a protected DACL on a kernel object and then checks what the object really
 * holds. The wanted descriptor is parsed from SDDL text, its two parts are set on the object, and
 * the object's own descriptor is read back. Both descriptors then go through the same conversion
 * to text before they are compared, so differences between the text first written and the way
 * Windows renders it do not matter.
 */
#include "windows/runner/protected_object.h"

#include "win32/constants.h"
#include "win32/file_security.h"
#include "win32/memory.h"

namespace quillmere::windows::runner {

using Kind = RunnerLaunchError::Kind;

namespace {

// Strict: a lone surrogate is no text.
bool valid_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a low one right after it: D83D DE00 passes, while D83D at the end
      // or before 0041 is refused.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which the next branch would refuse if it were seen alone.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

RunnerLaunchResult<std::u16string> security_descriptor_string(win32::SecurityView descriptor) {
  char16_t* text = nullptr;
  std::uint32_t length = 0;
  auto converted = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
      &length);
  if (!converted)
    return Err(RunnerLaunchError::of(Kind::ProcessDescriptorInspect, converted.error()));
  // Takes ownership before any further check, so each return below frees the block.
  win32::LocalPtr<char16_t> owned(text);
  auto invalid = [] {
    return Err(RunnerLaunchError::of(Kind::ProcessDescriptorInspect, ERROR_INVALID_DATA));
  };
  if (!owned || length == 0) return invalid();
  auto size = win32::LocalSize(owned.get());
  // The size is in bytes and the length in UTF-16 units, so a length of 40 needs at least 80
  // bytes. A larger block is accepted because LocalAlloc may round up.
  if (!size || *size == 0 || *size % 2 != 0 || *size < 2 * std::size_t{length}) return invalid();
  std::u16string_view units(owned.get(), length);
  // The reported length can include the terminator, which is no part of the text. The zero-length
  // check above makes back() valid.
  if (units.back() == u'\0') units.remove_suffix(1);
  if (!valid_utf16(units)) return invalid();
  return std::u16string(units);
}

RunnerLaunchResult<void> protect_runner_object(const win32::Handle& object,
                                               std::string_view owner_sid, std::string_view label) {
  auto wanted = win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      runner_object_sddl(owner_sid), SDDL_REVISION_1);
  if (!wanted) return Err(RunnerLaunchError::of(Kind::ProcessDescriptorParse, wanted.error()));
  auto owner = win32::GetSecurityDescriptorOwner(*wanted);
  if (!owner || !owner->sid) {
    return Err(RunnerLaunchError::of(Kind::ProcessDescriptorInspect,
                                     owner ? win32::GetLastError() : owner.error()));
  }
  auto dacl = win32::GetSecurityDescriptorDacl(*wanted);
  // A missing or null DACL would grant everyone full access, so it is refused before the object is
  // touched.
  if (!dacl || !dacl->present || !dacl->dacl) {
    return Err(RunnerLaunchError::of(Kind::ProcessDescriptorInspect,
                                     dacl ? win32::GetLastError() : dacl.error()));
  }
  // The protected flag keeps inheritable entries of a parent from being added to the list. Group
  // and SACL are passed empty and their flags are left out, so they stay as they are.
  if (auto set = win32::SetSecurityInfo(object, win32::SE_KERNEL_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                            PROTECTED_DACL_SECURITY_INFORMATION,
                                        *owner->sid, std::nullopt, *dacl->dacl, std::nullopt);
      !set) {
    return Err(RunnerLaunchError::on_object(Kind::ProcessDescriptorApply, label, set.error()));
  }
  auto read_back = win32::GetSecurityInfo(object, win32::SE_KERNEL_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (!read_back) {
    return Err(
        RunnerLaunchError::on_object(Kind::ProcessDescriptorReadBack, label, read_back.error()));
  }
  QM_ASSIGN_OR_RETURN(std::u16string wanted_text, security_descriptor_string(*wanted));
  QM_ASSIGN_OR_RETURN(std::u16string found_text, security_descriptor_string(*read_back));
  if (wanted_text != found_text) {
    return Err(RunnerLaunchError::on_object(Kind::ProcessDescriptorMismatch, label));
  }
  return {};
}

}  // namespace quillmere::windows::runner
