// ACLs and their allowed and denied entries; SetEntriesInAclW and the
// explicit-access records with their trustees; BuildSecurityDescriptorW.
#include <algorithm>

#include "win32/account.h"
#include "win32/fault.h"
#include "win32/memory.h"
#include "win32/security.h"
#include "win32/security_internal.h"

namespace quillmere::win32 {

using namespace security_detail;

namespace {

// The parameter stays a DWORD so that a caller's revision is judged before it is narrowed to the
// header's one byte: 0x102 is refused here, where a cast made first would turn it into 2.
bool valid_acl_revision(DWORD revision) {
  return revision >= ACL_REVISION && revision <= ACL_REVISION_DS;
}

// The declared size, bounded by the view; 0 for a view without a header.
std::size_t acl_size(SecurityView acl) {
  // The size field lies in bytes 2 and 3 of the header, so a shorter view must not be read.
  if (acl.size() < 8) return 0;
  // A declared size of 64 in a view of 40 bytes gives 40. Only ace_at uses this lenient bound;
  // entry_offsets refuses such an ACL outright.
  return std::min<std::size_t>(read16(&acl[2]), acl.size());
}

// Offsets of every entry, walking the declared count inside the ACL.
std::optional<std::vector<std::size_t>> entry_offsets(SecurityView acl) {
  // The length test comes first because the other two read the header. A view longer than the
  // declared size is accepted, and what follows the ACL is ignored.
  if (acl.size() < 8 || read16(&acl[2]) < 8 || read16(&acl[2]) > acl.size()) return std::nullopt;
  std::size_t size = read16(&acl[2]);
  std::size_t count = read16(&acl[4]);
  std::vector<std::size_t> offsets;
  std::size_t offset = 8;
  for (std::size_t i = 0; i < count; ++i) {
    // The four-byte entry header must lie inside the ACL before its size field is read.
    if (offset + 4 > size) return std::nullopt;
    std::size_t entry_size = read16(&acl[offset + 2]);
    // A size below 4 could not even cover the entry's own header, and a size of 0 would keep the
    // walk on the same spot. The sum is a size_t, so it cannot wrap at 16 bits.
    if (entry_size < 4 || offset + entry_size > size) return std::nullopt;
    offsets.push_back(offset);
    offset += entry_size;
  }
  return offsets;
}

// Entries lie back to back, so the end of the last one is the end of them all: with 20-byte
// entries at 8 and 28 the result is 28 + 20 = 48. The offsets must come from entry_offsets on the
// same ACL.
std::size_t bytes_in_use(SecurityView acl, const std::vector<std::size_t>& offsets) {
  if (offsets.empty()) return 8;
  std::size_t last = offsets.back();
  return last + read16(&acl[last + 2]);
}

// The SID must have been validated, since its own count decides how many bytes are copied.
// S-1-5-18 has one sub-authority and takes 12 bytes, which makes an entry of 20; bytes after the
// SID in the view are left out.
SecurityBuffer make_ace(BYTE type, BYTE flags, ACCESS_MASK mask, SecurityView sid) {
  DWORD sid_length = GetLengthSid(sid);
  SecurityBuffer ace(8 + sid_length);
  ace[0] = type;
  ace[1] = flags;
  write16(&ace[2], static_cast<WORD>(ace.size()));
  write32(&ace[4], mask);
  std::memcpy(&ace[8], sid.data(), sid_length);
  return ace;
}

// Declared ahead because add_simple_ace needs it; the definition is further down, in another block
// of the same unnamed namespace.
Win32Result<void> add_ace(SecurityBuffer& acl, DWORD revision, DWORD start_index,
                          SecurityView entries);

Win32Result<void> add_simple_ace(SecurityBuffer& acl, DWORD revision, BYTE type, DWORD flags,
                                 ACCESS_MASK mask, SecurityView sid) {
  if (!IsValidSid(sid)) return Err(ERROR_INVALID_SID);
  // Refusing unknown bits before the cast means that narrowing to the one-byte flags field loses
  // nothing the caller asked for.
  if ((flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) != 0) return Err(ERROR_INVALID_PARAMETER);
  SecurityBuffer ace = make_ace(type, static_cast<BYTE>(flags), mask, sid);
  // MAXDWORD is at or above every possible entry count, which add_ace takes as the end of the
  // list.
  return add_ace(acl, revision, MAXDWORD, ace);
}

}  // namespace

ACCESS_MASK MapGenericMask(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
  // The generic bits are cleared from the result but tested in the original mask, so each mapping
  // adds to the others. GENERIC_READ with DELETE becomes GenericRead with DELETE; a mask without
  // generic bits comes back unchanged.
  ACCESS_MASK result = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) result |= mapping.GenericRead;
  if (mask & GENERIC_WRITE) result |= mapping.GenericWrite;
  if (mask & GENERIC_EXECUTE) result |= mapping.GenericExecute;
  if (mask & GENERIC_ALL) result |= mapping.GenericAll;
  return result;
}

