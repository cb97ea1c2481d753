// The stand-in's window station: one per machine, named by a machine
// setting, holding "Default" and the desktops made with CreateDesktopW.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::win32::standin {

// "WinSta0" unless "<machine root>/window-station" names another (a
// service's session has one of its own, "Service-0x0-3e7$" say).
std::u16string current_window_station();
// Whether "<station>\<desktop>" names a desktop that exists: the station is
// the current one (letter case ignored) and the desktop is its Default or
// one some process of the machine holds.
bool desktop_exists(std::u16string_view path);

}  // namespace quillmere::win32::standin
