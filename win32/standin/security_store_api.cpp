// The file security calls and the creation and deletion hooks, over the
// security store.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/function_ref.h"
#include "win32/fault.h"
#include "win32/file_security.h"
#include "win32/security_internal.h"
#include "win32/security_test_hooks.h"
#include "win32/standin/file_host.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/kernel_security.h"
#include "win32/standin/path_map.h"
#include "win32/standin/security_hooks.h"
#include "win32/standin/security_records.h"
#include "win32/standin/security_store.h"
#include "win32/standin/test_hooks.h"
#include "win32/standin/token.h"

namespace quillmere::win32 {

using namespace security_detail;

namespace standin {
namespace {

// The host mode bits that let the group and others in.
constexpr mode_t kOthersBits = 077 | S_ISGID;

// True when the descriptor lets only the owner side in of its own: its DACL
// protected from inheritance, or holding no inherited entry. One that carries
// what its parents pass down shows no more than an object without a record,
// and those keep the host mode they have.
bool closes_host_mode(SecurityView descriptor) {
  if (!grants_only_owner(descriptor)) return false;
  auto control = descriptor_control(descriptor);
  if (control && (*control & SE_DACL_PROTECTED)) return true;
  auto dacl = descriptor_dacl(descriptor);
  if (!dacl || !dacl->dacl) return true;
  auto all = acl_size_information(*dacl->dacl);
  auto own = acl_size_information(explicit_part(*dacl->dacl));
  return all && own && all->AceCount == own->AceCount;
}

// The host mode of the object (07777), unless it is a link.
std::optional<mode_t> host_mode_of(int fd, const std::string& host_path) {
  struct stat st{};
  int rc = fd >= 0 ? ::fstat(fd, &st) : ::lstat(host_path.c_str(), &st);
  if (rc != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

void change_host_mode(int fd, const std::string& host_path, mode_t mode) {
  if (fd >= 0) {
    ::fchmod(fd, mode);
  } else {
    ::chmod(host_path.c_str(), mode);
  }
}

// Clears the group and other bits of a new host file when only the owner
// side may use the object, so the host does not grant what Windows would not.
void narrow_host_mode(int fd, const std::string& host_path, SecurityView descriptor) {
  if (!closes_host_mode(descriptor)) return;
  auto mode = host_mode_of(fd, host_path);
  if (mode && (*mode & kOthersBits)) change_host_mode(fd, host_path, *mode & ~kOthersBits);
}

// Fits the host mode to the descriptor a set gave the object: narrowed as
// for a new one, the bits it loses kept beside its record, and given back
// once a later descriptor lets others in again. Best effort: a record that
// cannot keep the bits does not stop the narrowing. True when the record
// changed.
bool fit_host_mode(SecurityRecordSource& records, const ObjectRef& object,
                   SecurityView descriptor) {
  auto mode = host_mode_of(object.fd, object.host_path);
  if (!mode) return false;
  auto kept = records.wider_mode(object);
  bool changed = false;
  if (closes_host_mode(descriptor)) {
    if (!(*mode & kOthersBits)) return false;
    if (kept && *kept == 0) changed = records.keep_wider_mode(object, *mode).value_or(false);
    change_host_mode(object.fd, object.host_path, *mode & ~kOthersBits);
    return changed;
  }
  if (!kept || *kept == 0) return false;
  change_host_mode(object.fd, object.host_path, (*mode & ~kOthersBits) | (*kept & kOthersBits));
  return records.keep_wider_mode(object, 0).value_or(false);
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

// The unprotected form of a DACL under a parent: its explicit entries and
// then what the parent passes down. Every unprotected DACL write rebuilds
// the inherited part so, whatever inherited entries the caller handed in
// (a DACL recorded before a move, say): "Automatic Propagation of
// Inheritable ACEs" (the system "imposes the current inheritance model"
// on each SetSecurityInfo and SetNamedSecurityInfo).
Win32Result<SecurityBuffer> rejoin_parent(SecurityView explicit_acl,
                                          std::optional<SecurityView> parent, bool is_directory,
                                          SecurityView owner, SecurityView group) {
  if (!parent) return SecurityBuffer(explicit_acl.begin(), explicit_acl.end());
  QM_ASSIGN_OR_RETURN(auto parent_dacl, descriptor_dacl(*parent));
  if (!parent_dacl.present || !parent_dacl.dacl) {
    return SecurityBuffer(explicit_acl.begin(), explicit_acl.end());
  }
  SecurityBuffer inherited = inherited_entries(*parent_dacl.dacl, is_directory, owner, group);
  return join_acls(explicit_acl, inherited);
}

// Visits the objects in a directory; links are objects of their own that
// nothing passes through.
Win32Result<void> for_each_child(const std::string& directory,
                                 FunctionRef<Win32Result<void>(const ObjectRef& child)> visit) {
  std::error_code error;
  std::filesystem::directory_iterator it(
      directory, std::filesystem::directory_options::skip_permission_denied, error);
  if (error) return {};
  for (const auto& entry : it) {
    ObjectRef child;
    child.host_path = entry.path().string();
    auto stamp = stamp_of_path(child.host_path);
    if (!stamp || stamp->is_symlink) continue;
    child.stamp = *stamp;
    QM_RETURN_IF_ERROR(visit(child));
  }
  return {};
}

// Carries a directory's new inheritable entries to the objects below it, as
// SetSecurityInfo does: recorded objects with unprotected DACLs are rebuilt
// from their explicit entries; unrecorded ones follow by themselves (but for
// files of several names, which follow no one folder), and the walk goes on
// below them. True when a record changed.
Win32Result<bool> propagate(SecurityRecordSource& records, const std::string& directory,
                            SecurityView directory_sd, int depth) {
  if (depth > 256) return false;
  bool changed = false;
  QM_RETURN_IF_ERROR(for_each_child(directory, [&](const ObjectRef& child) -> Win32Result<void> {
    SecurityBuffer child_sd;
    QM_ASSIGN_OR_RETURN(std::optional<SecurityBuffer> found, records.find(child));
    if (found) {
      QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor abs, make_absolute(*found));
      if (abs.Control & SE_DACL_PROTECTED) return {};  // its subtree keeps inheriting from it
      if (abs.Dacl && abs.Owner && abs.Group) {
        QM_ASSIGN_OR_RETURN(abs.Dacl,
                            rejoin_parent(explicit_part(*abs.Dacl), directory_sd,
                                          child.stamp.is_directory, *abs.Owner, *abs.Group));
        abs.Control |= SE_DACL_AUTO_INHERITED;
      }
      QM_ASSIGN_OR_RETURN(child_sd, make_self_relative(abs));
      QM_ASSIGN_OR_RETURN(bool put, records.put(child, child_sd));
      changed |= put;
    } else if (several_names(child.stamp)) {
      // Its descriptor follows no folder by itself: it is written, and
      // seen through each of its names.
      QM_ASSIGN_OR_RETURN(child_sd, new_object_descriptor(directory_sd, std::nullopt, false));
      QM_ASSIGN_OR_RETURN(bool put, records.put(child, child_sd));
      changed |= put;
    } else {
      QM_ASSIGN_OR_RETURN(
          child_sd, new_object_descriptor(directory_sd, std::nullopt, child.stamp.is_directory));
    }
    if (child.stamp.is_directory) {
      QM_ASSIGN_OR_RETURN(bool below, propagate(records, child.host_path, child_sd, depth + 1));
      changed |= below;
    }
    return {};
  }));
  return changed;
}

Win32Result<ObjectRef> target_of_handle(const Handle& handle, ACCESS_MASK needed) {
  QM_ASSIGN_OR_RETURN(FileObject * file, file_object(handle));
  ACCESS_MASK granted = MapGenericMask(file->access(), kFileGenericMapping);
  if ((granted & needed) != needed) return Err(ERROR_ACCESS_DENIED);
  ObjectRef target;
  target.fd = file->fd();
  QM_ASSIGN_OR_RETURN(target.stamp, stamp_of_fd(file->fd()));
  return target;
}

Win32Result<ObjectRef> target_of_path(std::u16string_view path) {
  QM_ASSIGN_OR_RETURN(HostPath host, resolve_path(path));
  if (host.is_pipe) return Err(ERROR_INVALID_PARAMETER);
  if (!host.exists) return Err(missing_path_error(host));
  ObjectRef target;
  target.host_path = host.path;
  QM_ASSIGN_OR_RETURN(target.stamp, stamp_of_path(host.path));
  if (target.stamp.is_symlink) {
    // Windows opens the object by its name, following a final link, so a
    // query by name tells what a handle of the same open would.
    std::error_code error;
    std::filesystem::path followed = std::filesystem::canonical(host.path, error);
    if (error)
      return Err(error == std::errc::no_such_file_or_directory ? ERROR_FILE_NOT_FOUND
                                                               : error_from_errno(error.value()));
    target.host_path = followed.string();
    QM_ASSIGN_OR_RETURN(target.stamp, stamp_of_path(target.host_path));
  }
  return target;
}

// The host path of an object: for one known by its descriptor, where the
// descriptor is now (wherever a followed link led), else the path it was
// named by. Most objects have a record of their own, which the descriptor
// finds, so this is looked up only by the steps that need a path.
// `from_host`: the path is the one the host gave for the descriptor.
Win32Result<std::string> path_of(const ObjectRef& object, bool* from_host = nullptr) {
  if (object.fd < 0) return object.host_path;
  auto current = host_path_of_fd(object.fd);
  if (current && current->starts_with('/')) {
    if (from_host) *from_host = true;
    return current;
  }
  if (!object.host_path.empty()) return object.host_path;
  return current;
}

Win32Result<SecurityBuffer> current_descriptor(SecurityRecordSource& records,
                                               const ObjectRef& target) {
  QM_ASSIGN_OR_RETURN(std::optional<SecurityBuffer> record, records.find(target));
  if (record) return std::move(*record);
  bool from_host = false;
  QM_ASSIGN_OR_RETURN(std::string path, path_of(target, &from_host));
  // The host's path of an open object has no link in it.
  return effective_descriptor(records, path, from_host ? &target.stamp : nullptr);
}

Win32Result<SecurityBuffer> get_security(const ObjectRef& target,
                                         SECURITY_INFORMATION information) {
  SecurityRecordSource records;
  QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor, current_descriptor(records, target));
  return select_parts(descriptor, information);
}

// The parent's descriptor, or nothing for the host root.
Win32Result<std::optional<SecurityBuffer>> parent_descriptor(SecurityRecordSource& records,
                                                             const std::string& host_path) {
  if (host_path == "/" || host_path.empty()) return std::nullopt;
  return effective_descriptor(records, directory_holding(host_path));
}

// A new name takes the right to add one to its directory (none to check at
// the host root).
Win32Result<void> check_add_right(const std::optional<SecurityBuffer>& parent, bool is_directory) {
  ACCESS_MASK add = is_directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE;
  if (parent && granted_rights(*parent, add) != add) return Err(ERROR_ACCESS_DENIED);
  return {};
}

struct Change {
  SECURITY_INFORMATION information = 0;
  std::optional<SecurityView> owner;
  std::optional<SecurityView> group;
  std::optional<SecurityView> dacl;  // absent with DACL information: a NULL DACL
  WORD dacl_control = 0;             // SetFileSecurityW: the bits as given
  bool low_level = false;            // SetFileSecurityW: no inheritance, no propagation
  bool hooked = true;                // the armed read-back hook meets the new DACL
};

// Gives the unrecorded objects in a directory the descriptors they have
// under its DACL `before`, so that a change that is not carried down (a
// low-level set, a drift) leaves them as they were, as on Windows, where
// each object holds its own.
Win32Result<void> keep_unrecorded_children(SecurityRecordSource& records,
                                           const std::string& directory, SecurityView before) {
  return for_each_child(directory, [&](const ObjectRef& child) -> Win32Result<void> {
    // A file of several names has what it has whatever this directory holds.
    if (several_names(child.stamp)) return {};
    QM_ASSIGN_OR_RETURN(std::optional<SecurityBuffer> found, records.find(child));
    if (found) return {};
    QM_ASSIGN_OR_RETURN(SecurityBuffer kept,
                        new_object_descriptor(before, std::nullopt, child.stamp.is_directory));
    // Best effort: a record the host does not let us write (an object of
    // another host user) must not refuse the set.
    (void)records.put(child, kept);
    return {};
  });
}

// Takes the set lock of the object `object` names and stamps it again under
// the lock: a stamp taken before may be older than a set another process made
// meanwhile, and the records remembered by stamp would then give the
// descriptor from before that set, which this one would write back over it.
// A name that now leads to another object takes that object's lock.
Win32Result<ObjectSetLock> lock_for_set(ObjectRef& object) {
  while (true) {
    QM_ASSIGN_OR_RETURN(ObjectSetLock lock, ObjectSetLock::take(object.stamp.identity));
    QM_ASSIGN_OR_RETURN(ObjectStamp now,
                        object.fd >= 0 ? stamp_of_fd(object.fd) : stamp_of_path(object.host_path));
    bool same = now.identity == object.stamp.identity;
    object.stamp = now;
    if (same) return lock;
  }
}

Win32Result<void> set_security(const ObjectRef& named, const Change& change) {
  for (auto sid : {change.information & OWNER_SECURITY_INFORMATION ? change.owner : std::nullopt,
                   change.information & GROUP_SECURITY_INFORMATION ? change.group : std::nullopt}) {
    if (sid && !IsValidSid(*sid)) return Err(ERROR_INVALID_SID);
  }
  if ((change.information & OWNER_SECURITY_INFORMATION) && !change.owner)
    return Err(ERROR_INVALID_OWNER);
  if ((change.information & DACL_SECURITY_INFORMATION) && change.dacl &&
      !IsValidAcl(*change.dacl)) {
    return Err(ERROR_INVALID_ACL);
  }
  ObjectRef target = named;
  SecurityBuffer result;
  auto apply = [&](SecurityRecordSource& records) -> Win32Result<bool> {
    QM_ASSIGN_OR_RETURN(SecurityBuffer current, current_descriptor(records, target));
    hooks::pause_security_set_after_read();
    QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor abs, make_absolute(current));
    if (change.information & OWNER_SECURITY_INFORMATION) {
      abs.Owner = SecurityBuffer(change.owner->begin(),
                                 change.owner->begin() + GetLengthSid(*change.owner));
    }
    if ((change.information & GROUP_SECURITY_INFORMATION) && change.group) {
      abs.Group = SecurityBuffer(change.group->begin(),
                                 change.group->begin() + GetLengthSid(*change.group));
    }
    bool dacl_changed = false;
    if (change.information & DACL_SECURITY_INFORMATION) {
      dacl_changed = true;
      WORD kept = abs.Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED |
                                  SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ);
      if (change.low_level) {
        abs.Control = kept | SE_DACL_PRESENT |
                      (change.dacl_control &
                       (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ));
        abs.Dacl.reset();
        if (change.dacl) abs.Dacl = map_generic_entries(*change.dacl, kFileGenericMapping);
      } else {
        // Neither flag keeps the object's protection as it is.
        bool is_protected = (abs.Control & SE_DACL_PROTECTED) != 0;
        if (change.information & PROTECTED_DACL_SECURITY_INFORMATION) is_protected = true;
        if (change.information & UNPROTECTED_DACL_SECURITY_INFORMATION) is_protected = false;
        abs.Control = kept | SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED |
                      (is_protected ? SE_DACL_PROTECTED : 0);
        abs.Dacl.reset();
        if (change.dacl) {
          SecurityBuffer mapped = map_generic_entries(*change.dacl, kFileGenericMapping);
          if (is_protected) {
            abs.Dacl = std::move(mapped);
          } else {
            QM_ASSIGN_OR_RETURN(std::string path, path_of(target));
            QM_ASSIGN_OR_RETURN(auto parent, parent_descriptor(records, path));
            std::optional<SecurityView> parent_view;
            if (parent) parent_view = SecurityView(*parent);
            QM_ASSIGN_OR_RETURN(abs.Dacl,
                                rejoin_parent(explicit_part(mapped), parent_view,
                                              target.stamp.is_directory, *abs.Owner, *abs.Group));
          }
        }
      }
      if (change.hooked) {
        QM_RETURN_IF_ERROR(apply_stored_dacl_change(StoredDaclSlot::File, abs.Dacl));
      }
    }
    QM_ASSIGN_OR_RETURN(result, make_self_relative(abs));
    if (dacl_changed && change.low_level && target.stamp.is_directory && result != current) {
      QM_ASSIGN_OR_RETURN(std::string path, path_of(target));
      QM_RETURN_IF_ERROR(keep_unrecorded_children(records, path, current));
    }
    // A set that leaves a record as it is writes nothing. A directory's DACL
    // is carried down even when it stays as it was, as Windows does: what
    // lies below may have left it (a moved-in object keeps what it had).
    QM_ASSIGN_OR_RETURN(bool changed, records.put(target, result));
    changed |= fit_host_mode(records, target, result);
    if (dacl_changed && !change.low_level && target.stamp.is_directory) {
      QM_ASSIGN_OR_RETURN(std::string path, path_of(target));
      QM_ASSIGN_OR_RETURN(bool below, propagate(records, path, result, 0));
      changed |= below;
    }
    return changed;
  };
  // Read and written as one step against every other set of the object.
  QM_ASSIGN_OR_RETURN(ObjectSetLock lock, lock_for_set(target));
  if (kept_in_store(target)) {
    // The store's records change under its lock too.
    QM_RETURN_IF_ERROR(update_security_store([&](SecurityRecords& locked) -> Win32Result<bool> {
      SecurityRecordSource records(&locked);
      QM_ASSIGN_OR_RETURN(bool changed, apply(records));
      return changed;
    }));
  } else {
    SecurityRecordSource records;
    QM_RETURN_IF_ERROR(apply(records));
  }
  return {};
}

Win32Result<void> check_object_type(SE_OBJECT_TYPE type) {
  if (type != SE_FILE_OBJECT) return Err(ERROR_INVALID_PARAMETER);
  return {};
}

// A file's descriptor is in the file store (SE_FILE_OBJECT); another kernel
// object keeps its own (SE_KERNEL_OBJECT, and SE_WINDOW_OBJECT for a
// desktop), null for a file.
Win32Result<KernelObjectSecurity*> check_handle_type(const Handle& handle, SE_OBJECT_TYPE type) {
  if (type != SE_FILE_OBJECT && type != SE_KERNEL_OBJECT && type != SE_WINDOW_OBJECT) {
    return Err(ERROR_INVALID_PARAMETER);
  }
  if (!handle.valid()) return Err(ERROR_INVALID_HANDLE);
  KernelObjectSecurity* kernel = handle.object()->kernel_security();
  if ((type != SE_FILE_OBJECT) != (kernel != nullptr)) return Err(ERROR_INVALID_PARAMETER);
  if (type == SE_WINDOW_OBJECT && !kernel->window_object()) return Err(ERROR_INVALID_PARAMETER);
  return kernel;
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

// The SACL takes the security privilege, which only an elevated token holds,
// to read as to write. No SACL is kept here: a query returns none, a set
// keeps none.
Win32Result<void> check_sacl_privilege(SECURITY_INFORMATION information) {
  if ((information & SACL_SECURITY_INFORMATION) && !current_token_elevated()) {
    return Err(ERROR_PRIVILEGE_NOT_HELD);
  }
  return {};
}

ACCESS_MASK access_to_get(SECURITY_INFORMATION information) {
  return information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                        DACL_SECURITY_INFORMATION)
             ? READ_CONTROL
             : 0;
}

ACCESS_MASK access_to_set(SECURITY_INFORMATION information) {
  ACCESS_MASK needed = 0;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION))
    needed |= WRITE_OWNER;
  if (information & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  return needed;
}

}  // namespace

