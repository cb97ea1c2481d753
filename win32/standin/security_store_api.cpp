// The file security calls and the creation and deletion hooks, over the
// security store.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "win32/fault.h"
#include "win32/file_security.h"
#include "win32/security_internal.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/path_map.h"
#include "win32/standin/security_hooks.h"
#include "win32/standin/security_store.h"

namespace quillmere::win32 {

using namespace security_detail;

namespace standin {
namespace {

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Only the parts `information` names, as GetSecurityInfo returns them.
Win32Result<SecurityBuffer> select_parts(SecurityView descriptor, SECURITY_INFORMATION information) {
  QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor full, make_absolute(descriptor));
  AbsoluteSecurityDescriptor out;
  if (information & OWNER_SECURITY_INFORMATION) out.Owner = full.Owner;
  if (information & GROUP_SECURITY_INFORMATION) out.Group = full.Group;
  if (information & DACL_SECURITY_INFORMATION) {
    out.Control = full.Control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED |
                                  SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ);
    out.Dacl = full.Dacl;
  }
  return make_self_relative(out);
}

// Clears the group and other bits of the host file when only the owner side
// may use the object, so the host does not grant what Windows would not.
void narrow_host_mode(int fd, const std::string& host_path, SecurityView descriptor) {
  if (!grants_only_owner(descriptor)) return;
  struct stat st {};
  int rc = fd >= 0 ? ::fstat(fd, &st) : ::lstat(host_path.c_str(), &st);
  if (rc != 0 || S_ISLNK(st.st_mode)) return;
  mode_t narrowed = st.st_mode & 07700 & ~static_cast<mode_t>(S_ISGID);
  if ((st.st_mode & 07777) == narrowed) return;
  if (fd >= 0) {
    ::fchmod(fd, narrowed);
  } else {
    ::chmod(host_path.c_str(), narrowed);
  }
}

// The entries of an ACL in bytes, split by the INHERITED_ACE flag.
SecurityBuffer explicit_part(SecurityView acl) {
  SecurityBuffer out(8, 0);
  out[0] = acl.size() >= 1 ? acl[0] : ACL_REVISION;
  WORD count = 0;
  auto info = acl_size_information(acl);
  if (info) {
    for (DWORD i = 0; i < info->AceCount; ++i) {
      const BYTE* ace = *ace_at(acl, i);
      WORD size = read16(ace + 2);
      if (ace[1] & INHERITED_ACE) continue;
      out.insert(out.end(), ace, ace + size);
      ++count;
    }
  }
  write16(&out[2], static_cast<WORD>(out.size()));
  write16(&out[4], count);
  return out;
}

SecurityBuffer join_acls(SecurityView first, SecurityView second) {
  SecurityBuffer out(first.begin(), first.begin() + 8);
  WORD count = 0;
  for (SecurityView acl : {first, second}) {
    auto info = acl_size_information(acl);
    if (!info) continue;
    out.insert(out.end(), acl.begin() + 8, acl.begin() + info->AclBytesInUse);
    count += static_cast<WORD>(info->AceCount);
  }
  out[0] = ACL_REVISION;
  write16(&out[2], static_cast<WORD>(out.size()));
  write16(&out[4], count);
  return out;
}

SecurityBuffer map_generic_entries(SecurityView acl) {
  SecurityBuffer out(acl.begin(), acl.end());
  auto info = acl_size_information(acl);
  if (!info) return out;
  for (DWORD i = 0; i < info->AceCount; ++i) {
    std::size_t offset = *ace_at(acl, i) - acl.data();
    BYTE type = out[offset];
    if ((type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) &&
        read16(&out[offset + 2]) >= 8 && !(out[offset + 1] & INHERIT_ONLY_ACE)) {
      write32(&out[offset + 4], MapGenericMask(read32(&out[offset + 4]), kFileGenericMapping));
    }
  }
  // Canonical size: the bytes in use.
  out.resize(info->AclBytesInUse);
  write16(&out[2], static_cast<WORD>(out.size()));
  return out;
}

// The unprotected form of a DACL under a parent: its explicit entries and
// then what the parent passes down.
Win32Result<SecurityBuffer> rejoin_parent(SecurityView explicit_acl, std::optional<SecurityView> parent,
                                          bool is_directory, SecurityView owner, SecurityView group) {
  if (!parent) return SecurityBuffer(explicit_acl.begin(), explicit_acl.end());
  QM_ASSIGN_OR_RETURN(auto parent_dacl, descriptor_dacl(*parent));
  if (!parent_dacl.present || !parent_dacl.dacl) {
    return SecurityBuffer(explicit_acl.begin(), explicit_acl.end());
  }
  SecurityBuffer inherited = inherited_entries(*parent_dacl.dacl, is_directory, owner, group);
  return join_acls(explicit_acl, inherited);
}

// Carries a directory's new inheritable entries to the objects below it, as
// SetSecurityInfo does: recorded objects with unprotected DACLs are rebuilt
// from their explicit entries; unrecorded ones follow by themselves, but the
// walk goes on below them.
Win32Result<void> propagate(SecurityRecords& records, const std::string& directory,
                            SecurityView directory_sd, int depth) {
  if (depth > 256) return {};
  std::error_code error;
  std::filesystem::directory_iterator it(
      directory, std::filesystem::directory_options::skip_permission_denied, error);
  if (error) return {};
  for (const auto& entry : it) {
    std::string child = entry.path().string();
    auto stamp = stamp_of_path(child);
    if (!stamp || stamp->is_symlink) continue;
    SecurityBuffer child_sd;
    auto record = records.find(stamp->identity);
    if (const SecurityBuffer* found = find_record(records, *stamp)) {
      QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor abs, make_absolute(*found));
      if (abs.Control & SE_DACL_PROTECTED) continue;  // its subtree keeps inheriting from it
      if (abs.Dacl && abs.Owner && abs.Group) {
        QM_ASSIGN_OR_RETURN(abs.Dacl, rejoin_parent(explicit_part(*abs.Dacl), directory_sd, stamp->is_directory,
                                        *abs.Owner, *abs.Group));
        abs.Control |= SE_DACL_AUTO_INHERITED;
      }
      QM_ASSIGN_OR_RETURN(child_sd, make_self_relative(abs));
      record->second.descriptor = child_sd;
    } else {
      QM_ASSIGN_OR_RETURN(child_sd, new_object_descriptor(directory_sd, std::nullopt, stamp->is_directory));
    }
    if (stamp->is_directory) { QM_RETURN_IF_ERROR(propagate(records, child, child_sd, depth + 1)); }
  }
  return {};
}

