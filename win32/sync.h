// Named mutexes, seen by every process of the machine (the setup's lifecycle
// mutex in the Global\ namespace), and the wait on a kernel object.
//
//   SetLastError(0);
//   QM_ASSIGN_OR_RETURN(Handle mutex, CreateMutexW(nullptr, true, u"Global\\Q.Setup.k"));
//   if (GetLastError() == ERROR_ALREADY_EXISTS) {
//     QM_ASSIGN_OR_RETURN(DWORD wait, WaitForSingleObject(mutex, 0));
//     // WAIT_OBJECT_0 or WAIT_ABANDONED: owned; WAIT_TIMEOUT: another process holds it
//   }
//   ...
//   QM_RETURN_IF_ERROR(ReleaseMutex(mutex));
#pragma once

#include <string_view>

#include "win32/constants.h"
#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::win32 {

// Creates the mutex `name` (empty: an unnamed one of this process) or opens
// it while any process has it open. Names are case-sensitive. The last
// error is ERROR_ALREADY_EXISTS when it existed, and the caller then does
// not own it whatever `initial_owner` says; else ERROR_SUCCESS, and the
// calling thread owns it when `initial_owner` is true.
Win32Result<Handle> CreateMutexW(const SecurityAttributes* security, bool initial_owner,
                                 std::u16string_view name);

// Gives up one level of the calling thread's ownership; ERROR_NOT_OWNER when
// the thread does not own the mutex.
Win32Result<void> ReleaseMutex(const Handle& mutex);

// Waits up to `milliseconds` (INFINITE: without end) for the object:
// WAIT_OBJECT_0 once it is signalled, WAIT_TIMEOUT when the time passes
// first. A mutex is signalled while no thread owns it, and the wait takes
// ownership (again and again for its owner thread); WAIT_ABANDONED when its
// last owner ended without releasing it, which also leaves it owned by the
// caller (an owner is taken to have ended when its process ends; a thread
// that ends owning a mutex keeps it). A process is signalled once it has
// ended. An object that cannot be waited on is ERROR_INVALID_HANDLE, a
// handle without SYNCHRONIZE ERROR_ACCESS_DENIED.
Win32Result<DWORD> WaitForSingleObject(const Handle& handle, DWORD milliseconds);

}  // namespace quillmere::win32
