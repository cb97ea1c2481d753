// Anonymous and named pipes and the standard handles through the system's
// calls.
#include "win32/pipe.h"

#include <algorithm>

#include "win32/fault.h"
#include "win32/system/native.h"
#include "win32/time.h"

namespace quillmere::win32 {

Win32Result<PipeEnds> CreatePipe(const SecurityAttributes* security, DWORD size) {
  QM_WIN32_FAULT("CreatePipe");
  native::SecurityAttributesIn attributes(security);
  if (DWORD code = attributes.refusal()) return native::failure(code);
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, attributes.get(), size)) return native::last_error();
  PipeEnds ends;
  ends.read = native::adopt(native::Kind::kernel, read);
  ends.write = native::adopt(native::Kind::kernel, write);
  return ends;
}

Win32Result<DWORD> PeekNamedPipe(const Handle& pipe) {
  QM_WIN32_FAULT("PeekNamedPipe");
  ::DWORD available = 0;
  if (!::PeekNamedPipe(native::handle_of(pipe), nullptr, 0, nullptr, &available, nullptr)) {
    return native::last_error();
  }
  return static_cast<DWORD>(available);
}

Win32Result<void> SetNamedPipeHandleState(const Handle& pipe, DWORD mode) {
  QM_WIN32_FAULT("SetNamedPipeHandleState");
  if (mode != PIPE_WAIT && mode != PIPE_NOWAIT) return native::failure(ERROR_INVALID_PARAMETER);
  ::DWORD native_mode = mode;
  return native::bool_result(
      ::SetNamedPipeHandleState(native::handle_of(pipe), &native_mode, nullptr, nullptr));
}

// The system has no wait for a pipe's bytes on a synchronous handle: the
// pipe is looked at in short steps of the layer's clock (a test clock moves
// on by each step).
void wait_for_pipe_data(const Handle& pipe, DWORD milliseconds) {
  constexpr DWORD kStepMs = 5;
  std::uint64_t start = GetTickCount64();
  while (true) {
    ::DWORD available = 0;
    if (!::PeekNamedPipe(native::handle_of(pipe), nullptr, 0, nullptr, &available, nullptr)) {
      // A pipe whose writer has gone is there to see; one that cannot be
      // watched (no pipe, no client yet: ERROR_BAD_PIPE) is slept on for
      // the whole time.
      ::DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return;
      std::uint64_t elapsed = GetTickCount64() - start;
      if (elapsed < milliseconds) Sleep(static_cast<DWORD>(milliseconds - elapsed));
      return;
    }
    if (available > 0) return;
    std::uint64_t elapsed = GetTickCount64() - start;
    if (elapsed >= milliseconds) return;
    Sleep(static_cast<DWORD>(std::min<std::uint64_t>(kStepMs, milliseconds - elapsed)));
  }
}

Win32Result<Handle> CreateNamedPipeW(std::u16string_view name, DWORD open_mode, DWORD pipe_mode,
                                     DWORD max_instances, DWORD out_buffer_size,
                                     DWORD in_buffer_size, DWORD default_timeout,
                                     const SecurityAttributes* security) {
  QM_WIN32_FAULT("CreateNamedPipeW");
  // Byte mode and blocking calls only, as the layer's callers read and
  // write streams.
  if ((pipe_mode & ~DWORD{PIPE_REJECT_REMOTE_CLIENTS}) != 0) {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  native::SecurityAttributesIn attributes(security);
  if (DWORD code = attributes.refusal()) return native::failure(code);
  HANDLE pipe =
      ::CreateNamedPipeW(native::Wide(name), open_mode, pipe_mode, max_instances, out_buffer_size,
                         in_buffer_size, default_timeout, attributes.get());
  if (pipe == INVALID_HANDLE_VALUE) return native::last_error();
  return native::adopt(native::Kind::kernel, pipe);
}

Win32Result<void> ConnectNamedPipe(const Handle& server) {
  QM_WIN32_FAULT("ConnectNamedPipe");
  return native::bool_result(::ConnectNamedPipe(native::handle_of(server), nullptr));
}

Win32Result<void> DisconnectNamedPipe(const Handle& server) {
  QM_WIN32_FAULT("DisconnectNamedPipe");
  return native::bool_result(::DisconnectNamedPipe(native::handle_of(server)));
}

Win32Result<DWORD> GetNamedPipeClientProcessId(const Handle& pipe) {
  QM_WIN32_FAULT("GetNamedPipeClientProcessId");
  ULONG id = 0;
  if (!::GetNamedPipeClientProcessId(native::handle_of(pipe), &id)) return native::last_error();
  return static_cast<DWORD>(id);
}

Win32Result<DWORD> GetNamedPipeServerProcessId(const Handle& pipe) {
  QM_WIN32_FAULT("GetNamedPipeServerProcessId");
  ULONG id = 0;
  if (!::GetNamedPipeServerProcessId(native::handle_of(pipe), &id)) return native::last_error();
  return static_cast<DWORD>(id);
}

Win32Result<Handle> GetStdHandle(DWORD std_handle) {
  QM_WIN32_FAULT("GetStdHandle");
  if (std_handle != STD_INPUT_HANDLE && std_handle != STD_OUTPUT_HANDLE &&
      std_handle != STD_ERROR_HANDLE) {
    return native::failure(ERROR_INVALID_PARAMETER);
  }
  HANDLE handle = ::GetStdHandle(std_handle);
  if (handle == INVALID_HANDLE_VALUE) return native::last_error();
  // The process keeps its standard handles: the caller borrows them.
  if (!handle) return Handle();
  return native::adopt(native::Kind::borrowed, handle);
}

}  // namespace quillmere::win32
