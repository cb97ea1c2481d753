/*
 * Decides whether an open object has exactly the expected owner and a protected DACL with exactly
 * the expected entries, and builds such entry lists. The check reads the descriptor through the
 * handle and renders it as SDDL first, so that a mismatch can show what was found. It then goes
 * from the whole descriptor to the owner, the control bits and the single entries. Both entry
 * lists are sorted before they are compared, so order does not matter but duplicates do.
 */
#include "windows/contract/protected_descriptor.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/native_string.h"
#include "win32/file_security.h"
#include "win32/memory.h"
#include "windows/contract/acl_contract.h"
#include "windows/contract/wide_string.h"

namespace quillmere::windows {

namespace {

std::uint16_t read16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// Assembled from little-endian bytes because an entry is only checked for 2-byte alignment, so its
// mask may not lie on a 4-byte boundary. Bytes 01 00 00 80 give 0x80000001.
std::uint32_t read32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The SDDL text of owner and DACL, read from the local block Windows hands
// out and checked against its reported length.
Result<std::string, DescriptorCheckFailure> sddl_of(win32::SecurityView descriptor) {
  char16_t* block = nullptr;
  std::uint32_t length = 0;
  auto converted = win32::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &block,
      &length);
  // Takes the block before the result is looked at, so every return below frees it.
  win32::LocalPtr<char16_t> owned(block);
  if (!converted)
    return Err(DescriptorCheckFailure{DescriptorCheckFailure::Kind::Format, converted.error(), {}});
  auto text = local_wide_buffer_to_string(owned.get(), length);
  if (!text) {
    return Err(
        DescriptorCheckFailure{DescriptorCheckFailure::Kind::InvalidText, ERROR_INVALID_DATA, {}});
  }
  return std::move(*text);
}

// Compares binary SIDs, so the spelling of the expected text does not matter. An absent or invalid
// owner, or an expected text that does not convert, counts as a different owner.
bool owner_is(win32::SecurityView descriptor, std::string_view expected_owner_sid) {
  auto owner = win32::GetSecurityDescriptorOwner(descriptor);
  if (!owner || !owner->sid || !win32::IsValidSid(*owner->sid)) return false;
  auto expected = win32::ConvertStringSidToSidW(utf8_to_utf16(expected_owner_sid));
  return expected && win32::EqualSid(*owner->sid, *expected);
}

// The bit keeps inheritable entries of the parent from being merged in; an unreadable control word
// counts as unprotected.
bool dacl_is_protected(win32::SecurityView descriptor) {
  auto control = win32::GetSecurityDescriptorControl(descriptor);
  return control && (*control & SE_DACL_PROTECTED);
}

}  // namespace

std::vector<ProtectedAceEntry> collect_full_access_entries(std::span<const std::string_view> sids,
                                                           std::uint8_t flags) {
  std::vector<ProtectedAceEntry> entries;
  entries.reserve(sids.size());
  for (std::string_view sid : sids) entries.push_back({std::string(sid), flags, kFullAccessMask});
  return entries;
}

std::vector<ProtectedAceEntry> expected_full_access_entries(
    std::span<const std::string_view> sids) {
  return collect_full_access_entries(sids, 0);
}

std::vector<ProtectedAceEntry> expected_descriptor_entries_inherited(
    std::span<const std::string_view> sids, std::uint8_t flags) {
  return collect_full_access_entries(sids, flags);
}

// System, Administrators and the owner get full access and the group just the given mask, all with
// flags 0, so none is marked inherited or inheritable.
std::vector<ProtectedAceEntry> expected_owner_and_group_entries(std::string_view owner_sid,
                                                                std::string_view group_sid,
                                                                std::uint32_t group_mask) {
  const std::string_view sids[] = {kLocalSystemSid, kAdministratorsSid, owner_sid};
  std::vector<ProtectedAceEntry> entries = expected_full_access_entries(sids);
  entries.push_back({std::string(group_sid), 0, group_mask});
  return entries;
}

