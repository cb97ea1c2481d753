// Named mutexes and waits through the system's calls.
#include "win32/sync.h"

#include "win32/fault.h"
#include "win32/system/native.h"

namespace quillmere::win32 {

Win32Result<Handle> CreateMutexW(const SecurityAttributes* security, bool initial_owner,
                                 std::u16string_view name) {
  QM_WIN32_FAULT("CreateMutexW");
  native::SecurityAttributesIn attributes(security);
  if (DWORD code = attributes.refusal()) return native::failure(code);
  std::optional<native::Wide> mutex_name;
  if (!name.empty()) mutex_name.emplace(name);
  HANDLE mutex = ::CreateMutexW(attributes.get(), initial_owner, native::get_or_null(mutex_name));
  if (!mutex) return native::last_error();
  // ERROR_ALREADY_EXISTS or ERROR_SUCCESS, as the call left it.
  ::DWORD code = ::GetLastError();
  Handle handle = native::adopt(native::Kind::kernel, mutex);
  ::SetLastError(code);
  return handle;
}

Win32Result<void> ReleaseMutex(const Handle& mutex) {
  QM_WIN32_FAULT("ReleaseMutex");
  return native::bool_result(::ReleaseMutex(native::handle_of(mutex)));
}

Win32Result<DWORD> WaitForSingleObject(const Handle& handle, DWORD milliseconds) {
  QM_WIN32_FAULT("WaitForSingleObject");
  ::DWORD result = ::WaitForSingleObject(native::handle_of(handle), milliseconds);
  if (result == WAIT_FAILED) return native::last_error();
  return static_cast<DWORD>(result);
}

}  // namespace quillmere::win32
