// How Windows gives file objects their descriptors: inheritance at creation,
// the generic mapping of file rights, and the default of unrecorded objects.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "win32/security_internal.h"
#include "win32/standin/file_host.h"
#include "win32/standin/security_records.h"
#include "win32/standin/security_store.h"
#include "win32/standin/token.h"

namespace quillmere::win32::standin {

using namespace security_detail;

namespace {

constexpr ACCESS_MASK kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// The layer's own SIDs are parsed without the call's fault point: a fault a
// test arms on ConvertStringSidToSidW is meant for the caller's uses.
SecurityBuffer sid_of(std::u16string_view text) { return *parse_sid_text(text); }

struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  SecurityBuffer sid;
};

// The allowed and denied entries of an ACL (other kinds are not kept).
std::vector<Ace> entries_of(SecurityView acl) {
  std::vector<Ace> aces;
  auto info = acl_size_information(acl);
  if (!info) return aces;
  for (DWORD i = 0; i < info->AceCount; ++i) {
    const BYTE* ace = *ace_at(acl, i);
    WORD size = read16(ace + 2);
    if ((ace[0] != ACCESS_ALLOWED_ACE_TYPE && ace[0] != ACCESS_DENIED_ACE_TYPE) || size < 16)
      continue;
    auto sid = sid_prefix(SecurityView(ace + 8, size - 8u));
    if (!sid) continue;
    aces.push_back({ace[0], ace[1], read32(ace + 4), SecurityBuffer(sid->begin(), sid->end())});
  }
  return aces;
}

SecurityBuffer acl_of(const std::vector<Ace>& aces) {
  std::size_t size = 8;
  for (const Ace& ace : aces) size += 8 + ace.sid.size();
  SecurityBuffer acl(size, 0);
  acl[0] = ACL_REVISION;
  write16(&acl[2], static_cast<WORD>(size));
  write16(&acl[4], static_cast<WORD>(aces.size()));
  std::size_t at = 8;
  for (const Ace& ace : aces) {
    acl[at] = ace.type;
    acl[at + 1] = ace.flags;
    write16(&acl[at + 2], static_cast<WORD>(8 + ace.sid.size()));
    write32(&acl[at + 4], ace.mask);
    std::copy(ace.sid.begin(), ace.sid.end(), acl.begin() + at + 8);
    at += 8 + ace.sid.size();
  }
  return acl;
}

std::vector<Ace> inherited_aces(SecurityView parent_dacl, bool is_directory, SecurityView owner,
                                SecurityView group) {
  static const SecurityBuffer creator_owner = sid_of(kCreatorOwnerSid);
  static const SecurityBuffer creator_group = sid_of(kCreatorGroupSid);
  std::vector<Ace> out;
  // The form of an entry that applies to the child itself.
  auto effective = [&](const Ace& ace) {
    Ace result{ace.type, INHERITED_ACE, MapGenericMask(ace.mask, kFileGenericMapping), ace.sid};
    if (EqualSid(ace.sid, creator_owner)) result.sid.assign(owner.begin(), owner.end());
    if (EqualSid(ace.sid, creator_group)) result.sid.assign(group.begin(), group.end());
    return result;
  };
  for (const Ace& ace : entries_of(parent_dacl)) {
    BYTE inherit = ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    bool no_propagate = (ace.flags & NO_PROPAGATE_INHERIT_ACE) != 0;
    if (!is_directory) {
      if (ace.flags & OBJECT_INHERIT_ACE) out.push_back(effective(ace));
      continue;
    }
    if (ace.flags & CONTAINER_INHERIT_ACE) {
      if (no_propagate) {
        out.push_back(effective(ace));
      } else if ((ace.mask & kGenericBits) || EqualSid(ace.sid, creator_owner) ||
                 EqualSid(ace.sid, creator_group)) {
        // Windows splits such an entry: one for the child, with the rights
        // mapped and the creator named, and one passed on unchanged.
        out.push_back(effective(ace));
        out.push_back({ace.type, static_cast<BYTE>(inherit | INHERIT_ONLY_ACE | INHERITED_ACE),
                       ace.mask, ace.sid});
      } else {
        out.push_back({ace.type, static_cast<BYTE>(inherit | INHERITED_ACE), ace.mask, ace.sid});
      }
    } else if ((ace.flags & OBJECT_INHERIT_ACE) && !no_propagate) {
      // Passed on to the files below only.
      out.push_back({ace.type,
                     static_cast<BYTE>(OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE),
                     ace.mask, ace.sid});
    }
  }
  return out;
}

// Entries given for the object itself, as Windows stores them
// (map_generic_entries).
std::vector<Ace> mapped_explicit(const std::vector<Ace>& aces) {
  return entries_of(map_generic_entries(acl_of(aces), kFileGenericMapping));
}

}  // namespace

