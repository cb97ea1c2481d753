// A desktop of its own for every command, in the runner's window station
// (WinSta0 in an interactive session, another in a service's or a
// scheduled task's), under a random name, admitting
// only SYSTEM, Administrators, the runner account, the token's logon SID and
// the launch's capability SIDs, and read back before the command is put on it.
//
//   QM_ASSIGN_OR_RETURN(PrivateDesktop desktop, create_private_desktop(token));
//   startup.lpDesktop = desktop.path;  // "<station>\Quillmere-<32 hex digits>"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"
#include "windows/bin/windows_runner/restricted_token.h"

namespace quillmere::windows::runner {

// STANDARD_RIGHTS_REQUIRED and the nine desktop rights: the descriptor's
// mask and the access asked of CreateDesktopW.
inline constexpr win32::DWORD kPrivateDesktopMask = 0x000F01FF;

class PrivateDesktop {
 public:
  PrivateDesktop(std::u16string path, win32::Handle handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}
  PrivateDesktop(PrivateDesktop&&) = default;
  PrivateDesktop& operator=(PrivateDesktop&&) = default;
  ~PrivateDesktop();

  const std::u16string& path() const { return path_; }
  const win32::Handle& handle() const { return handle_; }

 private:
  std::u16string path_;
  win32::Handle handle_;
};

struct PrivateDesktopError {
  enum class Kind : std::uint8_t {
    Identity,
    DescriptorParse,
    DesktopCreate,
    DescriptorReadBack,
    DescriptorMismatch,
    StationName,
  };
  Kind kind = Kind::Identity;
  win32::DWORD code = 0;

  std::string display() const;
  // The code of DescriptorParse, DesktopCreate, DescriptorReadBack and
  // StationName.
  std::optional<std::uint32_t> native_code() const;
};

// The descriptor text the desktop is created with.
std::string private_desktop_sddl(const RestrictedToken& token);

Result<PrivateDesktop, PrivateDesktopError> create_private_desktop(const RestrictedToken& token);

// Owner and DACL as SDDL, taken from the local block only where its size
// covers the length reported; DescriptorReadBack otherwise.
Result<std::string, PrivateDesktopError> security_descriptor_to_sddl(
    win32::SecurityView descriptor);

}  // namespace quillmere::windows::runner