bool IsValidAcl(SecurityView acl) {
  if (acl.size() < 8 || !valid_acl_revision(acl[0])) return false;
  auto offsets = entry_offsets(acl);
  if (!offsets) return false;
  for (std::size_t offset : *offsets) {
    BYTE type = acl[offset];
    std::size_t size = read16(&acl[offset + 2]);
    // A mandatory label entry is laid out as an allowed one: mask, then SID.
    if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE ||
        type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      // Eight bytes of header and mask plus the shortest SID, eight bytes with no sub-authority,
      // make 16. The test also keeps size - 8 below from wrapping for an entry of 4 to 7 bytes.
      if (size < 16) return false;
      // The view ends with the entry, so a SID whose count would reach into the next entry is
      // refused. Entries of other types are checked for their size alone.
      SecurityView sid = acl.subspan(offset + 8, size - 8);
      if (!IsValidSid(sid)) return false;
    }
  }
  return true;
}

Win32Result<ACL_SIZE_INFORMATION> GetAclInformation(SecurityView acl,
                                                    ACL_INFORMATION_CLASS information_class) {
  QM_WIN32_FAULT("GetAclInformation");
  // The public function adds the fault point and noted_error; explicit_part and
  // map_generic_entries call acl_size_information directly and pass through neither.
  return noted_error([&]() -> Win32Result<ACL_SIZE_INFORMATION> {
    if (information_class != AclSizeInformation) return Err(ERROR_INVALID_PARAMETER);
    return acl_size_information(acl);
  }());
}

Win32Result<ACL_SIZE_INFORMATION> security_detail::acl_size_information(SecurityView acl) {
  auto offsets = entry_offsets(acl);
  // The offsets are tested first: when they exist the view has at least eight bytes, so acl[0] can
  // be read. SIDs are not looked at here, unlike in IsValidAcl.
  if (!offsets || !valid_acl_revision(acl[0])) return Err(ERROR_INVALID_ACL);
  DWORD in_use = static_cast<DWORD>(bytes_in_use(acl, *offsets));
  DWORD size = read16(&acl[2]);
  // The subtraction cannot go below zero because entry_offsets kept every entry inside the
  // declared size. A 64-byte ACL with one 20-byte entry reports 28 bytes in use and 36 free.
  return ACL_SIZE_INFORMATION{static_cast<DWORD>(offsets->size()), in_use, size - in_use};
}

Win32Result<const BYTE*> GetAce(SecurityView acl, DWORD index) {
  QM_WIN32_FAULT("GetAce");
  return noted_error(ace_at(acl, index));
}

