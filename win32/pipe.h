// Pipes: anonymous pipes, the named pipes of the \\.\pipe\ namespace, and
// the standard handles of the process, which are usually pipes.
//
//   QM_ASSIGN_OR_RETURN(Handle server, CreateNamedPipeW(u"\\\\.\\pipe\\q-report",
//       FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_INBOUND, PIPE_REJECT_REMOTE_CLIENTS,
//       1, 65536, 65536, 0, &attributes));
//   auto connected = ConnectNamedPipe(server);       // blocks until a client opens
//   if (!connected && connected.error() != ERROR_PIPE_CONNECTED) ...
//   // the client: CreateFileW(u"\\\\.\\pipe\\q-report", FILE_GENERIC_WRITE, 0, nullptr,
//   //                         OPEN_EXISTING, 0)
//
// ReadFile and WriteFile of win32/file.h serve pipe handles: a read returns
// at most the size asked, as soon as some bytes are there, and 0 once every
// writing end is closed; a write may take fewer bytes than given (what the
// pipe has room for) and fails with ERROR_NO_DATA once the reading end is
// closed, without a signal to the process. Both block until they can go on;
// CancelSynchronousIo (win32/thread.h) ends them with ERROR_OPERATION_ABORTED.
// Pipe handles carry a security descriptor of their own (SE_KERNEL_OBJECT in
// win32/file_security.h); generic rights map as for files.
#pragma once

#include "win32/error.h"
#include "win32/file.h"

namespace quillmere::win32 {

struct PipeEnds {
  Handle read;
  Handle write;
};

// An anonymous pipe; `size` is a hint for its buffer (0: the default). The
// ends are not inherited by child processes.
Win32Result<PipeEnds> CreatePipe(const SecurityAttributes* security, DWORD size);

// The bytes waiting in the pipe, without taking them (lpTotalBytesAvail).
// Once the writing end is closed and nothing is left, ERROR_BROKEN_PIPE, so
// that a polling reader ends at once. ERROR_BAD_PIPE on a server end that no
// client has opened yet (the pipe is in no state to peek at).
Win32Result<DWORD> PeekNamedPipe(const Handle& pipe);
// The pause of a reader that polls with PeekNamedPipe: up to `milliseconds`
// on the layer's clock, ended early once the pipe holds bytes or its writing
// end has gone, so that the reader looks again when there is something to
// see. The caller peeks afterwards to learn what there is; a handle that
// cannot be watched (no pipe, no client yet) is slept on for the whole time.
// A layer without such a wait may sleep the whole time: loops around it stay
// correct, only slower.
void wait_for_pipe_data(const Handle& pipe, DWORD milliseconds);

// The completion mode of the pipe end `pipe` (SetNamedPipeHandleState with
// only lpMode): PIPE_WAIT, where a write waits until the pipe has taken all
// of it, or PIPE_NOWAIT, where a write takes at once what the pipe has room
// for, possibly nothing (a count of 0). The mode belongs to the end, and
// holds for every handle of it. ERROR_INVALID_PARAMETER for another mode;
// a handle that is no pipe fails too.
Win32Result<void> SetNamedPipeHandleState(const Handle& pipe, DWORD mode);

// The server end of a named pipe `name` ("\\.\pipe\..."; names compare
// without ASCII case). Byte mode and blocking calls only (`pipe_mode`
// PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, with
// PIPE_REJECT_REMOTE_CLIENTS allowed: no client here is remote). Each call
// makes an instance, which takes one client at a time; the first instance
// of a name sets how many it may have (`max_instances`, 1 to 255 for
// PIPE_UNLIMITED_INSTANCES). A further instance fails with
// ERROR_ACCESS_DENIED under FILE_FLAG_FIRST_PIPE_INSTANCE or for another
// direction, and with ERROR_PIPE_BUSY past the count. The pipe takes the
// descriptor of the first instance's `security` (else a default one),
// which every instance shares; the server handle
// holds READ_CONTROL, the data right of its direction, and WRITE_DAC and
// WRITE_OWNER when `open_mode` asks for them (WRITE_OWNER is the bit of
// FILE_FLAG_FIRST_PIPE_INSTANCE, as in Windows). The pipe and its descriptor
// go with the last server handle. A client opens it with CreateFileW,
// which takes a listening instance: ERROR_FILE_NOT_FOUND when nobody serves
// the name, ERROR_PIPE_BUSY while no instance is listening (a client holds
// each: from its open, whether or not the server has called
// ConnectNamedPipe, also after it closed, until the server disconnects it
// or closes; or it is disconnected and the server has not called
// ConnectNamedPipe again), ERROR_ACCESS_DENIED when it asks to read an
// inbound or write an outbound pipe.
Win32Result<Handle> CreateNamedPipeW(std::u16string_view name, DWORD open_mode, DWORD pipe_mode,
                                     DWORD max_instances, DWORD out_buffer_size,
                                     DWORD in_buffer_size, DWORD default_timeout,
                                     const SecurityAttributes* security);

// Waits for a client of the server end. A client that opened the pipe
// before the call gives ERROR_PIPE_CONNECTED, which counts as connected;
// one that opened it and has closed since, ERROR_NO_DATA (the instance is
// closing: DisconnectNamedPipe it first). After a DisconnectNamedPipe the
// call makes the instance listening again.
// Cancelled by CancelSynchronousIo with ERROR_OPERATION_ABORTED.
Win32Result<void> ConnectNamedPipe(const Handle& server);

// Ends the server end's connection to its client, whose end is closed for
// it with what it has not read, and leaves the instance disconnected: no
// client can open it until ConnectNamedPipe. ERROR_PIPE_NOT_CONNECTED when
// the end is disconnected already.
Win32Result<void> DisconnectNamedPipe(const Handle& server);

// The process ids of the two ends, from either end; the client's is known
// once one has opened the pipe (ERROR_PIPE_NOT_CONNECTED before).
// ERROR_INVALID_HANDLE for a handle that is no named pipe.
Win32Result<DWORD> GetNamedPipeClientProcessId(const Handle& pipe);
Win32Result<DWORD> GetNamedPipeServerProcessId(const Handle& pipe);

// The process's standard handle (STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
// STD_ERROR_HANDLE), which the caller does not own: closing the returned
// handle leaves the stream open. An invalid (null) handle when the process
// has no such stream; ERROR_INVALID_PARAMETER for another identifier.
Win32Result<Handle> GetStdHandle(DWORD std_handle);

}  // namespace quillmere::win32