bool has_records_below(const SecurityRecords& records, const ObjectStamp& directory) {
  for (const auto& [identity, record] : records) {
    if (identity != directory.identity && identity.volume_serial == directory.identity.volume_serial) {
      return true;
    }
  }
  return false;
}

// What an object is, for the calls that work on it.
struct Target {
  std::string host_path;
  ObjectStamp stamp;
  int fd = -1;
};

Win32Result<Target> target_of_handle(const Handle& handle, ACCESS_MASK needed) {
  QM_ASSIGN_OR_RETURN(FileObject* file, file_object(handle));
  ACCESS_MASK granted = MapGenericMask(file->access(), kFileGenericMapping);
  if (!(granted & MAXIMUM_ALLOWED) && (granted & needed) != needed) return Err(ERROR_ACCESS_DENIED);
  Target target;
  target.fd = file->fd();
  QM_ASSIGN_OR_RETURN(target.host_path, host_path_of(handle));
  QM_ASSIGN_OR_RETURN(target.stamp, stamp_of_fd(file->fd()));
  return target;
}

Win32Result<Target> target_of_path(std::u16string_view path) {
  QM_ASSIGN_OR_RETURN(HostPath host, resolve_path(path));
  if (host.is_pipe) return Err(ERROR_INVALID_PARAMETER);
  if (!host.exists) return Err(missing_path_error(host));
  Target target;
  target.host_path = host.path;
  QM_ASSIGN_OR_RETURN(target.stamp, stamp_of_path(host.path));
  return target;
}

Win32Result<SecurityBuffer> current_descriptor(const SecurityRecords& records, const Target& target) {
  if (const SecurityBuffer* record = find_record(records, target.stamp)) return *record;
  return effective_descriptor(records, target.host_path);
}

Win32Result<SecurityBuffer> get_security(const Target& target, SECURITY_INFORMATION information) {
  QM_ASSIGN_OR_RETURN(SecurityRecords records, read_security_store());
  QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor, current_descriptor(records, target));
  return select_parts(descriptor, information);
}

// The parent's descriptor, or nothing for the host root.
Win32Result<std::optional<SecurityBuffer>> parent_descriptor(const SecurityRecords& records,
                                                             const std::string& host_path) {
  if (host_path == "/" || host_path.empty()) return std::nullopt;
  return effective_descriptor(records, parent_of(host_path));
}

struct Change {
  SECURITY_INFORMATION information = 0;
  std::optional<SecurityView> owner;
  std::optional<SecurityView> group;
  std::optional<SecurityView> dacl;  // absent with DACL information: a NULL DACL
  WORD dacl_control = 0;             // SetFileSecurityW: the bits as given
  bool low_level = false;            // SetFileSecurityW: no inheritance, no propagation
};