Win32Result<const BYTE*> security_detail::ace_at(SecurityView acl, DWORD index) {
  // Only the entries before the wanted one are walked, so a damaged entry further on does not make
  // this call fail.
  if (acl.size() < 8 || index >= read16(&acl[4])) return Err(ERROR_INVALID_PARAMETER);
  std::size_t size = acl_size(acl);
  std::size_t offset = 8;
  // The loop needs no end condition: each step moves on by at least 4 bytes, so it reaches the
  // index or runs out of ACL. With 20-byte entries, index 1 is found at offset 28.
  for (DWORD i = 0;; ++i) {
    if (offset + 4 > size) return Err(ERROR_INVALID_PARAMETER);
    if (i == index) return acl.data() + offset;
    std::size_t entry_size = read16(&acl[offset + 2]);
    if (entry_size < 4) return Err(ERROR_INVALID_PARAMETER);
    offset += entry_size;
  }
}

namespace {

Win32Result<SecurityBuffer> initialize_acl(DWORD length, DWORD revision) {
  if (length < 8) return Err(ERROR_INSUFFICIENT_BUFFER);
  // Windows rounds the size up to whole 32-bit units.
  std::size_t rounded = (static_cast<std::size_t>(length) + 3) & ~std::size_t{3};
  // The rounded size is a multiple of 4, so the largest one accepted is 65532; a length of 65533
  // rounds to 65536 and is refused. The sum was made in size_t, so a length near the DWORD limit
  // does not wrap where size_t is 64 bits wide.
  if (rounded > 0xFFFF || !valid_acl_revision(revision)) return Err(ERROR_INVALID_PARAMETER);
  // The zero fill also sets the entry count to 0, so only the revision and the size are left to
  // write.
  SecurityBuffer acl(rounded, 0);
  acl[0] = static_cast<BYTE>(revision);
  write16(&acl[2], static_cast<WORD>(rounded));
  return acl;
}

Win32Result<void> add_ace(SecurityBuffer& acl, DWORD revision, DWORD start_index,
                          SecurityView entries) {
  // Every check comes before the first write, so a failed call leaves the ACL as it was.
  auto offsets = entry_offsets(acl);
  if (!offsets || !valid_acl_revision(revision)) return Err(ERROR_INVALID_PARAMETER);
  // Count and check the entries being added.
  std::size_t added = 0;
  // The bytes may hold several entries in a row, and they must divide exactly into entries: a
  // leftover tail too short for a header is an error.
  for (std::size_t offset = 0; offset < entries.size(); ++added) {
    if (offset + 4 > entries.size()) return Err(ERROR_INVALID_PARAMETER);
    std::size_t entry_size = read16(&entries[offset + 2]);
    if (entry_size < 4 || offset + entry_size > entries.size()) return Err(ERROR_INVALID_PARAMETER);
    offset += entry_size;
  }
  std::size_t in_use = bytes_in_use(acl, *offsets);
  std::size_t size = read16(&acl[2]);
  // The room is what the header declares, not the length of the vector, and the ACL is never
  // enlarged here. InitializeAcl must have been given enough for all that is to be added.
  if (in_use + entries.size() > size) return Err(ERROR_ALLOTTED_SPACE_EXCEEDED);
  std::size_t count = offsets->size();
  std::size_t at = start_index >= count ? in_use : (*offsets)[start_index];
  // The tail moves up over itself, so it has to be copied from its end. Inserting 20 bytes at
  // index 1 of two 20-byte entries moves bytes 28 to 47 to 48 to 67 and frees 28 for the new
  // entry.
  std::copy_backward(acl.begin() + at, acl.begin() + in_use, acl.begin() + in_use + entries.size());
  std::copy(entries.begin(), entries.end(), acl.begin() + at);
  write16(&acl[4], static_cast<WORD>(count + added));
  // Adding a newer entry kind raises the revision, as Windows does.
  if (revision > acl[0]) acl[0] = static_cast<BYTE>(revision);
  return {};
}

}  // namespace

Win32Result<SecurityBuffer> InitializeAcl(DWORD length, DWORD revision) {
  QM_WIN32_FAULT("InitializeAcl");
  return noted_error(initialize_acl(length, revision));
}

