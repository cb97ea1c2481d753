#include "win32/shell.h"

#include "win32/fault.h"
#include "win32/standin/machine_root.h"

namespace quillmere::win32 {

Result<std::u16string, HRESULT> SHGetKnownFolderPath(const GUID& folder, DWORD flags,
                                                     const Handle* token) {
  // An injected Windows code stands for the HRESULT of the same bits.
  if (auto fault = injected_fault("SHGetKnownFolderPath")) return Err(static_cast<HRESULT>(*fault));
  if (folder != FOLDERID_ProgramData) return Err(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The folder exists on every Windows machine: lay out drive C: first.
  if (auto drive = standin::drive_c(); !drive) return Err(HRESULT_FROM_WIN32(drive.error()));
  return std::u16string(u"C:\\ProgramData");
}

}  // namespace quillmere::win32