Win32Result<void> set_security(const Target& target, const Change& change) {
  for (auto sid : {change.information & OWNER_SECURITY_INFORMATION ? change.owner : std::nullopt,
                   change.information & GROUP_SECURITY_INFORMATION ? change.group : std::nullopt}) {
    if (sid && !IsValidSid(*sid)) return Err(ERROR_INVALID_SID);
  }
  if ((change.information & OWNER_SECURITY_INFORMATION) && !change.owner) return Err(ERROR_INVALID_OWNER);
  if ((change.information & DACL_SECURITY_INFORMATION) && change.dacl && !IsValidAcl(*change.dacl)) {
    return Err(ERROR_INVALID_ACL);
  }
  SecurityBuffer result;
  QM_RETURN_IF_ERROR(update_security_store([&](SecurityRecords& records) -> Win32Result<bool> {
    QM_ASSIGN_OR_RETURN(SecurityBuffer current, current_descriptor(records, target));
    QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor abs, make_absolute(current));
    if (change.information & OWNER_SECURITY_INFORMATION) {
      abs.Owner = SecurityBuffer(change.owner->begin(), change.owner->begin() + GetLengthSid(*change.owner));
    }
    if ((change.information & GROUP_SECURITY_INFORMATION) && change.group) {
      abs.Group = SecurityBuffer(change.group->begin(), change.group->begin() + GetLengthSid(*change.group));
    }
    bool dacl_changed = false;
    if (change.information & DACL_SECURITY_INFORMATION) {
      dacl_changed = true;
      WORD kept = abs.Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED |
                                  SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ);
      if (change.low_level) {
        abs.Control = kept | SE_DACL_PRESENT |
                      (change.dacl_control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED |
                                              SE_DACL_AUTO_INHERIT_REQ));
        abs.Dacl.reset();
        if (change.dacl) abs.Dacl = map_generic_entries(*change.dacl);
      } else {
        // Neither flag keeps the object's protection as it is.
        bool is_protected = (abs.Control & SE_DACL_PROTECTED) != 0;
        if (change.information & PROTECTED_DACL_SECURITY_INFORMATION) is_protected = true;
        if (change.information & UNPROTECTED_DACL_SECURITY_INFORMATION) is_protected = false;
        abs.Control = kept | SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED |
                      (is_protected ? SE_DACL_PROTECTED : 0);
        abs.Dacl.reset();
        if (change.dacl) {
          SecurityBuffer mapped = map_generic_entries(*change.dacl);
          if (is_protected) {
            abs.Dacl = std::move(mapped);
          } else {
            QM_ASSIGN_OR_RETURN(auto parent, parent_descriptor(records, target.host_path));
            std::optional<SecurityView> parent_view;
            if (parent) parent_view = SecurityView(*parent);
            QM_ASSIGN_OR_RETURN(abs.Dacl, rejoin_parent(explicit_part(mapped), parent_view,
                                            target.stamp.is_directory, *abs.Owner, *abs.Group));
          }
        }
      }
    }
    QM_ASSIGN_OR_RETURN(result, make_self_relative(abs));
    records[target.stamp.identity] = SecurityRecord{target.stamp.birth_ns, result};
    if (dacl_changed && !change.low_level && target.stamp.is_directory &&
        has_records_below(records, target.stamp)) {
      QM_RETURN_IF_ERROR(propagate(records, target.host_path, result, 0));
    }
    return true;
  }));
  narrow_host_mode(target.fd, target.host_path, result);
  return {};
}

Win32Result<void> check_object_type(SE_OBJECT_TYPE type) {
  if (type != SE_FILE_OBJECT) return Err(ERROR_INVALID_PARAMETER);
  return {};
}

Change change_of(SECURITY_INFORMATION information, std::optional<SecurityView> owner,
                 std::optional<SecurityView> group, std::optional<SecurityView> dacl) {
  Change change;
  change.information = information;
  change.owner = owner;
  change.group = group;
  change.dacl = dacl;
  return change;
}

ACCESS_MASK access_to_set(SECURITY_INFORMATION information) {
  ACCESS_MASK needed = 0;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
  if (information & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  return needed;
}

}  // namespace