Win32Result<void> AddAce(SecurityBuffer& acl, DWORD revision, DWORD start_index,
                         SecurityView entries) {
  QM_WIN32_FAULT("AddAce");
  return noted_error(add_ace(acl, revision, start_index, entries));
}

Win32Result<void> AddAccessAllowedAceEx(SecurityBuffer& acl, DWORD revision, DWORD flags,
                                        ACCESS_MASK mask, SecurityView sid) {
  QM_WIN32_FAULT("AddAccessAllowedAceEx");
  return noted_error(add_simple_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid));
}

Win32Result<void> AddAccessDeniedAceEx(SecurityBuffer& acl, DWORD revision, DWORD flags,
                                       ACCESS_MASK mask, SecurityView sid) {
  QM_WIN32_FAULT("AddAccessDeniedAceEx");
  return noted_error(add_simple_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid));
}

namespace {

// The SID a trustee names.
Win32Result<SecurityBuffer> trustee_sid(const TRUSTEE_W& trustee) {
  if (trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE) return Err(ERROR_INVALID_PARAMETER);
  if (trustee.TrusteeForm == TRUSTEE_IS_SID) {
    auto sid = sid_prefix(trustee.Sid);
    if (!sid) return Err(ERROR_INVALID_SID);
    // The SID is copied, so the result does not depend on how long the trustee's memory lives.
    return SecurityBuffer(sid->begin(), sid->end());
  }
  if (trustee.TrusteeForm != TRUSTEE_IS_NAME) return Err(ERROR_INVALID_PARAMETER);
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  // The first call passes empty buffers to learn both sizes, so ERROR_INSUFFICIENT_BUFFER is the
  // answer that lets the work go on.
  auto sized = LookupAccountNameW(nullptr, trustee.Name, {}, &sid_size, {}, &domain_size, &use);
  if (sized || sized.error() != ERROR_INSUFFICIENT_BUFFER) {
    // A success without buffers has delivered no SID, so it is reported as an unmapped name; other
    // errors are passed on as they are.
    return Err(sized ? ERROR_NONE_MAPPED : sized.error());
  }
  SecurityBuffer sid(sid_size);
  std::u16string domain(domain_size, u'\0');
  QM_RETURN_IF_ERROR(
      LookupAccountNameW(nullptr, trustee.Name, sid, &sid_size, domain, &domain_size, &use));
  return sid;
}

// Each entry is an owned copy, so masks can change without touching the caller's old ACL. The
// is_new mark serves only the final ordering.
struct WorkingAce {
  SecurityBuffer bytes;
  bool is_new = false;
  BYTE type() const { return bytes[0]; }
  BYTE flags() const { return bytes[1]; }
  bool inherited() const { return (bytes[1] & INHERITED_ACE) != 0; }
  // mask() and sid() rely on this layout, so it must hold before either is used on an entry from
  // the old ACL.
  bool simple() const {
    return (type() == ACCESS_ALLOWED_ACE_TYPE || type() == ACCESS_DENIED_ACE_TYPE) &&
           bytes.size() >= 16;
  }
  SecurityView sid() const { return SecurityView(bytes).subspan(8); }
  ACCESS_MASK mask() const { return read32(&bytes[4]); }
  void set_mask(ACCESS_MASK mask) { write32(&bytes[4], mask); }
};

Win32Result<SecurityBuffer> set_entries_in_acl(std::span<const EXPLICIT_ACCESS_W> entries,
                                               std::optional<SecurityView> old_acl) {
  std::vector<WorkingAce> aces;
  BYTE revision = ACL_REVISION;
  if (old_acl) {
    if (!IsValidAcl(*old_acl)) return Err(ERROR_INVALID_ACL);
    // The old revision is kept because the old entries, whatever their kind, are carried over into
    // the result.
    revision = (*old_acl)[0];
    auto offsets = entry_offsets(*old_acl);
    for (std::size_t offset : *offsets) {
      std::size_t size = read16(&(*old_acl)[offset + 2]);
      auto bytes = old_acl->subspan(offset, size);
      aces.push_back({SecurityBuffer(bytes.begin(), bytes.end()), false});
    }
  }
  // Inherited entries never match, so no access mode can change or remove them.
  auto names = [](const WorkingAce& ace, SecurityView sid) {
    return ace.simple() && !ace.inherited() && EqualSid(ace.sid(), sid);
  };
  for (const EXPLICIT_ACCESS_W& entry : entries) {
    // The trustee is resolved before the mode is looked at, so one that cannot be resolved fails
    // the whole call even under NOT_USED_ACCESS or REVOKE_ACCESS.
    QM_ASSIGN_OR_RETURN(SecurityBuffer sid, trustee_sid(entry.Trustee));
    // INHERITED_ACE is masked out so that a new entry counts as explicit in the matching and
    // ordering below. Other unknown bits are dropped without an error, unlike in add_simple_ace.
    BYTE flags = static_cast<BYTE>(entry.grfInheritance &
                                   (VALID_INHERIT_FLAGS & ~static_cast<DWORD>(INHERITED_ACE)));
    auto add_or_merge = [&](BYTE type) {
      for (WorkingAce& ace : aces) {
        if (names(ace, sid) && ace.type() == type && ace.flags() == flags) {
          // An allowed entry with mask 0x1 granted 0x2 under the same flags becomes 0x3. A merged
          // old entry keeps its place among the old ones, and an entry of the opposite type stays
          // untouched.
          ace.set_mask(ace.mask() | entry.grfAccessPermissions);
          return;
        }
      }
      aces.push_back({make_ace(type, flags, entry.grfAccessPermissions, sid), true});
    };
    switch (entry.grfAccessMode) {
      case NOT_USED_ACCESS:
        break;
      case GRANT_ACCESS:
        add_or_merge(ACCESS_ALLOWED_ACE_TYPE);
        break;
      case DENY_ACCESS:
        add_or_merge(ACCESS_DENIED_ACE_TYPE);
        break;
      case SET_ACCESS:
        // Allowed and denied entries go alike, whatever their flags, including those added by
        // earlier records of this same call. The order of the records therefore matters.
        std::erase_if(aces, [&](const WorkingAce& ace) { return names(ace, sid); });
        aces.push_back(
            {make_ace(ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid), true});
        break;
      case REVOKE_ACCESS:
        std::erase_if(aces, [&](const WorkingAce& ace) { return names(ace, sid); });
        break;
      default:
        return Err(ERROR_INVALID_PARAMETER);
    }
  }
  // Canonical order: explicit denied, explicit allowed (new before old
  // within each), then the inherited entries in their order.
  std::vector<const WorkingAce*> ordered;
  // The list holds pointers into aces, so aces must not grow or shrink from here on.
  auto take = [&](auto&& wanted) {
    for (const WorkingAce& ace : aces) {
      if (wanted(ace)) ordered.push_back(&ace);
    }
  };
  // The returned test captures by value because it outlives the parameters. Whatever is not a
  // denied entry counts with the allowed ones, so explicit entries of other kinds are not lost.
  auto explicit_of = [](BYTE type, bool is_new) {
    return [=](const WorkingAce& ace) {
      return !ace.inherited() && ace.is_new == is_new &&
             (type == ACCESS_DENIED_ACE_TYPE ? ace.type() == ACCESS_DENIED_ACE_TYPE
                                             : ace.type() != ACCESS_DENIED_ACE_TYPE);
    };
  };
  // The five passes do not overlap and together cover every entry, so each one lands in the result
  // exactly once.
  take(explicit_of(ACCESS_DENIED_ACE_TYPE, true));
  take(explicit_of(ACCESS_DENIED_ACE_TYPE, false));
  take(explicit_of(ACCESS_ALLOWED_ACE_TYPE, true));
  take(explicit_of(ACCESS_ALLOWED_ACE_TYPE, false));
  take([](const WorkingAce& ace) { return ace.inherited(); });
  std::size_t total = 8;
  for (const WorkingAce* ace : ordered) total += ace->bytes.size();
  // 0xFFFC is the largest multiple of 4 that the 16-bit size field can hold, so rounding a total
  // that passes cannot exceed it.
  if (total > 0xFFFC) return Err(ERROR_INVALID_PARAMETER);
  QM_ASSIGN_OR_RETURN(SecurityBuffer acl,
                      initialize_acl(static_cast<DWORD>((total + 3) & ~std::size_t{3}), revision));
  for (const WorkingAce* ace : ordered) {
    // The ACL was sized from these same entries, so each append fits.
    QM_RETURN_IF_ERROR(add_ace(acl, revision, MAXDWORD, ace->bytes));
  }
  return acl;
}

}  // namespace