Win32Result<NewObjectSecurity> prepare_new_object(
    const std::string& host_path, const std::optional<std::vector<std::uint8_t>>& self_relative_sd,
    bool is_directory) {
  NewObjectSecurity prepared;
  prepared.host_mode = is_directory ? 0777 : 0666;
  if (self_relative_sd && !IsValidSecurityDescriptor(*self_relative_sd)) {
    return Err(ERROR_INVALID_SECURITY_DESCR);
  }
  SecurityRecordSource records;
  QM_ASSIGN_OR_RETURN(auto parent, parent_descriptor(records, host_path));
  QM_RETURN_IF_ERROR(check_add_right(parent, is_directory));
  // The owner of a new object is the creating token's default owner, its
  // user here ("Owner of a New Object"), who holds WRITE_DAC on it by that
  // alone. The host user's objects without a descriptor of their own follow
  // their parent and need no record; another user's keep its owner in one.
  const SecurityBuffer user = current_user_sid();
  std::optional<SecurityBuffer> owner = parse_sid_text(
      std::u16string(current_token_record().user.begin(), current_token_record().user.end()));
  if (owner && EqualSid(*owner, user)) owner.reset();
  if (self_relative_sd) {
    QM_ASSIGN_OR_RETURN(auto given, descriptor_owner(*self_relative_sd));
    if (given.sid) QM_RETURN_IF_ERROR(check_new_owner(*given.sid));
  }
  if (!self_relative_sd && !owner) return prepared;
  std::optional<SecurityView> parent_view;
  if (parent) parent_view = SecurityView(*parent);
  std::optional<SecurityView> creator;
  if (self_relative_sd) creator = SecurityView(*self_relative_sd);
  std::optional<SecurityView> owner_view;
  if (owner) owner_view = SecurityView(*owner);
  QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor,
                      new_object_descriptor(parent_view, creator, is_directory, owner_view));
  if (closes_host_mode(descriptor)) prepared.host_mode &= 0700;
  prepared.descriptor = std::move(descriptor);
  return prepared;
}