// Gives either all entries or nothing: one that is not a well-formed plain allow entry ends the
// whole read, since skipping it would hide it from the comparison.
std::optional<std::vector<ProtectedAceEntry>> read_allowed_entries(win32::SecurityView dacl) {
  auto info = win32::GetAclInformation(dacl, win32::AclSizeInformation);
  if (!info) return std::nullopt;
  // The used range: the header at least, and never beyond the bytes given
  // (on Windows: the end address must not wrap).
  const std::size_t in_use = info->AclBytesInUse;
  // 8 bytes is the size of the ACL header.
  if (in_use < 8 || in_use > dacl.size()) return std::nullopt;
  const auto begin = reinterpret_cast<std::uintptr_t>(dacl.data());
  const std::uintptr_t end = begin + in_use;
  if (end < begin) return std::nullopt;

  std::vector<ProtectedAceEntry> entries;
  entries.reserve(info->AceCount);
  for (win32::DWORD index = 0; index < info->AceCount; ++index) {
    auto found = win32::GetAce(dacl, index);
    if (!found || *found == nullptr) return std::nullopt;
    const std::uint8_t* ace = *found;
    const auto at = reinterpret_cast<std::uintptr_t>(ace);
    // The position is compared with end before the subtraction, which would wrap for a pointer
    // past it. The 4 bytes are the entry header, needed to read the size at offset 2.
    if (at % 2 != 0 || at < begin || at > end || end - at < 4) return std::nullopt;
    const std::size_t size = read16(ace + 2);
    if (size > end - at) return std::nullopt;
    // 12 bytes are the header, the mask and the first 4 bytes of the SID, which starts at offset
    // 8.
    if (ace[0] != ACCESS_ALLOWED_ACE_TYPE || size < 12) return std::nullopt;
    if (!sid_fits_in_acl(ace, size, 8)) return std::nullopt;
    win32::SecurityView sid(ace + 8, size - 8);
    if (!win32::IsValidSid(sid)) return std::nullopt;
    // Only the SID's own length is converted, so padding after it in the entry is left out.
    // S-1-5-18 takes 8 + 4 = 12 bytes, which makes an entry of at least 20.
    auto text = sid_to_string(sid.first(win32::GetLengthSid(sid)));
    if (!text) return std::nullopt;
    entries.push_back({std::move(*text), ace[1], read32(ace + 4)});
  }
  return entries;
}

Result<void, DescriptorCheckFailure> check_protected_descriptor(
    const win32::Handle& handle, std::string_view expected_owner_sid,
    std::span<const ProtectedAceEntry> expected) {
  auto descriptor = win32::GetSecurityInfo(handle, win32::SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  if (!descriptor) {
    return Err(DescriptorCheckFailure{DescriptorCheckFailure::Kind::Read, descriptor.error(), {}});
  }
  // A descriptor that cannot be rendered returns here with its own failure kind, before any
  // comparison.
  QM_ASSIGN_OR_RETURN(std::string sddl, sddl_of(*descriptor));
  auto mismatch = [&] {
    return Err(DescriptorCheckFailure{DescriptorCheckFailure::Kind::Mismatch, 0, sddl});
  };

  if (!win32::IsValidSecurityDescriptor(*descriptor)) return mismatch();
  if (!owner_is(*descriptor, expected_owner_sid)) return mismatch();
  if (!dacl_is_protected(*descriptor)) return mismatch();
  auto dacl = win32::GetSecurityDescriptorDacl(*descriptor);
  // A DACL that is present but null grants everyone full access, so it is a mismatch just like an
  // absent one.
  if (!dacl || !dacl->present || !dacl->dacl) return mismatch();

  auto found = read_allowed_entries(*dacl->dacl);
  if (!found || found->size() != expected.size()) return mismatch();
  // The expected entries are a read-only view, so a copy is sorted.
  std::vector<ProtectedAceEntry> wanted(expected.begin(), expected.end());
  std::sort(found->begin(), found->end());
  std::sort(wanted.begin(), wanted.end());
  if (*found != wanted) return mismatch();
  return {};
}

}  // namespace quillmere::windows