std::string directory_holding(const std::string& host_path) {
  std::string parent = parent_of(host_path);
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(parent, error);
  return error ? parent : real.string();
}

SecurityBuffer inherited_entries(SecurityView parent_dacl, bool is_directory, SecurityView owner,
                                 SecurityView group) {
  return acl_of(inherited_aces(parent_dacl, is_directory, owner, group));
}

namespace {

// The descriptors below with `user` as the current user's SID, which a walk
// up a chain finds once.
SecurityBuffer root_default_for(const SecurityBuffer& user) {
  AbsoluteSecurityDescriptor sd;
  sd.Control = SE_DACL_PRESENT;
  sd.Owner = user;
  sd.Group = current_primary_group_sid();
  BYTE both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  sd.Dacl = acl_of({{ACCESS_ALLOWED_ACE_TYPE, both, FILE_ALL_ACCESS, sid_of(kLocalSystemSid)},
                    {ACCESS_ALLOWED_ACE_TYPE, both, FILE_ALL_ACCESS, sid_of(kAdministratorsSid)},
                    {ACCESS_ALLOWED_ACE_TYPE, both, FILE_ALL_ACCESS, user}});
  return *make_self_relative(sd);
}

Win32Result<SecurityBuffer> descriptor_below(std::optional<SecurityView> parent,
                                             std::optional<SecurityView> creator, bool is_directory,
                                             const SecurityBuffer& user) {
  AbsoluteSecurityDescriptor given;
  if (creator) {
    QM_ASSIGN_OR_RETURN(given, make_absolute(*creator));
  }
  AbsoluteSecurityDescriptor sd;
  sd.Owner = given.Owner ? *given.Owner : user;
  sd.Group = given.Group ? *given.Group : current_primary_group_sid();
  std::vector<Ace> inherited;
  if (parent) {
    QM_ASSIGN_OR_RETURN(auto parent_dacl, descriptor_dacl(*parent));
    if (parent_dacl.present && parent_dacl.dacl) {
      inherited = inherited_aces(*parent_dacl.dacl, is_directory, *sd.Owner, *sd.Group);
    }
  }
  sd.Control = SE_DACL_PRESENT;
  if (given.Control & SE_DACL_PRESENT) {
    if (!given.Dacl) {
      // A NULL DACL stays one.
    } else if (given.Control & SE_DACL_PROTECTED) {
      sd.Control |= SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
      sd.Dacl = acl_of(mapped_explicit(entries_of(*given.Dacl)));
    } else {
      std::vector<Ace> aces = mapped_explicit(entries_of(*given.Dacl));
      aces.insert(aces.end(), inherited.begin(), inherited.end());
      sd.Control |= SE_DACL_AUTO_INHERITED;
      sd.Dacl = acl_of(aces);
    }
  } else if (!inherited.empty()) {
    sd.Control |= SE_DACL_AUTO_INHERITED;
    sd.Dacl = acl_of(inherited);
  } else {
    // Nothing to inherit: the token's default DACL.
    sd.Dacl = acl_of({{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, *sd.Owner},
                      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, sid_of(kLocalSystemSid)}});
  }
  return make_self_relative(sd);
}

}  // namespace

SecurityBuffer root_default_descriptor() { return root_default_for(current_user_sid()); }

Win32Result<SecurityBuffer> new_object_descriptor(std::optional<SecurityView> parent,
                                                  std::optional<SecurityView> creator,
                                                  bool is_directory,
                                                  std::optional<SecurityView> owner) {
  if (owner) {
    return descriptor_below(parent, creator, is_directory,
                            SecurityBuffer(owner->begin(), owner->end()));
  }
  return descriptor_below(parent, creator, is_directory, current_user_sid());
}

