// Known folders and ShellExecuteExW through the shell's own calls: the user
// of the machine answers the elevation prompt.
#include "win32/shell.h"

#include <cwchar>

#include "win32/fault.h"
#include "win32/system/native.h"

namespace quillmere::win32 {
namespace {

::GUID system_guid(const GUID& guid) {
  ::GUID out{};
  out.Data1 = guid.Data1;
  out.Data2 = guid.Data2;
  out.Data3 = guid.Data3;
  std::memcpy(out.Data4, guid.Data4.data(), sizeof out.Data4);
  return out;
}

constexpr std::size_t kMaxFolderPath = 32767;

}  // namespace

Result<std::u16string, HRESULT> SHGetKnownFolderPath(const GUID& folder, DWORD flags,
                                                     const Handle* token) {
  if (auto fault = injected_fault("SHGetKnownFolderPath")) {
    return Err(static_cast<HRESULT>(*fault));
  }
  ::GUID id = system_guid(folder);
  wchar_t* path = nullptr;
  ::HRESULT result =
      ::SHGetKnownFolderPath(id, flags, token ? native::handle_of(*token) : nullptr, &path);
  if (FAILED(result)) {
    ::CoTaskMemFree(path);
    return Err(static_cast<HRESULT>(result));
  }
  std::size_t length = path ? wcsnlen(path, kMaxFolderPath) : kMaxFolderPath;
  if (length == kMaxFolderPath) {
    ::CoTaskMemFree(path);
    return Err(static_cast<HRESULT>(E_INVALIDARG));
  }
  std::u16string text = native::from_wide(path, length);
  ::CoTaskMemFree(path);
  return text;
}

Win32Result<void> ShellExecuteExW(ShellExecuteInfo& info) {
  QM_WIN32_FAULT("ShellExecuteExW");
  if (info.cbSize != sizeof(SHELLEXECUTEINFOW)) return native::failure(ERROR_INVALID_PARAMETER);
  if (info.lpVerb && *info.lpVerb != u"runas" && *info.lpVerb != u"open") {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  auto verb = native::wide(info.lpVerb);
  native::Wide file(info.lpFile);
  auto parameters = native::wide(info.lpParameters);
  auto directory = native::wide(info.lpDirectory);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = info.fMask;
  execute.lpVerb = native::get_or_null(verb);
  execute.lpFile = file;
  execute.lpParameters = native::get_or_null(parameters);
  execute.lpDirectory = native::get_or_null(directory);
  execute.nShow = info.nShow;
  if (!::ShellExecuteExW(&execute)) return native::last_error();
  if (execute.hProcess) info.hProcess = native::adopt(native::Kind::kernel, execute.hProcess);
  return {};
}

Win32Result<DWORD> GetProcessWindowStationFlags() {
  QM_WIN32_FAULT("GetProcessWindowStationFlags");
  HWINSTA station = ::GetProcessWindowStation();  // not to be closed
  if (!station) return native::last_error();
  USEROBJECTFLAGS flags{};
  ::DWORD needed = 0;
  if (!::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return native::last_error();
  }
  return DWORD{flags.dwFlags};
}

namespace testing {
// Windows keeps no record of the apartment a call was made in.
std::optional<bool> last_shell_execute_in_apartment() { return std::nullopt; }
}  // namespace testing
}  // namespace quillmere::win32