Win32Result<void> on_file_created(const CreatedFileObject& created,
                                  const NewObjectSecurity& security) {
  if (auto fault = injected_fault("record_file_security")) return Err(*fault);
  if (!security.descriptor) return {};
  ObjectRef object;
  object.fd = created.fd;
  object.host_path = created.host_path;
  if (created.fd >= 0 && created.looked) {
    object.stamp = stamp_of_statx(*created.looked);
  } else {
    QM_ASSIGN_OR_RETURN(
        object.stamp, created.fd >= 0 ? stamp_of_fd(created.fd) : stamp_of_path(created.host_path));
  }
  // On the open descriptor, before any rename: the record moves with the file
  // and is durable with the file's own flush.
  SecurityBuffer descriptor = *security.descriptor;
  QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor stored, make_absolute(descriptor));
  QM_RETURN_IF_ERROR(apply_stored_dacl_change(StoredDaclSlot::File, stored.Dacl));
  QM_ASSIGN_OR_RETURN(descriptor, make_self_relative(stored));
  SecurityRecordSource records;
  QM_RETURN_IF_ERROR(records.put(object, descriptor, /*created=*/true));
  // A set-group-id directory passes its bit down; the mode of the creating
  // call has already closed the object to everyone else.
  narrow_host_mode(created.fd, created.host_path, *security.descriptor);
  return {};
}