Win32Result<SecurityBuffer> SetEntriesInAclW(std::span<const EXPLICIT_ACCESS_W> entries,
                                             std::optional<SecurityView> old_acl) {
  QM_WIN32_FAULT("SetEntriesInAclW");
  return noted_error(set_entries_in_acl(entries, old_acl));
}

void BuildExplicitAccessWithNameW(EXPLICIT_ACCESS_W* entry, std::u16string_view trustee_name,
                                  ACCESS_MASK permissions, ACCESS_MODE mode, DWORD inheritance) {
  if (!entry) return;
  *entry = EXPLICIT_ACCESS_W{};
  entry->grfAccessPermissions = permissions;
  entry->grfAccessMode = mode;
  entry->grfInheritance = inheritance;
  entry->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  // The text is not copied: it must stay alive until the entry has been used.
  entry->Trustee.Name = trustee_name;
}

Win32Result<SecurityBuffer> BuildSecurityDescriptorW(const TRUSTEE_W* owner, const TRUSTEE_W* group,
                                                     std::span<const EXPLICIT_ACCESS_W> access,
                                                     std::span<const EXPLICIT_ACCESS_W> audit,
                                                     std::optional<SecurityView> old_descriptor) {
  QM_WIN32_FAULT("BuildSecurityDescriptorW");
  // The lambda gives the early returns of the macros a single way out, through noted_error.
  return noted_error([&]() -> Win32Result<SecurityBuffer> {
    if (!audit.empty()) return Err(ERROR_NOT_SUPPORTED);
    AbsoluteSecurityDescriptor absolute;
    if (old_descriptor) {
      QM_ASSIGN_OR_RETURN(absolute, make_absolute(*old_descriptor));
    }
    if (owner) {
      QM_ASSIGN_OR_RETURN(SecurityBuffer sid, trustee_sid(*owner));
      absolute.Owner = std::move(sid);
    }
    if (group) {
      QM_ASSIGN_OR_RETURN(SecurityBuffer sid, trustee_sid(*group));
      absolute.Group = std::move(sid);
    }
    if (!access.empty()) {
      std::optional<SecurityView> old_dacl;
      // An old descriptor without a DACL, or with a NULL one, leaves this absent, and the new
      // entries are then applied to an empty list.
      if (absolute.Dacl) old_dacl = SecurityView(*absolute.Dacl);
      QM_ASSIGN_OR_RETURN(SecurityBuffer dacl, set_entries_in_acl(access, old_dacl));
      absolute.Dacl = std::move(dacl);
      // The other control bits of the old descriptor stay; this one marks the DACL as present even
      // where the old descriptor had none.
      absolute.Control |= SE_DACL_PRESENT;
    }
    return make_self_relative(absolute);
  }());
}

