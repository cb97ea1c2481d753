// Where an implementation of the layer keeps the faults file that child
// processes read (fault.h): the stand-in in the machine root, the Windows
// implementation in the file an environment variable names.
#pragma once

#include <string>
#include <string_view>

#include "win32/error.h"

namespace quillmere::win32::detail {

// The faults file's text, or nothing when there is none.
std::string read_fault_file();
void store_fault_file(std::string_view content);
void remove_fault_file();
// Ends the process at once with `code`, as a crash at that call would.
[[noreturn]] void exit_for_fault(DWORD code);

}  // namespace quillmere::win32::detail
