// Threads of the current process: the pseudo handle of the calling thread
// and the cancellation of a thread's blocking call.
//
//   // on the thread that will block:
//   QM_ASSIGN_OR_RETURN(Handle self, DuplicateHandle(GetCurrentThread(), 0, false,
//                                                    DUPLICATE_SAME_ACCESS));
//   // publish `self`, then: ConnectNamedPipe(pipe) ...
//   // on another thread, when the wait is over:
//   CancelSynchronousIo(self);  // the connect fails with ERROR_OPERATION_ABORTED
#pragma once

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

}  // namespace quillmere::win32
