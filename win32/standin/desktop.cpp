// Desktops in the stand-in: one state file per name of the window station
// ("<machine root>/desktop/<digest>.desktop", holding the descriptor). Every
// open desktop handle, in any process, holds a shared lock on the file's
// first byte; a file that nobody holds is a desktop that no longer exists,
// and the last holder takes its name away (the file is kept for a later
// desktop).
#include "win32/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/hex.h"
#include "base/native_string.h"
#include "base/sha256.h"
#include "win32/fault.h"
#include "win32/security_internal.h"
#include "win32/standin/file_host.h"
#include "win32/standin/kept_file.h"
#include "win32/standin/kernel_object.h"
#include "win32/standin/kernel_security.h"
#include "win32/standin/machine_root.h"
#include "win32/standin/machine_settings.h"
#include "win32/standin/ofd_lock.h"
#include "win32/standin/path_map.h"
#include "win32/standin/token.h"
#include "win32/standin/window_station.h"

namespace quillmere::win32 {
namespace standin {
namespace {

constexpr off_t kHolderByte = 0;
// Taken to read (shared) or write (exclusive) the descriptor, and by a
// creator or the last holder while they decide whether the desktop exists.
constexpr off_t kStateByte = 1;

// Holds a lock byte for a scope.
class ByteLock {
 public:
  ByteLock(int fd, short type) : fd_(fd) { set_lock(fd_, type, kStateByte, 1, true); }
  ~ByteLock() { set_lock(fd_, F_UNLCK, kStateByte, 1, false); }
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

 private:
  int fd_;
};

Win32Result<SecurityBuffer> read_descriptor_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(error_from_errno(errno));
  SecurityBuffer descriptor(std::size_t(st.st_size));
  if (::pread(fd, descriptor.data(), descriptor.size(), 0) != ssize_t(descriptor.size()) ||
      !IsValidSecurityDescriptor(descriptor)) {
    return Err(ERROR_INVALID_SECURITY_DESCR);
  }
  return descriptor;
}

// Written over the old content, then cut to size: a file truncated to
// nothing and written again is flushed by ext4 when it is closed (its guard
// for files replaced in place), which made the last close of every desktop
// wait for the disk.
Win32Result<void> write_descriptor_of(int fd, SecurityView descriptor) {
  if (::pwrite(fd, descriptor.data(), descriptor.size(), 0) != ssize_t(descriptor.size()) ||
      ::ftruncate(fd, off_t(descriptor.size())) != 0) {
    return Err(error_from_errno(errno));
  }
  return {};
}

// The last holder of a desktop, and the next creator after holders that
// died, remove its name; the file is kept for a later desktop when a kept
// name is free.
void remove_if_abandoned(int fd, const std::string& path) {
  ByteLock deciding(fd, F_WRLCK);
  if (held_elsewhere(fd, kHolderByte) || !still_named(fd, path)) return;
  keep_or_remove(path);
}

class DesktopObject final : public KernelObject, public KernelObjectSecurity {
 public:
  // Takes `fd`, which holds the holder byte.
  DesktopObject(int fd, std::string path, ACCESS_MASK access)
      : fd_(fd), path_(std::move(path)), access_(access) {}
  ~DesktopObject() override {
    set_lock(fd_, F_UNLCK, kHolderByte, 1, false);
    remove_if_abandoned(fd_, path_);
    ::close(fd_);
  }
  DesktopObject(const DesktopObject&) = delete;
  DesktopObject& operator=(const DesktopObject&) = delete;

  KernelObjectSecurity* kernel_security() override { return this; }
  bool window_object() const override { return true; }
  ACCESS_MASK granted_access() const override { return access_; }
  const GENERIC_MAPPING& generic_mapping() const override { return kDesktopGenericMapping; }
  Win32Result<SecurityBuffer> read_descriptor() override {
    ByteLock reading(fd_, F_RDLCK);
    return read_descriptor_of(fd_);
  }
  Win32Result<void> update_descriptor(
      FunctionRef<Win32Result<SecurityBuffer>(SecurityView current)> edit) override {
    // The byte lock orders processes and other handles; two threads of this
    // handle share its open file, whose lock does not keep them apart.
    std::lock_guard updating(update_mutex_);
    ByteLock writing(fd_, F_WRLCK);
    QM_ASSIGN_OR_RETURN(SecurityBuffer current, read_descriptor_of(fd_));
    QM_ASSIGN_OR_RETURN(SecurityBuffer next, edit(current));
    return write_descriptor_of(fd_, next);
  }