namespace {

Win32Result<DWORD> granted_file_access_for(const TokenRecord& token, const std::string& host_path,
                                           int fd, DWORD desired,
                                           const struct statx* looked = nullptr) {
  ObjectRef object;
  object.fd = fd;
  object.host_path = host_path;
  if (fd >= 0 && looked) {
    object.stamp = stamp_of_statx(*looked);
  } else if (fd >= 0) {
    // The object itself, wherever a followed link led (path_of).
    QM_ASSIGN_OR_RETURN(object.stamp, stamp_of_fd(fd));
  } else {
    QM_ASSIGN_OR_RETURN(object.stamp, stamp_of_path(host_path));
  }
  SecurityRecordSource records;
  QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor, current_descriptor(records, object));
  return token_granted_access(token, descriptor, MapGenericMask(desired, kFileGenericMapping),
                              kFileGenericMapping);
}

Win32Result<void> check_access(const TokenRecord& token, const std::string& host_path, int fd,
                               DWORD desired, const struct statx* looked) {
  if (desired == 0) return {};
  ACCESS_MASK wanted = MapGenericMask(desired, kFileGenericMapping);
  QM_ASSIGN_OR_RETURN(DWORD granted, granted_file_access_for(token, host_path, fd, wanted, looked));
  if (granted != wanted) return Err(ERROR_ACCESS_DENIED);
  return {};
}

}  // namespace

