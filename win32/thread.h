// Threads of the current process: the pseudo handle of the calling thread,
// the cancellation of a thread's blocking call, and the calls queued to a
// thread that wake its alertable sleep.
//
//   // on the thread that will block:
//   QM_ASSIGN_OR_RETURN(Handle self, DuplicateHandle(GetCurrentThread(), 0, false,
//                                                    DUPLICATE_SAME_ACCESS));
//   // publish `self`, then: ConnectNamedPipe(pipe) ...
//   // on another thread, when the wait is over:
//   CancelSynchronousIo(self);  // the connect fails with ERROR_OPERATION_ABORTED
#pragma once

#include <cstdint>

#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::win32 {

// The pseudo handle of the calling thread (never closed): each thread that
// uses it means itself. DuplicateHandle turns it into a real handle of the
// thread that duplicates it, which stays valid after the thread ends.
const Handle& GetCurrentThread();

// Ends the blocking call the thread of `thread` is in (ConnectNamedPipe, or
// a ReadFile or WriteFile on a pipe): that call fails with
// ERROR_OPERATION_ABORTED. ERROR_NOT_FOUND when the thread is in none, also
// when it has ended; a call the thread makes later is not affected.
// ERROR_INVALID_HANDLE for a handle that is no thread.
Win32Result<void> CancelSynchronousIo(const Handle& thread);

// An asynchronous procedure call: `routine(data)` runs on the thread of
// `thread` (of this process) the next time it waits alertably (SleepEx),
// which then returns WAIT_IO_COMPLETION. Calls queued before that wait run
// at its start and end it at once, so a wake-up is never lost between a
// check and the wait. ERROR_INVALID_HANDLE for a handle that is no thread.
using PAPCFUNC = void (*)(std::uintptr_t data);
Win32Result<void> QueueUserAPC(PAPCFUNC routine, const Handle& thread, std::uintptr_t data);

// Sleep (win32/time.h), which when `alertable` first runs the calling
// thread's queued calls and ends as soon as one has run: WAIT_IO_COMPLETION
// then, else 0 once the time has passed.
DWORD SleepEx(DWORD milliseconds, bool alertable);

namespace testing {
// The calls queued in this process and kept for threads that may still run
// them; one whose thread ended unrun is not kept.
std::size_t queued_calls_kept();
}  // namespace testing

}  // namespace quillmere::win32
