// The wait on any kernel object: each kind says what signalled means.
#include "win32/fault.h"
#include "win32/standin/kernel_object.h"
#include "win32/sync.h"

namespace quillmere::win32 {

Win32Result<DWORD> standin::KernelObject::wait(DWORD) { return Err(ERROR_INVALID_HANDLE); }

Win32Result<DWORD> WaitForSingleObject(const Handle& handle, DWORD milliseconds) {
  QM_WIN32_FAULT("WaitForSingleObject");
  if (!handle.object()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Err(ERROR_INVALID_HANDLE);
  }
  // A handle given its own access needs SYNCHRONIZE to wait.
  if (!(standin::handle_access(handle) & SYNCHRONIZE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return Err(ERROR_ACCESS_DENIED);
  }
  auto result = handle.object()->wait(milliseconds);
  if (!result) SetLastError(result.error());
  return result;
}

}  // namespace quillmere::win32
