// The calling thread's pseudo handle is in handle.cpp; cancellation and
// queued calls through the system's own.
#include "win32/thread.h"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

#include "win32/fault.h"
#include "win32/system/native.h"
#include "win32/time.h"

namespace quillmere::win32 {
namespace {

// A call queued and not yet run, with a handle of its thread: a thread
// that ends without an alertable wait never runs it (the system drops the
// queue of an ended thread), so the record goes once its thread has ended.
struct QueuedCall {
  PAPCFUNC routine;
  std::uintptr_t data;
  HANDLE thread;
};

std::mutex g_queued_mutex;
std::list<QueuedCall>& queued_calls() {
  static auto* calls = new std::list<QueuedCall>();
  return *calls;
}

// Drops the records of calls whose thread ended before running them.
void drop_unrun_calls() {
  std::lock_guard lock(g_queued_mutex);
  std::erase_if(queued_calls(), [](const QueuedCall& call) {
    if (::WaitForSingleObject(call.thread, 0) != WAIT_OBJECT_0) return false;
    ::CloseHandle(call.thread);
    return true;
  });
}

// The system calls its own signature; the layer's routine runs from here.
void WINAPI run_queued(ULONG_PTR parameter) {
  PAPCFUNC routine = nullptr;
  std::uintptr_t data = 0;
  {
    std::lock_guard lock(g_queued_mutex);
    auto& calls = queued_calls();
    auto call = std::find_if(calls.begin(), calls.end(), [&](const QueuedCall& queued) {
      return reinterpret_cast<ULONG_PTR>(&queued) == parameter;
    });
    if (call == calls.end()) return;
    routine = call->routine;
    data = call->data;
    ::CloseHandle(call->thread);
    calls.erase(call);
  }
  routine(data);
}

}  // namespace

Win32Result<void> CancelSynchronousIo(const Handle& thread) {
  QM_WIN32_FAULT("CancelSynchronousIo");
  return native::bool_result(::CancelSynchronousIo(native::handle_of(thread)));
}

Win32Result<void> QueueUserAPC(PAPCFUNC routine, const Handle& thread, std::uintptr_t data) {
  QM_WIN32_FAULT("QueueUserAPC");
  drop_unrun_calls();
  HANDLE target = native::handle_of(thread);
  HANDLE waitable = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), target, ::GetCurrentProcess(), &waitable,
                         SYNCHRONIZE, FALSE, 0)) {
    return native::last_error();
  }
  std::lock_guard lock(g_queued_mutex);
  auto& calls = queued_calls();
  calls.push_back(QueuedCall{routine, data, waitable});
  if (!::QueueUserAPC(run_queued, target, reinterpret_cast<ULONG_PTR>(&calls.back()))) {
    DWORD code = ::GetLastError();
    ::CloseHandle(waitable);
    calls.pop_back();
    return native::failure(code);
  }
  return {};
}

namespace testing {
std::size_t queued_calls_kept() {
  drop_unrun_calls();
  std::lock_guard lock(g_queued_mutex);
  return queued_calls().size();
}
}  // namespace testing

DWORD SleepEx(DWORD milliseconds, bool alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  // A fixed test clock moves by sleeps only, as it does for Sleep; a call
  // queued before or during the sleep still ends it.
  if (native::test_clock()) {
    if (::SleepEx(0, TRUE) == WAIT_IO_COMPLETION) return WAIT_IO_COMPLETION;
    Sleep(milliseconds);
    return static_cast<DWORD>(::SleepEx(0, TRUE));
  }
  return static_cast<DWORD>(::SleepEx(milliseconds, TRUE));
}

}  // namespace quillmere::win32
