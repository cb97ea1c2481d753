// Desktops of the caller's window station through CreateDesktopW.
#include "win32/desktop.h"

#include "win32/fault.h"
#include "win32/system/native.h"

namespace quillmere::win32 {

// Creates, opens and closes desktops, opens window stations, and wraps the system's HDESK or
// HWINSTA in the layer's Handle. The Kind given to native::adopt separates the cases: desktops and
// opened stations are the caller's to close, while the process's own station is adopted as
// borrowed. CloseDesktop names the desktop kind when it closes, and a failed system call comes
// back as the last error.
Win32Result<Handle> CreateDesktopW(std::u16string_view name, const void* device,
                                   const void* device_mode, DWORD flags, ACCESS_MASK desired_access,
                                   const SecurityAttributes* security) {
  QM_WIN32_FAULT("CreateDesktopW");
  // What the layer takes, checked before the system's own checks (which
  // differ between releases) so that every caller meets the same refusals.
  if (device || device_mode || name.empty() || name.find(u'\\') != std::u16string_view::npos ||
      (flags & ~DWORD{DF_ALLOWOTHERACCOUNTHOOK}) != 0) {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  native::SecurityAttributesIn attributes(security);
  // A non-zero code means the attributes were refused, and the system is then not called.
  if (DWORD code = attributes.refusal()) return native::failure(code);
  HDESK desktop = ::CreateDesktopW(native::Wide(name), nullptr, nullptr, flags, desired_access,
                                   attributes.get());
  if (!desktop) return native::last_error();
  return native::adopt(native::Kind::desktop, desktop);
}

Win32Result<void> CloseDesktop(Handle& desktop) {
  QM_WIN32_FAULT("CloseDesktop");
  // close_as reports by return value, so its code goes through native::failure and not through
  // last_error.
  if (DWORD code = native::close_as(desktop, native::Kind::desktop); code != ERROR_SUCCESS) {
    return native::failure(code);
  }
  return {};
}

Win32Result<Handle> GetProcessWindowStation() {
  QM_WIN32_FAULT("GetProcessWindowStation");
  HWINSTA station = ::GetProcessWindowStation();
  if (!station) return native::last_error();
  // "Do not close the handle returned by this function."
  return native::adopt(native::Kind::borrowed, station);
}

Win32Result<Handle> OpenWindowStationW(std::u16string_view name, bool inherit,
                                       ACCESS_MASK desired_access) {
  QM_WIN32_FAULT("OpenWindowStationW");
  HWINSTA station = ::OpenWindowStationW(native::Wide(name), inherit, desired_access);
  if (!station) return native::last_error();
  return native::adopt(native::Kind::window_station, station);
}

Win32Result<Handle> OpenDesktopW(std::u16string_view name, DWORD flags, bool inherit,
                                 ACCESS_MASK desired_access) {
  QM_WIN32_FAULT("OpenDesktopW");
  HDESK desktop = ::OpenDesktopW(native::Wide(name), flags, inherit, desired_access);
  if (!desktop) return native::last_error();
  return native::adopt(native::Kind::desktop, desktop);
}

Win32Result<void> GetUserObjectInformationW(const Handle& object, int index,
                                            std::span<BYTE> information, DWORD* needed) {
  QM_WIN32_FAULT("GetUserObjectInformationW");
  ::DWORD length = 0;
  // An empty span is passed as null with length 0, the way to ask for the size. For the name
  // "Default" the call then fails and `needed` becomes 16: eight UTF-16 units with the terminator,
  // at two bytes each.
  if (!::GetUserObjectInformationW(native::handle_of(object), index,
                                   information.empty() ? nullptr : information.data(),
                                   DWORD(information.size()), &length)) {
    // Set on failure too, because that is when the caller needs it to size a buffer.
    if (needed) *needed = DWORD(length);
    return native::last_error();
  }
  if (needed) *needed = DWORD(length);
  return {};
}

}  // namespace quillmere::win32
