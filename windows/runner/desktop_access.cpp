#include "windows/runner/desktop_access.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/native_string.h"
#include "win32/constants.h"
#include "win32/desktop.h"
#include "win32/file_security.h"
#include "win32/security.h"
#include "win32/sync.h"

namespace quillmere::windows::runner {

namespace {

// The host's own window station, by the name Windows gives it.
win32::Win32Result<std::u16string> own_station_name() {
  QM_ASSIGN_OR_RETURN(win32::Handle station, win32::GetProcessWindowStation());
  win32::DWORD needed = 0;
  auto probe = win32::GetUserObjectInformationW(station, UOI_NAME, {}, &needed);
  if (probe) return std::u16string();
  if (probe.error() != ERROR_INSUFFICIENT_BUFFER || needed < 2) return Err(probe.error());
  std::vector<win32::BYTE> buffer(needed);
  QM_RETURN_IF_ERROR(win32::GetUserObjectInformationW(station, UOI_NAME, buffer, &needed));
  std::u16string name(buffer.size() / 2, u'\0');
  std::memcpy(name.data(), buffer.data(), name.size() * 2);
  while (!name.empty() && name.back() == u'\0') name.pop_back();
  return name;
}

// The entries are read, changed and written back: two launches at once
// (threads of one host, or two hosts of the session) would each write back
// a list without the other's entry, and the runner whose entry was lost
// would end in its initialisation. One mutex of the session, named as the
// station is session-wide, orders the edits; the process's own lock orders
// this host's threads should the named one not open (another user made it).
class EditLock {
 public:
  EditLock() : local_(local_mutex()) {
    auto mutex = win32::CreateMutexW(nullptr, false, u"Local\\Quillmere.WindowObjectEdits");
    if (!mutex) return;
    auto wait = win32::WaitForSingleObject(*mutex, INFINITE);
    // WAIT_ABANDONED: a host ended while editing, and the edit it left is
    // whole (each is one SetSecurityInfo); the mutex is ours either way.
    if (wait && (*wait == WAIT_OBJECT_0 || *wait == WAIT_ABANDONED)) named_ = std::move(*mutex);
  }
  ~EditLock() {
    if (named_) (void)win32::ReleaseMutex(*named_);
  }
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;

 private:
  static std::mutex& local_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> local_;
  std::optional<win32::Handle> named_;
};

// The station (named) or the host's Default desktop (empty name), opened to
// change its DACL, as the documentation's sample opens them ("Starting an
// Interactive Client Process").
win32::Win32Result<win32::Handle> open_object(std::u16string_view station) {
  constexpr win32::DWORD kAccess = READ_CONTROL | WRITE_DAC;
  if (!station.empty()) return win32::OpenWindowStationW(station, false, kAccess);
  return win32::OpenDesktopW(u"Default", 0, false, kAccess);
}

// The object's DACL with one entry allowing `sid` `mask` added at its end
// (`add`), or the first such entry taken out; an entry of another launch
// for the same SID and mask stays.
win32::Win32Result<void> edit_entry(std::u16string_view station, std::string_view sid,
                                    win32::DWORD mask, bool add) {
  QM_ASSIGN_OR_RETURN(win32::Handle object, open_object(station));
  QM_ASSIGN_OR_RETURN(win32::SecurityBuffer wanted_sid,
                      win32::ConvertStringSidToSidW(NativeString(sid).to_utf16()));
  QM_ASSIGN_OR_RETURN(
      win32::SecurityBuffer descriptor,
      win32::GetSecurityInfo(object, win32::SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION));
  QM_ASSIGN_OR_RETURN(win32::SecurityDescriptorDacl old,
                      win32::GetSecurityDescriptorDacl(descriptor));
  if (!old.dacl) return Err(ERROR_INVALID_ACL);
  QM_ASSIGN_OR_RETURN(win32::ACL_SIZE_INFORMATION size,
                      win32::GetAclInformation(*old.dacl, win32::AclSizeInformation));
  QM_ASSIGN_OR_RETURN(
      win32::SecurityBuffer acl,
      win32::InitializeAcl(win32::DWORD(size.AclBytesInUse + 8 + wanted_sid.size()), ACL_REVISION));
  bool removed = false;
  for (win32::DWORD i = 0; i < size.AceCount; ++i) {
    QM_ASSIGN_OR_RETURN(const win32::BYTE* ace, win32::GetAce(*old.dacl, i));
    win32::ACE_HEADER header;
    std::memcpy(&header, ace, sizeof header);
    win32::DWORD ace_mask = 0;
    std::memcpy(&ace_mask, ace + 4, sizeof ace_mask);
    bool ours = !add && !removed && header.AceType == 0 && header.AceFlags == 0 &&
                ace_mask == mask && header.AceSize == 8 + wanted_sid.size() &&
                std::memcmp(ace + 8, wanted_sid.data(), wanted_sid.size()) == 0;
    if (ours) {
      removed = true;
      continue;
    }
    QM_RETURN_IF_ERROR(
        win32::AddAce(acl, ACL_REVISION, MAXDWORD, win32::SecurityView(ace, header.AceSize)));
  }
  if (add) QM_RETURN_IF_ERROR(win32::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, mask, wanted_sid));
  if (!add && !removed) return {};
  return win32::SetSecurityInfo(object, win32::SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION,
                                std::nullopt, std::nullopt, win32::SecurityView(acl), std::nullopt);
}

}  // namespace

Result<DesktopAccess, win32::DWORD> DesktopAccess::give(std::string_view sid) {
  QM_ASSIGN_OR_RETURN(std::u16string station, own_station_name());
  DesktopAccess access;
  EditLock editing;
  std::vector<Entry> wanted;
  if (sid.starts_with("S-1-5-5-")) {
    // The runner's own logon: the station for its private desktop, and a
    // look at the desktop it starts on, no more.
    wanted.push_back({station, std::string(sid), WINSTA_CREATEDESKTOP | WINSTA_READATTRIBUTES});
    wanted.push_back({u"", std::string(sid), DESKTOP_READOBJECTS});
  } else {
    wanted.push_back({station, std::string(sid), WINSTA_READATTRIBUTES});
  }
  for (Entry& entry : wanted) {
    if (auto added = edit_entry(entry.station, entry.sid, entry.mask, true); !added) {
      return Err(added.error());  // `access` takes out what it added
    }
    access.entries_->push_back(std::move(entry));
  }
  return access;
}

DesktopAccess& DesktopAccess::operator=(DesktopAccess&& other) noexcept {
  if (this != &other) {
    take_out();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

void DesktopAccess::take_out() noexcept {
  if (!entries_ || entries_->empty()) return;
  EditLock editing;
  for (const Entry& entry : *entries_) {
    (void)edit_entry(entry.station, entry.sid, entry.mask, false);
  }
  entries_->clear();
}

}  // namespace quillmere::windows::runner