 private:
  int fd_;
  std::string path_;
  ACCESS_MASK access_;
  std::mutex update_mutex_;
};

// Removes the files of desktops whose holders all ended without closing
// them (processes that died): the names are drawn at random, so nobody
// would take them again.
void remove_abandoned(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return;
  while (dirent* entry = ::readdir(listing)) {
    std::string path = directory + "/" + entry->d_name;
    if (!std::string_view(entry->d_name).ends_with(".desktop")) continue;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    remove_if_abandoned(fd, path);
    ::close(fd);
  }
  ::closedir(listing);
}

Win32Result<std::string> desktop_path(std::u16string_view name) {
  std::u16string key = fold_name(current_window_station() + u"\\" + std::u16string(name));
  QM_ASSIGN_OR_RETURN(std::string directory, machine_state_path("desktop"));
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(error_from_errno(errno));
  }
  remove_abandoned(directory);
  return directory + "/" + sha256_hex(NativeString::from_utf16(key).wtf8()).substr(0, 32) +
         ".desktop";
}

Win32Result<SecurityBuffer> station_descriptor();
Win32Result<ACCESS_MASK> window_object_access(const TokenRecord& token, SecurityView descriptor,
                                              ACCESS_MASK desired, const GENERIC_MAPPING& mapping);

Win32Result<Handle> create_desktop(std::u16string_view name, ACCESS_MASK desired_access,
                                   const SecurityAttributes* security) {
  // "WINSTA_CREATEDESKTOP: Required to create a new desktop object on the
  // window station" (Window Station Security and Access Rights,
  // https://learn.microsoft.com/en-us/windows/win32/winstation/window-station-security-and-access-rights).
  QM_ASSIGN_OR_RETURN(SecurityBuffer station, station_descriptor());
  QM_RETURN_IF_ERROR(window_object_access(current_token_record(), station, WINSTA_CREATEDESKTOP,
                                          kWindowStationGenericMapping));
  QM_ASSIGN_OR_RETURN(std::string path, desktop_path(name));
  ACCESS_MASK access = MapGenericMask(desired_access, kDesktopGenericMapping);
  for (int attempt = 0;; ++attempt) {
    // Taken only while the name is free: an existing desktop keeps its file.
    // A kept file has no holder (it was kept by its last one, and is found
    // only under a desktop's name), so it serves as a new file would.
    if (attempt == 0) (void)take_kept_file(path);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err(error_from_errno(errno));
    auto made = [&]() -> Win32Result<bool> {
      ByteLock deciding(fd, F_WRLCK);
      // The last holder removed this file meanwhile: again, on a new one.
      if (!still_named(fd, path)) return false;
      if (held_elsewhere(fd, kHolderByte)) {
        QM_ASSIGN_OR_RETURN(SecurityBuffer existing, read_descriptor_of(fd));
        ACCESS_MASK wanted = access & MAXIMUM_ALLOWED ? kDesktopGenericMapping.GenericAll : access;
        if ((token_granted_access(current_token_record(), existing, wanted,
                                  kDesktopGenericMapping) &
             wanted) != wanted) {
          return Err(ERROR_ACCESS_DENIED);
        }
        access = wanted;
      } else {
        QM_ASSIGN_OR_RETURN(
            SecurityBuffer descriptor,
            new_kernel_object_descriptor(descriptor_of(security), kDesktopGenericMapping));
        QM_RETURN_IF_ERROR(write_descriptor_of(fd, descriptor));
      }
      if (set_lock(fd, F_RDLCK, kHolderByte, 1, false) != 0) return Err(error_from_errno(errno));
      return true;
    }();
    if (!made || !*made) ::close(fd);
    if (!made) return Err(made.error());
    if (*made) return Handle(std::make_shared<DesktopObject>(fd, path, access), access);
    if (attempt >= 8) return Err(ERROR_BUSY);
  }
}

constexpr char kStationDescriptorFile[] = "window-station.sd";
constexpr char kDefaultDesktopDescriptorFile[] = "default-desktop.sd";

// What the interactive window station and its Default desktop admit before
// anyone changes them: Windows documents only that the interactive logon's
// SID is let in (and its sample gives a client's logon SID access the same
// way, "Starting an Interactive Client Process",
// https://learn.microsoft.com/en-us/previous-versions/aa379608(v=vs.85)), so
// the stand-in gives the host session's logon SID and SYSTEM every right.
Win32Result<SecurityBuffer> default_window_descriptor(ACCESS_MASK all) {
  std::string logon = logon_sid_of(host_user_token_record()).value_or("S-1-5-18");
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%x", unsigned(all));
  std::string sddl = std::string("O:SYD:(A;;") + mask + ";;;SY)(A;;" + mask + ";;;" + logon + ")";
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(NativeString(sddl).to_utf16(),
                                                              SDDL_REVISION_1);
}

// The record of a window object the stand-in does not create (the window
// station, its Default desktop): its descriptor in an attribute of its lock
// file in the machine root (or in a file beside it), the default above until
// a SetSecurityInfo writes one. A station's handle carries its name.
class WindowObjectRecord final : public KernelObject, public KernelObjectSecurity {
 public:
  WindowObjectRecord(const char* file, const GENERIC_MAPPING& mapping, ACCESS_MASK access,
                     std::u16string station_name = {})
      : file_(file), mapping_(mapping), access_(access), name_(std::move(station_name)) {}

