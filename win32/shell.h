// The shell: the known folders (the program-data folder under which the
// installations keep their state) and starting a program elevated.
//
//   auto folder = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr);  // u"C:\\ProgramData"
//   ShellExecuteInfo info;
//   info.fMask = SEE_MASK_NOCLOSEPROCESS;
//   info.lpVerb = u"runas";
//   info.lpFile = u"C:\\Program Files\\q\\setup.exe";
//   QM_RETURN_IF_ERROR(ShellExecuteExW(info));  // ERROR_CANCELLED when the user refuses
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/guid.h"

#ifdef _WIN32
// The SEE_MASK_ flags callers pass.
#include "win32/windows_sdk.h"
#include <shellapi.h>
// shellapi.h maps ShellExecute to its ANSI call; the layer has only
// ShellExecuteExW, and callers keep the name for their own (an error variant).
#undef ShellExecute
#endif

namespace quillmere::win32 {

inline constexpr GUID FOLDERID_ProgramData{
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// The folder's path without a trailing backslash. Windows returns a
// CoTaskMemAlloc'd text that the caller frees with CoTaskMemFree; the layer
// owns that step and gives the text back: its end is looked for within
// 32,767 units, a text without one there is E_INVALIDARG. A folder the
// layer does not know is HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). The
// stand-in's program-data folder is C:\ProgramData under the machine root.
Result<std::u16string, HRESULT> SHGetKnownFolderPath(const GUID& folder, DWORD flags,
                                                     const Handle* token);

// SHELLEXECUTEINFOW, with the members callers fill (cbSize 112 on x64).
struct ShellExecuteInfo {
  DWORD cbSize = 112;
  DWORD fMask = 0;
  std::optional<std::u16string> lpVerb;  // "runas", "open" or none
  std::u16string lpFile;
  std::optional<std::u16string> lpParameters;
  std::optional<std::u16string> lpDirectory;  // none: the caller's current directory
  int nShow = SW_SHOWNORMAL;
  Handle hProcess;  // with SEE_MASK_NOCLOSEPROCESS: the new process
};

// Starts lpFile with lpParameters. The "runas" verb starts it elevated after
// the user's consent, with a console of its own: a refusal is
// ERROR_CANCELLED; a caller already elevated starts it without asking. The
// stand-in's user answers by the machine root's "elevation-consent" file
// ("accept" or "refuse"; accept when there is none). Other verbs start it as
// CreateProcessW would. A missing program is ERROR_FILE_NOT_FOUND, another
// cbSize or an unknown verb ERROR_INVALID_PARAMETER.
Win32Result<void> ShellExecuteExW(ShellExecuteInfo& info);

// The dwFlags of the calling process's window station (GetProcessWindowStation,
// then GetUserObjectInformationW with UOI_FLAGS): WSF_VISIBLE when it has
// visible display surfaces ("USEROBJECTFLAGS structure"). A service's
// station has none, nor has a remote shell's, which runs in a service's
// session ("Interactive Services"): no elevation prompt appears there. The
// stand-in's station is visible unless the machine root's
// "window-station-shown" file says "hidden"; from a hidden one no one sees the "runas" prompt to
// consent, and the stand-in answers as a refusal (ERROR_CANCELLED), which
// stands for whatever code a real machine gives there.
Win32Result<DWORD> GetProcessWindowStationFlags();

namespace testing {
// The answer the simulated user gives to elevation prompts on this machine;
// nothing: the default (accept).
void set_elevation_consent(std::optional<bool> accept);
// The prompt of a standard user: the elevated program runs as the machine's
// Administrator (an elevated administrator's token of its own), not as the
// user who asked. Written to the machine root ("elevation-account").
void set_elevation_by_another_administrator(bool other);
// A session whose window station shows nothing, a service's or a remote
// shell's ("window-station-shown"; the station's name is another setting).
void set_window_station_hidden(bool hidden);
// Whether the thread of this process that last called ShellExecuteExW was
// in a COM apartment then, which its shell extensions want ("ShellExecuteExW
// function", Remarks: COM should be initialized first); nothing before a
// call. Windows keeps no such record: nothing there.
std::optional<bool> last_shell_execute_in_apartment();
}  // namespace testing

}  // namespace quillmere::win32
