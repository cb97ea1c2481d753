// The command runner's access to the host's window station and desktop. The
// secondary logon leaves it to its caller to let the account it logs on use
// the window station and desktop it inherits ("The application must add
// permission for the specified user account to the inherited window station
// and desktop", CreateProcessWithLogonW), and the command, on a desktop of
// its own, still connects to that station. Each launch adds entries of its
// own for the runner's SID before the runner runs, and takes exactly those
// out again when the launch ends: a logon SID of the runner's own logon
// (which the command's token holds too) gets what creating the private
// desktop takes; a runner with only the host's logon SID needs nothing for
// itself, and its command is let onto the station by the account's SID with
// a read right, the only SID of its token's groups that is not the host's.
//
//   QM_ASSIGN_OR_RETURN(DesktopAccess access, DesktopAccess::give(reported_sid));
//   ...                     // the launch; the entries go with `access`
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::windows::runner {

class DesktopAccess {
 public:
  DesktopAccess() = default;
  DesktopAccess(DesktopAccess&&) = default;
  // Takes out what this one added before taking over `other`'s.
  DesktopAccess& operator=(DesktopAccess&& other) noexcept;
  ~DesktopAccess() { take_out(); }

  // `sid` is what the bootstrap reported: a logon SID (S-1-5-5-...) or the
  // runner's account SID. The Windows code of the first failed call.
  static Result<DesktopAccess, win32::DWORD> give(std::string_view sid);

 private:
  struct Entry {
    std::u16string station;  // the window station's name; empty: the desktop
    std::string sid;
    win32::DWORD mask = 0;
  };
  void take_out() noexcept;

  std::unique_ptr<std::vector<Entry>> entries_ = std::make_unique<std::vector<Entry>>();
};

}  // namespace quillmere::windows::runner
