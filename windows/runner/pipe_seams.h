// Where the runner pipes' code meets its tests' hooks (pipe.h, testing::),
// which run in the test programs only: in the shipped ones each call here
// does nothing (cmake/quillmere.cmake).
#pragma once

#include "win32/file.h"

namespace quillmere::windows::runner::seams {

// In create_runner_pipe, between the creation and the read-back.
void pipe_created(const win32::Handle& pipe);
// On a connect thread, after it has published its handle and before it
// calls ConnectNamedPipe.
void connect_thread_pause();

}  // namespace quillmere::windows::runner::seams
