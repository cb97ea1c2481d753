// Desktops of the caller's window station through CreateDesktopW.
#include "win32/desktop.h"

#include "win32/fault.h"
#include "win32/system/native.h"

namespace quillmere::win32 {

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
  if (DWORD code = attributes.refusal()) return native::failure(code);
  HDESK desktop = ::CreateDesktopW(native::Wide(name), nullptr, nullptr, flags, desired_access,
                                   attributes.get());
  if (!desktop) return native::last_error();
  return native::adopt(native::Kind::desktop, desktop);
}

Win32Result<void> CloseDesktop(Handle& desktop) {
  QM_WIN32_FAULT("CloseDesktop");
  if (DWORD code = native::close_as(desktop, native::Kind::desktop); code != ERROR_SUCCESS) {
    return native::failure(code);
  }
  return {};
}

}  // namespace quillmere::win32
