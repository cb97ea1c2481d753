// Where a process's faults file comes from: the part of the fault table
// (win32/fault.cpp) that each implementation of the layer provides.
#pragma once

#include <string>

#include "win32/error.h"

namespace quillmere::win32::detail {

// The text of the faults file of this process ("" when there is none), read
// once at its first use of the layer.
std::string read_fault_file();
// Ends the process at a fault that asks for it, through the implementation's
// own end of a process.
[[noreturn]] void exit_for_fault(DWORD code);
// Reads the faults file unless done already; before the file is rewritten,
// so that faults meant for children never arm the writer.
void ensure_faults_loaded();

}  // namespace quillmere::win32::detail
