// Self-relative security descriptors.
#include "win32/fault.h"
#include "win32/security.h"
#include "win32/security_internal.h"

namespace quillmere::win32 {

using namespace security_detail;

namespace {

// Builds, checks, measures and takes apart security descriptors kept as one block of bytes: a
// 20-byte header whose offset fields lead to two SIDs and two ACLs. Code that reads a part checks
// has_header first, then lets sid_at or acl_at turn the offset into a view of the caller's bytes,
// so such a view lasts no longer than that buffer. make_self_relative and make_absolute convert
// from and to a form that owns its parts, and select_parts chains them. The calls with a fault
// hook delegate to bodies in security_detail and record a failure as the last error.
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kOwnerOffset = 4;
constexpr std::size_t kGroupOffset = 8;
constexpr std::size_t kSaclOffset = 12;
constexpr std::size_t kDaclOffset = 16;

// The size test must stay first, since the later reads need those bytes. Without the self-relative
// bit the fields could not be taken as offsets.
bool has_header(SecurityView sd) {
  return sd.size() >= kHeaderSize && sd[0] == SECURITY_DESCRIPTOR_REVISION &&
         (read16(&sd[2]) & SE_SELF_RELATIVE) != 0;
}

// The SID a header field points at: nothing for offset 0, an error when it
// does not lie inside the descriptor.
Win32Result<std::optional<SecurityView>> sid_at(SecurityView sd, std::size_t field) {
  DWORD offset = read32(&sd[field]);
  if (offset == 0) return std::nullopt;
  if (offset < kHeaderSize || offset >= sd.size()) return Err(ERROR_INVALID_SECURITY_DESCR);
  auto sid = sid_prefix(sd.subspan(offset));
  if (!sid) return Err(ERROR_INVALID_SECURITY_DESCR);
  return sid;
}

Win32Result<std::optional<SecurityView>> acl_at(SecurityView sd, std::size_t field) {
  DWORD offset = read32(&sd[field]);
  if (offset == 0) return std::nullopt;
  if (offset < kHeaderSize || offset + 8 > sd.size()) return Err(ERROR_INVALID_SECURITY_DESCR);
  SecurityView acl = sd.subspan(offset);
  WORD size = read16(&acl[2]);
  // The ACL states its own length in this word. It must cover the 8-byte ACL header and end within
  // the descriptor; the returned view is cut to it, so later parts are not taken for entries.
  if (size < 8 || size > acl.size()) return Err(ERROR_INVALID_SECURITY_DESCR);
  return acl.first(size);
}

}  // namespace

Win32Result<SecurityBuffer> MakeSelfRelativeSD(const AbsoluteSecurityDescriptor& absolute) {
  QM_WIN32_FAULT("MakeSelfRelativeSD");
  return noted_error(make_self_relative(absolute));
}

Win32Result<SecurityBuffer> security_detail::make_self_relative(
    const AbsoluteSecurityDescriptor& absolute) {
  for (const auto* sid : {&absolute.Owner, &absolute.Group}) {
    // append copies a SID by its buffer size, so a buffer with spare bytes after the SID is
    // refused here instead of being written out.
    if (*sid && (!IsValidSid(**sid) || GetLengthSid(**sid) != (*sid)->size())) {
      return Err(ERROR_INVALID_SID);
    }
  }
  for (const auto* acl : {&absolute.Dacl, &absolute.Sacl}) {
    if (*acl && !IsValidAcl(**acl)) return Err(ERROR_INVALID_ACL);
  }
  WORD control = absolute.Control | SE_SELF_RELATIVE;
  // The present bits are added for parts that exist but not cleared for missing ones. A caller
  // that sets SE_DACL_PRESENT without a Dacl thus gets the bit with offset 0, a NULL DACL.
  if (absolute.Dacl) control |= SE_DACL_PRESENT;
  if (absolute.Sacl) control |= SE_SACL_PRESENT;
  SecurityBuffer sd(kHeaderSize, 0);
  sd[0] = SECURITY_DESCRIPTOR_REVISION;
  write16(&sd[2], control);
  auto append = [&](const std::optional<SecurityBuffer>& part, std::size_t field, bool is_acl) {
    if (!part) return;
    std::size_t length = is_acl ? read16(&(*part)[2]) : part->size();
    // The part starts at the current end, so its offset is taken before the insert. With a 28-byte
    // DACL, a 12-byte owner and a 12-byte group, the offsets are 20, 48 and 60 and the total is
    // 72.
    write32(&sd[field], static_cast<DWORD>(sd.size()));
    sd.insert(sd.end(), part->begin(), part->begin() + length);
    sd.resize((sd.size() + 3) & ~std::size_t{3}, 0);
  };
  // Windows' order of the parts.
  append(absolute.Sacl, kSaclOffset, true);
  append(absolute.Dacl, kDaclOffset, true);
  append(absolute.Owner, kOwnerOffset, false);
  append(absolute.Group, kGroupOffset, false);
  return sd;
}

Win32Result<AbsoluteSecurityDescriptor> MakeAbsoluteSD(SecurityView descriptor) {
  QM_WIN32_FAULT("MakeAbsoluteSD");
  return noted_error(make_absolute(descriptor));
}

Win32Result<AbsoluteSecurityDescriptor> security_detail::make_absolute(SecurityView descriptor) {
  // The dereferences below have no checks of their own and rely on this call having accepted the
  // same offsets.
  if (!IsValidSecurityDescriptor(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
  AbsoluteSecurityDescriptor absolute;
  absolute.Control = read16(&descriptor[2]) & ~SE_SELF_RELATIVE;
  auto copy = [](std::optional<SecurityView> view) -> std::optional<SecurityBuffer> {
    if (!view) return std::nullopt;
    return SecurityBuffer(view->begin(), view->end());
  };
  absolute.Owner = copy(*sid_at(descriptor, kOwnerOffset));
  absolute.Group = copy(*sid_at(descriptor, kGroupOffset));
  // An ACL is read just when its bit is set, because validation skips the field otherwise. A NULL
  // DACL stays empty here while its bit remains in Control, so make_self_relative can restore it.
  if (absolute.Control & SE_DACL_PRESENT) absolute.Dacl = copy(*acl_at(descriptor, kDaclOffset));
  if (absolute.Control & SE_SACL_PRESENT) absolute.Sacl = copy(*acl_at(descriptor, kSaclOffset));
  return absolute;
}

bool IsValidSecurityDescriptor(SecurityView descriptor) {
  if (!has_header(descriptor)) return false;
  if (!sid_at(descriptor, kOwnerOffset) || !sid_at(descriptor, kGroupOffset)) return false;
  WORD control = read16(&descriptor[2]);
  for (auto [bit, field] :
       {std::pair{SE_DACL_PRESENT, kDaclOffset}, {SE_SACL_PRESENT, kSaclOffset}}) {
    if (!(control & bit)) continue;
    auto acl = acl_at(descriptor, field);
    if (!acl) return false;
    if (const std::optional<SecurityView>& present = *acl; present && !IsValidAcl(*present))
      return false;
  }
  return true;
}

// Adds up the parts instead of looking for the furthest end, so gaps between them are not counted.
// A block that fails has_header gives 0.
DWORD GetSecurityDescriptorLength(SecurityView descriptor) {
  if (!has_header(descriptor)) return 0;
  DWORD length = kHeaderSize;
  for (std::size_t field : {kOwnerOffset, kGroupOffset}) {
    auto sid = sid_at(descriptor, field);
    if (!sid) continue;
    if (const std::optional<SecurityView>& present = *sid; present)
      length += GetLengthSid(*present);
  }
  WORD control = read16(&descriptor[2]);
  for (auto [bit, field] :
       {std::pair{SE_DACL_PRESENT, kDaclOffset}, {SE_SACL_PRESENT, kSaclOffset}}) {
    if (!(control & bit)) continue;
    auto acl = acl_at(descriptor, field);
    if (!acl) continue;
    // SIDs need no rounding, being 8 bytes plus 4 per subauthority, but an ACL may have another
    // length: 30 counts as 32, matching the padding in make_self_relative.
    if (const std::optional<SecurityView>& present = *acl; present)
      length += (present->size() + 3) & ~3u;
  }
  return length;
}

Win32Result<SECURITY_DESCRIPTOR_CONTROL> GetSecurityDescriptorControl(SecurityView descriptor) {
  QM_WIN32_FAULT("GetSecurityDescriptorControl");
  return noted_error(descriptor_control(descriptor));
}

Win32Result<SECURITY_DESCRIPTOR_CONTROL> security_detail::descriptor_control(
    SecurityView descriptor) {
  // Looser than has_header: the self-relative bit is not required, and even a block that is too
  // short is reported as an unknown revision.
  if (descriptor.size() < kHeaderSize || descriptor[0] != SECURITY_DESCRIPTOR_REVISION) {
    return Err(ERROR_UNKNOWN_REVISION);
  }
  return read16(&descriptor[2]);
}

namespace {

Win32Result<SecurityDescriptorSid> descriptor_sid(SecurityView descriptor, std::size_t field,
                                                  WORD defaulted_bit) {
  if (!has_header(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
  QM_ASSIGN_OR_RETURN(auto sid, sid_at(descriptor, field));
  return SecurityDescriptorSid{sid, (read16(&descriptor[2]) & defaulted_bit) != 0};
}

}  // namespace

Win32Result<SecurityDescriptorSid> security_detail::descriptor_owner(SecurityView descriptor) {
  return descriptor_sid(descriptor, kOwnerOffset, SE_OWNER_DEFAULTED);
}

Win32Result<SecurityDescriptorSid> security_detail::descriptor_group(SecurityView descriptor) {
  return descriptor_sid(descriptor, kGroupOffset, SE_GROUP_DEFAULTED);
}

Win32Result<SecurityDescriptorSid> GetSecurityDescriptorOwner(SecurityView descriptor) {
  QM_WIN32_FAULT("GetSecurityDescriptorOwner");
  return noted_error(descriptor_owner(descriptor));
}

Win32Result<SecurityDescriptorSid> GetSecurityDescriptorGroup(SecurityView descriptor) {
  QM_WIN32_FAULT("GetSecurityDescriptorGroup");
  return noted_error(descriptor_group(descriptor));
}

Win32Result<SecurityDescriptorDacl> GetSecurityDescriptorDacl(SecurityView descriptor) {
  QM_WIN32_FAULT("GetSecurityDescriptorDacl");
  return noted_error(descriptor_dacl(descriptor));
}

// Keeps three cases apart: no DACL (present false), a NULL DACL (present true, dacl empty) and a
// real one. Callers must test present, because an empty dacl alone is ambiguous.
Win32Result<SecurityDescriptorDacl> security_detail::descriptor_dacl(SecurityView descriptor) {
  if (!has_header(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
  WORD control = read16(&descriptor[2]);
  SecurityDescriptorDacl result;
  result.present = (control & SE_DACL_PRESENT) != 0;
  result.defaulted = (control & SE_DACL_DEFAULTED) != 0;
  if (result.present) {
    QM_ASSIGN_OR_RETURN(result.dacl, acl_at(descriptor, kDaclOffset));
  }
  return result;
}

Win32Result<std::optional<SecurityView>> security_detail::descriptor_sacl(SecurityView descriptor) {
  if (!has_header(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
  if (!(read16(&descriptor[2]) & SE_SACL_PRESENT)) return std::nullopt;
  return acl_at(descriptor, kSaclOffset);
}

Win32Result<SecurityBuffer> security_detail::select_parts(SecurityView descriptor,
                                                          SECURITY_INFORMATION information) {
  QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor full, make_absolute(descriptor));
  AbsoluteSecurityDescriptor out;
  if (information & OWNER_SECURITY_INFORMATION) out.Owner = full.Owner;
  if (information & GROUP_SECURITY_INFORMATION) out.Group = full.Group;
  if (information & DACL_SECURITY_INFORMATION) {
    // Only the DACL's control bits are carried over. SE_DACL_PRESENT must be among them, or a NULL
    // DACL would turn into no DACL at all, as make_self_relative adds the bit only for a Dacl that
    // exists.
    out.Control = full.Control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED |
                                  SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ);
    out.Dacl = full.Dacl;
  }
  return make_self_relative(out);
}

}  // namespace quillmere::win32
