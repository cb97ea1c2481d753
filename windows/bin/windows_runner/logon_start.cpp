/*
 * Stub behind the logon-start seam: it ignores its arguments, starts no process and returns
 * ERROR_CALL_NOT_IMPLEMENTED, which callers must handle as a failed start.
 */
#include "windows/bin/windows_runner/logon_start.h"

namespace quillmere::windows::runner {

win32::Win32Result<win32::ProcessInformation> start_with_logon(
    std::u16string_view, std::u16string_view, std::u16string_view, std::u16string_view,
    std::u16string_view, win32::DWORD, std::u16string_view, const win32::StartupInfo&) {
  return Err(win32::DWORD{ERROR_CALL_NOT_IMPLEMENTED});
}

}  // namespace quillmere::windows::runner