Win32Result<void> check_file_access_for(const TokenRecord& token, const std::string& host_path,
                                        int fd, DWORD desired) {
  return check_access(token, host_path, fd, desired, nullptr);
}

Win32Result<void> check_file_access(const std::string& host_path, int fd, DWORD desired,
                                    const struct statx* looked) {
  return check_access(current_token_record(), host_path, fd, desired, looked);
}

Win32Result<DWORD> granted_file_access(const std::string& host_path, int fd, DWORD desired,
                                       const struct statx* looked) {
  return granted_file_access_for(current_token_record(), host_path, fd, desired, looked);
}

Win32Result<void> check_delete_access(const std::string& host_path) {
  if (check_file_access(host_path, -1, DELETE)) return {};
  if (host_path == "/" || host_path.empty()) return Err(ERROR_ACCESS_DENIED);
  return check_file_access(directory_holding(host_path), -1, FILE_DELETE_CHILD);
}

Win32Result<void> check_add_access(const std::string& host_path, bool is_directory) {
  SecurityRecordSource records;
  QM_ASSIGN_OR_RETURN(auto parent, parent_descriptor(records, host_path));
  return check_add_right(parent, is_directory);
}

void on_file_moving(const std::string& from, const std::string& to) {
  // Names in one directory as written need no resolving to tell so.
  if (parent_of(from) == parent_of(to) || directory_holding(from) == directory_holding(to)) return;
  ObjectRef object;
  object.host_path = from;
  auto stamp = stamp_of_path(from);
  if (!stamp) return;
  object.stamp = *stamp;
  // The record written here must not replace one a set in another process
  // writes between the look and the write.
  auto lock = lock_for_set(object);
  if (!lock) return;
  SecurityRecordSource records;
  auto found = records.find(object);
  if (!found || *found) return;
  // Best effort, as a record the host does not let us write (a file of
  // another host user) must not refuse a move that Windows would make.
  if (auto kept = effective_descriptor(records, from)) (void)records.put(object, *kept);
}