bool grants_only_owner(SecurityView descriptor) {
  auto owner = descriptor_owner(descriptor);
  auto dacl = descriptor_dacl(descriptor);
  if (!owner || !dacl || !dacl->present || !dacl->dacl) return false;
  static const SecurityBuffer owner_rights = sid_of(kOwnerRightsSid);
  static const SecurityBuffer system = sid_of(kLocalSystemSid);
  static const SecurityBuffer administrators = sid_of(kAdministratorsSid);
  SecurityBuffer user = current_user_sid();
  for (const Ace& ace : entries_of(*dacl->dacl)) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || (ace.flags & INHERIT_ONLY_ACE)) continue;
    bool owner_side = (owner->sid && EqualSid(ace.sid, *owner->sid)) ||
                      EqualSid(ace.sid, owner_rights) || EqualSid(ace.sid, user) ||
                      EqualSid(ace.sid, system) || EqualSid(ace.sid, administrators);
    if (!owner_side) return false;
  }
  return true;
}

ACCESS_MASK granted_rights(SecurityView descriptor, ACCESS_MASK desired) {
  return token_granted_access(current_token_record(), descriptor, desired, kFileGenericMapping);
}

namespace {

// One pass of an access check: the rights the DACL's entries grant to the
// holder of `allowed` (and `denied_too` for deny entries).
ACCESS_MASK check_pass(const std::vector<Ace>& aces, std::optional<SecurityView> owner,
                       const std::vector<SecurityBuffer>& allowed,
                       const std::vector<SecurityBuffer>& denied_too,
                       const GENERIC_MAPPING& mapping) {
  static const SecurityBuffer owner_rights = sid_of(kOwnerRightsSid);
  auto holds = [](const std::vector<SecurityBuffer>& sids, SecurityView sid) {
    return std::any_of(sids.begin(), sids.end(),
                       [&](const SecurityBuffer& mine) { return EqualSid(mine, sid); });
  };
  bool is_owner = owner && holds(allowed, *owner);
  bool owner_rights_entry = std::any_of(
      aces.begin(), aces.end(), [&](const Ace& ace) { return EqualSid(ace.sid, owner_rights); });
  ACCESS_MASK granted = 0, denied = 0;
  if (is_owner && !owner_rights_entry) granted |= READ_CONTROL | WRITE_DAC;
  for (const Ace& ace : aces) {
    bool owner_entry = is_owner && EqualSid(ace.sid, owner_rights);
    ACCESS_MASK mask = MapGenericMask(ace.mask, mapping);
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
      if (owner_entry || holds(allowed, ace.sid)) granted |= mask & ~denied;
    } else if (owner_entry || holds(allowed, ace.sid) || holds(denied_too, ace.sid)) {
      denied |= mask & ~granted;
    }
  }
  return granted;
}

std::vector<SecurityBuffer> sids_of(const std::vector<TokenSid>& entries) {
  std::vector<SecurityBuffer> sids;
  for (const TokenSid& entry : entries) {
    std::u16string text(entry.sid.begin(), entry.sid.end());
    if (auto sid = parse_sid_text(text)) sids.push_back(std::move(*sid));
  }
  return sids;
}

// The SIDs an access check matches for a token, as parsed from its record,
// both ways an administrator's token may hold Administrators: enabled when
// it is elevated, for deny only else. A non-administrator's token has the
// same lists both ways.
struct CheckedSids {
  std::vector<SecurityBuffer> enabled, deny_only;                    // limited
  std::vector<SecurityBuffer> elevated_enabled, elevated_deny_only;  // elevated
  std::vector<SecurityBuffer> restricting;
};

// Kept per thread for the last token seen: checks come one after another
// for the caller's own token, and parsing its SIDs anew for each file or
// pipe open costs more than comparing the record.
struct SidsCache {
  std::optional<TokenRecord> made_for;
  CheckedSids sids;
  ~SidsCache();
};
// Left true by the cache's destructor: a check from late code of the
// thread's exit (an exit handler, another thread_local's destructor) then
// parses into `own` rather than into the destroyed cache.
thread_local bool t_sids_cache_gone = false;
SidsCache::~SidsCache() { t_sids_cache_gone = true; }

