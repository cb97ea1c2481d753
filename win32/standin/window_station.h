// The stand-in's window station: one per machine, named by a machine
// setting, holding "Default" and the desktops made with CreateDesktopW.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win32/security.h"
#include "win32/standin/token_record.h"

namespace quillmere::win32::standin {

// "WinSta0" unless "<machine root>/window-station" names another (a
// service's session has one of its own, "Service-0x0-3e7$" say).
std::u16string current_window_station();
// Whether "<station>\<desktop>" names a desktop that exists: the station is
// the current one (letter case ignored) and the desktop is its Default or
// one some process of the machine holds.
bool desktop_exists(std::u16string_view path);

// Whether a process under `token` started on `desktop` ("<station>\<name>";
// none: the station's Default) connects to its window station and desktop,
// as USER32 does at the process's first call: each is opened for
// MAXIMUM_ALLOWED ("Process Connection to a Window Station",
// https://learn.microsoft.com/en-us/windows/win32/winstation/process-connection-to-a-window-station,
// and "Thread Connection to a Desktop"), which fails when the descriptor
// grants the token nothing. A station other than the current one, or a
// desktop that does not exist, does not connect.
// Adds an entry allowing `sid` every right to the window station and its
// Default desktop, as the secondary logon of Windows XP did for the account
// it logged on.
void grant_caller_window_objects(SecurityView sid);

bool window_station_connects(const TokenRecord& token, std::optional<std::u16string_view> desktop);

}  // namespace quillmere::win32::standin