void on_file_deleted(const FileIdentity& identity) {
  auto records = read_security_store();
  if (!records || !records->contains(identity)) return;
  (void)update_security_store(
      [&](SecurityRecords& all) -> Win32Result<bool> { return all.erase(identity) > 0; });
}

}  // namespace standin

Win32Result<SecurityBuffer> GetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                            SECURITY_INFORMATION information) {
  QM_WIN32_FAULT("GetSecurityInfo");
  return noted_error([&]() -> Win32Result<SecurityBuffer> {
    QM_ASSIGN_OR_RETURN(standin::KernelObjectSecurity * kernel,
                        standin::check_handle_type(object, type));
    QM_RETURN_IF_ERROR(standin::check_sacl_privilege(information));
    SecurityBuffer descriptor;
    if (kernel) {
      QM_ASSIGN_OR_RETURN(descriptor,
                          standin::get_kernel_object_security(object, *kernel, information));
    } else {
      QM_ASSIGN_OR_RETURN(auto target,
                          standin::target_of_handle(object, standin::access_to_get(information)));
      QM_ASSIGN_OR_RETURN(descriptor, standin::get_security(target, information));
    }
    apply_malformed_entry(descriptor);
    return descriptor;
  }());
}

Win32Result<SecurityBuffer> GetNamedSecurityInfoW(std::u16string_view path, SE_OBJECT_TYPE type,
                                                  SECURITY_INFORMATION information) {
  QM_WIN32_FAULT("GetNamedSecurityInfoW");
  return noted_error([&]() -> Win32Result<SecurityBuffer> {
    QM_RETURN_IF_ERROR(standin::check_object_type(type));
    QM_RETURN_IF_ERROR(standin::check_sacl_privilege(information));
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_path(path));
    QM_RETURN_IF_ERROR(
        standin::check_file_access(target.host_path, -1, standin::access_to_get(information)));
    return standin::get_security(target, information);
  }());
}

