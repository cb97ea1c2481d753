// Desktops of the caller's window station: a desktop of its own for a
// started command, protected by the descriptor it was created with, read and
// set through GetSecurityInfo and SetSecurityInfo with SE_WINDOW_OBJECT
// (win32/file_security.h). A desktop lives while any process of the machine
// holds a handle to it; a child names it in StartupInfo::lpDesktop as
// "<station>\<name>", the station's name as GetUserObjectInformationW gives
// it (WinSta0 for an interactive logon, another in a service's session).
//
//   SecurityAttributes attributes;
//   attributes.security_descriptor = descriptor;
//   QM_ASSIGN_OR_RETURN(Handle desktop, CreateDesktopW(u"Quillmere-0123...", nullptr, nullptr,
//                                                      0, 0x000F01FF, &attributes));
//   ...
//   QM_RETURN_IF_ERROR(CloseDesktop(desktop));
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"

namespace quillmere::win32 {

// How generic rights map to the nine desktop rights (0x01FF).
inline constexpr GENERIC_MAPPING kDesktopGenericMapping{0x00020041, 0x000200BE, 0x00020100,
                                                        0x000F01FF};

// A new desktop `name` (case ignored; no backslash) in the calling
// process's window station, which must grant the caller
// WINSTA_CREATEDESKTOP (ERROR_ACCESS_DENIED), with the descriptor of `security` (generic
// rights mapped) or a default one for the caller, and `desired_access`. As
// on Windows, a name that is taken opens the existing desktop, whose
// descriptor decides the access (ERROR_ACCESS_DENIED) and stays as it is.
// `device` and `device_mode` must be null and `flags` 0 or
// DF_ALLOWOTHERACCOUNTHOOK, and the name not empty: else
// ERROR_INVALID_PARAMETER.
Win32Result<Handle> CreateDesktopW(std::u16string_view name, const void* device,
                                   const void* device_mode, DWORD flags, ACCESS_MASK desired_access,
                                   const SecurityAttributes* security);

// How generic rights map to the window station rights (0x037F), as the
// interactive window station maps them ("Window Station Security and Access
// Rights").
inline constexpr GENERIC_MAPPING kWindowStationGenericMapping{0x00020303, 0x0002001C, 0x00020060,
                                                              0x000F037F};

// The window station `name` (case ignored) with `desired_access`, checked
// against its descriptor (ERROR_ACCESS_DENIED); its descriptor is read and
// set through GetSecurityInfo and SetSecurityInfo with SE_WINDOW_OBJECT. A
// station that does not exist is ERROR_FILE_NOT_FOUND.
Win32Result<Handle> OpenWindowStationW(std::u16string_view name, bool inherit,
                                       ACCESS_MASK desired_access);
// The desktop `name` of the calling process's window station, likewise.
Win32Result<Handle> OpenDesktopW(std::u16string_view name, DWORD flags, bool inherit,
                                 ACCESS_MASK desired_access);

// Closes a desktop handle; another kind of handle is ERROR_INVALID_HANDLE.
Win32Result<void> CloseDesktop(Handle& desktop);

// The calling process's window station; the handle closes nothing.
Win32Result<Handle> GetProcessWindowStation();
// UOI_NAME of a window station: its name, NUL-terminated UTF-16, with the
// size protocol of Windows (ERROR_INSUFFICIENT_BUFFER and the bytes needed
// in `*needed`). Another index is ERROR_INVALID_PARAMETER, another kind of
// handle ERROR_INVALID_HANDLE.
Win32Result<void> GetUserObjectInformationW(const Handle& object, int index,
                                            std::span<BYTE> information, DWORD* needed);

namespace testing {
// The stand-in's window station of every process of the machine; absent:
// WinSta0. No effect on Windows.
void set_window_station(std::optional<std::u16string> name);
}  // namespace testing

}  // namespace quillmere::win32