Win32Result<void> BuildSecurityDescriptorW(const TRUSTEE_W* owner, const TRUSTEE_W* group,
                                           std::span<const EXPLICIT_ACCESS_W> access,
                                           std::span<const EXPLICIT_ACCESS_W> audit,
                                           std::optional<SecurityView> old_descriptor, DWORD* size,
                                           void** new_descriptor) {
  // The descriptor is built before the output pointers are checked, so a build error is reported
  // ahead of a null pointer. Neither output is written on failure.
  QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor,
                      BuildSecurityDescriptorW(owner, group, access, audit, old_descriptor));
  if (!size || !new_descriptor) return noted_error<void>(Err(ERROR_INVALID_PARAMETER));
  QM_ASSIGN_OR_RETURN(HLOCAL block, LocalAlloc(LPTR, descriptor.size()));
  std::memcpy(block, descriptor.data(), descriptor.size());
  *size = static_cast<DWORD>(descriptor.size());
  *new_descriptor = block;
  return {};
}

// An ACL that cannot be read gives an empty one of 8 bytes rather than an error, with the first
// byte kept as revision when there is one.
SecurityBuffer security_detail::explicit_part(SecurityView acl) {
  SecurityBuffer out(8, 0);
  out[0] = acl.size() >= 1 ? acl[0] : ACL_REVISION;
  WORD count = 0;
  if (auto info = acl_size_information(acl)) {
    for (DWORD i = 0; i < info->AceCount; ++i) {
      // The result is dereferenced unchecked because acl_size_information has already walked every
      // entry up to the count.
      const BYTE* ace = *ace_at(acl, i);
      if (ace[1] & INHERITED_ACE) continue;
      out.insert(out.end(), ace, ace + read16(ace + 2));
      ++count;
    }
  }
  write16(&out[2], static_cast<WORD>(out.size()));
  write16(&out[4], count);
  return out;
}