const CheckedSids& checked_sids(const TokenRecord& token, CheckedSids& own) {
  thread_local SidsCache cache;
  const bool cached = !t_sids_cache_gone;
  if (cached && cache.made_for && *cache.made_for == token) return cache.sids;
  std::vector<TokenSid> enabled, deny_only;
  (token.user_deny_only ? deny_only : enabled).push_back({token.user, 0});
  for (const TokenSid& group : token.groups) {
    if (group.attributes & SE_GROUP_USE_FOR_DENY_ONLY) {
      deny_only.push_back(group);
    } else if (group.attributes & SE_GROUP_ENABLED) {
      enabled.push_back(group);
    }
  }
  CheckedSids& made = cached ? cache.sids : own;
  made = {sids_of(enabled), sids_of(deny_only), {}, {}, sids_of(token.restricting)};
  made.elevated_enabled = made.enabled;
  made.elevated_deny_only = made.deny_only;
  if (token.administrator) {
    SecurityBuffer administrators = sid_of(kAdministratorsSid);
    made.deny_only.push_back(administrators);
    made.elevated_enabled.push_back(std::move(administrators));
  }
  if (cached) cache.made_for = token;
  return made;
}

}  // namespace

MandatoryLabel mandatory_label(SecurityView descriptor) {
  // "Objects that lack an integrity label are treated as medium" (Mandatory
  // Integrity Control), with no-write-up, the policy a label is given when
  // none is said ("SYSTEM_MANDATORY_LABEL_ACE").
  MandatoryLabel unlabeled{kMediumIntegrity, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP};
  auto sacl = descriptor_sacl(descriptor);
  if (!sacl || !*sacl) return unlabeled;
  auto info = acl_size_information(**sacl);
  if (!info) return unlabeled;
  for (DWORD i = 0; i < info->AceCount; ++i) {
    const BYTE* ace = *ace_at(**sacl, i);
    WORD size = read16(ace + 2);
    // An inherit-only label is for the object's children, not for it.
    if (ace[0] != SYSTEM_MANDATORY_LABEL_ACE_TYPE || (ace[1] & INHERIT_ONLY_ACE) || size < 16) {
      continue;
    }
    // S-1-16-RID: one subauthority, the level.
    auto sid = sid_prefix(SecurityView(ace + 8, size - 8u));
    if (!sid || (*sid)[1] != 1 || (*sid)[7] != kMandatoryLabelAuthority) continue;
    return {read32(sid->data() + 8), read32(ace + 4)};
  }
  return unlabeled;
}

ACCESS_MASK mandatory_label_denied(const TokenRecord& token, SecurityView descriptor,
                                   const GENERIC_MAPPING& mapping) {
  const MandatoryLabel label = mandatory_label(descriptor);
  // Every token is at least medium unless it was lowered, so an object at
  // medium or below asks nothing of the token's own default.
  if (!token.integrity && label.level <= kMediumIntegrity) return 0;
  if (token_integrity(token) >= label.level) return 0;
  // A principal below the object's level "cannot write to the object" under
  // no-write-up, read under no-read-up, execute under no-execute-up
  // ("SYSTEM_MANDATORY_LABEL_ACE structure",
  // https://learn.microsoft.com/en-us/windows/win32/api/winnt/ns-winnt-system_mandatory_label_ace);
  // the check comes before the DACL's ("Mandatory Integrity Control"). The
  // rights are those the object type's generic mapping counts as each.
  ACCESS_MASK denied = 0;
  if (label.policy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) denied |= mapping.GenericWrite;
  if (label.policy & SYSTEM_MANDATORY_LABEL_NO_READ_UP) denied |= mapping.GenericRead;
  if (label.policy & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) denied |= mapping.GenericExecute;
  // READ_CONTROL and SYNCHRONIZE lie in every mapping's read, write and
  // execute alike; the label takes from those only what no-read-up takes.
  if (!(label.policy & SYSTEM_MANDATORY_LABEL_NO_READ_UP)) denied &= ~mapping.GenericRead;
  return denied;
}

