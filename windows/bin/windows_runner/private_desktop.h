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

#include "base/error_list.h"
#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/security.h"
#include "windows/bin/windows_runner/restricted_token.h"

namespace quillmere::windows::runner_program {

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

// The kinds, one row each: the name, the text, and whether the kind carries
// a Windows code (its "{}" in the text, and the native code it reports).
#define QM_PRIVATE_DESKTOP_ERROR_KINDS(X)                                                         \
  X(Identity, "failed to generate a private desktop identity: unexpected situation", false)       \
  X(DescriptorParse, "failed to parse the private desktop descriptor: Windows error {}", true)    \
  X(DesktopCreate,                                                                                \
    "failed to create the private desktop in the sandbox runner session: Windows error {}", true) \
  X(DescriptorReadBack, "failed to read back the private desktop descriptor: Windows error {}",   \
    true)                                                                                         \
  X(DescriptorMismatch, "private desktop descriptor differs after Windows read-back", false)      \
  X(StationName, "failed to read the runner's window station name: Windows error {}", true)

struct PrivateDesktopError {
  enum class Kind : std::uint8_t { QM_PRIVATE_DESKTOP_ERROR_KINDS(QM_KIND_ENUMERATOR) };
  Kind kind = Kind::Identity;
  win32::DWORD code = 0;

  std::string display() const;
  // The code, for the kinds that carry one.
  std::optional<std::uint32_t> native_code() const;
};

// The descriptor text the desktop is created with.
std::string private_desktop_sddl(const RestrictedToken& token);

Result<PrivateDesktop, PrivateDesktopError> create_private_desktop(const RestrictedToken& token);

// Owner and DACL as SDDL, taken from the local block only where its size
// covers the length reported; DescriptorReadBack otherwise.
Result<std::string, PrivateDesktopError> security_descriptor_to_sddl(
    win32::SecurityView descriptor);

}  // namespace quillmere::windows::runner_program