Win32Result<void> SetSecurityInfo(const Handle& object, SE_OBJECT_TYPE type,
                                  SECURITY_INFORMATION information,
                                  std::optional<SecurityView> owner,
                                  std::optional<SecurityView> group,
                                  std::optional<SecurityView> dacl,
                                  std::optional<SecurityView> sacl) {
  QM_WIN32_FAULT("SetSecurityInfo");
  return noted_error([&]() -> Win32Result<void> {
    QM_ASSIGN_OR_RETURN(standin::KernelObjectSecurity * kernel,
                        standin::check_handle_type(object, type));
    QM_RETURN_IF_ERROR(standin::check_sacl_privilege(information));
    if (kernel) {
      standin::KernelSecurityChange change{information, owner, group, dacl, std::nullopt};
      return standin::set_kernel_object_security(object, *kernel, change);
    }
    QM_ASSIGN_OR_RETURN(auto target,
                        standin::target_of_handle(object, standin::access_to_set(information)));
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
    QM_RETURN_IF_ERROR(standin::check_sacl_privilege(information));
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_path(path));
    QM_RETURN_IF_ERROR(
        standin::check_file_access(target.host_path, -1, standin::access_to_set(information)));
    return standin::set_security(target, standin::change_of(information, owner, group, dacl));
  }());
}