SecurityBuffer security_detail::map_generic_entries(SecurityView acl,
                                                    const GENERIC_MAPPING& mapping) {
  constexpr ACCESS_MASK kGeneric = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
  constexpr BYTE kInheritance =
      OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;
  auto info = acl_size_information(acl);
  // An ACL that cannot be walked is handed back byte for byte, with nothing mapped.
  if (!info) return SecurityBuffer(acl.begin(), acl.end());
  // Copying the header keeps the revision; its size and count are still the old ones until they
  // are rewritten at the end.
  SecurityBuffer out(acl.begin(), acl.begin() + 8);
  WORD count = 0;
  for (DWORD i = 0; i < info->AceCount; ++i) {
    const BYTE* ace = *ace_at(acl, i);
    const WORD size = read16(ace + 2);
    // An offset is kept instead of a pointer because a later insert may move the buffer. The
    // source pointer stays good, since it points into the input.
    const std::size_t at = out.size();
    out.insert(out.end(), ace, ace + size);
    ++count;
    const BYTE type = ace[0], flags = ace[1];
    // Entries only passed on keep their generic rights for the objects below.
    if ((type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) || size < 8 ||
        (flags & INHERIT_ONLY_ACE)) {
      continue;
    }
    const ACCESS_MASK mask = read32(ace + 4);
    write32(&out[at + 4], MapGenericMask(mask, mapping));
    // An inheritable entry with generic rights is stored as two: the entry
    // for the object itself, its rights mapped and no inheritance flag, then
    // an inherit-only copy that passes the generic rights on (Remarks of
    // CreatePrivateObjectSecurityEx; "ACE Inheritance Rules" in the access
    // control documentation).
    if ((flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) && (mask & kGeneric)) {
      // INHERITED_ACE is not among the cleared bits, so an inherited entry stays marked as one.
      // Flags of 0x03 become 0x00 here and 0x0B on the copy.
      out[at + 1] = flags & ~kInheritance;
      // The copy is taken from the source again, not from the output, so its generic rights are
      // still unmapped.
      out.insert(out.end(), ace, ace + size);
      out[out.size() - size + 1] = flags | INHERIT_ONLY_ACE;
      ++count;
    }
  }
  write16(&out[2], static_cast<WORD>(out.size()));
  write16(&out[4], count);
  return out;
}

}  // namespace quillmere::win32