Win32Result<void> on_file_created(const CreatedFileObject& created,
                                  const std::optional<std::vector<std::uint8_t>>& self_relative_sd) {
  // Without a descriptor of its own the object follows its parent: it needs
  // no record.
  if (!self_relative_sd) return {};
  if (!IsValidSecurityDescriptor(*self_relative_sd)) return Err(ERROR_INVALID_SECURITY_DESCR);
  ObjectStamp stamp;
  if (created.fd >= 0) {
    QM_ASSIGN_OR_RETURN(stamp, stamp_of_fd(created.fd));
  } else {
    QM_ASSIGN_OR_RETURN(stamp, stamp_of_path(created.host_path));
  }
  SecurityBuffer result;
  QM_RETURN_IF_ERROR(update_security_store([&](SecurityRecords& records) -> Win32Result<bool> {
    QM_ASSIGN_OR_RETURN(auto parent, parent_descriptor(records, created.host_path));
    std::optional<SecurityView> parent_view;
    if (parent) parent_view = SecurityView(*parent);
    QM_ASSIGN_OR_RETURN(result, new_object_descriptor(parent_view, SecurityView(*self_relative_sd),
                                          created.is_directory));
    records[stamp.identity] = SecurityRecord{stamp.birth_ns, result};
    return true;
  }));
  narrow_host_mode(created.fd, created.host_path, result);
  return {};
}

void on_file_deleted(const FileIdentity& identity) {
  auto records = read_security_store();
  if (!records || !records->contains(identity)) return;
  (void)update_security_store([&](SecurityRecords& all) -> Win32Result<bool> {
    return all.erase(identity) > 0;
  });
}

}  // namespace standin

Win32Result<SecurityBuffer> GetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                            SECURITY_INFORMATION information) {
  QM_WIN32_FAULT("GetSecurityInfo");
  return noted_error([&]() -> Win32Result<SecurityBuffer> {
    QM_RETURN_IF_ERROR(standin::check_object_type(type));
    ACCESS_MASK needed =
        information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)
            ? READ_CONTROL
            : 0;
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_handle(object, needed));
    return standin::get_security(target, information);
  }());
}

Win32Result<SecurityBuffer> GetNamedSecurityInfoW(std::u16string_view path, SE_OBJECT_TYPE type,
                                                  SECURITY_INFORMATION information) {
  QM_WIN32_FAULT("GetNamedSecurityInfoW");
  return noted_error([&]() -> Win32Result<SecurityBuffer> {
    QM_RETURN_IF_ERROR(standin::check_object_type(type));
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_path(path));
    return standin::get_security(target, information);
  }());
}

Win32Result<void> SetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                  SECURITY_INFORMATION information, std::optional<SecurityView> owner,
                                  std::optional<SecurityView> group, std::optional<SecurityView> dacl,
                                  std::optional<SecurityView> sacl) {
  QM_WIN32_FAULT("SetSecurityInfo");
  return noted_error([&]() -> Win32Result<void> {
    QM_RETURN_IF_ERROR(standin::check_object_type(type));
    if (information & SACL_SECURITY_INFORMATION) return Err(ERROR_PRIVILEGE_NOT_HELD);
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_handle(object, standin::access_to_set(information)));
    return standin::set_security(target, standin::change_of(information, owner, group, dacl));
  }());
}

Win32Result<void> SetNamedSecurityInfoW(std::u16string_view path, SE_OBJECT_TYPE type,
                                        SECURITY_INFORMATION information,
                                        std::optional<SecurityView> owner,
                                        std::optional<SecurityView> group,
                                        std::optional<SecurityView> dacl,
                                        std::optional<SecurityView> sacl) {
  QM_WIN32_FAULT("SetNamedSecurityInfoW");
  return noted_error([&]() -> Win32Result<void> {
    QM_RETURN_IF_ERROR(standin::check_object_type(type));
    if (information & SACL_SECURITY_INFORMATION) return Err(ERROR_PRIVILEGE_NOT_HELD);
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_path(path));
    return standin::set_security(target, standin::change_of(information, owner, group, dacl));
  }());
}

Win32Result<void> SetFileSecurityW(std::u16string_view path, SECURITY_INFORMATION information,
                                   SecurityView descriptor) {
  QM_WIN32_FAULT("SetFileSecurityW");
  return noted_error([&]() -> Win32Result<void> {
    if (!IsValidSecurityDescriptor(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
    if (information & SACL_SECURITY_INFORMATION) return Err(ERROR_PRIVILEGE_NOT_HELD);
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_path(path));
    standin::Change change;
    change.information = information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION);
    change.low_level = true;
    QM_ASSIGN_OR_RETURN(auto owner, security_detail::descriptor_owner(descriptor));
    QM_ASSIGN_OR_RETURN(auto group, security_detail::descriptor_group(descriptor));
    QM_ASSIGN_OR_RETURN(auto dacl, security_detail::descriptor_dacl(descriptor));
    change.owner = owner.sid;
    change.group = group.sid;
    if (dacl.present) change.dacl = dacl.dacl;
    change.dacl_control = *security_detail::descriptor_control(descriptor);
    return standin::set_security(target, change);
  }());
}

}  // namespace quillmere::win32