namespace standin {
namespace {

Win32Result<void> set_low_level(const ObjectRef& target, const KernelSecurityChange& parts,
                                bool hooked = true) {
  Change change = change_of(parts.information, parts.owner, parts.group, parts.dacl);
  change.low_level = true;
  change.dacl_control = *parts.dacl_control;
  change.hooked = hooked;
  return set_security(target, change);
}

}  // namespace
}  // namespace standin

Win32Result<void> SetFileSecurityW(std::u16string_view path, SECURITY_INFORMATION information,
                                   SecurityView descriptor) {
  QM_WIN32_FAULT("SetFileSecurityW");
  return noted_error([&]() -> Win32Result<void> {
    if (!IsValidSecurityDescriptor(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
    QM_RETURN_IF_ERROR(standin::check_sacl_privilege(information));
    QM_ASSIGN_OR_RETURN(auto target, standin::target_of_path(path));
    QM_RETURN_IF_ERROR(
        standin::check_file_access(target.host_path, -1, standin::access_to_set(information)));
    QM_ASSIGN_OR_RETURN(auto parts, standin::change_of_descriptor(information, descriptor));
    return standin::set_low_level(target, parts);
  }());
}

Win32Result<void> SetKernelObjectSecurity(const Handle& object, SECURITY_INFORMATION information,
                                          SecurityView descriptor) {
  QM_WIN32_FAULT("SetKernelObjectSecurity");
  return noted_error([&]() -> Win32Result<void> {
    if (!IsValidSecurityDescriptor(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
    QM_RETURN_IF_ERROR(standin::check_sacl_privilege(information));
    if (!object.valid()) return Err(ERROR_INVALID_HANDLE);
    QM_ASSIGN_OR_RETURN(auto parts, standin::change_of_descriptor(information, descriptor));
    if (standin::KernelObjectSecurity* kernel = object.object()->kernel_security()) {
      return standin::set_kernel_object_security(object, *kernel, parts);
    }
    QM_ASSIGN_OR_RETURN(auto target,
                        standin::target_of_handle(object, standin::access_to_set(information)));
    return standin::set_low_level(target, parts);
  }());
}

namespace standin {

Win32Result<void> change_file_security(std::u16string_view path, SecurityView descriptor) {
  QM_ASSIGN_OR_RETURN(standin::KernelSecurityChange parts,
                      standin::drift_of_descriptor(descriptor));
  QM_ASSIGN_OR_RETURN(auto target, standin::target_of_path(path));
  return standin::set_low_level(target, parts, false);
}

}  // namespace standin

}  // namespace quillmere::win32
