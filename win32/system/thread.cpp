// The calling thread's pseudo handle is in handle.cpp; cancellation and
// queued calls through the system's own.
#include "win32/thread.h"

#include <memory>

#include "win32/fault.h"
#include "win32/system/native.h"
#include "win32/time.h"

namespace quillmere::win32 {
namespace {

struct QueuedCall {
  PAPCFUNC routine;
  std::uintptr_t data;
};

// The system calls its own signature; the layer's routine runs from here.
void WINAPI run_queued(ULONG_PTR parameter) {
  std::unique_ptr<QueuedCall> call(reinterpret_cast<QueuedCall*>(parameter));
  call->routine(call->data);
}

}  // namespace

Win32Result<void> CancelSynchronousIo(const Handle& thread) {
  QM_WIN32_FAULT("CancelSynchronousIo");
  return native::bool_result(::CancelSynchronousIo(native::handle_of(thread)));
}

Win32Result<void> QueueUserAPC(PAPCFUNC routine, const Handle& thread, std::uintptr_t data) {
  QM_WIN32_FAULT("QueueUserAPC");
  auto call = std::make_unique<QueuedCall>(QueuedCall{routine, data});
  if (!::QueueUserAPC(run_queued, native::handle_of(thread),
                      reinterpret_cast<ULONG_PTR>(call.get()))) {
    return native::last_error();
  }
  call.release();
  return {};
}

DWORD SleepEx(DWORD milliseconds, bool alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  // A fixed test clock moves by sleeps only, as it does for Sleep; a call
  // queued before or during the sleep still ends it.
  if (native::test_clock_fixed()) {
    if (::SleepEx(0, TRUE) == WAIT_IO_COMPLETION) return WAIT_IO_COMPLETION;
    Sleep(milliseconds);
    return static_cast<DWORD>(::SleepEx(0, TRUE));
  }
  return static_cast<DWORD>(::SleepEx(milliseconds, TRUE));
}

}  // namespace quillmere::win32
