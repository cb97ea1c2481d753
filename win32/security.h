// Windows security data in its binary layout: SIDs, ACLs with their entries,
// self-relative security descriptors, and the SDDL text form of the subset the
// system writes and reads. Pure code: nothing here touches a file or a token
// (trustees by name are looked up among the machine's accounts).
//
//   QM_ASSIGN_OR_RETURN(auto sd, ConvertStringSecurityDescriptorToSecurityDescriptorW(
//       u"D:P(A;;FA;;;OW)", SDDL_REVISION_1));
//   QM_ASSIGN_OR_RETURN(auto dacl, GetSecurityDescriptorDacl(sd));   // present, protected
//   QM_ASSIGN_OR_RETURN(auto text, ConvertSecurityDescriptorToStringSecurityDescriptorW(
//       sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION));  // u"D:P(A;;FA;;;OW)"
//
// Binary values are byte buffers (`SecurityBuffer`) owned by the caller in
// place of the LocalAlloc'd memory of Windows; views (`SecurityView`) stand
// for the pointers Windows takes and may extend past the value they hold.
// The text conversions also come in the local-block form of Windows, for
// callers that check what they were handed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::win32 {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using ACCESS_MASK = DWORD;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

using SecurityBuffer = std::vector<BYTE>;
using SecurityView = std::span<const BYTE>;

// Access rights are those of win32/file.h.

// The generic-rights mapping of an object type (MapGenericMask).
struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
};
inline constexpr GENERIC_MAPPING kFileGenericMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                                     FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
// The mask with its generic bits replaced by the mapped specific rights.
ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING& mapping);

// ---------------------------------------------------------------------------
// SIDs: revision 1, a sub-authority count, a 6-byte big-endian identifier
// authority and up to 15 little-endian 32-bit sub-authorities.

// True when the view starts with a well-formed SID that lies wholly in it.
bool IsValidSid(SecurityView sid);
// 8 + 4 * the sub-authority count (0 when the view is shorter than 2 bytes).
DWORD GetLengthSid(SecurityView sid);
// Both valid and byte-equal over their length.
bool EqualSid(SecurityView a, SecurityView b);
// "S-1-5-32-544", case-insensitive prefix, or an SDDL alias such as "BA".
// ERROR_INVALID_SID on anything else.
Win32Result<SecurityBuffer> ConvertStringSidToSidW(std::u16string_view text);
// The standard text form ("S-1-5-18"); ERROR_INVALID_SID for an invalid SID.
Win32Result<std::u16string> ConvertSidToStringSidW(SecurityView sid);
// The same in a local block (win32/memory.h) that the caller frees with LocalFree.
Win32Result<void> ConvertSidToStringSidW(SecurityView sid, char16_t** string_sid);

// Builds a SID from its parts (AllocateAndInitializeSid).
Win32Result<SecurityBuffer> AllocateAndInitializeSid(std::uint64_t authority,
                                                     std::span<const DWORD> sub_authorities);

// ---------------------------------------------------------------------------
// ACLs: an 8-byte header (revision, size, entry count) and the entries.
// Allowed and denied entries: type, flags, size, mask, then the SID at 8.

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation = 2 };

struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// Revision 2 to 4, a size inside the view, entries that fit, and a valid SID
// in every allowed or denied entry.
bool IsValidAcl(SecurityView acl);
// AclSizeInformation only (the class the system asks for).
Win32Result<ACL_SIZE_INFORMATION> GetAclInformation(SecurityView acl,
                                                    ACL_INFORMATION_CLASS information_class);
// The entry at `index`: a pointer into the memory of `acl`, valid while it
// lives. ERROR_INVALID_PARAMETER past the entry count or outside the ACL.
Win32Result<const BYTE*> GetAce(SecurityView acl, DWORD index);
// A zero-filled ACL of `length` bytes, rounded up to a multiple of 4 (at most
// 65532); ERROR_INSUFFICIENT_BUFFER below the 8-byte header.
Win32Result<SecurityBuffer> InitializeAcl(DWORD length, DWORD revision);
// Appends entries within the ACL's declared size; ERROR_ALLOTTED_SPACE_EXCEEDED
// when they do not fit. AddAce inserts the raw entries at `start_index`
// (MAXDWORD: at the end).
Win32Result<void> AddAce(SecurityBuffer& acl, DWORD revision, DWORD start_index,
                         SecurityView entries);