  const std::u16string& name() const { return name_; }
  KernelObjectSecurity* kernel_security() override { return this; }
  bool window_object() const override { return true; }
  ACCESS_MASK granted_access() const override { return access_; }
  const GENERIC_MAPPING& generic_mapping() const override { return mapping_; }
  Win32Result<SecurityBuffer> read_descriptor() override {
    QM_ASSIGN_OR_RETURN(std::string path, machine_state_path(file_));
    if (auto held = held_descriptor(path + ".lock")) return checked(std::move(*held));
    if (auto text = read_small_file(path)) {
      SecurityBuffer descriptor(text->size() / 2);
      if (!decode_hex(*text, descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
      return checked(std::move(descriptor));
    }
    return default_window_descriptor(mapping_.GenericAll);
  }
  Win32Result<void> update_descriptor(
      FunctionRef<Win32Result<SecurityBuffer>(SecurityView current)> edit) override {
    QM_ASSIGN_OR_RETURN(std::string path, machine_state_path(file_));
    // One writer at a time across the machine: each edit reads what the
    // last one wrote.
    int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return Err(error_from_errno(errno));
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto done = [&]() -> Win32Result<void> {
      QM_ASSIGN_OR_RETURN(SecurityBuffer current, read_descriptor());
      QM_ASSIGN_OR_RETURN(SecurityBuffer next, edit(current));
      // Windows holds it in memory alone: a window station belongs to its
      // session ("When a window station is created, it is associated with
      // the calling process and assigned to the current session", Window
      // Stations, https://learn.microsoft.com/en-us/windows/win32/winstation/window-stations),
      // so nothing is flushed. An attribute of the lock file is set whole
      // in one call, where a file replaced by a rename makes a new file at
      // each edit; one too large for the host's attributes goes to the
      // file, written before the attribute that would shadow it goes.
      if (::fsetxattr(lock, kAttribute, next.data(), next.size(), 0) == 0) return {};
      QM_RETURN_IF_ERROR(write_machine_file(path, to_hex(next), /*durable=*/false));
      if (::fremovexattr(lock, kAttribute) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return Err(error_from_errno(errno));
      }
      return {};
    }();
    ::close(lock);
    return done;
  }

 private:
  static constexpr char kAttribute[] = "user.quillmere.sd";
  // The descriptor the lock file's attribute holds, if it holds one.
  static std::optional<SecurityBuffer> held_descriptor(const std::string& lock_path) {
    SecurityBuffer held(512);
    while (true) {
      ssize_t n = ::lgetxattr(lock_path.c_str(), kAttribute, held.data(), held.size());
      if (n >= 0) {
        held.resize(std::size_t(n));
        return held;
      }
      if (errno != ERANGE) return std::nullopt;
      ssize_t size = ::lgetxattr(lock_path.c_str(), kAttribute, nullptr, 0);
      if (size < 0) return std::nullopt;
      held.resize(std::size_t(size));
    }
  }
  static Win32Result<SecurityBuffer> checked(SecurityBuffer descriptor) {
    if (!IsValidSecurityDescriptor(descriptor)) return Err(ERROR_INVALID_SECURITY_DESCR);
    return descriptor;
  }

  const char* file_;
  const GENERIC_MAPPING& mapping_;
  ACCESS_MASK access_;
  std::u16string name_;
};

// The rights of `desired` (MAXIMUM_ALLOWED: every right) that the object's
// descriptor grants `token`, or ERROR_ACCESS_DENIED for any right it
// withholds (for MAXIMUM_ALLOWED: when it grants none).
Win32Result<ACCESS_MASK> window_object_access(const TokenRecord& token, SecurityView descriptor,
                                              ACCESS_MASK desired, const GENERIC_MAPPING& mapping) {
  bool maximum = desired & MAXIMUM_ALLOWED;
  ACCESS_MASK wanted = maximum ? mapping.GenericAll : MapGenericMask(desired, mapping);
  ACCESS_MASK granted = token_granted_access(token, descriptor, wanted, mapping);
  if (maximum ? granted == 0 : granted != wanted) return Err(ERROR_ACCESS_DENIED);
  return maximum ? granted : wanted;
}

Win32Result<SecurityBuffer> station_descriptor() {
  return WindowObjectRecord(kStationDescriptorFile, kWindowStationGenericMapping, 0)
      .read_descriptor();
}

// The descriptor of the current station's desktop `name`: its Default's
// record, or that of a desktop some process holds.
Win32Result<SecurityBuffer> desktop_descriptor(std::u16string_view name) {
  if (fold_name(name) == fold_name(u"Default")) {
    return WindowObjectRecord(kDefaultDesktopDescriptorFile, kDesktopGenericMapping, 0)
        .read_descriptor();
  }
  QM_ASSIGN_OR_RETURN(std::string path, desktop_path(name));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Err(ERROR_FILE_NOT_FOUND);
  auto descriptor = [&]() -> Win32Result<SecurityBuffer> {
    if (!held_elsewhere(fd, kHolderByte)) return Err(ERROR_FILE_NOT_FOUND);
    ByteLock reading(fd, F_RDLCK);
    return read_descriptor_of(fd);
  }();
  ::close(fd);
  return descriptor;
}

// The descriptor with an entry allowing `sid` every right of `mapping`
// added at its DACL's end.
Win32Result<SecurityBuffer> with_entry_for(SecurityView descriptor, SecurityView sid,
                                           const GENERIC_MAPPING& mapping) {
  QM_ASSIGN_OR_RETURN(AbsoluteSecurityDescriptor parts, MakeAbsoluteSD(descriptor));
  SecurityView old = parts.Dacl ? SecurityView(*parts.Dacl) : SecurityView();
  QM_ASSIGN_OR_RETURN(ACL_SIZE_INFORMATION size, GetAclInformation(old, AclSizeInformation));
  QM_ASSIGN_OR_RETURN(SecurityBuffer acl,
                      InitializeAcl(DWORD(size.AclBytesInUse + 8 + sid.size()), ACL_REVISION));
  if (size.AclBytesInUse > 8) {
    QM_RETURN_IF_ERROR(AddAce(acl, ACL_REVISION, MAXDWORD, old.subspan(8, size.AclBytesInUse - 8)));
  }
  QM_RETURN_IF_ERROR(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, mapping.GenericAll, sid));
  parts.Dacl = std::move(acl);
  parts.Control |= SE_DACL_PRESENT;
  return MakeSelfRelativeSD(parts);
}

}  // namespace

void grant_caller_window_objects(SecurityView sid) {
  for (auto [file, mapping] : {std::pair{kStationDescriptorFile, &kWindowStationGenericMapping},
                               std::pair{kDefaultDesktopDescriptorFile, &kDesktopGenericMapping}}) {
    (void)WindowObjectRecord(file, *mapping, 0).update_descriptor([&](SecurityView current) {
      return with_entry_for(current, sid, *mapping);
    });
  }
}

bool window_station_connects(const TokenRecord& token, std::optional<std::u16string_view> desktop) {
  const std::u16string station = current_window_station();
  std::u16string_view name = u"Default";
  if (desktop && !desktop->empty()) {
    std::size_t slash = desktop->find(u'\\');
    if (slash != std::u16string_view::npos) {
      if (fold_name(desktop->substr(0, slash)) != fold_name(station)) return false;
      name = desktop->substr(slash + 1);
    } else {
      name = *desktop;
    }
  }
  auto station_sd = station_descriptor();
  auto desktop_sd = desktop_descriptor(name);
  return station_sd && desktop_sd &&
         window_object_access(token, *station_sd, MAXIMUM_ALLOWED, kWindowStationGenericMapping) &&
         window_object_access(token, *desktop_sd, MAXIMUM_ALLOWED, kDesktopGenericMapping);
}

std::u16string current_window_station() {
  if (auto path = machine_state_path(kWindowStationFile)) {
    if (auto text = read_small_file(*path)) {
      while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
      if (!text->empty()) return NativeString(*text).to_utf16();
    }
  }
  return u"WinSta0";
}

bool desktop_exists(std::u16string_view path) {
  std::size_t slash = path.find(u'\\');
  if (slash == std::u16string_view::npos) return false;
  if (fold_name(path.substr(0, slash)) != fold_name(current_window_station())) return false;
  std::u16string_view name = path.substr(slash + 1);
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return false;
  if (fold_name(name) == fold_name(u"Default")) return true;
  auto file = desktop_path(name);
  if (!file) return false;
  int fd = ::open(file->c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Held by some process, this one included (a lock of its own is no
  // conflict to the query, so a probe of a second description sees it).
  bool held = held_elsewhere(fd, kHolderByte);
  ::close(fd);
  return held;
}

}  // namespace standin

Win32Result<Handle> GetProcessWindowStation() {
  QM_WIN32_FAULT("GetProcessWindowStation");
  return Handle(std::make_shared<standin::WindowObjectRecord>(standin::kStationDescriptorFile,
                                                              kWindowStationGenericMapping, 0,
                                                              standin::current_window_station()));
}

Win32Result<Handle> OpenWindowStationW(std::u16string_view name, bool inherit,
                                       ACCESS_MASK desired_access) {
  QM_WIN32_FAULT("OpenWindowStationW");
  return security_detail::noted_error([&]() -> Win32Result<Handle> {
    if (standin::fold_name(name) != standin::fold_name(standin::current_window_station())) {
      return Err(ERROR_FILE_NOT_FOUND);
    }
    QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor, standin::station_descriptor());
    QM_ASSIGN_OR_RETURN(ACCESS_MASK access, standin::window_object_access(
                                                standin::current_token_record(), descriptor,
                                                desired_access, kWindowStationGenericMapping));
    Handle handle(std::make_shared<standin::WindowObjectRecord>(
                      standin::kStationDescriptorFile, kWindowStationGenericMapping, access,
                      standin::current_window_station()),
                  access);
    if (inherit) (void)SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
  }());
}

Win32Result<Handle> OpenDesktopW(std::u16string_view name, DWORD flags, bool inherit,
                                 ACCESS_MASK desired_access) {
  QM_WIN32_FAULT("OpenDesktopW");
  return security_detail::noted_error([&]() -> Win32Result<Handle> {
    if (flags & ~DWORD(DF_ALLOWOTHERACCOUNTHOOK)) return Err(ERROR_INVALID_PARAMETER);
    // Only the Default desktop opens here; a desktop made with
    // CreateDesktopW is reached through its creator's handle.
    if (standin::fold_name(name) != standin::fold_name(u"Default")) {
      return Err(ERROR_FILE_NOT_FOUND);
    }
    QM_ASSIGN_OR_RETURN(SecurityBuffer descriptor, standin::desktop_descriptor(name));
    QM_ASSIGN_OR_RETURN(ACCESS_MASK access,
                        standin::window_object_access(standin::current_token_record(), descriptor,
                                                      desired_access, kDesktopGenericMapping));
    Handle handle(std::make_shared<standin::WindowObjectRecord>(
                      standin::kDefaultDesktopDescriptorFile, kDesktopGenericMapping, access),
                  access);
    if (inherit) (void)SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
  }());
}

Win32Result<void> GetUserObjectInformationW(const Handle& object, int index,
                                            std::span<BYTE> information, DWORD* needed) {
  QM_WIN32_FAULT("GetUserObjectInformationW");
  auto* station = dynamic_cast<standin::WindowObjectRecord*>(object.object());
  if (!station || station->name().empty()) return standin::fail_void(ERROR_INVALID_HANDLE);
  if (index != UOI_NAME) return standin::fail_void(ERROR_INVALID_PARAMETER);
  const std::u16string& name = station->name();
  DWORD size = DWORD((name.size() + 1) * sizeof(char16_t));
  if (needed) *needed = size;
  if (information.size() < size) return standin::fail_void(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(information.data(), name.c_str(), size);
  return {};
}

Win32Result<Handle> CreateDesktopW(std::u16string_view name, const void* device,
                                   const void* device_mode, DWORD flags, ACCESS_MASK desired_access,
                                   const SecurityAttributes* security) {
  QM_WIN32_FAULT("CreateDesktopW");
  if (device || device_mode || (flags & ~DWORD(DF_ALLOWOTHERACCOUNTHOOK)) || name.empty() ||
      name.find(u'\\') != std::u16string_view::npos) {
    return standin::fail<Handle>(ERROR_INVALID_PARAMETER);
  }
  return security_detail::noted_error(standin::create_desktop(name, desired_access, security));
}

Win32Result<void> CloseDesktop(Handle& desktop) {
  QM_WIN32_FAULT("CloseDesktop");
  auto* security = desktop.valid() ? desktop.object()->kernel_security() : nullptr;
  if (!security || !security->window_object()) return standin::fail_void(ERROR_INVALID_HANDLE);
  desktop.reset();
  return {};
}

}  // namespace quillmere::win32
