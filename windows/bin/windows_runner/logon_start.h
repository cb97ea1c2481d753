// The logon start of the suspended runner, behind one seam until the
// platform layer starts processes under a logon.
#pragma once

#include <optional>
#include <string_view>

#include "win32/process.h"

namespace quillmere::windows::runner {

win32::Win32Result<win32::ProcessInformation> start_with_logon(
    std::u16string_view user, std::u16string_view domain, std::u16string_view password,
    std::u16string_view application_name, std::u16string_view command_line,
    win32::DWORD creation_flags, std::u16string_view current_directory,
    const win32::StartupInfo& startup_info);

}  // namespace quillmere::windows::runner