Win32Result<void> AddAccessAllowedAceEx(SecurityBuffer& acl, DWORD revision, DWORD flags,
                                        ACCESS_MASK mask, SecurityView sid);
Win32Result<void> AddAccessDeniedAceEx(SecurityBuffer& acl, DWORD revision, DWORD flags,
                                       ACCESS_MASK mask, SecurityView sid);

// SetEntriesInAclW and its explicit-access records (trustees by SID only).
enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
};
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};

// ptstrName is a SID (TRUSTEE_IS_SID) or an account name (TRUSTEE_IS_NAME,
// resolved as LookupAccountNameW resolves it); both are the caller's memory.
// The constructor lets a trustee by SID be written with its first four
// fields.
struct TRUSTEE_W {
  TRUSTEE_W(MULTIPLE_TRUSTEE_OPERATION operation = NO_MULTIPLE_TRUSTEE,
            TRUSTEE_FORM form = TRUSTEE_IS_SID, TRUSTEE_TYPE type = TRUSTEE_IS_UNKNOWN,
            SecurityView sid = {}, std::u16string_view name = {})
      : MultipleTrusteeOperation(operation),
        TrusteeForm(form),
        TrusteeType(type),
        Sid(sid),
        Name(name) {}

  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  SecurityView Sid;          // a TRUSTEE_IS_SID trustee's
  std::u16string_view Name;  // a TRUSTEE_IS_NAME trustee's
};

struct EXPLICIT_ACCESS_W {
  ACCESS_MASK grfAccessPermissions = 0;
  ACCESS_MODE grfAccessMode = NOT_USED_ACCESS;
  DWORD grfInheritance = NO_INHERITANCE;
  TRUSTEE_W Trustee;
};

// The old ACL (absent: an empty one) with the entries applied, in canonical
// order: explicit denied, explicit allowed, then the inherited entries as they
// stood. GRANT and DENY merge into an explicit entry of the same SID, type and
// flags; SET drops the trustee's explicit entries and adds one allowed entry;
// REVOKE drops them. New entries go first within their group, in array order.
// A trustee by name that names no account is ERROR_NONE_MAPPED.
Win32Result<SecurityBuffer> SetEntriesInAclW(std::span<const EXPLICIT_ACCESS_W> entries,
                                             std::optional<SecurityView> old_acl);

// An entry for the account name (kept as a view of the caller's text).
void BuildExplicitAccessWithNameW(EXPLICIT_ACCESS_W* entry, std::u16string_view trustee_name,
                                  ACCESS_MASK permissions, ACCESS_MODE mode, DWORD inheritance);

// ---------------------------------------------------------------------------
// Security descriptors. Self-relative layout: revision 1, control, then the
// offsets of owner, group, SACL and DACL (0 when absent), then the parts.

// The absolute form: parts held apart. `Control` carries SE_DACL_PRESENT and
// the protection and inheritance bits; a present DACL that is absent here is
// a NULL DACL (everyone has every right).
struct AbsoluteSecurityDescriptor {
  SECURITY_DESCRIPTOR_CONTROL Control = 0;
  std::optional<SecurityBuffer> Owner;
  std::optional<SecurityBuffer> Group;
  std::optional<SecurityBuffer> Dacl;
  std::optional<SecurityBuffer> Sacl;
};

// Lays the parts out self-relative, in the order SACL, DACL, owner, group.
Win32Result<SecurityBuffer> MakeSelfRelativeSD(const AbsoluteSecurityDescriptor& absolute);
// Reads a self-relative descriptor back into its parts.
Win32Result<AbsoluteSecurityDescriptor> MakeAbsoluteSD(SecurityView descriptor);