ACCESS_MASK token_granted_access(const TokenRecord& token, SecurityView descriptor,
                                 ACCESS_MASK desired, const GENERIC_MAPPING& mapping,
                                 MandatoryCheck mandatory) {
  desired = MapGenericMask(desired, mapping);
  if (mandatory == MandatoryCheck::Applied) {
    desired &= ~mandatory_label_denied(token, descriptor, mapping);
  }
  auto dacl = descriptor_dacl(descriptor);
  if (!dacl) return 0;
  if (!dacl->present || !dacl->dacl) return desired;
  CheckedSids own;
  const CheckedSids& sids = checked_sids(token, own);
  auto owner = descriptor_owner(descriptor);
  std::optional<SecurityView> owner_sid;
  if (owner && owner->sid) owner_sid = *owner->sid;
  std::vector<Ace> aces = entries_of(*dacl->dacl);
  std::erase_if(aces, [](const Ace& ace) { return ace.flags & INHERIT_ONLY_ACE; });
  ACCESS_MASK restricted_out = 0;
  if (!token.restricting.empty()) {
    // A restricted token passes a second check with its restricting SIDs;
    // a write-restricted one for the rights that write only (which those
    // are is the machine's setting, token.h).
    ACCESS_MASK restricted = check_pass(aces, owner_sid, sids.restricting, {}, mapping);
    ACCESS_MASK checked = ~ACCESS_MASK(0);
    if (token.write_restricted) checked = write_restricted_rights(mapping);
    restricted_out = ~(restricted | ~checked);
  }
  auto granted_when = [&](bool elevated) {
    ACCESS_MASK granted =
        elevated
            ? check_pass(aces, owner_sid, sids.elevated_enabled, sids.elevated_deny_only, mapping)
            : check_pass(aces, owner_sid, sids.enabled, sids.deny_only, mapping);
    return granted & ~restricted_out & desired;
  };
  ACCESS_MASK limited = granted_when(false);
  if (!token.administrator) return limited;
  // The elevation, which may take a look at the machine's file, is asked
  // only when the descriptor gives an elevated token something else.
  ACCESS_MASK elevated = granted_when(true);
  if (elevated == limited) return limited;
  return token_elevated(token) ? elevated : limited;
}

Win32Result<SecurityBuffer> effective_descriptor(SecurityRecordSource& records,
                                                 const std::string& host_path,
                                                 const ObjectStamp* unrecorded) {
  // The object and its ancestors, up to the nearest one with a record.
  std::vector<ObjectStamp> chain;
  std::string path = host_path.empty() ? "/" : host_path;
  std::optional<SecurityBuffer> base;
  bool real = false;
  while (true) {
    QM_ASSIGN_OR_RETURN(ObjectStamp stamp, stamp_of_path(path));
    if (chain.empty() && unrecorded && stamp.identity == unrecorded->identity &&
        stamp.birth_ns == unrecorded->birth_ns && stamp.changed_ns == unrecorded->changed_ns) {
      real = true;  // the caller's object, as it found it: no record
    } else {
      QM_ASSIGN_OR_RETURN(std::optional<SecurityBuffer> record,
                          records.find(ObjectRef{stamp, -1, path}));
      if (record) {
        base = std::move(record);
        break;
      }
    }
    if (chain.empty() && several_names(stamp)) {
      // The descriptor belongs to the file, shared by all its names: a
      // change through one is seen through every other, and no name has
      // one of its own (CreateHardLinkW, Remarks). One without a record
      // here cannot follow the folder of whichever name reached it, as a
      // name planted in a folder open to someone would open the file to
      // them: it has what the host root passes down until a descriptor is
      // written for it, through any name.
      return descriptor_below(root_default_for(current_user_sid()), std::nullopt,
                              /*is_directory=*/false, current_user_sid());
    }
    chain.push_back(stamp);
    if (path == "/") break;
    // Above the object itself the path is a real one: no link left in it.
    path = chain.size() == 1 && !real ? directory_holding(path) : parent_of(path);
  }
  if (chain.empty()) return std::move(*base);  // the object's own record
  const SecurityBuffer user = current_user_sid();
  if (!base) {
    base = root_default_for(user);
    chain.pop_back();  // the host root itself has the default
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    QM_ASSIGN_OR_RETURN(
        base, descriptor_below(SecurityView(*base), std::nullopt, it->is_directory, user));
  }
  return std::move(*base);
}

}  // namespace quillmere::win32::standin
