// The descriptor check of an installation object, shared by the setup client
// and the setup program: the owner, the protected DACL and its access-allowed
// entries compared with a table of expected (SID, flags, mask) entries as a
// multiset. Each side builds its table with the builders below and names a
// failure in its own vocabulary.
//
//   auto expected = expected_owner_and_group_entries(owner, group, kGroupReadExecuteMask);
//   auto checked = check_protected_descriptor(handle, owner, expected);
//   if (!checked && checked.error().kind == DescriptorCheckFailure::Kind::Mismatch) ...
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_list.h"
#include "base/result.h"
#include "win32/file.h"
#include "win32/security.h"

namespace quillmere::windows {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
// FILE_ALL_ACCESS.
inline constexpr std::uint32_t kFullAccessMask = 0x001F01FF;
// FILE_GENERIC_READ with FILE_GENERIC_EXECUTE.
inline constexpr std::uint32_t kGroupReadExecuteMask = 0x001200A9;
// FILE_GENERIC_READ.
inline constexpr std::uint32_t kGroupReadMask = 0x00120089;
// OBJECT_INHERIT_ACE with CONTAINER_INHERIT_ACE.
inline constexpr std::uint8_t kInheritableFlags = 0x03;

// One access-allowed entry in comparable form. Ordered by SID text (byte by
// byte, a prefix first), then flags, then mask.
struct ProtectedAceEntry {
  std::string sid;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;

  friend bool operator==(const ProtectedAceEntry&, const ProtectedAceEntry&) = default;
  friend auto operator<=>(const ProtectedAceEntry&, const ProtectedAceEntry&) = default;
};

// One full-access entry per SID with the given flags, in order; each entry
// owns a copy of its SID text.
std::vector<ProtectedAceEntry> collect_full_access_entries(std::span<const std::string_view> sids,
                                                           std::uint8_t flags);
// The same without inheritance flags.
std::vector<ProtectedAceEntry> expected_full_access_entries(std::span<const std::string_view> sids);
// The same with the given flags (kInheritableFlags for an inheritable set).
std::vector<ProtectedAceEntry> expected_descriptor_entries_inherited(
    std::span<const std::string_view> sids, std::uint8_t flags);

// SYSTEM, Administrators and the owner with full access, then the group with
// `group_mask`, none with inheritance flags.
std::vector<ProtectedAceEntry> expected_owner_and_group_entries(std::string_view owner_sid,
                                                                std::string_view group_sid,
                                                                std::uint32_t group_mask);

// What the check found wrong, one row per kind: the name and the text the
// setup program reports it with (the object's path, then for Mismatch the
// SDDL found); the setup client names each kind by its own errors.
//   Read: GetSecurityInfo failed; `code` is its result
//   Format: the SDDL conversion failed; `code` is the last error
//   InvalidText: the SDDL block was no usable text; `code` is ERROR_INVALID_DATA
//   Mismatch: owner, protection or entries differ; `sddl` is what was found
#define QM_DESCRIPTOR_CHECK_FAILURE_KINDS(X)                                 \
  X(Read, "failed to read back protected file DACL from {}")                 \
  X(Format, "failed to format protected DACL from {}")                       \
  X(InvalidText, "Windows returned an invalid protected DACL string for {}") \
  X(Mismatch, "protected DACL read-back mismatch for {}: {}")

struct DescriptorCheckFailure {
  enum class Kind : std::uint8_t { QM_DESCRIPTOR_CHECK_FAILURE_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::Mismatch;
  std::uint32_t code = 0;
  // The SDDL text (owner and DACL) of the descriptor found, once it was read.
  std::string sddl;

  friend bool operator==(const DescriptorCheckFailure&, const DescriptorCheckFailure&) = default;
};

// Reads owner and DACL through the handle and requires: a valid descriptor
// whose owner equals `expected_owner_sid` (as SIDs), a present, non-null,
// protected DACL, and exactly the `expected` entries (SID texts compared as
// text, flags and masks exactly; a repeated entry must be repeated).
Result<void, DescriptorCheckFailure> check_protected_descriptor(
    const win32::Handle& handle, std::string_view expected_owner_sid,
    std::span<const ProtectedAceEntry> expected);

// The entries of a DACL in comparable form, each checked against the bytes in
// use before it is read: an even address, a header and a size that end inside
// them, the access-allowed type, at least 12 bytes, a valid SID wholly inside
// the entry. Nothing when any entry fails.
std::optional<std::vector<ProtectedAceEntry>> read_allowed_entries(win32::SecurityView dacl);

}  // namespace quillmere::windows