// A self-relative descriptor from its parts: the owner and group trustees
// (null: none), a DACL of the access entries applied to the old descriptor's
// (none without entries or an old DACL), the old descriptor's other parts
// where no new one is given. Audit entries are ERROR_NOT_SUPPORTED. The
// local-block form hands the descriptor out for LocalFree with its size.
Win32Result<SecurityBuffer> BuildSecurityDescriptorW(const TRUSTEE_W* owner, const TRUSTEE_W* group,
                                                     std::span<const EXPLICIT_ACCESS_W> access,
                                                     std::span<const EXPLICIT_ACCESS_W> audit,
                                                     std::optional<SecurityView> old_descriptor);
Win32Result<void> BuildSecurityDescriptorW(const TRUSTEE_W* owner, const TRUSTEE_W* group,
                                           std::span<const EXPLICIT_ACCESS_W> access,
                                           std::span<const EXPLICIT_ACCESS_W> audit,
                                           std::optional<SecurityView> old_descriptor, DWORD* size,
                                           void** new_descriptor);

bool IsValidSecurityDescriptor(SecurityView descriptor);
// The header plus the lengths of the parts present.
DWORD GetSecurityDescriptorLength(SecurityView descriptor);
Win32Result<SECURITY_DESCRIPTOR_CONTROL> GetSecurityDescriptorControl(SecurityView descriptor);

struct SecurityDescriptorSid {
  std::optional<SecurityView> sid;  // absent: the descriptor has none
  bool defaulted = false;
};
Win32Result<SecurityDescriptorSid> GetSecurityDescriptorOwner(SecurityView descriptor);
Win32Result<SecurityDescriptorSid> GetSecurityDescriptorGroup(SecurityView descriptor);

struct SecurityDescriptorDacl {
  bool present = false;
  std::optional<SecurityView> dacl;  // absent while present: a NULL DACL
  bool defaulted = false;
};
Win32Result<SecurityDescriptorDacl> GetSecurityDescriptorDacl(SecurityView descriptor);

// ---------------------------------------------------------------------------
// SDDL. The subset: "O:", "G:", "D:" with the flags P, AR and AI (and
// NO_ACCESS_CONTROL), entries of types A and D with the flags OI, CI, NP, IO
// and ID, rights as two-letter names or a number, SIDs as aliases or in full;
// "S:" with the same flags and mandatory label entries ("ML", the policy
// NW, NR, NX or a number, an integrity SID: LW, ME, HI, SI or S-1-16-N).
// Output is what Windows writes: known SIDs as their alias, a mask as FA/FR/
// FW/FX/KA/KR/KW when it is exactly one of them, else as two-letter names
// when every bit has one, else as "0x" and lower-case hex.

// The self-relative descriptor the text describes; generic rights stay as
// written. ERROR_INVALID_PARAMETER for text outside the subset,
// ERROR_NONE_MAPPED for an unknown alias, ERROR_UNKNOWN_REVISION for a
// revision other than 1.
Win32Result<SecurityBuffer> ConvertStringSecurityDescriptorToSecurityDescriptorW(
    std::u16string_view text, DWORD revision);
// The parts `information` names, in the order O, G, D, then S with the
// mandatory labels alone for LABEL_SECURITY_INFORMATION (no terminating NUL).
Win32Result<std::u16string> ConvertSecurityDescriptorToStringSecurityDescriptorW(
    SecurityView descriptor, DWORD revision, SECURITY_INFORMATION information);
// The same in a local block that the caller frees with LocalFree; `length`,
// when given, receives the length in characters with the terminating NUL.
Win32Result<void> ConvertSecurityDescriptorToStringSecurityDescriptorW(
    SecurityView descriptor, DWORD revision, SECURITY_INFORMATION information,
    char16_t** string_descriptor, std::uint32_t* length);

// Well-known SIDs the layer itself needs.
inline constexpr std::u16string_view kLocalSystemSid = u"S-1-5-18";
inline constexpr std::u16string_view kAdministratorsSid = u"S-1-5-32-544";
inline constexpr std::u16string_view kOwnerRightsSid = u"S-1-3-4";
inline constexpr std::u16string_view kCreatorOwnerSid = u"S-1-3-0";
inline constexpr std::u16string_view kCreatorGroupSid = u"S-1-3-1";

}  // namespace quillmere::win32
