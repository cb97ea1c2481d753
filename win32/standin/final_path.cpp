// Final paths of open handles, from the host's /proc/self/fd, in the
// on-disk spelling, and long path names.
#include <string>

#include "win32/fault.h"
#include "win32/file.h"
#include "win32/standin/file_host.h"

namespace quillmere::win32 {

using standin::copy_with_size_protocol;

namespace {

Win32Result<std::u16string> final_path(const Handle& handle, DWORD flags) {
  if (flags & ~(FILE_NAME_OPENED | VOLUME_NAME_NONE)) {
    // Only drive-letter and volume-less names exist in this namespace.
    if ((flags & 0x7) != VOLUME_NAME_DOS && (flags & 0x7) != VOLUME_NAME_NONE) {
      return Err(ERROR_INVALID_PARAMETER);
    }
  }
  QM_ASSIGN_OR_RETURN(std::string host, standin::host_path_of(handle));
  std::u16string windows = standin::to_windows_path(host);
  if ((flags & 0x7) == VOLUME_NAME_NONE) return windows.substr(2);
  return u"\\\\?\\" + windows;
}

}  // namespace

Win32Result<DWORD> GetFinalPathNameByHandleW(const Handle& handle, std::span<char16_t> buffer,
                                             DWORD flags) {
  QM_WIN32_FAULT("GetFinalPathNameByHandleW");
  auto path = final_path(handle, flags);
  if (!path) return standin::fail<DWORD>(path.error());
  return copy_with_size_protocol(*path, buffer);
}

Win32Result<std::u16string> final_path_name(const Handle& handle, DWORD flags) {
  QM_WIN32_FAULT("GetFinalPathNameByHandleW");
  auto path = final_path(handle, flags);
  if (!path) return standin::fail<std::u16string>(path.error());
  return *path;
}

namespace {

Win32Result<std::u16string> long_path(std::u16string_view path) {
  QM_ASSIGN_OR_RETURN(standin::HostPath host, standin::resolve_existing(path));
  (void)host;
  return std::u16string(path);
}

}  // namespace

Win32Result<DWORD> GetLongPathNameW(std::u16string_view path, std::span<char16_t> buffer) {
  QM_WIN32_FAULT("GetLongPathNameW");
  auto result = long_path(path);
  if (!result) return standin::fail<DWORD>(result.error());
  return copy_with_size_protocol(*result, buffer);
}

Win32Result<std::u16string> long_path_name(std::u16string_view path) {
  QM_WIN32_FAULT("GetLongPathNameW");
  auto result = long_path(path);
  if (!result) return standin::fail<std::u16string>(result.error());
  return *result;
}

}  // namespace quillmere::win32
